// The PrintScreen key: which presses the watcher takes and which it leaves,
// how the dispatcher makes one press and one release of the two roads, and
// the worker's request path (start, registration, repair, shutdown) over a
// fake display connection.
#include <gtest/gtest.h>

#include <thread>

#include "platform/fake/fake_platform.h"
#include "print_screen/print_screen.h"

namespace tessmark::print_screen {
namespace {

using namespace std::chrono_literals;
using Event = PrintScreenEvent;

// ---- the dispatcher's tracker ----

struct TrackerCase {
  const char* name;
  // An event is {kind, flag, time}. For kHookKey flag 0 is the key going down and 1 is it coming
  // up; kHotkey events here carry only flag 0, as that road reports no release.
  std::vector<Event> events;
  // True is a press and false a release. One event may add none, one or two entries, so the list
  // can be shorter or longer than events.
  std::vector<bool> delivered;  // in order, over all events
};

// A hotkey is dropped when its time lies within a press the hook has already reported. Times are
// 32-bit and may wrap: from 0xfffffff0 to 0x10 is a press of 0x20, and the hotkey at 0x5 is 0x15
// into it, so it is covered. In the last case the release is 0x80000000 from its press, half the
// range, which does not count as later, so the hotkey is a press of its own.
const std::vector<TrackerCase> kTrackerCases = {
    {"hook press and release", {{Event::kHookKey, 0, 100}, {Event::kHookKey, 1, 180}}, {true, false}},
    {"hotkey then hook, same time", {{Event::kHotkey, 0, 100}, {Event::kHookKey, 0, 100}, {Event::kHookKey, 1, 150}},
     {true, false}},
    {"hook then hotkey, same time", {{Event::kHookKey, 0, 100}, {Event::kHotkey, 0, 100}, {Event::kHookKey, 1, 150}},
     {true, false}},
    {"late hotkey inside a finished hook press",
     {{Event::kHookKey, 0, 100}, {Event::kHookKey, 1, 200}, {Event::kHotkey, 0, 150}},
     {true, false}},
    {"hotkey while a hook press is held", {{Event::kHookKey, 0, 100}, {Event::kHotkey, 0, 500}}, {true}},
    {"key-up without a press", {{Event::kHookKey, 1, 100}}, {}},
    {"a new press ends the active one first", {{Event::kHookKey, 0, 100}, {Event::kHookKey, 0, 300}}, {true, false, true}},
    {"bypasses deliver nothing", {{Event::kBypass, 0, 0}, {Event::kBypass, 1, 0}}, {}},
    {"wrapped times still cover", {{Event::kHookKey, 0, 0xfffffff0u}, {Event::kHookKey, 1, 0x10}, {Event::kHotkey, 0, 0x5}},
     {true, false}},
    {"a release before its press covers nothing", {{Event::kHookKey, 0, 0x80000010u}, {Event::kHookKey, 1, 0x10}, {Event::kHotkey, 0, 0x20}},
     {true, false, true}},
};

TEST(PrintScreenTracker, MakesOnePressOfBothRoads) {
  for (const auto& c : kTrackerCases) {
    SCOPED_TRACE(c.name);
    // A new tracker for each case: finished presses are remembered, and those of an earlier case
    // could otherwise cover a hotkey of this one.
    PrintScreenPressTracker tracker;
    std::vector<bool> delivered;
    for (const auto& e : c.events) {
      // An event can deliver two values: the second key-down of "a new press ends the active one
      // first" gives false for the old press, then true for the new.
      for (bool d : tracker.on_event(e)) delivered.push_back(d);
    }
    EXPECT_EQ(delivered, c.delivered);
  }
}

// The hotkey road brings no key-up, so after a press heard only there the tracker asks to be
// polled, and the poll that finds the key up delivers the release.
TEST(PrintScreenTracker, AHotkeyAlonePollsForItsRelease) {
  PrintScreenPressTracker tracker;
  EXPECT_EQ(tracker.on_event({Event::kHotkey, 0, 100}), (std::vector<bool>{true}));
  EXPECT_TRUE(tracker.polling());
  EXPECT_EQ(tracker.on_key_up_polled(), (std::vector<bool>{false}));
  EXPECT_FALSE(tracker.polling());
  // The hook reporting the same press late delivers nothing more.
  EXPECT_TRUE(tracker.on_event({Event::kHookKey, 0, 100}).empty());
  // The poll has already delivered the release of this press, so the hook's key-up must not
  // deliver a second one.
  EXPECT_TRUE(tracker.on_event({Event::kHookKey, 1, 120}).empty());
}

// The presses start at 1000, 1010 and so on up to 1640, each 5 long. A hotkey at 1002 falls inside
// the first one; that it is delivered shows the tracker keeps 64 finished presses and drops the
// oldest.
TEST(PrintScreenTracker, ForgetsThe65thOldestPress) {
  PrintScreenPressTracker tracker;
  for (std::uint32_t i = 0; i < 65; ++i) {
    tracker.on_event({Event::kHookKey, 0, 1000 + i * 10});
    tracker.on_event({Event::kHookKey, 1, 1000 + i * 10 + 5});
  }
  EXPECT_EQ(tracker.on_event({Event::kHotkey, 0, 1002}), (std::vector<bool>{true}));  // the first press is forgotten
  // Ends the press the hotkey at 1002 began, so that the empty answer below comes from the
  // remembered presses and not from one still active.
  tracker.on_key_up_polled();
  // 1032 falls inside the fourth press, 1030 to 1035, which is still remembered.
  EXPECT_TRUE(tracker.on_event({Event::kHotkey, 0, 1032}).empty());  // a later one is still known
}

// ---- the watcher ----

class Watcher : public ::testing::Test {
 protected:
  void SetUp() override {
    auto [tx, rx] = make_channel<Event>();
    context.events = std::move(tx);
    events = std::move(rx);
    context.status = status;
    // With all four flags set the watcher takes a bare press; the tests clear one at a time to see
    // what changes. The status is shared with the context, so a change is seen by the next key.
    status->queue_ready = status->registered = status->hook_installed = status->dispatcher_alive = true;
  }
  // Feeds one raw key event to the hook and returns its answer. With print false the event is
  // about the modifier key given in modifier. The key state is asked through a lambda, so
  // print_down counts as it stands at the time of the call.
  bool key(bool pressed, bool print, std::uint8_t modifier = 0, std::uint32_t time = 1) {
    platform::PrintKeyEvent e{platform::PrintKeyEvent::Kind::kWatchedKey, pressed, print, modifier, time};
    return hook_key_event(context, e, [&] { return print_down; }, std::chrono::steady_clock::now());
  }
  // Empties the queue, so each check sees only the events sent since the previous call.
  std::vector<Event> sent() {
    std::vector<Event> out;
    while (auto e = events.try_recv()) out.push_back(*e);
    return out;
  }

