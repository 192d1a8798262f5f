// Detection post-processing: probability map to scored text boxes in working-image
// coordinates, in reading order (binarise, dilate, border following, scoring, unclip).
#pragma once
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "ocr_engine/det/box_geometry.h"

namespace tessmark::ocr_engine {

// The detector's copy of the detection settings.
struct DetectorSettings {
  std::string limit_type = "max";
  std::size_t limit_side_len = 960;
  std::array<float, 3> mean{0.485f, 0.456f, 0.406f};
  std::array<float, 3> std{0.229f, 0.224f, 0.225f};
  float thresh = 0.2f;
  float box_thresh = 0.45f;
  std::size_t max_candidates = 3000;
  float unclip_ratio = 1.4f;
  bool use_dilation = false;
  std::string score_mode = "fast";
  std::size_t min_box_side = 3;  // fixed when the engine is built
};

// Two-dimensional f32 map view (batch 0, channel 0 of the detector output).
struct ProbMap {
  const float* data = nullptr;
  std::size_t rows = 0;
  std::size_t cols = 0;
  std::int64_t row_stride = 0;  // in elements
  std::int64_t col_stride = 1;
  float at(std::size_t r, std::size_t c) const {
    return data[static_cast<std::int64_t>(r) * row_stride + static_cast<std::int64_t>(c) * col_stride];
  }
  bool contiguous() const { return col_stride == 1 && row_stride == static_cast<std::int64_t>(cols); }
};

struct OcrContourPoint {
  std::int32_t x = 0;
  std::int32_t y = 0;
  bool operator==(const OcrContourPoint&) const = default;
};
using OcrContour = std::vector<OcrContourPoint>;

void ocr_binarize(const ProbMap& map, float thresh, std::vector<std::uint8_t>& out);
std::vector<std::uint8_t> ocr_dilate_2x2(const std::vector<std::uint8_t>& binary, std::size_t h, std::size_t w);
std::vector<OcrContour> ocr_find_contours(const std::vector<std::uint8_t>& binary, std::size_t h, std::size_t w);

// Reusable per-task buffers of the candidate step.
struct CandidateScratch {
  std::vector<OcrPoint> points;
  std::vector<OcrPoint> polygon;
  std::vector<OcrPoint> expanded;
  std::vector<std::uint8_t> mask;
};

struct ScoredBox {
  OcrBox box;
  float score = 0.0f;
};

// "slow" in any ASCII letter case selects the polygon score; anything else the box score.
bool ocr_is_slow_score_mode(const std::string& mode);

std::optional<ScoredBox> ocr_box_from_contour(const OcrContour& contour, const ProbMap& map,
                                              const DetectorSettings& settings, std::size_t working_w,
                                              std::size_t working_h, CandidateScratch& scratch);

void ocr_fill_polygon_mask(std::vector<std::uint8_t>& mask, std::size_t mask_w, std::size_t mask_h,
                           std::span<const OcrPoint> polygon);
float ocr_masked_mean(const ProbMap& map, std::size_t left, std::size_t top, const std::vector<std::uint8_t>& mask,
                      std::size_t mask_w, std::size_t mask_h);
OcrBox ocr_scale_box(const OcrBox& box, std::size_t map_w, std::size_t map_h, std::size_t working_w,
                     std::size_t working_h);

// batch and channel are the tensor's leading dimensions (either 0 gives no boxes).
ScoredBoxes ocr_db_postprocess(const DetectorSettings& settings, std::size_t batch, std::size_t channels,
                               const ProbMap& map, std::size_t working_w, std::size_t working_h, float* elapsed_ms_out);

}  // namespace tessmark::ocr_engine
