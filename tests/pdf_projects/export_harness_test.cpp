// Project exports through the real harness: text and markdown files with labels and
// bookmarks, page ranges and refused options, progress and cancellation, writes that
// fail leaving nothing behind, and the two PDF formats checked with poppler's and qpdf's
// own tools (text per page, document information, outline, rendered pixels).
#include <signal.h>
#include <sys/resource.h>

#include <array>
#include <sstream>
#include <thread>

#include "harness_fixture.h"
#include "scan_pdf.h"
#include "support/text.h"

namespace tessmark::pdf_projects::test {
namespace {

std::string file_text(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// One page rendered by poppler as 8-bit grey.
struct Gray {
  int width = 0, height = 0;
  std::string pixels;
};

Gray render(const std::string& pdf, int page, int dpi) {
  const std::string pgm = run_tool("pdftoppm -gray -r " + std::to_string(dpi) + " -f " + std::to_string(page) + " -l " +
                                   std::to_string(page) + " " + quoted(pdf) + " 2>/dev/null");
  Gray g;
  int maxval = 0, consumed = 0;
  if (std::sscanf(pgm.c_str(), "P5 %d %d %d%n", &g.width, &g.height, &maxval, &consumed) != 3) return g;
  g.pixels = pgm.substr(static_cast<std::size_t>(consumed) + 1);
  return g;
}

// How two renders differ over the area both cover: the mean absolute grey difference, and
// the number of pixels that differ by more than a quarter of the grey range (a glyph drawn
// in one and not the other).
struct Difference {
  double mean = 255.0;
  long strong = -1;
};
Difference difference(const Gray& a, const Gray& b) {
  const int w = std::min(a.width, b.width), h = std::min(a.height, b.height);
  if (w == 0 || h == 0) return {};
  Difference d{0.0, 0};
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      const int delta = std::abs(static_cast<unsigned char>(a.pixels[static_cast<std::size_t>(y * a.width + x)]) -
                                 static_cast<unsigned char>(b.pixels[static_cast<std::size_t>(y * b.width + x)]));
      d.mean += delta;
      if (delta > 64) ++d.strong;
    }
  d.mean /= static_cast<double>(w) * h;
  return d;
}

std::string page_text(const std::string& pdf, int page) {
  std::string t = run_tool("pdftotext -f " + std::to_string(page) + " -l " + std::to_string(page) + " " + quoted(pdf) +
                           " - 2>/dev/null");
  while (!t.empty() && (t.back() == '\f' || t.back() == '\n' || t.back() == ' ')) t.pop_back();
  return t;
}

// (title, one-based page) of each outline entry, as qpdf reads the file.
std::vector<std::pair<std::string, int>> outline_of(const std::string& pdf) {
  auto json = json_parse(run_tool("qpdf --json --json-key=outlines " + quoted(pdf)));
  std::vector<std::pair<std::string, int>> out;
  if (!json) return out;
  for (const Json& item : (*json)["outlines"]) out.emplace_back(item["title"], item["destpageposfrom1"]);
  return out;
}

// A stopped export: its text as before, its code beside it.
void expect_cancelled(const Json& reply) {
  EXPECT_EQ(reply["err"], (Json{{"message", "导出已取消"}, {"code", "PDF_EXPORT_CANCELLED"}})) << reply;
}

class PdfExport : public PdfHarness {
 protected:
  void SetUp() override {
    PdfSpec spec;
    for (int p = 0; p < 8; ++p) spec.pages.push_back({{"page " + std::to_string(p)}});
    spec.outline = {{"Intro", 0, 0}, {"Part B", 2, 0}, {"Part A", 2, 1}, {"Tail", 5, 0}};
    id = ok("pdf_open", {{"path", make_pdf("src.pdf", spec)}})["project_id"];
    fs::create_directories(home / "out");
  }
  void save(const std::string& project, int page, const std::string& text) {
    ok("pdf_save_page_text", {{"projectId", project}, {"pageIndex", page}, {"text", text}, {"status", "done"}});
  }
  void save_usual_texts() {
    save(id, 0, "Intro text");
    save(id, 2, "第二页\n  second  \n\n");
    save(id, 5, "$\\times$ five");
  }
  std::string out(const std::string& name) const { return home / ("out/" + name); }
  Json options(const std::string& format, const Json& extra = Json::object()) const {
    Json o{{"format", format}, {"out_path", out("export." + format)}, {"range", "all"}, {"page_number", "none"}};
    for (auto& [k, v] : extra.items()) o[k] = v;
    return o;
  }
  Json export_call(const Json& opts, const std::string& request = "r-1", const std::string& project = "") {
    return call("pdf_export", {{"requestId", request}, {"projectId", project.empty() ? id : project}, {"options", opts},
                               {"onProgress", "progress"}});
  }
  std::string exported(const Json& opts, const std::string& request = "r-1") {
    Json reply = export_call(opts, request);
    EXPECT_EQ(tessmark::testing::ok(reply), opts["out_path"]);
    return file_text(opts["out_path"]);
  }
  bool out_folder_empty() const { return fs::is_empty(home / "out"); }
  std::string id;
};

TEST_F(PdfExport, TextAndMarkdownFilesCarryLabelsBookmarksAndRanges) {
  save_usual_texts();
  ok("pdf_set_page_verified", {{"projectId", id}, {"pageIndex", 5}, {"verified", true}});
  ok("pdf_save_page_text", {{"projectId", id}, {"pageIndex", 1}, {"text", ""}, {"status", "error"}});
  ok("pdf_set_page_verified", {{"projectId", id}, {"pageIndex", 1}, {"verified", true}});
  struct Case {
    const char* name;
    Json extra;
    std::string format;
    std::string expected;
  };
  const Case cases[] = {
      {"roman prefix and bookmarks before their pages", {{"bookmarks", true}, {"roman_prefix", 1}}, "txt",
       "===== Intro =====\n\n----- 第 i 页 -----\n\nIntro text\n\n\n===== Part B =====\n\n===== Part A =====\n\n"
       "----- 第 1 页 -----\n\n第二页\n  second\n\n\n===== Tail =====\n\n----- 第 2 页 -----\n\n× five\n"},
      {"custom pages sorted, repeats and pages past the end dropped",
       {{"range", "custom"}, {"custom_pages", {5, 2, 2, 9}}, {"page_start", 10}}, "md",
       "## 第 10 页\n\n第二页\n  second\n\n\n## 第 11 页\n\n× five\n"},
      {"verified pages with text only", {{"range", "verified"}}, "txt", "----- 第 1 页 -----\n\n× five\n"},
      {"another case of custom means all", {{"range", "Custom"}, {"custom_pages", nullptr}, {"bookmarks", true}}, "md",
       "# Intro\n\n## 第 1 页\n\nIntro text\n\n\n# Part B\n\n# Part A\n\n## 第 2 页\n\n第二页\n  second\n\n\n# Tail\n\n"
       "## 第 3 页\n\n× five\n"},
      {"bookmarks off writes no outline lines", {{"bookmarks", false}, {"unknown_key", 1}}, "md",
       "## 第 1 页\n\nIntro text\n\n\n## 第 2 页\n\n第二页\n  second\n\n\n## 第 3 页\n\n× five\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(exported(options(c.format, c.extra)), c.expected);
  }
}

// The page headers of the text files are in the interface language.
TEST_F(PdfExport, TextAndMarkdownHeadersFollowTheInterfaceLanguage) {
  save(id, 0, "Intro text");
  save(id, 2, "second");
  struct Case {
    const char* language;
    std::string format, expected;
  };
  const Case cases[] = {
      {"en_US", "txt", "----- Page i -----\n\nIntro text\n\n\n----- Page 1 -----\n\nsecond\n"},
      {"en_US", "md", "## Page i\n\nIntro text\n\n\n## Page 1\n\nsecond\n"},
      {"zh_CN", "txt", "----- 第 i 页 -----\n\nIntro text\n\n\n----- 第 1 页 -----\n\nsecond\n"},
      {"zh_CN", "md", "## 第 i 页\n\nIntro text\n\n\n## 第 1 页\n\nsecond\n"},
  };
  Json settings = ok("load_settings", Json::object());
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.language) + " " + c.format);
    settings["language"] = c.language;
    ok("save_settings", {{"settingsData", settings}});
    EXPECT_EQ(exported(options(c.format, {{"roman_prefix", 1}})), c.expected);
  }
}

