// The panic hook: classification, one record per panic, and a task that panics
// is answered with its error text while the process goes on serving.
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "commands/road.h"
#include "startup/managed_states.h"
#include "startup/panic_hook.h"
#include "support/panic.h"

namespace tessmark::startup {
namespace {

TEST(PanicHook, SourceModuleComesFromTheBaseName) {
  struct Case {
    const char* path;
    const char* module;
  };
  const Case cases[] = {
      {"/src/storage/storage_maintenance.cpp", "storage"}, {"src/pdf/commands_pdf.cpp", "pdf"},
      {"src/settings/Settings.cpp", "unknown"},             {"/some/library/lib.cpp", "app"},
      {"src\\main.cpp", "app"},                             {"/src/dir/", "unknown"},
      {"", "unknown"},                                      {"x/capture_diagnostics.cpp", "diagnostics"},
      {"ollama.cpp", "ocr"},                                {"x/commands.cpp", "commands"},
  };
  for (const Case& c : cases) EXPECT_EQ(classify_panic_source(c.path), c.module) << c.path;
}

class ResultResponder final : public commands::Responder {
 public:
  std::promise<Json> answer;
  void ok(const Json& v) override { answer.set_value({{"ok", v}}); }
  void ok_bytes(const std::string&) override { answer.set_value({{"ok", "bytes"}}); }
  void err(const Json& e) override { answer.set_value({{"err", e}}); }
  void channel_message(std::string_view, const Json&) override {}
};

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
  auto journal = std::make_shared<AppDiagnostics>();
  publish_app_diagnostics(journal);
  install_panic_hook();
  install_panic_hook();  // a second install does nothing

  app::AppContext context;
  commands::Dispatcher dispatcher;
  ASSERT_TRUE(commands::register_async(dispatcher, "restart_as_administrator",
                                       [](commands::Invocation&) -> commands::CommandResult { panic("boom"); }));
  ASSERT_TRUE(commands::register_sync(dispatcher, "get_administrator_status",
                                      [](commands::Invocation&) { return commands::CommandResult(Json(false)); }));

  EXPECT_EQ(call(dispatcher, context, "restart_as_administrator"),
            Json({{"err", "command restart_as_administrator ended abnormally: boom"}}));
  // The process and the pool keep serving.
  EXPECT_EQ(call(dispatcher, context, "get_administrator_status"), Json({{"ok", false}}));
  std::promise<void> ran;
  context.runtime().spawn_blocking([] { throw std::runtime_error("escaped"); });
  context.runtime().spawn_blocking([&] { ran.set_value(); });
  ran.get_future().get();
  // The two jobs run on different pool threads: give the hook of the first a moment.
  for (int i = 0; i < 500 && journal->snapshot().size() < 2; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));

  const auto records = journal->snapshot();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0]["source"], "panic");
  EXPECT_EQ(records[0]["errorKind"], "panic");
  EXPECT_EQ(records[0]["sourceModule"], "unknown");  // this test file's base name
  EXPECT_TRUE(records[0].contains("sourceLine"));
  EXPECT_EQ(records[0].dump().find("boom"), std::string::npos);  // never the message
  EXPECT_FALSE(records[1].contains("sourceLine"));                // a foreign exception has no location
  publish_app_diagnostics(nullptr);
}

}  // namespace
}  // namespace tessmark::startup
