/*
 * Runs commands the whole way from dispatch_call to the answer the caller receives.
 * register_command wraps a handler, which takes its arguments and managed state from the
 * Invocation; the value or error it returns arrives at the waiting responder as {"ok": ...} or
 * {"err": ...}. Handlers may run on another thread, so the answers are collected with wait_for. A
 * command has to be registered under a name from the table before it is called.
 */
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "app/app_context.h"
#include "commands/commands.h"
#include "testing/waiting_responder.h"

namespace tessmark::commands {
namespace {

using Waiting = testing::WaitingResponder;

struct Counter {
  int value = 41;
};

class RoadTest : public ::testing::Test {
 protected:
  // Calls carry a plain pointer to this context, so it must outlive them. Declared first, it is
  // destroyed after the dispatcher.
  app::AppContext app;
  Dispatcher dispatcher;

  // Sends one call and blocks for its first answer. If the wait comes back empty, the result is a
  // null Json, which fails the caller's comparison instead of reading past the end of the list.
  Json call(std::string name, std::variant<Json, Bytes> payload) {
    auto w = std::make_shared<Waiting>();
    Call c;
    c.command = std::move(name);
    c.payload = std::move(payload);
    c.resolver = std::make_shared<Resolver>(w);
    c.app = &app;
    // The call is moved away here, so w is kept separately to read the answer from.
    dispatch_call(dispatcher, std::move(c));
    auto answers = w->wait_for(1);
    return answers.empty() ? Json() : answers[0];
  }
};

TEST_F(RoadTest, ArgumentFailuresUseTheShellTexts) {
  // Arguments are taken in declaration order: the first failure is the answer.
  ASSERT_TRUE(register_command(dispatcher, "rename_tag", [](Invocation& inv) -> CommandResult {
    // Each lookup gives a value or a ready-made error, and returning at the first error is what
    // makes declaration order decide the answer.
    auto id = inv.arg<std::int64_t>("tagId");
    if (!id) return std::unexpected(id.error());
    auto name = inv.arg<std::string>("name");
    if (!name) return std::unexpected(name.error());
    auto note = inv.optional_arg<std::string>("note");
    if (!note) return std::unexpected(note.error());
    return Json{{"id", *id}, {"name", *name}, {"note", note->value_or("-")}};
  }));
  struct Case {
    Json args;
    Json expected;
  };
  // In the fourth row both arguments have the wrong type, but only tagId is reported. The last
  // three rows show that a missing note and a null one both end as "-", while "n" is passed
  // through.
  const Case cases[] = {
      {Json::object(), {{"err", "command rename_tag missing required key tagId"}}},
      {{{"name", "x"}}, {{"err", "command rename_tag missing required key tagId"}}},
      {{{"tagId", 3}}, {{"err", "command rename_tag missing required key name"}}},
      {{{"tagId", "3"}, {"name", 1}},
       {{"err", "invalid args `tagId` for command `rename_tag`: invalid type: string \"3\", expected an integer"}}},
      {{{"tagId", 1.5}, {"name", "a"}},
       {{"err", "invalid args `tagId` for command `rename_tag`: invalid type: floating point `1.5`, expected an integer"}}},
      {{{"tagId", 3}, {"name", "a"}}, {{"ok", {{"id", 3}, {"name", "a"}, {"note", "-"}}}}},
      {{{"tagId", 3}, {"name", "a"}, {"note", nullptr}}, {{"ok", {{"id", 3}, {"name", "a"}, {"note", "-"}}}}},
      {{{"tagId", 3}, {"name", "a"}, {"note", "n"}}, {{"ok", {{"id", 3}, {"name", "a"}, {"note", "n"}}}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.dump());
    EXPECT_EQ(call("rename_tag", c.args), c.expected);
  }
  // A bytes payload has no keys, so the first argument the handler asks for fails with a text of
  // its own.
  EXPECT_EQ(call("rename_tag", Bytes{"raw"}),
            (Json{{"err", "command rename_tag expected a value for key tagId but the IPC call used a bytes payload"}}));
}

TEST_F(RoadTest, StateLookupAndMissingState) {
  ASSERT_TRUE(register_command(dispatcher, "local_ocr_status", [](Invocation& inv) -> CommandResult {
    // The object is found by its type, Counter; "state" is the field name that appears in the
    // error text.
    auto s = inv.state<Counter>("state");
    if (!s) return std::unexpected(s.error());
    return Json((*s)->value);
  }));
  EXPECT_EQ(call("local_ocr_status", Json::object()),
            (Json{{"err", "state not managed for field `state` on command `local_ocr_status`. You must call "
                          "`.manage()` before using this command"}}));
  // State is looked up at each call, not at registration, so the command registered above starts
  // to work once a Counter is managed.
  app.manage(std::make_shared<Counter>());
  EXPECT_EQ(call("local_ocr_status", Json::object()), (Json{{"ok", 41}}));
}

TEST_F(RoadTest, AFailedTaskIsAnsweredAndOthersGoOn) {
  // The handler throws instead of returning an error. For a storage task the answer is the storage
  // failure text followed by the exception's own message, so the caller is not left waiting.
  ASSERT_TRUE(register_command(
      dispatcher, "list_tags", [](Invocation&) -> CommandResult { throw std::runtime_error("boom"); },
      CommandOptions{.storage_task = true}));
  ASSERT_TRUE(register_command(dispatcher, "load_settings", [](Invocation&) -> CommandResult { return Json("fine"); }));
  EXPECT_EQ(call("list_tags", Json::object()), (Json{{"err", "存储后台任务异常结束：boom"}}));
  // The handler asks for no arguments, so neither an unknown key nor a bytes payload is an error.
  EXPECT_EQ(call("load_settings", Json{{"ignored", true}}), (Json{{"ok", "fine"}}));
  EXPECT_EQ(call("load_settings", Bytes{"raw"}), (Json{{"ok", "fine"}}));
}

// Both calls share one responder, so the order of its list is the order of answering. Were the
// calls run one after the other, n = 1 would sit out its 5 s and answer first, and the test would
// fail.
TEST_F(RoadTest, ConcurrentCallsEachGetOneAnswer) {
  std::mutex m;
  std::condition_variable cv;
  bool release = false;
  ASSERT_TRUE(register_command(dispatcher, "get_record_note", [&](Invocation& inv) -> CommandResult {
    auto n = inv.arg<int>("n");
    if (*n == 1) {  // the first call waits until the second has answered
      std::unique_lock l(m);
      cv.wait_for(l, std::chrono::seconds(5), [&] { return release; });
    }
    return Json(*n);
  }));
  auto w = std::make_shared<Waiting>();
  for (int n : {1, 2}) {
    Call c;
    c.command = "get_record_note";
    c.payload = Json{{"n", n}};
    c.resolver = std::make_shared<Resolver>(w);
    c.app = &app;
    dispatch_call(dispatcher, std::move(c));
  }
  auto first = w->wait_for(1);
  // Exactly one answer may be there, since the first call is still held back by release.
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(first[0], (Json{{"ok", 2}}));
  {
    // The flag changes under the mutex the waiting handler uses, so the wake-up cannot slip in
    // between its check and its sleep.
    std::lock_guard l(m);
    release = true;
  }
  cv.notify_all();
  // wait_for hands back the whole list, not just the new answers, so the released call's answer is
  // at index 1.
  auto both = w->wait_for(2);
  ASSERT_EQ(both.size(), 2u);
  EXPECT_EQ(both[1], (Json{{"ok", 1}}));
}

// The table alone gives a command its mode: a synchronous command answers on the caller's
// thread before dispatch returns, an asynchronous one on the pool, and a synchronous one
// whose work waits on a lock on the pool too; a name outside the table cannot be registered.
TEST_F(RoadTest, TheTableGivesEachCommandItsMode) {
  const auto caller = std::this_thread::get_id();
  // The handler reports where it ran: true on the test's own thread, false elsewhere. The caller's
  // id is copied in, as the comparison may happen on another thread.
  auto on_caller = [caller](Invocation&) -> CommandResult { return Json(std::this_thread::get_id() == caller); };
  ASSERT_TRUE(register_command(dispatcher, "get_administrator_status", on_caller));
  ASSERT_TRUE(register_command(dispatcher, "restart_as_administrator", on_caller));
  // The option moves the work but not the mode: the table still says kSync, while the expected
  // on_caller is false.
  ASSERT_TRUE(register_command(dispatcher, "begin_shortcut_recording", on_caller, {.off_main_thread = true}));
  EXPECT_FALSE(register_command(dispatcher, "no_such_command", on_caller));
  EXPECT_FALSE(register_command(dispatcher, "get_administrator_status", on_caller)) << "registered twice";

  struct Case {
    const char* name;
    Mode mode;
    bool on_caller;
  };
  for (const Case& c : {Case{"get_administrator_status", Mode::kSync, true},
                        Case{"restart_as_administrator", Mode::kAsync, false},
                        Case{"begin_shortcut_recording", Mode::kSync, false}}) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(Dispatcher::mode_of(c.name), c.mode);
    auto w = std::make_shared<Waiting>();
    Call call;
    call.command = c.name;
    call.resolver = std::make_shared<Resolver>(w);
    call.app = &app;
    dispatch_call(dispatcher, std::move(call));
    // A synchronous answer is looked for at once, because waiting first would hide one that came
    // late. The lock covers just this look and is released before wait_for is called.
    if (c.on_caller) {
      std::lock_guard l(w->m);
      ASSERT_EQ(w->answers.size(), 1u) << "answered before dispatch returned";
    }
    auto answers = w->wait_for(1);
    ASSERT_EQ(answers.size(), 1u);
    // The expected flag doubles as the expected answer, since the handler returns whether it ran
    // on the caller's thread.
    EXPECT_EQ(answers[0], (Json{{"ok", c.on_caller}}));
  }
}

}  // namespace
}  // namespace tessmark::commands
