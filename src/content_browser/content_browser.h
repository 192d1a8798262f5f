// The content browser: one list of the three record kinds as display units (a content group
// counts once), paged by a keyset cursor bound to the query, with the records in their item
// forms, and the reads of records by reference. Reads only.
#pragma once
#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "commands/commands.h"
#include "pinned_record_page/pinned_record_page.h"
#include "records/record_lists.h"
#include "storage/storage.h"
#include "support/json.h"
#include "support/result.h"

namespace tessmark::content_browser {

using pinned_record_page::SqlStatement;
using storage::RecordKind;
using storage::StorageResult;
using storage::StorageState;

struct RecordRef {
  RecordKind kind = RecordKind::kOcr;
  std::string id;
  bool operator==(const RecordRef&) const = default;
};
Json record_ref_to_json(const RecordRef& ref);
// {"kind":..,"id":..} (other keys ignored) or [kind, id]; the reader's message on failure.
std::expected<RecordRef, std::string> record_ref_from_json(const Json& value);

// The browser's filter, fields in their declared order (the array form follows it).
using records::ContentQuery;
std::expected<ContentQuery, std::string> content_query_deserialize(const Json& value);

// Validates, then the union of one SELECT of content units per kind with its bound values.
StorageResult<SqlStatement> content_unit_sql(const ContentQuery& query);
// "groups-v2:" + SHA-256 of the query with cursor null and limit 50.
std::string content_query_fingerprint(const ContentQuery& query);

struct ContentCursor {
  std::string query;
  std::int64_t time = 0;
  std::string key;
  std::int64_t pin = 0;
  std::int64_t restoration = 0;
};
std::string content_cursor_encode(const ContentCursor& cursor);  // base64url text

// One page of display units (the ContentPage JSON).
StorageResult<Json> content_query_run(StorageState& store, const ContentQuery& query);

// One row per record that can be related (live OCR records, pastes, path references): kind, id,
// group_id, at, tags (JSON array), app, path, pdf (JSON array); a UNION ALL without parameters.
std::string related_candidates_sql();
// The rows of that statement. Text columns read integers as their decimal text and empty
// text as absent.
struct RelatedCandidateRow {
  std::string kind;
  std::optional<std::string> id, group_id;
  std::optional<std::int64_t> at;
  std::optional<std::string> tags, app, path, pdf;
};
StorageResult<std::vector<RelatedCandidateRow>> related_candidate_rows(storage::Connection& conn);

// A content group: stored in content_groups, or still held in the legacy form
// ("legacy:<kind>:<legacy id>") inside its records' unknown_json.
struct ContentGroup {
  std::string id;
  std::string name;
  std::vector<RecordRef> members;        // live members in member order
  std::vector<bool> favorite_flags;      // per member; never written
  std::optional<std::int64_t> created_at_ms;
  std::uint64_t favorite_count = 0;
  std::string revision;                  // SHA-256 of [id, name, members, createdAtMs]
  std::optional<std::string> legacy_kind, legacy_id;
};
Json content_group_to_json(const ContentGroup& group);
// The same written straight as text, byte for byte json_compact(content_group_to_json(group)):
// at a million records the list's values cost more to build and write than to read.
void append_content_group_json(std::string& out, const ContentGroup& group);
StorageResult<std::optional<ContentGroup>> content_group_fetch(storage::Connection& conn, const std::string& id,
                                                               std::optional<RecordKind> kind);
// Every group: with a creation time first (newest first), then by id.
StorageResult<std::vector<ContentGroup>> content_groups_list_all(storage::Connection& conn);
// A group as one kind's record commands see it: a legacy group of the kind under its bare
// id, then each content group holding records of the kind (under its legacy id when it was
// made from a legacy group of this kind), with only that kind's members.
struct RecordGroup {
  std::string id;
  std::string name;
  std::vector<std::string> record_ids;
  std::uint64_t favorite_count = 0;
  std::optional<std::int64_t> created_at_ms;
};
Json record_group_to_json(const RecordGroup& group);  // createdAtMs left out when absent
// Byte for byte json_compact(record_group_to_json(group)).
void append_record_group_json(std::string& out, const RecordGroup& group);
StorageResult<std::vector<RecordGroup>> load_record_groups_for_kind(storage::Connection& conn, RecordKind kind);
// The same on a pool connection of its own, in one read transaction, so the groups and
// their members belong to one state of the store.
StorageResult<std::vector<RecordGroup>> load_record_groups_in_transaction(storage::StorageState& state, RecordKind kind);
// The groups as one kind's records see them (RecordGroup JSON array).
StorageResult<Json> record_groups_json(storage::Connection& conn, RecordKind kind);
// The whole group list (content_group_to_json array) and record_groups_json of one kind, each
// in a read transaction of its own, as compact JSON text (json_compact's bytes). Kept between
// calls until the next committed write, and past one that changes no group or legacy mark
// (the copies' generations tell); a kept answer notes its unreadable legacy marks again,
// as reading them would.
StorageResult<std::shared_ptr<const std::string>> content_groups_answer(StorageState& store);
StorageResult<std::shared_ptr<const std::string>> record_groups_answer(StorageState& store, RecordKind kind);
// Reads the whole group list on `reader` (a read transaction of its own) into the kept answer,
// so the list's first call after a start finds its copies built; for the start's thread.
void warm_content_groups(StorageState& store, storage::Connection& reader);
// Answers checked against a new state of the store (read, or found unchanged in the copies)
// rather than served between writes, for tests.
std::uint64_t group_list_evaluations(StorageState& store);

// A legacy group object that could not be read. Records also arrive from other devices, so
// one bad object must not hide every group of its kind: the loaders leave its group out and
// note it here for the calling command to journal.
struct UnreadableLegacyGroup {
  RecordKind kind = RecordKind::kOcr;
  std::string record_id;
  std::string cause;
};
// While alive, collects on this thread what the loaders left out (each record once).
class UnreadableLegacyGroups {
 public:
  UnreadableLegacyGroups();
  ~UnreadableLegacyGroups();
  UnreadableLegacyGroups(const UnreadableLegacyGroups&) = delete;
  UnreadableLegacyGroups& operator=(const UnreadableLegacyGroups&) = delete;
  const std::vector<UnreadableLegacyGroup>& found() const { return found_; }
  // The journal text of one entry.
  static std::string describe(const UnreadableLegacyGroup& entry);

