// Engine construction from the shipped models, and whole runs over rendered text images:
// expected lines in reading order with boxes and scores, the four output shapes, run
// options and cancellation.
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>

#include "ocr_test_support.h"
#include "testing/temp_dir.h"

namespace tessmark::ocr_engine {
namespace {

using testing::default_config;
using testing::models_dir;
using testing::render_png;
using testing::TextImage;
using testing::shared_engine;

// The stream is a temporary, destroyed at the end of the statement. That flushes and closes the
// file, so it can be opened again as soon as this returns. Binary mode keeps the \r\n sequences
// the dictionary tests depend on.
void write_file(const std::string& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
}

TEST(OcrEngineNew, BuildsBothSessionsAndTheDictionary) {
  OcrEngine& engine = shared_engine();
  EXPECT_EQ(engine.detector.session.input_name, "x");
  EXPECT_EQ(engine.recognizer.session.input_name, "x");
  ASSERT_FALSE(engine.detector.session.output_names.empty());
  // Without a character list inside the model, the dictionary checked below has to come from the
  // keys file.
  EXPECT_FALSE(engine.recognizer.session.embedded_characters.has_value());
  // 6,623 dictionary lines + "blank" + " " = the model's 6,625 classes.
  ASSERT_EQ(engine.recognizer.dictionary.size(), 6625u);
  // The two added entries sit at the ends: "blank" at index 0 and the space at index 6,624, with
  // the lines of the keys file between them.
  EXPECT_EQ(engine.recognizer.dictionary.front(), "blank");
  EXPECT_EQ(engine.recognizer.dictionary.back(), " ");
  EXPECT_EQ(engine.detector.settings.min_box_side, 3u);
}

// Each case spoils one part of an otherwise working configuration and expects construction to
// return an error. The temporary directory holds the spoiled files and has to outlive the loop,
// because the cases build their paths from it.
TEST(OcrEngineNew, ReportsBadFilesAsErrors) {
  tessmark::testing::TempDir dir;
  write_file(dir / "corrupt.onnx", std::string(4096, '\x5a'));
  // Nothing but line ends, so the file exists and can be read but yields no characters.
  write_file(dir / "blank_keys.txt", "\n\r\n\n");
  std::filesystem::create_directory(dir / "folder");
  const auto det = models_dir() / "ch_PP-OCRv4_det_infer.onnx";
  const auto rec = models_dir() / "ch_PP-OCRv4_rec_infer.onnx";

  struct Case {
    const char* name;
    // The directory is passed in as an argument, because a lambda stored in a function pointer
    // cannot capture it.
    void (*edit)(OcrEngineConfig&, const tessmark::testing::TempDir&);
    std::string expected;  // exact display text; empty = any kRuntime text
  };
  // A missing file, a folder and an unreadable model are told apart. In the last two cases the
  // models are swapped: both files are real models, so the fault only shows in the rank of the
  // output, where a detector needs 4 dimensions and a recognizer 3. The "no keys" message applies
  // because this recognizer carries no character list of its own.
  const Case cases[] = {
      {"no detector path", [](OcrEngineConfig& c, const auto&) { c.det.model_path.reset(); },
       "invalid configuration: detector model_path is required"},
      {"missing detector", [](OcrEngineConfig& c, const auto& d) { c.det.model_path = d / "none.onnx"; },
       "file not found: " + (dir / "none.onnx")},
      {"detector is a folder", [](OcrEngineConfig& c, const auto& d) { c.det.model_path = d / "folder"; },
       "invalid configuration: expected a file path, got directory: " + (dir / "folder")},
      {"corrupt detector", [](OcrEngineConfig& c, const auto& d) { c.det.model_path = d / "corrupt.onnx"; }, ""},
      {"no recognizer path", [](OcrEngineConfig& c, const auto&) { c.rec.model_path.reset(); },
       "invalid configuration: recognizer model_path is required"},
      {"corrupt recognizer", [](OcrEngineConfig& c, const auto& d) { c.rec.model_path = d / "corrupt.onnx"; }, ""},
      {"no keys", [](OcrEngineConfig& c, const auto&) { c.rec.rec_keys_path.reset(); },
       "invalid configuration: recognizer rec_keys_path is required when the model has no embedded character list"},
      {"missing keys", [](OcrEngineConfig& c, const auto& d) { c.rec.rec_keys_path = d / "keys.txt"; },
       "file not found: " + (dir / "keys.txt")},
      {"keys folder", [](OcrEngineConfig& c, const auto& d) { c.rec.rec_keys_path = d / "folder"; },
       "invalid configuration: expected a file path, got directory: " + (dir / "folder")},
      {"blank keys", [](OcrEngineConfig& c, const auto& d) { c.rec.rec_keys_path = d / "blank_keys.txt"; },
       "decoding failed: character list is empty"},
      {"recognizer as detector",
       [](OcrEngineConfig& c, const auto&) { c.det.model_path = models_dir() / "ch_PP-OCRv4_rec_infer.onnx"; },
       "invalid configuration: model output `softmax_11.tmp_0` rank mismatch: expected 4, got 3 (type=Tensor<Float32>[-1, -1, 6625], model=" +
           rec.string() + ")"},
      {"detector as recognizer",
       [](OcrEngineConfig& c, const auto&) { c.rec.model_path = models_dir() / "ch_PP-OCRv4_det_infer.onnx"; },
       "invalid configuration: model output `sigmoid_0.tmp_0` rank mismatch: expected 3, got 4 (type=Tensor<Float32>[-1, 1, -1, -1], model=" +
           det.string() + ")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    OcrEngineConfig config = default_config();
    c.edit(config, dir);
    auto engine = ocr_engine_new(testing::runtime(), config);
    ASSERT_FALSE(engine.has_value());
    // A corrupt model is refused with a kRuntime error whose wording is not pinned here, so only
    // the kind and the presence of some text are checked.
    if (c.expected.empty()) {
      EXPECT_EQ(engine.error().kind, OcrErrorKind::kRuntime);
      EXPECT_FALSE(engine.error().display().empty());
    } else {
      EXPECT_EQ(engine.error().display(), c.expected);
    }
  }
}

TEST(OcrReadDictionary, KeepsNonEmptyLinesAsStored) {
  tessmark::testing::TempDir dir;
  // Split at \n this gives "a\r", "", " ", "b\r", "\r" and "c". The \r at a line's end is dropped
  // and lines left empty are skipped, but the line holding one space is kept, since a space can be
  // a character of the dictionary. The last line counts without a line end.
  write_file(dir / "keys.txt", "a\r\n\n \nb\r\n\r\nc");
  auto keys = ocr_read_dictionary(dir / "keys.txt");
  ASSERT_TRUE(keys.has_value());
  EXPECT_EQ(*keys, (std::vector<std::string>{"a", " ", "b", "c"}));
  // The bytes ff and fe cannot occur anywhere in UTF-8. The good first line does not save the
  // file: the whole read fails.
  write_file(dir / "bad.txt", "ok\n\xff\xfe\n");
  auto bad = ocr_read_dictionary(dir / "bad.txt");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().display(), "stream did not contain valid UTF-8");
}

// Makes one string of a list, {"a", "b"} becoming "a|b", so a failed comparison prints both lists
// in full on two lines.
std::string joined(const std::vector<std::string>& texts) {
  std::string out;
  for (const auto& t : texts) out += (out.empty() ? "" : "|") + t;
  return out;
}

// Takes its argument by value, so the caller's text stays as it was. Only the ASCII space is
// removed.
std::string without_spaces(std::string s) {
  std::erase(s, ' ');
  return s;
}

// A page to render and the lines it should read back as. The expected texts are written without
// spaces, because only the engine's output goes through without_spaces.
struct RecognitionCase {
  const char* name;
  TextImage page;
  std::vector<std::string> expected;  // lines in reading order, compared without spaces
};

TEST(OcrRunAndAssemble, ReadsRenderedLinesInReadingOrder) {
  // Each text is given with its x, y and size in pixels. In the page with a column, "right side"
  // starts only 4 pixels lower than "第一行 first line" (24 against 20), so it belongs to the same
  // row and is expected second, before the line at 110.
  const RecognitionCase cases[] = {
      {"english 32px", {640, 120, {{"Invoice total 1234.56 EUR", 20, 40, 32}}}, {"Invoicetotal1234.56EUR"}},
      {"chinese 32px", {640, 120, {{"你好世界，今天天气很好", 20, 40, 32}}}, {"你好世界，今天天气很好"}},
      {"dark background", {640, 120, {{"Dark mode screenshot", 20, 40, 30}}, true}, {"Darkmodescreenshot"}},
      {"small 16px", {400, 80, {{"Small print line", 10, 30, 16}}}, {"Smallprintline"}},
      {"large 72px", {900, 200, {{"Big 标题", 40, 40, 72}}}, {"Big标题"}},
      {"three lines and a column",
       {800, 300,
        {{"第一行 first line", 20, 20, 28}, {"right side", 560, 24, 28}, {"second line here", 20, 110, 28},
         {"最后一行文字", 20, 200, 28}}},
       {"第一行firstline", "rightside", "secondlinehere", "最后一行文字"}},
      {"tilted 6 degrees", {700, 240, {{"Tilted text line 12345", 80, 90, 32}}, false, 6.0}, {"Tiltedtextline12345"}},
      {"vertical (90 degrees)", {300, 500, {{"Sideways text", 30, 230, 36}}, false, 90.0}, {"Sidewaystext"}},
  };
  OcrEngine& engine = shared_engine();
  for (const RecognitionCase& c : cases) {
    SCOPED_TRACE(c.name);
    const auto png = render_png(c.page);
    // Empty options leave the engine's settings as they are, and nullptr means that nothing can
    // cancel the run.
    auto out = ocr_run_and_assemble(engine, png, {}, nullptr);
    ASSERT_TRUE(out.has_value()) << out.error().display();
    ASSERT_EQ(out->shape, OcrOutputShape::kFull);
    std::vector<std::string> got;
    for (const auto& t : out->txts) got.push_back(without_spaces(t));
    EXPECT_EQ(joined(got), joined(c.expected));
    // The loop below indexes these lists side by side, so unequal lengths must end the test first.
    ASSERT_EQ(out->boxes.size(), out->txts.size());
    ASSERT_EQ(out->lines.size(), out->txts.size());
    for (std::size_t i = 0; i < out->boxes.size(); ++i) {
      EXPECT_EQ(out->lines[i].text, out->txts[i]);
      EXPECT_GE(out->scores[i], 0.5f);
      EXPECT_LE(out->scores[i], 1.0f);
      // 0.45 is the box_thresh that default_config() gives. Boxes scoring lower should have been
      // dropped by the detector.
      EXPECT_GE(out->det_scores[i], 0.45f);
      // Corners are given in pixels of the page that was passed in, whatever size the detector
      // worked at. The upper bounds are inclusive, so x may equal the width.
      for (const auto& p : out->boxes[i]) {
        EXPECT_GE(p.x, 0.0f);
        EXPECT_LE(p.x, static_cast<float>(c.page.width));
        EXPECT_GE(p.y, 0.0f);
        EXPECT_LE(p.y, static_cast<float>(c.page.height));
      }
    }
    // elapsed is optional and is dereferenced below, so this has to be an ASSERT.
    ASSERT_TRUE(out->elapsed.has_value());
    EXPECT_TRUE(out->elapsed->stages.det_ms.has_value());
    EXPECT_TRUE(out->elapsed->stages.rec_ms.has_value());
    EXPECT_TRUE(out->elapsed->stages.total_ms.has_value());
  }
}

TEST(OcrRunAndAssemble, BoxesCoverTheirLines) {
  // The second line lies lower and further right, so its box has to come second and a mix-up of
  // the two would be seen in both coordinates.
  const auto png = render_png({800, 300, {{"Top line of text", 40, 30, 32}, {"Bottom line of text", 300, 200, 32}}});
  auto out = ocr_run_and_assemble(shared_engine(), png, {}, nullptr);
  ASSERT_TRUE(out.has_value()) << out.error().display();
  ASSERT_EQ(out->boxes.size(), 2u);
  // Corners run top left, top right, bottom right, bottom left.
  const OcrBox& top = out->boxes[0];
  EXPECT_LT(top[0].x, top[1].x);
  EXPECT_LT(top[0].y, top[3].y);
  // The line is drawn at (40, 30). With a tolerance of 15, its corner may lie between 25 and 55
  // across and between 20 and 50 down.
  EXPECT_NEAR(top[0].x, 40, 15);
  EXPECT_NEAR(top[0].y, 35, 15);
  EXPECT_NEAR(out->boxes[1][0].x, 300, 15);
  EXPECT_NEAR(out->boxes[1][0].y, 205, 15);
}

// The shape follows from the stages that ran and from what they left over. The stage times follow
// the same rule: a stage that was switched off has no time at all, rather than a time of zero.
TEST(OcrRunAndAssemble, AnswersEachOutputShape) {
  OcrEngine& engine = shared_engine();
  const auto text = render_png({500, 100, {{"Shape check 42", 20, 30, 32}}});
  const auto blank = render_png({500, 100, {}});

  auto full = ocr_run_and_assemble(engine, text, {}, nullptr);
  ASSERT_TRUE(full.has_value());
  EXPECT_EQ(full->shape, OcrOutputShape::kFull);

  // With recognition off, boxes and their scores are returned without texts.
  auto det_only = ocr_run_and_assemble(engine, text, {.use_rec = false}, nullptr);
  ASSERT_TRUE(det_only.has_value());
  EXPECT_EQ(det_only->shape, OcrOutputShape::kDetectionOnly);
  EXPECT_EQ(det_only->boxes.size(), 1u);
  EXPECT_EQ(det_only->det_scores.size(), 1u);
  EXPECT_TRUE(det_only->txts.empty());
  EXPECT_FALSE(det_only->elapsed->stages.rec_ms.has_value());

  // Without detection the whole image is the line: render it tight around the text.
  const auto tight = render_png({260, 44, {{"Shape check 42", 4, 2, 32}}});
  auto rec_only = ocr_run_and_assemble(engine, tight, {.use_det = false}, nullptr);
  ASSERT_TRUE(rec_only.has_value());
  EXPECT_EQ(rec_only->shape, OcrOutputShape::kRecognitionOnly);
  ASSERT_EQ(rec_only->txts.size(), 1u);
  EXPECT_EQ(without_spaces(rec_only->txts[0]), "Shapecheck42");
  EXPECT_TRUE(rec_only->boxes.empty());
  EXPECT_FALSE(rec_only->elapsed->stages.det_ms.has_value());

  // The whole-image line is kept even when its score is below the text score.
  auto rec_only_blank = ocr_run_and_assemble(engine, blank, {.text_score = 1.0f, .use_det = false}, nullptr);
  // The same text score of 1.0 that empties the filtered run at the end of this test has no effect
  // here, because no detected line is being judged.
  ASSERT_TRUE(rec_only_blank.has_value());
  EXPECT_EQ(rec_only_blank->shape, OcrOutputShape::kRecognitionOnly);
  EXPECT_EQ(rec_only_blank->txts.size(), 1u);

  auto empty = ocr_run_and_assemble(engine, blank, {}, nullptr);
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ(empty->shape, OcrOutputShape::kEmpty);
  // An empty output carries no times, so a caller has to check elapsed before reading it.
  EXPECT_FALSE(empty->elapsed.has_value());

  // Switching off both stages is not an error. It gives the same empty shape as a page without
  // text.
  auto neither = ocr_run_and_assemble(engine, text, {.use_det = false, .use_rec = false}, nullptr);
  ASSERT_TRUE(neither.has_value());
  EXPECT_EQ(neither->shape, OcrOutputShape::kEmpty);

  // Every line filtered out by the text score gives the empty output too.
  auto filtered = ocr_run_and_assemble(engine, text, {.text_score = 1.0f}, nullptr);
  ASSERT_TRUE(filtered.has_value());
  EXPECT_EQ(filtered->shape, OcrOutputShape::kEmpty);
}

// With the values described for the shipped models, a whole 1920x1080 screen of 12 px text
// reads line by line to the end of each line: Chinese lines are not cut short by their
// boxes, English lines keep the spaces between their words.
TEST(OcrRunAndAssemble, SmallTextOnAFullHdScreenReadsWholeLines) {
  // The description is laid over default_config(), so the model and keys paths come from there and
  // only the described values change.
  auto described = ocr_read_model_description(testing::source_dir() / "ocr_engine/models/ppocrv4-stand-in.json",
                                              default_config());
  ASSERT_TRUE(described.has_value()) << described.error().display();
  // A separate engine, since the described values differ from those of the shared one and detector
  // settings stay with an engine once changed.
  auto engine = ocr_engine_new(testing::runtime(), described->config);
  ASSERT_TRUE(engine.has_value()) << engine.error().display();
  const std::vector<std::string> lines = {
      "版本历史会保留每个文档最近一百次的修改记录。",
      "Quarterly budget review moved to Monday",
      "请在周五之前提交季度预算报告",
      "Please call Dana at extension 5520",
  };
  TextImage page{1920, 1080, {}, false, 0};
  // Lines alternate between x = 60 and x = 560 and step down by 180 pixels, at 200, 380, 560 and
  // 740. They lie far enough apart that each should get a box of its own.
  for (std::size_t i = 0; i < lines.size(); ++i)
    page.lines.push_back({lines[i], 60.0 + 500.0 * static_cast<double>(i % 2), 200.0 + 180.0 * static_cast<double>(i), 12});
  auto out = ocr_run_and_assemble(**engine, render_png(page), described->run, nullptr);
  ASSERT_TRUE(out.has_value()) << out.error().display();
  // Compared with their spaces, unlike the rendered lines above, so a lost word gap or a cut line
  // end fails the test.
  EXPECT_EQ(out->txts, lines);
}

// Small text beside large text: only the small text's parts of the page are detected
// again, so every large line outside them is kept from the first pass, none is read twice,
// and the lines of both passes come out in one reading order.
TEST(OcrRunAndAssemble, SmallAndLargeTextOnALargeScreenReadOnceInReadingOrder) {
  auto described = ocr_read_model_description(testing::source_dir() / "ocr_engine/models/ppocrv4-stand-in.json",
                                              default_config());
  ASSERT_TRUE(described.has_value()) << described.error().display();
  auto engine = ocr_engine_new(testing::runtime(), described->config);
  ASSERT_TRUE(engine.has_value()) << engine.error().display();
  // The small text is as small as the first pass still boxes some of it at that page size.
  for (const auto [width, height, small] : {std::tuple{1920, 1080, 12.0}, std::tuple{2560, 1440, 16.0}}) {
    SCOPED_TRACE(std::to_string(width));
    // Listed in the order they should be read, so the same list also gives the expected texts. The
    // small lines form two groups, at the left from y = 200 to 280 and at the right from 620 to
    // 740, with large lines above, between and below them.
    const std::vector<testing::TextLine> lines = {
        {"Quarterly report", 60, 40, 40},
        {"版本历史会保留每个文档最近一百次的修改记录。", 60, 200, small},
        {"Please call Dana at extension 5520", 60, 240, small},
        {"请在周五之前提交季度预算报告", 60, 280, small},
        {"Summary 2026", 60, 480, 40},
        {"Quarterly budget review moved to Monday", 1000, 620, small},
        {"Invoice from Bluebird Ltd", 1000, 660, small},
        {"会议改到下周一上午十点", 1000, 700, small},
        {"Backups run every night", 1000, 740, small},
        {"Total due 381 euros", 60, 900, 36},
    };
    std::vector<std::string> expected;
    for (const auto& l : lines) expected.push_back(l.text);
    auto out = ocr_run_and_assemble(**engine, render_png({width, height, lines, false, 0}), described->run, nullptr);
    ASSERT_TRUE(out.has_value()) << out.error().display();
    // A space at a line's edge is the decoder's, not the detection's: compare the lines trimmed.
    std::vector<std::string> got;
    for (const auto& t : out->txts) {
      // Both searches give npos when a text is nothing but spaces, and the next line turns that
      // into an empty string. For " ab " they give 1 and 2, which leaves "ab".
      const auto first = t.find_first_not_of(' '), last = t.find_last_not_of(' ');
      got.push_back(first == std::string::npos ? "" : t.substr(first, last - first + 1));
    }
    // Equality of the whole lists catches a line that is missing, read twice or out of order.
    EXPECT_EQ(got, expected);
  }
}

TEST(OcrPipelineRun, DetectorOverridesStayForLaterRuns) {
  // The test changes detector settings for good, so it builds its own engine instead of altering
  // the one shared with other tests.
  auto engine = ocr_engine_new(testing::runtime(), default_config());
  ASSERT_TRUE(engine.has_value());
  const auto png = render_png({300, 80, {{"abc", 10, 20, 24}}});
  ASSERT_TRUE(ocr_pipeline_run(**engine, png, {.box_thresh = 0.6f, .unclip_ratio = 1.6f}, nullptr).has_value());
  EXPECT_EQ((*engine)->detector.settings.box_thresh, 0.6f);
  EXPECT_EQ((*engine)->detector.settings.unclip_ratio, 1.6f);
  ASSERT_TRUE(ocr_pipeline_run(**engine, png, {}, nullptr).has_value());
  // The second run named no thresholds, yet the value from the first is still in force. A caller
  // who wants another value has to pass it again.
  EXPECT_EQ((*engine)->detector.settings.box_thresh, 0.6f);
  // The override reaches only the detector's settings. The engine's configuration still holds the
  // value it was built with.
  EXPECT_EQ((*engine)->config.det.box_thresh, 0.45f);
}

TEST(OcrPipelineRun, TerminatedRunControlStopsTheRun) {
  auto control = OcrRunControl::create(testing::runtime());
  ASSERT_TRUE(control.has_value());
  // Terminated before the run starts, so the outcome does not depend on timing and no second
  // thread is needed.
  control->terminate();
  const auto png = render_png({300, 80, {{"stop", 10, 20, 24}}});
  // The control object is made for this test alone and has to stay alive until the run returns.
  // Other runs on the shared engine pass nullptr and are not affected by it.
  auto out = ocr_run_and_assemble(shared_engine(), png, {}, control->get());
  ASSERT_FALSE(out.has_value());
  EXPECT_EQ(out.error().kind, OcrErrorKind::kRuntime);
}

// Anonymous resident memory of this process, in KiB.
long resident_anonymous_kib() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    // The label is 8 characters long, so substr(8) leaves the number and its unit. std::stol skips
    // the blanks in front and stops at the unit: "RssAnon:   20480 kB" gives 20480.
    if (line.starts_with("RssAnon:")) return std::stol(line.substr(8));
  }
  // Reached when the status file has no such line. Both readings would then be -1 and the drop
  // expected below would fail, so a missing figure cannot pass as success.
  return -1;
}

