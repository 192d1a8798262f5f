// The assistant through tessmark-ipc against a provider on loopback, one per wire form: a
// question answered after a tool call through the application's tool executor, under the
// grants saved through the AI-access command, the stream's events in
// order, everything stored and read back after a restart; stops, stalls, provider failures,
// one turn per conversation, and the connection test.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "ai_assistant/provider_stub.h"
#include "testing/ipc_session.h"
#include "testing/ipc_replies.h"
#include "testing/temp_dir.h"

namespace tessmark {
namespace {

using namespace std::chrono_literals;
using testing::err_text;
using testing::IpcSession;
using testing::ok;
using testing::ProviderStub;
using testing::StubReply;

// Sends prompts through IPC sessions to a stub provider and checks the streamed events, the
// requests the stub received and the messages stored afterwards. The turn tests first write a
// settings file into a temporary home and queue the stub's replies, then open the session and
// send. turn_events polls the session until the turn has ended, after which the conversation can
// be read back by command. The key below goes into the settings, and tests look for it in the
// request header, where it must be, and in error texts, where it must not.
constexpr const char* kKey = "sk-live-4f2c9a7e1b";

// The one provider named is both the active one and the only entry under providers, so no other
// provider has a key to use. The whole file is replaced on each call.
void write_settings(const testing::TempDir& home, const std::string& provider, const std::string& base, bool thinking = false) {
  std::filesystem::create_directories(home / ".pix_hub");
  const Json settings{{"version", 1},
                      {"enabled", true},
                      {"activeProvider", provider},
                      {"providers", {{provider, {{"apiKey", kKey}, {"baseUrl", base}, {"model", "stub-model"}, {"thinkingEnabled", thinking}}}}}};
  // The unnamed stream is closed at the end of this statement, so the text is on disk before a
  // session opened next can read it.
  std::ofstream(home / ".pix_hub/ai-assistant-settings.json") << settings.dump();
}

// The stream events of one turn, once its "turn_completed" has arrived.
std::vector<Json> turn_events(IpcSession& ipc, const std::string& turn_id) {
  // The list is built anew from all the session's events on each pass, so the result is the turn's
  // whole sequence in order of arrival, not just what came since the last look.
  const auto until = std::chrono::steady_clock::now() + 90s;
  while (std::chrono::steady_clock::now() < until) {
    std::vector<Json> out;
    bool done = false;
    for (const Json& e : ipc.events()) {
      if (e["event"] != "ai-assistant-stream" || e["payload"]["turnId"] != turn_id) continue;
      out.push_back(e["payload"]);
      done = done || e["payload"]["kind"] == "turn_completed";
    }
    if (done) return out;
    std::this_thread::sleep_for(50ms);
    // The answer is not used; the call is one more round trip through the session before its
    // events are read again.
    ipc.call("get_ai_assistant_conversation_stats");
  }
  // ADD_FAILURE marks the test as failed but does not end it, so the caller goes on with an empty
  // list.
  ADD_FAILURE() << "turn " << turn_id << " did not complete";
  return {};
}

std::vector<std::string> kinds(const std::vector<Json>& events) {
  std::vector<std::string> out;
  for (const Json& e : events) out.push_back(e["kind"]);
  return out;
}

Json send(IpcSession& ipc, const std::string& prompt, const Json& conversation = nullptr) {
  Json input{{"prompt", prompt}, {"lang", "en"}};
  // For a new conversation the id is left out altogether instead of being sent as null.
  if (!conversation.is_null()) input["conversationId"] = conversation;
  return ipc.call("send_ai_assistant_message", {{"input", input}});
}

// The parameter is the provider's name: it is written into the settings as the active provider and
// decides which request header is searched for the key.
class AssistantWire : public ::testing::TestWithParam<std::string> {};

TEST_P(AssistantWire, AQuestionAnsweredAfterAToolCallIsStreamedStoredAndReadBackAfterARestart) {
  testing::TempDir home;
  ProviderStub stub;
  write_settings(home, GetParam(), stub.base());
  StubReply first;
  // This reply ends in a tool call, so the turn needs a second request, which carries the tool's
  // result. The second reply comes in two pieces and therefore shows up below as two text_delta
  // events.
  first.pieces = {testing::reasoning("Looking at paste."), testing::tool("call_1", "get_ai_access", "{}")};
  StubReply second;
  second.pieces = {testing::text("You may read "), testing::text("37 notes.")};
  stub.push(first);
  stub.push(second);

  std::string conversation;
  {
    IpcSession ipc(home.path());
    // Outside agents stay off; the assistant still works under the grants.
    ok(ipc.call("configure_device_transfer_ai",
                {{"enabled", false}, {"recordQueryLimits", {{"images", 20}, {"paste", 37}, {"references", 20}}}}));
    const Json sent = ok(send(ipc, "What did I paste?"));
    conversation = sent["conversationId"];
    const std::vector<Json> events = turn_events(ipc, sent["turnId"]);
    // The order matters: step_persisted stands before the first text_delta, so the step with the
    // tool call is stored before the text of the next one arrives.
    EXPECT_EQ(kinds(events), (std::vector<std::string>{"turn_started", "reasoning_delta", "tool_started", "tool_finished",
                                                        "step_persisted", "text_delta", "text_delta", "turn_completed"}));
    EXPECT_EQ(events.back()["status"], "completed") << events.back();
    EXPECT_EQ(events[3]["toolTrace"]["status"], "completed") << events[3];
    EXPECT_EQ(events[3]["toolTrace"]["callId"], "call_1");
  }
  // The model saw the executor's answer, with the saved limit, in its second request.
  const std::vector<Json> bodies = stub.bodies();
  ASSERT_EQ(bodies.size(), 2u);
  const std::string second_body = bodies[1].dump();
  // The tool's result may sit in the request as a JSON object or as a string with escaped quotes,
  // so both spellings count. The other two limits were saved as 20, so finding 37 shows that the
  // paste limit itself came through.
  EXPECT_TRUE(second_body.find(R"(\"paste\":37)") != std::string::npos || second_body.find(R"("paste":37)") != std::string::npos)
      << second_body;
  EXPECT_NE(second_body.find("integrationVersion"), std::string::npos);
  // The header name depends on the provider; openai and ollama both use Authorization. Searching
  // for the key instead of comparing the whole value leaves room for a scheme in front of it.
  EXPECT_NE(stub.header(0, GetParam() == "anthropic" ? "x-api-key" : GetParam() == "gemini" ? "x-goog-api-key" : "Authorization")
                .find(kKey),
            std::string::npos);

  // The first session ended with its block, so whatever this one reads must come from the home
  // directory.
  IpcSession again(home.path());
  const Json read = ok(again.call("get_ai_assistant_conversation", {{"conversationId", conversation}}));
  const Json& messages = read["messages"];
  ASSERT_EQ(messages.size(), 4u) << read.dump();
  EXPECT_EQ(messages[0]["role"], "user");
  EXPECT_EQ(messages[1]["role"], "assistant");
  EXPECT_EQ(messages[1]["reasoningContent"], "Looking at paste.");
  EXPECT_EQ(messages[1]["toolCalls"][0]["fnName"], "get_ai_access");
  // The stub sent the arguments as the text "{}"; they are stored as a parsed object.
  EXPECT_EQ(messages[1]["toolCalls"][0]["fnArguments"], Json::object());
  EXPECT_EQ(messages[1]["toolTraces"][0]["toolName"], "get_ai_access");
  EXPECT_EQ(messages[2]["role"], "tool");
  EXPECT_EQ(messages[2]["toolCallId"], "call_1");
  EXPECT_TRUE(messages[2]["usage"].contains("accessScope"));
  EXPECT_EQ(messages[3]["content"], "You may read 37 notes.");
  EXPECT_EQ(messages[3]["status"], "completed");
  EXPECT_EQ(messages[3]["usage"], Json({{"prompt_tokens", 10}, {"completion_tokens", 5}, {"total_tokens", 15}}));
  EXPECT_EQ(read["conversation"]["title"], "What did I paste?");
  // Four messages were read back above, yet the count is 3, so messageCount is not the length of
  // the messages array.
  EXPECT_EQ(read["conversation"]["messageCount"], 3);
}

// Each value runs the whole test again with its own home and stub.
INSTANTIATE_TEST_SUITE_P(EachWireForm, AssistantWire, ::testing::Values("openai", "anthropic", "gemini", "ollama"));

// A turn whose stream stalls, stopped by the user, by an access change (not reachable from the
// harness) or by its time limit; and the second send while it runs.
TEST(AssistantTurn, StopsAndStallsEndTheTurnWithTheirCodes) {
  testing::TempDir home;
  ProviderStub stub;
  write_settings(home, "deepseek", stub.base());
  StubReply stalled;
  stalled.pieces = {testing::text("Partial")};
  stalled.stall = true;
  stub.push(stalled);
  // The first two limits stay at 45 and 90 seconds, so the stalled stream is still open when the
  // cancel comes and the turn ends by the user's stop, not by a timeout.
  IpcSession ipc(home.path(), {"TESSMARK_TEST_AI_LIMITS_MS=45000,90000,20000"});
  const Json sent = ok(send(ipc, "Tell me a story"));
  // From here on the turn is known to be running, so the second send has a turn to collide with
  // and the cancel has one to stop.
  ASSERT_TRUE(stub.wait_stalled());
  // One turn per conversation.
  EXPECT_EQ(err_text(send(ipc, "And another", sent["conversationId"])), "AI_ASSISTANT_TURN_ALREADY_RUNNING");
  // The command answers true when it found a turn to stop; the same call at the end of the test
  // finds none and answers false.
  EXPECT_EQ(ok(ipc.call("cancel_ai_assistant_message", {{"conversationId", sent["conversationId"]}})), true);
  const std::vector<Json> events = turn_events(ipc, sent["turnId"]);
  EXPECT_EQ(events.back()["status"], "cancelled");
  const Json read = ok(ipc.call("get_ai_assistant_conversation", {{"conversationId", sent["conversationId"]}}));
  EXPECT_EQ(read["messages"].back()["errorMessage"], "AI_ASSISTANT_USER_STOPPED");
  // A turn stopped by the user keeps the text received so far, unlike the failed step in the next
  // test.
  EXPECT_EQ(read["messages"].back()["content"], "Partial");
  // The two are the first prompt and its partial answer; a stored second prompt would make three.
  EXPECT_EQ(read["messages"].size(), 2u) << "the refused send stored no message";
  EXPECT_EQ(ok(ipc.call("cancel_ai_assistant_message", {{"conversationId", sent["conversationId"]}})), false);
}

// The middle limit is the one under test: after "Half" nothing more comes, and 1500 ms later the
// read gives up. At the full 90 seconds the turn would end no sooner than turn_events stops
// waiting.
TEST(AssistantTurn, AStreamThatStallsPastTheReadLimitFailsTheTurn) {
  testing::TempDir home;
  ProviderStub stub;
  write_settings(home, "openai", stub.base());
  StubReply stalled;
  stalled.pieces = {testing::text("Half")};
  stalled.stall = true;
  stub.push(stalled);
  // The limits shortened: the same road as 45 s to the head and 90 s between pieces.
  IpcSession ipc(home.path(), {"TESSMARK_TEST_AI_LIMITS_MS=5000,1500,5000"});
  const Json sent = ok(send(ipc, "Hello"));
  const std::vector<Json> events = turn_events(ipc, sent["turnId"]);
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back()["status"], "error");
  EXPECT_NE(events.back()["error"].get<std::string>().find("timed out"), std::string::npos) << events.back();
  const Json read = ok(ipc.call("get_ai_assistant_conversation", {{"conversationId", sent["conversationId"]}}));
  EXPECT_EQ(read["messages"].back()["status"], "error");
  EXPECT_EQ(read["messages"].back()["content"], "") << "a failed step keeps no partial text";
}

// Provider failures: the advice follows the answer's status and names the provider; the key
// never shows.
TEST(AssistantTurn, ProviderFailuresGiveAdviceByStatusWithoutTheKey) {
  // expected is only the beginning of the error, so a case can leave out details that follow it.
  struct Case {
    std::string provider;
    int status;
    bool malformed;
    std::string expected;
  };
  const Case cases[] = {
      {"deepseek", 401, false, "API Key 无效或已过期（HTTP 401），请核对 DeepSeek 密钥后重试。"},
      {"openai", 402, false, "OpenAI 账户余额不足（HTTP 402），请前往官方控制台充值后重试。"},
      {"anthropic", 429, false, "Anthropic 请求过于频繁或达到并发上限（HTTP 429），请稍后再试。"},
      // A 500 whose body mentions 401 and echoes the key is no key problem.
      {"gemini", 500, false, "HTTP status server error (500 Internal Server Error)"},
      {"ollama", 200, true, "error decoding response body"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.provider + " " + std::to_string(c.status));
    testing::TempDir home;
    ProviderStub stub;
    write_settings(home, c.provider, stub.base());
    StubReply reply;
    reply.status = c.status;
    reply.malformed = c.malformed;
    // Every case gets the same body, which names 401 and repeats the key. Advice chosen by
    // searching the body would therefore give the invalid-key text for the 402, 429 and 500 cases
    // as well.
    reply.error_body = std::string(R"({"error":{"message":"request 401 failed for key )") + kKey + "\"}}";
    stub.push(reply);
    IpcSession ipc(home.path());
    const Json sent = ok(send(ipc, "Hi"));
    const std::vector<Json> events = turn_events(ipc, sent["turnId"]);
    ASSERT_FALSE(events.empty());
    // An event without an error gives an empty string here, so the comparison fails with a
    // readable message instead of throwing.
    const std::string error = events.back().value("error", "");
    EXPECT_EQ(error.substr(0, c.expected.size()), c.expected) << error;
    EXPECT_EQ(error.find(kKey), std::string::npos) << error;
  }
}

TEST(AssistantConnection, TheTestAnswersLatencyAndAdviceForARejectedKey) {
  testing::TempDir home;
  ProviderStub stub;
  write_settings(home, "deepseek", stub.base());
  IpcSession ipc(home.path());
  // No reply is queued, so the stub answers by itself. The model given here is used instead of the
  // stub-model from the settings, with the spaces around it removed.
  const Json result = ok(ipc.call("test_ai_assistant_connection", {{"model", "  deepseek-flash  "}}));
  EXPECT_EQ(result["ok"], true);
  EXPECT_EQ(result["provider"], "deepseek");
  EXPECT_EQ(result["model"], "deepseek-flash");
  EXPECT_TRUE(result["latencyMs"].is_number_unsigned() || result["latencyMs"].is_number_integer());
  ASSERT_FALSE(stub.bodies().empty());
  // The connection test is a real but minimal chat request: one short message and room for a
  // single token of answer.
  EXPECT_EQ(stub.bodies()[0]["max_tokens"], 1);
  EXPECT_EQ(stub.bodies()[0]["messages"], Json::array({{{"role", "user"}, {"content", "ping"}}}));

  StubReply rejected;
  rejected.status = 401;
  rejected.error_body = R"({"error":{"message":"Authentication Fails"}})";
  stub.push(rejected);
  EXPECT_EQ(err_text(ipc.call("test_ai_assistant_connection")), "API Key 无效或已过期（HTTP 401），请核对 DeepSeek 密钥后重试。");
  // The rejected reply has been used up by the call before, so this error comes from the check of
  // the caller "frozen" and not from the provider.
  EXPECT_EQ(err_text(ipc.call_as("frozen", "test_ai_assistant_connection")), "AI_ASSISTANT_ACCESS_DENIED");
}

// The sends are all refused, each for a different reason, and the statistics at the end show that
// none of them left a conversation or message behind.
TEST(AssistantSend, InputIsCheckedBeforeAnythingIsStored) {
  testing::TempDir home;
  IpcSession ipc(home.path());
  EXPECT_EQ(err_text(send(ipc, "hello")), "AI_ASSISTANT_DISABLED") << "a fresh installation starts disabled";
  // The file is written while the session is already running, and the next send no longer answers
  // disabled, so the settings take effect without a restart.
  write_settings(home, "deepseek", "http://127.0.0.1:9/");
  // U+3000 is the ideographic space; it counts as blank along with the ordinary space and the tab.
  EXPECT_EQ(err_text(send(ipc, " \t\u3000")), "AI_ASSISTANT_EMPTY_PROMPT");
  // A retry may have an empty prompt, so this input passes the empty check and fails on the
  // unknown message instead.
  EXPECT_EQ(err_text(ipc.call("send_ai_assistant_message", {{"input", {{"prompt", ""}, {"retryMessageId", "msg_x"}}}})),
            "AI_ASSISTANT_RETRY_UNAVAILABLE");
  // 0x40001 is 262145 bytes, one more than 256 KiB.
  EXPECT_EQ(err_text(send(ipc, std::string(0x40001, 'a'))), "AI_ASSISTANT_PROMPT_TOO_LARGE");
  // The prompt is empty too, yet the answer is the access code, so the caller is checked before
  // the input.
  EXPECT_EQ(err_text(ipc.call_as("frozen", "send_ai_assistant_message", {{"input", {{"prompt", ""}}}})), "AI_ASSISTANT_ACCESS_DENIED");
  EXPECT_EQ(ok(ipc.call("get_ai_assistant_conversation_stats")), Json({{"conversationCount", 0}, {"messageCount", 0}}));
}

}  // namespace
}  // namespace tessmark
