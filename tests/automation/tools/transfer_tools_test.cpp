// The device-transfer tools over an in-process application with a real record store and a
// LAN session set by hand (a member session, so nothing reaches a network): how their
// arguments are read, the request receipts of one LAN session, the editor fills, the
// default recipients, and the send_files batch with its job, its limits and what it records.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "automation/automation.h"
#include "automation/server/server_state.h"
#include "lan_sync/lan_sync.h"
#include "storage/storage.h"
#include "support/json.h"
#include "testing/temp_dir.h"

namespace tessmark {
namespace {

namespace tools = automation;
using namespace std::chrono_literals;

// Drives the tools the way an agent would, but by direct calls on the test's thread. The setters
// below change the session, the grants and the editor's choice between calls, and the events sent
// to the main window pile up in `events`. Batches run their jobs apart from the calls, so state
// shared with them is read and written here under its mutex.
struct Harness {
  testing::TempDir dir;
  std::shared_ptr<storage::StorageState> store;
  std::shared_ptr<lan_sync::LanSyncState> lan = std::make_shared<lan_sync::LanSyncState>();
  std::shared_ptr<tools::server::AutomationServerState> automation;
  tools::AiAccess access;
  std::mutex access_mutex;
  std::vector<std::pair<std::string, Json>> events;
  // Declared last, so it is destroyed first: the event sink and the access source given to it both
  // capture this harness and use the members above.
  std::unique_ptr<app::AppContext> app = std::make_unique<app::AppContext>();

