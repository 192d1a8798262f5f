// Strict decoding of the diagnostics commands' request objects, with the
// reader messages the invalid-arguments text carries.
#pragma once
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/json.h"

namespace tessmark::capture_diagnostics {

using DecodeResult = std::expected<void, std::string>;

// An object with only `fields` as keys, or an array of min..fields.size() elements
// turned into such an object; `type_name` names the request in messages.
std::expected<Json, std::string> request_as_object(const Json& value, const std::vector<std::string_view>& fields,
                                                   std::size_t min_elements, std::string_view type_name);
std::expected<std::string, std::string> field_string(const Json& object, std::string_view key);
std::expected<std::optional<std::string>, std::string> field_optional_string(const Json& object, std::string_view key);
std::expected<std::uint64_t, std::string> field_u64(const Json& object, std::string_view key);
std::string json_kind_text(const Json& value);
// "invalid args `key` for command `name`: message"
std::string invalid_args(std::string_view key, std::string_view command, std::string_view message);

// Integer readers for lenient and strict inputs: nullopt when not an integer within range.
std::optional<std::uint64_t> json_unsigned(const Json& v, std::uint64_t max);
std::optional<std::int64_t> json_signed(const Json& v, std::int64_t min, std::int64_t max);

}  // namespace tessmark::capture_diagnostics
