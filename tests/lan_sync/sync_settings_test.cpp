// The sending rule file and the settings commands while sync is stopped (nothing here
// starts LAN sync): loading and its fallbacks, the atomic write, and what the harness
// answers for scope, interval, status and stop.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "lan_sync/device/sending_rule.h"
#include "testing/ipc_session.h"
#include "testing/printable.h"
#include "testing/temp_dir.h"

using tessmark::testing::printable;

namespace tessmark::lan_sync {
namespace {

using testing::TempDir;

// Replaces whatever the file held. The parent directory must already exist: a stream that fails to
// open drops the text without reporting it.
void write(const std::string& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

// Each row sets up at most two files in a new directory and names the outcome. The recovery file
// is consulted only when the sending file is absent; a sending file that exists but can't be read
// is an error, even beside a recovery file that would load.
TEST(SendingRuleFile, LoadingFallsBackOnlyWhenTheFileIsMissing) {
  struct Case {
    const char* name;
    // An unset optional means that the file is not written at all, which is a different case from
    // a file with bad content.
    std::optional<std::string> sending;
    std::optional<std::string> recovery;
    std::string result;  // "default", "marked", an error, or "tags" (the repair)
  };
  const Case cases[] = {
      {"neither file", {}, {}, "default"},
      {"room null", {}, R"({"room":null})", "default"},
      {"scope without selection", {}, R"({"room":{"scope":{}}})", "default"},
      {"room selection", {}, R"({"room":{"scope":{"selection":{"markedOnly":true,"allTags":true}}}})", "marked"},
      {"no room key", {}, R"({"version":1})", "SYNC_SENDING_LOAD_FAILED"},
      {"recovery not JSON", {}, "{", "SYNC_SENDING_LOAD_FAILED"},
      {"unreadable sending file does not fall back", "{", R"({"room":null})", "SYNC_SENDING_LOAD_FAILED"},
      {"unknown key", R"({"markedOnly":true,"colour":1})", {}, "SYNC_SENDING_LOAD_FAILED"},
      {"33 tag names", R"({"tagsEnabled":true,"tagNames":[)" + [] {
         // Builds "t0","t1" and so on up to "t32": 33 quoted names, with a comma before each one
         // but the first. The JSON is well formed, so it is the list of names that makes the load
         // fail.
         std::string t;
         for (int i = 0; i < 33; ++i) t += (i ? ",\"t" : "\"t") + std::to_string(i) + "\"";
         return t;
       }() + "]}",
       {}, "SYNC_SENDING_LOAD_FAILED"},
      {"repair: no tags reads as all tags", R"({"markedOnly":true,"allTags":false})", {}, "marked"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    if (c.sending) write(dir / kSendingFileName, *c.sending);
    if (c.recovery) write(dir / "lan-group-recovery.json", *c.recovery);
    auto rule = load_lan_sending_rule(dir.path());
    if (c.result == "default") {
      ASSERT_TRUE(rule);
      EXPECT_EQ(*rule, default_selection_rule());
    } else if (c.result == "marked") {
      // In the repair row the file says allTags false and enables no tags; the loaded rule must
      // still come back with all_tags true, as in the recovery row that sets it outright.
      ASSERT_TRUE(rule);
      EXPECT_TRUE(rule->marked_only);
      EXPECT_TRUE(rule->all_tags);
    } else {
      // A load that unexpectedly succeeds turns into "ok", which equals no expected error, so the
      // row fails with a readable message and error() is not called on a success.
      EXPECT_EQ(rule ? std::string("ok") : rule.error().text(), c.result);
    }
    // Loading must not create the sending file: if the row did not write one, there is still none
    // afterwards, whichever fallback was used.
    EXPECT_FALSE(std::filesystem::exists(dir / kSendingFileName) && !c.sending);
  }
}

TEST(SendingRuleFile, SavedPrettyWholeAndReadBack) {
  TempDir dir;
  SelectionRule rule = default_selection_rule();
  rule.marked_only = true;
  rule.tags_enabled = true;
  rule.tag_names = {"work"};
  // The test does not create "nested", so the save has to make the directory itself.
  ASSERT_TRUE(save_lan_sending_rule(dir.path() + "/nested", rule));
  std::ifstream in(dir.path() + "/nested/" + kSendingFileName);
  std::string text((std::istreambuf_iterator<char>(in)), {});
  // Fixes the layout on disk: two-space indentation and includeExisting before markedOnly. The
  // next check has the closing brace straight after tagNames, so that key comes last.
  EXPECT_TRUE(text.starts_with("{\n  \"includeExisting\": false,\n  \"markedOnly\": true,")) << text;
  EXPECT_NE(text.find("\"tagNames\": [\n    \"work\"\n  ]\n}"), std::string::npos) << text;
  auto back = load_lan_sending_rule(dir.path() + "/nested");
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, rule);
  // The save must leave no temporary file beside the finished one.
  for (const auto& entry : std::filesystem::directory_iterator(dir.path() + "/nested"))
    EXPECT_FALSE(entry.path().filename().string().ends_with(".tmp"));
}

TEST(SyncSettingsCommands, WhileStoppedOnlyTheSendingRuleChanges) {
  TempDir home;
  const std::string data = home / ".pix_hub";
  std::filesystem::create_directories(data);
  // The bad file is in place before the session is created, so the first status already reports
  // the load failure.
  write(data + "/" + kSendingFileName, "not json");
  testing::IpcSession ipc(home.path());
  Json status = ipc.call("get_lan_sync_status");
  ASSERT_TRUE(status.contains("ok")) << printable(status);
  EXPECT_EQ(status["ok"]["state"], "stopped");
  EXPECT_EQ(status["ok"]["error"], "SYNC_SENDING_LOAD_FAILED");
  // A failed load still leaves a selection in the status, and it has markedOnly on.
  EXPECT_EQ(status["ok"]["scope"]["selection"]["markedOnly"], true);
  EXPECT_TRUE(status["ok"]["localPeerId"].is_null());

  const Json rule = {{"favorites", true}, {"allTags", true}};
  struct Case {
    const char* name;
    std::string command;
    Json args;
    std::string err;  // empty: succeeds
  };
  // The rows run in order against one session. Interval 5 is refused only because sync is stopped,
  // while 4 gets its own error, so the range is checked before the running state. A patch that
  // flips paste is refused even though it carries a valid rule; the last row passes because paste
  // keeps its value and only the rule changes.
  const Case cases[] = {
      {"empty patch", "set_lan_sync_scope", {{"scope", Json::object()}}, "SYNC_NOT_RUNNING"},
      {"a category flip", "set_lan_sync_scope", {{"scope", {{"paste", true}, {"selection", rule}}}}, "SYNC_NOT_RUNNING"},
      {"interval", "set_lan_sync_interval", {{"intervalSeconds", 5}}, "SYNC_NOT_RUNNING"},
      {"interval 4", "set_lan_sync_interval", {{"intervalSeconds", 4}}, "SYNC_INVALID_INTERVAL"},
      {"member stop with nothing running", "stop_lan_sync",
       {{"member", {{"localPeerId", "x"}, {"fileSession", 1}, {"confirmed", false}}}}, "SYNC_NOT_RUNNING"},
      {"rule and an unchanged flag", "set_lan_sync_scope", {{"scope", {{"paste", false}, {"selection", rule}}}}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Json reply = ipc.call(c.command, c.args);
    if (c.err.empty())
      EXPECT_TRUE(reply.contains("ok")) << printable(reply);
    else
      EXPECT_EQ(reply["err"], c.err) << printable(reply);
  }
  // The new rule is in the status and the file; the load failure is gone.
  status = ipc.call("get_lan_sync_status");
  EXPECT_EQ(status["ok"]["scope"]["selection"]["favorites"], true);
  EXPECT_TRUE(status["ok"]["error"].is_null());
  // Reads the directory directly instead of asking the session, which shows that the rule reached
  // the disk over the unreadable text.
  auto stored = load_lan_sending_rule(data);
  ASSERT_TRUE(stored);
  EXPECT_TRUE(stored->favorites);
  // Argument errors: an unknown key in the patch, a member array of two elements.
  EXPECT_TRUE(ipc.call("set_lan_sync_scope", {{"scope", {{"colour", true}}}})["err"].is_string());
  // The reply has to mention the argument by name. Without a member, as in the call after it, stop
  // succeeds while nothing is running and answers with the stopped state.
  Json two = ipc.call("stop_lan_sync", {{"member", Json::array({"x", 1})}});
  EXPECT_NE(two["err"].get<std::string>().find("member"), std::string::npos) << printable(two);
  Json stopped = ipc.call("stop_lan_sync");
  EXPECT_EQ(stopped["ok"]["state"], "stopped");
}

TEST(SyncSettingsCommands, RetrySendingReloadsARepairedFile) {
  TempDir home;
  const std::string data = home / ".pix_hub";
  std::filesystem::create_directories(data);
  write(data + "/" + kSendingFileName, "{");
  testing::IpcSession ipc(home.path());
  EXPECT_EQ(ipc.call("get_lan_sync_status")["ok"]["error"], "SYNC_SENDING_LOAD_FAILED");
  // The file is good from here on, but a plain status call keeps reporting the old failure. Only
  // retrySending reads the file again.
  write(data + "/" + kSendingFileName, R"({"notes":true})");
  EXPECT_EQ(ipc.call("get_lan_sync_status")["ok"]["error"], "SYNC_SENDING_LOAD_FAILED");
  Json retried = ipc.call("get_lan_sync_status", {{"retrySending", true}});
  EXPECT_TRUE(retried["ok"]["error"].is_null()) << printable(retried);
  EXPECT_EQ(retried["ok"]["scope"]["selection"]["notes"], true);
  // The file sets nothing but notes, so allTags is filled in as true by the load.
  EXPECT_EQ(retried["ok"]["scope"]["selection"]["allTags"], true);
}

// A rename tells the page through "lan-sync-status", with the whole status as every other
// such event carries it (the page replaces its copy), and never the group link.
TEST(SyncSettingsCommands, ARenameSendsTheWholeStatus) {
  TempDir home;
  testing::IpcSession ipc(home.path());
  ASSERT_TRUE(ipc.call("rename_lan_device", {{"deviceName", "Desk two"}}).contains("ok"));
  const std::vector<Json> events = ipc.events("lan-sync-status");
  // Has to stop the test when it fails, since back() on an empty vector is undefined.
  ASSERT_FALSE(events.empty());
  // Accepts an event wrapped in a "payload" member or given bare. The reference points into
  // events, which must outlive it.
  const Json& payload = events.back().contains("payload") ? events.back()["payload"] : events.back();
  EXPECT_EQ(payload["deviceName"], "Desk two") << printable(payload);
  for (const char* key : {"state", "scope", "peers", "sentChanges", "receivedChanges", "fileWarnings", "warnings", "conflicts"})
    EXPECT_TRUE(payload.contains(key)) << key << " missing from " << printable(payload);
  EXPECT_TRUE(payload["invitation"].is_null());
  EXPECT_EQ(ipc.call("get_lan_sync_status")["ok"]["deviceName"], "Desk two");
}

// The change counters over sessions: a reconnect or a session counting again from 0 keeps
// what was counted, a repeated status counts nothing twice, and the totals come back from
// the file of an earlier launch (a damaged file counts from 0).
TEST(ChangeTotals, SessionsAddUpAndTheFileKeepsThemForTheNextLaunch) {
  TempDir dir;
  LanChangeTotals t;
  lan_change_totals_load(t, dir.path());
  // The first two numbers are the session's own counters as a status reports them; the last two
  // are the totals expected after that step.
  struct Step {
    const char* source;
    std::uint64_t sent, received, total_sent, total_received;
  };
  // Traced for sent: m:a brings 3 and its repeat adds 0; m:b starts at 0, then 2 makes 5; m:b
  // falls back to 0 and the 5 stays, then 1 makes 6; h:c adds 4 for 10.
  const Step steps[] = {
      {"m:a", 3, 5, 3, 5}, {"m:a", 3, 5, 3, 5},  // the same status twice
      {"m:b", 0, 0, 3, 5}, {"m:b", 2, 1, 5, 6},  // a new session
      {"m:b", 0, 0, 5, 6}, {"m:b", 1, 0, 6, 6},  // the same session counting again
      {"h:c", 4, 0, 10, 6},                      // hosting after a failover
  };
  for (const Step& s : steps) {
    lan_change_totals_observe(t, s.source, s.sent, s.received);
    EXPECT_EQ(t.sent(), s.total_sent) << s.source << " " << s.sent;
    EXPECT_EQ(t.received(), s.total_received) << s.source << " " << s.received;
  }
  // Repeats the last source and counters, so the totals stay at 10 and 6. It differs from the
  // calls in the loop by the final true, after which a second object can load those totals from
  // the directory.
  lan_change_totals_observe(t, t.source, t.live_sent, t.live_received, true);
  LanChangeTotals next;
  lan_change_totals_load(next, dir.path());
  EXPECT_EQ(next.sent(), 10u);
  EXPECT_EQ(next.received(), 6u);
  // A new source adds its whole count to the loaded total: 10 + 1 = 11.
  lan_change_totals_observe(next, "m:d", 1, 1);
  EXPECT_EQ(next.sent(), 11u);

  write(dir.path() + "/lan-sync-counts.json", "{not json");
  LanChangeTotals damaged;
  lan_change_totals_load(damaged, dir.path());
  EXPECT_EQ(damaged.sent(), 0u);
  EXPECT_EQ(damaged.received(), 0u);
}

}  // namespace
}  // namespace tessmark::lan_sync
