// Strict decoding of one JSON argument into a C++ type. Integers must be
// integers within range (no silent float truncation or wrap-around); other
// types go through their nlohmann from_json.
#pragma once
#include <concepts>
#include <cstdint>
#include <expected>
#include <limits>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "support/json.h"

namespace tessmark::commands {

std::string json_type_name(const Json& value);

// Fallback for a type with no specialization below. The optional and vector decoders recurse
// through Decoder<T>, so the strict rules also hold for the values nested in them.
template <class T>
struct Decoder {
  static std::expected<T, std::string> decode(const Json& value) {
    try {
      return value.get<T>();
    } catch (const nlohmann::json::exception& e) {
      // The library's messages open with a bracketed id: "[json.exception.type_error.302] type
      // must be string, but is null" is cut after the first "] " to "type must be string, but is
      // null". A message without that mark is passed on whole.
      std::string what = e.what();
      auto close = what.find("] ");
      return std::unexpected(close == std::string::npos ? what : what.substr(close + 2));
    }
  }
};

template <>
struct Decoder<bool> {
  static std::expected<bool, std::string> decode(const Json& value) {
    if (!value.is_boolean()) return std::unexpected("invalid type: " + json_type_name(value) + ", expected a boolean");
    return value.get<bool>();
  }
};

template <>
struct Decoder<std::string> {
  static std::expected<std::string, std::string> decode(const Json& value) {
    if (!value.is_string()) return std::unexpected("invalid type: " + json_type_name(value) + ", expected a string");
    return value.get<std::string>();
  }
};

template <>
struct Decoder<double> {
  static std::expected<double, std::string> decode(const Json& value) {
    // Integers pass too, so 3 decodes to 3.0; a string such as "3" is refused.
    if (!value.is_number()) return std::unexpected("invalid type: " + json_type_name(value) + ", expected a number");
    return value.get<double>();
  }
};

// bool satisfies std::integral as well, so it is excluded here and keeps its own decoder.
template <std::integral T>
  requires(!std::same_as<T, bool>)
struct Decoder<T> {
  static std::expected<T, std::string> decode(const Json& value) {
    // Must come before the is_number_integer test, which is also true for unsigned values: read as
    // int64_t, 18446744073709551615 would become -1.
    if (value.is_number_unsigned()) {
      auto v = value.get<std::uint64_t>();
      if (v > static_cast<std::uint64_t>(std::numeric_limits<T>::max()))
        return std::unexpected("invalid value: integer `" + std::to_string(v) + "`, out of range");
      return static_cast<T>(v);
    }
    if (value.is_number_integer()) {
      auto v = value.get<std::int64_t>();
      // An unsigned T has minimum 0, so -1 is refused here. The v > 0 test guards the cast to
      // unsigned, which would turn a negative v into a huge number and refuse -1 even for a signed
      // T.
      if (v < static_cast<std::int64_t>(std::numeric_limits<T>::min()) ||
          (v > 0 && static_cast<std::uint64_t>(v) > static_cast<std::uint64_t>(std::numeric_limits<T>::max())))
        return std::unexpected("invalid value: integer `" + std::to_string(v) + "`, out of range");
      return static_cast<T>(v);
    }
    return std::unexpected("invalid type: " + json_type_name(value) + ", expected an integer");
  }
};

template <class T>
struct Decoder<std::optional<T>> {
  static std::expected<std::optional<T>, std::string> decode(const Json& value) {
    // Null is settled before the inner decoder runs, since a decoder such as the integer one would
    // refuse it.
    if (value.is_null()) return std::optional<T>();
    auto inner = Decoder<T>::decode(value);
    if (!inner) return std::unexpected(inner.error());
    return std::optional<T>(std::move(*inner));
  }
};

template <class T>
struct Decoder<std::vector<T>> {
  static std::expected<std::vector<T>, std::string> decode(const Json& value) {
    if (!value.is_array()) return std::unexpected("invalid type: " + json_type_name(value) + ", expected a sequence");
    std::vector<T> out;
    out.reserve(value.size());
    for (const auto& item : value) {
      // The first bad element ends the decoding and its error is returned without a position: [1,
      // 2.5] read as integers gives "invalid type: floating point `2.5`, expected an integer".
      auto v = Decoder<T>::decode(item);
      if (!v) return std::unexpected(v.error());
      out.push_back(std::move(*v));
    }
    return out;
  }
};

template <>
struct Decoder<Json> {
  static std::expected<Json, std::string> decode(const Json& value) { return value; }
};

template <class T>
std::expected<T, std::string> decode_json(const Json& value) {
  return Decoder<T>::decode(value);
}

}  // namespace tessmark::commands
