// The app guide's search: terms from words and CJK pairs, scores, the fallback list, and the
// refusals of arguments it does not take.
#include <gtest/gtest.h>

#include "ai_assistant/ai_assistant.h"

namespace tessmark::ai_assistant {
namespace {

// Calls search_app_guide_result directly, without a running application, and compares the ids of
// the returned items, the fallbackOverview flag, one item's navigation target and the texts of the
// refusals. The first test runs a table of argument sets through one loop, while the second checks
// the language choice and the argument limits one by one. Items are read only after the result has
// been asserted to hold a value.
std::vector<std::string> ids(const Json& result) {
  std::vector<std::string> out;
  for (const Json& item : result["items"]) out.push_back(item["id"]);
  return out;
}

TEST(AppGuide, RanksEntriesByTheQuestionsTermsAndFallsBackToTheOverview) {
  struct Case {
    Json args;
    std::vector<std::string> first;  // leading ids in order
    std::size_t count;  // 0: not checked
    bool fallback;
  };
  // A query of only spaces and punctuation gives six items and no fallback, as empty arguments do.
  // A word that matches nothing, such as xyz, gives eight items with the flag set, or just the two
  // entries of the category when one is named.
  const Case cases[] = {
      {Json::object(), {"ai_access.builtin_model", "ai_access.content_groups", "ai_access.permissions_and_mcp",
                        "collection.clipboard_and_paste", "collection.search_and_relations", "data.markdown_mirror"}, 6, false},
      {{{"query", " ，？ "}}, {"ai_access.builtin_model"}, 6, false},
      {{{"category", "shortcuts"}}, {"shortcuts.global_and_inapp", "shortcuts.output_profiles"}, 2, false},
      {{{"query", "ocr"}}, {"ocr.engine_and_enable", "pdf.batch_workspace", "collection.clipboard_and_paste",
                            "collection.search_and_relations", "notifications.system_and_sound", "screenshot.copy_and_capture"}, 6, false},
      {{{"query", "OCR"}}, {"ocr.engine_and_enable", "pdf.batch_workspace"}, 6, false},
      {{{"query", "mcp token"}}, {"ai_access.permissions_and_mcp", "ai_access.content_groups", "privacy.rules_and_guard"}, 3, false},
      {{{"query", "截图怎么复制"}}, {"screenshot.copy_and_capture", "shortcuts.output_profiles", "screenshot.recording_merge"}, 0, false},
      {{{"query", "隐私 脱敏"}}, {"privacy.rules_and_guard"}, 0, false},
      {{{"query", "xyz"}}, {"general.onboarding", "data.markdown_mirror"}, 8, true},
      {{{"query", "怎么设置"}}, {"general.onboarding"}, 8, true},
      {{{"query", "xyz"}, {"category", "data"}}, {"data.markdown_mirror", "data.retention_archive_backup_location"}, 2, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.dump());
    auto result = search_app_guide_result(c.args);
    ASSERT_TRUE(result) << result.error();
    const std::vector<std::string> got = ids(*result);
    // A count of 0 skips the size check, so those rows fix only the head of the ranking.
    if (c.count) {
      EXPECT_EQ(got.size(), c.count);
    }
    // Without this check, begin() plus c.first.size() would run past the end of a shorter result.
    ASSERT_GE(got.size(), c.first.size());
    EXPECT_EQ(std::vector<std::string>(got.begin(), got.begin() + static_cast<long>(c.first.size())), c.first);
    EXPECT_EQ((*result)["fallbackOverview"], c.fallback);
  }
}

TEST(AppGuide, ItemsFollowTheLanguageAndArgumentsAreChecked) {
  auto en = search_app_guide_result({{"query", "pdf"}, {"lang", "en"}});
  // The language code is matched by exact case: "EN" is accepted but gives the Chinese label.
  auto zh = search_app_guide_result({{"query", "pdf"}, {"lang", "EN"}});
  ASSERT_TRUE(en && zh);
  EXPECT_EQ((*en)["items"][0]["navigationTarget"], Json({{"kind", "pdf"}, {"tab", nullptr}, {"subtab", nullptr}, {"label", "Open PDF Batch OCR"}}));
  EXPECT_EQ((*zh)["items"][0]["navigationTarget"]["label"], "打开 PDF 批量识别");
  EXPECT_EQ(search_app_guide_result({{"category", "Shortcuts"}}).error(),
            "Invalid category 'Shortcuts'. Expected one of: general, screenshot, ocr, collection, lan_sync, privacy, ai_access, "
            "shortcuts, data, pdf, tags_and_rules, notifications");
  EXPECT_EQ(search_app_guide_result({{"query", std::string(301, 'a')}}).error(), "query must be at most 300 characters");
  std::string cjk;
  // Three hundred of these characters take 900 bytes in UTF-8, so a limit counted in bytes would
  // refuse the query.
  for (int i = 0; i < 300; ++i) cjk += "图";
  EXPECT_TRUE(search_app_guide_result({{"query", cjk}})) << "300 characters of 3 bytes each are accepted";
  // rfind with start 0 can match only at position 0, so this compares the prefix and leaves the
  // rest of the message free.
  EXPECT_EQ(search_app_guide_result({{"limit", 3}}).error().rfind("Invalid arguments: ", 0), 0u);
}

}  // namespace
}  // namespace tessmark::ai_assistant
