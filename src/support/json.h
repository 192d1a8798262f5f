// JSON values for the whole back end: member order is kept as written.
#pragma once
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace tessmark {

using Json = nlohmann::ordered_json;

// Deepest nesting of arrays and objects that json_parse accepts.
inline constexpr std::size_t kMaxJsonDepth = 128;
// Offset of the first bracket (outside strings) that opens a level deeper than kMaxJsonDepth.
std::optional<std::size_t> json_first_too_deep(std::string_view text);

// Parses text into a value; nullopt plus the reader's message on failure.
struct JsonParseError {
  std::string message;
  std::size_t byte_offset = 0;
};
std::optional<Json> json_parse(std::string_view text, JsonParseError* error = nullptr);

// Compact form, UTF-8 kept as is, invalid UTF-8 replaced rather than thrown.
std::string json_compact(const Json& value);
// Appends `text` as a JSON string literal (quotes, escapes; bytes >= 0x20 kept as they are),
// for writers that build their lines by hand in a fixed key order.
void append_json_string(std::string& out, std::string_view text);

// Two-space indented form.
std::string json_pretty(const Json& value);

}  // namespace tessmark
