// The PrintScreen supervisor: a check never waits for a user's change, ends a
// lapsed recording, and a lost PrintScreen registration comes back by itself.
#include "shortcuts/fixture.h"

namespace tessmark::shortcuts::test {
namespace {

class Supervisor : public ShortcutFixture {
 protected:
  void SetUp() override {
    ShortcutFixture::SetUp();
    AppSettings s = stored();
    s.screenshot_shortcut = "PrintScreen";
    s.print_screen_auto_recovery_enabled = true;
    store(s);
    ASSERT_TRUE(reconcile());
    ASSERT_TRUE(print_screen_hotkey_apply_settings(*registry, stored()));
    ASSERT_TRUE(print->auto_recovery->load());
  }
};

TEST_F(Supervisor, ChecksAreBusyWhileAChangeHoldsALock) {
  EXPECT_EQ(print_screen_supervisor_check(app).outcome, CheckOutcome::kHealthy);
  {
    std::lock_guard update(app.state<settings::SettingsState>().store.update_lock());
    EXPECT_EQ(print_screen_supervisor_check(app).outcome, CheckOutcome::kBusy);
  }
  {
    std::lock_guard operation(registry->operation_lock);
    EXPECT_EQ(print_screen_supervisor_check(app).outcome, CheckOutcome::kBusy);
  }
  ASSERT_TRUE(begin_shortcut_recording(*registry, false));
  EXPECT_EQ(print_screen_supervisor_check(app).outcome, CheckOutcome::kBusy);
  now += kRecordingLeaseMs + 1;
  EXPECT_EQ(print_screen_supervisor_check(app).outcome, CheckOutcome::kRepaired);
  EXPECT_EQ(registry->recording_token.load(), 0u);
}

TEST_F(Supervisor, ALostRegistrationIsRepairedInTheBackground) {
  start_print_screen_supervisor(app);
  keyboard->connection_lost = true;
  keyboard->wake();
  ASSERT_TRUE(wait_until([&] { return print->worker->finished->load(); }));
  keyboard->taken_by_other = true;  // the first repairs fail
  keyboard->connection_lost = false;
  ASSERT_TRUE(wait_until([&] {
    std::lock_guard lock(registry->last_error_lock);
    return registry->last_error.has_value();
  }, 6s));
  EXPECT_TRUE(registry->last_error->starts_with("Failed to register shortcut PrintScreen")) << *registry->last_error;
  EXPECT_FALSE(has_shortcut(bindings(), print_screen_alone()));
  keyboard->taken_by_other = false;
  // The grab comes first and the binding is recorded right after it, on the repair's thread.
  ASSERT_TRUE(wait_until([&] { return keyboard->grabbed() && has_shortcut(bindings(), print_screen_alone()); }, 10s));
  EXPECT_EQ(print_screen_supervisor_check(app).outcome, CheckOutcome::kHealthy);
}

}  // namespace
}  // namespace tessmark::shortcuts::test
