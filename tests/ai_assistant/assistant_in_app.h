// The running application for the assistant's in-process tests: commands through the real
// dispatcher, the end of each turn from its "ai-assistant-stream" events, a provider on loopback.
#pragma once
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <string>

#include "ai_assistant/ai_assistant.h"
#include "ai_assistant/provider_stub.h"
#include "testing/started_application.h"
#include "testing/waiting_responder.h"

namespace tessmark::ai_assistant::test {

using namespace std::chrono_literals;

// Drives a started application from the test's own process and collects the ends of turns as they
// are announced. A test writes the provider settings with use_provider, calls listen, sends
// through call or ask_for_image, and then waits in completed. The event sink fills completed_ and
// the waiting test reads it, both under events_mutex.
class AssistantInApp : public main::test::StartedApplication {
 protected:
  Json call(const std::string& name, const Json& args) {
    auto answers = std::make_shared<testing::WaitingResponder>();
    commands::Call c;
    c.command = name;
    c.payload = args;
    c.resolver = std::make_shared<commands::Resolver>(answers);
    c.app = application->context.get();
    commands::dispatch_call(application->dispatcher, std::move(c));
    // A timeout gives a null Json, on which contains("ok") is false, so the caller's check fails
    // instead of hanging.
    const std::vector<Json> got = answers->wait_for(1, 60s);
    return got.empty() ? Json() : got[0];
  }
  // The status of the turn's "turn_completed", once it came.
  std::string completed(const std::string& turn_id) {
    std::unique_lock l(events_mutex);
    // The predicate is tested first, so a turn that ended before this call returns at once.
    events_cv.wait_for(l, 60s, [&] { return completed_.contains(turn_id); });
    return completed_.contains(turn_id) ? completed_[turn_id] : "";
  }
  // Call this before sending: an end announced earlier is not recorded, and completed would then
  // wait its full 60 seconds and return an empty string.
  void listen() {
    application->context->add_event_sink([this](std::string_view name, const Json& payload, std::string_view) {
      if (name != "ai-assistant-stream" || payload["kind"] != "turn_completed") return;
      std::lock_guard l(events_mutex);
      completed_[payload["turnId"].get<std::string>()] = payload["status"].get<std::string>();
      events_cv.notify_all();
    });
  }
  void use_provider(const testing::ProviderStub& stub) {
    std::filesystem::create_directories(home / ".pix_hub");
    std::ofstream(home / ".pix_hub/ai-assistant-settings.json")
        << Json{{"providers", {{"deepseek", {{"apiKey", "sk-abcdef123456"}, {"baseUrl", stub.base()}, {"thinkingEnabled", false}}}}}}.dump();
  }
  // A turn in which the model asks for a record's image once, then answers.
  Json ask_for_image(testing::ProviderStub& stub, const Json& input) {
    // Only the tool request is queued here; the stub answers the follow-up request without a
    // queued reply.
    testing::StubReply asks;
    asks.pieces = {testing::tool("c1", "get_record_image_path", R"({"recordId":"r1"})")};
    stub.push(asks);
    const Json sent = call("send_ai_assistant_message", {{"input", input}});
    EXPECT_TRUE(sent.contains("ok")) << sent;
    // The ASSERT macros need a void function, so a failed send is guarded by hand and yields an
    // empty object.
    if (sent.contains("ok")) {
      EXPECT_EQ(completed(sent["ok"]["turnId"]), "completed");
    }
    return sent.value("ok", Json::object());
  }
  Json last_message(const std::string& conversation) {
    return call("get_ai_assistant_conversation", {{"conversationId", conversation}})["ok"]["messages"].back();
  }

  std::mutex events_mutex;
  std::condition_variable events_cv;
  std::map<std::string, std::string> completed_;
};

}  // namespace tessmark::ai_assistant::test
