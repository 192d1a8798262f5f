// The tokenizer over the test's own tokenizer.json (round trips, byte offsets, refused
// input) and the inference around the model: windows, the choice of a token's prediction
// and the span builder's rules.
#include <gtest/gtest.h>

#include "morvanta_guard/model_fixture.h"
#include "morvanta_guard/morvanta_guard.h"

namespace tessmark::morvanta_guard {
namespace {

using testing::TempDir;

// The model files and the tokenizer are made once for the whole suite, since generating them
// starts a Python process. The tests share them through static pointers and must not change them.
class TokenizerTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new TempDir();
    testing::make_test_model(dir_->path());
    // The static pointer is set only after loading succeeded. On failure it stays null, and
    // deleting null in the tear-down does nothing.
    auto t = Tokenizer::from_file(dir_->path() + "/tokenizer.json");
    ASSERT_TRUE(t) << t.error();
    tokenizer_ = new Tokenizer(std::move(*t));
  }
  static void TearDownTestSuite() {
    delete tokenizer_;
    delete dir_;
  }
  static inline TempDir* dir_ = nullptr;
  static inline Tokenizer* tokenizer_ = nullptr;
};

TEST_F(TokenizerTest, RoundTripsWithOffsetsOnCharacterBoundaries) {
  const std::string texts[] = {
      "Hi Alice Smith, call Bob.",
      "你好，世界！ 中文文本",
      "thumbs 👍🏽 and family 👨‍👩‍👧 emoji",
      "e\xCC\x81 combining and n\xCC\x83",
      "  leading spaces\n\ttabs and\r\nlines  ",
      "<s>special</s> in text",
  };
  // The decoded text must equal the input byte for byte, so nothing may be normalised on the way:
  // "e" followed by a combining accent must not come back as one composed character.
  for (const auto& text : texts) {
    auto enc = tokenizer_->encode(text);
    ASSERT_TRUE(enc) << text;
    ASSERT_EQ(enc->ids.size(), enc->offsets.size());
    auto back = tokenizer_->decode(enc->ids);
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, text);
    for (auto [start, end] : enc->offsets) {
      ASSERT_LE(start, end);
      ASSERT_LE(end, text.size());
      // UTF-8 continuation bytes have the form 10xxxxxx, so masking with 0xC0 gives 0x80 for them.
      // An offset on such a byte would cut a character; one equal to the text's size is the end
      // and is allowed.
      for (std::size_t at : {start, end})
        EXPECT_TRUE(at == text.size() || (static_cast<unsigned char>(text[at]) & 0xC0) != 0x80) << text << " @" << at;
    }
  }
}

TEST_F(TokenizerTest, MergedWordsAndAddedTokensKeepTheirBytes) {
  const std::string text = "Hi Alice <s>";
  auto enc = tokenizer_->encode(text);
  ASSERT_TRUE(enc);
  // "Hi", " Alice" (one merged token, its space trimmed from the offsets), " ", "<s>".
  auto alice = tokenizer_->token_to_id("ĠAlice");
  ASSERT_TRUE(alice);
  auto it = std::find(enc->ids.begin(), enc->ids.end(), *alice);
  ASSERT_NE(it, enc->ids.end());
  auto [s, e] = enc->offsets[static_cast<std::size_t>(it - enc->ids.begin())];
  EXPECT_EQ(text.substr(s, e - s), "Alice");
  EXPECT_EQ(enc->ids.back(), 0u);
  // "<s>" is found in the text as one added token: the space is byte 8 and the three characters
  // fill bytes 9 to 12.
  EXPECT_EQ(enc->offsets.back(), (std::pair<std::size_t, std::size_t>{9, 12}));
  EXPECT_EQ(tokenizer_->token_to_id("</s>"), 2u);
  EXPECT_EQ(tokenizer_->vocab_size(), 40003u);
}

