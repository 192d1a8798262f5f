// The worker as the application drives it: tessmark-ipc started with the worker switch on
// the test's model, through the real client; stand-in workers (shell scripts) for the
// misbehaviours a real worker cannot be made to show.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <atomic>
#include <thread>

#include "morvanta_guard/model_fixture.h"
#include "morvanta_guard/morvanta_guard.h"

namespace tessmark::morvanta_guard {
namespace {

namespace pa = privacy_model_assets;
using testing::TempDir;

// The tests share one worker per process, reached through free functions such as worker_pid() and
// worker_stop_global(), so set-up and tear-down have to reset that state between tests.
class WorkerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    folder_ = dir_ / "data/Tessmark/morvanta-guard/" + std::string(testing::kTestRevision);
    testing::make_test_model(folder_);
    testing::write_all_to(dir_ / "config.json", testing::model_config_for(folder_).dump());
    ::setenv(pa::kConfigVariable, (dir_ / "config.json").c_str(), 1);
    // The time limits outlive a test, so they are set back here; otherwise the 1500 ms chosen by
    // one test would also apply to the real worker in the next.
    set_worker_timeouts({});
  }
  void TearDown() override {
    // Runs before dir_ is destroyed, so no worker is left running on files that are being removed.
    worker_stop_global();
    ::unsetenv(pa::kConfigVariable);
  }

  // Takes the snapshots at the moment of the call, so files must be complete before it, and a
  // change made afterwards makes this launch stale. Each snapshot is dereferenced unchecked: the
  // executable, the model files and the runtime must exist.
  WorkerLaunch launch(const std::string& executable) {
    WorkerLaunch l;
    l.executable = executable;
    l.model = folder_ + "/model_int8.onnx";
    l.runtime = testing::runtime_library();
    l.executable_snapshot = *pa::privacy_worker_executable_snapshot(executable);
    l.model_snapshot = *pa::file_snapshot(l.model);
    l.others = {*pa::file_snapshot(folder_ + "/model_int8.onnx_data"), *pa::file_snapshot(folder_ + "/tokenizer.json"),
                *pa::file_snapshot(l.runtime, true)};
    return l;
  }

  // A stand-in worker: a shell script with the given body.
  std::string stand_in(const std::string& name, const std::string& body) {
    const std::string path = dir_ / name;
    testing::write_all_to(path, "#!/bin/sh\n" + body + "\n");
    ::chmod(path.c_str(), 0755);
    return path;
  }

  std::expected<Classification, std::string> classify(const WorkerLaunch& l, std::string_view text,
                                                      const CancelFlag& cancel = nullptr) {
    // Reads the worker generation at the moment of the call and reduces a failure to its code.
    // Tests that need the failure's kind call worker_classify directly.
    auto r = worker_classify(l, text, worker_generation(), cancel, {});
    if (!r) return std::unexpected(r.error().code);
    return std::move(*r);
  }

  TempDir dir_;
  std::string folder_;
};

TEST_F(WorkerTest, RealWorkerFindsTheNameWithExactByteOffsetsAndIsReused) {
  const auto l = launch(testing::ipc_executable());
  // Offsets count bytes, not characters: "ü" and "ß" take two each, so "Alice Smith" starts at
  // byte 9 though it is the eighth character, and the two Chinese characters take six bytes before
  // "Bob" at 29.
  const std::string text = "Grüße, Alice Smith! 电话 Bob";
  auto r = classify(l, text);
  ASSERT_TRUE(r) << r.error();
  ASSERT_EQ(r->spans.size(), 2u);
  EXPECT_EQ(text.substr(r->spans[0].start, r->spans[0].end - r->spans[0].start), "Alice Smith");
  EXPECT_EQ(text.substr(r->spans[1].start, r->spans[1].end - r->spans[1].start), "Bob");
  EXPECT_EQ(r->categories, (std::vector<std::string>{"private_person"}));
  // Kept to show below that a second request is answered by the same process.
  const int pid = worker_pid();
  ASSERT_GT(pid, 0);

  auto none = classify(l, "nothing private here");
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->spans.empty());
  EXPECT_EQ(worker_pid(), pid);  // the same process answered
  EXPECT_EQ(classify(l, "   \n").error(), "privacy_model_no_text");
}

TEST_F(WorkerTest, WorkerKilledWhileIdleIsReplacedAndFilesChangedStopIt) {
  const auto l = launch(testing::ipc_executable());
  ASSERT_TRUE(classify(l, "Alice"));
  const int first = worker_pid();
  ::kill(first, SIGKILL);
  // The dead worker must not surface as an error: the request is answered by a new process, as the
  // changed pid shows.
  auto again = classify(l, "call Alice");
  ASSERT_TRUE(again) << again.error();
  EXPECT_NE(worker_pid(), first);

  // A touched model file: not the verified files any more.
  std::filesystem::last_write_time(folder_ + "/tokenizer.json", std::filesystem::file_time_type::clock::now() +
                                                                     std::chrono::seconds(5));
  // `l` still holds the snapshot from before the touch. The contents are the same and the
  // modification time alone differs, which is enough to refuse the request and to stop the running
  // worker.
  EXPECT_EQ(classify(l, "Alice").error(), "privacy_model_not_ready");
  EXPECT_EQ(worker_pid(), 0);
}

