// One text to private-data spans: tokenise, run the model over overlapping windows,
// keep each token's prediction from the window where it has most context, then build spans.
#include <algorithm>
#include <cmath>
#include <thread>

#include <onnxruntime_c_api.h>

#include "morvanta_guard/morvanta_guard.h"
#include "ocr_engine/pipeline/onnx_runtime.h"
#include "support/text.h"

namespace tessmark::morvanta_guard {
namespace {

// Byte spans come out of per-token label scores in two stages that meet in a vector of
// TokenPrediction. infer encodes the text, asks a LogitsModel for scores one window at a time and
// fills that vector; label_spans then walks it in token order, growing one OpenSpan and closing it
// through flush. load_onnx_model builds the ONNX Runtime implementation of LogitsModel, so the
// span logic itself does not touch that library. Failures return a short error code, with no
// partial result.
constexpr std::string_view kFailed = "privacy_model_inference_failed";
constexpr std::size_t kWindow = 510;
// Must stay below kWindow, or tokens between windows would get no prediction. Here neighbouring
// windows share 510 - 382 = 128 tokens.
constexpr std::size_t kStride = 382;
constexpr std::size_t kMaxTokens = 262144;
constexpr float kMinProbability = 0.8f;

bool boundary(std::string_view text, std::size_t at) {
  // The end of the text counts as a boundary, but an offset past it does not. Bytes of the form
  // 10xxxxxx are inside a UTF-8 character.
  return at == 0 || at == text.size() || (at < text.size() && (static_cast<unsigned char>(text[at]) & 0xC0) != 0x80);
}

// Every character of text[from, to) is Unicode white space.
bool all_space(std::string_view text, std::size_t from, std::size_t to) {
  std::string_view gap = text.substr(from, to - from);
  return trim_unicode_white_space(gap).empty();
}

// min_probability is the lowest probability among the tokens joined so far, so one weak token
// decides for the whole span.
struct OpenSpan {
  bool active = false;
  std::size_t start = 0, end = 0, category = 0;
  float min_probability = 0;
};

void flush(OpenSpan& open, Classification& out) {
  // A span with token probabilities 0.95 and 0.7 is dropped whole, because its minimum is under
  // 0.8. Calling this with no active span does nothing.
  if (open.active && open.min_probability >= kMinProbability) {
    out.categories.emplace_back(kCategories[open.category]);
    out.spans.push_back({open.start, open.end, std::string(kCategories[open.category])});
  }
  open.active = false;
}

}  // namespace

bool is_model_category(std::string_view name) {
  return std::ranges::find(kCategories, name) != std::end(kCategories);
}

std::expected<Classification, std::string> label_spans(std::string_view text,
                                                       std::span<const std::pair<std::size_t, std::size_t>> offsets,
                                                       std::span<const TokenPrediction> predictions) {
  const auto fail = [] { return std::unexpected(std::string(kFailed)); };
  if (offsets.size() != predictions.size()) return fail();
  Classification out;
  OpenSpan open;
  for (std::size_t i = 0; i < offsets.size(); ++i) {
    const auto [start, end] = offsets[i];
    const auto& p = predictions[i];
    // A score of 0 means no window reached the token. Offsets must lie on character boundaries
    // because they become the span limits, and a non-finite probability would spoil the minimum
    // kept in OpenSpan.
    if (p.score == 0 || p.label > 20 || end > text.size() || end < start || !std::isfinite(p.probability) ||
        !boundary(text, start) || !boundary(text, end))
      return fail();
    // Tokens that cover no text, such as a trimmed space, neither extend nor close the open span.
    if (start == end) continue;
    if (p.label == 0) {
      flush(open, out);
      continue;
    }
    // Labels pair up after 0: 5 and 6 both give category 2, with 5 (odd) beginning a span and 6
    // continuing one.
    const std::size_t category = (p.label - 1) / 2;
    const bool begins = p.label % 2 == 1;
    bool extend = !begins && open.active && open.category == category;
    // White space between two tokens may be bridged and becomes part of the span; anything else in
    // the gap splits it.
    if (extend && start > open.end && !all_space(text, open.end, start)) extend = false;
    if (extend) {
      // Tokens that share one multi-byte character have overlapping offsets, so the end must never
      // move backwards.
      open.end = std::max(open.end, end);
      open.min_probability = std::min(open.min_probability, p.probability);
    } else {
      // A continuing label with no matching open span also lands here and starts a span of its
      // own.
      flush(open, out);
      open = {true, start, end, category, p.probability};
    }
  }
  // Without this, a span that reaches the last token would be lost.
  flush(open, out);
  // Too many spans fail the whole text instead of returning a shortened list.
  if (out.spans.size() > kMaxSpans) return fail();
  std::ranges::sort(out.categories);
  // std::unique removes only neighbouring duplicates, so it depends on the sort just before.
  out.categories.erase(std::unique(out.categories.begin(), out.categories.end()), out.categories.end());
  return out;
}

std::expected<Classification, std::string> infer(const Tokenizer& tokenizer, LogitsModel& model,
                                                 std::string_view text) {
  if (text.size() > kModelTextLimit) return std::unexpected("privacy_model_input_too_large");
  if (trim_unicode_white_space(text).empty()) return std::unexpected("privacy_model_no_text");
  auto encoding = tokenizer.encode(text);
  if (!encoding) return std::unexpected(std::string(kFailed));
  const std::size_t n = encoding->ids.size();
  if (n < 1 || n > kMaxTokens) return std::unexpected(std::string(kFailed));
  std::vector<TokenPrediction> predictions(n);
  for (std::size_t start = 0;; start += kStride) {
    const std::size_t end = std::min(n, start + kWindow);
    const std::size_t len = end - start;
    // Each window is framed by ids 0 and 2, which the tokenizer does not add. A full window is
    // therefore 512 ids long.
    std::vector<std::int64_t> ids;
    ids.reserve(len + 2);
    ids.push_back(0);
    for (std::size_t t = start; t < end; ++t) ids.push_back(encoding->ids[t]);
    ids.push_back(2);
    auto logits = model.run(ids);
    if (!logits || logits->size() != ids.size() * kLabelCount) return std::unexpected(std::string(kFailed));
    for (std::size_t m = 0; m < len; ++m) {
      // The score is the distance to the nearer window edge, plus one. With n = 600, token 450
      // scores min(450, 59) + 1 = 60 in the first window and min(68, 149) + 1 = 69 in the second,
      // so the second prediction wins.
      const auto score = static_cast<std::uint32_t>(std::min(m, len - 1 - m) + 1);
      auto& p = predictions[start + m];
      if (p.score >= score) continue;
      // Row 0 belongs to the leading id, so token m is found in row m + 1.
      const float* row = logits->data() + (m + 1) * kLabelCount;
      std::size_t best = 0;
      for (std::size_t k = 0; k < kLabelCount; ++k) {
        if (!std::isfinite(row[k])) return std::unexpected(std::string(kFailed));
        // On equal logits the higher label wins.
        if (row[k] >= row[best]) best = k;
      }
      float sum = 0;
      // Softmax probability of the best label. Subtracting the largest logit keeps each exponent
      // at or below zero, so exp cannot overflow, and the best label's own term keeps the sum at 1
      // or more.
      for (std::size_t k = 0; k < kLabelCount; ++k) sum += std::exp(row[k] - row[best]);
      p = {static_cast<std::uint32_t>(best), score, 1.0f / sum};
    }
    // Stops once a window reaches the last token: 510 tokens take one window, 511 take two.
    if (start + kWindow >= n) break;
  }
  return label_spans(text, encoding->offsets, predictions);
}

namespace {

namespace oe = tessmark::ocr_engine;

class OnnxLogitsModel final : public LogitsModel {
 public:
  OnnxLogitsModel(std::shared_ptr<oe::OnnxRuntime> rt, OrtSession* session) : rt_(std::move(rt)), session_(session) {}
  // The session is released in the destructor body, while rt_ still holds the runtime whose API is
  // being called.
  ~OnnxLogitsModel() override { rt_->api().ReleaseSession(session_); }

