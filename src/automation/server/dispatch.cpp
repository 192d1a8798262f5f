// The JSON-RPC side of /mcp: the envelope check, then initialize, ping, the tool catalogue
// and calls (gated, then run by the tool executor), and the prompts. A refused or failed
// tool is a tool result with isError, never a protocol error.
#include "automation/server/server.h"

namespace tessmark::automation::server {

namespace {

constexpr const char* kServerVersion = "1.4.0";
constexpr const char* kPromptName = "tessmark";
constexpr const char* kInstructions =
#include "automation/server/agent_instructions.inc"
    ;

Json error_reply(const Json& id, int code, const char* message) {
  return Json{{"jsonrpc", "2.0"}, {"id", id}, {"error", {{"code", code}, {"message", message}}}};
}

Json success_reply(const Json& id, Json result) {
  return Json{{"jsonrpc", "2.0"}, {"id", id}, {"result", std::move(result)}};
}

Json initialize_result(const Json& params) {
  const Json& asked = params.contains("protocolVersion") ? params["protocolVersion"] : Json();
  const bool known = asked.is_string() && is_supported_mcp_protocol_version(asked.get_ref<const std::string&>());
  return Json{{"protocolVersion", known ? asked : Json("2025-11-25")},
              {"capabilities", {{"tools", {{"listChanged", true}}}, {"prompts", Json::object()}}},
              {"serverInfo", {{"name", "Tessmark"}, {"version", kServerVersion}}},
              {"instructions", kInstructions}};
}

constexpr const char* kToolRefused = "AI permission denied. Enable the corresponding checkbox in Tessmark > AI access.";

std::optional<Json> call_tool(app::AppContext& app, const Json& id, const Json& params,
                              const automation::Permissions& permissions, bool from_assistant, ToolFailure* failure) {
  namespace tools = automation;
  if (!params.contains("name") || !params["name"].is_string()) return error_reply(id, -32602, "Missing tool name");
  const std::string& name = params["name"].get_ref<const std::string&>();
  const Json* tool = tools::find_tool_descriptor(name);
  if (!tool) return error_reply(id, -32602, "Unknown tool");
  if (!tools::tool_allowed(permissions, name)) {
    if (failure) *failure = ToolFailure::kAccessDenied;
    return success_reply(id, tools::tool_result_from_outcome(std::unexpected(tools::access_denied(kToolRefused))));
  }
  Json arguments = params.contains("arguments") ? params["arguments"] : Json::object();
  if (!arguments.is_object()) return error_reply(id, -32602, "Expected arguments object");
  const Json& schema = (*tool)["inputSchema"];
  for (const auto& [key, value] : arguments.items())
    if (!schema["properties"].contains(key)) return error_reply(id, -32602, "Unknown or missing tool argument");
  for (const Json& key : schema["required"])
    if (!arguments.contains(key.get_ref<const std::string&>()))
      return error_reply(id, -32602, "Unknown or missing tool argument");
  const tools::ToolOutcome outcome = tools::execute_automation_tool(app, name, std::move(arguments), from_assistant);
  if (!outcome && failure) *failure = outcome.error().kind;
  return success_reply(id, tools::tool_result_from_outcome(outcome));
}

}  // namespace

std::optional<Json> dispatch_mcp_message(app::AppContext& app, const Json& message,
                                         const automation::Permissions& permissions, bool from_assistant,
                                         ToolFailure* failure) {
  if (!message.is_object()) return error_reply(nullptr, -32600, "Invalid Request");
  const bool has_id = message.contains("id");
  const Json id = has_id ? message["id"] : Json();
  if (!message.contains("jsonrpc") || message["jsonrpc"] != "2.0" || !message.contains("method") ||
      !message["method"].is_string() || (has_id && !id.is_number() && !id.is_string()))
    return error_reply(id, -32600, "Invalid Request");
  if (!has_id) return std::nullopt;
  const Json params = message.contains("params") ? message["params"] : Json::object();
  if (!params.is_object()) return error_reply(id, -32602, "Invalid params");

  const std::string& method = message["method"].get_ref<const std::string&>();
  if (method == "initialize") return success_reply(id, initialize_result(params));
  if (method == "ping") return success_reply(id, Json::object());
  if (method == "tools/list") return success_reply(id, {{"tools", automation::tool_catalogue()}});
  if (method == "tools/call") return call_tool(app, id, params, permissions, from_assistant, failure);
  if (method == "prompts/list")
    return success_reply(
        id, {{"prompts",
              Json::array({{{"name", kPromptName},
                            {"description", "Add and organize content in explicitly enabled Tessmark workspaces"}}})}});
  if (method == "prompts/get") {
    if (params.value("name", Json()) != kPromptName && params.value("name", Json()) != "device_transfer")
      return error_reply(id, -32602, "Unknown prompt");
    return success_reply(
        id, {{"description", "Tessmark AI access"},
             {"messages", Json::array({{{"role", "user"}, {"content", {{"type", "text"}, {"text", kInstructions}}}}})}});
  }
  return error_reply(id, -32601, "Method not found");
}

}  // namespace tessmark::automation::server
