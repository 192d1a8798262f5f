// Capture diagnostics commands in process: refusals while a capture runs, renderer
// leases with expiry and replay, session completion, and an unregistered journal.
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

#include "app/app_context.h"
#include "capture_diagnostics/capture_diagnostics.h"
#include "capture_diagnostics/capture_writer.h"
#include "capture_diagnostics/diagnostics_commands.h"
#include "capture_diagnostics/journal_test_util.h"
#include "commands/commands.h"
#include "support/json.h"
#include "testing/temp_dir.h"

namespace tessmark::capture_diagnostics {
namespace {

using namespace test;

// Sends the diagnostics commands through a dispatcher and checks the JSON answers, the emitted
// events and the records left in the journal. call() wraps a name and arguments in a Call whose
// resolver leads to this responder, dispatches it, then waits until push() has stored an answer.
// start() hands a journal state with a running writer to the app; a test that skips it sees the
// answers given without one. journal() shuts that state down before it reads the run file, so a
// test calls it last.
struct Waiting final : commands::Responder {
  std::mutex m;
  std::condition_variable cv;
  std::optional<Json> answer;
  void push(Json v) {
    std::lock_guard l(m);
    answer = std::move(v);
    cv.notify_all();
  }
  void ok(const Json& v) override { push({{"ok", v}}); }
  void ok_bytes(const std::string& b) override { push({{"bytes", b}}); }
  void err(const Json& e) override { push({{"err", e}}); }
  void channel_message(std::string_view, const Json&) override {}
};

class CaptureCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(register_diagnostics_commands(dispatcher));
    // Events are gathered under events_mutex, and a test must take the same lock before it reads
    // them.
    app.add_event_sink([this](std::string_view name, const Json& payload, std::string_view target) {
      std::lock_guard l(events_mutex);
      events.push_back({{"name", name}, {"payload", payload}, {"target", target}});
    });
  }
  // The state goes both to the app and back to the test, so a test can change sessions and
  // counters behind the commands. EXPECT_TRUE is used because ASSERT_TRUE does not compile in a
  // function that returns a value.
  std::shared_ptr<CaptureDiagnostics> start() {
    auto state = std::make_shared<CaptureDiagnostics>();
    state->enabled = true;
    EXPECT_TRUE(state->start_writer(tmp / "logs"));
    app.manage(state);
    return state;
  }
  Json call(std::string name, Json args = Json::object()) {
    auto w = std::make_shared<Waiting>();
    commands::Call c;
    c.command = std::move(name);
    c.payload = std::move(args);
    c.resolver = std::make_shared<commands::Resolver>(w);
    c.app = &app;
    commands::dispatch_call(dispatcher, std::move(c));
    std::unique_lock l(w->m);
    // The predicate also covers an answer pushed before the wait begins. After ten seconds without
    // one, a default Json is returned, so the caller's comparison fails instead of the test
    // hanging.
    w->cv.wait_for(l, std::chrono::seconds(10), [&] { return w->answer.has_value(); });
    return w->answer.value_or(Json());
  }
  // Lines that capture_log_line_accept refuses are skipped without a failure, so tests count the
  // records they expect.
  std::vector<CaptureLogRecord> journal(CaptureDiagnostics& state) {
    state.shutdown();
    std::vector<CaptureLogRecord> out;
    for (const auto& l : lines_of(slurp(tmp / ("logs/" + state.run_file_name()))))
      if (auto r = capture_log_line_accept(l)) out.push_back(*r);
    return out;
  }

  // Declared first and so destroyed last: the directory outlives the app that was given the state
  // writing into it.
  testing::TempDir tmp;
  app::AppContext app;
  commands::Dispatcher dispatcher;
  std::mutex events_mutex;
  std::vector<Json> events;
};

// Refusals are compared as whole objects, so a missing or additional member fails as well as a
// wrong code.
const Json kBusy = Json{{"err", {{"code", "busy"}, {"retryable", true}}}};
const Json kUnavailable = Json{{"err", {{"code", "unavailable"}, {"retryable", true}}}};

