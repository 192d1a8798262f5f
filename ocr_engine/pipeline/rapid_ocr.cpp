// Engine construction, the pipeline run and output assembly; see rapid_ocr.h.
#include "ocr_engine/pipeline/rapid_ocr.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstring>

#include "ocr_engine/pipeline/fused_activation.h"
#include "ocr_engine/pipeline/numeric.h"
#include "ocr_engine/pipeline/worker_pool.h"
#include "ocr_engine/vision/resize.h"
#include "ocr_engine/vision/rotate_crop.h"
#include "support/text.h"

namespace tessmark::ocr_engine {

// Builds an OCR engine from a configuration and runs images through it: scale, pad, detect boxes,
// cut crops, recognize text, then map the boxes back to the caller's pixels. Construction checks
// paths and settings, opens the model sessions and loads the character list, and the first failure
// ends it. The encoded-image and raw-pixel entry points meet in run_from, whose lists ocr_assemble
// checks and labels with an output shape. Large pages whose text comes out small get a second
// detection over selected parts. Runs share the engine's detector settings and change them on the
// way, so two runs must not use one engine at once.
OcrResult<std::filesystem::path> ocr_check_file_path(const std::filesystem::path& path) {
  struct stat st{};
  // stat follows symbolic links, so a link to a regular file is accepted. Every stat failure, a
  // denied directory included, is reported as kFileNotFound.
  if (::stat(path.c_str(), &st) != 0) return ocr_fail(OcrErrorKind::kFileNotFound, path.string());
  if (!S_ISREG(st.st_mode)) {
    return ocr_fail(OcrErrorKind::kInvalidConfig, "expected a file path, got directory: " + path.string());
  }
  return path;
}

// Bytes gather in line across reads, so a line or a multi-byte character split between two
// 8192-byte chunks is whole again before its UTF-8 check. Entries keep file order and duplicates
// stay, so positions in the list follow the file with its empty lines left out.
OcrResult<std::vector<std::string>> ocr_read_dictionary(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return ocr_fail(OcrErrorKind::kIo, std::strerror(errno));
  std::vector<std::string> entries;
  std::string line;
  char buf[8192];
  // Ends one line: "a\r\n" gives "a", while "\r\n" gives no entry at all. One carriage return at
  // most is removed.
  auto finish_line = [&]() -> std::expected<void, OcrError> {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (!line.empty()) {
      if (!is_valid_utf8(line)) return ocr_fail(OcrErrorKind::kIo, "stream did not contain valid UTF-8");
      entries.push_back(std::move(line));
    }
    // Needed even after the move above, which leaves the string valid but with unspecified
    // content.
    line.clear();
    return {};
  };
  for (;;) {
    const ssize_t got = ::read(fd, buf, sizeof(buf));
    if (got < 0) {
      // A signal interrupted the read before it delivered data, so it is simply tried again.
      if (errno == EINTR) continue;
      // close may overwrite errno, so the read's error is saved first.
      const int err = errno;
      ::close(fd);
      return ocr_fail(OcrErrorKind::kIo, std::strerror(err));
    }
    if (got == 0) break;
    for (ssize_t i = 0; i < got; ++i) {
      if (buf[i] == '\n') {
        if (auto r = finish_line(); !r) {
          ::close(fd);
          return std::unexpected(r.error());
        }
      } else {
        line.push_back(buf[i]);
      }
    }
  }
  ::close(fd);
  // A last line without a line feed is kept; its carriage return is not a line end.
  if (!line.empty()) {
    if (!is_valid_utf8(line)) return ocr_fail(OcrErrorKind::kIo, "stream did not contain valid UTF-8");
    entries.push_back(std::move(line));
  }
  return entries;
}

std::optional<OcrRuntimeOptions> ocr_lone_crop_runtime(const RecConfig& rec) {
  // Runs at once of fewer threads each than there are runs: one crop alone would use only
  // its own few, so it gets a session with one thread per run.
  const std::size_t threads = ocr_bounded_threads(rec.rec_parallel_runs);
  // With 4 bounded threads and intra_threads of 1 the lone session gets 4. An unset or zero
  // intra_threads, or one already at 4 or more, needs no second session.
  const auto intra = rec.runtime.intra_threads;
  if (!intra || *intra == 0 || *intra >= threads) return std::nullopt;
  OcrRuntimeOptions wide = rec.runtime;
  wide.intra_threads = threads;
  return wide;
}

namespace {

// Runs the checks and loads in sequence and creates the engine object last, so a failure on the
// way leaves no half-built engine. Sessions opened earlier are released by their owners on return.
OcrResult<std::unique_ptr<OcrEngine>> build_engine(std::shared_ptr<OnnxRuntime> runtime, const OcrEngineConfig& config) {
  std::size_t pool = 0;
  // One pool serves both models, so the larger request wins: 2 and 6 ask for 6. If neither is set,
  // 0 is passed on.
  for (const auto& t : {config.det.runtime.pool_threads, config.rec.runtime.pool_threads}) {
    if (t) pool = std::max(pool, *t);
  }
  ocr_build_worker_pool(pool);  // a pool built earlier in the process stays

  if (!config.det.model_path) return ocr_fail(OcrErrorKind::kInvalidConfig, "detector model_path is required");
  auto det_path = ocr_check_file_path(*config.det.model_path);
  if (!det_path) return std::unexpected(det_path.error());
  auto det_session = ocr_build_onnx_session(runtime, *det_path, config.det.runtime, true);
  if (!det_session) return std::unexpected(det_session.error());

  if (config.rec.rec_img_shape[0] != 3) {
    return ocr_fail(OcrErrorKind::kInvalidConfig,
                    "rec_img_shape must start with channel=3, got " + format_shape(config.rec.rec_img_shape));
  }
  if (config.rec.rec_batch_num == 0) return ocr_fail(OcrErrorKind::kInvalidConfig, "rec_batch_num must be greater than zero");
  if (config.rec.rec_parallel_runs == 0) {
    return ocr_fail(OcrErrorKind::kInvalidConfig, "rec_parallel_runs must be greater than zero");
  }
  if (!config.rec.model_path) return ocr_fail(OcrErrorKind::kInvalidConfig, "recognizer model_path is required");
  auto rec_path = ocr_check_file_path(*config.rec.model_path);
  if (!rec_path) return std::unexpected(rec_path.error());
  std::optional<FusedModel> rec_model;  // prepared once for both recognition sessions
  auto rec_session = ocr_build_onnx_session(runtime, *rec_path, config.rec.runtime, false, &rec_model);
  if (!rec_session) return std::unexpected(rec_session.error());
  // Stays without a session unless ocr_lone_crop_runtime asks for one; ocr_release_idle_memory
  // tests for that before touching it.
  OcrModelSession lone_session;
  if (const auto wide = ocr_lone_crop_runtime(config.rec)) {
    auto built = ocr_build_onnx_session(runtime, *rec_path, *wide, false, &rec_model);
    if (!built) return std::unexpected(built.error());
    lone_session = std::move(*built);
  }

  std::vector<std::string> characters;
  // A list embedded in the model takes precedence, and rec_keys_path is then not even checked for
  // existence.
  if (rec_session->embedded_characters) {
    characters = *rec_session->embedded_characters;
  } else {
    if (!config.rec.rec_keys_path) {
      return ocr_fail(OcrErrorKind::kInvalidConfig,
                      "recognizer rec_keys_path is required when the model has no embedded character list");
    }
    auto keys = ocr_check_file_path(*config.rec.rec_keys_path);
    if (!keys) return std::unexpected(keys.error());
    auto read = ocr_read_dictionary(*keys);
    if (!read) return std::unexpected(read.error());
    characters = std::move(*read);
  }
  // Must come before the two insertions below, after which the list could no longer be empty.
  if (characters.empty()) return ocr_fail(OcrErrorKind::kDecode, "character list is empty");
  // The added entries sit at fixed ends: "blank" at index 0 and the space last. A list of "a", "b"
  // becomes "blank", "a", "b", " ", so each loaded character moves up by one index.
  characters.insert(characters.begin(), "blank");
  characters.push_back(" ");

  auto engine = std::make_unique<OcrEngine>();
  engine->config = config;
  // The detector works on its own copy of these values. Runs change that copy, while
  // engine->config keeps what the caller passed in.
  DetectorSettings& s = engine->detector.settings;
  s.limit_type = config.det.limit_type;
  s.limit_side_len = config.det.limit_side_len;
  s.mean = config.det.mean;
  s.std = config.det.std;
  s.thresh = config.det.thresh;
  s.box_thresh = config.det.box_thresh;
  s.max_candidates = config.det.max_candidates;
  s.unclip_ratio = config.det.unclip_ratio;
  s.use_dilation = config.det.use_dilation;
  s.score_mode = config.det.score_mode;
  // Set here for every engine; it is not read from the configuration.
  s.min_box_side = 3;
  engine->detector.session = std::move(*det_session);
  engine->recognizer.session = std::move(*rec_session);
  engine->recognizer.lone_session = std::move(lone_session);
  engine->recognizer.rec_batch_num = config.rec.rec_batch_num;
  engine->recognizer.rec_img_shape = config.rec.rec_img_shape;
  engine->recognizer.parallel_runs = config.rec.rec_parallel_runs;
  // As many threads as runs: the pool's caller takes part, so one of them mostly idles,
  // but a one-thread pool would run everything on the caller.
  if (config.rec.rec_parallel_runs > 1) {
    engine->recognizer.run_pool = std::make_unique<WorkerPool>(config.rec.rec_parallel_runs);
  }
  engine->recognizer.dictionary = std::move(characters);
  engine->recognizer.spacing = {config.rec.space_gap_ratio, config.rec.space_probability};
  return engine;
}

}  // namespace

// Call it between runs, under the same exclusive access as a run, because it resets buffers the
// detector and recognizer use.
void ocr_release_idle_memory(OcrEngine& engine) {
  engine.detector.input_buffer = {};
  engine.detector.resized = {};
  engine.detector.scratch = {};
  engine.recognizer.worker_buffers = {};
  // Each session is given the shape of a single-image input: 1x3x32x32 for detection, and 1
  // followed by the three rec_img_shape values for recognition.
  const std::int64_t det_shape[] = {1, 3, 32, 32};
  const auto& rec = engine.recognizer.rec_img_shape;
  const std::int64_t rec_shape[] = {1, static_cast<std::int64_t>(rec[0]), static_cast<std::int64_t>(rec[1]),
                                    static_cast<std::int64_t>(rec[2])};
  engine.detector.session.release_free_arena(det_shape);
  engine.recognizer.session.release_free_arena(rec_shape);
  if (engine.recognizer.lone_session.session) engine.recognizer.lone_session.release_free_arena(rec_shape);
}

OcrResult<std::unique_ptr<OcrEngine>> ocr_engine_new(std::shared_ptr<OnnxRuntime> runtime,
                                                     const OcrEngineConfig& config) {
  // build_engine reports the failures it expects as results; this turns exceptions thrown by the
  // libraries or by allocation into the same kind of result.
  try {
    return build_engine(std::move(runtime), config);
  } catch (const std::exception& e) {
    return ocr_fail(OcrErrorKind::kRuntime, std::string("OCR engine construction failed: ") + e.what());
  }
}

// Decodes one code point at a time and stops at the first that is not white space. An empty string
// has none and so counts as blank, which makes run_from drop a line with no text.
bool is_blank_text(std::string_view s) {
  std::size_t i = 0;
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  while (i < s.size()) {
    const unsigned char c = p[i];
    std::uint32_t cp = 0;
    std::size_t len = 1;
    if (c < 0x80) {
      cp = c;
    } else if ((c >> 5) == 0x6 && i + 1 < s.size()) {
      cp = ((c & 0x1F) << 6) | (p[i + 1] & 0x3F);
      len = 2;
    } else if ((c >> 4) == 0xE && i + 2 < s.size()) {
      // The ideographic space shows the arithmetic: bytes E3 80 80 give (3 << 12) | 0 | 0 =
      // 0x3000, which is in the list below.
      cp = ((c & 0x0F) << 12) | ((p[i + 1] & 0x3F) << 6) | (p[i + 2] & 0x3F);
      len = 3;
    } else {
      // Four-byte characters end up here, and rightly count as text because no white space
      // character lies above U+3000. So do stray continuation bytes and sequences cut off by the
      // end of the string.
      return false;
    }
    const bool space = (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
                       (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F ||
                       cp == 0x205F || cp == 0x3000;
    if (!space) return false;
    i += len;
  }
  return true;
}

// An image that is not flat comes back unchanged with top_pad 0. A flat one is centred in black
// rows: 2000x100 with a ratio of 8 and min_height 30 gives half = 250, target = 500 and pad = 200,
// so the result is 500 rows high with the picture starting at row 200.
OcrResult<OcrEngineImage> ocr_letterbox(const OcrEngineImage& image, const GlobalConfig& g, std::size_t& top_pad) {
  top_pad = 0;
  if (image.width == 0 || image.height == 0) {
    return ocr_fail(OcrErrorKind::kInvalidImage, "image width/height cannot be zero");
  }
  const bool flat = image.height <= g.min_height ||
                    static_cast<float>(image.width) / static_cast<float>(image.height) > g.width_height_ratio;
  if (!flat) return image;
  // A tiny ratio would ask for more rows than the size type holds: report it instead of
  // letting the sizes wrap around.
  const std::size_t half = std::max(sat_cast<std::size_t>(static_cast<float>(image.width) / g.width_height_ratio), g.min_height);
  std::size_t target = 0, height = 0, bytes = 0;
  if (__builtin_mul_overflow(half, std::size_t{2}, &target)) {
    return ocr_fail(OcrErrorKind::kInvalidImage, "image dimensions overflow");
  }
  // Subtracting the smaller from the larger keeps the unsigned difference from wrapping. Halving
  // drops an odd row, so with target 500 and height 101 the pad is 199 and the result has 499
  // rows.
  const std::size_t pad = (target > image.height ? target - image.height : image.height - target) / 2;
  if (__builtin_add_overflow(image.height, 2 * pad, &height) || __builtin_mul_overflow(height, image.width * 3, &bytes)) {
    return ocr_fail(OcrErrorKind::kInvalidImage, "image dimensions overflow");
  }
  // Zero bytes are the black rows; the copy below fills only the picture's own rows.
  std::vector<std::uint8_t> data(bytes, 0);
  const std::vector<std::uint8_t> bgr = bgr_bytes(image);
  std::memcpy(&data[pad * image.width * 3], bgr.data(), bgr.size());
  auto out = ocr_image_from_bgr(image.width, image.height + 2 * pad, std::move(data));
  // Set only on success, so the caller never subtracts padding from an image it did not get.
  if (out) top_pad = pad;
  return out;
}

namespace {

float box_height(const OcrBox& b) {
  // Averages the side between corners 0 and 3 and the side between 1 and 2. Measuring along the
  // sides gives a tilted line its own height, not that of its upright bounding box.
  return (std::hypot(b[3].x - b[0].x, b[3].y - b[0].y) + std::hypot(b[2].x - b[1].x, b[2].y - b[1].y)) / 2.0f;
}

// Whether the image is large enough for a finer pass to be tried at all.
bool may_detect_finer(const OcrEngine& engine, const OcrEngineImage& image) {
  const DetConfig& c = engine.config.det;
  const DetectorSettings& s = engine.detector.settings;
  const std::size_t side = std::max(image.width, image.height);
  // All limits are strict. With a detector limit of 960, a fine limit of 1600 and
  // fine_above_side_len 2000, a page 2400 long qualifies and one 2000 long does not.
  return c.fine_limit_side_len > s.limit_side_len && s.limit_type == "max" &&
         side > std::max(s.limit_side_len, c.fine_above_side_len);
}

// Whether the boxes found at the detector's reduced size are mostly too low there for it to
// have seen small text well.
bool needs_finer_detection(const OcrEngine& engine, const OcrEngineImage& image, const std::vector<OcrBox>& boxes) {
  const DetConfig& c = engine.config.det;
  const DetectorSettings& s = engine.detector.settings;
  const std::size_t side = std::max(image.width, image.height);
  // The empty check also protects the median below, which indexes into the heights.
  if (!may_detect_finer(engine, image) || boxes.empty()) return false;
  // Boxes are in page pixels, so their heights are scaled to what the detector saw: at 960 / 2400
  // = 0.4, a 20 pixel line was only 8 high.
  const float scale = static_cast<float>(s.limit_side_len) / static_cast<float>(side);
  std::vector<float> heights;
  heights.reserve(boxes.size());
  for (const OcrBox& b : boxes) heights.push_back(box_height(b) * scale);
  // Only the middle element has to be in place, so a full sort is not needed. For an even count
  // this is the upper of the two middle values: the third smallest of four.
  std::nth_element(heights.begin(), heights.begin() + static_cast<std::ptrdiff_t>(heights.size() / 2), heights.end());
  return heights[heights.size() / 2] < c.fine_below_box_height;
}

// An upright rectangle in page pixels, used to gather boxes and map cells into the parts that are
// read again.
struct Region {
  float x0, y0, x1, y1;
  // Strict comparisons: rectangles that merely share an edge do not overlap and are not joined.
  bool overlaps(const Region& o) const { return x0 < o.x1 && o.x0 < x1 && y0 < o.y1 && o.y0 < y1; }
  void take(const Region& o) {
    x0 = std::min(x0, o.x0), y0 = std::min(y0, o.y0), x1 = std::max(x1, o.x1), y1 = std::max(y1, o.y1);
  }
};

Region region_of(const OcrBox& b) {
  // Starts from a real corner, not from zeros, which would pull the rectangle to the page origin.
  Region r{b[0].x, b[0].y, b[0].x, b[0].y};
  for (const OcrPoint& p : b) r.take(Region{p.x, p.y, p.x, p.y});
  return r;
}

// How far sideways a part reaches past its text, so that a line the reduced map saw in
// pieces is one part.
constexpr float kReach = 96.0f;
// Least room above and below a small box, in page pixels, and the exact room above and below a map
// cell.
constexpr float kPad = 16.0f;

// The finer pass runs only over the parts of the page around its small boxes. Each part
// is widened until no coarse box crosses its edge, so a line is either read again whole
// or kept from the coarse pass.
OcrResult<ScoredBoxes> detect_small_text_again(OcrEngine& engine, const OcrEngineImage& image, DetectionResult coarse_run,
                                               OrtRunOptions* run_control) {
  // Works in four steps: collect regions around small boxes and unboxed text, grow and join them
  // until stable, keep the coarse boxes outside them, then detect inside each region and add the
  // results.
  ScoredBoxes coarse = std::move(coarse_run.boxes);
  DetectorSettings& s = engine.detector.settings;
  const std::size_t side = std::max(image.width, image.height);
  const float coarse_scale = static_cast<float>(s.limit_side_len) / static_cast<float>(side);
  const float below = engine.config.det.fine_below_box_height;
  const float W = static_cast<float>(image.width), H = static_cast<float>(image.height);
  // boxes gets one entry per coarse box in the same order; the merge step below pairs them by
  // index.
  std::vector<Region> regions, boxes, large;
  boxes.reserve(coarse.boxes.size());
  for (const OcrBox& b : coarse.boxes) {
    boxes.push_back(region_of(b));
    const float h = box_height(b);
    // A large box starts no region of its own, but a region that grows into it takes it in, and it
    // is then read again with the rest.
    if (h * coarse_scale >= below) {
      large.push_back(boxes.back());
      continue;
    }
    // Room around the line for text the coarse pass missed beside it.
    const float pad = std::max(2.0f * h, kPad);
    Region r = boxes.back();
    // A box 20 high gets 40 pixels above and below and 96 at each side; one 60 high gets 120 all
    // round. Clamping to the page keeps the later pixel copy inside the image.
    regions.push_back(Region{std::max(0.0f, r.x0 - std::max(pad, kReach)), std::max(0.0f, r.y0 - pad),
                             std::min(W, r.x1 + std::max(pad, kReach)), std::min(H, r.y1 + pad)});
  }
  // Text outside every large box that the reduced map saw but did not box: lines it missed
  // or cut short.
  for (std::size_t r = 0; r < coarse_run.cell_rows; ++r) {
    for (std::size_t c = 0; c < coarse_run.cell_cols; ++c) {
      // Peaks are stored row by row. The test uses the detector's own pixel threshold, so a cell
      // counts once the map reached it anywhere inside.
      if (coarse_run.cell_peaks[r * coarse_run.cell_cols + c] < s.thresh) continue;
      const Region cell{static_cast<float>(c) * coarse_run.cell_width, static_cast<float>(r) * coarse_run.cell_height,
                        static_cast<float>(c + 1) * coarse_run.cell_width,
                        static_cast<float>(r + 1) * coarse_run.cell_height};
      const float cx = (cell.x0 + cell.x1) / 2.0f, cy = (cell.y0 + cell.y1) / 2.0f;
      // The cell's centre decides, so a cell that only brushes a large box with its rim still
      // starts a region.
      if (std::any_of(large.begin(), large.end(),
                      [&](const Region& l) { return cx >= l.x0 && cx <= l.x1 && cy >= l.y0 && cy <= l.y1; }))
        continue;
      regions.push_back(Region{std::max(0.0f, cell.x0 - kReach), std::max(0.0f, cell.y0 - kPad), std::min(W, cell.x1 + kReach),
                               std::min(H, cell.y1 + kPad)});
    }
  }
  // Joining can make a region reach a new box, and taking in a box can make it reach another
  // region, so both repeat until a full round changes nothing. It ends because joins reduce the
  // number of regions and growth stops at the outermost box.
  for (bool changed = true; changed;) {
    changed = false;
    for (std::size_t i = 0; i < regions.size(); ++i) {
      // Runs from the last region down to i + 1, so an erase shifts only entries already visited.
      for (std::size_t j = regions.size(); j-- > i + 1;) {
        if (!regions[i].overlaps(regions[j])) continue;
        regions[i].take(regions[j]);
        regions.erase(regions.begin() + static_cast<std::ptrdiff_t>(j));
        changed = true;
      }
      for (const Region& b : boxes) {
        if (!regions[i].overlaps(b)) continue;
        Region grown = regions[i];
        grown.take(b);
        // A box already inside leaves the region as it was. Counting that as a change would keep
        // the loop running forever.
        if (grown.x0 != regions[i].x0 || grown.y0 != regions[i].y0 || grown.x1 != regions[i].x1 ||
            grown.y1 != regions[i].y1) {
          regions[i] = grown;
          changed = true;
        }
      }
    }
  }

  ScoredBoxes merged;
  for (std::size_t i = 0; i < coarse.boxes.size(); ++i) {
    const Region& b = boxes[i];
    // Regions are stable by now, so a box that overlaps one lies within it. It is dropped here
    // because the finer pass reads that place again; keeping it would give the line twice.
    const bool inside = std::any_of(regions.begin(), regions.end(), [&](const Region& r) { return r.overlaps(b); });
    if (inside) continue;
    merged.boxes.push_back(coarse.boxes[i]);
    merged.scores.push_back(coarse.scores[i]);
  }
  // Saved because the loop below changes the shared detector settings for each part.
  const std::string type = s.limit_type;
  const std::size_t limit = s.limit_side_len;
  const float fine = static_cast<float>(engine.config.det.fine_limit_side_len);
  for (const Region& r : regions) {
    const std::size_t x0 = static_cast<std::size_t>(std::floor(r.x0)), y0 = static_cast<std::size_t>(std::floor(r.y0));
    // An exclusive end, rounded up with one extra pixel and held to the page: 100.2 becomes 102. A
    // fraction of a pixel at the rim is therefore not cut away.
    const std::size_t x1 = std::min(image.width, static_cast<std::size_t>(std::ceil(r.x1)) + 1);
    const std::size_t y1 = std::min(image.height, static_cast<std::size_t>(std::ceil(r.y1)) + 1);
    // Skips parts at most one pixel wide or high. It also keeps the unsigned subtractions below
    // from wrapping.
    if (x1 <= x0 + 1 || y1 <= y0 + 1) continue;
    OcrEngineImage part;
    part.width = x1 - x0;
    part.height = y1 - y0;
    part.order = image.order;
    part.data.resize(part.width * part.height * 3);
    for (std::size_t y = 0; y < part.height; ++y)
      std::memcpy(&part.data[y * part.width * 3], &image.data[((y0 + y) * image.width + x0) * 3], part.width * 3);
    // The part keeps the whole page's finer scale.
    s.limit_type = "max";
    // With a fine limit of 1600 on a page 2400 long, a part 900 long gets 1600 * 900 / 2400 = 600,
    // the same two-thirds scale the whole page would have. The lower bound of 1 keeps a thin part
    // from asking for size zero.
    s.limit_side_len = std::max<std::size_t>(
        1, static_cast<std::size_t>(std::lround(fine * static_cast<float>(std::max(part.width, part.height)) /
                                                static_cast<float>(side))));
    auto det = ocr_detect(engine.detector, part, run_control);
    // Restored before the error check, so a failed or cancelled part does not leave its limits
    // behind for the next run.
    s.limit_type = type;
    s.limit_side_len = limit;
    if (!det) return std::unexpected(det.error());
    for (std::size_t i = 0; i < det->boxes.boxes.size(); ++i) {
      OcrBox b = det->boxes.boxes[i];
      // The detector reports positions within the part; adding the part's origin turns them back
      // into page positions.
      for (OcrPoint& p : b) p.x += static_cast<float>(x0), p.y += static_cast<float>(y0);
      merged.boxes.push_back(b);
      merged.scores.push_back(det->boxes.scores[i]);
    }
  }
  // The list holds the kept coarse boxes first and then each part's boxes, so it has to be put in
  // order again as a whole.
  return ocr_order_boxes(std::move(merged));
}

OcrResult<OcrPipelineResult> run_from(OcrEngine& engine, OcrEngineImage decoded, const OcrRunOptions& options,
                                      OrtRunOptions* run_control, std::chrono::steady_clock::time_point total_start) {
  const GlobalConfig& g = engine.config.global;
  // A value in the run's options wins over the configuration, for each of the three on its own.
  const float text_score = options.text_score.value_or(g.text_score);
  const bool use_det = options.use_det.value_or(g.use_det);
  const bool use_rec = options.use_rec.value_or(g.use_rec);
  OcrPipelineResult result;
  // Taken before the image is moved away; the final boxes are clamped to this size.
  const std::size_t decoded_w = decoded.width, decoded_h = decoded.height;

  OcrEngineImage working = std::move(decoded);
  float scale_h = 1.0f, scale_w = 1.0f;
  // The two limits are applied in turn, the second to the already resized image. Their ratios
  // multiply into scale_h and scale_w, so one multiplication at the end undoes both.
  if (std::max(working.width, working.height) > g.max_side_len) {
    auto r = ocr_resize_to_limit(working, g.max_side_len, true);
    if (!r) return std::unexpected(r.error());
    working = std::move(r->image);
    scale_h *= r->ratio_h;
    scale_w *= r->ratio_w;
  }
  if (std::min(working.width, working.height) < g.min_side_len) {
    auto r = ocr_resize_to_limit(working, g.min_side_len, false);
    if (!r) return std::unexpected(r.error());
    working = std::move(r->image);
    scale_h *= r->ratio_h;
    scale_w *= r->ratio_w;
  }

  std::vector<OcrEngineImage> crops;
  ScoredBoxes detected;
  std::size_t top_pad = 0;
  // Without detection the whole resized image is the single crop and no padding is added. With
  // recognition off as well, only the total time is returned.
  if (!use_det) {
    if (!use_rec) {
      result.elapsed.total_ms = elapsed_ms(total_start);
      return result;
    }
    crops.push_back(std::move(working));
  } else {
    auto boxed = ocr_letterbox(working, g, top_pad);
    if (!boxed) return std::unexpected(boxed.error());
    working = std::move(*boxed);
    if (options.box_thresh) engine.detector.settings.box_thresh = *options.box_thresh;
    if (options.unclip_ratio) engine.detector.settings.unclip_ratio = *options.unclip_ratio;

    const auto det_start = std::chrono::steady_clock::now();
    // The cell peaks serve only to choose parts for a finer pass, so they are requested just when
    // one is possible. They are switched off again before the parts are detected, where nobody
    // reads them.
    engine.detector.keep_cell_peaks = may_detect_finer(engine, working);
    auto det = ocr_detect(engine.detector, working, run_control);
    engine.detector.keep_cell_peaks = false;
    if (!det) return std::unexpected(det.error());
    if (needs_finer_detection(engine, working, det->boxes.boxes)) {
      auto again = detect_small_text_again(engine, working, std::move(*det), run_control);
      if (!again) return std::unexpected(again.error());
      det->boxes = std::move(*again);
    }
    // No boxes is a success, not an error: the lists stay absent and ocr_assemble turns them into
    // the empty output.
    if (det->boxes.boxes.empty()) {
      result.elapsed.total_ms = elapsed_ms(total_start);
      return result;
    }
    // Measured from before the first detection, so a finer pass is included.
    result.elapsed.det_ms = elapsed_ms(det_start);
    result.elapsed.det_stage_ms = det->stage_ms;
    detected = std::move(det->boxes);
    if (use_rec) {
      // The boxes still refer to the resized and padded image here, so crops must be cut before
      // the mapping further down rewrites them.
      auto cut = ocr_crop_boxes(working, detected.boxes);
      if (!cut) return std::unexpected(cut.error());
      crops = std::move(*cut);
    }
  }

  std::vector<OcrLine> lines;
  if (use_rec && !crops.empty()) {
    const auto rec_start = std::chrono::steady_clock::now();
    auto rec = ocr_rec_batches(engine.recognizer, crops, run_control);
    if (!rec) return std::unexpected(rec.error());
    lines = std::move(*rec);
    result.elapsed.rec_ms = elapsed_ms(rec_start);
  }
  // The crops are not needed after recognition, so their pixels are let go before the output is
  // put together.
  crops.clear();

  if (use_det) {
    const float dw = static_cast<float>(decoded_w), dh = static_cast<float>(decoded_h);
    const float pad = static_cast<float>(top_pad);
    for (auto& box : detected.boxes) {
      for (auto& p : box) {
        p.x = std::min(std::max((p.x - 0.0f) * scale_w, 0.0f), dw);
        // Padding was added after resizing, so it is taken off first: with pad 200 and scale 2, y
        // = 260 becomes (260 - 200) * 2 = 120. Clamping then moves points from the black rows or
        // past the rim onto the image edge.
        p.y = std::min(std::max((p.y - pad) * scale_h, 0.0f), dh);
      }
    }
  }

  if (use_det && use_rec) {
    std::vector<OcrBox> boxes;
    std::vector<float> det_scores, scores;
    std::vector<std::string> txts;
    std::vector<OcrLine> kept;
    // Line i belongs to crop i and so to box i. A dropped line leaves all five lists together,
    // which keeps their indices matched; a score equal to text_score is kept.
    for (std::size_t i = 0; i < detected.boxes.size() && i < lines.size(); ++i) {
      if (is_blank_text(lines[i].text)) continue;
      if (lines[i].score < text_score) continue;
      boxes.push_back(detected.boxes[i]);
      det_scores.push_back(detected.scores[i]);
      txts.push_back(lines[i].text);
      scores.push_back(lines[i].score);
      kept.push_back(lines[i]);
    }
    result.boxes = std::move(boxes);
    result.det_scores = std::move(det_scores);
    result.txts = std::move(txts);
    result.scores = std::move(scores);
    result.lines = std::move(kept);
  } else if (use_det) {
    result.boxes = std::move(detected.boxes);
    result.det_scores = std::move(detected.scores);
  } else {
    // Recognition alone is not filtered, so blank or low-scoring text still reaches the caller.
    std::vector<std::string> txts;
    std::vector<float> scores;
    for (const auto& l : lines) {
      txts.push_back(l.text);
      scores.push_back(l.score);
    }
    result.txts = std::move(txts);
    result.scores = std::move(scores);
    result.lines = std::move(lines);
  }
  result.elapsed.total_ms = elapsed_ms(total_start);
  return result;
}

}  // namespace

// The clock starts before decoding, so total_ms includes it; ocr_pipeline_run_image starts its
// clock only after its checks and channel conversion.
OcrResult<OcrPipelineResult> ocr_pipeline_run(OcrEngine& engine, std::span<const std::uint8_t> image_bytes,
                                              const OcrRunOptions& options, OrtRunOptions* run_control) {
  const auto total_start = std::chrono::steady_clock::now();
  auto decoded = ocr_load_image_oriented(image_bytes);
  if (!decoded) return std::unexpected(decoded.error());
  return run_from(engine, std::move(*decoded), options, run_control, total_start);
}

OcrResult<OcrPipelineResult> ocr_pipeline_run_image(OcrEngine& engine, OcrEngineImage image,
                                                    const OcrRunOptions& options, OrtRunOptions* run_control) {
  // Rows are addressed as width * 3 bytes with no gaps, so a buffer of any other length is refused
  // before it is indexed.
  if (image.width == 0 || image.height == 0 || image.data.size() != image.width * image.height * 3)
    return ocr_fail(OcrErrorKind::kInvalidImage, "pixel buffer does not match the image size");
  if (image.order != ChannelOrder::kBgr) {
    image.data = bgr_bytes(image);
    image.order = ChannelOrder::kBgr;
  }
  return run_from(engine, std::move(image), options, run_control, std::chrono::steady_clock::now());
}

// Checks that the lists agree in length, fills in lines from texts and scores or the reverse, and
// picks the shape from which of boxes and texts are non-empty. An absent list counts as an empty
// one.
OcrResult<OcrEngineOutput> ocr_assemble(OcrPipelineResult r) {
  auto len = [](const auto& opt) { return opt ? opt->size() : std::size_t{0}; };
  const std::size_t b = len(r.boxes), d = len(r.det_scores), l = len(r.lines);
  std::size_t t = len(r.txts), s = len(r.scores);
  // Boxes without det_scores are accepted, but scores that are present must match them one to one.
  if (d != 0 && d != b) {
    return ocr_fail(OcrErrorKind::kInvalidInput,
                    "det_scores length mismatch: boxes=" + std::to_string(b) + ", det_scores=" + std::to_string(d));
  }
  auto text_mismatch = [&] {
    return ocr_fail(OcrErrorKind::kInvalidInput,
                    "text output length mismatch: txts=" + std::to_string(t) + ", scores=" + std::to_string(s));
  };
  std::vector<OcrLine> lines = r.lines ? std::move(*r.lines) : std::vector<OcrLine>{};
  std::vector<std::string> txts = r.txts ? std::move(*r.txts) : std::vector<std::string>{};
  std::vector<float> scores = r.scores ? std::move(*r.scores) : std::vector<float>{};
  // Three cases: texts without lines build the lines, lines alone build texts and scores, and
  // otherwise texts and scores need only be equal in number.
  if (l == 0 && t != 0) {
    if (s != t) return text_mismatch();
    for (std::size_t i = 0; i < t; ++i) lines.push_back({txts[i], scores[i]});
  } else if (l != 0 && t == 0 && s == 0) {
    for (const auto& line : lines) {
      txts.push_back(line.text);
      scores.push_back(line.score);
    }
    t = s = l;
  } else if (s != t) {
    return text_mismatch();
  }
  // l still holds the number of lines passed in, so lines built above from the texts are not
  // compared.
  if (l != 0 && t != l) {
    return ocr_fail(OcrErrorKind::kInvalidInput,
                    "line output length mismatch: lines=" + std::to_string(l) + ", txts=" + std::to_string(t));
  }
  OcrEngineOutput out;
  // The output stays at its default here: shape kEmpty and no timings, even if the run measured
  // some. A run whose lines were all filtered out ends this way.
  if (b == 0 && t == 0) return out;
  // Differing counts are an error only when both are present; a zero on one side means that stage
  // gave nothing, as in detection alone.
  if (b != 0 && t != 0 && t != b) {
    return ocr_fail(OcrErrorKind::kInvalidInput,
                    "full output length mismatch: boxes=" + std::to_string(b) + ", txts=" + std::to_string(t));
  }
  if (b != 0) {
    out.boxes = std::move(*r.boxes);
    out.det_scores = r.det_scores ? std::move(*r.det_scores) : std::vector<float>{};
  }
  if (t != 0) {
    out.lines = std::move(lines);
    out.txts = std::move(txts);
    out.scores = std::move(scores);
  }
  out.shape = b == 0 ? OcrOutputShape::kRecognitionOnly : t == 0 ? OcrOutputShape::kDetectionOnly : OcrOutputShape::kFull;
  OcrOutputElapsed e;
  e.stages = r.elapsed;
  // Negative zero is the neutral start for a float sum: adding a time gives exactly that time, and
  // with neither time present the result stays -0.0, the field's default.
  e.det_rec_ms = -0.0f;
  if (r.elapsed.det_ms) e.det_rec_ms += *r.elapsed.det_ms;
  if (r.elapsed.rec_ms) e.det_rec_ms += *r.elapsed.rec_ms;
  out.elapsed = e;
  return out;
}

OcrResult<OcrEngineOutput> ocr_run_and_assemble(OcrEngine& engine, std::span<const std::uint8_t> image_bytes,
                                                const OcrRunOptions& options, OrtRunOptions* run_control) {
  // The engine's public edge: nothing thrown by a library below may cross it.
  try {
    auto r = ocr_pipeline_run(engine, image_bytes, options, run_control);
    if (!r) return std::unexpected(r.error());
    return ocr_assemble(std::move(*r));
  } catch (const std::exception& e) {
    return ocr_fail(OcrErrorKind::kRuntime, std::string("OCR run failed: ") + e.what());
  }
}

OcrResult<OcrEngineOutput> ocr_run_and_assemble_image(OcrEngine& engine, OcrEngineImage image,
                                                      const OcrRunOptions& options, OrtRunOptions* run_control) {
  try {
    // The image is moved along, so a caller that moves its pixels in has them passed through
    // without a copy at this step.
    auto r = ocr_pipeline_run_image(engine, std::move(image), options, run_control);
    if (!r) return std::unexpected(r.error());
    return ocr_assemble(std::move(*r));
  } catch (const std::exception& e) {
    return ocr_fail(OcrErrorKind::kRuntime, std::string("OCR run failed: ") + e.what());
  }
}

}  // namespace tessmark::ocr_engine
