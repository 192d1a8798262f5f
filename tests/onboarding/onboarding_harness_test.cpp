// The onboarding commands through the harness: the default state, the revision
// check, how dismissed tips are split over the two files, the rules of a valid
// state and the copy counter.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "testing/ipc_session.h"
#include "testing/ipc_replies.h"
#include "testing/temp_dir.h"

namespace tessmark {
namespace {

using testing::err_text;
using testing::IpcSession;
using testing::ok;

// A file that cannot be opened reads as empty text, not as an error. Binary mode keeps the bytes
// exact for the comparisons below.
std::string read_text(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void write_text(const std::string& path, const std::string& text) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  // The temporary stream closes at the end of this statement, so the text is in the file before
  // the next command reads it.
  std::ofstream(path, std::ios::binary) << text;
}

// The members stand in the order that the array form and the stored file use. The count is a plain
// int so that tests can pass values the command must refuse.
Json prefs(bool completed, Json roles, bool tips, Json dismissed, int copies) {
  return Json{{"completed", completed}, {"roles", roles}, {"tipsEnabled", tips}, {"dismissedTips", dismissed},
              {"copyCount", copies}};
}

// Runs the onboarding commands in a session of their own over a fresh data folder. get() unwraps a
// successful reply, while save() returns the raw one so that tests can look at refusals too. A
// save has to carry the current revision, so tests usually fetch it with get() just before.
// TearDown ends the session and requires exit code 0, even after commands that were refused.
class OnboardingHarness : public ::testing::Test {
 protected:
  std::string data(const std::string& name) const { return home.path() + "/.pix_hub/" + name; }
  Json get() { return ok(ipc->call("get_onboarding")); }
  Json save(const Json& preferences, const Json& revision) {
    return ipc->call("save_onboarding", {{"preferences", preferences}, {"revision", revision}});
  }
  void SetUp() override { ipc = std::make_unique<IpcSession>(home.path()); }
  void TearDown() override { EXPECT_EQ(ipc->finish(), 0); }

