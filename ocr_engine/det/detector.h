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
};

struct DetectionResult {
  ScoredBoxes boxes;
  std::array<float, 3> stage_ms{};  // preprocessing, inference, post-processing
};

OcrResult<DetectionResult> ocr_detect(OcrDetector& detector, const OcrEngineImage& image, OrtRunOptions* run_control);

}  // namespace tessmark::ocr_engine
