// begin/append/finish/discard_lan_dropped_file: the window streams a dropped file into the
// drop area under the running session's local peer id. The session is checked before and
// after each operation, and a drop whose session or request turns out wrong is discarded.
#include "lan_sync/files/drop_files.h"
#include "lan_sync/commands/sync_commands.h"

#include "commands/commands.h"

namespace tessmark::lan_sync {

namespace {

using commands::CommandResult;
using commands::Invocation;

// Passes only while the session is hosting or connected and its local peer id equals the caller's.
// A missing or different id gives kSessionExpired, any other state kNotRunning. The status is a
// copy, so the answer can be out of date once it returns; that is why the commands ask again after
// the file operation.
LanStatus drop_check_session(LanSyncState& state, const std::string& peer) {
  const LanSyncStatus status = lan_sync_status_locked_copy(state);
  if (status.state != "hosting" && status.state != "connected") return lan_fail(LanFailure::kNotRunning);
  if (!status.local_peer_id || *status.local_peer_id != peer) return lan_fail(LanFailure::kSessionExpired);
  return {};
}

// A visible-text header value (printable ASCII or tab), not empty.
LanResult<std::string> drop_header(const Invocation& inv, std::string_view name) {
  auto value = inv.header(name);
  if (!value || value->empty() || !commands::is_visible_header_value(*value)) return lan_fail(LanFailure::kFileInvalid);
  return *value;
}

// Reads decimal digits after one optional plus sign: "+12" gives 12, while "", "+", "-1" and "++1"
// fail with kFileInvalidOffset.
LanResult<std::uint64_t> drop_parse_offset(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return lan_fail(LanFailure::kFileInvalidOffset);
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return lan_fail(LanFailure::kFileInvalidOffset);
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // Tested before the multiplication, because unsigned overflow would wrap silently to a small
    // offset. For 18446744073709551615 the last digit is 5 and the limit 1844674407370955161
    // equals value, so it passes; with a last digit of 6 the limit drops by one and the text is
    // refused.
    if (value > (UINT64_MAX - digit) / 10) return lan_fail(LanFailure::kFileInvalidOffset);
    value = value * 10 + digit;
  }
  return value;
}

CommandResult begin_lan_dropped_file(Invocation& inv) {
  TRY_ARG(drops, inv.state<DropFileState>("dropState"));
  TRY_ARG(lan, inv.state<LanSyncState>("lanState"));
  TRY_ARG(peer, inv.arg<std::string>("localPeerId"));
  TRY_ARG(name, inv.arg<std::string>("name"));
  TRY_ARG(size, inv.arg<std::uint64_t>("size"));
  if (auto ok = drop_check_session(*lan, peer); !ok) return commands::error_text(ok.error().text());
  std::string folder;
  {
    // The lock covers only the copy of the folder name, so lan_drop_begin runs without this
    // function holding the session mutex.
    std::lock_guard lock(lan->mutex);
    folder = lan->lan_temp_folder;
  }
  auto id = lan_drop_begin(*drops, folder, peer, name, size);
  if (!id) return commands::error_text(id.error().text());
  // The session can end or change its peer id while the drop is being begun. The window gets no id
  // on this path and could not discard the drop itself, so it is done here.
  if (auto ok = drop_check_session(*lan, peer); !ok) {
    (void)lan_drop_discard(*drops, peer, *id);
    return commands::error_text(ok.error().text());
  }
  return commands::Reply(Json{{"id", *id}});
}

// The drop id, peer id and offset travel in headers because the request body is the chunk itself.
CommandResult append_lan_dropped_file(Invocation& inv) {
  TRY_ARG(drops, inv.state<DropFileState>("dropState"));
  TRY_ARG(lan, inv.state<LanSyncState>("lanState"));
  auto id = drop_header(inv, "x-drop-id");
  if (!id) return commands::error_text(id.error().text());
  auto peer = drop_header(inv, "x-drop-peer");
  if (!peer) return commands::error_text(peer.error().text());
  // Discarding needs both the id and the peer, so failures of those two headers return plainly and
  // later refusals go through here. The discard's own result is ignored so that the window sees
  // the original error.
  auto refuse = [&](const LanError& error) -> CommandResult {
    (void)lan_drop_discard(*drops, *peer, *id);
    return commands::error_text(error.text());
  };
  if (auto ok = drop_check_session(*lan, *peer); !ok) return refuse(ok.error());
  auto raw_offset = drop_header(inv, "x-drop-offset");
  if (!raw_offset) return refuse(raw_offset.error());
  auto offset = drop_parse_offset(*raw_offset);
  if (!offset) return refuse(offset.error());
  auto bytes = commands::ipc_body_to_bytes(inv);
  // An empty chunk is refused and one of exactly kDropMaxChunkBytes is accepted. A bad chunk gives
  // up the drop, not just the request.
  if (!bytes || bytes->empty() || bytes->size() > kDropMaxChunkBytes) return refuse(LanFailure::kFileInvalid);
  auto appended = lan_drop_append(*drops, *peer, *id, *offset, *bytes);
  // Checked before the append's result is read, so a lost session wins over an append error and
  // also discards the drop. The append's own error is passed back without a discard from this
  // command.
  if (auto ok = drop_check_session(*lan, *peer); !ok) return refuse(ok.error());
  if (!appended) return commands::error_text(appended.error().text());
  return commands::Reply(Json(nullptr));
}

CommandResult finish_lan_dropped_file(Invocation& inv) {
  TRY_ARG(drops, inv.state<DropFileState>("dropState"));
  TRY_ARG(lan, inv.state<LanSyncState>("lanState"));
  TRY_ARG(peer, inv.arg<std::string>("localPeerId"));
  TRY_ARG(id, inv.arg<std::string>("id"));
  auto refuse = [&](const LanError& error) -> CommandResult {
    (void)lan_drop_discard(*drops, peer, id);
    return commands::error_text(error.text());
  };
  if (auto ok = drop_check_session(*lan, peer); !ok) return refuse(ok.error());
  auto path = lan_drop_finish(*drops, peer, id);
  // The finished path is withheld if the session changed meanwhile: the drop is discarded and the
  // session error returned, even when finishing succeeded.
  if (auto ok = drop_check_session(*lan, peer); !ok) return refuse(ok.error());
  if (!path) return commands::error_text(path.error().text());
  return commands::Reply(Json(*path));
}

// No session check: a drop can be released after its session ended, by the peer id it was
// begun under.
CommandResult discard_lan_dropped_file(Invocation& inv) {
  TRY_ARG(drops, inv.state<DropFileState>("dropState"));
  TRY_ARG(peer, inv.arg<std::string>("localPeerId"));
  TRY_ARG(id, inv.arg<std::string>("id"));
  // Here the discard is the request itself, so its failure is reported, unlike in the refusals
  // above.
  if (auto ok = lan_drop_discard(*drops, peer, id); !ok) return commands::error_text(ok.error().text());
  return commands::Reply(Json(nullptr));
}

}  // namespace

Result<void> register_lan_drop_commands(commands::Dispatcher& dispatcher) {
  for (const auto& [name, body] : std::initializer_list<std::pair<std::string_view, commands::Body>>{
           {"begin_lan_dropped_file", begin_lan_dropped_file},
           {"append_lan_dropped_file", append_lan_dropped_file},
           {"finish_lan_dropped_file", finish_lan_dropped_file},
           {"discard_lan_dropped_file", discard_lan_dropped_file},
       }) {
    // Stops at the first name that fails to register; the later ones are then not tried, and the
    // earlier ones are not undone here.
    if (auto r = commands::register_command(dispatcher, name, body); !r) return r;
  }
  return {};
}

}  // namespace tessmark::lan_sync
