// The two PDF formats: the recognised text typeset on A4 pages, and the page images with
// the text laid over them invisibly so the scan can be searched and copied.
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <zlib.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <future>
#include <optional>

#include "image_codec/image_codec.h"
#include "pdf_projects/export_internal.h"
#include "support/atomic_file.h"
#include "support/text.h"

namespace tessmark::pdf_projects {

namespace {

constexpr float kPointsPerMm = 2.834646f;
constexpr std::size_t kDecodeLimitBytes = 536870912;

// BT, the font, the leading, the render mode, the first position, then the lines.
std::string text_block(ExportDocument& doc, const std::vector<std::string>& lines, std::size_t from, std::size_t to,
                       int render_mode, float x, float y) {
  std::string ops = "BT\n/" + std::string(ExportDocument::kFontName) + " 11 Tf\n16 TL\n" +
                    std::to_string(render_mode) + " Tr\n" + pdf_number(x) + " " + pdf_number(y) + " Td\n";
  for (std::size_t k = from; k < to; ++k) {
    if (k > from) ops += "T*\n";
    ops += doc.shown(lines[k]) + " Tj\n";
  }
  return ops + "ET\n";
}

// The invisible layer of a searchable page: each saved line is one line of the layer, never
// wrapped (a wrap would cut a word in two for whoever reads the layer), squeezed to the page
// width where it is wider, and the leading narrowed where the lines would not fit the page.
std::string invisible_lines(ExportDocument& doc, std::string_view text, float width_pt, float height_pt) {
  std::vector<std::string_view> lines;
  for (std::size_t start = 0;;) {
    const std::size_t end = text.find('\n', start);
    lines.push_back(text.substr(start, end == std::string_view::npos ? end : end - start));
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  const float top = height_pt - 5.0f * kPointsPerMm;
  const float leading = std::min(16.0f, top / static_cast<float>(lines.size()));
  const float size = std::min(11.0f, leading * 11.0f / 16.0f);
  std::string ops = "BT\n/" + std::string(ExportDocument::kFontName) + " " + pdf_number(size) + " Tf\n" +
                    pdf_number(leading) + " TL\n3 Tr\n0 " + pdf_number(top) + " Td\n";
  float scale = 100.0f;
  for (std::size_t k = 0; k < lines.size(); ++k) {
    if (k > 0) ops += "T*\n";
    const float wide = doc.text_width(lines[k], size);
    const float next = wide > width_pt ? 100.0f * width_pt / wide : 100.0f;
    if (next != scale) ops += pdf_number(next) + " Tz\n";
    scale = next;
    ops += doc.shown(lines[k]) + " Tj\n";
  }
  return ops + "ET\n";
}

// The invisible layer of a page whose text is still the recognised one: each line over its
// line on the page image, its glyphs spanning the box's height and squeezed or stretched to
// its width, so that a viewer's search and selection land on the words.
std::string placed_lines(ExportDocument& doc, const PdfPageLayout& layout, float width_pt, float height_pt) {
  const float sx = width_pt / layout.width, sy = height_pt / layout.height;
  const auto [ascent, descent] = doc.font_extents();
  const float span = static_cast<float>(std::max(1, ascent - descent)) / 1000.0f;
  std::string ops = "BT\n3 Tr\n";
  for (const PdfPlacedLine& line : layout.lines) {
    std::string text = normalize_export_text(line.text);
    std::replace(text.begin(), text.end(), '\n', ' ');
    if (trim_unicode_white_space(text).empty()) continue;
    const float size = (line.bottom - line.top) * sy / span;
    const float baseline = height_pt - line.bottom * sy + static_cast<float>(-descent) / 1000.0f * size;
    const float wide = doc.text_width(text, size);
    const float scale = wide > 0.0f ? 100.0f * (line.right - line.left) * sx / wide : 100.0f;
    ops += "/" + std::string(ExportDocument::kFontName) + " " + pdf_number(size) + " Tf\n" + pdf_number(scale) +
           " Tz\n1 0 0 1 " + pdf_number(line.left * sx) + " " + pdf_number(baseline) + " Tm\n" + doc.shown(text) +
           " Tj\n";
  }
  return ops + "ET\n";
}

std::uint32_t be32(std::string_view b, std::size_t at) {
  return (std::uint32_t(static_cast<unsigned char>(b[at])) << 24) |
         (std::uint32_t(static_cast<unsigned char>(b[at + 1])) << 16) |
         (std::uint32_t(static_cast<unsigned char>(b[at + 2])) << 8) | std::uint32_t(static_cast<unsigned char>(b[at + 3]));
}

struct PngLayout {
  std::uint32_t width = 0, height = 0;
  int bit_depth = 0, colour_type = -1, interlace = 0;
  std::string idat;
};

// The header and the compressed pixel data of a PNG, when the bytes are one.
std::optional<PngLayout> png_layout(std::string_view bytes) {
  if (bytes.size() < 33 || bytes.substr(0, 8) != std::string_view("\x89PNG\r\n\x1a\n", 8)) return std::nullopt;
  PngLayout png;
  for (std::size_t at = 8; at + 12 <= bytes.size();) {
    const std::uint32_t length = be32(bytes, at);
    const std::string_view type = bytes.substr(at + 4, 4);
    if (length > bytes.size() - at - 12) return std::nullopt;
    const std::string_view data = bytes.substr(at + 8, length);
    if (type == "IHDR" && length >= 13) {
      png.width = be32(data, 0);
      png.height = be32(data, 4);
      png.bit_depth = static_cast<unsigned char>(data[8]);
      png.colour_type = static_cast<unsigned char>(data[9]);
      png.interlace = static_cast<unsigned char>(data[12]);
    } else if (type == "IDAT") {
      png.idat.append(data);
    } else if (type == "IEND") {
      break;
    }
    at += 12 + length;
  }
  return png;
}

// A page whose every pixel has its three channels this close is written as grey.
constexpr int kGreySpread = 10;
constexpr int kJpegQuality = 80;

bool is_grey(const cv::Mat& bgr) {
  // |a - b| > spread as one unsigned comparison, so the loop vectorises.
  auto far = [](int a, int b) { return static_cast<unsigned>(a - b + kGreySpread) > 2 * kGreySpread; };
  for (int r = 0; r < bgr.rows; ++r) {
    const std::uint8_t* px = bgr.ptr<std::uint8_t>(r);
    unsigned coloured = 0;
    for (int c = 0; c < bgr.cols * 3; c += 3)
      coloured |= far(px[c], px[c + 1]) | far(px[c + 1], px[c + 2]) | far(px[c], px[c + 2]);
    if (coloured) return false;
  }
  return true;
}

// 8-bit rows (grey or RGB) as PNG IDAT: each row behind the "none" filter byte, deflated at
// the fastest level (on drawn pages as small as the adaptive filters and three times faster).
std::optional<std::string> deflated_rows(const cv::Mat& rows) {
  z_stream z{};
  if (deflateInit(&z, 1) != Z_OK) return std::nullopt;
  std::string out;
  const std::size_t width = static_cast<std::size_t>(rows.cols) * rows.elemSize();
  std::vector<unsigned char> row(width + 1, 0), chunk(1 << 16);
  auto pump = [&](unsigned char* data, std::size_t size, int flush) {
    z.next_in = data;
    z.avail_in = static_cast<uInt>(size);
    do {
      z.next_out = chunk.data();
      z.avail_out = static_cast<uInt>(chunk.size());
      if (deflate(&z, flush) == Z_STREAM_ERROR) return false;
      out.append(reinterpret_cast<const char*>(chunk.data()), chunk.size() - z.avail_out);
    } while (z.avail_out == 0);
    return true;
  };
  bool ok = true;
  for (int r = 0; r < rows.rows && ok; ++r) {
    std::copy_n(rows.ptr<unsigned char>(r), width, row.begin() + 1);
    ok = pump(row.data(), row.size(), Z_NO_FLUSH);
  }
  ok = ok && pump(nullptr, 0, Z_FINISH);
  deflateEnd(&z);
  if (!ok) return std::nullopt;
  return out;
}

// The page image for the document, in the smaller of two forms: deflated rows (lossless,
// best for drawn pages) or JPEG (best for scans, whose grain deflate cannot shrink), grey
// when the page has no colour. An 8-bit RGB PNG of a colour page keeps its compressed rows
// as they are (PDF reads PNG predictors).
std::expected<ExportImage, std::string> page_image(const std::string& path, std::uint32_t page_index,
                                                   DrawnPagePixels* drawn) {
  std::string bytes;
  if (std::error_code ec = read_file(path, bytes))
    return std::unexpected("读取页面图片失败（第 " + std::to_string(page_index) + " 页）：" + ec.message());
  auto fail = [&](const std::string& why) -> std::expected<ExportImage, std::string> {
    return std::unexpected("解码页面图片失败（第 " + std::to_string(page_index) + " 页）：" + why);
  };
  auto png = png_layout(bytes);
  if (png && static_cast<std::uint64_t>(png->width) * png->height * 4 > kDecodeLimitBytes)
    return fail("图片解码所需内存超过上限");
  // A page this export just drew is still in hand as pixels: exactly what decoding its file gives.
  std::optional<DrawnPixels> drawn_pixels;
  if (drawn) drawn_pixels = drawn->take(bytes);
  cv::Mat decoded;
  if (drawn_pixels) {
    decoded = cv::Mat(static_cast<int>(drawn_pixels->height), static_cast<int>(drawn_pixels->width), CV_8UC3,
                      drawn_pixels->bgr.data());
  } else {
    try {
      decoded = image_codec::opencv_imdecode(cv::Mat(1, static_cast<int>(bytes.size()), CV_8UC1, bytes.data()), cv::IMREAD_COLOR);
    } catch (const cv::Exception& e) {
      return fail(e.what());
    }
  }
  if (decoded.empty()) return fail("无法识别或解码图片数据");
  if (static_cast<std::size_t>(decoded.total()) * 3 > kDecodeLimitBytes) return fail("图片解码所需内存超过上限");
  bytes = std::string();
  ExportImage image;
  image.width = static_cast<std::uint32_t>(decoded.cols);
  image.height = static_cast<std::uint32_t>(decoded.rows);
  const bool grey = is_grey(decoded);
  image.components = grey ? 1 : 3;
  cv::Mat pixels = decoded;
  if (grey) cv::cvtColor(decoded, pixels, cv::COLOR_BGR2GRAY);
  decoded.release();

  const bool rgb_rows = png && png->bit_depth == 8 && png->interlace == 0 && png->colour_type == 2 &&
                        png->width == image.width && png->height == image.height;
  const std::size_t pixel_count = static_cast<std::size_t>(image.width) * image.height;
  std::optional<std::string> lossless;
  auto deflated = [&] {
    if (!grey && rgb_rows) {
      lossless = std::move(png->idat);
      return;
    }
    if (grey) {
      lossless = deflated_rows(pixels);
    } else {
      cv::Mat rgb;
      cv::cvtColor(pixels, rgb, cv::COLOR_BGR2RGB);
      lossless = deflated_rows(rgb);
    }
  };
  // A drawn page's rows deflate to little (a scan's grain does not): those go lossless first,
  // and when they come to under a byte for 20 pixels no JPEG is tried.
  if (!rgb_rows || png->idat.size() <= pixel_count / 8) deflated();
  std::vector<std::uint8_t> jpeg;
  if (!(lossless && lossless->size() <= pixel_count / 20)) {
    try {
      if (!image_codec::opencv_imencode(".jpg", pixels, jpeg, {cv::IMWRITE_JPEG_QUALITY, kJpegQuality})) jpeg.clear();
    } catch (const cv::Exception&) {
      jpeg.clear();
    }
    // Grey rows deflate to about a third of the RGB rows at best: past this bound they cannot
    // come within reach of the JPEG, so a scan is not deflated a second time.
    if (!lossless && !(rgb_rows && !jpeg.empty() && png->idat.size() > jpeg.size() * 9 / 2)) deflated();
  }
  png.reset();
  // Lossless unless JPEG is much smaller: JPEG blurs the edges of drawn text a little.
  if (lossless && (jpeg.empty() || lossless->size() <= jpeg.size() * 3 / 2)) {
    image.data = std::move(*lossless);
    image.encoding = ExportImage::Encoding::kPngRows;
    return image;
  }
  if (!jpeg.empty()) {
    image.data.assign(reinterpret_cast<const char*>(jpeg.data()), jpeg.size());
    image.encoding = ExportImage::Encoding::kJpeg;
    return image;
  }
  if (!grey) cv::cvtColor(pixels, pixels, cv::COLOR_BGR2RGB);
  image.data.assign(reinterpret_cast<const char*>(pixels.data), pixels.total() * pixels.elemSize());
  return image;
}

using PageBuilder = std::function<Done(ExportDocument&, std::size_t position, bool stamped)>;

// What both formats share: the document opened, each exported page added between the
// cancellation checks and progress reports, the document finished.
Done build_pdf(const ExportContext& ctx, const PageBuilder& add_page) {
  auto doc = open_export_document(ctx.options);
  if (!doc) return std::unexpected(doc.error());
  const bool stamped = ctx.options.page_number == "visible" || ctx.options.page_number == "both";
  const std::uint64_t total = ctx.pages.size();
  ctx.progress(0, total);
  for (std::size_t i = 0; i < ctx.pages.size(); ++i) {
    if (auto c = check_export_cancelled(ctx.cancel); !c) return c;
    if (auto added = add_page(*doc, i, stamped); !added) return added;
    ctx.progress(i + 1, total);
  }
  if (auto c = check_export_cancelled(ctx.cancel); !c) return c;
  return finish_export_document(*doc, ctx);
}

std::string label_at(const ExportContext& ctx, std::size_t position) {
  return export_page_label(static_cast<std::uint32_t>(position), ctx.options.roman_prefix, ctx.options.page_start);
}

}  // namespace

Done pdf_export_text_pdf(const ExportContext& ctx) {
  return build_pdf(ctx, [&](ExportDocument& doc, std::size_t i, bool stamped) -> Done {
    auto text = ctx.texts.find(ctx.pages[i]);
    const auto lines =
        export_lines(text == ctx.texts.end() ? std::string() : normalize_export_text(text->second), 481.8898f);
    for (std::size_t start = 0; start < lines.size(); start += 43) {
      if (auto c = check_export_cancelled(ctx.cancel); !c) return c;
      std::string ops = text_block(doc, lines, start, std::min(start + 43, lines.size()), 0, 56.6929f, 785.1970f);
      if (stamped && start == 0) ops += page_number_stamp_ops(doc, label_at(ctx, i), 210.0f);
      if (auto added = doc.add_page(595.2756f, 841.8898f, std::move(ops)); !added) return added;
    }
    return {};
  });
}

Done pdf_export_image_text_pdf(const ExportContext& ctx, StorageState& state, const std::string& project_id,
                               DrawnPagePixels* drawn) {
  const float dpi = ctx.options.image_dpi.value_or(200.0f);
  // Page sizes divide by it: zero, a negative or an infinite resolution would write no valid page.
  if (!(std::isfinite(dpi) && dpi > 0.0f)) return std::unexpected("无效的嵌图 DPI：" + pdf_number(dpi));
  // While one page's image is encoded on a helper thread, the next page is rendered on the
  // job thread (rendering goes through the store, whose write scope this thread holds). Two
  // pages at most are in hand; errors still come in page order.
  using Encoded = std::expected<ExportImage, std::string>;
  auto encode = [drawn](std::string path, std::uint32_t page) {
    return std::async(std::launch::async | std::launch::deferred, page_image, std::move(path), page, drawn);
  };
  std::optional<std::expected<PdfPageImage, std::string>> next_cached;
  std::future<Encoded> encoding;
  return build_pdf(ctx, [&](ExportDocument& doc, std::size_t i, bool stamped) -> Done {
    const std::uint32_t page = ctx.pages[i];
    auto cached = next_cached ? std::move(*next_cached) : pdf_page_cache_get(state, project_id, kRenderedPageSlot, page, dpi, drawn);
    next_cached.reset();
    if (!cached) return std::unexpected(cached.error());
    if (!encoding.valid()) encoding = encode(cached->path, page);
    if (i + 1 < ctx.pages.size())
      next_cached = pdf_page_cache_get(state, project_id, kRenderedPageSlot, ctx.pages[i + 1], dpi, drawn);
    auto image = encoding.get();
    if (!image) return std::unexpected(image.error());
    if (next_cached && *next_cached) encoding = encode((*next_cached)->path, ctx.pages[i + 1]);
    auto name = doc.add_image(std::move(*image));
    if (!name) return std::unexpected(name.error());
    const float width_mm = static_cast<float>(cached->width) / dpi * 25.4f;
    const float height_mm = static_cast<float>(cached->height) / dpi * 25.4f;
    const float width_pt = width_mm * kPointsPerMm, height_pt = height_mm * kPointsPerMm;
    std::string ops = "q\n" + pdf_number(width_pt) + " 0 0 " + pdf_number(height_pt) + " 0 0 cm\n/" + *name + " Do\nQ\n";
    const auto layout = ctx.layouts ? ctx.layouts->find(page) : PageLayouts::const_iterator();
    if (ctx.layouts && layout != ctx.layouts->end()) {
      ops += placed_lines(doc, layout->second, width_pt, height_pt);
    } else if (auto text = ctx.texts.find(page); text != ctx.texts.end()) {
      const std::string normalised = normalize_export_text(text->second);
      if (!trim_unicode_white_space(normalised).empty()) ops += invisible_lines(doc, normalised, width_pt, height_pt);
    }
    if (stamped) ops += page_number_stamp_ops(doc, label_at(ctx, i), width_mm);
    return doc.add_page(width_pt, height_pt, std::move(ops));
  });
}

}  // namespace tessmark::pdf_projects
