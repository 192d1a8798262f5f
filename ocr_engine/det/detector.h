// The text detector: its settings, model session and reused buffers, and one detection
// over a working image (preprocess, model run, output checks, post-processing).
#pragma once
#include <array>
#include <vector>

#include "ocr_engine/det/postprocess.h"
#include "ocr_engine/det/preprocess.h"
#include "ocr_engine/pipeline/onnx_runtime.h"

namespace tessmark::ocr_engine {

struct OcrDetector {
  DetectorSettings settings;
  OcrModelSession session;
  std::vector<float> input_buffer;     // grows, keeps its capacity between runs
  std::vector<std::uint8_t> resized;   // resize output, reused
  ResizeScratch scratch;
  bool keep_cell_peaks = false;  // fill DetectionResult::cell_peaks
};

struct DetectionResult {
  ScoredBoxes boxes;
  std::array<float, 3> stage_ms{};  // preprocessing, inference, post-processing
  // The highest text probability in each cell of kPeakCell x kPeakCell map pixels, row by
  // row: where a reduced map saw text too faintly to box it.
  static constexpr std::size_t kPeakCell = 8;
  std::vector<float> cell_peaks;
  std::size_t cell_cols = 0, cell_rows = 0;
  float cell_width = 0.0f, cell_height = 0.0f;  // in image pixels
};

OcrResult<DetectionResult> ocr_detect(OcrDetector& detector, const OcrEngineImage& image, OrtRunOptions* run_control);

}  // namespace tessmark::ocr_engine
