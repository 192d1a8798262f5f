// Recognition stage: crops sorted by aspect ratio and batched, which fixes each crop's
// padded width; every crop is resized to the model height, normalised, run through the
// model on its own at that width (several at once) and CTC-decoded.
#pragma once
#include <array>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "ocr_engine/pipeline/image_ops.h"
#include "ocr_engine/pipeline/onnx_runtime.h"
#include "ocr_engine/pipeline/worker_pool.h"
#include "ocr_engine/rec/decode.h"
#include "ocr_engine/vision/resize.h"

namespace tessmark::ocr_engine {

struct OcrRecognizer {
  OcrModelSession session;
  std::size_t rec_batch_num = 6;
  std::array<std::size_t, 3> rec_img_shape{3, 48, 320};
  // Model runs at once, one thread each; a page's many small runs scale far better
  // this way than one run spread over the runtime's own threads.
  std::size_t parallel_runs = 1;
  std::unique_ptr<WorkerPool> run_pool;            // parallel_runs threads; none for 1
  // The same model with as many intra-op threads as runs at once, for a page of one crop,
  // which runs at once cannot share out; empty when runs go one at a time.
  OcrModelSession lone_session;
  std::vector<std::vector<float>> worker_buffers;  // one input tensor per run at once, reused
  std::vector<std::string> dictionary;  // "blank", entries..., " "
  CtcSpacing spacing;
};

OcrResult<std::array<std::size_t, 3>> ocr_rec_input_shape(double max_wh_ratio,
                                                          const std::array<std::size_t, 3>& rec_img_shape);

std::expected<void, OcrError> ocr_rec_resize_normalize(const OcrEngineImage& crop, double max_wh_ratio,
                                                       const std::array<std::size_t, 3>& rec_img_shape,
                                                       std::span<float> destination, ResizeScratch& scratch);

std::expected<void, OcrError> ocr_rec_fill_batch(std::span<const std::size_t> batch_indices,
                                                 const std::vector<OcrEngineImage>& crops, double max_wh_ratio,
                                                 const std::array<std::size_t, 3>& rec_img_shape,
                                                 std::span<float> buffer);

// Crop order of the batches: indices sorted by width/height, stable.
std::vector<std::size_t> ocr_rec_order(const std::vector<OcrEngineImage>& crops);

OcrResult<std::vector<OcrLine>> ocr_rec_batches(OcrRecognizer& recognizer, const std::vector<OcrEngineImage>& crops,
                                                OrtRunOptions* run_control);

// entry i = i * 0.007843138 - 1, in f32
const std::array<float, 256>& rec_normalize_table();

}  // namespace tessmark::ocr_engine
