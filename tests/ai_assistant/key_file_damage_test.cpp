// The assistant's stored key when its key file or settings file is damaged, through the
// harness: the settings say that a stored key could not be read, a key entered again is
// saved (a new key file made where the old one can give none), and a settings file that is
// no settings file any more is set aside and the defaults load.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>

#include "testing/ipc_session.h"
#include "testing/ipc_replies.h"
#include "testing/temp_dir.h"

namespace tessmark {
namespace {

namespace fs = std::filesystem;
using testing::IpcSession;
using testing::ok;
using testing::TempDir;

Json settings(IpcSession& ipc) { return ok(ipc.call("get_ai_assistant_settings")); }
Json save_key(IpcSession& ipc, const std::string& key) {
  return ok(ipc.call("update_ai_assistant_settings", {{"patch", {{"apiKey", key}}}}));
}

std::vector<std::string> set_aside(const fs::path& dir, const std::string& prefix) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir))
    if (e.path().filename().string().starts_with(prefix + ".damaged-")) out.push_back(e.path().filename().string());
  return out;
}

TEST(AssistantKeyFileDamage, TheStoredKeyIsReportedUnreadableAndAKeyEnteredAgainIsSaved) {
  struct Case {
    const char* what;
    std::function<void(const fs::path& keys)> damage;
    bool set_aside;  // the old file can give no key at all and is moved aside
  };
  const Case cases[] = {
      {"deleted", [](const fs::path& keys) { fs::remove(keys); }, false},
      {"another key", [](const fs::path& keys) { std::ofstream(keys, std::ios::trunc) << std::string(32, 'r'); }, false},
      {"cut short", [](const fs::path& keys) { fs::resize_file(keys, 16); }, true},
      {"emptied", [](const fs::path& keys) { fs::resize_file(keys, 0); }, true},
      {"a link", [](const fs::path& keys) {
         fs::rename(keys, keys.string() + ".real");
         fs::create_symlink(keys.string() + ".real", keys);
       }, true},
      {"a folder", [](const fs::path& keys) {
         fs::remove(keys);
         fs::create_directory(keys);
       }, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir home;
    const fs::path data = fs::path(home.path()) / ".pix_hub";
    {
      IpcSession ipc(home.path());
      EXPECT_EQ(save_key(ipc, "sk-first-key-0001")["hasApiKey"], true);
      EXPECT_EQ(ipc.finish(), 0);
    }
    c.damage(data / "ai-assistant-keys.bin");
    {
      IpcSession ipc(home.path());
      const Json view = settings(ipc);
      EXPECT_EQ(view["hasApiKey"], false);
      EXPECT_EQ(view["apiKeyUnreadable"], true) << view.dump();
      const Json saved = save_key(ipc, "sk-second-key-0002");
      EXPECT_EQ(saved["hasApiKey"], true);
      EXPECT_EQ(saved["apiKeyUnreadable"], false);
      EXPECT_EQ(saved["apiKeyHint"], "\u2022\u2022\u2022\u20220002");
      EXPECT_EQ(ipc.finish(), 0);
    }
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(data / "ai-assistant-keys.bin")));
    EXPECT_EQ(set_aside(data, "ai-assistant-keys.bin").size(), c.set_aside ? 1u : 0u);
    IpcSession ipc(home.path());
    const Json view = settings(ipc);
    EXPECT_EQ(view["hasApiKey"], true) << "the new key opens after a restart";
    EXPECT_EQ(view["apiKeyHint"], "\u2022\u2022\u2022\u20220002");
  }
}

TEST(AssistantKeyFileDamage, ADamagedSettingsFileIsSetAsideAndTheDefaultsLoad) {
  for (const std::string text : {"{ not json", "[1, true, \"deepseek\", true, false, {}, 7]", "{\"enabled\": \"yes\"}"}) {
    SCOPED_TRACE(text);
    TempDir home;
    const fs::path data = fs::path(home.path()) / ".pix_hub";
    fs::create_directories(data);
    std::ofstream(data / "ai-assistant-settings.json") << text;
    IpcSession ipc(home.path());
    const Json view = settings(ipc);
    EXPECT_EQ(view["hasApiKey"], false);
    EXPECT_EQ(view["apiKeyUnreadable"], false);
    const auto aside = set_aside(data, "ai-assistant-settings.json");
    ASSERT_EQ(aside.size(), 1u);
    std::ifstream kept(data / aside[0]);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(kept), {}), text) << "the damaged file is kept as it was";
    EXPECT_EQ(save_key(ipc, "sk-after-damage-0003")["hasApiKey"], true);
  }
}

}  // namespace
}  // namespace tessmark
