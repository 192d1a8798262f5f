// The frame stitcher on frames cut from a known tall page: the stitched image must equal
// the page (with its sticky bands once) row for row.
#include <gtest/gtest.h>

#include <string>

#include "scroll_capture/synthetic_page.h"

namespace tessmark::scroll_capture {
namespace {

using testing::Rgba;
using testing::Viewport;

constexpr std::uint32_t kWidth = 480;
constexpr std::uint32_t kFrameHeight = 360;

// Positions visited from the top to the end of the page with these steps (repeated).
std::vector<std::uint32_t> walk(const Viewport& v, std::vector<std::int32_t> steps) {
  std::vector<std::uint32_t> out{0};
  // Ends on reaching the last position, so the steps must add up to a move down over one round;
  // otherwise this would not finish. Steps {100, 0, -40, 140} visit 0, 100, 100, 60, 200.
  for (std::size_t i = 0; out.back() < v.last_position(); ++i) {
    // Signed 64-bit, because a step back from a small unsigned position would wrap to a huge one
    // before the clamp could catch it.
    const std::int64_t next = std::int64_t(out.back()) + steps[i % steps.size()];
    out.push_back(std::uint32_t(std::clamp<std::int64_t>(next, 0, v.last_position())));
  }
  return out;
}

// Two outcomes are stored per position, so those of position i are at 2i and 2i + 1.
struct Fed {
  std::vector<StitchOutcome> outcomes;
  platform::Image image;
};

// Each position is shown twice, as a page that has settled after a scroll step would be.
Fed feed(const Viewport& v, const std::vector<std::uint32_t>& positions, bool caret) {
  ScrollStitcher st = stitcher_new(default_stitch_settings(kWidth, kFrameHeight));
  Fed fed;
  bool blink = false;
  for (std::uint32_t y : positions) {
    for (int copy = 0; copy < 2; ++copy) {
      // Flipped before every frame and each position has two, so with the caret on, the first copy
      // shows it and the second does not. The stitcher has to accept the pair as the same position
      // all the same.
      blink = !blink;
      fed.outcomes.push_back(stitcher_ingest_frame(st, v.frame(y, caret && blink, 300, 200)));
    }
  }
  fed.image = stitcher_compose(st);
  // The running height the stitcher reports must agree with the image it finally builds.
  EXPECT_EQ(fed.image.height, st.canvas_height);
  return fed;
}

// Rows that differ from the expected image; the caret's box is not compared.
std::vector<std::uint32_t> differing_rows(const platform::Image& got, const Rgba& want, bool skip_caret,
                                          std::uint32_t header_rows) {
  std::vector<std::uint32_t> rows;
  // Stops at the shorter image so as not to read past either buffer; a difference in height is
  // left to the caller's own check.
  for (std::uint32_t y = 0; y < std::min(got.height, want.height); ++y) {
    for (std::uint32_t x = 0; x < got.width; ++x) {
      // The box is 2 pixels wide and 18 rows high, at the 300 and 200 that feed() passes to the
      // viewport, moved down by the sticky header.
      const bool in_caret = skip_caret && y >= header_rows + 300 && y < header_rows + 318 && x >= 200 && x < 202;
      // One index serves both buffers, which holds only if the widths are equal; the caller
      // asserts that first.
      const std::size_t i = (std::size_t(y) * got.width + x) * 4;
      // Three bytes are compared, so colour counts and alpha does not.
      if (!in_caret && std::memcmp(&got.rgba[i], &want.px[i], 3) != 0) {
        rows.push_back(y);
        // One differing pixel is enough: each row is listed once.
        break;
      }
    }
  }
  return rows;
}

struct Case {
  std::string name;
  std::vector<std::int32_t> steps;
  bool bands = false;
  bool caret = false;
};

TEST(Stitcher, StitchedPageEqualsThePage) {
  const Rgba page = testing::make_page(kWidth, 2600, 7);
  const Rgba header = testing::make_band(kWidth, 44, 90);
  const Rgba footer = testing::make_band(kWidth, 30, 160);
  const Case cases[] = {
      {"whole steps", {120}},
      {"uneven steps", {37, 113, 91, 150, 7, 64, 129, 3, 180, 11}},
      {"sticky header and footer", {37, 113, 91, 150, 64, 129, 19}, true},
      {"still frames and moves back", {100, 0, -40, 140, 0, -7, 60}, false},
      {"bands, still frames and moves back", {100, 0, -40, 140, -7, 60}, true},
      {"blinking caret", {90, 47, 133}, false, true},
      {"blinking caret under sticky bands", {90, 47, 133}, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Viewport v{&page, c.bands ? &header : nullptr, c.bands ? &footer : nullptr, kFrameHeight};
    const auto positions = walk(v, c.steps);
    const Fed fed = feed(v, positions, c.caret);
    // The page as far as the last position, with each sticky band appearing once and not once per
    // frame.
    const Rgba want = v.expected(v.last_position());
    ASSERT_EQ(fed.image.width, want.width);
    EXPECT_EQ(fed.image.height, want.height);
    const auto rows = differing_rows(fed.image, want, c.caret, v.header_rows());
    // rows.front() is evaluated only when the check fails, and then the list is not empty.
    EXPECT_TRUE(rows.empty()) << rows.size() << " rows differ, first " << rows.front();
    for (std::size_t i = 1; i < positions.size(); ++i) {
      // The first copy is the one that meets the move; the second only repeats it. For positions
      // 0, 100, 100, 60, outcome 4 must be kUnchanged and outcome 6 kBackward.
      const StitchKind first_copy = fed.outcomes[2 * i].kind;
      // Left out with the caret: the frame before was a second copy without it and this one shows
      // it, so the pixels differ although the position does not.
      if (positions[i] == positions[i - 1] && !c.caret) {
        EXPECT_EQ(first_copy, StitchKind::kUnchanged) << i;
      }
      if (positions[i] < positions[i - 1]) {
        EXPECT_EQ(first_copy, StitchKind::kBackward) << i;
      }
    }
  }
}

TEST(Stitcher, OutcomesOfOneStep) {
  const Rgba page = testing::make_page(kWidth, 1200, 3);
  const Viewport v{&page, nullptr, nullptr, kFrameHeight};
  ScrollStitcher st = stitcher_new(default_stitch_settings(kWidth, kFrameHeight));
  auto o = stitcher_ingest_frame(st, v.frame(0));
  EXPECT_EQ(o.kind, StitchKind::kStarted);
  EXPECT_EQ(o.rows_added, kFrameHeight);
  // The first sight of a step waits for a confirmation; the settled copy commits it.
  o = stitcher_ingest_frame(st, v.frame(75));
  EXPECT_EQ(o.kind, StitchKind::kPending);
  EXPECT_EQ(o.shift, 75);
  EXPECT_TRUE(o.progress);
  o = stitcher_ingest_frame(st, v.frame(75));
  EXPECT_EQ(o.kind, StitchKind::kAppended);
  EXPECT_EQ(o.rows_added, 75u);
  EXPECT_EQ(o.canvas_height, kFrameHeight + 75);
  // A frame scrolled back is named and changes nothing.
  o = stitcher_ingest_frame(st, v.frame(20));
  EXPECT_EQ(o.kind, StitchKind::kBackward);
  // Measured from the last accepted frame: 20 - 75 = -55.
  EXPECT_EQ(o.shift, -55);
  EXPECT_EQ(o.canvas_height, kFrameHeight + 75);
  // A step the frame cannot overlap is refused, not guessed.
  o = stitcher_ingest_frame(st, v.frame(75 + kFrameHeight + 20));
  EXPECT_EQ(o.kind, StitchKind::kRejected);
  // Another size.
  auto small = std::make_shared<StitchFrame>(StitchFrame{kWidth, 100, std::vector<std::uint8_t>(kWidth * 400, 9), 0});
  EXPECT_EQ(stitcher_ingest_frame(st, small).kind, StitchKind::kSizeChanged);
  // The backward, rejected and wrongly sized frames have left the image at 435 rows.
  EXPECT_EQ(stitcher_compose(st).height, kFrameHeight + 75);
}

TEST(Stitcher, LimitsAndEmptyFrames) {
  StitchSettings s = default_stitch_settings(kWidth, kFrameHeight);
  s.max_canvas_height = 400;
  ScrollStitcher st = stitcher_new(s);
  // At 501 rows the very first frame already exceeds the limit of 400.
  auto tall = std::make_shared<StitchFrame>(StitchFrame{4, 501, std::vector<std::uint8_t>(4 * 501 * 4, 1), 0});
  EXPECT_EQ(stitcher_ingest_frame(st, tall).kind, StitchKind::kLimitReached);
  // The refused frame must not become the start of the image, or the real first frame below would
  // be compared with it.
  EXPECT_FALSE(st.first_frame);
  EXPECT_EQ(stitcher_ingest_frame(st, std::make_shared<StitchFrame>()).kind, StitchKind::kRejected);

  const Rgba page = testing::make_page(kWidth, 1200, 5);
  const Viewport v{&page, nullptr, nullptr, kFrameHeight};
  stitcher_ingest_frame(st, v.frame(0));
  stitcher_ingest_frame(st, v.frame(100));
  // The confirming copy would bring the canvas to 360 + 100 = 460, above 400. The step is refused
  // whole: the height stays at 360 and is not filled up to the limit.
  const auto o = stitcher_ingest_frame(st, v.frame(100));
  EXPECT_EQ(o.kind, StitchKind::kLimitReached);
  EXPECT_EQ(st.canvas_height, kFrameHeight);
}

TEST(Stitcher, PlacingAtAKnownOffset) {
  const Rgba page = testing::make_page(kWidth, 1200, 11);
  const Viewport v{&page, nullptr, nullptr, kFrameHeight};
  ScrollStitcher st = stitcher_new(default_stitch_settings(kWidth, kFrameHeight));
  stitcher_ingest_frame(st, v.frame(200));
  // The canvas holds page rows 200 to 559, so a frame 100 rows higher adds rows 100 to 199 on top.
  // The offset is given, so one call places it without a confirming copy. anchor_rows becomes 100,
  // matching the rows 460 to 559 that lie below this frame.
  auto o = stitcher_append_at_offset(st, v.frame(100), -100);
  EXPECT_EQ(o.rows_added, 100u);
  EXPECT_EQ(st.anchor_rows, 100u);
  // Back at 200 every row is already there, so nothing is added and anchor_rows returns to 0.
  o = stitcher_append_at_offset(st, v.frame(200), 100);
  EXPECT_EQ(o.rows_added, 0u);
  EXPECT_EQ(st.anchor_rows, 0u);
  const platform::Image image = stitcher_compose(st);
  ASSERT_EQ(image.height, kFrameHeight + 100);
  // The image must now start at page row 100, not at the 200 where stitching began, and match byte
  // for byte, alpha included.
  EXPECT_EQ(std::memcmp(image.rgba.data(), page.row(100), std::size_t(image.height) * kWidth * 4), 0);
}

TEST(Stitcher, LocatesAFrameAgainstWhatWasCaptured) {
  const Rgba page = testing::make_page(kWidth, 2000, 13);
  const Viewport v{&page, nullptr, nullptr, kFrameHeight};
  ScrollStitcher st = stitcher_new(default_stitch_settings(kWidth, kFrameHeight));
  // Each position is fed twice so that the step is committed; the canvas then covers page rows 0
  // to 959, with 600 as the latest frame.
  for (std::uint32_t y : {0u, 200u, 400u, 600u})
    for (int copy = 0; copy < 2; ++copy) stitcher_ingest_frame(st, v.frame(y));
  auto at = stitcher_locate_frame(st, *v.frame(600));
  // Source 1 stands for the latest frame, 0 for an earlier accepted one and 2 for no place found.
  EXPECT_EQ(at.source, 1);
  EXPECT_EQ(at.offset, 0);
  at = stitcher_locate_frame(st, *v.frame(560));
  EXPECT_EQ(at.source, 1);
  EXPECT_EQ(at.offset, -40);
  // Too far up for the latest frame: found in an earlier accepted one.
  at = stitcher_locate_frame(st, *v.frame(150));
  EXPECT_EQ(at.source, 0);
  // At 450 rows up, a 360-row frame shares nothing with the latest one. The offset is still given
  // relative to the latest frame, 150 - 600, whichever frame matched.
  EXPECT_EQ(at.offset, -450);
  // Content never captured.
  EXPECT_EQ(stitcher_locate_frame(st, *v.frame(1500)).source, 2);
}

TEST(Matching, SamplePositions) {
  struct C {
    std::uint32_t start, end;
    std::uint64_t count;
    std::vector<std::uint32_t> want;
  };
  // The end is exclusive and both ends are sampled: three from 0 to 10 give 0, 9 / 2 = 4 and 9. A
  // count of one gives the start, a count above the length gives each position once, and an empty
  // range or zero count gives nothing.
  const C cases[] = {
      {5, 5, 3, {}},        {0, 10, 0, {}},         {3, 4, 8, {3}},          {0, 10, 1, {0}},
      {0, 10, 3, {0, 4, 9}}, {0, 3, 10, {0, 1, 2}}, {10, 20, 2, {10, 19}},
  };
  for (const C& c : cases) EXPECT_EQ(sample_positions(c.start, c.end, c.count), c.want) << c.start << ".." << c.end;
}

TEST(Matching, FlatFramesAreNotMatched) {
  GrayImage flat{64, 200, std::vector<std::uint8_t>(64 * 200, 128)};
  // On a uniform image every offset fits equally well, so the score is perfect while the margin is
  // 0. A caller has to look at the margin too: found and ncc alone do not show that the position
  // is certain.
  const OverlapMatch m = search_offset(flat, flat, {}, 0, clamp_stitch_settings({}));
  EXPECT_TRUE(m.found);
  EXPECT_FLOAT_EQ(m.ncc, 1.0f);
  EXPECT_FLOAT_EQ(m.margin, 0.0f);
  // Eight rows are too few to search, and here found itself is false.
  GrayImage short_one{64, 8, std::vector<std::uint8_t>(64 * 8, 1)};
  EXPECT_FALSE(search_offset(short_one, short_one, {}, 0, clamp_stitch_settings({})).found);
}

}  // namespace
}  // namespace tessmark::scroll_capture
