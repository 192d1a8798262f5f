// Page preprocessing for recognition: the page rendered at 300 dpi, turned gray and, by five
// switches, contrast-stretched, denoised and thresholded; published and registered per
// project, page and switch set like any other page image, and reused while intact.
#include <algorithm>
#include <cmath>

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "image_codec/image_codec.h"
#include "pdf_projects/pdf_internal.h"
#include "support/atomic_file.h"
#include "support/text.h"

namespace tessmark::pdf_projects {

namespace {

using commands::CommandResult;
using commands::Invocation;

// Decodes five switches, then serves one page as a filtered PNG. Bad options fail before the job
// starts. Inside the job the switches form both the cache key and the file name, and a cached
// result is returned when the lookup finds one. Otherwise the 300 dpi page image goes through
// filtered_png in a fixed order and is published and registered. Field order, switch_at, both name
// tables and the array form of the options share one switch order, so they have to change
// together.
struct PreprocessOptions {
  bool grayscale = false, binarize = false, adaptive_threshold = false, denoise = false, contrast = false;
  bool any() const { return grayscale || binarize || adaptive_threshold || denoise || contrast; }
};
// These names are the required JSON keys, the parts of the cache variant and the keys of the
// stored metadata, so renaming one changes the accepted input and the cache key at once.
constexpr const char* kSwitchNames[] = {"grayscale", "binarize", "adaptive_threshold", "denoise", "contrast"};

// There is no range check: i has to be 0 to 4. The reference is non-const, which is why callers
// with const options copy them first.
bool* switch_at(PreprocessOptions& o, int i) {
  bool* all[] = {&o.grayscale, &o.binarize, &o.adaptive_threshold, &o.denoise, &o.contrast};
  return all[i];
}

// The object form (all five keys, any order, no repeats) or an array of five booleans.
std::expected<PreprocessOptions, std::string> decode_options(const Json& raw, const std::optional<std::string>& repeated) {
  PreprocessOptions o;
  if (raw.is_array()) {
    // The array form is positional: [true,false,false,true,false] asks for gray and denoise. With
    // the two size tests passed, the loop can index 0 to 4.
    if (raw.size() < 5)
      return std::unexpected("invalid length " + std::to_string(raw.size()) + ", expected struct PreprocessOptions with 5 elements");
    if (raw.size() > 5) return std::unexpected("invalid length " + std::to_string(raw.size()) + ", expected fewer elements in array");
    for (int i = 0; i < 5; ++i) {
      if (!raw[static_cast<std::size_t>(i)].is_boolean())
        return std::unexpected("invalid type: " + commands::json_type_name(raw[static_cast<std::size_t>(i)]) + ", expected a boolean");
      *switch_at(o, i) = raw[static_cast<std::size_t>(i)].get<bool>();
    }
    return o;
  }
  if (!raw.is_object()) return std::unexpected("invalid type: " + commands::json_type_name(raw) + ", expected struct PreprocessOptions");
  // A parsed object has one value per key, so a repeated key can't be seen in raw and its error
  // text is passed in separately.
  if (repeated) return std::unexpected(*repeated);
  // Just the five known names are looked up, so further keys in the object are ignored.
  for (int i = 0; i < 5; ++i) {
    auto it = raw.find(kSwitchNames[i]);
    if (it == raw.end()) return std::unexpected(std::string("missing field `") + kSwitchNames[i] + "`");
    if (!it->is_boolean()) return std::unexpected("invalid type: " + commands::json_type_name(*it) + ", expected a boolean");
    *switch_at(o, i) = it->get<bool>();
  }
  return o;
}

// With the short names the options gray and denoise give "g1-b0-a0-d1-c0". Different switch sets
// give different strings, so they don't share a cache entry.
std::string digits(const PreprocessOptions& o, const char* const names[5], const char* sep, const char* eq) {
  std::string out;
  PreprocessOptions copy = o;
  for (int i = 0; i < 5; ++i) {
    if (i) out += sep;
    out += std::string(names[i]) + eq + (*switch_at(copy, i) ? "1" : "0");
  }
  return out;
}

// BT.709 luma of the stored values in 32-bit float, rounded half away from zero.
cv::Mat to_gray(const cv::Mat& bgr) {
  cv::Mat gray(bgr.rows, bgr.cols, CV_8UC1);
  for (int y = 0; y < bgr.rows; ++y) {
    const cv::Vec3b* in = bgr.ptr<cv::Vec3b>(y);
    std::uint8_t* out = gray.ptr<std::uint8_t>(y);
    for (int x = 0; x < bgr.cols; ++x) {
      // OpenCV keeps the channels as B, G, R, so index 2 is red. Pure green gives 0.7152 * 255 =
      // 182.4, stored as 182.
      const float l = 0.2126f * (in[x][2] / 255.0f) + 0.7152f * (in[x][1] / 255.0f) + 0.0722f * (in[x][0] / 255.0f);
      out[x] = static_cast<std::uint8_t>(std::clamp(std::round(l * 255.0f), 0.0f, 255.0f));
    }
  }
  return gray;
}

// Histogram equalisation: a value becomes the share of pixels at or below it, times 255, with the
// fraction cut off. For four pixels 10, 10, 20, 30 the shares 2/4, 3/4 and 4/4 give 127, 191 and
// 255. An image of one single value turns white.
void equalise(cv::Mat& gray) {
  std::uint64_t hist[256] = {};
  for (int y = 0; y < gray.rows; ++y)
    for (int x = 0; x < gray.cols; ++x) ++hist[gray.at<std::uint8_t>(y, x)];
  const double n = static_cast<double>(gray.total());
  std::uint8_t map[256];
  std::uint64_t cumulative = 0;
  for (int v = 0; v < 256; ++v) {
    cumulative += hist[v];
    const float value = static_cast<float>(cumulative) / static_cast<float>(n) * 255.0f;
    map[v] = static_cast<std::uint8_t>(std::clamp(value, 0.0f, 255.0f));
  }
  for (int y = 0; y < gray.rows; ++y)
    for (int x = 0; x < gray.cols; ++x) gray.at<std::uint8_t>(y, x) = map[gray.at<std::uint8_t>(y, x)];
}

// 25 x 25 windows cut to the image: white when at least the window's floor mean minus 10.
void adaptive(cv::Mat& gray) {
  cv::Mat sums;
  cv::integral(gray, sums, CV_64F);
  cv::Mat out(gray.size(), CV_8UC1);
  for (int y = 0; y < gray.rows; ++y) {
    // y1 and x1 are exclusive. An inner pixel gets 12 neighbours on both sides, while the corner
    // (0, 0) gets a 13 x 13 window, so the mean divides by the cut area, 169 instead of 625.
    const int y0 = std::max(0, y - 12), y1 = std::min(gray.rows, y + 13);
    for (int x = 0; x < gray.cols; ++x) {
      const int x0 = std::max(0, x - 12), x1 = std::min(gray.cols, x + 13);
      const double sum = sums.at<double>(y1, x1) - sums.at<double>(y0, x1) - sums.at<double>(y1, x0) + sums.at<double>(y0, x0);
      // With a mean of 200, a pixel of 190 turns white and 189 black. In an evenly coloured area
      // the pixels equal the mean and turn white.
      const auto mean = static_cast<std::int64_t>(sum) / (static_cast<std::int64_t>(y1 - y0) * (x1 - x0));
      out.at<std::uint8_t>(y, x) = gray.at<std::uint8_t>(y, x) >= mean - 10 ? 255 : 0;
    }
  }
  gray = out;
}

// Otsu's method: the split with the greatest between-class variance becomes the level. With half
// the pixels at 50 and half at 200, the splits from 50 to 199 score the same, and the strict
// comparison keeps the first, 50.
void otsu(cv::Mat& gray) {
  std::uint64_t hist[256] = {};
  for (int y = 0; y < gray.rows; ++y)
    for (int x = 0; x < gray.cols; ++x) ++hist[gray.at<std::uint8_t>(y, x)];
  const double total = static_cast<double>(gray.total());
  double sum_all = 0;
  for (int v = 0; v < 256; ++v) sum_all += static_cast<double>(v) * static_cast<double>(hist[v]);
  double wb = 0, sum_b = 0, best = 0;
  int level = 0;
  for (int v = 0; v < 256; ++v) {
    wb += static_cast<double>(hist[v]);
    sum_b += static_cast<double>(v) * static_cast<double>(hist[v]);
    // wb counts the pixels up to v and wf those above; both are divisors, so a split with an empty
    // side is left out. An image of one value gets no score and keeps level 0.
    if (wb == 0) continue;
    const double wf = total - wb;
    if (wf == 0) break;
    const double mb = sum_b / wb, mf = (sum_all - sum_b) / wf;
    const double between = wb * wf * (mb - mf) * (mb - mf);
    if (between > best) {
      best = between;
      level = v;
    }
  }
  for (int y = 0; y < gray.rows; ++y)
    for (int x = 0; x < gray.cols; ++x) gray.at<std::uint8_t>(y, x) = gray.at<std::uint8_t>(y, x) > level ? 255 : 0;
}

std::expected<std::string, std::string> filtered_png(const std::string& source, const PreprocessOptions& o) {
  cv::Mat image = image_codec::opencv_imread(source, cv::IMREAD_COLOR);
  if (image.empty()) return std::unexpected("读取页面图片失败：cannot decode " + source);
  // Runs even with the grayscale switch off, because the other filters work on one channel.
  cv::Mat gray = to_gray(image);
  if (o.contrast) equalise(gray);
  if (o.denoise && !gray.empty()) cv::medianBlur(gray.clone(), gray, 3);
  // With both threshold switches on, the adaptive one wins and binarize doesn't affect the pixels.
  if (o.adaptive_threshold) adaptive(gray);
  else if (o.binarize) otsu(gray);
  std::vector<std::uint8_t> bytes;
  if (!image_codec::opencv_imencode(".png", gray, bytes)) return std::unexpected(std::string("写入预处理 PNG 失败：encoder refused the image"));
  return std::string(bytes.begin(), bytes.end());
}

CommandResult pdf_preprocess_page(Invocation& inv) {
  TRY_ARG(project_id, inv.arg<std::string>("projectId"));
  TRY_ARG(page_index, inv.arg<std::uint32_t>("pageIndex"));
  TRY_ARG(raw_options, inv.arg<Json>("options"));
  auto options = decode_options(raw_options, inv.repeated_field("options"));
  if (!options)
    return commands::error_text("invalid args `options` for command `pdf_preprocess_page`: " + options.error());
  return run_job(inv, "PDF 页面预处理", "pdf_render", [&]() -> JobResult {
    StorageState& state = job_store(inv);
    auto held = storage::storage_begin_write(state);
    static const char* const kShort[] = {"g", "b", "a", "d", "c"};
    const std::string variant = digits(*options, kSwitchNames, ";", "=");
    const std::string name = digits(*options, kShort, "-", "");
    auto project_dir = pdf_project_cache_dir(state, project_id);
    if (!project_dir) return std::unexpected(project_dir.error());
    auto slot = pdf_cache_slot(*project_dir + "/processed", "page-" + padded_index(page_index) + "-" + name + ".png");
    if (!slot) return std::unexpected(slot.error());
    // Taken before the lookup, so a second request for the same slot waits and can then find the
    // first one's result. lock is declared before hold and so outlives it.
    auto lock = slot_lock(*slot);
    std::lock_guard hold(*lock);
    auto project = project_with_page(state, project_id, page_index);
    if (!project) return std::unexpected(project.error());
    const CacheKey key{project_id, "preprocessed", page_index, variant};
    auto reused = cache_lookup(state, key, *slot);
    if (!reused) return std::unexpected(reused.error());
    if (*reused) return page_image_json(**reused);
    auto source = pdf_page_cache_get(state, project_id, kRenderedPageSlot, page_index, 300.0f);
    if (!source) return std::unexpected(source.error());
    std::string bytes;
    std::uint32_t width = source->width, height = source->height;
    // With no switch on, the rendered file is copied byte for byte; filtered_png would still turn
    // it gray.
    if (!options->any()) {
      std::string copy;
      if (auto read = read_file(source->path, copy); read) return std::unexpected("打开预处理源图失败：" + read.message());
      bytes = std::move(copy);
    } else {
      auto png = filtered_png(source->path, *options);
      if (!png) return std::unexpected(png.error());
      bytes = std::move(*png);
    }
    PreprocessOptions o = *options;
    Json switches = Json::object();
    for (int i = 0; i < 5; ++i) switches[kSwitchNames[i]] = *switch_at(o, i);
    Json meta{{"options", switches}, {"width", width}, {"height", height}};
    auto image = publish_and_register(state, key, *slot, bytes, width, height, meta, "发布后的 PDF 预处理缓存尺寸校验失败：");
    if (!image) return std::unexpected(image.error());
    return page_image_json(*image);
  });
}

}  // namespace

Result<void> register_preprocess_command(commands::Dispatcher& dispatcher) {
  return commands::register_command(dispatcher, "pdf_preprocess_page", pdf_preprocess_page);
}

}  // namespace tessmark::pdf_projects
