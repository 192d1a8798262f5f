// Files arriving into a spool in chunks (the hub's uploads from members, a receiver's
// downloads), the references that keep completed files alive, and reading chunks back.
// A completed file lies in the spool folder under its SHA-256 and stays while any
// reference "<owner>:<sha256>" or an unfinished upload of the same content holds it.
//
// The spool lock is held for table steps only: a chunk is written and hashed outside it
// (each in its turn), and a read opens the file under the lock and reads
// after, so one slow disk never stalls the other holders.
#pragma once
#include <chrono>
#include <cstdint>
#include <functional>
#include <span>
#include <string>

#include "lan_sync/files/file_staging.h"
#include "support/unique_fd.h"

namespace tessmark::lan_sync {

inline constexpr std::size_t kSpoolChunkBytes = 524'288;
inline constexpr std::size_t kSpoolMaxUploads = 32;

// How an upload's chunks land. The hub's come side by side from the sender's connections and
// queue for the file's one write at a time, so each loads its pages while it waits and its
// write only copies; a receiver's writes are not what holds it back, and loading the pages
// first would only cost it time.
enum class LanUploadPages : std::uint8_t { kAtWrite, kWhileWaiting };

// Starts or resumes the upload of `file` under `owner`: the offset to send from. Content
// already complete answers its size at once and takes a reference. Refuses with
// "SYNC_FILE_SPOOL_FULL" past the quotas or when the disk lacks the room for the file.
LanResult<std::uint64_t> lan_upload_begin(LanSendSpool& spool, const std::string& owner, const SyncFile& file,
                                          LanUploadPages pages = LanUploadPages::kAtWrite);
// How long a chunk that came before its turn (a whole number of chunks, at most
// kSpoolWriteAheadChunks, past the bytes held) waits for the ones ahead of it.
inline constexpr std::size_t kSpoolWriteAheadChunks = 8;
inline constexpr std::chrono::milliseconds kSpoolWriteTurnWait{5'000};

// Writes one chunk at `offset` (which must be the bytes held, or become them within the
// wait above); answers the bytes held after it. Chunks of one upload are written one at a
// time, the first in the file of those here going first, and counted in file order; a chunk
// waiting for its turn stops waiting with "SYNC_STOPPED" once `give_up` says so, and fails
// as a chunk of the same upload did that could not be written meanwhile.
LanResult<std::uint64_t> lan_upload_write(LanSendSpool& spool, const std::string& owner, const std::string& sha256,
                                          std::uint64_t offset, std::span<const std::uint8_t> chunk,
                                          const std::function<bool()>& give_up = {});
// The unfinished upload's file opened for reading ("SYNC_FILE_NOT_READY" when there is none):
// its name may change once it completes, the file through the handle does not.
LanResult<UniqueFd> lan_upload_open_unfinished(LanSendSpool& spool, const std::string& owner, const std::string& sha256);
// Ends an unfinished upload and gives up the owner's reference; reports nothing.
void lan_upload_cancel(LanSendSpool& spool, const std::string& owner, const std::string& sha256);
// Gives up the owner's reference; the file goes when nothing holds it any more.
LanStatus lan_upload_release(LanSendSpool& spool, const std::string& owner, const SyncFile& file);
// Gives the staged copy of `file` under `owner` up when the sending job ends, however it ends.
struct LanStagedCopyRelease {
  LanSendSpool& spool;
  const std::string& owner;
  const SyncFile& file;
  ~LanStagedCopyRelease() { (void)lan_upload_release(spool, owner, file); }
};
// Adds a reference to a completed file; "SYNC_FILE_NOT_READY" when there is none.
LanStatus lan_upload_attach(LanSendSpool& spool, const std::string& owner, const SyncFile& file);
bool lan_upload_holds(LanSendSpool& spool, const std::string& owner, const std::string& sha256);
// The completed file opened for reading (its content stays readable through the handle
// even if the last reference goes meanwhile).
LanResult<UniqueFd> lan_spool_open_completed(LanSendSpool& spool, const std::string& sha256);
// The completed file under the new name `name` in `folder`: a second name for the same file
// where the file system allows, else a copy; answers the placed file opened for writing
// (for its flush). A name already there is "SYNC_FILE_WRITE_FAILED".
LanResult<UniqueFd> lan_spool_place_completed(LanSendSpool& spool, const std::string& sha256, int folder,
                                              const std::string& name);
// At most 512 KiB of an open completed file of `size` bytes from `offset`.
LanResult<FileChunk> lan_spool_read_chunk(int fd, std::uint64_t size, std::uint64_t offset);
// The same into `out`, which a sender keeps from chunk to chunk: its bytes are not set again
// before the read, and it ends exactly the chunk's size.
LanStatus lan_spool_read_chunk_into(int fd, std::uint64_t size, std::uint64_t offset, std::vector<std::uint8_t>& out);
// A text fit to send to a peer: a code of "SYNC_" and A-Z/"_" only, else "SYNC_LOCAL_DATA_ERROR".
std::string lan_peer_error_code(std::string_view text);
// The same for a failure value: a bare code as it is, anything else "SYNC_LOCAL_DATA_ERROR".
LanError lan_peer_error(const LanError& error);

}  // namespace tessmark::lan_sync