TEST_F(TokenizerTest, RefusesInvalidUtf8AndBrokenFiles) {
  // In order: a byte that UTF-8 does not use, a lead byte without its continuation, an encoded
  // surrogate (U+D800), and a three-byte character cut after two.
  for (std::string bad : {std::string("abc\xFF"), std::string("\xC3"), std::string("\xED\xA0\x80"),
                          std::string("ok \xE4\xBD")})
    EXPECT_FALSE(tokenizer_->encode(bad)) << bad.size();
  // Malformed JSON, a model type other than BPE and a normalizer of type NFKC are each refused at
  // loading, so a tokenizer that would split text differently is not used by mistake.
  EXPECT_FALSE(Tokenizer::from_json("{"));
  EXPECT_FALSE(Tokenizer::from_json(R"({"model":{"type":"WordPiece","vocab":{}}})"));
  EXPECT_FALSE(Tokenizer::from_json(R"({"normalizer":{"type":"NFKC"},"model":{"type":"BPE","vocab":{},"merges":[]}})"));
}

// A model whose logits come from a function of (window number, position in window).
class ScriptedModel : public LogitsModel {
 public:
  explicit ScriptedModel(std::function<std::size_t(std::size_t, std::size_t)> label) : label_(std::move(label)) {}
  std::expected<std::vector<float>, std::string> run(std::span<const std::int64_t> ids) override {
    // Two of the ids frame the window and are not text tokens, so they are left out of the
    // recorded length. The push comes before the loop because windows.size() - 1 is then the
    // number of the current window.
    windows.push_back(ids.size() - 2);
    std::vector<float> out(ids.size() * kLabelCount, 0.0f);
    // One label per row gets 20 and the others 0. After a softmax that is a probability of almost
    // 1, well over the 0.8 a span needs.
    for (std::size_t row = 0; row < ids.size(); ++row) out[row * kLabelCount + label_(windows.size() - 1, row)] = 20.0f;
    return out;
  }
  std::vector<std::size_t> windows;

 private:
  std::function<std::size_t(std::size_t, std::size_t)> label_;
};

TEST_F(TokenizerTest, TokensTakeTheWindowWhereTheyHaveMostContext) {
  // 511 "!" are 511 tokens: windows [0, 510) and [382, 511).
  const std::string text(511, '!');
  ScriptedModel model([](std::size_t window, std::size_t) { return window == 0 ? 20u : 0u; });
  auto result = infer(*tokenizer_, model, text);
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(model.windows, (std::vector<std::size_t>{510, 129}));
  // Token 445 still scores higher in the first window (65 against 64); 446 on is the second's.
  ASSERT_EQ(result->spans.size(), 1u);
  // Token 445 has 64 tokens after it in the first window and 63 before it in the second, so the
  // first wins. For token 446 it is 63 against 64, so the second wins with label 0. Tokens 0 to
  // 445 thus keep label 20 and, at one byte per "!", form the span 0 to 446.
  EXPECT_EQ(result->spans[0], (Span{0, 446, "private_person"}));
}

TEST_F(TokenizerTest, InputLimitsComeBeforeTokenising) {
  ScriptedModel model([](std::size_t, std::size_t) { return 0u; });
  EXPECT_EQ(infer(*tokenizer_, model, std::string(kModelTextLimit + 1, 'a')).error(), "privacy_model_input_too_large");
  // The last three bytes are U+3000, the ideographic space, so blank text is judged by Unicode
  // white space and not by ASCII alone.
  EXPECT_EQ(infer(*tokenizer_, model, " \t\r\n\xE3\x80\x80").error(), "privacy_model_no_text");
  EXPECT_TRUE(model.windows.empty());
  // Exactly the limit is accepted; the call above was one byte over it.
  EXPECT_TRUE(infer(*tokenizer_, model, std::string(kModelTextLimit, '!')));
}

