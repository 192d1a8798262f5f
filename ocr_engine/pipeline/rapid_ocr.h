// The OCR engine: construction from a validated configuration (two model sessions,
// dictionary, worker pool), one pipeline run over an encoded image, and the assembly of
// its lists into one of four output shapes.
#pragma once
#include <array>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "ocr_engine/det/detector.h"
#include "ocr_engine/pipeline/config.h"
#include "ocr_engine/pipeline/onnx_runtime.h"
#include "ocr_engine/rec/recognizer.h"

namespace tessmark::ocr_engine {

// One owner; a run needs exclusive access because it mutates detector settings and buffers.
struct OcrEngine {
  OcrEngineConfig config;
  OcrDetector detector;
  OcrRecognizer recognizer;
};

OcrResult<std::filesystem::path> ocr_check_file_path(const std::filesystem::path& path);

// Non-empty lines of a dictionary file, bytes unchanged ("\r\n" endings accepted).
OcrResult<std::vector<std::string>> ocr_read_dictionary(const std::filesystem::path& path);

OcrResult<std::unique_ptr<OcrEngine>> ocr_engine_new(std::shared_ptr<OnnxRuntime> runtime,
                                                     const OcrEngineConfig& config);

// Options of the recognizer's session for a page of one crop (as many intra-op threads as
// runs at once); none when the runs at once are not of fewer threads each.
std::optional<OcrRuntimeOptions> ocr_lone_crop_runtime(const RecConfig& rec);

// Frees what the engine keeps between runs for speed (the sessions' free arena regions,
// the reused input buffers); the next run allocates them again.
void ocr_release_idle_memory(OcrEngine& engine);

struct OcrElapsed {
  std::optional<float> det_ms = std::nullopt;
  std::optional<std::array<float, 3>> det_stage_ms = std::nullopt;  // preprocessing, inference, post-processing
  std::optional<float> rec_ms = std::nullopt;
  std::optional<float> total_ms = std::nullopt;
};

struct OcrPipelineResult {
  std::optional<std::vector<OcrBox>> boxes = std::nullopt;
  std::optional<std::vector<float>> det_scores = std::nullopt;
  std::optional<std::vector<std::string>> txts = std::nullopt;
  std::optional<std::vector<float>> scores = std::nullopt;
  std::optional<std::vector<OcrLine>> lines = std::nullopt;
  OcrElapsed elapsed;
};

// Black rows above and below an image that is flat (height <= min_height) or wider than
// width_height_ratio; top_pad receives the rows added above.
OcrResult<OcrEngineImage> ocr_letterbox(const OcrEngineImage& image, const GlobalConfig& global, std::size_t& top_pad);

// run_control may be null (no cancellation).
OcrResult<OcrPipelineResult> ocr_pipeline_run(OcrEngine& engine, std::span<const std::uint8_t> image_bytes,
                                              const OcrRunOptions& options, OrtRunOptions* run_control);
// The same run over pixels the caller already holds, upright: what decoding the image's
// bytes would give, so a caller that drew the image itself skips the decode.
OcrResult<OcrPipelineResult> ocr_pipeline_run_image(OcrEngine& engine, OcrEngineImage image,
                                                    const OcrRunOptions& options, OrtRunOptions* run_control);

enum class OcrOutputShape : std::uint8_t { kEmpty = 0, kDetectionOnly = 1, kRecognitionOnly = 2, kFull = 3 };

struct OcrOutputElapsed {
  OcrElapsed stages;
  float det_rec_ms = -0.0f;  // det_ms + rec_ms over those present
};

struct OcrEngineOutput {
  OcrOutputShape shape = OcrOutputShape::kEmpty;
  std::vector<OcrBox> boxes;        // DetectionOnly, Full
  std::vector<float> det_scores;    // DetectionOnly, Full
  std::vector<OcrLine> lines;       // RecognitionOnly, Full
  std::vector<std::string> txts;    // RecognitionOnly, Full
  std::vector<float> scores;        // RecognitionOnly, Full
  std::optional<OcrOutputElapsed> elapsed;  // absent for Empty
};

// Length checks and shaping of a pipeline result.
OcrResult<OcrEngineOutput> ocr_assemble(OcrPipelineResult result);

OcrResult<OcrEngineOutput> ocr_run_and_assemble(OcrEngine& engine, std::span<const std::uint8_t> image_bytes,
                                                const OcrRunOptions& options, OrtRunOptions* run_control);
OcrResult<OcrEngineOutput> ocr_run_and_assemble_image(OcrEngine& engine, OcrEngineImage image,
                                                      const OcrRunOptions& options, OrtRunOptions* run_control);

// Unicode white space (the characters with the White_Space property).
bool is_blank_text(std::string_view utf8);

}  // namespace tessmark::ocr_engine
