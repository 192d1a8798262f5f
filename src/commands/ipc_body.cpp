// Raw-body command helpers.
#include "commands/commands.h"

namespace tessmark::commands {

std::expected<std::string, std::string> ipc_body_to_bytes(const Invocation& inv) {
  if (inv.has_raw_body()) return inv.body();
  // Null when the payload is not JSON, which leads to the same refusal as a JSON value that is not
  // an array.
  const Json* payload = std::get_if<Json>(&inv.call().payload);
  if (payload && payload->is_array()) {
    std::string out;
    out.reserve(payload->size());
    for (const auto& item : *payload) {
      // The type test comes first, so -1 and 1.5 are refused before the value is read as unsigned;
      // 256 then fails the range test, while 255 is stored as the byte 0xFF.
      if (!item.is_number_unsigned() || item.get<std::uint64_t>() > 255) {
        return std::unexpected("expected a raw binary IPC body");
      }
      out.push_back(static_cast<char>(item.get<std::uint64_t>()));
    }
    return out;
  }
  return std::unexpected("expected a raw binary IPC body");
}

bool is_visible_header_value(std::string_view value) {
  for (unsigned char c : value) {
    // Refuses DEL (127) and the bytes of non-ASCII UTF-8 text, which lie above 126.
    if (c != '\t' && (c < 32 || c > 126)) return false;
  }
  return true;
}

std::expected<std::string, std::string> ipc_required_header(const Invocation& inv, std::string_view name) {
  auto value = inv.header(name);
  if (!value) return std::unexpected("missing " + std::string(name) + " header");
  if (!is_visible_header_value(*value)) {
    return std::unexpected("invalid " + std::string(name) + " header: failed to convert header to a str");
  }
  return *value;
}

}  // namespace tessmark::commands
