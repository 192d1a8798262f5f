// How far this device's own records are known to have reached its group, kept in
// "lan-sync-resend.json" beside the store under the peer id it had there. A session under
// the same peer id (a restart, a rejoin, recovery after an outage or a failover) starts by
// sending again what was made here since then; a device with a new peer id starts afresh.
// The file names the peer id only by its SHA-256.
#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <limits>
#include <sstream>

#include "lan_sync/session/session.h"
#include "lan_sync/wire/failure_code.h"
#include "records/lan_capture.h"
#include "records/records.h"
#include "storage/local_edits.h"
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

std::optional<std::int64_t> lan_resend_delivered_ms(storage::StorageState& store, const std::string& peer_id) {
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
  return (*read)["deliveredMs"].get<std::int64_t>();
}

std::optional<std::int64_t> lan_resend_since(storage::StorageState& store, const std::string& peer_id) {
  auto delivered = lan_resend_delivered_ms(store, peer_id);
  // A record stamped just before a collection may have committed just after it.
  if (delivered) *delivered -= kResendSlackMs;
  return delivered;
}

namespace {

void forget_edits_until(storage::StorageState& store, std::int64_t until_ms) {
  auto forgot = records::record_write_transaction(store, storage::CommitSync::kDeferred, [&](storage::Connection& conn) {
    return storage::local_edits_forget_until(conn, until_ms);
  });
  if (!forgot) std::fprintf(stderr, "LAN sync could not forget delivered edits: %s\n", forgot.error().display().c_str());
}

}  // namespace

std::optional<std::int64_t> lan_resend_mark_for_edits(storage::StorageState& store, const std::string& peer_id) {
  auto delivered = lan_resend_delivered_ms(store, peer_id);
  // Only edits after the mark are read this launch, and later marks are later still.
  if (delivered) forget_edits_until(store, *delivered);
  return delivered;
}

void lan_edits_forget_all(storage::StorageState& store) {
  forget_edits_until(store, std::numeric_limits<std::int64_t>::max());
}

namespace {

void write_resend_mark(storage::StorageState& store, LanSessionData& data, std::int64_t collected_ms) {
  const std::string path = resend_path(store);
  if (path.empty() || data.device_id.empty()) return;
  const Json mark{{"peer", sha256_hex(data.device_id)}, {"deliveredMs", collected_ms}};
  if (!atomic_replace_file(path, mark.dump())) data.resend_written_ms = collected_ms;
}

}  // namespace

void lan_resend_note_delivered(storage::StorageState& store, LanSessionData& data, std::int64_t collected_ms) {
  // A history not sent whole yet keeps the mark away: a device back without one sends its
  // history again, with one it would send only what it made since.
  if (lan_history_more(data) || data.history_unsent) return;
  data.resend_delivered_ms = std::max(data.resend_delivered_ms, collected_ms);
  if (collected_ms - data.resend_written_ms < kResendWriteEveryMs) return;
  write_resend_mark(store, data, collected_ms);
}

void lan_resend_note_session_end(storage::StorageState& store, LanSessionData& data) {
  // Else the edits of the last rounds before a stop or a quit would count as made here at
  // the next start; only a kill leaves the mark up to kResendWriteEveryMs behind.
  if (data.resend_delivered_ms > data.resend_written_ms) write_resend_mark(store, data, data.resend_delivered_ms);
}

LanStatus lan_resend_mark_session(storage::StorageState& store, const LanSessionData& data) {
  auto since = lan_resend_since(store, data.device_id);
  if (!since) return {};
  if (auto ok = records::lan_capture_own_since(store, *since); !ok) return std::unexpected(lan_store_failure(ok.error()));
  return {};
}

std::uint64_t lan_history_count(const LanSessionData& data, std::span<const SyncChange> changes) {
  if (data.history_before_ms == 0) return 0;
  return static_cast<std::uint64_t>(std::count_if(changes.begin(), changes.end(), [&](const SyncChange& c) {
    return c.created && c.timestamp && *c.timestamp < data.history_before_ms;
  }));
}

