// One detection run; see detector.h.
#include "ocr_engine/det/detector.h"

#include <algorithm>
#include <chrono>

#include "ocr_engine/pipeline/numeric.h"

namespace tessmark::ocr_engine {

// Turns one image into scored text boxes. Preprocessing fills the detector's input buffer, the
// model runs on it as a 1x3xHxW tensor, and the output must prove to be a rank-4 f32 tensor before
// post-processing reads it. A failing stage returns its error at once, with no partial result.
// Each run overwrites the buffers in det, so two runs must not share one detector at the same
// time.
OcrResult<DetectionResult> ocr_detect(OcrDetector& det, const OcrEngineImage& image, OrtRunOptions* run_control) {
  const auto pre_start = std::chrono::steady_clock::now();
  auto grid = ocr_det_preprocess(det.settings, image, det.input_buffer, det.resized, det.scratch);
  if (!grid) return std::unexpected(grid.error());
  DetectionResult out;
  out.stage_ms[0] = elapsed_ms(pre_start);

  const std::int64_t dims[4] = {1, 3, static_cast<std::int64_t>(grid->height), static_cast<std::int64_t>(grid->width)};
  const auto infer_start = std::chrono::steady_clock::now();
  auto output = det.session.run(det.input_buffer, dims, run_control);
  if (!output) return std::unexpected(output.error());
  const std::string model = det.session.model_path.string();
  const std::string& name = det.session.output_names[0];
  auto view = ocr_extract_f32_tensor(*det.session.runtime, *output);
  if (!view) {
    return ocr_fail(OcrErrorKind::kDecode,
                    "failed to extract output `" + name + "` as f32 tensor (model=" + model + "): " + view.error());
  }
  if (view->shape.size() != 4) {
    return ocr_fail(OcrErrorKind::kDecode,
                    "unexpected output rank for model " + model + ": expected rank4: " + view->shape_text());
  }
  // A negative dimension becomes 0, which later yields no boxes instead of a huge unsigned size.
  auto dim = [&](int i) { return static_cast<std::size_t>(std::max<std::int64_t>(0, view->shape[i])); };
  ProbMap map{view->data, dim(2), dim(3), view->strides[2], view->strides[3]};
  const std::size_t cell = DetectionResult::kPeakCell;
  if (det.keep_cell_peaks && map.rows && map.cols) {
    // Rounds up to keep a partial last cell: 100 map rows give (100 + 7) / 8 = 13 cells, the last
    // holding 4 rows.
    out.cell_rows = (map.rows + cell - 1) / cell;
    out.cell_cols = (map.cols + cell - 1) / cell;
    out.cell_peaks.assign(out.cell_rows * out.cell_cols, 0.0f);
    for (std::size_t r = 0; r < map.rows; ++r) {
      float* peaks = &out.cell_peaks[(r / cell) * out.cell_cols];
      for (std::size_t c = 0; c < map.cols; ++c) peaks[c / cell] = std::max(peaks[c / cell], map.at(r, c));
    }
    out.cell_width = static_cast<float>(image.width) * static_cast<float>(cell) / static_cast<float>(map.cols);
    out.cell_height = static_cast<float>(image.height) * static_cast<float>(cell) / static_cast<float>(map.rows);
  }
  float post_ms = 0.0f;
  out.boxes = ocr_db_postprocess(det.settings, dim(0), dim(1), map, image.width, image.height, &post_ms);
  // The inference clock also covers the output checks, the peaks and post-processing, so the last
  // is subtracted.
  out.stage_ms[1] = std::max(0.0f, elapsed_ms(infer_start) - post_ms);
  out.stage_ms[2] = post_ms;
  return out;
}

}  // namespace tessmark::ocr_engine