TEST_F(CaptureCommands, WithoutTheJournalStateEverythingAnswersUnavailable) {
  for (const char* name : {"get_capture_diagnostics_overview", "clear_capture_diagnostics", "open_capture_diagnostics_folder"})
    EXPECT_EQ(call(name), kUnavailable) << name;
  EXPECT_EQ(call("get_capture_diagnostic_timeline", {{"request", Json::array({"s", "k", 0, 1})}}), kUnavailable);
  // Status is no refusal here: it answers under ok and names the writer state. Logging an event
  // likewise succeeds, with written false.
  auto status = call("get_capture_diagnostics_status")["ok"];
  EXPECT_EQ(status["writerState"], "unavailable");
  EXPECT_EQ(status["currentRunId"], "");
  EXPECT_EQ(call("get_capture_log_path"), (Json{{"err", "capture diagnostic writer is unavailable"}}));
  EXPECT_EQ(call("log_capture_event", {{"event", {{"captureId", ""}, {"stage", "x"}}}}), (Json{{"ok", {{"written", false}}}}));
  EXPECT_EQ(call("complete_capture_session", {{"captureId", "cap-1-1-1"}, {"rendererInstanceId", "r"}}),
            (Json{{"err", "capture coordinator is unavailable"}}));
}

TEST_F(CaptureCommands, ACaptureInProgressRefusesExportClearAndFolderAndTouchesNoFile) {
  auto state = start();
  CaptureLogEvent lifecycle_event;
  lifecycle_event.stage = capture_stage_parse("listener_ready");
  record_capture_event(*state, lifecycle_event);
  // Taken before the session is registered, so the export below carries a snapshotId that was
  // really issued and its busy answer comes from the running capture.
  auto overview = call("get_capture_diagnostics_overview")["ok"];
  auto [id, created] = register_capture_session(*state, Json{{"captureId", "x"}});
  EXPECT_EQ(call("get_capture_diagnostics_status")["ok"]["captureInProgress"], true);
  EXPECT_EQ(call("clear_capture_diagnostics"), kBusy);
  EXPECT_EQ(call("open_capture_diagnostics_folder"), kBusy);
  EXPECT_EQ(call("export_capture_diagnostics", {{"request", Json::array({overview["snapshotId"], tmp / "x.jsonl"})}}), kBusy);
  EXPECT_FALSE(std::filesystem::exists(tmp / "x.jsonl"));
  // A clear that reaches the writer raises this counter, so zero shows that the refusal came
  // before any work was queued.
  EXPECT_EQ(state->writer()->clear_generation.load(), 0u);
}

