// Rotate-crop of text boxes: fast copy path, perspective solve by LU with full
// pivoting, bicubic warp, and the quarter turn of tall crops.
#include "ocr_engine/vision/rotate_crop.h"

#include <cmath>
#include <cstring>
#include <limits>
#include <optional>

#include "ocr_engine/pipeline/numeric.h"
#include "ocr_engine/pipeline/worker_pool.h"
#include "ocr_engine/vision/resize.h"

namespace tessmark::ocr_engine {

namespace {

using Mat3 = std::array<double, 9>;

float distance(OcrPoint a, OcrPoint b) {
  const float dx = a.x - b.x, dy = a.y - b.y;
  return std::sqrt(dx * dx + dy * dy);
}

std::int32_t round_i32(float v) { return sat_cast<std::int32_t>(rint_even(v)); }

// Solves A h = b (8 x 8) by LU with full pivoting; nothing when singular.
std::optional<std::array<double, 8>> solve8(std::array<std::array<double, 8>, 8> a, std::array<double, 8> b) {
  constexpr int n = 8;
  std::array<int, n> col_perm;
  for (int i = 0; i < n; ++i) col_perm[i] = i;
  for (int k = 0; k < n; ++k) {
    // Pivot: largest magnitude in the remaining block, column by column, top to bottom.
    int pr = k, pc = k;
    // Starting below zero lets an all-zero block set best to exactly 0.0, which the check after
    // the search relies on.
    double best = -1.0;
    for (int c = k; c < n; ++c) {
      for (int r = k; r < n; ++r) {
        if (std::abs(a[r][c]) > best) {
          best = std::abs(a[r][c]);
          pr = r;
          pc = c;
        }
      }
    }
    if (best == 0.0) break;  // decomposition stops; singularity is judged below
    std::swap(a[k], a[pr]);
    std::swap(b[k], b[pr]);
    // Swapping columns renames unknowns, so whole columns move, finished rows included, and
    // col_perm records which unknown now sits where.
    if (pc != k) {
      for (int r = 0; r < n; ++r) std::swap(a[r][k], a[r][pc]);
      std::swap(col_perm[k], col_perm[pc]);
    }
    // The elimination is applied to b in the same pass, so back substitution needs only the upper
    // triangle. The factors left below the diagonal are not used for the solution.
    for (int r = k + 1; r < n; ++r) {
      const double f = a[r][k] / a[k][k];
      a[r][k] = f;
      for (int c = k + 1; c < n; ++c) a[r][c] -= f * a[k][c];
      b[r] -= f * b[k];
    }
  }
  if (a[n - 1][n - 1] == 0.0) return std::nullopt;
  // An early break leaves a zero at its own diagonal place, so this scan turns it into "no
  // solution" before the divisions by a[r][r].
  for (int k = 0; k < n; ++k) {
    if (a[k][k] == 0.0) return std::nullopt;
  }
  std::array<double, n> y{};
  for (int r = n - 1; r >= 0; --r) {
    double s = b[r];
    for (int c = r + 1; c < n; ++c) s -= a[r][c] * y[c];
    y[r] = s / a[r][r];
  }
  std::array<double, n> h{};
  // Undoes the column swaps: if the first pivot came from column 6, col_perm[0] is 6 and y[0] is
  // really h[6].
  for (int i = 0; i < n; ++i) h[col_perm[i]] = y[i];
  return h;
}

// Finds the matrix that takes the box corners, in order, to (0,0), (w,0), (w,h) and (0,h). Each
// corner gives two rows, from u = (h0*x + h1*y + h2) / (h6*x + h7*y + 1) multiplied out, and
// likewise for v. The ninth element is fixed at 1, which leaves eight unknowns for eight
// equations. Corners that give no solution, for example all four at one point, yield the identity.
Mat3 perspective_transform(const OcrBox& p, double w, double h) {
  const double u[4] = {0, w, w, 0}, v[4] = {0, 0, h, h};
  std::array<std::array<double, 8>, 8> a{};
  std::array<double, 8> b{};
  for (int i = 0; i < 4; ++i) {
    const double x = p[i].x, y = p[i].y;
    a[i * 2] = {x, y, 1, 0, 0, 0, -x * u[i], -y * u[i]};
    b[i * 2] = u[i];
    a[i * 2 + 1] = {0, 0, 0, x, y, 1, -x * v[i], -y * v[i]};
    b[i * 2 + 1] = v[i];
  }
  auto hc = solve8(a, b);
  if (!hc) return {1, 0, 0, 0, 1, 0, 0, 0, 1};
  const auto& q = *hc;
  return {q[0], q[1], q[2], q[3], q[4], q[5], q[6], q[7], 1.0};
}

// Adjugate divided by the determinant. A determinant of exactly zero gives the identity, so the
// caller always gets a matrix to work with.
Mat3 invert(const Mat3& m) {
  const double a = m[0], b = m[1], c = m[2], d = m[3], e = m[4], f = m[5], g = m[6], h = m[7], k = m[8];
  const double det = a * (e * k - f * h) - b * (d * k - f * g) + c * (d * h - e * g);
  if (det == 0.0) return {1, 0, 0, 0, 1, 0, 0, 0, 1};
  return {(e * k - f * h) / det, (c * h - b * k) / det, (b * f - c * e) / det,
          (f * g - d * k) / det, (a * k - c * g) / det, (c * d - a * f) / det,
          (d * h - e * g) / det, (b * g - a * h) / det, (a * e - b * d) / det};
}

// Takes a coordinate already multiplied by 32, so 336 stands for pixel 10.5. NaN and infinity
// become 0 before the conversion to an integer.
std::int32_t fixed_position(double v) {
  if (!std::isfinite(v)) return 0;
  return sat_cast<std::int32_t>(rint_even(v));
}

// Quarter turn counter-clockwise when the crop is at least 1.5 times as tall as wide.
OcrResult<OcrEngineImage> turn_if_tall(OcrEngineImage crop) {
  const std::size_t w = crop.width, h = crop.height;
  // A crop 20 wide and 30 high has ratio 1.5 and is turned; at 29 high it is 1.45 and stays. Both
  // callers pass a width of at least 1, so the division is defined.
  if (static_cast<float>(h) / static_cast<float>(w) < 1.5f) return crop;
  std::vector<std::uint8_t> out(w * h * 3);
  for (std::size_t r = 0; r < w; ++r) {      // result rows
    for (std::size_t c = 0; c < h; ++c) {    // result columns
      // Result row r is source column w-1-r read downwards, so the right edge becomes the top row.
      // The result is h wide and w high, hence the row stride of h.
      std::memcpy(&out[(r * h + c) * 3], &crop.data[(c * w + (w - 1 - r)) * 3], 3);
    }
  }
  return ocr_image_from_bgr(h, w, std::move(out));
}

}  // namespace

OcrResult<OcrEngineImage> ocr_rotate_crop(const OcrEngineImage& image, const OcrBox& box) {
  // The zero test keeps the unsigned width - 1 from wrapping around on an empty image.
  const float max_x = image.width ? static_cast<float>(image.width - 1) : 0.0f;
  const float max_y = image.height ? static_cast<float>(image.height - 1) : 0.0f;
  OcrBox p = box;
  for (auto& pt : p) {
    pt.x = std::clamp(pt.x, 0.0f, max_x);
    pt.y = std::clamp(pt.y, 0.0f, max_y);
  }
  const std::vector<std::uint8_t> converted =
      image.order == ChannelOrder::kRgb ? bgr_bytes(image) : std::vector<std::uint8_t>{};
  // src is either the caller's image or the local BGR copy. The copy is declared at function scope
  // because both the plain copy and the warp read through this pointer.
  const OcrEngineImage* src = &image;
  OcrEngineImage bgr_copy;
  if (image.order == ChannelOrder::kRgb) {
    bgr_copy = OcrEngineImage{converted, image.width, image.height, ChannelOrder::kBgr};
    src = &bgr_copy;
  }

  // All four edges must be level or upright within 0.001 pixel, measured after the corners were
  // clamped.
  const bool axis_aligned = std::abs(p[0].y - p[1].y) <= 0.001f && std::abs(p[0].x - p[3].x) <= 0.001f &&
                            std::abs(p[2].y - p[3].y) <= 0.001f && std::abs(p[1].x - p[2].x) <= 0.001f;
  if (axis_aligned) {
    const std::int64_t w = static_cast<std::int64_t>(image.width), h = static_cast<std::int64_t>(image.height);
    const std::int64_t left = std::clamp<std::int64_t>(round_i32(std::min(p[0].x, p[3].x)), 0, w - 1);
    // right and bottom are exclusive: corners at x = 10 and x = 50 copy columns 10 to 49, 40 in
    // all.
    const std::int64_t right = std::clamp<std::int64_t>(round_i32(std::max(p[1].x, p[2].x)), 0, w);
    const std::int64_t top = std::clamp<std::int64_t>(round_i32(std::min(p[0].y, p[1].y)), 0, h - 1);
    const std::int64_t bottom = std::clamp<std::int64_t>(round_i32(std::max(p[2].y, p[3].y)), 0, h);
    // A box from x = 10.1 to 10.4 rounds to zero width, and a mirrored one has right below left.
    // Both go on to the warp, which makes a crop of at least 1 by 1.
    if (right > left && bottom > top) {
      const std::size_t cw = static_cast<std::size_t>(right - left), ch = static_cast<std::size_t>(bottom - top);
      std::vector<std::uint8_t> out(cw * ch * 3);
      for (std::size_t r = 0; r < ch; ++r) {
        std::memcpy(&out[r * cw * 3], &src->data[((static_cast<std::size_t>(top) + r) * image.width +
                                                  static_cast<std::size_t>(left)) * 3],
                    cw * 3);
      }
      auto crop = ocr_image_from_bgr(cw, ch, std::move(out));
      if (!crop) return crop;
      return turn_if_tall(std::move(*crop));
    }
  }

  // Opposite edges of a slanted box can differ in length, and the longer one sets the crop size.
  const float width_f = std::max(distance(p[0], p[1]), distance(p[3], p[2]));
  const float height_f = std::max(distance(p[0], p[3]), distance(p[1], p[2]));
  const std::size_t cw = sat_cast<std::size_t>(std::max(width_f, 1.0f));
  const std::size_t ch = sat_cast<std::size_t>(std::max(height_f, 1.0f));
  // The transform leads from the box to the crop, but the loop below visits crop pixels and asks
  // where each comes from, so it needs the inverse. That way every output pixel is filled once.
  const Mat3 n = invert(perspective_transform(p, static_cast<double>(cw), static_cast<double>(ch)));
  std::size_t bytes = 0;
  // The byte count is checked before the allocation, since a wrapped product would give a buffer
  // smaller than the loops write.
  if (__builtin_mul_overflow(cw, ch, &bytes) || __builtin_mul_overflow(bytes, std::size_t{3}, &bytes)) {
    return ocr_fail(OcrErrorKind::kInvalidImage, "image dimensions overflow");
  }
  std::vector<std::uint8_t> out(bytes);
  for (std::size_t y = 0; y < ch; ++y) {
    const double yd = static_cast<double>(y);
    // Homogeneous source position for x = 0 of this row. The inner loop moves one column by adding
    // n[0], n[3] and n[6], and starting afresh on each row keeps rounding errors from building up
    // down the image.
    double X = n[1] * yd + n[2], Y = n[4] * yd + n[5], Z = n[7] * yd + n[8];
    std::uint8_t* o = &out[y * cw * 3];
    for (std::size_t x = 0; x < cw; ++x) {
      // One factor does both the perspective division and the scaling to 1/32 pixel. Where Z is
      // practically zero the factor is 0, which sends finite coordinates to position (0, 0).
      const double f = std::abs(Z) > std::numeric_limits<double>::epsilon() ? 32.0 / Z : 0.0;
      const auto px = sample_bicubic(*src, fixed_position(X * f), fixed_position(Y * f));
      o[x * 3] = px[0];
      o[x * 3 + 1] = px[1];
      o[x * 3 + 2] = px[2];
      X += n[0];
      Y += n[3];
      Z += n[6];
    }
  }
  auto crop = ocr_image_from_bgr(cw, ch, std::move(out));
  if (!crop) return crop;
  return turn_if_tall(std::move(*crop));
}

OcrResult<std::vector<OcrEngineImage>> ocr_crop_boxes(const OcrEngineImage& image, const std::vector<OcrBox>& boxes) {
  // One slot per box, sized before the work starts, so each task writes only its own element and
  // no lock is needed. The optional gives a slot an empty state until its result arrives.
  std::vector<std::optional<OcrResult<OcrEngineImage>>> results(boxes.size());
  ocr_worker_pool().parallel_for(boxes.size(), [&](std::size_t i) { results[i] = ocr_rotate_crop(image, boxes[i]); });
  std::vector<OcrEngineImage> crops;
  crops.reserve(boxes.size());
  // Runs in box order, not in the order the tasks finished, so the reported error does not depend
  // on timing. The other boxes have been cut by then, and their crops are dropped.
  for (auto& r : results) {
    if (!*r) return std::unexpected(r->error());
    crops.push_back(std::move(**r));
  }
  return crops;
}

}  // namespace tessmark::ocr_engine
