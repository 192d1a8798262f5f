// Validation of the OCR configuration record: the fixed messages, their order, and the
// number formats inside them.
#include <gtest/gtest.h>

#include <sched.h>

#include <cmath>
#include <limits>
#include <vector>

#include "ocr_engine/ocr_engine.h"
#include "ocr_engine/ocr_test_support.h"

namespace tessmark::ocr_engine {
namespace {

// One row of the validation table: an edit made to a configuration that is valid before it, and
// the full display text expected afterwards. Rows do not build on each other.
struct Case {
  const char* name;
  // A plain function pointer, so the lambdas in the table cannot capture anything. Each one works
  // only on the configuration it is handed.
  void (*edit)(OcrEngineConfig&);
  const char* message;  // nullptr: valid
};

// Some rows break two rules at once to pin the order of the checks. A max_side_len of 0 is also
// below the default min_side_len, yet the zero message is expected. The shape {1, 0, 320} has a
// wrong channel and a zero, and the channel is reported. NaN fails the range check of text_score
// but passes the > 0 check of width_height_ratio. The row with 2401 relies on the default
// max_side_len of 2400.
const Case kCases[] = {
    {"defaults", [](OcrEngineConfig&) {}, nullptr},
    {"scores at 0", [](OcrEngineConfig& c) { c.global.text_score = c.det.thresh = c.det.box_thresh = 0.0f; }, nullptr},
    {"scores at 1", [](OcrEngineConfig& c) { c.global.text_score = c.det.thresh = c.det.box_thresh = 1.0f; }, nullptr},
    {"min side equals max side", [](OcrEngineConfig& c) { c.global.min_side_len = c.global.max_side_len = 64; }, nullptr},
    {"pool threads unset", [](OcrEngineConfig& c) { c.det.runtime.pool_threads.reset(); c.rec.runtime.pool_threads.reset(); }, nullptr},
    {"text score above 1", [](OcrEngineConfig& c) { c.global.text_score = 1.0000001f; },
     "invalid configuration: global.text_score must be in range [0, 1], got 1.0000001"},
    {"text score NaN", [](OcrEngineConfig& c) { c.global.text_score = std::nanf(""); },
     "invalid configuration: global.text_score must be in range [0, 1], got NaN"},
    {"text score inf", [](OcrEngineConfig& c) { c.global.text_score = std::numeric_limits<float>::infinity(); },
     "invalid configuration: global.text_score must be in range [0, 1], got inf"},
    {"first fault wins", [](OcrEngineConfig& c) { c.global.min_height = 0; c.global.text_score = 2.0f; },
     "invalid configuration: global.text_score must be in range [0, 1], got 2"},
    {"min height", [](OcrEngineConfig& c) { c.global.min_height = 0; },
     "invalid configuration: global.min_height must be greater than zero"},
    {"min side", [](OcrEngineConfig& c) { c.global.min_side_len = 0; },
     "invalid configuration: global.min_side_len must be greater than zero"},
    {"max side", [](OcrEngineConfig& c) { c.global.max_side_len = 0; },
     "invalid configuration: global.max_side_len must be greater than zero"},
    {"min above max", [](OcrEngineConfig& c) { c.global.min_side_len = 2401; },
     "invalid configuration: global.min_side_len (2401) must be <= global.max_side_len (2400)"},
    {"ratio", [](OcrEngineConfig& c) { c.global.width_height_ratio = 0.0f; },
     "invalid configuration: global.width_height_ratio must be > 0"},
    {"ratio NaN passes", [](OcrEngineConfig& c) { c.global.width_height_ratio = std::nanf(""); }, nullptr},
    {"limit side", [](OcrEngineConfig& c) { c.det.limit_side_len = 0; },
     "invalid configuration: det.limit_side_len must be greater than zero"},
    {"thresh", [](OcrEngineConfig& c) { c.det.thresh = -0.5f; },
     "invalid configuration: det.thresh must be in range [0, 1], got -0.5"},
    {"box thresh", [](OcrEngineConfig& c) { c.det.box_thresh = 1.45f; },
     "invalid configuration: det.box_thresh must be in range [0, 1], got 1.45"},
    {"max candidates", [](OcrEngineConfig& c) { c.det.max_candidates = 0; },
     "invalid configuration: det.max_candidates must be greater than zero"},
    {"unclip", [](OcrEngineConfig& c) { c.det.unclip_ratio = -1.0f; },
     "invalid configuration: det.unclip_ratio must be > 0"},
    {"fine box height", [](OcrEngineConfig& c) { c.det.fine_below_box_height = -1.0f; },
     "invalid configuration: det.fine_below_box_height must be >= 0"},
    {"space probability", [](OcrEngineConfig& c) { c.rec.space_probability = 1.5f; },
     "invalid configuration: rec.space_probability must be in range [0, 1], got 1.5"},
    {"batch", [](OcrEngineConfig& c) { c.rec.rec_batch_num = 0; },
     "invalid configuration: rec.rec_batch_num must be greater than zero"},
    {"parallel runs", [](OcrEngineConfig& c) { c.rec.rec_parallel_runs = 0; },
     "invalid configuration: rec.rec_parallel_runs must be greater than zero"},
    {"zero height", [](OcrEngineConfig& c) { c.rec.rec_img_shape = {3, 0, 320}; },
     "invalid configuration: rec.rec_img_shape must not contain zero values, got [3, 0, 320]"},
    {"channel before zero", [](OcrEngineConfig& c) { c.rec.rec_img_shape = {1, 0, 320}; },
     "invalid configuration: rec.rec_img_shape must start with channel=3, got [1, 0, 320]"},
    {"det intra threads", [](OcrEngineConfig& c) { c.det.runtime.intra_threads = 0; },
     "invalid configuration: det.runtime.intra_threads must be greater than zero when set"},
    {"rec pool threads", [](OcrEngineConfig& c) { c.rec.runtime.pool_threads = 0; },
     "invalid configuration: rec.runtime.pool_threads must be greater than zero when set"},
    {"det before rec", [](OcrEngineConfig& c) { c.rec.runtime.intra_threads = 0; c.det.runtime.inter_threads = 0; },
     "invalid configuration: det.runtime.inter_threads must be greater than zero when set"},
};

// Every row starts from a fresh configuration, so a fault set by one row cannot reach the next.
// SCOPED_TRACE adds the row's name to a failure inside the loop.
TEST(OcrValidateConfig, ReportsTheFirstFaultWithItsMessage) {
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    OcrEngineConfig config;
    // Both runtimes are filled in before the edit runs, so a row can reset or zero one count and
    // leave the rest valid.
    config.det.runtime = {6, 1, 4, true};
    config.rec.runtime = {6, 1, 4, true};
    c.edit(config);
    // The copy is taken after the edit, so a difference found below could only come from the
    // validation itself.
    const OcrEngineConfig before = config;
    auto r = ocr_validate_config(config);
    if (!c.message) {
      // The streamed r.error() is evaluated only when the expectation fails, which is when there
      // is an error to read.
      EXPECT_TRUE(r.has_value()) << r.error().display();
    } else {
      // An ASSERT rather than an EXPECT, because the next two lines read error(), which needs a
      // failed result. It ends the whole test, not just this row.
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().kind, OcrErrorKind::kInvalidConfig);
      EXPECT_EQ(r.error().display(), c.message);
    }
    EXPECT_EQ(config.global.min_height, before.global.min_height);
  }
}

