// Overlap matching internals shared by the stitcher: band budgets, smoothing, and the
// search with its one stricter retry. Pure functions of their inputs.
#pragma once
#include "scroll_capture/scroll_capture.h"

namespace tessmark::scroll_capture {

constexpr float kUnmeasured = 3.4028235e38f;

StaticBands apply_row_budget(StaticBands bands, std::uint32_t height, std::uint32_t min_overlap);
StaticBands apply_column_budget(StaticBands bands, std::uint32_t width);
StaticBands smooth_bands(const StaticBands& previous, const StaticBands& detected);
std::uint32_t relaxed_overlap_rows(const StitchSettings& settings);
bool passes(const OverlapMatch& match, const StitchSettings& settings);
// The settings of the stricter retry: smaller overlap, raised thresholds.
StitchSettings retry_settings(const StitchSettings& settings);

std::array<std::uint8_t, 4> update_band_counters(const StaticBands& previous, const std::array<std::uint8_t, 4>& counters,
                                                 const StaticBands& next);
void update_band_locks(std::array<bool, 4>& locks, const StaticBands& bands, const StaticBands& budget_bands,
                       const std::array<std::uint8_t, 4>& counters, std::uint8_t confirm_count);

std::uint32_t choose_seam_row(const GrayImage& previous, const GrayImage& next, const StaticBands& bands,
                              std::int32_t shift, std::uint32_t window);

}  // namespace tessmark::scroll_capture
