// Image kernels and recognition input: bilinear resize, resize to a side limit, the
// bicubic table and sampler, rotate-crop, detection grid and letterbox, recognition
// batches and CTC decoding, on their edge cases.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <optional>

#include "ocr_engine/det/preprocess.h"
#include "ocr_engine/ocr_engine.h"
#include "ocr_engine/rec/decode.h"
#include "ocr_engine/rec/recognizer.h"
#include "ocr_engine/vision/resize.h"
#include "ocr_engine/vision/rotate_crop.h"
#include "ocr_test_support.h"

namespace tessmark::ocr_engine {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Plain re-statement of the fixed-point bilinear formula, one row at a time.
Bytes reference_bilinear(const Bytes& src, std::size_t sw, std::size_t sh, std::size_t dw, std::size_t dh) {
  Bytes out(dw * dh * 3);
  // Written as the reciprocal of a ratio because sw / dw can differ in the last bit, and the tests
  // compare byte for byte.
  const double sx_scale = 1.0 / (static_cast<double>(dw) / sw), sy_scale = 1.0 / (static_cast<double>(dh) / sh);
  for (std::size_t dy = 0; dy < dh; ++dy) {
    // Pixel centres are aligned: doubling the height gives scale 0.5, so row 0 maps to 0.5 * 0.5 -
    // 0.5 = -0.25, with sy = -1 and t = 0.75.
    const float fy = static_cast<float>((dy + 0.5) * sy_scale - 0.5);
    const int sy = static_cast<int>(std::floor(fy));
    const float t = fy - static_cast<float>(sy);
    const int b0 = static_cast<int>(std::nearbyint((1.0f - t) * 2048.0f)), b1 = static_cast<int>(std::nearbyint(t * 2048.0f));
    // Rows outside the image are clamped while t is kept, so for sy = -1 both rows are row 0 and
    // the two weights share it. The columns below work differently: there the fraction is set to 0
    // at the borders.
    const int r0 = std::clamp(sy, 0, static_cast<int>(sh) - 1), r1 = std::clamp(sy + 1, 0, static_cast<int>(sh) - 1);
    for (std::size_t dx = 0; dx < dw; ++dx) {
      float fx = static_cast<float>((dx + 0.5) * sx_scale - 0.5);
      int sx = static_cast<int>(std::floor(fx));
      if (sx < 0) {
        sx = 0;
        fx = 0;
      } else {
        fx -= static_cast<float>(sx);
      }
      if (sx >= static_cast<int>(sw) - 1) {
        sx = static_cast<int>(sw) - 1;
        fx = 0;
      }
      const int w0 = static_cast<int>(std::nearbyint((1.0f - fx) * 2048.0f)), w1 = static_cast<int>(std::nearbyint(fx * 2048.0f));
      const int x1 = std::min(sx + 1, static_cast<int>(sw) - 1);
      for (int c = 0; c < 3; ++c) {
        const int h0 = w0 * src[(r0 * sw + sx) * 3 + c] + w1 * src[(r0 * sw + x1) * 3 + c];
        const int h1 = w0 * src[(r1 * sw + sx) * 3 + c] + w1 * src[(r1 * sw + x1) * 3 + c];
        // The two weights bring 11 bits each, removed by shifts of 4, 16 and 2. With full weight
        // on one source pixel 255 survives: 255 * 2048 >> 4 is 32640, times 2048 >> 16 is 1020,
        // and (1020 + 2) >> 2 is 255. Each shift truncates, so their order is part of the result.
        const int v = (((b0 * (h0 >> 4)) >> 16) + ((b1 * (h1 >> 4)) >> 16) + 2) >> 2;
        out[(dy * dw + dx) * 3 + c] = static_cast<std::uint8_t>(std::clamp(v, 0, 255));
      }
    }
  }
  return out;
}

Bytes pattern(std::size_t w, std::size_t h) {
  Bytes b(w * h * 3);
  for (std::size_t i = 0; i < b.size(); ++i) b[i] = static_cast<std::uint8_t>((i * 37 + i / 7) & 0xFF);
  return b;
}

TEST(OcrResizeBilinear, MatchesTheFixedPointFormula) {
  ResizeScratch scratch;
  Bytes out;
  // Same size: a byte-identical copy.
  const Bytes src = pattern(5, 4);
  ASSERT_TRUE(ocr_resize_bilinear(src, 5, 4, 5, 4, out, scratch).has_value());
  EXPECT_EQ(out, src);
  // 1 x 1 to any size: every pixel is the source pixel.
  ASSERT_TRUE(ocr_resize_bilinear(Bytes{7, 8, 9}, 1, 1, 3, 2, out, scratch).has_value());
  EXPECT_EQ(out, (Bytes{7, 8, 9, 7, 8, 9, 7, 8, 9, 7, 8, 9, 7, 8, 9, 7, 8, 9}));
  // 2 x 2 rows (10, 20) to 1 x 1: 15.
  ASSERT_TRUE(ocr_resize_bilinear(Bytes{10, 10, 10, 20, 20, 20, 10, 10, 10, 20, 20, 20}, 2, 2, 1, 1, out, scratch));
  EXPECT_EQ(out, (Bytes{15, 15, 15}));
  // 2 x 1 (0, 255) to 4 x 1: (0, 64, 191, 255).
  ASSERT_TRUE(ocr_resize_bilinear(Bytes{0, 0, 0, 255, 255, 255}, 2, 1, 4, 1, out, scratch));
  // Column 1 maps to 1.5 * 0.5 - 0.5 = 0.25, and 0.25 * 255 = 63.75 becomes 64; column 2 maps to
  // 0.75 and gives 191. Columns 0 and 3 map past the ends and take the border pixel.
  EXPECT_EQ(out, (Bytes{0, 0, 0, 64, 64, 64, 191, 191, 191, 255, 255, 255}));
  // 768 x 512 is split into blocks on the pool, 767 x 512 is not: both equal the formula.
  const Bytes big = pattern(300, 200);
  for (std::size_t dw : {768u, 767u}) {
    SCOPED_TRACE(dw);
    ASSERT_TRUE(ocr_resize_bilinear(big, 300, 200, dw, 512, out, scratch));
    EXPECT_EQ(out, reference_bilinear(big, 300, 200, dw, 512));
  }
  // Shrinking after the large runs reuses out and scratch at a smaller size, so leftovers of
  // earlier calls would show here.
  ASSERT_TRUE(ocr_resize_bilinear(big, 300, 200, 97, 31, out, scratch));
  EXPECT_EQ(out, reference_bilinear(big, 300, 200, 97, 31));
}

TEST(OcrResizeBilinear, ChecksInOrder) {
  ResizeScratch scratch;
  Bytes out{1, 2, 3};
  struct Case {
    std::size_t sw, sh, dw, dh, len;
    const char* message;
  };
  // Where a case breaks more than one rule, the message shows which is tested first: the first
  // case has a zero source and a zero destination and reports the source. The last needs 2 * 2 * 3
  // = 12 bytes.
  const Case cases[] = {
      {0, 2, 0, 2, 0, "invalid image: source width/height must be greater than zero"},
      {2, 2, 0, 2, 12, "invalid image: destination width/height must be greater than zero"},
      {SIZE_MAX / 2, 3, 1, 1, 3, "invalid image: source size overflow"},
      {2, 2, 4, 4, 11, "invalid image: invalid source BGR length: expected 12, got 11"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    const Bytes src(c.len, 0);
    auto r = ocr_resize_bilinear(src, c.sw, c.sh, c.dw, c.dh, out, scratch);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().display(), c.message);
    EXPECT_EQ(out, (Bytes{1, 2, 3}));
  }
}

TEST(OcrResizeToLimit, RoundsSidesToMultiplesOf32) {
  struct Case {
    std::size_t w, h, limit;
    bool larger;
    std::size_t nw, nh;
    float ratio_h, ratio_w;
  };
  // With larger set, the longer side is brought to the limit, upwards too: 4000 x 100 scales by
  // 0.6 to 2400 x 60, and 60 rounds to 64. Without it the shorter side sets the factor: 20 x 10
  // with limit 30 gives 60 x 30, then 64 x 32. The ratios are old side over new side.
  const Case cases[] = {
      {100, 50, 960, true, 960, 480, 50.0f / 480.0f, 100.0f / 960.0f},
      {1000, 10, 960, true, 960, 32, 10.0f / 32.0f, 1000.0f / 960.0f},
      {4000, 100, 2400, true, 2400, 64, 100.0f / 64.0f, 4000.0f / 2400.0f},
      {20, 10, 30, false, 64, 32, 10.0f / 32.0f, 20.0f / 64.0f},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.w);
    auto img = ocr_image_from_bgr(c.w, c.h, Bytes(c.w * c.h * 3, 128));
    ASSERT_TRUE(img.has_value());
    auto r = ocr_resize_to_limit(*img, c.limit, c.larger);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->image.width, c.nw);
    EXPECT_EQ(r->image.height, c.nh);
    EXPECT_FLOAT_EQ(r->ratio_h, c.ratio_h);
    EXPECT_FLOAT_EQ(r->ratio_w, c.ratio_w);
  }
  // Ties go to the even multiple: 48 / 32 = 1.5 and 80 / 32 = 2.5 both become 2, 112 / 32 = 3.5
  // becomes 4. 15 would round to 0 and is raised to 32.
  EXPECT_EQ(round_to_32(48), 64u);
  EXPECT_EQ(round_to_32(80), 64u);
  EXPECT_EQ(round_to_32(112), 128u);
  EXPECT_EQ(round_to_32(15), 32u);
}

