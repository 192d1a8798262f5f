// ONNX Runtime, loaded at run time from a library file by full path: a small RAII layer
// over its C API (environment, sessions, tensors, run options) for the OCR engine.
#pragma once
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <utility>
#include <string>
#include <vector>

#include <onnxruntime_c_api.h>

#include "ocr_engine/pipeline/config.h"

namespace tessmark::ocr_engine {

// The loaded library, its API table and the process-wide environment.
class OnnxRuntime {
 public:
  // The first successful load in the process is kept and returned by every later call,
  // whatever path it is given (the library is never unloaded).
  static OcrResult<std::shared_ptr<OnnxRuntime>> load(const std::filesystem::path& library);

  ~OnnxRuntime();
  OnnxRuntime(const OnnxRuntime&) = delete;
  OnnxRuntime& operator=(const OnnxRuntime&) = delete;

  const OrtApi& api() const { return *api_; }
  OrtEnv* env() const { return env_; }
  OrtAllocator* allocator() const { return allocator_; }
  const OrtMemoryInfo* cpu_memory() const { return cpu_memory_; }
  // Registers the CPU provider explicitly when the library exports it; null otherwise.
  using AppendCpuFn = OrtStatus* (*)(OrtSessionOptions*, int);
  AppendCpuFn append_cpu() const { return append_cpu_; }

  // Turns a non-null status into a kRuntime error and releases it.
  OcrError status_error(OrtStatus* status) const;
  // The status message alone (released), for errors wrapped in other texts.
  std::string status_message(OrtStatus* status) const;

 private:
  OnnxRuntime() = default;
  const OrtApi* api_ = nullptr;
  OrtEnv* env_ = nullptr;
  OrtAllocator* allocator_ = nullptr;
  OrtMemoryInfo* cpu_memory_ = nullptr;
  AppendCpuFn append_cpu_ = nullptr;
};

// Run options of one recognition; terminate() from another thread stops a model run
// that is in progress (it then fails with a kRuntime error).
class OcrRunControl {
 public:
  static OcrResult<OcrRunControl> create(std::shared_ptr<OnnxRuntime> runtime);
  void terminate();
  OrtRunOptions* get() const { return options_.get(); }

 private:
  struct Release {
    const OrtApi* api;
    void operator()(OrtRunOptions* p) const { api->ReleaseRunOptions(p); }
  };
  std::shared_ptr<OnnxRuntime> runtime_;
  std::unique_ptr<OrtRunOptions, Release> options_{nullptr, Release{nullptr}};
};

// A model output owned by the caller, viewed in place as f32 once extracted.
class OrtValueHandle {
 public:
  OrtValueHandle() = default;
  OrtValueHandle(const OrtApi* api, OrtValue* value) : api_(api), value_(value) {}
  OrtValueHandle(OrtValueHandle&& o) noexcept : api_(o.api_), value_(std::exchange(o.value_, nullptr)) {}
  OrtValueHandle& operator=(OrtValueHandle&& o) noexcept {
    std::swap(api_, o.api_);
    std::swap(value_, o.value_);
    return *this;
  }
  ~OrtValueHandle() {
    if (value_) api_->ReleaseValue(value_);
  }
  OrtValue* get() const { return value_; }

 private:
  const OrtApi* api_ = nullptr;
  OrtValue* value_ = nullptr;
};

struct F32TensorView {
  const float* data = nullptr;
  std::vector<std::int64_t> shape;
  std::vector<std::int64_t> strides;  // row-major, in elements
  std::string shape_text() const;     // "[1, 25, 6625]"
};

struct FusedModel;

struct OcrModelSession {
  std::shared_ptr<OnnxRuntime> runtime;
  std::shared_ptr<OrtSession> session;
  std::filesystem::path model_path;
  std::string input_name;
  std::vector<std::string> output_names;
  std::optional<std::vector<std::string>> embedded_characters;
  std::size_t blocked_nodes = 0;  // fused nodes kept in the runtime's blocked layout

  // Runs the model on one f32 input laid over caller memory (no copy) and returns
  // the output named by the first output name. Errors: kRuntime from the run, kDecode
  // when the session has no outputs.
  OcrResult<OrtValueHandle> run(std::span<float> input, std::span<const std::int64_t> shape,
                                OrtRunOptions* run_control) const;
  // Gives the free regions of the session's CPU arena back to the system (the arena keeps
  // the largest input's tensors otherwise) with one run on a zero input of `small_shape`.
  bool release_free_arena(std::span<const std::int64_t> small_shape) const;
};

// `prepared`, when given: a model an earlier call prepared from the same file with the
// same fuse and layout options is loaded from it (no second rewrite and optimisation);
// afterwards it holds what this call loaded (nothing when the file was loaded as it is).
OcrResult<OcrModelSession> ocr_build_onnx_session(std::shared_ptr<OnnxRuntime> runtime,
                                                  const std::filesystem::path& model_path,
                                                  const OcrRuntimeOptions& options, bool is_detector,
                                                  std::optional<FusedModel>* prepared = nullptr);

// View of an output as an f32 tensor in CPU memory; the error is the reason text.
std::expected<F32TensorView, std::string> ocr_extract_f32_tensor(const OnnxRuntime& runtime,
                                                                 const OrtValueHandle& value);

// "Float32", "Int64", ...: the element type names used in messages.
std::string ocr_element_type_name(ONNXTensorElementDataType type);

}  // namespace tessmark::ocr_engine
