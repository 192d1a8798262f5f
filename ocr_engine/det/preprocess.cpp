// Detection preprocessing; see preprocess.h.
#include "ocr_engine/det/preprocess.h"

#include "ocr_engine/pipeline/numeric.h"
#include "ocr_engine/pipeline/worker_pool.h"

namespace tessmark::ocr_engine {

namespace {
// Compared with the pixels of one plane (height times width), not the three-channel total, so a
// 512 x 512 grid is the smallest square one that can be split among threads.
constexpr std::size_t kParallelPixels = 262'144;
}

// "max" shrinks an image whose longer side exceeds the limit; any other limit_type enlarges one
// whose shorter side is below it. With "max" and 960, a 1920 x 1080 image gets ratio 0.5, so 540
// rows and 960 columns go to round_to_32.
OcrResult<DetGrid> ocr_det_grid(const DetectorSettings& s, std::size_t w, std::size_t h) {
  if (w == 0 || h == 0) return ocr_fail(OcrErrorKind::kInvalidImage, "detector image width/height cannot be zero");
  float ratio = 1.0f;
  const float limit = static_cast<float>(s.limit_side_len);
  if (s.limit_type == "max") {
    const std::size_t side = std::max(w, h);
    if (side > s.limit_side_len) ratio = limit / static_cast<float>(side);
  } else {
    const std::size_t side = std::min(w, h);
    if (side < s.limit_side_len) ratio = limit / static_cast<float>(side);
  }
  // A very elongated image can scale one side below a single pixel: 5000 x 2 under "max" 960 gives
  // 0.384 rows, which is raised to 1.
  const std::size_t rh = std::max<std::size_t>(1, sat_cast<std::size_t>(static_cast<float>(h) * ratio));
  const std::size_t rw = std::max<std::size_t>(1, sat_cast<std::size_t>(static_cast<float>(w) * ratio));
  return DetGrid{round_to_32(rh), round_to_32(rw)};
}

OcrResult<DetGrid> ocr_det_preprocess(const DetectorSettings& s, const OcrEngineImage& image, std::vector<float>& buffer,
                                      std::vector<std::uint8_t>& resized, ResizeScratch& scratch) {
  auto grid = ocr_det_grid(s, image.width, image.height);
  if (!grid) return grid;
  const std::size_t H = grid->height, W = grid->width;
  std::size_t plane = 0, total = 0;
  // The indexing below assumes 3 * H * W fits in std::size_t, so the products are checked before
  // the buffer is sized from them.
  if (__builtin_mul_overflow(H, W, &plane) || __builtin_mul_overflow(plane, std::size_t{3}, &total)) {
    return ocr_fail(OcrErrorKind::kInvalidInput, "det output buffer size overflow");
  }
  buffer.resize(total);
  // Must live until the resize is done, because src merely views these bytes.
  const std::vector<std::uint8_t> converted = image.order == ChannelOrder::kRgb ? bgr_bytes(image) : std::vector<std::uint8_t>{};
  std::span<const std::uint8_t> src = image.order == ChannelOrder::kRgb ? converted : image.data;
  if (auto r = ocr_resize_bilinear(src, image.width, image.height, W, H, resized, scratch); !r) {
    return std::unexpected(r.error());
  }
  // The row loop indexes resized without bounds checks, so its size has to be exactly 3 * H * W.
  if (resized.size() != total) {
    return ocr_fail(OcrErrorKind::kInvalidInput, "det source BGR size mismatch: expected " + std::to_string(total) +
                                                     ", got " + std::to_string(resized.size()));
  }
  float scale[3], shift[3];
  // Folds (v * 0.003921569 - mean) / std into one multiplication and one addition. With mean 0.485
  // and std 0.229, byte 0 becomes about -2.118 and byte 255 about 2.249.
  for (int c = 0; c < 3; ++c) {
    scale[c] = 0.003921569f / s.std[c];
    shift[c] = -s.mean[c] / s.std[c];
  }
  // Splits interleaved pixels into three consecutive planes. Each row has its own slots in every
  // plane, so disjoint row ranges can run at the same time.
  auto rows = [&](std::size_t y0, std::size_t y1) {
    for (std::size_t y = y0; y < y1; ++y) {
      const std::uint8_t* px = &resized[y * W * 3];
      float* b = &buffer[y * W];
      float* g = &buffer[plane + y * W];
      float* r = &buffer[2 * plane + y * W];
      for (std::size_t x = 0; x < W; ++x) {
        b[x] = static_cast<float>(px[x * 3]) * scale[0] + shift[0];
        g[x] = static_cast<float>(px[x * 3 + 1]) * scale[1] + shift[1];
        r[x] = static_cast<float>(px[x * 3 + 2]) * scale[2] + shift[2];
      }
    }
  };
  WorkerPool& pool = ocr_worker_pool();
  if (plane >= kParallelPixels && pool.thread_count() > 1) {
    const std::size_t blocks = pool.thread_count();
    // Neighbouring blocks compute the same boundary, so no row is skipped or done twice: 736 rows
    // in 3 blocks give 0-245, 245-490 and 490-736.
    pool.parallel_for(blocks, [&](std::size_t i) { rows(H * i / blocks, H * (i + 1) / blocks); });
  } else {
    rows(0, H);
  }
  return grid;
}

}  // namespace tessmark::ocr_engine
