// A member's outgoing automatic files: the round has reserved each new path reference at
// the hub; one sender thread per session then takes the queued items one after another,
// stages each file into the session's spool under the record's key, uploads it from the
// offset the hub answers and reports it ready, or reports the failure so the hub stops
// waiting for it. Nothing here is retried: the record's next mark announces it again.
#include <thread>

#include "lan_sync/files/file_jobs.h"
#include "lan_sync/session/transfer_service.h"
#include "lan_sync/files/upload_registry.h"
#include "lan_sync/session/session.h"
#include "lan_sync/wire/failure_code.h"

namespace tessmark::lan_sync {

namespace {

using namespace std::chrono_literals;

LanResult<FileReply> outgoing_file_request(const LanFileLink& link, const Request& request) {
  auto answer = lan_file_ask(link, request);
  if (!answer) return std::unexpected(answer.error());
  if (!answer->file_reply) return lan_fail(LanFailure::kInvalidResponse);
  return *answer->file_reply;
}

// Asks until the hub is not paused; the offset its copy ends at.
LanResult<std::uint64_t> begin_upload(const LanFileLink& link, const std::string& key, const SyncFile& file) {
  for (;;) {
    if (lan_file_link_stopped(link)) return lan_fail(LanFailure::kStopped);
    auto reply = outgoing_file_request(link, FileBegin{link.local_peer_id, file, key});
    if (!reply) return std::unexpected(reply.error());
    if (!reply->paused) return reply->offset;
    std::this_thread::sleep_for(50ms);
  }
}

// The prepared file, from where the hub's copy ends; a broken connection is resumed
// through a new begin, at most three times in a row.
LanStatus send_staged_file(const LanFileLink& link, LanSendSpool& spool, const std::string& key, const SyncFile& file) {
  auto begun = begin_upload(link, key, file);
  if (!begun) return std::unexpected(begun.error());
  std::uint64_t offset = *begun;
  if (offset > file.size) return lan_fail(LanFailure::kInvalidResponse);
  auto fd = lan_spool_open_completed(spool, file.sha256);
  if (!fd) return std::unexpected(fd.error());
  int retries = 0;
  std::vector<std::uint8_t> buffer;  // each chunk read into the last one's bytes
  while (offset < file.size) {
    if (lan_file_link_stopped(link)) return lan_fail(LanFailure::kStopped);
    LAN_TRY(lan_spool_read_chunk_into(fd->get(), file.size, offset, buffer));
    const std::uint64_t end = offset + buffer.size();
    Request write = FileWrite{link.local_peer_id, file.sha256, offset, key, std::move(buffer)};
    auto reply = outgoing_file_request(link, write);
    buffer = std::move(std::get<FileWrite>(write).data);
    if (!reply) {
      if (retries >= 3 || !lan_failure_broke_connection(reply.error().code)) return std::unexpected(reply.error());
      ++retries;
      auto again = begin_upload(link, key, file);
      if (!again) return std::unexpected(again.error());
      if (*again < offset || *again > file.size) return lan_fail(LanFailure::kInvalidResponse);
      offset = *again;
      continue;
    }
    if (reply->paused) {
      std::this_thread::sleep_for(50ms);
      continue;
    }
    if (reply->offset != end) return lan_fail(LanFailure::kInvalidResponse);
    offset = end;
    retries = 0;
  }
  return {};
}

// One item: staged, uploaded and reported ready. The staged copy is let go either way;
// the hub keeps its own.
LanStatus send_item(LanFileService& service, FileItem& item) {
  const LanFileLink& link = service.link();
  const std::string& key = item.change.key;
  auto last_check = std::chrono::steady_clock::now() - 1s;
  const auto gate = [&]() -> LanStatus {
    if (lan_file_link_stopped(link)) return lan_fail(LanFailure::kStopped);
    const auto now = std::chrono::steady_clock::now();
    if (now - last_check < 250ms) return {};
    last_check = now;
    auto state = outgoing_file_request(link, FileState{link.local_peer_id, key});
    if (state && state->cancelled) return lan_fail(LanFailure::kTransferCancelled);
    return {};
  };
  auto file = lan_stage_file_for_sending(service.spool(), item.source_path, item.file_name, {}, gate, key);
  if (!file) return std::unexpected(file.error());
  const LanStagedCopyRelease release{service.spool(), key, *file};
  item.change.file = *file;
  if (auto sent = send_staged_file(link, service.spool(), key, *file); !sent) return sent;
  auto answer = link.request(AutoFileReady{link.local_peer_id, item.change});
  if (!answer) return std::unexpected(answer.error());
  if (answer->error) return std::unexpected(*answer->error);
  return {};
}

}  // namespace

std::function<void(LanSessionShared&)> lan_member_outgoing_sender(const std::shared_ptr<LanSyncState>& state,
                                                                  const std::string& local_peer_id) {
  std::weak_ptr<LanSyncState> weak = state;
  return [weak, local_peer_id](LanSessionShared& shared) {
    std::shared_ptr<LanFileService> service;
    for (;;) {
      std::optional<FileItem> item;
      {
        std::lock_guard lock(shared.outgoing_mutex);
        if (shared.outgoing_file_queue.empty()) {
          shared.send_worker_running.store(false);
          return;
        }
        item = std::move(shared.outgoing_file_queue.front());
        shared.outgoing_file_queue.pop_front();
      }
      if (shared.stop_flag && shared.stop_flag->load()) return;
      if (!service) {
        auto state = weak.lock();
        if (!state) return;
        auto found = lan_sync_running_file_service(*state, local_peer_id);
        if (!found) return;  // the session is over: nothing is waited for any more
        service = *found;
      }
      const auto generation =
          item->change.organization ? item->change.organization->selection_generation : std::nullopt;
      if (auto sent = send_item(*service, *item); !sent) {
        if (service->stopped()) return;
        (void)service->link().request(AutoFileFailed{local_peer_id, item->change.key, generation});
      }
    }
  };
}

}  // namespace tessmark::lan_sync
