// Recognition batches: see recognizer.h. A batch fixes its crops' padded width; each
// crop then runs through the model alone, several at once on one thread each.
#include "ocr_engine/rec/recognizer.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <numeric>
#include <optional>

#include "ocr_engine/pipeline/numeric.h"
#include "ocr_engine/pipeline/worker_pool.h"

namespace tessmark::ocr_engine {

// Takes cropped images to decoded text lines. ocr_rec_batches sorts the crops by aspect ratio,
// cuts that order into batches to settle the padded widths, and then lets several workers claim
// single crops from a shared counter. A worker resizes and normalises its crop into its own
// buffer, runs the model and decodes the output through recognize_piece. Results go into slots
// indexed by the crop's original position, so the returned lines follow the input order and not
// the order of the runs. ocr_rec_fill_batch instead fills one contiguous buffer with a whole
// batch, without running a model.
const std::array<float, 256>& rec_normalize_table() {
  static const std::array<float, 256> table = [] {
    std::array<float, 256> t{};
    // Byte 0 becomes -1 and byte 255 about 1, so zero lies in the middle of the range.
    for (int i = 0; i < 256; ++i) t[i] = static_cast<float>(i) * 0.007843138f - 1.0f;
    return t;
  }();
  return table;
}

OcrResult<std::array<std::size_t, 3>> ocr_rec_input_shape(double max_wh_ratio,
                                                          const std::array<std::size_t, 3>& shape) {
  if (shape[0] != 3) {
    return ocr_fail(OcrErrorKind::kInvalidConfig, "rec_image_shape[0] must be 3, got " + std::to_string(shape[0]));
  }
  const std::size_t h = shape[1];
  if (h == 0) return ocr_fail(OcrErrorKind::kInvalidConfig, "rec_image_shape[1] must be greater than zero");
  if (max_wh_ratio <= 0.0) {
    return ocr_fail(OcrErrorKind::kInvalidInput,
                    "max_wh_ratio must be greater than zero, got " + format_f32(static_cast<float>(max_wh_ratio)));
  }
  // The configured width is a lower bound: at height 48 and width 320, a ratio of 5 gives 240 and
  // stays at 320, while a ratio of 10 widens the input to 480.
  const std::size_t w = std::max(shape[2], sat_cast<std::size_t>(static_cast<double>(h) * max_wh_ratio));
  if (w == 0) {
    return ocr_fail(OcrErrorKind::kInvalidInput, "computed destination width is zero (img_height=" + std::to_string(h) +
                                                     ", max_wh_ratio=" + format_f32(static_cast<float>(max_wh_ratio)) + ")");
  }
  return std::array<std::size_t, 3>{3, h, w};
}

std::expected<void, OcrError> ocr_rec_resize_normalize(const OcrEngineImage& crop, double max_wh_ratio,
                                                       const std::array<std::size_t, 3>& rec_img_shape,
                                                       std::span<float> dst, ResizeScratch& scratch) {
  auto shape = ocr_rec_input_shape(max_wh_ratio, rec_img_shape);
  if (!shape) return std::unexpected(shape.error());
  const std::size_t h = (*shape)[1], w = (*shape)[2];
  std::size_t plane = 0, sample = 0;
  // Checked before the comparison below, because a wrapped product could match a destination that
  // is far too small.
  if (__builtin_mul_overflow(h, w, &plane) || __builtin_mul_overflow(plane, std::size_t{3}, &sample)) {
    return ocr_fail(OcrErrorKind::kInvalidInput, "rec sample size overflow");
  }
  if (dst.size() != sample) {
    return ocr_fail(OcrErrorKind::kInvalidInput, "rec destination slice size mismatch: expected " +
                                                     std::to_string(sample) + ", got " + std::to_string(dst.size()));
  }
  // Columns to the right of the resized crop keep this 0, the padding value; the loop below writes
  // only the first resized_w columns of each row.
  std::fill(dst.begin(), dst.end(), 0.0f);
  const double ratio = static_cast<double>(crop.width) / static_cast<double>(crop.height);
  // Keeps the aspect ratio, rounding up: a crop of 101 x 50 at height 48 gives 96.96, so 97
  // columns. A crop wider than the padded width is squeezed into it.
  const std::size_t resized_w = std::min(w, sat_cast<std::size_t>(std::ceil(static_cast<double>(h) * ratio)));
  // converted has to outlive src, which only views it; a crop that is not in RGB order is read in
  // place.
  const std::vector<std::uint8_t> converted = crop.order == ChannelOrder::kRgb ? bgr_bytes(crop) : std::vector<std::uint8_t>{};
  std::span<const std::uint8_t> src = crop.order == ChannelOrder::kRgb ? converted : crop.data;
  std::vector<std::uint8_t> resized;
  if (auto r = ocr_resize_bilinear(src, crop.width, crop.height, resized_w, h, resized, scratch); !r) return r;
  const auto& table = rec_normalize_table();
  for (std::size_t y = 0; y < h; ++y) {
    const std::uint8_t* row = &resized[y * resized_w * 3];
    // The source is interleaved and the destination planar: blue fills the first h * w floats,
    // green the next and red the last. Rows are w apart in the planes but resized_w pixels apart
    // in the source.
    float* b = &dst[y * w];
    float* g = &dst[plane + y * w];
    float* r = &dst[2 * plane + y * w];
    for (std::size_t x = 0; x < resized_w; ++x) {
      b[x] = table[row[x * 3]];
      g[x] = table[row[x * 3 + 1]];
      r[x] = table[row[x * 3 + 2]];
    }
  }
  return {};
}

// Fills buffer with one normalised sample per index, in the order of indices. Contiguous ranges of
// the batch go to the shared pool, and each task writes only its own samples, so no locking is
// needed. On failure the buffer may be partly filled.
std::expected<void, OcrError> ocr_rec_fill_batch(std::span<const std::size_t> indices,
                                                 const std::vector<OcrEngineImage>& crops, double max_wh_ratio,
                                                 const std::array<std::size_t, 3>& shape, std::span<float> buffer) {
  // All indices are checked before any work is forked, so the tasks can index crops directly.
  for (std::size_t i : indices) {
    if (i >= crops.size()) {
      return ocr_fail(OcrErrorKind::kInvalidInput, "batch index " + std::to_string(i) +
                                                       " out of bounds for image count " + std::to_string(crops.size()));
    }
  }
  // One crop gains nothing from a fork here; it runs on the calling thread, whose resize may still
  // fork over rows.
  if (indices.size() == 1) {
    ResizeScratch scratch;
    return ocr_rec_resize_normalize(crops[indices[0]], max_wh_ratio, shape, buffer, scratch);
  }
  const std::size_t n = indices.size();
  // Derived from the buffer alone; a share that differs from the shape's sample size is refused by
  // ocr_rec_resize_normalize. An empty batch gives no tasks, so nothing divides by zero later.
  const std::size_t sample = n ? buffer.size() / n : 0;
  std::vector<std::optional<OcrError>> errors(n);
  std::atomic<bool> stop{false};
  WorkerPool& pool = ocr_worker_pool();
  const std::size_t tasks = std::min(n, std::max<std::size_t>(1, pool.thread_count()));
  pool.parallel_for(tasks, [&](std::size_t task) {
    ResizeScratch scratch;
    // Integer bounds cover the batch without gaps or overlap: ten crops in four tasks split at 0,
    // 2, 5, 7 and 10. A task reuses one scratch for its whole range.
    for (std::size_t j = n * task / tasks; j < n * (task + 1) / tasks; ++j) {
      if (stop.load(std::memory_order_relaxed)) return;
      auto r = ocr_rec_resize_normalize(crops[indices[j]], max_wh_ratio, shape, buffer.subspan(j * sample, sample),
                                        scratch);
      if (!r) {
        // Each position has its own error slot, so tasks can record failures at the same time
        // without a lock.
        errors[j] = r.error();
        stop.store(true, std::memory_order_relaxed);
        return;
      }
    }
  });
  // The join in parallel_for has made the slots visible here; of the recorded errors, the one
  // earliest in the batch is returned.
  for (auto& e : errors) {
    if (e) return std::unexpected(*e);
  }
  return {};
}

// Sorting puts crops of similar shape in the same batch, so a narrow crop is seldom padded to the
// width of a very wide one. Equal ratios keep their input order, which makes the batches
// repeatable.
std::vector<std::size_t> ocr_rec_order(const std::vector<OcrEngineImage>& crops) {
  std::vector<double> ratio(crops.size());
  for (std::size_t i = 0; i < crops.size(); ++i) {
    ratio[i] = static_cast<double>(crops[i].width) / static_cast<double>(crops[i].height);
  }
  std::vector<std::size_t> order(crops.size());
  std::iota(order.begin(), order.end(), 0);
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return ratio[a] < ratio[b]; });
  return order;
}

