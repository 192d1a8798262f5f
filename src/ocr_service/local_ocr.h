// The local OCR engine's life in the service: its state and phases, the
// once-per-process ONNX Runtime load, initialisation from the shipped
// resources, and one recognition at a time with cancellation.
//
//   cold ──init──> loading ──ok──> ready ──init──> ready
//     ^              │ fail                         
//     │              v                              
//   (start)        error ──init──> loading     any ──shutdown──> error
#pragma once
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "ocr_service/cancellation.h"
#include "ocr_service/local_ocr_backend.h"
#include "support/json.h"

namespace tessmark::ocr_service {

inline constexpr const char* kLocalOcrModelName = "PP-OCRv6 Small";
inline constexpr const char* kModelDirName = "ppocrv6-small";

enum class LocalOcrPhase { kCold, kLoading, kReady, kError };

struct LocalOcrStatus {
  LocalOcrPhase phase = LocalOcrPhase::kCold;
  std::string model = kLocalOcrModelName;
  std::optional<std::string> message;
};

Json local_ocr_phase_serialize(const LocalOcrStatus& status);

// The ONNX Runtime side that exists once per process: the library load
// (remembered, success or failure) and who owns the environment.
class OnnxRuntimeProcess {
 public:
  explicit OnnxRuntimeProcess(std::shared_ptr<LocalOcrBackend> backend) : backend_(std::move(backend)) {}
  LocalOcrBackend& backend() { return *backend_; }
  std::expected<void, std::string> ensure_loaded(const std::string& library_path);
  std::expected<std::shared_ptr<void>, std::string> create_environment();
  // Shutdown of the owning runtime: Owned -> ShutDown.
  void release_environment();

 private:
  enum class Lifecycle { kUnclaimed, kOwned, kShutDown };
  std::shared_ptr<LocalOcrBackend> backend_;
  std::once_flag load_once_;
  std::expected<void, std::string> load_result_;
  std::mutex lifecycle_mutex_;
  Lifecycle lifecycle_ = Lifecycle::kUnclaimed;
};

// One block of a recognition answer.
struct LocalOcrBlock {
  std::string text;
  float text_score = 0;
  float box_score = 0;
  OcrQuad quad{};
};

struct LocalOcrResult {
  std::string text;
  std::vector<LocalOcrBlock> blocks;
  std::string model = kLocalOcrModelName;
  std::uint64_t elapsed_ms = 0;
  Json to_json() const;
};

inline constexpr std::size_t kMaxLocalOcrImageBytes = 100'663'296;
inline constexpr std::size_t kMaxLocalOcrBase64Bytes = 134'217'728;

// Managed state of the local engine. Lock order: init, runtime, lifecycle;
// the status lock is taken alone and briefly.
class LocalOcrState : public std::enable_shared_from_this<LocalOcrState> {
 public:
  explicit LocalOcrState(std::shared_ptr<OnnxRuntimeProcess> onnx);

  // Runs `job` once, `delay` from now, on a worker that may block.
  using IdleTimer = std::function<void(std::chrono::milliseconds delay, std::function<void()> job)>;
  // How long the engine stays idle after its last initialisation or recognition before
  // it frees what it only keeps to make the next run fast.
  static constexpr std::chrono::milliseconds kIdleRelease{5000};
  // Without a timer nothing is released (the headless harness, tests of other parts).
  void set_idle_timer(IdleTimer timer);

  LocalOcrStatus status() const;
  void set_status(LocalOcrStatus status);
  // The name the status and the answers give the local model: the description's of the
  // shipped models when they have one.
  void set_model_name(std::string name);

  // The initialisation task; runs on a blocking worker.
  std::expected<LocalOcrStatus, std::string> initialize(const LocalOcrPaths& paths);
  // One recognition; runs on a blocking worker. `pixels`, when given, are the decoding of
  // `bytes`, which the engine then need not decode.
  std::expected<LocalOcrResult, std::string> recognize(std::string_view bytes,
                                                       const std::shared_ptr<OcrCancellationEntry>& entry,
                                                       std::optional<LocalOcrPixels> pixels = std::nullopt);
  // Releases the engine and environment and publishes the shut-down error.
  void shutdown();
  // Frees the engine's idle memory when nothing ran since `generation` was armed and no
  // run holds the engine; the timer's job.
  void release_if_idle(std::uint64_t generation);

 private:
  // Called with the runtime lock held, after the engine was used.
  void arm_idle_release();
  struct Runtime {
    std::unique_ptr<LocalOcrEngine> engine;
    std::shared_ptr<void> environment;
  };
  std::shared_ptr<OnnxRuntimeProcess> onnx_;
  std::mutex init_mutex_;
  std::mutex runtime_mutex_;
  bool runtime_poisoned_ = false;
  std::uint64_t use_generation_ = 0;  // under runtime_mutex_
  IdleTimer idle_timer_;              // set once at start-up
  std::optional<Runtime> runtime_{Runtime{}};
  LocalOcrStatus make_status(LocalOcrPhase phase, std::optional<std::string> message = std::nullopt) const;
  mutable std::shared_mutex status_mutex_;
  std::string model_name_ = kLocalOcrModelName;  // under status_mutex_
  LocalOcrStatus status_;
};

// Blocks from an engine output, or its alignment failure text.
std::expected<std::vector<LocalOcrBlock>, std::string> check_local_ocr_alignment(const LocalOcrEngineOutput& output);
// Trimmed, non-empty block texts joined with "\n".
std::string join_block_texts(const std::vector<LocalOcrBlock>& blocks);
// Counts lines the way the dictionary check does (a last line without LF counts when not empty).
std::size_t count_dictionary_lines(std::string_view text);

// Resource search: the resource directory R (or none), then R/ocr and R/resources/ocr.
std::optional<std::string> resolve_resource_dir();
std::expected<LocalOcrPaths, std::string> find_local_ocr_resources(const std::optional<std::string>& resource_dir);
// The display name in the models' description file; none when it is absent or unreadable.
std::optional<std::string> read_local_ocr_model_name(const std::string& description_path);

// Strict standard base64 with padding; the decoder's error text on failure.
std::expected<std::string, std::string> decode_base64_strict(std::string_view text);

}  // namespace tessmark::ocr_service