  std::shared_ptr<PrintScreenWorkerStatus> status =
      std::make_shared<PrintScreenWorkerStatus>(std::make_shared<std::atomic<bool>>(false));
  // Carries the press state and the held modifiers from one key event to the next, so the order of
  // key calls within a test matters.
  HookContext context;
  Receiver<Event> events;
  // The answer the hook gets when it asks whether PrintScreen is down. True lets a repeated
  // key-down pass for auto-repeat; false makes it a new press.
  bool print_down = true;
};

// The size check comes first, as the loop indexes b by the length of a.
bool same(const std::vector<Event>& a, const std::vector<Event>& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (a[i].kind != b[i].kind || a[i].flag != b[i].flag || a[i].time != b[i].time) return false;
  }
  return true;
}

TEST_F(Watcher, TakesABarePressAndLeavesOneWithModifiers) {
  key(true, true, 0, 10);
  key(true, true, 0, 20);  // auto-repeat while taken: nothing
  key(false, true, 0, 30);
  EXPECT_TRUE(same(sent(), {{Event::kHookKey, 0, 10}, {Event::kHookKey, 1, 30}}));

  // The modifier comes as an event of its own. The press at 40 carries modifier 0 and is still
  // left alone, because the context remembers the right Ctrl until its key-up.
  key(true, false, platform::kRightCtrl);
  key(true, true, 0, 40);
  key(false, true, 0, 50);
  // The bypass is reported once, at the key-down, with time 0; the release at 50 adds nothing.
  EXPECT_TRUE(same(sent(), {{Event::kBypass, 0, 0}}));
  key(false, false, platform::kRightCtrl);
  EXPECT_EQ(context.modifiers, 0);
  key(true, true, 0, 60);
  EXPECT_TRUE(same(sent(), {{Event::kHookKey, 0, 60}}));
  key(false, true, 0, 70);
  // Throws away the release at 70, so that the next check sees only the bypass.
  sent();

  status->hook_installed = false;
  key(true, true, 0, 80);
  // Flag 1 tells a bypass for want of an installed hook from one for a held modifier, which has
  // flag 0.
  EXPECT_TRUE(same(sent(), {{Event::kBypass, 1, 0}}));
  EXPECT_EQ(context.state, PressState::kPassedOn);
  // A key-down while the key is reported up starts over as a new press.
  status->hook_installed = true;
  // No key-up followed the press at 80, so the state is still kPassedOn when the next key-down
  // comes.
  print_down = false;
  key(true, true, 0, 90);
  EXPECT_TRUE(same(sent(), {{Event::kHookKey, 0, 90}}));
}

TEST_F(Watcher, AReleaseAfterUnregisteringWakesTheWorkerAndAFailedSendMarksTheDispatcherDead) {
  key(true, true, 0, 10);
  // Unregistered while the press is still taken: the hook must see this press through to its
  // key-up, and its true answer there is the signal to wake the worker.
  status->registered = false;
  EXPECT_TRUE(key(false, true, 0, 20));
  // Drops the receiving end, so the next send fails. The press is then passed on rather than
  // taken, since nobody would handle it.
  events.reset();
  status->registered = true;
  key(true, true, 0, 30);
  EXPECT_FALSE(status->dispatcher_alive);
  EXPECT_EQ(context.state, PressState::kPassedOn);
}

// ---- the worker ----

class Worker : public ::testing::Test {
 protected:
  void SetUp() override {
    PrintScreenHooks hooks;
    // Each open hands out the same fake, so a test can go on steering and inspecting it after the
    // worker has been replaced. refuse_open is read at each call.
    hooks.open_keyboard = [this]() -> Result<std::shared_ptr<platform::PrintScreenKeyboard>> {
      if (refuse_open) return fail(ErrorCode::kUnsupported, "cannot open the X display");
      return keyboard;
    };
    hooks.on_press = [this](bool pressed) {
      // The hooks run while the test thread is polling, so presses and journal are shared under
      // this mutex.
      std::lock_guard l(mutex);
      presses.push_back(pressed);
    };
    hooks.journal = [this](std::string_view stage, std::string_view outcome) {
      std::lock_guard l(mutex);
      journal.push_back(std::string(stage) + "/" + std::string(outcome));
    };
    state.set_hooks(hooks);
    // Short periods, so that idle renewals happen within the time a test is ready to wait.
    state.timeouts.maintenance_period = 20ms;
    state.timeouts.idle_renewal = 40ms;
  }
  // Tries pred up to 500 times, 5 ms apart, so it gives up after at least 2.5 seconds. The mutex
  // is held while pred runs, so pred must not lock it; it is released during the sleep, so the
  // hooks can add their entries.
  template <class Pred>
  bool eventually(Pred pred) {
    for (int i = 0; i < 500; ++i) {
      {
        std::lock_guard l(mutex);
        if (pred()) return true;
      }
      std::this_thread::sleep_for(5ms);
    }
    return false;
  }

