// The image codec: PNG written from every pixel layout decodes to the same pixels (channel
// order and 16-bit byte order included), and refused input says why by its kind.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <unistd.h>
#include <string>

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>

#include "image_codec/image_codec.h"

namespace tessmark::image_codec {
namespace {

std::span<const std::uint8_t> bytes_of(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// Distinct values in every channel, so that a swapped or dropped channel shows.
cv::Mat pattern(int type) {
  cv::Mat m(3, 5, type);
  const int channels = m.channels();
  const bool wide = m.depth() == CV_16U;
  for (int y = 0; y < m.rows; ++y)
    for (int x = 0; x < m.cols; ++x)
      for (int c = 0; c < channels; ++c) {
        const int v = 40 * c + 7 * x + 3 * y + 1;
        if (wide) m.ptr<std::uint16_t>(y)[x * channels + c] = static_cast<std::uint16_t>(v * 257 + c);
        else m.ptr<std::uint8_t>(y)[x * channels + c] = static_cast<std::uint8_t>(v);
      }
  return m;
}

TEST(ImageCodec, PngRoundTripKeepsEveryLayout) {
  struct Case {
    const char* name;
    int type;
    DecodedLayout layout;
  };
  const Case cases[] = {
      {"grey", CV_8UC1, DecodedLayout::kGrey8},       {"grey+alpha", CV_8UC2, DecodedLayout::kGreyAlpha8},
      {"BGR", CV_8UC3, DecodedLayout::kOther},        {"BGRA", CV_8UC4, DecodedLayout::kRgba8},
      {"grey 16", CV_16UC1, DecodedLayout::kOther},   {"BGRA 16", CV_16UC4, DecodedLayout::kOther},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const cv::Mat in = pattern(c.type);
    auto png = encode_png(in);
    ASSERT_TRUE(png) << png.error().text;
    EXPECT_EQ(probe_image_header(bytes_of(*png)).format, "PNG");
    auto out = decode_image(bytes_of(*png));
    ASSERT_TRUE(out) << out.error().text;
    EXPECT_EQ(out->layout, c.layout);
    ASSERT_EQ(out->pixels.type(), in.type());
    EXPECT_EQ(cv::norm(in, out->pixels, cv::NORM_INF), 0.0);
  }
  // Packed RGBA rows come back as RGBA, and through the general decoder as BGRA.
  const std::vector<std::uint8_t> rgba = {10, 20, 30, 255, 40, 50, 60, 128};
  auto png = encode_png_rgba(rgba.data(), 2, 1);
  ASSERT_TRUE(png);
  auto back = decode_png_rgba(*png);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->pixels, rgba);
  auto bgra = decode_image(bytes_of(*png));
  ASSERT_TRUE(bgra);
  EXPECT_EQ(bgra->pixels.at<cv::Vec4b>(0, 1), cv::Vec4b(60, 50, 40, 128));
}

TEST(ImageCodec, RefusedInputSaysWhyByItsKind) {
  // A PNG header that claims 100,000 x 100,000 RGBA pixels: refused before any allocation.
  const std::string huge(
      "\x89\x50\x4e\x47\x0d\x0a\x1a\x0a\x00\x00\x00\x0d\x49\x48\x44\x52\x00\x01\x86\xa0\x00\x01\x86\xa0"
      "\x08\x06\x00\x00\x00\xa8\x52\x0b\xc8",
      33);
  struct Case {
    const char* name;
    std::string bytes;
    CodecErrorKind kind;
  };
  const Case cases[] = {
      {"empty", "", CodecErrorKind::kUnknownFormat},
      {"text", "hello, not an image", CodecErrorKind::kUnknownFormat},
      {"signature only", std::string("\x89PNG\r\n\x1a\n", 8), CodecErrorKind::kUndecodable},
      {"broken JPEG", std::string("\xff\xd8\xff\xe0\0\x10JFIF", 10), CodecErrorKind::kUndecodable},
      {"broken GIF", "GIF89a\x02", CodecErrorKind::kUndecodable},
      {"huge", huge, CodecErrorKind::kTooLarge},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto out = decode_image(bytes_of(c.bytes));
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().kind, c.kind);
    EXPECT_FALSE(out.error().text.empty());
  }
  auto floating = encode_png(cv::Mat(2, 2, CV_32FC1, cv::Scalar(0.5)));
  ASSERT_FALSE(floating);
  EXPECT_EQ(floating.error().kind, CodecErrorKind::kUnencodable);
  EXPECT_FALSE(encode_png(cv::Mat()));
}

bool codecs_mapped() {
  std::ifstream maps("/proc/self/maps");
  std::string line;
  while (std::getline(maps, line))
    if (line.find("libopencv_imgcodecs") != std::string::npos) return true;
  return false;
}

// OpenCV's codecs are not linked: a fresh process has none of their libraries mapped until
// the first decode, and the functions found at run time read back what they wrote (a wrong
// signature would garble the pixels or crash here).
TEST(ImageCodec, OpenCvCodecsLoadOnFirstUseAndReadBackWhatTheyWrote) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");  // a fresh process, not a fork of this one
  EXPECT_EXIT(
      {
        if (codecs_mapped()) std::exit(2);
        std::vector<std::uint8_t> png;
        if (!opencv_imencode(".png", pattern(CV_8UC3), png) || !codecs_mapped()) std::exit(3);
        std::exit(0);
      },
      testing::ExitedWithCode(0), "");

