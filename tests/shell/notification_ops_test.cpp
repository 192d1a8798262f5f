// The page's notification operations against the recording fake: a notification reaches the
// platform with its title and body, a missing service is the page's error, and permission
// questions are answered without the platform.
#include <gtest/gtest.h>

#include "platform/fake/fake_platform.h"
#include "shell/notification_ops.h"

namespace tessmark::shell {
namespace {

TEST(NotificationOperations, ReachThePlatformOrSayWhy) {
  platform::fake::FakeNotifications fake;
  EXPECT_EQ(run_notification_operation(fake, "notification.is_permission_granted", Json::object()), Json({{"ok", true}}));
  EXPECT_EQ(run_notification_operation(fake, "notification.request_permission", Json::object()), Json({{"ok", "granted"}}));
  EXPECT_EQ(run_notification_operation(fake, "notification.notify", Json{{"title", "Tessmark"}, {"body", "截图成功"}}),
            Json({{"ok", nullptr}}));
  ASSERT_EQ(fake.shown.size(), 1u);
  EXPECT_EQ(fake.shown[0].title, "Tessmark");
  EXPECT_EQ(fake.shown[0].body, "截图成功");

  struct Case {
    Json args;
    bool shown;
  };
  const Case cases[] = {{Json{{"body", "x"}}, false}, {Json{{"title", ""}}, false}, {Json{{"title", "T"}, {"body", 3}}, false},
                        {Json{{"title", "T"}}, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(json_compact(c.args));
    const auto before = fake.shown.size();
    auto answer = run_notification_operation(fake, "notification.notify", c.args);
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(answer->contains("ok"), c.shown);
    EXPECT_EQ(fake.shown.size(), before + (c.shown ? 1 : 0));
  }

  fake.has_service = false;
  auto failed = run_notification_operation(fake, "notification.notify", Json{{"title", "T"}});
  ASSERT_TRUE(failed.has_value());
  EXPECT_EQ((*failed)["err"], "no notification service");
  EXPECT_FALSE(run_notification_operation(fake, "window.show", Json::object()).has_value());
}

// An action reaches the platform with its label and comes back with the page's id when picked;
// a malformed action is refused before anything is shown; availability follows the service.
TEST(NotificationOperations, CarryOneActionAndSayWhetherAServiceAnswers) {
  platform::fake::FakeNotifications fake;
  std::vector<std::string> picked;
  auto sink = [&](const std::string& id) { picked.push_back(id); };
  auto answer = run_notification_operation(
      fake, "notification.notify", Json{{"title", "Tessmark"}, {"body", "Invoice 4711"}, {"action", {{"id", "open-record:7"}, {"label", "Open"}}}},
      sink);
  ASSERT_TRUE(answer.has_value());
  EXPECT_TRUE(answer->contains("ok")) << json_compact(*answer);
  ASSERT_EQ(fake.shown.size(), 1u);
  EXPECT_EQ(fake.shown[0].action_label, "Open");
  ASSERT_TRUE(fake.shown[0].on_action);
  fake.shown[0].on_action();
  EXPECT_EQ(picked, std::vector<std::string>{"open-record:7"});

  for (const Json& action : {Json{{"id", ""}, {"label", "Open"}}, Json{{"id", "x"}}, Json("open")}) {
    SCOPED_TRACE(json_compact(action));
    auto refused = run_notification_operation(fake, "notification.notify", Json{{"title", "T"}, {"action", action}}, sink);
    ASSERT_TRUE(refused.has_value());
    EXPECT_TRUE(refused->contains("err"));
  }
  EXPECT_EQ(fake.shown.size(), 1u);

  EXPECT_EQ(run_notification_operation(fake, "notification.available", Json::object()), Json({{"ok", true}}));
  fake.has_service = false;
  EXPECT_EQ(run_notification_operation(fake, "notification.available", Json::object()), Json({{"ok", false}}));
}

}  // namespace
}  // namespace tessmark::shell
