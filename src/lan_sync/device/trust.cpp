// Device ids and names, the LAN state files and the trusted-device store.
#include "lan_sync/device/trust.h"

#include <algorithm>

#include "platform/file_facts.h"
#include "platform/private_files.h"
#include "support/atomic_file.h"
#include "support/text.h"

namespace tessmark::lan_sync {
namespace {

// Creates this device's id, reads and writes the LAN state files, and keeps the list of trusted
// peers in memory and on disk. Loading the store either reads, shapes and validates the identity
// file or writes a fresh one. Each later change is made on a copy of the document, written out,
// and adopted in memory once the write succeeds. In-memory generation numbers, which restart at 0
// with each load, let the store refuse a pairing that began before a forget or a reset.
constexpr std::string_view kIdentityTempHead = ".lan-device-identity-";

bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
// Call it only with a character that passed is_hex: whatever is neither a decimal nor a lowercase
// digit is taken as uppercase.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}


}  // namespace

bool secure_random(std::span<std::uint8_t> out) {
  // The platform call answers something that tests true on failure, so the negation means success;
  // the library's generator below answers true on success.
  if (!platform::random_bytes(out)) return true;
  return random_bytes(out);
}

LanResult<std::string> random_hex_id() {
  PeerIdBytes bytes{};
  if (!secure_random(bytes)) return lan_fail(LanFailure::kRandomFailed);
  return hex_encode(bytes);
}

LanResult<Key32> random_secret_32() {
  Key32 secret{};
  if (!secure_random(secret)) return lan_fail(LanFailure::kRandomFailed);
  return secret;
}

std::string hex_encode(Bytes bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (std::uint8_t b : bytes) {
    // The high half of the byte comes first, the order parse_peer_id reads back: 163 becomes "a3".
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 15]);
  }
  return out;
}

LanResult<PeerIdBytes> parse_peer_id(std::string_view text) {
  if (text.size() != 32) return lan_fail(LanFailure::kInvalidPeer);
  PeerIdBytes out{};
  for (std::size_t i = 0; i < 32; ++i) {
    if (!is_hex(text[i])) return lan_fail(LanFailure::kInvalidPeer);
    // Two digits fill one byte. For "a3" the first step stores 10 and the second gives 10 * 16 + 3
    // = 163.
    out[i / 2] = static_cast<std::uint8_t>((out[i / 2] << 4) | hex_value(text[i]));
  }
  return out;
}

LanStatus validate_device_name(std::string_view name) {
  // The UTF-8 check comes first, so trimming and the walk over code points work on well-formed
  // text.
  if (!is_valid_utf8(name) || trim_unicode_white_space(name).empty()) return lan_fail(LanFailure::kInvalidDeviceName);
  std::size_t count = 0;
  for (char32_t cp : utf8_code_points(name)) {
    if (cp < 0x20 || (cp >= 0x7F && cp <= 0x9F)) return lan_fail(LanFailure::kInvalidDeviceName);
    // Counts code points, not bytes: 64 letters of two bytes each are 128 bytes and still pass.
    ++count;
  }
  if (count > 64) return lan_fail(LanFailure::kInvalidDeviceName);
  return {};
}

LanStatus write_state_file(const std::string& dir, std::string_view name, std::string_view temp_head,
                           std::string_view bytes, LanFailure failure) {
  std::string random;
  // The name is drawn before the disk is touched, so a random failure leaves no folder or file
  // behind and keeps its own error.
  LAN_TRY_ASSIGN(random, random_hex_id());
  if (!platform::make_private_directory(dir)) return lan_fail(failure);
  const std::string target = dir + "/" + std::string(name);
  // The temporary file sits in the target's own folder, because a rename replaces a file
  // atomically only within one file system.
  const std::string temp = dir + "/" + std::string(temp_head) + random + ".tmp";
  // The writer removes its temporary file when a step fails.
  auto writer = AtomicFileWriter::create_named(target, temp, 0600);
  if (!writer) return lan_fail(failure);
  // Both calls test true on failure. A failed write skips the commit, so the target keeps its old
  // content.
  if (writer->write(bytes) || writer->commit()) return lan_fail(failure);
  return {};
}

