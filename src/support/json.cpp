// Thin wrappers that keep nlohmann's exceptions inside this file.
#include "support/json.h"

#include <algorithm>
#include <set>

#include "support/strict_json.h"

namespace tessmark {

// Offset of the first bracket (outside strings) that opens a level deeper than
// kMaxJsonDepth. Deeper documents are refused before nlohmann sees them: its
// ordered objects copy members recursively when they grow, which overflows the
// stack on very deep input.
std::optional<std::size_t> json_first_too_deep(std::string_view text) {
  std::size_t depth = 0;
  bool in_string = false, escaped = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (in_string) {
      // An escape covers one character only, so in "\\" the second backslash is used up and the
      // next quote ends the string.
      if (escaped) escaped = false;
      else if (c == '\\') escaped = true;
      else if (c == '"') in_string = false;
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      // With 129 opening brackets in a row, the first 128 pass and the last one's offset, 128, is
      // returned.
      if (++depth > kMaxJsonDepth) return i;
    } else if ((c == ']' || c == '}') && depth > 0) {
      // Depth is unsigned: a stray closing bracket must not wrap it below zero. Such text is left
      // for the parser to refuse.
      --depth;
    }
  }
  return std::nullopt;
}

namespace {

// Ordinals, among all number tokens of `text` in document order, of those written
// exactly "-0". nlohmann reads them as the integer 0 and loses the sign.
std::vector<std::size_t> negative_zero_numbers(std::string_view text) {
  std::vector<std::size_t> found;
  std::size_t ordinal = 0;
  bool in_string = false, escaped = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      if (escaped) escaped = false;
      else if (c == '\\') escaped = true;
      else if (c == '"') in_string = false;
      continue;
    }
    if (c == '"') {
      in_string = true;
    } else if (c == '-' || (c >= '0' && c <= '9')) {
      // Takes the whole run of number characters, so the "-0" inside "1e-0" is not mistaken for a
      // token of its own. "-0.0" does not match either; it already parses as a float and keeps its
      // sign.
      std::size_t end = i + 1;
      while (end < text.size() && std::string_view("0123456789+-.eE").find(text[end]) != std::string_view::npos) ++end;
      // Ordinals are added in rising order, which the binary search in next_is_negative_zero
      // relies on. For [1, -0, 2] the list is {1}.
      if (text.substr(i, end - i) == "-0") found.push_back(ordinal);
      ++ordinal;
      // The loop's own increment then lands on the first character after the number, so no digit
      // is counted twice.
      i = end - 1;
    }
  }
  return found;
}

// nlohmann's tree builder, plus the sign of -0 and, when asked, repeated keys.
class NotingSax {
 public:
  using Dom = nlohmann::detail::json_sax_dom_parser<Json>;

  // `negative_zeros` must come from the same text that is parsed, since numbers are matched by
  // position alone. A null `repeats` turns off key tracking.
  NotingSax(Json& root, std::vector<std::size_t> negative_zeros, std::vector<RepeatedJsonKey>* repeats)
      : dom_(root), negative_zeros_(std::move(negative_zeros)), repeats_(repeats) {}

  bool null() { return element(dom_.null()); }
  bool boolean(bool v) { return element(dom_.boolean(v)); }
  bool number_integer(Json::number_integer_t v) {
    // Stored as a float because an integer has no negative zero.
    if (next_is_negative_zero()) return element(dom_.number_float(-0.0, "-0"));
    return element(dom_.number_integer(v));
  }
  bool number_unsigned(Json::number_unsigned_t v) {
    if (next_is_negative_zero()) return element(dom_.number_float(-0.0, "-0"));
    return element(dom_.number_unsigned(v));
  }
  bool number_float(Json::number_float_t v, const Json::string_t& text) {
    // The result is not needed, but the call advances the ordinal; without it, later numbers would
    // be matched against the wrong positions.
    next_is_negative_zero();
    return element(dom_.number_float(v, text));
  }
  bool string(Json::string_t& v) { return element(dom_.string(v)); }
  bool binary(Json::binary_t& v) { return element(dom_.binary(v)); }
  bool start_object(std::size_t n) {
    frames_.push_back(Frame{true, {}, {}, 0});
    return dom_.start_object(n);
  }
  bool key(Json::string_t& k) {
    if (repeats_) {
      Frame& frame = frames_.back();
      if (!frame.keys.insert(k).second) {
        RepeatedJsonKey repeat{{}, k};
        // Walks the enclosing frames, leaving out the innermost, which is the object that repeats
        // the key. In {"a":[{},{"b":1,"b":2}]} the second "b" gives the path {"a", "1"} and the
        // key "b".
        for (std::size_t i = 0; i + 1 < frames_.size(); ++i)
          repeat.path.push_back(frames_[i].is_object ? frames_[i].key : std::to_string(frames_[i].index));
        repeats_->push_back(std::move(repeat));
      }
      // Remembered as this object's step in the path of any repeat found deeper inside the value
      // that follows.
      frame.key = k;
    }
    return dom_.key(k);
  }
  bool end_object() {
    // The frame must go before element runs, so that the index advanced is that of the array
    // holding this object, not of the object itself.
    frames_.pop_back();
    return element(dom_.end_object());
  }
  bool start_array(std::size_t n) {
    frames_.push_back(Frame{false, {}, {}, 0});
    return dom_.start_array(n);
  }
  bool end_array() {
    frames_.pop_back();
    return element(dom_.end_array());
  }
  template <class Exception>
  bool parse_error(std::size_t position, const std::string& token, const Exception& ex) {
    return dom_.parse_error(position, token, ex);
  }

