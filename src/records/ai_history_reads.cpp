// The AI history's read side: one operation with its changes, the filtered history list, the
// changed-record preview and the pending changes a planned manual edit would run into. All
// of it reads inside one deferred transaction and writes nothing.
#include <unordered_set>

#include "records/ai_history_store.h"
#include "support/text.h"

namespace tessmark::records::ai_history {

namespace {

// Per-string limits in characters. They also pick the row cap in operation_detail_load, which
// loads at most 100 changes for a limit below 1001 and 10000 otherwise.
constexpr std::uint64_t kDetailValueLimit = 4'194'304;
constexpr std::uint64_t kListValueLimit = 240;
// Bytes of compact JSON that the before and after values of one operation may use up together;
// operation_detail_load lowers it row by row.
constexpr std::int64_t kTextBudget = 16'777'216;

// Shortens every string longer than `limit` characters to them plus "…".
bool truncate_value(Json& value, std::uint64_t limit) {
  // The limit applies to each string by itself, so an object with ten long strings keeps ten
  // shortened ones. A string of exactly `limit` characters stays whole, and a cut one ends up one
  // character longer than the limit because of the ellipsis. With a limit of 0 each non-empty
  // string becomes just "…".
  if (value.is_string()) {
    const std::string& text = value.get_ref<const std::string&>();
    if (char_count(text) <= limit) return false;
    value = char_slice(text, 0, limit) + "\u2026";
    return true;
  }
  bool any = false;
  // The recursive call stands before the `||` on purpose: the other way round, the first cut would
  // short-circuit the rest and leave later strings at full length.
  if (value.is_array() || value.is_object())
    for (auto& element : value) any = truncate_value(element, limit) || any;
  return any;
}

// A column that does not parse becomes a storage error and fails the whole load, unlike the
// activity column, which falls back to an empty object.
StorageResult<Json> parse_column(const std::string& text) {
  JsonParseError error;
  auto parsed = json_parse(text, &error);
  if (!parsed) return std::unexpected(StorageError::json(std::nullopt, error.message));
  return std::move(*parsed);
}

// Record label and tag name for a change recorded without a record label.
StorageResult<std::pair<std::string, std::optional<std::string>>> creation_label(Connection& conn,
                                                                                 const std::string& kind,
                                                                                 const std::string& record_id,
                                                                                 const std::string& label) {
  // Yields the newest creation snapshot, and only while the record has no text change on file and
  // no head for its text or identity. In the other cases no row comes back and the stored label is
  // used as it is.
  auto after = conn.query_row(
      "SELECT after_json FROM ai_changes c WHERE kind=?1 AND record_id=?2 AND field='record' AND before_json='null' "
      "AND NOT EXISTS(SELECT 1 FROM ai_field_heads h WHERE h.kind=c.kind AND h.record_id=c.record_id "
      "AND h.field_key IN ('text','identity')) AND NOT EXISTS(SELECT 1 FROM ai_changes x WHERE x.kind=c.kind "
      "AND x.record_id=c.record_id AND x.field='text') ORDER BY sequence DESC LIMIT 1",
      [](const storage::Row& r) { return r.get_text(0); }, kind, record_id);
  if (!after) return std::unexpected(after.error());
  using Answer = std::pair<std::string, std::optional<std::string>>;
  if (!*after) return Answer{label, std::nullopt};
  auto value = parse_column(**after);
  if (!value) return std::unexpected(value.error());
  if (!value->contains("filename") || !(*value)["filename"].is_string()) return Answer{label, std::nullopt};
  const std::string filename = (*value)["filename"];
  // A label can be the filename alone or the filename, a separator and a tag. With filename
  // "a.txt", the label "a.txt · work" gives the tag "work", while "a.txt" gives none.
  const std::string prefix = filename + " \u00b7 ";
  const bool tagged = label.starts_with(prefix);
  // A label that matches neither form was not built from this snapshot, so it is returned
  // unchanged and uncut.
  if (label != filename && !tagged) return Answer{label, std::nullopt};
  std::string base = filename;
  // Text that is more than white space replaces the filename as the label; blank text would give
  // an empty-looking label, so the filename stays.
  if (value->contains("text") && (*value)["text"].is_string()) {
    const std::string text = (*value)["text"];
    if (!trim_unicode_white_space(text).empty()) base = text;
  }
  std::optional<std::string> tag;
  if (tagged) tag = label.substr(prefix.size());
  // Only the base is cut to 80 characters; the tag name is returned whole.
  return Answer{char_slice(base, 0, 80), tag};
}

StorageResult<std::int64_t> count_of(Connection& conn, std::string_view sql, const std::string& operation_id) {
  return conn.query_value<std::int64_t>(sql, operation_id);
}

// One ai_changes row in the column order of the SELECT in operation_detail_load. An empty
// record_label means none was recorded, and the label is then worked out by creation_label.
struct ChangeRow {
  std::string id, kind, record_id, field, before_json, after_json, status;
  std::optional<std::string> reason;
  std::string label, bundle_id;
  bool undo_retained = false;
  std::string field_key, record_label;
  std::optional<std::string> tag_name;
};

StorageResult<ChangeRow> read_change(const storage::Row& r) {
  ChangeRow c;
  // The position in this array is the column index, so the array, the SELECT and the indexes from
  // 7 onwards have to change together.
  std::string* texts[] = {&c.id, &c.kind, &c.record_id, &c.field, &c.before_json, &c.after_json, &c.status};
  for (int i = 0; i < 7; ++i) {
    auto v = r.get_text(i);
    if (!v) return std::unexpected(v.error());
    *texts[i] = std::move(*v);
  }
  auto reason = r.get_opt_text(7);
  auto label = r.get_text(8);
  auto bundle = r.get_text(9);
  auto retained = r.get_bool(10);
  auto key = r.get_text(11);
  auto record_label = r.get_text(12);
  auto tag = r.get_opt_text(13);
  // All of the reads are checked before the first one is dereferenced, so a failed column returns
  // its error instead of a half-filled row.
  if (!reason) return std::unexpected(reason.error());
  if (!label) return std::unexpected(label.error());
  if (!bundle) return std::unexpected(bundle.error());
  if (!retained) return std::unexpected(retained.error());
  if (!key) return std::unexpected(key.error());
  if (!record_label) return std::unexpected(record_label.error());
  if (!tag) return std::unexpected(tag.error());
  c.reason = std::move(*reason);
  c.label = std::move(*label);
  c.bundle_id = std::move(*bundle);
  c.undo_retained = *retained;
  c.field_key = std::move(*key);
  c.record_label = std::move(*record_label);
  c.tag_name = std::move(*tag);
  return c;
}

// Gives an explicit null, so the key is present in the answer even when there is no value.
Json opt_json(const std::optional<std::string>& text) { return text ? Json(*text) : Json(nullptr); }

// Builds the JSON for one operation in three steps: the operation's own row, then its changes up
// to a cap, then counts taken over all of its changes. Both the single detail and each list item
// come from here and differ only in reveal_private and value_limit, so a change here shows up in
// both.
StorageResult<Json> operation_detail_load(Connection& conn, const std::string& operation_id, bool reveal_private,
                                          std::uint64_t value_limit) {
  // The value limit doubles as the sign of which caller this is: 240 from the list gives 100 rows,
  // 4,194,304 from the detail gives 10000.
  const std::int64_t change_limit = value_limit < 1001 ? 100 : 10000;
  // The status is computed from kDerivedStatusSql rather than read from a column. The resolved
  // time is the latest one among the changes; MAX gives null when none is resolved, and the
  // operation's end time then stands in.
  auto head = conn.query_row(
      "SELECT o.id,o.task_id,o.task_name,o.tool,o.created_at_ms," + kDerivedStatusSql +
          ",COALESCE((SELECT MAX(resolved_at_ms) FROM ai_changes c WHERE c.operation_id=o.id),ended_at_ms),"
          "o.category,o.activity_json FROM ai_operations o WHERE o.id=?1",
      [](const storage::Row& r) -> StorageResult<Json> {
        Json out = Json::object();
        const char* names[] = {"id", "taskId", "taskName", "tool"};
        for (int i = 0; i < 4; ++i) {
          auto v = r.get_text(i);
          if (!v) return std::unexpected(v.error());
          out[names[i]] = std::move(*v);
        }
        auto created = r.get_i64(4);
        auto status = r.get_text(5);
        auto resolved = r.get_opt_i64(6);
        auto category = r.get_text(7);
        auto activity = r.get_text(8);
        if (!created) return std::unexpected(created.error());
        if (!status) return std::unexpected(status.error());
        if (!resolved) return std::unexpected(resolved.error());
        if (!category) return std::unexpected(category.error());
        if (!activity) return std::unexpected(activity.error());
        out["createdAtMs"] = *created;
        out["status"] = *status;
        out["resolvedAtMs"] = *resolved ? Json(**resolved) : Json(nullptr);
        out["category"] = *category;
        // Activity that does not parse is shown as an empty object, so it cannot make the
        // operation unreadable.
        auto parsed = json_parse(*activity);
        out["activity"] = parsed ? std::move(*parsed) : Json::object();
        return out;
      },
      operation_id);
  if (!head) return std::unexpected(head.error());
  if (!*head) return fail("AI_HISTORY_NOT_FOUND");
  Json detail = std::move(**head);
  // A running operation can still gain changes, and resolve_in refuses to touch it, so no undo is
  // offered below: canUndo is false, the undoable count is 0 and the blocked set stays empty.
  const bool running = detail["status"] == "running";

  auto rows = conn.query_all(
      "SELECT id,kind,record_id,field,before_json,after_json,status,reason,label,bundle_id,undo_retained,field_key,"
      "record_label,tag_name FROM ai_changes WHERE operation_id=?1 ORDER BY sequence LIMIT ?2",
      read_change, operation_id, change_limit);
  if (!rows) return std::unexpected(rows.error());
  // Counted apart from the rows, because those stop at change_limit; comparing the two numbers is
  // what sets changesTruncated.
  auto change_count = count_of(conn, "SELECT COUNT(*) FROM ai_changes WHERE operation_id=?1", operation_id);
  if (!change_count) return std::unexpected(change_count.error());
  std::set<std::string> blocked;
  if (*change_count > 0 && !running) {
    // Without a change id the whole operation is asked about at once; block_error in the resolve
    // code passes a single change instead.
    auto set = undo_blocked_changes(conn, operation_id, std::nullopt);
    if (!set) return std::unexpected(set.error());
    blocked = std::move(*set);
  }

  // Shared by all changes in sequence order, so early changes may show long values and later ones
  // get less room.
  std::int64_t budget = kTextBudget;
  Json changes = Json::array();
  for (const ChangeRow& c : *rows) {
    // Privacy is read from the record's present state, not from the change, so a record made
    // private later is concealed in its older changes too.
    auto privacy = record_privacy_state(conn, c.kind, c.record_id);
    if (!privacy) return std::unexpected(privacy.error());
    // Concealing blanks the labels, the tag name and both values. The ids, kind, field and status
    // are still returned, so the change can be listed and resolved without showing its content.
    const bool concealed = *privacy && !reveal_private;
    std::string record_label;
    std::optional<std::string> tag_name;
    if (!concealed) {
      // A recorded label wins together with its tag name; deriving one costs a query and is only
      // the fallback.
      if (!c.record_label.empty()) {
        record_label = c.record_label;
        tag_name = c.tag_name;
      } else {
        auto made = creation_label(conn, c.kind, c.record_id, c.label);
        if (!made) return std::unexpected(made.error());
        record_label = std::move(made->first);
        tag_name = std::move(made->second);
      }
    }
    Json automatic = nullptr;
    // Marks changes that came along with a record's creation: putting on the private tag, or
    // creating that tag, counts as "privacy" and archiving as "archive". The same fields in
    // another bundle stay null.
    if (c.bundle_id == "creation") {
      if ((c.field == "tags" && c.field_key == "tags:system:private") ||
          (c.field == "record" && c.kind == "tag" && c.record_id == "system:private"))
        automatic = "privacy";
      else if (c.field == "archive")
        automatic = "archive";
    }
    Json before = nullptr, after = nullptr;
    bool truncated = false;
    if (!concealed) {
      // One string may take at most an eighth of what is left. With the full budget that is
      // 16,777,216 / 8 = 2,097,152 characters in the detail, while the list stays at 240 until
      // fewer than 1,920 bytes remain. Once the budget is 0, non-empty strings shrink to "…".
      const std::uint64_t limit = std::min<std::uint64_t>(static_cast<std::uint64_t>(budget / 8), value_limit);
      auto b = parse_column(c.before_json);
      if (!b) return std::unexpected(b.error());
      auto a = parse_column(c.after_json);
      if (!a) return std::unexpected(a.error());
      before = std::move(*b);
      after = std::move(*a);
      // Two separate calls, since joining them with `||` would leave `after` uncut whenever
      // `before` had been cut.
      const bool cut_before = truncate_value(before, limit);
      const bool cut_after = truncate_value(after, limit);
      truncated = cut_before || cut_after;
    }
    // Charged after cutting, at the size really sent. A concealed change costs only the two nulls,
    // 8 bytes.
    budget -= static_cast<std::int64_t>(json_compact(before).size() + json_compact(after).size());
    // The clamp keeps the next limit right: a budget of -8 or lower would divide to a negative
    // number, turn into a huge unsigned one, and let the full value_limit through again.
    if (budget < 0) budget = 0;
    // Starts as the stored reason and is replaced only for a superseded creation whose record has
    // legacy private text. The plain `reason` key below keeps the stored value either way.
    Json undo_reason = opt_json(c.reason);
    if (c.field == "record" && c.status == "superseded") {
      auto legacy = legacy_private_text(conn, c.kind, c.record_id);
      if (!legacy) return std::unexpected(legacy.error());
      if (*legacy) undo_reason = "legacy_privacy";
    }
    Json item = Json::object();
    item["id"] = c.id;
    item["kind"] = c.kind;
    item["recordId"] = c.record_id;
    item["label"] = concealed ? std::string("Private record") : c.label;
    item["recordLabel"] = record_label;
    item["tagName"] = opt_json(tag_name);
    item["undoReason"] = undo_reason;
    // The two ways of grouping have separate field names in storage but reach the reader as one,
    // "group"; ai_edit_conflicts maps them the same way.
    item["field"] = c.field == "content_group" ? std::string("group") : c.field;
    item["before"] = std::move(before);
    item["after"] = std::move(after);
    item["status"] = c.status;
    item["reason"] = opt_json(c.reason);
    item["isPrivate"] = privacy->has_value();
    item["privacyState"] = opt_json(*privacy);
    item["automatic"] = automatic;
    item["truncated"] = truncated;
    item["bundleId"] = c.bundle_id;
    item["undoBlockedByLater"] = blocked.contains(c.id);
    // Says only whether the change itself can still be undone. A later change in the way is
    // reported apart in undoBlockedByLater, so both can be true at once.
    item["canUndo"] = c.undo_retained && (c.status == "pending" || c.status == "confirmed") && !running;
    changes.push_back(std::move(item));
  }
  detail["changes"] = std::move(changes);
  // With 150 changes and a cap of 100 this is true, and changeCount still says 150.
  detail["changesTruncated"] = change_limit < *change_count;
  detail["changeCount"] = *change_count;
  detail["undoBlockedByLater"] = !blocked.empty();
  auto pending = count_of(conn, "SELECT COUNT(*) FROM ai_changes WHERE operation_id=?1 AND status='pending'",
                          operation_id);
  if (!pending) return std::unexpected(pending.error());
  detail["pendingChangeCount"] = *pending;
  // Applies the same conditions as canUndo but in SQL over all changes, so it also counts those
  // beyond the row cap. The two must be kept alike.
  std::int64_t undoable = 0;
  if (!running) {
    auto n = count_of(conn,
                      "SELECT COUNT(*) FROM ai_changes WHERE operation_id=?1 AND undo_retained=1 "
                      "AND status IN ('pending','confirmed')",
                      operation_id);
    if (!n) return std::unexpected(n.error());
    undoable = *n;
  }
  detail["undoableChangeCount"] = undoable;
  return detail;
}

// The status names a filter may ask for; another name is refused rather than silently matching
// nothing.
constexpr std::string_view kStatuses[] = {"running", "pending",  "failed",     "completed",
                                          "confirmed", "undone", "superseded", "partial"};

// Bounds the filter before it reaches SQL. Absent values pass, since each one means that part of
// the filter is off.
StorageResult<void> filter_validate(const AiHistoryFilter& f) {
  auto invalid = [] { return fail("AI_HISTORY_INVALID"); };
  if ((f.from_ms && *f.from_ms < 0) || (f.to_ms && *f.to_ms < 0)) return invalid();
  // The range includes its start and excludes its end, so equal bounds could match nothing and are
  // refused along with reversed ones.
  if (f.from_ms && f.to_ms && *f.from_ms >= *f.to_ms) return invalid();
  if (f.limit && (*f.limit < 1 || *f.limit > 200)) return invalid();
  if (f.offset > 1'000'000) return invalid();
  if (f.change_ids.size() > 2000) return invalid();
  if (f.operation_ids) {
    // The size is checked in bytes for each id, and an empty list is accepted; in ai_history_list
    // that means no operation at all.
    if (f.operation_ids->size() > 2000) return invalid();
    for (const std::string& id : *f.operation_ids)
      if (id.empty() || id.size() > 128) return invalid();
  }
  for (const std::string& s : f.statuses)
    if (std::find(std::begin(kStatuses), std::end(kStatuses), s) == std::end(kStatuses)) return invalid();
  return {};
}

}  // namespace

StorageResult<void> history_filter_validate(const AiHistoryFilter& filter) { return filter_validate(filter); }

// Returns a condition to put after WHERE. The caller must alias ai_operations as `o` and bind ?1
// to the start, ?2 to the end and ?3 to a JSON array of statuses. With `cleanup` set it selects
// operations that can be dropped without taking away something another undo needs.
std::string history_filter_sql(bool cleanup) {
  // Cleanup goes by when an operation was settled, not when it was made. If neither a change nor
  // the operation has such a time, the comparison gives null and a bounded range leaves the
  // operation out.
  const std::string time = cleanup ? "COALESCE((SELECT MAX(resolved_at_ms) FROM ai_changes c WHERE "
                                     "c.operation_id=o.id),o.ended_at_ms)"
                                   : "o.created_at_ms";
  std::string sql = "(?1 IS NULL OR " + time + ">=?1) AND (?2 IS NULL OR " + time + "<?2) AND ";
  if (!cleanup) {
    sql += "(json_array_length(?3)=0 OR (" + kDerivedStatusSql + ") IN (SELECT value FROM json_each(?3)))";
    return sql;
  }
  // For cleanup, an operation without changes is matched by its derived status, but one with
  // changes matches only if every change has a listed status. With ["undone"], an operation
  // holding one undone and one confirmed change is kept out.
  sql += "(json_array_length(?3)=0 OR (NOT EXISTS(SELECT 1 FROM ai_changes c WHERE c.operation_id=o.id) AND (" +
         kDerivedStatusSql +
         ") IN (SELECT value FROM json_each(?3))) OR (EXISTS(SELECT 1 FROM ai_changes c WHERE c.operation_id=o.id) "
         "AND NOT EXISTS(SELECT 1 FROM ai_changes c WHERE c.operation_id=o.id AND c.status NOT IN "
         "(SELECT value FROM json_each(?3)))))";
  sql += " AND o.state!='running'";
  sql += " AND NOT EXISTS(SELECT 1 FROM ai_changes c WHERE c.operation_id=o.id AND c.status='pending')";
  // An undo still possible elsewhere sets a head back to one of this operation's changes.
  sql += " AND NOT EXISTS(SELECT 1 FROM ai_changes c JOIN ai_changes d ON d.previous_token=c.id WHERE "
         "c.operation_id=o.id AND d.operation_id!=o.id AND d.undo_retained=1)";
  // The same rule for group heads, whose earlier token is kept in ai_group_revisions.
  sql += " AND NOT EXISTS(SELECT 1 FROM ai_changes c JOIN ai_group_revisions g ON g.previous_token=c.id "
         "JOIN ai_changes d ON d.id=g.change_id WHERE c.operation_id=o.id AND d.operation_id!=o.id AND "
         "d.undo_retained=1)";
  // Snapshots hold the group token that undo_guard_passes compares when an archive change is
  // undone, so operations named there are kept as well.
  sql += " AND NOT EXISTS(SELECT 1 FROM ai_changes c JOIN ai_group_snapshots g ON g.token=c.id "
         "JOIN ai_changes d ON d.id=g.change_id WHERE c.operation_id=o.id AND d.operation_id!=o.id AND "
         "d.undo_retained=1)";
  return sql;
}

}  // namespace tessmark::records::ai_history