LanResult<std::uint64_t> lan_history_mark_next(storage::StorageState& store, LanSessionData& data) {
  if (!lan_history_more(data)) return 0;
  auto slice = records::lan_capture_own_after(store, data.history_next, data.history_before_ms, kHistorySlice);
  if (!slice) return std::unexpected(lan_store_failure(slice.error()));
  return lan_history_note_slice(data, *slice);
}

std::uint64_t lan_history_note_slice(LanSessionData& data, const records::LanOwnRecordSlice& slice) {
  if (slice.last) data.history_next = *slice.last;
  if (slice.marked < kHistorySlice) data.history_all_marked = true;
  return static_cast<std::uint64_t>(slice.marked);
}

bool lan_history_more(const LanSessionData& data) { return data.history_before_ms != 0 && !data.history_all_marked; }

void lan_history_again(LanSessionData& data) {
  data.history_before_ms = now_unix_ms();
  data.history_next = {};
  data.history_whole = {};
  data.history_all_marked = false;
  data.history_counted = false;
  data.history_new = false;
  data.history_resent = 0;
}

LanStatus lan_history_begin(storage::StorageState& store, LanSessionData& data, LanHistoryProgress& progress) {
  if (data.history_before_ms == 0 || data.history_counted) return {};
  data.history_counted = true;
  // What is left: the records after the last one taken on.
  auto left = records::lan_capture_count_own(store, data.history_next, data.history_before_ms);
  if (!left) return lan_fail_described(left.error().display());
  const auto count = static_cast<std::uint64_t>(*left);
  if (data.history_new || progress.total == 0) {
    progress = {0, count};
    return {};
  }
  const std::uint64_t unsent = progress.total - std::min(progress.total, progress.synced);
  if (count >= unsent)
    data.history_resent = count - unsent;  // never back: those went already
  else
    progress.synced = progress.total - count;
  return {};
}

void lan_history_collected(const LanSessionData& data, std::vector<SyncChange>& changes, std::uint64_t marked,
                           LanHistoryProgress& progress) {
  if (data.history_before_ms == 0) return;
  // Records in time order; a change that follows its record's creation (a new record's
  // annotation) keeps its place behind it, and edits go after every new record.
  std::vector<std::pair<std::int64_t, SyncChange>> ordered;
  ordered.reserve(changes.size());
  for (SyncChange& c : changes) {
    std::int64_t at = std::numeric_limits<std::int64_t>::max();
    if (c.created && c.timestamp)
      at = *c.timestamp;
    else if (!ordered.empty() && ordered.back().second.key == c.key)
      at = ordered.back().first;
    ordered.emplace_back(at, std::move(c));
  }
  std::stable_sort(ordered.begin(), ordered.end(), [](const auto& x, const auto& y) { return x.first < y.first; });
  for (std::size_t i = 0; i < ordered.size(); ++i) changes[i] = std::move(ordered[i].second);
  // Left out by the rule (its categories, a marked-only selection): nothing more to send of those.
  const std::uint64_t collected = lan_history_count(data, changes);
  if (marked > collected) lan_history_taken(progress, marked - collected);
}

void lan_history_collected(const LanSessionData& data, CollectedChanges& collected, std::uint64_t marked,
                           LanHistoryProgress& progress) {
  std::vector<SyncChange>& changes = collected.changes;
  if (collected.whole_from >= changes.size()) return lan_history_collected(data, changes, marked, progress);
  const auto from = changes.begin() + static_cast<std::ptrdiff_t>(collected.whole_from);
  std::vector<SyncChange> whole(std::make_move_iterator(from), std::make_move_iterator(changes.end()));
  changes.erase(from, changes.end());
  lan_history_collected(data, whole, marked, progress);
  changes.insert(changes.end(), std::make_move_iterator(whole.begin()), std::make_move_iterator(whole.end()));
}

std::uint64_t lan_history_fresh(LanSessionData& data, std::uint64_t taken) {
  const std::uint64_t again = std::min(taken, data.history_resent);
  data.history_resent -= again;
  return taken - again;
}

void lan_history_taken(LanHistoryProgress& progress, std::uint64_t taken) {
  progress.synced = std::min(progress.total, progress.synced + taken);
}

}  // namespace tessmark::lan_sync
