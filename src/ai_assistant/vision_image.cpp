// A record's image for a vision model: at most 20 MiB read, at most 1600 px a side, sent as
// PNG in Base64 under a fixed name so the local path never reaches the provider.
#include <sys/stat.h>

#include <cmath>
#include <opencv2/imgproc.hpp>

#include "ai_assistant/assistant_internal.h"
#include "image_codec/image_codec.h"
#include "platform/file_facts.h"
#include "support/atomic_file.h"
#include "support/text.h"

namespace tessmark::ai_assistant {

std::pair<std::uint32_t, std::uint32_t> vision_image_size(std::uint32_t width, std::uint32_t height) {
  if (width <= kVisionImageMaxSide && height <= kVisionImageMaxSide) return {width, height};
  const double factor = std::min(double(kVisionImageMaxSide) / width, double(kVisionImageMaxSide) / height);
  const auto side = [&](std::uint32_t v) { return std::max<std::uint32_t>(1, std::uint32_t(std::llround(v * factor))); };
  return {side(width), side(height)};
}

std::expected<VisionImage, std::string> load_vision_image(const std::string& path) {
  auto st = platform::path_facts(path, true);
  if (!st) return std::unexpected("无法读取目标图片文件");
  // Checked before reading, so an oversized file is never loaded.
  if (st->size == 0 || st->size > kVisionImageMaxBytes)
    return std::unexpected("图片体积超出多模态读取上限（20 MiB）");
  std::string bytes;
  if (read_file(path, bytes, kVisionImageMaxBytes)) return std::unexpected("无法读取目标图片数据");
  auto pixels = image_codec::decode_image_upright(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
  if (!pixels || pixels->empty()) return std::unexpected("图片格式暂不支持多模态读取，请先运行内置 OCR");
  cv::Mat image = std::move(*pixels);
  const auto [w, h] = vision_image_size(std::uint32_t(image.cols), std::uint32_t(image.rows));
  if (w != std::uint32_t(image.cols) || h != std::uint32_t(image.rows)) {
    // Area averaging: every source pixel contributes when shrinking; the pixel format stays.
    cv::Mat resized;
    cv::resize(image, resized, cv::Size(int(w), int(h)), 0, 0, cv::INTER_AREA);
    image = std::move(resized);
  }
  auto png = image_codec::encode_png(image);
  if (!png) return std::unexpected("转换多模态图片数据失败");
  VisionImage out;
  out.attachment = ImageAttachment{"image/png", base64_encode(*png), "record_image.png"};
  out.width = std::uint32_t(image.cols);
  out.height = std::uint32_t(image.rows);
  return out;
}

}  // namespace tessmark::ai_assistant
