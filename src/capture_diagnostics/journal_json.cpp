// Journal lines read by the one strict reader, in the journals' value form.
#include "capture_diagnostics/journal_json.h"

#include <limits>

#include "support/strict_json.h"

namespace tessmark::capture_diagnostics {
namespace {

// Converts the strict reader's tree into JValue, moving strings out of it, and reads range-checked
// integers from the result. parse_json_text limits nesting before from_strict recurses, so the
// recursion goes no deeper than max_depth allows. Numbers stay as sign, magnitude and overflow
// flag until a reader asks for them with its own bounds.
JValue from_strict(JsonValue&& v) {
  JValue out;
  switch (v.type) {
    case JsonValue::Type::kNull: out.kind = JValue::Kind::kNull; break;
    case JsonValue::Type::kBool:
      out.kind = JValue::Kind::kBool;
      out.boolean = v.boolean;
      break;
    case JsonValue::Type::kNumber:
      out.kind = v.is_integer ? JValue::Kind::kInt : JValue::Kind::kFloat;
      out.negative = v.is_negative;
      out.overflow = !v.magnitude_fits;
      out.magnitude = v.magnitude;
      break;
    case JsonValue::Type::kString:
      out.kind = JValue::Kind::kString;
      out.text = std::move(v.text);
      break;
    case JsonValue::Type::kArray:
      out.kind = JValue::Kind::kArray;
      out.items.reserve(v.items.size());
      for (auto& item : v.items) out.items.push_back(from_strict(std::move(item)));
      break;
    case JsonValue::Type::kObject:
      out.kind = JValue::Kind::kObject;
      out.members.reserve(v.members.size());
      for (auto& m : v.members) out.members.emplace_back(std::move(m.name), from_strict(std::move(m.value)));
      break;
  }
  return out;
}

}  // namespace

std::optional<std::uint64_t> JValue::as_unsigned(std::uint64_t max) const {
  // The overflow flag rules the number out whatever magnitude holds, so it is tested before the
  // comparison with max.
  if (kind != Kind::kInt || overflow || negative || magnitude > max) return std::nullopt;
  return magnitude;
}

std::optional<std::int64_t> JValue::as_signed(std::int64_t min, std::int64_t max) const {
  if (kind != Kind::kInt || overflow) return std::nullopt;
  if (negative) {
    // -magnitude >= min  <=>  magnitude <= -min (as unsigned)
    std::uint64_t limit = min < 0 ? static_cast<std::uint64_t>(-(min + 1)) + 1 : 0;
    if (magnitude > limit) return std::nullopt;
    // 2^63 does not fit in int64_t, so its negative is returned directly instead of being
    // computed.
    return magnitude == (std::uint64_t{1} << 63) ? std::numeric_limits<std::int64_t>::min()
                                                 : -static_cast<std::int64_t>(magnitude);
  }
  // A negative max must be caught before the cast, which would make it a huge bound.
  if (max < 0 || magnitude > static_cast<std::uint64_t>(max)) return std::nullopt;
  auto v = static_cast<std::int64_t>(magnitude);
  if (v < min) return std::nullopt;
  return v;
}

std::expected<JValue, std::string> parse_json_text(std::string_view text, int max_depth) {
  auto parsed = json_read_strict(text, max_depth);
  if (!parsed) return std::unexpected(parsed.error());
  return from_strict(std::move(*parsed));
}

}  // namespace tessmark::capture_diagnostics
