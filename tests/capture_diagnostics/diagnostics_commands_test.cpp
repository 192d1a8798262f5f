// The diagnostics commands through the headless harness, as the front end calls them.
#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "testing/ipc_session.h"
#include "capture_diagnostics/journal_test_util.h"
#include "testing/ipc_replies.h"
#include "testing/temp_dir.h"

namespace tessmark::capture_diagnostics {
namespace {

using namespace test;
using testing::IpcSession;
namespace fs = std::filesystem;

using testing::ok;
// Each test starts the harness on its own home directory, sends it commands as JSON and checks
// both the replies and the files left on disk. A reply carries either an `ok` or an `err` value;
// `ok` and `err` take it out, and a reply without `err` fails the expectation and yields null, so
// the test goes on. State builds up inside a test: snapshot ids, session keys and revisions from
// earlier replies feed later calls, so the steps cannot be reordered freely. Refusals come in two
// shapes, a plain text or an object with a code and a retryable flag.
Json err(const Json& reply) {
  EXPECT_TRUE(reply.contains("err")) << reply.dump();
  return reply.contains("err") ? reply["err"] : Json();
}
// Replies are compared with this object as a whole, so an error that also carries `osErrorCode`
// does not match it.
Json code(std::string_view c, bool retryable) { return Json{{"code", c}, {"retryable", retryable}}; }

// `extra` is merged last, so it can add fields and can also replace `captureId` or `stage`. The
// result is wrapped in `event` because that is the argument name the command decodes.
Json capture_event(std::string capture_id, std::string stage, Json extra = Json::object()) {
  Json e = {{"captureId", capture_id}, {"stage", stage}};
  for (auto& [k, v] : extra.items()) e[k] = v;
  return Json{{"event", e}};
}

// gtest builds a new fixture for each test, so no journal or setting carries over. The session is
// a local of the test body and therefore ends before `home` is destroyed.
class DiagnosticsCommands : public ::testing::Test {
 protected:
  testing::TempDir home;
  // The capture journal lives under HOME itself, while the application error journal lives under
  // the state directory.
  std::string logs() const { return home / ".pix_hub/logs"; }
};

// Follows one journal from recording to clearing. The counts further down rest on the four events
// written at the start: three lifecycle events and one that belongs to no known session.
TEST_F(DiagnosticsCommands, CaptureJournalFromEventsToSnapshotPagesAndExport) {
  IpcSession ipc(home.path());
  EXPECT_EQ(ok(ipc.call("log_capture_event", capture_event("", "shortcut_pressed"))), (Json{{"written", false}}))
      << "recording is off by default";
  ASSERT_EQ(ok(ipc.call("set_capture_diagnostics_enabled", {{"enabled", true}})), Json(nullptr));
  // These three events are the ones counted as lifecycle events below, and they form a single
  // session in the listing.
  for (int i = 0; i < 3; ++i)
    EXPECT_EQ(ok(ipc.call("log_capture_event", capture_event("", "listener_ready", {{"elapsedMs", i}}))),
              (Json{{"written", true}}));
  // An unknown field and an unknown outcome value do not cause a refusal: the event is still
  // written and is the fourth one counted below.
  EXPECT_EQ(ok(ipc.call("log_capture_event", capture_event("cap-1-2-3", "copy_failed", {{"future", 1}, {"outcome", "weird"}}))),
            (Json{{"written", true}}));
  EXPECT_EQ(ok(ipc.call("log_capture_event", capture_event("cap-1-2-3", "final_outcome"))), (Json{{"written", false}}))
      << "a final outcome needs a renderer id";
  // 4294967296 is 2^32, one more than an unsigned 32-bit integer can hold. The decoder refuses it,
  // so the error is a text and no event reaches the journal.
  EXPECT_TRUE(err(ipc.call("log_capture_event", capture_event("", "x", {{"queueDepth", 4294967296ull}})))
                  .get<std::string>()
                  .starts_with("invalid args `event` for command `log_capture_event`"));
  auto status = ok(ipc.call("get_capture_diagnostics_status"));
  EXPECT_EQ(status["available"], true);
  EXPECT_EQ(status["recordingEnabled"], true);
  EXPECT_EQ(status["writerState"], "ready");
  // The keys are gathered in iteration order and the expected list is not alphabetical, so this
  // pins the order of the fields as well as their names. An extra or missing field fails too.
  EXPECT_EQ(std::vector<std::string>({"available", "recordingEnabled", "revision", "currentRunId", "captureInProgress",
                                      "queueDepth", "writerFailureCount", "writerState"}),
            [&] {
              std::vector<std::string> keys;
              for (auto& [k, v] : status.items()) keys.push_back(k);
              return keys;
            }());
  // Kept for the check after clearing that this run's file is gone.
  const std::string log_path = ok(ipc.call("get_capture_log_path")).get<std::string>();
  EXPECT_TRUE(log_path.starts_with(logs() + "/screenshot-capture-"));

  auto overview = ok(ipc.call("get_capture_diagnostics_overview"));
  // 3 lifecycle + 1 unattributed = 4. The event sent while recording was off, the final outcome
  // and the one with the oversized number add nothing.
  EXPECT_EQ(overview["eventCount"], 4);
  EXPECT_EQ(overview["lifecycleEventCount"], 3);
  EXPECT_EQ(overview["unattributedEventCount"], 1);
  EXPECT_EQ(overview["captureSessionCount"], 1);
  // 5 * 1024 * 1024, that is 5 MiB.
  EXPECT_EQ(overview["maxFileBytes"], 5242880);
  EXPECT_EQ(overview["logDirectory"], logs());
  const std::string snapshot_id = overview["snapshotId"];
  // This is the first snapshot of the session; its id is reused below for as long as the journal
  // does not change.
  EXPECT_TRUE(snapshot_id.ends_with("-1"));
  EXPECT_EQ(ok(ipc.call("get_capture_diagnostics_overview"))["snapshotId"], snapshot_id) << "unchanged journal: reused";

  // A limit of 100 is accepted here, while 101 is refused further down.
  auto page = ok(ipc.call("list_capture_diagnostic_sessions",
                          {{"request", {{"snapshotId", snapshot_id}, {"offset", 0}, {"limit", 100}, {"filter", "all"}, {"runScope", "current"}}}}));
  // Sessions are counted, not events: the three lifecycle events make one entry and the capture
  // event makes the other.
  ASSERT_EQ(page["total"], 2);
  Json lifecycle, unknown;
  // The conditional picks which variable to assign, so the test does not depend on the order of
  // the items. If one kind were missing, its variable would stay null and the checks below would
  // fail.
  for (const auto& item : page["items"]) (item["isLifecycle"] == true ? lifecycle : unknown) = item;
  EXPECT_EQ(lifecycle["status"], "lifecycle");
  EXPECT_EQ(lifecycle["eventCount"], 3);
  EXPECT_EQ(unknown["status"], "unknown");
  // The session is listed under this fixed id and not under the `cap-1-2-3` that was sent.
  EXPECT_EQ(unknown["captureId"], "unknown-session");
  // A request may also be an array that gives the fields by position: snapshot id, offset, limit,
  // filter, run scope. The attention filter keeps one of the two sessions.
  auto attention = ok(ipc.call("list_capture_diagnostic_sessions",
                               {{"request", Json::array({snapshot_id, 0, 1, "attention", "all"})}}));
  EXPECT_EQ(attention["total"], 1);
  EXPECT_EQ(err(ipc.call("list_capture_diagnostic_sessions",
                         {{"request", {{"snapshotId", snapshot_id}, {"offset", 0}, {"limit", 101}, {"filter", "all"}, {"runScope", "all"}}}})),
            code("invalid_request", false));

  // The key comes from the listing and identifies the session in the timeline and export requests.
  const std::string key = lifecycle["sessionKey"];
  auto timeline = ok(ipc.call("get_capture_diagnostic_timeline",
                              {{"request", {{"snapshotId", snapshot_id}, {"sessionKey", key}, {"offset", 0}, {"limit", 2}}}}));
  // `total` is the length of the whole timeline; `limit` cuts only the items, here to two of
  // three.
  EXPECT_EQ(timeline["total"], 3);
  ASSERT_EQ(timeline["items"].size(), 2u);
  // The newest event comes first.
  EXPECT_GT(timeline["items"][0]["eventSequence"].get<int>(), timeline["items"][1]["eventSequence"].get<int>());
  // An offset beyond the three events is no error: the page is empty and repeats the offset asked
  // for. A limit of 200 is accepted here, unlike in the session listing.
  auto past_end = ok(ipc.call("get_capture_diagnostic_timeline",
                              {{"request", Json::array({snapshot_id, key, 5, 200})}}));
  EXPECT_EQ(past_end["items"], Json::array());
  EXPECT_EQ(past_end["offset"], 5);
  // In turn: a negative offset, a fractional limit, a missing `sessionKey` and an unknown field.
  // These fail while the request is decoded, so the error is a text that names the argument and
  // the command.
  for (const Json& bad : {Json{{"snapshotId", snapshot_id}, {"sessionKey", key}, {"offset", -1}, {"limit", 2}},
                          Json{{"snapshotId", snapshot_id}, {"sessionKey", key}, {"offset", 0}, {"limit", 2.5}},
                          Json{{"snapshotId", snapshot_id}, {"offset", 0}, {"limit", 2}},
                          Json{{"snapshotId", snapshot_id}, {"sessionKey", key}, {"offset", 0}, {"limit", 2}, {"x", 1}}}) {
    auto e = err(ipc.call("get_capture_diagnostic_timeline", {{"request", bad}}));
    EXPECT_TRUE(e.is_string() && e.get<std::string>().starts_with("invalid args `request` for command `get_capture_diagnostic_timeline`: "))
        << e;
  }
  // A limit of 0 has the right type and passes the decoder. The command itself then refuses it,
  // hence the code object instead of a text.
  EXPECT_EQ(err(ipc.call("get_capture_diagnostic_timeline", {{"request", Json::array({snapshot_id, key, 0, 0})}})),
            code("invalid_request", false));
  // An id of 97 characters is an invalid request and is not reported as an expired snapshot.
  EXPECT_EQ(err(ipc.call("get_capture_diagnostic_timeline", {{"request", Json::array({std::string(97, 'a'), key, 0, 1})}})),
            code("invalid_request", false));
  // An expired snapshot is marked retryable, unlike an invalid request, because a new overview
  // hands out a usable id.
  EXPECT_EQ(err(ipc.call("get_capture_diagnostic_timeline", {{"request", Json::array({"", key, 0, 1})}})),
            code("snapshot_expired", true));

  // Export: the whole file or nothing.
  fs::create_directories(home / "out");
  // The upper-case extension is accepted, so the `.jsonl` check ignores case.
  auto summary = ok(ipc.call("export_capture_diagnostics",
                             {{"request", {{"snapshotId", snapshot_id}, {"destinationPath", home / "out/all.JSONL"}}}}));
  EXPECT_EQ(summary["eventCount"], 4);
  EXPECT_EQ(summary["byteLength"], fs::file_size(home / "out/all.JSONL"));
  EXPECT_EQ(lines_of(slurp(home / "out/all.JSONL")).size(), 4u);
  // The optional third value is a session key. It narrows the export to the three lifecycle
  // events.
  auto one = ok(ipc.call("export_capture_diagnostics",
                         {{"request", Json::array({snapshot_id, home / "out/one.jsonl", key})}}));
  EXPECT_EQ(one["eventCount"], 3);
  // A directory with an acceptable name, used below as a destination that passes the path checks
  // and fails on writing.
  fs::create_directories(home / "out/dir.jsonl");
  // Refused before anything is written: a relative path, another extension, a `..` component even
  // where it leads back to the same folder, a name that is nothing but the extension, and the
  // journal's own directory.
  const std::pair<std::string, Json> refused[] = {
      {"relative.jsonl", code("invalid_request", false)},
      {home / "out/x.json", code("invalid_request", false)},
      {home / "out/../out/x.jsonl", code("invalid_request", false)},
      {home / "out/.jsonl", code("invalid_request", false)},
      {logs() + "/x.jsonl", code("invalid_request", false)},
      {logs() + "/sub/../x.jsonl", code("invalid_request", false)},
  };
  for (const auto& [path, expected] : refused)
    EXPECT_EQ(err(ipc.call("export_capture_diagnostics", {{"request", {{"snapshotId", snapshot_id}, {"destinationPath", path}}}})),
              expected)
        << path;
  // A NUL would end the path early at the system call ("a" would be written): refused first.
  EXPECT_EQ(err(ipc.call("export_capture_diagnostics",
                         {{"request", {{"snapshotId", snapshot_id},
                                       {"destinationPath", home / "out/a" + std::string(1, '\0') + "b.jsonl"}}}})),
            code("export_failed", false));
  // Missing parent directories are not created. The system's error number is passed on, and the
  // whole object is compared so that the extra field is checked too.
  auto missing_dir = err(ipc.call("export_capture_diagnostics",
                                  {{"request", {{"snapshotId", snapshot_id}, {"destinationPath", home / "nowhere/x.jsonl"}}}}));
  EXPECT_EQ(missing_dir, (Json{{"code", "export_failed"}, {"retryable", false}, {"osErrorCode", ENOENT}}));
  // Only the code is compared, which leaves the error number open.
  auto onto_dir = err(ipc.call("export_capture_diagnostics",
                               {{"request", {{"snapshotId", snapshot_id}, {"destinationPath", home / "out/dir.jsonl"}}}}));
  EXPECT_EQ(onto_dir["code"], "export_failed");
  // The list also shows that no file `a` came from the path with the NUL and that none of the
  // refused destinations in this folder was created.
  EXPECT_EQ(names_in(home / "out"), (std::vector<std::string>{"all.JSONL", "dir.jsonl", "one.jsonl"}))
      << "a failed export leaves no temporary file";
  // A session key that is not in the snapshot is an error and does not produce an empty file.
  EXPECT_EQ(err(ipc.call("export_capture_diagnostics",
                         {{"request", {{"snapshotId", snapshot_id}, {"destinationPath", home / "out/a.jsonl"}, {"sessionKey", "session-9-9"}}}})),
            code("invalid_request", false));
  // `runScope` belongs to the listing request. The decoder refuses it first, so the destination is
  // not acted on.
  EXPECT_TRUE(err(ipc.call("export_capture_diagnostics",
                           {{"request", {{"snapshotId", snapshot_id}, {"destinationPath", "/a.jsonl"}, {"runScope", "all"}}}}))
                  .get<std::string>()
                  .find("unknown field `runScope`") != std::string::npos);

  // Clearing refuses every snapshot taken before it.
  auto cleared = ok(ipc.call("clear_capture_diagnostics"));
  // All four events were in the one file of this run.
  EXPECT_EQ(cleared["removedFileCount"], 1);
  // The full export serves as the yardstick: it has as many bytes as the journal file that was
  // removed.
  EXPECT_EQ(cleared["removedBytes"], fs::file_size(home / "out/all.JSONL"));
  EXPECT_FALSE(fs::exists(log_path));
  EXPECT_EQ(err(ipc.call("get_capture_diagnostic_timeline", {{"request", Json::array({snapshot_id, key, 0, 1})}})),
            code("snapshot_expired", true));
  // The id is refused before the destination is created, as the next check shows.
  EXPECT_EQ(err(ipc.call("export_capture_diagnostics", {{"request", Json::array({snapshot_id, home / "out/late.jsonl"})}})),
            code("snapshot_expired", true));
  EXPECT_FALSE(fs::exists(home / "out/late.jsonl"));
  // Clearing an already empty journal still raises the revision by one, so the revision counts
  // clearings and not just removed files.
  auto again = ok(ipc.call("clear_capture_diagnostics"));
  EXPECT_EQ(again["removedFileCount"], 0);
  EXPECT_EQ(again["revision"], cleared["revision"].get<std::uint64_t>() + 1);
  auto fresh = ok(ipc.call("get_capture_diagnostics_overview"));
  EXPECT_NE(fresh["snapshotId"], snapshot_id);
  EXPECT_EQ(fresh["eventCount"], 0);
  // With no events the field is left out altogether, not sent as null.
  EXPECT_FALSE(fresh.contains("oldestEventAtMs"));
  EXPECT_EQ(ipc.finish(), 0);
}

// Plants damaged, oversized and linked files in the journal directory while the harness is
// running. Each one must end in a count or an error code, and the harness must still exit with 0.
TEST_F(DiagnosticsCommands, DamagedJournalFilesAreCountedOrRefusedNeverACrash) {
  IpcSession ipc(home.path());
  ASSERT_EQ(ok(ipc.call("set_capture_diagnostics_enabled", {{"enabled", true}})), Json(nullptr));
  ok(ipc.call("log_capture_event", capture_event("", "listener_ready")));
  ok(ipc.call("get_capture_diagnostics_overview"));  // the writer has written the line (same queue)
  // Binary garbage, an unterminated tail, CR-only and over-long lines, another schema.
  std::string garbage = std::string("\x00\x01\xFF\xFE{]\n", 7) + "\r\n" + "\n" + std::string(16'385, 'a') + "\n" +
                        R"({"schemaVersion":2})" + "\n" + "tail";
  // This name differs from the run's own file, which starts with `screenshot-capture-`, so
  // planting it does not disturb the writer.
  spit(logs() + "/screenshot-capture.jsonl", garbage);
  ok(ipc.call("log_capture_event", capture_event("", "listener_ready")));  // a new revision: no reuse
  auto overview = ok(ipc.call("get_capture_diagnostics_overview"));
  // The two events logged by this test; the planted lines add none.
  EXPECT_EQ(overview["eventCount"], 2);
  // Six lines were planted. The one with schema version 2 goes to its own counter, and four of the
  // other five count as malformed. The long line has 16,385 bytes, one more than 16 KiB.
  EXPECT_EQ(overview["malformedLineCount"], 4);
  EXPECT_EQ(overview["unsupportedSchemaCount"], 1);
  // A 50 MB line: the journal is too large to read into a snapshot.
  {
    // The stream lives in its own block so that it is flushed and closed before the harness reads
    // the file.
    std::ofstream out(logs() + "/screenshot-capture.jsonl", std::ios::binary | std::ios::trunc);
    std::string chunk(1 << 20, 'x');
    // 50 * 1,048,576 = 52,428,800 bytes without a line break.
    for (int i = 0; i < 50; ++i) out << chunk;
    out << "\n";
  }
  // A new event changes the revision; otherwise the earlier snapshot could be reused and the large
  // file would go unread.
  ok(ipc.call("log_capture_event", capture_event("", "listener_ready")));
  EXPECT_EQ(err(ipc.call("get_capture_diagnostics_overview")), code("malformed_data", false));
  // The failed read also shows in the status, although status calls themselves keep answering.
  EXPECT_EQ(ok(ipc.call("get_capture_diagnostics_status"))["writerState"], "degraded");
  // A journal file replaced by a link to a file elsewhere.
  fs::remove(logs() + "/screenshot-capture.jsonl");
  // The content is compared again later to show that neither clearing nor the writer reached
  // through a link.
  spit(home / "elsewhere.txt", "not a journal\n");
  fs::create_symlink(home / "elsewhere.txt", logs() + "/screenshot-capture.jsonl");
  // The link is refused and not followed: its target would otherwise have been counted as a
  // malformed line.
  EXPECT_EQ(err(ipc.call("get_capture_diagnostics_overview")), code("io_failed", false));
  auto cleared = ok(ipc.call("clear_capture_diagnostics"));
  EXPECT_EQ(slurp(home / "elsewhere.txt"), "not a journal\n");
  // `symlink_status` looks at the link itself, so a link left dangling would be noticed too.
  EXPECT_FALSE(fs::exists(fs::symlink_status(logs() + "/screenshot-capture.jsonl")));
  // The run file replaced by a link: the writer never writes through it.
  ok(ipc.call("log_capture_event", capture_event("", "listener_ready")));
  // The overview waits for the queued line, so the run file exists again after the clearing and
  // can be swapped for a link.
  ok(ipc.call("get_capture_diagnostics_overview"));
  const std::string run = ok(ipc.call("get_capture_log_path"));
  ASSERT_TRUE(fs::exists(run));
  fs::remove(run);
  fs::create_symlink(home / "elsewhere.txt", run);
  ok(ipc.call("log_capture_event", capture_event("", "listener_ready")));
  ok(ipc.call("get_capture_diagnostics_status"));
  EXPECT_EQ(slurp(home / "elsewhere.txt"), "not a journal\n");
  EXPECT_EQ(ipc.finish(), 0);
}

// Checks the replies for renderers that hold no captures, and the limits on the ids they may send.
TEST_F(DiagnosticsCommands, RendererLeasesAndSessionCompletion) {
  IpcSession ipc(home.path());
  EXPECT_EQ(err(ipc.call("register_capture_diagnostics_renderer", {{"rendererInstanceId", ""}, {"captureIds", Json::array()}})),
            code("invalid_request", false));
  Json many = Json::array();
  // The ids are well formed, so the refusal of these 513 entries is due to their number.
  for (int i = 0; i < 513; ++i) many.push_back("cap-1-1-" + std::to_string(i));
  EXPECT_EQ(err(ipc.call("register_capture_diagnostics_renderer", {{"rendererInstanceId", "r1"}, {"captureIds", many}})),
            code("invalid_request", false));
  // An underscore in place of the hyphens makes the id ill formed, and the whole registration is
  // refused.
  EXPECT_EQ(err(ipc.call("register_capture_diagnostics_renderer", {{"rendererInstanceId", "r1"}, {"captureIds", {"cap_1"}}})),
            code("invalid_request", false));
  EXPECT_EQ(ok(ipc.call("register_capture_diagnostics_renderer", {{"rendererInstanceId", "r1"}, {"captureIds", Json::array()}})),
            (Json{{"releasedCaptureCount", 0}}));
  // Renewing for a renderer that never registered is no error. The reply says so with
  // `rendererRegistered`, which lets the caller register again; repeated ids are accepted as well.
  EXPECT_EQ(ok(ipc.call("renew_capture_diagnostics_leases", {{"rendererInstanceId", "r2"}, {"captureIds", {"cap-1-1-1", "cap-1-1-1"}}})),
            (Json{{"renewedCaptureCount", 0}, {"rendererRegistered", false}}));
  // The count is 0 here too, so the flag is what tells a registered renderer without captures from
  // an unknown one.
  EXPECT_EQ(ok(ipc.call("renew_capture_diagnostics_leases", {{"rendererInstanceId", "r1"}, {"captureIds", Json::array()}})),
            (Json{{"renewedCaptureCount", 0}, {"rendererRegistered", true}}));
  // An ill-formed id and a well-formed id that the renderer does not hold get different messages.
  EXPECT_EQ(err(ipc.call("complete_capture_session", {{"captureId", "cap_x"}, {"rendererInstanceId", "r1"}})),
            "capture session completion was rejected");
  EXPECT_EQ(err(ipc.call("complete_capture_session", {{"captureId", "cap-1-1-1"}, {"rendererInstanceId", "r1"}})),
            "capture session is no longer owned by this window");
  EXPECT_EQ(ipc.finish(), 0);
}

// Covers the application error journal, which has its own files, switch and clearing but shares
// the retention setting with the capture journal.
TEST_F(DiagnosticsCommands, ApplicationErrorJournalCommands) {
  IpcSession ipc(home.path());
  // IpcSession points XDG_STATE_HOME at `home/state`, and this journal is kept below it.
  const std::string app_logs = home / "state/com.pix-hub.desktop/logs";
  // Returns the raw reply, so the caller can expect either `ok` or `err`. The `ok` value tells
  // whether the event was recorded.
  auto report = [&](Json event) { return ipc.call("record_app_diagnostic", {{"event", event}}); };
  EXPECT_EQ(ok(report({{"operation", "frontend_error"}, {"errorKind", "type_error"}})), true);
  EXPECT_EQ(ok(report({{"operation", "frontend_error"}, {"errorKind", "type_error"}})), false) << "a repeat within 30 s";
  // A cancelled operation is a valid report that is not recorded.
  EXPECT_EQ(ok(report({{"operation", "pdf_open"}, {"errorKind", "cancelled"}, {"clientDroppedEvents", 4}})), false);
  // 65535 is the largest unsigned 16-bit value, and 65536 is refused below. A null duration is
  // accepted.
  EXPECT_EQ(ok(report({{"operation", "pdf_open"}, {"errorKind", "http"}, {"httpStatus", 65535}, {"durationMs", nullptr}})), true);
  // In turn: an unknown field, an operation in the wrong spelling, a status above 16 bits and a
  // missing operation.
  for (const Json& bad : {Json{{"operation", "frontend_error"}, {"errorKind", "type_error"}, {"message", "x"}},
                          Json{{"operation", "FrontendError"}, {"errorKind", "type_error"}},
                          Json{{"operation", "pdf_open"}, {"errorKind", "http"}, {"httpStatus", 65536}},
                          Json{{"errorKind", "http"}}}) {
    auto e = err(report(bad));
    EXPECT_TRUE(e.get<std::string>().starts_with("invalid args `event` for command `record_app_diagnostic`: ")) << e;
  }
  // A limit of 0 still returns one event, whereas the capture timeline refuses it. `totalEvents`
  // is not affected by the limit.
  auto events = ok(ipc.call("get_app_diagnostics_events", {{"limit", 0}}));
  EXPECT_EQ(events["totalEvents"], 2);
  ASSERT_EQ(events["events"].size(), 1u);
  EXPECT_EQ(events["events"][0]["operation"], "pdf_open") << "newest first";
  // Two reports were turned down above, yet just one counts as suppressed.
  EXPECT_EQ(events["status"]["suppressedEvents"], 1);
  // 2 * 1024 * 1024, that is 2 MiB.
  EXPECT_EQ(events["status"]["maxBytes"], 2097152);
  auto status = ok(ipc.call("get_app_diagnostics_status"));
  EXPECT_EQ(status["writerReady"], true);
  // A damaged journal file is counted, not fatal.
  spit(app_logs + "/application-errors.jsonl", std::string("\x00\xFF garbage\n{\"schemaVersion\":1}\n", 30));
  // The given length of 30 keeps the leading NUL: 11 bytes for the first line and 19 for the
  // second, which is left without its newline. The second is valid JSON but has none of the event
  // fields, so both count as malformed.
  EXPECT_EQ(ok(ipc.call("get_app_diagnostics_events"))["malformedLines"], 2);
  fs::create_directories(home / "out");
  // The reply is the number of exported events. The two malformed lines are left out of the file.
  EXPECT_EQ(ok(ipc.call("export_app_diagnostics", {{"destinationPath", home / "out/app.JSONL"}})), 2);
  EXPECT_EQ(lines_of(slurp(home / "out/app.JSONL")).size(), 2u);
  // One error covers every bad destination here, including an existing directory and a path with a
  // NUL, which the capture export reports as `export_failed`.
  for (const std::string& bad : {std::string("rel.jsonl"), home / "out/app.txt", home / "out/.jsonl", home / "out/../x.jsonl",
                                 app_logs + "/x.jsonl", home.path(), home / "out/c" + std::string(1, '\0') + "d.jsonl"})
    EXPECT_EQ(err(ipc.call("export_app_diagnostics", {{"destinationPath", bad}})), "app_diagnostics_invalid_destination")
        << bad;
  // `c` is the name the system would see if the path were cut at the NUL.
  EXPECT_FALSE(fs::exists(home / "out/c"));
  ASSERT_EQ(ok(ipc.call("clear_app_diagnostics")), Json(nullptr));
  EXPECT_EQ(ok(ipc.call("get_app_diagnostics_events"))["totalEvents"], 0);
  EXPECT_EQ(ok(report({{"operation", "frontend_error"}, {"errorKind", "type_error"}})), true) << "clearing empties the window";
  ASSERT_EQ(ok(ipc.call("set_app_diagnostics_enabled", {{"enabled", false}})), Json(nullptr));
  // While recording is off, a valid report answers false and is not an error.
  EXPECT_EQ(ok(report({{"operation", "startup"}, {"errorKind", "network"}})), false);
  // Settings: retention days are checked and shared by both journals.
  EXPECT_EQ(err(ipc.call("set_capture_diagnostics_retention_days", {{"days", 0}})), "诊断日志保留天数必须在 1 到 365 天之间");
  // With 0 refused above and 365 accepted below, this fixes both ends of the range.
  EXPECT_EQ(err(ipc.call("set_capture_diagnostics_retention_days", {{"days", 366}})), "诊断日志保留天数必须在 1 到 365 天之间");
  ASSERT_EQ(ok(ipc.call("set_capture_diagnostics_retention_days", {{"days", 365}})), Json(nullptr));
  // Set through the capture command and read through the application one, which shows that the
  // value is shared.
  EXPECT_EQ(ok(ipc.call("get_app_diagnostics_status"))["retentionDays"], 365);
  ASSERT_EQ(ok(ipc.call("set_app_diagnostics_enabled", {{"enabled", true}})), Json(nullptr));
  EXPECT_EQ(ok(report({{"operation", "annotation_save"}, {"errorKind", "disk_full"}})), true);
  // The process must have ended before the files are read, because the last event may still be in
  // the writer's queue until then.
  EXPECT_EQ(ipc.finish(), 0);
  // The writer flushed at exit: the last queued event is in the run file.
  bool found = false;
  // The hyphen in the prefix leaves out the planted `application-errors.jsonl`, so the event is
  // looked for in run files.
  for (const auto& name : names_in(app_logs))
    if (name.starts_with("application-errors-")) found = slurp(app_logs + "/" + name).find("annotation_save") != std::string::npos;
  EXPECT_TRUE(found);
}

// Puts a stand-alone script in place of the file manager launcher and checks the arguments it
// receives.
TEST_F(DiagnosticsCommands, OpeningTheJournalFolderStartsTheFileManagerWithoutAShell) {
  const std::string bin = home / "bin";
  fs::create_directories(bin);
  // The script writes its argument count and first argument to `$HOME/opened`. HOME is the test's
  // home, because IpcSession sets it for the harness and the script inherits it.
  spit(bin + "/xdg-open", "#!/bin/sh\nprintf '%s\\n' \"$#\" \"$1\" > \"$HOME/opened\"\n");
  fs::permissions(bin + "/xdg-open", fs::perms::owner_all);
  // `bin` comes first in PATH, so this script is found before an installed one. The system
  // directories stay for the tools a script may need.
  IpcSession ipc(home.path(), {"PATH=" + bin + ":/usr/bin:/bin"});
  // Removed after the session has started, so it is the command that has to create the folder
  // again.
  fs::remove_all(logs());
  EXPECT_EQ(ok(ipc.call("open_capture_diagnostics_folder")), Json(nullptr));
  EXPECT_TRUE(fs::is_directory(logs())) << "a deleted journal folder is created again";
  // The launcher runs apart from the reply, so its output is polled for up to 500 * 10 ms = 5 s.
  // The text begins with `1` and a newline at positions 0 and 1; searching from position 2 finds
  // the newline after the path, which means the output is complete. A file that does not exist yet
  // reads as empty.
  for (int i = 0; i < 500 && slurp(home / "opened").find('\n', 2) == std::string::npos; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  // Exactly one argument, the unchanged path.
  EXPECT_EQ(slurp(home / "opened"), "1\n" + logs() + "\n");
  fs::remove_all(logs());
  // A regular file under the folder's name makes it impossible to create the directory.
  spit(logs(), "a file in the way");
  auto e = err(ipc.call("open_capture_diagnostics_folder"));
  EXPECT_EQ(e["code"], "io_failed");
  // Retryable, unlike the `io_failed` for a linked journal file.
  EXPECT_EQ(e["retryable"], true);
  EXPECT_TRUE(e.contains("osErrorCode"));
  EXPECT_EQ(ipc.finish(), 0);
}

}  // namespace
}  // namespace tessmark::capture_diagnostics

namespace tessmark::capture_diagnostics {
namespace {

// A key given twice inside a request or event object is refused where the
// decoders say so; the merged value would hide it.
TEST_F(DiagnosticsCommands, KeysGivenTwiceAreRefusedByTheRequestDecoders) {
  // The requests go through `call_raw`, because a Json object holds each key once and could not
  // carry the repetition.
  IpcSession ipc(home.path());
  auto overview = ok(ipc.call("get_capture_diagnostics_overview"));
  // `json_compact` adds the quotes and escapes, so the values can be pasted into the raw JSON
  // texts below.
  const std::string snapshot = json_compact(overview["snapshotId"]);
  const std::string out = json_compact(Json(home / "out.jsonl"));
  struct Case {
    std::string cmd, args, error;
  };
  // The repeated `snapshotId` and `sessionKey` have equal values and are refused all the same; the
  // other cases repeat a field with a different value.
  const Case cases[] = {
      {"export_capture_diagnostics",
       R"({"request":{"snapshotId":)" + snapshot + R"(,"destinationPath":)" + out + R"(,"snapshotId":)" + snapshot + "}}",
       "invalid args `request` for command `export_capture_diagnostics`: duplicate field `snapshotId`"},
      {"list_capture_diagnostic_sessions",
       R"({"request":{"snapshotId":)" + snapshot +
           R"(,"offset":0,"limit":5,"limit":6,"filter":"all","runScope":"all"}})",
       "invalid args `request` for command `list_capture_diagnostic_sessions`: duplicate field `limit`"},
      {"get_capture_diagnostic_timeline",
       R"({"request":{"snapshotId":)" + snapshot + R"(,"sessionKey":"k","sessionKey":"k","offset":0,"limit":1}})",
       "invalid args `request` for command `get_capture_diagnostic_timeline`: duplicate field `sessionKey`"},
      {"log_capture_event", R"({"event":{"captureId":"","stage":"listener_ready","stage":"copy_failed"}})",
       "invalid args `event` for command `log_capture_event`: duplicate field `stage`"},
      {"record_app_diagnostic", R"({"event":{"operation":"pdf_open","errorKind":"http","errorKind":"network"}})",
       "invalid args `event` for command `record_app_diagnostic`: duplicate field `errorKind`"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.cmd);
    EXPECT_EQ(err(ipc.call_raw(c.cmd, c.args)), c.error);
  }
  // The destination was acceptable, so the missing file shows that the export stopped at decoding.
  EXPECT_FALSE(fs::exists(home / "out.jsonl"));
  // Elsewhere the last value still wins, also for a key repeated deeper inside.
  EXPECT_EQ(ok(ipc.call_raw("record_app_diagnostic", R"({"event":{"operation":"pdf_open","errorKind":"network"},)"
                                                     R"("event":{"operation":"pdf_open","errorKind":"http"}})")),
            true);
  // The newest event comes from the second `event` object, whose error kind was `http`; the first
  // object was dropped.
  EXPECT_EQ(ok(ipc.call("get_app_diagnostics_events"))["events"][0]["errorKind"], "http");
}

}  // namespace
}  // namespace tessmark::capture_diagnostics
