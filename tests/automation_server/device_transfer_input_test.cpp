// The device-transfer input and recipients records through the real commands: the
// pending input as the front end reads and acknowledges it, and the recipients forms.
#include <gtest/gtest.h>

#include "automation_server/automation_server.h"
#include "ocr_service/test_app.h"
#include "testing/temp_dir.h"

namespace tessmark {
namespace {

namespace tools = lan_sync::automation;

// Test app over a temporary data directory with the real commands registered, so a test can store
// input directly and read it back as the front end does. The directories are declared before the
// app and therefore outlive it on destruction. The event sink captures this, so the fixture must
// stay where it was built.
struct InputApp {
  testing::TempDir dir;
  testing::TempDir other;
  testing::TestApp app;
  std::vector<std::pair<std::string, Json>> events;

  InputApp() {
    app.context.set_data_dir(dir.path());
    // Other events are dropped here, so the size of events counts input announcements alone.
    app.context.add_event_sink([this](std::string_view name, const Json& payload, std::string_view window) {
      if (name == "device-transfer-input") {
        EXPECT_EQ(window, "main");
        events.emplace_back(std::string(name), payload);
      }
    });
    tools::manage_automation(app.context);
    automation_server::manage_automation_server(app.context);
    EXPECT_TRUE(automation_server::register_automation_server_commands(app.dispatcher));
  }
  // Comparing the dumped text pins key order and explicit nulls as well as the values.
  std::string input() { return app.call("get_device_transfer_input", Json::object()).dump(); }
  // Stores the state without going through a command and returns the version given to it, which a
  // later acknowledgement must name.
  std::uint64_t fill(std::string text, std::optional<std::string> error = std::nullopt) {
    tools::LiveTextState state;
    state.local_peer_id = "peer-1";
    state.targets = {"a", "b"};
    state.target = tools::Target{.all = false, .device_ids = {"a", "b"}};
    state.text = std::move(text);
    state.error = std::move(error);
    return automation_server::store_device_transfer_input(app.context, state).value();
  }
};

TEST(AutomationServerDeviceTransfer, PendingInputStaysUntilItsOwnVersionIsAcknowledged) {
  InputApp t;
  EXPECT_EQ(t.input(), R"({"ok":null})");

  const std::uint64_t first = t.fill("hello", "SYNC_PEER_UNREACHABLE");
  EXPECT_EQ(first, 1u);
  // fill leaves submitted, submittedAt and liveVersion unset, yet they must appear as false and
  // null rather than be missing.
  const std::string failed =
      R"({"version":1,"localPeerId":"peer-1","targets":["a","b"],"target":{"mode":"selected","deviceIds":["a","b"]},)"
      R"("text":"hello","submitted":false,"submittedAt":null,"liveVersion":null,"error":"SYNC_PEER_UNREACHABLE"})";
  EXPECT_EQ(t.input(), R"({"ok":)" + failed + "}");
  // One fill gives one event, and the read before it adds none. The payload equals the command's
  // answer without the ok wrapper.
  ASSERT_EQ(t.events.size(), 1u);
  EXPECT_EQ(t.events[0].second.dump(), failed);
  // Reading does not take it away.
  EXPECT_EQ(t.input(), R"({"ok":)" + failed + "}");

  const std::uint64_t second = t.fill("second");
  EXPECT_EQ(second, 2u);
  // Version 2 is pending, so acknowledging version 1 succeeds but removes nothing: a late
  // acknowledgement cannot discard newer input.
  EXPECT_EQ(t.app.call("ack_device_transfer_input", Json{{"version", first}}).dump(), R"({"ok":null})");
  const Json pending = t.app.call("get_device_transfer_input", Json::object())["ok"];
  EXPECT_EQ(pending["version"], 2);
  EXPECT_EQ(pending["text"], "second");
  // The second fill replaces the whole record, so the first one's error does not linger.
  EXPECT_TRUE(pending["error"].is_null());

  // The settings view counts the fills.
  EXPECT_EQ(t.app.call("get_device_transfer_settings", Json::object())["ok"]["automationVersion"], 2);

  EXPECT_EQ(t.app.call("ack_device_transfer_input", Json{{"version", second}}).dump(), R"({"ok":null})");
  EXPECT_EQ(t.input(), R"({"ok":null})");
  // A missing version is an error, not an acknowledgement of whatever is pending.
  EXPECT_TRUE(t.app.call("ack_device_transfer_input", Json::object()).contains("err"));
}

TEST(AutomationServerDeviceTransfer, ChangeOfDataDirectoryDropsThePendingInput) {
  InputApp t;
  t.fill("hello");
  // The switch itself moves the counter: one fill made it 1, and it reads 2 afterwards instead of
  // starting again at 0.
  t.app.context.set_data_dir(t.other.path());
  EXPECT_EQ(t.app.call("get_device_transfer_settings", Json::object())["ok"]["automationVersion"], 2);
  EXPECT_EQ(t.input(), R"({"ok":null})");
}

TEST(AutomationServerDeviceTransfer, TargetsNeedTheCurrentLocalPeer) {
  InputApp t;
  // Without a LAN session there is no local peer id any choice could belong to.
  EXPECT_EQ(t.app.call("get_device_transfer_targets", Json{{"localPeerId", "peer-1"}}).dump(),
            R"({"err":"SYNC_SESSION_EXPIRED"})");
  EXPECT_TRUE(t.app.call("get_device_transfer_targets", Json::object()).contains("err"));
}

TEST(AutomationServerDeviceTransfer, TargetJsonForms) {
  using T = tools::Target;
  // A selected target with no devices keeps its empty list and stays distinct from all, which is
  // the default.
  const std::pair<T, std::string> forms[] = {
      {T{}, R"({"mode":"all"})"},
      {T{.all = false, .device_ids = {"a", "b"}}, R"({"mode":"selected","deviceIds":["a","b"]})"},
      {T{.all = false, .device_ids = {}}, R"({"mode":"selected","deviceIds":[]})"},
  };
  for (const auto& [target, text] : forms) {
    EXPECT_EQ(tools::target_to_json(target).dump(), text);
    EXPECT_EQ(tools::target_from_json(Json::parse(text)).value(), target) << text;
  }
  // All ignores stray ids; bad forms are refused.
  EXPECT_EQ(tools::target_from_json(Json::parse(R"({"mode":"all","deviceIds":["x"]})")).value(), T{});
  // In turn: an unknown mode, a missing list, an id that is not a string, a missing mode, and a
  // value that is not an object.
  for (const char* bad : {R"({"mode":"some"})", R"({"mode":"selected"})", R"({"mode":"selected","deviceIds":[1]})",
                          R"({"deviceIds":[]})", R"("all")"})
    EXPECT_FALSE(tools::target_from_json(Json::parse(bad))) << bad;
}

}  // namespace
}  // namespace tessmark
