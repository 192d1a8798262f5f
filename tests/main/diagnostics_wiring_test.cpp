// The running application's diagnostics seams: OCR failures reach the
// application error journal, and an OCR command holds its capture's session lease.
#include <gtest/gtest.h>

#include <cstdlib>

#include "capture_diagnostics/app_diagnostics.h"
#include "capture_diagnostics/capture_diagnostics.h"
#include "commands/commands.h"
#include "main/application.h"
#include "testing/test_app.h"
#include "support/json.h"
#include "testing/temp_dir.h"

namespace tessmark::main {
namespace {

using namespace capture_diagnostics;

// Starts a whole application inside a temporary home for each test, invokes commands through its
// dispatcher as a client would, and checks the effect on shared diagnostics state. SetUp points
// the environment at that home before starting, and start() hands back a Recorder on which the
// test waits for the command's answer. One test reads the journal after a failed OCR
// initialisation; the other counts session leases while OCR requests hang at a fake server, then
// again after cancelling them.
class DiagnosticsWiring : public ::testing::Test {
 protected:
  // The variables must be set before start_application(), so that start-up already sees the
  // temporary paths. Nothing here creates "no-models", which leaves local OCR without its
  // resources.
  void SetUp() override {
    ::setenv("HOME", home.path().c_str(), 1);
    ::setenv("XDG_DATA_HOME", (home / "data").c_str(), 1);
    ::setenv("XDG_STATE_HOME", (home / "state").c_str(), 1);
    ::setenv("TESSMARK_RESOURCE_DIR", (home / "no-models").c_str(), 1);
    auto started = start_application();
    ASSERT_TRUE(started) << started.error().text;
    application = std::move(*started);
  }
  void TearDown() override {
    // TearDown also runs when the assertion in SetUp failed, and then application is still null.
    if (application) stop_application(*application);
    ::unsetenv("TESSMARK_RESOURCE_DIR");
  }

  std::shared_ptr<testing::Recorder> start(const std::string& name, Json payload) {
    auto rec = std::make_shared<testing::Recorder>();
    commands::Call call;
    call.command = name;
    call.payload = std::move(payload);
    call.resolver = std::make_shared<commands::Resolver>(rec);
    call.app = application->context.get();
    // An unregistered command would never answer, so the error is recorded here and a later wait()
    // on the recorder still gets a reply.
    if (!application->dispatcher.invoke(std::move(call))) rec->err(Json("Command " + name + " not found"));
    return rec;
  }

  // Declared before application so that it is destroyed after it: the directory outlives the
  // program using it.
  testing::TempDir home;
  std::unique_ptr<Application> application;
};

TEST_F(DiagnosticsWiring, AFailedLocalOcrInitialisationIsJournalled) {
  auto& journal = application->context->state<AppDiagnostics>();
  ASSERT_TRUE(journal.directory());
  EXPECT_EQ(*journal.directory(), home / "state/com.pix-hub.desktop/logs");
  Json answer = start("initialize_local_ocr", Json::object())->wait();
  ASSERT_TRUE(answer.contains("err")) << answer.dump();

  auto snap = journal.request_snapshot();
  ASSERT_TRUE(snap) << snap.error();
  // Exactly one event: start-up journals nothing of its own, and the failure is not recorded
  // twice.
  ASSERT_EQ(snap->events.size(), 1u);
  const auto& e = snap->events[0];
  EXPECT_EQ(e.source, AppDiagnosticSource::kBackend);
  EXPECT_EQ(kAppOperationNames[e.operation], "ocr_initialize");
  EXPECT_TRUE(e.duration_ms);
}

TEST_F(DiagnosticsWiring, AnOcrCommandHoldsALeaseOnItsOpenCaptureSession) {
  auto& capture = application->context->state<CaptureDiagnostics>();
  const std::string open = register_handed_off_session(capture);
  const std::string closed = register_handed_off_session(capture);
  // Released before its command starts, so request "c" names a session that can no longer be
  // leased.
  capture_session_release(capture, closed);

  testing::FakeServer server;
  server.server.Get("/api/ps", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(R"({"models":[{"name":"vision"}]})", "application/json");
  });
  std::atomic<int> waiting{0};
  server.server.Post("/api/generate", [&](const httplib::Request&, httplib::Response& res) {
    // Counted before idling, so waiting == 4 means that all four requests have reached the server
    // and none has been answered.
    ++waiting;
    server.idle();
    res.set_content("", "text/plain");
  });
  server.listen();
  auto stream = [&](const std::string& request_id, const std::string& capture_id) {
    return start("stream_ocr", Json{{"requestId", request_id}, {"captureId", capture_id}, {"engine", "ollama"},
                                    {"host", server.url()}, {"model", "vision"}, {"prompt", "read it"},
                                    {"images", Json::array({"QUJD"})}});
  };
  // Two commands on the open session, one on a closed one, one on an unknown one.
  std::vector<std::pair<std::string, std::shared_ptr<testing::Recorder>>> calls;
  calls.emplace_back("a", stream("a", open));
  calls.emplace_back("b", stream("b", open));
  calls.emplace_back("c", stream("c", closed));
  calls.emplace_back("d", stream("d", "cap-unknown"));
  // Polls for at most about 10 s (2000 × 5 ms). Counting leases earlier could miss a command that
  // has not yet taken its own.
  for (int i = 0; i < 2000 && waiting < 4; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_EQ(waiting.load(), 4);
  // Requests "a" and "b" each hold one lease, giving 2. "c" and "d" also reached the server, so a
  // missing session does not stop OCR.
  EXPECT_EQ(capture_session_lease_count(capture, open), 2u);
  EXPECT_EQ(capture_session_lease_count(capture, closed), 0u);
  EXPECT_EQ(capture_session_lease_count(capture, "cap-unknown"), 0u);

  for (auto& [id, rec] : calls) {
    start("cancel_ocr", Json{{"requestId", id}})->wait();
    EXPECT_EQ(rec->wait(std::chrono::seconds(5)), (Json{{"err", "cancelled"}})) << id;
  }
  // Read without polling: a command must have dropped its lease by the time its "cancelled" answer
  // arrives.
  EXPECT_EQ(capture_session_lease_count(capture, open), 0u);
  server.stopping = true;
}

}  // namespace
}  // namespace tessmark::main
