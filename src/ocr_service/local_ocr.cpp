// Local OCR state, initialisation and recognition.
#include "ocr_service/local_ocr.h"

#include <sys/stat.h>
#include <unistd.h>

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>

#include "ocr_engine/ocr_engine.h"
#include "ocr_service/model_server.h"
#include "ocr_service/resource_check.h"
#include "platform/memory.h"
#include "platform/folders.h"
#include "platform/processes.h"
#include "support/atomic_file.h"
#include "support/text.h"

namespace tessmark::ocr_service {
namespace {

const char* phase_name(LocalOcrPhase phase) {
  switch (phase) {
    case LocalOcrPhase::kCold: return "cold";
    case LocalOcrPhase::kLoading: return "loading";
    case LocalOcrPhase::kReady: return "ready";
    case LocalOcrPhase::kError: return "error";
  }
  return "error";
}

// The shortest decimal that reads back as the same f32; null when not finite.
Json f32_json(float value) {
  if (!std::isfinite(value)) return nullptr;
  char buf[64];
  // Going through the shortest text keeps the JSON number short: 0.1f widened straight to double
  // would show as 0.10000000149011612, while the text "0.1" read back by strtod shows as 0.1.
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value);
  (void)ec;
  return std::strtod(std::string(buf, end).c_str(), nullptr);
}

// A path that, links followed, is an existing regular file.
bool is_regular_file(const std::string& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

std::string join_paths(const std::vector<std::string>& paths) {
  std::string out;
  for (const auto& p : paths) {
    if (!out.empty()) out += ", ";
    out += p;
  }
  return out;
}

}  // namespace

Json local_ocr_phase_serialize(const LocalOcrStatus& status) {
  Json out = Json::object();
  out["phase"] = phase_name(status.phase);
  out["model"] = status.model;
  out["message"] = status.message ? Json(*status.message) : Json(nullptr);
  return out;
}

std::expected<void, std::string> OnnxRuntimeProcess::ensure_loaded(const std::string& library_path) {
  // The first call decides for the whole process. Later calls get the stored result even when they
  // pass another path, so a failed load is not tried again. If load_runtime throws, call_once
  // stays open and the next call runs it.
  std::call_once(load_once_, [&] {
    auto r = backend_->load_runtime(library_path);
    if (!r) load_result_ = std::unexpected(r.error());
  });
  return load_result_;
}

std::expected<std::shared_ptr<void>, std::string> OnnxRuntimeProcess::create_environment() {
  std::lock_guard lock(lifecycle_mutex_);
  switch (lifecycle_) {
    case Lifecycle::kOwned: return std::unexpected("local OCR environment is already owned by another runtime");
    case Lifecycle::kShutDown: return std::unexpected("local OCR runtime has shut down");
    case Lifecycle::kUnclaimed: break;
  }
  auto env = backend_->obtain_environment();
  if (!env) return std::unexpected("failed to create ONNX Runtime environment: " + env.error());
  // Claimed only once the environment exists, so a failure above leaves the state unclaimed and a
  // later initialisation can try again.
  lifecycle_ = Lifecycle::kOwned;
  return *env;
}

void OnnxRuntimeProcess::release_environment() {
  std::lock_guard lock(lifecycle_mutex_);
  // Only an owned environment moves on, and nothing leads back from kShutDown, so no runtime can
  // claim the environment afterwards. The caller still has to drop its own pointer to it.
  if (lifecycle_ == Lifecycle::kOwned) lifecycle_ = Lifecycle::kShutDown;
}

Json LocalOcrResult::to_json() const {
  Json out = Json::object();
  out["text"] = text;
  Json list = Json::array();
  for (const auto& block : blocks) {
    Json b = Json::object();
    b["text"] = block.text;
    b["text_score"] = f32_json(block.text_score);
    b["box_score"] = f32_json(block.box_score);
    Json quad = Json::array();
    for (const auto& point : block.quad) quad.push_back(Json::array({f32_json(point[0]), f32_json(point[1])}));
    b["quad"] = std::move(quad);
    list.push_back(std::move(b));
  }
  out["blocks"] = std::move(list);
  out["model"] = model;
  out["elapsed_ms"] = elapsed_ms;
  return out;
}

LocalOcrState::LocalOcrState(std::shared_ptr<OnnxRuntimeProcess> onnx)
    : onnx_(std::move(onnx)), status_(make_status(LocalOcrPhase::kCold)) {}

LocalOcrStatus LocalOcrState::make_status(LocalOcrPhase phase, std::optional<std::string> message) const {
  // The shared mutex is not recursive, so a caller must not hold the status lock. In
  // set_status(make_status(...)) the argument is finished, and this lock released, before
  // set_status takes its own.
  std::shared_lock lock(status_mutex_);
  return LocalOcrStatus{phase, model_name_, std::move(message)};
}

void LocalOcrState::set_model_name(std::string name) {
  std::unique_lock lock(status_mutex_);
  // Both copies change under one lock: the published status shows the new name at once, and each
  // status built later takes it from model_name_.
  model_name_ = name;
  status_.model = std::move(name);
}

LocalOcrStatus LocalOcrState::status() const {
  std::shared_lock lock(status_mutex_);
  return status_;
}

void LocalOcrState::set_status(LocalOcrStatus status) {
  std::unique_lock lock(status_mutex_);
  status_ = std::move(status);
}

// Holds the runtime lock throughout, so recognitions wait until loading ends, while status() still
// answers because it needs only the status lock. With an engine present it just publishes ready
// again and ignores the paths. After a failure the engine is still null, so another call starts
// over from the checksums.
std::expected<LocalOcrStatus, std::string> LocalOcrState::initialize(const LocalOcrPaths& paths) {
  std::lock_guard init(init_mutex_);
  std::lock_guard lock(runtime_mutex_);
  if (runtime_poisoned_) return std::unexpected("local OCR runtime lock poisoned");
  if (!runtime_) return std::unexpected("local OCR runtime has shut down");
  if (runtime_->engine) {
    set_status(make_status(LocalOcrPhase::kReady));
    return make_status(LocalOcrPhase::kReady);
  }
  set_status(make_status(LocalOcrPhase::kLoading));
  // Publishes the error and returns the same text. The poisoned and shut-down exits above do not
  // use it and leave the published status as it was.
  auto fail = [&](std::string text) -> std::expected<LocalOcrStatus, std::string> {
    set_status(make_status(LocalOcrPhase::kError, text));
    return std::unexpected(std::move(text));
  };
  // All four files are checked before the dictionary is parsed or the library loaded; the first
  // mismatch ends the initialisation.
  for (const auto& [path, digest] : {std::pair{paths.det, kDetModel.sha256}, std::pair{paths.rec, kRecModel.sha256},
                                     std::pair{paths.dict, kDictionary.sha256},
                                     std::pair{paths.library, kOnnxRuntime.sha256}}) {
    if (auto ok = verify_ocr_resource_checksum(path, digest); !ok) return fail(ok.error());
  }
  std::string dict;
  if (auto ec = read_file(paths.dict, dict)) return fail("failed to read OCR dictionary: " + ec.message());
  if (!is_valid_utf8(dict)) return fail("failed to read OCR dictionary: stream did not contain valid UTF-8");
  if (auto lines = count_dictionary_lines(dict); lines != kDictionaryLines) {
    return fail("unexpected PP-OCRv6 dictionary size: expected " + std::to_string(kDictionaryLines) + ", got " +
                std::to_string(lines));
  }
  if (auto loaded = onnx_->ensure_loaded(paths.library); !loaded) return fail(loaded.error());
  // The environment outlives a failed engine build. A retry has to reuse it, because
  // create_environment refuses a second claim while the first is still owned.
  if (!runtime_->environment) {
    auto env = onnx_->create_environment();
    if (!env) return fail(env.error());
    runtime_->environment = *env;
  }
  auto engine = onnx_->backend().build_engine(paths);
  if (!engine) {
    if (engine.error().invalid_config) return fail("invalid local OCR configuration: " + engine.error().text);
    return fail("failed to initialize " + make_status(LocalOcrPhase::kLoading).model + " from " + paths.model_root + ": " +
                engine.error().text);
  }
  // Must come before the ready status is built below, so that status already carries the engine's
  // own name; an empty name keeps the current one.
  if (auto name = (*engine)->model_name(); !name.empty()) set_model_name(std::move(name));
  runtime_->engine = std::move(*engine);
  arm_idle_release();
  set_status(make_status(LocalOcrPhase::kReady));
  return make_status(LocalOcrPhase::kReady);
}

// Runs are serialised by the runtime lock. Cancellation is checked before waiting for that lock,
// after getting it, once the run control is attached, and after the run, since each of these steps
// can take time or let a cancel slip in between.
std::expected<LocalOcrResult, std::string> LocalOcrState::recognize(
    std::string_view bytes, const std::shared_ptr<OcrCancellationEntry>& entry, std::optional<LocalOcrPixels> pixels) {
  if (bytes.empty()) return std::unexpected("local OCR image is empty");
  if (bytes.size() > kMaxLocalOcrImageBytes) return std::unexpected("image is too large for local OCR");
  if (entry->cancelled()) return std::unexpected("cancelled");
  std::lock_guard lock(runtime_mutex_);
  if (runtime_poisoned_) return std::unexpected("local OCR runtime lock poisoned");
  if (entry->cancelled()) return std::unexpected("cancelled");
  if (!runtime_) return std::unexpected("local OCR runtime has shut down");
  if (!runtime_->engine) return std::unexpected("local OCR model is not initialized");
  auto control = onnx_->backend().create_run_control();
  if (!control) return std::unexpected("failed to create local OCR run options: " + control.error());
  std::shared_ptr<RunControl> run = *control;
  entry->attach_run(run);
  // Detaches on each way out, an exception included. Being declared after the lock and after run,
  // it is destroyed first, so the detach happens with the runtime lock still held and its
  // references still valid.
  struct Detach {
    OcrCancellationEntry& entry;
    std::shared_ptr<RunControl>& run;
    ~Detach() { entry.detach_run(run); }
  } detach{*entry, run};
  // Catches a cancel that arrived after the previous check but before the control was attached, so
  // the engine is not started for it.
  if (entry->cancelled()) return std::unexpected("cancelled");
  // Started after the lock is taken, so elapsed_ms leaves out the wait for another run but
  // includes building the blocks and text.
  const auto start = std::chrono::steady_clock::now();
  std::expected<LocalOcrEngineOutput, std::string> output;
  // std::mutex has no poisoned state of its own, so a flag records it. Only a thrown exception
  // sets it; an error returned in output does not. Nothing clears it, and later initialise and
  // recognise calls are refused.
  try {
    output = pixels ? runtime_->engine->run_decoded(bytes, std::move(*pixels), *run) : runtime_->engine->run(bytes, *run);
  } catch (...) {
    // A run that dies while holding the runtime lock leaves it poisoned.
    runtime_poisoned_ = true;
    throw;
  }
  // Comes before the result is looked at, so failed and cancelled runs restart the idle period
  // too.
  arm_idle_release();
  // Tested before output, so a run that was stopped reports "cancelled" and not an inference
  // failure.
  if (entry->cancelled()) return std::unexpected("cancelled");
  if (!output) return std::unexpected("local OCR inference failed: " + output.error());
  auto blocks = check_local_ocr_alignment(*output);
  if (!blocks) return std::unexpected(blocks.error());
  LocalOcrResult result;
  // The text has to be joined before the blocks are moved into the result below.
  result.text = join_block_texts(*blocks);
  result.model = make_status(LocalOcrPhase::kReady).model;
  result.blocks = std::move(*blocks);
  const auto elapsed = std::chrono::steady_clock::now() - start;
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count();
  result.elapsed_ms = ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
  return result;
}

void LocalOcrState::set_idle_timer(IdleTimer timer) {
  std::lock_guard lock(runtime_mutex_);
  idle_timer_ = std::move(timer);
}

void LocalOcrState::arm_idle_release() {
  // Each use makes older jobs stale. If initialisation arms 1 and a run two seconds later arms 2,
  // job 1 finds generation 2 and does nothing; job 2 frees the memory five seconds after the run.
  const std::uint64_t generation = ++use_generation_;
  if (!idle_timer_) return;
  // The timer is called with the runtime lock held, so it must run the job later and never inline.
  // The weak pointer lets the state be destroyed while a job is pending.
  idle_timer_(kIdleRelease, [weak = weak_from_this(), generation] {
    if (auto self = weak.lock()) self->release_if_idle(generation);
  });
}

void LocalOcrState::release_if_idle(std::uint64_t generation) {
  // A run holding the engine arms a new release when it ends.
  std::unique_lock lock(runtime_mutex_, std::try_to_lock);
  if (!lock || generation != use_generation_ || runtime_poisoned_ || !runtime_ || !runtime_->engine) return;
  // The engine stays loaded and needs no new initialisation. It gives up its memory first, so that
  // the heap has something to return to the system in the next step.
  runtime_->engine->release_idle_memory();
  platform::return_free_heap_memory();
  // The image codecs and kernels a recognition ran stay mapped otherwise (tens of MiB).
  platform::unmap_unwritten_file_pages();
}

// Waits for a running initialisation or recognition to end; it does not cancel one. A second call
// finds no runtime and leaves the status alone.
void LocalOcrState::shutdown() {
  std::lock_guard init(init_mutex_);
  bool had_runtime = false;
  {
    std::lock_guard lock(runtime_mutex_);
    if (runtime_) {
      had_runtime = true;
      // The engine goes before the environment, since ONNX Runtime sessions must not outlive
      // theirs.
      runtime_->engine.reset();
      if (runtime_->environment) {
        onnx_->release_environment();
        runtime_->environment.reset();
      }
      runtime_.reset();
    }
  }
  if (had_runtime) set_status(make_status(LocalOcrPhase::kError, "local OCR runtime has shut down"));
}

std::expected<std::vector<LocalOcrBlock>, std::string> check_local_ocr_alignment(const LocalOcrEngineOutput& output) {
  std::vector<LocalOcrBlock> blocks;
  switch (output.shape) {
    case LocalOcrEngineOutput::Shape::kEmpty:
      return blocks;
    case LocalOcrEngineOutput::Shape::kDetectionOnly:
      return std::unexpected("local OCR returned no recognition text");
    case LocalOcrEngineOutput::Shape::kRecognitionOnly:
      // Without detection there is no box, so the box score is 0 and the quad all zeros.
      for (const auto& line : output.lines) blocks.push_back({line.text, line.score, 0.0f, OcrQuad{}});
      return blocks;
    case LocalOcrEngineOutput::Shape::kFull:
      // The loop below indexes all three lists by line number, so unequal sizes must stop here: 3
      // boxes, 3 lines and 2 scores would otherwise read past the scores.
      if (output.boxes.size() != output.lines.size() || output.lines.size() != output.det_scores.size()) {
        return std::unexpected("local OCR output alignment error: boxes=" + std::to_string(output.boxes.size()) +
                               ", lines=" + std::to_string(output.lines.size()) +
                               ", det_scores=" + std::to_string(output.det_scores.size()));
      }
      for (std::size_t i = 0; i < output.lines.size(); ++i) {
        blocks.push_back({output.lines[i].text, output.lines[i].score, output.det_scores[i], output.boxes[i]});
      }
      return blocks;
  }
  return blocks;
}

std::string join_block_texts(const std::vector<LocalOcrBlock>& blocks) {
  std::string out;
  bool first = true;
  for (const auto& block : blocks) {
    std::string trimmed = trim_unicode_white_space(block.text);
    // Blank blocks add neither text nor a separator: " a ", "  " and "b" give "a\nb". The blocks
    // themselves keep their untrimmed text.
    if (trimmed.empty()) continue;
    if (!first) out.push_back('\n');
    out += trimmed;
    first = false;
  }
  return out;
}

std::size_t count_dictionary_lines(std::string_view text) {
  std::size_t lines = 0;
  std::size_t start = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\n') {
      ++lines;
      start = i + 1;
    }
  }
  // start is the offset after the last LF. "a\nb" has one LF and start 2 of 3, so it counts 2;
  // "a\nb\n" has start 4 of 4 and also counts 2. Empty text counts 0.
  if (start < text.size()) ++lines;
  return lines;
}

