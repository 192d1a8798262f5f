// The drop area: files the window holds only as browser file objects, streamed here in
// chunks and kept as private copies until the path transfer has taken them. Nothing of a
// drop reaches a peer; the peer gets an ordinary file transfer of the copy.
//
//   begin -> receiving --append in order--> complete --finish--> finished
//   any failing append/finish, discard, session sweep: removed (a failed delete: stranded,
//   removed again by the next append, finish or discard)
#pragma once
#include <cstdint>
#include <string>
#include <string_view>

#include "lan_sync/lan_sync.h"
#include "lan_sync/wire/strict_json.h"

namespace tessmark::lan_sync {

inline constexpr std::size_t kDropMaxEntries = 16;
inline constexpr std::uint64_t kDropMaxReservedBytes = 17'179'869'184;  // 16 GiB
inline constexpr std::uint64_t kDropMaxFileBytes = 8'589'934'592;       // 8 GiB
inline constexpr std::size_t kDropMaxChunkBytes = 524'288;

// `folder` is the per-user LAN folder the drop root is made in. Answers the drop id.
LanResult<std::string> lan_drop_begin(DropFileState& state, const std::string& folder, const std::string& peer,
                                      const std::string& name, std::uint64_t size);
LanStatus lan_drop_append(DropFileState& state, const std::string& peer, const std::string& id, std::uint64_t offset,
                          std::string_view chunk);
// The copy's absolute path; a finished drop answers it again while the file is unchanged.
LanResult<std::string> lan_drop_finish(DropFileState& state, const std::string& peer, const std::string& id);
// An unknown id succeeds (and still releases an idle root).
LanStatus lan_drop_discard(DropFileState& state, const std::string& peer, const std::string& id);
// Every drop, when a session is stopped or replaced; never fails (a drop that cannot be
// deleted stays for the next sweep, and so does the root).
void lan_drop_discard_all(DropFileState& state);
// The drops begun under one local peer id, when that session ended on its own.
void lan_drop_discard_peer(DropFileState& state, const std::string& peer);
// The sweep through the sync state's link to the drop area (nothing when it has none).
void lan_drops_discard_all(LanSyncState& state);

}  // namespace tessmark::lan_sync
