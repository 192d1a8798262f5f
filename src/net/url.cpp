// WHATWG-style parsing of origin URLs (special schemes only in full).
#include "net/net.h"

#include <arpa/inet.h>

#include <algorithm>

#include <string_view>
#include <vector>

#include "support/text.h"

namespace tessmark::net {
namespace {

// Splits a URL into its parts and answers questions about hosts. parse_url trims the input, cuts
// off scheme, credentials and port, and hands the remaining host text to parse_host, which settles
// whether it is IPv6, IPv4 or a domain and writes the normal form into the ParsedUrl. The IPv4
// helpers accept the short, hex and octal spellings. is_loopback_host builds on parse_url, while
// host_has_explicit_port reads the raw text because parsing drops a default port.
bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// An empty result also tells parse_url that the scheme is not one it parses in full.
std::optional<std::uint16_t> default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "ftp") return 21;
  return std::nullopt;
}

// One IPv4 part: decimal, 0x hex or 0-led octal.
std::optional<std::uint64_t> ipv4_number(std::string_view part) {
  if (part.empty()) return std::nullopt;
  int base = 10;
  if (part.size() >= 2 && part[0] == '0' && (part[1] == 'x' || part[1] == 'X')) {
    part.remove_prefix(2);
    base = 16;
  } else if (part.size() >= 2 && part[0] == '0') {
    part.remove_prefix(1);
    base = 8;
  }
  // A bare "0x" counts as zero. A single "0" never gets here empty, since the octal prefix needs
  // two characters.
  if (part.empty()) return 0;
  std::uint64_t value = 0;
  for (char c : part) {
    int d;
    if (is_digit(c)) d = c - '0';
    else if (base == 16 && c >= 'a' && c <= 'f') d = c - 'a' + 10;
    else if (base == 16 && c >= 'A' && c <= 'F') d = c - 'A' + 10;
    else return std::nullopt;
    // Catches 8 and 9 in an octal part, so "08" is no number.
    if (d >= base) return std::nullopt;
    value = value * base + d;
    // Stops long digit strings before the 64-bit value can overflow; the exact range is checked in
    // parse_ipv4.
    if (value > 0xFFFFFFFFull * 256) return std::nullopt;
  }
  return value;
}

// Returns at least one part, even for empty input, so callers may use back() without a check. "a."
// gives "a" and an empty part.
std::vector<std::string_view> split_dots(std::string_view s) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (;;) {
    auto dot = s.find('.', start);
    parts.push_back(s.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return parts;
}

// Decides whether a host must be an IPv4 address. If it says yes, a failure in parse_ipv4 rejects
// the host instead of falling back to a domain, so "example.1" is an error.
bool ends_in_number(std::string_view host) {
  auto parts = split_dots(host);
  // One trailing dot is ignored, as in "127.0.0.1.".
  if (parts.back().empty()) {
    if (parts.size() == 1) return false;
    parts.pop_back();
  }
  std::string_view last = parts.back();
  // Tested apart from ipv4_number so that "08", all digits but bad octal, still counts as a number
  // and gets refused later.
  if (!last.empty() && std::all_of(last.begin(), last.end(), is_digit)) return true;
  return ipv4_number(last).has_value() && (last.starts_with("0x") || last.starts_with("0X"));
}

std::expected<std::uint32_t, std::string> parse_ipv4(std::string_view host) {
  auto parts = split_dots(host);
  if (parts.back().empty() && parts.size() > 1) parts.pop_back();
  // Together with the part that split_dots guarantees, this keeps the count between 1 and 4, which
  // the shifts below depend on.
  if (parts.size() > 4) return std::unexpected("invalid IPv4 address");
  std::vector<std::uint64_t> numbers;
  for (auto p : parts) {
    auto n = ipv4_number(p);
    if (!n) return std::unexpected("invalid IPv4 address");
    numbers.push_back(*n);
  }
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) {
    if (numbers[i] > 255) return std::unexpected("invalid IPv4 address");
  }
  // The last part fills all the bytes the others leave. For "127.1" there are two parts, so the
  // limit is 1 << 24, and the value is 1 + (127 << 24), which is 127.0.0.1.
  const std::uint64_t limit = 1ull << (8 * (5 - numbers.size()));
  if (numbers.back() >= limit) return std::unexpected("invalid IPv4 address");
  std::uint64_t value = numbers.back();
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) value += numbers[i] << (8 * (3 - i));
  return static_cast<std::uint32_t>(value);
}

