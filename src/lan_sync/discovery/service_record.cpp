// Building this device's text properties and reading other devices' records.
#include "lan_sync/discovery/service_record.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cctype>
#include <charconv>

#include "lan_sync/pairing/pairing.h"
#include "support/text.h"

namespace tessmark::lan_sync {

// Turns this device's facts into announced text properties, and turns other devices' resolved
// records into entries of the device table. Incoming records are checked field by field and
// dropped if the id, name or addresses are unusable; a protocol mismatch only marks the peer
// "incompatible". The table functions then apply resolve, removal and timed expiry to a map the
// caller passes in, taking no lock themselves. Time is also passed in, so each result depends on
// its arguments alone.
std::string cut_utf8(std::string_view text, std::size_t limit) {
  if (text.size() <= limit) return std::string(text);
  // The text is longer than limit, so text[end] is in range. With limit 5 and "abcdé" (6 bytes),
  // byte 5 is a continuation byte, end steps back to 4 and the result is "abcd".
  std::size_t end = limit;
  // Step back over continuation bytes so no character is split.
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return std::string(text.substr(0, end));
}

// Only the name is shortened here; the other values go out as given. The protocol values are the
// ones read_service_record compares against, so changing one here without the other makes devices
// show each other as incompatible.
std::vector<std::string> service_txt(const OwnRecordFacts& f) {
  return {"recovery_protocol=1",
          "recovery_port=" + std::to_string(f.recovery_port),
          "id=" + f.device_id,
          "protocol=1",
          "content_protocol=15",
          "name=" + cut_utf8(f.device_name, kAnnouncedNameBytes),
          "platform=" + std::string(kOwnPlatform),
          "state=" + f.state,
          "room=" + f.room,
          "peer=" + f.peer,
          "pairing_protocol=2"};
}

std::string announced_room(const std::string& state, const std::optional<std::string>& invitation,
                           GroupRecoveryState& recovery) {
  // In a live session the room comes from the invitation, and an invitation that cannot be read
  // gives an empty room, not the remembered one. Without an invitation, or in other states, the
  // recovery record decides.
  if ((state == "connected" || state == "hosting") && invitation) {
    auto room = room_identity(*invitation);
    return room ? *room : std::string();
  }
  std::lock_guard lock(recovery.mutex);
  if (!recovery.record.room) return {};
  return room_id_from_secret_hex(recovery.record.room->secret);
}

namespace {

// Case-insensitive key, first match wins; a property without "=" reads as "".
std::optional<std::string> txt_value(const std::vector<std::string>& txt, std::string_view key) {
  for (const auto& item : txt) {
    const auto eq = item.find('=');
    // Without "=", eq is npos and substr takes the whole item as the key.
    const std::string_view k = std::string_view(item).substr(0, eq);
    if (k.size() != key.size()) continue;
    bool same = true;
    for (std::size_t i = 0; i < k.size() && same; ++i)
      same = std::tolower(static_cast<unsigned char>(k[i])) == std::tolower(static_cast<unsigned char>(key[i]));
    if (!same) continue;
    if (eq == std::string::npos) return std::string();
    std::string value = item.substr(eq + 1);
    // Invalid UTF-8 reads as an empty value, so the key still counts as present and a later
    // duplicate is not consulted.
    return is_valid_utf8(value) ? value : std::string();
  }
  return std::nullopt;
}

template <class T>
std::optional<T> parse_unsigned(std::string_view text) {
  // One leading plus is allowed: "+15" gives 15, "++15" gives nothing.
  if (!text.empty() && text[0] == '+') text.remove_prefix(1);
  if (text.empty() || text[0] == '-' || text[0] == '+') return std::nullopt;
  T value{};
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // Overflow and trailing characters both fail: "70000" as a 16-bit port and "15x" give no value,
  // not a truncated one.
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

bool usable_ipv4(std::uint32_t host_order) {
  const std::uint8_t a = host_order >> 24, b = (host_order >> 16) & 0xff;
  return a == 10 || (a == 172 && b >= 16 && b <= 31) || (a == 192 && b == 168) || (a == 169 && b == 254);
}

}  // namespace

std::optional<DiscoveredPeer> read_service_record(const ResolvedRecord& record, std::string_view own_id) {
  const auto& txt = record.txt;
  DiscoveredPeer peer;
  auto id = txt_value(txt, "id");
  // Our own announcement also comes back from browsing; comparing with own_id keeps this device
  // out of its own table.
  if (!id || !parse_peer_id(*id) || *id == own_id) return std::nullopt;
  peer.id = *id;
  auto name = txt_value(txt, "name");
  if (!name || !validate_device_name(*name)) return std::nullopt;
  peer.name = *name;

  auto content = txt_value(txt, "content_protocol");
  // Incompatibility does not reject the record, so the device can still be listed.
  // content_protocol is compared as a number, the other three as exact text.
  const bool compatible = txt_value(txt, "protocol") == "1" && txt_value(txt, "pairing_protocol") == "2" &&
                          txt_value(txt, "recovery_protocol") == "1" && content &&
                          parse_unsigned<std::uint32_t>(*content) == 15u;
  const auto state = txt_value(txt, "state");
  peer.availability = !compatible                                        ? "incompatible"
                      : (state == "connected" || state == "hosting") ? "busy"
                                                                        : "available";

  std::vector<std::pair<std::uint32_t, std::uint16_t>> kept;
  // Port 0 skips the loop, leaves kept empty and so rejects the record below.
  if (record.port != 0)
    for (const auto& text : record.ipv4) {
      in_addr a{};
      if (::inet_pton(AF_INET, text.c_str(), &a) != 1) continue;
      const std::uint32_t host = ntohl(a.s_addr);
      if (!usable_ipv4(host)) continue;
      if (std::find(kept.begin(), kept.end(), std::pair{host, record.port}) == kept.end())
        kept.emplace_back(host, record.port);
    }
  std::sort(kept.begin(), kept.end());
  if (kept.size() > 4) kept.resize(4);
  if (kept.empty()) return std::nullopt;
  for (const auto& [host, port] : kept) {
    sockaddr_storage s{};
    auto* in = reinterpret_cast<sockaddr_in*>(&s);
    in->sin_family = AF_INET;
    in->sin_addr.s_addr = htonl(host);
    in->sin_port = htons(port);
    peer.addresses.push_back(s);
  }

  peer.room = txt_value(txt, "room").value_or("");
  peer.peer_id = txt_value(txt, "peer").value_or("");
  if (peer.room.size() > 64 || peer.peer_id.size() > 32) return std::nullopt;
  const auto platform = txt_value(txt, "platform");
  peer.platform = (platform == "windows" || platform == "macos" || platform == "android" || platform == "linux")
                      ? *platform
                      : "other";
  // A missing, malformed or out-of-range port becomes 0, the field's default.
  if (txt_value(txt, "recovery_protocol") == "1")
    peer.recovery_port = parse_unsigned<std::uint16_t>(txt_value(txt, "recovery_port").value_or("")).value_or(0);
  peer.instance_name = record.full_name;
  peer.online = true;
  return peer;
}

void device_table_resolved(std::map<std::string, DiscoveredPeer>& peers, DiscoveredPeer entry,
                           DiscoveryClock::time_point now,
                           std::optional<DiscoveryClock::time_point>& announce_soon_at) {
  auto it = peers.find(entry.id);
  // A full table refuses only new ids; known devices are still updated.
  if (it == peers.end() && peers.size() >= kMaxDiscoveredPeers) return;
  // Must be worked out before the entry is overwritten, since it depends on the old online flag.
  const bool newly_online = it == peers.end() || !it->second.online;
  entry.online = true;
  entry.last_seen = now;
  entry.offline_since.reset();
  const std::string id = entry.id;
  peers[id] = std::move(entry);
  // A pending time is kept, so several devices appearing within two seconds share one announcement
  // instead of pushing it back.
  if (newly_online && !announce_soon_at) announce_soon_at = now + std::chrono::seconds(2);
}

void device_table_removed(std::map<std::string, DiscoveredPeer>& peers, const std::string& full_name,
                          DiscoveryClock::time_point now) {
  for (auto& [id, p] : peers) {
    if (p.instance_name != full_name) continue;
    p.online = false;
    // Offline time never lies later than the moment the 90 seconds ran out. Last seen at 100 s and
    // removed at 130 s gives 130; removed at 250 s gives 190. An offline time already set is kept.
    if (!p.offline_since) p.offline_since = std::min(p.last_seen + std::chrono::seconds(90), now);
  }
}

// Ages the table and returns the instance names of the devices still online, for the caller to
// verify. A device last seen at 0 s goes offline at 90 s and is erased from 150 s on.
std::vector<std::string> device_table_sweep(std::map<std::string, DiscoveredPeer>& peers,
                                            DiscoveryClock::time_point now) {
  using std::chrono::seconds;
  std::vector<std::string> verify;
  for (auto it = peers.begin(); it != peers.end();) {
    auto& p = it->second;
    if (p.online && std::chrono::duration_cast<seconds>(now - p.last_seen) >= seconds(90)) {
      p.online = false;
      // Dated back to the expiry, not to this sweep. If the first sweep comes at 160 s, the device
      // has been offline for 70 s and is erased in the same pass.
      if (!p.offline_since) p.offline_since = p.last_seen + seconds(90);
    }
    if (p.offline_since && std::chrono::duration_cast<seconds>(now - *p.offline_since) >= seconds(60)) {
      // erase returns the next iterator, so the increment at the end of the loop must be skipped.
      it = peers.erase(it);
      continue;
    }
    if (p.online) verify.push_back(p.instance_name);
    ++it;
  }
  return verify;
}

// Finds online devices whose peer id was in the session before and is no longer: with before {a,
// b} and now {b}, the device announcing peer a is returned. Its last record may still describe the
// old session, so its instance name is handed back for verification.
std::vector<std::string> device_table_left_session(const std::map<std::string, DiscoveredPeer>& peers,
                                                   const std::vector<std::string>& before,
                                                   const std::vector<std::string>& now) {
  std::vector<std::string> verify;
  for (const auto& [id, p] : peers) {
    if (!p.online || p.peer_id.empty()) continue;
    const bool was = std::find(before.begin(), before.end(), p.peer_id) != before.end();
    const bool is = std::find(now.begin(), now.end(), p.peer_id) != now.end();
    if (was && !is) verify.push_back(p.instance_name);
  }
  return verify;
}

}  // namespace tessmark::lan_sync