TEST(CubicWeightTable, SumsTo32768WithTheDocumentedEntries) {
  const auto& table = cubic_weight_table();
  for (const auto& entry : table) {
    int sum = 0;
    for (auto w : entry) sum += w;
    ASSERT_EQ(sum, 32768);
  }
  // 32768 stands for 1.0. Entry 0 is a whole-pixel position with nearly the full weight at index
  // 5; the missing 1 sits at index 10, so the sum still holds.
  CubicWeights e0{};
  e0[5] = 32767;
  e0[10] = 1;
  EXPECT_EQ(table[0], e0);
  // Entry 16 is half a pixel sideways, 16 of 32 steps: the four weights of one row are
  // symmetrical, and 2 * 19456 - 2 * 3072 = 32768.
  CubicWeights e16{};
  e16[4] = -3072;
  e16[5] = 19456;
  e16[6] = 19456;
  e16[7] = -3072;
  EXPECT_EQ(table[16], e16);
}

OcrEngineImage numbered(std::size_t w, std::size_t h) {
  Bytes b(w * h * 3);
  for (std::size_t i = 0; i < w * h; ++i) {
    // Each channel follows its own rule, so a mixed-up channel or position shows. At a width of
    // 200 the third channel is the row number, and as no width used is a multiple of 251, the
    // first channel shifts from row to row.
    b[i * 3] = static_cast<std::uint8_t>(i % 251);
    b[i * 3 + 1] = static_cast<std::uint8_t>((i / 7) % 253);
    b[i * 3 + 2] = static_cast<std::uint8_t>(i / 200);
  }
  return *ocr_image_from_bgr(w, h, std::move(b));
}

