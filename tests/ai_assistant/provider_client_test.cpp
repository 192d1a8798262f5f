// Building the provider client from the user's connection settings, seen through the
// connection test against a provider on loopback: which ids are known, what is trimmed, the
// key sent (or none for a local model), and the base URL used as the endpoint's root.
#include <gtest/gtest.h>

#include "ai_assistant/assistant_internal.h"
#include "ai_assistant/provider_stub.h"

namespace tessmark::ai_assistant {
namespace {

ProviderTarget target(std::string provider, std::string key, std::string model, std::optional<std::string> base) {
  ProviderTarget t;
  t.provider = std::move(provider);
  t.config.api_key = std::move(key);
  t.config.model = std::move(model);
  t.config.base_url = std::move(base);
  return t;
}

TEST(ProviderClient, SettingsAreCheckedInOrderBeforeAnyRequest) {
  AiAssistantState state;
  struct Case {
    ProviderTarget t;
    std::string error;
  } cases[] = {
      {target("", "", "", std::nullopt), "AI_ASSISTANT_UNSUPPORTED_PROVIDER"},
      {target("somebody", "", "", std::nullopt), "AI_ASSISTANT_UNSUPPORTED_PROVIDER"},
      {target("openai", "   ", "gpt", std::nullopt), "AI_ASSISTANT_API_KEY_MISSING"},
      {target("openai", "\u3000\t", "", std::nullopt), "AI_ASSISTANT_API_KEY_MISSING"},
      {target("deepseek", "sk-1", " \u00a0 ", std::nullopt), "AI_ASSISTANT_MODEL_INVALID"},
      {target("ollama", "", "", std::nullopt), "AI_ASSISTANT_MODEL_INVALID"},
  };
  for (const Case& c : cases) {
    auto got = test_provider_connection(state, c.t);
    ASSERT_FALSE(got) << c.t.provider;
    EXPECT_EQ(got.error(), c.error) << c.t.provider << "/" << c.t.config.api_key << "/" << c.t.config.model;
  }
}

TEST(ProviderClient, TrimmedSettingsReachTheProviderUnderTheBaseUrl) {
  AiAssistantState state;
  testing::ProviderStub stub;
  std::string base = stub.base();
  base.pop_back();  // no trailing slash: one is added
  auto got = test_provider_connection(state, target(" DeepSeek\n", "  sk-abc123  ", " deepseek-v4-pro ", "  " + base + "  "));
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ((*got)["model"], "deepseek-v4-pro");
  ASSERT_EQ(stub.paths().size(), 1u);
  EXPECT_EQ(stub.paths()[0], "/chat/completions");
  EXPECT_EQ(stub.header(0, "Authorization"), "Bearer sk-abc123");
  EXPECT_EQ(stub.bodies()[0]["model"], "deepseek-v4-pro");

  // A local model needs no key, and its requests carry no credential.
  got = test_provider_connection(state, target("ollama", "", "llama3", stub.base()));
  ASSERT_TRUE(got) << got.error();
  ASSERT_EQ(stub.paths().size(), 2u);
  EXPECT_EQ(stub.paths()[1], "/api/chat");
  EXPECT_EQ(stub.header(1, "Authorization"), "");

  // Capitals and the other name of one provider select the same wire form.
  for (const std::string id : {"QWEN", "aliyun"}) {
    got = test_provider_connection(state, target(id, "sk-q", "qwen-max", stub.base()));
    ASSERT_TRUE(got) << id << ": " << got.error();
  }
  ASSERT_EQ(stub.paths().size(), 4u);
  EXPECT_EQ(stub.paths()[2], stub.paths()[3]);
  EXPECT_EQ(stub.bodies()[2], stub.bodies()[3]);
}

}  // namespace
}  // namespace tessmark::ai_assistant
