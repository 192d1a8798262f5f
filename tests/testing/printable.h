// Replies, statuses and events as a test prints them on failure: CI keeps test logs, and a
// group secret or pairing code never reaches a log. Join links keep their address and lose
// their secret; the fields that carry a link, a code or a secret show "<hidden>".
#pragma once
#include <array>
#include <cctype>
#include <string>
#include <string_view>

#include "support/json.h"

namespace tessmark::testing {

// A text with the secret of every join link in it replaced by "<hidden>".
inline std::string printable_text(std::string_view text) {
  static constexpr std::string_view kScheme = "tessmark-sync://";
  std::string out(text);
  for (std::size_t at = out.find(kScheme); at != std::string::npos; at = out.find(kScheme, at + 1)) {
    const std::size_t slash = out.find('/', at + kScheme.size());
    if (slash == std::string::npos) break;
    std::size_t end = slash + 1;
    while (end < out.size() && (std::isalnum(static_cast<unsigned char>(out[end])) || out[end] == '-' ||
                                out[end] == '_' || out[end] == '='))
      ++end;
    out.replace(slash + 1, end - slash - 1, "<hidden>");
  }
  return out;
}

// `value` with the link, code and secret fields hidden at any depth, and links in texts cut.
inline Json without_secrets(Json value) {
  static constexpr std::array<std::string_view, 4> kHidden = {"invitation", "link", "pairingCode", "secret"};
  if (value.is_object()) {
    for (auto& [key, field] : value.items()) {
      bool hidden = false;
      for (std::string_view name : kHidden) hidden = hidden || key == name;
      if (hidden && !field.is_null()) field = "<hidden>";
      else field = without_secrets(std::move(field));
    }
  } else if (value.is_array()) {
    for (auto& item : value) item = without_secrets(std::move(item));
  } else if (value.is_string()) {
    value = printable_text(value.get<std::string>());
  }
  return value;
}

inline std::string printable(const Json& value) { return without_secrets(value).dump(); }

}  // namespace tessmark::testing
