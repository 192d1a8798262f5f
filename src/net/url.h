// A small URL parser that follows the WHATWG URL Standard as far as host
// settings need it: scheme, credentials, host (domain, IPv4, IPv6), port,
// and whether a path, query or fragment is present.
#pragma once
#include <cstdint>
#include <expected>
#include <optional>
#include <string>

namespace tessmark::net {

struct ParsedUrl {
  std::string scheme;  // lower case
  bool has_credentials = false;
  std::optional<std::string> host;  // serialised; IPv6 in brackets
  std::optional<std::uint16_t> port;  // none when absent or the scheme's default
  bool root_path = true;  // path empty or "/"
  bool has_query = false;
  bool has_fragment = false;
  bool ipv4 = false;
  bool ipv6 = false;
  std::uint32_t ipv4_value = 0;
};

// The parser's failure reason on error ("relative URL without a base", ...).
std::expected<ParsedUrl, std::string> parse_url(std::string_view input);

// "localhost" (any case), 127.0.0.0/8 or ::1; the host without IPv6 brackets.
bool is_loopback_host(const std::string& bare_host);
// Whether the URL text writes a port after its host, even the scheme's default one.
bool host_has_explicit_port(const std::string& host);

}  // namespace tessmark::net
