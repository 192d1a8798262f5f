// The one strict JSON reader (see strict_json.h).
#include "support/strict_json.h"

#include <charconv>
#include <cmath>
#include <cstdlib>

#include "support/text.h"

namespace tessmark {
namespace {

using Status = std::expected<void, std::string>;

// Recursive descent over one text with a single cursor, pos_. Each parse step starts at the first
// byte of its token and leaves the cursor just past it, so the caller can judge the next byte. The
// first error travels up unchanged through every level, and the partly filled value is dropped in
// run().
class Parser {
 public:
  Parser(std::string_view text, int max_nesting) : s_(text), max_nesting_(max_nesting) {}

  // Depth starts at 0 outside any container, so a top-level array or object is level 1. The check
  // for leftover bytes is what refuses input such as "truex" or "01", whose first token is
  // complete by itself.
  std::expected<JsonValue, std::string> run() {
    JsonValue value;
    if (auto ok = parse_value(value, 0); !ok) return std::unexpected(ok.error());
    skip_ws();
    if (pos_ != s_.size()) return error("unexpected content after the value");
    return value;
  }

 private:
  std::unexpected<std::string> error(std::string_view what) const {
    return std::unexpected(std::string(what) + " at byte " + std::to_string(pos_));
  }

  void skip_ws() {
    while (pos_ < s_.size()) {
      char c = s_[pos_];
      if (c != ' ' && c != '\t' && c != '\n' && c != '\r') break;
      ++pos_;
    }
  }

  // Chooses by the first byte, which is enough in JSON. The cursor stays on that byte, since each
  // callee consumes its own opening character. Scalars don't raise the depth and so pass even with
  // max_nesting 0.
  Status parse_value(JsonValue& out, int depth) {
    skip_ws();
    if (pos_ >= s_.size()) return error("end of input where a value was expected");
    char c = s_[pos_];
    switch (c) {
      case '{': return parse_object(out, depth + 1);
      case '[': return parse_array(out, depth + 1);
      case '"': out.type = JsonValue::Type::kString; return parse_string(out.text);
      case 't': return literal("true", out, JsonValue::Type::kBool, true);
      case 'f': return literal("false", out, JsonValue::Type::kBool, false);
      case 'n': return literal("null", out, JsonValue::Type::kNull, false);
      default:
        if (c == '-' || (c >= '0' && c <= '9')) return parse_number(out);
        return error("unexpected character");
    }
  }

  Status literal(std::string_view word, JsonValue& out, JsonValue::Type type, bool value) {
    // substr clamps at the end of the text, so a cut-off "tru" compares unequal instead of reading
    // past it.
    if (s_.substr(pos_, word.size()) != word) return error("invalid literal");
    pos_ += word.size();
    out.type = type;
    out.boolean = value;
    return {};
  }

  // Walks the grammar by hand and keeps two readings: an exact 64-bit magnitude of the whole part
  // and a double of the whole token. For 1.5 the magnitude is 1 and is marked as fitting, so check
  // is_integer before using it.
  Status parse_number(JsonValue& out) {
    std::size_t start = pos_;
    out.type = JsonValue::Type::kNumber;
    out.is_negative = s_[pos_] == '-';
    if (out.is_negative) ++pos_;
    if (pos_ >= s_.size() || s_[pos_] < '0' || s_[pos_] > '9') return error("invalid number");
    bool fits = true;
    std::uint64_t mag = 0;
    // A leading zero stands alone: in "01" the number ends after the 0, and the caller then
    // refuses the 1.
    if (s_[pos_] == '0') {
      ++pos_;
    } else {
      while (pos_ < s_.size() && s_[pos_] >= '0' && s_[pos_] <= '9') {
        unsigned d = static_cast<unsigned>(s_[pos_] - '0');
        // Tests before multiplying, so mag can't wrap. With mag 1844674407370955161 the digit 5
        // gives exactly UINT64_MAX, while 6 lowers the limit to 1844674407370955160 and clears
        // fits. The loop still consumes the remaining digits, because a longer number is valid and
        // keeps its double reading.
        if (mag > (UINT64_MAX - d) / 10) fits = false;
        else mag = mag * 10 + d;
        ++pos_;
      }
    }
    bool integer = true;
    if (pos_ < s_.size() && s_[pos_] == '.') {
      integer = false;
      ++pos_;
      std::size_t digits = pos_;
      while (pos_ < s_.size() && s_[pos_] >= '0' && s_[pos_] <= '9') ++pos_;
      if (pos_ == digits) return error("invalid number fraction");
    }
    if (pos_ < s_.size() && (s_[pos_] == 'e' || s_[pos_] == 'E')) {
      integer = false;
      ++pos_;
      if (pos_ < s_.size() && (s_[pos_] == '+' || s_[pos_] == '-')) ++pos_;
      std::size_t digits = pos_;
      while (pos_ < s_.size() && s_[pos_] >= '0' && s_[pos_] <= '9') ++pos_;
      if (pos_ == digits) return error("invalid number exponent");
    }
    out.is_integer = integer;
    out.magnitude_fits = fits;
    out.magnitude = fits ? mag : 0;
    // strtod needs a terminated string, which a string_view into the document doesn't give, so the
    // token is copied.
    std::string token(s_.substr(start, pos_ - start));
    out.real = std::strtod(token.c_str(), nullptr);
    // A number no double can hold could not be written back as it was read.
    if (!std::isfinite(out.real)) return error("number out of range");
    return {};
  }


