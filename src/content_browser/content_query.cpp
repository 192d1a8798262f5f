// The content query: its JSON form, validation, fingerprint, cursor, and the content-unit SQL.
#include "commands/commands.h"
#include "content_browser/content_browser.h"
#include "records/record_lists.h"
#include "records/records.h"
#include "storage/storage.h"
#include "storage/storage_sql.h"
#include "support/hash.h"
#include "support/json.h"
#include "support/text.h"

namespace tessmark::content_browser {
namespace {

using pinned_record_page::json_i64;
using storage::StorageError;

// A field's position here is the index that read_field switches on, and also its place in the
// array form of a query. Both callers rely on there being twelve entries, so a new field needs a
// new case and new bounds in content_query_deserialize.
constexpr const char* kFields[] = {"month", "startTimestamp", "endTimestamp", "kind",          "scope",  "search",
                                   "tagIds", "groupsOnly",    "ungroupedOnly", "onlyFavorites", "cursor", "limit"};

std::string type_error(const Json& v, const char* expected) {
  return "invalid type: " + commands::json_type_name(v) + ", expected " + expected;
}

// Reads field `i` of the declared order into `q`; an empty text on success.
std::string read_field(ContentQuery& q, int i, const Json& v) {
  auto opt_string = [&](std::optional<std::string>& out) -> std::string {
    // Null counts as not given: the optional keeps its current value and no error is raised.
    if (v.is_null()) return {};
    if (!v.is_string()) return type_error(v, "a string");
    out = v.get<std::string>();
    return {};
  };
  auto opt_i64 = [&](std::optional<std::int64_t>& out) -> std::string {
    if (v.is_null()) return {};
    auto n = json_i64(v);
    // A number that json_i64 refuses is reported as a bad value, anything else as a bad type.
    if (!n) return v.is_number() ? "invalid value: " + v.dump() + ", expected i64" : type_error(v, "i64");
    out = *n;
    return {};
  };
  auto boolean = [&](bool& out) -> std::string {
    if (!v.is_boolean()) return type_error(v, "a boolean");
    out = v.get<bool>();
    return {};
  };
  switch (i) {
    case 0: return opt_string(q.month);
    case 1: return opt_i64(q.start_timestamp);
    case 2: return opt_i64(q.end_timestamp);
    case 3: {
      if (v.is_null()) return {};
      if (!v.is_string()) return type_error(v, "a record kind");
      auto k = storage::record_kind_from_text(v.get<std::string>());
      if (!k) return "unknown variant `" + v.get<std::string>() + "`, expected one of `ocr`, `paste`, `path_ref`";
      q.kind = *k;
      return {};
    }
    case 4:
      if (!v.is_string()) return type_error(v, "a string");
      // Any text is accepted here; validation_fails later limits the scope to its four known
      // names.
      q.scope = v.get<std::string>();
      return {};
    case 5:
      if (!v.is_string()) return type_error(v, "a string");
      q.search = v.get<std::string>();
      return {};
    case 6:
      if (!v.is_array()) return type_error(v, "a sequence");
      q.tag_ids.clear();
      for (const auto& t : v) {
        if (!t.is_string()) return type_error(t, "a string");
        q.tag_ids.push_back(t.get<std::string>());
      }
      return {};
    case 7: return boolean(q.groups_only);
    case 8: return boolean(q.ungrouped_only);
    case 9: return boolean(q.only_favorites);
    case 10: return opt_string(q.cursor);
    case 11:
      // Negative and fractional numbers fail here as bad values. The upper bound is that of u32,
      // not the page limit: 5000 decodes without error and is refused afterwards by
      // validation_fails.
      if (!v.is_number_unsigned() && !(v.is_number_integer() && v.get<std::int64_t>() >= 0)) {
        return v.is_number() ? "invalid value: " + v.dump() + ", expected u32" : type_error(v, "u32");
      }
      if (v.get<std::uint64_t>() > 0xFFFFFFFFull) return "invalid value: " + v.dump() + ", expected u32";
      q.limit = v.get<std::uint64_t>();
      return {};
  }
  return {};
}

// The limit must lie in 1 to 1000, and the search text is measured in bytes, not characters.
// Asking for groups only and ungrouped only together is refused, since no unit could satisfy both.
bool validation_fails(const ContentQuery& q) {
  return (q.scope != "history" && q.scope != "archive" && q.scope != "all" && q.scope != "favorites") || q.limit == 0 ||
         q.limit > 1000 || q.search.size() > 4096 || q.tag_ids.size() > 64 || (q.groups_only && q.ungrouped_only);
}

}  // namespace

Json record_ref_to_json(const RecordRef& ref) {
  Json j = Json::object();
  j["kind"] = std::string(storage::record_kind_text(ref.kind));
  j["id"] = ref.id;
  return j;
}

// Accepts both the pair [kind, id] and an object with those two keys. An array must have exactly
// two elements, while further keys in an object are ignored. The id may be empty here;
// group_member_check refuses blank ids for group changes.
std::expected<RecordRef, std::string> record_ref_from_json(const Json& value) {
  const Json* kind = nullptr;
  const Json* id = nullptr;
  if (value.is_array()) {
    if (value.size() != 2) return std::unexpected("invalid length " + std::to_string(value.size()) + ", expected 2");
    kind = &value[0];
    id = &value[1];
  } else if (value.is_object()) {
    auto k = value.find("kind");
    auto i = value.find("id");
    if (k == value.end()) return std::unexpected(std::string("missing field `kind`"));
    if (i == value.end()) return std::unexpected(std::string("missing field `id`"));
    kind = &*k;
    id = &*i;
  } else {
    return std::unexpected(type_error(value, "struct RecordRef"));
  }
  if (!kind->is_string()) return std::unexpected(type_error(*kind, "a record kind"));
  auto k = storage::record_kind_from_text(kind->get<std::string>());
  if (!k)
    return std::unexpected("unknown variant `" + kind->get<std::string>() + "`, expected one of `ocr`, `paste`, `path_ref`");
  if (!id->is_string()) return std::unexpected(type_error(*id, "a string"));
  return RecordRef{*k, id->get<std::string>()};
}

std::expected<ContentQuery, std::string> content_query_deserialize(const Json& value) {
  ContentQuery q;
  if (value.is_array()) {
    if (value.size() > 12) return std::unexpected("invalid length " + std::to_string(value.size()) + ", expected fewer elements in array");
    // Elements are matched by position, so a shorter array leaves the remaining fields at their
    // defaults: ["2024-01"] sets just the month, and [] gives the default query.
    for (std::size_t i = 0; i < value.size(); ++i) {
      if (auto e = read_field(q, static_cast<int>(i), value[i]); !e.empty()) return std::unexpected(e);
    }
    return q;
  }
  if (!value.is_object()) return std::unexpected(type_error(value, "struct ContentQuery"));
  // Walking kFields instead of the object's own keys makes the first reported error follow the
  // declared order, and lets unknown keys pass unnoticed.
  for (int i = 0; i < 12; ++i) {
    auto it = value.find(kFields[i]);
    if (it == value.end()) continue;
    if (auto e = read_field(q, i, *it); !e.empty()) return std::unexpected(e);
  }
  return q;
}

// Identifies the filters of a query, so that a cursor can be tied to them. Tag ids enter in the
// order given: the same tags in another order count as a different query.
std::string content_query_fingerprint(const ContentQuery& q) {
  Json j = Json::object();
  j["month"] = q.month ? Json(*q.month) : Json(nullptr);
  j["startTimestamp"] = q.start_timestamp ? Json(*q.start_timestamp) : Json(nullptr);
  j["endTimestamp"] = q.end_timestamp ? Json(*q.end_timestamp) : Json(nullptr);
  j["kind"] = q.kind ? Json(std::string(storage::record_kind_text(*q.kind))) : Json(nullptr);
  j["scope"] = q.scope;
  j["search"] = q.search;
  j["tagIds"] = q.tag_ids;
  j["groupsOnly"] = q.groups_only;
  j["ungroupedOnly"] = q.ungrouped_only;
  j["onlyFavorites"] = q.only_favorites;
  // The cursor and the limit are set to constants, so the pages of one query share a fingerprint,
  // and a caller may change the page size between pages without losing its place.
  j["cursor"] = nullptr;
  j["limit"] = 50;
  // The prefix is part of the text compared by decode_cursor, so changing it makes cursors handed
  // out before the change invalid.
  return "groups-v2:" + sha256_hex(json_compact(j));
}

// The key names must match the list that decode_cursor reads, and the query member carries the
// fingerprint, not the search text.
std::string content_cursor_encode(const ContentCursor& c) {
  Json j = Json::object();
  j["query"] = c.query;
  j["time"] = c.time;
  j["key"] = c.key;
  j["pin"] = c.pin;
  j["restoration"] = c.restoration;
  return base64url_encode(json_compact(j));
}

// content_query_run calls this before anything else, so the limits are enforced even for queries
// whose page is then read without this statement.
StorageResult<SqlStatement> content_unit_sql(const ContentQuery& q) {
  if (validation_fails(q)) return std::unexpected(StorageError::invalid_data("content_query_invalid"));
  return records::content_unit_statement(q);
}

}  // namespace tessmark::content_browser
