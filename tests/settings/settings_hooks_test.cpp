// What a successful save applies to the running services, through their
// subscriptions on the settings state.
#include <gtest/gtest.h>

#include <condition_variable>

#include "app/app_context.h"
#include "commands/commands.h"
#include "settings/settings.h"
#include "settings/settings_store.h"
#include "settings_env.h"
#include "support/json.h"

namespace tessmark::settings {
namespace {

// Turns the dispatcher's callback-style answer into a blocking result. Whichever side answers
// stores the value under `m` and signals `cv`; wait() blocks on the same pair.
struct Waiting final : commands::Responder {
  std::mutex m;
  std::condition_variable cv;
  std::optional<Json> answer;
  void set(Json v) {
    std::lock_guard l(m);
    answer = std::move(v);
    cv.notify_all();
  }
  // Success and failure are each wrapped in a one-key object, so a test can check the outcome and
  // its payload with a single comparison such as `{"ok": null}`.
  void ok(const Json& v) override { set({{"ok", v}}); }
  void ok_bytes(const std::string&) override {}
  void err(const Json& e) override { set({{"err", e}}); }
  void channel_message(std::string_view, const Json&) override {}
  Json wait() {
    std::unique_lock l(m);
    // The predicate covers an answer that arrived before the wait began as well as spurious
    // wake-ups. If nothing answers within ten seconds, the result is a null Json, so the test
    // fails on a comparison instead of hanging.
    cv.wait_for(l, std::chrono::seconds(10), [&] { return answer.has_value(); });
    return answer.value_or(Json());
  }
};

class SettingsHooks : public ::testing::Test {
 protected:
  test::SettingsHome home;
  app::AppContext app;
  commands::Dispatcher dispatcher;
  std::vector<std::string> calls;
  std::mutex calls_mutex;
  // What the shortcut subscriber returns on its next run; a test sets it to simulate a failed
  // registration, and nullopt means success.
  std::optional<std::string> reregister_error;
  std::vector<std::pair<std::string, std::string>> reports;

  void note(std::string what) {
    std::lock_guard l(calls_mutex);
    calls.push_back(std::move(what));
  }
  // A subscriber that notes `name` and reports no error.
  SettingsSubscriber noting(std::vector<SettingsEvent> events, std::string name) {
    // The name is used twice: as the subscription's label and, captured by copy, as the text
    // noted, so the callback doesn't depend on this function's parameter.
    return {std::move(events), name, [this, name](const AppSettings&) -> std::optional<std::string> {
              note(name);
              return std::nullopt;
            }};
  }

  void SetUp() override {
    manage_settings(app);
    ASSERT_TRUE(register_settings_commands(dispatcher, app));
    // The expected call lists depend on this subscription order: shortcuts, print_screen,
    // clipboard, frozen. Moving a subscription changes what the tests compare against.
    auto& state = app.state<SettingsState>();
    state.subscribe({{SettingsEvent::kOcrEngineChanged}, "Shortcut registration after OCR engine change",
                     [this](const AppSettings& s) {
                       note("shortcuts:" + s.ocr_engine);
                       return reregister_error;
                     }});
    state.subscribe(noting({SettingsEvent::kSaved, SettingsEvent::kReloaded}, "print_screen"));
    state.subscribe(noting({SettingsEvent::kSaved}, "clipboard"));
    state.subscribe(noting({SettingsEvent::kSaved}, "frozen"));
    state.subscribe_failures([this](std::string_view op, std::string_view text, std::uint64_t ms) {
      EXPECT_LE(ms, 604'800'000u);
      // The views are copied into owned strings because the checks run after the callback has
      // returned.
      reports.emplace_back(op, text);
    });
  }

  // Sends a command through the real dispatcher and blocks for its answer. Tests read `calls` and
  // `reports` right after this returns, so they rely on subscribers having run before the answer
  // is given.
  Json call(const std::string& name, Json args) {
    auto w = std::make_shared<Waiting>();
    commands::Call c;
    c.command = name;
    c.payload = std::move(args);
    c.resolver = std::make_shared<commands::Resolver>(w);
    c.app = &app;
    commands::dispatch_call(dispatcher, std::move(c));
    return w->wait();
  }
  Json save(const Json& data) { return call("save_settings", {{"settingsData", data}}); }
};

TEST_F(SettingsHooks, EngineChangeRebuildsShortcutsOnceAndEverySaveAppliesTheServices) {
  // Only the theme changes, so the engine subscriber stays silent while the three kSaved ones run.
  EXPECT_EQ(save({{"theme", "dark"}}), (Json{{"ok", nullptr}}));
  EXPECT_EQ(calls, (std::vector<std::string>{"print_screen", "clipboard", "frozen"}));
  calls.clear();
  EXPECT_EQ(save({{"ocr_engine", "ollama"}}), (Json{{"ok", nullptr}}));
  // The noted value is the new engine, which shows that a subscriber is handed the settings just
  // saved and not the previous ones.
  EXPECT_EQ(calls, (std::vector<std::string>{"shortcuts:ollama", "print_screen", "clipboard", "frozen"}));
  calls.clear();
  reregister_error = "Alt+Super+C is taken";
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(save({{"ocr_engine", "local"}}), (Json{{"ok", nullptr}})) << "a failed re-registration keeps the save";
  // The line on stderr is the subscription's label, a colon and the text the subscriber returned.
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "Shortcut registration after OCR engine change: Alt+Super+C is taken\n");
  EXPECT_EQ(app.state<SettingsState>().store.load()->ocr_engine, "local");
  // A subscriber's error goes to stderr only; the failure subscription is reserved for commands
  // that themselves fail.
  EXPECT_TRUE(reports.empty());
}

TEST_F(SettingsHooks, RefusedSaveAppliesNothingAndIsReported) {
  EXPECT_EQ(save({{"history_archive_days", 0}}), (Json{{"err", "历史归档天数必须在 1 到 365 之间"}}));
  EXPECT_TRUE(calls.empty());
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].first, "settings_save");
  EXPECT_EQ(reports[0].second, "历史归档天数必须在 1 到 365 之间");
  // Without settingsData the call is turned down while its arguments are read, so the report count
  // stays at 1.
  EXPECT_EQ(call("save_settings", Json::object())["err"], "command save_settings missing required key settingsData");
  EXPECT_EQ(reports.size(), 1u) << "argument failures are not reported";

  // A lone bracket is incomplete JSON, so the load fails and is reported under its own operation
  // name.
  test::write_text(home.settings_path(), "[");
  EXPECT_TRUE(call("load_settings", Json::object()).contains("err"));
  ASSERT_EQ(reports.size(), 2u);
  EXPECT_EQ(reports[1].first, "settings_load");
}

TEST_F(SettingsHooks, SubscribersHearOnlyTheEventsTheyAskFor) {
  auto& state = app.state<SettingsState>();
  // Publishing directly, without a save, isolates the event filter: print_screen is the one
  // subscriber that lists kReloaded.
  state.publish(SettingsEvent::kReloaded, AppSettings{});
  EXPECT_EQ(calls, (std::vector<std::string>{"print_screen"}));
  calls.clear();
  // A subscriber that joins later is called after the earlier ones, and only from then on.
  state.subscribe(noting({SettingsEvent::kSaved}, "late"));
  EXPECT_EQ(save({{"theme", "light"}}), (Json{{"ok", nullptr}}));
  EXPECT_EQ(calls, (std::vector<std::string>{"print_screen", "clipboard", "frozen", "late"}));
}

}  // namespace
}  // namespace tessmark::settings
