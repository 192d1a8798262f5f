// Commands of the tag catalogue (list, create, rename, delete) and of tags on records (one
// record's whole set, a batch add or remove, the lists of several records).
#include <algorithm>
#include <set>

#include "record_tags/record_tags_internal.h"
#include "storage/privacy_marks.h"
#include "storage/record_facets.h"
#include "storage/storage_sql.h"
#include "support/text.h"

namespace tessmark::record_tags {
namespace {

using commands::CommandResult;
using commands::Invocation;

// Shared by the batch change and the batch lookup. Exactly 200 ids pass and 201 fail, even if they
// all name one record.
constexpr std::size_t kMaxBatchRecords = 200;

bool contains(const std::vector<std::string>& ids, std::string_view id) {
  return std::find(ids.begin(), ids.end(), id) != ids.end();
}

// Marks a write as a manual edit that approves the listed AI changes. Without `aiReview` the
// approved list is simply empty.
storage::AiWriteContext manual_context(const ManualReview& review) {
  storage::AiWriteContext c;
  c.source = "manual";
  c.approved = review.change_ids;
  return c;
}

// At most 200 (repeats count), none blank; later repeats dropped.
StorageResult<std::vector<std::string>> batch_record_ids(const std::vector<std::string>& ids) {
  if (ids.size() > kMaxBatchRecords)
    return storage::storage_fail(
        StorageError::invalid_data("单次最多处理 " + std::to_string(kMaxBatchRecords) + " 个记录"));
  std::vector<std::string> out;
  std::set<std::string> seen;
  for (const auto& id : ids) {
    // Trimming serves the blank test only. The id is kept as it was sent, so " a" and "a" stay two
    // different ids.
    if (trim_unicode_white_space(id).empty()) return storage::storage_fail(StorageError::invalid_data("记录 ID 不能为空"));
    // `second` is true just for the first insertion of an id, so the order of first appearance
    // survives: b, a, b gives b, a.
    if (seen.insert(id).second) out.push_back(id);
  }
  return out;
}

// Finds the integer key the link tables use for a record's text id. Table and column names come
// from the kind table and are joined into the SQL, while the id from the caller is bound as a
// parameter.
StorageResult<std::int64_t> record_key(Connection& conn, RecordKind kind, const std::string& id) {
  const auto& t = storage::record_kind_table(kind);
  auto row = conn.query_row("SELECT " + std::string(t.key_column) + " FROM " + std::string(t.record_table) +
                                " WHERE id = ?1",
                            [](const storage::Row& r) { return r.get_i64(0); }, id);
  if (!row) return std::unexpected(row.error());
  if (!*row) return storage::storage_fail(StorageError::not_found(std::string(t.label), id));
  return **row;
}

Json string_array(const std::vector<std::string>& ids) {
  Json out = Json::array();
  for (const auto& id : ids) out.push_back(id);
  return out;
}

// The checks every rename or delete makes before touching the store.
StorageResult<void> tag_change_precheck(const std::string& tag_id, std::int64_t expected_row_version) {
  if (trim_unicode_white_space(tag_id).empty()) return storage::storage_fail(StorageError::invalid_data("标签 ID 不能为空"));
  // Comes before the version test, so a guarded tag answers with its own text whatever version was
  // sent.
  if (auto r = tag_read_only_check(tag_id); !r) return r;
  // Zero or a negative number fails as bad input here instead of as a version conflict later.
  if (expected_row_version < 1)
    return storage::storage_fail(StorageError::invalid_data("标签 expectedRowVersion 必须为正整数"));
  return {};
}

// Optimistic locking for rename and delete; it must run in the same write transaction as the
// change it guards. If two clients both read version 3 and one renames the tag to version 4, the
// other still sends 3 and gets a conflict naming 3 and 4.
StorageResult<void> tag_version_check(Connection& conn, const std::string& tag_id, std::int64_t expected) {
  auto current = tag_row_version_get(conn, tag_id);
  if (!current) return std::unexpected(current.error());
  if (*current != expected) return storage::storage_fail(StorageError::conflict("标签", tag_id, expected, *current));
  return {};
}

// Answers from the list kept in the store when it is still current. Commands that only read use
// the operation name "history_load" for the journal, and those that write use "history_write".
CommandResult list_tags(Invocation& inv) {
  TRY_ARG(store, inv.state<StorageState>("storage"));
  return answer_store(inv, "history_load", [&]() -> StorageResult<Json> {
    auto tags = tag_choice_list_kept(*store);
    if (!tags) return std::unexpected(tags.error());
    Json out = Json::array();
    for (const auto& t : *tags) out.push_back(tag_to_json(t));
    return out;
  });
}

// Leaves the name checks to tag_create, so a blank or clashing name fails inside the body and is
// journaled like any other storage failure.
CommandResult create_tag(Invocation& inv) {
  TRY_ARG(store, inv.state<StorageState>("storage"));
  TRY_ARG(name, inv.arg<std::string>("name"));
  return answer_store(inv, "history_write", [&]() -> StorageResult<Json> {
    auto tag = tag_create(*store, name);
    if (!tag) return std::unexpected(tag.error());
    return tag_to_json(*tag);
  });
}

// Checks what needs no database first (id, guarded tags, version range, new name), then version,
// name clash and update in one transaction. A stale version is therefore reported before a name
// clash.
CommandResult rename_tag(Invocation& inv) {
  TRY_ARG(store, inv.state<StorageState>("storage"));
  TRY_ARG(tag_id, inv.arg<std::string>("tagId"));
  TRY_ARG(expected, inv.arg<std::int64_t>("expectedRowVersion"));
  TRY_ARG(raw_name, inv.arg<std::string>("name"));
  return answer_store(inv, "history_write", [&]() -> StorageResult<Json> {
    if (auto r = tag_change_precheck(tag_id, expected); !r) return std::unexpected(r.error());
    auto normalized = storage::normalize_tag_name(raw_name);
    if (!normalized) return std::unexpected(normalized.error());
    return storage::storage_write_transaction(*store, [&](Connection& conn) -> StorageResult<Json> {
      if (auto r = tag_version_check(conn, tag_id, expected); !r) return std::unexpected(r.error());
      // The tag's own id is excepted; without it, a rename that leaves the name key unchanged
      // would clash with itself.
      if (auto r = tag_name_conflict_check(conn, normalized->second, tag_id); !r) return std::unexpected(r.error());
      // Raising row_version here is what makes an older `expectedRowVersion` fail in
      // tag_version_check.
      if (auto r = conn.execute("UPDATE tags SET name = ?1, name_key = ?2, row_version = row_version + 1 WHERE id = ?3",
                                normalized->first, normalized->second, tag_id);
          !r)
        return std::unexpected(r.error());
      // Reloaded after the update, so the client receives the new version and can change the tag
      // again without fetching the list.
      auto tag = tag_load(conn, tag_id);
      if (!tag) return std::unexpected(tag.error());
      return tag_to_json(*tag);
    });
  });
}

// Takes the same prechecks and version check as rename_tag, so a tag renamed since the client last
// saw it is not deleted. Success answers JSON null.
CommandResult delete_tag(Invocation& inv) {
  TRY_ARG(store, inv.state<StorageState>("storage"));
  TRY_ARG(tag_id, inv.arg<std::string>("tagId"));
  TRY_ARG(expected, inv.arg<std::int64_t>("expectedRowVersion"));
  return answer_store(inv, "history_write", [&]() -> StorageResult<Json> {
    if (auto r = tag_change_precheck(tag_id, expected); !r) return std::unexpected(r.error());
    return storage::storage_write_transaction(*store, [&](Connection& conn) -> StorageResult<Json> {
      if (auto r = tag_version_check(conn, tag_id, expected); !r) return std::unexpected(r.error());
      if (auto r = conn.execute("DELETE FROM tags WHERE id = ?1", tag_id); !r) return std::unexpected(r.error());
      return Json(nullptr);
    });
  });
}

// Replaces the record's whole tag set with `tagIds`, unlike mutate_records_tags, which adds or
// removes the given tags and leaves the others.
CommandResult set_record_tags(Invocation& inv) {
  TRY_ARG(store, inv.state<StorageState>("storage"));
  TRY_ARG(kind_text, inv.arg<std::string>("kind"));
  TRY_ARG(record_id, inv.arg<std::string>("recordId"));
  TRY_ARG(tag_ids, inv.arg<std::vector<std::string>>("tagIds"));
  TRY_ARG(review, command_arg_ai_review(inv));
  return answer_store(inv, "history_write", [&]() -> StorageResult<Json> {
    // Both scope objects must stay alive until the transaction returns, because they set the
    // context its writes run under. They are created inside the body, so they belong to the thread
    // that does the writing.
    storage::LanMarkIntentScope local_edit(true);
    storage::AiWriteContextScope context(manual_context(review));
    auto kind = storage::parse_tag_record_kind(kind_text);
    if (!kind) return std::unexpected(kind.error());
    return storage::storage_write_transaction(*store, [&](Connection& conn) -> StorageResult<Json> {
      auto set = storage::record_tags_set(conn, *kind, record_id, tag_ids);
      if (!set) return std::unexpected(set.error());
      // Answers the set the store reports after the write, not the list the client sent.
      return string_array(set->tag_ids);
    });
  });
}

// Adds or removes the same tags on up to 200 records in one write transaction. A single unknown
// record or failed statement fails the whole batch, so no record is left changed on its own.
CommandResult mutate_records_tags(Invocation& inv) {
  TRY_ARG(store, inv.state<StorageState>("storage"));
  TRY_ARG(kind_text, inv.arg<std::string>("kind"));
  TRY_ARG(record_ids, inv.arg<std::vector<std::string>>("recordIds"));
  TRY_ARG(tag_ids, inv.arg<std::vector<std::string>>("tagIds"));
  TRY_ARG(action, inv.arg<std::string>("action"));
  TRY_ARG(review, command_arg_ai_review(inv));
  // Uses the plain-text variant because a bad `action` is not a StorageError. The inner lambda
  // still works with StorageError, and its failure is turned into text once, at the end.
  return answer_storage(inv, "history_write", [&]() -> std::expected<Json, std::string> {
    storage::LanMarkIntentScope local_edit(true);
    storage::AiWriteContextScope context(manual_context(review));
    auto kind = storage::parse_tag_record_kind(kind_text);
    if (!kind) return std::unexpected(storage::storage_error_into_string(kind.error()));
    if (action != "add" && action != "remove") return std::unexpected("标签批量操作 action 必须是 add 或 remove");
    const bool adding = action == "add";
    auto result = [&]() -> StorageResult<Json> {
      auto ids = batch_record_ids(record_ids);
      if (!ids) return std::unexpected(ids.error());
      auto tags = storage::tag_ids_validate(tag_ids);
      if (!tags) return std::unexpected(tags.error());
      // Returns after the tag ids were validated, so an empty record list still reports bad tags
      // but opens no transaction.
      if (ids->empty()) return Json::array();
      const auto& t = storage::record_kind_table(*kind);
      const std::string table(t.tag_table), key(t.key_column);
      // Decided from the requested tags, so batches that do not name the privacy tag skip the
      // reconcile step below.
      const bool touches_private = contains(*tags, storage::kSystemTagPrivate);
      return storage::storage_write_transaction(*store, [&](Connection& conn) -> StorageResult<Json> {
        // Resolved once for the whole batch, before any record changes. Each pair holds a tag id
        // and its integer key.
        auto resolved = storage::tag_pks_resolve(conn, *tags, adding);
        if (!resolved) return std::unexpected(resolved.error());
        Json out = Json::array();
        for (const auto& id : *ids) {
          auto pk = record_key(conn, *kind, id);
          if (!pk) return std::unexpected(pk.error());
          // Must be read before the links change: the reconcile step compares the privacy tag's
          // presence before and after.
          auto before = storage::record_tag_ids(conn, *kind, id);
          if (!before) return std::unexpected(before.error());
          for (const auto& [tag, tag_pk] : *resolved) {
            // Removing a tag the record does not carry deletes no row and is not an error.
            if (!adding) {
              if (auto r = conn.execute("DELETE FROM " + table + " WHERE " + key + " = ?1 AND tag_pk = ?2", *pk, tag_pk);
                  !r)
                return std::unexpected(r.error());
              continue;
            }
            // A link that already exists is ignored and reports 0 changed rows, so repeating an
            // add is harmless.
            auto inserted =
                conn.execute("INSERT OR IGNORE INTO " + table + " (" + key + ", tag_pk) VALUES (?1, ?2)", *pk, tag_pk);
            if (!inserted) return std::unexpected(inserted.error());
            // The intent is marked for links that are really new; re-adding a tag the record
            // already had marks nothing.
            if (*inserted > 0 && storage::lan_mark_intent_active())
              if (auto m = storage::lan_mark_tag_intent(conn, *kind, id, tag_pk); !m) return std::unexpected(m.error());
          }
          // Read once all tags were handled; it serves both the reconcile step and the answer.
          auto after = storage::record_tag_ids(conn, *kind, id);
          if (!after) return std::unexpected(after.error());
          // Passes the state on both sides of the change. Adding the privacy tag to a record
          // without it gives false and true; adding it again gives true and true.
          if (touches_private)
            if (auto r = storage::private_tag_reconcile(conn, *kind, id, contains(*before, storage::kSystemTagPrivate),
                                                        contains(*after, storage::kSystemTagPrivate));
                !r)
              return std::unexpected(r.error());
          // One entry per distinct record, in the order the ids first appeared in the request.
          out.push_back({{"id", id}, {"tagIds", string_array(*after)}});
        }
        return out;
      });
    }();
    if (!result) return std::unexpected(storage::storage_error_into_string(result.error()));
    return std::move(*result);
  });
}

// Answers an object from record id to tag ids. Here `kind` is decoded as an argument, so an
// unknown kind fails before the body runs, while the two commands that write record tags parse it
// inside their body.
CommandResult get_records_tag_ids(Invocation& inv) {
  TRY_ARG(store, inv.state<StorageState>("storage"));
  TRY_ARG(kind, inv.arg<RecordKind>("kind"));
  TRY_ARG(record_ids, inv.arg<std::vector<std::string>>("recordIds"));
  return answer_store(inv, "history_load", [&]() -> StorageResult<Json> {
    auto ids = batch_record_ids(record_ids);
    if (!ids) return std::unexpected(ids.error());
    const auto& t = storage::record_kind_table(kind);
    // One read transaction for all ids, so the lists describe the same moment even if a write
    // commits meanwhile.
    return storage::storage_read_transaction(*store, [&](Connection& conn) -> StorageResult<Json> {
      Json out = Json::object();
      for (const auto& id : *ids) {
        // Without this test an unknown id would look like a record with no tags. An existing
        // untagged record answers an empty array, and an unknown one fails the whole call.
        auto exists = conn.query_value<std::int64_t>(
            "SELECT EXISTS(SELECT 1 FROM " + std::string(t.record_table) + " WHERE id = ?1)", id);
        if (!exists) return std::unexpected(exists.error());
        if (!*exists) return storage::storage_fail(StorageError::not_found(std::string(t.label), id));
        auto tags = storage::record_tag_ids(conn, kind, id);
        if (!tags) return std::unexpected(tags.error());
        out[id] = string_array(*tags);
      }
      return out;
    });
  });
}

}  // namespace

// Registers the commands one by one under the same options and stops at the first name that fails.
Result<void> register_tag_commands(commands::Dispatcher& dispatcher) {
  const commands::CommandOptions storage_task{true};
  for (auto [name, body] : {std::pair<const char*, commands::Body>{"list_tags", list_tags},
                            {"create_tag", create_tag},
                            {"rename_tag", rename_tag},
                            {"delete_tag", delete_tag},
                            {"set_record_tags", set_record_tags},
                            {"mutate_records_tags", mutate_records_tags},
                            {"get_records_tag_ids", get_records_tag_ids}}) {
    if (auto r = commands::register_command(dispatcher, name, body, storage_task); !r) return r;
  }
  return {};
}

// Joins the three families of the folder; a failure in one returns at once and the families after
// it are not registered.
Result<void> register_record_tag_commands(commands::Dispatcher& dispatcher) {
  if (auto r = register_tag_commands(dispatcher); !r) return r;
  if (auto r = register_note_commands(dispatcher); !r) return r;
  return register_filter_tag_commands(dispatcher);
}

}  // namespace tessmark::record_tags