std::optional<std::string> resolve_resource_dir() {
  std::string dir = platform::program_resource_dir();
  if (dir.empty()) return std::nullopt;
  return dir;
}

std::optional<std::string> read_local_ocr_model_name(const std::string& description_path) {
  auto description = ocr_engine::ocr_read_model_description(description_path, {});
  if (!description) return std::nullopt;
  return description->name;
}

std::expected<LocalOcrPaths, std::string> find_local_ocr_resources(const std::optional<std::string>& resource_dir) {
  std::vector<std::string> roots, libraries;
  if (resource_dir) {
    roots = {*resource_dir + "/ocr", *resource_dir + "/resources/ocr"};
    for (const auto& root : roots) libraries.push_back(root + "/" + kOnnxRuntime.name);
  }
  std::optional<LocalOcrPaths> found;
  for (const auto& root : roots) {
    const std::string dir = root + "/" + kModelDirName + "/";
    LocalOcrPaths p{root, dir + kDetModel.name, dir + kRecModel.name, dir + kDictionary.name, {},
                    dir + ocr_engine::kModelDescriptionFile};
    // The three model files must sit under the same root; the first complete root wins. The
    // description is not checked, as it may be absent.
    if (is_regular_file(p.det) && is_regular_file(p.rec) && is_regular_file(p.dict)) {
      found = std::move(p);
      break;
    }
  }
  std::optional<std::string> library;
  // Searched separately from the models, so the library may come from a different root than they
  // do.
  for (const auto& candidate : libraries) {
    if (is_regular_file(candidate)) {
      library = candidate;
      break;
    }
  }
  if (!found || !library) {
    return std::unexpected("local OCR resources not found; model roots: " + join_paths(roots) +
                           "; ONNX Runtime paths: " + join_paths(libraries));
  }
  found->library = *library;
  return *found;
}

