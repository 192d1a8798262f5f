// The tools the assistant has until the application hands it the automation executor:
// the app guide alone, which reads no user data.
#include "ai_assistant/assistant_internal.h"

namespace tessmark::ai_assistant {

// Answers tool calls from the app guide alone, so the assistant has a working tool before a fuller
// set is installed. A request goes through call, which matches the tool name and wraps the guide's
// answer or an error text as a JSON-RPC result. The class keeps no state of its own between calls.
Json search_app_guide_descriptor();

namespace {

// An error carries only its text and isError; a success carries the value twice, as text and as
// structuredContent.
Json tool_text_result(const Json& structured, bool is_error) {
  const std::string text = structured.is_string() ? structured.get<std::string>() : json_compact(structured);
  Json result{{"content", Json::array({{{"type", "text"}, {"text", text}}})}};
  if (is_error) result["isError"] = true;
  else result["structuredContent"] = structured;
  return result;
}

class GuideOnlyTools final : public AssistantTools {
 public:
  Json catalogue() override { return Json::array({search_app_guide_descriptor()}); }
  bool tool_allowed(const AccessView&, const std::string& name) override { return name == "search_app_guide"; }
  std::expected<AccessView, std::string> access_view() override { return AccessView{}; }

  std::expected<ToolReply, std::string> call(const Json& request) override {
    const Json params = request.value("params", Json::object());
    const std::string name = params.value("name", "");
    const Json args = params.value("arguments", Json::object());
    // Any name but the guide's keeps this error, which still goes out as a result, with isError
    // set.
    std::expected<Json, std::string> answer = std::unexpected("Unknown tool: " + name);
    if (name == "search_app_guide") answer = search_app_guide_result(args);
    return ToolReply{Json{{"jsonrpc", "2.0"},
                          {"id", request.value("id", Json(1))},
                          {"result", answer ? tool_text_result(*answer, false) : tool_text_result(Json(answer.error()), true)}}};
  }
};

}  // namespace

std::shared_ptr<AssistantTools> guide_only_assistant_tools() { return std::make_shared<GuideOnlyTools>(); }

}  // namespace tessmark::ai_assistant