  std::expected<std::vector<float>, std::string> run(std::span<const std::int64_t> ids) override {
    const OrtApi& api = rt_->api();
    const std::int64_t shape[2] = {1, static_cast<std::int64_t>(ids.size())};
    // The tensors created below use these vectors' memory without copying it, so the vectors must
    // outlive the Run call.
    std::vector<std::int64_t> input(ids.begin(), ids.end()), mask(ids.size(), 1), types(ids.size(), 0);
    OrtValue* values[3] = {nullptr, nullptr, nullptr};
    std::vector<std::int64_t>* buffers[3] = {&input, &mask, &types};
    auto release = [&] {
      for (auto*& v : values)
        if (v) api.ReleaseValue(v), v = nullptr;
    };
    for (int i = 0; i < 3; ++i) {
      if (OrtStatus* s = api.CreateTensorWithDataAsOrtValue(rt_->cpu_memory(), buffers[i]->data(),
                                                            buffers[i]->size() * sizeof(std::int64_t), shape, 2,
                                                            ONNX_TENSOR_ELEMENT_DATA_TYPE_INT64, &values[i])) {
        api.ReleaseStatus(s);
        release();
        return std::unexpected(std::string(kFailed));
      }
    }
    const char* in_names[3] = {"input_ids", "attention_mask", "token_type_ids"};
    const char* out_names[1] = {"logits"};
    OrtValue* out = nullptr;
    OrtStatus* s = api.Run(session_, nullptr, in_names, values, 3, out_names, 1, &out);
    // The inputs are released before the status is looked at, which covers success and failure
    // alike.
    release();
    if (s) {
      api.ReleaseStatus(s);
      return std::unexpected(std::string(kFailed));
    }
    oe::OrtValueHandle held(&api, out);
    auto view = oe::ocr_extract_f32_tensor(*rt_, held);
    // The exact shape is required because the copy below reads ids.size() * kLabelCount floats
    // from the tensor.
    if (!view || view->shape != std::vector<std::int64_t>{1, shape[1], static_cast<std::int64_t>(kLabelCount)})
      return std::unexpected(std::string(kFailed));
    return std::vector<float>(view->data, view->data + ids.size() * kLabelCount);
  }

