// The source-application commands through tessmark-ipc over a fresh HOME: rules under
// row versions, the record query, the switches and their Handy revision, the listing,
// the preview of a chosen program, and the Handy probe over a history the test writes.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "testing/ipc_session.h"
#include "storage/storage_sql.h"
#include "support/json.h"
#include "testing/temp_dir.h"

namespace tessmark {
namespace {

namespace fs = std::filesystem;
using testing::IpcSession;
using testing::TempDir;

// The harness compares error strings whole, so the Chinese prefix is part of what is checked. Path
// errors below arrive as a bare SOURCE_APP_INVALID_PATH without it.
constexpr const char* kConflict = "数据格式错误：SOURCE_APP_CONFLICT";
constexpr const char* kInvalidTag = "数据格式错误：SOURCE_APP_INVALID_TAG";

// Each test gets its own home and session. Commands go through call, ok and err, while exec and
// scalar open the same database directly, to plant rows or read values the commands do not answer.
class SourceAppHarness : public ::testing::Test {
 protected:
  // Declared before ipc, so it is destroyed after it: the session ends while its home directory
  // still exists.
  TempDir home;
  std::unique_ptr<IpcSession> ipc;

  void start(std::vector<std::string> env = {}) {
    fs::create_directories(home / "bin");
    // The bin folder of the test's home comes first on the session's PATH, and program() writes
    // its files there. The folder is made here, so start() must run before program().
    env.push_back("PATH=" + home.path() + "/bin:/usr/bin:/bin");
    ipc = std::make_unique<IpcSession>(home.path(), env);
    ok("list_source_applications");  // the store exists from here on
  }
  void SetUp() override { start(); }

