// What the local OCR service needs of the OCR engine and ONNX Runtime, kept
// behind one interface so the service's locks, phases and cancellation do not
// depend on how the engine is built (tests use a fake backend).
#pragma once
#include <array>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "ocr_service/cancellation.h"
#include "ocr_service/ocr_service.h"

namespace tessmark::ocr_service {

// The files an initialisation uses.
struct LocalOcrPaths {
  std::string model_root;
  std::string det;
  std::string rec;
  std::string dict;
  std::string library;
  std::string description;  // the models' description file; it may be absent
};

using OcrQuad = std::array<std::array<float, 2>, 4>;

struct OcrLineOut {
  std::string text;
  float score = 0;
};

// The engine's answer in one of its four shapes.
struct LocalOcrEngineOutput {
  enum class Shape { kEmpty, kDetectionOnly, kRecognitionOnly, kFull } shape = Shape::kEmpty;
  std::vector<OcrQuad> boxes;
  std::vector<float> det_scores;
  std::vector<OcrLineOut> lines;
};

class LocalOcrEngine {
 public:
  virtual ~LocalOcrEngine() = default;
  // One run with the service's fixed run options; the error is the engine's display text.
  virtual std::expected<LocalOcrEngineOutput, std::string> run(std::string_view image_bytes, RunControl& control) = 0;
  // The same run over the pixels of `image_bytes`, which the caller already holds; an
  // engine that cannot take pixels decodes the bytes.
  virtual std::expected<LocalOcrEngineOutput, std::string> run_decoded(std::string_view image_bytes,
                                                                       LocalOcrPixels pixels, RunControl& control) {
    (void)pixels;
    return run(image_bytes, control);
  }
  // Frees what the engine keeps between runs only for speed; called once it has been idle.
  virtual void release_idle_memory() {}
  // The display name of the models loaded; empty when they came without a description.
  virtual std::string model_name() const { return {}; }
};

struct EngineBuildError {
  bool invalid_config = false;  // the configuration was refused (else construction failed)
  std::string text;             // the engine's display text
};

class LocalOcrBackend {
 public:
  virtual ~LocalOcrBackend() = default;
  // Loads the ONNX Runtime library and commits its environment configuration;
  // the error is the loader's text. Called at most once per backend.
  virtual std::expected<void, std::string> load_runtime(const std::string& library_path) = 0;
  // The process-wide environment; the error is the runner's text.
  virtual std::expected<std::shared_ptr<void>, std::string> obtain_environment() = 0;
  // Builds the service's configuration for `paths`, validates it and constructs the engine.
  virtual std::expected<std::unique_ptr<LocalOcrEngine>, EngineBuildError> build_engine(const LocalOcrPaths& paths) = 0;
  // Run options that `RunControl::terminate` stops; the error is the runtime's text.
  virtual std::expected<std::shared_ptr<RunControl>, std::string> create_run_control() = 0;
};

}  // namespace tessmark::ocr_service
