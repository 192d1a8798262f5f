// The browser's preferences through tessmark-ipc: what a save stores, how the workspace
// order is normalised, and that a refused save or a broken stored row changes nothing.
#include <gtest/gtest.h>

#include "testing/ipc_session.h"
#include "testing/seed_store.h"
#include "testing/temp_dir.h"

namespace tessmark {
namespace {

using testing::IpcSession;
using testing::SeedStore;
using testing::TempDir;
using Ids = std::vector<std::string>;

// Builds the whole reply object, so one comparison covers both fields, and a field that is missing
// or added fails it.
Json prefs(const Ids& order, const std::string& mode) { return Json{{"workspaceOrder", order}, {"browseMode", mode}}; }

// Walks one store through a chain of saves. Each step relies on what the step before it stored, so
// the order of the blocks matters.
TEST(ContentPreferences, SavesEitherFieldAndKeepsTheOther) {
  TempDir home;
  SeedStore seed(home.path());
  IpcSession ipc(home.path());
  const Ids defaults = {"image", "paste", "path", "transfer", "ai"};
  EXPECT_EQ(ipc.call("get_content_preferences")["ok"], prefs(defaults, "separate"));
  EXPECT_EQ(seed.value("SELECT count(*) FROM content_preferences"), "0");  // reading never writes

  // Only the mode: the default order is stored with it.
  EXPECT_EQ(ipc.call("save_content_preferences", {{"browseMode", "combined"}})["ok"], prefs(defaults, "combined"));
  // Reads the row itself and not the command's answer. The order is kept as JSON text in one
  // column, and joining it to the mode with a bar checks both columns in one value.
  EXPECT_EQ(seed.value("SELECT workspace_order || '|' || browse_mode FROM content_preferences"),
            R"(["image","paste","path","transfer","ai"]|combined)");

  struct Case {
    const char* what;
    Ids given;
    Ids stored;
  };
  // Each case sends only an order. In the second one the first "paste" is kept, while its repeat,
  // "Image" and "video" fall out. The kinds not yet named then follow in default order, giving
  // paste, image, path, transfer, ai.
  const Case cases[] = {
      {"the missing ones follow in default order", {"ai", "image"}, {"ai", "image", "paste", "path", "transfer"}},
      {"repeats, wrong case and unknown texts dropped", {"paste", "paste", "Image", "video"},
       {"paste", "image", "path", "transfer", "ai"}},
      {"an empty list is the default order", {}, defaults},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The mode is not sent here, so "combined" in the answer comes from the save made before the
    // loop.
    EXPECT_EQ(ipc.call("save_content_preferences", {{"workspaceOrder", c.given}})["ok"], prefs(c.stored, "combined"));
    EXPECT_EQ(ipc.call("get_content_preferences")["ok"], prefs(c.stored, "combined"));
  }

  // Null is the same as absent: the stored order stays.
  ASSERT_TRUE(ipc.call("save_content_preferences", {{"workspaceOrder", {"transfer"}}}).contains("ok"));
  // The order last stored was saved as "transfer" alone and filled up with the other four.
  const Ids transfer_first = {"transfer", "image", "paste", "path", "ai"};
  EXPECT_EQ(ipc.call("save_content_preferences", {{"workspaceOrder", nullptr}, {"browseMode", "separate"}})["ok"],
            prefs(transfer_first, "separate"));
  // A save without arguments is accepted and answers the stored values unchanged.
  EXPECT_EQ(ipc.call("save_content_preferences")["ok"], prefs(transfer_first, "separate"));
}

TEST(ContentPreferences, RefusedSavesLeaveTheRowAsItWas) {
  TempDir home;
  SeedStore seed(home.path());
  IpcSession ipc(home.path());
  ASSERT_TRUE(ipc.call("save_content_preferences", {{"workspaceOrder", {"ai"}}, {"browseMode", "combined"}}).contains("ok"));
  const std::string stored = seed.value("SELECT workspace_order || '|' || browse_mode FROM content_preferences");

  // The order sent beside each bad mode is valid, so a save that wrote one field before checking
  // the other would show in the row. The mode is matched exactly, including case and trailing
  // space.
  for (const char* mode : {"Combined", "", "combined "}) {
    SCOPED_TRACE(mode);
    EXPECT_EQ(ipc.call("save_content_preferences", {{"workspaceOrder", {"path"}}, {"browseMode", mode}})["err"],
              "数据格式错误：content_browse_mode_invalid");
    EXPECT_EQ(seed.value("SELECT workspace_order || '|' || browse_mode FROM content_preferences"), stored);
  }
  // A value of the wrong type is refused with a message naming the argument and the command,
  // unlike a text that is no known mode.
  EXPECT_EQ(ipc.call("save_content_preferences", {{"browseMode", 1}})["err"],
            "invalid args `browseMode` for command `save_content_preferences`: invalid type: integer `1`, expected a "
            "string");
  EXPECT_TRUE(ipc.call("save_content_preferences", {{"workspaceOrder", {"ai", 2}}})["err"].get<std::string>().starts_with(
      "invalid args `workspaceOrder` for command `save_content_preferences`"));

  // A stored order that is JSON but no list of texts fails both the read and the save.
  seed.exec(R"(UPDATE content_preferences SET workspace_order = '{"ai":1}')");
  for (const char* cmd : {"get_content_preferences", "save_content_preferences"}) {
    SCOPED_TRACE(cmd);
    Json answer = ipc.call(cmd, {{"browseMode", "separate"}});
    ASSERT_TRUE(answer.contains("err")) << answer;
    EXPECT_TRUE(answer["err"].get<std::string>().starts_with("JSON 解析失败：")) << answer;
  }
  // The failed save asked for "separate", so "combined" here shows that it stopped before writing
  // the mode.
  EXPECT_EQ(seed.value("SELECT browse_mode FROM content_preferences"), "combined");
}

}  // namespace
}  // namespace tessmark