LanResult<std::optional<std::string>> read_state_file(const std::string& path, std::size_t limit,
                                                      LanFailure failure) {
  std::string bytes;
  if (auto ec = read_file(path, bytes, limit)) {
    // Absence is kept apart from other errors because TrustStore::load answers it with a new
    // identity; an unreadable file must not be overwritten that way.
    if (ec == std::errc::no_such_file_or_directory) return std::optional<std::string>{};
    return lan_fail(failure);
  }
  return std::optional<std::string>(std::move(bytes));
}

// The object's members by name: each listed once, nothing else.
LanResult<std::vector<const JsonValue*>> json_exact_members(const JsonValue& v, std::span<const std::string_view> keys) {
  if (v.type != JsonValue::Type::kObject) return lan_fail_described("not an object");
  std::vector<const JsonValue*> found(keys.size(), nullptr);
  for (const auto& member : v.members) {
    auto it = std::find(keys.begin(), keys.end(), member.name);
    if (it == keys.end()) return lan_fail_described("unknown key");
    // Values land in the order of `keys`, not of the text: for keys id, name and the object
    // {"name":…,"id":…}, slot 0 still holds the id. The pointers lead into `v`, which must outlive
    // the result.
    auto& slot = found[static_cast<std::size_t>(it - keys.begin())];
    if (slot != nullptr) return lan_fail_described("repeated key");
    slot = &member.value;
  }
  for (const auto* f : found)
    if (f == nullptr) return lan_fail_described("missing key");
  return found;
}


LanResult<std::string> lan_device_name_save(const std::string& data_dir, std::string_view name) {
  // Trimming comes before the check, so outer white space does not count towards the 64
  // characters, and the caller gets back the text that was stored.
  std::string trimmed = trim_unicode_white_space(name);
  LAN_TRY(validate_device_name(trimmed));
  LAN_TRY(write_state_file(data_dir, kDeviceNameFileName, ".lan-device-name-", trimmed,
                           LanFailure::kDeviceNameSaveFailed));
  return trimmed;
}

// ---------------------------------------------------------------- the identity file

LanResult<DeviceIdentityFile> trust_store_read(std::string_view bytes) {
  static constexpr std::string_view kFileKeys[] = {"version", "id", "peers"};
  static constexpr std::string_view kPeerKeys[] = {"id", "name"};
  auto parsed = json_read_strict(bytes);
  if (!parsed) return lan_fail(LanFailure::kTrustLoadFailed);
  // Indexes 0, 1 and 2 below follow the order of kFileKeys, and the peer fields that of kPeerKeys;
  // reorder a list and its indexes together.
  auto top = json_exact_members(*parsed, kFileKeys);
  if (!top) return lan_fail(LanFailure::kTrustLoadFailed);
  DeviceIdentityFile doc;
  auto version = json_take_u32(*(*top)[0], "version");
  auto id = json_take_string(*(*top)[1], "id");
  const JsonValue& peers = *(*top)[2];
  if (!version || !id || peers.type != JsonValue::Type::kArray) return lan_fail(LanFailure::kTrustLoadFailed);
  // Only shape and types are settled here. The version number, the ids and the peer limit are left
  // to trust_store_validate, which load calls next.
  doc.version = *version;
  doc.id = *id;
  for (const JsonValue& item : peers.items) {
    auto fields = json_exact_members(item, kPeerKeys);
    if (!fields) return lan_fail(LanFailure::kTrustLoadFailed);
    auto peer_id = json_take_string(*(*fields)[0], "id");
    auto peer_name = json_take_string(*(*fields)[1], "name");
    if (!peer_id || !peer_name) return lan_fail(LanFailure::kTrustLoadFailed);
    doc.peers.push_back({*peer_id, *peer_name});
  }
  return doc;
}

