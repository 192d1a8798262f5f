// Inside the running application: a change of the AI-access grants saved through the AI-access
// command stops a running turn with its own code, and the disabling settings save stops turns with theirs; the next answer can
// be retried.
#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "ai_assistant/assistant_in_app.h"
#include "image_codec/image_codec.h"

namespace tessmark::ai_assistant {
namespace {

using test::AssistantInApp;

using namespace std::chrono_literals;

TEST_F(AssistantInApp, AGrantChangeAndADisablingSaveStopRunningTurnsWithTheirCodes) {
  testing::ProviderStub stub;
  use_provider(stub);
  listen();
  testing::StubReply stalled;
  stalled.pieces = {testing::text("Thinking about it")};
  stalled.stall = true;
  stub.push(stalled);
  const Json sent = call("send_ai_assistant_message", {{"input", {{"prompt", "Sort my notes"}}}});
  ASSERT_TRUE(sent.contains("ok")) << sent;
  ASSERT_TRUE(stub.wait_stalled());
  auto& state = application->context->state<AiAssistantState>();
  const std::string conversation = sent["ok"]["conversationId"];
  const auto stop_reason = [&]() -> std::optional<TurnStopReason> {
    std::lock_guard lock(state.mutex);
    return state.turns.contains(conversation) ? state.turns[conversation]->reason() : std::nullopt;
  };
  // Saves that leave the grants as they were (the outside-agent switch, the same limits)
  // let the turn run on; a changed grant stops it.
  for (const Json& unchanged : {Json{{"enabled", false}},
                                Json{{"enabled", false}, {"recordQueryLimits", {{"images", 20u}, {"paste", 20u}, {"references", 20u}}}}}) {
    const Json saved = call("configure_device_transfer_ai", unchanged);
    ASSERT_TRUE(saved.contains("ok")) << unchanged << saved;
    EXPECT_EQ(stop_reason(), std::nullopt) << unchanged;
  }
  ASSERT_TRUE(call("configure_device_transfer_ai", {{"enabled", false}, {"permissions", {{"paste", true}}}}).contains("ok"));
  EXPECT_EQ(completed(sent["ok"]["turnId"]), "cancelled");
  EXPECT_EQ(last_message(conversation)["errorMessage"], "AI_ASSISTANT_ACCESS_CHANGED");

  // The interrupted answer can be answered again; a disabling save stops that turn too.
  stub.release();
  testing::ProviderStub second;
  std::ofstream(home / ".pix_hub/ai-assistant-settings.json")
      << Json{{"providers", {{"deepseek", {{"apiKey", "sk-abcdef123456"}, {"baseUrl", second.base()}, {"thinkingEnabled", false}}}}}}.dump();
  second.push(stalled);
  const Json retried = call("send_ai_assistant_message",
                            {{"input", {{"prompt", ""}, {"conversationId", conversation}, {"retryMessageId", last_message(conversation)["id"]}}}});
  ASSERT_TRUE(retried.contains("ok")) << retried;
  EXPECT_EQ(retried["ok"]["userMessageId"], call("get_ai_assistant_conversation", {{"conversationId", conversation}})["ok"]["messages"][0]["id"]);
  ASSERT_TRUE(second.wait_stalled());
  const Json saved = call("update_ai_assistant_settings", {{"patch", {{"enabled", false}}}});
  ASSERT_TRUE(saved.contains("ok")) << saved;
  EXPECT_EQ(completed(retried["ok"]["turnId"]), "cancelled");
  EXPECT_EQ(last_message(conversation)["errorMessage"], "AI_ASSISTANT_STOP_DISABLED");
  EXPECT_EQ(call("send_ai_assistant_message", {{"input", {{"prompt", "more"}, {"conversationId", conversation}}}})["err"],
            "AI_ASSISTANT_DISABLED");
}

}  // namespace
}  // namespace tessmark::ai_assistant

namespace tessmark::ai_assistant {
namespace {

// An executor of the automation tools as the assistant sees it: one image tool.
class ImageTools final : public AssistantTools {
 public:
  explicit ImageTools(std::string path) : path_(std::move(path)) {}
  Json catalogue() override {
    Json schema{{"type", "object"}, {"properties", {{"recordId", {{"type", "string"}}}, {"taskId", {{"type", "string"}}}}}};
    Json entry{{"name", "get_record_image_path"}, {"description", "image"}, {"inputSchema", schema}};
    return Json::array({entry});
  }
  bool tool_allowed(const AccessView&, const std::string&) override { return true; }
  std::expected<AccessView, std::string> access_view() override { return AccessView{}; }
  std::expected<ToolReply, std::string> call(const Json& request) override {
    calls.push_back(request);
    if (refusal)
      return ToolReply{Json{{"jsonrpc", "2.0"}, {"id", 1},
                            {"result", {{"content", Json::array({{{"type", "text"}, {"text", *refusal}}})}, {"isError", true}}}},
                       /*access_denied=*/true};
    return ToolReply{
        Json{{"jsonrpc", "2.0"}, {"id", 1}, {"result", {{"content", Json::array()}, {"structuredContent", {{"path", path_}}}}}}};
  }
  std::vector<Json> calls;
  std::optional<std::string> refusal;  // answer as the executor does when a grant is missing