TEST(SampleBicubic, WholePixelsAndClampedBorders) {
  const OcrEngineImage img = numbered(20, 10);
  auto pixel = [&](std::size_t x, std::size_t y) {
    const std::uint8_t* p = &img.data[(y * 20 + x) * 3];
    return std::array<std::uint8_t, 3>{p[0], p[1], p[2]};
  };
  // Coordinates are in 1/32 pixel, so 5 * 32 is exactly column 5. The sampler must return the
  // stored bytes there although the main weight is 32767 and not 32768.
  EXPECT_EQ(sample_bicubic(img, 5 * 32, 3 * 32), pixel(5, 3));
  EXPECT_EQ(sample_bicubic(img, -1'000'000, 0), pixel(0, 0));
  EXPECT_EQ(sample_bicubic(img, 1'000'000, 1'000'000), pixel(19, 9));
}

// Corners run top-left, top-right, bottom-right, bottom-left. The order matters: the first corner
// becomes the crop's first pixel unless the crop is turned.
OcrBox quad(float x0, float y0, float x1, float y1) { return {{{x0, y0}, {x1, y0}, {x1, y1}, {x0, y1}}}; }

TEST(OcrRotateCrop, AxisAlignedFastPath) {
  const OcrEngineImage img = numbered(200, 100);
  auto crop = ocr_rotate_crop(img, quad(10, 20, 110, 60));
  ASSERT_TRUE(crop.has_value());
  // The right and bottom edges are exclusive: 110 - 10 = 100 columns and 60 - 20 = 40 rows. Crop
  // pixel (x, y) is source pixel (x + 10, y + 20), checked below at the four corners.
  EXPECT_EQ(crop->width, 100u);
  EXPECT_EQ(crop->height, 40u);
  for (std::size_t y : {0u, 39u}) {
    for (std::size_t x : {0u, 99u}) {
      EXPECT_EQ(crop->data[(y * 100 + x) * 3], img.data[((y + 20) * 200 + x + 10) * 3]);
    }
  }
  struct Case {
    OcrBox box;
    std::size_t w, h;
    std::size_t first_column;  // source column of the crop's first pixel (row 0 of the box)
  };
  // Halves round to the even number, so both edges move the same way here and the width stays 100.
  // Clamping stops at 199, the last column index, so a box over the full width gives 199 columns
  // and not 200.
  const Case cases[] = {
      {quad(10.5f, 20, 110.5f, 60), 100, 40, 10},   // 10.5 -> 10, 110.5 -> 110
      {quad(11.5f, 20, 111.5f, 60), 100, 40, 12},   // 11.5 -> 12, 111.5 -> 112
      {quad(-5, 20, 250, 60), 199, 40, 0},          // clamped to 0..199 first
  };
  for (const Case& c : cases) {
    auto r = ocr_rotate_crop(img, c.box);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->width, c.w);
    EXPECT_EQ(r->height, c.h);
    EXPECT_EQ(r->data[0], img.data[(20 * 200 + c.first_column) * 3]);
  }
  // 20 wide, 30 tall: ratio 1.5 turns counter-clockwise; 29 tall does not.
  auto tall = ocr_rotate_crop(img, quad(40, 10, 60, 40));
  ASSERT_TRUE(tall.has_value());
  EXPECT_EQ(tall->width, 30u);
  EXPECT_EQ(tall->height, 20u);
  // The crop's top-right pixel (59, 10) becomes the result's top-left.
  EXPECT_EQ(tall->data[0], img.data[(10 * 200 + 59) * 3]);
  auto almost = ocr_rotate_crop(img, quad(40, 10, 60, 39));
  ASSERT_TRUE(almost.has_value());
  EXPECT_EQ(almost->width, 20u);
  EXPECT_EQ(almost->height, 29u);
}