  bool hex4(std::uint32_t& value) {
    if (pos_ + 4 > s_.size()) return false;
    value = 0;
    for (int i = 0; i < 4; ++i) {
      char c = s_[pos_++];
      value <<= 4;
      if (c >= '0' && c <= '9') value |= static_cast<std::uint32_t>(c - '0');
      else if (c >= 'a' && c <= 'f') value |= static_cast<std::uint32_t>(c - 'a' + 10);
      else if (c >= 'A' && c <= 'F') value |= static_cast<std::uint32_t>(c - 'A' + 10);
      else return false;
    }
    return true;
  }

  // Length of the valid UTF-8 sequence at pos_ (0 when invalid).
  std::size_t utf8_sequence() const {
    auto b = [&](std::size_t i) { return static_cast<unsigned char>(s_[pos_ + i]); };
    unsigned char c = b(0);
    std::size_t n;
    std::uint32_t cp;
    // Leads C0 and C1 could only begin overlong forms of ASCII, and F5 and above lie past
    // U+10FFFF, so they fall through to 0. The caller handles ASCII itself and must have a byte at
    // pos_.
    if (c >= 0xC2 && c <= 0xDF) { n = 2; cp = c & 0x1F; }
    else if (c >= 0xE0 && c <= 0xEF) { n = 3; cp = c & 0x0F; }
    else if (c >= 0xF0 && c <= 0xF4) { n = 4; cp = c & 0x07; }
    else return 0;
    if (pos_ + n > s_.size()) return 0;
    for (std::size_t i = 1; i < n; ++i) {
      if ((b(i) & 0xC0) != 0x80) return 0;
      cp = (cp << 6) | (b(i) & 0x3F);
    }
    // Refuses overlong forms the lead byte alone doesn't reveal, such as E0 80 80, and four-byte
    // values outside U+10000 to U+10FFFF.
    if ((n == 3 && cp < 0x800) || (n == 4 && (cp < 0x10000 || cp > 0x10FFFF))) return 0;
    if (cp >= 0xD800 && cp <= 0xDFFF) return 0;
    return n;
  }

  // Copies plain ASCII in whole runs and stops only at a byte that needs a decision: quote,
  // backslash, control character or non-ASCII. Used for both string values and member names; the
  // cursor must be on the opening quote.
  Status parse_string(std::string& out) {
    ++pos_;  // opening quote
    out.clear();
    while (true) {
      std::size_t run = pos_;
      while (pos_ < s_.size()) {
        unsigned char c = static_cast<unsigned char>(s_[pos_]);
        if (c == '"' || c == '\\' || c < 0x20 || c >= 0x80) break;
        ++pos_;
      }
      out.append(s_.substr(run, pos_ - run));
      if (pos_ >= s_.size()) return error("unterminated string");
      unsigned char c = static_cast<unsigned char>(s_[pos_]);
      if (c == '"') {
        ++pos_;
        return {};
      }
      if (c < 0x20) return error("control character in string");
      if (c >= 0x80) {
        std::size_t n = utf8_sequence();
        if (n == 0) return error("invalid UTF-8 in string");
        out.append(s_.substr(pos_, n));
        pos_ += n;
        continue;
      }
      // backslash
      ++pos_;
      if (pos_ >= s_.size()) return error("unterminated escape");
      char e = s_[pos_++];
      switch (e) {
        case '"': out.push_back('"'); break;
        case '\\': out.push_back('\\'); break;
        case '/': out.push_back('/'); break;
        case 'b': out.push_back('\b'); break;
        case 'f': out.push_back('\f'); break;
        case 'n': out.push_back('\n'); break;
        case 'r': out.push_back('\r'); break;
        case 't': out.push_back('\t'); break;
        case 'u': {
          std::uint32_t cp;
          if (!hex4(cp)) return error("invalid \\u escape");
          // A low surrogate is valid only as the second half of a pair, which the branch below
          // consumes, so one met here has no partner.
          if (cp >= 0xDC00 && cp <= 0xDFFF) return error("lone low surrogate");
          if (cp >= 0xD800 && cp <= 0xDBFF) {
            std::uint32_t low;
            if (pos_ + 2 > s_.size() || s_[pos_] != '\\' || s_[pos_ + 1] != 'u')
              return error("lone high surrogate");
            pos_ += 2;
            if (!hex4(low) || low < 0xDC00 || low > 0xDFFF) return error("invalid surrogate pair");
            cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
          }
          append_utf8(out, cp);
          break;
        }
        default: return error("invalid escape");
      }
    }
  }