TEST_F(WorkerTest, WorkerKilledMidRequestFailsAtOnceAndTheNextRequestIsAnswered) {
  // The script reports ready, takes the request and then stays silent. `exec` turns the shell
  // itself into sleep, so killing the pid leaves no child behind that would hold the output open.
  const std::string slow = stand_in("slow", "echo '{\"type\":\"ready\",\"protocol\":1}'\nread line\nexec sleep 60");
  const auto l = launch(slow);
  std::atomic<bool> done{false};
  // Waits for the worker to appear, or for `done` in case classify returned without one, so the
  // join below cannot hang. The 300 ms that follow leave time for the request to reach the script.
  std::thread killer([&] {
    while (!done && worker_pid() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    if (int pid = worker_pid()) ::kill(pid, SIGKILL);
  });
  const auto started = std::chrono::steady_clock::now();
  auto r = classify(l, "Alice");
  done = true;
  killer.join();
  EXPECT_EQ(r.error(), "privacy_model_unavailable");
  // The script sleeps for 60 seconds, so an answer within 30 must come from noticing the death and
  // not from waiting for the sleep to end.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(30));
  // A launch with another executable right after the failure must work: the killed worker leaves
  // nothing behind that blocks the next one.
  auto real = classify(launch(testing::ipc_executable()), "Alice");
  EXPECT_TRUE(real) << real.error();
}

// A request called off, by its flag or by the worker stopped under it, is told apart from a
// failure by its kind; the code stays the one the window shows.
TEST_F(WorkerTest, ACalledOffRequestCarriesTheCancelledKind) {
  const std::string slow = stand_in("slow", "echo '{\"type\":\"ready\",\"protocol\":1}'\nread line\nexec sleep 60");
  const auto l = launch(slow);
  // The flag is set before the call, so this covers a request that was cancelled before it began.
  auto flag = std::make_shared<std::atomic<bool>>(true);
  auto flagged = worker_classify(l, "Alice", worker_generation(), flag, {});
  ASSERT_FALSE(flagged);
  EXPECT_EQ(flagged.error().kind, ClassifyFailure::Kind::kCancelled);
  EXPECT_EQ(flagged.error().code, "privacy_model_cancelled");

  std::atomic<bool> done{false};
  // Here no flag is passed; the worker is stopped from another thread while the request waits.
  // That must count as cancelled, whereas a worker killed from outside gives
  // "privacy_model_unavailable".
  std::thread stopper([&] {
    while (!done && worker_pid() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    worker_stop_global();
  });
  auto stopped = worker_classify(l, "Alice", worker_generation(), nullptr, {});
  done = true;
  stopper.join();
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error().kind, ClassifyFailure::Kind::kCancelled);
  EXPECT_EQ(stopped.error().code, "privacy_model_cancelled");

  // The contrast to the two cases above: a worker that does not report ready runs into the time
  // limit, and that is an ordinary failure, not a cancelled request.
  set_worker_timeouts({std::chrono::milliseconds(1500), std::chrono::milliseconds(1500)});
  auto late = worker_classify(launch(stand_in("mute", "exec sleep 60")), "Alice", worker_generation(), nullptr, {});
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().kind, ClassifyFailure::Kind::kOther);
  EXPECT_EQ(late.error().code, "privacy_model_timeout");
}

TEST_F(WorkerTest, HangingWorkersHitTheTimeOuts) {
  set_worker_timeouts({std::chrono::milliseconds(1500), std::chrono::milliseconds(1500)});
  // "mute" sends nothing, so the wait for the first message runs out; "stuck" below reports ready,
  // so there it is the wait for the reply. After either, worker_pid() is 0: a hanging worker is
  // not kept for the next request.
  EXPECT_EQ(classify(launch(stand_in("mute", "exec sleep 60")), "Alice").error(), "privacy_model_timeout");
  EXPECT_EQ(worker_pid(), 0);
  const std::string stuck = stand_in("stuck", "echo '{\"type\":\"ready\",\"protocol\":1}'\nexec sleep 60");
  EXPECT_EQ(classify(launch(stuck), "Alice").error(), "privacy_model_timeout");
  EXPECT_EQ(worker_pid(), 0);
}

