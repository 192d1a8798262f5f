// Strict JSON reader for journal lines (see journal_json.h).
#include "capture_diagnostics/journal_json.h"

#include <limits>

#include "support/text.h"

namespace tessmark::capture_diagnostics {
namespace {

class Reader {
 public:
  Reader(std::string_view text, int max_depth) : s_(text), max_depth_(max_depth) {}

  std::expected<JValue, std::string> run() {
    skip_ws();
    JValue v;
    if (!value(v, 0)) return std::unexpected(error_);
    skip_ws();
    if (pos_ != s_.size()) return std::unexpected(std::string("trailing characters"));
    return v;
  }

 private:
  bool fail(const char* what) {
    if (error_.empty()) error_ = std::string(what) + " at byte " + std::to_string(pos_);
    return false;
  }
  void skip_ws() {
    while (pos_ < s_.size() && (s_[pos_] == ' ' || s_[pos_] == '\t' || s_[pos_] == '\n' || s_[pos_] == '\r')) ++pos_;
  }
  bool literal(std::string_view word) {
    if (s_.substr(pos_, word.size()) != word) return fail("invalid literal");
    pos_ += word.size();
    return true;
  }

  bool value(JValue& out, int depth) {
    if (pos_ >= s_.size()) return fail("EOF while parsing a value");
    char c = s_[pos_];
    switch (c) {
      case '{': return object(out, depth + 1);
      case '[': return array(out, depth + 1);
      case '"': out.kind = JValue::Kind::kString; return string(out.text);
      case 't': out.kind = JValue::Kind::kBool; out.boolean = true; return literal("true");
      case 'f': out.kind = JValue::Kind::kBool; out.boolean = false; return literal("false");
      case 'n': out.kind = JValue::Kind::kNull; return literal("null");
      default:
        if (c == '-' || (c >= '0' && c <= '9')) return number(out);
        return fail("expected value");
    }
  }

  bool object(JValue& out, int depth) {
    if (depth > max_depth_) return fail("recursion limit exceeded");
    out.kind = JValue::Kind::kObject;
    ++pos_;
    skip_ws();
    if (pos_ < s_.size() && s_[pos_] == '}') { ++pos_; return true; }
    for (;;) {
      skip_ws();
      if (pos_ >= s_.size() || s_[pos_] != '"') return fail("key must be a string");
      std::string key;
      if (!string(key)) return false;
      skip_ws();
      if (pos_ >= s_.size() || s_[pos_] != ':') return fail("expected ':'");
      ++pos_;
      skip_ws();
      JValue v;
      if (!value(v, depth)) return false;
      out.members.emplace_back(std::move(key), std::move(v));
      skip_ws();
      if (pos_ >= s_.size()) return fail("EOF while parsing an object");
      if (s_[pos_] == ',') { ++pos_; continue; }
      if (s_[pos_] == '}') { ++pos_; return true; }
      return fail("expected ',' or '}'");
    }
  }

  bool array(JValue& out, int depth) {
    if (depth > max_depth_) return fail("recursion limit exceeded");
    out.kind = JValue::Kind::kArray;
    ++pos_;
    skip_ws();
    if (pos_ < s_.size() && s_[pos_] == ']') { ++pos_; return true; }
    for (;;) {
      skip_ws();
      JValue v;
      if (!value(v, depth)) return false;
      out.items.push_back(std::move(v));
      skip_ws();
      if (pos_ >= s_.size()) return fail("EOF while parsing a list");
      if (s_[pos_] == ',') { ++pos_; continue; }
      if (s_[pos_] == ']') { ++pos_; return true; }
      return fail("expected ',' or ']'");
    }
  }

  bool number(JValue& out) {
    std::size_t start = pos_;
    bool negative = false;
    if (s_[pos_] == '-') { negative = true; ++pos_; }
    if (pos_ >= s_.size() || s_[pos_] < '0' || s_[pos_] > '9') return fail("invalid number");
    std::uint64_t mag = 0;
    bool overflow = false;
    if (s_[pos_] == '0') {
      ++pos_;
    } else {
      while (pos_ < s_.size() && s_[pos_] >= '0' && s_[pos_] <= '9') {
        unsigned d = static_cast<unsigned>(s_[pos_] - '0');
        if (mag > (std::numeric_limits<std::uint64_t>::max() - d) / 10) overflow = true;
        else mag = mag * 10 + d;
        ++pos_;
      }
    }
    bool is_float = false;
    if (pos_ < s_.size() && s_[pos_] == '.') {
      is_float = true;
      ++pos_;
      if (pos_ >= s_.size() || s_[pos_] < '0' || s_[pos_] > '9') return fail("invalid number");
      while (pos_ < s_.size() && s_[pos_] >= '0' && s_[pos_] <= '9') ++pos_;
    }
    if (pos_ < s_.size() && (s_[pos_] == 'e' || s_[pos_] == 'E')) {
      is_float = true;
      ++pos_;
      if (pos_ < s_.size() && (s_[pos_] == '+' || s_[pos_] == '-')) ++pos_;
      if (pos_ >= s_.size() || s_[pos_] < '0' || s_[pos_] > '9') return fail("invalid number");
      while (pos_ < s_.size() && s_[pos_] >= '0' && s_[pos_] <= '9') ++pos_;
    }
    (void)start;
    out.kind = is_float ? JValue::Kind::kFloat : JValue::Kind::kInt;
    out.negative = negative && !(mag == 0 && !overflow);
    out.magnitude = mag;
    out.overflow = overflow;
    return true;
  }


