// The transfer forms of a history record: writing in key order with empty optionals left
// out, and the strict reader of the object and positional forms.
#include <limits>

#include "records/record_lists.h"
#include "records/records.h"
#include "settings/value_readers.h"
#include "support/json.h"
#include "support/path_argument.h"
#include "support/text.h"

namespace tessmark::records {

namespace {

// ---- writing ----

template <class T>
void put_opt(Json& out, const char* key, const std::optional<T>& value) {
  // Tests presence, not truth: an optional holding 0, false or an empty string is still written,
  // and only an empty optional leaves its key out.
  if (value) out[key] = *value;
}

// ---- reading ----

using ReadError = std::string;

// Names the JSON type for error texts and, for scalars other than null, shows the value too: 5
// gives "integer `5`" and 1.5 gives "floating point `1.5`". Arrays and objects are named without
// their contents.
std::string type_name(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null: return "null";
    case Json::value_t::boolean: return std::string("boolean `") + (v.get<bool>() ? "true" : "false") + "`";
    // Wrapping the text in a Json and dumping it adds the surrounding quotes and escapes control
    // characters, so the message stays on one line.
    case Json::value_t::string: return "string " + Json(quoted_input(v.get_ref<const std::string&>())).dump();
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned: return "integer `" + v.dump() + "`";
    case Json::value_t::number_float: return "floating point `" + v.dump() + "`";
    case Json::value_t::array: return "sequence";
    case Json::value_t::object: return "map";
    default: return "value";
  }
}

// For example, the number 5 where text is wanted gives "invalid type: integer `5`, expected a
// string".
ReadError invalid_type(const Json& v, std::string_view expected) {
  return "invalid type: " + type_name(v) + ", expected " + std::string(expected);
}

std::expected<std::string, ReadError> read_string(const Json& v) {
  if (!v.is_string()) return std::unexpected(invalid_type(v, "a string"));
  return v.get<std::string>();
}
// Null reads as an empty optional, which is also what a missing key leaves behind, so the two
// cannot be told apart afterwards.
std::expected<std::optional<std::string>, ReadError> read_opt_string(const Json& v) {
  if (v.is_null()) return std::optional<std::string>();
  auto s = read_string(v);
  if (!s) return std::unexpected(s.error());
  return std::optional<std::string>(std::move(*s));
}
// A file path: one holding NUL would name another file at the system call.
std::expected<std::optional<std::string>, ReadError> read_opt_path(const Json& v) {
  auto s = read_opt_string(v);
  // The first test is for a successful read, the second for a path being there. Null skips the
  // check, and a read error falls through to the return below.
  if (s && *s)
    if (auto refusal = path_argument_refusal(**s)) return std::unexpected(*refusal);
  return s;
}
std::expected<bool, ReadError> read_bool(const Json& v) {
  if (!v.is_boolean()) return std::unexpected(invalid_type(v, "a boolean"));
  return v.get<bool>();
}
std::expected<std::int64_t, ReadError> read_i64(const Json& v) {
  // This test must come first, because the library's is_number_integer is also true for unsigned
  // values. Without it 9223372036854775808, one above the i64 maximum, would be converted to a
  // negative number instead of being refused. A float such as 1.0 matches neither branch and is a
  // type error.
  if (v.is_number_unsigned()) {
    auto u = v.get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
      return std::unexpected("invalid value: integer `" + v.dump() + "`, expected i64");
    return static_cast<std::int64_t>(u);
  }
  if (v.is_number_integer()) return v.get<std::int64_t>();
  return std::unexpected(invalid_type(v, "i64"));
}
std::expected<std::optional<std::int64_t>, ReadError> read_opt_i64(const Json& v) {
  if (v.is_null()) return std::optional<std::int64_t>();
  auto i = read_i64(v);
  if (!i) return std::unexpected(i.error());
  return std::optional<std::int64_t>(*i);
}
std::expected<std::optional<std::uint64_t>, ReadError> read_opt_u64(const Json& v) {
  if (v.is_null()) return std::optional<std::uint64_t>();
  if (v.is_number_unsigned()) return std::optional<std::uint64_t>(v.get<std::uint64_t>());
  // The parser stores negative integers as signed, so -1 arrives here and is reported as a bad
  // value, while text or a float gets the type error below.
  if (v.is_number_integer()) return std::unexpected("invalid value: integer `" + v.dump() + "`, expected u64");
  return std::unexpected(invalid_type(v, "u64"));
}
// All or nothing: a single element that is not a string, null included, fails the whole list. An
// empty array gives an empty list.
std::expected<std::vector<std::string>, ReadError> read_string_list(const Json& v) {
  if (!v.is_array()) return std::unexpected(invalid_type(v, "a sequence"));
  std::vector<std::string> out;
  for (const auto& e : v) {
    auto s = read_string(e);
    if (!s) return std::unexpected(s.error());
    out.push_back(std::move(*s));
  }
  return out;
}

// Assigns a read value to a member or returns the reader's error from the enclosing function.
#define READ_INTO(member, reader, value)           \
  do {                                             \
    auto r_ = reader(value);                       \
    if (!r_) return std::unexpected(r_.error());   \
    member = std::move(*r_);                       \
  } while (0)

// Fields of the version form, by position; returns false for an unknown position.
std::expected<bool, ReadError> read_version_field(HistoryVersionDto& v, std::size_t pos, const Json& value) {
  // The case numbers are indexes into kVersionKeys, so the two must change together. A plain
  // reader refuses null, while the opt readers take it as empty.
  switch (pos) {
    case 0: READ_INTO(v.id, read_string, value); break;
    case 1: READ_INTO(v.result, read_string, value); break;
    case 2: READ_INTO(v.prompt_name, read_opt_string, value); break;
    case 3: READ_INTO(v.prompt_text, read_opt_string, value); break;
    case 4: READ_INTO(v.timestamp, read_i64, value); break;
    case 5: READ_INTO(v.engine, read_opt_string, value); break;
    case 6: READ_INTO(v.model, read_opt_string, value); break;
    case 7: READ_INTO(v.ocr_status, read_opt_string, value); break;
    // read_form passes only positions below the key count and looks only at errors, so this false
    // does not stop a read.
    default: return false;
  }
  return true;
}

// The order here is also the element order of the positional form. Moving or inserting a key
// changes what existing arrays mean, and the case numbers in read_version_field with it.
constexpr std::string_view kVersionKeys[] = {"id", "result", "promptName", "promptText",
                                             "timestamp", "engine", "model", "ocrStatus"};
// The indexes match the cases of read_record_field, from 0 for restoredAt to 25 for tagIds.
// searchNoteExcerpt is absent, so the reader passes over that key although the writer can produce
// it.
constexpr std::string_view kRecordKeys[] = {
    "restoredAt", "id", "clipboardManuallySaved", "clipboardCollected", "clipboardCollectedAt", "lanSyncReceived",
    "lanTransferReceived", "privacyReviewPending", "timestamp", "result", "imagePath", "imageAssetFilePk",
    "hasAnnotation", "ocrStatus", "promptName", "promptText", "versions", "versionCount", "latestVersionId",
    "engine", "model", "sortKey", "rowVersion", "archiveMonth", "favoritedAt", "tagIds"};
// Indexes into kRecordKeys of the two fields a record must have; they have to be adjusted if a key
// is inserted before them.
constexpr std::size_t kRecordId = 1, kRecordTimestamp = 8;

std::expected<HistoryVersionDto, ReadError> read_version(const Json& value);

std::expected<bool, ReadError> read_record_field(HistoryRecordDto& r, std::size_t pos, const Json& value) {
  switch (pos) {
    case 0: READ_INTO(r.restored_at, read_opt_i64, value); break;
    case 1: READ_INTO(r.id, read_string, value); break;
    case 2: READ_INTO(r.clipboard_manually_saved, read_bool, value); break;
    case 3: READ_INTO(r.clipboard_collected, read_bool, value); break;
    case 4: READ_INTO(r.clipboard_collected_at, read_opt_i64, value); break;
    case 5: READ_INTO(r.lan_sync_received, read_bool, value); break;
    case 6: READ_INTO(r.lan_transfer_received, read_bool, value); break;
    case 7: READ_INTO(r.privacy_review_pending, read_bool, value); break;
    case 8: READ_INTO(r.timestamp, read_i64, value); break;
    case 9: READ_INTO(r.result, read_string, value); break;
    case 10: READ_INTO(r.image_path, read_opt_path, value); break;
    case 11: READ_INTO(r.image_asset_file_pk, read_opt_i64, value); break;
    case 12: READ_INTO(r.has_annotation, read_bool, value); break;
    case 13: READ_INTO(r.ocr_status, read_opt_string, value); break;
    case 14: READ_INTO(r.prompt_name, read_opt_string, value); break;
    case 15: READ_INTO(r.prompt_text, read_opt_string, value); break;
    // The nested list goes through the public list reader, which calls read_form again for each
    // version. A version may therefore be an object or an array whichever form the record itself
    // has.
    case 16: READ_INTO(r.versions, deserialize_history_version_dto, value); break;
    case 17: READ_INTO(r.version_count, read_opt_u64, value); break;
    case 18: READ_INTO(r.latest_version_id, read_opt_string, value); break;
    case 19: READ_INTO(r.engine, read_opt_string, value); break;
    case 20: READ_INTO(r.model, read_opt_string, value); break;
    case 21: READ_INTO(r.sort_key, read_opt_i64, value); break;
    case 22: READ_INTO(r.row_version, read_opt_i64, value); break;
    case 23: READ_INTO(r.archive_month, read_opt_string, value); break;
    case 24: READ_INTO(r.favorited_at, read_opt_i64, value); break;
    case 25: READ_INTO(r.tag_ids, read_string_list, value); break;
    default: return false;
  }
  return true;
}

// Shared walk of both forms. `keys` gives the object keys by position; `required` the
// positions that must be given, in the order their absence is reported.
template <class T, std::size_t N, class ReadField>
std::expected<T, ReadError> read_form(const Json& value, const std::string_view (&keys)[N],
                                      std::initializer_list<std::size_t> required, ReadField read_field) {
  // Value initialisation gives fields that are not supplied a defined default, such as false, 0 or
  // an empty list, unless the type sets its own.
  T out{};
  bool given[N] = {};
  if (value.is_object()) {
    for (auto it = value.begin(); it != value.end(); ++it) {
      // A key that matches no entry ends this loop without effect, so unknown keys are ignored
      // rather than refused.
      for (std::size_t pos = 0; pos < N; ++pos) {
        if (it.key() != keys[pos]) continue;
        auto r = read_field(out, pos, it.value());
        if (!r) return std::unexpected(r.error());
        given[pos] = true;
        break;
      }
    }
    // Runs after every supplied key was read, so a wrong type anywhere is reported ahead of a
    // missing field. With both id and timestamp absent from a record, id is named, as it comes
    // first in the required list.
    for (std::size_t pos : required)
      if (!given[pos]) return std::unexpected("missing field `" + std::string(keys[pos]) + "`");
    return out;
  }
  if (value.is_array()) {
    const std::size_t count = value.size();
    // Reads at most N elements; a longer array is refused below, but a bad value among the first N
    // is reported first. A shorter one leaves the remaining fields at their defaults.
    for (std::size_t pos = 0; pos < N && pos < count; ++pos) {
      auto r = read_field(out, pos, value[pos]);
      if (!r) return std::unexpected(r.error());
    }
    // The length reported is the position of the first required element that is missing. A record
    // array of 3 elements has id at 1 but no timestamp at 8, giving "invalid length 8, expected 26
    // elements in sequence". Nine elements are enough for a record.
    for (std::size_t pos : required)
      if (pos >= count)
        return std::unexpected("invalid length " + std::to_string(pos) + ", expected " + std::to_string(N) +
                               " elements in sequence");
    if (count > N)
      return std::unexpected("invalid length " + std::to_string(count) + ", expected " + std::to_string(N) +
                             " elements in sequence");
    return out;
  }
  return std::unexpected(invalid_type(value, "struct"));
}

std::expected<HistoryVersionDto, ReadError> read_version(const Json& value) {
  // Positions 0 and 4 are id and timestamp, so a positional version needs at least five elements.
  // An object may leave out result, which then stays at its default.
  return read_form<HistoryVersionDto>(value, kVersionKeys, {0, 4}, read_version_field);
}

}  // namespace

