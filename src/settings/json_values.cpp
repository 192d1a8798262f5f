// Value readers and their error texts; nlohmann's exceptions stay inside this file.
#include "settings/value_readers.h"
#include "support/json.h"

#include <utf8proc.h>

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "support/text.h"

namespace tessmark::settings {
namespace {

// Decodes one UTF-8 sequence; invalid bytes come back as U+FFFD, one byte long.
char32_t next_code_point(std::string_view text, std::size_t& i) {
  utf8proc_int32_t cp = 0;
  auto n = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(text.data() + i),
                            static_cast<utf8proc_ssize_t>(text.size() - i), &cp);
  // Stepping over one byte on failure guarantees progress, so the loops in escape_debug and
  // count_code_points end on malformed text too.
  if (n <= 0) {
    ++i;
    return 0xFFFD;
  }
  i += static_cast<std::size_t>(n);
  return static_cast<char32_t>(cp);
}

void append_utf8(std::string& out, char32_t cp) {
  // Four bytes hold the longest UTF-8 sequence. No terminator is written, so the returned length
  // decides how much is appended.
  utf8proc_uint8_t buf[4];
  auto n = utf8proc_encode_char(static_cast<utf8proc_int32_t>(cp), buf);
  out.append(reinterpret_cast<const char*>(buf), static_cast<std::size_t>(n));
}

bool is_printable(char32_t cp) {
  // The ordinary space belongs to category ZS, which is rejected below, so it has to be let
  // through first. Other spaces, such as U+00A0, end up escaped.
  if (cp == U' ') return true;
  switch (utf8proc_category(static_cast<utf8proc_int32_t>(cp))) {
    case UTF8PROC_CATEGORY_CC:
    case UTF8PROC_CATEGORY_CF:
    case UTF8PROC_CATEGORY_CS:
    case UTF8PROC_CATEGORY_CO:
    case UTF8PROC_CATEGORY_CN:
    case UTF8PROC_CATEGORY_ZL:
    case UTF8PROC_CATEGORY_ZP:
    case UTF8PROC_CATEGORY_ZS: return false;
    default: return true;
  }
}

bool is_grapheme_extend(char32_t cp) {
  const utf8proc_property_t* p = utf8proc_get_property(static_cast<utf8proc_int32_t>(cp));
  return p && p->boundclass == UTF8PROC_BOUNDCLASS_EXTEND;
}

std::string escape_debug(std::string_view text) {
  std::string out;
  std::size_t i = 0;
  while (i < text.size()) {
    char32_t cp = next_code_point(text, i);
    switch (cp) {
      case U'"': out += "\\\""; continue;
      case U'\\': out += "\\\\"; continue;
      case U'\n': out += "\\n"; continue;
      case U'\r': out += "\\r"; continue;
      case U'\t': out += "\\t"; continue;
      case U'\0': out += "\\0"; continue;
      default: break;
    }
    if (!is_printable(cp) || is_grapheme_extend(cp)) {
      char buf[16];
      std::snprintf(buf, sizeof buf, "\\u{%x}", static_cast<unsigned>(cp));
      out += buf;
    } else {
      append_utf8(out, cp);
    }
  }
  return out;
}

// The wording depends on the count: a alone gives `a`, two names give `a` or `b`, and three give
// one of `a`, `b`, `c`.
std::string member_list_text(std::span<const std::string_view> members) {
  auto quoted = [](std::string_view m) { return "`" + std::string(m) + "`"; };
  if (members.empty()) return "no variants";
  if (members.size() == 1) return quoted(members[0]);
  if (members.size() == 2) return quoted(members[0]) + " or " + quoted(members[1]);
  std::string out = "one of ";
  for (std::size_t i = 0; i < members.size(); ++i) {
    if (i) out += ", ";
    out += quoted(members[i]);
  }
  return out;
}

std::pair<std::size_t, std::size_t> line_and_column(std::string_view text, std::size_t offset) {
  if (offset > text.size()) offset = text.size();
  std::size_t line = 1, line_start = 0;
  for (std::size_t i = 0; i < offset; ++i) {
    if (text[i] == '\n') {
      ++line;
      line_start = i + 1;
    }
  }
  return {line, offset - line_start + 1};
}


std::expected<Json, JsonSyntaxError> parse_with(std::string_view text, const Json::parser_callback_t& callback) {
  // Nesting is checked before the parser runs, so input that is too deep is reported as an error
  // with its position and never reaches Json::parse.
  if (auto deep = json_first_too_deep(text)) {
    auto [line, column] = line_and_column(text, *deep);
    return std::unexpected(JsonSyntaxError{line, column, "recursion limit exceeded"});
  }
  try {
    return Json::parse(text.begin(), text.end(), callback);
  } catch (const nlohmann::json::parse_error& e) {
    // e.byte counts from 1 and points at the last character read.
    std::size_t offset = e.byte > 0 ? e.byte - 1 : 0;
    auto [line, column] = line_and_column(text, offset);
    std::string what = e.what();
    // The library's text puts the position before the reason; the part up to the ": " after
    // "column" is dropped because line and column are returned separately. If "column" is absent,
    // both searches give npos and the whole text is kept.
    auto pos = what.find(": ", what.find("column"));
    return std::unexpected(JsonSyntaxError{line, column, pos == std::string::npos ? what : what.substr(pos + 2)});
  } catch (const nlohmann::json::exception& e) {
    return std::unexpected(JsonSyntaxError{1, 1, e.what()});
  }
}

}  // namespace