  Harness() {
    store = storage::open_record_store(dir.path() + "/.pix_hub").value();
    std::filesystem::create_directories(dir / "files");
    access.ai_enabled = true;
    access.permissions.transfer = true;
    access.realtime_text_enabled = false;
    // The one allowed folder is a subfolder of the temporary directory. The record store and any
    // file written beside "files" therefore lie outside it, which the path checks need.
    access.allowed_folders = {dir / "files"};
    app->manage(store);
    app->manage(lan);
    // Payloads are copied, since they arrive by reference. Events for other windows are dropped,
    // so the event counts in the tests cover the main window alone.
    app->add_event_sink([this](std::string_view name, const Json& payload, std::string_view window) {
      if (window == "main") events.emplace_back(std::string(name), payload);
    });
    tools::manage_automation(*app);
    // The automation state as the application keeps it (no data directory: no server).
    tools::server::manage_automation_server(*app);
    // Fetched after the automation state has been put under the application's management; asked
    // for earlier, there would be no state to find.
    automation = app->try_state<tools::server::AutomationServerState>();
    tools::set_access_source(*app, [this]() -> std::expected<tools::AiAccess, std::string> {
      // The source is asked again whenever access is needed and hands out a copy made under the
      // lock, so a grant changed in the middle of a test counts from the next reading on.
      std::lock_guard lock(access_mutex);
      return access;
    });
    // The peer list includes the local device, so this session has exactly one other device, "b",
    // the recipient when a call names none.
    session("connected", "me", {{"me", "This PC"}, {"b", "Laptop"}});
  }
  // Replaces the whole session in one locked step. A different `me` is what makes it another LAN
  // session for the receipts and batches; nullopt stands for a session without a local id.
  void session(const std::string& state, std::optional<std::string> me, std::vector<lan_sync::LanPeer> peers) {
    std::lock_guard lock(lan->mutex);
    lan->session.state = state;
    lan->session.local_peer_id = std::move(me);
    lan->session.peers = std::move(peers);
  }
  void grant_transfer(bool on) {
    std::lock_guard lock(access_mutex);
    access.permissions.transfer = on;
  }
  tools::ToolOutcome call(const std::string& tool, const Json& arguments) {
    return tools::execute_automation_tool(*app, tool, arguments);
  }
  std::string file(const std::string& name, const std::string& content = "bytes") {
    const std::string path = dir / ("files/" + name);
    // The stream is a temporary, closed and flushed at the end of this statement, so the content
    // is on disk before the path is returned.
    std::ofstream(path) << content;
    return path;
  }
  std::uint64_t version() {
    std::lock_guard lock(automation->mutex);
    return automation->automation_version;
  }
  // The batch's recorded file errors once its job has ended ({"done", "errors"}); the LAN
  // service these tests run without answers its own lookups with "SYNC_NOT_RUNNING".
  Json settled(const std::string& request_id) {
    std::optional<tools::server::FileOperation> batch;
    // Waits at most 600 × 20 ms, or 12 seconds. A batch that is still running by then is returned
    // with "done" false, so callers check that field or the errors they expect.
    for (int i = 0; i < 600; ++i) {
      {
        // Held just for the lookup and released before the sleep, so the wait does not keep the
        // state locked. The copied batch still shares its flags and its error record with the job
        // through pointers, which is why the copy sees later changes.
        std::lock_guard lock(automation->mutex);
        auto it = automation->file_operations.find(request_id);
        if (it != automation->file_operations.end()) batch = it->second;
      }
      if (batch && batch->done_flag->load()) break;
      std::this_thread::sleep_for(20ms);
    }
    // A request id that was never registered ends here after the full wait, as a string rather
    // than an object.
    if (!batch) return Json("no batch");
    Json errors = Json::object();
    // The errors have their own mutex, apart from the automation state's. Once the done flag is
    // set the record is complete; after a timeout it holds what the job has noted so far.
    std::lock_guard lock(batch->file_errors->mutex);
    for (const auto& [id, text] : batch->file_errors->by_id) errors[id] = text;
    return Json{{"done", batch->done_flag->load()}, {"cancelled", batch->cancel_flag->load()}, {"errors", errors}};
  }
};

// Turns either outcome into one string to compare. The "ok: " prefix keeps a success from passing
// for an expected error, and a mismatch prints the whole answer.
std::string err(const tools::ToolOutcome& outcome) { return outcome ? "ok: " + outcome->dump() : outcome.error().text; }

Json text_call(const std::string& id, const std::string& text) { return Json{{"requestId", id}, {"text", text}}; }

// With the session stopped, a well-formed text call ends at the missing connection, so that
// message proves the record was read. Any other text shows which check stopped it first: empty
// text and an empty path list are refused before the connection is looked at. An empty `deviceIds`
// list is no reading error; it would matter when recipients are chosen.
TEST(TransferTools, ArgumentRecordsAreReadStrictlyByKeyOrInFieldOrder) {
  Harness h;
  h.session("stopped", std::nullopt, {});
  const std::string no_connection = "No active device connection; connect devices in Tessmark first";
  const std::string read_ok = no_connection;  // a record read in full goes on to the recipients
  struct Case {
    const char* tool;
    Json arguments;
    std::string expected;
  };
  const Case cases[] = {
      {"send_text", Json{{"requestId", "r"}, {"text", "hi"}}, read_ok},
      {"send_text", Json{{"requestId", "r"}, {"text", "hi"}, {"target", nullptr}}, read_ok},
      {"send_text", Json::array({"r", "hi", nullptr}), read_ok},
      {"send_text", Json::array({"r", "hi"}), "Invalid arguments: invalid length 2, expected struct TextArgs with 3 elements"},
      {"send_text", Json{{"requestId", "r"}, {"text", "hi"}, {"extra", 1}},
       "Invalid arguments: unknown field `extra`, expected one of `requestId`, `text`, `target`"},
      {"fill_text", Json{{"requestId", 7}, {"text", "hi"}}, "Invalid arguments: invalid type: integer `7`, expected a string"},
      {"fill_text", Json{{"requestId", "r"}}, "Invalid arguments: missing field `text`"},
      {"fill_text", Json("all"), "Invalid arguments: invalid type: string \"all\", expected struct TextArgs"},
      {"send_text", Json{{"requestId", "r"}, {"text", "hi"}, {"target", {{"mode", "all"}, {"deviceIds", Json::array()}}}},
       "Invalid arguments: unknown field `deviceIds`, there are no fields"},
      {"send_text", Json{{"requestId", "r"}, {"text", "hi"}, {"target", {{"mode", "selected"}}}},
       "Invalid arguments: missing field `deviceIds`"},
      {"send_text", Json{{"requestId", "r"}, {"text", "hi"}, {"target", {{"deviceIds", {"b"}}}}},
       "Invalid arguments: missing field `mode`"},
      {"send_text", Json{{"requestId", "r"}, {"text", "hi"}, {"target", {{"mode", "Selected"}, {"deviceIds", {"b"}}}}},
       "Invalid arguments: unknown variant `Selected`, expected `all` or `selected`"},
      {"send_text", Json{{"requestId", "r"}, {"text", "hi"}, {"target", "all"}},
       "Invalid arguments: invalid type: string \"all\", expected internally tagged enum Target"},
      {"send_text", Json{{"requestId", "r"}, {"text", "hi"}, {"target", {{"mode", "selected"}, {"deviceIds", Json::array()}}}},
       read_ok},
      {"send_text", Json{{"requestId", "r"}, {"text", ""}}, "Provide non-empty text up to 4 MiB; AI cannot clear the transfer editor"},
      {"send_files", Json{{"requestId", "r"}, {"paths", "a"}}, "Invalid arguments: invalid type: string \"a\", expected a sequence"},
      {"send_files", Json::array({"r", Json::array(), nullptr}), "Choose 1 to 100 individual files"},
      {"get_transfer", Json::array({"r"}), "Unknown file operation in this application session"},
      {"get_transfer", Json::object(), "Invalid arguments: missing field `requestId`"},
      {"cancel_transfer", Json::array({"r", "s"}), "Invalid arguments: invalid length 2, expected struct TaskArgs with 1 element"},
      {"list_devices", Json::array(), "list_devices takes no arguments"},
  };
  for (const Case& c : cases) EXPECT_EQ(err(h.call(c.tool, c.arguments)), c.expected) << c.tool << " " << c.arguments.dump();
}

// Follows one request id through its first use, a replay, a conflict and a new LAN session, using
// the version counter and the event list to show that replays have no side effects.
TEST(TransferTools, TextFillsTheEditorAndRequestIdsReplayWithinOneLanSession) {
  Harness h;
  // The text limits, counted in UTF-8 bytes of the untrimmed text.
  EXPECT_EQ(err(h.call("fill_text", text_call("w", " \n\u3000"))),
            "Provide non-empty text up to 4 MiB; AI cannot clear the transfer editor");
  // 4 MiB is 4 × 1024 × 1024 = 4,194,304 bytes, so this text is one byte too long and the next one
  // just fits. The whitespace case above is refused although it is not empty, the ideographic
  // space U+3000 included.
  EXPECT_EQ(err(h.call("fill_text", text_call("big", std::string(4'194'305, 'x')))),
            "Provide non-empty text up to 4 MiB; AI cannot clear the transfer editor");
  auto exact = h.call("fill_text", text_call("exact", std::string(4'194'304, 'x')));
  ASSERT_TRUE(exact) << err(exact);

  struct IdCase {
    std::string id, expected;
  };
  // Two checks apply in turn. An empty id, one with a space and one of 65 characters fail the
  // first; 49 characters pass it and fail the second, whose limit is 48.
  const IdCase ids[] = {{"", "SYNC_INVALID_DATA"},
                        {"a b", "SYNC_INVALID_DATA"},
                        {std::string(65, 'a'), "SYNC_INVALID_DATA"},
                        {std::string(49, 'a'), "requestId must be at most 48 ASCII letters, digits or hyphens"}};
  for (const IdCase& c : ids) EXPECT_EQ(err(h.call("fill_text", text_call(c.id, "x"))), c.expected) << c.id;

  // Real-time off: the editor is filled, the LAN is not asked.
  h.events.clear();
  // The 4 MiB fill above has already moved the counter, so the test compares with this value
  // instead of a fixed number.
  const std::uint64_t before = h.version();
  const std::string id(48, 'f');
  auto filled = h.call("fill_text", text_call(id, "hello"));
  ASSERT_TRUE(filled) << err(filled);
  // Compared as dumped text, so the order of the fields is checked along with their values.
  EXPECT_EQ(filled->dump(), R"({"requestId":")" + id +
                                R"(","status":"filled","targets":["b"],"realtimeTextEnabled":false,"error":null,)"
                                R"("message":"Text is in the editor and has not been sent"})");
  EXPECT_EQ(h.version(), before + 1);
  ASSERT_EQ(h.events.size(), 1u);
  EXPECT_EQ(h.events[0].first, "device-transfer-input");
  EXPECT_EQ(h.events[0].second["version"], before + 1);
  EXPECT_EQ(h.events[0].second["target"], Json({{"mode", "all"}}));
  EXPECT_EQ(h.events[0].second["submitted"], false);

