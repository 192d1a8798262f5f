// The settings commands through the harness: how their arguments are read, and
// that their failures reach the application error journal.
#include <gtest/gtest.h>

#include <filesystem>

#include "testing/ipc_session.h"
#include "testing/temp_dir.h"

namespace tessmark {
namespace {

using testing::IpcSession;

// Operations of the application error journal's events, newest first.
std::vector<std::string> journal_operations(IpcSession& ipc) {
  std::vector<std::string> operations;
  auto reply = ipc.call("get_app_diagnostics_events");
  for (const Json& event : reply["ok"]["events"]) operations.push_back(event["operation"].get<std::string>());
  return operations;
}

// -0 is a floating-point number for the readers that tell integers from floats.
TEST(SettingsCommandsHarness, MinusZeroIsAFloatNotTheIntegerZero) {
  testing::TempDir home;
  IpcSession ipc(home.path());
  const std::pair<std::string, std::string> cases[] = {
      {R"({"settingsData":{"ollama_num_ctx":-0}})", "invalid type: floating point `-0.0`, expected u32"},
      {R"({"settingsData":{"max_history_count":-0}})", "invalid type: floating point `-0.0`, expected u32"},
  };
  for (const auto& [args, cause] : cases) {
    SCOPED_TRACE(args);
    auto reply = ipc.call_raw("save_settings", args);
    ASSERT_TRUE(reply.contains("err")) << reply;
    EXPECT_NE(reply["err"].get<std::string>().find(cause), std::string::npos) << reply;
  }
  EXPECT_EQ(ipc.call("load_settings")["ok"]["ollama_num_ctx"], 0);
  ASSERT_TRUE(ipc.call_raw("save_settings", R"({"settingsData":{"ollama_num_ctx":0}})").contains("ok"));
  EXPECT_EQ(ipc.finish(), 0);
}

// Outside the decoders that refuse them, a key given twice keeps its last value.
TEST(SettingsCommandsHarness, AKeyGivenTwiceInTheSettingsKeepsItsLastValue) {
  testing::TempDir home;
  IpcSession ipc(home.path());
  ASSERT_TRUE(
      ipc.call_raw("save_settings", R"({"settingsData":{"ollama_num_ctx":4096,"ollama_num_ctx":8192}})").contains("ok"));
  EXPECT_EQ(ipc.call("load_settings")["ok"]["ollama_num_ctx"], 8192);
  EXPECT_EQ(ipc.finish(), 0);
}

// A refused save and a failed load each send one event to the error journal; an
// argument failure sends none.
TEST(SettingsCommandsHarness, FailuresAreJournalled) {
  testing::TempDir home;
  {
    IpcSession ipc(home.path());
    auto missing = ipc.call("save_settings");
    ASSERT_TRUE(missing.contains("err")) << missing;
    auto refused = ipc.call("save_settings", {{"settingsData", {{"max_history_count", 0}}}});
    EXPECT_EQ(refused["err"], "图片处理历史条数必须在 1 到 5000 之间") << refused;
    EXPECT_EQ(journal_operations(ipc), std::vector<std::string>{"settings_save"});
    EXPECT_EQ(ipc.finish(), 0);
  }
  // settings.json that cannot be read: a folder in its place.
  std::filesystem::remove(home / ".pix_hub/settings.json");
  std::filesystem::create_directories(home / ".pix_hub/settings.json");
  IpcSession ipc(home.path());
  auto load = ipc.call("load_settings");
  ASSERT_TRUE(load.contains("err")) << load;
  auto operations = journal_operations(ipc);
  ASSERT_FALSE(operations.empty());
  EXPECT_EQ(operations.front(), "settings_load");
  EXPECT_EQ(ipc.finish(), 0);
}

}  // namespace
}  // namespace tessmark
