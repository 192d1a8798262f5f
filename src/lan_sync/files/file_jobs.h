// The member's two ends of a file moving through the hub. The sender stages a local file
// into its spool, uploads it in 512 KiB chunks under its transfer key from the offset the
// hub answers, and asks the hub to deliver it; pause and cancel go to the hub as
// "file_control". The receiver takes the delivery into its own spool, chunk by chunk from
// what it already holds, so a download resumed after a break never fetches a chunk twice,
// checks the digest and confirms (or leaves the confirmation to the caller, who stores
// the file first).
//
// Each chunk is one request on a connection of its own; a few of them are under way at
// once in both directions, so the round trips overlap. The spool still takes the chunks
// in file order: the receiver holds early arrivals until their turn, the hub holds an
// early write until the ones before it are in.
#pragma once
#include <atomic>
#include <functional>
#include <string>
#include <vector>

#include "lan_sync/files/file_staging.h"
#include "lan_sync/net/connection.h"
#include "lan_sync/wire/messages.h"

namespace tessmark::lan_sync {

// How file requests reach the hub: over the LAN, or to the in-process hub.
struct LanFileLink {
  std::string local_peer_id;
  std::function<LanResult<Response>(const Request& request)> request;
  StopFlag stop;
};

// Chunk requests of one transfer under way at the same time (each on its own connection):
// enough to keep the link busy while each waits for its connection and the hub's disk, and
// never more than the hub takes ahead of its turn.
inline constexpr std::size_t kLanChunksInFlight = 8;

// The flags of one outgoing transfer; jobs read them without a lock. `holding` and
// `in_flight` let a pause wait for the chunks already on their way, so the hub takes them
// and none goes twice after the resume.
struct LanTransferFlags {
  std::atomic<bool> paused{false};
  std::atomic<bool> cancelled{false};
  std::atomic<bool> holding{false};
  std::atomic<int> in_flight{0};
};

struct LanSendProgress {
  std::string phase;  // "preparing", "sending", "receiving"
  std::uint64_t bytes = 0;
  std::uint64_t total = 0;
};

// True once the link's session asked to stop.
bool lan_file_link_stopped(const LanFileLink& link);
// The hub's answer to a file request, an error it answers with taken as a failure.
LanResult<Response> lan_file_ask(const LanFileLink& link, const Request& request);

// 1 to 64 of A-Z, a-z, 0-9 and "-".
bool lan_request_id_is_valid(std::string_view request_id);
std::string lan_transfer_key(const std::string& local_peer_id, const std::string& request_id);

// Sends the file at `path` to `targets`. Success once the hub accepted the transfer; the
// receipts then come from "file_status". SYNC_ codes otherwise.
LanStatus lan_send_file(const LanFileLink& link, LanSendSpool& spool, const std::string& path,
                        const std::string& request_id, const std::vector<std::string>& targets,
                        LanTransferFlags& flags, const std::function<void(const LanSendProgress&)>& progress = {});

// Pauses, resumes or cancels at the hub and takes the hub's answer into the flags. A
// cancel also lets the local staged copy go.
LanStatus lan_control_transfer(const LanFileLink& link, LanSendSpool& spool, const std::string& request_id,
                               bool paused, bool cancel, LanTransferFlags& flags);

// The per-target receipts of a sent transfer.
LanResult<FileReply> lan_transfer_status(const LanFileLink& link, const std::string& request_id);

// Fetches the delivery `key` into the spool under "receive:<key>" and confirms it; answers
// the completed file's path in the spool. `paused` holds the download locally. A cancel
// at the hub drops what arrived; any other failure keeps it for the next attempt.
LanResult<std::string> lan_receive_file(const LanFileLink& link, LanSendSpool& spool, const std::string& key,
                                        const SyncFile& file, const std::atomic<bool>* paused = nullptr,
                                        const std::function<void(std::uint64_t bytes)>& progress = {},
                                        bool confirm = true);
// "file_received" for `key`, repeated only while the connection is the trouble.
LanStatus lan_confirm_received(const LanFileLink& link, const std::string& key);

}  // namespace tessmark::lan_sync