TEST(OcrReleaseIdleMemory, GivesTheLargestPagesTensorsBackAndLaterRunsReadTheSame) {
  // A fresh engine of its own, so that the memory taken by the large page belongs to this test and
  // releasing it does not disturb the shared engine.
  auto engine = ocr_engine_new(testing::runtime(), default_config());
  ASSERT_TRUE(engine.has_value());
  std::vector<testing::TextLine> lines;
  // The 18 rows start at y = 10 and are 42 pixels apart. The last one starts at 724, so it still
  // fits on the page of 800.
  for (int i = 0; i < 18; ++i) lines.push_back({"Row " + std::to_string(i) + " of a full screen page", 20, 10.0 + 42 * i, 28});
  const auto page = render_png({1280, 800, lines});
  auto first = ocr_run_and_assemble(**engine, page, {}, nullptr);
  ASSERT_TRUE(first.has_value()) << first.error().display();
  // Read while the engine still holds what the run needed. Anything allocated between the two
  // readings would blur the difference.
  const long before = resident_anonymous_kib();
  ocr_release_idle_memory(**engine);
  // The limit is 20 * 1024 KiB, or 20 MiB: from 300000 KiB the figure has to fall below 279520.
  const long after = resident_anonymous_kib();
  // The page's detection tensors alone take well over this; the arena kept all of them.
  EXPECT_LT(after, before - 20 * 1024) << "RssAnon " << before << " -> " << after << " KiB";
  // The detector's own input buffer has to be given up as well, not only the memory held by the
  // runtime.
  EXPECT_TRUE((*engine)->detector.input_buffer.empty());

  // Released twice, and read again: the same text, boxes and scores as before.
  ocr_release_idle_memory(**engine);
  // The first pass has to allocate everything again after the release, and the second runs on what
  // the first left behind. Both must give the same result.
  for (int run = 0; run < 2; ++run) {
    auto again = ocr_run_and_assemble(**engine, page, {}, nullptr);
    ASSERT_TRUE(again.has_value()) << again.error().display();
    EXPECT_EQ(again->txts, first->txts);
    // Floats are compared exactly here and below: the same page on the same engine has to give the
    // same numbers, not merely close ones.
    EXPECT_EQ(again->scores, first->scores);
    EXPECT_EQ(again->det_scores, first->det_scores);
    ASSERT_EQ(again->boxes.size(), first->boxes.size());
    for (std::size_t i = 0; i < first->boxes.size(); ++i) {
      for (std::size_t k = 0; k < 4; ++k) {
        EXPECT_EQ(again->boxes[i][k].x, first->boxes[i][k].x);
        EXPECT_EQ(again->boxes[i][k].y, first->boxes[i][k].y);
      }
    }
  }
}

