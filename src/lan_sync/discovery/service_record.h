// The mDNS record of a device, both ways: the eleven text properties this device
// announces, and the rules that turn another device's resolved record into a device-table
// entry. Bytes in, values out; the responder lives in platform/mdns.h.
#pragma once
#include <netinet/in.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lan_sync/discovery/discovery_state.h"

namespace tessmark::lan_sync {

inline constexpr std::string_view kServiceType = "_tessmark-sync._tcp";
inline constexpr std::size_t kAnnouncedNameBytes = 220;
// No value names Linux among the readers' three; other implementations show it as "other".
inline constexpr std::string_view kOwnPlatform = "linux";

// The longest prefix of whole UTF-8 characters of at most `limit` bytes.
std::string cut_utf8(std::string_view text, std::size_t limit);

struct OwnRecordFacts {
  std::string device_id;  // 32 lowercase hex digits
  std::string device_name;
  std::string state;
  std::string room;  // 64 hex digits or ""
  std::string peer;
  std::uint16_t recovery_port = 0;
};
// The eleven "key=value" strings in their fixed order.
std::vector<std::string> service_txt(const OwnRecordFacts& facts);

// The room an announcement carries: the live group's, else the remembered group's, else "".
std::string announced_room(const std::string& state, const std::optional<std::string>& invitation,
                           GroupRecoveryState& recovery);

struct ResolvedRecord {
  std::string full_name;
  std::uint16_t port = 0;
  std::vector<std::string> ipv4;
  std::vector<std::string> txt;
};
// The entry a record gives (online, seen now), or nullopt when a reading rule ignores it.
std::optional<DiscoveredPeer> read_service_record(const ResolvedRecord& record, std::string_view own_id);

// The device table's operations; the caller holds the shared lock. `announce_soon_at` is
// set when a device newly comes online.
void device_table_resolved(std::map<std::string, DiscoveredPeer>& peers, DiscoveredPeer entry,
                           DiscoveryClock::time_point now,
                           std::optional<DiscoveryClock::time_point>& announce_soon_at);
void device_table_removed(std::map<std::string, DiscoveredPeer>& peers, const std::string& full_name,
                          DiscoveryClock::time_point now);
// Ages and deletes; answers the instance names still online (to verify).
std::vector<std::string> device_table_sweep(std::map<std::string, DiscoveredPeer>& peers,
                                            DiscoveryClock::time_point now);
// The online devices that were in this device's session (by session peer id, `before`) and
// are not now: what they announce of that session may be stale (a killed host still reads
// as busy), so their instance names are answered to be verified at once.
std::vector<std::string> device_table_left_session(const std::map<std::string, DiscoveredPeer>& peers,
                                                   const std::vector<std::string>& before,
                                                   const std::vector<std::string>& now);

// One pass's browse events into the table (resolves read by the rules above, removals).
void discovery_apply_browse_events(DiscoveryShared& shared, const std::vector<platform::MdnsBrowseEvent>& events,
                                   std::string_view own_id, DiscoveryClock::time_point now,
                                   std::optional<DiscoveryClock::time_point>& announce_soon_at);

}  // namespace tessmark::lan_sync
