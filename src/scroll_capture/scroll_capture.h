// Scroll capture: the session, its frames and the stitched result.
// The stitcher joins frames of one screen region, taken while the content under it
// scrolls, into one tall image; it keeps no state beyond one capture and stores nothing.
#pragma once
#include <array>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "app/app_context.h"
#include "platform/screen.h"
#include "support/json.h"

namespace tessmark::scroll_capture {

struct ScrollCaptureManager {
  std::mutex mutex;
  std::optional<Json> session;  // none: no scroll capture in progress
  std::map<std::string, Json> table;
};

inline void manage_scroll_capture(app::AppContext& context) {
  app::manage_once(context, std::make_shared<ScrollCaptureManager>());
}

// ---- Frame stitcher -------------------------------------------------------------------

// RGBA, 4 bytes per pixel, rows top to bottom; `meta` is carried along unchanged.
struct StitchFrame {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint8_t> rgba;
  std::uint64_t meta = 0;
};
using FramePtr = std::shared_ptr<const StitchFrame>;

struct GrayImage {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint8_t> pixels;
  std::uint8_t at(std::uint32_t x, std::uint32_t y) const { return pixels[std::size_t(y) * width + x]; }
};
using GrayPtr = std::shared_ptr<const GrayImage>;

// Rows (top, bottom) or columns (left, right) at each edge that do not scroll.
struct StaticBands {
  std::uint32_t top = 0, bottom = 0, left = 0, right = 0;
  bool operator==(const StaticBands&) const = default;
};

// `shift`: rows the content moved up from the earlier frame to the later one.
struct OverlapMatch {
  bool found = false;
  std::int32_t shift = 0;
  float ncc = 0, mean_diff = 0, holdout_diff = 0, confidence = 0, margin = 0;
};

struct StitchSettings {
  std::uint64_t profile_strips = 4;
  std::uint64_t profile_samples_per_strip = 5;
  std::uint64_t coarse_candidates = 12;
  std::uint64_t fine_sample_columns = 48;
  std::uint64_t fine_sample_rows = 96;
  std::uint32_t min_overlap_rows = 96;
  std::uint32_t min_commit_shift = 8;
  std::uint32_t max_canvas_height = 32768;
  float static_changed_fraction = 0.08f;
  float static_mean_diff = 3.0f;
  float max_band_fraction = 0.3f;
  std::uint32_t coarse_row_step = 2;
  std::int32_t refine_radius = 2;
  float min_ncc = 0.9f;
  float max_mean_diff = 18.0f;
  float max_holdout_diff = 20.0f;
  float min_margin = 0.018f;
  std::int32_t distinct_radius = 2;
  std::uint32_t seam_search_rows = 72;
  std::uint8_t pixel_tolerance = 4;
  std::uint8_t confirm_count = 2;
};

// The defaults for a region of this size (only the canvas limit depends on it).
StitchSettings default_stitch_settings(std::uint32_t region_width, std::uint32_t region_height);
StitchSettings clamp_stitch_settings(StitchSettings settings);

GrayImage to_gray(const StitchFrame& frame);
std::vector<std::uint32_t> sample_positions(std::uint32_t start, std::uint32_t end, std::uint64_t max_count);
StaticBands detect_static_bands(const GrayImage& earlier, const GrayImage& later, const StitchSettings& settings);
OverlapMatch search_offset(const GrayImage& earlier, const GrayImage& later, const StaticBands& bands,
                           std::int32_t prior_shift, const StitchSettings& settings);
struct FoundOverlap {
  OverlapMatch match;
  StaticBands bands;
};
FoundOverlap stitcher_find_overlap(const GrayImage& earlier, const GrayImage& later,
                                   const StaticBands& prior_bands, const StitchSettings& settings);
StaticBands verify_bands(const GrayImage& earlier, const GrayImage& later, const StaticBands& bands,
                         std::int32_t shift);
std::optional<float> region_mean_diff(const GrayImage& a, const GrayImage& b, std::uint32_t row_start,
                                      std::uint32_t row_end);

enum class StitchKind : std::uint8_t {
  kStarted = 0,
  kAppended = 1,
  kUnchanged = 2,
  kPending = 3,
  kBackwardAtStart = 4,
  kBackward = 5,
  kRejected = 6,
  kSizeChanged = 7,
  kLimitReached = 8,
};

struct StitchOutcome {
  StaticBands bands;
  std::int32_t shift = 0;
  std::uint32_t rows_added = 0;
  std::uint32_t canvas_height = 0;
  float confidence = 0, margin = 0;
  float difference = 0;  // held-out mean difference; the largest float when nothing was measured
  StitchKind kind = StitchKind::kRejected;
  bool progress = false;  // Pending only
};

struct FrameLocation {
  std::int64_t offset = 0;  // rows relative to the latest frame, positive downwards
  std::uint32_t frame_count = 0;
  std::uint8_t overlap_percent = 0;
  std::uint8_t source = 2;  // 0 an earlier accepted frame, 1 the latest frame, 2 no unique match
};

struct CanvasStrip {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint8_t> rgba;
  std::uint64_t meta = 0;
};

struct StitchCandidate {
  FramePtr frame;
  GrayPtr gray;
  StaticBands bands;
  StaticBands budget_bands;
  std::uint32_t shift = 0;
  float confidence = 0, margin = 0, holdout_diff = 0;
  std::array<std::uint8_t, 4> band_counters{};
  std::uint8_t confirmations = 1;
  std::uint32_t min_overlap = 0;  // of the attempt that matched; bounds the budget bands
};

struct HistoryEntry {
  GrayPtr gray;
  std::int64_t appended_total_rows = 0;
  StaticBands bands;
  std::uint32_t frame_count = 0;
};

struct RefreshStrip {
  std::size_t index = 0;
  std::uint32_t row = 0;
  std::uint32_t count = 0;
};

// The canvas is a first frame, strips cut from later frames and a footer taken from the
// latest frame; it is composed once, at the end. Used by one thread at a time.
struct ScrollStitcher {
  StitchSettings settings;
  FramePtr first_frame;
  FramePtr latest_frame;
  GrayPtr latest_gray;
  std::vector<CanvasStrip> appended_strips;
  std::vector<CanvasStrip> prepended_strips;
  std::optional<std::uint32_t> trailing_band_rows;
  std::optional<std::uint32_t> footer_rows;
  std::uint32_t first_frame_trimmed_rows = 0;
  std::uint32_t canvas_height = 0;
  std::uint32_t frame_count = 0;
  std::int32_t last_shift = 0;
  StaticBands bands;
  StaticBands budget_bands;
  std::array<std::uint8_t, 4> band_counters{};
  std::array<bool, 4> band_locks{};
  std::uint32_t anchor_rows = 0;
  std::int64_t appended_total_rows = 0;
  std::optional<StitchCandidate> pending;
  bool refresh_mode = false;
  std::optional<RefreshStrip> refresh_strip;
  std::uint8_t identical_count = 0;
  std::deque<HistoryEntry> history;
  std::optional<std::pair<FramePtr, std::int32_t>> parked_reference;
};

ScrollStitcher stitcher_new(const StitchSettings& settings);
StitchOutcome stitcher_ingest_frame(ScrollStitcher& stitcher, FramePtr frame);
std::optional<StitchOutcome> stitcher_commit_pending(ScrollStitcher& stitcher, bool refresh);
FrameLocation stitcher_locate_frame(const ScrollStitcher& stitcher, const StitchFrame& frame);
StitchOutcome stitcher_append_at_offset(ScrollStitcher& stitcher, FramePtr frame, std::int32_t offset);
// The stitched image so far; empty before the first frame.
platform::Image stitcher_compose(const ScrollStitcher& stitcher);

}  // namespace tessmark::scroll_capture
