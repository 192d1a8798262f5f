// Small readers of pin answers shared by the pin tests.
#pragma once
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "support/json.h"

namespace tessmark::testing {

using Pins = std::vector<std::pair<std::string, std::int64_t>>;

// [id, position] pairs of a pin list answer.
inline Pins pins_of(const Json& answer) {
  Pins out;
  for (const auto& p : answer) out.emplace_back(p["id"], p["position"]);
  return out;
}

inline std::vector<std::string> ids_of(const Json& page) {
  std::vector<std::string> out;
  for (const auto& item : page["items"]) out.push_back(item["id"]);
  return out;
}

}  // namespace tessmark::testing
