// LAN discovery as the application wires it: the commands of the LAN drawer's devices
// part, the start-up that brings discovery up when the LAN setting is on, and the stop at
// shutdown. Everything else of discovery stays inside lan_sync/.
#pragma once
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

}  // namespace tessmark::lan_sync