  std::string program(const std::string& name, int mode = 0755) {
    const std::string path = home / ("bin/" + name);
    // The stream is a temporary, closed at the end of this statement, so the file is complete
    // before chmod sets its mode. Chmod also makes the mode exact whatever the umask.
    std::ofstream(path) << "#!/bin/sh\n";
    ::chmod(path.c_str(), mode);
    return path;
  }
  Json call(const std::string& cmd, const Json& args = Json::object()) { return ipc->call(cmd, args); }
  // Uses EXPECT because a fatal gtest assertion needs a function returning void. A refused call is
  // recorded as a failure and yields a null Json, and the test carries on.
  Json ok(const std::string& cmd, const Json& args = Json::object()) {
    Json r = call(cmd, args);
    EXPECT_TRUE(r.contains("ok")) << cmd << " " << args << ": " << r;
    return r.value("ok", Json());
  }
  std::string err(const std::string& cmd, const Json& args) {
    Json r = call(cmd, args);
    EXPECT_TRUE(r.contains("err")) << cmd << " " << args << ": " << r;
    // An unexpected success, or an error that is not a string, comes back as empty text, so the
    // caller's comparison with a real error code fails too.
    return r.contains("err") && r["err"].is_string() ? r["err"].get<std::string>() : "";
  }
  // Counts over the whole session, not since the last call, so tests compare it with the total of
  // their announcing commands. The event must carry a null payload.
  std::size_t changes() const {
    std::size_t n = 0;
    for (const auto& e : ipc->events())
      if (e["event"] == "source-applications-changed") {
        EXPECT_TRUE(e["payload"].is_null());
        ++n;
      }
    return n;
  }
  std::string db() const { return home / ".pix_hub/pix_hub.sqlite3"; }
  // Runs SQL on a second connection beside the session's own, so it waits up to five seconds for a
  // lock. A failed ASSERT here leaves only this helper; the test itself goes on.
  void exec(const std::string& sql) {
    auto conn = storage::Connection::open(db(), storage::OpenMode::kReadWriteCreate);
    ASSERT_TRUE(conn);
    conn->set_busy_timeout(5000);
    auto r = conn->execute_batch(sql);
    ASSERT_TRUE(r) << r.error().display() << "\n" << sql;
  }
  std::int64_t scalar(const std::string& sql) {
    auto conn = storage::Connection::open(db(), storage::OpenMode::kReadOnly);
    EXPECT_TRUE(conn);
    auto v = conn->query_value<std::int64_t>(sql);
    EXPECT_TRUE(v) << sql;
    // A failed query is recorded and gives -1.
    return v.value_or(-1);
  }
  // Reads a fresh listing on each call and answers a null Json for an id that is not listed, which
  // tests use to show that nothing was stored.
  Json app_in_list(const std::string& id) {
    const Json list = ok("list_source_applications");
    for (const auto& a : list["applications"])
      if (a["id"] == id) return a;
    return nullptr;
  }
  // Arguments for save_source_application_rule; version is the row version the caller believes is
  // stored, 0 for a program not stored yet. Pass Json::array() for no tags, since empty braces
  // would make a null Json.
  Json rule(const std::string& id, const std::string& path, std::int64_t version, Json tags, bool excluded,
            bool inferred) {
    return {{"appId", id}, {"path", path}, {"expectedRowVersion", version}, {"tagIds", tags},
            {"excluded", excluded}, {"allowInferred", inferred}};
  }
};

TEST_F(SourceAppHarness, RuleOfAChosenProgramUnderRowVersions) {
  exec("INSERT INTO tags(id,name,name_key) VALUES('tag-b','Beta','beta'),('tag-a','alpha','alpha')");
  const std::string path = program("editor");
  const Json preview = ok("preview_source_application", {{"path", path}});
  // The id is compared with itself, so its form is left open; the other fields are exact, and an
  // extra key would fail the comparison.
  EXPECT_EQ(preview, Json({{"id", preview["id"]}, {"name", "editor"}, {"path", path}, {"platform", "linux"}}));
  const std::string id = preview["id"];

  // New program: version 0 expected; tags deduplicated, answered in name order.
  EXPECT_TRUE(ok("save_source_application_rule", rule(id, path, 0, {"tag-b", "tag-a", "tag-b"}, false, true)).is_null());
  Json saved = app_in_list(id);
  // One save takes a new program from expected version 0 to stored version 2. No capture has been
  // seen, so both last fields are null. The tag order is not plain byte order, which would put
  // Beta before alpha.
  EXPECT_EQ(saved, Json({{"id", id}, {"name", "editor"}, {"path", path}, {"platform", "linux"}, {"lastSeenAt", nullptr},
                         {"lastEvidence", nullptr}, {"excluded", false}, {"allowInferred", true},
                         {"tagIds", {"tag-a", "tag-b"}}, {"rowVersion", 2}}));
  // The same expected version 0 that worked above is stale now that the row stands at 2.
  EXPECT_EQ(err("save_source_application_rule", rule(id, path, 0, Json::array(), false, false)), kConflict);

  // A refused tag changes nothing.
  EXPECT_EQ(err("save_source_application_rule", rule(id, path, 2, {"system:archive"}, true, false)), kInvalidTag);
  // One unknown tag refuses the whole rule, even beside a valid one. Version 2 is current and
  // excluded is true in both refused calls, so a partial write would show in the comparison below.
  EXPECT_EQ(err("save_source_application_rule", rule(id, path, 2, {"tag-a", "no-such-tag"}, true, false)), kInvalidTag);
  EXPECT_EQ(app_in_list(id), saved);

  // Exclusion under the current version turns tracking on; the old version then conflicts.
  ok("set_source_applications_enabled", {{"enabled", false}});
  ok("set_source_application_excluded", {{"appId", id}, {"excluded", true}, {"expectedRowVersion", 2}});
  EXPECT_EQ(app_in_list(id)["rowVersion"], 3);
  EXPECT_EQ(app_in_list(id)["excluded"], true);
  EXPECT_TRUE(ok("list_source_applications")["enabled"]);
  // Repeats the request that just succeeded: it expects 2 while the row is at 3. An unknown id,
  // next, is answered as a conflict as well.
  EXPECT_EQ(err("set_source_application_excluded", {{"appId", id}, {"excluded", true}, {"expectedRowVersion", 2}}), kConflict);
  EXPECT_EQ(err("set_source_application_excluded", {{"appId", "linux:none"}, {"excluded", true}, {"expectedRowVersion", 1}}),
            kConflict);
  // Restoring leaves tracking as it is.
  ok("set_source_applications_enabled", {{"enabled", false}});
  // Moves the row from 3 to 4, the version the next save expects.
  ok("set_source_application_excluded", {{"appId", id}, {"excluded", false}, {"expectedRowVersion", 3}});
  EXPECT_FALSE(ok("list_source_applications")["enabled"]);
  // An empty rule clears the bindings and leaves tracking off; a stored program's path is not looked at.
  ok("save_source_application_rule", rule(id, "/nowhere", 4, Json::array(), false, false));
  EXPECT_EQ(app_in_list(id)["tagIds"], Json::array());
  EXPECT_FALSE(ok("list_source_applications")["enabled"]);
  // Deleting a bound tag moves the version of the rules that bound it.
  ok("save_source_application_rule", rule(id, path, 5, {"tag-a"}, false, false));
  // A single tag is enough to turn tracking back on, unlike the empty rule before it.
  EXPECT_TRUE(ok("list_source_applications")["enabled"]);
  // Runs as plain SQL on the test's own connection, so it adds nothing to the count of
  // announcements below.
  exec("DELETE FROM tags WHERE id='tag-a'");
  // The last save took the row from 5 to 6, and the tag's deletion takes it to 7.
  EXPECT_EQ(app_in_list(id)["rowVersion"], 7);
  EXPECT_EQ(app_in_list(id)["tagIds"], Json::array());
  // Every successful write announced itself once: 3 rules, 2 exclusions, 2 switches.
  EXPECT_EQ(changes(), 7u);
}

TEST_F(SourceAppHarness, ProgramsNotStoredMustComeFromTheirOwnFile) {
  const std::string editor = program("editor");
  const std::string id = ok("preview_source_application", {{"path", editor}})["id"];
  const std::string text = program("notes.txt", 0644);
  fs::create_directories(home / "folder");
  struct Case {
    const char* name;
    std::string path;
  };
  // The first three paths are no runnable program at all: notes.txt has mode 0644. The last is a
  // proper program, but the id being saved belongs to editor.
  const Case cases[] = {{"plain file", text}, {"directory", home / "folder"}, {"missing", home / "bin/missing"},
                        {"another program", program("other")}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(err("save_source_application_rule", rule(id, c.path, 0, Json::array(), true, false)), "SOURCE_APP_INVALID_PATH");
    // Preview takes only a path, and the other program's path is valid by itself, so that case is
    // refused only when paired with editor's id.
    if (std::string(c.name) != "another program") {
      EXPECT_EQ(err("preview_source_application", {{"path", c.path}}), "SOURCE_APP_INVALID_PATH");
    }
  }
  // A valid path with a version for a program that was never stored is a conflict.
  EXPECT_EQ(err("save_source_application_rule", rule(id, editor, 3, Json::array(), true, false)), kConflict);
  EXPECT_TRUE(app_in_list(id).is_null());
  EXPECT_EQ(changes(), 0u);
}

TEST_F(SourceAppHarness, RecordQueryAnswersTheLinkAndItsEvidence) {
  const std::string path = program("editor");
  const std::string id = ok("preview_source_application", {{"path", path}})["id"];
  ok("save_source_application_rule", rule(id, path, 0, Json::array(), false, false));
  EXPECT_TRUE(ok("get_record_source_application", {{"kind", "paste"}, {"recordId", "r1"}}).is_null());
  // Links are planted directly, the second with an evidence word the application does not know.
  // The query below answers that one as foreground instead of failing or passing the word through.
  exec("INSERT INTO source_app_records VALUES('paste','r1','" + id + "','clipboard_owner'),('ocr','r2','" + id +
       "','something newer')");
  Json linked = ok("get_record_source_application", {{"kind", "paste"}, {"recordId", "r1"}});
  EXPECT_EQ(linked["evidence"], "clipboard_owner");
  EXPECT_EQ(linked["application"], app_in_list(id));
  EXPECT_EQ(ok("get_record_source_application", {{"kind", "ocr"}, {"recordId", "r2"}})["evidence"], "foreground");
  // Record r1 exists under paste, so it is the kind that is refused, and the message names that
  // argument.
  EXPECT_NE(err("get_record_source_application", {{"kind", "image"}, {"recordId", "r1"}}).find("kind"), std::string::npos);
}

TEST_F(SourceAppHarness, SwitchesAndTheHandyRevision) {
  auto revision = [&] { return scalar("SELECT revision FROM source_app_integrations WHERE id='handy'"); };
  const std::int64_t start = revision();
  ok("set_source_applications_enabled", {{"enabled", true}});  // already on: nothing moves
  EXPECT_EQ(revision(), start);
  ok("set_source_applications_enabled", {{"enabled", false}});
  ok("set_source_applications_enabled", {{"enabled", true}});
  // One step for switching off and one for switching on; the first call, which changed nothing,
  // added none.
  EXPECT_EQ(revision(), start + 2);
  ok("set_source_app_auto_tag_enabled", {{"enabled", false}});
  Json list = ok("list_source_applications");
  EXPECT_TRUE(list["enabled"]);
  EXPECT_FALSE(list["autoTagEnabled"]);
  // Switching Handy off needs no Handy at all, and still moves the revision.
  ok("set_handy_collection_enabled", {{"enabled", false}});
  // Only the Handy switch adds a step here; the automatic tag switch left the revision alone.
  EXPECT_EQ(revision(), start + 3);
  EXPECT_EQ(err("set_handy_collection_enabled", {{"enabled", true}}), "not_found");
  EXPECT_EQ(revision(), start + 3);
  EXPECT_NE(err("set_source_applications_enabled", {{"enabled", "yes"}}).find("enabled"), std::string::npos);
  // Five successful switch calls, including the first one that changed nothing. The two refused
  // calls announce nothing.
  EXPECT_EQ(changes(), 5u);
}

// Starts no session by itself: the empty SetUp replaces the inherited one, so each test calls
// start() before it uses a command or program().
class HandyHarness : public SourceAppHarness {
 protected:
  void SetUp() override {}
  std::string history() const { return home / "data/com.pais.handy/history.db"; }
  void write_history(const std::string& schema) {
    fs::create_directories(fs::path(history()).parent_path());
    auto conn = storage::Connection::open(history(), storage::OpenMode::kReadWriteCreate);
    ASSERT_TRUE(conn);
    ASSERT_TRUE(conn->execute_batch(schema));
  }
  Json handy() { return ok("list_source_applications")["handy"]; }
};

// Walks the probe through its obstacles in turn: no file, an unreadable file, a table without the
// needed column, and lastly a good history without the program.
TEST_F(HandyHarness, ProbeNamesWhatStandsInTheWay) {
  start();
  EXPECT_EQ(handy(), Json({{"available", false}, {"error", "not_found"}, {"application", nullptr}}));
  fs::create_directories(history());
  EXPECT_EQ(handy()["error"], "not_found");  // a folder of that name
  fs::remove(history());
  std::ofstream(history()) << "this is not a database, just some text that is long enough";
  EXPECT_EQ(handy()["error"], "read_failed");
  // The text file has to go first, because SQLite would refuse to create a table in it.
  fs::remove(history());
  // The table has the expected name but lacks transcription_text, which is enough for
  // schema_changed.
  write_history("CREATE TABLE transcription_history(id INTEGER PRIMARY KEY, words TEXT)");
  EXPECT_EQ(handy()["error"], "schema_changed");
  EXPECT_EQ(err("set_handy_collection_enabled", {{"enabled", true}}), "schema_changed");
  fs::remove(history());
  write_history("CREATE TABLE transcription_history(id INTEGER PRIMARY KEY, transcription_text TEXT);"
                "INSERT INTO transcription_history(transcription_text) VALUES('hello')");
  // The history reads, but Handy itself is not installed.
  EXPECT_EQ(handy()["error"], "not_found");
  EXPECT_EQ(err("set_handy_collection_enabled", {{"enabled", true}}), "not_found");
  // Neither probing nor the refused attempts to switch on stored a program.
  EXPECT_EQ(scalar("SELECT count(*) FROM source_apps"), 0);
}

TEST_F(HandyHarness, InstalledHandyIsListedOnceAndSwitchedOnWithTracking) {
  start();
  write_history("CREATE TABLE transcription_history(id INTEGER PRIMARY KEY, transcription_text TEXT,"
                " post_processed_text TEXT)");  // an empty history reads fine
  const std::string handy_path = program("handy");
  const std::string editor = program("editor");
  const std::string editor_id = ok("preview_source_application", {{"path", editor}})["id"];
  ok("save_source_application_rule", rule(editor_id, editor, 0, Json::array(), false, false));

  Json list = ok("list_source_applications");
  const std::string handy_id = list["handy"]["application"]["id"];
  EXPECT_EQ(list["handy"], Json({{"available", true}, {"error", nullptr},
                                 {"application", {{"id", handy_id}, {"name", "handy"}, {"path", handy_path}, {"platform", "linux"}}}}));
  ASSERT_EQ(list["applications"].size(), 2u);
  EXPECT_EQ(list["applications"][1]["id"], handy_id);  // appended, never saved
  // Version 0 marks a listed program that has no stored row, the same value a first rule save
  // expects.
  EXPECT_EQ(list["applications"][1]["rowVersion"], 0);
  EXPECT_TRUE(list["applications"][1]["lastSeenAt"].is_null());

  const auto revision = [&] { return scalar("SELECT revision FROM source_app_integrations WHERE id='handy'"); };
  ok("set_source_applications_enabled", {{"enabled", false}});
  // Read after tracking is switched off, so that step is not counted in the differences below.
  const std::int64_t before = revision();
  ok("set_handy_collection_enabled", {{"enabled", true}});
  EXPECT_EQ(revision(), before + 2);  // tracking came on as well
  list = ok("list_source_applications");
  EXPECT_TRUE(list["enabled"]);
  EXPECT_TRUE(list["handyEnabled"]);
  ASSERT_EQ(list["applications"].size(), 2u);
  EXPECT_EQ(list["applications"][1]["id"], handy_id);  // stored now: at its sorted place
  // Switching on stores the program at version 1, while a first rule save ends at 2.
  EXPECT_EQ(list["applications"][1]["rowVersion"], 1);
  ok("set_handy_collection_enabled", {{"enabled", true}});
  // Repeating the Handy switch still adds one step, though both switches were already on;
  // repeating the tracking switch adds none.
  EXPECT_EQ(revision(), before + 3);
  // Tracking off: the integration's own switch stays on, the effective one is off.
  ok("set_source_applications_enabled", {{"enabled", false}});
  list = ok("list_source_applications");
  EXPECT_TRUE(list["handyEnabled"]);
  EXPECT_TRUE(list["handy"]["error"].is_null());
}

}  // namespace
}  // namespace tessmark
