// The LAN address of this device.
#include "lan_sync/net/lan_address.h"

namespace tessmark::lan_sync {

// Builds the "address:port" text for this device. Route lookups come first, then the interface
// list; both go through the same range check, so a public or loopback result is passed over and
// the search goes on.
bool lan_ipv4_is_usable(std::uint32_t a) {
  const auto in = [a](std::uint32_t net, int bits) { return (a >> (32 - bits)) == (net >> (32 - bits)); };
  if (a == 0 || a == 0xFFFFFFFFu || in(0xE0000000u, 4) || in(0x7F000000u, 8)) return false;
  return in(0x0A000000u, 8) || in(0xAC100000u, 12) || in(0xC0A80000u, 16) || in(0xA9FE0000u, 16);
}

std::string ipv4_text(std::uint32_t a) {
  return std::to_string(a >> 24) + "." + std::to_string((a >> 16) & 0xFF) + "." + std::to_string((a >> 8) & 0xFF) +
         "." + std::to_string(a & 0xFF);
}

LanResult<std::string> lan_local_ipv4(std::uint16_t port, const LanAddressSources& sources) {
  if (port == 0) return lan_fail(LanFailure::kInvalidAddress);
  const auto with_port = [port](std::uint32_t a) { return ipv4_text(a) + ":" + std::to_string(port); };
  for (std::uint32_t probe : {0xC0000201u, 0xC0A8FFFEu, 0x0AFFFFFEu})
    if (auto source = sources.route_source(probe, 9); source && lan_ipv4_is_usable(*source))
      return with_port(*source);
  // Without a default route every probe fails with ENETUNREACH; the interfaces still know.
  std::optional<std::uint32_t> fallback;
  for (const platform::Ipv4InterfaceAddress& entry : sources.interfaces()) {
    if (!entry.up || entry.loopback || !lan_ipv4_is_usable(entry.address)) continue;
    if (entry.default_route) return with_port(entry.address);
    // The loop goes on, since a later default-route entry still wins; otherwise the first usable
    // one stands.
    if (!fallback) fallback = entry.address;
  }
  if (fallback) return with_port(*fallback);
  return lan_fail(LanFailure::kNoLanAddress);
}

}  // namespace tessmark::lan_sync
