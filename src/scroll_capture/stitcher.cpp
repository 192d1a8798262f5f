// Frame ingestion and the canvas of a scroll capture. A frame starts the canvas, adds rows
// below a seam, shows nothing new, waits for confirmation, moved back, or cannot be placed;
// the canvas is kept as strips so an append copies only the new rows.
#include <algorithm>
#include <cstring>
#include <limits>

#include "scroll_capture/matching.h"

namespace tessmark::scroll_capture {
namespace {

// push_history enforces both limits by dropping the oldest entries. They bound the memory held by
// the grey frames that stitcher_locate_frame searches.
constexpr std::size_t kHistoryMaxEntries = 6;
constexpr std::size_t kHistoryMaxBytes = 24'000'000;

// Exact equality: one changed byte makes two frames different, and the caller then goes on to the
// grey-scale search.
bool same_pixels(const StitchFrame& a, const StitchFrame& b) {
  return a.width == b.width && a.height == b.height && a.rgba == b.rgba;
}

// Clamps the row before the count, so f.height - row cannot wrap below zero. A range past the end
// gives a shorter or empty strip: for height 100, row 90 and count 30 it yields 10 rows.
CanvasStrip cut_rows(const StitchFrame& f, std::uint32_t row, std::uint32_t count) {
  row = std::min(row, f.height);
  count = std::min(count, f.height - row);
  CanvasStrip s{f.width, count, {}, f.meta};
  const std::size_t stride = std::size_t(f.width) * 4;
  s.rgba.assign(f.rgba.begin() + std::ptrdiff_t(row * stride), f.rgba.begin() + std::ptrdiff_t((row + count) * stride));
  return s;
}

// Reads the bands and canvas height from st at the moment of the call, so a caller that changes
// the state has to do so first. The difference is passed on unclamped, which lets kUnmeasured
// through as it is.
StitchOutcome outcome(const ScrollStitcher& st, StitchKind kind, std::int32_t shift = 0, std::uint32_t rows = 0,
                      float confidence = 0, float margin = 0, float difference = kUnmeasured) {
  StitchOutcome o;
  o.bands = st.bands;
  o.kind = kind;
  o.shift = shift;
  o.rows_added = rows;
  o.canvas_height = st.canvas_height;
  o.confidence = std::clamp(confidence, 0.0f, 1.0f);
  o.margin = std::clamp(margin, 0.0f, 1.0f);
  o.difference = difference;
  return o;
}

StitchOutcome from_match(const ScrollStitcher& st, StitchKind kind, const OverlapMatch& m) {
  return outcome(st, kind, m.shift, 0, m.confidence, m.margin, m.holdout_diff);
}

// Files the current latest frame under the total it was placed at, then advances the total. Call
// it before latest_gray is replaced. With a total of 300 and an offset of 120, the entry records
// 300 and the total becomes 420.
void push_history(ScrollStitcher& st, std::int32_t offset) {
  if (st.latest_gray && st.latest_gray->pixels.size() <= kHistoryMaxBytes) {
    st.history.push_back({st.latest_gray, st.appended_total_rows, st.bands, st.frame_count});
    auto bytes = [&] {
      std::size_t sum = 0;
      for (const auto& e : st.history) sum += e.gray->pixels.size();
      return sum;
    };
    // The size test above keeps a single entry within the byte limit, so this loop stops before it
    // removes the entry just added.
    while (!st.history.empty() && (st.history.size() > kHistoryMaxEntries || bytes() > kHistoryMaxBytes)) {
      st.history.pop_front();
    }
  }
  // Runs even if the frame was too large to store; otherwise the offsets of older entries would no
  // longer be comparable with the latest frame.
  st.appended_total_rows += offset;
}

// Removes rows from the end of the content, newest strip first and then the first frame.
// Availability is checked up front, so a false result leaves the canvas untouched. The first
// frame's trailing rows do not count as available, and canvas_height is left to the caller.
bool trim_canvas_tail(ScrollStitcher& st, std::uint32_t amount, std::uint32_t trailing) {
  const std::uint32_t first_h = st.first_frame->height;
  std::uint64_t available = std::uint64_t(std::max<std::int64_t>(
      0, std::int64_t(first_h) - std::int64_t(trailing) - std::int64_t(st.first_frame_trimmed_rows)));
  for (const auto& s : st.appended_strips) available += s.height;
  if (available < amount) return false;
  // With strips of 50 and 30 rows and an amount of 60, the 30-row strip is popped and the 50-row
  // strip is cut to 20.
  while (amount > 0 && !st.appended_strips.empty()) {
    CanvasStrip& last = st.appended_strips.back();
    if (last.height > amount) {
      last.height -= amount;
      last.rgba.resize(std::size_t(last.width) * last.height * 4);
      return true;
    }
    amount -= last.height;
    st.appended_strips.pop_back();
  }
  // The first frame is shared and stays whole; only this counter grows, and stitcher_compose draws
  // that many rows fewer.
  st.first_frame_trimmed_rows += amount;
  return true;
}

// Cuts the last strip again from the same rows of a newer frame at the same scroll position. The
// count must equal the strip's height, so the canvas height stays valid without an update.
bool refresh_last_strip(ScrollStitcher& st, const FramePtr& frame, const GrayPtr& gray) {
  if (!st.refresh_mode || !st.refresh_strip || st.appended_strips.empty()) return false;
  const RefreshStrip& r = *st.refresh_strip;
  // The recorded rows describe one particular strip; if another has been added or removed since,
  // overwriting the last one would put the wrong content there.
  if (r.index != st.appended_strips.size() - 1) return false;
  CanvasStrip& strip = st.appended_strips.back();
  if (frame->width != strip.width || r.count != strip.height || std::uint64_t(r.row) + r.count > frame->height) {
    return false;
  }
  strip = cut_rows(*frame, r.row, r.count);
  st.latest_frame = frame;
  st.latest_gray = gray;
  st.identical_count = 1;
  return true;
}

// Replaces the canvas tail below a seam with rows of the new frame, growing the canvas by the
// shift. Every refusal comes before the first lasting change: trim_canvas_tail is the last check
// and alters nothing when it fails. The state updates after it belong together.
StitchOutcome commit(ScrollStitcher& st, StitchCandidate c, bool refresh) {
  // A nonzero anchor means the latest frame's bottom lies above the canvas bottom, so trimming the
  // tail here would cut rows that do not belong to the latest frame.
  if (st.anchor_rows > 0) return stitcher_append_at_offset(st, c.frame, std::int32_t(c.shift));
  if (!st.latest_frame) return outcome(st, StitchKind::kRejected);
  const StitchFrame& frame = *c.frame;
  if (frame.width != st.latest_frame->width || frame.height != st.latest_frame->height) {
    return outcome(st, StitchKind::kSizeChanged);
  }
  const std::uint32_t d = c.shift;
  // The sum is taken in 64 bits so that a large shift cannot wrap around and pass the limit.
  if (std::uint64_t(st.canvas_height) + d > st.settings.max_canvas_height) {
    return outcome(st, StitchKind::kLimitReached, std::int32_t(d));
  }
  const std::uint32_t h = frame.height;
  const std::uint32_t t = std::min(h, c.bands.bottom);
  // The first commit fixes how many bottom rows of the first frame are left out; later commits
  // reuse that value even if the detected band changes.
  const std::uint32_t trailing = st.trailing_band_rows.value_or(t);
  const std::uint32_t t2 = st.footer_rows.value_or(t);
  // The footer can grow but not shrink here, and only after the bottom counter reaches
  // confirm_count. Going from 40 to 60 rows gives a grow of 20, which is trimmed from the canvas
  // because the footer drawn at the end becomes 20 rows taller.
  const bool footer_grows = c.budget_bands.bottom > t2 && c.band_counters[1] >= st.settings.confirm_count;
  const std::uint32_t footer = std::min(h, footer_grows ? c.budget_bands.bottom : t2);
  const std::int64_t grow = std::max<std::int64_t>(0, std::int64_t(footer) - t2);
  const std::int64_t content_bottom = std::int64_t(h) - footer;
  const std::int64_t top = c.bands.top;
  // Between the top band and the footer the frame must show at least as many rows as it moved, or
  // the new strip could not cover the gap.
  if (content_bottom - top < d) return outcome(st, StitchKind::kRejected, std::int32_t(d));
  const std::int64_t seam = st.latest_gray
                                ? choose_seam_row(*st.latest_gray, *c.gray,
                                                  {c.bands.top, footer, c.bands.left, c.bands.right}, std::int32_t(d),
                                                  st.settings.seam_search_rows)
                                : content_bottom;
  // Rows of the detected bottom band that are not yet counted as footer. Keeping the seam above
  // them makes the new strip replace those rows in the old canvas tail.
  const std::int64_t excess = std::max<std::int64_t>(0, std::int64_t(c.bands.bottom) - footer);
  if (content_bottom - (std::int64_t(d) + top + 1) < excess) return outcome(st, StitchKind::kRejected, std::int32_t(d));
  const std::int64_t f = std::min(content_bottom - excess, seam);
  // With a height of 1000, a footer of 100, a shift of 200 and a seam at 700, trim is 200, the
  // strip starts at row 500 and keep is 400. The canvas therefore gains 400 - 200 = 200 rows, the
  // shift.
  const std::int64_t trim = grow + (content_bottom - f);
  const std::int64_t f2 = std::max<std::int64_t>(0, f - d);
  const std::int64_t keep = content_bottom - f2;
  if (keep < d || trim < 0) return outcome(st, StitchKind::kRejected, std::int32_t(d));
  if (!trim_canvas_tail(st, std::uint32_t(trim), trailing)) return outcome(st, StitchKind::kRejected, std::int32_t(d));

  st.appended_strips.push_back(cut_rows(frame, std::uint32_t(f2), std::uint32_t(keep)));
  // Has to precede the two assignments below, since it stores the outgoing latest_gray.
  push_history(st, std::int32_t(d));
  st.latest_frame = c.frame;
  st.latest_gray = c.gray;
  st.canvas_height += d;
  st.frame_count += 1;
  st.last_shift = std::int32_t(d);
  st.bands = c.bands;
  st.budget_bands = c.budget_bands;
  st.band_counters = c.band_counters;
  update_band_locks(st.band_locks, c.bands, c.budget_bands, c.band_counters, st.settings.confirm_count);
  st.trailing_band_rows = trailing;
  st.footer_rows = footer;
  st.refresh_mode = refresh;
  // Remembers which rows of this frame formed the strip, so that refresh_last_strip can cut the
  // same rows from a later frame.
  st.refresh_strip = RefreshStrip{st.appended_strips.size() - 1, std::uint32_t(f2), st.appended_strips.back().height};
  st.identical_count = 1;
  st.pending.reset();
  return outcome(st, StitchKind::kAppended, std::int32_t(d), d, c.confidence, c.margin, c.holdout_diff);
}

// Decides whether a candidate is committed now or held as pending. With a confirm_count of 1 only
// the minimum shift matters; otherwise the same shift must be seen repeatedly, unless the shift
// has grown so large that waiting is risky.
StitchOutcome stage(ScrollStitcher& st, StitchCandidate c) {
  const StitchSettings& s = st.settings;
  if (s.confirm_count == 1) {
    if (c.shift >= s.min_commit_shift) return commit(st, std::move(c), false);
    // Progress means that the shift exceeds the one already pending: 4 followed by 6 is progress,
    // 4 followed by 4 is not.
    const bool progress = !st.pending || st.pending->shift < c.shift;
    if (st.pending) c.band_counters = update_band_counters(st.pending->budget_bands, st.pending->band_counters, c.budget_bands);
    st.pending = std::move(c);
    auto o = outcome(st, StitchKind::kPending, std::int32_t(st.pending->shift), 0, st.pending->confidence,
                     st.pending->margin, st.pending->holdout_diff);
    o.progress = progress;
    return o;
  }
  std::optional<StitchCandidate> old = std::move(st.pending);
  st.pending.reset();
  if (old) {
    // The band counters carry over even when the shift changed, whereas confirmations carry over
    // only for an equal shift.
    c.band_counters = update_band_counters(old->budget_bands, old->band_counters, c.budget_bands);
    if (old->shift == c.shift) {
      // Stops at 255 because the eight-bit counter would otherwise wrap to zero and lose its
      // confirmations.
      c.confirmations = old->confirmations == 255 ? 255 : std::uint8_t(old->confirmations + 1);
      if (c.confirmations >= s.confirm_count) return commit(st, std::move(c), false);
    }
  }
  const bool progress = !old || old->shift < c.shift;
  st.pending = std::move(c);
  const StitchCandidate& p = *st.pending;
  // The shift beyond which few shared rows remain for matching. A height of 1000 with bands of 50
  // and 100 and a relaxed overlap of 60 gives 1000 - 50 - 100 - 60 - 8 = 782. Each step stops at
  // zero, so small frames do not wrap.
  std::uint32_t limit = 1;
  if (st.latest_frame) {
    limit = st.latest_frame->height;
    for (std::uint32_t cut : {p.bands.top, p.bands.bottom, relaxed_overlap_rows(s), 8u}) limit = limit > cut ? limit - cut : 0;
  }
  if (p.shift >= std::max(limit, s.min_commit_shift)) {
    // p refers into st.pending and must not be used after this move. The commit passes refresh as
    // true because the frame was not fully confirmed, so a later settled frame may still replace
    // its strip.
    StitchCandidate taken = std::move(*st.pending);
    st.pending.reset();
    return commit(st, std::move(taken), true);
  }
  auto o = outcome(st, StitchKind::kPending, std::int32_t(p.shift), 0, p.confidence, p.margin, p.holdout_diff);
  o.progress = progress;
  return o;
}

// The content moved on past the pending frame: commit it, then read this frame again.
std::optional<StitchOutcome> pending_check(ScrollStitcher& st, const FramePtr& frame, const GrayImage& gray) {
  if (!st.pending) return std::nullopt;
  // Compares with the pending frame instead of the latest one. Without a positive shift from
  // there, the caller reports its own result and the candidate stays pending.
  const FoundOverlap f = stitcher_find_overlap(*st.pending->gray, gray, st.pending->bands, st.settings);
  if (!f.match.found || f.match.shift < 1) return std::nullopt;
  auto committed = stitcher_commit_pending(st, true);
  if (committed && committed->kind == StitchKind::kLimitReached) return committed;
  // The commit has emptied st.pending, so the nested call finds nothing pending and cannot recurse
  // again.
  return stitcher_ingest_frame(st, frame);
}

struct Attempt {
  OverlapMatch match;
  StaticBands bands;
  bool accepted = false;
  std::uint32_t min_overlap = 0;
};

// Searches with the normal settings and, if that fails, with the retry settings. A failed second
// attempt is returned too, so the caller sees its figures and must check accepted.
Attempt match_latest(const ScrollStitcher& st, const GrayImage& gray) {
  const StitchSettings& s = st.settings;
  const GrayImage& latest = *st.latest_gray;
  StaticBands smoothed = smooth_bands(st.bands, detect_static_bands(latest, gray, s));
  // Locked sides keep their committed value, set before the budgets so that these still have the
  // last word on the bands searched.
  if (st.band_locks[0]) smoothed.top = st.bands.top;
  if (st.band_locks[1]) smoothed.bottom = st.bands.bottom;
  if (st.band_locks[2]) smoothed.left = st.bands.left;
  if (st.band_locks[3]) smoothed.right = st.bands.right;
  Attempt a;
  a.bands = apply_column_budget(apply_row_budget(smoothed, latest.height, s.min_overlap_rows), latest.width);
  a.min_overlap = s.min_overlap_rows;
  a.match = search_offset(latest, gray, a.bands, st.last_shift, s);
  a.accepted = passes(a.match, s);
  if (a.accepted) return a;
  const StitchSettings r = retry_settings(s);
  Attempt b;
  // Starts again from the smoothed bands, not from the first attempt's, so the stricter overlap
  // requirement does not carry over.
  b.bands = apply_column_budget(apply_row_budget(smoothed, latest.height, r.min_overlap_rows), latest.width);
  b.min_overlap = r.min_overlap_rows;
  b.match = search_offset(latest, gray, b.bands, st.last_shift, r);
  b.accepted = passes(b.match, r);
  return b;
}

}  // namespace

// Settings are clamped once here; the functions in this file read st.settings without checking the
// ranges again.
ScrollStitcher stitcher_new(const StitchSettings& settings) {
  ScrollStitcher st;
  st.settings = clamp_stitch_settings(settings);
  return st;
}

// Tries the cheap exact comparisons first and converts and searches only a frame that is new. The
// result then leads to a settled view, a backward move, a look at the pending frame, or a new
// candidate for stage.
StitchOutcome stitcher_ingest_frame(ScrollStitcher& st, FramePtr frame) {
  st.parked_reference.reset();
  if (!frame || frame->width == 0 || frame->height == 0) return outcome(st, StitchKind::kRejected);
  if (!st.first_frame) {
    // Refused before anything is stored, so a later, shorter frame can still start the canvas.
    if (frame->height > st.settings.max_canvas_height) return outcome(st, StitchKind::kLimitReached, 0, 0, 0, 0, 0);
    st.first_frame = frame;
    st.latest_frame = frame;
    st.latest_gray = std::make_shared<const GrayImage>(to_gray(*frame));
    st.canvas_height = frame->height;
    st.frame_count = 1;
    return outcome(st, StitchKind::kStarted, 0, frame->height, 1, 1, 0);
  }
  if (frame->width != st.latest_frame->width || frame->height != st.latest_frame->height) {
    return outcome(st, StitchKind::kSizeChanged);
  }
  // A repeat of the pending frame counts as a confirmation without a new search, as its shift is
  // already known.
  if (st.pending && same_pixels(*st.pending->frame, *frame)) {
    StitchCandidate& p = *st.pending;
    p.confirmations = p.confirmations == 255 ? 255 : std::uint8_t(p.confirmations + 1);
    p.band_counters = update_band_counters(p.budget_bands, p.band_counters, p.budget_bands);
    if (p.confirmations < st.settings.confirm_count) {
      return outcome(st, StitchKind::kPending, std::int32_t(p.shift), 0, p.confidence, p.margin, p.holdout_diff);
    }
    return *stitcher_commit_pending(st, false);
  }
  // The view is back at the latest frame, so the pending candidate no longer applies. A commit
  // starts identical_count at 1: with a confirm_count of 3, two repeats end the refresh mode.
  if (same_pixels(*st.latest_frame, *frame)) {
    st.pending.reset();
    if (st.refresh_mode) {
      if (st.identical_count < 255) ++st.identical_count;
      if (st.identical_count >= st.settings.confirm_count) st.refresh_mode = false;
    }
    return outcome(st, StitchKind::kUnchanged, 0, 0, 1, 1, 0);
  }

  const GrayPtr gray = std::make_shared<const GrayImage>(to_gray(*frame));
  const Attempt a = match_latest(st, *gray);
  const OverlapMatch& m = a.match;
  if (!m.found) {
    if (auto checked = pending_check(st, frame, *gray)) return *checked;
    return outcome(st, StitchKind::kRejected);
  }
  const StitchSettings& s = st.settings;
  bool settle_motion = false;
  bool to_pending_check = false;
  bool decided = false;
  // After an early commit, the strip and the rows above it are measured separately. A matching
  // strip counts as settled if the rows above are nearly static or the match was accepted;
  // otherwise the pending frame is tried. If either region cannot be measured, the ordinary rules
  // below apply.
  if (st.refresh_mode && m.shift == 0 && m.margin >= s.min_margin && m.mean_diff <= s.max_mean_diff &&
      m.holdout_diff <= s.max_holdout_diff && st.refresh_strip &&
      std::uint64_t(st.refresh_strip->row) + st.refresh_strip->count <= frame->height) {
    const auto m1 = region_mean_diff(*st.latest_gray, *gray, st.refresh_strip->row,
                                     st.refresh_strip->row + st.refresh_strip->count);
    const auto m2 = region_mean_diff(*st.latest_gray, *gray, 0, st.refresh_strip->row);
    if (m1 && m2 && *m1 <= s.max_mean_diff) {
      decided = true;
      if (*m2 <= s.static_mean_diff || a.accepted) {
        settle_motion = true;
      } else {
        to_pending_check = true;
      }
    }
  }
  if (!decided) {
    if (!a.accepted) {
      to_pending_check = true;
    } else if (m.shift == 0) {
      settle_motion = true;
    } else if (m.shift < 0) {
      // Nothing is changed on a backward move, so a pending candidate survives it.
      return from_match(st, st.frame_count < 2 ? StitchKind::kBackwardAtStart : StitchKind::kBackward, m);
    }
  }
  if (to_pending_check) {
    if (auto checked = pending_check(st, frame, *gray)) return *checked;
    return from_match(st, StitchKind::kRejected, m);
  }
  // Outside refresh mode the old latest frame stays the reference, so slow small changes are
  // measured against the frame that was committed and do not add up unseen.
  if (settle_motion) {
    st.pending.reset();
    if (!st.refresh_mode) return from_match(st, StitchKind::kUnchanged, m);
    const bool refreshed = refresh_last_strip(st, frame, gray);
    return from_match(st, refreshed ? StitchKind::kUnchanged : StitchKind::kRejected, m);
  }

  // Only an accepted match with a positive shift gets this far, which the conversion to an
  // unsigned shift relies on.
  StitchCandidate c;
  c.frame = frame;
  c.gray = gray;
  c.shift = std::uint32_t(m.shift);
  c.confidence = m.confidence;
  c.margin = m.margin;
  c.holdout_diff = m.holdout_diff;
  c.min_overlap = a.min_overlap;
  c.bands = verify_bands(*st.latest_gray, *gray, a.bands, m.shift);
  // The locks are applied again because verify_bands may have returned other values for the locked
  // sides.
  if (st.band_locks[0]) c.bands.top = st.bands.top;
  if (st.band_locks[1]) c.bands.bottom = st.bands.bottom;
  if (st.band_locks[2]) c.bands.left = st.bands.left;
  if (st.band_locks[3]) c.bands.right = st.bands.right;
  c.budget_bands = verify_bands(
      *st.latest_gray, *gray,
      apply_column_budget(apply_row_budget(c.bands, frame->height, a.min_overlap), frame->width), m.shift);
  // Counted from the last committed bands; stage counts again from the pending candidate if there
  // is one.
  c.band_counters = update_band_counters(st.budget_bands, st.band_counters, c.budget_bands);
  return stage(st, std::move(c));
}

// Takes the candidate out before committing, so it is gone even if the commit is refused. An empty
// result means that nothing was pending.
std::optional<StitchOutcome> stitcher_commit_pending(ScrollStitcher& st, bool refresh) {
  if (!st.pending) return std::nullopt;
  StitchCandidate c = std::move(*st.pending);
  st.pending.reset();
  return commit(st, std::move(c), refresh);
}

// Finds where a frame lies relative to the latest one without changing the stitcher: exact
// equality first, then the latest frame, then the history from newest to oldest.
FrameLocation stitcher_locate_frame(const ScrollStitcher& st, const StitchFrame& frame) {
  FrameLocation none;
  if (!st.latest_gray || frame.width != st.latest_frame->width || frame.height != st.latest_frame->height) return none;
  if (same_pixels(*st.latest_frame, frame)) return {0, st.frame_count, 100, 1};
  const GrayImage gray = to_gray(frame);
  // Share of the content still overlapping: a height of 1000 with bands of 50 and 100 leaves 850
  // rows, so a shift of 170 gives 80. The minimum of 1 prevents a division by zero.
  auto percent = [](std::uint32_t height, const FoundOverlap& f) {
    const std::int64_t k =
        std::max<std::int64_t>(1, std::int64_t(height) - f.bands.top - std::int64_t(f.bands.bottom));
    const std::int64_t p = (k - std::abs(std::int64_t(f.match.shift))) * 100 / k;
    return std::uint8_t(std::clamp<std::int64_t>(p, 0, 100));
  };
  const FoundOverlap latest = stitcher_find_overlap(*st.latest_gray, gray, st.bands, st.settings);
  if (latest.match.found) return {latest.match.shift, st.frame_count, percent(st.latest_gray->height, latest), 1};
  std::optional<FrameLocation> first;
  for (auto it = st.history.rbegin(); it != st.history.rend(); ++it) {
    const FoundOverlap f = stitcher_find_overlap(*it->gray, gray, it->bands, st.settings);
    if (!f.match.found) continue;
    // Converts a shift against an old frame into one against the latest. An entry at 300, a shift
    // of 40 and a current total of 420 give -80, which is 80 rows above the latest frame.
    const std::int64_t offset = it->appended_total_rows + f.match.shift - st.appended_total_rows;
    // The newest match supplies the answer, but any older match more than 3 rows away makes the
    // position ambiguous and the result is none.
    if (!first) {
      first = FrameLocation{offset, it->frame_count, percent(it->gray->height, f), 0};
    } else if (std::abs(offset - first->offset) > 3) {
      return none;
    }
  }
  return first.value_or(none);
}

// Places a frame at a known shift from the latest one, without matching or a seam, and extends the
// canvas at whichever end it sticks out. The width must match; the height may differ.
StitchOutcome stitcher_append_at_offset(ScrollStitcher& st, FramePtr frame, std::int32_t a) {
  if (!st.latest_frame || !frame || frame->width != st.latest_frame->width) return outcome(st, StitchKind::kRejected);
  const std::int64_t b = st.anchor_rows;
  const std::int64_t h = st.canvas_height;
  const std::int64_t big_h = frame->height;
  // The anchor is the distance from the latest frame's bottom up from the canvas bottom. For a
  // 1000-row canvas, a 600-row frame, anchor 0 and shift -500, the new anchor is 500, the frame
  // reaches 1100 rows up, and 100 rows are added above.
  const std::int64_t below = (a >= b && a >= 0) ? a - b : 0;
  const std::int64_t new_anchor = std::max<std::int64_t>(0, b - a);
  const std::int64_t f = new_anchor + big_h;
  const std::int64_t above = f > h ? f - h : 0;
  const std::int64_t added = below + above;
  if (h + added > st.settings.max_canvas_height) return outcome(st, StitchKind::kLimitReached, a, 0, 1, 1, 0);
  // The footer is normally drawn last from the latest frame. Here it becomes a fixed strip while
  // the old latest frame is still at hand, and footer_rows drops to 0 so that it is not drawn
  // twice.
  if (st.footer_rows && *st.footer_rows > 0) {
    const StitchFrame& latest = *st.latest_frame;
    const std::uint32_t rows = std::min(*st.footer_rows, latest.height);
    st.appended_strips.push_back(cut_rows(latest, latest.height - rows, rows));
  }
  st.footer_rows = 0;
  // Fixes the value so that a later commit cannot set it from its own bands and drop rows of a
  // first frame that already counts in full.
  if (!st.trailing_band_rows) st.trailing_band_rows = 0;
  if (above > 0) st.prepended_strips.push_back(cut_rows(*frame, 0, std::uint32_t(std::min(big_h, above))));
  if (below > 0) {
    const std::uint32_t rows = std::uint32_t(std::min(big_h, below));
    st.appended_strips.push_back(cut_rows(*frame, frame->height - rows, rows));
  }
  push_history(st, a);
  st.latest_gray = std::make_shared<const GrayImage>(to_gray(*frame));
  st.latest_frame = std::move(frame);
  st.canvas_height = std::uint32_t(h + added);
  st.frame_count += 1;
  st.anchor_rows = std::uint32_t(new_anchor);
  st.parked_reference.reset();
  st.pending.reset();
  st.refresh_mode = false;
  // The old bands, locks and counters described the previous reference frame; detection starts
  // afresh from this one.
  st.bands = {};
  st.budget_bands = {};
  st.band_locks = {};
  st.last_shift = 0;
  st.band_counters = {};
  return outcome(st, StitchKind::kAppended, a, std::uint32_t(added), 1, 1, 0);
}

// Joins the parts from top to bottom: prepended strips, the first frame without its trailing and
// trimmed rows, appended strips, then the footer from the latest frame. Without a first frame the
// image is empty.
platform::Image stitcher_compose(const ScrollStitcher& st) {
  platform::Image out;
  if (!st.first_frame) return out;
  const StitchFrame& first = *st.first_frame;
  out.width = first.width;
  const std::size_t stride = std::size_t(first.width) * 4;
  out.rgba.reserve(std::size_t(st.canvas_height) * stride);
  auto put = [&](const std::uint8_t* p, std::uint32_t rows) { out.rgba.insert(out.rgba.end(), p, p + rows * stride); };
  // Each prepended strip lies above the earlier ones, so the list is walked backwards.
  for (auto it = st.prepended_strips.rbegin(); it != st.prepended_strips.rend(); ++it) put(it->rgba.data(), it->height);
  const std::uint32_t g = st.trailing_band_rows ? std::min(first.height, *st.trailing_band_rows) : 0;
  // A first frame of 1000 rows with 100 trailing and 200 trimmed contributes 700. A 400-row strip
  // and a 100-row footer then make 1200, matching a shift of 200.
  const std::int64_t body = std::int64_t(first.height) - g - st.first_frame_trimmed_rows;
  if (body > 0) put(first.rgba.data(), std::uint32_t(body));
  for (const auto& s : st.appended_strips) put(s.rgba.data(), s.height);
  const std::uint32_t footer = st.footer_rows ? std::min(first.height, *st.footer_rows) : g;
  const StitchFrame& latest = *st.latest_frame;
  const std::uint32_t f = std::min(footer, latest.height);
  put(latest.rgba.data() + std::size_t(latest.height - f) * stride, f);
  // Taken from the bytes written, so the height agrees with the buffer; the minimum of 1 avoids
  // dividing by zero for a zero width.
  out.height = std::uint32_t(out.rgba.size() / std::max<std::size_t>(stride, 1));
  return out;
}

}  // namespace tessmark::scroll_capture
