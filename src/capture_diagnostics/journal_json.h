// Journal lines in the form their record readers take, read by the one strict
// reader (support/strict_json.h): duplicate keys and the exact form of numbers
// are kept, so the readers can refuse what a lenient parser would blur.
#pragma once
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tessmark::capture_diagnostics {

struct JValue {
  enum class Kind { kNull, kBool, kInt, kFloat, kString, kArray, kObject };
  Kind kind = Kind::kNull;
  bool boolean = false;
  // kInt: the value is -magnitude when negative; `overflow` when the digits exceed 64 bits.
  bool negative = false;
  bool overflow = false;
  std::uint64_t magnitude = 0;
  std::string text;
  std::vector<JValue> items;
  std::vector<std::pair<std::string, JValue>> members;  // in text order, duplicates kept

  bool is_null() const { return kind == Kind::kNull; }
  // Integer within [0, max], else nullopt (fractions, exponents and negatives refused).
  std::optional<std::uint64_t> as_unsigned(std::uint64_t max) const;
  // Integer within [min, max].
  std::optional<std::int64_t> as_signed(std::int64_t min, std::int64_t max) const;
};

// Reads exactly one JSON value with only JSON white space around it. Nesting of
// arrays and objects deeper than `max_depth` fails; strings must be valid UTF-8;
// a byte-order mark is not white space.
std::expected<JValue, std::string> parse_json_text(std::string_view text, int max_depth = 127);

}  // namespace tessmark::capture_diagnostics