// Writes the shortest digits that read back as the same double, with a fraction or an exponent so
// the text is recognisable as a float. The value must be finite, since the steps below look for an
// exponent in the output of to_chars.
std::string json_float_text(double value) {
  // Zero compares equal to negative zero, so signbit is needed to keep the sign.
  if (value == 0) return std::signbit(value) ? "-0.0" : "0.0";
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  std::string sci(buf, res.ptr);  // "-d.ddde+XX" in the shortest round-trip digits
  bool negative = sci[0] == '-';
  if (negative) sci.erase(0, 1);
  auto e = sci.find('e');
  // For 1234.5 the scientific form is "1.2345e+03", which gives exponent 3 and, with the point
  // removed, the digits "12345".
  int exponent = std::atoi(sci.c_str() + e + 1);
  std::string digits;
  for (std::size_t i = 0; i < e; ++i)
    if (sci[i] != '.') digits += sci[i];
  std::string out = negative ? "-" : "";
  // Plain notation covers 0.00001 up to just below 1e16. Outside it, 0.000001 becomes "1e-6" and
  // 1e16 becomes "1e+16".
  if (exponent >= -5 && exponent <= 15) {
    if (exponent < 0) {
      // 0.00123 has exponent -3 and digits "123", so two zeros go after the point.
      out += "0." + std::string(static_cast<std::size_t>(-exponent - 1), '0') + digits;
    } else {
      auto int_len = static_cast<std::size_t>(exponent) + 1;
      // 1200 has digits "12" and an integer part of 4 digits, so it is padded to "1200.0"; 1234.5
      // has a digit left over and is split after the fourth.
      if (digits.size() <= int_len) {
        out += digits + std::string(int_len - digits.size(), '0') + ".0";
      } else {
        out += digits.substr(0, int_len) + "." + digits.substr(int_len);
      }
    }
  } else {
    out += digits.substr(0, 1);
    if (digits.size() > 1) out += "." + digits.substr(1);
    out += exponent < 0 ? "e-" : "e+";
    out += std::to_string(exponent < 0 ? -exponent : exponent);
  }
  return out;
}

std::string json_found_value_text(const Json& value) {
  switch (value.type()) {
    case Json::value_t::null: return "null";
    case Json::value_t::boolean: return std::string("boolean `") + (value.get<bool>() ? "true" : "false") + "`";
    case Json::value_t::number_unsigned: return "integer `" + std::to_string(value.get<std::uint64_t>()) + "`";
    case Json::value_t::number_integer: return "integer `" + std::to_string(value.get<std::int64_t>()) + "`";
    case Json::value_t::number_float: return "floating point `" + json_float_text(value.get<double>()) + "`";
    case Json::value_t::string: return "string \"" + escape_debug(value.get_ref<const std::string&>()) + "\"";
    case Json::value_t::array: return "sequence";
    case Json::value_t::object: return "map";
    default: return "value";
  }
}

ReadError json_invalid_type_error(const Json& found, std::string_view expected) {
  return "invalid type: " + json_found_value_text(found) + ", expected " + std::string(expected);
}
ReadError json_invalid_value_error(const Json& found, std::string_view expected) {
  return "invalid value: " + json_found_value_text(found) + ", expected " + std::string(expected);
}
ReadError json_invalid_length_error(std::size_t count, std::string_view expected) {
  return "invalid length " + std::to_string(count) + ", expected " + std::string(expected);
}
ReadError json_bad_variant_error(std::string_view name, std::span<const std::string_view> members) {
  return "unknown variant `" + std::string(name) + "`, expected " + member_list_text(members);
}
ReadError json_missing_field_error(std::string_view key) { return "missing field `" + std::string(key) + "`"; }

ReadResult<bool> read_bool_value(const Json& value) {
  if (!value.is_boolean()) return std::unexpected(json_invalid_type_error(value, "a boolean"));
  return value.get<bool>();
}

// Only null means "not set". Other values go through read_bool_value, so a wrong type is reported
// as expecting a boolean.
ReadResult<std::optional<bool>> read_optional_bool_value(const Json& value) {
  if (value.is_null()) return std::optional<bool>();
  auto b = read_bool_value(value);
  if (!b) return std::unexpected(b.error());
  return std::optional<bool>(*b);
}

