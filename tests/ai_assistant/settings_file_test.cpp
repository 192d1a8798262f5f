// The assistant's settings file: reading and normalising, keys sealed at rest (never in the
// clear, unreadable without this user's key file), the key hint and provider error advice.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "ai_assistant/ai_assistant.h"
#include "testing/temp_dir.h"

namespace tessmark::ai_assistant {
namespace {

// Exercises the assistant's settings file by writing raw text into a temporary folder, loading it
// and comparing the resulting configuration or error code. The sealing test goes full circle: a
// key in the clear is loaded, serialised, written back and loaded again, with and without the key
// file that lies beside the settings. The last two tests need no files and check the key hint, the
// settings view and the provider error texts through tables of inputs.
std::string slurp(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Replaces the whole file, so a test can write several times to one folder. The temporary stream
// is closed when the statement ends, which puts the text on disk before the next load.
void write(const testing::TempDir& dir, const std::string& text) {
  std::ofstream(dir / kSettingsFileName) << text;
}

TEST(AssistantSettingsFile, ReadsBothFormsAndRefusesWhatIsNotTheFormat) {
  struct Case {
    const char* text;
    const char* outcome;  // an error code, or "ok"
  };
  // Objects and positional arrays are both accepted. Trailing white space is allowed but other
  // trailing text is not, and unknown keys are ignored while a repeated known key is refused. The
  // version must fit 32 unsigned bits: 4294967296 is one more than the largest such value.
  const Case cases[] = {
      {"{}", "ok"},
      {R"({"version": 7})", "ok"},
      {R"([2, true, "deepseek"])", "ok"},
      {"{}  \n\t", "ok"},
      {R"({"unknown": [1,2]})", "ok"},
      {"", "AI_ASSISTANT_SETTINGS_INVALID"},
      {"{} x", "AI_ASSISTANT_SETTINGS_INVALID"},
      {R"({"version": -1})", "AI_ASSISTANT_SETTINGS_INVALID"},
      {R"({"version": 4294967296})", "AI_ASSISTANT_SETTINGS_INVALID"},
      {R"({"enabled": true, "enabled": false})", "AI_ASSISTANT_SETTINGS_INVALID"},
      {R"({"providers": {"deepseek": {"reasoningEffort": "High"}}})", "AI_ASSISTANT_SETTINGS_INVALID"},
      {R"([1, true, "deepseek", true, false, {}, 7])", "AI_ASSISTANT_SETTINGS_INVALID"},
      {R"("deepseek")", "AI_ASSISTANT_SETTINGS_INVALID"},
      {R"({"enabled": "yes"})", "AI_ASSISTANT_SETTINGS_INVALID"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    testing::TempDir dir;
    write(dir, c.text);
    auto loaded = load_ai_assistant_config(dir.path());
    EXPECT_EQ(loaded ? "ok" : loaded.error(), std::string(c.outcome));
    if (loaded) {
      EXPECT_FALSE(loaded->enabled) << "no key: never enabled";
    }
  }
}

TEST(AssistantSettingsFile, NormalisesTheActiveProviderAndEntries) {
  testing::TempDir dir;
  // The result is read without a check because a missing file gives the default configuration, not
  // an error.
  EXPECT_FALSE(load_ai_assistant_config(dir.path())->enabled) << "no file: the default, disabled";
  write(dir, R"({"activeProvider": "  OpenAI ", "providers": {"OpenAI": {"apiKey": "k-123456789"},
      "deepseek": {"apiKey": "  sk-abc  ", "model": "   ", "baseUrl": " "}, "x": {"model": "a"}, "x": {"model": "b"}}})");
  auto config = load_ai_assistant_config(dir.path());
  ASSERT_TRUE(config);
  // Trimming and lower-casing apply to the active provider's name only. The entry "OpenAI" keeps
  // its capitals, so "openai" finds no key and the assistant stays disabled.
  EXPECT_EQ(config->active_provider, "openai");
  EXPECT_FALSE(config->enabled) << "the capitalised entry is not the active one";
  EXPECT_EQ(config->providers["deepseek"].api_key, "sk-abc");
  // A model of nothing but spaces falls back to the default, and a blank address on the next line
  // counts as none.
  EXPECT_EQ(config->providers["deepseek"].model, "deepseek-flash");
  EXPECT_FALSE(config->providers["deepseek"].base_url);
  // Provider names are map keys, so a repeated one is allowed, unlike the repeated "enabled" field
  // refused in the test above.
  EXPECT_EQ(config->providers["x"].model, "b") << "a later entry wins";

  write(dir, R"({"providers": {"deepseek": {"apiKey": "sk-abc"}}})");
  EXPECT_TRUE(load_ai_assistant_config(dir.path())->enabled) << "a key and no enabled key: enabled";
}

TEST(AssistantSettingsFile, KeysAreSealedAtRestAndOpenOnlyWithThisUsersKeyFile) {
  testing::TempDir dir;
  const std::string key = "sk-9f8e7d6c5b4a3928";
  write(dir, R"({"providers": {"deepseek": {"apiKey": ")" + key + R"("}}})");  // an older file's key in the clear
  auto config = load_ai_assistant_config(dir.path());
  ASSERT_TRUE(config);
  EXPECT_EQ(config->providers["deepseek"].api_key, key);

  // Takes the folder as well as the configuration, because the key file used for sealing is kept
  // there.
  auto text = serialize_ai_assistant_settings_file(dir.path(), *config);
  ASSERT_TRUE(text);
  write(dir, *text);
  const std::string stored = slurp(dir / kSettingsFileName);
  EXPECT_EQ(stored.find(key), std::string::npos) << stored;
  // Searches for the last eight characters too, so a file that stored a readable tail or hint
  // would fail.
  EXPECT_EQ(stored.find(key.substr(key.size() - 8)), std::string::npos) << "no part of the key either";
  EXPECT_NE(stored.find("tmsealed:v1:"), std::string::npos);
  struct stat st {};
  ASSERT_EQ(::stat((dir / "ai-assistant-keys.bin").c_str(), &st), 0);
  // The mask drops the file type bits. What remains must be read and write for the owner and
  // nothing for anyone else.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(load_ai_assistant_config(dir.path())->providers["deepseek"].api_key, key);

  // Copied elsewhere without the key file, the settings load but the key does not come back.
  testing::TempDir other;
  std::filesystem::copy_file(dir / kSettingsFileName, other / kSettingsFileName);
  auto copied = load_ai_assistant_config(other.path());
  // A key that cannot be opened is not a load error: the configuration comes back with an empty
  // key and, lacking one, disabled.
  ASSERT_TRUE(copied);
  EXPECT_EQ(copied->providers["deepseek"].api_key, "");
  EXPECT_FALSE(copied->enabled);
  // Nor with another user's key file.
  std::ofstream(other / "ai-assistant-keys.bin") << std::string(32, 'k');
  // A key file with other contents ends the same way, with a loaded configuration and an empty
  // key.
  EXPECT_EQ(load_ai_assistant_config(other.path())->providers["deepseek"].api_key, "");
}

TEST(AssistantSettingsView, TheHintShowsAtMostTheLastFourCharacters) {
  // The number of bullets is fixed, so the hint does not give away how long the key is.
  const std::string bullets8 = "\u2022\u2022\u2022\u2022\u2022\u2022\u2022\u2022";
  const std::string bullets4 = "\u2022\u2022\u2022\u2022";
  struct Case {
    std::string key;
    std::optional<std::string> hint;
  };
  // Seven characters show only bullets, and from eight on the last four appear. Spaces around the
  // key are removed first. The Chinese row shows that characters are counted, not bytes: nine
  // characters, of which the last four are kept whole.
  const Case cases[] = {
      {"", std::nullopt},
      {"   ", std::nullopt},
      {"abcdefg", bullets8},
      {"abcdefgh", bullets4 + "efgh"},
      {"  sk-0123456789abcdef  ", bullets4 + "cdef"},
      {"密钥一二三四五六七", bullets4 + "四五六七"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    EXPECT_EQ(api_key_hint(c.key), c.hint);
  }
  AiAssistantConfig config = default_ai_assistant_config();
  config.providers["deepseek"].api_key = "sk-0123456789abcdef";
  config.enabled = true;
  const Json view = ai_assistant_settings_view(config);
  EXPECT_EQ(view["hasApiKey"], true);
  EXPECT_EQ(view["apiKeyHint"], bullets4 + "cdef");
  // Looks for the start of the key anywhere in the view, not just in the hint.
  EXPECT_EQ(view.dump().find("sk-01"), std::string::npos);
  EXPECT_EQ(view["availableModels"].size(), 2u);
}

TEST(ProviderErrors, AdviceFollowsTheStatusAndNamesTheProvider) {
  struct Case {
    std::string provider;
    // Empty when no HTTP status is known; the advice then has to be found from the text.
    std::optional<long> status;
    std::string text;
    std::string expected;
  };
  // One character over the limit of 360, so it is cut to 360 and given an ellipsis, while the row
  // with exactly 360 stays as it is.
  const std::string long_text(361, 'x');
  // A known status takes precedence over the text: with 500, the numbers 401 and 429 in the
  // message change nothing. Without a status, the wording is matched regardless of case.
  const Case cases[] = {
      {"deepseek", 401, "nope", "API Key 无效或已过期（HTTP 401），请核对 DeepSeek 密钥后重试。"},
      {"openai", 402, "", "OpenAI 账户余额不足（HTTP 402），请前往官方控制台充值后重试。"},
      {"gemini", 429, "", "Gemini 请求过于频繁或达到并发上限（HTTP 429），请稍后再试。"},
      {"deepseek", 500, "upstream said 401 and 429", "upstream said 401 and 429"},
      {"deepseek", std::nullopt, "Authentication Fails", "API Key 无效或已过期（HTTP 401），请核对 DeepSeek 密钥后重试。"},
      {"ollama", std::nullopt, "INSUFFICIENT BALANCE", "Ollama 账户余额不足（HTTP 402），请前往官方控制台充值后重试。"},
      {"openai", 400, "bad key sk-secret-1 and sk-secret-1", "bad key [REDACTED_KEY] and [REDACTED_KEY]"},
      {"openai", 400, long_text, std::string(360, 'x') + "\u2026"},
      {"openai", 400, std::string(360, 'y'), std::string(360, 'y')},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // The key is passed with spaces around it, yet the redaction row expects both occurrences
    // replaced, so it has to be trimmed before the search.
    EXPECT_EQ(describe_ai_provider_error(c.provider, c.status, c.text, "  sk-secret-1 "), c.expected);
  }
  EXPECT_EQ(describe_ai_provider_error("openai", 400, "abc key", "abc"), "abc key") << "a 3-byte key is not searched for";
}

}  // namespace
}  // namespace tessmark::ai_assistant
