// The assistant calls tools exactly as an outside agent does, through the one JSON-RPC
// dispatcher under the tool-call lock and the audit, with its own source "builtin".
#include "main/assistant_tools_bridge.h"

#include "ai_assistant/ai_assistant.h"
#include "automation/automation.h"

namespace tessmark::main {

namespace {

namespace tools = automation;

// Adapts the automation module to the assistant's tool interface. It holds nothing but a reference
// to the context, so access is asked for again on each call, and the object must not be used after
// that context is gone.
class AutomationTools final : public ai_assistant::AssistantTools {
 public:
  explicit AutomationTools(app::AppContext& app) : app_(app) {}

  Json catalogue() override { return tools::tool_catalogue(); }

  // Judges by the permissions in the view it is given, not by the current ones. Permissions that
  // cannot be parsed count as not allowed.
  bool tool_allowed(const ai_assistant::AccessView& view, const std::string& name) override {
    auto permissions = tools::permissions_from_json(view.permissions);
    return permissions && tools::tool_allowed(*permissions, name);
  }

  // Turns the current access into a snapshot; the permissions written here as JSON are what
  // tool_allowed parses back. Access that cannot be read fails the call instead of yielding an
  // empty view.
  std::expected<ai_assistant::AccessView, std::string> access_view() override {
    auto access = tools::current_access(app_);
    if (!access) return std::unexpected(access.error());
    ai_assistant::AccessView view;
    view.permissions = tools::permissions_to_json(access->permissions);
    view.record_filter = tools::record_filter_to_json(access->record_filter);
    view.record_query_limits = tools::record_query_limits_to_json(access->record_query_limits);
    view.allowed_folders = access->allowed_folders;
    view.restrict_file_access = access->restrict_file_access;
    return view;
  }

  std::expected<ai_assistant::ToolReply, std::string> call(const Json& request) override {
    auto access = tools::current_access(app_);
    if (!access) return std::unexpected(access.error());
    // Kept in a named local so that the lock lasts through the dispatch and the building of the
    // reply; a temporary would release it at the end of this statement.
    auto held = tools::lock_tool_calls(app_);
    // The dispatcher gets this by pointer. Starting from kFailed means the reply is marked as
    // denied only when kAccessDenied was written here.
    tools::ToolFailure failure = tools::ToolFailure::kFailed;
    auto response = tools::run_audited(app_, request, "builtin", [&] {
      return automation::server::dispatch_mcp_message(app_, request, access->permissions, /*from_assistant=*/true,
                                                      &failure);
    });
    if (!response) return std::unexpected(response.error());
    return ai_assistant::ToolReply{std::move(*response), failure == tools::ToolFailure::kAccessDenied};
  }

 private:
  app::AppContext& app_;
};

}  // namespace

void connect_assistant_tools(app::AppContext& context) {
  auto assistant = context.try_state<ai_assistant::AiAssistantState>();
  if (!assistant) return;
  ai_assistant::set_assistant_tools(*assistant, std::make_shared<AutomationTools>(context));
  (void)tools::register_tool(
      context, "search_app_guide",
      tools::ToolEntry{[](const tools::ToolCall& call) { return ai_assistant::search_app_guide_result(call.arguments); }, {}});
  (void)tools::register_tool(context, "get_settings_diagnosis", tools::ToolEntry{[](const tools::ToolCall& call) {
                               // The automation info is passed as a callable, so it is fetched
                               // only if the diagnosis asks for it.
                               auto answer = ai_assistant::settings_diagnosis_result(
                                   call.app, call.arguments, [&] { return automation::server::automation_info_locked(call.app); });
                               // A refused diagnosis becomes an access-denied error and any other
                               // failure a plain tool error, so the two stay distinguishable.
                               if (answer) return tools::ToolOutcome(std::move(*answer));
                               return tools::ToolOutcome(std::unexpected(answer.error().refused
                                                                             ? tools::access_denied(answer.error().text)
                                                                             : tools::ToolError(answer.error().text)));
                             }, {}});
}

}  // namespace tessmark::main
