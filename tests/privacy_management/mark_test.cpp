// The stored privacy mark: its written form keeps the key order and nulls that the SQL
// readers rely on, and the reader refuses anything malformed as a whole.
#include <gtest/gtest.h>

#include "privacy_management/privacy_management.h"

namespace tessmark::privacy_management {
namespace {

// The mark is filled member by member, written as compact JSON and compared as one string.
// Comparing text rather than parsed JSON makes a moved key, an added space or a dropped null fail
// the test. Neither awaiting_text_hash nor ocr_incomplete is set, so their default forms, null and
// false, are pinned too.
TEST(PrivacyMarkForm, WrittenWithEveryKeyInOrderAndReadBackEqual) {
  PrivacyMark mark;
  // Span takes its category first, but the written form puts start and end before it:
  // Span{"private_phone", 5, 16} becomes {"start":5,"end":16,"category":"private_phone"}.
  mark.redaction = Redaction{"f00d", {Span{"private_phone", 5, 16}}};
  mark.redaction_checked = "f00d";
  mark.marked_at_ms = 1700000000000;
  mark.automatic = true;
  mark.reason = "rules";
  mark.categories = {"private_phone"};
  mark.matches = PrivacyMatchDetails{{{"builtin:private_phone", ""}}, {}};
  mark.source = "clipboard";
  mark.token = "1700000000000-7";
  mark.content_hash = "abc";
  mark.config_hash = "def:1";
  const std::string text = json_compact(storage::privacy_mark_to_json(mark));
  EXPECT_EQ(text,
            R"({"redaction":{"fingerprint":"f00d","spans":[{"start":5,"end":16,"category":"private_phone"}]},)"
            R"("redaction_pending":false,"redaction_checked":"f00d","marked_at_ms":1700000000000,"automatic":true,)"
            R"("reason":"rules","categories":["private_phone"],"matches":{"rules":[{"id":"builtin:private_phone",)"
            R"("name":""}],"model_categories":[]},"source":"clipboard","token":"1700000000000-7",)"
            R"("content_hash":"abc","config_hash":"def:1","awaiting_text_hash":null,"ocr_incomplete":false})");
  // Reading back must give an equal mark, so a member that is written but not read shows up here.
  // The ASSERT guards the dereference below it.
  auto back = storage::privacy_mark_deserialize(text);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, mark);

  // In a default mark the unset hashes, token, time and redaction are written as null, while an
  // unset matches has no key at all.
  const std::string bare = json_compact(storage::privacy_mark_to_json(PrivacyMark{}));
  EXPECT_EQ(bare, R"({"redaction":null,"redaction_pending":false,"redaction_checked":null,"marked_at_ms":null,)"
                  R"("automatic":false,"reason":"","categories":[],"source":"","token":null,"content_hash":null,)"
                  R"("config_hash":null,"awaiting_text_hash":null,"ocr_incomplete":false})");
}

// Strictness depends on the level. Unknown members are skipped at the top and inside matches, but
// one in a redaction or a span refuses the whole mark. Null is accepted for redaction and matches
// but not for reason.
TEST(PrivacyMarkForm, TheReaderRefusesMalformedMarksWhole) {
  const struct {
    const char* name;
    const char* text;
    bool readable;
  } cases[] = {
      {"empty object", "{}", true},
      {"unknown top-level member skipped", R"({"reason":"manual","later":1})", true},
      {"null redaction and matches", R"({"redaction":null,"matches":null})", true},
      {"matches with extra members", R"({"matches":{"rules":[{"id":"a","name":"b","x":1}],"y":2}})", true},
      {"not an object", R"("rules")", false},
      {"automatic as a number", R"({"automatic":1})", false},
      {"member given twice", R"({"reason":"rules","reason":"clear"})", false},
      {"extra member in a redaction", R"({"redaction":{"fingerprint":"f","spans":[],"x":1}})", false},
      {"extra member in a span",
       R"({"redaction":{"fingerprint":"f","spans":[{"start":0,"end":1,"category":"c","x":1}]}})", false},
      {"negative span offset", R"({"redaction":{"fingerprint":"f","spans":[{"start":-1,"end":1,"category":"c"}]}})",
       false},
      {"category not a string", R"({"categories":[1]})", false},
      {"rule match without a name", R"({"matches":{"rules":[{"id":"a"}]}})", false},
      {"reason null", R"({"reason":null})", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(storage::privacy_mark_deserialize(c.text).has_value(), c.readable);
  }
}

// The function takes the record's whole extra JSON, not the mark alone, and answers false for an
// absent mark or one that is a string. The number 1 does not pass for true, and the reason is
// compared with its case.
TEST(PrivacyMarkForm, ReviewPendingNeedsAutomaticTrueAndAnExactWaitingReason) {
  const struct {
    const char* json;
    bool pending;
  } cases[] = {
      {R"({"privacyManagement":{"automatic":true,"reason":"model_pending"}})", true},
      {R"({"privacyManagement":{"automatic":true,"reason":"batch_pending"}})", true},
      {R"({"privacyManagement":{"automatic":true,"reason":"Model_Pending"}})", false},
      {R"({"privacyManagement":{"automatic":false,"reason":"model_pending"}})", false},
      {R"({"privacyManagement":{"automatic":1,"reason":"model_pending"}})", false},
      {R"({"privacyManagement":{"automatic":true,"reason":"rules"}})", false},
      {R"({"privacyManagement":"model_pending"})", false},
      {R"({})", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    EXPECT_EQ(privacy_json_review_pending(Json::parse(c.json)), c.pending);
  }
  // Both exact copies of the tag are removed and the remaining ids keep their order.
  // "System:Private" stays because ids are compared with their case.
  std::vector<std::string> tags = {"system:private", "work", "System:Private", "system:private"};
  EXPECT_TRUE(tags_contain_system_private(tags));
  tag_ids_remove_system_private(tags);
  EXPECT_EQ(tags, (std::vector<std::string>{"work", "System:Private"}));
}

}  // namespace
}  // namespace tessmark::privacy_management
