// Hand-written UTF-8 walking; Unicode properties through utf8proc; base64 through OpenSSL.
#include "support/text.h"

#include <openssl/evp.h>
#include <algorithm>
#include <utf8proc.h>

namespace tessmark {
namespace {

// Length of the valid UTF-8 sequence at `i`, or 0 when it is invalid; `cp` gets the code point.
std::size_t utf8_seq(std::string_view s, std::size_t i, char32_t& cp) {
  // The caller must pass an index inside the text, as the lead byte is read without a check.
  auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  if (c < 0x80) {
    cp = c;
    return 1;
  }
  std::size_t len;
  char32_t min;
  if ((c & 0xE0) == 0xC0) {
    len = 2, cp = c & 0x1F, min = 0x80;
  } else if ((c & 0xF0) == 0xE0) {
    len = 3, cp = c & 0x0F, min = 0x800;
  } else if ((c & 0xF8) == 0xF0) {
    len = 4, cp = c & 0x07, min = 0x10000;
  } else {
    return 0;
  }
  if (i + len > s.size()) return 0;
  for (std::size_t k = 1; k < len; ++k) {
    if ((b(i + k) & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (b(i + k) & 0x3F);
  }
  // The masks above let some bad leads through, and this range check catches them: C0 80 decodes
  // to 0, below the two-byte minimum 0x80, and F5 leads give values past U+10FFFF.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return len;
}

}  // namespace

std::size_t utf16_length(std::string_view utf8) {
  std::size_t units = 0;
  for (std::size_t i = 0; i < utf8.size();) {
    char32_t cp;
    std::size_t n = utf8_seq(utf8, i, cp);
    if (n == 0) {
      ++units;
      ++i;
      continue;
    }
    // Code points from U+10000 up take a surrogate pair in UTF-16, so a four-byte emoji counts 2
    // and "é" counts 1.
    units += cp >= 0x10000 ? 2 : 1;
    i += n;
  }
  return units;
}

bool is_valid_utf8(std::string_view bytes) {
  for (std::size_t i = 0; i < bytes.size();) {
    char32_t cp;
    std::size_t n = utf8_seq(bytes, i, cp);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

// Advances one byte after a failure, so a broken sequence gives one replacement per byte: E2 82
// before "A" becomes two U+FFFD and then "A". The result can be longer than the input.
std::string utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (std::size_t i = 0; i < bytes.size();) {
    char32_t cp;
    std::size_t n = utf8_seq(bytes, i, cp);
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      ++i;
    } else {
      out.append(bytes.substr(i, n));
      i += n;
    }
  }
  return out;
}

std::string quoted_input(std::string_view input, std::size_t max_bytes) {
  if (input.size() <= max_bytes) return std::string(input);
  // The byte at end is the first one dropped. While it is a continuation byte the cut would split
  // a character, so it moves back. With "abc€" and a limit of 4, end goes from 4 to 3 and the
  // result is "abc…". The ellipsis comes on top of max_bytes.
  std::size_t end = max_bytes;
  while (end > 0 && (static_cast<unsigned char>(input[end]) & 0xC0) == 0x80) --end;
  return std::string(input.substr(0, end)) + "…";
}

// Bytes outside A to Z, including those of multi-byte characters, pass unchanged, so UTF-8 stays
// intact whatever the locale.
std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string trim_ascii_whitespace(std::string_view text) {
  auto ws = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  std::size_t a = 0, b = text.size();
  while (a < b && ws(text[a])) ++a;
  while (b > a && ws(text[b - 1])) --b;
  return std::string(text.substr(a, b - a));
}

bool is_unicode_white_space(char32_t cp) {
  // These are control characters by category, so the category lookup below would miss them.
  if ((cp >= 0x09 && cp <= 0x0D) || cp == 0x85) return true;
  switch (utf8proc_category(static_cast<utf8proc_int32_t>(cp))) {
    case UTF8PROC_CATEGORY_ZS:
    case UTF8PROC_CATEGORY_ZL:
    case UTF8PROC_CATEGORY_ZP: return true;
    default: return false;
  }
}

std::string trim_unicode_white_space(std::string_view text) {
  // One forward pass finds both ends. begin equal to the text size means no text seen yet, and end
  // follows the last non-space character. For " a b " they finish at 1 and 4; for blank text begin
  // stays above end and the result is empty.
  std::size_t begin = text.size(), end = 0;
  for (std::size_t i = 0; i < text.size();) {
    utf8proc_int32_t cp = 0;
    auto n = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(text.data() + i),
                              static_cast<utf8proc_ssize_t>(text.size() - i), &cp);
    const std::size_t len = n > 0 ? static_cast<std::size_t>(n) : 1;
    // The n test must come first, because cp holds no code point after a failed decode.
    if (n <= 0 || !is_unicode_white_space(static_cast<char32_t>(cp))) {
      if (begin == text.size()) begin = i;
      end = i + len;
    }
    i += len;
  }
  return begin < end ? std::string(text.substr(begin, end - begin)) : std::string();
}

std::string base64_encode(std::string_view bytes) {
  // Four characters per started group of three bytes, plus one for the NUL that EVP_EncodeBlock
  // writes. Its return value leaves the NUL out, so the resize below removes it.
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

std::optional<std::string> base64_decode(std::string_view text) {
  if (text.size() % 4 != 0) return std::nullopt;
  // Returning here also keeps the padding check from calling back() on an empty view.
  if (text.empty()) return std::string();
  std::string out(text.size() / 4 * 3, '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
  if (n < 0) return std::nullopt;
  // EVP_DecodeBlock keeps the padding bytes as zeros; drop them.
  std::size_t pad = 0;
  if (text.back() == '=') ++pad;
  if (text.size() >= 2 && text[text.size() - 2] == '=') ++pad;
  // "TWE=" decodes to 3 bytes with one padding character, leaving the 2 bytes "Ma".
  out.resize(static_cast<std::size_t>(n) - pad);
  return out;
}

std::string base64url_encode(std::string_view bytes) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  out.reserve((bytes.size() * 4 + 2) / 3);
  std::uint32_t buffer = 0;
  int bits = 0;
  for (unsigned char c : bytes) {
    // Old bits simply shift out at the top; only the lowest `bits` bits are still pending, and the
    // mask hides the rest.
    buffer = (buffer << 8) | c;
    bits += 8;
    while (bits >= 6) {
      bits -= 6;
      out.push_back(kAlphabet[(buffer >> bits) & 0x3F]);
    }
  }
  // Fills the last character with zero bits on the right. One byte "M" (01001101) gives "T" from
  // 010011, then 01 becomes 010000, "Q".
  if (bits > 0) out.push_back(kAlphabet[(buffer << (6 - bits)) & 0x3F]);
  return out;
}

std::optional<std::string> base64url_decode(std::string_view text) {
  // A lone last character carries 6 bits, too few for a byte.
  if (text.size() % 4 == 1) return std::nullopt;
  std::string out;
  out.reserve(text.size() * 3 / 4);
  std::uint32_t buffer = 0;
  int bits = 0;
  for (char ch : text) {
    int v;
    if (ch >= 'A' && ch <= 'Z') v = ch - 'A';
    else if (ch >= 'a' && ch <= 'z') v = ch - 'a' + 26;
    else if (ch >= '0' && ch <= '9') v = ch - '0' + 52;
    else if (ch == '-') v = 62;
    else if (ch == '_') v = 63;
    else return std::nullopt;
    buffer = (buffer << 6) | static_cast<std::uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((buffer >> bits) & 0xFF));
    }
  }
  // Leftover bits must be zero so that each byte string has one accepted spelling: "TQ" decodes to
  // "M", while "TR" leaves a 1 bit and is refused.
  if (bits > 0 && (buffer & ((1u << bits) - 1)) != 0) return std::nullopt;
  return out;
}

// Puts the high bits in the lead byte and 6 in each following byte: U+20AC becomes E2 82 AC.
// Surrogates aren't checked here; the JSON reader combines or refuses them before calling.
void append_utf8(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

// Works on bytes, so the result need not be valid UTF-8 and can hold a NUL from %00. A plus sign
// stays a plus sign.
std::optional<std::string> percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out.push_back(text[i]);
      continue;
    }
    if (i + 2 >= text.size() || hex_value(text[i + 1]) < 0 || hex_value(text[i + 2]) < 0) return std::nullopt;
    out.push_back(static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2])));
    i += 2;
  }
  return out;
}