  std::shared_ptr<platform::fake::FakePrintScreenKeyboard> keyboard =
      std::make_shared<platform::fake::FakePrintScreenKeyboard>();
  std::atomic<bool> refuse_open{false};
  WindowsPrintScreenHotkey state;
  std::mutex mutex;
  std::vector<bool> presses;
  std::vector<std::string> journal;
};

TEST_F(Worker, OneBarePressGivesOnePressAndOneRelease) {
  EXPECT_FALSE(print_screen_is_registered(state));
  EXPECT_FALSE(state.worker.has_value());  // started by the first registration only
  ASSERT_TRUE(send_print_screen_request(state, RequestTag::kRegister));
  // The request returns once the worker has carried it out, so grab and watch are checked without
  // waiting.
  EXPECT_TRUE(keyboard->grabbed());
  EXPECT_TRUE(keyboard->watching());
  EXPECT_TRUE(print_screen_is_registered(state));
  EXPECT_TRUE(print_screen_is_held(state));

  // One key-down on the fake reaches both roads, as the journal below shows, yet on_press must
  // hear of it once.
  keyboard->key(true, true, 0, 500);
  keyboard->key(false, true, 0, 560);
  ASSERT_TRUE(eventually([&] { return presses.size() == 2; }));
  EXPECT_EQ(presses, (std::vector<bool>{true, false}));
  // Gives a surplus press or release time to arrive before the count is checked again.
  std::this_thread::sleep_for(50ms);
  std::lock_guard l(mutex);
  EXPECT_EQ(presses.size(), 2u);
  // Both roads are journalled as they come in, before they are merged: three entries for two
  // deliveries.
  EXPECT_EQ(journal, (std::vector<std::string>{"print_screen_hotkey_received/received", "print_screen_hook_pressed/received",
                                               "print_screen_hook_released/received"}));
}

TEST_F(Worker, WithAModifierHeldTheKeyGoesToTheSystem) {
  ASSERT_TRUE(send_print_screen_request(state, RequestTag::kRegister));
  keyboard->key(true, false, platform::kLeftShift, 10);
  keyboard->key(true, true, 0, 20);
  keyboard->key(false, true, 0, 30);
  keyboard->key(false, false, platform::kLeftShift, 40);
  // Waits for the journal since no press will come; the pause after it would let a wrongly
  // delivered one show up.
  ASSERT_TRUE(eventually([&] { return !journal.empty(); }));
  std::this_thread::sleep_for(50ms);
  std::lock_guard l(mutex);
  EXPECT_TRUE(presses.empty());
  EXPECT_EQ(journal, (std::vector<std::string>{"print_screen_hook_bypassed/ignored"}));
}

TEST_F(Worker, UnregisteringKeepsTheWatchUntilATakenPressIsReleased) {
  ASSERT_TRUE(send_print_screen_request(state, RequestTag::kRegister));
  keyboard->key(true, true, 0, 10);
  ASSERT_TRUE(eventually([&] { return presses.size() == 1; }));
  ASSERT_TRUE(send_print_screen_request(state, RequestTag::kUnregister));
  // The grab goes at once, but the watch stays: without it the key-up would be missed and the
  // press already delivered would never get its release.
  EXPECT_FALSE(keyboard->grabbed());
  EXPECT_TRUE(keyboard->watching());
  // This must not end the watch either, as the press is still held.
  ASSERT_TRUE(send_print_screen_request(state, RequestTag::kUnregister));  // not registered: success
  keyboard->key(false, true, 0, 20);
  ASSERT_TRUE(eventually([&] { return presses.size() == 2; }));
  // The worker drops the watch some time after the key-up, so this is waited for.
  EXPECT_TRUE(eventually([&] { return !keyboard->watching(); }));
  EXPECT_FALSE(print_screen_is_registered(state));
}

TEST_F(Worker, RefusalsAndRenewals) {
  EXPECT_EQ(send_print_screen_request(state, RequestTag::kRenewHook).error(),
            "PrintScreen is not registered with a live dispatcher");
  keyboard->taken_by_other = true;
  EXPECT_EQ(send_print_screen_request(state, RequestTag::kRegister).error(),
            "Failed to register PrintScreen on its background worker: PrintScreen is already registered by another program");
  keyboard->taken_by_other = false;
  keyboard->fail_watch = true;
  EXPECT_EQ(send_print_screen_request(state, RequestTag::kRegister).error(),
            "Failed to install PrintScreen background hook: no raw key events on this server");
  // The key is grabbed before the watch is started, so a failed watch has to undo the grab.
  EXPECT_FALSE(keyboard->grabbed());  // the registration was given up
  keyboard->fail_watch = false;
  ASSERT_TRUE(send_print_screen_request(state, RequestTag::kRegister));
  // A baseline taken after the failed attempt, so that only renewals are counted from here.
  const int watches = keyboard->watch_calls();
  ASSERT_TRUE(send_print_screen_request(state, RequestTag::kRenewHook));
  EXPECT_EQ(keyboard->watch_calls(), watches + 1);
  // With recovery on, an idle watch is renewed by the maintenance tick.
  state.auto_recovery->store(true);
  ASSERT_TRUE(wake_print_screen_worker(state));
  // One call came from the explicit renewal, so watches + 3 needs two more from the maintenance
  // tick.
  EXPECT_TRUE(eventually([&] { return keyboard->watch_calls() >= watches + 3; }));
}

TEST_F(Worker, ALostWorkerIsReplacedAndTheShutdownRefusesRequests) {
  refuse_open = true;
  EXPECT_EQ(send_print_screen_request(state, RequestTag::kRegister).error(),
            "Failed to open the display for the PrintScreen hotkey worker: cannot open the X display");
  refuse_open = false;
  // A worker that could not open the display does not block the next registration, which starts a
  // new one.
  ASSERT_TRUE(send_print_screen_request(state, RequestTag::kRegister));
  keyboard->connection_lost = true;
  // The loss is set before the wake, so the worker finds it when it looks.
  keyboard->wake();
  // Only a finished worker is replaced by the next request, so the test waits for the flag before
  // checking what is left.
  ASSERT_TRUE(eventually([&] { return state.worker->finished->load(); }));
  EXPECT_FALSE(print_screen_is_registered(state));
  EXPECT_FALSE(wake_print_screen_worker(state));
  // The new worker gets the same fake and would end at once if the loss were still set.
  keyboard->connection_lost = false;
  ASSERT_TRUE(send_print_screen_request(state, RequestTag::kRegister));
  EXPECT_TRUE(print_screen_is_registered(state));

  // The grab is gone by the time this returns, and unlike a lost worker, a shut down one is not
  // started again by a later request.
  shutdown_print_screen_hotkey(state);
  EXPECT_FALSE(keyboard->grabbed());
  EXPECT_EQ(send_print_screen_request(state, RequestTag::kRegister).error(), "PrintScreen hotkey is shutting down");
  EXPECT_FALSE(print_screen_is_registered(state));
}

}  // namespace
}  // namespace tessmark::print_screen