int hex_value(char c) {
  if (is_digit(c)) return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string percent_decode(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    // An incomplete or non-hex escape is copied as it stands; parse_host then refuses the host
    // because of its '%'. A valid one such as "%6C" becomes 6 * 16 + 12 = 108, the letter l.
    if (s[i] == '%' && i + 2 < s.size() && hex_value(s[i + 1]) >= 0 && hex_value(s[i + 2]) >= 0) {
      out.push_back(static_cast<char>(hex_value(s[i + 1]) * 16 + hex_value(s[i + 2])));
      i += 2;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

// Applied after percent-decoding, so an escaped delimiter such as "%2F" is refused just like a
// written one.
bool forbidden_domain_char(unsigned char c) {
  if (c <= 0x20 || c == 0x7F) return true;
  switch (c) {
    case '#': case '%': case '/': case ':': case '<': case '>': case '?': case '@': case '[': case '\\':
    case ']': case '^': case '|':
      return true;
    default:
      return false;
  }
}

std::expected<void, std::string> parse_host(std::string_view text, ParsedUrl& url) {
  if (text.empty()) return std::unexpected("empty host");
  if (text.front() == '[') {
    if (text.back() != ']') return std::unexpected("invalid IPv6 address");
    std::string inner(text.substr(1, text.size() - 2));
    unsigned char raw[16];
    if (inet_pton(AF_INET6, inner.c_str(), raw) != 1) return std::unexpected("invalid IPv6 address");
    char buf[INET6_ADDRSTRLEN];
    // Writing the address back from its bytes gives one spelling for each address:
    // "0:0:0:0:0:0:0:1" becomes "::1", the form is_loopback_host compares with.
    inet_ntop(AF_INET6, raw, buf, sizeof buf);
    url.host = "[" + std::string(buf) + "]";
    url.ipv6 = true;
    return {};
  }
  std::string domain = percent_decode(text);
  for (unsigned char c : domain) {
    // Non-ASCII names are refused, since no conversion to their ASCII form is done here.
    if (c >= 0x80) return std::unexpected("invalid international domain name");
    if (forbidden_domain_char(c)) return std::unexpected("invalid domain character");
  }
  domain = ascii_lower(domain);
  if (ends_in_number(domain)) {
    auto v4 = parse_ipv4(domain);
    if (!v4) return std::unexpected(v4.error());
    url.ipv4 = true;
    url.ipv4_value = *v4;
    url.host = std::to_string(*v4 >> 24) + "." + std::to_string((*v4 >> 16) & 255) + "." +
               std::to_string((*v4 >> 8) & 255) + "." + std::to_string(*v4 & 255);
    return {};
  }
  url.host = domain;
  return {};
}

}  // namespace

std::expected<ParsedUrl, std::string> parse_url(std::string_view raw) {
  std::string input;
  // Tabs and line breaks are dropped anywhere in the text, not just at its ends.
  for (char c : raw) {
    if (c != '\t' && c != '\n' && c != '\r') input.push_back(c);
  }
  // Leading and trailing C0 controls and spaces are not part of a URL.
  std::size_t b = 0, e = input.size();
  while (b < e && static_cast<unsigned char>(input[b]) <= 0x20) ++b;
  while (e > b && static_cast<unsigned char>(input[e - 1]) <= 0x20) --e;
  std::string_view s(input.data() + b, e - b);

  ParsedUrl url;
  std::size_t i = 0;
  if (s.empty() || !is_alpha(s[0])) return std::unexpected("relative URL without a base");
  while (i < s.size() && (is_alpha(s[i]) || is_digit(s[i]) || s[i] == '+' || s[i] == '-' || s[i] == '.')) ++i;
  if (i >= s.size() || s[i] != ':') return std::unexpected("relative URL without a base");
  url.scheme = ascii_lower(s.substr(0, i));
  std::string_view rest = s.substr(i + 1);
  const auto scheme_default = default_port(url.scheme);
  if (!scheme_default) {
    // Non-special schemes keep an opaque rest; callers refuse them by scheme.
    url.root_path = rest.empty();
    return url;
  }
  while (!rest.empty() && (rest.front() == '/' || rest.front() == '\\')) rest.remove_prefix(1);
  std::size_t end = rest.find_first_of("/\\?#");
  std::string_view authority = rest.substr(0, end);
  std::string_view tail = end == std::string_view::npos ? std::string_view() : rest.substr(end);
  // The last '@' separates the credentials, so "a@b@host" has the host "host". An '@' with nothing
  // before it does not count as credentials.
  if (auto at = authority.rfind('@'); at != std::string_view::npos) {
    url.has_credentials = at > 0;
    authority = authority.substr(at + 1);
  }
  std::string_view host_text = authority;
  std::string_view port_text;
  bool has_port_sep = false;
  // Brackets are handled first because the colons inside an IPv6 address are not port separators.
  if (authority.starts_with("[")) {
    auto close = authority.find(']');
    if (close == std::string_view::npos) return std::unexpected("invalid IPv6 address");
    host_text = authority.substr(0, close + 1);
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return std::unexpected("invalid IPv6 address");
      has_port_sep = true;
      port_text = after.substr(1);
    }
  } else if (auto colon = authority.find(':'); colon != std::string_view::npos) {
    host_text = authority.substr(0, colon);
    port_text = authority.substr(colon + 1);
    has_port_sep = true;
  }
  // "host:" with nothing after the colon is the same as no port.
  if (has_port_sep && !port_text.empty()) {
    std::uint32_t port = 0;
    for (char c : port_text) {
      if (!is_digit(c)) return std::unexpected("invalid port number");
      port = port * 10 + static_cast<std::uint32_t>(c - '0');
      // Checked after every digit, so the number stays small and a long digit string cannot
      // overflow it.
      if (port > 65535) return std::unexpected("invalid port number");
    }
    if (port != *scheme_default) url.port = static_cast<std::uint16_t>(port);
  }
  if (auto h = parse_host(host_text, url); !h) return std::unexpected(h.error());

  std::size_t q = tail.find_first_of("?#");
  std::string_view path = tail.substr(0, q);
  url.root_path = path.empty() || path == "/" || path == "\\";
  if (q != std::string_view::npos) {
    std::string_view qf = tail.substr(q);
    // Whichever mark comes first decides: "?a#b" has both a query and a fragment, while in "#a?b"
    // the question mark belongs to the fragment.
    if (qf.front() == '?') {
      url.has_query = true;
      url.has_fragment = qf.find('#') != std::string_view::npos;
    } else {
      url.has_fragment = true;
    }
  }
  return url;
}


bool is_loopback_host(const std::string& bare) {
  if (ascii_lower(bare) == "localhost") return true;
  // A colon can only mean IPv6 in a bare host, so brackets are added for the parser.
  // "localhost:80" thus fails as an IPv6 address and yields false.
  auto parsed = parse_url("http://" + (bare.find(':') != std::string::npos ? "[" + bare + "]" : bare));
  if (!parsed || !parsed->host) return false;
  // The top byte alone decides: 127.1 is 0x7F000001, and shifting by 24 leaves 127.
  if (parsed->ipv4) return (parsed->ipv4_value >> 24) == 127;
  if (parsed->ipv6) return *parsed->host == "[::1]";
  return false;
}

bool host_has_explicit_port(const std::string& host) {
  std::string text = trim_unicode_white_space(host);
  auto sep = text.find("://");
  // Without "://" the answer is false, even for "localhost:8080".
  if (sep == std::string::npos) return false;
  std::string_view rest = std::string_view(text).substr(sep + 3);
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  if (authority.starts_with("[")) {
    auto close = authority.find(']');
    if (close != std::string_view::npos) {
      std::string_view after = authority.substr(close + 1);
      // Needs a colon and at least one more character after the bracket, so "[::1]:" has no port.
      return after.size() >= 2 && after.front() == ':';
    }
  }
  // The last colon is used so that one inside credentials does not matter: "user:pw@host:80" is
  // judged by "80". In "user:12@host" the text after the colon is "12@host", which the digit check
  // turns down.
  auto colon = authority.rfind(':');
  if (colon == std::string_view::npos) return false;
  std::string_view digits = authority.substr(colon + 1);
  if (digits.empty()) return false;
  for (char c : digits) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

}  // namespace tessmark::net
