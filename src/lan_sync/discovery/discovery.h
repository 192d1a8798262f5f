// LAN discovery as the application wires it: the commands of the LAN drawer's devices
// part, the start-up that brings discovery up when the LAN setting is on, and the stop at
// shutdown. Everything else of discovery stays inside lan_sync/.
#pragma once
#include <string>

#include "app/app_context.h"
#include "support/result.h"

namespace tessmark::commands {
class Dispatcher;
}

namespace tessmark::lan_sync {

Result<void> register_lan_discovery_commands(commands::Dispatcher& dispatcher);
// Once, on a blocking worker, after the LAN temporary areas were cleaned.
void lan_discovery_application_start(app::AppContext& context);
// Sets the shutdown flag, cancels live invitations and stops the run.
void lan_discovery_application_shutdown(app::AppContext& context);
// After the data directory moved: a running discovery stops and starts again from the
// directory in force, so the identity, the recovery record and the LAN setting are read
// from there and later writes go there, not to the old directory.
void lan_discovery_data_dir_moved(app::AppContext& context, const std::string& data_dir);

}  // namespace tessmark::lan_sync
