// Files this device sends by hand for the automation tools, one request id each: the checks
// before any byte moves, and the session file service's transfer each request id names.
#include <algorithm>

#include "lan_sync/data/export.h"
#include "lan_sync/session/transfer_service.h"
#include "lan_sync/lan_sync.h"
#include "platform/file_facts.h"

namespace tessmark::lan_sync {

namespace {

// The automation tools answer with a failure's text.
template <class T>
std::expected<T, std::string> as_text(LanResult<T> result) {
  if (!result) return std::unexpected(result.error().text());
  if constexpr (std::is_void_v<T>) {
    return {};
  } else {
    return std::move(*result);
  }
}

LanResult<std::pair<std::string, std::uint64_t>> sendable_file(const std::string& path) {
  auto described = describe_sync_file(path);
  if (!described) return std::unexpected(described.error());
  // FIFOs, sockets and devices: opened without waiting, judged by what was opened.
  auto fd = platform::open_for_reading(path, true);
  if (!fd) {
    if (fd.error() == std::errc::too_many_symbolic_link_levels) return lan_fail(LanFailure::kFileNotRegular);
    return lan_fail(LanFailure::kFileUnavailable);
  }
  auto facts = platform::open_file_facts(fd->get());
  if (!facts) return lan_fail(LanFailure::kFileUnavailable);
  if (!facts->is_regular()) return lan_fail(LanFailure::kFileNotRegular);
  return *described;
}

LanResult<std::optional<LanFileTaskSnapshot>> task_snapshot(LanSyncState& state, const std::string& local_peer_id,
                                                            const std::string& request_id) {
  auto entry = lan_file_transfer_snapshot(state, local_peer_id, request_id);
  if (!entry) return std::unexpected(entry.error());
  if (!*entry) return std::optional<LanFileTaskSnapshot>();
  const LanTransferEntry& e = **entry;
  LanFileTaskSnapshot shown{e.phase, e.name, e.size, e.prepared_bytes, e.uploaded_bytes, e.upload_required,
                            {}, e.paused, e.error};
  for (const FileReceipt& r : e.receipts) shown.receipts.push_back(
        {r.peer_id, r.bytes, r.complete, r.error ? std::optional(r.error->text()) : std::nullopt});
  return std::optional<LanFileTaskSnapshot>(std::move(shown));
}

}  // namespace

std::expected<std::pair<std::string, std::uint64_t>, std::string> lan_check_sendable_file(const std::string& path) {
  return as_text(sendable_file(path));
}

// The agents' sends are the session file service's transfers by hand, one request id each.
std::expected<void, std::string> lan_run_file_task(LanSyncState& state, const std::string& local_peer_id,
                                                   const std::string& path, const std::vector<std::string>& targets,
                                                   const std::string& request_id) {
  return as_text(lan_run_file_job(state, nullptr, local_peer_id, FileJobSource{path}, targets, request_id));
}

std::expected<std::optional<LanFileTaskSnapshot>, std::string> lan_file_task_snapshot(
    LanSyncState& state, const std::string& local_peer_id, const std::string& request_id) {
  return as_text(task_snapshot(state, local_peer_id, request_id));
}

std::expected<void, std::string> lan_file_task_cancel(LanSyncState& state, const std::string& local_peer_id,
                                                      const std::string& request_id) {
  return as_text(lan_file_transfer_control(state, local_peer_id, request_id, false, true));
}

}  // namespace tessmark::lan_sync
