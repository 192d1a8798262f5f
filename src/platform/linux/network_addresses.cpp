// IPv4 interface addresses through getifaddrs, the default-route interface from
// /proc/net/route, the route source through a datagram connect, CLOCK_BOOTTIME.
#include "platform/network_addresses.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <fstream>
#include <set>
#include <sstream>

namespace tessmark::platform {

namespace {

std::set<std::string> default_route_interfaces() {
  std::set<std::string> out;
  std::ifstream routes("/proc/net/route");
  std::string line;
  std::getline(routes, line);  // header
  while (std::getline(routes, line)) {
    std::istringstream fields(line);
    std::string name, destination, gateway, flags;
    if (!(fields >> name >> destination >> gateway >> flags)) continue;
    if (destination == "00000000") out.insert(name);
  }
  return out;
}

}  // namespace

std::vector<Ipv4InterfaceAddress> ipv4_interface_addresses() {
  std::vector<Ipv4InterfaceAddress> out;
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return out;
  const std::set<std::string> defaults = default_route_interfaces();
  for (ifaddrs* it = list; it; it = it->ifa_next) {
    if (!it->ifa_addr || it->ifa_addr->sa_family != AF_INET) continue;
    const auto* in = reinterpret_cast<const sockaddr_in*>(it->ifa_addr);
    Ipv4InterfaceAddress entry;
    entry.interface = it->ifa_name ? it->ifa_name : "";
    entry.address = ntohl(in->sin_addr.s_addr);
    entry.up = (it->ifa_flags & IFF_UP) != 0;
    entry.loopback = (it->ifa_flags & IFF_LOOPBACK) != 0;
    entry.default_route = defaults.contains(entry.interface);
    out.push_back(std::move(entry));
  }
  freeifaddrs(list);
  return out;
}

std::optional<std::uint32_t> ipv4_route_source(std::uint32_t destination, std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::nullopt;
  sockaddr_in any{};
  any.sin_family = AF_INET;
  std::optional<std::uint32_t> result;
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  to.sin_addr.s_addr = htonl(destination);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&any), sizeof any) == 0 &&
      ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0) {
    sockaddr_in local{};
    socklen_t len = sizeof local;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len) == 0 && local.sin_family == AF_INET)
      result = ntohl(local.sin_addr.s_addr);
  }
  ::close(fd);
  return result;
}

std::int64_t boot_time_ms() {
  timespec ts{};
  if (clock_gettime(CLOCK_BOOTTIME, &ts) != 0) clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<std::int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1'000'000;
}

}  // namespace tessmark::platform