  const cv::Mat bgr = pattern(CV_8UC3);
  for (const char* lossless : {".png", ".tiff", ".bmp"}) {
    SCOPED_TRACE(lossless);
    std::vector<std::uint8_t> bytes;
    ASSERT_TRUE(opencv_imencode(lossless, bgr, bytes));
    const cv::Mat back = opencv_imdecode(cv::Mat(bytes), cv::IMREAD_UNCHANGED);
    ASSERT_EQ(back.type(), bgr.type());
    EXPECT_EQ(cv::norm(bgr, back, cv::NORM_INF), 0.0);
    auto decoded = decode_image(bytes);  // the program's own decoder goes the same way
    ASSERT_TRUE(decoded) << decoded.error().text;
    EXPECT_EQ(cv::norm(bgr, decoded->pixels, cv::NORM_INF), 0.0);
  }
  // Encoder parameters reach the encoder: a lower JPEG quality gives a smaller file.
  cv::Mat noisy(64, 64, CV_8UC3);
  cv::randu(noisy, 0, 255);
  std::vector<std::uint8_t> good, poor;
  ASSERT_TRUE(opencv_imencode(".jpg", noisy, good, {cv::IMWRITE_JPEG_QUALITY, 95}));
  ASSERT_TRUE(opencv_imencode(".jpg", noisy, poor, {cv::IMWRITE_JPEG_QUALITY, 10}));
  EXPECT_LT(poor.size(), good.size());
  EXPECT_EQ(opencv_imdecode(cv::Mat(poor), cv::IMREAD_COLOR).size(), noisy.size());

  // A file by its path, and input no codec reads.
  std::vector<std::uint8_t> png;
  ASSERT_TRUE(opencv_imencode(".png", bgr, png));
  const std::string path = testing::TempDir() + "opencv-codecs-" + std::to_string(::getpid()) + ".png";
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(png.data()), static_cast<std::streamsize>(png.size()));
  const cv::Mat read = opencv_imread(path, cv::IMREAD_COLOR);
  std::remove(path.c_str());
  ASSERT_EQ(read.type(), bgr.type());
  EXPECT_EQ(cv::norm(bgr, read, cv::NORM_INF), 0.0);
  EXPECT_TRUE(opencv_imread(path, cv::IMREAD_COLOR).empty());
  const std::vector<std::uint8_t> garbage = {1, 2, 3, 4, 5, 6, 7, 8};
  EXPECT_TRUE(opencv_imdecode(cv::Mat(garbage), cv::IMREAD_UNCHANGED).empty());
}

}  // namespace
}  // namespace tessmark::image_codec
