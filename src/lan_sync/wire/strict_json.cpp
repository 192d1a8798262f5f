// Typed reading of strict JSON values and the bounded writer of the LAN messages.
#include "lan_sync/wire/strict_json.h"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <new>

#include "support/text.h"

namespace tessmark::lan_sync {
namespace {

// Takes typed values out of a parsed JSON tree and writes JSON text under a byte budget. On
// reading, record_fields lines up a record's members with a key table, and the json_take functions
// convert them or fail with a sentence that names the member. The fields are pointers into the
// tree, so the tree must outlive them. On writing, output ends in BoundedJsonWriter::write, which
// refuses what exceeds the budget. A false result leaves the earlier bytes in place, so callers
// must pass it up and give up the document.
std::string type_name(const JsonValue& v) {
  switch (v.type) {
    case JsonValue::Type::kNull: return "null";
    case JsonValue::Type::kBool: return "a boolean";
    case JsonValue::Type::kNumber: return "a number";
    case JsonValue::Type::kString: return "a string";
    case JsonValue::Type::kArray: return "an array";
    case JsonValue::Type::kObject: return "an object";
  }
  return "a value";
}

std::unexpected<LanError> wrong_type(const JsonValue& v, std::string_view name, std::string_view expected) {
  return lan_fail_described("invalid type for \"" + std::string(name) + "\": " + type_name(v) + ", expected " +
                            std::string(expected));
}

}  // namespace

LanResult<std::string> json_take_string(const JsonValue& v, std::string_view name) {
  if (v.type != JsonValue::Type::kString) return wrong_type(v, name, "a string");
  return v.text;
}

LanResult<bool> json_take_bool(const JsonValue& v, std::string_view name) {
  if (v.type != JsonValue::Type::kBool) return wrong_type(v, name, "a boolean");
  return v.boolean;
}

LanResult<std::uint64_t> json_take_u64(const JsonValue& v, std::string_view name) {
  if (v.type != JsonValue::Type::kNumber || !v.is_integer) return wrong_type(v, name, "an integer");
  // Has to come before the sign test below, which would refuse "-0" along with true negatives such
  // as "-5".
  if (v.is_negative && v.magnitude_fits && v.magnitude == 0) return 0;  // "-0"
  if (v.is_negative || !v.magnitude_fits)
    return lan_fail_described("integer out of range for \"" + std::string(name) + "\"");
  return v.magnitude;
}

LanResult<std::uint32_t> json_take_u32(const JsonValue& v, std::string_view name) {
  auto value = json_take_u64(v, name);
  if (!value) return std::unexpected(value.error());
  // 4294967295 is the largest value that passes; 4294967296 is reported as out of range rather
  // than cut to 0.
  if (*value > UINT32_MAX) return lan_fail_described("integer out of range for \"" + std::string(name) + "\"");
  return static_cast<std::uint32_t>(*value);
}

LanResult<std::int64_t> json_take_i64(const JsonValue& v, std::string_view name) {
  if (v.type != JsonValue::Type::kNumber || !v.is_integer) return wrong_type(v, name, "an integer");
  if (!v.magnitude_fits) return lan_fail_described("integer out of range for \"" + std::string(name) + "\"");
  if (v.is_negative) {
    // The negative side reaches one further than the positive: a magnitude of 9223372036854775808
    // is allowed here and refused below.
    if (v.magnitude > static_cast<std::uint64_t>(INT64_MAX) + 1)
      return lan_fail_described("integer out of range for \"" + std::string(name) + "\"");
    // Subtracting while still unsigned avoids signed overflow. For a magnitude of 5 it gives 2^64
    // - 5, which converts to -5, and the largest allowed magnitude becomes INT64_MIN.
    return static_cast<std::int64_t>(0 - v.magnitude);
  }
  if (v.magnitude > static_cast<std::uint64_t>(INT64_MAX))
    return lan_fail_described("integer out of range for \"" + std::string(name) + "\"");
  return static_cast<std::int64_t>(v.magnitude);
}

LanResult<std::vector<std::string>> json_take_string_list(const JsonValue& v, std::string_view name) {
  if (v.type != JsonValue::Type::kArray) return wrong_type(v, name, "an array of strings");
  std::vector<std::string> out;
  out.reserve(v.items.size());
  for (const auto& item : v.items) {
    // One element of another type, null included, fails the whole list.
    if (item.type != JsonValue::Type::kString) return wrong_type(item, name, "a string element");
    out.push_back(item.text);
  }
  return out;
}

namespace {
// Accepts a record in two shapes: an array, matched by position, or an object, matched by name in
// any order. Keys without a value keep a null pointer, and it is left to the caller to decide
// whether that is an error.
LanResult<RecordFields> record_fields(const JsonValue& v, std::string_view record,
                                      std::span<const std::string_view> keys, std::size_t min_elements,
                                      std::string_view skip, std::size_t offset) {
  RecordFields fields;
  fields.at.assign(keys.size(), nullptr);
  if (v.type == JsonValue::Type::kArray) {
    // The offset is 1 when a tag takes the first element. An empty array then wraps to the largest
    // size_t, which the next test refuses as too long.
    std::size_t n = v.items.size() - offset;
    // With five keys and a minimum of 2, arrays of two to five elements pass. The object form
    // below does not look at min_elements.
    if (n > keys.size() || n < min_elements)
      return lan_fail_described("invalid length " + std::to_string(n) + " for " + std::string(record) +
                      " with " + std::to_string(keys.size()) + " fields");
    for (std::size_t i = 0; i < n; ++i) fields.at[i] = &v.items[i + offset];
    return fields;
  }
  if (v.type != JsonValue::Type::kObject)
    return wrong_type(v, record, "the record " + std::string(record));
  for (const auto& [name, value] : v.members) {
    // The tag is not in the key table, so without this it would be refused as an unknown member.
    if (!skip.empty() && name == skip) continue;
    std::size_t index = keys.size();
    for (std::size_t i = 0; i < keys.size(); ++i) {
      if (keys[i].size() == name.size() && keys[i] == name) {
        index = i;
        break;
      }
    }
    if (index == keys.size()) {
      std::string expected;
      for (auto k : keys) expected += (expected.empty() ? "" : ", ") + std::string(k);
      return lan_fail_described("unknown member \"" + name + "\" in " + std::string(record) +
                      ", expected one of: " + expected);
    }
    // The pointer is set even when the value is null, so a name given twice is caught although its
    // first value was null.
    if (fields.at[index] != nullptr)
      return lan_fail_described("duplicate member \"" + name + "\" in " + std::string(record));
    fields.at[index] = &value;
  }
  return fields;
}
}  // namespace

LanResult<RecordFields> json_record_fields(const JsonValue& v, std::string_view record,
                                           std::span<const std::string_view> keys,
                                           std::size_t min_elements) {
  return record_fields(v, record, keys, min_elements, {}, 0);
}

// The tag is element 0 of the array form or the member tag_name of the object form. It is stepped
// over without being checked and does not count towards min_elements.
LanResult<RecordFields> json_tagged_fields(const JsonValue& v, std::string_view record,
                                           std::span<const std::string_view> keys,
                                           std::size_t min_elements, std::string_view tag_name) {
  return record_fields(v, record, keys, min_elements, tag_name, v.type == JsonValue::Type::kArray ? 1 : 0);
}

// Once this succeeds the pointer may be dereferenced. It refuses null as well as absence, so it
// suits only members for which null has no meaning.
LanStatus json_require(const JsonValue* v, std::string_view name) {
  if (v == nullptr) return lan_fail_described("missing member \"" + std::string(name) + "\"");
  if (v->is_null()) return lan_fail_described("null for required member \"" + std::string(name) + "\"");
  return {};
}

namespace {
// Absent and null both give an empty optional, but a present value must still have the right type:
// a string where a number belongs is an error, not an empty result.
template <class T, class F>
LanResult<std::optional<T>> take_optional(const JsonValue* v, std::string_view name, F take) {
  if (json_absent_or_null(v)) return std::optional<T>{};
  auto value = take(*v, name);
  if (!value) return std::unexpected(value.error());
  return std::optional<T>(std::move(*value));
}
}  // namespace

LanResult<std::optional<std::string>> json_take_opt_string(const JsonValue* v, std::string_view name) {
  return take_optional<std::string>(v, name, json_take_string);
}
LanResult<std::optional<LanError>> json_take_opt_lan_error(const JsonValue* v, std::string_view name) {
  std::optional<std::string> text;
  LAN_TRY_ASSIGN(text, json_take_opt_string(v, name));
  if (!text) return std::optional<LanError>();
  return std::optional<LanError>(LanError::parse(*text));
}
LanResult<std::optional<std::uint64_t>> json_take_opt_u64(const JsonValue* v, std::string_view name) {
  return take_optional<std::uint64_t>(v, name, json_take_u64);
}
LanResult<std::optional<std::uint32_t>> json_take_opt_u32(const JsonValue* v, std::string_view name) {
  return take_optional<std::uint32_t>(v, name, json_take_u32);
}
LanResult<std::optional<std::int64_t>> json_take_opt_i64(const JsonValue* v, std::string_view name) {
  return take_optional<std::int64_t>(v, name, json_take_i64);
}
LanResult<std::optional<bool>> json_take_opt_bool(const JsonValue* v, std::string_view name) {
  return take_optional<bool>(v, name, json_take_bool);
}

LanResult<bool> json_take_defaulted_bool(const JsonValue* v, std::string_view name, bool fallback) {
  // Only absence gets the fallback. Unlike take_optional, this sends null on to json_take_bool,
  // where it fails.
  if (v == nullptr) return fallback;
  return json_take_bool(*v, name);
}

// ---------------------------------------------------------------- writing

LanResult<std::size_t> BoundedJsonWriter::write(std::string_view bytes) {
  std::uint64_t need = static_cast<std::uint64_t>(buffer_.size()) + bytes.size();
  // Tested before anything is appended, so a refused piece leaves the buffer as it was.
  if (need > budget_) {
    // Marks a budget refusal. The allocation failure below returns the same code but leaves this
    // flag alone.
    exceeded_ = true;
    return lan_fail(LanFailure::kMessageTooLarge);
  }
  if (need > buffer_.capacity()) {
    std::uint64_t doubled = 2 * std::max<std::uint64_t>(buffer_.capacity(), 4096);
    // Doubles the room, but not beyond the budget. With a budget of 10000, a first write of 100
    // bytes reserves 8192; when 9000 are needed, doubling would give 16384 and the budget holds it
    // at 10000.
    std::uint64_t capacity = std::max(need, std::min(budget_, doubled));
    try {
      // Reserving first puts the allocation inside the try, so the insert below finds room and
      // does not allocate.
      buffer_.reserve(static_cast<std::size_t>(capacity));
    } catch (const std::exception&) {
      return lan_fail(LanFailure::kMessageTooLarge);
    }
  }
  buffer_.insert(buffer_.end(), bytes.begin(), bytes.end());
  return bytes.size();
}

bool BoundedJsonWriter::string(std::string_view value) {
  static constexpr char kHex[] = "0123456789abcdef";
  if (!raw("\"")) return false;
  // Start of the stretch not yet written. Plain bytes are copied in whole stretches and only
  // broken at an escape: for a"b it writes a, then the escaped quote, then b.
  std::size_t run = 0;
  for (std::size_t i = 0; i < value.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(value[i]);
    // Bytes from 0x80 up count as plain, so UTF-8 text goes through unchanged and is not checked
    // here.
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    if (!raw(value.substr(run, i - run))) return false;
    run = i + 1;
    char esc[7] = {'\\', 0, 0, 0, 0, 0, 0};
    std::size_t n = 2;
    switch (c) {
      case '"': esc[1] = '"'; break;
      case '\\': esc[1] = '\\'; break;
      case '\b': esc[1] = 'b'; break;
      case '\t': esc[1] = 't'; break;
      case '\n': esc[1] = 'n'; break;
      case '\f': esc[1] = 'f'; break;
      case '\r': esc[1] = 'r'; break;
      default:
        esc[1] = 'u'; esc[2] = '0'; esc[3] = '0';
        esc[4] = kHex[c >> 4]; esc[5] = kHex[c & 0xF];
        n = 6;
    }
    if (!raw(std::string_view(esc, n))) return false;
  }
  return raw(value.substr(run)) && raw("\"");
}

bool BoundedJsonWriter::uint(std::uint64_t value) {
  // Twenty characters hold the longest 64-bit value, signed or not, so to_chars cannot run out of
  // room here or in sint.
  char digits[24];
  auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
  return raw(std::string_view(digits, static_cast<std::size_t>(end - digits)));
}

bool BoundedJsonWriter::sint(std::int64_t value) {
  char digits[24];
  auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
  return raw(std::string_view(digits, static_cast<std::size_t>(end - digits)));
}

bool BoundedJsonWriter::string_array(std::span<const std::string> values) {
  if (!raw("[")) return false;
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (i && !raw(",")) return false;
    if (!string(values[i])) return false;
  }
  return raw("]");
}

