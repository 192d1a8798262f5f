/*
 * Renders four fixed PNG images of English and Chinese text, so timings compare the same words and
 * layout from run to run. For the first three the code fills a TextImage with positioned lines and
 * passes it to render_png; the last goes straight through render_line_png. Nothing is cached: a
 * call renders the set again and the caller owns the bytes. The line counts and sizes in the names
 * repeat the loop bounds and must change with them.
 */
#include "bench_images.h"

#include "testing/text_render.h"

namespace ocr = tessmark::ocr_engine;

std::vector<BenchImage> ocr_bench_images() {
  const char* english[] = {"Quarterly report: revenue grew 12.4% to 3,402,118 EUR", "Meeting notes - 16 Dec 2026",
                           "Action items for the release branch", "Open the settings page and choose Sync now",
                           "Error 0x80070005: access denied while copying files"};
  const char* chinese[] = {"今天下午三点在会议室讨论项目进度", "请在周五之前提交所有的设计文档",
                           "系统更新已完成，请重新启动应用程序", "用户反馈的问题已经全部修复"};
  ocr::testing::TextImage page{1280, 800, {}, false, 0};
  for (int i = 0; i < 22; ++i) {
    const bool zh = i % 3 == 2;
    const std::string text = zh ? chinese[i % 4] : english[i % 5];
    page.lines.push_back({text, i % 2 ? 660.0 : 30.0, 20.0 + 34.0 * (i / 2) + (i % 2 ? 0 : 380.0) * 0, 20});
  }
  // Even entries form the left column, from y = 24 to 724 in steps of 70.
  for (int i = 0; i < 11; ++i) page.lines[static_cast<std::size_t>(i * 2)].y = 24.0 + 70.0 * i;
  // Odd entries sit 34 px lower, so the columns share no rows; the last, at 758, still fits the
  // 800 px page.
  for (int i = 0; i < 11; ++i) page.lines[static_cast<std::size_t>(i * 2 + 1)].y = 58.0 + 70.0 * i;

  // A full-HD screen: two columns of 15 px interface text and a 22 px heading.
  const char* screen[] = {"Quarterly invoice 4711 for the period ending 31 December",
                          "Please quote the invoice number on every transfer",
                          "Delivery address and billing address are the same",
                          "Open the settings page and choose Sync now",
                          "Net amount 217 EUR plus VAT 42 EUR, total 259 EUR"};
  ocr::testing::TextImage full_hd{1920, 1080, {}, false, 0};
  full_hd.lines.push_back({"Account overview and recent payments", 60, 40, 22});
  for (int i = 0; i < 40; ++i) {
    // Picks six of the 40 lines: 3, 10, 17, 24, 31 and 38.
    const bool zh = i % 7 == 3;
    const std::string text = zh ? chinese[i % 4] : screen[i % 5];
    full_hd.lines.push_back({text, i < 20 ? 60.0 : 1000.0, 110.0 + 46.0 * (i % 20), 15});
  }

  ocr::testing::TextImage receipt{420, 1400, {}, false, 0};
  const char* items[] = {"Coffee beans 1kg      18.90", "Milk 1L                1.19", "牛奶面包              6.50",
                         "Oat biscuits           2.49", "Apples 1.2kg           3.58", "小计                 32.66"};
  // Six rounds of the item list; the last line is at 20 + 37 * 35 = 1315, inside the 1400 px
  // height.
  for (int i = 0; i < 36; ++i) receipt.lines.push_back({items[i % 6], 20, 20.0 + 37.0 * i, 20});

  // Named with their text: the evaluation set's pages of the same sizes carry more and
  // smaller lines, and take about twice as long.
  return {{"page 1280x800 22x20px", ocr::testing::render_png(page)},
          {"page 1920x1080 41x15px", ocr::testing::render_png(full_hd)},
          {"receipt 420x1400", ocr::testing::render_png(receipt)},
          {"single line", ocr::testing::render_line_png("The quick brown fox 快速的棕色狐狸 0123", 28, 10)}};
}
