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

}  // namespace
}  // namespace tessmark::shell