// Thread counts follow the processors the calling thread may run on (taskset, a CI
// container), not the machine's: on two cores six runtime threads only wait for each other.
TEST(OcrThreadBound, FollowsTheAffinityMask) {
  // The mask the test started with, kept to work out the usable processors and to put back after
  // each row. The 0 passed to the sched calls means the calling thread.
  cpu_set_t original;
  ASSERT_EQ(sched_getaffinity(0, sizeof(original), &original), 0);
  std::vector<int> allowed;
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
    // The ids are collected rather than just counted, since the allowed processors need not start
    // at 0 or be consecutive.
    if (CPU_ISSET(cpu, &original)) allowed.push_back(cpu);
  }
  ASSERT_EQ(ocr_usable_processors(), allowed.size());
  struct Row {
    std::size_t cpus, configured, bounded;
  };
  // The bound is the smaller of the two numbers, but at least 1. Two processors with 6 configured
  // give 2, with 1 configured give 1, and with 0 configured still give 1.
  const Row rows[] = {{1, 6, 1}, {1, 1, 1}, {2, 6, 2}, {2, 4, 2}, {2, 1, 1}, {2, 0, 1}};
  for (const Row& row : rows) {
    // A mask cannot be narrowed to more processors than the process was given, so on a single core
    // only the first two rows run.
    if (row.cpus > allowed.size()) continue;
    cpu_set_t set;
    CPU_ZERO(&set);
    // Takes the first row.cpus entries of the allowed ids. With ids 4 and 5 allowed, a row for one
    // processor sets only 4.
    for (std::size_t i = 0; i < row.cpus; ++i) CPU_SET(allowed[i], &set);
    ASSERT_EQ(sched_setaffinity(0, sizeof(set), &set), 0);
    // These two checks are EXPECTs so that a mismatch still reaches the restore below. Returning
    // here would leave the thread on the narrowed mask for the tests that follow.
    EXPECT_EQ(ocr_usable_processors(), row.cpus);
    EXPECT_EQ(ocr_bounded_threads(row.configured), row.bounded) << row.cpus << " cpus, " << row.configured << " configured";
    ASSERT_EQ(sched_setaffinity(0, sizeof(original), &original), 0);
  }
  // Checked again under the restored mask: 4 allowed processors give 4, while 16 leave the
  // configured 6 as it is.
  EXPECT_EQ(ocr_bounded_threads(6), std::min<std::size_t>(6, allowed.size()));
}