TEST_F(PdfExport, RefusedExportsAnswerTheirErrorsAndWriteNothing) {
  save_usual_texts();
  const std::string bad_args = "invalid args `options` for command `pdf_export`: ";
  struct Case {
    const char* name;
    Json opts;
    std::string error;  // a prefix of the answer
  };
  Json no_out = options("txt");
  no_out.erase("out_path");
  Json array_short = Json::array({"txt", out("a.txt"), "all", nullptr, "none", 1, 0, false, nullptr, nullptr});
  const Case cases[] = {
      {"nothing in the range", options("txt", {{"range", "custom"}, {"custom_pages", {3, 9}}}),
       "没有可导出的页面（所选范围内没有已识别文本的页）"},
      {"the range is checked before the format", options("docx", {{"range", "custom"}, {"custom_pages", Json::array()}}),
       "没有可导出的页面（所选范围内没有已识别文本的页）"},
      {"unknown format", options("docx"), "不支持的导出格式：docx"},
      {"a relative output path", options("txt", {{"out_path", "relative.txt"}}), "导出路径必须是绝对路径：relative.txt"},
      {"fractional page start", options("txt", {{"page_start", 1.5}}), bad_args + "invalid type"},
      {"negative page start", options("txt", {{"page_start", -1}}), bad_args + "invalid value"},
      {"page past 32 bits", options("txt", {{"range", "custom"}, {"custom_pages", {4294967296}}}), bad_args},
      {"missing output path", no_out, bad_args + "missing field `out_path`"},
      {"short array", array_short, bad_args + "invalid length 10, expected struct ExportOptions with 11 elements"},
      {"a resolution no page can be sized by", options("pdf_searchable", {{"image_dpi", 0}}), "无效的嵌图 DPI：0"},
      {"text file in a missing folder", options("txt", {{"out_path", out("missing/a.txt")}}),
       "写入导出文件失败：No such file or directory"},
      {"PDF in a missing folder", options("pdf_text", {{"out_path", out("missing/a.pdf")}}),
       "写入 PDF 失败：No such file or directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string answer = tessmark::testing::err_text(export_call(c.opts));
    EXPECT_EQ(answer.substr(0, c.error.size()), c.error) << answer;
    EXPECT_TRUE(out_folder_empty());
  }
  ipc.send_line(R"({"id":9,"cmd":"pdf_export","args":{"requestId":"d","projectId":")" + id +
                R"(","onProgress":"p","options":{"format":"txt","format":"md","out_path":"x","range":"all","page_number":"none"}}})");
  EXPECT_EQ(tessmark::testing::err_text(ipc.reply(9)), bad_args + "duplicate field `format`");
}

TEST_F(PdfExport, ProgressArrivesInOrderAndTheAnswerIsThePathAsSent) {
  save_usual_texts();
  const std::string path = home.path() + "/out//./odd name.md";
  Json array_form = Json::array({"md", path, "all", nullptr, "none", 1, 0, false, nullptr, nullptr, 300.0});
  Json reply = export_call(array_form, "r-progress");
  EXPECT_EQ(tessmark::testing::ok(reply), path);
  std::vector<Json> progress = ipc.channel_messages(next_id);
  ASSERT_EQ(progress.size(), 4u);
  for (std::size_t i = 0; i < progress.size(); ++i)
    EXPECT_EQ(json_compact(progress[i]), R"({"current":)" + std::to_string(i) + R"(,"total":3})");
  EXPECT_TRUE(fs::exists(out("odd name.md")));
}

