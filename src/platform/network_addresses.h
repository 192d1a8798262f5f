// The device's own IPv4 addresses as the kernel sees them, and a clock that keeps counting
// through suspend (so that ages of silent peers include the time a laptop slept).
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tessmark::platform {

struct Ipv4InterfaceAddress {
  std::string interface;
  std::uint32_t address = 0;  // host byte order
  bool up = false;
  bool loopback = false;
  bool default_route = false;  // the interface carries an IPv4 default route
};

// Every IPv4 address of every interface (getifaddrs), in the kernel's order.
std::vector<Ipv4InterfaceAddress> ipv4_interface_addresses();

// The source address the kernel picks for `destination` (host byte order), found by a
// datagram connect that sends nothing; nullopt when there is no route.
std::optional<std::uint32_t> ipv4_route_source(std::uint32_t destination, std::uint16_t port);

// Milliseconds since boot, suspend included (CLOCK_BOOTTIME).
std::int64_t boot_time_ms();

}  // namespace tessmark::platform