TEST_F(WorkerTest, FirstMessagesAndRepliesAreCheckedStrictly) {
  struct Case {
    const char* script;
    const char* code;
  };
  // A start-up error is taken over only with a null id; the same error with id 4 is an invalid
  // response, as is an extra member or another protocol number. Leaving without a word counts as
  // unavailable. In replies, the id must match the request and the error must be a known code,
  // which "boom" is not.
  const Case cases[] = {
      {R"(echo '{"type":"ready","protocol":2}')", "privacy_model_invalid_response"},
      {R"(echo '{"type":"error","id":null,"error":"privacy_model_load_failed"}')", "privacy_model_load_failed"},
      {R"(echo '{"type":"error","id":4,"error":"privacy_model_load_failed"}')", "privacy_model_invalid_response"},
      {R"(echo '{"type":"ready","protocol":1,"extra":0}')", "privacy_model_invalid_response"},
      {R"(exit 0)", "privacy_model_unavailable"},
      // A reply for another request, and one whose span cuts a character.
      {"echo '{\"type\":\"ready\",\"protocol\":1}'\nread l\necho '{\"type\":\"result\",\"id\":9,\"categories\":[],\"spans\":[]}'",
       "privacy_model_invalid_response"},
      {"echo '{\"protocol\":1,\"type\":\"ready\"}'\nread l\necho '{\"id\":1,\"type\":\"result\",\"categories\":[\"url\"],"
       "\"spans\":[{\"start\":0,\"end\":1,\"category\":\"url\"}]}'",
       "privacy_model_invalid_response"},
      {"echo '{\"type\":\"ready\",\"protocol\":1}'\nread l\necho '{\"type\":\"error\",\"id\":1,\"error\":\"boom\"}'",
       "privacy_model_invalid_response"},
  };
  int n = 0;
  for (const auto& c : cases) {
    // Each case gets its own script file and so its own worker. The text starts with "é", which
    // fills bytes 0 and 1, so the span from 0 to 1 in one of the replies ends inside it.
    auto r = classify(launch(stand_in("w" + std::to_string(n++), c.script)), "é Alice");
    ASSERT_FALSE(r) << c.script;
    EXPECT_EQ(r.error(), c.code) << c.script;
  }
  // Members in another order and a CR LF ending are fine.
  auto ok = classify(launch(stand_in("crlf", "printf '{\"protocol\":1,\"type\":\"ready\"}\\r\\n'\nread l\n"
                                             "printf '{\"spans\":[],\"id\":1,\"categories\":[],\"type\":\"result\"}\\r\\n'")),
                     "Alice");
  // The reply carries id 1 although other requests went before it in this test, so the first
  // request to a new worker is expected to have the number 1.
  EXPECT_TRUE(ok) << ok.error();
}

TEST_F(WorkerTest, WorkerLinesOnTheWire) {
  // The worker itself, fed lines directly: ready, answers, and the end without a reply.
  const std::string in = dir_ / "in.txt", out = dir_ / "out.txt";
  // The first id is the largest unsigned 64-bit number and must come back digit for digit, not
  // rounded through a double. A request may also be an array of id and text, and a line may end in
  // CR LF. The id 1.0 is not an integer: the worker ends there without a reply, so request 5 stays
  // unanswered.
  testing::write_all_to(in, "{\"text\":\" Alice\",\"id\":18446744073709551615}\n[7,\"abc\"]\n{\"id\":3,\"text\":\"  \"}\r\n"
                            "{\"id\":1.0,\"text\":\"x\"}\n{\"id\":5,\"text\":\"never\"}\n");
  const std::string cmd = testing::ipc_executable() + " " + std::string(kWorkerSwitch) + " " + folder_ +
                          "/model_int8.onnx " + testing::runtime_library() + " < " + in + " > " + out;
  // The exit status is 0 even though the input ended on a line the worker refused.
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  // The whole output is compared, so the order of members and the absence of spaces are part of
  // the check. In " Alice" the name covers bytes 1 to 6, without the leading space.
  EXPECT_EQ(testing::read_all(out),
            "{\"type\":\"ready\",\"protocol\":1}\n"
            "{\"type\":\"result\",\"id\":18446744073709551615,\"categories\":[\"private_person\"],"
            "\"spans\":[{\"start\":1,\"end\":6,\"category\":\"private_person\"}]}\n"
            "{\"type\":\"result\",\"id\":7,\"categories\":[],\"spans\":[]}\n"
            "{\"type\":\"error\",\"id\":3,\"error\":\"privacy_model_no_text\"}\n");
  // A wrong model name or a changed file: the one start-up error line.
  const std::string bad = testing::ipc_executable() + " " + std::string(kWorkerSwitch) + " " + folder_ +
                          "/Model_int8.onnx " + testing::runtime_library() + " < /dev/null > " + out;
  // The file name differs by its capital M alone. Failing to load also exits with 0, so the error
  // line is what tells the client about it.
  ASSERT_EQ(std::system(bad.c_str()), 0);
  EXPECT_EQ(testing::read_all(out), "{\"type\":\"error\",\"id\":null,\"error\":\"privacy_model_load_failed\"}\n");
}

}  // namespace
}  // namespace tessmark::morvanta_guard
