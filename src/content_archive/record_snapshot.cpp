// One record's archive state and the proof of everything it owns. The archive move stores
// snapshots in its undo receipt and the undo takes them again: the proof must come out the
// same for the same state, so its byte stream below is fixed (a stored receipt depends on it).
#include <bit>
#include <cstring>

#include "commands/commands.h"
#include "content_archive/content_archive.h"
#include "storage/storage_sql.h"
#include "support/hash.h"

namespace tessmark::content_archive {
namespace {

using storage::Connection;
using storage::StorageError;

// Shifts take the bytes out lowest first, whatever the machine's own byte order: 258 goes in as 2,
// 1 and six zeros. The width is fixed at eight, so a number needs no length in front.
void put_u64(Sha256& hash, std::uint64_t v) {
  std::uint8_t bytes[8];
  for (int i = 0; i < 8; ++i) bytes[i] = static_cast<std::uint8_t>(v >> (8 * i));
  hash.update(std::span<const std::uint8_t>(bytes, 8));
}

// Every column of the row in table order: NULL "n", INTEGER "i" + 8 bytes, REAL "f" + the
// 8 bytes of the double, TEXT and BLOB "s" + length + bytes; little-endian throughout.
void hash_row(Sha256& hash, sqlite3_stmt* stmt) {
  // The count comes from the statement, and the caller selects *, so a column added to the table
  // changes the proofs of its records, even while it holds NULL.
  const int n = sqlite3_column_count(stmt);
  for (int i = 0; i < n; ++i) {
    switch (sqlite3_column_type(stmt, i)) {
      case SQLITE_NULL:
        hash.update("n");
        break;
      case SQLITE_INTEGER:
        hash.update("i");
        put_u64(hash, static_cast<std::uint64_t>(sqlite3_column_int64(stmt, i)));
        break;
      case SQLITE_FLOAT:
        hash.update("f");
        put_u64(hash, std::bit_cast<std::uint64_t>(sqlite3_column_double(stmt, i)));
        break;
      default: {
        const bool text = sqlite3_column_type(stmt, i) == SQLITE_TEXT;
        // The pointer is fetched before the size, the order SQLite asks for: sqlite3_column_bytes
        // then counts the bytes of the form just fetched.
        const void* data = text ? static_cast<const void*>(sqlite3_column_text(stmt, i)) : sqlite3_column_blob(stmt, i);
        const auto size = static_cast<std::size_t>(sqlite3_column_bytes(stmt, i));
        hash.update("s");
        // Without the length, "as" then "b" and "a" then "sb" would both feed "sassb".
        put_u64(hash, size);
        // SQLite gives a null pointer for a zero-length BLOB, so an empty value stops at its zero
        // length. That still differs from NULL, which feeds "n".
        if (size) hash.update(std::span<const std::uint8_t>(static_cast<const std::uint8_t*>(data), size));
      }
    }
  }
}

// Looks a column up by its exact name, since with SELECT * its position depends on the table; -1
// when the statement has no such column.
int column_index(sqlite3_stmt* stmt, std::string_view name) {
  for (int i = 0; i < sqlite3_column_count(stmt); ++i)
    if (name == sqlite3_column_name(stmt, i)) return i;
  return -1;
}

// This text goes into the proof, so its key order and lack of spaces are part of the fixed stream.
// Created 5, not restored, order 0 gives {"created":5,"restored":null,"order":0}.
std::string activity_text(const std::optional<Activity>& a) {
  if (!a) return "null";
  return R"({"created":)" + std::to_string(a->created) + R"(,"restored":)" +
         (a->restored ? std::to_string(*a->restored) : std::string("null")) + R"(,"order":)" +
         std::to_string(a->order) + "}";
}

Json activity_to_json(const std::optional<Activity>& a) {
  if (!a) return nullptr;
  Json j = Json::object();
  j["created"] = a->created;
  j["restored"] = a->restored ? Json(*a->restored) : Json(nullptr);
  j["order"] = a->order;
  return j;
}

// Receipt fields are read like the other record forms: an object (required keys, unknown
// ones skipped; a missing optional one reads as null) or an array in field order.
struct Field {
  const char* key;
  bool required;
};
// Gives pointers in the order of `fields`, so callers pick values by position. They point into
// `value` or at the shared null, so `value` must outlive them; `name` serves the error texts.
std::expected<std::vector<const Json*>, std::string> fields_of(const Json& value, const char* name,
                                                               std::initializer_list<Field> fields) {
  // Static, because the returned pointers to it are used after this function ends.
  static const Json kNull = nullptr;
  std::vector<const Json*> out;
  if (value.is_array()) {
    if (value.size() != fields.size())
      return std::unexpected("invalid length " + std::to_string(value.size()) + ", expected struct " + name + " with " +
                             std::to_string(fields.size()) + " elements");
    for (const auto& v : value) out.push_back(&v);
    return out;
  }
  if (!value.is_object())
    return std::unexpected("invalid type: " + commands::json_type_name(value) + ", expected struct " + name);
  for (const auto& f : fields) {
    auto it = value.find(f.key);
    if (it == value.end()) {
      if (f.required) return std::unexpected(std::string("missing field `") + f.key + "`");
      // An absent optional key takes a place in the result too, so the positions after it do not
      // shift.
      out.push_back(&kNull);
    } else {
      out.push_back(&*it);
    }
  }
  return out;
}

std::expected<std::optional<Activity>, std::string> activity_from_json(const Json& value) {
  // Null stands for a record without activity. A receipt object with no "activity" key comes here
  // as well, since fields_of hands over its null for it.
  if (value.is_null()) return std::optional<Activity>();
  auto f = fields_of(value, "Activity", {{"created", true}, {"restored", false}, {"order", true}});
  if (!f) return std::unexpected(f.error());
  Activity a;
  auto created = commands::decode_json<std::int64_t>(*(*f)[0]);
  if (!created) return std::unexpected(created.error());
  auto restored = commands::decode_json<std::optional<std::int64_t>>(*(*f)[1]);
  if (!restored) return std::unexpected(restored.error());
  auto order = commands::decode_json<std::int64_t>(*(*f)[2]);
  if (!order) return std::unexpected(order.error());
  return Activity{*created, *restored, *order};
}

}  // namespace

Json snapshot_to_json(const Snapshot& s) {
  Json j = Json::object();
  j["reference"] = content_browser::record_ref_to_json(s.reference);
  j["month"] = s.month ? Json(*s.month) : Json(nullptr);
  j["sort"] = s.sort ? Json(*s.sort) : Json(nullptr);
  j["activity"] = activity_to_json(s.activity);
  j["proof"] = s.proof;
  return j;
}

// Decodes field by field in declared order and answers with the first error. The proof is taken as
// stored; nothing here is computed again from the database.
std::expected<Snapshot, std::string> snapshot_from_json(const Json& value) {
  auto f = fields_of(value, "Snapshot",
                     {{"reference", true}, {"month", false}, {"sort", false}, {"activity", false}, {"proof", true}});
  if (!f) return std::unexpected(f.error());
  Snapshot s;
  auto reference = content_browser::record_ref_from_json(*(*f)[0]);
  if (!reference) return std::unexpected(reference.error());
  s.reference = std::move(*reference);
  auto month = commands::decode_json<std::optional<std::string>>(*(*f)[1]);
  if (!month) return std::unexpected(month.error());
  s.month = std::move(*month);
  auto sort = commands::decode_json<std::optional<std::int64_t>>(*(*f)[2]);
  if (!sort) return std::unexpected(sort.error());
  s.sort = *sort;
  auto activity = activity_from_json(*(*f)[3]);
  if (!activity) return std::unexpected(activity.error());
  s.activity = *activity;
  auto proof = commands::decode_json<std::string>(*(*f)[4]);
  if (!proof) return std::unexpected(proof.error());
  s.proof = std::move(*proof);
  return s;
}

// Feeds one hash in a fixed order: the row, its activity, its tags, its group, then its three pin
// positions. Changing the order or the text of a step changes the proofs. The statements run one
// by one on `conn` and no transaction is opened here, so they are sure to see one state only when
// the caller holds one.
StorageResult<Snapshot> content_record_snapshot(Connection& conn, const RecordRef& ref) {
  const auto& t = storage::record_kind_table(ref.kind);
  const std::string kind(t.text), table(t.record_table), key(t.key_column);
  Snapshot out;
  out.reference = ref;
  Sha256 hash;
  {
    auto stmt = conn.prepare_cached("SELECT * FROM " + table + " WHERE id=?1" +
                                    (t.live_condition.empty() ? "" : " AND " + std::string(t.live_condition)));
    if (!stmt) return std::unexpected(stmt.error());
    if (auto b = stmt->bind(1, ref.id); !b) return std::unexpected(b.error());
    auto has = stmt->step();
    if (!has) return std::unexpected(has.error());
    // A record that is missing and one that fails its kind's live condition end here alike.
    if (!*has) return std::unexpected(StorageError::invalid_data("content_record_unavailable"));
    // Hashed before the typed reads below: SQLite leaves a column's type undefined once a read has
    // converted its value, and hash_row goes by that type.
    hash_row(hash, stmt->handle());
    const storage::Row row = stmt->row();
    auto month = row.get_opt_text(column_index(stmt->handle(), "archived_month"));
    if (!month) return std::unexpected(month.error());
    out.month = std::move(*month);
    if (ref.kind == RecordKind::kOcr) {
      auto sort = row.get_i64(column_index(stmt->handle(), "sort_key"));
      if (!sort) return std::unexpected(sort.error());
      out.sort = *sort;
    }
  }
  auto activity = conn.query_row(
      "SELECT created_at_ms,restored_at_ms,restore_order FROM record_activity WHERE kind=?1 AND record_id=?2",
      [](const storage::Row& r) -> StorageResult<Activity> {
        auto created = r.get_i64(0);
        auto restored = r.get_opt_i64(1);
        auto order = r.get_i64(2);
        if (!created) return std::unexpected(created.error());
        if (!restored) return std::unexpected(restored.error());
        if (!order) return std::unexpected(order.error());
        return Activity{*created, *restored, *order};
      },
      kind, ref.id);
  if (!activity) return std::unexpected(activity.error());
  out.activity = *activity;
  hash.update(activity_text(out.activity));

  auto tags = storage::record_tag_ids(conn, ref.kind, ref.id);
  if (!tags) return std::unexpected(tags.error());
  // The ids go in as an array in the order record_tag_ids gives, so the same tags in another order
  // would give another proof.
  hash.update(json_compact(Json(*tags)));

  // Takes in each member of the record's group and the group's name, so a renamed group or a moved
  // neighbour changes this proof too. The inner ORDER BY settles the array's order, with kind and
  // id deciding between equal positions. Without a group the inner group_id is NULL, which equals
  // nothing, and the text is [].
  auto group = conn.query_value<std::string>(
      "SELECT COALESCE(json_group_array(json_array(kind,record_id,position,name)), '[]') FROM (SELECT m.kind, "
      "m.record_id, m.position, g.name FROM content_group_members m JOIN content_groups g ON g.id=m.group_id WHERE "
      "m.group_id=(SELECT group_id FROM content_group_members WHERE kind=?1 AND record_id=?2) ORDER BY m.position, "
      "m.kind, m.record_id)",
      kind, ref.id);
  if (!group) return std::unexpected(group.error());
  hash.update(*group);

  // The scopes go in without their names, so this order is part of the stream. A record pinned
  // just in favorites, at 3, feeds null, 3, null.
  for (const char* scope : {"history", "favorites", "archive"}) {
    auto pin = storage::pin_table_for_kind(kind, scope);
    if (!pin) return std::unexpected(pin.error());
    auto position = conn.query_row("SELECT position FROM " + pin->pin_table + " WHERE " + key + "=(SELECT " + key +
                                       " FROM " + table + " WHERE id=?1)",
                                   [](const storage::Row& r) { return r.get_i64(0); }, ref.id);
    if (!position) return std::unexpected(position.error());
    hash.update(*position ? std::to_string(**position) : std::string("null"));
  }
  out.proof = to_hex(hash.finish());
  return out;
}

}  // namespace tessmark::content_archive