// Four kinds put a fixed prefix before the detail. kIo and kRuntime show the detail alone.
TEST(OcrErrorDisplay, PrefixesEachCase) {
  // The extra parentheses keep the comma inside the braces from being read as a separator between
  // the macro's arguments.
  EXPECT_EQ((OcrError{OcrErrorKind::kFileNotFound, "/a/b.onnx"}).display(), "file not found: /a/b.onnx");
  EXPECT_EQ((OcrError{OcrErrorKind::kInvalidImage, "x"}).display(), "invalid image: x");
  EXPECT_EQ((OcrError{OcrErrorKind::kInvalidInput, "x"}).display(), "invalid input: x");
  EXPECT_EQ((OcrError{OcrErrorKind::kDecode, "x"}).display(), "decoding failed: x");
  EXPECT_EQ((OcrError{OcrErrorKind::kIo, "Permission denied"}).display(), "Permission denied");
  // The third value, 6, is carried by the error but does not appear in its text.
  EXPECT_EQ((OcrError{OcrErrorKind::kRuntime, "boom", 6}).display(), "boom");
}

// The fewest digits that still read back as the same float, written out in full however large or
// small the value is. The validation messages above depend on this form.
TEST(FormatF32, ShortestFormWithoutExponent) {
  EXPECT_EQ(format_f32(0.0f), "0");
  EXPECT_EQ(format_f32(1.0f), "1");
  EXPECT_EQ(format_f32(0.45f), "0.45");
  // The sign of negative zero is kept, although -0.0f compares equal to 0.0f.
  EXPECT_EQ(format_f32(-0.0f), "-0");
  // This literal becomes the next float above 1, so fewer digits would print it as 1 and hide why
  // the range check failed.
  EXPECT_EQ(format_f32(1.0000001f), "1.0000001");
  EXPECT_EQ(format_f32(123.5f), "123.5");
  EXPECT_EQ(format_f32(1e-7f), "0.0000001");
  // The stored float is really 100000002004087734272. The zeros show that the digits after the
  // shortest form are filled in, not taken from the exact value.
  EXPECT_EQ(format_f32(1e20f), "100000000000000000000");
  EXPECT_EQ(format_f32(-std::numeric_limits<float>::infinity()), "-inf");
}

}  // namespace
}  // namespace tessmark::ocr_engine

