// How far this device's own records are known to have reached its group, kept in
// "lan-sync-resend.json" beside the store under the peer id it had there. A session under
// the same peer id (a restart, a rejoin, recovery after an outage or a failover) starts by
// sending again what was made here since then; a device with a new peer id starts afresh.
// The file names the peer id only by its SHA-256.
#include <filesystem>
#include <fstream>
#include <sstream>

#include "lan_sync/session/session.h"
#include "records/lan_capture.h"
#include "support/atomic_file.h"
#include "support/hash.h"
#include "support/json.h"

namespace tessmark::lan_sync {

namespace {

constexpr const char* kResendFile = "lan-sync-resend.json";
// Writes at most this often; a mark that lags only sends a few records again.
constexpr std::int64_t kResendWriteEveryMs = 10'000;
constexpr std::int64_t kResendSlackMs = 60'000;

std::string resend_path(storage::StorageState& store) {
  auto dir = store.data_dir();
  return dir ? (std::filesystem::path(*dir) / kResendFile).string() : std::string();
}

}  // namespace

std::optional<std::int64_t> lan_resend_since(storage::StorageState& store, const std::string& peer_id) {
  const std::string path = resend_path(store);
  if (path.empty() || peer_id.empty()) return std::nullopt;
  std::error_code ec;
  if (!std::filesystem::is_regular_file(path, ec)) return std::nullopt;
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  auto read = json_parse(text.str());
  if (!read || !read->is_object() || read->value("peer", "") != sha256_hex(peer_id) ||
      !(*read)["deliveredMs"].is_number_integer())
    return std::nullopt;
  // A record stamped just before a collection may have committed just after it.
  return (*read)["deliveredMs"].get<std::int64_t>() - kResendSlackMs;
}

void lan_resend_note_delivered(storage::StorageState& store, LanSessionData& data, std::int64_t collected_ms) {
  if (collected_ms - data.resend_written_ms < kResendWriteEveryMs) return;
  const std::string path = resend_path(store);
  if (path.empty() || data.device_id.empty()) return;
  const Json mark{{"peer", sha256_hex(data.device_id)}, {"deliveredMs", collected_ms}};
  if (!atomic_replace_file(path, mark.dump())) data.resend_written_ms = collected_ms;
}

LanStatus lan_resend_mark_session(storage::StorageState& store, const LanSessionData& data) {
  auto since = lan_resend_since(store, data.device_id);
  if (!since) return {};
  if (auto ok = records::lan_capture_own_since(store, *since); !ok) return std::unexpected(ok.error().display());
  return {};
}

}  // namespace tessmark::lan_sync
