// The retention rules from the settings, the preview that counts what they would archive,
// and the one transaction that archives by them. A settings change applied with its
// archiving either reaches both the settings file and the store, or neither: after a
// failed commit the previous settings are written back, or, failing that, served from memory.
#include "archive_retention/archive_retention.h"

#include <algorithm>

#include "commands/commands.h"
#include "records/record_maintenance.h"
#include "records/records.h"
#include "settings/settings.h"
#include "settings/settings_store.h"
#include "storage/record_facets.h"
#include "storage/storage.h"
#include "storage/storage_sql.h"
#include "support/clock.h"
#include "support/json.h"

namespace tessmark::archive_retention {
namespace {

using storage::RecordKind;
using storage::RetentionPolicy;
using storage::RetentionRule;

bool has_kind(const std::vector<CountKind>& kinds, CountKind k) {
  return std::find(kinds.begin(), kinds.end(), k) != kinds.end();
}

// A disabled policy leaves the limits at their defaults, whatever the rule says. Otherwise the
// count limit and its switch are passed on as they are, while the age limit is set only when the
// age rule is on and is raised to at least one day, so age_days 0 becomes 1.
storage::RetentionLimits limits_of(const RetentionPolicy& policy, const RetentionRule& rule) {
  storage::RetentionLimits limits;
  if (!policy.enabled) return limits;
  limits.count_limit_enabled = rule.count_enabled;
  limits.max_count = rule.max_count;
  if (rule.age_enabled) limits.max_age_days = std::max<std::uint32_t>(rule.age_days, 1);
  return limits;
}

// Any kind other than kOcr and kPaste falls through to the path_ref rule, so a new record kind
// needs its own branch here. The result refers into `policy`, which must outlive it.
const RetentionRule& rule_of(const RetentionPolicy& policy, RecordKind kind) {
  return kind == RecordKind::kOcr ? policy.ocr : kind == RecordKind::kPaste ? policy.paste : policy.path_ref;
}

// Names the kinds whose count limit a change to this setting brings into force. Changing
// max_history_count yields only kOcr, so an enabled paste limit stays out of that run. The age
// keys reach the empty list at the end: such a change works through the age rule alone.
std::vector<CountKind> change_count_kinds(std::string_view key) {
  if (key == "history_retention_mode") return {CountKind::kOcr, CountKind::kPaste, CountKind::kPathRef};
  if (key == "max_history_count" || key == "enable_max_history_count") return {CountKind::kOcr};
  if (key == "text_paste_history_limit" || key == "enable_text_paste_history_limit") return {CountKind::kPaste};
  if (key == "path_ref_history_limit" || key == "enable_path_ref_history_limit") return {CountKind::kPathRef};
  return {};
}

// Fills the pair belonging to one kind and leaves the other two pairs alone, so a caller has to go
// through all the kinds to get a complete result.
void set_counts(RetentionCounts& c, RecordKind kind, std::uint64_t archived, std::uint64_t remaining) {
  switch (kind) {
    case RecordKind::kOcr: c.ocr_archived = archived, c.ocr_remaining = remaining; break;
    case RecordKind::kPaste: c.paste_archived = archived, c.paste_remaining = remaining; break;
    case RecordKind::kPathRef: c.path_ref_archived = archived, c.path_ref_remaining = remaining; break;
  }
}

StorageError retention_invalid(std::string text) { return StorageError::invalid_data(std::move(text)); }

}  // namespace

Json retention_counts_to_json(const RetentionCounts& c) {
  Json j = Json::object();
  j["ocr_archived"] = c.ocr_archived;
  j["ocr_remaining"] = c.ocr_remaining;
  j["paste_archived"] = c.paste_archived;
  j["paste_remaining"] = c.paste_remaining;
  j["path_ref_archived"] = c.path_ref_archived;
  j["path_ref_remaining"] = c.path_ref_remaining;
  return j;
}

// Accepts either an object with `key` and `value` or a two-element array such as
// ["max_history_count", 500]. Both forms end up as the same pair of pointers into `value`, so the
// checks on the key and its type are written once. Other members of an object are ignored.
std::expected<RetentionChange, std::string> retention_change_from_json(const Json& value) {
  static constexpr std::string_view kExpected = "adjacently tagged enum RetentionChange";
  const Json* key = nullptr;
  const Json* val = nullptr;
  if (value.is_object()) {
    if (auto it = value.find("key"); it != value.end()) key = &*it;
    if (auto it = value.find("value"); it != value.end()) val = &*it;
    if (!key) return std::unexpected(std::string("missing field `key`"));
  } else if (value.is_array()) {
    if (value.size() != 2)
      return std::unexpected("invalid length " + std::to_string(value.size()) + ", expected " + std::string(kExpected));
    key = &value[0];
    val = &value[1];
  } else {
    return std::unexpected("invalid type: " + commands::json_type_name(value) + ", expected " + std::string(kExpected));
  }
  if (!key->is_string())
    return std::unexpected("invalid type: " + commands::json_type_name(*key) + ", expected variant identifier");
  const std::string k = key->get<std::string>();
  // Each key listed here also needs a branch in apply_retention_change, which otherwise leaves the
  // settings unchanged. The spelling matters too: below, the mode key is tested by name, a key
  // starting with `enable_` must carry a boolean, and the remaining ones must carry a number.
  static constexpr std::string_view kKeys[] = {
      "history_retention_mode",   "history_archive_days",           "enable_max_history_days",
      "max_history_count",        "enable_max_history_count",       "text_paste_history_limit",
      "enable_text_paste_history_limit", "path_ref_history_limit", "enable_path_ref_history_limit"};
  if (std::find(std::begin(kKeys), std::end(kKeys), k) == std::end(kKeys))
    return std::unexpected("unknown variant `" + k + "`, expected one of the retention settings keys");
  // Only the object form can get here without a value, since the array form sets both pointers.
  // Checking this after the key means an unknown key is reported first.
  if (!val) return std::unexpected(std::string("missing field `value`"));
  RetentionChange change{k, *val};
  if (k == "history_retention_mode") {
    std::optional<std::string> mode;
    if (val->is_string()) mode = val->get<std::string>();
    // The mode may also arrive as an object with a single null member, so {"archive": null} means
    // the same as "archive".
    if (val->is_object() && val->size() == 1 && val->begin().value().is_null()) mode = val->begin().key();
    if (!mode || (*mode != "keep" && *mode != "archive"))
      return std::unexpected("invalid value for `history_retention_mode`, expected `keep` or `archive`");
    // Stores the plain string whichever form arrived, because apply_retention_change reads the
    // mode as a string.
    change.value = *mode;
  } else if (k.starts_with("enable_")) {
    if (!val->is_boolean())
      return std::unexpected("invalid type: " + commands::json_type_name(*val) + ", expected a boolean");
  } else {
    // An unsigned 4294967295 passes and 4294967296 is refused. Negative numbers fail the sign
    // test, and fractions or non-numbers fail the integer test.
    const bool ok = val->is_number_unsigned() ? val->get<std::uint64_t>() <= UINT32_MAX
                                              : val->is_number_integer() && val->get<std::int64_t>() >= 0;
    if (!ok || !val->is_number_integer())
      return std::unexpected("invalid value: " + json_compact(*val) + ", expected u32");
  }
  return change;
}

// Builds the policy from settings plus the kinds whose count limit may act in this run. The age
// rule is shared by all three kinds, whereas each count rule has its own switch and limit. Any
// mode other than "keep" enables the policy.
RetentionPolicy unified_retention_settings(const settings::AppSettings& s, const std::vector<CountKind>& count_kinds) {
  RetentionPolicy p;
  p.enabled = s.history_retention_mode != "keep";
  // With the mode at "keep" the rules stay at their defaults, and limits_of does not look at them
  // when the policy is disabled.
  if (!p.enabled) return p;
  const std::tuple<RetentionRule*, CountKind, bool, std::uint32_t> rules[] = {
      {&p.ocr, CountKind::kOcr, s.enable_max_history_count, s.max_history_count},
      {&p.paste, CountKind::kPaste, s.enable_text_paste_history_limit, s.text_paste_history_limit},
      {&p.path_ref, CountKind::kPathRef, s.enable_path_ref_history_limit, s.path_ref_history_limit}};
  for (const auto& [rule, kind, enabled, count] : rules) {
    rule->age_enabled = s.enable_max_history_days;
    rule->age_days = std::max<std::uint32_t>(s.history_archive_days, 1);
    // Both conditions are needed: the user's switch for this kind and its presence in
    // `count_kinds`. With the paste limit switched on but only kOcr listed, paste records are
    // judged by age alone.
    rule->count_enabled = enabled && has_kind(count_kinds, kind);
    rule->max_count = count;
  }
  return p;
}

// Changes `s` in place and returns the policy to run for that change. It expects a change that has
// passed retention_change_from_json, because the typed reads below do not check the value's type
// themselves. Setting enable_max_history_days to true, for instance, gives a policy with age rules
// for all kinds and no count rule.
RetentionPolicy apply_retention_change(settings::AppSettings& s, const RetentionChange& change) {
  const std::string& k = change.key;
  const Json& v = change.value;
  auto u32 = [&] { return static_cast<std::uint32_t>(v.get<std::uint64_t>()); };
  if (k == "history_retention_mode") s.history_retention_mode = v.get<std::string>();
  else if (k == "history_archive_days") s.history_archive_days = u32();
  else if (k == "enable_max_history_days") s.enable_max_history_days = v.get<bool>();
  else if (k == "max_history_count") s.max_history_count = u32();
  else if (k == "enable_max_history_count") s.enable_max_history_count = v.get<bool>();
  else if (k == "text_paste_history_limit") s.text_paste_history_limit = u32();
  else if (k == "enable_text_paste_history_limit") s.enable_text_paste_history_limit = v.get<bool>();
  else if (k == "path_ref_history_limit") s.path_ref_history_limit = u32();
  else if (k == "enable_path_ref_history_limit") s.enable_path_ref_history_limit = v.get<bool>();
  // Derived after the assignment, so the policy already uses the new value along with the other
  // settings as they stand.
  return unified_retention_settings(s, change_count_kinds(k));
}

// Asks with default limits and uses only the `remaining` figure, discarding the candidates. On the
// connection that has just archived, this gives the number left after that step.
StorageResult<std::uint64_t> retention_candidates_now(storage::Connection& conn, RecordKind kind) {
  auto selection = storage::retention_candidates_query(conn, kind, {}, unix_now_ms(), {});
  if (!selection) return std::unexpected(selection.error());
  return selection->remaining;
}

// Archives first and compares afterwards, so a mismatch is found when the records have already
// been changed. It must therefore run inside a write transaction that the caller abandons on
// error. If the preview expected {3, 0, 1} and the run archived {3, 0, 2}, the call fails and
// those changes must not be committed.
StorageResult<RetentionCounts> apply_history_retention(storage::Connection& conn, const RetentionPolicy& policy,
                                                       const std::optional<ExpectedArchived>& expected) {
  auto archived = records::archive_by_retention(conn, policy, {});
  if (!archived) return std::unexpected(archived.error());
  // The order image, paste, path reference has to match storage::kRecordKinds, because the loop
  // below pairs got[i] with the kind at the same index.
  const ExpectedArchived got = {archived->ocr.size(), archived->paste.size(), archived->path_ref.size()};
  if (expected && *expected != got) return storage::storage_fail(retention_invalid("RETENTION_PREVIEW_CHANGED"));
  RetentionCounts counts;
  for (std::size_t i = 0; i < storage::kRecordKinds.size(); ++i) {
    auto remaining = retention_candidates_now(conn, storage::kRecordKinds[i]);
    if (!remaining) return std::unexpected(remaining.error());
    set_counts(counts, storage::kRecordKinds[i], got[i], *remaining);
  }
  return counts;
}

// Enforces the settings as they are stored, without writing them. The policy is fixed before the
// transaction starts, and archiving, the comparison with `expected` and the final counts all
// happen inside that one transaction.
std::expected<RetentionCounts, std::string> run_history_retention(StorageState& store,
                                                                  settings::SettingsStore& settings,
                                                                  const std::vector<CountKind>& count_kinds,
                                                                  const std::optional<ExpectedArchived>& expected) {
  auto loaded = settings.load();
  if (!loaded) return std::unexpected(loaded.error());
  const RetentionPolicy policy = unified_retention_settings(*loaded, count_kinds);
  auto counts = records::record_write_transaction(
      store, [&](storage::Connection& conn) { return apply_history_retention(conn, policy, expected); });
  if (!counts) return std::unexpected(storage::storage_error_into_string(counts.error()));
  return *counts;
}

// Counts what a run would archive without archiving anything. A candidate change is applied only
// to the settings loaded here, which are never saved. The counts can then go back as
// `expected_archived`, which lets the enforce run detect that the records have changed since.
std::expected<RetentionCounts, std::string> retention_preview_run(StorageState& store,
                                                                  settings::SettingsStore& settings,
                                                                  const std::optional<RetentionChange>& candidate) {
  auto loaded = settings.load();
  if (!loaded) return std::unexpected(loaded.error());
  // Without a candidate every kind's count limit may act. With one, only the limit belonging to
  // the changed key does, the same choice the enforce run makes, so the two agree on what would be
  // archived.
  const RetentionPolicy policy =
      candidate ? apply_retention_change(*loaded, *candidate)
                : unified_retention_settings(*loaded, {CountKind::kOcr, CountKind::kPaste, CountKind::kPathRef});
  auto counts = storage::storage_read_transaction(store, [&](storage::Connection& conn) -> StorageResult<RetentionCounts> {
    // One timestamp serves all kinds, so their age limits are measured from the same moment.
    const std::int64_t now = unix_now_ms();
    RetentionCounts c;
    for (RecordKind kind : storage::kRecordKinds) {
      auto selection =
          storage::retention_candidates_query(conn, kind, limits_of(policy, rule_of(policy, kind)), now, {});
      if (!selection) return std::unexpected(selection.error());
      set_counts(c, kind, selection->candidates.size(), selection->remaining);
    }
    return c;
  });
  if (!counts) return std::unexpected(storage::storage_error_into_string(counts.error()));
  return *counts;
}

namespace {
// The enforce run with a candidate change, under its locks; the record change notes go to `notes`.
std::expected<RetentionCounts, std::string> retention_enforce_locked(StorageState& store,
                                                                     settings::SettingsStore& settings,
                                                                     const EnforceRequest& request,
                                                                     const EnforceFaults* faults,
                                                                     std::vector<records::RecordChanges>& notes);
}  // namespace

// Without a candidate this enforces the stored settings and leaves them alone. With one, it
// changes the settings and archives as a single step, which requires the counts from a preview.
std::expected<RetentionCounts, std::string> retention_enforce_run(StorageState& store,
                                                                  settings::SettingsStore& settings,
                                                                  const EnforceRequest& request,
                                                                  const EnforceFaults* faults) {
  if (!request.candidate) {
    // No list means no count limits, so such a run archives by age only.
    std::vector<CountKind> kinds = request.apply_count_kinds.value_or(std::vector<CountKind>{});
    // This may add kOcr a second time, which does no harm because has_kind only asks whether it is
    // present.
    if (request.apply_image_count.value_or(false)) kinds.push_back(CountKind::kOcr);
    return run_history_retention(store, settings, kinds, request.expected_archived);
  }
  if (!request.expected_archived) return std::unexpected(std::string("RETENTION_PREVIEW_REQUIRED"));
  // This write keeps its own transaction (for the lock order below), so it collects the
  // record change notes itself and delivers them once committed and unlocked.
  std::vector<records::RecordChanges> notes;
  auto result = retention_enforce_locked(store, settings, request, faults, notes);
  // The locks are locals of retention_enforce_locked and are gone once it returns. After a failure
  // the notes are dropped, since the changes they describe were not committed.
  if (result) records::detail::deliver_record_changes(store, notes);
  return result;
}

namespace {

// The body archives, saves the settings file and commits, in that order. Any failure in it comes
// back to one place below, where the transaction is rolled back and `previous` tells whether the
// file must be restored as well.
std::expected<RetentionCounts, std::string> retention_enforce_locked(StorageState& store,
                                                                     settings::SettingsStore& settings,
                                                                     const EnforceRequest& request,
                                                                     const EnforceFaults* faults,
                                                                     std::vector<records::RecordChanges>& notes) {
  // Lock order: settings update, store access with the primary connection, database write
  // lock, settings override; the guards release in reverse.
  std::lock_guard update(settings.update_lock());
  auto guard = storage::storage_lock_write_connection(store);
  if (!guard) return std::unexpected(storage::storage_error_into_string(guard.error()));
  storage::Connection& conn = guard->connection();
  auto tx = storage::Transaction::begin(conn, storage::Transaction::Kind::kImmediate);
  if (!tx) return std::unexpected(storage::storage_error_into_string(tx.error()));
  if (auto r = storage::ai_write_context_begin(conn); !r) return std::unexpected(storage::storage_error_into_string(r.error()));
  // Held until the function returns, so the check at the start of the body and the assignment at
  // the end see the same override with no other holder in between.
  settings::SettingsPinGuard override_guard = settings.pin_write_lock();

  std::optional<settings::AppSettings> previous;  // set once the changed settings are saved
  auto body = [&]() -> StorageResult<RetentionCounts> {
    notes.clear();
    records::detail::ChangeNotes collecting(conn, notes);
    // An override is still set when an earlier run could not write the old settings back. Refusing
    // here keeps a new change from being built on a file that differs from the settings being
    // served.
    if (override_guard.value()) return storage::storage_fail(retention_invalid("RETENTION_SETTINGS_RESTORE_FAILED"));
    auto loaded = settings.load_cached();
    if (!loaded) return storage::storage_fail(retention_invalid(loaded.error()));
    // The change goes into a copy, because the loaded settings are needed untouched for restoring
    // the file.
    settings::AppSettings changed = *loaded;
    const RetentionPolicy policy = apply_retention_change(changed, *request.candidate);
    // Archiving comes before the save, so a changed preview or a storage error leaves the settings
    // file as it was and the rollback is enough.
    auto counts = apply_history_retention(conn, policy, request.expected_archived);
    if (!counts) return counts;
    if (auto message = settings::settings_validate_history_limits(changed))
      return storage::storage_fail(retention_invalid("RETENTION_SETTINGS_SAVE_FAILED: " + *message));
    // The file is saved before the commit because a saved file can be written back, while a
    // committed transaction can no longer be rolled back.
    if (auto saved = settings.save_file(changed); !saved)
      return storage::storage_fail(retention_invalid("RETENTION_SETTINGS_SAVE_FAILED: " + saved.error()));
    // From here on a failure has to restore the file too. Setting this any earlier would trigger a
    // needless restore when validation or the save itself fails.
    previous = std::move(*loaded);
    if (faults && faults->before_commit)
      if (auto f = faults->before_commit(); !f) return std::unexpected(f.error());
    // Must come before the commit, while the transaction that the context was begun in is still
    // open.
    if (auto r = storage::ai_write_context_finish(conn); !r) return std::unexpected(r.error());
    if (auto r = tx->commit(); !r) return std::unexpected(r.error());
    return counts;
  };
  auto counts = body();
  if (counts) return *counts;
  tx->rollback();
  // The original cause is kept as text before the restore is tried, so it can be reported whether
  // or not the restore succeeds.
  std::string failure = storage::storage_error_into_string(counts.error());
  if (!previous) return std::unexpected(std::move(failure));
  std::expected<void, std::string> restored;
  // The old settings go through the same limit check as new ones. If they fail it, no write is
  // tried and the case is handled like a failed save.
  if (auto message = settings::settings_validate_history_limits(*previous)) restored = std::unexpected(*message);
  else if (faults && faults->restore_save) restored = faults->restore_save(*previous);
  else restored = settings.save_file(*previous);
  if (restored) return std::unexpected(std::move(failure));
  // While this value is set, later runs with a candidate stop at the check at the top of the body.
  // The error returned below carries the restore failure first and the original cause in
  // parentheses.
  override_guard.value() = std::move(*previous);
  return std::unexpected(storage::storage_error_into_string(
      retention_invalid("RETENTION_SETTINGS_RESTORE_FAILED: " + restored.error() + " (" + failure + ")")));
}

}  // namespace

}  // namespace tessmark::archive_retention
