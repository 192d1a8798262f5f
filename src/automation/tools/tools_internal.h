// Private to the automation tools: the bodies this folder owns and their helpers.
#pragma once
#include "app/app_context.h"
#include "automation/automation.h"
#include "records/records.h"

namespace tessmark::automation {

// get_ai_access, find_files and the device-transfer tools.
void register_access_file_device_tools(app::AppContext& app);
// send_text, fill_text, send_files, list_devices, get_transfer, cancel_transfer.
void register_transfer_tools(app::AppContext& app);

// The canonical path of a file an agent names, when the path rules and every record that
// knows the file let the agent use it; the refusal is the agent's text.
std::expected<std::string, ToolError> resolve_agent_file(app::AppContext& app, const AiAccess& access,
                                                         const std::string& text);

}  // namespace tessmark::automation