// Lines of the application error journal that name `operation`.
int journal_events(const std::string& home, const std::string& operation) {
  int n = 0;
  std::error_code ec;
  for (const auto& entry : fs::recursive_directory_iterator(home + "/.local/state", ec)) {
    if (!entry.is_regular_file() || entry.path().extension() != ".jsonl") continue;
    std::istringstream lines(file_text(entry.path()));
    for (std::string line; std::getline(lines, line);)
      if (line.find("\"operation\":\"" + operation + "\"") != std::string::npos) ++n;
  }
  return n;
}

TEST_F(PdfExport, OnlyAFailedExportIsJournalled) {
  save_usual_texts();
  exported(options("txt"));
  EXPECT_EQ(tessmark::testing::err_text(export_call(options("docx"))), "不支持的导出格式：docx");
  // Events are written in order, so once the failure is there a success would be too.
  for (const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
       journal_events(home.path(), "pdf_export") == 0 && std::chrono::steady_clock::now() < until;)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(journal_events(home.path(), "pdf_export"), 1);
}

TEST_F(PdfExport, CancellationsBeforeTheStartAreHonouredOnceAndBounded) {
  save_usual_texts();
  EXPECT_EQ(ok("pdf_export_cancel", {{"requestId", "early"}}), nullptr);
  EXPECT_EQ(ok("pdf_export_cancel", {{"requestId", "early"}}), nullptr);
  expect_cancelled(export_call(options("txt"), "early"));
  EXPECT_TRUE(ipc.channel_messages(next_id).empty());
  EXPECT_TRUE(out_folder_empty());
  // The export took the pending cancellation with it: the same id now runs.
  exported(options("txt"), "early");

  // A full table of stale cancellations gives one of them up for a new one.
  for (int i = 0; i < 128; ++i) ok("pdf_export_cancel", {{"requestId", "stale-" + std::to_string(i)}});
  ok("pdf_export_cancel", {{"requestId", ""}});
  expect_cancelled(export_call(options("md"), ""));
}

TEST_F(PdfExport, CancelDuringAnExportStopsItAndLeavesNoFile) {
  PdfSpec spec;
  for (int p = 0; p < 40; ++p) spec.pages.push_back({{"page " + std::to_string(p)}});
  const std::string big = ok("pdf_open", {{"path", make_pdf("big.pdf", spec)}})["project_id"];
  for (int p = 0; p < 40; ++p) save(big, p, "text of page " + std::to_string(p));
  const int request = ++next_id;
  ipc.send_request({{"id", request},
            {"cmd", "pdf_export"},
            {"args",
             {{"requestId", "running"},
              {"projectId", big},
              {"options", options("pdf_searchable", {{"image_dpi", 300}})},
              {"onProgress", "p"}}}});
  ASSERT_TRUE(ipc.wait_channel_messages(request, 2));
  EXPECT_EQ(ok("pdf_export_cancel", {{"requestId", "running"}}), nullptr);
  expect_cancelled(ipc.reply(request, std::chrono::seconds(300)));
  const auto progress = ipc.channel_messages(request);
  EXPECT_LT(progress.back()["current"].get<int>(), 40);
  EXPECT_TRUE(out_folder_empty());
}

TEST_F(PdfExport, TextPdfTypesetsPagesWithStampsInformationAndOutline) {
  save(id, 0, "Hello 世界\nsecond line");
  std::string long_text;
  for (int k = 1; k <= 44; ++k) long_text += (k > 1 ? "\n" : "") + std::string("line ") + std::to_string(k);
  save(id, 2, long_text);
  save(id, 5, std::string(88, 'x'));
  const Json opts = options("pdf_text", {{"page_number", "visible"}, {"bookmarks", true}, {"title", "标题 T"},
                                         {"author", "Ann"}});
  const std::string pdf = opts["out_path"];
  ASSERT_EQ(tessmark::testing::ok(export_call(opts)), pdf);

  const std::string info = run_tool("pdfinfo " + quoted(pdf));
  EXPECT_NE(info.find("Pages:           4"), std::string::npos) << info;
  EXPECT_NE(info.find("Title:           标题 T"), std::string::npos) << info;
  EXPECT_NE(info.find("Author:          Ann"), std::string::npos) << info;
  EXPECT_NE(run_tool("qpdf --check " + quoted(pdf)).find("No syntax or stream encoding errors"), std::string::npos);
  EXPECT_NE(run_tool("pdffonts " + quoted(pdf)).find("yes yes yes"), std::string::npos);  // embedded subset, mapped

  EXPECT_EQ(page_text(pdf, 1), "Hello 世界\nsecond line\n\n1");
  const std::string second = page_text(pdf, 2);
  EXPECT_NE(second.find("line 43"), std::string::npos);
  EXPECT_EQ(second.find("line 44"), std::string::npos);
  EXPECT_EQ(page_text(pdf, 3), "line 44");  // a continuation page carries no stamp
  EXPECT_EQ(page_text(pdf, 4), std::string(87, 'x') + "\nx\n\n3");
  // Targets count exported pages, sorted by page then title.
  const std::vector<std::pair<std::string, int>> outline{{"Intro", 1}, {"Part A", 2}, {"Part B", 2}, {"Tail", 3}};
  EXPECT_EQ(outline_of(pdf), outline);
}