TEST_F(CaptureCommands, LeasesExpireOnceAndUnlistedDeliveriesAreReplayed) {
  auto state = start();
  // Two kinds of session are set up: a shortcut delivery still pending, and a lease held by
  // renderer-a. Each has its own deadline and its own expiry error.
  auto [pending, created] = register_capture_session(*state, Json{{"shortcut", 1}});
  auto leased = register_renderer_capture_session(*state, "renderer-a");
  std::vector<std::string> closed;
  state->add_session_closed_hook([&](const std::string& id) { closed.push_back(id); });

  // Registration replays the pending delivery the renderer did not list.
  auto reg = call("register_capture_diagnostics_renderer", {{"rendererInstanceId", "renderer-a"}, {"captureIds", {leased}}});
  EXPECT_EQ(reg, (Json{{"ok", {{"releasedCaptureCount", 0}}}}));
  {
    std::lock_guard l(events_mutex);
    // Exactly one event also shows that registering the pending session emitted nothing by itself.
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0], (Json{{"name", "screenshot-shortcut-triggered"}, {"payload", {{"shortcut", 1}}}, {"target", "main"}}));
  }
  // Three ids give a count of 2: the repeated lease counts once, and the pending delivery can be
  // renewed as well.
  auto renew = call("renew_capture_diagnostics_leases", {{"rendererInstanceId", "renderer-a"}, {"captureIds", {leased, pending, leased}}});
  EXPECT_EQ(renew, (Json{{"ok", {{"renewedCaptureCount", 2}, {"rendererRegistered", true}}}}));
  // Both deadlines pass: the registered renderer's renewal reports each expiry once.
  {
    // Deadlines are moved one second into the past under session_lock, which avoids sleeping.
    // front() is the right delivery because only one was registered.
    std::lock_guard g(state->session_lock);
    state->sessions.leases.at(leased).deadline = std::chrono::steady_clock::now() - std::chrono::seconds(1);
    state->sessions.pending_deliveries.front().deadline = std::chrono::steady_clock::now() - std::chrono::seconds(1);
  }
  // The empty id list renews nothing, so the first call only finds what has expired. The second
  // must find nothing more; the journal counts at the end prove it.
  call("renew_capture_diagnostics_leases", {{"rendererInstanceId", "renderer-a"}, {"captureIds", Json::array()}});
  call("renew_capture_diagnostics_leases", {{"rendererInstanceId", "renderer-a"}, {"captureIds", Json::array()}});
  {
    std::lock_guard g(state->session_lock);
    EXPECT_FALSE(state->sessions.any_active());
  }
  // A session completed by its renderer runs the closed hooks.
  auto third = register_renderer_capture_session(*state, "renderer-a");
  // The refusal for renderer-b must leave the lease alone, since the owner completes the same
  // session next.
  EXPECT_EQ(call("complete_capture_session", {{"captureId", third}, {"rendererInstanceId", "renderer-b"}}),
            (Json{{"err", "capture session is no longer owned by this window"}}));
  EXPECT_EQ(call("complete_capture_session", {{"captureId", third}, {"rendererInstanceId", "renderer-a"}}), (Json{{"ok", nullptr}}));
  auto fourth = register_renderer_capture_session(*state, "renderer-a");
  // No complete_capture_session follows for this id: logging final_outcome ends the session and
  // runs the closed hooks.
  EXPECT_EQ(call("log_capture_event", {{"event", {{"captureId", fourth}, {"stage", "final_outcome"}, {"outcome", "success"}}},
                                       {"rendererInstanceId", "renderer-a"}}),
            (Json{{"ok", {{"written", true}}}}));
  // The ids of the two expired sessions are absent, so in this test only the completed ones reach
  // the hooks.
  EXPECT_EQ(closed, (std::vector<std::string>{third, fourth}));

  int delivery_expired = 0, lease_expired = 0, replayed = 0;
  for (const auto& r : journal(*state)) {
    if (r.stage == capture_stage_parse("shortcut_event_emitted") && r.capture_id == pending) ++replayed;
    // Ordinary completions pass this stage check too; the error kind together with the id singles
    // out the expiries.
    if (r.stage != kStageFinalOutcome) continue;
    if (r.error_kind == capture_error_kind_parse("shortcut_delivery_expired") && r.capture_id == pending) ++delivery_expired;
    if (r.error_kind == capture_error_kind_parse("renderer_lease_expired") && r.capture_id == leased) ++lease_expired;
  }
  EXPECT_EQ(replayed, 1);
  EXPECT_EQ(delivery_expired, 1);
  EXPECT_EQ(lease_expired, 1);
}

TEST_F(CaptureCommands, StatusReportsShuttingDownAfterShutdownBegins) {
  auto state = start();
  // One writer failure is enough to turn a running writer's state to degraded.
  state->writer()->writer_failures = 1;
  EXPECT_EQ(call("get_capture_diagnostics_status")["ok"]["writerState"], "degraded");
  state->shutdown();
  auto status = call("get_capture_diagnostics_status")["ok"];
  // The failure count is still set, so shutting_down takes precedence over degraded.
  EXPECT_EQ(status["writerState"], "shutting_down");
  EXPECT_EQ(status["available"], false);
  EXPECT_EQ(call("clear_capture_diagnostics"), kUnavailable);
}

}  // namespace
}  // namespace tessmark::capture_diagnostics
