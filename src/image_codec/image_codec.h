// Encoded images in and out, for every folder: decoding of the formats the program reads
// (by leading bytes, under one memory limit, upright by EXIF on request) and PNG, the one
// format it writes. Knows no subsystem.
#pragma once
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <opencv2/core.hpp>

namespace tessmark::image_codec {

// Decoded images above this many bytes of pixel buffer are refused before any allocation.
inline constexpr std::uint64_t kDecodeLimitBytes = 536'870'912;

// Why a decode or an encode failed. Callers branch on the kind; the text is what they show.
enum class CodecErrorKind : std::uint8_t {
  kUnknownFormat = 1,  // no signature of a format the codec knows
  kTooLarge = 2,       // past the decoding memory limit
  kUndecodable = 3,    // a known format whose data the decoder cannot read
  kUnencodable = 4,    // pixels the PNG encoder cannot take, or the encoder failed
};
struct CodecError {
  CodecErrorKind kind = CodecErrorKind::kUndecodable;
  std::string text;
};

enum class DecodedLayout : std::uint8_t { kGrey8, kGreyAlpha8, kRgba8, kOther };

struct DecodedImage {
  cv::Mat pixels;  // OpenCV channel order: grey, grey+alpha, BGRA, BGR, 16-bit or float
  DecodedLayout layout = DecodedLayout::kOther;
};

// What the leading bytes tell without decoding: the format ("PNG", "JPEG", "GIF", "BMP",
// "WebP", "TIFF", "PNM"; empty when unknown) and, where the header is simple, the size.
struct ImageHeaderInfo {
  std::string format;
  std::optional<std::uint64_t> width, height, bytes_per_pixel;
};
ImageHeaderInfo probe_image_header(std::span<const std::uint8_t> bytes);

// True when the leading bytes carry a signature of a format the codec decodes.
bool image_signature_known(std::span<const std::uint8_t> leading);

struct ImageSize {
  std::uint64_t width = 0;
  std::uint64_t height = 0;
};
// Width and height read from the header alone; absent when it cannot be read.
std::optional<ImageSize> image_header_size(std::span<const std::uint8_t> bytes);

// Decodes by the leading bytes (OpenCV codecs, giflib for GIF's first frame). Texts are the
// codec's description, without a prefix of the caller's.
std::expected<DecodedImage, CodecError> decode_image(std::span<const std::uint8_t> bytes);

// Orientation tag of the primary EXIF directory (JPEG, TIFF, PNG eXIf, WebP), when it is a
// BYTE, SHORT or LONG.
std::optional<std::uint32_t> read_exif_orientation(std::span<const std::uint8_t> bytes);
// The pixels turned and mirrored as the orientation tag says (1 or none: unchanged).
cv::Mat apply_exif_orientation(const cv::Mat& in, std::optional<std::uint32_t> orientation);
// decode_image's pixels, turned upright by the EXIF orientation.
std::expected<cv::Mat, CodecError> decode_image_upright(std::span<const std::uint8_t> bytes);

// PNG with zlib's fastest level and adaptive row filtering, so a full-screen still encodes
// in tens of milliseconds. Takes OpenCV's layouts: 1 (grey), 2 (grey+alpha), 3 (BGR) or
// 4 (BGRA) channels of 8 or 16 bits; anything else is kUnencodable.
std::expected<std::string, CodecError> encode_png(const cv::Mat& pixels);

struct RgbaImage {
  std::uint32_t width = 0, height = 0;
  std::vector<std::uint8_t> pixels;  // RGBA8, rows packed
};
// The same encoder over packed RGBA8 rows.
std::expected<std::string, CodecError> encode_png_rgba(const std::uint8_t* pixels, std::uint32_t width,
                                                       std::uint32_t height);
// A PNG (only) as packed RGBA8, under the decoding memory limit.
std::expected<RgbaImage, CodecError> decode_png_rgba(std::string_view png);

// OpenCV's own codecs (imdecode, imread, imencode with the same arguments), loaded on their
// first use. They throw what OpenCV throws; without the library they answer an empty image or false.
cv::Mat opencv_imdecode(const cv::Mat& buffer, int flags);
cv::Mat opencv_imread(const std::string& path, int flags);
bool opencv_imencode(const std::string& extension, const cv::Mat& image, std::vector<std::uint8_t>& out,
                     const std::vector<int>& params = {});

}  // namespace tessmark::image_codec