  // The same call again: the first answer, nothing else happens.
  EXPECT_EQ(err(h.call("fill_text", text_call(id, "hello"))), "ok: " + filled->dump());
  EXPECT_EQ(h.version(), before + 1);
  EXPECT_EQ(h.events.size(), 1u);
  // An id is bound to the tool as well as to the arguments: other text is refused, and so is the
  // same text through send_text.
  EXPECT_EQ(err(h.call("fill_text", text_call(id, "other"))), "requestId was already used with different arguments");
  EXPECT_EQ(err(h.call("send_text", text_call(id, "hello"))), "requestId was already used with different arguments");
  EXPECT_EQ(err(h.call("get_transfer", Json{{"requestId", id}})), "Unknown file operation in this application session")
      << "a text call registers no batch";

  // send_text submits whatever the switch says; a member session has no live-text service
  // here, so the submission fails inside a successful answer, and a retry replays it.
  auto sent = h.call("send_text", text_call("s1", "hello"));
  ASSERT_TRUE(sent) << err(sent);
  EXPECT_EQ((*sent)["status"], "failed");
  EXPECT_EQ((*sent)["realtimeTextEnabled"], false);
  EXPECT_EQ((*sent)["error"], "SYNC_NOT_RUNNING");
  EXPECT_EQ((*sent)["message"], "Submission failed or is unconfirmed; check the receiving device before creating a new request");
  EXPECT_EQ(h.events.back().second["submitted"], false);
  EXPECT_TRUE(h.events.back().second["submittedAt"].is_null());
  EXPECT_EQ(h.events.back().second["error"], "SYNC_NOT_RUNNING");
  // A failed submission is kept as the answer too, so repeating the call does not try again; a new
  // attempt needs a new request id.
  EXPECT_EQ(err(h.call("send_text", text_call("s1", "hello"))), "ok: " + sent->dump());

