// Asks a listed mDNS instance itself whether it is still there: a one-shot query sent to
// the mDNS group from a port other than 5353, which only the instance's own responder
// answers, straight back to that port (RFC 6762 5.1). Caches never answer it, unlike the
// browse, which another stack's cache keeps feeding for minutes after a device died.
#pragma once
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace tessmark::platform {

class MdnsVerifier {
 public:
  using Outcome = std::function<void(const std::string& full_name, bool answered)>;
  static std::expected<std::unique_ptr<MdnsVerifier>, std::string> open(Outcome outcome);
  ~MdnsVerifier();

  // `question` is "instance\x1ftype\x1fdomain". A name already being asked is not asked twice.
  void ask(const std::string& full_name, const std::string& question, std::chrono::milliseconds timeout);
  // The local IPv4 addresses (network order) whose interfaces the query leaves by.
  void set_interfaces(std::vector<std::uint32_t> addresses);

 private:
  MdnsVerifier(int fd, Outcome outcome);
  void run();

  struct Pending {
    std::string full_name;
    std::chrono::steady_clock::time_point deadline;
  };
  int fd_ = -1;
  Outcome outcome_;
  std::mutex mutex_;
  bool stop_ = false;
  std::uint16_t next_id_ = 1;
  std::map<std::uint16_t, Pending> pending_;
  std::vector<std::uint32_t> interfaces_;
  std::thread thread_;
};

}  // namespace tessmark::platform
