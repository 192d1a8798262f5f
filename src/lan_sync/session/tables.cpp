// The session's database side: its data record built fresh or resumed over the store's
// change capture (records/lan_capture.h), the teardown that keeps the group keys, the
// selection reset and the collection round that turns noted changes into outgoing ones.
#include <limits>

#include "lan_sync/session/session.h"
#include "lan_sync/wire/failure_code.h"
#include "records/lan_capture.h"
#include "records/records.h"
#include "storage/storage.h"

namespace tessmark::lan_sync {

namespace {

using storage::Connection;
using storage::StorageResult;

}  // namespace

// A full store keeps its own code, so a caller can still test for it with `is`. Any other failure
// turns into a described error: its text stays readable behind the prefix, but its code is no
// longer there to branch on.
LanError lan_bookkeeping_failure(const LanError& failure) {
  if (failure.is(LanFailure::kStorageFull)) return failure;
  return LanError::described("数据格式错误：" + failure.text());
}

// The same split for errors that come straight from storage: only the full case goes through
// `lan_store_failure`.
LanError lan_bookkeeping_failure(const storage::StorageError& failure) {
  if (storage::storage_error_is_full(failure)) return lan_store_failure(failure);
  return LanError::described("数据格式错误：" + failure.display());
}

std::shared_ptr<LanUploadRegistry> lan_upload_registry_new() { return std::make_shared<LanUploadRegistry>(); }

// `database_path` is the path `create_lan_session_tables` returned with the session data. An empty
// current path fails on its own, so two empty strings never count as the same store.
LanStatus lan_session_check_store(storage::StorageState& store, const std::string& database_path) {
  const std::string now = store.database_file();
  if (now.empty() || now != database_path)
    return lan_fail_described(storage::StorageError::invalid_data("SYNC_STORAGE_CHANGED").display());
  return {};
}

// The path and the device id are checked before the capture starts, so a refused call leaves the
// store as it was. The database path goes back with the data, for `lan_session_check_store` to
// compare later.
LanResult<std::pair<LanSessionData, std::string>> create_lan_session_tables(storage::StorageState& store,
                                                                             const std::string& device_id,
                                                                             std::optional<std::int64_t> resend_since,
                                                                             bool include_existing) {
  const std::string path = store.database_file();
  if (path.empty()) return lan_fail(LanFailure::kStorageUnavailable);
  // The id takes 1 to 128 bytes (bytes, not characters) and no colon.
  if (device_id.empty() || device_id.size() > 128 || device_id.find(':') != std::string::npos)
    return lan_fail_described("同步设备标识无效");
  // A fresh session has no saved group keys, hence the empty list. `resume_lan_session_tables`
  // passes the ones the teardown kept.
  auto done = records::lan_capture_begin(store, {});
  if (!done) return lan_fail(lan_store_failure(done.error()));
  LanSessionData data;
  data.device_id = device_id;
  data.upload_registry = lan_upload_registry_new();
  // Three things must hold before old records go out as history: the caller named no time to
  // resend from, it asked for existing records, and the store has no resend time for this device.
  if (!resend_since && include_existing && !lan_resend_since(store, device_id)) {
    // New to the group: what was made here before goes too, as this device's history, a
    // slice a round (lan_history_mark_next).
    data.history_before_ms = now_unix_ms();
    data.history_new = true;
  }
  // A time given by the caller is used as it is. Without one, `lan_resend_mark_session` does the
  // marking from the session data, so the history fields above have to be set before it runs.
  if (resend_since) {
    if (auto ok = records::lan_capture_own_since(store, *resend_since); !ok) return lan_fail(lan_store_failure(ok.error()));
  } else if (auto ok = lan_resend_mark_session(store, data); !ok) {
    return std::unexpected(ok.error());
  }
  // From what this session sends again, else from now (a record stamped just before may commit after).
  data.own_sent_since_ms = resend_since.value_or(lan_resend_since(store, device_id).value_or(now_unix_ms() - 2'000));
  return std::pair{std::move(data), path};
}

// The key maps, known ids and baselines in `data` stay, so records already exchanged keep their
// keys. Only the capture, the selection, the upload registry and the flags start anew.
LanStatus resume_lan_session_tables(LanSessionData& data, storage::StorageState& store) {
  auto done = records::lan_capture_begin(store, data.saved_group_keys);
  if (!done) return lan_fail(lan_store_failure(done.error()));
  data.selection = SelectionPart{};
  data.upload_registry = lan_upload_registry_new();
  data.tables_dropped = false;
  // A history under way goes on where it was, counted again at the first collection
  // against the progress the status kept, not started over.
  data.history_new = false;
  data.history_counted = false;
  return lan_resend_mark_session(store, data);
}

// May be called twice: the second call finds `tables_dropped` and does nothing. The flag is set
// only after the capture has ended, so a failed teardown can be tried again, and the keys it
// returns are what a later resume hands back.
LanStatus drop_lan_session_tables(LanSessionData& data, storage::StorageState& store) {
  if (data.tables_dropped) return {};
  lan_resend_note_session_end(store, data);
  auto rows = records::lan_capture_end(store);
  if (!rows) return lan_fail(lan_store_failure(rows.error()));
  data.saved_group_keys = std::move(*rows);
  data.tables_dropped = true;
  return {};
}

// An unchanged rule keeps the marks. For a new one the database is cleared first, so an error
// there returns with `part` untouched and still carrying the old rule; the next call then sees the
// difference again.
StorageResult<void> selection_part_reset(SelectionPart& part, Connection& conn, const SelectionRule& rule) {
  if (part.rule == rule) return {};
  if (auto r = records::lan_capture_clear_mark_intents(conn); !r) return r;
  part.marked.clear();
  part.summary.reset();
  part.rule = rule;
  return {};
}

// The reset works on a copy that replaces the session's selection only after the transaction
// succeeded. Changing `data.selection` inside it would leave memory cleared while the rows were
// rolled back.
LanStatus session_reset_mark_intents_tx(LanSessionData& data, storage::StorageState& store, const SelectionRule& rule) {
  SelectionPart copy = data.selection;
  auto done = records::record_write_transaction(
      store, [&](Connection& conn) -> StorageResult<void> { return selection_part_reset(copy, conn, rule); });
  if (!done) return lan_fail(lan_store_failure(done.error()));
  data.selection = std::move(copy);
  return {};
}

namespace {

// An emptied record keeps its key and its entry; only the baseline goes and the state changes. Ids
// without a key or an entry are passed over.
void record_kind(KindCollection& result, auto& known, auto& key_by_id, auto& by_key) {
  for (auto& id : result.known_ids) known.insert(id);
  for (const auto& id : result.emptied_ids)
    if (auto k = key_by_id.find(id); k != key_by_id.end())
      if (auto e = by_key.find(k->second); e != by_key.end()) {
        e->second.state = SessionEntry::State::kEmptied;
        e->second.baseline.reset();
      }
}

// Moves the entry out of `item`, so it runs once per item. The id, key and file name remain usable
// afterwards.
void remember(CollectedItem& item, auto& key_by_id, auto& by_key) {
  key_by_id[item.local_id] = item.key;
  by_key[item.key] = std::move(item.entry);
}

}  // namespace

namespace {

// One pass of the collection into the session data and the outgoing changes.
void take_collection(LanSessionData& data, storage::StorageState& store, const SelectionRule& rule,
                     SessionStore& session_store, CollectionResult& collected, CollectedChanges& out,
                     std::vector<std::string>& warnings) {
  // Emptied ids are handled before the items, so a record that appears in both ends with the entry
  // its item brings.
  record_kind(collected.ocr, data.known_ocr_ids, data.ocr_key_by_id, data.ocr_by_key);
  for (auto& item : collected.ocr.items) {
    std::optional<SyncChange> change = std::move(item.change);
    remember(item, data.ocr_key_by_id, data.ocr_by_key);
    // An item without a change still updated the session's entry above; there is just nothing to
    // send for it.
    if (!change) continue;
    // A new record's annotation goes in a second change, so the first stays small enough
    // to be accepted on its own.
    if (change->created && change->annotation && change->annotation->set) {
      // Same key, but not `created`: this one adds to the record the first change makes, so it has
      // to follow it in `out.changes`.
      SyncChange second;
      second.key = change->key;
      second.record_kind = change->record_kind;
      second.collected = change->collected;
      second.created = false;
      second.annotation = std::move(change->annotation);
      // The selection generation is read from the first change here, before that change is moved
      // into the list.
      if (rule.marked_only) {
        SyncOrganization o;
        if (change->organization) o.selection_generation = change->organization->selection_generation;
        o.selection_rule = selection_rule_fingerprint(rule);
        o.selected = true;
        second.organization = std::move(o);
      }
      change->annotation = AnnotationChange{};
      out.changes.push_back(std::move(*change));
      out.changes.push_back(std::move(second));
    } else {
      out.changes.push_back(std::move(*change));
    }
  }
  record_kind(collected.paste, data.known_paste_ids, data.paste_key_by_id, data.paste_by_key);
  for (auto& item : collected.paste.items) {
    std::optional<SyncChange> change = std::move(item.change);
    remember(item, data.paste_key_by_id, data.paste_by_key);
    if (change) out.changes.push_back(std::move(*change));
  }
  record_kind(collected.path, data.known_path_ids, data.path_key_by_id, data.path_by_key);
  for (auto& item : collected.path.items) {
    std::optional<SyncChange> change = std::move(item.change);
    if (change && change->created) {
      // The file is read before the entry is remembered. If that fails, the record gets a warning
      // and counts as known, but has no entry, and the other items go on.
      auto file = session_store.read_path_file(store, item);
      if (!file) {
        warnings.push_back(item.file_name + "\n" + lan_store_failure(file.error()).text());
        data.known_path_ids.insert(item.local_id);
        continue;
      }
      // A new reference travels with its file in `out.files`. The reset keeps the same change from
      // also landing in `out.changes`.
      out.files.push_back({std::move(*change), file->first, file->second, item.file_name});
      change.reset();
    }
    remember(item, data.path_key_by_id, data.path_by_key);
    if (change) out.changes.push_back(std::move(*change));
  }
}

}  // namespace

// Collects in one write transaction and touches the session data only after it succeeded, so a
// failed collection leaves `data` as it was. With a resend time or a history slice a second pass
// runs in the same transaction and builds the marked records whole.
LanResult<CollectedChanges> collect_local_sync_changes_tx(LanSessionData& data, storage::StorageState& store,
                                                          const SelectionRule& rule, SessionStore& session_store,
                                                          const WholeAgain& again) {
  if (data.tables_dropped) return lan_fail_described("同步会话已关闭");
  SelectionPart copy = data.selection;
  std::optional<CollectionResult> whole;
  std::optional<records::LanOwnRecordSlice> slice;
  const bool history_slice = again.history_slice && lan_history_more(data);
  auto collected = records::record_write_transaction(store, [&](Connection& conn) -> StorageResult<CollectionResult> {
    // Both results live outside the lambda, so they are cleared in case the body is run more than
    // once.
    whole.reset();
    slice.reset();
    auto regular = session_store.prepare_selection(copy, rule, data, conn);
    if (!regular || (!again.since_ms && !history_slice)) return regular;
    // The edits waiting went in the regular pass; no write comes between it and the marks.
    if (history_slice) {
      auto marked = records::lan_mark_own_records_after(conn, data.history_next, data.history_before_ms, kHistorySlice);
      if (!marked) return std::unexpected(marked.error());
      slice = *marked;
    }
    if (again.since_ms)
      if (auto r = records::lan_mark_own_records_since(conn, *again.since_ms); !r) return std::unexpected(r.error());
    // Must come between the marks and the second pass: with its baseline still there, a marked
    // record would be compared against it instead of being built whole.
    if (auto r = session_store.forget_marked_baselines(conn, *regular); !r) return std::unexpected(r.error());
    auto copies = session_store.prepare_selection(copy, rule, data, conn);
    if (!copies) return std::unexpected(copies.error());
    whole = std::move(*copies);
    return regular;
  });
  if (!collected) return lan_fail(lan_store_failure(collected.error()));
  data.selection = std::move(copy);
  data.pending_ocr_updates = std::move(collected->pending_ocr_updates);
  CollectedChanges out;
  std::vector<std::string> warnings;
  take_collection(data, store, rule, session_store, *collected, out, warnings);
  // Changes from this index on are whole copies. With 3 regular changes and 2 whole ones it is 3,
  // and the copies are at 3 and 4. It does not cover `out.files`, where both passes add to one
  // list.
  out.whole_from = out.changes.size();
  if (whole) {
    // The first pass replaced the pending set; the second adds to it, so neither pass loses its
    // ids.
    for (const auto& id : whole->pending_ocr_updates) data.pending_ocr_updates.insert(id);
    take_collection(data, store, rule, session_store, *whole, out, warnings);
  }
  // Progress is noted only now, after the commit, so a rolled-back slice is not skipped.
  if (slice) out.history_marked = lan_history_note_slice(data, *slice);
  for (auto& w : warnings) data.file_warnings.push_back(std::move(w));
  // Only the newest 20 warnings stay: with 23, the first 3 go.
  if (data.file_warnings.size() > 20)
    data.file_warnings.erase(data.file_warnings.begin(), data.file_warnings.end() - 20);
  return out;
}

// Keys containing `:transfer-` are left out, so records sent by hand are not listed as known ones.
std::vector<KnownRecord> lan_session_known_records(const LanSessionData& data) {
  std::vector<KnownRecord> out;
  auto add = [&](const auto& by_key, auto kind_of) {
    for (const auto& [key, entry] : by_key)
      if (key.find(":transfer-") == std::string::npos) out.push_back({key, kind_of(entry)});
  };
  add(data.ocr_by_key, [](const SessionEntry&) { return SyncRecordKind::kOcr; });
  // The kind comes from the baseline. An entry without one, such as an emptied record, is reported
  // as text.
  add(data.paste_by_key, [](const SessionEntry& e) {
    return e.baseline && e.baseline->kind == SyncRecordKind::kPasteImage ? SyncRecordKind::kPasteImage
                                                                         : SyncRecordKind::kPasteText;
  });
  add(data.path_by_key, [](const SessionEntry&) { return SyncRecordKind::kPathFile; });
  return out;
}

}  // namespace tessmark::lan_sync
