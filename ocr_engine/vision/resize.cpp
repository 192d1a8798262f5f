// Resize kernels. Weights are computed once per column and row; the per-pixel work is
// integer fixed point, so results do not depend on thread count or vector width.
#include "ocr_engine/vision/resize.h"

#include <algorithm>
#include <cmath>
#include <mutex>

#include "ocr_engine/pipeline/numeric.h"
#include "ocr_engine/pipeline/worker_pool.h"

namespace tessmark::ocr_engine {

namespace {

// Resizes interleaved 3-byte images and samples them at fractional positions. The bilinear path
// first fills tables of source positions and weights in the scratch, then resize_rows blends two
// horizontally interpolated source rows per output row, either in one go or in blocks on the
// shared pool that only read those tables. ocr_resize_to_limit uses it to bring an image to sides
// that are multiples of 32. The bicubic path is separate: a table of 1024 weight sets, built on
// first use, is looked up for each sampled point.
constexpr std::size_t kParallelPixels = 393'216;
// A block brings its own row buffers and computes its first source rows afresh, so very small
// blocks would repeat work.
constexpr std::size_t kMinBlockRows = 64;

// Writes values scaled by 2048: a full byte of 255 becomes up to 522240. vertical_blend relies on
// this scale.
void horizontal_pass(const std::uint8_t* row, std::size_t src_w, std::size_t dst_w, const std::int32_t* src_col,
                     const std::int16_t* w, std::int32_t* out) {
  const std::int32_t last = static_cast<std::int32_t>(src_w) - 1;
  for (std::size_t dx = 0; dx < dst_w; ++dx) {
    const std::int32_t sx = src_col[dx];
    // In the last column both taps read the same pixel, which keeps the read inside the row.
    const std::int32_t x1 = std::min(sx + 1, last);
    const std::int32_t w0 = w[dx * 2], w1 = w[dx * 2 + 1];
    const std::uint8_t* a = row + static_cast<std::size_t>(sx) * 3;
    const std::uint8_t* b = row + static_cast<std::size_t>(x1) * 3;
    std::int32_t* o = out + dx * 3;
    o[0] = w0 * a[0] + w1 * b[0];
    o[1] = w0 * a[1] + w1 * b[1];
    o[2] = w0 * a[2] + w1 * b[2];
  }
}

// Both weights carry a scale of 2048, 22 bits together, which the shifts by 4, 16 and 2 remove;
// adding 2 rounds the last one. For b0 = 2048, h0 = 522240 and b1 = 0: 32640 * 2048 >> 16 is 1020,
// and 1022 >> 2 is 255.
inline std::uint8_t vertical_blend(std::int32_t b0, std::int32_t b1, std::int32_t h0, std::int32_t h1) {
  const std::int32_t v = (((b0 * (h0 >> 4)) >> 16) + ((b1 * (h1 >> 4)) >> 16) + 2) >> 2;
  return static_cast<std::uint8_t>(std::clamp(v, 0, 255));
}

// Computes the output rows from row_begin up to row_end. The result of a row depends only on the
// tables and the source, not on where the range starts, so any split into blocks gives the same
// bytes.
void resize_rows(std::span<const std::uint8_t> src, std::size_t src_w, std::size_t src_h, std::size_t dst_w,
                 std::size_t row_begin, std::size_t row_end, const ResizeScratch& t, std::int32_t* buf0,
                 std::int32_t* buf1, std::uint8_t* out) {
  const std::int32_t last_row = static_cast<std::int32_t>(src_h) - 1;
  const std::size_t stride = src_w * 3;
  // -1 matches no clamped row, so the first pass fills both buffers.
  std::int32_t have0 = -1, have1 = -1;  // source rows currently in buf0 / buf1
  for (std::size_t dy = row_begin; dy < row_end; ++dy) {
    const std::int32_t sy = t.src_row[dy];
    // src_row is stored unclamped and can be -1 above the first row centre. Clamping makes both
    // taps the same edge row there, and the blend returns that row.
    const std::int32_t r0 = std::clamp(sy, 0, last_row);
    const std::int32_t r1 = std::clamp(sy + 1, 0, last_row);
    // Moving down one source row turns the lower row into the upper: from rows 3 and 4 to rows 4
    // and 5, the swap leaves only row 5 to compute.
    if (r0 == have1 && r0 != have0) {
      std::swap(buf0, buf1);
      std::swap(have0, have1);
    }
    if (have0 != r0) {
      horizontal_pass(src.data() + static_cast<std::size_t>(r0) * stride, src_w, dst_w, t.src_col.data(),
                      t.col_weights.data(), buf0);
      have0 = r0;
    }
    if (have1 != r1) {
      horizontal_pass(src.data() + static_cast<std::size_t>(r1) * stride, src_w, dst_w, t.src_col.data(),
                      t.col_weights.data(), buf1);
      have1 = r1;
    }
    const std::int32_t b0 = t.row_weights[dy * 2], b1 = t.row_weights[dy * 2 + 1];
    // Addressed by the absolute row, so blocks write separate parts of out.
    std::uint8_t* o = out + dy * dst_w * 3;
    const std::size_t n = dst_w * 3;
    for (std::size_t i = 0; i < n; ++i) o[i] = vertical_blend(b0, b1, buf0[i], buf1[i]);
  }
}

}  // namespace

std::expected<void, OcrError> ocr_resize_bilinear(std::span<const std::uint8_t> src, std::size_t src_w,
                                                  std::size_t src_h, std::size_t dst_w, std::size_t dst_h,
                                                  std::vector<std::uint8_t>& out, ResizeScratch& scratch) {
  if (src_w == 0 || src_h == 0) {
    return ocr_fail(OcrErrorKind::kInvalidImage, "source width/height must be greater than zero");
  }
  if (dst_w == 0 || dst_h == 0) {
    return ocr_fail(OcrErrorKind::kInvalidImage, "destination width/height must be greater than zero");
  }
  std::size_t pixels = 0, bytes = 0;
  if (__builtin_mul_overflow(src_w, src_h, &pixels) || __builtin_mul_overflow(pixels, std::size_t{3}, &bytes)) {
    return ocr_fail(OcrErrorKind::kInvalidImage, "source size overflow");
  }
  if (src.size() != bytes) {
    return ocr_fail(OcrErrorKind::kInvalidImage, "invalid source BGR length: expected " + std::to_string(bytes) +
                                                     ", got " + std::to_string(src.size()));
  }
  // Equal sizes need no interpolation; the scratch tables are left untouched in this case.
  if (dst_w == src_w && dst_h == src_h) {
    out.assign(src.begin(), src.end());
    return {};
  }
  out.resize(dst_w * dst_h * 3);

  const double scale_x = 1.0 / (static_cast<double>(dst_w) / static_cast<double>(src_w));
  scratch.src_col.assign(dst_w, 0);
  scratch.col_weights.assign(dst_w * 2, 0);
  const std::int32_t last_col = static_cast<std::int32_t>(std::min<std::size_t>(src_w, INT32_MAX)) - 1;
  for (std::size_t dx = 0; dx < dst_w; ++dx) {
    // Maps pixel centres to pixel centres: from 4 columns to 2, the scale is 2 and column 0 lands
    // at 0.5 * 2 - 0.5 = 0.5, an even mix of source columns 0 and 1.
    float fx = static_cast<float>((static_cast<double>(dx) + 0.5) * scale_x - 0.5);
    std::int32_t sx = sat_cast<std::int32_t>(std::floor(fx));
    // Left of the first centre the edge pixel gets the full weight: from 2 columns to 4, column 0
    // lands at -0.25.
    if (sx < 0) {
      sx = 0;
      fx = 0.0f;
    } else {
      fx -= static_cast<float>(sx);
    }
    if (sx >= last_col) {
      sx = last_col;
      fx = 0.0f;
    }
    scratch.src_col[dx] = sx;
    scratch.col_weights[dx * 2] = sat_i16_round((1.0f - fx) * 2048.0f);
    scratch.col_weights[dx * 2 + 1] = sat_i16_round(fx * 2048.0f);
  }
  const double scale_y = 1.0 / (static_cast<double>(dst_h) / static_cast<double>(src_h));
  scratch.src_row.assign(dst_h, 0);
  scratch.row_weights.assign(dst_h * 2, 0);
  for (std::size_t dy = 0; dy < dst_h; ++dy) {
    const float fy = static_cast<float>((static_cast<double>(dy) + 0.5) * scale_y - 0.5);
    const std::int32_t sy = sat_cast<std::int32_t>(std::floor(fy));
    const float t = fy - static_cast<float>(sy);
    // Unlike the columns, rows keep their raw position and fraction, because resize_rows does the
    // clamping.
    scratch.src_row[dy] = sy;
    scratch.row_weights[dy * 2] = sat_i16_round((1.0f - t) * 2048.0f);
    scratch.row_weights[dy * 2 + 1] = sat_i16_round(t * 2048.0f);
  }

  WorkerPool& pool = ocr_worker_pool();
  if (dst_w * dst_h >= kParallelPixels && pool.thread_count() > 1) {
    // 300 rows on eight threads would give 37 per block, so the minimum of 64 applies and five
    // blocks result, the last with 44 rows.
    const std::size_t block = std::max(kMinBlockRows, dst_h / pool.thread_count());
    const std::size_t blocks = (dst_h + block - 1) / block;
    pool.parallel_for(blocks, [&](std::size_t b) {
      std::vector<std::int32_t> buf0(dst_w * 3), buf1(dst_w * 3);
      resize_rows(src, src_w, src_h, dst_w, b * block, std::min(dst_h, (b + 1) * block), scratch, buf0.data(),
                  buf1.data(), out.data());
    });
  } else {
    // The buffers only grow, so a scratch reused for narrower images does not reallocate. Two
    // calls must not share a scratch at the same time.
    if (scratch.row_buffer0.size() < dst_w * 3) scratch.row_buffer0.resize(dst_w * 3);
    if (scratch.row_buffer1.size() < dst_w * 3) scratch.row_buffer1.resize(dst_w * 3);
    resize_rows(src, src_w, src_h, dst_w, 0, dst_h, scratch, scratch.row_buffer0.data(), scratch.row_buffer1.data(),
                out.data());
  }
  return {};
}

// Rounds to the nearest multiple of 32 with 32 as the minimum: 100 is 3.125 units and gives 96,
// while 10 gives 32.
std::size_t round_to_32(std::size_t v) {
  const float units = rint_even(static_cast<float>(v) * 0.03125f);
  return std::max<std::size_t>(32, 32 * sat_cast<std::size_t>(units));
}

// Scales the chosen side towards limit, enlarging small images too, then rounds both sides
// separately, so the aspect ratio can shift a little. The returned factors, height first, are
// original size over new size: a 2000 x 1000 image limited to 960 on its larger side becomes 960 x
// 480, with a height factor of 1000 / 480.
OcrResult<LimitResize> ocr_resize_to_limit(const OcrEngineImage& image, std::size_t limit, bool use_larger_side) {
  const std::size_t side = use_larger_side ? std::max(image.width, image.height) : std::min(image.width, image.height);
  const float ratio = static_cast<float>(limit) / static_cast<float>(side);
  const std::size_t scaled_h = sat_cast<std::size_t>(ratio * static_cast<float>(image.height));
  const std::size_t scaled_w = sat_cast<std::size_t>(ratio * static_cast<float>(image.width));
  const std::size_t new_h = round_to_32(scaled_h), new_w = round_to_32(scaled_w);
  const std::vector<std::uint8_t> converted = image.order == ChannelOrder::kRgb ? bgr_bytes(image) : std::vector<std::uint8_t>{};
  std::span<const std::uint8_t> src = image.order == ChannelOrder::kRgb ? converted : image.data;
  ResizeScratch scratch;
  std::vector<std::uint8_t> out;
  if (auto r = ocr_resize_bilinear(src, image.width, image.height, new_w, new_h, out, scratch); !r) {
    return std::unexpected(r.error());
  }
  auto built = ocr_image_from_bgr(new_w, new_h, std::move(out));
  if (!built) return std::unexpected(built.error());
  return LimitResize{std::move(*built), static_cast<float>(image.height) / static_cast<float>(new_h),
                     static_cast<float>(image.width) / static_cast<float>(new_w)};
}

namespace {

// Weights of four neighbouring taps for a point at fraction t between the middle two. At t = 0
// they are 0, 1, 0, 0; at t = 0.5 they are -0.09375, 0.59375 and their mirror image. The last is
// the remainder, so the sum stays at 1.
std::array<float, 4> cubic_coeffs(float t) {
  const float k0 = ((-0.75f * (t + 1) + 3.75f) * (t + 1) - 6.0f) * (t + 1) + 3.0f;
  const float k1 = ((1.25f * t - 2.25f) * t) * t + 1.0f;
  const float k2 = ((1.25f * (1 - t) - 2.25f) * (1 - t)) * (1 - t) + 1.0f;
  const float k3 = 1.0f - k0 - k1 - k2;
  return {k0, k1, k2, k3};
}

std::array<CubicWeights, 1024> build_cubic_table() {
  std::array<CubicWeights, 1024> table{};
  for (int fy = 0; fy < 32; ++fy) {
    const auto ky = cubic_coeffs(static_cast<float>(fy) * 0.03125f);
    for (int fx = 0; fx < 32; ++fx) {
      const auto kx = cubic_coeffs(static_cast<float>(fx) * 0.03125f);
      CubicWeights& w = table[fy * 32 + fx];
      int sum = 0;
      for (int r = 0; r < 4; ++r) {
        for (int c = 0; c < 4; ++c) {
          w[r * 4 + c] = sat_i16_round(ky[r] * kx[c] * 32768.0f);
          sum += w[r * 4 + c];
        }
      }
      // The weights must add up to 32768 or flat areas would change brightness. At fraction 0, 0
      // the centre tap would need 32768, one more than an int16 holds; at 32767 the sum is one
      // short, and tap 10 receives the missing 1.
      if (sum != 32768) {
        // Correct within the lower-right 2 x 2 block of taps.
        const int diff = sum - 32768;
        int smallest = 10, largest = 10;
        for (int pos : {11, 14, 15}) {
          if (w[pos] < w[smallest]) {
            smallest = pos;
          } else if (w[pos] > w[largest]) {
            largest = pos;
          }
        }
        if (diff > 0) {
          w[smallest] = sat_cast<std::int16_t>(static_cast<double>(w[smallest] - diff));
        } else {
          w[largest] = sat_cast<std::int16_t>(static_cast<double>(w[largest] - diff));
        }
      }
    }
  }
  return table;
}

}  // namespace

const std::array<CubicWeights, 1024>& cubic_weight_table() {
  static const std::array<CubicWeights, 1024> table = build_cubic_table();
  return table;
}

// Coordinates are in 1/32 pixel: x = 70 means pixel 2 plus 6/32. The shift and the mask agree for
// negative values as well, since -1 gives pixel -1 plus 31/32. The image needs at least one pixel,
// and the result keeps its channel order.
std::array<std::uint8_t, 3> sample_bicubic(const OcrEngineImage& image, std::int32_t x, std::int32_t y) {
  const auto& table = cubic_weight_table();
  const std::int32_t bx = std::clamp<std::int32_t>(x >> 5, -32768, 32767);
  const std::int32_t by = std::clamp<std::int32_t>(y >> 5, -32768, 32767);
  const CubicWeights& w = table[(y & 31) * 32 + (x & 31)];
  const std::int64_t max_x = static_cast<std::int64_t>(image.width) - 1, max_y = static_cast<std::int64_t>(image.height) - 1;
  std::size_t cols[4], rows[4];
  for (int k = 0; k < 4; ++k) {
    // Taps outside the image repeat the edge: for bx = 0 the columns are 0, 0, 1 and 2.
    cols[k] = static_cast<std::size_t>(std::clamp<std::int64_t>(bx - 1 + k, 0, max_x));
    rows[k] = static_cast<std::size_t>(std::clamp<std::int64_t>(by - 1 + k, 0, max_y));
  }
  std::int32_t s[3] = {0, 0, 0};
  for (int r = 0; r < 4; ++r) {
    const std::uint8_t* row = image.data.data() + rows[r] * image.width * 3;
    for (int c = 0; c < 4; ++c) {
      const std::uint8_t* p = row + cols[c] * 3;
      const std::int32_t wt = w[r * 4 + c];
      s[0] += wt * p[0];
      s[1] += wt * p[1];
      s[2] += wt * p[2];
    }
  }
  std::array<std::uint8_t, 3> out;
  // Adding 16384, half of 32768, rounds to nearest. Negative weights can push the sum below 0 or
  // above 255 at sharp edges, hence the clamp.
  for (int ch = 0; ch < 3; ++ch) out[ch] = static_cast<std::uint8_t>(std::clamp((s[ch] + 16384) >> 15, 0, 255));
  return out;
}

}  // namespace tessmark::ocr_engine