namespace tessmark::records {

using namespace ai_history;

// The full view of one operation. The caller decides whether private records are revealed, and the
// single transaction keeps rows, counts and privacy in step with each other.
StorageResult<Json> ai_operation_detail(storage::StorageState& store, const std::string& operation_id,
                                        bool reveal_private) {
  return storage::storage_read_transaction(store, [&](Connection& conn) {
    return operation_detail_load(conn, operation_id, reveal_private, kDetailValueLimit);
  });
}

StorageResult<Json> ai_history_list(storage::StorageState& store, const AiHistoryFilter& filter) {
  if (auto valid = filter_validate(filter); !valid) return std::unexpected(valid.error());
  // Adds the two id filters to the shared condition. They are numbered ?6 and ?7 because ?4 and ?5
  // belong to the page's limit and offset.
  const std::string where =
      history_filter_sql(false) +
      " AND (json_array_length(?6)=0 OR EXISTS(SELECT 1 FROM ai_changes c WHERE c.operation_id=o.id AND c.id IN "
      "(SELECT value FROM json_each(?6)))) AND (?7 IS NULL OR o.id IN (SELECT value FROM json_each(?7)))";
  const std::string statuses = json_compact(string_array(filter.statuses));
  const std::string change_ids = json_compact(string_array(filter.change_ids));
  // An absent list and an empty one differ here: null switches the filter off, while "[]" matches
  // no operation. For statuses and change ids an empty list switches the filter off.
  const std::optional<std::string> operation_ids =
      filter.operation_ids ? std::optional(json_compact(string_array(*filter.operation_ids))) : std::nullopt;
  const std::int64_t limit = filter.limit.value_or(20);
  const std::int64_t offset = filter.offset;
  return storage::storage_read_transaction(store, [&](Connection& conn) -> StorageResult<Json> {
    // The count does not use limit and offset, but they are still bound so that the change ids and
    // operation ids land on ?6 and ?7.
    auto total = conn.query_value<std::int64_t>("SELECT COUNT(*) FROM ai_operations o WHERE " + where, filter.from_ms,
                                                filter.to_ms, statuses, limit, offset, change_ids, operation_ids);
    if (!total) return std::unexpected(total.error());
    // Counts the pending changes of the whole history, regardless of the filter.
    auto pending = conn.query_value<std::int64_t>("SELECT COUNT(*) FROM ai_changes WHERE status='pending'");
    if (!pending) return std::unexpected(pending.error());
    // The id breaks ties between operations made in the same millisecond; without it their order
    // could differ between pages, and one might be repeated or skipped.
    auto ids = conn.query_all(
        "SELECT o.id FROM ai_operations o WHERE " + where + " ORDER BY o.created_at_ms DESC,o.id DESC LIMIT ?4 OFFSET ?5",
        [](const storage::Row& r) { return r.get_text(0); }, filter.from_ms, filter.to_ms, statuses, limit, offset,
        change_ids, operation_ids);
    if (!ids) return std::unexpected(ids.error());
    Json items = Json::array();
    for (const std::string& id : *ids) {
      // The list conceals private records in all cases; only the detail and the record preview can
      // reveal them.
      auto item = operation_detail_load(conn, id, false, kListValueLimit);
      if (!item) return std::unexpected(item.error());
      items.push_back(std::move(*item));
    }
    Json answer = Json::object();
    answer["items"] = std::move(items);
    answer["total"] = *total;
    answer["pendingCount"] = *pending;
    return answer;
  });
}

StorageResult<Json> ai_history_record(storage::StorageState& store, const std::string& change_id, std::uint64_t offset,
                                      const std::optional<std::string>& expected_version, bool reveal_private) {
  // A later page must name the version its first page came from, otherwise text from two states of
  // the record could be joined together.
  if (offset > kMaxTextOffset || (offset != 0 && !expected_version)) return fail("AI_HISTORY_INVALID");
  return storage::storage_read_transaction(store, [&](Connection& conn) -> StorageResult<Json> {
    auto change = conn.query_row(
        "SELECT kind,record_id FROM ai_changes WHERE id=?1",
        [](const storage::Row& r) -> StorageResult<std::pair<std::string, std::string>> {
          auto kind = r.get_text(0);
          auto id = r.get_text(1);
          if (!kind) return std::unexpected(kind.error());
          if (!id) return std::unexpected(id.error());
          return std::pair{std::move(*kind), std::move(*id)};
        },
        change_id);
    if (!change) return std::unexpected(change.error());
    if (!*change) return fail("AI_HISTORY_NOT_FOUND");
    const auto& [kind, record_id] = **change;
    auto privacy = record_privacy_state(conn, kind, record_id);
    if (!privacy) return std::unexpected(privacy.error());
    // Decided before the record is loaded, so the answer does not even tell whether the record
    // still exists.
    if (*privacy && !reveal_private) return Json{{"concealed", true}};
    auto row = record_row_load(conn, kind, record_id);
    if (!row) return std::unexpected(row.error());
    // A missing record is an ordinary answer here; not-found is kept for an unknown change id.
    if (!*row) return Json{{"exists", false}};
    const std::string version = record_version(**row);
    // The record changed between two pages, so the reader has to start again from offset 0.
    if (expected_version && *expected_version != version) return fail("AI_HISTORY_CONFLICT");
    return record_view(**row, kind, offset, version);
  });
}

// Collects the ids of pending changes that the planned edits would touch, first through groups and
// then record by record. Edits that would leave a value as it is are filtered out on the way.
StorageResult<Json> ai_edit_conflicts(storage::StorageState& store, const std::vector<AiEditTarget>& targets) {
  std::size_t record_ids = 0;
  // The record limit holds for the sum over all targets, so splitting a large selection does not
  // get around it.
  for (const AiEditTarget& t : targets) record_ids += t.record_ids.size();
  if (targets.size() > 1000 || record_ids > 2000) return fail("AI_HISTORY_INVALID");
  constexpr std::size_t kMaxConflicts = 20000;
  return storage::storage_read_transaction(store, [&](Connection& conn) -> StorageResult<Json> {
    Json entries = Json::array();
    std::unordered_set<std::string> listed;
    // One change can be found by a group query and again by its record, or through two targets, so
    // it is listed once by id. The duplicate test comes before the size test: a repeat must not
    // fail a list that is exactly full.
    auto add = [&](std::string id, std::string label, const std::string& field) -> StorageResult<void> {
      if (listed.contains(id)) return {};
      if (entries.size() >= kMaxConflicts) return fail("AI_HISTORY_SELECTION_TOO_LARGE");
      listed.insert(id);
      Json entry = Json::object();
      entry["id"] = std::move(id);
      entry["label"] = std::move(label);
      entry["field"] = field == "content_group" ? std::string("group") : field;
      entries.push_back(std::move(entry));
      return {};
    };
    using Triple = std::tuple<std::string, std::string, std::string>;
    // Reads any three text columns. Their meaning depends on the query: id, record and field for
    // the group queries, but id, field and field key for the per-record one.
    auto triple = [](const storage::Row& r) -> StorageResult<Triple> {
      auto a = r.get_text(0), b = r.get_text(1), c = r.get_text(2);
      if (!a) return std::unexpected(a.error());
      if (!b) return std::unexpected(b.error());
      if (!c) return std::unexpected(c.error());
      return Triple{std::move(*a), std::move(*b), std::move(*c)};
    };
    for (const AiEditTarget& target : targets) {
      const std::string kind(storage::record_kind_text(target.kind));
      const auto tables = kind_tables(kind);
      const std::string table(tables->table);
      const std::string ids = json_compact(string_array(target.record_ids));
      auto has = [&](std::string_view f) { return std::find(target.fields.begin(), target.fields.end(), f) != target.fields.end(); };
      // A group edit also affects records that were not selected. The first query finds pending
      // changes bundled with a content group the records belong to or were changed in; the second
      // finds group and archive changes bundled under the group id in the record's extra JSON. The
      // record id is therefore taken from the row.
      if (has("group")) {
        const std::string group_key = target.kind == storage::RecordKind::kOcr ? "$.imageGroup.id" : "$.recordGroup.id";
        const std::string queries[] = {
            "SELECT id,record_id,field FROM ai_changes WHERE status='pending' AND (bundle_id IN (SELECT "
            "'content-group:'||m.group_id FROM content_group_members m WHERE m.kind=?1 AND m.record_id IN "
            "(SELECT value FROM json_each(?2))) OR bundle_id IN (SELECT x.bundle_id FROM ai_changes x WHERE "
            "x.kind=?1 AND x.field='content_group' AND x.record_id IN (SELECT value FROM json_each(?2)))) "
            "ORDER BY sequence",
            "SELECT id,record_id,field FROM ai_changes WHERE status='pending' AND kind=?1 AND field IN "
            "('group','archive') AND bundle_id IN (SELECT 'group:'||json_extract(r.unknown_json,'" + group_key +
                "') FROM " + table + " r WHERE r.id IN (SELECT value FROM json_each(?2))) ORDER BY sequence"};
        for (const std::string& sql : queries) {
          auto rows = conn.query_all(sql, triple, kind, ids);
          if (!rows) return std::unexpected(rows.error());
          for (auto& [id, record, field] : *rows)
            if (auto r = add(id, record, field); !r) return std::unexpected(r.error());
        }
      }
      for (const std::string& record_id : target.record_ids) {
        // The record's favourite or active state; none when it does not exist.
        auto read_state = [&](bool favorite) -> StorageResult<std::optional<bool>> {
          // A record without a favourite time counts as not favourite, and an active record is one
          // without an archive month.
          const std::string sql = favorite ? "SELECT COALESCE(json_extract(unknown_json,'$.favoriteAtMs')>0,0) FROM " +
                                                 table + " WHERE id=?1"
                                           : "SELECT archived_month IS NULL FROM " + table + " WHERE id=?1";
          return conn.query_row(sql, [](const storage::Row& r) { return r.get_bool(0); }, record_id);
        };
        // When the edit consists of one field and the record already has the wanted value, nothing
        // will be written, so the whole record is skipped. Archiving a record that is already
        // archived is one such case.
        if (target.fields.size() == 1) {
          const std::string& only = target.fields[0];
          std::optional<bool> wanted;
          if (only == "favorite") wanted = target.favorite;
          if (only == "archive") wanted = target.archive_active;
          if (wanted) {
            auto now = read_state(only == "favorite");
            if (!now) return std::unexpected(now.error());
            if (*now && **now == *wanted) continue;
          }
          // An empty tag list touches no tag, whereas an absent one means the tags are not known
          // and each pending tag change counts.
          if (only == "tags" && target.tag_ids && target.tag_ids->empty()) continue;
        }
        auto pending = conn.query_all(
            "SELECT id,field,field_key FROM ai_changes WHERE kind=?1 AND record_id=?2 AND status='pending' "
            "ORDER BY sequence",
            triple, kind, record_id);
        if (!pending) return std::unexpected(pending.error());
        for (auto& [id, field, key] : *pending) {
          // A pending creation conflicts with any edit of the record, so it passes over all the
          // field tests, even when the target names no field.
          if (field != "record") {
            std::optional<bool> wanted;
            if (field == "archive") wanted = target.archive_active;
            if (field == "favorite") wanted = target.favorite;
            if (wanted) {
              auto now = read_state(field == "favorite");
              if (!now) return std::unexpected(now.error());
              // The same no-change test again for edits of several fields, where only this one
              // change can be left out and not the record.
              if (*now && **now == *wanted) continue;
            }
            if (target.fields.empty()) continue;
            // An edit of "record" covers each field, and a content group change is matched by
            // either group name.
            const bool matches = field == "content_group" ? has("content_group") || has("group") || has("record")
                                                          : has(field) || has("record");
            if (!matches) continue;
            // Each tag change concerns one tag. If the edit names only "work", a pending
            // "tags:work" conflicts and "tags:home" does not.
            if (field == "tags" && target.tag_ids) {
              bool named = false;
              for (const std::string& tag : *target.tag_ids) named = named || key == "tags:" + tag;
              if (!named) continue;
            }
          }
          if (auto r = add(id, record_id, field); !r) return std::unexpected(r.error());
        }
      }
    }
    Json answer = Json::object();
    // The count has to be read before the next line moves the entries away.
    answer["count"] = entries.size();
    answer["changes"] = std::move(entries);
    return answer;
  });
}

}  // namespace tessmark::records
