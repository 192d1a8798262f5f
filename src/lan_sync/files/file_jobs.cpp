// Sending a file through the hub and taking one in from it.
#include "lan_sync/files/file_jobs.h"

#include <algorithm>
#include <filesystem>
#include <thread>

#include "lan_sync/files/upload_registry.h"

namespace tessmark::lan_sync {

namespace {

using namespace std::chrono_literals;

bool stopped(const LanFileLink& link) { return link.stop && link.stop->load(); }

// The hub's answer, its error text taken as a failure.
LanResult<Response> ask(const LanFileLink& link, const Request& request) {
  auto answer = link.request(request);
  if (!answer) return answer;
  if (answer->error) return std::unexpected(*answer->error);
  return answer;
}

LanStatus wait_while_paused(const LanFileLink& link, const LanTransferFlags& flags) {
  for (;;) {
    if (stopped(link)) return lan_fail("SYNC_STOPPED");
    if (flags.cancelled) return lan_fail("SYNC_TRANSFER_CANCELLED");
    if (!flags.paused) return {};
    std::this_thread::sleep_for(50ms);
  }
}

}  // namespace

bool lan_request_id_is_valid(std::string_view id) {
  if (id.empty() || id.size() > 64) return false;
  return std::all_of(id.begin(), id.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
  });
}

std::string lan_transfer_key(const std::string& local_peer_id, const std::string& request_id) {
  return local_peer_id + ":transfer-" + request_id;
}

bool lan_error_is_transient(std::string_view code) {
  return code == "SYNC_TIMEOUT" || code == "SYNC_CONNECTION_CLOSED" || code == "SYNC_TRUNCATED_FRAME" ||
         code.starts_with("SYNC_IO_FAILED") || code.starts_with("SYNC_PEER_UNREACHABLE");
}

LanStatus lan_send_file(const LanFileLink& link, LanSendSpool& spool, const std::string& path,
                        const std::string& request_id, const std::vector<std::string>& targets,
                        LanTransferFlags& flags, const std::function<void(const LanSendProgress&)>& progress) {
  if (!lan_request_id_is_valid(request_id)) return lan_fail("SYNC_INVALID_DATA");
  if (targets.empty() || std::find(targets.begin(), targets.end(), link.local_peer_id) != targets.end())
    return lan_fail("SYNC_TRANSFER_INVALID_TARGET");
  const std::string key = lan_transfer_key(link.local_peer_id, request_id);
  const auto report = [&](std::string phase, std::uint64_t bytes, std::uint64_t total) {
    if (progress) progress(LanSendProgress{std::move(phase), bytes, total});
  };
  if (auto ok = wait_while_paused(link, flags); !ok) return ok;
  const auto gate = [&]() -> LanStatus { return wait_while_paused(link, flags); };
  const std::string name = std::filesystem::path(path).filename().string();
  auto file = lan_stage_file_for_sending(
      spool, path, name, [&](std::uint64_t done, std::uint64_t total) { report("preparing", done, total); }, gate, key);
  if (!file) return std::unexpected(file.error());
  // Whatever happens from here, the staged copy is given up once the job ends: the hub
  // holds its own once the upload is complete.
  struct Release {
    LanSendSpool& spool;
    const std::string& key;
    const SyncFile& file;
    ~Release() { (void)lan_upload_release(spool, key, file); }
  } release{spool, key, *file};
  auto fd = lan_spool_open_completed(spool, file->sha256);
  if (!fd) return std::unexpected(fd.error());

  std::uint64_t offset = 0;
  for (bool begun = false; !begun;) {
    if (auto ok = wait_while_paused(link, flags); !ok) return ok;
    auto answer = ask(link, FileBegin{link.local_peer_id, *file, key});
    if (!answer) return std::unexpected(answer.error());
    if (!answer->file_reply) return lan_fail("SYNC_INVALID_RESPONSE");
    if (answer->file_reply->paused) {
      std::this_thread::sleep_for(50ms);
      continue;
    }
    offset = answer->file_reply->offset;
    begun = true;
  }
  if (offset > file->size) return lan_fail("SYNC_INVALID_RESPONSE");
  report("sending", offset, file->size);
  while (offset < file->size) {
    if (auto ok = wait_while_paused(link, flags); !ok) return ok;
    auto chunk = lan_spool_read_chunk(fd->get(), file->size, offset);
    if (!chunk) return std::unexpected(chunk.error());
    const std::uint64_t end = offset + chunk->size();
    auto answer = ask(link, FileWrite{link.local_peer_id, file->sha256, offset, key, std::move(*chunk)});
    if (!answer) return std::unexpected(answer.error());
    if (!answer->file_reply) return lan_fail("SYNC_INVALID_RESPONSE");
    if (answer->file_reply->paused) {
      // Paused at the hub (by another control of this transfer): wait, then send the chunk again.
      std::this_thread::sleep_for(50ms);
      continue;
    }
    if (answer->file_reply->offset != end) return lan_fail("SYNC_INVALID_RESPONSE");
    offset = end;
    report("sending", offset, file->size);
  }
  SyncChange change;
  change.key = key;
  change.record_kind = SyncRecordKind::kPathFile;
  change.created = true;
  change.timestamp = std::chrono::duration_cast<std::chrono::milliseconds>(
                         std::chrono::system_clock::now().time_since_epoch()).count();
  change.file = *file;
  auto accepted = ask(link, Transfer{link.local_peer_id, targets, change});
  if (!accepted) return std::unexpected(accepted.error());
  if (accepted->peer_id != link.local_peer_id) return lan_fail("SYNC_INVALID_RESPONSE");
  if (flags.cancelled) return lan_fail("SYNC_TRANSFER_CANCELLED");
  report("receiving", file->size, file->size);
  return {};
}

