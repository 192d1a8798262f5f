// The guarded quit: one request at a time, the main window's answer or the time-out,
// the dialog's message, and "keep working" returning the guard to idle.
#include <gtest/gtest.h>

#include <condition_variable>
#include <thread>

#include "startup/startup.h"

namespace tessmark::startup {
namespace {

using namespace std::chrono_literals;

// Drives the guarded quit from request to exit with test doubles in place of the shell. A request
// sends an event carrying a serial to the main window; a confirm naming that serial, or the
// time-out, then either ends the loop or opens a dialog. The fixture records events, dialogs,
// exits and restores under one mutex, because the time-out can reach the shell callbacks from
// another thread. Dialogs stay open until a test calls the stored answer, so each test decides how
// and when the guard leaves that state.
struct QuitFixture {
  app::AppContext context;
  std::shared_ptr<ExitGuard> guard = std::make_shared<ExitGuard>();
  std::shared_ptr<LifecycleHooks> hooks = std::make_shared<LifecycleHooks>();
  std::shared_ptr<ShellControl> shell = std::make_shared<ShellControl>();
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<Json> quit_events;
  std::vector<ShellControl::QuitDialog> dialogs;
  std::function<void(bool)> answer_dialog;
  int exits = 0;
  int restores = 0;

  QuitFixture() {
    context.manage(guard);
    context.manage(hooks);
    context.manage(shell);
    // Keeps the target beside the payload, so a test can check both the serial and the window it
    // was sent to.
    context.add_event_sink([this](std::string_view name, const Json& payload, std::string_view target) {
      std::lock_guard lock(mutex);
      if (name == "application-quit-requested") quit_events.push_back(Json{{"payload", payload}, {"target", target}});
    });
    shell->exit_loop = [this] {
      std::lock_guard lock(mutex);
      ++exits;
      changed.notify_all();
      return true;
    };
    shell->restore_main_window = [this]() -> Result<void> {
      std::lock_guard lock(mutex);
      ++restores;
      return {};
    };
    shell->show_quit_dialog = [this](ShellControl::QuitDialog d, std::function<void(bool)> answer) {
      std::lock_guard lock(mutex);
      dialogs.push_back(std::move(d));
      // The answer is stored, not called: a true answer leads to exit_loop, which takes this same
      // non-recursive mutex and would deadlock here. Tests call it later with no lock held.
      answer_dialog = std::move(answer);
      changed.notify_all();
    };
  }
  // The callbacks use the mutex, the condition variable and the vectors, which are destroyed
  // before context because they are declared after it. Shutting the runtime down first keeps a
  // late time-out from reaching them.
  ~QuitFixture() { context.runtime().shutdown(); }
  bool wait_dialogs(std::size_t n, std::chrono::milliseconds limit = 5s) {
    std::unique_lock lock(mutex);
    // The predicate is checked before sleeping, so a dialog that opened before this call still
    // counts. The result is false if the limit passes first.
    return changed.wait_for(lock, limit, [&] { return dialogs.size() >= n; });
  }
};

TEST(QuitGuard, ClearAnswerQuitsAtOnceAndASecondRequestWhileWaitingIsIgnored) {
  QuitFixture f;
  request_application_quit(f.context);
  request_application_quit(f.context);
  ASSERT_EQ(f.quit_events.size(), 1u);
  // A fresh guard numbers its first request 1, and the ignored second request neither sends an
  // event nor uses up a serial.
  EXPECT_EQ(f.quit_events[0], (Json{{"payload", 1}, {"target", "main"}}));
  confirm_quit_dialog(f.context, 1, QuitStatus::kClear);
  EXPECT_EQ(f.exits, 1);
  EXPECT_TRUE(f.dialogs.empty());
  // The time-out that follows finds nothing waiting.
  std::this_thread::sleep_for(50ms);
  // Serial 1 was settled by the clear answer, so another outcome for it neither quits again nor
  // opens a dialog.
  confirm_quit_dialog(f.context, 1, QuitStatus::kUnknown);
  EXPECT_EQ(f.exits, 1);
  EXPECT_TRUE(f.dialogs.empty());
}

TEST(QuitGuard, BusyAsksAndKeepWorkingReturnsToIdleWithTheNextSerial) {
  QuitFixture f;
  request_application_quit(f.context);
  confirm_quit_dialog(f.context, 1, QuitStatus::kBusy);
  ASSERT_EQ(f.dialogs.size(), 1u);
  // The fixture registers no settings state, and the dialog texts are then expected in zh_CN.
  EXPECT_EQ(f.dialogs[0].message, ui_text("quit_unsaved_work", "zh_CN"));
  EXPECT_EQ(f.dialogs[0].title, "退出 Tessmark");
  EXPECT_EQ(f.dialogs[0].quit_label, "退出");
  EXPECT_EQ(f.dialogs[0].keep_label, "继续使用");
  // The main window is brought back once along with the dialog.
  EXPECT_EQ(f.restores, 1);
  // While the dialog is open a request is ignored.
  request_application_quit(f.context);
  EXPECT_EQ(f.quit_events.size(), 1u);
  // False means keep working: nothing exits, and the guard is idle again, so the next request is
  // accepted.
  f.answer_dialog(false);
  EXPECT_EQ(f.exits, 0);
  request_application_quit(f.context);
  ASSERT_EQ(f.quit_events.size(), 2u);
  // Serials go on from 1 to 2 after the return to idle; that is how an answer to the first request
  // can be told from one to the second.
  EXPECT_EQ(f.quit_events[1]["payload"], 2);
  // An answer naming the earlier request changes nothing; the right one does.
  confirm_quit_dialog(f.context, 1, QuitStatus::kClear);
  EXPECT_EQ(f.exits, 0);
  confirm_quit_dialog(f.context, 2, QuitStatus::kBusy);
  ASSERT_EQ(f.dialogs.size(), 2u);
  f.answer_dialog(true);
  EXPECT_EQ(f.exits, 1);
}

TEST(QuitGuard, NoAnswerWithinTheTimeOutAsksWithTheUnknownTextAndALateAnswerIsIgnored) {
  QuitFixture f;
  // Set before the request, since that is when the waiting starts.
  f.guard->answer_timeout = 100ms;
  const auto start = std::chrono::steady_clock::now();
  request_application_quit(f.context);
  ASSERT_TRUE(f.wait_dialogs(1));
  // Only the lower bound is checked. A busy machine can make the dialog later than 100 ms, but an
  // earlier one would mean the time-out was cut short.
  EXPECT_GE(std::chrono::steady_clock::now() - start, 100ms);
  EXPECT_EQ(f.dialogs[0].message, ui_text("quit_status_unknown", "zh_CN"));
  // The serial is still the right one; the answer is dropped because the dialog has already taken
  // over the decision.
  confirm_quit_dialog(f.context, 1, QuitStatus::kClear);
  EXPECT_EQ(f.exits, 0);
  EXPECT_EQ(f.dialogs.size(), 1u);
}

TEST(QuitGuard, TheDefaultTimeOutIsThreeSeconds) {
  // Tests that leave the time-out alone run under this value, so their immediate confirms arrive
  // long before it.
  EXPECT_EQ(ExitGuard{}.answer_timeout, 3000ms);
}

TEST(QuitGuard, ARunningFileTransferMakesAClearAnswerAsk) {
  QuitFixture f;
  // The context was given this same shared hooks object, so a hook set after registration still
  // takes effect.
  f.hooks->lan_file_transfers_active = [] { return true; };
  request_application_quit(f.context);
  confirm_quit_dialog(f.context, 1, QuitStatus::kClear);
  ASSERT_EQ(f.dialogs.size(), 1u);
  EXPECT_EQ(f.dialogs[0].message, ui_text("quit_file_transfer", "zh_CN"));
  EXPECT_EQ(f.exits, 0);
}

TEST(QuitGuard, HostingAGroupOthersAreInMakesAClearAnswerAskAndSaysTheGroupLosesItsHost) {
  QuitFixture f;
  f.hooks->lan_hosting_for_others = [] { return true; };
  request_application_quit(f.context);
  confirm_quit_dialog(f.context, 1, QuitStatus::kClear);
  ASSERT_EQ(f.dialogs.size(), 1u);
  EXPECT_EQ(f.dialogs[0].message, ui_text("quit_group_loses_host", "zh_CN"));
  EXPECT_EQ(f.exits, 0);
}

TEST(QuitGuard, MessageKeys) {
  struct Case {
    QuitStatus status;
    bool transfers;
    std::optional<std::string> key;
    bool hosting = false;
  };
  // Unknown wins over a transfer, busy and a transfer share one text, and a transfer alone is
  // enough to ask. Hosting has a text only when the status is clear: with busy the unsaved work is
  // named instead. Only clear with neither gives no key, which means quitting without a dialog.
  const Case cases[] = {
      {QuitStatus::kUnknown, false, "quit_status_unknown"}, {QuitStatus::kUnknown, true, "quit_status_unknown"},
      {QuitStatus::kBusy, true, "quit_work_and_transfer"},  {QuitStatus::kClear, true, "quit_file_transfer"},
      {QuitStatus::kBusy, false, "quit_unsaved_work"},      {QuitStatus::kClear, false, std::nullopt},
      {QuitStatus::kClear, false, "quit_group_loses_host", true},
      {QuitStatus::kBusy, false, "quit_unsaved_work", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key.value_or("none"));
    EXPECT_EQ(quit_message_key(c.status, c.transfers, c.hosting), c.key);
    if (c.key) {
      // A key without a text would open an empty dialog, so each one is looked up in both
      // languages.
      EXPECT_FALSE(ui_text(*c.key, "zh_CN").empty());
      EXPECT_FALSE(ui_text(*c.key, "en_US").empty());
    }
  }
}

}  // namespace
}  // namespace tessmark::startup
