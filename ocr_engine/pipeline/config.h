// The OCR engine's configuration record, per-run overrides, error type and the
// validation of a configuration before an engine is built from it.
#pragma once
#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace tessmark::ocr_engine {

enum class OcrErrorKind : std::uint8_t {
  kInvalidConfig = 1,
  kFileNotFound = 2,
  kInvalidImage = 3,
  kInvalidInput = 4,
  kDecode = 5,
  kIo = 6,
  kRuntime = 7,
};

struct OcrError {
  OcrErrorKind kind = OcrErrorKind::kRuntime;
  std::string message;   // payload text (the path for kFileNotFound)
  int runtime_code = 0;  // ONNX Runtime status code for kRuntime; never inspected here

  // The fixed display text: case prefix followed by the payload.
  std::string display() const;
};

template <class T>
using OcrResult = std::expected<T, OcrError>;

inline std::unexpected<OcrError> ocr_fail(OcrErrorKind kind, std::string message) {
  return std::unexpected(OcrError{kind, std::move(message), 0});
}

struct OcrRuntimeOptions {
  std::optional<std::size_t> intra_threads;
  std::optional<std::size_t> inter_threads;
  std::optional<std::size_t> pool_threads;
  bool enable_cpu_mem_arena = true;
  // Idle ONNX Runtime threads busy-wait for the next operator when set; on a shared or
  // loaded machine that steals the cores the other threads need, so it stays off.
  bool allow_spinning = false;
  // The models' element-wise runs between convolutions go through one fused kernel
  // (outputs unchanged); off loads the file as it is, for comparisons.
  bool fuse_activations = true;
  // The fused kernel reads and writes the runtime's blocked channel layout where it sits
  // between two convolutions, so the tensor is not converted out and back around it
  // (outputs unchanged; costs a second optimisation pass at load).
  bool keep_blocked_layout = true;
};

struct GlobalConfig {
  float text_score = 0.5f;
  std::size_t min_height = 30;
  std::size_t min_side_len = 30;
  std::size_t max_side_len = 2400;
  float width_height_ratio = 8.0f;
  bool use_det = true;
  bool use_rec = true;
};

struct DetConfig {
  OcrRuntimeOptions runtime;
  std::optional<std::filesystem::path> model_path;
  std::string limit_type = "max";
  std::size_t limit_side_len = 960;
  std::array<float, 3> mean{0.485f, 0.456f, 0.406f};
  std::array<float, 3> std{0.229f, 0.224f, 0.225f};
  float thresh = 0.2f;
  float box_thresh = 0.45f;
  std::size_t max_candidates = 3000;
  float unclip_ratio = 1.4f;
  bool use_dilation = false;
  std::string score_mode = "fast";
  // An image detected at a reduced size whose boxes there are mostly lower than
  // fine_below_box_height pixels holds small text: the parts around its small boxes are
  // detected again at the scale "max" fine_limit_side_len gives the whole image. 0 never
  // detects twice. Images whose long side is at most
  // fine_above_side_len are detected once (their small text reads as well at one size).
  std::size_t fine_limit_side_len = 0;
  float fine_below_box_height = 0.0f;
  std::size_t fine_above_side_len = 0;
};

struct RecConfig {
  OcrRuntimeOptions runtime;
  std::optional<std::filesystem::path> model_path;
  std::optional<std::filesystem::path> rec_keys_path;
  std::size_t rec_batch_num = 6;
  std::array<std::size_t, 3> rec_img_shape{3, 48, 320};
  // Crops run through the model at once, each on one thread (give the session one
  // intra-op thread then); 1 runs them one after another on the calling thread.
  std::size_t rec_parallel_runs = 1;
  // Spaces put back between words from the characters' time steps (see CtcSpacing); 0 is off.
  float space_gap_ratio = 0.0f;
  float space_probability = 0.0f;
};

// The engine fills in no defaults: the member initialisers above are the program's
// values only so that tests and callers can start from a sensible record.
struct OcrEngineConfig {
  GlobalConfig global;
  DetConfig det;
  RecConfig rec;
};

struct OcrRunOptions {
  std::optional<float> text_score = std::nullopt;
  std::optional<float> box_thresh = std::nullopt;    // persists in the engine's detector
  std::optional<float> unclip_ratio = std::nullopt;  // persists in the engine's detector
  std::optional<bool> use_det = std::nullopt;
  std::optional<bool> use_rec = std::nullopt;
};

// First failing check, in the fixed order, as kInvalidConfig.
std::expected<void, OcrError> ocr_validate_config(const OcrEngineConfig& config);

// Shortest round-tripping decimal, never with an exponent ("0", "1", "0.45", "NaN", "inf").
std::string format_f32(float v);
// "[3, 48, 320]"
std::string format_list(const std::vector<std::size_t>& values);
std::string format_shape(const std::array<std::size_t, 3>& shape);

// Processors this process may run on (its affinity mask, as taskset or a container
// leaves it), at least 1; more threads than this only queue behind each other.
std::size_t ocr_usable_processors();

// A configured thread count bounded by the usable processors.
std::size_t ocr_bounded_threads(std::size_t configured);

}  // namespace tessmark::ocr_engine