LanStatus trust_store_validate(const DeviceIdentityFile& doc) {
  if (doc.version != 1 || !parse_peer_id(doc.id) || doc.peers.size() > kMaxTrustedPeers)
    return lan_fail(LanFailure::kTrustLoadFailed);
  for (std::size_t i = 0; i < doc.peers.size(); ++i) {
    const Peer& peer = doc.peers[i];
    if (!parse_peer_id(peer.id) || peer.id == doc.id || !validate_device_name(peer.name))
      return lan_fail(LanFailure::kTrustLoadFailed);
    // Compares each peer with those before it, so every pair is met once; with at most 64 peers
    // that is 2016 comparisons.
    for (std::size_t j = 0; j < i; ++j)
      if (doc.peers[j].id == peer.id) return lan_fail(LanFailure::kTrustLoadFailed);
  }
  return {};
}

std::string trust_store_serialize(const DeviceIdentityFile& doc) {
  // The keys written here must match the lists in trust_store_read exactly, since an added or
  // missing key makes the next load fail.
  BoundedJsonWriter w(kUnboundedBudget);
  JsonObjectWriter o(w);
  o.uint_field("version", doc.version);
  o.str_field("id", doc.id);
  o.key("peers");
  w.raw("[");
  for (std::size_t i = 0; i < doc.peers.size(); ++i) {
    if (i > 0) w.raw(",");
    JsonObjectWriter p(w);
    p.str_field("id", doc.peers[i].id);
    p.str_field("name", doc.peers[i].name);
    p.end();
  }
  w.raw("]");
  o.end();
  return std::string(w.text());
}

// ---------------------------------------------------------------- the store

LanResult<std::unique_ptr<TrustStore>> TrustStore::load(const std::string& data_dir) {
  const std::string path = data_dir + "/" + std::string(kIdentityFileName);
  std::optional<std::string> bytes;
  LAN_TRY_ASSIGN(bytes, read_state_file(path, kIdentityFileLimit, LanFailure::kTrustLoadFailed));
  DeviceIdentityFile doc;
  if (!bytes) {
    // The fresh document has the default version 1 and no peers. It is written before the store
    // exists, so an id that could not be saved is never used.
    LAN_TRY_ASSIGN(doc.id, random_hex_id());
    LAN_TRY(write_state_file(data_dir, kIdentityFileName, kIdentityTempHead, trust_store_serialize(doc),
                             LanFailure::kTrustSaveFailed));
  } else {
    LAN_TRY_ASSIGN(doc, trust_store_read(*bytes));
    LAN_TRY(trust_store_validate(doc));
  }
  return std::unique_ptr<TrustStore>(new TrustStore(data_dir, std::move(doc)));
}

PeerIdBytes TrustStore::local_identity() const {
  std::lock_guard lock(mutex_);
  // The dereference relies on the stored id always parsing: load validates it, and new ids come
  // from random_hex_id.
  return *parse_peer_id(document_.id);
}

// Takes the mutex through local_identity. The mutex is not recursive, so a caller must not hold it
// already. Decoding and encoding again turns an id stored in uppercase into lowercase.
std::string TrustStore::local_id_text() const { return hex_encode(local_identity()); }

std::uint64_t TrustStore::generation() const {
  std::lock_guard lock(mutex_);
  return generation_;
}

DeviceIdentityFile TrustStore::document() const {
  std::lock_guard lock(mutex_);
  return document_;
}

std::optional<std::string> TrustStore::last_error() const {
  std::lock_guard lock(mutex_);
  return last_error_;
}

bool TrustStore::is_trusted(std::string_view peer_id) const {
  std::lock_guard lock(mutex_);
  return std::any_of(document_.peers.begin(), document_.peers.end(), [&](const Peer& p) { return p.id == peer_id; });
}

