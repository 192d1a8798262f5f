// Device identity and trusted devices: ids and names, the LAN state files (written whole,
// 0600, flushed and renamed, the folder flushed after), and the trusted-device store with
// the generations that keep a pairing begun before a forget or a reset from writing back.
//
// Trust is a list of self-declared ids: it grants nothing by itself. The group secret
// stays the only credential of a group.
#pragma once
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lan_sync/wire/crypto.h"
#include "lan_sync/wire/strict_json.h"

namespace tessmark::lan_sync {

using PeerIdBytes = std::array<std::uint8_t, 16>;

// 16 random bytes as 32 lowercase hex digits; "SYNC_RANDOM_FAILED" when no source answers.
LanResult<std::string> random_hex_id();
// 32 random bytes for a group secret or a reveal; "SYNC_RANDOM_FAILED".
LanResult<Key32> random_secret_32();
// The system's generator first, then the library's.
bool secure_random(std::span<std::uint8_t> out);
std::string hex_encode(Bytes bytes);
// Exactly 32 hex digits of either case, else "SYNC_INVALID_PEER".
LanResult<PeerIdBytes> parse_peer_id(std::string_view text);
// Not blank (Unicode white space), at most 64 characters untrimmed, no C0/C1 controls or
// DEL, valid UTF-8; else "SYNC_INVALID_DEVICE_NAME".
LanStatus validate_device_name(std::string_view name);

// ---------------------------------------------------------------- state files

inline constexpr std::string_view kIdentityFileName = "lan-device-identity.json";
inline constexpr std::string_view kRecoveryFileName = "lan-group-recovery.json";
inline constexpr std::string_view kDeviceNameFileName = "lan-device-name.txt";
inline constexpr std::size_t kIdentityFileLimit = 131'072;  // a file this long or longer fails
inline constexpr std::size_t kRecoveryFileLimit = 524'288;

// Writes `bytes` to "<dir>/<temp_head><random>.tmp" (new, 0600, links refused), flushes
// it, renames it over "<dir>/<name>" and flushes the folder, which is made 0700 first.
// Any failure removes the temporary file and answers `failure`; no random name gives
// "SYNC_RANDOM_FAILED".
LanStatus write_state_file(const std::string& dir, std::string_view name, std::string_view temp_head,
                           std::string_view bytes, LanFailure failure);

// Reads a state file of fewer than `limit` + 1 bytes. Absent: nullopt. Any other failure,
// or a file of `limit` + 1 bytes or more, answers `failure`.
LanResult<std::optional<std::string>> read_state_file(const std::string& path, std::size_t limit,
                                                      LanFailure failure);

// The members of a state-file object by name: each listed key exactly once, no other.
LanResult<std::vector<const JsonValue*>> json_exact_members(const JsonValue& v, std::span<const std::string_view> keys);

// Stores the device name (trimmed, validated) in "lan-device-name.txt": exactly its
// bytes. "SYNC_INVALID_DEVICE_NAME", "SYNC_RANDOM_FAILED" or
// "SYNC_DEVICE_NAME_SAVE_FAILED"; the old file stays on any failure.
LanResult<std::string> lan_device_name_save(const std::string& data_dir, std::string_view name);

// ---------------------------------------------------------------- trusted devices

struct Peer {
  std::string id;
  std::string name;
  bool operator==(const Peer&) const = default;
};

struct DeviceIdentityFile {
  std::uint32_t version = 1;
  std::string id;           // as stored; callers see it in lowercase
  std::vector<Peer> peers;  // oldest first
  bool operator==(const DeviceIdentityFile&) const = default;
};

// JSON parse of the file (every key required, repeated keys and unknown keys refused);
// then the invariants. Both give "SYNC_TRUST_LOAD_FAILED".
LanResult<DeviceIdentityFile> trust_store_read(std::string_view bytes);
LanStatus trust_store_validate(const DeviceIdentityFile& document);
std::string trust_store_serialize(const DeviceIdentityFile& document);

inline constexpr std::size_t kMaxTrustedPeers = 64;

// The trusted-device store of one data directory; one mutex guards it, held across writes.
class TrustStore {
 public:
  // Loads the file, or makes a new identity and writes it when there is none.
  static LanResult<std::unique_ptr<TrustStore>> load(const std::string& data_dir);

  PeerIdBytes local_identity() const;
  std::string local_id_text() const;  // lowercase
  std::uint64_t generation() const;
  DeviceIdentityFile document() const;
  std::optional<std::string> last_error() const;
  bool is_trusted(std::string_view peer_id) const;

  // False once the store was reset after `started_generation`, or that peer forgotten.
  bool pairing_valid(std::string_view peer_id, std::uint64_t started_generation) const;
  LanStatus remember_peer(std::string_view peer_id, std::string_view name, std::uint64_t started_generation);
  // A peer not stored changes nothing; the own id is "SYNC_INVALID_PEER".
  LanStatus forget(std::string_view peer_id);
  // A new own id and no peers; the generation moves even when the write fails.
  LanStatus reset();
  // No peers, the same id; every pairing begun before is refused, also when the write fails.
  LanStatus forget_all();

 private:
  TrustStore(std::string data_dir, DeviceIdentityFile document)
      : data_dir_(std::move(data_dir)), document_(std::move(document)) {}
  LanStatus write_locked(const DeviceIdentityFile& copy);

  mutable std::mutex mutex_;
  std::string data_dir_;
  DeviceIdentityFile document_;
  std::optional<std::string> last_error_;
  std::map<std::string, std::uint64_t> forgotten_;
  std::uint64_t generation_ = 0;
  std::uint64_t reset_generation_ = 0;
};

bool trust_store_pairing_valid(const TrustStore& store, std::string_view peer_id, std::uint64_t generation);

}  // namespace tessmark::lan_sync