  // Another LAN session: the old ids are fresh again.
  h.session("connected", "me-again", {{"me-again", "This PC"}, {"b", "Laptop"}});
  // This is the pair of id and text that was refused above as a conflict; now it fills the editor,
  // because the local peer id has changed.
  auto again = h.call("fill_text", text_call(id, "other"));
  ASSERT_TRUE(again) << err(again);
  EXPECT_EQ((*again)["status"], "filled");

  // No connection fails before anything, fill_text included.
  h.session("stopped", std::nullopt, {});
  EXPECT_EQ(err(h.call("fill_text", text_call("n1", "x"))), "No active device connection; connect devices in Tessmark first");
}

TEST(TransferTools, DefaultRecipientsFollowTheEditorsSelectionOnlyWithSeveralDevices) {
  Harness h;
  const auto default_target = [&] { return (*h.call("list_devices", Json::object()))["defaultTarget"].dump(); };
  // Sets the editor's choice directly: the local peer id it was made under, the target and
  // revision 1. `false` in the target means a selection rather than all devices.
  const auto choose = [&](const std::string& peer, tools::Target target) {
    std::lock_guard lock(h.automation->mutex);
    h.automation->device_transfer_targets = tools::server::DeviceTransferTargets{peer, std::move(target), 1};
  };
  choose("me", tools::Target{false, {"b"}});
  auto one = h.call("list_devices", Json::object());
  ASSERT_TRUE(one) << err(one);
  EXPECT_EQ(one->dump(), R"({"connection":"connected","localDeviceId":"me","devices":[{"id":"b","name":"Laptop"}],)"
                         R"("defaultTarget":{"mode":"all"},"realtimeTextEnabled":false})")
      << "one other device: all, whatever was chosen";

  h.session("hosting", "me", {{"b", "Laptop"}, {"me", "This PC"}, {"c", "Tablet"}, {"d", "Phone"}});
  choose("me", tools::Target{false, {"d", "gone", "b"}});
  // "gone" is not in the session and drops out. The rest keep the order of the choice, d before b,
  // not that of the peer list.
  EXPECT_EQ(default_target(), R"({"mode":"selected","deviceIds":["d","b"]})");
  choose("other-session", tools::Target{false, {"d"}});
  // The choice was stored under another local peer id, so it does not count in this session and
  // the default is all.
  EXPECT_EQ(default_target(), R"({"mode":"all"})");
  choose("me", tools::Target{false, {"gone"}});
  // With every chosen device gone the selection stays a selection, now empty. The call below is
  // then refused instead of reaching devices nobody picked.
  EXPECT_EQ(default_target(), R"({"mode":"selected","deviceIds":[]})");
  EXPECT_EQ(err(h.call("fill_text", text_call("t1", "x"))),
            "Select at least one currently connected device ID; never fall back to all devices");
  auto chosen = h.call("fill_text", Json{{"requestId", "t2"}, {"text", "x"}, {"target", {{"mode", "selected"}, {"deviceIds", {"c"}}}}});
  ASSERT_TRUE(chosen) << err(chosen);
  EXPECT_EQ((*chosen)["targets"], Json::array({"c"}));
  {
    std::lock_guard lock(h.automation->mutex);
    EXPECT_EQ(h.automation->device_transfer_targets->target, (tools::Target{false, {"c"}}))
        << "the recipients an agent used become the editor's, with the revision kept";
    EXPECT_EQ(h.automation->device_transfer_targets->revision, 1u);
  }
  EXPECT_EQ(err(h.call("send_text", Json{{"requestId", "t3"}, {"text", "x"}, {"target", {{"mode", "selected"}, {"deviceIds", {"c", "c"}}}}})),
            "Duplicate device IDs");
  h.session("connected", std::nullopt, {{"b", "Laptop"}});
  // The state says connected, but without a local id there is a different refusal from that of a
  // stopped session.
  EXPECT_EQ(err(h.call("send_text", text_call("t4", "x"))), "No local session");
}

