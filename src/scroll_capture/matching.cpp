// Overlap matching between two frames of a scroll capture: gray conversion, static edge
// bands (sticky headers, footers, side bars), a coarse search over row profiles refined on
// sampled pixels, and the sticky-band confirmation. Only to_gray touches every pixel.
#include <algorithm>
#include <cmath>
#include <limits>
#include <set>

#include "scroll_capture/matching.h"

namespace tessmark::scroll_capture {
namespace {

float clamp01(float v) { return std::clamp(v, 0.0f, 1.0f); }

// NaN is tested by name because it would slip through the comparison; as a limit, 0 is the
// strictest value.
float non_negative(float v) { return std::isnan(v) || v < 0 ? 0.0f : v; }

// Stops at the largest value, so the sum of two huge bands cannot wrap round and look small enough
// for a budget.
std::uint32_t sat_add(std::uint32_t a, std::uint32_t b) {
  return a > std::numeric_limits<std::uint32_t>::max() - b ? std::numeric_limits<std::uint32_t>::max() : a + b;
}

// Stops at 0 where plain unsigned subtraction would wrap: 3 less 5 gives 0.
std::uint32_t sub0(std::uint32_t a, std::uint32_t b) { return a > b ? a - b : 0; }

// One row (or column) of both images compared at up to 256 samples.
bool line_is_static(const GrayImage& a, const GrayImage& b, bool row, std::uint32_t index,
                    const StitchSettings& s) {
  const std::uint32_t length = row ? a.width : a.height;
  const auto samples = sample_positions(0, length, 256);
  if (samples.empty()) return false;
  std::uint32_t changed = 0;
  std::uint64_t total = 0;
  for (std::uint32_t p : samples) {
    const int pa = row ? a.at(p, index) : a.at(index, p);
    const int pb = row ? b.at(p, index) : b.at(index, p);
    const int d = std::abs(pa - pb);
    total += d;
    if (d > s.pixel_tolerance) ++changed;
  }
  const float n = float(samples.size());
  // The two tests catch different changes. A few strong differences raise the changed share, while
  // a slight shift of the whole line stays within the pixel tolerance and shows only in the mean.
  return float(changed) / n <= s.static_changed_fraction && float(total) / n <= s.static_mean_diff;
}

// Rounds down, so a quarter of 101 lines allows a band of 25.
std::uint32_t scaled_band_limit(std::uint32_t extent, float fraction) {
  const double v = double(extent) * double(fraction);
  return v <= 0 ? 0 : std::uint32_t(std::floor(v));
}

// Shrinks both parts in proportion when they exceed the budget. The first is rounded down and the
// second takes the rest, so they add up to it exactly: 60 and 30 on a budget of 50 become 33 and
// 17.
void split_budget(std::uint32_t& first, std::uint32_t& second, std::uint32_t budget) {
  const std::uint32_t sum = sat_add(first, second);
  if (sum <= budget) return;
  const std::uint64_t f = std::uint64_t(budget) * first / sum;
  first = std::uint32_t(f);
  second = budget - first;
}

// Steadies one band edge between frames. Sizes up to 4 apart are averaged, rounding up: 40 and 43
// give 42. A larger jump takes the smaller size, 40 and 60 giving 40, so moving content is less
// likely to be counted as band. A band no longer detected goes to 0 at once.
std::uint32_t smooth_side(std::uint32_t previous, std::uint32_t detected) {
  if (previous == 0) return detected;
  if (detected == 0) return 0;
  const std::uint32_t gap = previous > detected ? previous - detected : detected - previous;
  if (gap <= 4) {
    const std::uint32_t sum = sat_add(previous, detected);
    return sum / 2 + (sum % 2);
  }
  return std::min(previous, detected);
}

// The content area left between the static bands.
struct Rect {
  std::uint32_t left, right, top, bottom;  // right/bottom exclusive
};

// Per content row, 2 features per strip: mean gray of sampled columns, and mean absolute
// difference to a neighbour row.
std::vector<float> row_profile(const GrayImage& g, const Rect& r, const StitchSettings& s, std::uint32_t& features) {
  const std::uint32_t w = r.right - r.left;
  // Never more strips than columns, so each strip has at least one column to sample.
  const std::uint32_t strips = std::uint32_t(std::max<std::uint64_t>(1, std::min<std::uint64_t>(s.profile_strips, w)));
  std::vector<std::vector<std::uint32_t>> columns(strips);
  for (std::uint32_t k = 0; k < strips; ++k) {
    std::uint32_t from = r.left + std::uint32_t(std::uint64_t(k) * w / strips);
    std::uint32_t to = r.left + std::uint32_t(std::uint64_t(k + 1) * w / strips);
    if (to <= from) to = from + 1;
    to = std::min(to, r.right);
    columns[k] = sample_positions(from, to, s.profile_samples_per_strip);
  }
  features = 2 * strips;
  const std::uint32_t rows = r.bottom - r.top;
  // Row i starts at i * features; within it, even places hold the mean gray of a strip and odd
  // places its difference to the neighbour row.
  std::vector<float> out(std::size_t(rows) * features);
  for (std::uint32_t i = 0; i < rows; ++i) {
    const std::uint32_t y = r.top + i;
    // The neighbour is the row above, or the row below for the first one. It is kept inside the
    // content area, so the edge of a sticky band does not enter the profile.
    std::uint32_t ny = i == 0 ? y + 1 : y - 1;
    if (ny >= r.bottom) ny = y;
    const std::uint8_t* row = &g.pixels[std::size_t(y) * g.width];
    const std::uint8_t* near = &g.pixels[std::size_t(ny) * g.width];
    float* f = &out[std::size_t(i) * features];
    for (std::uint32_t k = 0; k < strips; ++k) {
      std::uint32_t sum = 0, grad = 0;
      for (std::uint32_t x : columns[k]) {
        sum += row[x];
        grad += std::uint32_t(std::abs(int(row[x]) - int(near[x])));
      }
      const float n = float(std::max<std::size_t>(1, columns[k].size()));
      f[2 * k] = float(sum) / n;
      f[2 * k + 1] = float(grad) / n;
    }
  }
  return out;
}

// A positive shift means that row y + shift of the first image matches row y of the second, as
// when the page was scrolled down.
struct OffsetScore {
  std::int32_t shift;
  float ncc, mean_diff, holdout_diff, confidence;
};

// Compares the rows both images share at shift `s` on a grid of samples. Gives nothing when fewer
// than 8 rows or 8 usable samples remain, since a score from so little would mean nothing.
std::optional<OffsetScore> score_offset(const GrayImage& a, const GrayImage& b, const Rect& r, std::int32_t s,
                                        const StitchSettings& st) {
  const std::uint32_t hc = r.bottom - r.top;
  const std::uint32_t abs_s = std::uint32_t(std::abs(s));
  if (abs_s >= hc) return std::nullopt;
  const std::uint32_t overlap = hc - abs_s;
  if (overlap < 8) return std::nullopt;
  const auto cols = sample_positions(r.left, r.right, st.fine_sample_columns);
  const auto rows = sample_positions(0, overlap, st.fine_sample_rows);
  // For a shift of 5 on 100 content rows, 95 rows overlap: the first image is read from its sixth
  // content row, the second from its first. A shift of -5 swaps the roles.
  const std::uint32_t ea = r.top + std::uint32_t(std::max(s, 0));
  const std::uint32_t lb = r.top + std::uint32_t(std::max(-s, 0));
  double sp = 0, sq = 0, spp = 0, sqq = 0, spq = 0, sabs = 0, hsum = 0;
  std::uint64_t n = 0, hn = 0;
  for (std::size_t k = 0; k < rows.size(); ++k) {
    const std::uint8_t* pr = &a.pixels[std::size_t(ea + rows[k]) * a.width];
    const std::uint8_t* qr = &b.pixels[std::size_t(lb + rows[k]) * b.width];
    for (std::size_t j = 0; j < cols.size(); ++j) {
      const double p = pr[cols[j]], q = qr[cols[j]];
      // About a quarter of the samples is held out of the correlation and mean and averaged on its
      // own, as a check on data those scores did not use. The diagonal pattern spreads them:
      // columns 0, 4, 8 in the first sampled row, 3, 7, 11 in the next.
      if ((k + j) % 4 == 0) {
        hsum += std::abs(p - q);
        ++hn;
        continue;
      }
      ++n;
      sp += p;
      sq += q;
      spp += p * p;
      sqq += q * q;
      spq += p * q;
      sabs += std::abs(p - q);
    }
  }
  if (n < 8) return std::nullopt;
  const double dn = double(n);
  const float mean_diff = float(sabs / dn);
  const double var_p = spp - sp * sp / dn;
  const double var_q = sqq - sq * sq / dn;
  float ncc;
  // On a flat area the correlation would divide by zero. Two flat areas of nearly the same gray
  // count as a full match, anything else as none.
  if (var_p <= 1e-6 || var_q <= 1e-6) {
    ncc = mean_diff <= 0.5f ? 1.0f : 0.0f;
  } else {
    // Correlation computed from the running sums, so no second pass is needed; rounding can push
    // it slightly past 1, hence the clamp.
    ncc = float(std::clamp((spq - sp * sq / dn) / std::sqrt(var_q * var_p), -1.0, 1.0));
  }
  const float holdout = hn > 0 ? float(hsum / double(hn)) : mean_diff;
  // Three quarters correlation, one quarter closeness in gray. A correlation of 0.96 with a mean
  // difference of 5.1 gives 0.72 + 0.245 = 0.965; a negative correlation counts as 0.
  const float confidence = std::clamp(0.25f * clamp01(1.0f - mean_diff / 255.0f) + 0.75f * clamp01(ncc), 0.0f, 1.0f);
  return OffsetScore{s, ncc, mean_diff, holdout, confidence};
}

// Top (rows 0..n) or bottom (last n rows) band, read again `d` rows away in the earlier frame.
bool band_is_sticky(const GrayImage& earlier, const GrayImage& later, bool top, std::uint32_t n, std::int32_t shift,
                    const std::vector<std::uint32_t>& cols) {
  const std::uint32_t h = earlier.height;
  if (n == 0 || h == 0) return false;
  // At least the band's own height, so the row compared with lies outside the band even for a
  // small shift: a 40-row band at shift 10 is read 40 rows away. A negative shift also falls back
  // to the band height.
  const std::uint32_t d = std::min<std::uint32_t>(std::uint32_t(std::max<std::int64_t>(shift, n)), h - 1);
  const std::uint32_t from = top ? 0 : h - n;
  const std::uint32_t to = top ? n : h;
  int lo = 255, hi = 0;
  std::uint64_t count = 0, same_sum = 0, moved_sum = 0, moved_big = 0;
  for (std::uint32_t r : sample_positions(from, to, 64)) {
    std::uint32_t other;
    if (top) {
      // Rows whose counterpart would leave the image are skipped; if that happens to all of them,
      // the band is not confirmed.
      if (std::uint64_t(r) + d >= h) continue;
      other = r + d;
    } else {
      if (r < d) continue;
      other = r - d;
    }
    for (std::uint32_t x : cols) {
      const int e = earlier.at(x, r), l = later.at(x, r), m = earlier.at(x, other);
      lo = std::min(lo, e);
      hi = std::max(hi, e);
      same_sum += std::uint32_t(std::abs(e - l));
      const int moved = std::abs(l - m);
      moved_sum += std::uint32_t(moved);
      if (moved >= 7) ++moved_big;
      ++count;
    }
  }
  if (count == 0) return false;
  const double same = double(same_sum) / double(count);
  const double moved = double(moved_sum) / double(count);
  // The band must have some contrast, since a plain one looks the same wherever it is read. It
  // must also match in place and fit clearly worse when moved: with 1.2 in place, 6.0 moved is too
  // close and 8.0 is enough, provided 4 percent of the samples differ by 7 or more.
  return hi - lo >= 12 && same <= 3.0 && moved >= same + 5.0 && double(moved_big) >= 0.04 * double(count);
}

}  // namespace

// The canvas height is limited by total pixels and by 32768 rows: width 1200 would allow 40000 and
// is cut to 32768, width 3000 gets 16000. It is never below the region's height, so one whole
// frame fits.
StitchSettings default_stitch_settings(std::uint32_t region_width, std::uint32_t region_height) {
  StitchSettings s;
  const std::uint32_t by_pixels = 48'000'000u / std::max<std::uint32_t>(region_width, 1);
  s.max_canvas_height = std::max(region_height, std::min<std::uint32_t>(by_pixels, 32'768));
  return s;
}

// Brings settings into the ranges the matching relies on. The row step divides, so it must not be
// 0, and relaxed_overlap_rows subtracts from the overlap minimum. NaN is replaced by hand because
// std::clamp would pass it through.
StitchSettings clamp_stitch_settings(StitchSettings s) {
  s.profile_strips = std::clamp<std::uint64_t>(s.profile_strips, 2, 8);
  s.profile_samples_per_strip = std::clamp<std::uint64_t>(s.profile_samples_per_strip, 2, 12);
  s.coarse_candidates = std::clamp<std::uint64_t>(s.coarse_candidates, 4, 32);
  s.fine_sample_columns = std::clamp<std::uint64_t>(s.fine_sample_columns, 8, 128);
  s.fine_sample_rows = std::clamp<std::uint64_t>(s.fine_sample_rows, 12, 192);
  s.min_overlap_rows = std::max<std::uint32_t>(s.min_overlap_rows, 8);
  s.min_commit_shift = std::max<std::uint32_t>(s.min_commit_shift, 1);
  s.max_canvas_height = std::max<std::uint32_t>(s.max_canvas_height, 1);
  s.static_changed_fraction = std::isnan(s.static_changed_fraction) ? 0.0f : std::clamp(s.static_changed_fraction, 0.0f, 1.0f);
  s.static_mean_diff = non_negative(s.static_mean_diff);
  // Two opposite bands can take at most 90 percent together, which leaves content between them.
  s.max_band_fraction = std::isnan(s.max_band_fraction) ? 0.0f : std::clamp(s.max_band_fraction, 0.0f, 0.45f);
  s.coarse_row_step = std::max<std::uint32_t>(s.coarse_row_step, 1);
  s.refine_radius = std::clamp(s.refine_radius, 0, 6);
  s.min_ncc = std::isnan(s.min_ncc) ? -1.0f : std::clamp(s.min_ncc, -1.0f, 1.0f);
  s.max_mean_diff = non_negative(s.max_mean_diff);
  s.max_holdout_diff = non_negative(s.max_holdout_diff);
  s.min_margin = std::isnan(s.min_margin) ? 0.0f : std::clamp(s.min_margin, 0.0f, 1.0f);
  s.distinct_radius = std::clamp(s.distinct_radius, 0, 8);
  s.seam_search_rows = std::min<std::uint32_t>(s.seam_search_rows, 256);
  s.confirm_count = s.confirm_count == 0 ? 1 : std::min<std::uint8_t>(s.confirm_count, 4);
  return s;
}

// `rgba` must hold four bytes for each pixel; the fourth is ignored.
GrayImage to_gray(const StitchFrame& frame) {
  GrayImage g{frame.width, frame.height, {}};
  const std::size_t n = std::size_t(frame.width) * frame.height;
  g.pixels.resize(n);
  const std::uint8_t* p = frame.rgba.data();
  for (std::size_t i = 0; i < n; ++i, p += 4) {
    // The weights add up to 256, so the shift divides by their sum and the 128 rounds to nearest:
    // pure red gives 77, and white stays at 255 without overflowing the byte.
    g.pixels[i] = std::uint8_t((77u * p[0] + 150u * p[1] + 29u * p[2] + 128u) >> 8);
  }
  return g;
}

// Evenly spread positions in ascending order, both ends of the range included and `end` itself
// excluded: 4 samples from 0 to 10 are 0, 3, 6, 9. A short range gives every position once, an
// empty one gives none.
std::vector<std::uint32_t> sample_positions(std::uint32_t start, std::uint32_t end, std::uint64_t max_count) {
  std::vector<std::uint32_t> out;
  if (start >= end || max_count == 0) return out;
  const std::uint64_t span = end - start;
  const std::uint64_t n = std::min<std::uint64_t>(max_count, span);
  if (n < 2) return {start};
  out.reserve(n);
  for (std::uint64_t k = 0; k < n; ++k) {
    const std::uint32_t v = start + std::uint32_t(k * (span - 1) / (n - 1));
    if (out.empty() || out.back() != v) out.push_back(v);
  }
  return out;
}

// Shrinks top and bottom so that the minimum overlap stays free between them. With height 100,
// minimum 24 and bands of 50 and 40, the budget is 76 and they become 42 and 34.
StaticBands apply_row_budget(StaticBands b, std::uint32_t height, std::uint32_t min_overlap) {
  const std::uint32_t keep = std::max<std::uint32_t>(1, std::min<std::uint32_t>(height == 0 ? 0 : height - 1, min_overlap));
  split_budget(b.top, b.bottom, sub0(height, keep));
  return b;
}

// Keeps 24 columns free between the side bands; an image no wider than that loses both bands.
StaticBands apply_column_budget(StaticBands b, std::uint32_t width) {
  split_budget(b.left, b.right, width - std::min<std::uint32_t>(width, 24));
  return b;
}

// Each side is smoothed alone, so the sums may exceed the budgets again and the caller has to
// apply them afterwards, as stitcher_find_overlap does.
StaticBands smooth_bands(const StaticBands& p, const StaticBands& d) {
  return {smooth_side(p.top, d.top), smooth_side(p.bottom, d.bottom), smooth_side(p.left, d.left),
          smooth_side(p.right, d.right)};
}

StaticBands detect_static_bands(const GrayImage& a, const GrayImage& b, const StitchSettings& s) {
  StaticBands out;
  const std::uint32_t h = a.height, w = a.width;
  if (h == 0 || w == 0 || b.width != w || b.height != h) return out;
  // Without these limits two identical frames, in which every line is static, would be counted as
  // band from edge to edge.
  const std::uint32_t band_rows = scaled_band_limit(h, s.max_band_fraction);
  const std::uint32_t band_cols = scaled_band_limit(w, s.max_band_fraction);
  while (out.top < band_rows && line_is_static(a, b, true, out.top, s)) ++out.top;
  while (out.bottom < band_rows && line_is_static(a, b, true, h - 1 - out.bottom, s)) ++out.bottom;
  while (out.left < band_cols && line_is_static(a, b, false, out.left, s)) ++out.left;
  while (out.right < band_cols && line_is_static(a, b, false, w - 1 - out.right, s)) ++out.right;
  out = apply_row_budget(out, h, s.min_overlap_rows);
  return apply_column_budget(out, w);
}

// Ranks every possible shift by the cheap row profiles, then scores the neighbourhood of the best
// ones on pixels. `prior` is an expected shift: it is always tried when in range, and it settles
// ties.
OverlapMatch search_offset(const GrayImage& a, const GrayImage& b, const StaticBands& bands, std::int32_t prior,
                           const StitchSettings& s) {
  OverlapMatch none;
  if (a.width != b.width || a.height != b.height) return none;
  if (bands.right > a.width || bands.bottom > a.height) return none;
  if (bands.left >= a.width - bands.right || bands.top >= a.height - bands.bottom) return none;
  const Rect r{bands.left, a.width - bands.right, bands.top, a.height - bands.bottom};
  const std::uint32_t hc = r.bottom - r.top;
  // Content of 8 rows or fewer is refused below. With 600 content rows and a minimum overlap of
  // 48, shifts from -552 to 552 are searched.
  const std::uint32_t min_overlap = std::min(hc - 1, s.min_overlap_rows);
  if (min_overlap < 8) return none;
  const std::int32_t max_shift = std::int32_t(hc - min_overlap);
  if (max_shift <= 0) return none;

  std::uint32_t features = 0;
  const std::vector<float> pa = row_profile(a, r, s, features);
  const std::vector<float> pb = row_profile(b, r, s, features);
  const std::int32_t rows = std::int32_t(hc);
  const std::int32_t step = std::int32_t(s.coarse_row_step);
  std::vector<std::pair<std::int32_t, double>> coarse;
  coarse.reserve(std::size_t(2 * max_shift + 1));
  for (std::int32_t sh = -max_shift; sh <= max_shift; ++sh) {
    const std::int32_t overlap = rows - std::abs(sh);
    if (overlap <= 0) continue;
    // Rounded up so that the last partial step is still read: 10 rows at step 4 use rows 0, 4 and
    // 8.
    const std::int32_t count = (overlap + step - 1) / step;
    const float* ea = &pa[std::size_t(std::max(sh, 0)) * features];
    const float* lb = &pb[std::size_t(std::max(-sh, 0)) * features];
    double total = 0;
    for (std::int32_t k = 0; k < count; ++k) {
      const float* e = ea + std::size_t(k) * step * features;
      const float* l = lb + std::size_t(k) * step * features;
      float row_sum = 0;
      for (std::uint32_t f = 0; f < features; f += 2) {
        row_sum += std::abs(e[f] - l[f]) + 0.65f * std::abs(e[f + 1] - l[f + 1]);
      }
      total += row_sum;
    }
    // Averaged over rows and features, otherwise large shifts would win just by having fewer rows
    // to add up.
    coarse.emplace_back(sh, total / (double(count) * features));
  }
  std::stable_sort(coarse.begin(), coarse.end(), [](const auto& x, const auto& y) { return x.second < y.second; });
  std::vector<std::int32_t> candidates;
  for (const auto& [sh, score] : coarse) {
    if (candidates.size() >= s.coarse_candidates) break;
    // A shift taken rules out its close neighbours, so the list covers separate peaks instead of
    // one: at radius 2, taking 120 bars 118 to 122. The refinement below looks at the neighbours
    // anyway.
    const bool distinct = std::all_of(candidates.begin(), candidates.end(),
                                      [&](std::int32_t t) { return std::abs(sh - t) > s.distinct_radius; });
    if (distinct) candidates.push_back(sh);
  }
  // Added beyond the limit on candidates, so the expected shift and standing still are scored
  // however poorly the profiles ranked them.
  if (std::abs(prior) <= max_shift) candidates.push_back(prior);
  candidates.push_back(0);
  // A set, because the neighbourhoods of candidates can overlap and each shift should be scored
  // once.
  std::set<std::int32_t> refine;
  for (std::int32_t c : candidates) {
    for (std::int32_t d = -s.refine_radius; d <= s.refine_radius; ++d) {
      if (std::abs(c + d) <= max_shift) refine.insert(c + d);
    }
  }
  std::vector<OffsetScore> scores;
  for (std::int32_t sh : refine) {
    if (auto sc = score_offset(a, b, r, sh, s)) scores.push_back(*sc);
  }
  if (scores.empty()) return none;
  std::stable_sort(scores.begin(), scores.end(), [&](const OffsetScore& x, const OffsetScore& y) {
    if (x.confidence != y.confidence) return x.confidence > y.confidence;
    return std::abs(std::int64_t(x.shift) - prior) < std::abs(std::int64_t(y.shift) - prior);
  });
  const OffsetScore& best = scores.front();
  // The lead over the best rival that is not a mere neighbour. With 120 at 0.96, 121 at 0.95 and
  // 60 at 0.90, radius 2 skips 121 and the margin is 0.06. Without a rival it stays 1.
  float margin = 1.0f;
  for (std::size_t i = 1; i < scores.size(); ++i) {
    if (std::abs(scores[i].shift - best.shift) > s.distinct_radius) {
      margin = std::max(0.0f, best.confidence - scores[i].confidence);
      break;
    }
  }
  return {true, best.shift, best.ncc, best.mean_diff, best.holdout_diff, best.confidence, margin};
}

// The margin refuses matches that are good but not unique, such as those on evenly repeating
// content.
bool passes(const OverlapMatch& m, const StitchSettings& s) {
  return m.found && m.ncc >= s.min_ncc && m.mean_diff <= s.max_mean_diff && m.holdout_diff <= s.max_holdout_diff &&
         m.margin >= s.min_margin;
}

// Half the normal minimum, raised to 24 but kept below the normal one where possible, and never
// under 8: 80 gives 40, 40 gives 24, 24 gives 23, and 8 stays 8.
std::uint32_t relaxed_overlap_rows(const StitchSettings& s) {
  std::uint32_t q = s.min_overlap_rows / 2;
  if (q < 25) q = 24;
  q = std::min(q, s.min_overlap_rows - 1);
  q = std::max<std::uint32_t>(q, 8);
  return std::min(q, s.min_overlap_rows);
}

// A shorter overlap is easier to match by chance, so the other limits get tighter in exchange: a
// mean difference limit of 12 becomes 9, and a correlation of 0.90 becomes 0.93.
StitchSettings retry_settings(const StitchSettings& s) {
  StitchSettings r = s;
  r.min_overlap_rows = relaxed_overlap_rows(s);
  r.min_ncc = std::min(s.min_ncc + 0.03f, 0.98f);
  r.max_mean_diff = 0.75f * s.max_mean_diff;
  r.max_holdout_diff = 0.75f * s.max_holdout_diff;
  r.min_margin = std::min(1.5f * s.min_margin, 0.08f);
  return r;
}

// Tries the normal settings first, then the retry settings, whose shorter overlap allows larger
// shifts. The bands returned are those the match was measured with, and they must be used together
// with it.
FoundOverlap stitcher_find_overlap(const GrayImage& a, const GrayImage& b, const StaticBands& prior,
                                   const StitchSettings& s) {
  if (a.width != b.width || a.height != b.height) return {};
  const StaticBands smoothed = smooth_bands(prior, detect_static_bands(a, b, s));
  const StaticBands first = apply_column_budget(apply_row_budget(smoothed, a.height, s.min_overlap_rows), a.width);
  OverlapMatch m = search_offset(a, b, first, 0, s);
  if (passes(m, s)) return {m, first};
  const StitchSettings r = retry_settings(s);
  // Starts again from the smoothed bands, not from the first attempt's, because the smaller
  // overlap leaves them more room.
  const StaticBands second = apply_row_budget(smoothed, a.height, r.min_overlap_rows);
  m = search_offset(a, b, apply_column_budget(second, a.width), 0, r);
  if (passes(m, r)) return {m, apply_column_budget(second, a.width)};
  return {};
}

// Drops a top or bottom band that does not prove to stay in place while the content moves. The
// side bands pass through unchanged: their columns are left out of the samples, as they would look
// static in any row. Frames of unequal size, or no free columns, drop both.
StaticBands verify_bands(const GrayImage& a, const GrayImage& b, const StaticBands& bands, std::int32_t shift) {
  StaticBands out = bands;
  const std::uint32_t w = a.width, h = a.height;
  const auto cols = sample_positions(std::min(bands.left, w), sub0(w, bands.right), 128);
  if (cols.empty() || b.width != w || b.height != h) {
    out.top = out.bottom = 0;
    return out;
  }
  if (!band_is_sticky(a, b, true, std::min(bands.top, h), shift, cols)) out.top = 0;
  if (!band_is_sticky(a, b, false, std::min(bands.bottom, h), shift, cols)) out.bottom = 0;
  return out;
}

// No value means the rows could not be compared, which is not the same as a difference of 0.
std::optional<float> region_mean_diff(const GrayImage& a, const GrayImage& b, std::uint32_t start, std::uint32_t end) {
  if (a.width != b.width || a.height != b.height || start >= end || end > a.height) return std::nullopt;
  const auto cols = sample_positions(0, a.width, 128);
  const auto rows = sample_positions(start, end, 192);
  if (cols.empty() || rows.empty()) return std::nullopt;
  std::uint64_t sum = 0;
  for (std::uint32_t y : rows)
    for (std::uint32_t x : cols) sum += std::uint32_t(std::abs(int(a.at(x, y)) - int(b.at(x, y))));
  return float(double(sum) / double(rows.size() * cols.size()));
}

// Counts in how many updates in a row each side kept its band, in the order top, bottom, left,
// right. With 40 rows before and a count of 2, a band of 43 makes it 3, one of 50 restarts at 1
// and none resets it to 0. The count stops at 255 instead of wrapping to 0.
std::array<std::uint8_t, 4> update_band_counters(const StaticBands& prev, const std::array<std::uint8_t, 4>& counters,
                                                 const StaticBands& next) {
  const std::array<std::uint32_t, 4> p{prev.top, prev.bottom, prev.left, prev.right};
  const std::array<std::uint32_t, 4> n{next.top, next.bottom, next.left, next.right};
  std::array<std::uint8_t, 4> out{};
  for (std::size_t i = 0; i < 4; ++i) {
    if (n[i] == 0) {
      out[i] = 0;
    } else if (counters[i] != 0 && p[i] != 0 && (n[i] > p[i] ? n[i] - p[i] : p[i] - n[i]) <= 4) {
      out[i] = counters[i] == 255 ? 255 : std::uint8_t(counters[i] + 1);
    } else {
      out[i] = 1;
    }
  }
  return out;
}

// Locks are set here and never cleared. A side needs a band in both measurements and enough
// confirmations.
void update_band_locks(std::array<bool, 4>& locks, const StaticBands& a, const StaticBands& b,
                       const std::array<std::uint8_t, 4>& counters, std::uint8_t confirm_count) {
  const std::array<std::uint32_t, 4> x{a.top, a.bottom, a.left, a.right};
  const std::array<std::uint32_t, 4> y{b.top, b.bottom, b.left, b.right};
  for (std::size_t i = 0; i < 4; ++i) {
    if (x[i] != 0 && y[i] != 0 && counters[i] >= confirm_count) locks[i] = true;
  }
}

// Finds the row of `p` where the join to `nimg` shows least; row w of `p` lies on row w - d of
// `nimg`. When no search is possible the seam goes to the end of the content, just above the
// bottom band.
std::uint32_t choose_seam_row(const GrayImage& p, const GrayImage& nimg, const StaticBands& bands, std::int32_t d,
                              std::uint32_t window) {
  const std::int64_t c = std::int64_t(p.height) - bands.bottom;
  const std::uint32_t fallback = std::uint32_t(std::max<std::int64_t>(c, 0));
  if (d == 0 || window == 0 || p.width != nimg.width) return fallback;
  if (bands.left + std::uint64_t(bands.right) >= p.width || std::int64_t(bands.top) >= c) return fallback;
  const std::int64_t top = bands.top;
  // The second bound keeps the matching row of `nimg` below its top band. With content ending at
  // 1000, window 64, shift 900 and a top band of 50, the search starts at 951, not 936.
  const std::int64_t start = std::max<std::int64_t>(c - window, std::int64_t(d) + top + 1);
  if (start >= c - 1) return fallback;
  const auto cols = sample_positions(bands.left, p.width - bands.right, 128);
  if (cols.empty()) return fallback;
  std::optional<std::pair<std::uint64_t, std::int64_t>> best;
  for (std::int64_t w = start; w <= c - 1; ++w) {
    const std::int64_t n = w - d;
    if (n <= top || n >= c || n >= std::int64_t(nimg.height)) continue;
    std::uint64_t cost = 0;
    for (std::uint32_t x : cols) {
      for (std::int64_t k = 0; k < 3; ++k) {
        // Row w - k - 1 is read as well, so this keeps both reads out of the top band and at or
        // above row 0.
        if (w - k <= top || n - k <= top) continue;
        const int a = p.at(x, std::uint32_t(w - k - 1)), b = p.at(x, std::uint32_t(w - k));
        const int cc = nimg.at(x, std::uint32_t(n - k - 1)), e = nimg.at(x, std::uint32_t(n - k));
        // Low where both images are calm and agree: steps between rows inside each image weigh
        // three times as much as differences between the images, which steers the seam away from
        // edges such as text.
        cost += std::uint64_t(3 * std::abs(e - cc) + 3 * std::abs(a - b) + std::abs(a - cc) + std::abs(b - e));
      }
    }
    // On equal cost the later row wins, so in a plain area the seam ends up as near the end of the
    // content as possible.
    if (!best || cost <= best->first) best = {cost, w};
  }
  return best ? std::uint32_t(best->second) : fallback;
}

}  // namespace tessmark::scroll_capture
