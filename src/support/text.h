// Text helpers: UTF-16 lengths, UTF-8 checks, Unicode white space, ASCII case, base64, file URLs.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tessmark {

// Number of UTF-16 code units the UTF-8 text would take (as the front end counts).
// Invalid sequences count one unit per offending byte.
std::size_t utf16_length(std::string_view utf8);
bool is_valid_utf8(std::string_view bytes);
// Replaces invalid sequences with U+FFFD.
std::string utf8_lossy(std::string_view bytes);
// Appends one code point (at most U+10FFFF) as UTF-8.
void append_utf8(std::string& out, std::uint32_t cp);
std::string ascii_lower(std::string_view text);
// Text by Unicode scalar values (valid UTF-8 assumed; a stray byte counts as one).
std::size_t utf8_scalar_count(std::string_view text);
// The scalar values from index `from`, at most `count` of them.
std::string utf8_scalar_slice(std::string_view text, std::size_t from, std::size_t count);
// The code points of `text`; a byte that starts no valid sequence reads as U+FFFD.
std::u32string utf8_code_points(std::string_view text);
// What an error text quotes of an outside input: its first `max_bytes` bytes (cut before a
// UTF-8 sequence that would not fit) and "…" when cut, so an error never grows with its input.
inline constexpr std::size_t kQuotedInputBytes = 200;
std::string quoted_input(std::string_view input, std::size_t max_bytes = kQuotedInputBytes);
std::string trim_ascii_whitespace(std::string_view text);
// Unicode White_Space (categories Zs, Zl, Zp plus U+0009..U+000D and U+0085).
bool is_unicode_white_space(char32_t cp);
// Removes Unicode White_Space from both ends; an invalid byte counts as text, not space.
std::string trim_unicode_white_space(std::string_view text);

std::string base64_encode(std::string_view bytes);
std::optional<std::string> base64_decode(std::string_view text);
// RFC 4648 section 5 without padding. The decoder refuses "=", other characters, a length
// of 1 mod 4 and a last character whose unused low bits are not zero (canonical only).
std::string base64url_encode(std::string_view bytes);
std::optional<std::string> base64url_decode(std::string_view text);

// Decodes %XX escapes; none for a truncated or non-hex escape.
std::optional<std::string> percent_decode(std::string_view text);
// The local paths of a URI list (or of GNOME's "copy\nURI..." form): "file:" URLs without a
// host or with "localhost", escapes decoded; other schemes, bad escapes and NUL bytes are skipped.
std::vector<std::string> paths_of_uri_list(std::string_view text);

}  // namespace tessmark