// A page of long recognised lines: the text layer gives back every word whole, in order.
TEST_F(PdfExport, SearchablePdfKeepsEveryWordOfALongPageWhole) {
  const char* const sentences[] = {"Backups run every 15 minutes when the device is idle and plugged in,",
                                   "apply the settings to each folder and support the rest by hand.",
                                   "The quick brown fox jumps over the lazy dog near the riverbank today."};
  std::string text;
  // Lines longer than the page is wide at the layer's font size, as a scan's lines are.
  for (int k = 0; k < 40; ++k) text += (k ? "\n" : "") + std::string(sentences[k % 3]) + " " + sentences[(k + 1) % 3];
  save(id, 1, text);
  const Json opts = options("pdf_searchable", {{"image_dpi", 300}, {"range", "custom"}, {"custom_pages", {1}}});
  ASSERT_EQ(tessmark::testing::ok(export_call(opts)), opts["out_path"]);
  const std::string layer = page_text(opts["out_path"], 1);
  std::istringstream want(text), got(layer);
  std::vector<std::string> a, b;
  for (std::string w; want >> w;) a.push_back(w);
  for (std::string w; got >> w;) b.push_back(w);
  EXPECT_EQ(b, a) << layer;
}

// The words poppler finds on a page with their boxes in points (top-down), and the page size.
struct BoxedWord {
  std::string text;
  double x0, y0, x1, y1;
};
std::vector<BoxedWord> boxed_words(const std::string& pdf, int page, double* width = nullptr, double* height = nullptr) {
  const std::string html = run_tool("pdftotext -bbox -f " + std::to_string(page) + " -l " + std::to_string(page) + " " +
                                    quoted(pdf) + " - 2>/dev/null");
  if (auto at = html.find("<page width=\""); at != std::string::npos && width && height)
    std::sscanf(html.c_str() + at, "<page width=\"%lf\" height=\"%lf\"", width, height);
  std::vector<BoxedWord> words;
  for (std::size_t at = html.find("<word "); at != std::string::npos; at = html.find("<word ", at + 1)) {
    BoxedWord w{};
    if (std::sscanf(html.c_str() + at, "<word xMin=\"%lf\" yMin=\"%lf\" xMax=\"%lf\" yMax=\"%lf\"", &w.x0, &w.y0, &w.x1,
                    &w.y1) != 4)
      continue;
    const auto open = html.find('>', at), close = html.find("</word>", at);
    w.text = html.substr(open + 1, close - open - 1);
    words.push_back(w);
  }
  return words;
}

std::vector<std::string> words_of(const std::string& text) {
  std::istringstream in(text);
  std::vector<std::string> out;
  for (std::string w; in >> w;) out.push_back(w);
  return out;
}

// A recognised page: each line's words sit inside its box on the exported page and the layer
// reads as the saved text; once the text is edited, or recognised again without boxes, the
// layer falls back to lines from the top; bad boxes are refused.
TEST_F(PdfExport, SearchablePdfPlacesRecognisedLinesOverTheirBoxes) {
  struct Line {
    std::string text;
    std::array<double, 4> box;  // pixels of a 1240 x 1754 page image
  };
  const std::vector<Line> lines{{"Quarterly budget review moved to Monday", {150, 200, 1000, 240}},
                                {"Please call Dana at extension 5520", {150, 300, 850, 338}},
                                {"版本历史会保留每个文档最近一百次的修改记录。", {560, 900, 1150, 930}},
                                {"Total due", {150, 1400, 400, 1440}},
                                {"381 euros", {900, 1400, 1150, 1440}}};
  Json layout{{"width", 1240}, {"height", 1754}, {"lines", Json::array()}};
  for (const Line& l : lines) layout["lines"].push_back({{"text", l.text}, {"box", l.box}});
  const std::string text = lines[0].text + "\n" + lines[1].text + "\n" + lines[2].text + "\nTotal due 381 euros";
  ok("pdf_save_page_text",
     {{"projectId", id}, {"pageIndex", 1}, {"text", text}, {"status", "done"}, {"layout", layout}});
  const Json opts = options("pdf_searchable", {{"image_dpi", 72}, {"range", "custom"}, {"custom_pages", {1}}});
  ASSERT_EQ(tessmark::testing::ok(export_call(opts)), opts["out_path"]);
  const std::string pdf = opts["out_path"];
  EXPECT_EQ(words_of(page_text(pdf, 1)), words_of(text)) << page_text(pdf, 1);

  double width = 0, height = 0;
  const auto words = boxed_words(pdf, 1, &width, &height);
  ASSERT_GT(width, 500);
  const double sx = width / 1240, sy = height / 1754, slack = 1.0;
  std::vector<std::string> read(lines.size());
  for (const BoxedWord& w : words) {
    SCOPED_TRACE(w.text);
    const double cx = (w.x0 + w.x1) / 2, cy = (w.y0 + w.y1) / 2;
    auto in = std::find_if(lines.begin(), lines.end(), [&](const Line& l) {
      return cx > l.box[0] * sx && cx < l.box[2] * sx && cy > l.box[1] * sy && cy < l.box[3] * sy;
    });
    ASSERT_NE(in, lines.end()) << w.x0 << "," << w.y0;
    EXPECT_GE(w.x0, in->box[0] * sx - slack);
    EXPECT_LE(w.x1, in->box[2] * sx + slack);
    EXPECT_GE(w.y0, in->box[1] * sy - slack);
    EXPECT_LE(w.y1, in->box[3] * sy + slack);
    read[static_cast<std::size_t>(in - lines.begin())] += w.text;
  }
  // Each line whole in its box, the last word reaching the box's right edge.
  for (std::size_t k = 0; k < lines.size(); ++k) {
    std::string packed;
    for (char c : lines[k].text) if (c != ' ') packed += c;
    EXPECT_EQ(read[k], packed);
  }
  EXPECT_NEAR(words.back().x1, lines.back().box[2] * sx, 2.0);

  // Each road that leaves the page a text the boxes were not read for falls back; the
  // recognised version restored lays its lines over the page again.
  const auto first_word = [&] {
    EXPECT_EQ(tessmark::testing::ok(export_call(opts)), opts["out_path"]);
    const auto again = boxed_words(pdf, 1);
    return again.empty() ? BoxedWord{"", -1, -1, -1, -1} : again.front();
  };
  ok("pdf_set_page_text", {{"projectId", id}, {"pageIndex", 1}, {"text", "Edited words only\nsecond"}, {"source", "edit"}});
  BoxedWord w = first_word();
  EXPECT_LT(w.x0, 1.0);
  EXPECT_LT(w.y0, 20.0);
  EXPECT_EQ(words_of(page_text(pdf, 1)), words_of("Edited words only\nsecond"));
  const Json versions = ok("pdf_get_page_versions", {{"projectId", id}, {"pageIndex", 1}});
  ASSERT_EQ(versions.size(), 2u);
  ok("pdf_restore_page_version", {{"projectId", id}, {"pageIndex", 1}, {"versionId", versions[1]["id"]}});
  w = first_word();
  EXPECT_NEAR(w.x0, lines[0].box[0] * sx, 1.0);
  EXPECT_EQ(words_of(page_text(pdf, 1)), words_of(text));
  ok("pdf_save_page_text", {{"projectId", id}, {"pageIndex", 1}, {"text", text}, {"status", "done"}});  // a model server's: no boxes
  w = first_word();
  EXPECT_LT(w.x0, 1.0);
  EXPECT_EQ(words_of(page_text(pdf, 1)), words_of(text));

  // Boxes that are no boxes are refused, and the page keeps its text.
  for (const Json& bad : {Json{{"width", 0}, {"height", 10}, {"lines", Json::array()}},
                          Json{{"width", 10}, {"height", 10}, {"lines", {{{"text", "a"}, {"box", {5, 1, 2, 4}}}}}},
                          Json{{"width", 10}, {"height", 10}, {"lines", {{{"text", 3}, {"box", {1, 1, 2, 4}}}}}},
                          Json("boxes")}) {
    SCOPED_TRACE(bad.dump());
    EXPECT_EQ(err("pdf_save_page_text",
                  {{"projectId", id}, {"pageIndex", 1}, {"text", "x"}, {"status", "done"}, {"layout", bad}}),
              "数据格式错误：识别行的位置无效");
  }
  EXPECT_EQ(ok("pdf_load_page_text", {{"projectId", id}, {"pageIndex", 1}}), text);
}