bool TrustStore::pairing_valid(std::string_view peer_id, std::uint64_t started_generation) const {
  std::lock_guard lock(mutex_);
  // A pairing passes when it began at or after the mark. If forgetting a peer moves the generation
  // from 3 to 4, a pairing with it begun at 3 is refused and one begun at 4 is accepted; other
  // peers are unaffected.
  if (started_generation < reset_generation_) return false;
  auto it = forgotten_.find(std::string(peer_id));
  return it == forgotten_.end() || started_generation >= it->second;
}

bool trust_store_pairing_valid(const TrustStore& store, std::string_view peer_id, std::uint64_t generation) {
  return store.pairing_valid(peer_id, generation);
}

// The caller holds the mutex. Memory changes only after the file is in place, so a failed write
// leaves the old document in force and its error in last_error_.
LanStatus TrustStore::write_locked(const DeviceIdentityFile& copy) {
  auto written = write_state_file(data_dir_, kIdentityFileName, kIdentityTempHead, trust_store_serialize(copy),
                                  LanFailure::kTrustSaveFailed);
  if (!written) {
    last_error_ = written.error().text();
    return written;
  }
  document_ = copy;
  last_error_.reset();
  return {};
}

LanStatus TrustStore::remember_peer(std::string_view peer_id, std::string_view name,
                                    std::uint64_t started_generation) {
  LAN_TRY(parse_peer_id(peer_id));
  LAN_TRY(validate_device_name(name));
  // Must run before the lock below, as local_id_text locks the same mutex.
  if (std::string(peer_id) == local_id_text()) return lan_fail(LanFailure::kInvalidPeer);
  std::lock_guard lock(mutex_);
  // Repeats the test of pairing_valid under the lock that also covers the write, so a forget or
  // reset that comes in between is still noticed.
  if (started_generation < reset_generation_) return lan_fail(LanFailure::kPairExpired);
  if (auto it = forgotten_.find(std::string(peer_id)); it != forgotten_.end() && started_generation < it->second)
    return lan_fail(LanFailure::kPairExpired);
  DeviceIdentityFile copy = document_;
  // Removing the old entry first lets a repeated pairing update the name and move the peer to the
  // newest place, without pushing out another one.
  std::erase_if(copy.peers, [&](const Peer& p) { return p.id == peer_id; });
  // The front entry is the oldest. With 64 stored, a new peer drops one to 63 and the append
  // brings the list back to 64.
  if (copy.peers.size() >= kMaxTrustedPeers) copy.peers.erase(copy.peers.begin());
  copy.peers.push_back({std::string(peer_id), std::string(name)});
  return write_locked(copy);
}

LanStatus TrustStore::forget(std::string_view peer_id) {
  if (std::string(peer_id) == local_id_text()) return lan_fail(LanFailure::kInvalidPeer);
  std::lock_guard lock(mutex_);
  DeviceIdentityFile copy = document_;
  if (std::erase_if(copy.peers, [&](const Peer& p) { return p.id == peer_id; }) == 0) return {};
  LAN_TRY(write_locked(copy));
  // Marked only after the write succeeded: on failure the peer stays trusted and the generation
  // does not move.
  forgotten_[std::string(peer_id)] = ++generation_;
  return {};
}

LanStatus TrustStore::reset() {
  std::lock_guard lock(mutex_);
  // Raised before anything that can fail, so earlier pairings stay refused even if no new id can
  // be drawn.
  reset_generation_ = ++generation_;
  // The marks for single peers are no longer needed: none is above the old generation, so a start
  // they would refuse is below the new reset mark too.
  forgotten_.clear();
  DeviceIdentityFile copy = document_;
  LAN_TRY_ASSIGN(copy.id, random_hex_id());
  copy.peers.clear();
  return write_locked(copy);
}

LanStatus TrustStore::forget_all() {
  std::lock_guard lock(mutex_);
  // Unlike forget, this moves the generation even when no peer is stored, so a first pairing still
  // in progress is refused as well.
  reset_generation_ = ++generation_;
  forgotten_.clear();
  DeviceIdentityFile copy = document_;
  copy.peers.clear();
  return write_locked(copy);
}

}  // namespace tessmark::lan_sync