std::vector<std::string> paths_of_uri_list(std::string_view text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(start, end - start);
    // Moved on before the line is examined, so that skipping a line with continue can't repeat it.
    start = end + 1;
    while (!line.empty() && (line.back() == '\r' || line.back() == '\0')) line.remove_suffix(1);
    std::string_view rest;
    if (line.starts_with("file:///")) rest = line.substr(7);
    else if (line.starts_with("file://localhost/")) rest = line.substr(16);
    else if (line.starts_with("file:/") && !line.starts_with("file://")) rest = line.substr(5);
    else continue;  // comments, "copy"/"cut" of GNOME's form, other schemes
    auto path = percent_decode(rest);
    // NUL is looked for after decoding, since an escape can produce one.
    if (path && !path->empty() && path->find('\0') == std::string::npos) out.push_back(std::move(*path));
  }
  return out;
}

namespace {
// Trusts the lead byte alone, without checking what follows or how much text is left. Callers can
// therefore step past the end when the last sequence is cut short.
std::size_t utf8_lead_length(unsigned char byte) {
  if (byte < 0x80) return 1;
  if ((byte >> 5) == 0x6) return 2;
  if ((byte >> 4) == 0xE) return 3;
  if ((byte >> 3) == 0x1E) return 4;
  return 1;
}
}  // namespace

std::size_t utf8_scalar_count(std::string_view text) {
  std::size_t n = 0;
  for (std::size_t i = 0; i < text.size(); i += utf8_lead_length(static_cast<unsigned char>(text[i]))) ++n;
  return n;
}

std::string utf8_scalar_slice(std::string_view text, std::size_t from, std::size_t count) {
  std::size_t i = 0, index = 0;
  while (i < text.size() && index < from) {
    i += utf8_lead_length(static_cast<unsigned char>(text[i]));
    ++index;
  }
  // Clamped because a truncated last sequence can carry i beyond the text, where substr would
  // throw. A `from` past the last character gives an empty string.
  const std::size_t start = std::min(i, text.size());
  std::size_t taken = 0;
  while (i < text.size() && taken < count) {
    i += utf8_lead_length(static_cast<unsigned char>(text[i]));
    ++taken;
  }
  return std::string(text.substr(start, std::min(i, text.size()) - start));
}

std::u32string utf8_code_points(std::string_view text) {
  std::u32string out;
  const auto* p = reinterpret_cast<const utf8proc_uint8_t*>(text.data());
  auto left = static_cast<utf8proc_ssize_t>(text.size());
  while (left > 0) {
    utf8proc_int32_t cp = 0;
    utf8proc_ssize_t n = utf8proc_iterate(p, left, &cp);
    if (n <= 0) {
      // A failed decode leaves no usable code point or length, so both are set here; advancing one
      // byte also keeps the loop moving.
      cp = 0xFFFD;
      n = 1;
    }
    out.push_back(static_cast<char32_t>(cp));
    p += n;
    left -= n;
  }
  return out;
}

}  // namespace tessmark
