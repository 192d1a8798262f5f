// One kernel for the models' element-wise runs between convolutions: an optional scalar
// affine step, hard-swish (x * clip(x + a, lo, hi) / d) and another optional scalar affine
// step. The model graph is rewritten in memory to call it; every step is the same float
// operation in the same order as the separate nodes, so outputs stay bit for bit the same
// while the tensor is read and written once instead of up to eight times.
#pragma once
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include <onnxruntime_c_api.h>

namespace tessmark::ocr_engine {

inline constexpr const char* kFusedOpDomain = "tessmark.ocr";

struct FusedModel {
  std::string bytes;        // the rewritten model
  std::size_t fused = 0;    // chains replaced
};

// The model with each such chain replaced by one fused node; nothing when the bytes are
// not a model this reader follows or hold no chain (the file is then loaded as it is).
std::optional<FusedModel> ocr_fuse_activation_chains(std::string_view model_bytes);

// The operator domain holding the fused kernel, made once per process and never released
// (sessions may hold it as long as the runtime stays loaded).
OrtCustomOpDomain* ocr_fused_op_domain(const OrtApi& api);

}  // namespace tessmark::ocr_engine