TEST_F(PdfExport, SearchablePdfLooksLikeTheSourceAndReadsAsTheSavedText) {
  save(id, 0, "English words here\n中文识别结果");
  save(id, 2, "第二页 second page");
  save(id, 3, "  \n ");  // white space only: the image alone
  const Json opts = options("pdf_searchable", {{"image_dpi", 100}, {"bookmarks", true}});
  const std::string pdf = opts["out_path"];
  ASSERT_EQ(tessmark::testing::ok(export_call(opts)), pdf);

  EXPECT_NE(run_tool("qpdf --check " + quoted(pdf)).find("No syntax or stream encoding errors"), std::string::npos);
  EXPECT_NE(run_tool("pdfinfo " + quoted(pdf)).find("Title:           OCR Export"), std::string::npos);
  EXPECT_EQ(page_text(pdf, 1), "English words here\n中文识别结果");
  EXPECT_EQ(page_text(pdf, 2), "第二页 second page");
  EXPECT_EQ(page_text(pdf, 3), "");
  const std::vector<std::pair<std::string, int>> outline{{"Intro", 1}, {"Part A", 2}, {"Part B", 2}};
  EXPECT_EQ(outline_of(pdf), outline);

  // At the image's own resolution a page renders as the source page did (the image placed
  // 1:1, up to the rounding of its size), and exactly as the same page without a text layer.
  save(id, 0, " ");
  save(id, 2, "\n");
  const Json bare_opts = options("pdf_searchable", {{"image_dpi", 100}, {"out_path", out("bare.pdf")}});
  const std::string bare = bare_opts["out_path"];
  ASSERT_EQ(tessmark::testing::ok(export_call(bare_opts)), bare);
  EXPECT_EQ(page_text(bare, 1), "");
  const std::string source = home / "files/src.pdf";
  const int source_pages[] = {0, 2, 3};
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    const Gray original = render(source, source_pages[i] + 1, 100), copy = render(pdf, i + 1, 100);
    EXPECT_LE(std::abs(original.width - copy.width), 1);
    EXPECT_LE(std::abs(original.height - copy.height), 1);
    EXPECT_LT(difference(original, copy).mean, 0.5);
    const Difference text_layer = difference(copy, render(bare, i + 1, 100));
    EXPECT_EQ(text_layer.strong, 0);
    EXPECT_EQ(text_layer.mean, 0.0);
  }
}

std::string repeated(const std::string& piece, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) out += piece;
  return out;
}

// Where poppler finds the first word of a page: (text, left edge in points).
std::pair<std::string, double> last_word(const std::string& pdf, int page) {
  const std::string html = run_tool("pdftotext -bbox -f " + std::to_string(page) + " -l " + std::to_string(page) + " " +
                                    quoted(pdf) + " - 2>/dev/null");
  const auto at = html.rfind("<word xMin=\"");
  if (at == std::string::npos) return {"", -1};
  const double x = std::stod(html.substr(at + 12));
  const auto open = html.find('>', at), close = html.find("</word>", at);
  return {html.substr(open + 1, close - open - 1), x};
}