// Each key written here is one that kVersionKeys reads back, and an optional left out returns as
// empty, so a version survives the round trip.
Json history_version_to_json(const HistoryVersionDto& v) {
  Json out = Json::object();
  out["id"] = v.id;
  out["result"] = v.result;
  put_opt(out, "promptName", v.prompt_name);
  put_opt(out, "promptText", v.prompt_text);
  out["timestamp"] = v.timestamp;
  put_opt(out, "engine", v.engine);
  put_opt(out, "model", v.model);
  put_opt(out, "ocrStatus", v.ocr_status);
  return out;
}

// Plain fields are written even when false, zero or empty; only optionals can be missing. Keys
// must be spelled as in kRecordKeys, since the reader would silently ignore a different spelling.
Json history_record_to_json(const HistoryRecordDto& r) {
  Json out = Json::object();
  put_opt(out, "restoredAt", r.restored_at);
  out["id"] = r.id;
  out["clipboardManuallySaved"] = r.clipboard_manually_saved;
  out["clipboardCollected"] = r.clipboard_collected;
  put_opt(out, "clipboardCollectedAt", r.clipboard_collected_at);
  out["lanSyncReceived"] = r.lan_sync_received;
  out["lanTransferReceived"] = r.lan_transfer_received;
  out["privacyReviewPending"] = r.privacy_review_pending;
  out["timestamp"] = r.timestamp;
  out["result"] = r.result;
  put_opt(out, "imagePath", r.image_path);
  put_opt(out, "imageAssetFilePk", r.image_asset_file_pk);
  out["hasAnnotation"] = r.has_annotation;
  put_opt(out, "ocrStatus", r.ocr_status);
  put_opt(out, "promptName", r.prompt_name);
  put_opt(out, "promptText", r.prompt_text);
  // An empty version list is still written, as [], so a consumer finds the key in each record.
  Json versions = Json::array();
  for (const auto& v : r.versions) versions.push_back(history_version_to_json(v));
  out["versions"] = std::move(versions);
  put_opt(out, "versionCount", r.version_count);
  put_opt(out, "latestVersionId", r.latest_version_id);
  put_opt(out, "engine", r.engine);
  put_opt(out, "model", r.model);
  put_opt(out, "sortKey", r.sort_key);
  put_opt(out, "rowVersion", r.row_version);
  put_opt(out, "archiveMonth", r.archive_month);
  put_opt(out, "favoritedAt", r.favorited_at);
  out["tagIds"] = r.tag_ids;
  // Goes out only: the reader has no key for it and clears the member.
  put_opt(out, "searchNoteExcerpt", r.search_note_excerpt);
  return out;
}

