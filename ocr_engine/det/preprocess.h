// Detection preprocessing: scale the working image to the detector's grid (multiples
// of 32) and normalise it, channel-major, into the engine's input buffer.
#pragma once
#include <cstddef>
#include <vector>

#include "ocr_engine/det/postprocess.h"
#include "ocr_engine/pipeline/image_ops.h"
#include "ocr_engine/vision/resize.h"

namespace tessmark::ocr_engine {

struct DetGrid {
  std::size_t height = 0;
  std::size_t width = 0;
};

// Grid size for a working image of w x h under the detector's side limit.
OcrResult<DetGrid> ocr_det_grid(const DetectorSettings& settings, std::size_t w, std::size_t h);

// Fills buffer with 3 x H x W normalised samples; resized holds the scaled bytes.
OcrResult<DetGrid> ocr_det_preprocess(const DetectorSettings& settings, const OcrEngineImage& image,
                                      std::vector<float>& buffer, std::vector<std::uint8_t>& resized,
                                      ResizeScratch& scratch);

}  // namespace tessmark::ocr_engine
