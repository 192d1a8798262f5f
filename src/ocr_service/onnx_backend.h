// The production local OCR backend: ONNX Runtime and the OCR engine.
#pragma once
#include <memory>

#include "ocr_service/local_ocr_backend.h"

namespace tessmark::ocr_service {

std::shared_ptr<LocalOcrBackend> make_onnx_backend();

}  // namespace tessmark::ocr_service