namespace {

// One crop of a batch, run on its own at its batch's width: every sample of the model
// is computed independently of the others in its batch, so the result is bit for bit
// the batch's row, while the runs of several crops can go on at once, one thread each.
struct RecPiece {
  std::size_t crop = 0;
  double max_ratio = 0;
  std::array<std::size_t, 3> shape{};
};

// Nothing when the model answers no row: the crop then gets no result.
std::expected<std::optional<OcrLine>, OcrError> recognize_piece(const OcrRecognizer& rec, const OcrModelSession& session,
                                                                const std::vector<OcrEngineImage>& crops,
                                                                const RecPiece& piece, std::vector<float>& buffer,
                                                                ResizeScratch& scratch, OrtRunOptions* run_control) {
  // Sized to exactly one sample, since ocr_rec_resize_normalize refuses any other length. The
  // buffer keeps its capacity between crops.
  buffer.resize(piece.shape[0] * piece.shape[1] * piece.shape[2]);
  if (auto r = ocr_rec_resize_normalize(crops[piece.crop], piece.max_ratio, rec.rec_img_shape, buffer, scratch); !r) {
    return std::unexpected(r.error());
  }
  const std::int64_t dims[4] = {1, 3, static_cast<std::int64_t>(piece.shape[1]),
                                static_cast<std::int64_t>(piece.shape[2])};
  auto output = session.run(buffer, dims, run_control);
  if (!output) return std::unexpected(output.error());
  const std::string& out_name = session.output_names[0];
  auto view = ocr_extract_f32_tensor(*session.runtime, *output);
  if (!view) {
    return ocr_fail(OcrErrorKind::kDecode, "failed to extract output `" + out_name + "` as f32 tensor (model=" +
                                               session.model_path.string() + "): " + view.error());
  }
  if (view->shape.size() != 3) {
    return ocr_fail(OcrErrorKind::kDecode, "unexpected output rank for model " + session.model_path.string() +
                                               ": expected rank3: " + view->shape_text());
  }
  CtcInput in;
  in.data = view->data;
  // The input holds one sample, so at most one row is decoded; zero rows give an empty list and,
  // further down, no line.
  in.n = std::min<std::size_t>(1, static_cast<std::size_t>(std::max<std::int64_t>(0, view->shape[0])));
  in.t = static_cast<std::size_t>(std::max<std::int64_t>(0, view->shape[1]));
  in.c = static_cast<std::size_t>(std::max<std::int64_t>(0, view->shape[2]));
  // The view's own strides are passed on, so the decoder reads the tensor in place whatever its
  // layout.
  in.stride_n = view->strides[0];
  in.stride_t = view->strides[1];
  in.stride_c = view->strides[2];
  auto lines = ocr_ctc_decode(in, rec.dictionary, rec.spacing);
  if (!lines) return std::unexpected(lines.error());
  if (lines->empty()) return std::nullopt;
  return std::move(lines->front());
}

}  // namespace

