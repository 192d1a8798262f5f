// join_lan_sync: joining a group by its link as a member (status and stop are the sync
// commands'). The answer is the status in its one written form.
#include <thread>

#include "commands/commands.h"
#include "lan_sync/live/live_text.h"
#include "lan_sync/session/session.h"
#include "lan_sync/session/store_side.h"
#include "lan_sync/commands/session_change.h"
#include "support/text.h"
#include "lan_sync/wire/failure_code.h"

namespace tessmark::lan_sync {

namespace {

using commands::CommandResult;
using commands::Invocation;

bool resume_refused(const LanError& error) {
  switch (error.code) {
    case LanFailure::kAutoConnectUntrusted:
    case LanFailure::kInvalidPeer:
    case LanFailure::kInvalidResponse:
    case LanFailure::kInvalidRequest:
    case LanFailure::kInvalidData:
      return true;
    default:
      return false;
  }
}

Json status_answer(const LanSyncStatus& status) { return json_parse(serialize_lan_sync_status(status)).value_or(Json()); }

CommandResult join_lan_sync(Invocation& inv) {
  TRY_ARG(invitation, inv.arg<std::string>("invitation"));
  TRY_ARG(device_name, inv.arg<std::string>("deviceName"));
  TRY_ARG(state, inv.state<LanSyncState>("state"));
  TRY_ARG(store, inv.state<storage::StorageState>("storage"));
  auto frame = GroupChangeFrame::enter(inv.app());
  if (!frame) return commands::error_text(frame.error().text());
  // The group sees the name, and the link is read, without white space around them.
  const std::string name = trim_unicode_white_space(device_name);
  const std::string link = trim_unicode_white_space(invitation);
  auto join = [&](std::optional<std::pair<Room, std::string>> resume) {
    JoinOptions options;
    options.session_store = std::make_shared<RecordSessionStore>(store, state);
    options.resume = std::move(resume);
    return lan_sync_join_group(&inv.app(), state, store, name, link, std::move(options));
  };
  // Back into a remembered room as the member it was; a host that does not know this
  // device as that member (another group's host, a room it forgot) takes it as a new one.
  auto remembered = (*frame)->remembered_room(link);
  auto joined = join(remembered);
  if (!joined && remembered && resume_refused(joined.error())) joined = join(std::nullopt);
  if (!joined) return commands::error_text(joined.error().text());
  (*frame)->capture_group(*state);
  return status_answer(*joined);
}

}  // namespace

Result<void> register_lan_session_commands(commands::Dispatcher& dispatcher) {
  return commands::register_command(dispatcher, "join_lan_sync", join_lan_sync);
}

void lan_sync_shutdown(LanSyncState& state) {
  std::shared_ptr<SessionRuntime> runtime;
  {
    std::lock_guard lock(state.mutex);
    runtime = std::move(state.runtime);
  }
  lan_sync_runtime_shutdown(std::move(runtime));
}

}  // namespace tessmark::lan_sync