TEST(OcrRotateCrop, GeneralPathWarpsAndTurns) {
  const OcrEngineImage img = numbered(300, 200);
  // Slightly tilted box: width and height are the truncated longer edges.
  const float a = 3.0f * static_cast<float>(M_PI) / 180.0f;
  // The box is built from unit vectors: (c, s) along its top edge and (-s, c) down its side. The
  // lengths 100.9 and 30.4 are cut to 100 and 30; rounding would make the width 101.
  const float c = std::cos(a), s = std::sin(a);
  const OcrBox tilted{{{50, 50}, {50 + 100.9f * c, 50 + 100.9f * s}, {50 + 100.9f * c - 30.4f * s, 50 + 100.9f * s + 30.4f * c},
                       {50 - 30.4f * s, 50 + 30.4f * c}}};
  auto crop = ocr_rotate_crop(img, tilted);
  ASSERT_TRUE(crop.has_value());
  EXPECT_EQ(crop->width, 100u);
  EXPECT_EQ(crop->height, 30u);
  // Its first pixel samples the box's first corner.
  EXPECT_EQ(crop->data[0], img.data[(50 * 300 + 50) * 3]);

  // Off axis by 0.0015: general path, same size as the copy would be.
  OcrBox nearly = quad(10, 20, 110, 60);
  nearly[1].y += 0.0015f;
  auto warped = ocr_rotate_crop(img, nearly);
  ASSERT_TRUE(warped.has_value());
  EXPECT_EQ(warped->width, 100u);
  EXPECT_EQ(warped->height, 40u);

  // A tall narrow rotated box is warped upright, then turned: wider than tall.
  const OcrBox narrow{{{100, 20}, {112, 21}, {104, 121}, {92, 120}}};
  auto turned = ocr_rotate_crop(img, narrow);
  ASSERT_TRUE(turned.has_value());
  // The edges measure about 12 and 100 pixels, a ratio far above 1.5, so the upright crop is
  // turned on its side.
  EXPECT_GT(turned->width, turned->height);

  // A degenerate box still gives a crop of at least 1 x 1.
  auto point = ocr_rotate_crop(img, {{{5, 5}, {5, 5}, {5, 5}, {5, 5}}});
  ASSERT_TRUE(point.has_value());
  EXPECT_EQ(point->width, 1u);
}

TEST(OcrDetGrid, ScalesToMultiplesOf32) {
  DetectorSettings s;
  struct Case {
    const char* limit_type;
    std::size_t limit, w, h, grid_w, grid_h;
  };
  // Unlike ocr_resize_to_limit, "max" does not enlarge: 20 x 20 keeps its scale and is rounded up
  // to 32. 1280 x 800 shrinks by 0.75 to 960 x 600, and 600 / 32 = 18.75 gives 19 * 32 = 608. With
  // "min", 1080 already exceeds 736 and is merely rounded to 1088. 80 / 32 = 2.5 goes to the even
  // 2, hence 64.
  const Case cases[] = {
      {"max", 960, 20, 20, 32, 32},
      {"min", 736, 1920, 1080, 1920, 1088},
      {"max", 960, 1280, 800, 960, 608},
      {"max", 960, 16, 48, 32, 64},
      {"max", 960, 80, 16, 64, 32},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.w);
    s.limit_type = c.limit_type;
    s.limit_side_len = c.limit;
    auto g = ocr_det_grid(s, c.w, c.h);
    ASSERT_TRUE(g.has_value());
    EXPECT_EQ(g->width, c.grid_w);
    EXPECT_EQ(g->height, c.grid_h);
  }
  auto zero = ocr_det_grid(s, 0, 5);
  ASSERT_FALSE(zero.has_value());
  EXPECT_EQ(zero.error().display(), "invalid image: detector image width/height cannot be zero");

  // Normalisation: (s / 255 - mean) / std per channel, channel-major.
  DetectorSettings d;
  auto img = ocr_image_from_bgr(32, 32, Bytes(32 * 32 * 3, 255));
  std::vector<float> buffer;
  Bytes resized;
  ResizeScratch scratch;
  ASSERT_TRUE(ocr_det_preprocess(d, *img, buffer, resized, scratch).has_value());
  ASSERT_EQ(buffer.size(), 3u * 32 * 32);
  // White makes s / 255 equal to 1 in each channel, so the planes differ by mean and deviation
  // alone. A plane has 32 * 32 = 1024 values, so the third starts at index 2048.
  EXPECT_NEAR(buffer[0], (1.0f - 0.485f) / 0.229f, 1e-5);
  EXPECT_NEAR(buffer[2 * 32 * 32], (1.0f - 0.406f) / 0.225f, 1e-5);
}

TEST(OcrLetterbox, PadsFlatImagesWithBlackRows) {
  GlobalConfig g;
  std::size_t pad = 99;
  auto flat = ocr_letterbox(*ocr_image_from_bgr(1000, 20, Bytes(1000 * 20 * 3, 200)), g, pad);
  ASSERT_TRUE(flat.has_value());
  // The 20 rows sit in the middle of 250, with (250 - 20) / 2 = 115 black rows above and as many
  // below. Index 115 * 1000 * 3 is therefore the first byte of the original image.
  EXPECT_EQ(pad, 115u);
  EXPECT_EQ(flat->height, 250u);
  EXPECT_EQ(flat->data[0], 0);
  EXPECT_EQ(flat->data[115 * 1000 * 3], 200);
  // A tiny ratio is refused rather than wrapping the sizes around.
  GlobalConfig tiny = g;
  tiny.width_height_ratio = 1e-30f;
  auto huge = ocr_letterbox(*ocr_image_from_bgr(1000, 20, Bytes(1000 * 20 * 3, 200)), tiny, pad);
  ASSERT_FALSE(huge.has_value());
  EXPECT_EQ(huge.error().display(), "invalid image: image dimensions overflow");
  auto square = ocr_letterbox(*ocr_image_from_bgr(100, 100, Bytes(100 * 100 * 3, 1)), g, pad);
  ASSERT_TRUE(square.has_value());
  // pad held 115 after the first call, so the function has to write 0 itself when it adds no rows.
  EXPECT_EQ(pad, 0u);
  EXPECT_EQ(square->height, 100u);
}

