// Received live text: the per-source versions and the paste items it saves.
#include "lan_sync/session/live_history.h"

#include "lan_sync/data/apply.h"
#include "lan_sync/hub/hub.h"
#include "lan_sync/session/session.h"
#include "lan_sync/device/trust.h"
#include "settings/settings.h"
#include "storage/assets.h"
#include "storage/record_rows.h"
#include "support/hash.h"
#include "support/text.h"

namespace tessmark::lan_sync {

namespace {

constexpr std::string_view kZeroWidthSpace = "\xE2\x80\x8B";
constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

std::string data_format_error(const std::string& text) { return storage::StorageError::invalid_data(text).display(); }

bool valid_entry(const LiveText& e) {
  return e.version >= 1 && e.text.size() <= kHubMaxLiveText && !e.source_peer_id.empty() &&
         e.source_peer_id.size() <= 128 && e.source_peer_id.find(':') == std::string::npos;
}

// The source's earlier item, when it still holds this text and its file still verifies.
LanResult<bool> earlier_item_holds(storage::StorageState& store, const LiveHistoryRecord& record,
                                   const std::string& trimmed) {
  auto item = storage::storage_get_paste_item(store, record.paste_id);
  if (!item) return lan_fail_described(item.error().display());
  if (!*item || (*item)->archived_month || !(*item)->text_content ||
      trim_text_for_history(*(*item)->text_content) != trimmed)
    return false;
  auto file = storage::asset_file_resolve_verified(store, (*item)->asset_file_pk);
  if (!file) {
    if (file.error().kind == storage::StorageError::Kind::kIntegrity) return false;
    return lan_fail_described(file.error().display());
  }
  return file->has_value();
}

}  // namespace

LiveTextKeeping live_text_keeping(const settings::AppSettings& s) {
  LiveTextKeeping k;
  k.save_received_text = s.lan_transfer_save_received_text;
  storage::RetentionPolicy& p = k.limits;
  p.enabled = s.history_retention_mode != "keep";
  if (!p.enabled) return k;
  for (storage::RetentionRule* rule : {&p.ocr, &p.paste, &p.path_ref}) {
    rule->age_enabled = s.enable_max_history_days;
    rule->age_days = std::max<std::uint32_t>(1, s.history_archive_days);
  }
  p.ocr = {s.enable_max_history_count, s.max_history_count, p.ocr.age_enabled, p.ocr.age_days};
  p.paste = {s.enable_text_paste_history_limit, s.text_paste_history_limit, p.paste.age_enabled, p.paste.age_days};
  p.path_ref = {s.enable_path_ref_history_limit, s.path_ref_history_limit, p.path_ref.age_enabled,
                p.path_ref.age_days};
  return k;
}

std::string trim_text_for_history(std::string_view text) {
  std::string t(text);
  for (;;) {
    std::string next = trim_unicode_white_space(t);
    for (std::string_view mark : {kZeroWidthSpace, kByteOrderMark}) {
      while (next.starts_with(mark)) next.erase(0, mark.size());
      while (next.ends_with(mark)) next.erase(next.size() - mark.size());
    }
    if (next == t) return t;
    t = std::move(next);
  }
}

LanResult<std::optional<LiveTextSaved>> lan_apply_live_text(LiveTextBookkeeping& book, const LiveText& entry,
                                                            storage::StorageState* store,
                                                            const storage::RetentionPolicy& limits) {
  if (!valid_entry(entry)) return lan_fail(LanFailure::kInvalidData);
  const std::string& source = entry.source_peer_id;
  if (auto last = book.last_versions.find(source); last != book.last_versions.end() && last->second >= entry.version)
    return std::optional<LiveTextSaved>();
  const std::string trimmed = trim_text_for_history(entry.text);
  if (!store || trimmed.empty()) {
    book.last_records.erase(source);
    book.last_versions[source] = entry.version;
    return std::optional<LiveTextSaved>();
  }
  const std::string digest = sha256_hex(trimmed);
  const std::string database = store->database_file();
  if (auto earlier = book.last_records.find(source);
      earlier != book.last_records.end() && earlier->second.digest == digest && earlier->second.database_path == database) {
    auto holds = earlier_item_holds(*store, earlier->second, trimmed);
    if (!holds) return std::unexpected(holds.error());
    if (*holds) {
      book.last_versions[source] = entry.version;
      return std::optional<LiveTextSaved>(LiveTextSaved{earlier->second.paste_id, {}, false});
    }
  }
  if (!book.nonce) {
    auto nonce = random_hex_id();
    if (!nonce) return lan_fail(LanFailure::kRandomFailed);
    book.nonce = *nonce;
  }
  SyncChange change;
  change.key = source + ":live-text-" + *book.nonce + "-" + std::to_string(entry.version);
  change.record_kind = SyncRecordKind::kPasteText;
  change.created = true;
  change.timestamp = lan_apply_now_ms();
  change.text = entry.text;
  PasteLedger ledger;  // every key is new: nonce and version
  ApplyContext context;
  context.retention = limits;
  auto applied = lan_apply_paste_change(ledger, *store, change, context, true);
  if (!applied) return std::unexpected(applied.error());
  book.last_versions[source] = entry.version;
  if (!*applied) return std::optional<LiveTextSaved>();
  LiveTextSaved saved{(*applied)->local_id, {}, (*applied)->inserted};
  for (const auto* ids : {&(*applied)->archived.ocr, &(*applied)->archived.paste, &(*applied)->archived.path_ref})
    saved.archived_ids.insert(saved.archived_ids.end(), ids->begin(), ids->end());
  book.last_records[source] = {saved.paste_id, digest, database};
  return std::optional<LiveTextSaved>(std::move(saved));
}

LanStatus lan_apply_live_texts_with_history(storage::StorageState& store, const std::string& session_database_path,
                                            const storage::RetentionPolicy& limits, const StopFlag& stop,
                                            LiveTextBookkeeping& book, const std::vector<LiveText>& entries,
                                            LiveRecordOutcome& outcome) {
  const std::string database = store.database_file();
  if (database.empty() || database != session_database_path) return lan_fail_described(data_format_error("SYNC_STORAGE_CHANGED"));
  LanStatus result;
  for (const LiveText& entry : entries) {
    if (stop && stop->load()) {
      result = lan_fail_described(data_format_error("SYNC_STOPPED"));
      break;
    }
    outcome.item_present = outcome.newly_saved = false;
    auto applied = lan_apply_live_text(book, entry, &store, limits);
    if (!applied) {
      result = lan_fail_described(data_format_error(applied.error().text()));
      break;
    }
    if (!*applied) continue;
    auto item = storage::storage_get_paste_item(store, (*applied)->paste_id);
    if (!item) {
      result = lan_fail_described(data_format_error(item.error().display()));
      break;
    }
    outcome.item_present = item->has_value();
    if ((*applied)->newly_saved) {
      outcome.newly_saved = outcome.item_present;
      outcome.received_paste_ids.push_back((*applied)->paste_id);
      outcome.archived_ids.insert(outcome.archived_ids.end(), (*applied)->archived_ids.begin(),
                                  (*applied)->archived_ids.end());
      outcome.auxiliary_changed = true;
    }
  }
  log_lan_asset_cleanup(store);
  return result;
}

LiveTextRecorder::LiveTextRecorder(std::shared_ptr<storage::StorageState> store,
                                   std::function<std::optional<LiveTextKeeping>()> keeping)
    : store_(std::move(store)), keeping_(std::move(keeping)) {
  if (store_) database_path_ = store_->database_file();
}

LanResult<LiveRecordOutcome> LiveTextRecorder::record(const std::vector<LiveText>& entries, const StopFlag& stop) {
  LiveRecordOutcome outcome;
  std::optional<LiveTextKeeping> keeping = keeping_ ? keeping_() : std::nullopt;
  if (keeping && keeping->save_received_text && store_) {
    if (auto done = lan_apply_live_texts_with_history(*store_, database_path_, keeping->limits, stop, book_, entries,
                                                      outcome);
        !done)
      return std::unexpected(done.error());
    return outcome;
  }
  for (const LiveText& entry : entries) {
    if (stop && stop->load()) return lan_fail(LanFailure::kStopped);
    if (auto applied = lan_apply_live_text(book_, entry, nullptr, {}); !applied) return std::unexpected(applied.error());
  }
  return outcome;
}

}  // namespace tessmark::lan_sync
