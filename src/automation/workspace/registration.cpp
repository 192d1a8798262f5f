// The workspace tools as the tool executor runs them: each of the 24 names registered with
// its body and the scope filter of its answers.
#include <cstdio>

#include "app/app_context.h"
#include "automation/automation.h"
#include "automation/workspace/workspace.h"
#include "settings/settings_store.h"
#include "storage/storage.h"
#include "support/json.h"

namespace tessmark::automation::workspace {

namespace {

// The call's store and settings, or the text an agent sees when the store is not open.
std::expected<WorkspaceCall, std::string> workspace_call(const automation::ToolCall& call) {
  auto store = call.app.try_state<storage::StorageState>();
  auto settings = call.app.try_state<settings::SettingsState>();
  if (!store || !settings) return std::unexpected(std::string("TRANSFER_STATE_UNAVAILABLE"));
  // The executor has checked the switch and the grants for this caller already.
  auto executor = call.app.try_state<automation::ToolExecutorState>();
  return WorkspaceCall{*store, settings->store, call.access, true, executor ? &executor->cancelled : nullptr};
}

}  // namespace

void register_workspace_tools(app::AppContext& app) {
  for (const Json& descriptor : automation::tool_catalogue()) {
    const std::string& name = descriptor["name"].get_ref<const std::string&>();
    if (!automation::is_workspace_tool(name)) continue;
    automation::ToolEntry entry;
    entry.run = [](const automation::ToolCall& call) -> automation::ToolOutcome {
      auto ws = workspace_call(call);
      if (!ws) return std::unexpected(ws.error());
      return run_workspace_tool(*ws, call.tool, call.arguments);
    };
    if (!automation::is_read_only_workspace_tool(name))
      entry.filter = [](const automation::ToolCall& call, Json answer) -> automation::ToolOutcome {
        auto ws = workspace_call(call);
        if (!ws) return std::unexpected(ws.error());
        return scope_filter_tool_result(*ws, call.tool, call.arguments, answer, call.replay);
      };
    if (auto r = automation::register_tool(app, name, std::move(entry)); !r)
      std::fprintf(stderr, "workspace tools: %s\n", r.error().c_str());
  }
}

}  // namespace tessmark::automation::workspace