  bool hex4(std::uint32_t& out) {
    if (pos_ + 4 > s_.size()) return fail("invalid escape");
    out = 0;
    for (int i = 0; i < 4; ++i) {
      char c = s_[pos_++];
      out <<= 4;
      if (c >= '0' && c <= '9') out |= static_cast<std::uint32_t>(c - '0');
      else if (c >= 'a' && c <= 'f') out |= static_cast<std::uint32_t>(c - 'a' + 10);
      else if (c >= 'A' && c <= 'F') out |= static_cast<std::uint32_t>(c - 'A' + 10);
      else return fail("invalid escape");
    }
    return true;
  }

  // Copies one UTF-8 sequence, refusing overlong forms, surrogates and stray bytes.
  bool utf8_char(std::string& out) {
    auto b0 = static_cast<unsigned char>(s_[pos_]);
    int len;
    std::uint32_t cp;
    if (b0 < 0x80) { out += static_cast<char>(b0); ++pos_; return true; }
    if (b0 >= 0xC2 && b0 <= 0xDF) { len = 2; cp = b0 & 0x1F; }
    else if (b0 >= 0xE0 && b0 <= 0xEF) { len = 3; cp = b0 & 0x0F; }
    else if (b0 >= 0xF0 && b0 <= 0xF4) { len = 4; cp = b0 & 0x07; }
    else return fail("invalid UTF-8");
    if (pos_ + static_cast<std::size_t>(len) > s_.size()) return fail("invalid UTF-8");
    for (int i = 1; i < len; ++i) {
      auto b = static_cast<unsigned char>(s_[pos_ + static_cast<std::size_t>(i)]);
      if ((b & 0xC0) != 0x80) return fail("invalid UTF-8");
      cp = (cp << 6) | (b & 0x3F);
    }
    if ((len == 3 && (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF))) || (len == 4 && (cp < 0x10000 || cp > 0x10FFFF)))
      return fail("invalid UTF-8");
    out.append(s_.substr(pos_, static_cast<std::size_t>(len)));
    pos_ += static_cast<std::size_t>(len);
    return true;
  }

  bool string(std::string& out) {
    ++pos_;  // opening quote
    for (;;) {
      if (pos_ >= s_.size()) return fail("EOF while parsing a string");
      char c = s_[pos_];
      if (c == '"') { ++pos_; return true; }
      if (static_cast<unsigned char>(c) < 0x20) return fail("control character in string");
      if (c != '\\') {
        if (!utf8_char(out)) return false;
        continue;
      }
      ++pos_;
      if (pos_ >= s_.size()) return fail("EOF while parsing a string");
      char e = s_[pos_++];
      switch (e) {
        case '"': out += '"'; break;
        case '\\': out += '\\'; break;
        case '/': out += '/'; break;
        case 'b': out += '\b'; break;
        case 'f': out += '\f'; break;
        case 'n': out += '\n'; break;
        case 'r': out += '\r'; break;
        case 't': out += '\t'; break;
        case 'u': {
          std::uint32_t cp = 0;
          if (!hex4(cp)) return false;
          if (cp >= 0xD800 && cp <= 0xDBFF) {
            if (pos_ + 2 > s_.size() || s_[pos_] != '\\' || s_[pos_ + 1] != 'u') return fail("lone surrogate");
            pos_ += 2;
            std::uint32_t lo = 0;
            if (!hex4(lo)) return false;
            if (lo < 0xDC00 || lo > 0xDFFF) return fail("lone surrogate");
            cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
          } else if (cp >= 0xDC00 && cp <= 0xDFFF) {
            return fail("lone surrogate");
          }
          append_utf8(out, cp);
          break;
        }
        default: return fail("invalid escape");
      }
    }
  }

  std::string_view s_;
  std::size_t pos_ = 0;
  int max_depth_;
  std::string error_;
};

}  // namespace

std::optional<std::uint64_t> JValue::as_unsigned(std::uint64_t max) const {
  if (kind != Kind::kInt || overflow || negative || magnitude > max) return std::nullopt;
  return magnitude;
}

std::optional<std::int64_t> JValue::as_signed(std::int64_t min, std::int64_t max) const {
  if (kind != Kind::kInt || overflow) return std::nullopt;
  if (negative) {
    // -magnitude >= min  <=>  magnitude <= -min (as unsigned)
    std::uint64_t limit = min < 0 ? static_cast<std::uint64_t>(-(min + 1)) + 1 : 0;
    if (magnitude > limit) return std::nullopt;
    return magnitude == (std::uint64_t{1} << 63) ? std::numeric_limits<std::int64_t>::min()
                                                 : -static_cast<std::int64_t>(magnitude);
  }
  if (max < 0 || magnitude > static_cast<std::uint64_t>(max)) return std::nullopt;
  auto v = static_cast<std::int64_t>(magnitude);
  if (v < min) return std::nullopt;
  return v;
}

std::expected<JValue, std::string> parse_json_text(std::string_view text, int max_depth) {
  return Reader(text, max_depth).run();
}

}  // namespace tessmark::capture_diagnostics