OcrEngineImage blank(std::size_t w, std::size_t h, std::uint8_t v = 128) {
  return *ocr_image_from_bgr(w, h, Bytes(w * h * 3, v));
}

TEST(OcrRecInput, ShapesAndPadsSamples) {
  const std::array<std::size_t, 3> shape{3, 48, 320};
  // The width is height times ratio, with the configured width as the lower bound: 48 * 12.5 =
  // 600, while 48 * 1.0 = 48 is raised to 320.
  EXPECT_EQ(ocr_rec_input_shape(12.5, shape).value()[2], 600u);
  EXPECT_EQ(ocr_rec_input_shape(320.0 / 48.0, shape).value()[2], 320u);
  EXPECT_EQ(ocr_rec_input_shape(1.0, shape).value()[2], 320u);
  EXPECT_EQ(ocr_rec_input_shape(1.0, {1, 48, 320}).error().display(),
            "invalid configuration: rec_image_shape[0] must be 3, got 1");
  EXPECT_EQ(ocr_rec_input_shape(1.0, {3, 0, 320}).error().display(),
            "invalid configuration: rec_image_shape[1] must be greater than zero");
  EXPECT_EQ(ocr_rec_input_shape(0.0, shape).error().display(),
            "invalid input: max_wh_ratio must be greater than zero, got 0");
  // With a configured width of 0 no lower bound helps: 48 * 0.01 = 0.48 is cut to 0 columns.
  EXPECT_EQ(ocr_rec_input_shape(0.01, {3, 48, 0}).error().display(),
            "invalid input: computed destination width is zero (img_height=48, max_wh_ratio=0.01)");

  const auto& table = rec_normalize_table();
  EXPECT_EQ(table[0], -1.0f);
  EXPECT_EQ(table[255], 1.0f);
  // The table maps a byte v to v / 127.5 - 1, so 128 gives about 0.0039.
  EXPECT_NEAR(table[128], 0.0039216f, 1e-6);

  struct Case {
    std::size_t w, h;
    double ratio;
    std::size_t width, filled;  // sample width, resized columns
  };
  // Crops are scaled to height 48 with their shape kept: 10 x 30 gives 10 * 48 / 30 = 16 columns
  // and 3 x 2 gives 3 * 48 / 2 = 72. The remaining columns are padding.
  const Case cases[] = {{100, 48, 12.5, 600, 100}, {10, 30, 320.0 / 48.0, 320, 16}, {3, 2, 320.0 / 48.0, 320, 72}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.w);
    // The buffer starts at 7 so that padding left unwritten would show; white becomes 1.0 and
    // padding 0.0.
    std::vector<float> sample(3 * 48 * c.width, 7.0f);
    ResizeScratch scratch;
    ASSERT_TRUE(ocr_rec_resize_normalize(blank(c.w, c.h, 255), c.ratio, shape, sample, scratch).has_value());
    for (std::size_t ch = 0; ch < 3; ++ch) {
      const float* row = &sample[ch * 48 * c.width + 47 * c.width];
      EXPECT_EQ(row[c.filled - 1], 1.0f);
      EXPECT_EQ(row[c.filled], 0.0f);
      EXPECT_EQ(row[c.width - 1], 0.0f);
    }
  }
  std::vector<float> wrong(10);
  ResizeScratch scratch;
  EXPECT_EQ(ocr_rec_resize_normalize(blank(4, 4), 1.0, shape, wrong, scratch).error().display(),
            "invalid input: rec destination slice size mismatch: expected 46080, got 10");
  const std::vector<OcrEngineImage> one{blank(4, 4)};
  const std::size_t bad_index[] = {3};
  std::vector<float> buf(46080);
  EXPECT_EQ(ocr_rec_fill_batch(bad_index, one, 1.0, shape, buf).error().display(),
            "invalid input: batch index 3 out of bounds for image count 1");
}

TEST(OcrRecOrder, SortsByAspectRatioStably) {
  const std::vector<OcrEngineImage> crops{blank(30, 10), blank(10, 10), blank(30, 10), blank(20, 10)};
  // The ratios are 3, 1, 3, 2, so crop 1 comes first, then 3, then 0 before 2, as equal ratios
  // keep their input order.
  EXPECT_EQ(ocr_rec_order(crops), (std::vector<std::size_t>{1, 3, 0, 2}));
}

struct Tensor {
  std::size_t n, t, c;
  std::vector<float> v;
  // The view points into v, so the Tensor has to outlive it; a temporary lasts until the decoding
  // call returns. Strides count floats, not bytes: from one line to the next it is t * c.
  CtcInput input() const {
    return {v.data(), n, t, c, static_cast<std::int64_t>(t * c), static_cast<std::int64_t>(c), 1};
  }
};

// One-hot rows: class idx[t] gets p[t], the others 0.
Tensor one_hot(const std::vector<std::size_t>& idx, const std::vector<float>& p, std::size_t classes) {
  Tensor out{1, idx.size(), classes, std::vector<float>(idx.size() * classes, 0.0f)};
  for (std::size_t t = 0; t < idx.size(); ++t) out.v[t * classes + idx[t]] = p.empty() ? 1.0f : p[t];
  return out;
}

