// Image resize kernels: fixed-point bilinear resize, the resize of a whole image to a
// side limit in multiples of 32, and bicubic sampling at 1/32-pixel positions.
#pragma once
#include <array>
#include <cstdint>
#include <span>
#include <vector>

#include "ocr_engine/pipeline/config.h"
#include "ocr_engine/pipeline/image_ops.h"

namespace tessmark::ocr_engine {

// Reusable working storage of ocr_resize_bilinear, lent by its owner to each call.
struct ResizeScratch {
  std::vector<std::int32_t> src_col;
  std::vector<std::int16_t> col_weights;  // (w0, w1) per destination column
  std::vector<std::int32_t> src_row;
  std::vector<std::int16_t> row_weights;  // (b0, b1) per destination row
  std::vector<std::int32_t> row_buffer0;
  std::vector<std::int32_t> row_buffer1;
};

std::expected<void, OcrError> ocr_resize_bilinear(std::span<const std::uint8_t> src, std::size_t src_w,
                                                  std::size_t src_h, std::size_t dst_w, std::size_t dst_h,
                                                  std::vector<std::uint8_t>& out, ResizeScratch& scratch);

struct LimitResize {
  OcrEngineImage image;
  float ratio_h = 1.0f;  // input height / new height
  float ratio_w = 1.0f;  // input width / new width
};

OcrResult<LimitResize> ocr_resize_to_limit(const OcrEngineImage& image, std::size_t limit, bool use_larger_side);

// max(32, 32 * round_half_even(v * 0.03125)) in single precision.
std::size_t round_to_32(std::size_t v);

using CubicWeights = std::array<std::int16_t, 16>;
const std::array<CubicWeights, 1024>& cubic_weight_table();

// X, Y in 1/32 pixel; border pixels repeat outward. Image must be Bgr.
std::array<std::uint8_t, 3> sample_bicubic(const OcrEngineImage& image, std::int32_t x, std::int32_t y);

}  // namespace tessmark::ocr_engine