TEST_F(PdfExport, LinesWrapAtTheEstimatedWidthAndStampsShowCentredLabels) {
  struct Case {
    std::string text;
    std::string lines;  // as poppler reads them back
  };
  // A4 text pages wrap at 481.89 points: 5.5 points a character below U+1100, 11 from it on.
  const Case text_pdf[] = {
      {repeated("a", 87), repeated("a", 87)},
      {repeated("a", 88), repeated("a", 87) + "\na"},
      {repeated("中", 43), repeated("中", 43)},
      {repeated("中", 44), repeated("中", 43) + "\n中"},
      {repeated("a", 86) + "é", repeated("a", 86) + "é"},
      {repeated("a", 86) + "ᄀ", repeated("a", 86) + "\nᄀ"},
  };
  for (int p = 0; p < 6; ++p) save(id, p, text_pdf[p].text);
  const Json plain = options("pdf_text", {{"range", "custom"}, {"custom_pages", {0, 1, 2, 3, 4, 5}}});
  ASSERT_EQ(tessmark::testing::ok(export_call(plain)), plain["out_path"]);
  for (int p = 0; p < 6; ++p) EXPECT_EQ(page_text(plain["out_path"], p + 1), text_pdf[p].lines) << p;

  // The searchable format's invisible lines are never wrapped: one wider than the page
  // image (595.44 points at 200 dpi) is squeezed to its width, so a reader gets it whole.
  const Case searchable[] = {
      {repeated("i", 108), repeated("i", 108)},
      {repeated("w", 140), repeated("w", 140)},
      {repeated("中", 54), repeated("中", 54)},
      {repeated("中", 80), repeated("中", 80)},
  };
  for (int p = 0; p < 4; ++p) save(id, p, searchable[p].text);
  const Json scan = options("pdf_searchable", {{"range", "custom"}, {"custom_pages", {0, 1, 2, 3}}, {"page_number", "both"},
                                               {"roman_prefix", 2}, {"page_start", 5}});
  ASSERT_EQ(tessmark::testing::ok(export_call(scan)), scan["out_path"]);
  const char* labels[] = {"i", "ii", "5", "6"};
  for (int p = 0; p < 4; ++p) {
    SCOPED_TRACE(p);
    EXPECT_EQ(page_text(scan["out_path"], p + 1), searchable[p].lines + "\n\n" + labels[p]);
  }

  // The stamp is centred by its estimated width: each more character starts it 2.25 points left.
  const Json numbered = options("pdf_text", {{"range", "custom"}, {"custom_pages", {0, 1}}, {"page_number", "visible"},
                                             {"page_start", 99}});
  ASSERT_EQ(tessmark::testing::ok(export_call(numbered)), numbered["out_path"]);
  const auto first = last_word(numbered["out_path"], 1), second = last_word(numbered["out_path"], 2);
  EXPECT_EQ(first.first, "99");
  EXPECT_NEAR(first.second, 293.13782, 0.01);
  EXPECT_EQ(second.first, "100");
  EXPECT_NEAR(second.second, 290.88782, 0.01);
}

// How each page image of a PDF is stored, as poppler lists it: (colour, encoding) by page.
std::vector<std::pair<std::string, std::string>> images_of(const std::string& pdf) {
  std::istringstream list(run_tool("pdfimages -list " + quoted(pdf) + " 2>/dev/null"));
  std::vector<std::pair<std::string, std::string>> out;
  std::string line;
  std::getline(list, line);
  std::getline(list, line);
  while (std::getline(list, line)) {
    std::istringstream row(line);
    std::string page, num, type, width, height, colour, comp, bpc, encoding;
    if (row >> page >> num >> type >> width >> height >> colour >> comp >> bpc >> encoding) out.emplace_back(colour, encoding);
  }
  return out;
}

// Where poppler finds the first word of a page: (left, top) in points.
std::pair<double, double> first_word_at(const std::string& pdf, int page) {
  const std::string html = run_tool("pdftotext -bbox -f " + std::to_string(page) + " -l " + std::to_string(page) + " " +
                                    quoted(pdf) + " - 2>/dev/null");
  const auto at = html.find("<word xMin=\"");
  if (at == std::string::npos) return {-1, -1};
  const auto y = html.find("yMin=\"", at);
  return {std::stod(html.substr(at + 12)), std::stod(html.substr(y + 6))};
}

// Scans go in as JPEG, grey when they hold no colour; drawn pages stay lossless (and grey
// when black on white). Either way the file passes qpdf, renders as the source does, and
// its text layer reads back as the saved text from the page's top left corner.
TEST_F(PdfExport, ScansGoInAsJpegInGreyOrColourAndDrawnPagesStayLossless) {
  struct Case {
    const char* name;
    bool grey;
    const char* colour;
  };
  for (const Case& c : {Case{"grey", true, "gray"}, Case{"colour", false, "rgb"}}) {
    SCOPED_TRACE(c.name);
    ScanSpec scan;
    scan.pages = {{"Quarterly invoice 4711", "payment due within thirty days"}, {"second page of the scan"}};
    scan.dpi = 150;
    scan.gray = c.grey;
    const std::string source = home / (std::string("scan-") + c.name + ".pdf");
    write_scan_pdf(source, scan);
    const std::string project = ok("pdf_open", {{"path", source}})["project_id"];
    save(project, 0, "Quarterly invoice 4711\npayment due within thirty days");
    save(project, 1, "second page of the scan");
    const Json opts = options("pdf_searchable", {{"image_dpi", 150}, {"out_path", out(std::string(c.name) + ".pdf")}});
    ASSERT_EQ(tessmark::testing::ok(export_call(opts, std::string("scan-") + c.name, project)), opts["out_path"]);
    const std::string pdf = opts["out_path"];
    EXPECT_NE(run_tool("qpdf --check " + quoted(pdf)).find("No syntax or stream encoding errors"), std::string::npos);
    const std::vector<std::pair<std::string, std::string>> stored(2, {c.colour, "jpeg"});
    EXPECT_EQ(images_of(pdf), stored);
    EXPECT_EQ(page_text(pdf, 1), "Quarterly invoice 4711\npayment due within thirty days");
    EXPECT_EQ(page_text(pdf, 2), "second page of the scan");
    const auto [left, top] = first_word_at(pdf, 1);
    EXPECT_NEAR(left, 0.0, 0.5);
    EXPECT_GT(top, 0.0);
    EXPECT_LT(top, 5.0 * 2.834646);  // the first line's baseline lies 5 mm below the top edge
    for (int p = 1; p <= 2; ++p) {
      const Gray original = render(source, p, 150), copy = render(pdf, p, 150);
      EXPECT_LE(std::abs(original.width - copy.width), 1);
      EXPECT_LE(std::abs(original.height - copy.height), 1);
      const Difference d = difference(original, copy);
      EXPECT_LT(d.mean, 2.0) << p;
      EXPECT_LT(d.strong, original.width * original.height / 1000) << p;
    }
  }

  save(id, 0, "drawn page");
  save(id, 1, "another drawn page");
  const Json drawn = options("pdf_searchable", {{"image_dpi", 100}, {"range", "custom"}, {"custom_pages", {0, 1}}});
  ASSERT_EQ(tessmark::testing::ok(export_call(drawn)), drawn["out_path"]);
  const std::vector<std::pair<std::string, std::string>> lossless(2, {"gray", "image"});
  EXPECT_EQ(images_of(drawn["out_path"]), lossless);
  EXPECT_NE(run_tool("qpdf --check " + quoted(drawn["out_path"])).find("No syntax or stream encoding errors"),
            std::string::npos);
}

