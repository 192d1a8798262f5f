// JSON values for the whole back end: member order is kept as written.
#pragma once
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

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
// A number written "-0" is read as the floating-point -0.0, as the readers that
// tell integers from floats expect; a repeated key's last value wins.
std::optional<Json> json_parse(std::string_view text, JsonParseError* error = nullptr);

// A key given more than once in one object: the keys and array positions (in
// decimal) that lead to the object, then the key.
struct RepeatedJsonKey {
  std::vector<std::string> path;
  std::string key;
  bool operator==(const RepeatedJsonKey&) const = default;
};

// As json_parse, also listing every repeated key in document order, so that the
// decoders that refuse them can see what the merged value hides.
std::optional<Json> json_parse_noting_repeats(std::string_view text, std::vector<RepeatedJsonKey>& repeats,
                                              JsonParseError* error = nullptr);

// The repeats inside the value of the top-level key `key`, their paths made
// relative to that value.
std::vector<RepeatedJsonKey> json_repeats_inside(std::vector<RepeatedJsonKey> repeats, std::string_view key);
// One JSON value; nothing when it does not parse or an object repeats a member name.
std::optional<Json> parse_json_strict(std::string_view text);

// Compact form, UTF-8 kept as is, invalid UTF-8 replaced rather than thrown.
std::string json_compact(const Json& value);
// Appends `text` as a JSON string literal (quotes, escapes; bytes >= 0x20 kept as they are),
// for writers that build their lines by hand in a fixed key order.
void append_json_string(std::string& out, std::string_view text);

// Two-space indented form.
std::string json_pretty(const Json& value);

}  // namespace tessmark
