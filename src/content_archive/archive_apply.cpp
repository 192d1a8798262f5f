// Archiving and restoring records of the content browser, and taking such a move back.
// A move leaves a receipt in content_archive_undo: the snapshots to restore (`before`) and
// the snapshots it left (`after`); the undo refuses when a fresh proof differs from `after`.
#include <openssl/rand.h>

#include <algorithm>
#include <set>

#include "archive_retention/archive_retention.h"
#include "content_archive/content_archive.h"
#include "records/record_archive.h"
#include "records/record_maintenance.h"
#include "records/records.h"
#include "storage/record_facets.h"
#include "storage/storage.h"
#include "storage/storage_sql.h"
#include "support/clock.h"
#include "support/hash.h"
#include "support/json.h"

namespace tessmark::content_archive {
namespace {

using storage::Connection;
using storage::StorageError;

StorageError invalid(const char* code) { return StorageError::invalid_data(code); }

// When the record entered the history: its activity row's time, else its kind's own time.
StorageResult<std::int64_t> entry_time(Connection& conn, const RecordRef& ref) {
  const auto& t = storage::record_kind_table(ref.kind);
  // The subquery yields NULL when the record has no activity row, and COALESCE then takes the
  // kind's own time column. Table and column names cannot be bound as parameters, so they are
  // joined in from the kind table, while the id stays bound.
  return conn.query_value<std::int64_t>("SELECT COALESCE((SELECT created_at_ms FROM record_activity WHERE kind='" +
                                            std::string(t.text) + "' AND record_id=r.id), r." +
                                            std::string(t.time_column) + ") FROM " + std::string(t.record_table) +
                                            " r WHERE r.id=?1",
                                        ref.id);
}

// The restore trigger already stamped the activity row with SQLite's clock; these make sure
// the row exists and carries the call's own time and a fresh, larger restore order.
StorageResult<void> stamp_restore(Connection& conn, const RecordRef& ref, std::int64_t now) {
  const auto& t = storage::record_kind_table(ref.kind);
  const std::string kind(t.text);
  // Read before the insert, because a row created now must carry the time the record was made, not
  // the time of the restore.
  auto own_time = conn.query_value<std::int64_t>(
      "SELECT " + std::string(t.time_column) + " FROM " + std::string(t.record_table) + " WHERE id=?1", ref.id);
  if (!own_time) return std::unexpected(own_time.error());
  // OR IGNORE leaves an existing row and its created_at_ms alone, so the record's own time is used
  // just for a row that was absent.
  if (auto r = conn.execute("INSERT OR IGNORE INTO record_activity(kind,record_id,created_at_ms) VALUES(?1,?2,?3)", kind,
                            ref.id, *own_time);
      !r)
    return std::unexpected(r.error());
  // The maximum runs over the rows of all kinds, so restore orders compare across kinds. If the
  // largest order is 7, this record gets 8; if no row has an order, COALESCE gives 0 and the
  // record gets 1.
  if (auto r = conn.execute("UPDATE record_activity SET restored_at_ms=?3,restore_order=(SELECT "
                            "COALESCE(MAX(restore_order),0)+1 FROM record_activity) WHERE kind=?1 AND record_id=?2",
                            kind, ref.id, now);
      !r)
    return std::unexpected(r.error());
  return {};
}

// After a restore: the retention rules of the restored kinds, never touching what this call
// restored; then the kinds still over their count limit.
StorageResult<void> retention_after_restore(Connection& conn, const storage::RetentionPolicy& retention,
                                            ContentArchiveOutcome& outcome, std::vector<Snapshot>& before) {
  // The pointers borrow from `retention`, which outlives this call. The order here also fixes the
  // order of kinds in auto_archived and deferred.
  const std::pair<RecordKind, const storage::RetentionRule*> rules[] = {{RecordKind::kOcr, &retention.ocr},
                                                                        {RecordKind::kPaste, &retention.paste},
                                                                        {RecordKind::kPathRef, &retention.path_ref}};
  std::vector<RecordKind> restored_kinds;
  for (const auto& [kind, rule] : rules) {
    std::vector<std::string> restored;
    for (const auto& r : outcome.changed)
      if (r.kind == kind) restored.push_back(r.id);
    // A kind without a restored record is left out of both steps: restoring a paste does not run
    // the OCR rule or report the OCR count.
    if (restored.empty()) continue;
    restored_kinds.push_back(kind);
    // One kind per pass, so a restored id protects only its own kind's record.
    storage::RetentionPolicy only{true, {}, {}, {}};
    (kind == RecordKind::kOcr ? only.ocr : kind == RecordKind::kPaste ? only.paste : only.path_ref) = *rule;
    // The restored ids go along as the records to spare. Without them a record restored from an
    // old month could be archived again at once by an age or count rule.
    auto archived = records::archive_by_retention(conn, only, restored);
    if (!archived) return std::unexpected(archived.error());
    const auto& ids = kind == RecordKind::kOcr ? archived->ocr : kind == RecordKind::kPaste ? archived->paste : archived->path_ref;
    for (const auto& id : ids) outcome.auto_archived.push_back(RecordRef{kind, id});
  }
  // These snapshots are taken after the archiving, so each already carries a month. Their proof
  // describes the archived state too, which does no harm: the undo compares the proofs in `after`,
  // not those in `before`.
  for (const auto& ref : outcome.auto_archived) {
    auto snap = content_record_snapshot(conn, ref);
    if (!snap) return std::unexpected(snap.error());
    snap->month.reset();  // the undo brings it back to the active history
    before.push_back(std::move(*snap));
  }
  for (const auto& [kind, rule] : rules) {
    if (!rule->count_enabled || std::find(restored_kinds.begin(), restored_kinds.end(), kind) == restored_kinds.end())
      continue;
    // Counted after the passes above, so it shows what they left active. With a limit of 100, a
    // count of 103 is reported as deferred and a count of 100 is not. Nothing is archived here.
    auto count = archive_retention::retention_candidates_now(conn, kind);
    if (!count) return std::unexpected(count.error());
    if (*count > rule->max_count) outcome.deferred.push_back(DeferredCountLimit{kind, *count, rule->max_count});
  }
  return {};
}

// Must run after the last write of the move, since it takes the `after` snapshots itself. Both
// lists are filled in one loop, so entry i of each names the same record. The returned token is
// the receipt's id.
StorageResult<std::string> write_receipt(Connection& conn, const std::vector<Snapshot>& before, std::int64_t now) {
  Json after_json = Json::array(), before_json = Json::array();
  for (const auto& b : before) {
    // A second snapshot of the same record, now in its final state. Its proof is what the undo
    // will compare with, so a write to the record after this point in the call would make the undo
    // refuse.
    auto snap = content_record_snapshot(conn, b.reference);
    if (!snap) return std::unexpected(snap.error());
    before_json.push_back(snapshot_to_json(b));
    after_json.push_back(snapshot_to_json(*snap));
  }
  // 16 random bytes become a token of 32 hex digits. RAND_bytes reports success as 1, and any
  // other result stops the move rather than storing a receipt under a predictable id.
  std::uint8_t bytes[16];
  if (RAND_bytes(bytes, sizeof bytes) != 1) return std::unexpected(invalid("content_archive_failed"));
  std::string token = to_hex(std::span<const std::uint8_t>(bytes, sizeof bytes));
  // Each new receipt clears out the expired ones. The strict comparison matches the undo's `>=`: a
  // receipt whose expiry equals `now` is still usable and is kept.
  if (auto r = conn.execute("DELETE FROM content_archive_undo WHERE expires_at_ms<?1", now); !r)
    return std::unexpected(r.error());
  Json receipt = Json::object();
  receipt["before"] = std::move(before_json);
  receipt["after"] = std::move(after_json);
  // With `now` at 1000000 the receipt expires at 1120000.
  if (auto r = conn.execute("INSERT INTO content_archive_undo(id,receipt,expires_at_ms) VALUES(?1,?2,?3)", token,
                            json_compact(receipt), now + kArchiveUndoLifetimeMs);
      !r)
    return std::unexpected(r.error());
  return token;
}

// The first entry that does not decode fails the whole list, so an undo never works from part of a
// receipt.
StorageResult<std::vector<Snapshot>> snapshots_from(const Json& list) {
  std::vector<Snapshot> out;
  for (const auto& v : list) {
    auto s = snapshot_from_json(v);
    if (!s) return std::unexpected(StorageError::json(std::nullopt, s.error()));
    out.push_back(std::move(*s));
  }
  return out;
}

struct Receipt {
  std::vector<Snapshot> before, after;
};

// The stored receipt: an object with both lists (a repeated key refused) or [before, after].
StorageResult<Receipt> receipt_parse(const std::string& text) {
  std::vector<RepeatedJsonKey> repeats;
  JsonParseError error;
  auto parsed = json_parse_noting_repeats(text, repeats, &error);
  if (!parsed) return std::unexpected(StorageError::json(std::nullopt, error.message));
  if (!repeats.empty()) return std::unexpected(StorageError::json(std::nullopt, "duplicate field `" + repeats.front().key + "`"));
  // Slot 0 is `before` and slot 1 is `after`, whichever form was stored. The pointers look into
  // `parsed`, which has to stay alive until snapshots_from has built its own list.
  const Json* lists[2] = {nullptr, nullptr};
  if (parsed->is_array()) {
    if (parsed->size() != 2)
      return std::unexpected(StorageError::json(
          std::nullopt, "invalid length " + std::to_string(parsed->size()) + ", expected struct Receipt with 2 elements"));
    lists[0] = &(*parsed)[0];
    lists[1] = &(*parsed)[1];
  } else if (parsed->is_object()) {
    const char* keys[2] = {"before", "after"};
    // The keys are looked up in order, so an empty object reports `before` as the missing field.
    // Other keys are ignored.
    for (int i = 0; i < 2; ++i) {
      auto it = parsed->find(keys[i]);
      if (it == parsed->end())
        return std::unexpected(StorageError::json(std::nullopt, std::string("missing field `") + keys[i] + "`"));
      lists[i] = &*it;
    }
  } else {
    return std::unexpected(StorageError::json(std::nullopt, "invalid type: expected struct Receipt"));
  }
  Receipt out;
  for (int i = 0; i < 2; ++i) {
    // A key that is present but null ends here as well, because null is not an array.
    if (!lists[i]->is_array()) return std::unexpected(StorageError::json(std::nullopt, "invalid type: expected a sequence"));
    auto snaps = snapshots_from(*lists[i]);
    if (!snaps) return std::unexpected(snaps.error());
    (i == 0 ? out.before : out.after) = std::move(*snaps);
  }
  return out;
}

// Writes the saved month, sort key and activity values back instead of deriving new ones from the
// clock. A snapshot without activity means the record had no activity row before the move, so a
// row that the move created is deleted.
StorageResult<void> restore_snapshot(Connection& conn, const Snapshot& b) {
  const std::string kind(storage::record_kind_table(b.reference.kind).text);
  if (auto written = records::restore_record_archive_month(conn, b.reference.kind, b.reference.id, b.month, b.sort);
      !written)
    return written;
  // After the month: clearing it fires the restore trigger, whose stamp this overwrites.
  auto activity =
      b.activity ? conn.execute("INSERT INTO record_activity(kind,record_id,created_at_ms,restored_at_ms,restore_order) "
                                "VALUES(?1,?2,?3,?4,?5) ON CONFLICT(kind,record_id) DO UPDATE SET "
                                "created_at_ms=excluded.created_at_ms,restored_at_ms=excluded.restored_at_ms,"
                                "restore_order=excluded.restore_order",
                                kind, b.reference.id, b.activity->created, b.activity->restored, b.activity->order)
                 : conn.execute("DELETE FROM record_activity WHERE kind=?1 AND record_id=?2", kind, b.reference.id);
  if (!activity) return std::unexpected(activity.error());
  return {};
}

}  // namespace

Json content_archive_outcome_to_json(const ContentArchiveOutcome& o) {
  Json changed = Json::array(), auto_archived = Json::array(), deferred = Json::array();
  for (const auto& r : o.changed) changed.push_back(content_browser::record_ref_to_json(r));
  for (const auto& r : o.auto_archived) auto_archived.push_back(content_browser::record_ref_to_json(r));
  for (const auto& d : o.deferred) {
    Json j = Json::object();
    j["kind"] = storage::record_kind_text(d.kind);
    j["count"] = d.count;
    j["limit"] = d.limit;
    deferred.push_back(std::move(j));
  }
  Json out = Json::object();
  out["changed"] = std::move(changed);
  out["autoArchived"] = std::move(auto_archived);
  out["deferred"] = std::move(deferred);
  // The key is present in every answer, as null when there is no receipt, so readers need not test
  // for its absence.
  out["undoToken"] = o.undo_token ? Json(*o.undo_token) : Json(nullptr);
  return out;
}

StorageResult<ContentArchiveOutcome> content_archive_apply(StorageState& store, const std::vector<RecordRef>& refs,
                                                           bool archived, const storage::RetentionPolicy& retention) {
  // Kind and id together identify a record, so the same id under two kinds counts as two. Three
  // references with one repeat give a set of two, and the size mismatch refuses the request before
  // the transaction starts.
  std::set<std::pair<RecordKind, std::string>> distinct;
  for (const auto& r : refs) distinct.emplace(r.kind, r.id);
  if (refs.empty() || refs.size() > kMaxArchiveReferences || distinct.size() != refs.size())
    return std::unexpected(invalid("content_selection_invalid"));
  return records::record_write_transaction(store, [&](Connection& conn) -> StorageResult<ContentArchiveOutcome> {
    // One clock reading serves the month keys, the restore stamps and the receipt's expiry, so
    // they agree within the call.
    const std::int64_t now = unix_now_ms();
    ContentArchiveOutcome outcome;
    std::vector<Snapshot> before;
    // Last to first: the first reference ends with the newest restore order and sort key.
    for (auto it = refs.rbegin(); it != refs.rend(); ++it) {
      auto snap = content_record_snapshot(conn, *it);
      if (!snap) return std::unexpected(snap.error());
      // A record already in the requested state is passed over. It enters neither `changed` nor
      // the receipt, so an undo leaves it as it is.
      if (snap->month.has_value() == archived) continue;
      // Stays empty for a restore, which clears the archived month. For an archive it is derived
      // from the time the record entered the history.
      std::optional<std::string> month;
      if (archived) {
        auto entered = entry_time(conn, *it);
        if (!entered) return std::unexpected(entered.error());
        month = storage::archive_month_key(*entered, now);
      }
      // The month goes first: clearing it fires the trigger that stamps the activity row, and
      // stamp_restore then replaces that stamp.
      if (auto r = records::write_record_archive_month(conn, it->kind, it->id, month, now); !r) return std::unexpected(r.error());
      if (!archived)
        if (auto r = stamp_restore(conn, *it, now); !r) return std::unexpected(r.error());
      before.push_back(std::move(*snap));
      outcome.changed.push_back(*it);
    }
    // The loop ran backwards, so both lists are turned round to reference order. Restoring A, B, C
    // handles C, B, A; if C gets order 8, A gets 10, and `changed` reads A, B, C again. This comes
    // before retention, which appends its records to the end of `before`.
    std::reverse(before.begin(), before.end());
    std::reverse(outcome.changed.begin(), outcome.changed.end());
    if (!archived && !outcome.changed.empty() && retention.enabled)
      if (auto r = retention_after_restore(conn, retention, outcome, before); !r) return std::unexpected(r.error());
    if (before.empty()) return outcome;
    // Written after retention, so one token takes back both the requested moves and the automatic
    // archiving they caused.
    auto token = write_receipt(conn, before, now);
    if (!token) return std::unexpected(token.error());
    outcome.undo_token = std::move(*token);
    return outcome;
  });
}

StorageResult<void> content_archive_undo_apply(StorageState& store, const std::string& token) {
  return records::record_write_transaction(store, [&](Connection& conn) -> StorageResult<void> {
    auto text = conn.query_row("SELECT receipt FROM content_archive_undo WHERE id=?1 AND expires_at_ms>=?2",
                               [](const storage::Row& r) { return r.get_text(0); }, token, unix_now_ms());
    // The outer check is a failed query; the inner one is a query that found no row, which covers
    // unknown, used and expired tokens alike.
    if (!text) return std::unexpected(text.error());
    if (!*text) return std::unexpected(invalid("content_archive_undo_expired"));
    auto receipt = receipt_parse(**text);
    if (!receipt) return std::unexpected(receipt.error());
    // Every record is checked before the first write.
    for (const auto& a : receipt->after) {
      // The proof also covers tags, group membership and pins, so a tag added to one record after
      // the move refuses the undo for the whole receipt.
      auto fresh = content_record_snapshot(conn, a.reference);
      if (!fresh) return std::unexpected(fresh.error());
      if (fresh->proof != a.proof) return std::unexpected(invalid("content_archive_changed"));
    }
    for (const auto& b : receipt->before)
      if (auto r = restore_snapshot(conn, b); !r) return r;
    // Removed in the same transaction as the restored values, which makes the token good for one
    // undo.
    if (auto r = conn.execute("DELETE FROM content_archive_undo WHERE id=?1", token); !r) return std::unexpected(r.error());
    return {};
  });
}

}  // namespace tessmark::content_archive
