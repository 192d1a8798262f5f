// The archive form of a path reference: strict JSON reading (object or positional) and writing.
#include "archive_retention/archive_retention.h"
#include "commands/commands.h"
#include "records/record_archive.h"
#include "records/record_lists.h"
#include "storage/storage.h"
#include "support/json.h"
#include "support/text.h"

namespace tessmark::archive_retention {
namespace {

using storage::RecordKind;
using Read = std::expected<void, std::string>;

// Converts archived path references between JSON and PathRefArchiveDto. Reading is driven by the
// table in fields(): its keys serve the object form, its order serves the positional form, and
// each entry calls one of the small typed readers. Those readers convert nothing between JSON
// types; a mismatch becomes an error text that travels up unchanged and ends the read. Writing is
// done by hand in path_ref_archive_to_json, so a change to a field has to be made in both places.
std::unexpected<std::string> type_error(const Json& v, std::string_view expected) {
  return std::unexpected("invalid type: " + commands::json_type_name(v) + ", expected " + std::string(expected));
}

Read read_text(const Json& v, std::string& out) {
  if (!v.is_string()) return type_error(v, "a string");
  out = v.get<std::string>();
  return {};
}
// Null clears the value and counts as success. Any other value goes through a temporary, so `out`
// stays untouched when the text reader fails.
Read read_opt_text(const Json& v, std::optional<std::string>& out) {
  if (v.is_null()) return out.reset(), Read{};
  std::string s;
  if (auto r = read_text(v, s); !r) return r;
  out = std::move(s);
  return {};
}
Read read_bool(const Json& v, bool& out) {
  if (!v.is_boolean()) return type_error(v, "a boolean");
  out = v.get<bool>();
  return {};
}
// The unsigned test comes first because the JSON library also reports unsigned numbers as
// integers, and parsed non-negative numbers are held unsigned. Reading 9223372036854775808
// directly as signed would wrap to a negative value; here it is refused. Fractional numbers, even
// 1.0, end in the type error.
Read read_i64(const Json& v, std::int64_t& out) {
  if (v.is_number_unsigned()) {
    const auto u = v.get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(INT64_MAX))
      return std::unexpected("invalid value: integer `" + std::to_string(u) + "`, expected i64");
    out = static_cast<std::int64_t>(u);
    return {};
  }
  if (v.is_number_integer()) return out = v.get<std::int64_t>(), Read{};
  return type_error(v, "i64");
}
Read read_opt_i64(const Json& v, std::optional<std::int64_t>& out) {
  if (v.is_null()) return out.reset(), Read{};
  std::int64_t n = 0;
  if (auto r = read_i64(v, n); !r) return r;
  out = n;
  return {};
}
// An integer that is not held as unsigned, such as a parsed -5, is refused as a bad value, whereas
// text or a fraction is refused as a bad type.
Read read_u64(const Json& v, std::uint64_t& out) {
  if (v.is_number_unsigned()) return out = v.get<std::uint64_t>(), Read{};
  if (v.is_number_integer())
    return std::unexpected("invalid value: integer `" + std::to_string(v.get<std::int64_t>()) + "`, expected u64");
  return type_error(v, "u64");
}
// Old contents are dropped before reading. One element that is not a string fails the whole list.
Read read_tags(const Json& v, std::vector<std::string>& out) {
  if (!v.is_array()) return type_error(v, "a sequence");
  out.clear();
  for (const auto& e : v) {
    std::string s;
    if (auto r = read_text(e, s); !r) return r;
    out.push_back(std::move(s));
  }
  return {};
}

// The 18 readable fields in table order; `required` ones fail when missing.
struct Field {
  // A view on a string literal from the table, so the text outlives any use of it.
  std::string_view key;
  bool required;
  // Checks one JSON value and stores it in the matching member of the record.
  std::function<Read(const Json&, PathRefArchiveDto&)> read;
};

// The order is part of the positional format: inserting an entry in the middle shifts the meaning
// of the elements after it. The "18 elements" in the error texts is written out and has to follow
// the table's size. `required` concerns a missing key only: backup_path must be present but may be
// null, while lanSyncReceived may be left out but not be null. Keys mix camel case and underscores
// and must match exactly.
const std::vector<Field>& fields() {
  static const std::vector<Field> kFields = {
      {"restoredAt", false, [](const Json& v, PathRefArchiveDto& d) { return read_opt_i64(v, d.restored_at); }},
      {"id", true, [](const Json& v, PathRefArchiveDto& d) { return read_text(v, d.id); }},
      {"clipboardManuallySaved", false,
       [](const Json& v, PathRefArchiveDto& d) { return read_bool(v, d.clipboard_manually_saved); }},
      {"clipboardCollected", false,
       [](const Json& v, PathRefArchiveDto& d) { return read_bool(v, d.clipboard_collected); }},
      {"clipboardCollectedAt", false,
       [](const Json& v, PathRefArchiveDto& d) { return read_opt_i64(v, d.clipboard_collected_at); }},
      {"lanSyncReceived", false, [](const Json& v, PathRefArchiveDto& d) { return read_bool(v, d.lan_sync_received); }},
      {"lanTransferReceived", false,
       [](const Json& v, PathRefArchiveDto& d) { return read_bool(v, d.lan_transfer_received); }},
      {"privacyReviewPending", false,
       [](const Json& v, PathRefArchiveDto& d) { return read_bool(v, d.privacy_review_pending); }},
      {"original_path", true, [](const Json& v, PathRefArchiveDto& d) { return read_text(v, d.original_path); }},
      {"backup_path", true, [](const Json& v, PathRefArchiveDto& d) { return read_opt_text(v, d.backup_path); }},
      {"filename", true, [](const Json& v, PathRefArchiveDto& d) { return read_text(v, d.filename); }},
      {"size", true, [](const Json& v, PathRefArchiveDto& d) { return read_u64(v, d.size); }},
      {"created_at", true, [](const Json& v, PathRefArchiveDto& d) { return read_i64(v, d.created_at); }},
      {"timestamp", true, [](const Json& v, PathRefArchiveDto& d) { return read_i64(v, d.timestamp); }},
      {"exists", true, [](const Json& v, PathRefArchiveDto& d) { return read_bool(v, d.exists); }},
      {"archiveMonth", true, [](const Json& v, PathRefArchiveDto& d) { return read_text(v, d.archive_month); }},
      {"tagIds", false, [](const Json& v, PathRefArchiveDto& d) { return read_tags(v, d.tag_ids); }},
      {"favoritedAt", false, [](const Json& v, PathRefArchiveDto& d) { return read_opt_i64(v, d.favorited_at); }},
  };
  return kFields;
}

}  // namespace