// Calls itself for nested arrays and objects, so the stack depth follows the nesting of the value.
// Going through the writer's own functions keeps the budget in force at every level, which dumping
// the whole tree first would not.
bool BoundedJsonWriter::json(const Json& value) {
  switch (value.type()) {
    case Json::value_t::null: return null();
    case Json::value_t::boolean: return boolean(value.get<bool>());
    case Json::value_t::number_integer: return sint(value.get<std::int64_t>());
    case Json::value_t::number_unsigned: return uint(value.get<std::uint64_t>());
    // dump picks the digits for a float and writes null for NaN or infinity, which JSON cannot
    // express.
    case Json::value_t::number_float: return raw(value.dump());
    case Json::value_t::string: return string(value.get_ref<const std::string&>());
    case Json::value_t::array: {
      if (!raw("[")) return false;
      bool first = true;
      for (const auto& item : value) {
        if (!first && !raw(",")) return false;
        first = false;
        if (!json(item)) return false;
      }
      return raw("]");
    }
    case Json::value_t::object: {
      if (!raw("{")) return false;
      bool first = true;
      for (const auto& [name, item] : value.items()) {
        if (!first && !raw(",")) return false;
        first = false;
        if (!string(name) || !raw(":") || !json(item)) return false;
      }
      return raw("}");
    }
    default: return null();  // binary and discarded values never occur in documents
  }
}

// Writes the comma, name and colon; the caller must add exactly one value before asking for the
// next key. After a failure ok_ stays false, so later calls write nothing more.
bool JsonObjectWriter::key(std::string_view name) {
  if (!ok_) return false;
  if (!first_ && !w_.raw(",")) return ok_ = false;
  // Cleared before the name is written, so that the next member is preceded by a comma.
  first_ = false;
  if (!w_.string(name) || !w_.raw(":")) return ok_ = false;
  return true;
}

}  // namespace tessmark::lan_sync