TEST(OcrCtcDecode, GreedyDecodingAndScores) {
  std::vector<std::string> dict{"blank", "x", "y", "z", "w", "a", "v", "b", " "};
  // Repeats merge unless a blank lies between them: 5 5 is one a, the 5 after the blank a second
  // one, 7 7 one b.
  auto aab = ocr_ctc_decode(one_hot({0, 5, 5, 0, 5, 7, 7}, {}, 9).input(), dict);
  ASSERT_TRUE(aab.has_value());
  EXPECT_EQ((*aab)[0].text, "aab");
  EXPECT_EQ((*aab)[0].score, 1.0f);

  auto blank_line = ocr_ctc_decode(one_hot({0, 0, 0}, {}, 9).input(), dict);
  // A line without characters has no probabilities to average and gets score 0.
  EXPECT_EQ((*blank_line)[0], (OcrLine{"", 0.0f}));

  auto rounded = ocr_ctc_decode(one_hot({5, 7}, {0.123456f, 0.987654f}, 9).input(), dict);
  // The score is the mean of the characters' probabilities, (0.123456 + 0.987654) / 2 = 0.555555,
  // given with five decimals.
  EXPECT_EQ((*rounded)[0].score, 0.55555f);

  Tensor tie = one_hot({9 % 9}, {}, 9);
  tie.v.assign(9, 0.0f);
  tie.v[3] = 0.5f;
  tie.v[7] = 0.5f;
  tie.v[1] = std::nanf("");
  // Classes 3 and 7 tie at 0.5 and the lower one wins, which is z; the NaN in class 1 must not win
  // or disturb the comparison.
  EXPECT_EQ(ocr_ctc_decode(tie.input(), dict).value()[0].text, "z");

  // Two rows in one batch, read through strides.
  Tensor two{2, 2, 9, std::vector<float>(36, 0.0f)};
  // The index is row * 18 + step * 9 + class, as a row has 2 * 9 values. The second line starts
  // with a space, which is kept.
  two.v[0 * 18 + 0 * 9 + 5] = 1;
  two.v[0 * 18 + 1 * 9 + 7] = 1;
  two.v[1 * 18 + 0 * 9 + 8] = 1;
  two.v[1 * 18 + 1 * 9 + 1] = 1;
  auto lines = ocr_ctc_decode(two.input(), dict);
  ASSERT_EQ(lines->size(), 2u);
  EXPECT_EQ((*lines)[0].text, "ab");
  EXPECT_EQ((*lines)[1].text, " x");

  EXPECT_EQ(ocr_ctc_decode(Tensor{1, 1, 0, {}}.input(), dict).error().display(),
            "decoding failed: preds class dim cannot be zero");
  std::vector<std::string> short_dict(6624, "q");
  EXPECT_EQ(ocr_ctc_decode(Tensor{1, 1, 6625, std::vector<float>(6625)}.input(), short_dict).error().display(),
            "decoding failed: recognition class count 6625 does not match dictionary size 6624");
}

// Spaces the model did not write, put back from the space class's probability between two
// characters: only between characters of scripts written with spaces, never twice.
TEST(OcrCtcDecode, SpacesFromTheSpaceClassBetweenCharacters) {
  const std::vector<std::string> dict{"blank", "a", "b", "c", "\xe4\xb8\xad", "\xe6\x96\x87", ",", "(", "7", ".", " "};
  // Classes per step; the space class (10) at `space` gets the probability given, the
  // step's best class keeps 0.9.
  auto decode = [&](const std::vector<std::size_t>& idx, std::vector<std::pair<std::size_t, float>> space,
                    const CtcSpacing& spacing) {
    Tensor t = one_hot(idx, std::vector<float>(idx.size(), 0.9f), dict.size());
    // The space is class 10, the last one, so where it ties with a letter or blank at 0.9 the
    // lower class still wins and the step's character does not change.
    for (auto [step, p] : space) t.v[step * dict.size() + 10] = p;
    return ocr_ctc_decode(t.input(), dict, spacing).value()[0];
  };
  // The first value is the factor of the distance rule, the second the probability threshold; 0
  // turns a rule off.
  const CtcSpacing on{0.0f, 0.05f};
  struct Case {
    const char* name;
    std::vector<std::size_t> idx;
    std::vector<std::pair<std::size_t, float>> space;
    CtcSpacing spacing;
    std::string text;
  };
  // The probability counts on steps between two characters, not on a letter's own step. In the
  // comma case both gaps get 0.5, and just the one after the comma takes a space. The point in 7.7
  // has digits on both sides and joins them, while after the letter a it ends a sentence and the 7
  // is set apart.
  const Case cases[] = {
      {"off: the model's text", {1, 0, 2}, {{1, 0.5f}}, {}, "ab"},
      {"gap above the threshold", {1, 0, 2}, {{1, 0.06f}}, on, "a b"},
      {"gap below the threshold", {1, 0, 2}, {{1, 0.04f}}, on, "ab"},
      {"probability on a letter's own step", {1, 1, 0, 2}, {{0, 0.9f}, {1, 0.9f}}, on, "ab"},
      {"the model wrote the space", {1, 10, 2}, {{1, 0.9f}}, on, "a b"},
      {"repeated letter split by a blank", {1, 0, 1}, {{1, 0.3f}}, on, "a a"},
      {"Han characters", {4, 0, 5}, {{1, 0.5f}}, on, "\xe4\xb8\xad\xe6\x96\x87"},
      {"Latin then Han", {1, 0, 4}, {{1, 0.5f}}, on, "a\xe4\xb8\xad"},
      {"before a comma", {1, 0, 6, 0, 2}, {{1, 0.5f}, {3, 0.5f}}, on, "a, b"},
      {"after an opening bracket", {7, 0, 1}, {{1, 0.5f}}, on, "(a"},
      {"after the point of a number", {8, 0, 9, 0, 8}, {{1, 0.5f}, {3, 0.5f}}, on, "7.7"},
      {"after a sentence's point", {1, 9, 0, 8}, {{2, 0.5f}}, on, "a. 7"},
      {"no space at the ends", {0, 1, 0, 2, 0}, {{0, 0.9f}, {4, 0.9f}, {2, 0.9f}}, on, "a b"},
  };
  for (const Case& c : cases) {
    const OcrLine line = decode(c.idx, c.space, c.spacing);
    EXPECT_EQ(line.text, c.text) << c.name;
    EXPECT_FLOAT_EQ(line.score, 0.9f) << c.name;  // an added space brings no confidence of its own
  }
  // The geometric rule: a distance well above the line's median pitch.
  const OcrLine pitched = decode({1, 0, 2, 0, 3, 0, 1, 0, 0, 0, 2, 0, 3}, {}, {1.5f, 0.0f});
  EXPECT_EQ(pitched.text, "abca bc");
}

