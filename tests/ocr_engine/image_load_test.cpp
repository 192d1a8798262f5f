// Loading encoded images: EXIF orientation, flattening of transparency, conversion to
// B, G, R, the checked constructor, and bad input of every kind.
#include <gtest/gtest.h>

#include <random>

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>

#include "image_fixtures.h"
#include "image_codec/image_codec.h"
#include "ocr_engine/ocr_engine.h"
#include "ocr_engine/pipeline/image_ops.h"
#include "ocr_test_support.h"

namespace tessmark::ocr_engine {
namespace {

using testing::Bytes;
using testing::encode_png;
using testing::exif_orientation_block;

// 3 x 2 grey image whose pixels a..f are 10, 20, ..., 60.
Bytes oriented_png(std::optional<Bytes> exif) {
  // Six different values make a flip or turn visible, and the unequal sides show whether width and
  // height were swapped.
  return encode_png(3, 2, 0, 8, {10, 20, 30, 40, 50, 60}, exif);
}

// Takes the first of the three channels per pixel. A grey source should give three equal ones, so
// one is enough to compare positions.
std::vector<int> grey_of(const OcrEngineImage& image) {
  std::vector<int> out;
  for (std::size_t i = 0; i < image.data.size(); i += 3) out.push_back(image.data[i]);
  return out;
}

TEST(OcrLoadImageOriented, AppliesEachExifOrientation) {
  struct Case {
    std::uint32_t orientation;
    std::size_t width, height;
    std::vector<int> pixels;  // a=10 ... f=60, row-major
  };
  // Orientation 6 asks for a quarter turn clockwise: rows abc and def become da, eb, fc, that is
  // 40 10, 50 20, 60 30. Orientations 5 to 8 swap the sides. 0, 9 and 65535 lie outside 1 to 8 and
  // leave the image as stored.
  const Case cases[] = {
      {1, 3, 2, {10, 20, 30, 40, 50, 60}}, {2, 3, 2, {30, 20, 10, 60, 50, 40}},
      {3, 3, 2, {60, 50, 40, 30, 20, 10}}, {4, 3, 2, {40, 50, 60, 10, 20, 30}},
      {5, 2, 3, {10, 40, 20, 50, 30, 60}}, {6, 2, 3, {40, 10, 50, 20, 60, 30}},
      {7, 2, 3, {60, 30, 50, 20, 40, 10}}, {8, 2, 3, {30, 60, 20, 50, 10, 40}},
      {0, 3, 2, {10, 20, 30, 40, 50, 60}}, {9, 3, 2, {10, 20, 30, 40, 50, 60}},
      {65535, 3, 2, {10, 20, 30, 40, 50, 60}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.orientation);
    auto image = ocr_load_image_oriented(oriented_png(exif_orientation_block(c.orientation)));
    ASSERT_TRUE(image.has_value()) << image.error().display();
    EXPECT_EQ(image->width, c.width);
    EXPECT_EQ(image->height, c.height);
    EXPECT_EQ(grey_of(*image), c.pixels);
  }
}

TEST(OcrLoadImageOriented, IgnoresUnusableExif) {
  const std::vector<int> upright{10, 20, 30, 40, 50, 60};
  struct Case {
    const char* name;
    Bytes bytes;
  };
  Bytes truncated = exif_orientation_block(6);
  // Twelve bytes hold the 8 byte header, the entry count and the tag number; the entry's type,
  // count and value are cut off.
  truncated.resize(12);
  // The first four blocks are built with orientation 6, so accepting one would turn the image and
  // change the pixel order. None of the five may make the load fail either.
  const Case cases[] = {
      {"ascii", oriented_png(exif_orientation_block(6, 2))},
      {"rational", oriented_png(exif_orientation_block(6, 5))},
      {"thumbnail directory only", oriented_png(exif_orientation_block(6, 3, true))},
      {"truncated block", oriented_png(truncated)},
      {"garbage block", oriented_png(Bytes(40, 0xEE))},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto image = ocr_load_image_oriented(c.bytes);
    ASSERT_TRUE(image.has_value()) << image.error().display();
    EXPECT_EQ(grey_of(*image), upright);
  }
  // BYTE and LONG types count.
  EXPECT_EQ(image_codec::read_exif_orientation(oriented_png(exif_orientation_block(6, 1))), 6u);
  EXPECT_EQ(image_codec::read_exif_orientation(oriented_png(exif_orientation_block(8, 4))), 8u);
}

TEST(OcrLoadImageOriented, ReadsJpegExifAndSurvivesATruncatedBlock) {
  cv::Mat m(2, 3, CV_8UC3, cv::Scalar(200, 200, 200));
  std::vector<std::uint8_t> jpeg;
  ASSERT_TRUE(cv::imencode(".jpg", m, jpeg));
  // Puts an APP1 segment directly behind a new start marker and skips the encoded file's own, its
  // first two bytes. keep cuts the segment before its length is computed, so the JPEG structure
  // stays intact.
  auto with_app1 = [&](const Bytes& tiff, std::size_t keep) {
    Bytes seg{'E', 'x', 'i', 'f', 0, 0};
    seg.insert(seg.end(), tiff.begin(), tiff.end());
    seg.resize(std::min(seg.size(), keep));
    // The segment length counts its own two bytes: the 6 byte Exif prefix and a 34 byte block give
    // 42.
    Bytes out{0xFF, 0xD8, 0xFF, 0xE1, static_cast<std::uint8_t>((seg.size() + 2) >> 8),
              static_cast<std::uint8_t>(seg.size() + 2)};
    out.insert(out.end(), seg.begin(), seg.end());
    out.insert(out.end(), jpeg.begin() + 2, jpeg.end());
    return out;
  };
  auto rotated = ocr_load_image_oriented(with_app1(exif_orientation_block(6), 1000));
  ASSERT_TRUE(rotated.has_value()) << rotated.error().display();
  EXPECT_EQ(rotated->width, 2u);
  EXPECT_EQ(rotated->height, 3u);
  // 14 bytes keep the prefix and the TIFF header but no directory, so no orientation is found and
  // the width stays 3.
  auto truncated = ocr_load_image_oriented(with_app1(exif_orientation_block(6), 14));
  ASSERT_TRUE(truncated.has_value()) << truncated.error().display();
  EXPECT_EQ(truncated->width, 3u);
}

TEST(OcrLoadImageOriented, FlattensTransparency) {
  struct Case {
    const char* name;
    Bytes png;
    std::vector<std::uint8_t> first_pixel_bgr;
  };
  // 3 x 1 RGBA: pixel 0 under test, pixels 1 and 2 set the mean luma of the content
  // (every pixel with non-zero alpha counts once).
  auto rgba = [](std::vector<std::uint8_t> p0, std::vector<std::uint8_t> p1) {
    Bytes s = p0;
    s.insert(s.end(), p1.begin(), p1.end());
    s.insert(s.end(), p1.begin(), p1.end());
    return encode_png(3, 1, 6, 8, s);
  };
  // Black with alpha 128 gives 127 over white and 0 over black. The mean luma picks the
  // background: (0 + 20 + 20) / 3 is about 13 and calls for white, (0 + 250 + 250) / 3 about 167
  // and calls for black. With no visible pixel it is white. Grey with alpha gets white even for
  // light content, and the 16-bit RGBA pixel keeps its high bytes 10, 20, 30 despite alpha 0.
  const Case cases[] = {
      {"fully transparent", rgba({9, 9, 9, 0}, {200, 10, 10, 0}), {255, 255, 255}},
      {"half black over white (dark content)", rgba({0, 0, 0, 128}, {20, 20, 20, 255}), {127, 127, 127}},
      {"half black over black (light content)", rgba({0, 0, 0, 128}, {250, 250, 250, 255}), {0, 0, 0}},
      {"transparent behind light text is black", rgba({50, 60, 70, 0}, {240, 240, 240, 255}), {0, 0, 0}},
      {"transparent behind dark text is white", rgba({50, 60, 70, 0}, {10, 10, 10, 255}), {255, 255, 255}},
      {"opaque keeps colour as B, G, R", rgba({10, 20, 30, 255}, {10, 20, 30, 255}), {30, 20, 10}},
      {"grey+alpha light content still on white", encode_png(2, 1, 4, 8, {250, 0, 250, 255}), {255, 255, 255}},
      {"16-bit RGBA keeps stored colours", encode_png(1, 1, 6, 16, {0x0A, 0, 0x14, 0, 0x1E, 0, 0, 0}), {30, 20, 10}},
      {"opaque RGB", encode_png(1, 1, 2, 8, {10, 20, 30}), {30, 20, 10}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto image = ocr_load_image_oriented(c.png);
    ASSERT_TRUE(image.has_value()) << image.error().display();
    EXPECT_EQ(image->order, ChannelOrder::kBgr);
    EXPECT_EQ(std::vector<std::uint8_t>(image->data.begin(), image->data.begin() + 3), c.first_pixel_bgr);
  }
}

TEST(OcrLoadImageOriented, DecodesGifAndBmpUnrotated) {
  // Palette entry 0 is red and entry 1 blue, so indices 0, 1 come out as 0, 0, 255 and 255, 0, 0
  // in B, G, R order.
  auto gif = ocr_load_image_oriented(testing::encode_gif(2, 1, {255, 0, 0, 0, 0, 255}, {{0, 1}}));
  ASSERT_TRUE(gif.has_value()) << gif.error().display();
  EXPECT_EQ(gif->data, (std::vector<std::uint8_t>{0, 0, 255, 255, 0, 0}));
  cv::Mat m(2, 3, CV_8UC3, cv::Scalar(1, 2, 3));
  std::vector<std::uint8_t> bmp;
  ASSERT_TRUE(cv::imencode(".bmp", m, bmp));
  auto image = ocr_load_image_oriented(bmp);
  ASSERT_TRUE(image.has_value());
  EXPECT_EQ(image->width, 3u);
  EXPECT_EQ(image->data[0], 1);
}

TEST(OcrImageFromBgr, ChecksSizes) {
  auto short_data = ocr_image_from_bgr(2, 2, std::vector<std::uint8_t>(11));
  ASSERT_FALSE(short_data.has_value());
  EXPECT_EQ(short_data.error().display(), "invalid image: image data size mismatch: expected 12, got 11");
  // 15 bytes would fail the length check too, as 0 * 5 pixels need none; the message shows that
  // the zero side is tested first.
  auto zero = ocr_image_from_bgr(0, 5, std::vector<std::uint8_t>(15));
  ASSERT_FALSE(zero.has_value());
  EXPECT_EQ(zero.error().display(), "invalid image: image width and height must be greater than zero");
  // Three times SIZE_MAX / 2 does not fit into size_t. It has to be noticed before the empty data
  // is reported as a size mismatch.
  auto overflow = ocr_image_from_bgr(SIZE_MAX / 2, 3, {});
  ASSERT_FALSE(overflow.has_value());
  EXPECT_EQ(overflow.error().display(), "invalid image: image dimensions overflow");
}

// Whole runs over bad or unusual files: an error text or a result, never a crash.
TEST(OcrRunAndAssemble, HandlesBadAndUnusualFiles) {
  std::mt19937 rng(7);
  Bytes noise(4096);
  for (auto& b : noise) b = static_cast<std::uint8_t>(rng());
  const Bytes page = testing::render_png({400, 100, {{"Truncated file", 10, 30, 28}}});
  // The first third keeps the signature, so the data is recognised as PNG and fails in decoding,
  // not in format detection.
  Bytes truncated(page.begin(), page.begin() + static_cast<std::ptrdiff_t>(page.size() / 3));
  const std::string text = "this is a plain text file, not an image\n";
  Bytes big16(64 * 32 * 6, 0xFF);  // white 16-bit RGB
  // The palette used below makes index 0 white and index 1 black, so the first pixel tells which
  // frame was decoded.
  const Bytes frame_a(32 * 32, 0), frame_b(32 * 32, 1);

  struct Case {
    const char* name;
    Bytes bytes;
    std::string error;  // prefix of the display text; empty = the run succeeds
    OcrOutputShape shape = OcrOutputShape::kEmpty;
  };
  // 20000 x 20000 pixels at 3 bytes each need 1,200,000,000 bytes, above the limit of 536,870,912.
  // These files hold little more than a header, so the size has to be judged before pixels are
  // read, or a different error would come back. In the GIF header 0x20, 0x4E is 20000, low byte
  // first.
  const Case cases[] = {
      {"empty", {}, "invalid image: The image format could not be determined"},
      {"random bytes", noise, "invalid image: The image format could not be determined"},
      {"non-image text", Bytes(text.begin(), text.end()), "invalid image: The image format could not be determined"},
      {"truncated PNG", truncated, "invalid image: failed to decode PNG data"},
      {"20000 x 20000 PNG", testing::png_header_only(20000, 20000),
       "invalid image: image of 20000 x 20000 pixels exceeds the decoding memory limit of 536870912 bytes"},
      {"20000 x 20000 GIF", Bytes{'G', 'I', 'F', '8', '9', 'a', 0x20, 0x4E, 0x20, 0x4E, 0, 0, 0, ';'},
       "invalid image: image of 20000 x 20000 pixels exceeds the decoding memory limit of 536870912 bytes"},
      {"20000 x 20000 PPM", [] { std::string h = "P6\n# huge\n20000 20000\n255\n"; return Bytes(h.begin(), h.end()); }(),
       "invalid image: image of 20000 x 20000 pixels exceeds the decoding memory limit of 536870912 bytes"},
      {"GIF without frames", Bytes{'G', 'I', 'F', '8', '9', 'a', 2, 0, 2, 0, 0, 0, 0, ';'},
       "invalid image: failed to decode GIF data: no image frame"},
      {"1 x 1 PNG", encode_png(1, 1, 2, 8, {0, 0, 0}), ""},
      {"CMYK JPEG", testing::encode_cmyk_jpeg(64, 48, 0, 0, 0, 0), ""},
      {"16-bit PNG", encode_png(64, 32, 2, 16, big16), ""},
      {"animated GIF", testing::encode_gif(32, 32, {255, 255, 255, 0, 0, 0}, {frame_a, frame_b}), ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto out = ocr_run_and_assemble(testing::shared_engine(), c.bytes, {}, nullptr);
    if (c.error.empty()) {
      ASSERT_TRUE(out.has_value()) << out.error().display();
      EXPECT_EQ(out->shape, c.shape);
    } else {
      ASSERT_FALSE(out.has_value());
      EXPECT_EQ(out.error().kind, OcrErrorKind::kInvalidImage);
      // Comparing a prefix lets decoder details follow the fixed text. A shorter message yields a
      // shorter substring and fails as well.
      EXPECT_EQ(out.error().display().substr(0, c.error.size()), c.error);
    }
  }
  // The CMYK file decodes to one flat colour, the GIF to its first frame.
  auto cmyk = ocr_load_image_oriented(testing::encode_cmyk_jpeg(16, 16, 0, 0, 0, 0));
  ASSERT_TRUE(cmyk.has_value());
  // Compares the first channel of the first pixel with the last channel of the last one, so it
  // holds for a neutral colour at both ends.
  EXPECT_EQ(cmyk->data.front(), cmyk->data.back());
  auto gif = ocr_load_image_oriented(testing::encode_gif(32, 32, {255, 255, 255, 0, 0, 0}, {frame_a, frame_b}));
  ASSERT_TRUE(gif.has_value());
  EXPECT_EQ(gif->data[0], 255);
}

}  // namespace
}  // namespace tessmark::ocr_engine