ReadResult<std::string> read_text_value(const Json& value) {
  if (!value.is_string()) return std::unexpected(json_invalid_type_error(value, "a string"));
  return value.get<std::string>();
}

// The library has separate signed and unsigned integer kinds, and a value built in code from a
// signed integer may hold a non-negative number in the signed kind; both are accepted.
bool is_non_negative_integer(const Json& value) {
  return value.is_number_unsigned() || (value.is_number_integer() && value.get<std::int64_t>() >= 0);
}

ReadResult<std::uint64_t> read_u64_value(const Json& value) {
  if (is_non_negative_integer(value)) return value.get<std::uint64_t>();
  // An integer that gets this far is negative: the right type but an invalid value. Floats, even
  // 1.0, and other types are reported as an invalid type.
  if (value.is_number_integer()) return std::unexpected(json_invalid_value_error(value, "u64"));
  return std::unexpected(json_invalid_type_error(value, "u64"));
}

ReadResult<std::uint32_t> read_u32_value(const Json& value) {
  if (is_non_negative_integer(value)) {
    auto v = value.get<std::uint64_t>();
    // 4294967295 is the largest accepted value; 4294967296 is refused here, before the cast could
    // wrap it to 0.
    if (v > 0xFFFFFFFFull) return std::unexpected(json_invalid_value_error(value, "u32"));
    return static_cast<std::uint32_t>(v);
  }
  if (value.is_number_integer()) return std::unexpected(json_invalid_value_error(value, "u32"));
  return std::unexpected(json_invalid_type_error(value, "u32"));
}

ReadResult<std::vector<std::string>> read_text_list_value(const Json& value) {
  if (!value.is_array()) return std::unexpected(json_invalid_type_error(value, "a sequence"));
  std::vector<std::string> out;
  out.reserve(value.size());
  for (const auto& item : value) {
    // One item that is not a string fails the whole list; items already read are discarded.
    auto t = read_text_value(item);
    if (!t) return std::unexpected(t.error());
    out.push_back(std::move(*t));
  }
  return out;
}

// Returns the position in members, so the caller's enum must follow the same order. A member can
// be given as "name" or as an object {"name": null}. A known name with another value fails on that
// value's type, while an unknown name is reported without looking at its value.
ReadResult<std::size_t> read_enum_value(const Json& value, std::span<const std::string_view> members) {
  std::string name;
  if (value.is_string()) {
    name = value.get<std::string>();
  } else if (value.is_object()) {
    // An empty object fails here too, so begin() below refers to a real entry.
    if (value.size() != 1) return std::unexpected(json_invalid_value_error(value, "map with a single key"));
    auto it = value.begin();
    name = it.key();
    for (std::size_t i = 0; i < members.size(); ++i) {
      if (members[i] == name) {
        if (!it.value().is_null()) return std::unexpected(json_invalid_type_error(it.value(), "unit"));
        return i;
      }
    }
    return std::unexpected(json_bad_variant_error(name, members));
  } else {
    return std::unexpected(json_invalid_type_error(value, "string or map"));
  }
  for (std::size_t i = 0; i < members.size(); ++i)
    if (members[i] == name) return i;
  return std::unexpected(json_bad_variant_error(name, members));
}

std::expected<Json, JsonSyntaxError> parse_json_document(std::string_view text) { return parse_with(text, nullptr); }

std::expected<Json, JsonSyntaxError> parse_json_document_unique_top_keys(std::string_view text, bool* duplicate) {
  std::vector<std::string> seen;
  bool dup = false;
  auto r = parse_with(text, [&](int depth, Json::parse_event_t event, Json& parsed) {
    // Depth 1 selects keys of the outermost object, so equal keys in nested objects do not count.
    // The check happens during parsing because the finished object may no longer show that a key
    // was repeated.
    if (event == Json::parse_event_t::key && depth == 1) {
      const auto& key = parsed.get_ref<const std::string&>();
      for (const auto& s : seen)
        if (s == key) dup = true;
      seen.push_back(key);
    }
    // Returning true keeps the parsed element; the callback only observes.
    return true;
  });
  // Set on a failed parse as well, where it covers just the keys read before the error. The
  // pointer may be null.
  if (duplicate) *duplicate = dup;
  return r;
}

bool is_blank(std::string_view text) { return trim_unicode_white_space(text).empty(); }

// Counts code points, not visible characters: a letter followed by a separate accent counts as 2,
// and an invalid byte counts as 1.
std::size_t count_code_points(std::string_view text) {
  std::size_t n = 0;
  for (std::size_t i = 0; i < text.size();) {
    next_code_point(text, i);
    ++n;
  }
  return n;
}

}  // namespace tessmark::settings