TEST(OcrCtcDecode, SpaceSeparationTable) {
  EXPECT_TRUE(ocr_space_may_separate("a", "B"));
  EXPECT_TRUE(ocr_space_may_separate("7", "\xc3\xa9"));  // 7 é
  EXPECT_TRUE(ocr_space_may_separate(",", "a"));
  EXPECT_FALSE(ocr_space_may_separate("a", "."));
  EXPECT_FALSE(ocr_space_may_separate("a", ")"));
  EXPECT_FALSE(ocr_space_may_separate("[", "a"));
  EXPECT_FALSE(ocr_space_may_separate("\xe4\xb8\xad", "a"));      // 中 a
  EXPECT_FALSE(ocr_space_may_separate("a", "\xef\xbc\x8c"));      // a ，
  EXPECT_FALSE(ocr_space_may_separate("\xe3\x81\x82", "\xe3\x81\x84"));  // kana
  EXPECT_FALSE(ocr_space_may_separate(" ", "a"));
  // The point or colon of a number keeps its digits together; after a word it ends a sentence.
  EXPECT_FALSE(ocr_space_may_separate(".", "1", "6"));
  // The third argument is the character in front of the mark, so this is 0:3. A digit is needed on
  // both sides to refuse the space; without the third argument, or with a comma as the mark, it is
  // allowed.
  EXPECT_FALSE(ocr_space_may_separate(":", "3", "0"));
  EXPECT_TRUE(ocr_space_may_separate(".", "1", "s"));
  EXPECT_TRUE(ocr_space_may_separate(".", "T", "6"));
  EXPECT_TRUE(ocr_space_may_separate(",", "1", "6"));
  EXPECT_TRUE(ocr_space_may_separate(".", "1"));
}

TEST(OcrRecBatches, ReturnsLinesInCropOrderAcrossBatches) {
  // Eight crops of different widths with the default batch size of 6: two batches,
  // sorted by ratio inside the stage, answered in crop order.
  const std::vector<std::string> words{"alpha 2024", "be", "十二月", "delta epsilon zeta", "OK", "文字识别测试", "x7", "final"};
  std::vector<OcrEngineImage> crops;
  for (const auto& w : words) {
    auto image = ocr_load_image_oriented(testing::render_line_png(w, 30, 6));
    ASSERT_TRUE(image.has_value());
    crops.push_back(std::move(*image));
  }
  OcrEngine& engine = testing::shared_engine();
  auto lines = ocr_rec_batches(engine.recognizer, crops, nullptr);
  ASSERT_TRUE(lines.has_value()) << lines.error().display();
  ASSERT_EQ(lines->size(), words.size());
  for (std::size_t i = 0; i < words.size(); ++i) {
    std::string got = (*lines)[i].text, want = words[i];
    // Spaces are removed from both texts, so this test judges the order and the characters, not
    // the word spacing.
    std::erase(got, ' ');
    std::erase(want, ' ');
    EXPECT_EQ(got, want) << "crop " << i;
  }
}