// Plans, runs and collects. The plan gives each crop the width of its batch, the runs take pieces
// in schedule order, and the collection walks the slots by crop index. An error from planning or
// from a run makes the whole call fail without partial results.
OcrResult<std::vector<OcrLine>> ocr_rec_batches(OcrRecognizer& rec, const std::vector<OcrEngineImage>& crops,
                                                OrtRunOptions* run_control) {
  const std::vector<std::size_t> order = ocr_rec_order(crops);
  const std::size_t h = rec.rec_img_shape[1], w0 = rec.rec_img_shape[2];
  // The batches fix each crop's padded width; their crops then run one by one.
  std::vector<RecPiece> pieces;
  pieces.reserve(order.size());
  // rec_batch_num must be at least 1, as begin advances by it. The last batch may be shorter.
  for (std::size_t begin = 0; begin < order.size(); begin += rec.rec_batch_num) {
    const std::size_t n = std::min(rec.rec_batch_num, order.size() - begin);
    const std::span<const std::size_t> batch(order.data() + begin, n);
    for (std::size_t i : batch) {
      if (i >= crops.size()) {
        return ocr_fail(OcrErrorKind::kInvalidInput, "batch index " + std::to_string(i) +
                                                         " out of bounds for image count " + std::to_string(crops.size()));
      }
    }
    // Starting from the configured ratio, 320 / 48 or about 6.67 by default, means a batch of
    // narrow crops uses the default width.
    double max_ratio = static_cast<double>(w0) / static_cast<double>(h);
    for (std::size_t i : batch) {
      const double r = static_cast<double>(crops[i].width) / static_cast<double>(crops[i].height);
      if (r > max_ratio) max_ratio = r;  // a NaN ratio loses
    }
    auto shape = ocr_rec_input_shape(max_ratio, rec.rec_img_shape);
    if (!shape) return std::unexpected(shape.error());
    std::size_t sample = 0, total = 0;
    if (__builtin_mul_overflow((*shape)[1] * 3, (*shape)[2], &sample)) {
      return ocr_fail(OcrErrorKind::kInvalidInput, "rec batch sample size overflow");
    }
    if (__builtin_mul_overflow(n, sample, &total)) return ocr_fail(OcrErrorKind::kInvalidInput, "rec batch size overflow");
    // The piece carries its batch's largest ratio and not the crop's own, so
    // ocr_rec_resize_normalize arrives at the same shape as planned here.
    for (std::size_t i : batch) pieces.push_back({i, max_ratio, *shape});
  }

  // Widest crops first, so that no long run is left for the end while other threads idle.
  std::vector<std::size_t> schedule(pieces.size());
  std::iota(schedule.begin(), schedule.end(), 0);
  std::stable_sort(schedule.begin(), schedule.end(),
                   [&](std::size_t a, std::size_t b) { return pieces[a].shape[2] > pieces[b].shape[2]; });

  // Indexed by crop, while errors is indexed by piece, that is, by position in the batches.
  std::vector<std::optional<OcrLine>> slots(crops.size());
  std::vector<std::optional<OcrError>> errors(pieces.size());
  std::atomic<std::size_t> next{0};
  std::atomic<bool> stop{false};
  const std::size_t workers = std::min(pieces.size(), std::max<std::size_t>(1, rec.parallel_runs));
  // Grown before the fork: resizing the outer vector while workers run would invalidate the buffer
  // references they hold.
  if (rec.worker_buffers.size() < workers) rec.worker_buffers.resize(workers);
  // A lone crop would leave all threads but one idle: it runs on the session of many threads.
  const OcrModelSession& session = pieces.size() == 1 && rec.lone_session.session ? rec.lone_session : rec.session;
  auto work = [&](std::size_t worker) {
    ResizeScratch scratch;
    std::vector<float>& buffer = rec.worker_buffers[worker];
    // fetch_add hands each schedule position to one worker, so no piece runs twice; a worker that
    // finishes early simply takes the next.
    for (std::size_t k; (k = next.fetch_add(1, std::memory_order_relaxed)) < schedule.size();) {
      if (stop.load(std::memory_order_relaxed)) return;
      const std::size_t p = schedule[k];
      auto line = recognize_piece(rec, session, crops, pieces[p], buffer, scratch, run_control);
      if (!line) {
        // Recorded under the piece's own index, so the scan after the join follows batch order and
        // not the order in which failures happened.
        errors[p] = line.error();
        stop.store(true, std::memory_order_relaxed);
        return;
      }
      // A model answer without a row leaves the slot empty.
      if (*line) slots[pieces[p].crop] = std::move(**line);
    }
  };
  if (workers <= 1 || !rec.run_pool) {
    work(0);
  } else {
    // Each worker index is handed out once per fork, so no two threads share an input buffer.
    rec.run_pool->parallel_for(workers, work);
  }
  // The first failure in batch order, as when the batches ran one after another.
  for (auto& e : errors) {
    if (e) return std::unexpected(*e);
  }
  std::vector<OcrLine> out;
  for (auto& s : slots) {
    // Crops without a line are skipped, so the output can be shorter than crops and its positions
    // then no longer match crop indices.
    if (s) out.push_back(std::move(*s));
  }
  return out;
}

}  // namespace tessmark::ocr_engine
