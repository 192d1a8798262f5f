// The one-shot mDNS question of a verification: an SRV query for the instance, sent to
// 224.0.0.251:5353 by every local interface from an ephemeral port.
#include "platform/linux/mdns_verify.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

namespace tessmark::platform {
namespace {

void put16(std::string& out, std::uint16_t v) {
  out.push_back(static_cast<char>(v >> 8));
  out.push_back(static_cast<char>(v & 0xff));
}

void put_labels(std::string& out, const std::string& dotted_name) {
  std::size_t start = 0;
  while (start < dotted_name.size()) {
    std::size_t dot = dotted_name.find('.', start);
    if (dot == std::string::npos) dot = dotted_name.size();
    const std::string label = dotted_name.substr(start, dot - start);
    if (!label.empty() && label.size() <= 63) {
      out.push_back(static_cast<char>(label.size()));
      out += label;
    }
    start = dot + 1;
  }
}

// Header (id, no flags, one question), the name, type SRV, class IN.
std::string srv_query(std::uint16_t id, const std::string& question) {
  const auto a = question.find('\x1f');
  const auto b = question.find('\x1f', a == std::string::npos ? 0 : a + 1);
  if (a == std::string::npos || b == std::string::npos) return {};
  const std::string instance = question.substr(0, a);
  if (instance.empty() || instance.size() > 63) return {};
  std::string out;
  put16(out, id);
  put16(out, 0);
  put16(out, 1);
  put16(out, 0);
  put16(out, 0);
  put16(out, 0);
  out.push_back(static_cast<char>(instance.size()));
  out += instance;  // one label, dots and all
  put_labels(out, question.substr(a + 1, b - a - 1));
  put_labels(out, question.substr(b + 1));
  out.push_back('\0');
  put16(out, 33);
  put16(out, 1);
  return out;
}

}  // namespace

std::expected<std::unique_ptr<MdnsVerifier>, std::string> MdnsVerifier::open(Outcome outcome) {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return std::unexpected(std::string("mdns verify: socket: ") + std::strerror(errno));
  const int ttl = 255;
  const unsigned char loop = 1;
  ::setsockopt(fd, IPPROTO_IP, IP_MULTICAST_TTL, &ttl, sizeof ttl);
  ::setsockopt(fd, IPPROTO_IP, IP_MULTICAST_LOOP, &loop, sizeof loop);
  sockaddr_in any{};
  any.sin_family = AF_INET;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&any), sizeof any) != 0) {
    ::close(fd);
    return std::unexpected(std::string("mdns verify: bind: ") + std::strerror(errno));
  }
  return std::unique_ptr<MdnsVerifier>(new MdnsVerifier(fd, std::move(outcome)));
}

MdnsVerifier::MdnsVerifier(int fd, Outcome outcome) : fd_(fd), outcome_(std::move(outcome)) {
  thread_ = std::thread([this] { run(); });
}

MdnsVerifier::~MdnsVerifier() {
  {
    std::lock_guard lock(mutex_);
    stop_ = true;
  }
  if (thread_.joinable()) thread_.join();
  ::close(fd_);
}

void MdnsVerifier::set_interfaces(std::vector<std::uint32_t> addresses) {
  std::lock_guard lock(mutex_);
  interfaces_ = std::move(addresses);
}

void MdnsVerifier::ask(const std::string& full_name, const std::string& question, std::chrono::milliseconds timeout) {
  std::lock_guard lock(mutex_);
  for (const auto& [id, p] : pending_)
    if (p.full_name == full_name) return;
  std::uint16_t id = next_id_++;
  if (next_id_ == 0) next_id_ = 1;
  const std::string query = srv_query(id, question);
  if (query.empty()) return;
  pending_[id] = {full_name, std::chrono::steady_clock::now() + timeout};
  sockaddr_in group{};
  group.sin_family = AF_INET;
  group.sin_port = htons(5353);
  group.sin_addr.s_addr = htonl(0xE00000FB);
  // Send failures count as no answer: the deadline decides.
  for (std::uint32_t local : interfaces_) {
    in_addr via{local};
    ::setsockopt(fd_, IPPROTO_IP, IP_MULTICAST_IF, &via, sizeof via);
    (void)::sendto(fd_, query.data(), query.size(), MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&group), sizeof group);
  }
}

void MdnsVerifier::run() {
  for (;;) {
    pollfd p{fd_, POLLIN, 0};
    (void)::poll(&p, 1, 100);
    std::vector<std::pair<std::string, bool>> done;
    {
      std::lock_guard lock(mutex_);
      if (stop_) return;
      unsigned char packet[9000];
      for (;;) {
        const ssize_t n = ::recv(fd_, packet, sizeof packet, 0);
        if (n < 12) {
          if (n < 0) break;
          continue;
        }
        const std::uint16_t id = static_cast<std::uint16_t>(packet[0] << 8 | packet[1]);
        const bool is_response = packet[2] & 0x80;
        const std::uint16_t answers = static_cast<std::uint16_t>(packet[6] << 8 | packet[7]);
        if (!is_response || answers == 0) continue;
        if (auto it = pending_.find(id); it != pending_.end()) {
          done.emplace_back(it->second.full_name, true);
          pending_.erase(it);
        }
      }
      const auto now = std::chrono::steady_clock::now();
      for (auto it = pending_.begin(); it != pending_.end();) {
        if (it->second.deadline <= now) {
          done.emplace_back(it->second.full_name, false);
          it = pending_.erase(it);
        } else {
          ++it;
        }
      }
    }
    for (const auto& [name, answered] : done) outcome_(name, answered);
  }
}

}  // namespace tessmark::platform