TEST(TransferTools, SendFilesChecksEveryPathBeforeAnythingIsRegistered) {
  Harness h;
  const std::string a = h.file("a.txt");
  std::filesystem::create_directories(h.dir / "files/sub");
  std::filesystem::create_symlink(a, h.dir / "files/link.txt");
  // Opening a FIFO for reading normally blocks until a writer appears, and none does here, so the
  // file type has to be found out without such an open.
  ASSERT_EQ(::mkfifo((h.dir / "files/pipe").c_str(), 0600), 0);
  std::ofstream(h.dir / "outside.txt") << "x";
  std::ofstream(h.dir / ".pix_hub/settings.json") << "{}";
  // All cases share the id "f1". That works because a refused call leaves no receipt; otherwise
  // the second case would report a conflict of arguments.
  const auto send = [&](std::vector<std::string> paths) {
    return err(h.call("send_files", Json{{"requestId", "f1"}, {"paths", paths}}));
  };
  struct Case {
    std::vector<std::string> paths;
    std::string expected;
  };
  // Paths are compared once resolved, so the way through "sub/.." and the symlink both count as
  // a.txt again. The order of the checks shows too: 101 copies of one path fail on the count, not
  // as duplicates, and settings.json, which is also outside the allowed folder, gets the text for
  // internal data.
  const Case cases[] = {
      {{a, h.dir / "files/sub/../a.txt"}, "Duplicate file paths"},
      {{a, h.dir / "files/link.txt"}, "Duplicate file paths"},
      {{h.dir / "files/sub"}, "SYNC_FILE_NOT_REGULAR"},
      {{h.dir / "files/pipe"}, "SYNC_FILE_NOT_REGULAR"},
      {{h.dir / "files/missing.txt"}, "File or directory is unavailable"},
      {{"files/a.txt"}, "Use an absolute path on the computer running Tessmark"},
      {{h.dir / "outside.txt"}, "Path is outside the folders allowed in Tessmark > AI access"},
      {{h.dir / ".pix_hub/settings.json"}, "Tessmark internal data files are not accessible through MCP"},
      {std::vector<std::string>(101, a), "Choose 1 to 100 individual files"},
  };
  for (const Case& c : cases) EXPECT_EQ(send(c.paths), c.expected) << c.paths.front();
  std::lock_guard lock(h.automation->mutex);
  EXPECT_TRUE(h.automation->file_operations.empty());
  EXPECT_TRUE(h.automation->transfer_receipts.empty());
}

