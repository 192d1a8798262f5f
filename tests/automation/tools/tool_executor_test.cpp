// The tool executor over a real record store: the access check, request ids replayed from
// this session and, after a restart, from the stored operation row; refusals of reused or
// malformed ids; the task fields; and the gate of each grant.
#include <gtest/gtest.h>

#include "automation/automation.h"
#include "lan_sync/lan_sync.h"
#include "storage/record_facets.h"
#include "storage/storage.h"
#include "storage/storage_sql.h"
#include "support/json.h"
#include "testing/temp_dir.h"

namespace tessmark {
namespace {

namespace tools = automation;

// Holds what outlives one application: the store, the grants, the LAN state and the counters. A
// test can drop the application and start another over the same data. The callbacks set up in
// start() capture this, so a Harness must be declared before the application that uses it.
struct Harness {
  testing::TempDir dir;
  std::shared_ptr<storage::StorageState> store;
  tools::AiAccess access;
  // Counts body runs across restarts. A replayed request shows itself by leaving the number as it
  // was.
  int runs = 0;
  std::vector<std::string> events;
  std::shared_ptr<lan_sync::LanSyncState> lan = std::make_shared<lan_sync::LanSyncState>();

  // Only the main switch and the tags grant are on; a test that needs more opens it itself.
  Harness() {
    store = storage::open_record_store(dir.path() + "/.pix_hub").value();
    access.ai_enabled = true;
    access.permissions.tags = true;
  }

  // A fresh application over the same store: a restart as far as the executor knows.
  std::unique_ptr<app::AppContext> start(bool body_fails = false) {
    auto app = std::make_unique<app::AppContext>();
    app->manage(store);
    app->manage(lan);
    app->add_event_sink([this](std::string_view name, const Json&, std::string_view) { events.emplace_back(name); });
    tools::manage_automation(*app);
    // Asked for the grants again on later calls, so a change a test makes to h.access counts from
    // the next call without a restart.
    tools::set_access_source(*app, [this]() -> std::expected<tools::AiAccess, std::string> { return access; });
    tools::ToolEntry entry;
    entry.run = [this, body_fails](const tools::ToolCall& call) -> tools::ToolOutcome {
      ++runs;
      // The task fields are for the executor, not the tool: they are taken off before the body
      // runs, even a taskId of the wrong type.
      EXPECT_FALSE(call.arguments.contains("taskId"));
      // The executor sets the write context around the body, so storage can tell an agent's writes
      // from others.
      EXPECT_EQ(storage::current_ai_write_context()->source, "ai");
      if (body_fails) return std::unexpected(std::string("tag store refused"));
      // The answer carries the number of the run that made it. A replay of the first answer still
      // says 1, where a second run would say 2.
      return Json{{"requestId", call.arguments["requestId"]}, {"run", runs}};
    };
    entry.filter = [](const tools::ToolCall& call, Json answer) -> tools::ToolOutcome {
      // The filter sees fresh and replayed answers alike, so this flag in the final answer tells
      // which road the call took.
      answer["replayed"] = call.replay;
      return answer;
    };
    // A name from the catalogue is used, so the real gate for create_tag, the tags grant, stands
    // in front of this body.
    EXPECT_TRUE(tools::register_tool(*app, "create_tag", entry));
    return app;
  }

