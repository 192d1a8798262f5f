// The panic hook: classification, one record per panic, and a task that panics
// is answered with its error text while the process goes on serving.
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "app/app_context.h"
#include "capture_diagnostics/app_diagnostics.h"
#include "capture_diagnostics/app_errors.h"
#include "commands/commands.h"
#include "main/diagnostics_bridges.h"
#include "startup/startup.h"
#include "support/json.h"
#include "support/panic.h"
#include "testing/temp_dir.h"

namespace tessmark::startup {
namespace {

// Follows a panic from its source location to the journal and to the caller. The hook's recorder
// writes to the journal installed as the process-wide handle, so that handle has to be set before
// anything panics. Commands run through a real dispatcher, and ResultResponder carries the answer
// back to the waiting call. The last test ends a child process and reads its journal from disk.
TEST(PanicHook, SourceModuleComesFromTheBaseName) {
  struct Case {
    const char* path;
    const char* module;
  };
  // Only the file name counts: /some/library/lib.cpp is "app" despite its folders, and
  // commands_pdf.cpp is "pdf" although it starts with commands. Backslashes separate folders too,
  // letter case matters, and a path ending in a slash leaves no name to classify.
  const Case cases[] = {
      {"/src/storage/storage_maintenance.cpp", "storage"}, {"src/pdf/commands_pdf.cpp", "pdf"},
      {"src/settings/Settings.cpp", "unknown"},             {"/some/library/lib.cpp", "app"},
      {"src\\main.cpp", "app"},                             {"/src/dir/", "unknown"},
      {"", "unknown"},                                      {"x/capture_diagnostics.cpp", "diagnostics"},
      {"ollama.cpp", "ocr"},                                {"x/commands.cpp", "commands"},
  };
  for (const Case& c : cases) EXPECT_EQ(classify_panic_source(c.path), c.module) << c.path;
}

// Wraps the answer under "ok" or "err", so one comparison checks both the outcome and its value.
// The promise takes a single answer; a second one would throw std::future_error.
class ResultResponder final : public commands::Responder {
 public:
  std::promise<Json> answer;
  void ok(const Json& v) override { answer.set_value({{"ok", v}}); }
  void ok_bytes(const std::string&) override { answer.set_value({{"ok", "bytes"}}); }
  void err(const Json& e) override { answer.set_value({{"err", e}}); }
  void channel_message(std::string_view, const Json&) override {}
};

// Runs one command and blocks until it is answered. There is no time limit, so a command that
// never answers hangs the test.
Json call(const commands::Dispatcher& dispatcher, app::AppContext& context, const std::string& name) {
  auto responder = std::make_shared<ResultResponder>();
  auto future = responder->answer.get_future();
  commands::Call c;
  c.command = name;
  c.app = &context;
  c.resolver = std::make_shared<commands::Resolver>(responder);
  commands::dispatch_call(dispatcher, std::move(c));
  return future.get();
}

TEST(PanicHook, APanickingTaskAnswersItsErrorTextAndIsJournalledOnce) {
  using namespace capture_diagnostics;
  testing::TempDir tmp;
  auto journal = std::make_shared<AppDiagnostics>(true, 14, 1);
  ASSERT_TRUE(journal->writer_start(tmp / "logs", "application-errors-2026-01-01_00-00-00.000-1-0.jsonl"));
  app_diagnostics_install_handle(journal);
  install_panic_hook(main::journal_panic_recorder());
  install_panic_hook(main::journal_panic_recorder());  // a second install does nothing

  app::AppContext context;
  commands::Dispatcher dispatcher;
  ASSERT_TRUE(commands::register_command(dispatcher, "restart_as_administrator",
                                         [](commands::Invocation&) -> commands::CommandResult { panic("boom"); }));
  ASSERT_TRUE(commands::register_command(dispatcher, "get_administrator_status",
                                         [](commands::Invocation&) { return commands::CommandResult(Json(false)); }));

  EXPECT_EQ(call(dispatcher, context, "restart_as_administrator"),
            Json({{"err", "command restart_as_administrator ended abnormally: boom"}}));
  // The process and the pool keep serving.
  EXPECT_EQ(call(dispatcher, context, "get_administrator_status"), Json({{"ok", false}}));
  auto snap = journal->request_snapshot();
  ASSERT_TRUE(snap);
  ASSERT_EQ(snap->events.size(), 1u);
  const auto& located = snap->events[0];
  EXPECT_EQ(located.source, AppDiagnosticSource::kPanic);
  // The event stores the operation, error kind and module as indexes into name tables, so they are
  // compared through those tables.
  EXPECT_EQ(kAppOperationNames[located.operation], "backend_panic");
  EXPECT_EQ(kAppErrorKindNames[located.error_kind], "panic");
  ASSERT_TRUE(located.source_module);
  EXPECT_EQ(kAppSourceModuleNames[*located.source_module], "unknown");  // this test file's base name
  EXPECT_TRUE(located.source_line);
  EXPECT_EQ(app_diagnostic_event_serialize(located).find("boom"), std::string::npos);  // never the message

  // A repeat within the duplicate window is counted, not written; after the window a foreign
  // exception in a pool job is written without a location.
  std::promise<void> ran;
  // This exception does not come from panic(), yet it counts as a repeat of the command's panic
  // above and only raises the suppressed counter.
  context.runtime().spawn_blocking([] { throw std::runtime_error("escaped"); });
  // Shows that the pool still runs jobs after one has thrown. It does not show that the exception
  // has been recorded yet, hence the polling below, for up to 500 × 10 ms = 5 s.
  context.runtime().spawn_blocking([&] { ran.set_value(); });
  ran.get_future().get();
  for (int i = 0; i < 500 && journal->counters->suppressed_events.load() < 1; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(journal->counters->suppressed_events.load(), 1u);
  // Forgets the earlier panic, so the next exception is written as a new event instead of being
  // counted as a repeat.
  journal->clear_window();
  std::promise<void> again;
  context.runtime().spawn_blocking([&] {
    // The destructor fires while the exception unwinds the job, before the pool has caught it. The
    // promise therefore only says that the job has thrown, and the event may still be on its way.
    struct Signal {
      std::promise<void>& p;
      ~Signal() { p.set_value(); }
    } signal{again};
    throw std::runtime_error("escaped again");
  });
  again.get_future().get();
  for (int i = 0; i < 500; ++i) {
    snap = journal->request_snapshot();
    // A snapshot request can fail, so the result is tested before its events are counted; the loop
    // goes on until the second event shows up.
    if (snap && snap->events.size() >= 2) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_TRUE(snap);
  ASSERT_EQ(snap->events.size(), 2u);
  EXPECT_FALSE(snap->events[1].source_module);  // a foreign exception has no location
  EXPECT_FALSE(snap->events[1].source_line);
  // The handle is process-wide. Left in place, it would send later panics to a journal inside this
  // test's temporary folder.
  app_diagnostics_install_handle(nullptr);
}

TEST(PanicHook, AnUncaughtFaultIsJournalledAsAPanicBeforeTheProcessEnds) {
  using namespace capture_diagnostics;
  testing::TempDir tmp;
  const std::string dir = tmp / "logs";
  // The block runs in a child process, so nothing it does in memory reaches this one. If the
  // writer cannot start, the child aborts without printing "panicked", and the death test fails
  // instead of passing for the wrong reason.
  EXPECT_DEATH(
      {
        auto state = std::make_shared<AppDiagnostics>(true, 14, 1);
        if (!state->writer_start(dir, "application-errors-2026-01-01_00-00-00.000-1-0.jsonl")) std::abort();
        app_diagnostics_install_handle(state);
        install_panic_hook(main::journal_panic_recorder());
        std::terminate();
      },
      "panicked");
  // Read from disk, the only trace the child leaves here; the record must have been written out
  // before the process ended.
  auto snap = app_diagnostics_load_snapshot(dir);
  ASSERT_TRUE(snap);
  ASSERT_EQ(snap->events.size(), 1u);
  EXPECT_EQ(snap->events[0].source, AppDiagnosticSource::kPanic);
  EXPECT_EQ(kAppOperationNames[snap->events[0].operation], "backend_panic");
  EXPECT_EQ(kAppErrorKindNames[snap->events[0].error_kind], "panic");
}

}  // namespace
}  // namespace tessmark::startup