// ocr_assemble is called directly with hand-made results, so no model is needed and each list can
// have a length that a real run might not give.
TEST(OcrAssemble, ChecksListLengths) {
  auto txts = [](std::size_t n) { return std::vector<std::string>(n, "t"); };
  auto floats = [](std::size_t n) { return std::vector<float>(n, 0.5f); };
  auto boxes = [](std::size_t n) { return std::vector<OcrBox>(n); };
  struct Case {
    const char* name;
    // The rows fill this by position: boxes, their scores, texts, their scores, lines, and last
    // the stage times. A nullopt means the list was not produced, which is not the same as a list
    // of length 0.
    OcrPipelineResult in;
    std::string error;
    // Looked at only when error is empty. The failing rows leave it at its default.
    OcrOutputShape shape;
  };
  // In "boxes vs txts" each pair agrees within itself, 2 with 2 and 1 with 1, so only the
  // comparison across both stages finds the fault. Boxes without scores are accepted, and so are
  // lines without texts. A box list that is present but empty gives the empty shape.
  const Case cases[] = {
      {"txts 2, scores 3", {std::nullopt, std::nullopt, txts(2), floats(3), std::nullopt, {}},
       "invalid input: text output length mismatch: txts=2, scores=3", {}},
      {"det scores", {boxes(2), floats(1), std::nullopt, std::nullopt, std::nullopt, {}},
       "invalid input: det_scores length mismatch: boxes=2, det_scores=1", {}},
      {"lines vs txts", {std::nullopt, std::nullopt, txts(1), floats(1), std::vector<OcrLine>(2), {}},
       "invalid input: line output length mismatch: lines=2, txts=1", {}},
      {"boxes vs txts", {boxes(2), floats(2), txts(1), floats(1), std::nullopt, {}},
       "invalid input: full output length mismatch: boxes=2, txts=1", {}},
      {"empty boxes", {boxes(0), floats(0), std::nullopt, std::nullopt, std::nullopt, {}}, "", OcrOutputShape::kEmpty},
      {"lines only", {std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::vector<OcrLine>{{"a", 0.9f}}, {}}, "",
       OcrOutputShape::kRecognitionOnly},
      {"boxes only", {boxes(1), std::nullopt, std::nullopt, std::nullopt, std::nullopt, {}}, "",
       OcrOutputShape::kDetectionOnly},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto out = ocr_assemble(c.in);
    if (!c.error.empty()) {
      ASSERT_FALSE(out.has_value());
      EXPECT_EQ(out.error().display(), c.error);
      // A failed result has no value, so the shape check below must not be reached.
      continue;
    }
    ASSERT_TRUE(out.has_value());
    EXPECT_EQ(out->shape, c.shape);
  }
  // Paired lines are filled in from txts/scores and the other way round.
  auto filled = ocr_assemble({std::nullopt, std::nullopt, std::vector<std::string>{"x"}, std::vector<float>{0.7f},
                              std::nullopt, {.det_ms = 2.0f, .rec_ms = 3.0f}});
  ASSERT_TRUE(filled.has_value());
  ASSERT_EQ(filled->lines.size(), 1u);
  // No lines were passed in: this one is paired up from the text and the score at the same index.
  EXPECT_EQ(filled->lines[0], (OcrLine{"x", 0.7f}));
  // The sum of the two stage times, 2 ms and 3 ms.
  EXPECT_EQ(filled->elapsed->det_rec_ms, 5.0f);
  auto none = ocr_assemble({std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::vector<OcrLine>{{"y", 0.6f}}, {}});
  ASSERT_TRUE(none.has_value());
  // The other direction: only lines were given, and the text list is taken from them.
  EXPECT_EQ(none->txts, std::vector<std::string>{"y"});
  // With no stage times the sum is negative zero. Since -0.0f == 0.0f holds, a plain comparison
  // could not tell the two apart, so the sign bit is checked instead.
  EXPECT_TRUE(std::signbit(none->elapsed->det_rec_ms));
}

}  // namespace
}  // namespace tessmark::ocr_engine