  // Declared before the session, so it is destroyed after it: the folder outlasts the process
  // working in it.
  testing::TempDir home;
  std::unique_ptr<IpcSession> ipc;
};

TEST_F(OnboardingHarness, FreshDataFolderGivesThePendingDefaultWithoutWritingAFile) {
  const Json first = get();
  EXPECT_EQ(first["preferences"], prefs(false, Json::array(), true, Json::array(), 0));
  EXPECT_EQ(first["revision"].get<std::string>().size(), 64u);
  // Reading twice gives the same revision, even though no file backs the state yet.
  EXPECT_EQ(get()["revision"], first["revision"]);
  EXPECT_FALSE(std::filesystem::exists(data("onboarding.json")));
  // With onboarding no longer pending, the default is completed.
  ASSERT_TRUE(ipc->call("save_settings", {{"settingsData", {{"onboarding_pending", false}}}}).contains("ok"));
  EXPECT_EQ(get()["preferences"]["completed"], true);
}

TEST_F(OnboardingHarness, ASaveNeedsTheCurrentRevision) {
  const Json start = get();
  // The reply to a save already holds the new state and revision, equal to what a following get()
  // returns.
  const Json saved = ok(save(prefs(true, {"research", "office"}, true, Json::array(), 0), start["revision"]));
  EXPECT_EQ(saved["preferences"]["roles"], (Json{"research", "office"}));
  EXPECT_NE(saved["revision"], start["revision"]);
  EXPECT_EQ(get(), saved);
  // The revision from before the save is stale: refused, nothing written.
  const std::string before = read_text(data("onboarding.json"));
  // The file is compared byte for byte around this call, since an error reply alone would not show
  // that nothing was written.
  EXPECT_EQ(err_text(save(prefs(false, Json::array(), false, Json::array(), 0), start["revision"])),
            "onboarding_changed");
  EXPECT_EQ(read_text(data("onboarding.json")), before);
  // A counted copy moves the revision too.
  const Json counted = ok(ipc->call("note_onboarding_copy"));
  EXPECT_EQ(err_text(save(prefs(true, Json::array(), true, Json::array(), 0), saved["revision"])),
            "onboarding_changed");
  // The count went from 0 to 1 with the copy; a save with the current revision may set it back to
  // 0.
  EXPECT_TRUE(save(prefs(true, Json::array(), true, Json::array(), 0), counted["revision"]).contains("ok"));
}

TEST_F(OnboardingHarness, KnownTipsGoToTheStateFileAndOthersToTheTipsFile) {
  const Json saved = ok(save(prefs(true, Json::array(), true, {"welcome_panel", "copy", "organize"}, 0), get()["revision"]));
  // The order differs from the one saved: tips from the state file come first, then those from the
  // tips file.
  EXPECT_EQ(saved["preferences"]["dismissedTips"], (Json{"copy", "organize", "welcome_panel"}));
  // The whole text is compared, so the indentation, the member order and the missing final newline
  // are part of the check.
  EXPECT_EQ(read_text(data("onboarding.json")),
            "{\n  \"completed\": true,\n  \"roles\": [],\n  \"tipsEnabled\": true,\n  \"dismissedTips\": [\n"
            "    \"copy\",\n    \"organize\"\n  ],\n  \"copyCount\": 0\n}");
  EXPECT_EQ(read_text(data("onboarding-tips.json")), "{\n  \"shown\": [\n    \"welcome_panel\"\n  ]\n}");
  // Saving the same state again leaves the tips file alone (its compact form stays).
  const std::string hand_written = R"({"shown":["welcome_panel"]})";
  write_text(data("onboarding-tips.json"), hand_written);
  // The revision is read again because the tips file has just been replaced by hand.
  EXPECT_TRUE(save(saved["preferences"], get()["revision"]).contains("ok"));
  EXPECT_EQ(read_text(data("onboarding-tips.json")), hand_written);
  // A tip in both files is listed once; a tips file without `shown` holds none.
  write_text(data("onboarding-tips.json"), R"({"shown":["copy","later"]})");
  // The state file holds copy and organize, the tips file copy and later; the second copy is
  // dropped and later goes to the end.
  EXPECT_EQ(get()["preferences"]["dismissedTips"], (Json{"copy", "organize", "later"}));
  write_text(data("onboarding-tips.json"), R"({"other":1})");
  EXPECT_EQ(get()["preferences"]["dismissedTips"], (Json{"copy", "organize"}));
}

TEST_F(OnboardingHarness, StatesOutsideTheRulesAreRefused) {
  std::vector<std::string> tips33;
  // tip_0 to tip_32, one more than the 32 other tips allowed.
  for (int i = 0; i < 33; ++i) tips33.push_back("tip_" + std::to_string(i));
  std::vector<std::string> tips35(tips33.begin(), tips33.begin() + 32);
  // 32 other tips plus three known ones make 35 and are accepted, so the known tips do not count
  // towards the 32.
  tips35.insert(tips35.end(), {"copy", "devices", "organize"});
  // The pairs mark the limits: a count of 3 passes and 4 fails, a tip name of 32 characters passes
  // and 33 fails. A repeated or unknown role is refused, as is a tip name that is empty or has a
  // capital or a hyphen.
  const std::pair<Json, bool> cases[] = {
      {prefs(true, {"office", "writer", "developer", "research", "office"}, true, Json::array(), 0), false},
      {prefs(true, {"office", "office"}, true, Json::array(), 0), false},
      {prefs(true, {"student"}, true, Json::array(), 0), false},
      {prefs(true, Json::array(), true, Json::array(), 4), false},
      {prefs(true, Json::array(), true, {"Copy"}, 0), false},
      {prefs(true, Json::array(), true, {"my-tip"}, 0), false},
      {prefs(true, Json::array(), true, {""}, 0), false},
      {prefs(true, Json::array(), true, {std::string(33, 'a')}, 0), false},
      {prefs(true, Json::array(), true, {std::string(32, 'a')}, 0), true},
      {prefs(true, Json::array(), true, tips33, 0), false},
      {prefs(true, Json::array(), true, tips35, 0), true},
      {prefs(true, {"office", "writer", "developer", "research"}, false, Json::array(), 3), true},
  };
  for (const auto& [preferences, accepted] : cases) {
    SCOPED_TRACE(preferences.dump());
    // Fetched anew for each case, because an accepted save changes the revision and a stale one
    // would give onboarding_changed instead of the expected error.
    const Json reply = save(preferences, get()["revision"]);
    if (accepted) {
      EXPECT_TRUE(reply.contains("ok")) << reply;
    } else {
      EXPECT_EQ(err_text(reply), "onboarding_invalid");
    }
  }
}

TEST_F(OnboardingHarness, ArgumentsAreReadStrictly) {
  const std::string revision = get()["revision"];
  Json extra = prefs(true, Json::array(), true, Json::array(), 0);
  extra["theme"] = "dark";
  EXPECT_NE(err_text(save(extra, revision)).find("unknown field `theme`"), std::string::npos);
  Json missing = prefs(true, Json::array(), true, Json::array(), 0);
  missing.erase("copyCount");
  EXPECT_NE(err_text(save(missing, revision)).find("missing field `copyCount`"), std::string::npos);
  // 256 is one more than 8 bits can hold and fails while the arguments are read; 4 in the test
  // above gets past that and breaks the rules of the state instead.
  EXPECT_NE(err_text(save(prefs(true, Json::array(), true, Json::array(), 256), revision)).find("invalid args `preferences`"),
            std::string::npos);
  // Written as raw text because a Json object cannot hold the same key twice.
  const std::string doubled =
      R"({"preferences":{"completed":true,"completed":true,"roles":[],"tipsEnabled":true,"dismissedTips":[],"copyCount":0},"revision":")" +
      revision + "\"}";
  EXPECT_NE(err_text(ipc->call_raw("save_onboarding", doubled)).find("duplicate field `completed`"), std::string::npos);
  // The array form, in member order.
  EXPECT_TRUE(save(Json::array({true, Json::array(), true, Json::array(), 1}), revision).contains("ok"));
  EXPECT_NE(err_text(ipc->call("save_onboarding", {{"preferences", prefs(true, Json::array(), true, Json::array(), 0)}}))
                .find("revision"),
            std::string::npos);
}

TEST_F(OnboardingHarness, CopiesAreCountedUpToThreeOnlyWhileTheTipCanShow) {
  // Before the guide is completed the command succeeds but neither counts nor writes a file.
  EXPECT_EQ(ok(ipc->call("note_onboarding_copy"))["preferences"]["copyCount"], 0);  // not completed
  EXPECT_FALSE(std::filesystem::exists(data("onboarding.json")));
  ASSERT_TRUE(save(prefs(true, Json::array(), true, Json::array(), 0), get()["revision"]).contains("ok"));
  for (int expected : {1, 2, 3, 3})
    EXPECT_EQ(ok(ipc->call("note_onboarding_copy"))["preferences"]["copyCount"], expected);
  // Each of these two saves puts the count at 1, below the limit of 3, so only the dismissed tip
  // here, and the disabled tips further down, can keep it from rising.
  ASSERT_TRUE(save(prefs(true, Json::array(), true, {"copy"}, 1), get()["revision"]).contains("ok"));
  EXPECT_EQ(ok(ipc->call("note_onboarding_copy"))["preferences"]["copyCount"], 1);
  ASSERT_TRUE(save(prefs(true, Json::array(), false, Json::array(), 1), get()["revision"]).contains("ok"));
  EXPECT_EQ(ok(ipc->call("note_onboarding_copy"))["preferences"]["copyCount"], 1);
}

TEST_F(OnboardingHarness, AStoredStateThatBreaksTheRulesFailsEveryCommand) {
  // The first file has a well-formed tip name that is not one of those kept in the state file. The
  // last one breaks off, and its expected text stops before the column number.
  const std::pair<std::string, std::string> cases[] = {
      {R"({"completed":true,"roles":[],"tipsEnabled":true,"dismissedTips":["welcome"],"copyCount":0})",
       "onboarding_invalid"},
      {R"({"completed":true,"roles":[],"tipsEnabled":true,"dismissedTips":[],"copyCount":0,"x":1})",
       "unknown field `x`"},
      {R"({"completed":true,"roles":[],)", " at line 1 column "},
  };
  for (const auto& [file, text] : cases) {
    SCOPED_TRACE(file);
    // The file is replaced while the session runs, so the commands must read it afresh instead of
    // relying on an earlier state.
    write_text(data("onboarding.json"), file);
    for (const char* cmd : {"get_onboarding", "note_onboarding_copy"})
      EXPECT_NE(err_text(ipc->call(cmd)).find(text), std::string::npos) << cmd;
    // The error of the stored file comes back here, not onboarding_changed: the file is read
    // before the revisions can be compared.
    EXPECT_NE(err_text(save(prefs(true, Json::array(), true, Json::array(), 0), std::string(64, '0'))).find(text),
              std::string::npos);
  }
  // Removing the broken file is enough to recover: the same session returns to the pending
  // default.
  std::filesystem::remove(data("onboarding.json"));
  EXPECT_EQ(get()["preferences"]["completed"], false);
}

}  // namespace
}  // namespace tessmark
