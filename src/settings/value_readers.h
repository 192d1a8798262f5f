// Settings: reading settings values out of parsed JSON. The readers of each value kind and the
// error texts they give (these reach the front end unchanged), and the depth-limited parser
// used for the settings files.
#pragma once
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "support/json.h"
#include "support/result.h"

namespace tessmark::settings {

// Reading settings values out of parsed JSON: the readers of each value kind
// and the error texts they give (these reach the front end unchanged), plus the
// depth-limited parser used for the settings files.
// A reader's failure: one text in the JSON reader's forms.
using ReadError = std::string;
template <class T>
using ReadResult = std::expected<T, ReadError>;

// "null", "boolean `true`", "integer `5`", "floating point `1.5`", "string \"x\"", "sequence", "map".
std::string json_found_value_text(const Json& value);
std::string json_float_text(double value);
ReadError json_invalid_type_error(const Json& found, std::string_view expected);
ReadError json_invalid_value_error(const Json& found, std::string_view expected);
ReadError json_invalid_length_error(std::size_t count, std::string_view expected);
ReadError json_bad_variant_error(std::string_view name, std::span<const std::string_view> members);
ReadError json_missing_field_error(std::string_view key);

// An integer that is not negative (values built in code may hold it signed).
bool is_non_negative_integer(const Json& value);

ReadResult<bool> read_bool_value(const Json& value);
ReadResult<std::optional<bool>> read_optional_bool_value(const Json& value);
ReadResult<std::string> read_text_value(const Json& value);
ReadResult<std::uint32_t> read_u32_value(const Json& value);
ReadResult<std::uint64_t> read_u64_value(const Json& value);
ReadResult<std::vector<std::string>> read_text_list_value(const Json& value);
// A member name given as a string or as a one-entry object whose value is null.
// Gives the member's position in `members`.
ReadResult<std::size_t> read_enum_value(const Json& value, std::span<const std::string_view> members);

struct JsonSyntaxError {
  std::size_t line = 1;    // from 1
  std::size_t column = 1;  // from 1, in bytes
  std::string message;
};
// Parses a whole document (only white space may follow the value). Nesting
// deeper than kMaxJsonDepth (128) is refused before the parser sees the text.
std::expected<Json, JsonSyntaxError> parse_json_document(std::string_view text);
// As above, and also refuses a member name given twice in one object at
// nesting level one (files whose members must appear once).
std::expected<Json, JsonSyntaxError> parse_json_document_unique_top_keys(std::string_view text, bool* duplicate);

// Only Unicode White_Space (see support/text.h).
bool is_blank(std::string_view text);
std::size_t count_code_points(std::string_view text);

}  // namespace tessmark::settings