// The export font comes from the resource folder first: a file there that is no font fails
// the PDF formats (the text formats need none), an empty one is passed over for the next place.
TEST(PdfExportFont, AFontThatIsNoFontFailsAndAnEmptyOneIsPassedOver) {
  struct Case {
    const char* name;
    std::string font;
    std::string pdf_error;  // empty: the export succeeds
  };
  const Case cases[] = {
      {"not a font", "this is not an OpenType font", "解析内嵌中文字体失败"},
      {"empty", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir home;
    fs::create_directories(home / "resources/fonts");
    fs::create_directories(home / "out");
    std::ofstream(home / "resources/fonts/cjk.otf") << c.font;
    IpcSession ipc(home.path(), {"TESSMARK_RESOURCE_DIR=" + home / "resources"}, IpcSession::XdgDirs::kInherited);
    PdfSpec spec;
    spec.pages.push_back({{"page 0"}});
    write_pdf(home / "src.pdf", spec);
    const std::string project =
        tessmark::testing::ok(ipc.request({{"id", 1}, {"cmd", "pdf_open"}, {"args", {{"path", home / "src.pdf"}}}}))["project_id"];
    tessmark::testing::ok(ipc.request({{"id", 2},
                                    {"cmd", "pdf_save_page_text"},
                                    {"args", {{"projectId", project}, {"pageIndex", 0}, {"text", "字"}, {"status", "done"}}}}));
    auto export_as = [&](int id, const std::string& format) {
      return ipc.request({{"id", id},
                       {"cmd", "pdf_export"},
                       {"args",
                        {{"requestId", "font"},
                         {"projectId", project},
                         {"options", {{"format", format}, {"out_path", home / ("out/a." + format)}, {"range", "all"}, {"page_number", "none"}}},
                         {"onProgress", "p"}}}});
    };
    const Json pdf = export_as(3, "pdf_text");
    if (c.pdf_error.empty()) {
      EXPECT_EQ(tessmark::testing::ok(pdf), home / "out/a.pdf_text");
      EXPECT_EQ(page_text(home / "out/a.pdf_text", 1), "字");
    } else {
      EXPECT_EQ(tessmark::testing::err_text(pdf), c.pdf_error);
      EXPECT_FALSE(fs::exists(home / "out/a.pdf_text"));
    }
    EXPECT_EQ(tessmark::testing::ok(export_as(4, "txt")), home / "out/a.txt");
  }
}

// A file size limit just below the export's size makes the final write fail part-way,
// as a full disk does.
TEST(PdfExportFullDisk, AWriteThatRunsOutOfSpaceLeavesNoFile) {
  TempDir home;
  fs::create_directories(home / "out");
  const std::string target = home / "out/scan.pdf";
  std::string project;
  auto export_request = [&](int id) {
    return Json{{"id", id},
                {"cmd", "pdf_export"},
                {"args",
                 {{"requestId", "full"},
                  {"projectId", project},
                  {"options",
                   {{"format", "pdf_text"}, {"out_path", target}, {"range", "all"}, {"page_number", "none"}}},
                  {"onProgress", "p"}}}};
  };
  std::uintmax_t full_size = 0;
  {
    IpcSession setup(home.path(), {}, IpcSession::XdgDirs::kInherited);
    PdfSpec spec;
    for (int p = 0; p < 3; ++p) spec.pages.push_back({{"page " + std::to_string(p)}});
    const std::string src = home / "src.pdf";
    write_pdf(src, spec);
    project = tessmark::testing::ok(setup.request({{"id", 1}, {"cmd", "pdf_open"}, {"args", {{"path", src}}}}))["project_id"];
    // Thousands of different characters make the embedded font, and so the file, large.
    for (int p = 0; p < 3; ++p) {
      std::string text;
      for (std::uint32_t cp = 0x4E00 + p * 2000; cp < 0x4E00 + (p + 1) * 2000; ++cp) append_utf8(text, cp);
      tessmark::testing::ok(setup.request(
          {{"id", 2 + p},
           {"cmd", "pdf_save_page_text"},
           {"args", {{"projectId", project}, {"pageIndex", p}, {"text", text}, {"status", "done"}}}}));
    }
    ASSERT_EQ(tessmark::testing::ok(setup.request(export_request(9))), target);
    full_size = fs::file_size(target);
    fs::remove(target);
  }
  {
    // Folded into the store so no file the limited session touches is near the limit.
    auto conn = storage::Connection::open(home / ".pix_hub/pix_hub.sqlite3", storage::OpenMode::kReadWriteCreate);
    ASSERT_TRUE(conn);
    ASSERT_TRUE(conn->execute_batch("PRAGMA wal_checkpoint(TRUNCATE)"));
  }
  for (const auto& entry : fs::recursive_directory_iterator(home / ".pix_hub"))
    if (entry.is_regular_file()) ASSERT_LT(entry.file_size(), full_size - 1) << entry.path();

  rlimit saved{};
  getrlimit(RLIMIT_FSIZE, &saved);
  auto old_handler = signal(SIGXFSZ, SIG_IGN);  // inherited: writes past the limit fail with EFBIG
  rlimit small = saved;
  small.rlim_cur = full_size - 1;
  setrlimit(RLIMIT_FSIZE, &small);
  IpcSession limited(home.path(), {}, IpcSession::XdgDirs::kInherited);
  setrlimit(RLIMIT_FSIZE, &saved);
  signal(SIGXFSZ, old_handler);

  EXPECT_EQ(tessmark::testing::err_text(limited.request(export_request(10))), "写入 PDF 失败：File too large");
  EXPECT_TRUE(fs::is_empty(home / "out"));
}


// Where each page's image object lies in a searchable export: a page's image is written
// first, then its content and its page object, so page k's bytes run from its image to the
// next page's.
std::vector<std::size_t> image_offsets(const std::string& pdf_bytes) {
  std::vector<std::size_t> out;
  for (std::size_t at = pdf_bytes.find("/Subtype /Image"); at != std::string::npos;
       at = pdf_bytes.find("/Subtype /Image", at + 1))
    out.push_back(at);
  return out;
}

// A searchable export is written as its pages are made: with a file size limit inside the
// bytes of page 18 (a disk that fills there), the export stops at page 18 with an error
// naming it, the progress never passes page 17, and the older file at the target stays as it was.
TEST(PdfExportFullDisk, ASearchableExportStopsAtThePageWhereTheDiskFills) {
  constexpr int kPages = 24, kFailingPage = 18;
  TempDir home;
  fs::create_directories(home / "out");
  const std::string target = home / "out/scan.pdf";
  std::string project;
  auto export_request = [&](int id) {
    return Json{{"id", id},
                {"cmd", "pdf_export"},
                {"args",
                 {{"requestId", "full"},
                  {"projectId", project},
                  {"options",
                   {{"format", "pdf_searchable"}, {"out_path", target}, {"range", "all"}, {"page_number", "none"},
                    {"image_dpi", 300}}},
                  {"onProgress", "p"}}}};
  };
  // (300 dpi: the grey pages before the failing one must outweigh every file of the data folder,
  // the store included, so that only the export meets the limit.)
  std::string full;
  {
    IpcSession setup(home.path(), {}, IpcSession::XdgDirs::kInherited);
    PdfSpec spec;
    for (int p = 0; p < kPages; ++p) {
      PdfPageSpec page{{}, true};
      for (int l = 0; l < 12; ++l) page.lines.push_back("Scanned page " + std::to_string(p) + " line " + std::to_string(l));
      spec.pages.push_back(page);
    }
    const std::string src = home / "src.pdf";
    write_pdf(src, spec);
    project = tessmark::testing::ok(setup.request({{"id", 1}, {"cmd", "pdf_open"}, {"args", {{"path", src}}}}))["project_id"];
    for (int p = 0; p < kPages; ++p)
      tessmark::testing::ok(setup.request({{"id", 2 + p},
                                        {"cmd", "pdf_save_page_text"},
                                        {"args",
                                         {{"projectId", project},
                                          {"pageIndex", p},
                                          {"text", "第 " + std::to_string(p + 1) + " 页 page text"},
                                          {"status", "done"}}}}));
    // The first export renders every page into the cache and is checked by others' tools.
    ASSERT_EQ(tessmark::testing::ok(setup.request(export_request(90), std::chrono::seconds(300))), target);
    EXPECT_NE(run_tool("qpdf --check " + quoted(target)).find("No syntax or stream encoding errors"), std::string::npos);
    for (int p = 0; p < kPages; ++p) EXPECT_EQ(page_text(target, p + 1), "第 " + std::to_string(p + 1) + " 页 page text");
    full = file_text(target);
  }
  const std::vector<std::size_t> images = image_offsets(full);
  ASSERT_EQ(images.size(), static_cast<std::size_t>(kPages));
  const std::size_t limit = (images[kFailingPage - 1] + images[kFailingPage]) / 2;
  std::ofstream(target, std::ios::binary | std::ios::trunc) << "the older export";
  {
    auto conn = storage::Connection::open(home / ".pix_hub/pix_hub.sqlite3", storage::OpenMode::kReadWriteCreate);
    ASSERT_TRUE(conn);
    ASSERT_TRUE(conn->execute_batch("PRAGMA wal_checkpoint(TRUNCATE)"));
  }
  for (const auto& entry : fs::recursive_directory_iterator(home / ".pix_hub"))
    if (entry.is_regular_file()) ASSERT_LT(entry.file_size(), limit) << entry.path();

  rlimit saved{};
  getrlimit(RLIMIT_FSIZE, &saved);
  auto old_handler = signal(SIGXFSZ, SIG_IGN);  // inherited: writes past the limit fail with EFBIG
  rlimit small = saved;
  small.rlim_cur = limit;
  setrlimit(RLIMIT_FSIZE, &small);
  IpcSession limited(home.path(), {}, IpcSession::XdgDirs::kInherited);
  setrlimit(RLIMIT_FSIZE, &saved);
  signal(SIGXFSZ, old_handler);

  const Json request = export_request(91);
  EXPECT_EQ(tessmark::testing::err_text(limited.request(request, std::chrono::seconds(300))),
            "写入 PDF 失败（第 " + std::to_string(kFailingPage) + " 页）：File too large");
  const std::vector<Json> progress = limited.channel_messages(91);
  ASSERT_FALSE(progress.empty());
  EXPECT_EQ(progress.back()["current"], kFailingPage - 1);
  EXPECT_EQ(file_text(target), "the older export");
  EXPECT_EQ(std::distance(fs::directory_iterator(home / "out"), fs::directory_iterator()), 1) << "a temporary file was left";
}

}  // namespace
}  // namespace tessmark::pdf_projects::test
