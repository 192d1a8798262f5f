// Private to the automation tools: the bodies this folder owns and their helpers.
#pragma once
#include "lan_sync/automation/automation.h"
#include "records/records.h"

namespace tessmark::lan_sync::automation {

// get_ai_access, find_files and the device-transfer tools.
void register_builtin_tools(app::AppContext& app);

}  // namespace tessmark::lan_sync::automation
