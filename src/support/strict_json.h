// The one strict JSON reader: refuses what a general library lets through
// (deep nesting, trailing bytes, loose numbers, bad UTF-8, lone surrogates) and
// keeps what it would blur (repeated member names, the exact form of numbers),
// so the record readers of the LAN wire and the journals can decide.
#pragma once
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "support/json.h"

namespace tessmark {

struct JsonMember;

// A parsed JSON value. Objects keep every member in received order, duplicates included:
// the record readers decide what a repeated name means.
struct JsonValue {
  enum class Type : std::uint8_t { kNull, kBool, kNumber, kString, kArray, kObject };
  Type type = Type::kNull;
  bool boolean = false;
  // Numbers: whether the text had no fraction and no exponent, its sign, and the magnitude
  // when it fits 64 bits; `real` always holds the double reading.
  bool is_integer = false;
  bool is_negative = false;
  bool magnitude_fits = false;
  std::uint64_t magnitude = 0;
  double real = 0;
  std::string text;  // string value (unescaped UTF-8)
  std::vector<JsonValue> items;
  std::vector<JsonMember> members;

  bool is_null() const { return type == Type::kNull; }
};

struct JsonMember {
  std::string name;
  JsonValue value;
};

inline constexpr int kMaxJsonNesting = 127;

// Parses one complete document: at most `max_nesting` arrays and objects open at once (the
// top-level value included), only space, tab, line feed and carriage return around the
// value, numbers in JSON's own grammar and finite, strings in valid UTF-8 with valid escapes.
// The error says what was wrong at which byte.
std::expected<JsonValue, std::string> json_read_strict(std::string_view text, int max_nesting = kMaxJsonNesting);

// Converts a parsed value to the general JSON type (annotation documents), keeping member
// order. Integers that fit 64 bits stay integers, others become doubles.
Json json_value_to_json(const JsonValue& value);

}  // namespace tessmark