  // Reads the stored row directly, past the executor; "none" means that no row exists for the id.
  // The connection lock is let go on return, before the next tool call.
  std::string operation_state(const std::string& id) {
    auto guard = storage::storage_lock_connection(*store).value();
    return guard.connection()
        .query_value<std::string>("SELECT state FROM ai_operations WHERE id=?1", id)
        .value_or("none");
  }
};

// Gives an empty string on success, so one comparison covers both the calls that run and those
// that fail.
std::string err(const tools::ToolOutcome& outcome) { return outcome ? std::string() : outcome.error().text; }
// Looks at the kind of failure and not its text, since a denial may come with different words.
bool refused(const tools::ToolOutcome& outcome) { return !outcome && outcome.error().kind == tools::ToolFailure::kAccessDenied; }

// Keeping the id and changing the name gives the same request id with different arguments, which
// must be refused.
Json create_tag(const std::string& request_id, const std::string& name = "Receipts") {
  return Json{{"requestId", request_id}, {"name", name}};
}

TEST(ToolExecutor, ReplaysARequestIdInSessionAndAfterRestart) {
  Harness h;
  auto app = h.start();
  const auto first = tools::execute_automation_tool(*app, "create_tag", create_tag("tag-1"));
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ((*first)["run"], 1);
  EXPECT_EQ((*first)["replayed"], false);
  EXPECT_EQ(h.operation_state("tag-1"), "completed");

  const auto again = tools::execute_automation_tool(*app, "create_tag", create_tag("tag-1"));
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ((*again)["run"], 1);
  EXPECT_EQ((*again)["replayed"], true);
  EXPECT_EQ(h.runs, 1);
  // Two calls were made, but only the one that ran the body announced a change to the workspace.
  EXPECT_EQ(std::count(h.events.begin(), h.events.end(), "ai-workspace-changed"), 1);
  EXPECT_TRUE(h.lan->local_changes_pending.load()) << "peers are told of the change";
  EXPECT_EQ(std::count(h.events.begin(), h.events.end(), "ai-operation-history-changed"), 2);

  // Within the session the executor compares the arguments itself; after the restart below the
  // stored row decides, and the refusal reads differently.
  const auto other = tools::execute_automation_tool(*app, "create_tag", create_tag("tag-1", "Invoices"));
  EXPECT_EQ(err(other), "requestId was already used with different arguments");

  // Drops the first application with its cached requests. The store stays in the Harness, so the
  // replay below can only come from the operation row.
  app.reset();
  auto restarted = h.start();
  const auto stored = tools::execute_automation_tool(*restarted, "create_tag", create_tag("tag-1"));
  ASSERT_TRUE(stored) << stored.error();
  EXPECT_EQ((*stored)["run"], 1);
  EXPECT_EQ((*stored)["replayed"], true);
  const auto reused = tools::execute_automation_tool(*restarted, "create_tag", create_tag("tag-1", "Invoices"));
  EXPECT_EQ(err(reused), "数据格式错误：AI_REQUEST_REUSED");
  EXPECT_EQ(h.runs, 1);
}

TEST(ToolExecutor, AFailedBodyUsesUpItsRequestId) {
  Harness h;
  auto app = h.start(/*body_fails=*/true);
  EXPECT_EQ(err(tools::execute_automation_tool(*app, "create_tag", create_tag("tag-2"))), "tag store refused");
  EXPECT_EQ(h.operation_state("tag-2"), "failed");
  // The failed row keeps the id, so the same request is neither replayed nor run again: runs stays
  // at 1. A caller who wants another try must send a new id.
  EXPECT_EQ(err(tools::execute_automation_tool(*app, "create_tag", create_tag("tag-2"))),
            "数据格式错误：AI_REQUEST_INCOMPLETE: inspect operation history before retrying with a new requestId");
  EXPECT_EQ(h.runs, 1);
}

TEST(ToolExecutor, ChecksRequestIdAndTaskFields) {
  struct Case {
    const char* what;
    Json arguments;
    std::string error;  // empty: runs
  };
  const std::string id48(48, 'a');
  // Two length limits meet here. An id of 49 to 64 characters gets the message about 48, but 65
  // gets SYNC_INVALID_DATA, so the wider check on the id's form comes first. Types matter as well:
  // a numeric requestId counts as missing, while a numeric taskId is ignored and the call runs. An
  // empty taskId is still refused.
  const Case cases[] = {
      {"no requestId", {{"name", "x"}}, "requestId is required"},
      {"number", {{"requestId", 7}, {"name", "x"}}, "requestId is required"},
      {"empty", create_tag(""), "SYNC_INVALID_DATA"},
      {"underscore", create_tag("a_b"), "SYNC_INVALID_DATA"},
      {"space", create_tag("a b"), "SYNC_INVALID_DATA"},
      {"48 characters", create_tag(id48), ""},
      {"49 characters", create_tag(std::string(49, 'b')), "requestId must be at most 48 characters"},
      {"64 characters", create_tag(std::string(64, 'c')), "requestId must be at most 48 characters"},
      {"65 characters", create_tag(std::string(65, 'd')), "SYNC_INVALID_DATA"},
      {"taskId of 128", {{"requestId", "t1"}, {"name", "x"}, {"taskId", std::string(128, 't')}}, ""},
      {"taskId of 129", {{"requestId", "t2"}, {"name", "x"}, {"taskId", std::string(129, 't')}}, "Invalid taskId or taskName"},
      {"empty taskId", {{"requestId", "t3"}, {"name", "x"}, {"taskId", ""}}, "Invalid taskId or taskName"},
      {"taskName of 256", {{"requestId", "t4"}, {"name", "x"}, {"taskName", std::string(256, 'n')}}, ""},
      {"taskName of 257", {{"requestId", "t5"}, {"name", "x"}, {"taskName", std::string(257, 'n')}}, "Invalid taskId or taskName"},
      {"numeric taskId ignored", {{"requestId", "t6"}, {"name", "x"}, {"taskId", 5}}, ""},
  };
  // One application serves all the cases, so the ids that run must differ; a repeated one would be
  // answered as a replay or a reuse.
  Harness h;
  auto app = h.start();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const auto outcome = tools::execute_automation_tool(*app, "create_tag", c.arguments);
    EXPECT_EQ(err(outcome), c.error);
  }
}

TEST(ToolExecutor, AccessFollowsTheSwitchTheGrantsAndTheKind) {
  Harness h;
  auto app = h.start();
  h.access.ai_enabled = false;
  EXPECT_EQ(err(tools::execute_automation_tool(*app, "create_tag", create_tag("a1"))), tools::kAccessDenied);
  EXPECT_TRUE(refused(tools::execute_automation_tool(*app, "create_tag", create_tag("a1"))));
  // The assistant's own calls pass although the switch is off. The two refusals before used up
  // nothing: the same id a1 runs here for the first time.
  EXPECT_TRUE(tools::execute_automation_tool(*app, "create_tag", create_tag("a1"), /*from_assistant=*/true));
  h.access.ai_enabled = true;
  h.access.permissions.tags = false;
  // The switch is all the assistant may skip; without the tags grant it is refused like any other
  // caller.
  EXPECT_EQ(err(tools::execute_automation_tool(*app, "create_tag", create_tag("a2"), true)),
            tools::kAccessDenied);
  // An unknown tool gets the same answer as one that is not granted, so the reply does not tell
  // which names exist.
  EXPECT_EQ(err(tools::execute_automation_tool(*app, "no_such_tool", Json::object())), tools::kAccessDenied);
  EXPECT_TRUE(refused(tools::execute_automation_tool(*app, "no_such_tool", Json::object())));

  // A workspace tool whose body has not landed says so, after the gate and the kind check.
  h.access.permissions.paste = true;
  // add_favorite needs two grants here: favorites for the tool itself and paste for the workspace
  // of the record.
  h.access.permissions.favorites = true;
  const Json favorite = {{"requestId", "f1"}, {"kind", "paste"}, {"recordId", "r"}};
  // rfind with position 0 looks only at the start of the text, so a result of 0 means that the
  // message begins with this prefix.
  EXPECT_EQ(err(tools::execute_automation_tool(*app, "add_favorite", favorite)).rfind("TOOL_NOT_AVAILABLE", 0), 0u);
  EXPECT_FALSE(refused(tools::execute_automation_tool(*app, "add_favorite", favorite)));
  Json wrong_kind = favorite;
  // "image" is no known kind, so this is a mistake in the arguments and not a denial. "ocr" below
  // is a known kind whose workspace, images, is not granted, and that one counts as a denial.
  wrong_kind["kind"] = "image";
  EXPECT_EQ(err(tools::execute_automation_tool(*app, "add_favorite", wrong_kind)).rfind("Invalid arguments: ", 0), 0u);
  EXPECT_FALSE(refused(tools::execute_automation_tool(*app, "add_favorite", wrong_kind)));
  wrong_kind["kind"] = "ocr";
  EXPECT_EQ(err(tools::execute_automation_tool(*app, "add_favorite", wrong_kind)),
            "AI permission denied for this record's workspace");
  EXPECT_TRUE(refused(tools::execute_automation_tool(*app, "add_favorite", wrong_kind)));
}

TEST(ToolExecutor, KeepsReplayingRecentIdsPastTheSessionCap) {
  Harness h;
  auto app = h.start();
  // Five more than the session cache holds, so the first ids have been pushed out by the time the
  // loop ends.
  const std::size_t total = tools::kRequestCacheCapacity + 5;
  for (std::size_t i = 0; i < total; ++i)
    ASSERT_TRUE(tools::execute_automation_tool(*app, "create_tag", create_tag("c-" + std::to_string(i)))) << i;
  EXPECT_EQ(h.runs, static_cast<int>(total));
  // The newest comes from the cache, the oldest from its stored row; neither runs again.
  for (const std::size_t i : {std::size_t{0}, total - 1}) {
    const auto replay = tools::execute_automation_tool(*app, "create_tag", create_tag("c-" + std::to_string(i)));
    ASSERT_TRUE(replay) << replay.error();
    EXPECT_EQ((*replay)["replayed"], true);
  }
  EXPECT_EQ(h.runs, static_cast<int>(total));
}

// A tool body's writes run inside the agent's scope: records the filter hides, and every record
// of a kind whose grant is off, are refused whole and stay as they were. A record never marked
// favourite stays writable while favourites are hidden.
TEST(ToolExecutor, WritesOutsideTheAgentsScopeAreRefusedAndChangeNothing) {
  Harness h;
  {
    // Seeded outside any tool call, so the agent's scope does not apply to these rows. The record
    // fav carries a favourite mark and open carries none.
    const auto seeded = storage::storage_write_transaction(*h.store, [](storage::Connection& conn) {
      return conn.execute_batch(
        "INSERT INTO assets(asset_pk, kind, created_at_ms) VALUES (1, 'image', 1);"
        "INSERT INTO asset_files(asset_file_pk, asset_pk, managed_path, sha256) VALUES (1, 1, 'a.png', NULL), "
        "(2, 1, 'b.png', NULL);"
        "INSERT INTO ocr_records(record_pk, id, timestamp_ms, result, sort_key, created_at_ms, updated_at_ms, "
        "image_asset_file_pk, unknown_json) VALUES (1, 'open', 1, 'one', 1, 1, 1, 1, '{}'), "
        "(2, 'fav', 2, 'two', 2, 2, 2, 2, '{\"favoriteAtMs\":5}');");
    });
    ASSERT_TRUE(seeded) << seeded.error().display();
  }
  h.access.permissions.images = true;
  // Together with the images grant this puts open inside the agent's scope and leaves fav outside
  // it.
  h.access.record_filter.exclude_favorites = true;
  auto app = h.start();
  // Captured by reference and read when the body runs, so one registered tool can carry out a
  // different write in each case.
  std::string sql;
  tools::ToolEntry writer;
  writer.run = [&](const tools::ToolCall&) -> tools::ToolOutcome {
    auto written = storage::storage_write_transaction(
        *h.store, [&](storage::Connection& conn) { return conn.execute_batch(sql); });
    // The storage error's text is passed on as it is, because the cases below look for the scope
    // marker in it.
    if (!written) return std::unexpected(written.error().display());
    return Json::object();
  };
  writer.filter = [](const tools::ToolCall&, Json answer) -> tools::ToolOutcome { return answer; };
  // Takes the place of the body that start() registered under the same name.
  ASSERT_TRUE(tools::register_tool(*app, "create_tag", writer));
  // The inner query sorts the rows before they are joined, which gives "two,one" for the seeded
  // records. It reads outside a tool call and so sees hidden records too.
  auto texts = [&] {
    auto guard = storage::storage_lock_connection(*h.store).value();
    return guard.connection()
        .query_value<std::string>("SELECT group_concat(result, ',') FROM (SELECT result FROM ocr_records ORDER BY id)")
        .value_or("?");
  };

  sql = "UPDATE ocr_records SET result='ONE' WHERE id='open'";
  const auto allowed = tools::execute_automation_tool(*app, "create_tag", create_tag("w-1"));
  ASSERT_TRUE(allowed) << err(allowed);
  EXPECT_EQ(texts(), "two,ONE");  // ordered by id: fav, open

  // Inside this test the array hides the helper function of the same name. Each case has its own
  // request id, since a failed id cannot be used again.
  const struct {
    const char* request_id;
    bool images;
    const char* sql;
  } refused[] = {
      {"w-2", true, "UPDATE ocr_records SET result='TWO' WHERE id='fav'"},  // hidden by the filter
      {"w-3", true, "UPDATE ocr_records SET result='1' WHERE id='open'; UPDATE ocr_records SET result='2' WHERE id='fav'"},
      {"w-4", false, "UPDATE ocr_records SET result='1' WHERE id='open'"},  // the kind's grant is off
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.request_id);
    // In w-4 the record is the one that w-1 was allowed to change; only the grant differs.
    h.access.permissions.images = c.images;
    sql = c.sql;
    const auto outcome = tools::execute_automation_tool(*app, "create_tag", create_tag(c.request_id));
    EXPECT_NE(err(outcome).find("AI_SCOPE_SIDE_EFFECT_DENIED"), std::string::npos) << err(outcome);
    // This matters most for w-3, whose first statement touches a visible record: the refusal of
    // the second undoes it as well.
    EXPECT_EQ(texts(), "two,ONE");
    // The operation row survives although the body's own writes were rolled back, so the refused
    // attempt stays in the history.
    EXPECT_EQ(h.operation_state(c.request_id), "failed");
  }
}