// Empty optionals are treated in two ways: restoredAt, clipboardCollectedAt and searchNoteExcerpt
// are left out, while backup_path and favoritedAt are written as null.
Json path_ref_archive_to_json(const PathRefArchiveDto& d) {
  Json j = Json::object();
  if (d.restored_at) j["restoredAt"] = *d.restored_at;
  j["id"] = d.id;
  j["clipboardManuallySaved"] = d.clipboard_manually_saved;
  j["clipboardCollected"] = d.clipboard_collected;
  if (d.clipboard_collected_at) j["clipboardCollectedAt"] = *d.clipboard_collected_at;
  j["lanSyncReceived"] = d.lan_sync_received;
  j["lanTransferReceived"] = d.lan_transfer_received;
  j["privacyReviewPending"] = d.privacy_review_pending;
  j["original_path"] = d.original_path;
  // The key has to be written even without a value, because the reader fails on an object that
  // lacks backup_path.
  j["backup_path"] = d.backup_path ? Json(*d.backup_path) : Json(nullptr);
  j["filename"] = d.filename;
  j["size"] = d.size;
  j["created_at"] = d.created_at;
  j["timestamp"] = d.timestamp;
  j["exists"] = d.exists;
  j["archiveMonth"] = d.archive_month;
  j["tagIds"] = d.tag_ids;
  j["favoritedAt"] = d.favorited_at ? Json(*d.favorited_at) : Json(nullptr);
  // Output only: the field table has no such entry, so reading the object back ignores the excerpt
  // and leaves the member as initialized.
  if (d.search_note_excerpt) j["searchNoteExcerpt"] = *d.search_note_excerpt;
  return j;
}

Json path_ref_archive_list_to_json(const std::vector<PathRefArchiveDto>& records) {
  Json out = Json::array();
  for (const auto& r : records) out.push_back(path_ref_archive_to_json(r));
  return out;
}

// Fields that are left out keep the initial values of the fresh record. On failure the partly
// filled record is dropped and only the error text is returned.
std::expected<PathRefArchiveDto, std::string> deserialize_path_ref_archive_dto(const Json& value) {
  PathRefArchiveDto d;
  const auto& table = fields();
  if (value.is_object()) {
    // Records which table entries were met, since the keys of an object can come in any order.
    std::vector<bool> given(table.size(), false);
    for (auto it = value.begin(); it != value.end(); ++it) {
      for (std::size_t i = 0; i < table.size(); ++i) {
        // A key that matches no entry is passed over without an error, so objects with extra keys
        // are accepted.
        if (it.key() != table[i].key) continue;
        if (auto r = table[i].read(it.value(), d); !r) return std::unexpected(r.error());
        given[i] = true;
      }
    }
    // Runs after the values are read, so a wrongly typed value is reported before a missing key.
    // The first gap in table order is named: an empty object answers "missing field `id`".
    for (std::size_t i = 0; i < table.size(); ++i)
      if (table[i].required && !given[i]) return std::unexpected("missing field `" + std::string(table[i].key) + "`");
    return d;
  }
  if (value.is_array()) {
    const std::size_t n = value.size();
    for (std::size_t i = 0; i < table.size(); ++i) {
      // Only the tail may be missing. The last required entry, archiveMonth, is the 16th, so
      // arrays of 16 or 17 elements pass without tagIds or favoritedAt, and 15 elements fail. An
      // optional value before that point still needs its place in the array.
      if (i >= n) {
        if (table[i].required)
          return std::unexpected("invalid length " + std::to_string(n) +
                                 ", expected struct PathRefArchiveDto with 18 elements");
        continue;
      }
      if (auto r = table[i].read(value[i], d); !r) return std::unexpected(r.error());
    }
    // Tested after the known elements are read, so in an array of 19 a wrong type among the first
    // 18 is reported instead of the length.
    if (n > table.size())
      return std::unexpected("invalid length " + std::to_string(n) + ", expected struct PathRefArchiveDto with 18 elements");
    return d;
  }
  return type_error(value, "struct PathRefArchiveDto");
}

// An empty array gives an empty list. The first bad record fails the whole list, and its message
// is passed on without the record's position.
std::expected<std::vector<PathRefArchiveDto>, std::string> deserialize_path_ref_archive_list(const Json& value) {
  if (!value.is_array()) return type_error(value, "a sequence");
  std::vector<PathRefArchiveDto> out;
  for (const auto& e : value) {
    auto d = deserialize_path_ref_archive_dto(e);
    if (!d) return std::unexpected(d.error());
    out.push_back(std::move(*d));
  }
  return out;
}

}  // namespace tessmark::archive_retention
