// The sync commands that host and stop a group and report the sync status.
#pragma once
#include "commands/commands.h"
#include "support/result.h"

namespace tessmark::lan_sync {

Result<void> register_lan_sync_commands(commands::Dispatcher& dispatcher);
// The four commands that stream a file dropped onto the window into the drop area.
Result<void> register_lan_drop_commands(commands::Dispatcher& dispatcher);

}  // namespace tessmark::lan_sync