LanStatus lan_control_transfer(const LanFileLink& link, LanSendSpool& spool, const std::string& request_id,
                               bool paused, bool cancel, LanTransferFlags& flags) {
  if (!lan_request_id_is_valid(request_id)) return lan_fail("SYNC_INVALID_DATA");
  if (!cancel && flags.cancelled) return lan_fail("SYNC_TRANSFER_CANCELLED");
  const std::string key = lan_transfer_key(link.local_peer_id, request_id);
  auto answer = ask(link, FileControl{link.local_peer_id, key, paused, cancel});
  if (!answer) return std::unexpected(answer.error());
  if (!answer->file_reply) return lan_fail("SYNC_INVALID_RESPONSE");
  if (answer->file_reply->cancelled) {
    flags.cancelled = true;
    flags.paused = false;
    // The staged copy of this key, if the job has not let it go yet.
    std::vector<SyncFile> held;
    {
      std::lock_guard lock(spool.mutex);
      for (const auto& [digest, file] : spool.files)
        if (spool.grants.contains(key + ":" + digest)) held.push_back(file);
    }
    for (const SyncFile& f : held) (void)lan_upload_release(spool, key, f);
    return cancel ? LanStatus{} : lan_fail("SYNC_TRANSFER_CANCELLED");
  }
  flags.paused = answer->file_reply->paused;
  return {};
}

LanResult<FileReply> lan_transfer_status(const LanFileLink& link, const std::string& request_id) {
  auto answer = ask(link, FileStatus{link.local_peer_id, lan_transfer_key(link.local_peer_id, request_id)});
  if (!answer) return std::unexpected(answer.error());
  if (!answer->file_reply) return lan_fail("SYNC_INVALID_RESPONSE");
  return *answer->file_reply;
}

LanStatus lan_confirm_received(const LanFileLink& link, const std::string& key) {
  // The confirmation is repeated only while the connection is the trouble.
  for (int attempt = 0;; ++attempt) {
    if (stopped(link)) return lan_fail("SYNC_STOPPED");
    auto confirmed = ask(link, FileReceived{link.local_peer_id, key});
    if (confirmed) return {};
    if (!lan_error_is_transient(confirmed.error()) || attempt >= 120) return std::unexpected(confirmed.error());
    std::this_thread::sleep_for(250ms);
  }
}

LanResult<std::string> lan_receive_file(const LanFileLink& link, LanSendSpool& spool, const std::string& key,
                                        const SyncFile& file, const std::atomic<bool>* paused,
                                        const std::function<void(std::uint64_t)>& progress, bool confirm) {
  const std::string owner = "receive:" + key;
  auto begun = lan_upload_begin(spool, owner, file);
  if (!begun) return std::unexpected(begun.error());
  std::uint64_t offset = *begun;
  const auto fail = [&](const std::string& code) -> LanResult<std::string> {
    if (code == "SYNC_TRANSFER_CANCELLED") {
      lan_upload_cancel(spool, owner, file.sha256);
    } else if (code != "SYNC_STOPPED") {
      (void)link.request(FileFailed{link.local_peer_id, key, lan_peer_error_code(code)});
    }
    return std::unexpected(code);
  };
  if (progress) progress(offset);
  while (offset < file.size) {
    if (stopped(link)) return fail("SYNC_STOPPED");
    if (paused && paused->load()) {
      std::this_thread::sleep_for(100ms);
      continue;
    }
    auto answer = ask(link, FileRead{link.local_peer_id, key, offset});
    if (!answer) return fail(answer.error());
    if (!answer->file_reply) return fail("SYNC_INVALID_RESPONSE");
    if (answer->file_reply->paused) {
      std::this_thread::sleep_for(100ms);
      continue;
    }
    const auto& chunk = answer->file_reply->chunk;
    const std::uint64_t want = std::min<std::uint64_t>(kSpoolChunkBytes, file.size - offset);
    if (answer->file_reply->offset != offset || !chunk || chunk->size() != want) return fail("SYNC_INVALID_RESPONSE");
    auto written = lan_upload_write(spool, owner, file.sha256, offset, *chunk);
    if (!written) {
      // A digest mismatch ended the upload; nothing of it is kept.
      return fail(written.error());
    }
    offset = *written;
    if (progress) progress(offset);
  }
  if (confirm)
    if (auto done = lan_confirm_received(link, key); !done) return std::unexpected(done.error());
  auto dir = spool.spool_dir();
  if (!dir) return std::unexpected(dir.error());
  return *dir + "/" + file.sha256;
}

}  // namespace tessmark::lan_sync
