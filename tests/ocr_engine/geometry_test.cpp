// Detection geometry: binarisation, border following, box scoring and unclip, the
// minimum-area rectangle, corner order and reading order, on their edge cases.
#include <gtest/gtest.h>

#include <cmath>

#include "ocr_engine/det/box_geometry.h"
#include "ocr_engine/det/postprocess.h"

namespace tessmark::ocr_engine {
namespace {

// A byte grid drawn from strings: '#' set, anything else clear.
struct Grid {
  // Taken from the rows in grid(), where w keeps the length of the last one.
  std::size_t w = 0, h = 0;
  // Row by row, w * h bytes, each 255 or 0.
  std::vector<std::uint8_t> bytes;
};

// All rows must have the same length: w is overwritten by each row, and a ragged grid would no
// longer match its byte count.
Grid grid(std::initializer_list<const char*> rows) {
  Grid g;
  for (const char* r : rows) {
    const std::string row(r);
    g.w = row.size();
    for (char c : row) g.bytes.push_back(c == '#' ? 255 : 0);
    ++g.h;
  }
  return g;
}

// Builds a contour from (x, y) pairs, column first, whereas the functions under test take height
// before width.
OcrContour pts(std::initializer_list<std::pair<int, int>> p) {
  OcrContour c;
  for (auto [x, y] : p) c.push_back({x, y});
  return c;
}

TEST(OcrFindContours, FollowsBordersInDiscoveryOrder) {
  struct Case {
    const char* name;
    Grid g;
    std::vector<OcrContour> expected;
  };
  // Points and contours are compared in order. An outer border starts at its top-left pixel and
  // goes down first, keeping just the corners. The hole's border runs over the set pixels around
  // the clear cell (2, 1), not over that cell, and follows the outer border because the scan meets
  // it later. The diagonal is walked out and back, which leaves its two ends.
  const Case cases[] = {
      {"single pixel", grid({"....", ".#..", "...."}), {pts({{1, 1}})}},
      {"filled rectangle", grid({"......", ".####.", ".####.", ".####.", "......"}),
       {pts({{1, 1}, {1, 3}, {4, 3}, {4, 1}})}},
      {"rectangle with a hole", grid({"#####", "##.##", "#####"}),
       {pts({{0, 0}, {0, 2}, {4, 2}, {4, 0}}), pts({{1, 1}, {2, 0}, {3, 1}, {2, 2}})}},
      {"two blobs on the same rows", grid({"##..##", "##..##"}),
       {pts({{0, 0}, {0, 1}, {1, 1}, {1, 0}}), pts({{4, 0}, {4, 1}, {5, 1}, {5, 0}})}},
      {"diagonal line", grid({"......", ".#....", "..#...", "...#..", "....#."}), {pts({{1, 1}, {4, 4}})}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto found = ocr_find_contours(c.g.bytes, c.g.h, c.g.w);
    // A wrong count stops the test here, which keeps the indexing below within expected.
    ASSERT_EQ(found.size(), c.expected.size());
    for (std::size_t i = 0; i < found.size(); ++i) EXPECT_EQ(found[i], c.expected[i]) << "contour " << i;
  }
}

TEST(OcrDilate2x2, GrowsRightAndDownAndJoinsNearBlobs) {
  // Column 4 is the one clear column between the blobs. Growing one cell to the right fills it and
  // adds column 7, and growing one cell down turns rows 2 and 3 into rows 2 to 4, hence the single
  // rectangle from (2, 2) to (7, 4).
  const Grid g = grid({"........", "........", "..##.##.", "..##.##.", "........", "........"});
  EXPECT_EQ(ocr_find_contours(g.bytes, g.h, g.w).size(), 2u);
  const auto dilated = ocr_dilate_2x2(g.bytes, g.h, g.w);
  const auto joined = ocr_find_contours(dilated, g.h, g.w);
  ASSERT_EQ(joined.size(), 1u);
  EXPECT_EQ(joined[0], pts({{2, 2}, {2, 4}, {7, 4}, {7, 2}}));
}

TEST(OcrBinarize, StrictThresholdSameBytesOnEveryPath) {
  // The lengths sit just below, at and far above 8192, and the same rule must hold for each.
  for (std::size_t n : {8191u, 8192u, 100000u}) {
    SCOPED_TRACE(n);
    std::vector<float> values(n);
    // The values cycle through 0, 1/6 and so on up to 1. Each i with i % 7 == 3 gives 3/6, exactly
    // the threshold, and must come out as 0.
    for (std::size_t i = 0; i < n; ++i) values[i] = static_cast<float>(i % 7) / 6.0f;
    // A NaN compares false with any number, so it must be written as 0.
    values[3] = std::nanf("");
    const ProbMap map{values.data(), 1, n, static_cast<std::int64_t>(n), 1};
    std::vector<std::uint8_t> out;
    ocr_binarize(map, 0.5f, out);
    // ASSERT stops at the first wrong cell instead of reporting up to 100000 of them.
    for (std::size_t i = 0; i < n; ++i) ASSERT_EQ(out[i], values[i] > 0.5f ? 255 : 0) << i;
  }
  // Every value equal to the threshold: nothing is set.
  std::vector<float> flat(64, 0.3f);
  std::vector<std::uint8_t> out;
  ocr_binarize({flat.data(), 8, 8, 8, 1}, 0.3f, out);
  EXPECT_EQ(std::count(out.begin(), out.end(), 255), 0);
}

TEST(OcrFillPolygonMask, EvenOddOnIntegerRows) {
  // Filling with 9 first shows that the function also writes the cells outside the polygon, as 0.
  std::vector<std::uint8_t> mask(25, 9);
  // At y = 1 the edges cross at 0.5 and 3.5, so columns 1 to 3 are set; at y = 3 they cross at 1.5
  // and 2.5, leaving column 2. The row of the apex, y = 4, stays empty because an edge does not
  // include its lower end.
  const OcrPoint tri[] = {{0, 0}, {4, 0}, {2, 4}};
  ocr_fill_polygon_mask(mask, 5, 5, tri);
  const std::vector<std::uint8_t> expected{1, 1, 1, 1, 1, 0, 1, 1, 1, 0, 0, 1, 1, 1, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0};
  EXPECT_EQ(mask, expected);
  // The box (10, 20)-(30, 30) shifted to its window covers both end columns, not the last row.
  std::vector<std::uint8_t> window(21 * 11);
  const OcrPoint box[] = {{0, 0}, {20, 0}, {20, 10}, {0, 10}};
  ocr_fill_polygon_mask(window, 21, 11, box);
  // 21 columns by 10 rows, with row 10 left out, make 210 cells.
  EXPECT_EQ(std::count(window.begin(), window.end(), 1), 210);
  // Bad sizes leave the mask unchanged.
  std::vector<std::uint8_t> untouched(6, 7);
  // Six bytes cannot be a 2 x 2 mask, so the 7s must survive.
  ocr_fill_polygon_mask(untouched, 2, 2, tri);
  EXPECT_EQ(untouched, std::vector<std::uint8_t>(6, 7));
}

TEST(OcrScaleBox, RoundsHalfToEvenAndClampsToTheWorkingImage) {
  // x doubles from 960 to 1920: 100.25 becomes 200.5 and rounds to 200, while 100.75 becomes 201.5
  // and rounds to 202. The corner (960, 544) lands on (1920, 1080) and stays there, so the clamp
  // includes the full width and height. -3 is raised to 0, and 600, about 1191 after scaling, is
  // lowered to 1080.
  const OcrBox box{{{100.25f, 0}, {100.75f, 0}, {960, 544}, {-3, 600}}};
  const OcrBox s = ocr_scale_box(box, 960, 544, 1920, 1080);
  EXPECT_EQ(s[0].x, 200.0f);
  EXPECT_EQ(s[1].x, 202.0f);
  EXPECT_EQ(s[2].x, 1920.0f);
  EXPECT_EQ(s[2].y, 1080.0f);
  EXPECT_EQ(s[3].x, 0.0f);
  EXPECT_EQ(s[3].y, 1080.0f);
}

// A map of side x side cells with value v inside [x0, x1] x [y0, y1], 0 elsewhere.
std::vector<float> block_map(std::size_t side, int x0, int y0, int x1, int y1, float v) {
  // Both ends of each range are included, and the block must lie inside the map, as nothing here
  // checks it.
  std::vector<float> m(side * side, 0.0f);
  for (int y = y0; y <= y1; ++y) {
    for (int x = x0; x <= x1; ++x) m[static_cast<std::size_t>(y) * side + static_cast<std::size_t>(x)] = v;
  }
  return m;
}

TEST(OcrBoxFromContour, ScoresRejectsAndUnclips) {
  DetectorSettings s;
  // One scratch object serves all the calls, so no result may depend on what an earlier call left
  // in it.
  CandidateScratch scratch;
  const std::size_t side = 64;
  auto run = [&](const OcrContour& c, const std::vector<float>& m, const DetectorSettings& settings) {
    return ocr_box_from_contour(c, {m.data(), side, side, static_cast<std::int64_t>(side), 1}, settings, side, side,
                                scratch);
  };
  const auto ones = block_map(side, 10, 20, 30, 30, 1.0f);
  const OcrContour box = pts({{10, 20}, {10, 30}, {30, 30}, {30, 20}});

  // Unclip by 1.4 * 200 / 60 = 4.67 pixels on every side: about 29.3 x 19.3 around (20, 25).
  auto grown = run(box, ones, s);
  ASSERT_TRUE(grown.has_value());
  EXPECT_FLOAT_EQ(grown->score, 1.0f);
  // The corners run top-left, top-right, bottom-right, bottom-left, so corners 0 and 1 give the
  // width and corners 0 and 3 the height.
  const float w = grown->box[1].x - grown->box[0].x, h = grown->box[3].y - grown->box[0].y;
  EXPECT_NEAR(w, 29.3f, 1.0f);
  EXPECT_NEAR(h, 19.3f, 1.0f);
  EXPECT_NEAR((grown->box[0].x + grown->box[1].x) / 2, 20.0f, 0.6f);
  EXPECT_NEAR((grown->box[0].y + grown->box[3].y) / 2, 25.0f, 0.6f);

  // Short side 3 is scored; 2 is rejected before scoring.
  EXPECT_TRUE(run(pts({{10, 20}, {10, 23}, {40, 23}, {40, 20}}), ones, s).has_value());
  // The sides are 30 and 22 - 20 = 2. The strip accepted above lies over the same columns of the
  // same map, so the height makes the difference.
  EXPECT_FALSE(run(pts({{10, 20}, {10, 22}, {40, 22}, {40, 20}}), ones, s).has_value());
  EXPECT_FALSE(run(pts({{10, 20}, {30, 30}}), ones, s).has_value());  // fewer than 3 points

  // A score equal to box_thresh passes; just below it does not.
  const auto at = block_map(side, 10, 20, 30, 30, 0.45f);
  EXPECT_TRUE(run(box, at, s).has_value());
  // This is about three float steps under 0.45f, so the score can carry hardly any rounding error
  // if both checks are to hold.
  const auto below = block_map(side, 10, 20, 30, 30, 0.4499999f);
  EXPECT_FALSE(run(box, below, s).has_value());

  // The polygon score reads the contour's own window, one cell wider; mixed case selects it.
  EXPECT_TRUE(ocr_is_slow_score_mode("SlOw"));
  // Case is ignored but spaces are not trimmed, so the trailing blank makes this a different mode.
  EXPECT_FALSE(ocr_is_slow_score_mode("slow "));
  EXPECT_FALSE(ocr_is_slow_score_mode("fast"));
  DetectorSettings slow = s;
  slow.score_mode = "SLOW";
  auto polygon = run(box, ones, slow);
  ASSERT_TRUE(polygon.has_value());
  EXPECT_FLOAT_EQ(polygon->score, 1.0f);
}

TEST(OcrDbPostprocess, LimitsCandidatesAndKeepsOrderInParallel) {
  const std::size_t w = 200, h = 120;
  // Blobs are 24 x 8 cells, six to a row, with 8 clear columns and 12 clear rows between them so
  // that they stay separate contours. The map has room for 36; a larger count would write past its
  // end.
  auto blobs_map = [&](int count) {
    std::vector<float> m(w * h, 0.0f);
    for (int i = 0; i < count; ++i) {
      const int x0 = 4 + (i % 6) * 32, y0 = 6 + (i / 6) * 20;
      for (int y = y0; y < y0 + 8; ++y) {
        for (int x = x0; x < x0 + 24; ++x) m[static_cast<std::size_t>(y) * w + static_cast<std::size_t>(x)] = 0.9f;
      }
    }
    return m;
  };
  DetectorSettings s;
  const auto five = blobs_map(5);
  const ProbMap five_map{five.data(), h, w, static_cast<std::int64_t>(w), 1};
  EXPECT_EQ(ocr_db_postprocess(s, 1, 1, five_map, w, h, nullptr).boxes.size(), 5u);
  // The limit must leave two of the five boxes, and these still come out left to right.
  s.max_candidates = 2;
  const auto two = ocr_db_postprocess(s, 1, 1, five_map, w, h, nullptr);
  ASSERT_EQ(two.boxes.size(), 2u);
  EXPECT_LT(two.boxes[0][0].x, two.boxes[1][0].x);
  // Raised again because the same settings are used for the 11 and 12 candidates below.
  s.max_candidates = 3000;
  EXPECT_TRUE(ocr_db_postprocess(s, 0, 1, five_map, w, h, nullptr).boxes.empty());

  // 11 candidates run on the calling thread, 12 on the pool: same boxes as one by one.
  for (int count : {11, 12}) {
    SCOPED_TRACE(count);
    const auto m = blobs_map(count);
    const ProbMap map{m.data(), h, w, static_cast<std::int64_t>(w), 1};
    // The negative start value shows that the call really wrote a time.
    float elapsed = -1.0f;
    const auto got = ocr_db_postprocess(s, 1, 1, map, w, h, &elapsed);
    EXPECT_GE(elapsed, 0.0f);
    // The expected result is built by running the steps in sequence on this thread: binarise, find
    // contours, turn each into a box, finish, then order. Contours that give no box are skipped,
    // and each score is added together with its box so that the two lists stay parallel.
    std::vector<std::uint8_t> binary;
    ocr_binarize(map, s.thresh, binary);
    ScoredBoxes one_by_one;
    CandidateScratch scratch;
    for (const auto& c : ocr_find_contours(binary, h, w)) {
      if (auto b = ocr_box_from_contour(c, map, s, w, h, scratch)) {
        one_by_one.boxes.push_back(b->box);
        one_by_one.scores.push_back(b->score);
      }
    }
    one_by_one = ocr_order_boxes(ocr_finish_boxes(one_by_one, w, h));
    ASSERT_EQ(got.boxes.size(), static_cast<std::size_t>(count));
    // Boxes and scores are compared exactly, without a tolerance, so running on the pool may
    // change neither the values nor their order.
    EXPECT_EQ(got.boxes, one_by_one.boxes);
    EXPECT_EQ(got.scores, one_by_one.scores);
  }
}

// The floating-point counterpart of pts, for the functions that take plain points.
std::vector<OcrPoint> fpts(std::initializer_list<std::pair<float, float>> p) {
  std::vector<OcrPoint> out;
  for (auto [x, y] : p) out.push_back({x, y});
  return out;
}

TEST(OcrMinAreaRect, FitsAndOrdersCorners) {
  const auto upright = fpts({{3, 2}, {3, 5}, {7, 5}, {7, 2}});
  const auto rect = ocr_min_area_rotated_rect(upright);
  ASSERT_TRUE(rect.has_value());
  EXPECT_FLOAT_EQ(rect->center.x, 5.0f);
  EXPECT_FLOAT_EQ(rect->center.y, 3.5f);
  // The rectangle is 7 - 3 = 4 wide and 5 - 2 = 3 high. At an angle of -90 degrees s0 is the
  // vertical side and s1 the horizontal one, so the two must not be read as width and height.
  EXPECT_FLOAT_EQ(rect->s0, 3.0f);
  EXPECT_FLOAT_EQ(rect->s1, 4.0f);
  EXPECT_FLOAT_EQ(rect->angle, -90.0f);
  const auto box = ocr_min_area_rect(upright);
  ASSERT_TRUE(box.has_value());
  // The input goes down from its first corner, but the result must go right first: top-left,
  // top-right, bottom-right, bottom-left.
  const OcrBox expected{{{3, 2}, {7, 2}, {7, 5}, {3, 5}}};
  for (int i = 0; i < 4; ++i) {
    EXPECT_NEAR(box->corners[i].x, expected[i].x, 1e-5);
    EXPECT_NEAR(box->corners[i].y, expected[i].y, 1e-5);
  }
  EXPECT_FLOAT_EQ(box->short_side, 3.0f);

  // A true rectangle, since (10, 5) and (-2, 4) are perpendicular: -20 + 20 = 0. Its short side is
  // the square root of 4 + 16. The first corner is (0, 0), the topmost, and not (-2, 4), which
  // lies further left.
  const auto tilted = ocr_min_area_rect(fpts({{0, 0}, {10, 5}, {8, 9}, {-2, 4}}));
  ASSERT_TRUE(tilted.has_value());
  const OcrBox t{{{0, 0}, {10, 5}, {8, 9}, {-2, 4}}};
  for (int i = 0; i < 4; ++i) {
    EXPECT_NEAR(tilted->corners[i].x, t[i].x, 1e-4);
    EXPECT_NEAR(tilted->corners[i].y, t[i].y, 1e-4);
  }
  EXPECT_NEAR(tilted->short_side, std::sqrt(20.0f), 1e-4);

  // Points on one line still give a rectangle, with a short side of 0; the hull keeps the two ends
  // and drops (2, 2).
  const auto collinear = fpts({{1, 1}, {2, 2}, {4, 4}});
  EXPECT_EQ(ocr_convex_hull(collinear).size(), 2u);
  ASSERT_TRUE(ocr_min_area_rect(collinear).has_value());
  EXPECT_EQ(ocr_min_area_rect(collinear)->short_side, 0.0f);

  const auto same = fpts({{2, 2}, {2, 2}, {2, 2}});
  EXPECT_EQ(ocr_convex_hull(same).size(), 1u);
  EXPECT_EQ(ocr_min_area_rect(same)->short_side, 0.0f);
  // Two points give no value although three equal ones do, so it is the number of points passed in
  // that counts, not how many differ.
  EXPECT_FALSE(ocr_min_area_rect(fpts({{0, 0}, {1, 1}})).has_value());

  // Interior points never reach the hull.
  EXPECT_EQ(ocr_convex_hull(fpts({{0, 0}, {4, 0}, {2, 1}, {4, 4}, {0, 4}, {2, 2}})).size(), 4u);
}

OcrBox axis_box(float x, float y, float w = 40, float h = 20) { return {{{x, y}, {x + w, y}, {x + w, y + h}, {x, y + h}}}; }

TEST(OcrOrderBoxes, ReadsLinesTopToBottomAndLeftToRight) {
  struct Case {
    const char* name;
    std::vector<std::pair<float, float>> tops;  // (x, y) of each box's top-left corner
    std::vector<std::size_t> order;             // input indices in reading order
  };
  // The last two cases mark the limit of a line. Tops at 100 and 110 are 10 apart, so the upper
  // box comes first although it lies further right; tops at 100 and 109 share a line, and the box
  // at x = 50 comes first.
  const Case cases[] = {
      {"one line by small steps", {{300, 112}, {200, 105}, {100, 100}}, {2, 1, 0}},
      {"steps measured from the previous box", {{400, 127}, {300, 118}, {200, 109}, {100, 100}}, {3, 2, 1, 0}},
      {"a step of exactly 10 starts a line", {{300, 100}, {50, 110}}, {0, 1}},
      {"left first within a line", {{300, 100}, {50, 109}}, {1, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScoredBoxes in;
    for (std::size_t i = 0; i < c.tops.size(); ++i) {
      in.boxes.push_back(axis_box(c.tops[i].first, c.tops[i].second));
      // The score carries the box's input index, so the order can be read back from the output,
      // which also shows that scores move with their boxes. Such small whole numbers are exact in
      // a float.
      in.scores.push_back(static_cast<float>(i));
    }
    const ScoredBoxes out = ocr_order_boxes(in);
    std::vector<std::size_t> got;
    for (float s : out.scores) got.push_back(static_cast<std::size_t>(s));
    EXPECT_EQ(got, c.order);
  }
}

TEST(OcrFinishBoxes, OrdersCornersClampsAndDropsSlivers) {
  ScoredBoxes in;
  // Coordinates are cut down to whole pixels, not rounded: 50.7 becomes 50 and 30.9 becomes 30.
  in.boxes.push_back({{{50.7f, 30.2f}, {10.2f, 30.9f}, {10.5f, 10.1f}, {50.1f, 10.8f}}});  // any corner order
  in.boxes.push_back({{{-5, -5}, {3.9f, -5}, {3.9f, 3.9f}, {-5, 3.9f}}});  // 4 x 4 after clamp... floor
  in.boxes.push_back({{{90, 40}, {94, 40}, {94, 48}, {90, 48}}});  // 4 wide: kept
  in.boxes.push_back({{{70, 40}, {73, 40}, {73, 48}, {70, 48}}});  // 3 wide: dropped
  in.boxes.push_back({{{98, 10}, {150, 10}, {150, 20}, {98, 20}}});  // clamped to 99: 1 wide, dropped
  in.scores = {0.1f, 0.2f, 0.3f, 0.4f, 0.5f};
  const ScoredBoxes out = ocr_finish_boxes(in, 100, 50);
  // A side must be longer than 3 pixels to be kept, and the score of a dropped box goes with it.
  ASSERT_EQ(out.scores, (std::vector<float>{0.1f, 0.3f}));
  const OcrBox expected{{{10, 10}, {50, 10}, {50, 30}, {10, 30}}};
  EXPECT_EQ(out.boxes[0], expected);
  // The second box floors to 0..3: 3 pixels, dropped; the 4-wide third is kept.
  EXPECT_EQ(out.boxes[1][0].x, 90.0f);
  EXPECT_EQ(out.boxes[1][2].y, 48.0f);
}

}  // namespace
}  // namespace tessmark::ocr_engine