TEST(ToolExecutor, ListDevicesNamesTheOtherMembersOnlyWhileAGroupRuns) {
  Harness h;
  h.access.permissions.transfer = true;
  auto app = h.start();
  const auto devices = [&] { return tools::execute_automation_tool(*app, "list_devices", Json::object()); };
  {
    // The block ends the lock before devices() runs, as the tool reads this same session.
    std::lock_guard lock(h.lan->mutex);
    h.lan->session.state = "stopped";
    h.lan->session.local_peer_id = "me";
    // The session's list includes this machine, so the checks below can show that its own entry is
    // left out.
    h.lan->session.peers = {{"me", "This PC"}, {"b", "Laptop"}};
  }
  auto stopped = devices();
  ASSERT_TRUE(stopped) << err(stopped);
  EXPECT_EQ((*stopped)["connection"], "stopped");
  EXPECT_TRUE((*stopped)["localDeviceId"].is_null()) << "a stopped session's last list is no connection";
  EXPECT_TRUE((*stopped)["devices"].empty());
  {
    std::lock_guard lock(h.lan->mutex);
    // Only the state changes; the peers set above are now reported, without "me".
    h.lan->session.state = "hosting";
  }
  auto hosting = devices();
  ASSERT_TRUE(hosting) << err(hosting);
  EXPECT_EQ((*hosting)["localDeviceId"], "me");
  EXPECT_EQ((*hosting)["devices"], Json::array({Json{{"id", "b"}, {"name", "Laptop"}}}));
  EXPECT_EQ(err(tools::execute_automation_tool(*app, "list_devices", Json{{"x", 1}})), "list_devices takes no arguments");
}

}  // namespace
}  // namespace tessmark
