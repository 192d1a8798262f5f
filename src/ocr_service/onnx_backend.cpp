// Placeholder until the OCR engine library lands: every load fails plainly.
#include "ocr_service/onnx_backend.h"

namespace tessmark::ocr_service {
namespace {

class UnavailableBackend final : public LocalOcrBackend {
 public:
  std::expected<void, std::string> load_runtime(const std::string&) override {
    return std::unexpected("failed to load ONNX Runtime: the OCR engine is not part of this build");
  }
  std::expected<std::shared_ptr<void>, std::string> obtain_environment() override {
    return std::unexpected("the OCR engine is not part of this build");
  }
  std::expected<std::unique_ptr<LocalOcrEngine>, EngineBuildError> build_engine(const LocalOcrPaths&) override {
    return std::unexpected(EngineBuildError{false, "the OCR engine is not part of this build"});
  }
  std::expected<std::shared_ptr<RunControl>, std::string> create_run_control() override {
    return std::unexpected("the OCR engine is not part of this build");
  }
};

}  // namespace

std::shared_ptr<LocalOcrBackend> make_onnx_backend() { return std::make_shared<UnavailableBackend>(); }

}  // namespace tessmark::ocr_service