 private:
  std::string path_;
};

TEST_F(AssistantInApp, AVisionModelSeesTheImagePixelsButNeverThePath) {
  testing::ProviderStub stub;
  use_provider(stub);
  const std::uint8_t rgba[4 * 6] = {255, 0, 0, 255, 0, 255, 0, 255, 0, 0, 255, 255, 9, 9, 9, 255, 1, 2, 3, 255, 4, 5, 6, 255};
  const std::string image = home / "secret-folder/shot.png";
  std::filesystem::create_directories(home / "secret-folder");
  std::ofstream(image, std::ios::binary) << *image_codec::encode_png_rgba(rgba, 3, 2);
  auto tools = std::make_shared<ImageTools>(image);
  set_assistant_tools(application->context->state<AiAssistantState>(), tools);
  listen();
  const Json sent = ask_for_image(stub, {{"prompt", "Look at it"}});
  ASSERT_EQ(stub.bodies().size(), 2u);
  const std::string second = stub.bodies()[1].dump();
  EXPECT_NE(second.find("data:image/png;base64,"), std::string::npos);
  EXPECT_EQ(second.find("secret-folder"), std::string::npos) << "the path never reaches the model";
  EXPECT_NE(second.find(R"(\"imageAttached\":true,\"width\":3,\"height\":2)"), std::string::npos) << second;
  ASSERT_EQ(tools->calls.size(), 1u);
  EXPECT_FALSE(tools->calls[0]["params"]["arguments"].contains("taskId")) << "a read-only tool gets no task id";
  // Only the text is kept: the stored tool message says the pixels are not retained for replay.
  const Json messages = call("get_ai_assistant_conversation", {{"conversationId", sent["conversationId"]}})["ok"]["messages"];
  EXPECT_EQ(messages[2]["role"], "tool");
  EXPECT_EQ(messages[2]["content"].get<std::string>().find("base64"), std::string::npos);
  const Json traces = messages[1]["toolTraces"];
  ASSERT_EQ(traces.size(), 1u) << messages[1];
  EXPECT_EQ(traces[0]["summary"], "已按需读取图片画面");
}

// A file that is no image, and a refused call: the model hears why, the user sees the step's
// summary and, for the refusal, a link to the AI access page.
TEST_F(AssistantInApp, AnUnreadableImageAndARefusedCallAreToldToTheModelAndShownToTheUser) {
  testing::ProviderStub stub;
  use_provider(stub);
  const std::string fake = home / "notes.png";
  std::ofstream(fake) << "plain text, not pixels";
  auto tools = std::make_shared<ImageTools>(fake);
  set_assistant_tools(application->context->state<AiAssistantState>(), tools);
  listen();
  const Json sent = ask_for_image(stub, {{"prompt", "Look at it"}});
  ASSERT_EQ(stub.bodies().size(), 2u);
  const std::string second = stub.bodies()[1].dump();
  EXPECT_NE(second.find(R"({\"status\":\"failed\",\"error\":\"图片格式暂不支持多模态读取，请先运行内置 OCR\"})"), std::string::npos)
      << second;
  EXPECT_EQ(second.find("data:image/png;base64,"), std::string::npos);

  tools->refusal = "AI permission denied. Enable the corresponding checkbox in Tessmark > AI access.";
  const std::string conversation = sent["conversationId"];
  ask_for_image(stub, {{"prompt", "Again"}, {"conversationId", conversation}});
  const Json messages = call("get_ai_assistant_conversation", {{"conversationId", conversation}})["ok"]["messages"];
  Json refused;
  for (const Json& m : messages)
    if (m["role"] == "assistant" && !m["toolTraces"].empty()) refused = m;
  ASSERT_FALSE(refused.is_null()) << messages;
  EXPECT_EQ(refused["toolTraces"][0]["summary"], "未通过或需要补充权限");
  EXPECT_EQ(refused["navTargets"],
            Json::parse(R"([{"kind":"ai_access","tab":"settings","label":"AI 接入（开启对应权限）"}])")) << refused;
}

}  // namespace
}  // namespace tessmark::ai_assistant