 private:
  struct Frame {
    // For an object, `keys` holds the names met so far and `key` the current one; for an array,
    // `index` is the position of the element being read.
    bool is_object = false;
    std::set<std::string> keys;
    std::string key;
    std::size_t index = 0;
  };
  // A finished value moves its array to the next position.
  bool element(bool ok) {
    if (!frames_.empty() && !frames_.back().is_object) ++frames_.back().index;
    return ok;
  }
  bool next_is_negative_zero() {
    // Must run exactly once per number callback, to stay in step with the count made by
    // negative_zero_numbers.
    const std::size_t ordinal = next_number_++;
    return std::binary_search(negative_zeros_.begin(), negative_zeros_.end(), ordinal);
  }

  Dom dom_;
  std::vector<std::size_t> negative_zeros_;
  std::vector<RepeatedJsonKey>* repeats_;
  std::vector<Frame> frames_;
  std::size_t next_number_ = 0;
};

std::optional<Json> parse_with(std::string_view text, std::vector<RepeatedJsonKey>* repeats, JsonParseError* error) {
  if (auto deep = json_first_too_deep(text)) {
    if (error) {
      error->message = "recursion limit exceeded";
      // One-based, like the byte position that nlohmann reports for its own parse errors.
      error->byte_offset = *deep + 1;
    }
    return std::nullopt;
  }
  try {
    Json root;
    NotingSax sax(root, negative_zero_numbers(text), repeats);
    if (!Json::sax_parse(text.begin(), text.end(), &sax)) return std::nullopt;
    return root;
  } catch (const nlohmann::json::parse_error& e) {
    if (error) {
      error->message = e.what();
      error->byte_offset = e.byte;
    }
    return std::nullopt;
  } catch (const nlohmann::json::exception& e) {  // e.g. a number too large for a double
    // These exceptions carry no byte position, so byte_offset keeps the value the caller gave it.
    if (error) error->message = e.what();
    return std::nullopt;
  }
}

}  // namespace

std::optional<Json> json_parse(std::string_view text, JsonParseError* error) {
  return parse_with(text, nullptr, error);
}

std::optional<Json> json_parse_noting_repeats(std::string_view text, std::vector<RepeatedJsonKey>& repeats,
                                              JsonParseError* error) {
  // Drops entries from an earlier call. After a failed parse the list may still hold repeats met
  // before the failure.
  repeats.clear();
  return parse_with(text, &repeats, error);
}

std::vector<RepeatedJsonKey> json_repeats_inside(std::vector<RepeatedJsonKey> repeats, std::string_view key) {
  std::vector<RepeatedJsonKey> inside;
  for (RepeatedJsonKey& repeat : repeats) {
    // An empty path means the repeat is among the top-level keys themselves, so it lies inside no
    // value.
    if (repeat.path.empty() || repeat.path.front() != key) continue;
    // Makes the path relative: {"a", "1"} asked for under "a" becomes {"1"}.
    repeat.path.erase(repeat.path.begin());
    inside.push_back(std::move(repeat));
  }
  return inside;
}

std::string json_compact(const Json& value) {
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string json_pretty(const Json& value) {
  return value.dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
}

void append_json_string(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  std::size_t run = 0;  // start of the pending run of bytes that need no escape
  for (std::size_t i = 0; i < s.size(); ++i) {
    // Unsigned, so bytes from 0x80 up compare as large values and pass through instead of being
    // taken for control characters.
    auto c = static_cast<unsigned char>(s[i]);
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    // Flushes the plain bytes before the escaped one. For a"b this appends a, the switch adds the
    // escaped quote, and the append after the loop adds b.
    out.append(s.data() + run, i - run);
    run = i + 1;
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case 0x08: out += "\\b"; break;
      case 0x09: out += "\\t"; break;
      case 0x0A: out += "\\n"; break;
      case 0x0C: out += "\\f"; break;
      case 0x0D: out += "\\r"; break;
      default:
        out += "\\u00";
        out += kHex[c >> 4];
        out += kHex[c & 0xF];
    }
  }
  out.append(s.data() + run, s.size() - run);
  out += '"';
}

namespace {

// Names are compared within one object only; the same name in a parent and its child is no repeat.
// The first repeat at any depth ends the search.
bool repeats_a_member(const JsonValue& v) {
  if (v.type == JsonValue::Type::kObject) {
    std::set<std::string_view> names;
    for (const auto& m : v.members) {
      if (!names.insert(m.name).second || repeats_a_member(m.value)) return true;
    }
  }
  for (const auto& item : v.items) {
    if (repeats_a_member(item)) return true;
  }
  return false;
}

}  // namespace

std::optional<Json> parse_json_strict(std::string_view text) {
  auto value = json_read_strict(text);
  // Checked on the reader's own tree, where repeated members are still separate, before the
  // conversion to Json.
  if (!value || repeats_a_member(*value)) return std::nullopt;
  return json_value_to_json(*value);
}

}  // namespace tessmark
