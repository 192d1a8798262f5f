// Detection post-processing: binarisation, dilation, Suzuki-Abe border following with
// simple chains, candidate scoring and the Clipper unclip of each text box.
#include "ocr_engine/det/postprocess.h"

#include <algorithm>
#include <chrono>
#include <cmath>

#include <polyclipping/clipper.hpp>

#include "ocr_engine/pipeline/numeric.h"
#include "ocr_engine/pipeline/worker_pool.h"

namespace tessmark::ocr_engine {

namespace {

// Turns a probability map into scored four-corner boxes in working-image coordinates. The map is
// thresholded into a 0/255 mask, optionally dilated, and traced into contours. Each contour is
// fitted with a minimum-area rectangle, scored against the map, grown outwards and fitted again,
// and may be rejected at several points on the way. Survivors keep their contour order until the
// final finishing and ordering steps. Large contiguous maps and long candidate lists are split
// over the shared worker pool, where tasks write to separate ranges or slots and so need no locks.
constexpr std::size_t kParallelBinarize = 8192;
constexpr std::size_t kMinBinarizeChunk = 1024;
constexpr std::size_t kParallelCandidates = 12;

// Direction 0 is right, and rising numbers turn counterclockwise on screen, since y grows
// downwards: 2 is up, 4 left, 6 down. Directions s and (s + 4) & 7 are opposites, which the border
// following relies on.
constexpr int kDx[8] = {1, 1, 0, -1, -1, -1, 0, 1};
constexpr int kDy[8] = {0, -1, -1, -1, 0, 1, 1, 1};
// Negative as a signed byte, so it still counts as foreground (non-zero) but fails the scan's == 1
// and >= 1 tests. No new border can therefore start from a pixel marked this way.
constexpr std::int8_t kVisitedRightBackground = static_cast<std::int8_t>(0x82);

void binarize_range(const float* v, std::size_t n, float thresh, std::uint8_t* out) {
  for (std::size_t i = 0; i < n; ++i) out[i] = v[i] > thresh ? 255 : 0;  // NaN gives 0
}

}  // namespace

// Writes one byte per map pixel in packed row order, whatever the strides of the map. The
// comparison is strict, so a value equal to thresh is background.
void ocr_binarize(const ProbMap& map, float thresh, std::vector<std::uint8_t>& out) {
  const std::size_t n = map.rows * map.cols;
  out.assign(n, 0);
  if (n == 0) return;
  if (!map.contiguous()) {
    for (std::size_t r = 0; r < map.rows; ++r) {
      for (std::size_t c = 0; c < map.cols; ++c) out[r * map.cols + c] = map.at(r, c) > thresh ? 255 : 0;
    }
    return;
  }
  WorkerPool& pool = ocr_worker_pool();
  if (n < kParallelBinarize) {
    binarize_range(map.data, n, thresh, out.data());
    return;
  }
  const std::size_t threads = pool.thread_count();
  // Splits evenly but never below the minimum chunk. With n = 10000 and 16 threads an even share
  // is 625, so chunk becomes 1024 and there are 10 chunks; the last starts at 9216 and holds 784
  // values, hence the min() below.
  const std::size_t chunk = std::max((n + threads - 1) / threads, kMinBinarizeChunk);
  const std::size_t chunks = (n + chunk - 1) / chunk;
  pool.parallel_for(chunks, [&](std::size_t i) {
    const std::size_t begin = i * chunk;
    binarize_range(map.data + begin, std::min(chunk, n - begin), thresh, out.data() + begin);
  });
}

// Each output pixel is the OR of itself and its left, upper and upper-left neighbours, so shapes
// grow one pixel right and down: a lone pixel at (5, 5) also sets (6, 5), (5, 6) and (6, 6).
// Reading from in and writing to a separate out keeps growth to one step and lets rows run in
// parallel.
std::vector<std::uint8_t> ocr_dilate_2x2(const std::vector<std::uint8_t>& in, std::size_t h, std::size_t w) {
  std::vector<std::uint8_t> out(in.size(), 0);
  ocr_worker_pool().parallel_for(h, [&](std::size_t y) {
    const std::uint8_t* row = &in[y * w];
    const std::uint8_t* above = y > 0 ? &in[(y - 1) * w] : nullptr;
    std::uint8_t* o = &out[y * w];
    for (std::size_t x = 0; x < w; ++x) {
      std::uint8_t v = row[x];
      if (x > 0) v |= row[x - 1];
      if (above) {
        v |= above[x];
        if (x > 0) v |= above[x - 1];
      }
      o[x] = v;
    }
  });
  return out;
}

// Scans row by row and traces a border wherever an untraced one begins. Outer borders and hole
// borders go into the same list, in the order the scan meets them, with no record of which is
// which.
std::vector<OcrContour> ocr_find_contours(const std::vector<std::uint8_t>& binary, std::size_t h, std::size_t w) {
  std::vector<OcrContour> contours;
  if (h == 0 || w == 0) return contours;
  const std::size_t pw = w + 2;
  // A one-pixel zero frame lets the tracer look at all eight neighbours of an edge pixel without
  // bounds checks. Coordinates are therefore one too large inside this function, and append takes
  // the one off again.
  std::vector<std::int8_t> pad((h + 2) * pw, 0);
  for (std::size_t y = 0; y < h; ++y) {
    for (std::size_t x = 0; x < w; ++x) pad[(y + 1) * pw + x + 1] = binary[y * w + x] != 0 ? 1 : 0;
  }
  auto at = [&](std::int64_t x, std::int64_t y) -> std::int8_t& { return pad[static_cast<std::size_t>(y) * pw + static_cast<std::size_t>(x)]; };

  // Traces one border from (ox, oy), marking its pixels in pad as it goes. s0 points at the
  // background neighbour that revealed the border: 4 (left) for an outer border, 0 (right) for a
  // hole.
  auto follow = [&](std::int64_t ox, std::int64_t oy, int s0) {
    OcrContour contour;
    auto append = [&](std::int64_t x, std::int64_t y) {
      contour.push_back({static_cast<std::int32_t>(x - 1), static_cast<std::int32_t>(y - 1)});
    };
    int s = s0;
    // Turns clockwise from s0 to the first foreground neighbour. Coming back to s0 means that
    // there is none, so the pixel is isolated and gives a one-point contour.
    do {
      s = (s + 7) & 7;
    } while (s != s0 && at(ox + kDx[s], oy + kDy[s]) == 0);
    if (s == s0) {
      at(ox, oy) = kVisitedRightBackground;
      append(ox, oy);
      return contour;
    }
    // This neighbour is the last border pixel before the trace closes, so it is kept for the stop
    // test.
    const std::int64_t fx = ox + kDx[s], fy = oy + kDy[s];
    std::int64_t cx = ox, cy = oy;
    // The direction in which the trace will finally re-enter the start pixel. The start is thus
    // recorded only if the border turns there.
    int prev_s = (s + 4) & 7;
    for (;;) {
      const int s_end = s;
      std::int64_t nx = 0, ny = 0;
      bool found = false;
      // Searches counterclockwise, beginning just after the direction that leads back to the
      // previous pixel. That pixel is tried last, which lets the trace turn round at the tip of a
      // thin line.
      for (int k = s + 1; k <= 15; ++k) {
        const int d = k & 7;
        if (at(cx + kDx[d], cy + kDy[d]) != 0) {
          s = d;
          nx = cx + kDx[d];
          ny = cy + kDy[d];
          found = true;
          break;
        }
      }
      if (!found) {
        s = 7;
        nx = cx + kDx[7];
        ny = cy + kDy[7];
      }
      // True just when 1 <= s <= s_end, because s = 0 wraps to a huge unsigned value. The search
      // then passed direction 0 and found background on the right: s_end = 2 and s = 1 means that
      // 3 to 7 and 0 were all empty. The special mark stops the scan from taking that right edge
      // for a new hole.
      if (static_cast<unsigned>(s - 1) < static_cast<unsigned>(s_end)) {
        at(cx, cy) = kVisitedRightBackground;
      } else if (at(cx, cy) == 1) {
        at(cx, cy) = 2;
      }
      // Stores a point only where the direction changes, so straight runs shrink to their ends. A
      // filled 5x3 rectangle gives just its four corners.
      if (s != prev_s) {
        append(cx, cy);
        prev_s = s;
      }
      // Reaching the start is not enough, as a thin shape can pass through it more than once. The
      // step must also come from the neighbour found first.
      if (nx == ox && ny == oy && cx == fx && cy == fy) break;
      cx = nx;
      cy = ny;
      s = (s + 4) & 7;
    }
    return contour;
  };

  for (std::size_t y = 1; y <= h; ++y) {
    std::int8_t prev = 0;
    for (std::size_t x = 1; x <= w; ++x) {
      const std::int8_t p = at(static_cast<std::int64_t>(x), static_cast<std::int64_t>(y));
      if (p == prev) continue;
      if (prev == 0 && p == 1) {
        contours.push_back(follow(static_cast<std::int64_t>(x), static_cast<std::int64_t>(y), 4));
      } else if (prev >= 1 && p == 0) {
        // The border belongs to the foreground pixel left of the gap, hence x - 1.
        contours.push_back(follow(static_cast<std::int64_t>(x) - 1, static_cast<std::int64_t>(y), 0));
      } else {
        prev = p;
        continue;
      }
      // Read again because follow may have just changed this pixel's mark, and the next comparison
      // needs the new value.
      prev = at(static_cast<std::int64_t>(x), static_cast<std::int64_t>(y));
    }
  }
  return contours;
}

// Scanline fill with the even-odd rule, writing 1 inside and 0 elsewhere. Vertices are first
// converted to whole pixels. If the sizes disagree or there are fewer than three points, the mask
// is left as it was, so callers zero it beforehand.
void ocr_fill_polygon_mask(std::vector<std::uint8_t>& mask, std::size_t mask_w, std::size_t mask_h,
                           std::span<const OcrPoint> polygon) {
  if (mask_w == 0 || mask_h == 0 || mask_w * mask_h != mask.size() || polygon.size() < 3) return;
  std::fill(mask.begin(), mask.end(), 0);
  std::vector<std::int32_t> xs(polygon.size()), ys(polygon.size());
  std::int32_t ymin = INT32_MAX, ymax = INT32_MIN;
  for (std::size_t i = 0; i < polygon.size(); ++i) {
    xs[i] = sat_cast<std::int32_t>(polygon[i].x);
    ys[i] = sat_cast<std::int32_t>(polygon[i].y);
    ymin = std::min(ymin, ys[i]);
    ymax = std::max(ymax, ys[i]);
  }
  const std::int64_t last_row = static_cast<std::int64_t>(mask_h) - 1;
  const std::int64_t first = std::min<std::int64_t>(std::max(ymin, 0), last_row);
  const std::int64_t end = std::min<std::int64_t>(std::max(ymax, 0), last_row);
  std::vector<float> crossings;
  for (std::int64_t y = first; y <= end; ++y) {
    crossings.clear();
    std::size_t prev = polygon.size() - 1;
    for (std::size_t cur = 0; cur < polygon.size(); prev = cur, ++cur) {
      const std::int64_t yp = ys[prev], yc = ys[cur];
      // An edge includes its smaller y and excludes its larger one, so a vertex where the outline
      // carries on downwards counts once and horizontal edges do not count. For a rectangle from y
      // = 0 to 4, rows 0 to 3 get crossings and row 4 gets none.
      if (!((yp <= y && y < yc) || (yc <= y && y < yp))) continue;
      const float dy = static_cast<float>(yc) - static_cast<float>(yp);
      if (!(std::abs(dy) > 1.1920929e-7f)) continue;
      const float t = (static_cast<float>(y) - static_cast<float>(yp)) / dy;
      crossings.push_back((static_cast<float>(xs[cur]) - static_cast<float>(xs[prev])) * t + static_cast<float>(xs[prev]));
    }
    std::stable_sort(crossings.begin(), crossings.end(), total_less);
    for (std::size_t i = 0; i + 1 < crossings.size(); i += 2) {
      // Keeps whole columns between the two crossings, ends included: 1.2 to 4.8 fills columns 2
      // to 4. A gap such as 2.3 to 2.7 gives start 3 and stop 2 and is skipped.
      std::int32_t start = sat_cast<std::int32_t>(std::ceil(crossings[i]));
      std::int32_t stop = sat_cast<std::int32_t>(std::floor(crossings[i + 1]));
      if (start > stop) continue;
      const std::int32_t max_col = static_cast<std::int32_t>(std::min<std::size_t>(mask_w - 1, INT32_MAX));
      start = std::clamp(start, 0, max_col);
      stop = std::clamp(stop, 0, max_col);
      std::fill(mask.begin() + static_cast<std::ptrdiff_t>(static_cast<std::size_t>(y) * mask_w + static_cast<std::size_t>(start)),
                mask.begin() + static_cast<std::ptrdiff_t>(static_cast<std::size_t>(y) * mask_w + static_cast<std::size_t>(stop) + 1),
                1);
    }
  }
}

// Averages the map under the non-zero mask pixels, with the mask's corner placed at (left, top).
// Nothing is bounds-checked here, so the caller must keep the window inside the map. An empty mask
// scores 0.
float ocr_masked_mean(const ProbMap& map, std::size_t left, std::size_t top, const std::vector<std::uint8_t>& mask,
                      std::size_t mask_w, std::size_t mask_h) {
  double sum = 0;
  std::size_t count = 0;
  for (std::size_t r = 0; r < mask_h; ++r) {
    const std::uint8_t* m = &mask[r * mask_w];
    for (std::size_t c = 0; c < mask_w; ++c) {
      if (!m[c]) continue;
      sum += static_cast<double>(map.at(top + r, left + c));
      ++count;
    }
  }
  return count ? static_cast<float>(sum / static_cast<double>(count)) : 0.0f;
}

// Scales by the ratio of the two sizes and rounds to whole pixels: x = 101 on a map 480 wide
// becomes 210 for a working width of 1000. The upper limit is the width or height itself, not the
// last pixel index.
OcrBox ocr_scale_box(const OcrBox& box, std::size_t map_w, std::size_t map_h, std::size_t working_w,
                     std::size_t working_h) {
  if (map_w == 0 || map_h == 0) return box;
  const float mw = static_cast<float>(map_w), mh = static_cast<float>(map_h);
  const float ww = static_cast<float>(working_w), wh = static_cast<float>(working_h);
  OcrBox out = box;
  for (auto& p : out) {
    p.x = std::clamp(rint_even(p.x / mw * ww), 0.0f, ww);
    p.y = std::clamp(rint_even(p.y / mh * wh), 0.0f, wh);
  }
  return out;
}

namespace {

}  // namespace

bool ocr_is_slow_score_mode(const std::string& mode) {
  if (mode.size() != 4) return false;
  static constexpr char kSlow[] = "slow";
  for (std::size_t i = 0; i < 4; ++i) {
    // The cast matters because std::tolower is undefined for negative char values other than EOF.
    if (std::tolower(static_cast<unsigned char>(mode[i])) != kSlow[i]) return false;
  }
  return true;
}

namespace {

// Fast score: the mean probability inside the fitted rectangle, which may include background
// between the contour and the rectangle's sides.
float box_score(const OcrBox& box, const ProbMap& map, CandidateScratch& scratch) {
  const auto w32 = sat_cast<std::int32_t>(static_cast<double>(map.cols));
  const auto h32 = sat_cast<std::int32_t>(static_cast<double>(map.rows));
  if (w32 <= 0 || h32 <= 0) return 0.0f;
  float minx = box[0].x, maxx = box[0].x, miny = box[0].y, maxy = box[0].y;
  for (const auto& p : box) {
    minx = std::min(minx, p.x);
    maxx = std::max(maxx, p.x);
    miny = std::min(miny, p.y);
    maxy = std::max(maxy, p.y);
  }
  const float wm1 = static_cast<float>(map.cols - 1), hm1 = static_cast<float>(map.rows - 1);
  auto clampf = [](float v, float hi) { return std::min(std::max(v, 0.0f), hi); };
  // Rounding outwards makes the window cover the whole box, and the clamp keeps it inside the map
  // for ocr_masked_mean.
  const std::int32_t xmin = sat_cast<std::int32_t>(clampf(std::floor(minx), wm1));
  const std::int32_t xmax = sat_cast<std::int32_t>(clampf(std::ceil(maxx), wm1));
  const std::int32_t ymin = sat_cast<std::int32_t>(clampf(std::floor(miny), hm1));
  const std::int32_t ymax = sat_cast<std::int32_t>(clampf(std::ceil(maxy), hm1));
  if (xmin > xmax || ymin > ymax) return 0.0f;
  scratch.polygon.clear();
  for (const auto& p : box) {
    // Moves the corners into window coordinates and drops fractions: x = 12.7 with xmin = 12
    // becomes 0.
    scratch.polygon.push_back({static_cast<float>(sat_cast<std::int32_t>(p.x - static_cast<float>(xmin))),
                               static_cast<float>(sat_cast<std::int32_t>(p.y - static_cast<float>(ymin)))});
  }
  const std::size_t mw = static_cast<std::size_t>(xmax - xmin + 1), mh = static_cast<std::size_t>(ymax - ymin + 1);
  scratch.mask.assign(mw * mh, 0);
  ocr_fill_polygon_mask(scratch.mask, mw, mh, scratch.polygon);
  return ocr_masked_mean(map, static_cast<std::size_t>(xmin), static_cast<std::size_t>(ymin), scratch.mask, mw, mh);
}

// Slow score: the mean probability inside the traced contour itself, so a curved or ragged shape
// is not diluted by the corners of its rectangle.
float polygon_score(const OcrContour& contour, const ProbMap& map, CandidateScratch& scratch) {
  const auto w32 = sat_cast<std::int32_t>(static_cast<double>(map.cols));
  const auto h32 = sat_cast<std::int32_t>(static_cast<double>(map.rows));
  if (w32 <= 0 || h32 <= 0) return 0.0f;
  std::int32_t xmin = INT32_MAX, xmax = INT32_MIN, ymin = INT32_MAX, ymax = INT32_MIN;
  for (const auto& p : contour) {
    xmin = std::min(xmin, p.x);
    xmax = std::max(xmax, p.x);
    ymin = std::min(ymin, p.y);
    ymax = std::max(ymax, p.y);
  }
  xmin = std::max(xmin, 0);
  // The window reaches one pixel past the contour's largest coordinates where the map has room.
  xmax = std::min(xmax + 1, w32 - 1);
  ymin = std::max(ymin, 0);
  ymax = std::min(ymax + 1, h32 - 1);
  if (xmax < xmin || ymax < ymin) return 0.0f;
  scratch.polygon.clear();
  for (const auto& p : contour) {
    scratch.polygon.push_back({static_cast<float>(p.x - xmin), static_cast<float>(p.y - ymin)});
  }
  const std::size_t mw = static_cast<std::size_t>(xmax - xmin + 1), mh = static_cast<std::size_t>(ymax - ymin + 1);
  scratch.mask.assign(mw * mh, 0);
  ocr_fill_polygon_mask(scratch.mask, mw, mh, scratch.polygon);
  return ocr_masked_mean(map, static_cast<std::size_t>(xmin), static_cast<std::size_t>(ymin), scratch.mask, mw, mh);
}

// Flattens a Clipper tree into one point list. The tree alternates outer rings and holes, so the
// recursion skips a level to reach the outer rings nested in holes. Ring boundaries can be lost
// because the points only feed a rectangle fit.
void collect_node(const ClipperLib::PolyNode& node, std::vector<OcrPoint>& out) {
  auto add_ring = [&](const ClipperLib::Path& ring) {
    std::size_t n = ring.size();
    if (n > 1 && ring.front() == ring.back()) --n;
    for (std::size_t i = 0; i < n; ++i) out.push_back({static_cast<float>(ring[i].X), static_cast<float>(ring[i].Y)});
  };
  add_ring(node.Contour);
  for (const ClipperLib::PolyNode* hole : node.Childs) {
    add_ring(hole->Contour);
  }
  for (const ClipperLib::PolyNode* hole : node.Childs) {
    for (const ClipperLib::PolyNode* inner : hole->Childs) collect_node(*inner, out);
  }
}

}  // namespace

// Takes one contour through all the filters, with the cheap size test before the scoring and the
// scoring before the polygon offset. An empty result means rejected. The scratch buffers are
// overwritten, so tasks running together need one each.
std::optional<ScoredBox> ocr_box_from_contour(const OcrContour& contour, const ProbMap& map,
                                              const DetectorSettings& settings, std::size_t working_w,
                                              std::size_t working_h, CandidateScratch& scratch) {
  if (contour.size() < 3) return std::nullopt;
  scratch.points.clear();
  for (const auto& p : contour) scratch.points.push_back({static_cast<float>(p.x), static_cast<float>(p.y)});
  const auto box1 = ocr_min_area_rect(scratch.points);
  if (!box1) return std::nullopt;
  const float min_side = static_cast<float>(settings.min_box_side);
  if (min_side > box1->short_side) return std::nullopt;

  const float score = ocr_is_slow_score_mode(settings.score_mode) ? polygon_score(contour, map, scratch)
                                                        : box_score(box1->corners, map, scratch);
  if (settings.box_thresh > score) return std::nullopt;

  const OcrBox& c = box1->corners;
  double area2 = 0;
  double perimeter = 0;
  for (int i = 0; i < 4; ++i) {
    const OcrPoint p = c[i], q = c[(i + 1) % 4];
    // Shoelace sum, which is twice the signed area. The sign depends on the corner order, so abs()
    // follows.
    area2 += static_cast<double>(p.x) * q.y - static_cast<double>(q.x) * p.y;
    const double dx = static_cast<double>(q.x - p.x), dy = static_cast<double>(q.y - p.y);
    perimeter += std::sqrt(dx * dx + dy * dy);
  }
  const double area = std::abs(0.5 * area2);
  if (!std::isfinite(area)) return std::nullopt;
  if (!std::isfinite(perimeter) || perimeter <= 0.000001) return std::nullopt;
  // Growth follows the area-to-perimeter ratio, so thick text expands more than thin text. A
  // 100x20 box at ratio 1.4 gives 1.4 * 2000 / 240, about 11.7 pixels on each side.
  const double distance = static_cast<double>(settings.unclip_ratio) * area / perimeter;
  if (!std::isfinite(distance)) return std::nullopt;

  ClipperLib::Path path;
  // Clipper works on integers, so the corners lose their fractions here, while distance was
  // computed from the exact ones.
  for (const auto& p : c) path.emplace_back(sat_cast<std::int64_t>(p.x), sat_cast<std::int64_t>(p.y));
  if (!(path.front() == path.back())) path.push_back(path.front());
  scratch.expanded.clear();
  try {
    // The arguments are the miter limit, which round joins do not use, and the arc tolerance,
    // which bounds how far the rounded corners may stray from true arcs.
    ClipperLib::ClipperOffset offset(0.0, 0.25);
    offset.AddPath(path, ClipperLib::jtRound, ClipperLib::etClosedPolygon);
    ClipperLib::PolyTree tree;
    offset.Execute(tree, distance);
    for (const ClipperLib::PolyNode* outer : tree.Childs) collect_node(*outer, scratch.expanded);
  } catch (...) {
    return std::nullopt;  // coordinates out of Clipper's range
  }
  if (scratch.expanded.size() < 3) return std::nullopt;
  const auto box2 = ocr_min_area_rect(scratch.expanded);
  if (!box2) return std::nullopt;
  // The grown box faces a stricter limit: with min_box_side = 3 its short side must be at least 5.
  if (box2->short_side < min_side + 2.0f) return std::nullopt;
  return ScoredBox{ocr_scale_box(box2->corners, map.cols, map.rows, working_w, working_h), score};
}

// Runs the whole chain for one map. With a zero batch or channel count it returns before writing
// elapsed_ms_out, so the caller should initialise that value.
ScoredBoxes ocr_db_postprocess(const DetectorSettings& settings, std::size_t batch, std::size_t channels,
                               const ProbMap& map, std::size_t working_w, std::size_t working_h, float* elapsed_ms_out) {
  if (batch == 0 || channels == 0) return {};
  const auto start = std::chrono::steady_clock::now();
  ScoredBoxes result;
  if (map.rows != 0 && map.cols != 0) {
    std::vector<std::uint8_t> binary;
    ocr_binarize(map, settings.thresh, binary);
    if (settings.use_dilation) binary = ocr_dilate_2x2(binary, map.rows, map.cols);
    std::vector<OcrContour> contours = ocr_find_contours(binary, map.rows, map.cols);
    // Zero means no limit. Otherwise the first contours in scan order are kept, whatever their
    // scores would be.
    const std::size_t n = settings.max_candidates == 0 ? contours.size() : std::min(contours.size(), settings.max_candidates);

    // One slot per contour, so the result order does not depend on which task finishes first.
    std::vector<std::optional<ScoredBox>> found(n);
    WorkerPool& pool = ocr_worker_pool();
    if (n >= kParallelCandidates && pool.thread_count() > 1) {
      const std::size_t ranges = std::min(n, pool.thread_count());
      pool.parallel_for(ranges, [&](std::size_t r) {
        CandidateScratch scratch;
        // Cuts n into contiguous ranges that differ by at most one: 25 candidates in 4 ranges
        // split at 0, 6, 12, 18 and 25.
        const std::size_t begin = n * r / ranges, end = n * (r + 1) / ranges;
        for (std::size_t i = begin; i < end; ++i) {
          found[i] = ocr_box_from_contour(contours[i], map, settings, working_w, working_h, scratch);
        }
      });
    } else {
      CandidateScratch scratch;
      for (std::size_t i = 0; i < n; ++i) {
        found[i] = ocr_box_from_contour(contours[i], map, settings, working_w, working_h, scratch);
      }
    }
    ScoredBoxes kept;
    // Boxes and scores are parallel vectors, so both are pushed together to keep their indices
    // matched.
    for (auto& f : found) {
      if (!f) continue;
      kept.boxes.push_back(f->box);
      kept.scores.push_back(f->score);
    }
    result = ocr_order_boxes(ocr_finish_boxes(std::move(kept), working_w, working_h));
  }
  if (elapsed_ms_out) *elapsed_ms_out = elapsed_ms(start);
  return result;
}

}  // namespace tessmark::ocr_engine
