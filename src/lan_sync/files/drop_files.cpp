// The drop area's operations. One lock guards the whole area and is held across each
// operation's disk work: chunks of one drop arrive one at a time, and the offset rule keeps
// their order strict even if two race.
#include "lan_sync/files/drop_files.h"

#include <array>
#include <exception>
#include <limits>
#include <system_error>

#include "lan_sync/data/received_files.h"
#include "lan_sync/files/temp_root.h"
#include "platform/file_facts.h"
#include "platform/private_files.h"
#include "support/hash.h"
#include "support/text.h"

namespace tessmark::lan_sync {

// Receives files in chunks into private directories under a temporary root, one directory per
// drop. lan_drop_begin reserves the full size and hands out an id, lan_drop_append writes at the
// exact next offset, and lan_drop_finish checks the result and answers its path. Once the caller
// is known to own the drop, a refused append or finish removes it, so the sender must begin again.
// Entries, reserved bytes and the root change together under the lock, and the root is released
// when the last drop leaves.
DropFileState::DropFileState() = default;
// Spool files close with their entries; the root then goes with everything in it.
DropFileState::~DropFileState() {
  entries.clear();
  root.reset();
}

namespace {

// Stops at the largest value instead of wrapping. A wrapped sum would be small and pass the limit
// checks: the maximum minus 5, plus 10, would come out as 4.
std::uint64_t drop_saturating_add(std::uint64_t a, std::uint64_t b) {
  return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

// With the lock held. A tree that cannot be deleted leaves the drop stranded: no file, not
// finished, its size still reserved.
LanStatus remove_drop(DropFileState& state, const std::string& id) {
  auto it = state.entries.find(id);
  if (it == state.entries.end()) return {};
  LanDropEntry entry = std::move(it->second);
  state.entries.erase(it);
  // Closed before its directory is deleted.
  entry.file.reset();
  if (auto removed = platform::remove_tree_no_follow(entry.directory);
      !removed && removed.error().code != ErrorCode::kNotFound) {
    entry.finished = false;
    // Kept in the table so that a later discard can try the deletion again. A tree that was
    // already gone counts as deleted and does not get here.
    state.entries.emplace(id, std::move(entry));
    return lan_fail(LanFailure::kFileWriteFailed);
  }
  // Held at 0 rather than wrapping, should the entry be larger than what is reserved.
  state.reserved_bytes = entry.size > state.reserved_bytes ? 0 : state.reserved_bytes - entry.size;
  return {};
}

// With the lock held: the root goes once no drop is left; a failed removal keeps it for later.
void drop_release_root(DropFileState& state) {
  if (state.entries.empty() && state.root) state.root.reset();
}

// The drop's own failure: it is removed (a failed removal does not change the answer).
LanStatus drop_fail_removing(DropFileState& state, const std::string& id, LanFailure code) {
  (void)remove_drop(state, id);
  drop_release_root(state);
  return lan_fail(code);
}

// Runs `work` under the lock; a poisoned lock answers "SYNC_STATE_UNAVAILABLE", and a holder
// that fails midway poisons it.
template <class Work>
auto drop_locked(DropFileState& state, Work&& work) -> decltype(work()) {
  std::lock_guard lock(state.mutex);
  if (state.poisoned) return lan_fail(LanFailure::kStateUnavailable);
  try {
    return work();
  } catch (const std::exception&) {
    state.poisoned = true;
    return lan_fail(LanFailure::kStateUnavailable);
  }
}

// Neither refusal touches the drop, so a peer naming another's id cannot get it removed. Callers
// run this before any step that removes on failure.
LanStatus drop_owner_check(const DropFileState& state, const std::string& peer, const std::string& id) {
  auto it = state.entries.find(id);
  if (it == state.entries.end()) return lan_fail(LanFailure::kFileNotReady);
  if (it->second.peer != peer) return lan_fail(LanFailure::kSessionExpired);
  return {};
}

}  // namespace

LanResult<std::string> lan_drop_begin(DropFileState& state, const std::string& folder, const std::string& peer,
                                      const std::string& name, std::uint64_t size) {
  if (!is_valid_utf8(name) || !validate_managed_file_name(name)) return lan_fail(LanFailure::kFileInvalid);
  if (size > kDropMaxFileBytes) return lan_fail(LanFailure::kFileTooLarge);
  return drop_locked(state, [&]() -> LanResult<std::string> {
    // The announced size counts in full from the start, so drops begun side by side cannot outgrow
    // the limit together. If the limit were 100 with 60 reserved, a size of 50 would be refused
    // and 40 accepted.
    if (state.entries.size() >= kDropMaxEntries || drop_saturating_add(state.reserved_bytes, size) > kDropMaxReservedBytes)
      return lan_fail(LanFailure::kFileSpoolFull);
    if (folder.empty()) return lan_fail(LanFailure::kFileWriteFailed);
    // The root is made with the first drop and again after it was released.
    if (!state.root) {
      auto root = LanTempRoot::create(folder, "drops");
      if (!root) return std::unexpected(root.error());
      state.root = std::move(*root);
    }
    std::array<std::uint8_t, 16> random{};
    if (platform::random_bytes(random)) return lan_fail(LanFailure::kCryptoFailed);
    // 16 random bytes give an id of 32 hex digits, which also names the directory.
    const std::string id = to_hex(random);
    LanDropEntry entry;
    entry.peer = peer;
    entry.directory = state.root->path() + "/" + id;
    entry.path = entry.directory + "/" + name;
    entry.size = size;
    // One new level inside our own 0700 root: an existing name means something is wrong.
    if (platform::path_facts(entry.directory, false) || !platform::make_private_directory(entry.directory))
      return lan_fail(LanFailure::kFileWriteFailed);
    auto file = lan_create_private_file(entry.path);
    if (!file) {
      (void)platform::remove_tree_no_follow(entry.directory);
      // Matters when this was to be the first drop: the root just made would otherwise stay behind
      // empty.
      drop_release_root(state);
      return lan_fail(LanFailure::kFileWriteFailed);
    }
    entry.file = std::move(*file);
    // Reserved only once the file exists, so the failures above have no reservation to give back.
    state.reserved_bytes += size;
    state.entries.emplace(id, std::move(entry));
    return id;
  });
}

LanStatus lan_drop_append(DropFileState& state, const std::string& peer, const std::string& id, std::uint64_t offset,
                          std::string_view chunk) {
  return drop_locked(state, [&]() -> LanStatus {
    if (auto owned = drop_owner_check(state, peer, id); !owned) return owned;
    LanDropEntry& e = state.entries.at(id);
    // The caller owns the drop from here on, and each failure below removes it.
    if (chunk.empty() || chunk.size() > kDropMaxChunkBytes) return drop_fail_removing(state, id, LanFailure::kFileInvalid);
    if (e.finished || !e.file) return drop_fail_removing(state, id, LanFailure::kFileNotReady);
    // With 4096 bytes written, only offset 4096 is accepted; after a chunk of 1000 it is 5096. A
    // repeated or skipped chunk ends the drop, as does one reaching past the announced size.
    if (offset != e.written || drop_saturating_add(offset, chunk.size()) > e.size)
      return drop_fail_removing(state, id, LanFailure::kFileInvalidOffset);
    auto facts = platform::open_file_facts(e.file.get());
    if (!facts) return drop_fail_removing(state, id, LanFailure::kFileUnavailable);
    if (facts->type == platform::FileType::kDirectory || facts->type == platform::FileType::kSymlink)
      return drop_fail_removing(state, id, LanFailure::kFileNotRegular);
    // The size on disk must equal our own count; a difference means the file was changed by
    // something other than these appends.
    if (facts->size != e.written) return drop_fail_removing(state, id, LanFailure::kFileChanged);
    if (platform::write_at(e.file.get(), e.written, chunk)) return drop_fail_removing(state, id, LanFailure::kFileWriteFailed);
    // Advanced only after the write succeeded, as the next offset and size checks rely on it.
    e.written += chunk.size();
    return {};
  });
}

LanResult<std::string> lan_drop_finish(DropFileState& state, const std::string& peer, const std::string& id) {
  return drop_locked(state, [&]() -> LanResult<std::string> {
    if (auto owned = drop_owner_check(state, peer, id); !owned) return std::unexpected(owned.error());
    LanDropEntry& e = state.entries.at(id);
    auto fail = [&](LanFailure code) -> LanResult<std::string> {
      return std::unexpected(drop_fail_removing(state, id, code).error());
    };
    // Fewer bytes than announced: the drop is incomplete and is removed.
    if (e.written != e.size) return fail(LanFailure::kFileChanged);
    // Looked up by path rather than through the open file, since the path is what the caller
    // receives.
    auto facts = platform::path_facts(e.path, false);
    if (!facts) return fail(LanFailure::kFileUnavailable);
    if (facts->type == platform::FileType::kDirectory || facts->type == platform::FileType::kSymlink)
      return fail(LanFailure::kFileNotRegular);
    if (facts->size != e.size) return fail(LanFailure::kFileChanged);
    if (e.file) {
      // Flushed to disk before the file is closed and its path handed out.
      if (platform::sync_file(e.file.get())) return fail(LanFailure::kFileWriteFailed);
      e.file.reset();
    } else if (!e.finished) {
      // A finished drop has no open file either but passes, so finishing twice answers the same
      // path. A stranded one fails here at the latest.
      return fail(LanFailure::kFileNotReady);
    }
    e.finished = true;
    // The name was checked at the beginning, but the folder part was not.
    if (!is_valid_utf8(e.path)) return fail(LanFailure::kFileInvalid);
    return e.path;
  });
}

// An unknown id succeeds, so discarding twice does no harm. If the deletion fails, the error is
// returned and the entry stays for another try.
LanStatus lan_drop_discard(DropFileState& state, const std::string& peer, const std::string& id) {
  return drop_locked(state, [&]() -> LanStatus {
    auto it = state.entries.find(id);
    if (it != state.entries.end() && it->second.peer != peer) return lan_fail(LanFailure::kSessionExpired);
    if (auto removed = remove_drop(state, id); !removed) return removed;
    drop_release_root(state);
    return {};
  });
}

void lan_drop_discard_all(DropFileState& state) {
  // A poisoned lock does not stop the sweep.
  std::lock_guard lock(state.mutex);
  try {
    // The ids are collected first because remove_drop erases entries, and may put one back, which
    // would upset a loop over the map itself.
    std::vector<std::string> ids;
    for (const auto& [id, entry] : state.entries) ids.push_back(id);
    for (const std::string& id : ids) (void)remove_drop(state, id);
    drop_release_root(state);
  } catch (const std::exception&) {
    state.poisoned = true;
  }
}

// Works on a poisoned area too. Other peers' drops stay, and the root with them.
void lan_drop_discard_peer(DropFileState& state, const std::string& peer) {
  std::lock_guard lock(state.mutex);
  try {
    std::vector<std::string> ids;
    for (const auto& [id, entry] : state.entries)
      if (entry.peer == peer) ids.push_back(id);
    for (const std::string& id : ids) (void)remove_drop(state, id);
    drop_release_root(state);
  } catch (const std::exception&) {
    state.poisoned = true;
  }
}

void lan_drops_discard_all(LanSyncState& state) {
  // The area is held weakly; if it is already gone, there is nothing to discard.
  if (auto drops = state.drops.lock()) lan_drop_discard_all(*drops);
}

}  // namespace tessmark::lan_sync
