// Where this device can be reached on the LAN: the private or link-local IPv4 address the
// invitation link names.
#pragma once
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "lan_sync/wire/strict_json.h"
#include "platform/network_addresses.h"

namespace tessmark::lan_sync {

// Private (10/8, 172.16/12, 192.168/16) or link-local (169.254/16); never loopback,
// multicast, 0.0.0.0, broadcast or a public address. Host byte order.
bool lan_ipv4_is_usable(std::uint32_t address);

struct LanAddressSources {
  std::function<std::optional<std::uint32_t>(std::uint32_t destination, std::uint16_t port)> route_source =
      platform::ipv4_route_source;
  std::function<std::vector<platform::Ipv4InterfaceAddress>()> interfaces = platform::ipv4_interface_addresses;
};

// "a.b.c.d:port". The three route probes first (192.0.2.1, 192.168.255.254, 10.255.255.254);
// with no route at all (a direct cable, a network without a default route) the interfaces'
// own addresses, an interface with the default route first. Port 0: "SYNC_INVALID_ADDRESS";
// nothing usable: "SYNC_NO_LAN_ADDRESS".
LanResult<std::string> lan_local_ipv4(std::uint16_t port, const LanAddressSources& sources = {});

std::string ipv4_text(std::uint32_t address);

}  // namespace tessmark::lan_sync
