// Local files before they leave the device: whether a file that may be an image is acceptable
// as one, and the copy of a file into the send spool (hashed in one pass, under the spool's
// quota, watching for stop requests and for a file that changes while it is copied).
#pragma once
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>

#include "lan_sync/wire/records.h"
#include "support/hash.h"
#include "lan_sync/wire/strict_json.h"

namespace tessmark::lan_sync {

inline constexpr std::uint64_t kSendSpoolMaxFiles = 10'000;
inline constexpr std::uint64_t kSendSpoolMaxBytes = 17'179'869'184;  // 16 GiB reserved in total
inline constexpr std::size_t kSendSpoolBlockBytes = 524'288;

// One upload into the spool in progress: chunks are counted at `received`, hashed in file
// order. `placing` holds the offsets of chunks being written outside the spool lock or
// waiting for their turn, `hashing` marks the one being hashed.
struct LanSpoolUpload {
  SyncFile file;
  std::string temp_name;  // inside the spool folder
  std::uint64_t received = 0;
  std::shared_ptr<Sha256> hasher;
  // Chunks go into the file one at a time (the kernel writes one at a time anyway), the
  // others waiting asleep instead of spinning on its lock; of the chunks here and not yet
  // written (`unwritten`), the first in the file goes next.
  bool writing_now = false;
  std::set<std::uint64_t> unwritten;
  // Chunks that could not be written, and the last one's failure, for the chunks waiting behind.
  std::uint64_t write_failures = 0;
  LanFailure write_failure = LanFailure::kFileWriteFailed;
  // The file has its full size from the start, and a chunk loads its pages before its turn.
  bool load_pages = false;
  bool cancelled = false;
  bool hashing = false;
  std::set<std::uint64_t> placing;
  // The chunks asleep until their turn, by offset: only the one whose turn came is woken (a
  // wake for all of them woke a crowd of threads for nothing at every chunk).
  std::map<std::uint64_t, std::condition_variable*> sleeping;
};

// The send spool of the LAN file state, shared by sync workers, transfer jobs and the hub.
// Its lock is held for the quota test, the filing of a finished copy and a release only.
struct LanSendSpool {
  std::atomic<bool> stopped{false};  // set when the sync service stops
  // The spool's folder inside the LAN temporary area (created on first use by its owner).
  std::function<LanResult<std::string>()> spool_dir;

  std::mutex mutex;
  std::map<std::string, SyncFile> files;  // by lower-case digest
  std::uint64_t reserved_bytes = 0;
  std::set<std::string> grants;  // label ":" digest
  std::map<std::string, LanSpoolUpload> uploads;  // by owner ":" digest
};

enum class LocalImageFormat : std::uint8_t { kPng = 0, kJpeg = 1, kBmp = 2, kWebp = 3 };

// The image format of a local file, none when it is no image, or a SYNC_ code:
// "SYNC_FILE_UNAVAILABLE", "SYNC_TRANSFER_IMAGE_INVALID", "SYNC_TRANSFER_IMAGE_UNSUPPORTED",
// "SYNC_TRANSFER_IMAGE_ANIMATED".
LanResult<std::optional<LocalImageFormat>> lan_decode_sync_image(const std::string& path, std::string_view name);

using StageProgress = std::function<void(std::uint64_t done, std::uint64_t total)>;
using StageGate = std::function<LanStatus()>;

// Copies `path` into the spool under its digest and grants `grant_label`:digest; answers the
// file as it travels (`name`, size, digest) or a SYNC_ code (or the gate's error).
LanResult<SyncFile> lan_stage_file_for_sending(LanSendSpool& spool, const std::string& path, const std::string& name,
                                               const StageProgress& progress, const StageGate& gate,
                                               const std::string& grant_label);

}  // namespace tessmark::lan_sync
