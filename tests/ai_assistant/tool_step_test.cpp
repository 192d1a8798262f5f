// A tool step as the assistant's user sees it: links, summary, cleaned task labels, and the
// record image prepared for a vision model.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <opencv2/imgcodecs.hpp>

#include "ai_assistant/assistant_internal.h"
#include "image_codec/image_codec.h"
#include "support/text.h"

namespace tessmark::ai_assistant {
namespace {

Json guide_item(const Json& nav) { return Json{{"id", "x"}, {"navigationTarget", nav}}; }
Json nav(const std::string& kind, const std::string& label) { return Json{{"kind", kind}, {"label", label}}; }

TEST(ToolStep, GuideSearchLinksLookAtTheFirstThreeItemsOnly) {
  Json five = Json::array();
  // The kinds differ, so the five targets are distinct and a result of three can't come from
  // dropping duplicates.
  for (int i = 0; i < 5; ++i) five.push_back(guide_item(nav("k" + std::to_string(i), "l")));
  auto t = tool_result_nav_targets("search_app_guide", {{"items", five}}, false, false);
  ASSERT_EQ(t.size(), 3u);
  EXPECT_EQ(t[0].kind, "k0");
  EXPECT_EQ(t[2].kind, "k2");

  Json gap = five;
  // The gap lies within the first three items, so k0 and k2 remain. Counting links found instead
  // of items read would go on to k3 and return three.
  gap[1] = Json{{"id", "no target"}};
  t = tool_result_nav_targets("search_app_guide", {{"items", gap}}, false, false);
  ASSERT_EQ(t.size(), 2u);  // the fourth item is never looked at
  EXPECT_EQ(t[1].kind, "k2");

  Json with_tab = nav("settings", "S");
  // Two of the three items share kind, label and tab and merge into one link; the third differs in
  // tab alone and stays, giving two.
  with_tab["tab"] = "a";
  Json other_tab = with_tab;
  other_tab["tab"] = "b";
  Json numeric_tab = nav("settings", "S");
  numeric_tab["tab"] = 3;  // not a string: absent
  t = tool_result_nav_targets("search_app_guide",
                              {{"items", Json::array({guide_item(with_tab), guide_item(with_tab), guide_item(other_tab)})}}, false, false);
  EXPECT_EQ(t.size(), 2u);
  // With its numeric tab ignored, the second item equals the third and merges with it, leaving the
  // link to tab "a" and one without a tab.
  t = tool_result_nav_targets("search_app_guide",
                              {{"items", Json::array({guide_item(with_tab), guide_item(numeric_tab), guide_item(nav("settings", "S"))})}},
                              false, false);
  ASSERT_EQ(t.size(), 2u);
  EXPECT_FALSE(t[1].tab);
  // A label that is no string drops the whole target, unlike a bad tab, which is merely left out.
  Json bad_label{{"kind", "settings"}, {"label", 7}};
  EXPECT_TRUE(tool_result_nav_targets("search_app_guide", {{"items", Json::array({guide_item(bad_label)})}}, false, false).empty());
  EXPECT_TRUE(tool_result_nav_targets("search_app_guide", {{"items", "x"}}, false, false).empty());
  EXPECT_TRUE(tool_result_nav_targets("list_tags", {{"items", five}}, false, false).empty());
}

TEST(ToolStep, RefusedCallsLinkToTheAiAccessPage) {
  // The items hold a usable target, so the search_app_guide round shows that a refusal's link
  // replaces the links of the result.
  Json items{{"items", Json::array({guide_item(nav("k", "l"))})}};
  for (const std::string tool : {"list_tags", "search_app_guide"}) {
    auto t = tool_result_nav_targets(tool, items, true, /*access_denied=*/true);
    ASSERT_EQ(t.size(), 1u) << tool;
    EXPECT_EQ(t[0].kind, "ai_access");
    EXPECT_EQ(t[0].tab, "settings");
    EXPECT_FALSE(t[0].subtab);
    EXPECT_EQ(t[0].label, "AI 接入（开启对应权限）");
  }
  // Only a refusal for a missing grant links there, whatever the failure's text says.
  EXPECT_TRUE(tool_result_nav_targets("list_tags", Json(), true, /*access_denied=*/false).empty());
}

TEST(ToolStep, SummariesCountTheListedArrays) {
  Json twelve = Json::array();
  for (int i = 0; i < 12; ++i) twelve.push_back(i);
  // A missing or non-array list counts as 0. Failure wins over the count, even with twelve tags
  // present, and tool names match by case, so "List_tags" gets the general text.
  struct Case {
    std::string tool;
    Json structured;
    bool failed;
    std::string summary;
  } cases[] = {
      {"list_tags", {{"tags", Json::array()}}, false, "已获取 0 个标签"},
      {"list_tags", {{"tags", "x"}}, false, "已获取 0 个标签"},
      {"list_tags", {{"tags", twelve}}, false, "已获取 12 个标签"},
      {"list_tags", Json(), false, "已获取 0 个标签"},
      {"list_devices", {{"devices", Json::array({1, 2, 3})}}, false, "已查看 3 台连接设备"},
      {"list_records", {{"records", Json::array({1})}}, false, "已检索到 1 条记录摘要"},
      {"search_app_guide", {{"items", Json::array({1, 2})}}, false, "已检索 2 条设置与功能说明"},
      {"get_record_image_path", Json::object(), false, "已按需读取图片画面"},
      {"list_tags", {{"tags", twelve}}, true, "未通过或需要补充权限"},
      {"List_tags", {{"tags", twelve}}, false, "已执行操作"},
      {"create_tag", Json::object(), false, "已执行操作"},
  };
  for (const Case& c : cases) EXPECT_EQ(tool_result_summary(c.tool, c.structured, c.failed), c.summary) << c.tool;
}

TEST(ToolStep, AnEmptyExecutorAnswerStandsInAsAnInternalError) {
  EXPECT_EQ(json_compact(empty_rpc_response()),
            R"({"jsonrpc":"2.0","id":1,"error":{"code":-32603,"message":"Empty RPC response"}})");
  EXPECT_EQ(json_compact(empty_rpc_response()).size(), 79u);
}

TEST(ToolStep, TaskLabelsLoseControlCharactersAndKeepTheirSpaces) {
  // Control characters go before the limit is applied: cutting the raw text to 2 first would leave
  // just "a".
  EXPECT_EQ(sanitize_text_limited("a\tb\nc", 2), "ab");
  // The bytes c2 85 are one control character, U+0085, in UTF-8, so the removal has to work on
  // characters and not on bytes.
  EXPECT_EQ(sanitize_text_limited("\x01\x7f\xc2\x85", 10), "");
  EXPECT_EQ(sanitize_text_limited("  x  ", 10), "  x  ");
  std::string chinese;
  for (int i = 0; i < 300; ++i) chinese += "字";
  // The limit counts characters: 256 of them at 3 bytes each make 768 bytes.
  EXPECT_EQ(sanitize_text_limited(chinese, 256).size(), 768u);
}

class VisionImageTest : public ::testing::Test {
 protected:
  // Process id and test name keep tests that run at the same time out of each other's directory,
  // which TearDown deletes.
  std::filesystem::path dir = std::filesystem::temp_directory_path() /
                              ("vision-image-" + std::to_string(::getpid()) + "-" +
                               ::testing::UnitTest::GetInstance()->current_test_info()->name());
  void SetUp() override { std::filesystem::create_directories(dir); }
  void TearDown() override { std::filesystem::remove_all(dir); }
  std::string write(const std::string& name, const std::string& bytes) {
    const auto p = (dir / name).string();
    // The stream is a temporary, closed at the end of this statement, so the file is complete
    // before its path is returned.
    std::ofstream(p, std::ios::binary) << bytes;
    return p;
  }
  std::string image(const std::string& name, int w, int h, const std::string& ext = ".png") {
    // cv::Mat takes rows before columns, hence h before w.
    cv::Mat m(h, w, CV_8UC3, cv::Scalar(10, 200, 30));
    std::vector<uchar> buf;
    cv::imencode(ext, m, buf);
    return write(name, std::string(buf.begin(), buf.end()));
  }
};

TEST_F(VisionImageTest, BoundsTheLongerSideAt1600KeepingTheAspect) {
  // 1601x800 scales its height to 799.5, expected as 800; 20000x10 scales to 0.8, expected as 1
  // and not 0. 1x1 is not enlarged.
  struct Case {
    std::uint32_t w, h, ew, eh;
  } cases[] = {{1600, 1600, 1600, 1600}, {1601, 800, 1600, 800}, {4000, 3000, 1600, 1200}, {3000, 4000, 1200, 1600},
               {20000, 10, 1600, 1}, {10, 20000, 1, 1600}, {1, 1, 1, 1}};
  for (const Case& c : cases) {
    EXPECT_EQ(vision_image_size(c.w, c.h), std::make_pair(c.ew, c.eh)) << c.w << "x" << c.h;
  }
  auto big = load_vision_image(image("big.png", 4000, 3000));
  ASSERT_TRUE(big) << big.error();
  EXPECT_EQ(big->width, 1600u);
  EXPECT_EQ(big->height, 1200u);
  EXPECT_EQ(big->attachment.mime_type, "image/png");
  EXPECT_EQ(big->attachment.name, "record_image.png");
  EXPECT_EQ(big->attachment.data.size() % 4, 0u);
  EXPECT_EQ(big->attachment.data.find('\n'), std::string::npos);
  // The span points into a temporary that lives until this full expression ends, so decoding has
  // to happen inside it.
  auto decoded = image_codec::decode_image(
      std::span(reinterpret_cast<const std::uint8_t*>(base64_decode(big->attachment.data)->data()),
                base64_decode(big->attachment.data)->size()));
  ASSERT_TRUE(decoded);
  EXPECT_EQ(decoded->pixels.cols, 1600);
  EXPECT_EQ(decoded->pixels.channels(), 3);
}

TEST_F(VisionImageTest, RecognisesTheFormatFromTheDataAndRefusesBadFiles) {
  for (const std::string name : {"photo.png", "photo"}) {
    // JPEG data under a .png name, then under no extension at all.
    auto jpeg = load_vision_image(image(name, 30, 20, ".jpg"));
    ASSERT_TRUE(jpeg) << name << ": " << jpeg.error();
    EXPECT_EQ(jpeg->width, 30u);
  }
  EXPECT_EQ(load_vision_image(write("text.png", "just some text")).error(), "图片格式暂不支持多模态读取，请先运行内置 OCR");
  EXPECT_EQ(load_vision_image(write("empty.png", "")).error(), "图片体积超出多模态读取上限（20 MiB）");
  EXPECT_EQ(load_vision_image((dir / "missing.png").string()).error(), "无法读取目标图片文件");
  const auto huge = (dir / "huge.png").string();
  { std::ofstream(huge, std::ios::binary) << ""; }
  // Growing the file puts it one byte over the limit without writing image data; the size error
  // shows that size is judged ahead of format.
  std::filesystem::resize_file(huge, kVisionImageMaxBytes + 1);
  EXPECT_EQ(load_vision_image(huge).error(), "图片体积超出多模态读取上限（20 MiB）");
}

}  // namespace
}  // namespace tessmark::ai_assistant