  // Checked before the bracket is consumed and before any recursion, so the limit also bounds the
  // stack depth. With a limit of 127, the 128th open container is refused.
  Status open_level(int depth) {
    if (depth > max_nesting_) return error("nesting deeper than " + std::to_string(max_nesting_) + " levels");
    ++pos_;
    return {};
  }

  Status parse_array(JsonValue& out, int depth) {
    if (auto ok = open_level(depth); !ok) return ok;
    out.type = JsonValue::Type::kArray;
    skip_ws();
    if (pos_ < s_.size() && s_[pos_] == ']') {
      ++pos_;
      return {};
    }
    while (true) {
      // The element is built in place. Deeper parsing grows the child's own vectors, not this one,
      // so the reference stays valid during the call.
      out.items.emplace_back();
      if (auto ok = parse_value(out.items.back(), depth); !ok) return ok;
      skip_ws();
      if (pos_ >= s_.size()) return error("unterminated array");
      char c = s_[pos_++];
      if (c == ']') return {};
      // After a comma the loop demands another value, so "[1,]" fails in parse_value on the
      // bracket.
      if (c != ',') return error("expected ',' or ']'");
    }
  }

  Status parse_object(JsonValue& out, int depth) {
    if (auto ok = open_level(depth); !ok) return ok;
    out.type = JsonValue::Type::kObject;
    skip_ws();
    if (pos_ < s_.size() && s_[pos_] == '}') {
      ++pos_;
      return {};
    }
    while (true) {
      skip_ws();
      // Also refuses a trailing comma, as in {"a":1,}, because a closing brace is accepted only
      // right after the opening one or after a member.
      if (pos_ >= s_.size() || s_[pos_] != '"') return error("expected a member name");
      out.members.emplace_back();
      auto& member = out.members.back();
      if (auto ok = parse_string(member.name); !ok) return ok;
      skip_ws();
      if (pos_ >= s_.size() || s_[pos_] != ':') return error("expected ':'");
      ++pos_;
      if (auto ok = parse_value(member.value, depth); !ok) return ok;
      skip_ws();
      if (pos_ >= s_.size()) return error("unterminated object");
      char c = s_[pos_++];
      if (c == '}') return {};
      if (c != ',') return error("expected ',' or '}'");
    }
  }

  std::string_view s_;
  int max_nesting_;
  std::size_t pos_ = 0;
};

}  // namespace

std::expected<JsonValue, std::string> json_read_strict(std::string_view text, int max_nesting) {
  return Parser(text, max_nesting).run();
}

// Recurses once per nesting level, so its stack use follows the depth of the parsed value.
Json json_value_to_json(const JsonValue& v) {
  switch (v.type) {
    case JsonValue::Type::kNull: return nullptr;
    case JsonValue::Type::kBool: return v.boolean;
    case JsonValue::Type::kNumber:
      if (v.is_integer && v.magnitude_fits) {
        if (!v.is_negative) return v.magnitude;
        // The negative range reaches one further than the positive: magnitude 9223372036854775808
        // still becomes INT64_MIN, and anything larger falls through to the double. Subtracting
        // from 0 as unsigned avoids signed overflow; 5 wraps to 2^64 - 5, which converts to -5.
        if (v.magnitude <= static_cast<std::uint64_t>(INT64_MAX) + 1)
          return static_cast<std::int64_t>(0 - v.magnitude);
      }
      return v.real;
    case JsonValue::Type::kString: return v.text;
    case JsonValue::Type::kArray: {
      Json out = Json::array();
      for (const auto& item : v.items) out.push_back(json_value_to_json(item));
      return out;
    }
    case JsonValue::Type::kObject: {
      Json out = Json::object();
      // A repeated name keeps its last value; the document is otherwise kept as received.
      for (const auto& [name, value] : v.members) out[name] = json_value_to_json(value);
      return out;
    }
  }
  return nullptr;
}

}  // namespace tessmark
