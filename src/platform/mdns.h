// An mDNS responder and browser for one DNS-SD service type, as LAN discovery asks of it:
// announce one service record, browse and resolve the type, report the interface
// addresses it publishes, and check that a listed instance still answers by itself.
// IPv4 only. Knows nothing of the LAN sync record's text properties.
#pragma once
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace tessmark::platform {

struct MdnsService {
  std::string instance;  // the instance label, e.g. 32 hex digits
  std::string type;      // "_tessmark-sync._tcp"
  std::uint16_t port = 0;
  std::vector<std::string> txt;  // "key=value" strings in order
};

struct MdnsBrowseEvent {
  enum class Kind : std::uint8_t { kResolved = 1, kRemoved = 2 };
  Kind kind = Kind::kResolved;
  std::string full_name;  // "<instance>.<type>.local."
  std::uint16_t port = 0;
  std::vector<std::string> ipv4;  // dotted quads, every address seen for the instance
  std::vector<std::string> txt;   // raw character strings as received
};

struct MdnsMonitorEvent {
  enum class Kind : std::uint8_t { kError = 1, kAddressAdded = 2, kAddressRemoved = 3, kNameChange = 4, kAnnounced = 5 };
  Kind kind = Kind::kError;
  std::string detail;
};

// Queues fill on the responder's own thread; the reader takes them without waiting.
class MdnsResponder {
 public:
  virtual ~MdnsResponder() = default;
  // Stops and starts browsing the type; queued browse events of the old browse are dropped.
  virtual std::expected<void, std::string> restart_browse(const std::string& type) = 0;
  virtual std::vector<MdnsBrowseEvent> take_browse_events(std::size_t most) = 0;
  virtual std::vector<MdnsMonitorEvent> take_monitor_events(std::size_t most) = 0;
  // Announces the record; a later call replaces it (same instance name) and announces anew.
  virtual std::expected<void, std::string> register_service(const MdnsService& service) = 0;
  // Asks the instance itself (never a cache) within `timeout`; when it does not answer, a
  // removed event for it follows on the browse queue, and later resolves of it are only
  // passed on once it answers again.
  virtual void verify(const std::string& full_name, std::chrono::milliseconds timeout) = 0;
  // Stops the responder's thread; the record disappears with it (goodbye packets).
  virtual void shutdown() = 0;
};

struct MdnsOptions {
  std::string host_label;  // "tessmark-<id>": its A records are this responder's own
  std::chrono::milliseconds interface_check{3'000};
  // The responder's own log lines (never a secret: it sees only the public record).
  std::function<void(const std::string&)> log;
};

std::expected<std::unique_ptr<MdnsResponder>, std::string> make_mdns_responder(const MdnsOptions& options);

}  // namespace tessmark::platform