 private:
  std::shared_ptr<oe::OnnxRuntime> rt_;
  OrtSession* session_;
};

}  // namespace

std::expected<std::unique_ptr<LogitsModel>, std::string> load_onnx_model(const std::filesystem::path& model,
                                                                        const std::filesystem::path& runtime) {
  auto rt = oe::OnnxRuntime::load(runtime);
  if (!rt) return std::unexpected("privacy_model_load_failed");
  const OrtApi& api = (*rt)->api();
  OrtSessionOptions* so = nullptr;
  if (OrtStatus* s = api.CreateSessionOptions(&so)) {
    api.ReleaseStatus(s);
    return std::unexpected("privacy_model_load_failed");
  }
  const unsigned cpus = std::thread::hardware_concurrency();
  // hardware_concurrency may return 0, which the clamp turns into 1 thread; 6 gives 3, and 8 or
  // more gives 4.
  const int intra = static_cast<int>(std::clamp(cpus / 2, 1u, 4u));
  OrtStatus* s = api.SetIntraOpNumThreads(so, intra);
  // Each later step runs only while s is null, so the first error is kept and the options are
  // released once for all outcomes.
  if (!s) s = api.SetInterOpNumThreads(so, 1);
  if (!s) s = api.SetSessionGraphOptimizationLevel(so, ORT_ENABLE_ALL);
  OrtSession* session = nullptr;
  if (!s) s = api.CreateSession((*rt)->env(), model.c_str(), so, &session);
  api.ReleaseSessionOptions(so);
  if (s) {
    api.ReleaseStatus(s);
    return std::unexpected("privacy_model_load_failed");
  }
  return std::make_unique<OnnxLogitsModel>(*rt, session);
}

}  // namespace tessmark::morvanta_guard
