// Rotate-crop: cuts each detected text box out of the working image as an upright
// line image (plain copy for axis-aligned boxes, perspective warp otherwise).
#pragma once
#include <array>
#include <vector>

#include "ocr_engine/pipeline/config.h"
#include "ocr_engine/pipeline/image_ops.h"

namespace tessmark::ocr_engine {

struct OcrPoint {
  float x = 0.0f;
  float y = 0.0f;
  bool operator==(const OcrPoint&) const = default;
};
using OcrBox = std::array<OcrPoint, 4>;  // top left, top right, bottom right, bottom left

OcrResult<OcrEngineImage> ocr_rotate_crop(const OcrEngineImage& image, const OcrBox& box);

// One crop per box in box order, cut in parallel; the first failing box's error wins.
OcrResult<std::vector<OcrEngineImage>> ocr_crop_boxes(const OcrEngineImage& image, const std::vector<OcrBox>& boxes);

}  // namespace tessmark::ocr_engine