TEST(LabelSpans, BuildsSpansByTheLabelRules) {
  using Offsets = std::vector<std::pair<std::size_t, std::size_t>>;
  struct Case {
    const char* what;
    std::string text;
    Offsets offsets;
    std::vector<TokenPrediction> preds;
    std::vector<Span> spans;
  };
  // Labels 19 and 20 both mean private_person: 19 opens a span, 20 continues one or opens one if
  // none is open. The last number is the token's probability, and the 0.8 limit holds for each
  // token: 0.95 and 0.79 average 0.87, yet the whole span is dropped.
  const Case cases[] = {
      {"continue across two spaces joins", "Ann  Lee", {{0, 3}, {5, 8}}, {{19, 1, 0.9f}, {20, 1, 0.9f}},
       {{0, 8, "private_person"}}},
      {"a comma between splits", "Ann, Lee", {{0, 3}, {5, 8}}, {{19, 1, 0.9f}, {20, 1, 0.9f}},
       {{0, 3, "private_person"}, {5, 8, "private_person"}}},
      {"continue after label 0 opens", "x Lee", {{0, 1}, {2, 5}}, {{0, 1, 0.9f}, {20, 1, 0.9f}},
       {{2, 5, "private_person"}}},
      {"a weak token drops the span", "Ann Lee", {{0, 3}, {4, 7}}, {{19, 1, 0.95f}, {20, 1, 0.79f}}, {}},
      {"0.8 is enough", "Ann Lee", {{0, 3}, {4, 7}}, {{19, 1, 0.8f}, {20, 1, 0.9f}}, {{0, 7, "private_person"}}},
      {"another category closes", "a@b.c 123", {{0, 5}, {6, 9}}, {{2, 1, 0.9f}, {4, 1, 0.9f}},
       {{0, 5, "private_email"}, {6, 9, "private_phone"}}},
      {"empty tokens are skipped", "Ann Lee", {{0, 3}, {3, 3}, {4, 7}}, {{19, 1, 0.9f}, {0, 1, 0.9f}, {20, 1, 0.9f}},
       {{0, 7, "private_person"}}},
  };
  for (const auto& c : cases) {
    auto r = label_spans(c.text, c.offsets, c.preds);
    ASSERT_TRUE(r) << c.what;
    EXPECT_EQ(r->spans, c.spans) << c.what;
  }
  // Categories sorted and unique.
  auto r = label_spans("u1 u2 acct", Offsets{{0, 2}, {3, 5}, {6, 10}}, std::vector<TokenPrediction>{{11, 1, 0.9f}, {11, 1, 0.9f}, {5, 1, 0.9f}});
  ASSERT_TRUE(r);
  // Label 11 gives "url" twice and label 5 "account" once. The result lists each once, in
  // alphabetical order and not in order of appearance.
  EXPECT_EQ(r->categories, (std::vector<std::string>{"account", "url"}));
}

TEST(LabelSpans, RefusesInconsistentInput) {
  const std::string text = "é!";  // two bytes, then one
  using P = std::vector<TokenPrediction>;
  using O = std::vector<std::pair<std::size_t, std::size_t>>;
  EXPECT_FALSE(label_spans(text, O{{0, 1}}, P{{0, 1, 0.9f}}));          // inside a character
  EXPECT_FALSE(label_spans(text, O{{0, 4}}, P{{0, 1, 0.9f}}));          // past the end
  EXPECT_FALSE(label_spans(text, O{{0, 2}}, P{{0, 0, 0.9f}}));          // never predicted
  EXPECT_FALSE(label_spans(text, O{{0, 2}}, P{{21, 1, 0.9f}}));         // no such label
  EXPECT_FALSE(label_spans(text, O{{0, 2}, {2, 3}}, P{{0, 1, 0.9f}}));  // counts differ
}

TEST(LabelSpans, AtMost1024Spans) {
  for (std::size_t n : {1024u, 1025u}) {
    std::string text;
    std::vector<std::pair<std::size_t, std::size_t>> offsets;
    std::vector<TokenPrediction> preds;
    // Each round adds "a," with a name token on the letter and label 0 on the comma, which keeps
    // neighbouring names apart. The first offset is taken before the text grows and the second
    // after it: round 0 gives 0-1 and 1-2, round 1 gives 2-3 and 3-4.
    for (std::size_t i = 0; i < n; ++i) {
      offsets.push_back({text.size(), text.size() + 1});
      text += "a,";
      preds.push_back({19, 1, 0.9f});
      offsets.push_back({text.size() - 1, text.size()});
      preds.push_back({0, 1, 0.9f});
    }
    auto r = label_spans(text, offsets, preds);
    // One span too many refuses the whole result; the list is not cut to 1024.
    EXPECT_EQ(r.has_value(), n == 1024) << n;
  }
}

}  // namespace
}  // namespace tessmark::morvanta_guard