std::expected<std::string, std::string> decode_base64_strict(std::string_view text) {
  auto value = [](unsigned char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
  };
  // Only trailing '=' count as padding. One further in stays in the data and fails the symbol
  // check: "TQ=A" reports symbol 61 at offset 2.
  std::size_t data_len = text.size();
  while (data_len > 0 && text[data_len - 1] == '=') --data_len;
  const std::size_t pad = text.size() - data_len;
  for (std::size_t i = 0; i < data_len; ++i) {
    if (value(static_cast<unsigned char>(text[i])) < 0) {
      return std::unexpected("Invalid symbol " + std::to_string(static_cast<unsigned char>(text[i])) + ", offset " +
                             std::to_string(i) + ".");
    }
  }
  // One leftover character holds 6 bits, too few for a byte.
  if (data_len % 4 == 1) return std::unexpected("Invalid input length");
  // Two leftover characters need two '=', three need one, and a full group of four takes none.
  if (pad > 2 || (data_len + pad) % 4 != 0 || (pad > 0 && (data_len % 4) + pad != 4)) {
    return std::unexpected("Invalid padding");
  }
  std::string out;
  out.reserve(data_len / 4 * 3 + 2);
  std::uint32_t acc = 0;
  int bits = 0;
  for (std::size_t i = 0; i < data_len; ++i) {
    // At most 12 bits are pending at a time, so older bits shifted out of the top of acc no longer
    // matter. For "TWE=" the values 19, 22 and 4 make 18 bits, giving "M" and "a" with 2 bits
    // left.
    acc = (acc << 6) | static_cast<std::uint32_t>(value(static_cast<unsigned char>(text[i])));
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((acc >> bits) & 0xFF));
    }
  }
  // Leftover bits must be zero, so each byte string has one accepted spelling: "TWE=" passes, but
  // "TWF=" leaves 01 and fails with symbol 70 at offset 2. Empty input has no leftover bits and
  // returns an empty string.
  if (bits > 0 && (acc & ((1u << bits) - 1)) != 0) {
    return std::unexpected("Invalid last symbol " + std::to_string(static_cast<unsigned char>(text[data_len - 1])) +
                           ", offset " + std::to_string(data_len - 1) + ".");
  }
  return out;
}

}  // namespace tessmark::ocr_service
