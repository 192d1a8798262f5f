// The production local OCR backend over the OCR engine library: ONNX Runtime
// loaded by full path, the program's engine configuration, and run options
// that a cancellation terminates.
#include "ocr_service/onnx_backend.h"

#include <sys/stat.h>

#include "ocr_engine/ocr_engine.h"

namespace tessmark::ocr_service {
namespace {

namespace oe = tessmark::ocr_engine;

// Adapts the OCR engine library to the service's local OCR interfaces. The backend must load ONNX
// Runtime first; the environment, the engines and the run controls all come from that one shared
// runtime. Building an engine merges the built-in configuration with an optional model description
// and validates the result. Each recognition then takes image bytes or ready pixels plus a run
// control, whose options let another party terminate the run, and converts the library's output
// and errors into the service's own types.
class OrtRunControl final : public RunControl {
 public:
  explicit OrtRunControl(oe::OcrRunControl control) : control_(std::move(control)) {}
  void terminate() override { control_.terminate(); }
  OrtRunOptions* options() const { return control_.get(); }

 private:
  oe::OcrRunControl control_;
};

// Every value the engine runs with; validated by the engine before construction.
oe::OcrEngineConfig build_local_ocr_config(const LocalOcrPaths& paths) {
  oe::OcrEngineConfig c;
  c.global = {0.5f, 30, 30, 2400, 8.0f, true, true};
  // 6 intra-op and 4 pool threads, but never more than the processors this process may
  // use: on two cores the surplus threads only wait for each other.
  const oe::OcrRuntimeOptions runtime{oe::ocr_bounded_threads(6), 1, oe::ocr_bounded_threads(4), true};
  c.det.runtime = runtime;
  c.det.model_path = paths.det;
  c.det.limit_type = "max";
  c.det.limit_side_len = 960;
  c.det.mean = {0.485f, 0.456f, 0.406f};
  c.det.std = {0.229f, 0.224f, 0.225f};
  c.det.thresh = 0.2f;
  c.det.box_thresh = 0.45f;
  c.det.max_candidates = 3000;
  c.det.unclip_ratio = 1.4f;
  c.det.use_dilation = false;
  c.det.score_mode = "fast";
  // Recognition spends its 6 threads on 6 crops at once, one intra-op thread each: a
  // page's crops are many small runs, which one run's threads share badly.
  c.rec.runtime = runtime;
  // The shared options are copied first and this field is overridden afterwards; swapping the two
  // would give each parallel run the detector's thread count again.
  c.rec.runtime.intra_threads = 1;
  c.rec.rec_parallel_runs = oe::ocr_bounded_threads(6);
  c.rec.model_path = paths.rec;
  c.rec.rec_keys_path = paths.dict;
  c.rec.rec_batch_num = 6;
  c.rec.rec_img_shape = {3, 48, 320};
  return c;
}

class Engine final : public LocalOcrEngine {
 public:
  Engine(std::unique_ptr<oe::OcrEngine> engine, oe::OcrRunOptions options, std::string name)
      : engine_(std::move(engine)), options_(options), name_(std::move(name)) {}

  std::expected<LocalOcrEngineOutput, std::string> run(std::string_view bytes, RunControl& control) override {
    // The cast gives null for a run control of another class, and recognition then runs without
    // run options, so that control's terminate() has no link to this run.
    auto* ort = dynamic_cast<OrtRunControl*>(&control);
    return shaped(oe::ocr_run_and_assemble(
        *engine_, std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()),
        options_, ort ? ort->options() : nullptr));
  }

  // Skips image decoding by using pixels that the caller already holds. `bytes` must still be the
  // matching file, because it is the fallback.
  std::expected<LocalOcrEngineOutput, std::string> run_decoded(std::string_view bytes, LocalOcrPixels pixels,
                                                               RunControl& control) override {
    auto image = oe::ocr_image_from_bgr(pixels.width, pixels.height, std::move(pixels.bgr));
    // Pixels that the library rejects do not fail the recognition; the encoded file is decoded
    // instead. The pixel buffer has been moved away by now, but `bytes` is untouched.
    if (!image) return run(bytes, control);
    auto* ort = dynamic_cast<OrtRunControl*>(&control);
    return shaped(oe::ocr_run_and_assemble_image(*engine_, std::move(*image), options_, ort ? ort->options() : nullptr));
  }

  void release_idle_memory() override { oe::ocr_release_idle_memory(*engine_); }
  std::string model_name() const override { return name_; }

 private:

  // Both recognition paths end here, so they report errors and results alike. It takes the output
  // by value in order to move the texts and scores out of it.
  static std::expected<LocalOcrEngineOutput, std::string> shaped(oe::OcrResult<oe::OcrEngineOutput> out) {
    if (!out) return std::unexpected(out.error().display());
    LocalOcrEngineOutput result;
    switch (out->shape) {
      case oe::OcrOutputShape::kEmpty: result.shape = LocalOcrEngineOutput::Shape::kEmpty; break;
      case oe::OcrOutputShape::kDetectionOnly: result.shape = LocalOcrEngineOutput::Shape::kDetectionOnly; break;
      case oe::OcrOutputShape::kRecognitionOnly: result.shape = LocalOcrEngineOutput::Shape::kRecognitionOnly; break;
      case oe::OcrOutputShape::kFull: result.shape = LocalOcrEngineOutput::Shape::kFull; break;
    }
    for (const auto& box : out->boxes) {
      OcrQuad quad{};
      // The four corners keep the library's order, and boxes, scores and lines keep theirs, so
      // positions still correspond as they did in the library's output.
      for (std::size_t i = 0; i < 4; ++i) quad[i] = {box[i].x, box[i].y};
      result.boxes.push_back(quad);
    }
    result.det_scores = std::move(out->det_scores);
    for (auto& line : out->lines) result.lines.push_back({std::move(line.text), line.score});
    return result;
  }

  std::unique_ptr<oe::OcrEngine> engine_;
  oe::OcrRunOptions options_;
  std::string name_;
};

class OnnxBackend final : public LocalOcrBackend {
 public:
  // This must succeed before the other methods can work. A failed load leaves the earlier runtime
  // in place, if there was one.
  std::expected<void, std::string> load_runtime(const std::string& library_path) override {
    auto rt = oe::OnnxRuntime::load(library_path);
    if (!rt) return std::unexpected(rt.error().message);  // "failed to load ONNX Runtime: ..."
    runtime_ = *rt;
    return {};
  }

  std::expected<std::shared_ptr<void>, std::string> obtain_environment() override {
    if (!runtime_) return std::unexpected("ONNX Runtime is not loaded");
    // The type is erased but ownership is shared, so whoever holds this pointer keeps the runtime
    // alive even after the backend is gone.
    return std::static_pointer_cast<void>(runtime_);
  }

  // The flag in EngineBuildError tells the caller where a build failed: true for a bad description
  // or configuration, false for a runtime that is not loaded or an engine that could not be
  // created.
  std::expected<std::unique_ptr<LocalOcrEngine>, EngineBuildError> build_engine(const LocalOcrPaths& paths) override {
    if (!runtime_) return std::unexpected(EngineBuildError{false, "ONNX Runtime is not loaded"});
    oe::OcrEngineConfig config = build_local_ocr_config(paths);
    // The program's run options; the models' description, when they have one, replaces
    // the values it measured for them.
    oe::OcrRunOptions options{0.5f, 0.45f, 1.4f, true, true};
    std::string name;
    // An empty path or a failed stat keeps the built-in values and an empty model name. A
    // description that exists but cannot be read properly is an error, so a damaged file does not
    // quietly fall back to them.
    if (struct stat st{}; !paths.description.empty() && ::stat(paths.description.c_str(), &st) == 0) {
      auto described = oe::ocr_read_model_description(paths.description, config);
      if (!described) return std::unexpected(EngineBuildError{true, described.error().display()});
      // Configuration and run options are replaced together, so that both come from the same
      // description.
      config = described->config;
      options = described->run;
      name = described->name;
    }
    // Validation comes after the merge and so covers values taken from the description as well as
    // the built-in ones.
    if (auto valid = oe::ocr_validate_config(config); !valid) {
      return std::unexpected(EngineBuildError{true, valid.error().display()});
    }
    auto engine = oe::ocr_engine_new(runtime_, config);
    if (!engine) return std::unexpected(EngineBuildError{false, engine.error().display()});
    return std::make_unique<Engine>(std::move(*engine), options, std::move(name));
  }

  // Each call makes a new control, held by shared pointer so that the running recognition and
  // whoever may cancel it can both keep it.
  std::expected<std::shared_ptr<RunControl>, std::string> create_run_control() override {
    if (!runtime_) return std::unexpected("ONNX Runtime is not loaded");
    auto control = oe::OcrRunControl::create(runtime_);
    if (!control) return std::unexpected(control.error().message);
    return std::make_shared<OrtRunControl>(std::move(*control));
  }

 private:
  std::shared_ptr<oe::OnnxRuntime> runtime_;
};

}  // namespace

// Hands out the backend by its interface with no runtime loaded yet; load_runtime has to follow.
std::shared_ptr<LocalOcrBackend> make_onnx_backend() { return std::make_shared<OnnxBackend>(); }

}  // namespace tessmark::ocr_service