Json history_records_to_json(const std::vector<HistoryRecordDto>& records) {
  Json out = Json::array();
  for (const auto& r : records) out.push_back(history_record_to_json(r));
  return out;
}

// Appends to the buffer without clearing it, which is what lets the array writer build on it. The
// library's dump throws on text that is not valid UTF-8, and then nothing of this record has been
// appended.
void serialize_history_record_dto(const HistoryRecordDto& record, std::string& out) {
  out += history_record_to_json(record).dump();
}

// Joins the records as text, so only one record's JSON tree exists at a time. No records gives
// "[]".
void serialize_history_record_array(const std::vector<HistoryRecordDto>& records, std::string& out) {
  out += '[';
  for (std::size_t i = 0; i < records.size(); ++i) {
    if (i) out += ',';
    serialize_history_record_dto(records[i], out);
  }
  out += ']';
}

// Reads a list of versions, not a single one, and doubles as the reader for the versions field of
// a record. The first bad version fails the list, and its error is passed on without an index.
std::expected<std::vector<HistoryVersionDto>, std::string> deserialize_history_version_dto(const Json& value) {
  if (!value.is_array()) return std::unexpected(invalid_type(value, "a sequence"));
  std::vector<HistoryVersionDto> out;
  out.reserve(value.size());
  for (const auto& e : value) {
    auto v = read_version(e);
    if (!v) return std::unexpected(v.error());
    out.push_back(std::move(*v));
  }
  return out;
}

std::expected<HistoryRecordDto, std::string> deserialize_history_record_dto(const Json& value) {
  auto r = read_form<HistoryRecordDto>(value, kRecordKeys, {kRecordId, kRecordTimestamp}, read_record_field);
  // The excerpt does not come from input: a supplied searchNoteExcerpt is ignored by the walk, and
  // this leaves the member empty in any case.
  if (r) r->search_note_excerpt.reset();
  return r;
}

// The first record that fails ends the read and the ones already converted are dropped, so a
// caller gets the full list or none of it.
std::expected<std::vector<HistoryRecordDto>, std::string> deserialize_history_record_list(const Json& value) {
  if (!value.is_array()) return std::unexpected(invalid_type(value, "a sequence"));
  std::vector<HistoryRecordDto> out;
  for (const auto& e : value) {
    auto r = deserialize_history_record_dto(e);
    if (!r) return std::unexpected(r.error());
    out.push_back(std::move(*r));
  }
  return out;
}

}  // namespace tessmark::records
