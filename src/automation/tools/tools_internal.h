// Private to the automation tools: the bodies this folder owns and their helpers.
#pragma once
#include "app/app_context.h"
#include "automation/automation.h"
#include "records/records.h"

namespace tessmark::automation {

// get_ai_access, find_files and the device-transfer tools.
void register_access_file_device_tools(app::AppContext& app);

}  // namespace tessmark::automation
