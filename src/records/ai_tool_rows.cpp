// The rows of AI tool calls: which records an agent may see (one predicate for every tool
// reader), the write operation row with its durable receipt, and the activity row that
// audits every call.
#include <algorithm>

#include "records/record_ai.h"
#include "records/records.h"
#include "storage/storage.h"
#include "storage/storage_sql.h"
#include "support/json.h"

namespace tessmark::records {

using storage::Connection;
using storage::RecordKind;
using storage::StorageError;
using storage::StorageResult;

namespace {
// Tags the store derives from a record's state rather than keeping as rows.
bool is_derived_tag(std::string_view id) {
  // An id missing from this list is looked up in the kind's tag table instead, so a derived tag
  // has to be listed here to be hidden by its condition. "system:private" is absent on purpose of
  // the filter below, which treats it as a stored tag and adds the private-records table itself.
  for (std::string_view t : {"system:note", "system:sync", "system:transfer", "system:group", "system:archive",
                             "system:clipboard", "system:ai-cleanup", "system:paste-versions", "system:recollected"})
    if (id == t) return true;
  return false;
}
}  // namespace

// Builds one condition over the alias `r` and appends its values to `values` in the order of its
// unnumbered marks. A caller must already have added the values of marks that stand before the
// condition, and adds those of later marks afterwards. Each block below therefore has to append
// its text and its values in the same order.
std::string automation_record_filter_sql(RecordKind kind, const AiRecordScope& scope, storage::SqlValues& values) {
  const auto& t = storage::record_kind_table(kind);
  std::vector<std::string> parts;
  // The condition text gets the alias put in front of it, so it has to begin with a column name.
  // Kinds with an empty one have no deleted state to leave out.
  if (!t.live_condition.empty()) parts.push_back("r." + std::string(t.live_condition));
  // "system:sync-only" narrows "system:sync" to records that came from a peer; without it
  // excluding sync hides received transfers as well.
  const auto excluded = [&](std::string_view id) {
    return std::find(scope.excluded_tag_ids.begin(), scope.excluded_tag_ids.end(), id) != scope.excluded_tag_ids.end();
  };
  std::vector<std::string> hidden_tags;
  // "system:sync-only" only modifies another exclusion and is no tag to hide, so it must not reach
  // the tag lookup.
  for (const std::string& id : scope.excluded_tag_ids)
    if (id != "system:sync-only") hidden_tags.push_back(id);
  // Excluding {"system:sync"} thus hides sync and transfer, while {"system:sync",
  // "system:sync-only"} hides sync alone. A tag that ends up in the list twice, once by id and
  // once by a flag, changes nothing in the result.
  if (excluded("system:sync") && !excluded("system:sync-only")) hidden_tags.emplace_back("system:transfer");
  if (scope.exclude_private) hidden_tags.push_back("system:private");
  if (scope.exclude_grouped) hidden_tags.push_back("system:group");
  if (scope.exclude_archived) hidden_tags.push_back("system:archive");
  // Stored tags become one NOT IN over the kind's tag table, evaluated once per statement;
  // the tags the store derives from a record's state keep their own conditions.
  std::vector<std::string> stored, derived;
  for (const std::string& id : hidden_tags) (is_derived_tag(id) ? derived : stored).push_back(id);
  // The hidden keys form one set for the statement, tested once per record: the records
  // carrying a hidden stored tag, and, for private records, those marked private in their own
  // table as well. By row key, so listings stay on their order index.
  const std::string key(t.key_column);
  std::vector<std::string> hidden_sets;
  // The ids are bound, not spliced into the text: two stored tags give "?, ?" and two values. This
  // block has to run before the derived tags and the time range, whose marks come later in the
  // text.
  if (!stored.empty()) {
    std::string marks;
    for (std::size_t i = 0; i < stored.size(); ++i) {
      marks += i ? ", ?" : "?";
      values.emplace_back(stored[i]);
    }
    hidden_sets.push_back("SELECT x." + key + " FROM " + std::string(t.tag_table) +
                          " x JOIN tags tx ON tx.tag_pk = x.tag_pk WHERE tx.id IN (" + marks + ")");
  }
  // This set needs no value: the kind's text comes from the store's own table of kinds and is
  // written into the SQL as a literal.
  if (scope.exclude_private)
    hidden_sets.push_back("SELECT xp." + key + " FROM " + std::string(t.record_table) +
                          " xp JOIN ai_private_records ap ON ap.record_id = xp.id WHERE ap.kind='" + std::string(t.text) +
                          "'");
  // UNION ALL is enough, since membership is all that is tested and a key found in both sets is
  // hidden just the same.
  if (!hidden_sets.empty()) {
    std::string sets;
    for (const std::string& set : hidden_sets) sets += (sets.empty() ? "" : " UNION ALL ") + set;
    parts.push_back("r." + key + " NOT IN (" + sets + ")");
  }
  // A condition that comes out NULL counts as "tag not carried", so the record stays visible.
  // Without COALESCE, NOT NULL would be NULL and the WHERE clause would drop it.
  if (auto tags = storage::record_filter_sql(kind, "r", derived, values)) parts.push_back("NOT COALESCE(" + *tags + ",0)");
  if (scope.exclude_favorites)
    // A record without the key is no favorite: NULL must not hide it.
    parts.push_back("NOT COALESCE(json_type(r.unknown_json,'$.favoriteAtMs')='integer' AND "
                    "json_extract(r.unknown_json,'$.favoriteAtMs')>0,0)");
  const std::string time = "r." + std::string(t.time_column);
  // The start is inclusive and the end exclusive, so adjoining ranges share no record: from 1000
  // to 2000 takes 1000 through 1999, and 2000 belongs to the next range.
  if (scope.from_ms) {
    parts.push_back(time + ">=?");
    values.emplace_back(*scope.from_ms);
  }
  if (scope.to_ms) {
    parts.push_back(time + "<?");  // [from, to)
    values.emplace_back(*scope.to_ms);
  }
  if (kind == RecordKind::kPathRef && !scope.excluded_reference_folders.empty()) {
    // A folder hides the references directly inside it, not those of its subfolders; ""
    // is the folder of paths without "/", "tessmark:received/" the references a peer sent.
    Json folders = Json::array();
    for (const std::string& folder : scope.excluded_reference_folders) folders.push_back(folder);
    // Collected apart because the folder list's mark stands before the marks of this condition in
    // the text. Adding them straight to `values` would bind them one place too early.
    storage::SqlValues received_values;
    const std::string received =
        storage::record_filter_sql(kind, "r", {"system:sync", "system:transfer"}, received_values).value_or("0");
    // A folder needs its closing "/". With "docs/", "docs/a.txt" leaves "a.txt", which has no "/"
    // and is hidden, while "docs/sub/b.txt" leaves "sub/b.txt" and stays. The two special values
    // are kept out of the prefix test and have branches of their own.
    parts.push_back(
        "NOT EXISTS (SELECT 1 FROM json_each(?) x WHERE "
        "(x.value <> '' AND x.value <> 'tessmark:received/' AND substr(r.original_path, 1, length(x.value)) = x.value "
        "AND instr(substr(r.original_path, length(x.value) + 1), '/') = 0) "
        "OR (x.value = '' AND instr(r.original_path, '/') = 0) "
        "OR (x.value = 'tessmark:received/' AND COALESCE(" + received + ", 0)))");
    values.emplace_back(json_compact(folders));
    values.insert(values.end(), received_values.begin(), received_values.end());
  }
  // With nothing to exclude the result is still a valid condition, so callers can put it after
  // WHERE or AND without a special case. Otherwise the outer parentheses keep it one term beside
  // whatever the caller joins to it.
  if (parts.empty()) return "1";
  std::string out = "(";
  for (std::size_t i = 0; i < parts.size(); ++i) out += (i ? " AND " : "") + parts[i];
  return out + ")";
}

StorageResult<bool> record_visible_to_ai(Connection& conn, RecordKind kind, const AiRecordScope& scope,
                                         const std::string& record_id) {
  // The id comes first because its mark stands before the predicate in the statement.
  storage::SqlValues values{record_id};
  const std::string predicate = automation_record_filter_sql(kind, scope, values);
  auto stmt = conn.prepare("SELECT EXISTS(SELECT 1 FROM " + std::string(storage::record_kind_table(kind).record_table) +
                           " r WHERE r.id=? AND " + predicate + ")");
  if (!stmt) return std::unexpected(stmt.error());
  if (auto b = storage::bind_sql_values(*stmt, values); !b) return std::unexpected(b.error());
  auto visible = stmt->read_one([](const storage::Row& row) { return row.get<bool>(0); });
  if (!visible) return std::unexpected(visible.error());
  // A record that doesn't exist gives the same false as one the scope hides, so the caller can't
  // tell the two apart from this answer.
  return visible->value_or(false);
}

StorageResult<AiFileVisibility> ai_file_visibility(storage::StorageState& store, const AiRecordScope& scope,
                                                   const std::string& canonical_path,
                                                   const std::optional<std::string>& managed_path, bool images_granted,
                                                   bool paste_granted, bool references_granted) {
  // The lookup of the records and the visibility check of each run in one read transaction, so
  // they judge the same state of the store.
  return storage::storage_read_transaction(store, [&](Connection& conn) -> StorageResult<AiFileVisibility> {
    struct Link {
      RecordKind kind;
      std::string id;
    };
    // Records that name the file: references by original or backup path, images and pastes
    // through the asset row whose external path it is.
    auto links = conn.query_all(
        "SELECT 2, id FROM path_references WHERE original_path=?1 OR backup_path=?1 "
        "UNION ALL SELECT 0, o.id FROM ocr_records o JOIN asset_files f ON f.asset_file_pk=o.image_asset_file_pk "
        "WHERE f.external_path=?1 OR f.managed_path=?2 "
        "UNION ALL SELECT 1, p.id FROM paste_items p JOIN asset_files f ON f.asset_file_pk=p.asset_file_pk "
        "WHERE f.external_path=?1 OR f.managed_path=?2",
        [](const storage::Row& r) -> StorageResult<Link> {
          auto k = r.get<std::int64_t>(0);
          auto id = r.get<std::string>(1);
          if (!k || !id) return std::unexpected(!k ? k.error() : id.error());
          // The numbers 0, 1 and 2 in the query become the kind by a cast, so they have to match
          // the values of RecordKind: OCR records, pastes and path references.
          return Link{static_cast<RecordKind>(*k), *id};
        },
        canonical_path, managed_path);
    if (!links) return std::unexpected(links.error());
    // No record names the file, which is kept apart from a refusal so the caller can decide it by
    // other means.
    if (links->empty()) return AiFileVisibility::kUnknown;
    bool any_grant = false;
    for (const Link& link : *links) {
      auto visible = record_visible_to_ai(conn, link.kind, scope, link.id);
      if (!visible) return std::unexpected(visible.error());
      // One hidden record is enough to refuse the file, even if another record that names it is
      // visible. Otherwise a visible reference would open a file that a private record also holds.
      if (!*visible) return AiFileVisibility::kRefused;
      // Grants work the other way round: one is enough. A file named by a visible OCR record and a
      // visible reference is allowed with references granted and images not, provided no linked
      // record is hidden.
      any_grant = any_grant || (link.kind == RecordKind::kOcr     ? images_granted
                                : link.kind == RecordKind::kPaste ? paste_granted
                                                                  : references_granted);
    }
    return any_grant ? AiFileVisibility::kAllowed : AiFileVisibility::kRefused;
  });
}

// Gives no value when the caller should now run the operation, and the stored answer when this
// request has already completed. The lookup and both inserts share one write transaction, so the
// id is checked and claimed in a single step.
StorageResult<std::optional<Json>> ai_operation_begin(storage::StorageState& store, const AiOperationStart& start) {
  return storage::storage_write_transaction(store, [&](Connection& conn) -> StorageResult<std::optional<Json>> {
    struct Existing {
      std::string fingerprint, state;
      std::optional<std::string> response;
    };
    auto row = conn.query_row(
        "SELECT fingerprint,state,response_json FROM ai_operations WHERE id=?1",
        [](const storage::Row& r) -> StorageResult<Existing> {
          auto f = r.get<std::string>(0);
          auto s = r.get<std::string>(1);
          auto j = r.get<std::optional<std::string>>(2);
          if (!f || !s || !j) return std::unexpected(!f ? f.error() : !s ? s.error() : j.error());
          return Existing{*f, *s, *j};
        },
        start.request_id);
    if (!row) return std::unexpected(row.error());
    if (*row) {
      const Existing& e = **row;
      // The same id with another fingerprint is a different request, which must not be given the
      // first one's answer.
      if (e.fingerprint != start.fingerprint) return std::unexpected(StorageError::invalid_data("AI_REQUEST_REUSED"));
      // A row still running or failed can't show whether its changes took place, so the request is
      // neither replayed nor run again under this id.
      if (e.state != "completed")
        return std::unexpected(StorageError::invalid_data(
            "AI_REQUEST_INCOMPLETE: inspect operation history before retrying with a new requestId"));
      if (!e.response) return std::unexpected(StorageError::invalid_data("AI_HISTORY_INVALID"));
      // Parsing is told not to throw; damaged text comes back as a discarded value and is turned
      // into a store error.
      Json answer = Json::parse(*e.response, nullptr, false);
      if (answer.is_discarded()) return std::unexpected(StorageError::json(std::nullopt, "invalid response_json"));
      return std::optional<Json>(std::move(answer));
    }
    // Reached only without an operation row. A receipt that is still there shows the id was used
    // and its row has since gone, so running it again could repeat the change.
    auto receipt = conn.query_value<bool>("SELECT EXISTS(SELECT 1 FROM ai_request_receipts WHERE id=?1)", start.request_id);
    if (!receipt) return std::unexpected(receipt.error());
    if (*receipt)
      return std::unexpected(StorageError::invalid_data(
          "AI_REQUEST_FINALIZED: this requestId was already used; inspect current records"));
    if (auto r = conn.execute(
            "INSERT INTO ai_operations(id,task_id,task_name,tool,fingerprint,created_at_ms,state) "
            "VALUES(?1,?2,?3,?4,?5,?6,'running')",
            start.request_id, start.task_id, start.task_name, start.tool, start.fingerprint, start.now_ms);
        !r)
      return std::unexpected(r.error());
    // Written in the same transaction as the row, so a claimed id has both or neither.
    if (auto r = conn.execute("INSERT INTO ai_request_receipts(id,fingerprint) VALUES(?1,?2)", start.request_id,
                              start.fingerprint);
        !r)
      return std::unexpected(r.error());
    return std::optional<Json>();
  });
}

// Settles the row ai_operation_begin made. Success stores the answer that a repeated request is
// given; failure stores the error text, and begin then refuses that id.
StorageResult<void> ai_operation_finish(storage::StorageState& store, const std::string& operation_id,
                                        const std::expected<Json, std::string>& outcome, std::int64_t now_ms) {
  return storage::storage_write_transaction(store, [&](Connection& conn) -> StorageResult<void> {
    std::optional<std::string> response, error;
    if (outcome) response = outcome->dump();
    else error = outcome.error();
    auto r = conn.execute("UPDATE ai_operations SET state=?2,response_json=?3,error=?4,ended_at_ms=?5 WHERE id=?1",
                          operation_id, std::string(outcome ? "completed" : "failed"), response, error, now_ms);
    if (!r) return std::unexpected(r.error());
    return {};
  });
}

StorageResult<AiActivity> ai_activity_begin(storage::StorageState& store, const AiActivityStart& start) {
  return storage::storage_write_transaction(store, [&](Connection& conn) -> StorageResult<AiActivity> {
    AiActivity activity;
    // Noted before the tool runs, since afterwards the row exists either way. ai_activity_finish
    // uses it to tell a write operation made by this call from one made by an earlier call with
    // the same id.
    if (start.request) {
      auto known = conn.query_value<bool>("SELECT EXISTS(SELECT 1 FROM ai_operations WHERE id=?1)", start.request->first);
      if (!known) return std::unexpected(known.error());
      activity.request_known = *known;
    }
    auto id = conn.query_value<std::string>("SELECT 'activity:' || lower(hex(randomblob(16)))");
    if (!id) return std::unexpected(id.error());
    activity.id = *id;
    // The row is its own task, with its id as task id, and starts as 'running', so a call that
    // never reaches ai_activity_finish still leaves a trace.
    auto r = conn.execute(
        "INSERT INTO ai_operations(id,task_id,task_name,tool,fingerprint,created_at_ms,state,category,activity_json) "
        "VALUES(?1,?1,'',?2,'',?3,'running',?4,?5)",
        activity.id, start.tool, start.now_ms, start.category, start.document.dump());
    if (!r) return std::unexpected(r.error());
    return activity;
  });
}

StorageResult<void> ai_activity_finish(storage::StorageState& store, const AiActivity& activity,
                                       const AiActivityStart& start, bool failed, const Json& document,
                                       std::int64_t now_ms) {
  return storage::storage_write_transaction(store, [&](Connection& conn) -> StorageResult<void> {
    // A new write request would otherwise appear twice, as its operation and as this activity. If
    // the id was known at the start, the call was a repeat: the earlier operation row isn't its
    // own, so the activity row is kept and settled below.
    if (start.request && !activity.request_known) {
      const auto& [request_id, fingerprint] = *start.request;
      auto state = conn.query_row(
          "SELECT state FROM ai_operations WHERE id=?1 AND fingerprint=?2 AND category='write'",
          [](const storage::Row& r) { return r.get<std::string>(0); }, request_id, fingerprint);
      if (!state) return std::unexpected(state.error());
      // A missing or still running row can't stand for the finished call, so the activity row is
      // settled instead.
      if (*state && **state != "running") {
        // The write operation row stands for the call in the history.
        if (auto r = conn.execute("UPDATE ai_operations SET activity_json = json_set(COALESCE(NULLIF(activity_json, ''), "
                                  "'{}'), '$.source', ?3) WHERE id=?1 AND fingerprint=?2 AND category='write'",
                                  request_id, fingerprint, start.source);
            !r)
          return std::unexpected(r.error());
        // The source has been carried over first, so nothing the history needs from this row is
        // lost. `failed` and `document` go unused on this path because the operation row keeps its
        // own outcome.
        if (auto r = conn.execute("DELETE FROM ai_operations WHERE id=?1 AND category='request'", activity.id); !r)
          return std::unexpected(r.error());
        return {};
      }
    }
    auto r = conn.execute("UPDATE ai_operations SET state=?2,ended_at_ms=?3,activity_json=?4 WHERE id=?1", activity.id,
                          std::string(failed ? "failed" : "completed"), now_ms, document.dump());
    if (!r) return std::unexpected(r.error());
    return {};
  });
}

}  // namespace tessmark::records
