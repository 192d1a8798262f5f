// The OCR service's engine values for the benches: the program's own, before a description
// of the models is laid over them, with the shipped model files.
#pragma once
#include <filesystem>

#include "ocr_engine/ocr_engine.h"

namespace tessmark::bench {

inline ocr_engine::OcrEngineConfig service_engine_config(const std::filesystem::path& models) {
  namespace ocr = tessmark::ocr_engine;
  ocr::OcrEngineConfig config;
  config.global = {0.5f, 30, 30, 2400, 8.0f, true, true};
  config.det.runtime = {ocr::ocr_bounded_threads(6), 1, ocr::ocr_bounded_threads(4), true};
  config.rec.runtime = config.det.runtime;
  config.rec.runtime.intra_threads = 1;
  config.rec.rec_parallel_runs = ocr::ocr_bounded_threads(6);
  config.det.model_path = models / "ch_PP-OCRv4_det_infer.onnx";
  config.rec.model_path = models / "ch_PP-OCRv4_rec_infer.onnx";
  config.rec.rec_keys_path = models / "ppocr_keys_v1.txt";
  return config;
}

}  // namespace tessmark::bench