TEST(TransferTools, ABatchIsQueuedAtOnceAndItsJobRecordsEachFilesOutcome) {
  Harness h;
  const std::string a = h.file("a.txt"), b = h.file("b.txt"), c = h.file("c.txt");
  const Json args{{"requestId", "r1"}, {"paths", {a, b, c}}};
  tools::ToolOutcome queued;
  {
    // While a tool call runs, no job resolves a file; four unfinished batches are the limit.
    auto held = tools::lock_tool_calls(*h.app);
    // Made by the thread that holds the lock, and so are the calls below; they still go through.
    // Holding it keeps r1 to r4 unfinished, without which the limit could not be reached reliably.
    queued = h.call("send_files", args);
    ASSERT_TRUE(queued) << err(queued);
    EXPECT_EQ(queued->dump(), R"({"requestId":"r1","status":"queued","targets":["b"],"files":[)"
                              R"({"id":"ai-r1-0","path":")" + a + R"("},{"id":"ai-r1-1","path":")" + b +
                              R"("},{"id":"ai-r1-2","path":")" + c + R"("}]})");
    EXPECT_EQ(err(h.call("send_files", args)), "ok: " + queued->dump()) << "a retry answers the first result";
    EXPECT_EQ(err(h.call("send_files", Json{{"requestId", "r1"}, {"paths", {a}}})),
              "requestId was already used with different arguments");
    // Neither the retry nor the refused reuse of r1 took a place, so three more batches fit: r1 to
    // r4 make four.
    for (const char* id : {"r2", "r3", "r4"})
      ASSERT_TRUE(h.call("send_files", Json{{"requestId", id}, {"paths", {a}}})) << id;
    EXPECT_EQ(err(h.call("send_files", Json{{"requestId", "r5"}, {"paths", {a}}})),
              "Four file batches are already active; wait or cancel one");
    // Without a running LAN service its lookups answer for it; the cancel flag is set first.
    EXPECT_EQ(err(h.call("get_transfer", Json{{"requestId", "r1"}})), "SYNC_NOT_RUNNING");
    EXPECT_EQ(err(h.call("cancel_transfer", Json{{"requestId", "r4"}})), "SYNC_NOT_RUNNING");
  }
  // No running LAN service: every file's refusal is recorded, in order; the cancelled batch
  // sends nothing more.
  Json settled = h.settled("r1");
  EXPECT_EQ(settled["done"], true) << settled.dump();
  EXPECT_EQ(settled["errors"], Json({{"ai-r1-0", "SYNC_NOT_RUNNING"}, {"ai-r1-1", "SYNC_NOT_RUNNING"}, {"ai-r1-2", "SYNC_NOT_RUNNING"}}));
  Json cancelled = h.settled("r4");
  EXPECT_EQ(cancelled["done"], true);
  EXPECT_EQ(cancelled["cancelled"], true);
  EXPECT_TRUE(cancelled["errors"].empty()) << cancelled.dump();
  // Waiting for r1 and r4 is enough. Even if r2 and r3 still run, r5 makes three, which leaves a
  // place for r6 below. The earlier refusal of r5 was not kept as its answer, so the same id and
  // arguments succeed now.
  ASSERT_TRUE(h.call("send_files", Json{{"requestId", "r5"}, {"paths", {a}}})) << "the finished batches make room";

  // Grants switched off while a batch waits: its files fail with the permission text.
  {
    auto held = tools::lock_tool_calls(*h.app);
    // Accepted while the grant is on. The grant goes off before the lock is released, so the job
    // finds it off when it reaches its first file.
    ASSERT_TRUE(h.call("send_files", Json{{"requestId", "r6"}, {"paths", {a, b}}}));
    h.grant_transfer(false);
  }
  Json refused = h.settled("r6");
  // Given back after the job has ended; sooner, the second file might have been checked with the
  // grant on again.
  h.grant_transfer(true);
  EXPECT_EQ(refused["errors"], Json({{"ai-r6-0", tools::kAccessDenied}, {"ai-r6-1", tools::kAccessDenied}}));

  // A file made unusable after the call is refused when the batch is read again.
  std::filesystem::remove(b);
  // r6 also holds a.txt, which still exists: one unusable path fails the whole answer, even for a
  // batch that has finished.
  EXPECT_EQ(err(h.call("get_transfer", Json{{"requestId", "r6"}})), "File or directory is unavailable");
  // Another LAN session: the old batch cannot be followed, and after a new call it is gone.
  h.session("connected", "me-2", {{"me-2", "This PC"}, {"b", "Laptop"}});
  // r4 holds a.txt alone, so no missing file can hide the session message. This lookup leaves the
  // old batch in place; the fill_text below, the first such call in the new session, clears it,
  // and the same question then gets the answer for an unknown id.
  EXPECT_EQ(err(h.call("get_transfer", Json{{"requestId", "r4"}})), "Connection changed; the old operation cannot be resumed");
  ASSERT_TRUE(h.call("fill_text", text_call("x1", "x")));
  EXPECT_EQ(err(h.call("get_transfer", Json{{"requestId", "r4"}})), "Unknown file operation in this application session");
}

}  // namespace
}  // namespace tessmark
