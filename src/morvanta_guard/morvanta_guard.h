// morvanta_guard/morvanta_guard.h: the privacy model. Its tokenizer (a tokenizer.json
// reader), the inference that turns a text into private-data spans, the worker process
// that runs it (this executable started with kWorkerSwitch, JSON lines on stdin/stdout),
// and the application's client of that worker with the classification entry.
#pragma once
#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "privacy_model_assets/privacy_model_assets.h"
#include <unordered_map>
#include <utility>
#include <vector>

#include "privacy_model_assets/privacy_model_assets.h"

namespace tessmark::morvanta_guard {

inline constexpr std::string_view kWorkerSwitch = "--tessmark-morvanta-worker";
inline constexpr std::size_t kModelTextLimit = 131072;
inline constexpr std::size_t kRequestLineLimit = 6 * kModelTextLimit + 1024;  // LF counted
inline constexpr std::size_t kReplyLineLimit = 131072;                       // LF counted
inline constexpr std::size_t kMaxSpans = 1024;
inline constexpr std::size_t kLabelCount = 21;

// The ten categories, by label pair (labels 2k+1 begin, 2k+2 continue category k).
inline constexpr std::string_view kCategories[] = {"private_email", "private_phone", "account", "payment_card",
                                                   "ip_address",    "url",           "secret",  "private_address",
                                                   "private_date",  "private_person"};
bool is_model_category(std::string_view name);

struct Span {
  std::uint64_t start = 0;
  std::uint64_t end = 0;
  std::string category;
  bool operator==(const Span&) const = default;
};

struct Classification {
  std::vector<Span> spans;
  std::vector<std::string> categories;  // sorted, unique
  bool operator==(const Classification&) const = default;
};

// ---- tokenizer ----

struct Encoding {
  std::vector<std::uint32_t> ids;
  std::vector<std::pair<std::size_t, std::size_t>> offsets;  // bytes into the input, end exclusive
};

// A tokenizer.json: byte-level BPE with added tokens, split/byte-level pre-tokenizers
// (PCRE2 for their look-around patterns). Unsupported parts of a file fail the load.
class Tokenizer {
 public:
  static std::expected<Tokenizer, std::string> from_json(std::string_view text);
  static std::expected<Tokenizer, std::string> from_file(const std::filesystem::path& path);
  Tokenizer(Tokenizer&&) noexcept;
  Tokenizer& operator=(Tokenizer&&) noexcept;
  ~Tokenizer();

  // No special tokens are added. Invalid UTF-8 is refused.
  std::expected<Encoding, std::string> encode(std::string_view text) const;
  std::expected<std::string, std::string> decode(std::span<const std::uint32_t> ids) const;
  std::optional<std::uint32_t> token_to_id(std::string_view token) const;
  // Distinct tokens of the vocabulary and the added tokens together.
  std::size_t vocab_size() const;

  struct Impl;

 private:
  explicit Tokenizer(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// ---- inference ----

struct TokenPrediction {
  std::uint32_t label = 0;
  std::uint32_t score = 0;  // 0: no window predicted it
  float probability = 0;
};

// Runs the token-classification graph on one window ([1, L] ids); gives the logits
// of shape [1, L, 21] flattened, or an error.
class LogitsModel {
 public:
  virtual ~LogitsModel() = default;
  virtual std::expected<std::vector<float>, std::string> run(std::span<const std::int64_t> ids) = 0;
};

std::expected<Classification, std::string> label_spans(std::string_view text,
                                                       std::span<const std::pair<std::size_t, std::size_t>> offsets,
                                                       std::span<const TokenPrediction> predictions);
std::expected<Classification, std::string> infer(const Tokenizer& tokenizer, LogitsModel& model,
                                                 std::string_view text);

// The ONNX Runtime session of model_int8.onnx, loaded from the library at `runtime`.
std::expected<std::unique_ptr<LogitsModel>, std::string> load_onnx_model(const std::filesystem::path& model,
                                                                        const std::filesystem::path& runtime);

// ---- worker ----

// False when argv does not ask for the worker; otherwise runs it to the end of its input
// and returns true (the caller then exits with status 0).
bool morvanta_guard_worker_main(int argc, char** argv);

// One request or reply line parsed, without its line feed; the forms both sides agree on.
struct WorkerRequest {
  std::uint64_t id = 0;
  std::string text;
};
std::expected<WorkerRequest, std::string> parse_worker_request(std::string_view line);
std::string worker_request_line(const WorkerRequest& request);  // with LF

struct WorkerMessage {
  enum class Type : std::uint8_t { kReady, kResult, kError } type = Type::kReady;
  std::uint64_t protocol = 0;
  std::optional<std::uint64_t> id;
  Classification result;
  std::string error;
};
std::expected<WorkerMessage, std::string> parse_worker_message(std::string_view line);
std::string worker_message_line(const WorkerMessage& message);  // with LF

// ---- client ----

using CancelFlag = std::shared_ptr<std::atomic<bool>>;
using StageCallback = std::function<void(unsigned)>;

// What one worker is started from, with the snapshots that prove its files unchanged.
struct WorkerLaunch {
  std::filesystem::path executable;
  std::filesystem::path model;
  std::filesystem::path runtime;
  privacy_model_assets::FileSnapshot executable_snapshot;
  privacy_model_assets::FileSnapshot model_snapshot;
  std::vector<privacy_model_assets::FileSnapshot> others;  // data file, tokenizer, runtime
  bool operator==(const WorkerLaunch&) const = default;
};
bool worker_files_current(const WorkerLaunch& launch);

// Time limits of the worker conversation; tests shorten them.
struct WorkerTimeouts {
  std::chrono::milliseconds ready{180000};
  std::chrono::milliseconds reply{60000};
};
void set_worker_timeouts(WorkerTimeouts timeouts);

std::uint64_t worker_generation();
// Raises the generation and stops the worker (also one busy with a request).
void worker_stop_global();
// Stops an idle worker last used at least `idle` ago; never waits for the lock.
void worker_stop_if_idle(std::chrono::seconds idle);
// The pid of the running worker, 0 when none (tests kill it).
int worker_pid();

// A classification's failure: its "privacy_model_…" code, the kind kCancelled when the
// request was called off (its cancel flag, or the worker stopped under it).
using ClassifyFailure = privacy_model_assets::ModelFault;
inline ClassifyFailure classify_cancelled() {
  return {ClassifyFailure::Kind::kCancelled, "privacy_model_cancelled"};
}

std::expected<Classification, ClassifyFailure> worker_classify(const WorkerLaunch& launch, std::string_view text,
                                                               std::uint64_t generation, const CancelFlag& cancel,
                                                               const StageCallback& stage);

// The classification entry: checks the request and the installation, builds the launch
// and asks the worker. `provider` must be "morvanta_guard" and `enabled` true.
struct ClassifyRequest {
  std::string_view provider;
  bool enabled = false;
  std::string_view text;
  CancelFlag cancel;
  StageCallback stage;
};
std::expected<Classification, ClassifyFailure> privacy_model_classify_text(const ClassifyRequest& request);

}  // namespace tessmark::morvanta_guard
