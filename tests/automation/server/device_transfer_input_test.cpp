// The device-transfer input and recipients records through the real commands: the
// pending input as the front end reads and acknowledges it, and the recipients forms.
#include <gtest/gtest.h>

#include "automation/server/server_state.h"
#include "testing/test_app.h"
#include "testing/temp_dir.h"

namespace tessmark {
namespace {

namespace tools = automation;

struct InputApp {
  testing::TempDir dir;
  testing::TempDir other;
  testing::TestApp app;
  std::vector<std::pair<std::string, Json>> events;

  InputApp() {
    app.context.set_data_dir(dir.path());
    app.context.add_event_sink([this](std::string_view name, const Json& payload, std::string_view window) {
      if (name == "device-transfer-input") {
        EXPECT_EQ(window, "main");
        events.emplace_back(std::string(name), payload);
      }
    });
    tools::manage_automation(app.context);
    automation::server::manage_automation_server(app.context);
    EXPECT_TRUE(automation::server::register_automation_server_commands(app.dispatcher));
  }
  std::string input() { return app.call("get_device_transfer_input", Json::object()).dump(); }
  std::uint64_t fill(std::string text, std::optional<std::string> error = std::nullopt) {
    tools::LiveTextState state;
    state.local_peer_id = "peer-1";
    state.targets = {"a", "b"};
    state.target = tools::Target{.all = false, .device_ids = {"a", "b"}};
    state.text = std::move(text);
    state.error = std::move(error);
    return automation::server::store_device_transfer_input(app.context, state).value();
  }
};

TEST(AutomationServerDeviceTransfer, PendingInputStaysUntilItsOwnVersionIsAcknowledged) {
  InputApp t;
  EXPECT_EQ(t.input(), R"({"ok":null})");

  const std::uint64_t first = t.fill("hello", "SYNC_PEER_UNREACHABLE");
  EXPECT_EQ(first, 1u);
  const std::string failed =
      R"({"version":1,"localPeerId":"peer-1","targets":["a","b"],"target":{"mode":"selected","deviceIds":["a","b"]},)"
      R"("text":"hello","submitted":false,"submittedAt":null,"liveVersion":null,"error":"SYNC_PEER_UNREACHABLE"})";
  EXPECT_EQ(t.input(), R"({"ok":)" + failed + "}");
  ASSERT_EQ(t.events.size(), 1u);
  EXPECT_EQ(t.events[0].second.dump(), failed);
  // Reading does not take it away.
  EXPECT_EQ(t.input(), R"({"ok":)" + failed + "}");

  const std::uint64_t second = t.fill("second");
  EXPECT_EQ(second, 2u);
  EXPECT_EQ(t.app.call("ack_device_transfer_input", Json{{"version", first}}).dump(), R"({"ok":null})");
  const Json pending = t.app.call("get_device_transfer_input", Json::object())["ok"];
  EXPECT_EQ(pending["version"], 2);
  EXPECT_EQ(pending["text"], "second");
  EXPECT_TRUE(pending["error"].is_null());

  // The settings view counts the fills.
  EXPECT_EQ(t.app.call("get_device_transfer_settings", Json::object())["ok"]["automationVersion"], 2);

  EXPECT_EQ(t.app.call("ack_device_transfer_input", Json{{"version", second}}).dump(), R"({"ok":null})");
  EXPECT_EQ(t.input(), R"({"ok":null})");
  EXPECT_TRUE(t.app.call("ack_device_transfer_input", Json::object()).contains("err"));
}

TEST(AutomationServerDeviceTransfer, ChangeOfDataDirectoryDropsThePendingInput) {
  InputApp t;
  t.fill("hello");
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

TEST(AutomationServerDeviceTransfer, RecipientsChoiceKeepsTheNewestRevisionOfTheSession) {
  using T = tools::Target;
  InputApp t;
  auto& state = *t.app.context.try_state<automation::server::AutomationServerState>();
  state.automation_version = 3;
  tools::LanStatusCopy lan{.state = "connected", .local_peer_id = "me", .peer_ids = {"me", "a", "b"}};
  auto choose = [&](std::string peer, T target, std::uint64_t revision, std::uint64_t version = 3) {
    auto r = automation::server::store_device_transfer_targets(state, lan, {std::move(peer), std::move(target), revision},
                                                              version);
    return r ? std::string("ok") : r.error();
  };
  auto stored = [&] {
    const auto& s = state.device_transfer_targets;
    return s ? s->local_peer_id + " " + tools::target_to_json(s->target).dump() + " " + std::to_string(s->revision)
             : std::string("none");
  };
  const T ab{.all = false, .device_ids = {"a", "b"}};

  EXPECT_EQ(choose("me", ab, 6), "ok");
  EXPECT_EQ(choose("me", T{}, 5), "ok");  // arrived late: kept out, and still no failure
  EXPECT_EQ(stored(), R"(me {"mode":"selected","deviceIds":["a","b"]} 6)");

  const std::string select = "Select at least one currently connected device ID; never fall back to all devices";
  const struct {
    const char* name;
    std::string peer;
    T target;
    std::uint64_t revision, version;
    std::string error;
  } refused[] = {
      {"another session", "old", T{}, 9, 3, "SYNC_SESSION_EXPIRED"},
      {"a device not connected", "me", T{.all = false, .device_ids = {"a", "z"}}, 9, 3, select},
      {"the local device", "me", T{.all = false, .device_ids = {"me"}}, 9, 3, select},
      {"a device twice", "me", T{.all = false, .device_ids = {"a", "a"}}, 9, 3, "Duplicate device IDs"},
      {"over 100 devices", "me", T{.all = false, .device_ids = std::vector<std::string>(101, "a")}, 9, 3, select},
      {"an agent filled the editor since", "me", T{}, 9, 2, "TRANSFER_INPUT_CHANGED"},
      {"revision 0 with an old version", "me", T{}, 0, 2, "TRANSFER_INPUT_CHANGED"},
      {"revision 0", "me", T{}, 0, 3, "SYNC_INVALID_DATA"},
  };
  for (const auto& c : refused) {
    EXPECT_EQ(choose(c.peer, c.target, c.revision, c.version), c.error) << c.name;
    EXPECT_EQ(stored(), R"(me {"mode":"selected","deviceIds":["a","b"]} 6)") << c.name;
  }

  // An empty selection is kept unchecked; the transfer tools refuse it when they send.
  EXPECT_EQ(choose("me", T{.all = false, .device_ids = {}}, 7), "ok");
  EXPECT_EQ(stored(), R"(me {"mode":"selected","deviceIds":[]} 7)");
  // A restarted session starts over, whatever its revisions.
  lan.local_peer_id = "me2";
  lan.peer_ids = {"me2", "a"};
  EXPECT_EQ(choose("me2", T{}, 1), "ok");
  EXPECT_EQ(stored(), R"(me2 {"mode":"all"} 1)");

  // Without a connection only a selection is checked.
  lan.state = "stopped";
  EXPECT_EQ(choose("me2", T{.all = false, .device_ids = {"a"}}, 2), tools::kNoDeviceConnection);
  EXPECT_EQ(choose("me2", T{}, 2), "ok");
  lan.local_peer_id.reset();
  EXPECT_EQ(choose("me2", T{}, 3), "SYNC_SESSION_EXPIRED");
}

TEST(AutomationServerDeviceTransfer, TargetJsonForms) {
  using T = tools::Target;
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
  for (const char* bad : {R"({"mode":"some"})", R"({"mode":"selected"})", R"({"mode":"selected","deviceIds":[1]})",
                          R"({"deviceIds":[]})", R"("all")"})
    EXPECT_FALSE(tools::target_from_json(Json::parse(bad))) << bad;
}

}  // namespace
}  // namespace tessmark