// Each crop runs through the model alone at its batch's width, several at once, and a
// lone crop on the session of several threads: the lines must be bit for bit those of
// whole batch tensors run one after another.
TEST(OcrRecBatches, CropRunsAtOnceEqualWholeBatchTensors) {
  OcrEngine& engine = testing::shared_engine();
  OcrRecognizer& rec = engine.recognizer;
  ASSERT_GT(rec.parallel_runs, 1u);
  // Nine crops of very different widths make two batches at a batch size of 6; the pages with one
  // line take the path for a lone crop.
  const std::vector<std::vector<std::string>> pages{
      {"Quarterly invoice 4711", "be", "十二月的会议记录", "Net amount 217 EUR plus VAT", "OK", "文字识别测试", "x7",
       "final total 259.00", "Sync now"},
      {"One line alone: Quarterly invoice 4711, due 2026-12-31"},
      {"短"},
  };
  for (const auto& words : pages) {
    SCOPED_TRACE(words.front());
    std::vector<OcrEngineImage> crops;
    for (const auto& w : words) {
      auto image = ocr_load_image_oriented(testing::render_line_png(w, 22, 3));
      ASSERT_TRUE(image.has_value());
      crops.push_back(std::move(*image));
    }

    // The batches as one tensor each: sorted by ratio, padded to the batch's widest crop.
    std::vector<std::optional<OcrLine>> want(crops.size());
    const auto order = ocr_rec_order(crops);
    std::vector<float> buffer;
    for (std::size_t begin = 0; begin < order.size(); begin += rec.rec_batch_num) {
      const std::size_t n = std::min(rec.rec_batch_num, order.size() - begin);
      const std::span<const std::size_t> batch(order.data() + begin, n);
      // Starts at the configured width over height, so a batch of narrow crops keeps the minimum
      // width; a wider crop then raises the ratio for its whole batch.
      double ratio = static_cast<double>(rec.rec_img_shape[2]) / static_cast<double>(rec.rec_img_shape[1]);
      for (std::size_t i : batch) ratio = std::max(ratio, static_cast<double>(crops[i].width) / crops[i].height);
      const auto shape = *ocr_rec_input_shape(ratio, rec.rec_img_shape);
      buffer.assign(n * 3 * shape[1] * shape[2], 0.0f);
      ASSERT_TRUE(ocr_rec_fill_batch(batch, crops, ratio, rec.rec_img_shape, buffer).has_value());
      const std::int64_t dims[4] = {static_cast<std::int64_t>(n), 3, static_cast<std::int64_t>(shape[1]),
                                    static_cast<std::int64_t>(shape[2])};
      auto out = rec.session.run(buffer, dims, nullptr);
      ASSERT_TRUE(out.has_value()) << out.error().display();
      auto view = ocr_extract_f32_tensor(*rec.session.runtime, *out);
      ASSERT_TRUE(view.has_value());
      // Shape and strides are taken from the view, so the decoder does not have to assume densely
      // packed rows.
      CtcInput in{view->data, static_cast<std::size_t>(view->shape[0]), static_cast<std::size_t>(view->shape[1]),
                  static_cast<std::size_t>(view->shape[2]), view->strides[0], view->strides[1], view->strides[2]};
      auto lines = ocr_ctc_decode(in, rec.dictionary);
      ASSERT_TRUE(lines.has_value());
      ASSERT_EQ(lines->size(), n);
      // Row r of the tensor is crop batch[r], which undoes the sorting.
      for (std::size_t r = 0; r < n; ++r) want[batch[r]] = (*lines)[r];
    }

    for (int round = 0; round < 3; ++round) {  // workers take the crops in a different order each time
      SCOPED_TRACE(round);
      auto got = ocr_rec_batches(rec, crops, nullptr);
      ASSERT_TRUE(got.has_value()) << got.error().display();
      ASSERT_EQ(got->size(), crops.size());
      for (std::size_t i = 0; i < crops.size(); ++i) {
        EXPECT_EQ((*got)[i].text, want[i]->text) << "crop " << i;
        // Comparing the bits demands an identical float; EXPECT_FLOAT_EQ would accept small
        // differences and hide an effect of width or padding.
        EXPECT_EQ(std::bit_cast<std::uint32_t>((*got)[i].score), std::bit_cast<std::uint32_t>(want[i]->score))
            << "crop " << i << ": " << (*got)[i].score << " against " << want[i]->score;
      }
    }
  }
}

// A stopped run control fails the stage with the runtime's error and no lines.
TEST(OcrRecBatches, TerminatedRunControlFailsEveryCropRun) {
  // Several crops run at once; a lone crop runs on its own session.
  for (const std::vector<const char*>& words :
       {std::vector<const char*>{"first line", "second", "third line of text", "4"}, {"only line"}}) {
    SCOPED_TRACE(words.size());
    std::vector<OcrEngineImage> crops;
    for (const char* w : words) {
      auto image = ocr_load_image_oriented(testing::render_line_png(w, 22, 3));
      ASSERT_TRUE(image.has_value());
      crops.push_back(std::move(*image));
    }
    auto control = OcrRunControl::create(testing::runtime());
    ASSERT_TRUE(control.has_value());
    // Stopped before the run begins, so the outcome does not depend on timing.
    control->terminate();
    auto got = ocr_rec_batches(testing::shared_engine().recognizer, crops, control->get());
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().kind, OcrErrorKind::kRuntime);
    // The same engine without a control must work again: the stop belongs to the control and may
    // leave nothing behind in the shared sessions.
    auto again = ocr_rec_batches(testing::shared_engine().recognizer, crops, nullptr);
    ASSERT_TRUE(again.has_value()) << again.error().display();
    EXPECT_EQ(again->size(), crops.size());
  }
}

}  // namespace
}  // namespace tessmark::ocr_engine
