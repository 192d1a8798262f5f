// Request decoding for the diagnostics commands (see request_decode.h).
#include "capture_diagnostics/request_decode.h"

#include <limits>

namespace tessmark::capture_diagnostics {

// Turns command requests into checked values and returns failures as text. request_as_object
// brings a request given as an object or as a positional array into object form, after which the
// field readers pick out values by key. json_kind_text words the offending value for their
// messages, and invalid_args wraps a message with its key and command.
std::string json_kind_text(const Json& v) {
  if (v.is_null()) return "null";
  if (v.is_boolean()) return std::string("boolean `") + (v.get<bool>() ? "true" : "false") + "`";
  // Unsigned is asked first because the integer test also accepts unsigned values, and 2^63 or
  // more cannot be read as int64_t.
  if (v.is_number_unsigned()) return "integer `" + std::to_string(v.get<std::uint64_t>()) + "`";
  if (v.is_number_integer()) return "integer `" + std::to_string(v.get<std::int64_t>()) + "`";
  if (v.is_number_float()) return "floating point `" + json_compact(v) + "`";
  if (v.is_string()) return "string " + json_compact(v);
  if (v.is_array()) return "sequence";
  return "map";
}

std::string invalid_args(std::string_view key, std::string_view command, std::string_view message) {
  return "invalid args `" + std::string(key) + "` for command `" + std::string(command) + "`: " + std::string(message);
}

std::optional<std::uint64_t> json_unsigned(const Json& v, std::uint64_t max) {
  if (v.is_number_unsigned()) {
    auto n = v.get<std::uint64_t>();
    if (n <= max) return n;
    return std::nullopt;
  }
  if (v.is_number_integer()) {
    auto n = v.get<std::int64_t>();
    // The sign is tested before the cast, since -1 would become 2^64-1 and pass the largest max.
    if (n >= 0 && static_cast<std::uint64_t>(n) <= max) return static_cast<std::uint64_t>(n);
  }
  return std::nullopt;
}

std::optional<std::int64_t> json_signed(const Json& v, std::int64_t min, std::int64_t max) {
  if (v.is_number_unsigned()) {
    auto n = v.get<std::uint64_t>();
    // Compared while still unsigned: 2^63 and above have no int64_t form, so they are refused
    // before the cast.
    if (n <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      auto s = static_cast<std::int64_t>(n);
      if (s >= min && s <= max) return s;
    }
    return std::nullopt;
  }
  if (v.is_number_integer()) {
    auto n = v.get<std::int64_t>();
    if (n >= min && n <= max) return n;
  }
  return std::nullopt;
}

// The first min_elements entries of fields are the required ones, so the order of fields matters
// and min_elements must not exceed its size.
std::expected<Json, std::string> request_as_object(const Json& value, const std::vector<std::string_view>& fields,
                                                   std::size_t min_elements, std::string_view type_name) {
  auto expected_list = [&] {
    std::string s;
    for (std::size_t i = 0; i < fields.size(); ++i) s += (i ? ", `" : "`") + std::string(fields[i]) + "`";
    return s;
  };
  if (value.is_object()) {
    for (const auto& [key, v] : value.items()) {
      bool known = false;
      for (auto f : fields) known = known || f == key;
      if (!known) return std::unexpected("unknown field `" + key + "`, expected one of " + expected_list());
    }
    // Presence is enough here; a null value counts as present, and its type is left to the field
    // readers.
    for (std::size_t i = 0; i < min_elements; ++i)
      if (!value.contains(std::string(fields[i]))) return std::unexpected("missing field `" + std::string(fields[i]) + "`");
    return value;
  }
  if (value.is_array()) {
    if (value.size() < min_elements || value.size() > fields.size())
      return std::unexpected("invalid length " + std::to_string(value.size()) + ", expected struct " +
                             std::string(type_name) + " with " + std::to_string(fields.size()) + " elements");
    Json obj = Json::object();
    // Values are named by position: [1, 2] with fields a, b and c becomes {"a":1,"b":2}, and c
    // stays absent.
    for (std::size_t i = 0; i < value.size(); ++i) obj[std::string(fields[i])] = value[i];
    return obj;
  }
  return std::unexpected("invalid type: " + json_kind_text(value) + ", expected struct " + std::string(type_name));
}

std::expected<std::string, std::string> field_string(const Json& object, std::string_view key) {
  auto it = object.find(std::string(key));
  if (it == object.end()) return std::unexpected("missing field `" + std::string(key) + "`");
  if (!it->is_string()) return std::unexpected("invalid type: " + json_kind_text(*it) + ", expected a string");
  return it->get<std::string>();
}

std::expected<std::optional<std::string>, std::string> field_optional_string(const Json& object, std::string_view key) {
  auto it = object.find(std::string(key));
  // Null and absent both mean no value, whereas field_string refuses null as a wrong type.
  if (it == object.end() || it->is_null()) return std::optional<std::string>();
  if (!it->is_string()) return std::unexpected("invalid type: " + json_kind_text(*it) + ", expected a string");
  return std::optional<std::string>(it->get<std::string>());
}

std::expected<std::uint64_t, std::string> field_u64(const Json& object, std::string_view key) {
  auto it = object.find(std::string(key));
  if (it == object.end()) return std::unexpected("missing field `" + std::string(key) + "`");
  // Negative integers are singled out for their own wording: -3 gives "invalid value: integer
  // `-3`, expected u64", while a string or 1.5 falls through to "invalid type".
  if (it->is_number_integer() && !it->is_number_unsigned() && it->get<std::int64_t>() < 0)
    return std::unexpected("invalid value: " + json_kind_text(*it) + ", expected u64");
  auto n = json_unsigned(*it, std::numeric_limits<std::uint64_t>::max());
  if (!n) return std::unexpected("invalid type: " + json_kind_text(*it) + ", expected u64");
  return *n;
}

}  // namespace tessmark::capture_diagnostics