namespace tessmark::ocr_engine {
namespace {

TEST(OcrModelDescription, LaysItsValuesOverTheProgramsAndNamesTheModel) {
  OcrEngineConfig base;
  // These base values differ from the ones in the text below, so a value that was not laid over
  // would show up as 960 or 1.4.
  base.det.limit_side_len = 960;
  base.det.unclip_ratio = 1.4f;
  auto d = ocr_parse_model_description(
      R"({"name": "Stand-in", "image": {"max_side_len": 4096},
          "detection": {"limit_side_len": 1920, "unclip_ratio": 1.8,
                                            "fine_limit_side_len": 2400, "fine_below_box_height": 19,
                                            "fine_above_side_len": 1280},
          "recognition": {"space_probability": 0.01}})",
      base);
  ASSERT_TRUE(d.has_value()) << d.error().display();
  EXPECT_EQ(d->name, "Stand-in");
  EXPECT_EQ(d->config.global.max_side_len, 4096u);
  // The description has no key for this value, as the image.min_side_len row below shows, so it
  // has to come from the base.
  EXPECT_EQ(d->config.global.min_side_len, base.global.min_side_len);
  EXPECT_EQ(d->config.det.limit_side_len, 1920u);
  EXPECT_EQ(d->config.det.unclip_ratio, 1.8f);
  EXPECT_EQ(d->config.det.fine_limit_side_len, 2400u);
  EXPECT_EQ(d->config.det.fine_below_box_height, 19.0f);
  EXPECT_EQ(d->config.det.fine_above_side_len, 1280u);
  EXPECT_EQ(d->config.det.limit_type, base.det.limit_type);  // not given: unchanged
  EXPECT_EQ(d->config.rec.space_probability, 0.01f);
  EXPECT_EQ(d->run.unclip_ratio, 1.8f);  // a run passes the same values
  // box_thresh is not in the text, so the run options take it from the base, just as they take
  // unclip_ratio from the description.
  EXPECT_EQ(d->run.box_thresh, base.det.box_thresh);

  // Broken JSON and a valid value that is not an object share one message. A missing name and an
  // empty one do not. Keys inside a section are reported with the section in front, as in
  // detection.unclip. A negative or fractional side length counts as a wrong type, not as a value
  // out of range.
  const std::pair<const char*, const char*> faults[] = {
      {"[]", "invalid configuration: model description: not a JSON object"},
      {"{", "invalid configuration: model description: not a JSON object"},
      {R"({"detection": {}})", "invalid configuration: model description: \"name\" is missing"},
      {R"({"name": ""})", "invalid configuration: model description: \"name\" must be a non-empty text"},
      {R"({"name": "m", "detect": {}})", "invalid configuration: model description: unknown key \"detect\""},
      {R"({"name": "m", "detection": {"unclip": 2}})",
       "invalid configuration: model description: unknown key \"detection.unclip\""},
      {R"({"name": "m", "detection": {"limit_side_len": -5}})",
       "invalid configuration: model description: \"detection.limit_side_len\" has the wrong type"},
      {R"({"name": "m", "image": {"max_side_len": 0.5}})",
       "invalid configuration: model description: \"image.max_side_len\" has the wrong type"},
      {R"({"name": "m", "image": {"min_side_len": 8}})",
       "invalid configuration: model description: unknown key \"image.min_side_len\""},
      {R"({"name": "m", "recognition": {"space_probability": "high"}})",
       "invalid configuration: model description: \"recognition.space_probability\" has the wrong type"},
  };
  for (const auto& [text, message] : faults) {
    auto r = ocr_parse_model_description(text, base);
    // Stops at the first text that is wrongly accepted, since error() could not be read then. The
    // streamed text tells which row it was.
    ASSERT_FALSE(r.has_value()) << text;
    EXPECT_EQ(r.error().display(), message) << text;
  }
}

// The description shipped with the stand-in models parses and passes validation.
TEST(OcrModelDescription, ShippedDescriptionIsValid) {
  const auto path = testing::source_dir() / "ocr_engine/models/ppocrv4-stand-in.json";
  auto d = ocr_read_model_description(path, OcrEngineConfig{});
  ASSERT_TRUE(d.has_value()) << d.error().display();
  EXPECT_EQ(d->name, "PP-OCRv4 (stand-in)");
  // The merged configuration is validated as a whole, with the defaults standing in for whatever
  // the description leaves out.
  EXPECT_TRUE(ocr_validate_config(d->config).has_value());
  EXPECT_EQ(ocr_read_model_description("/nonexistent/model.json", {}).error().kind, OcrErrorKind::kFileNotFound);
}

}  // namespace
}  // namespace tessmark::ocr_engine