 private:
  friend void note_unreadable_legacy_group(UnreadableLegacyGroup entry);
  std::vector<UnreadableLegacyGroup> found_;
  std::set<std::pair<RecordKind, std::string>> noted_;  // the records in found_
  UnreadableLegacyGroups* previous_;
};
void note_unreadable_legacy_group(UnreadableLegacyGroup entry);

// ---- the browser's preferences (one row of the store, not the settings file) ----

struct ContentPreferences {
  std::vector<std::string> workspace_order;  // always the five workspace ids, once each
  std::string browse_mode = "separate";      // "separate" or "combined"
};
Json content_preferences_to_json(const ContentPreferences& preferences);
// The known ids in the caller's order (repeats and unknown texts dropped), then the missing
// ones in default order.
std::vector<std::string> normalize_workspace_order(const std::vector<std::string>& ids);
// The stored row, or the defaults without one; on the caller's transaction, reads only.
StorageResult<ContentPreferences> content_preferences_read(storage::Connection& conn);
// One write transaction: the stored preferences with the given fields replaced.
StorageResult<ContentPreferences> write_content_preferences(StorageState& store,
                                                            const std::optional<std::vector<std::string>>& order,
                                                            const std::optional<std::string>& browse_mode);

// Records related to `source` among those `query` admits: the overview (four per reason)
// without a reason, else 31 of that reason from `offset`. JSON [{reason, item}].
StorageResult<Json> related_records_run(StorageState& store, const RecordRef& source, const ContentQuery& query,
                                        const std::optional<std::string>& reason, std::uint64_t offset);

// The item of each reference whose record exists, in reference order, on the caller's
// connection and transaction. `summary` cuts long texts and leaves OCR versions out.
StorageResult<std::vector<Json>> content_items_load(storage::Connection& conn, const std::string& data_dir,
                                                    const std::vector<RecordRef>& refs, bool summary);

// One change of a content group; `action` names the variant, the other members hold its fields.
struct Mutation {
  std::string action;
  std::string group_id;
  std::string name;
  std::vector<RecordRef> members;
  std::optional<RecordRef> member;
  bool favorite = false;
  std::vector<std::string> add_tag_ids, remove_tag_ids;
  std::optional<std::string> revision;  // absent: no concurrency check
};
// The object form (action anywhere, unlisted keys ignored) or [action, fields...].
std::expected<Mutation, std::string> mutation_from_json(const Json& value);
// Runs one change inside the caller's write transaction (write context installed); the
// affected group's id (the new one for a create).
StorageResult<std::string> content_group_apply_mutation(storage::Connection& conn, const Mutation& mutation);

Result<void> register_content_browser_commands(commands::Dispatcher& dispatcher);
Result<void> register_group_mutation_command(commands::Dispatcher& dispatcher);

}  // namespace tessmark::content_browser

namespace tessmark::commands {
template <>
struct Decoder<storage::RecordKind> {
  static std::expected<storage::RecordKind, std::string> decode(const Json& value) {
    if (!value.is_string()) return std::unexpected("invalid type: " + json_type_name(value) + ", expected a record kind");
    auto k = storage::record_kind_from_text(value.get<std::string>());
    if (!k)
      return std::unexpected("unknown variant `" + value.get<std::string>() + "`, expected one of `ocr`, `paste`, `path_ref`");
    return *k;
  }
};
template <>
struct Decoder<content_browser::ContentQuery> {
  static std::expected<content_browser::ContentQuery, std::string> decode(const Json& value) {
    return content_browser::content_query_deserialize(value);
  }
};
template <>
struct Decoder<content_browser::RecordRef> {
  static std::expected<content_browser::RecordRef, std::string> decode(const Json& value) {
    return content_browser::record_ref_from_json(value);
  }
};
template <>
struct Decoder<std::vector<content_browser::RecordRef>> {
  static std::expected<std::vector<content_browser::RecordRef>, std::string> decode(const Json& value) {
    if (!value.is_array()) return std::unexpected("invalid type: " + json_type_name(value) + ", expected a sequence");
    std::vector<content_browser::RecordRef> out;
    for (const auto& v : value) {
      auto r = content_browser::record_ref_from_json(v);
      if (!r) return std::unexpected(r.error());
      out.push_back(std::move(*r));
    }
    return out;
  }
};
}  // namespace tessmark::commands
