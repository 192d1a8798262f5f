// The description that comes with a pair of model files: the model's display name and the
// detection and recognition values measured for it, laid over the program's values.
#pragma once
#include <filesystem>
#include <string>
#include <string_view>

#include "ocr_engine/pipeline/config.h"

namespace tessmark::ocr_engine {

// The name file beside the models.
inline constexpr const char* kModelDescriptionFile = "model.json";

struct OcrModelDescription {
  std::string name;
  OcrEngineConfig config;  // the values given on the base, the rest as they were
  OcrRunOptions run;       // the same detection values, for the run options a caller passes
};

// JSON text: {"name": text, "image": {...}, "detection": {...}, "recognition": {...}}; a key this engine does
// not know or a value of the wrong type is an InvalidConfig error naming it.
OcrResult<OcrModelDescription> ocr_parse_model_description(std::string_view json, const OcrEngineConfig& base);
OcrResult<OcrModelDescription> ocr_read_model_description(const std::filesystem::path& path, const OcrEngineConfig& base);

}  // namespace tessmark::ocr_engine
