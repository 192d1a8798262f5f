// Our own small PDF writer for the exports: one embedded CJK font cut down to the glyphs
// used (HarfBuzz), pages of content operators, page images, document information and a
// flat outline, each page written to the file as it is made. Written by hand because the exports need what cairo cannot emit (text
// render mode 3 for the invisible layer, exact text operators).
#include <hb-ot.h>
#include <hb-subset.h>
#include <hb.h>
#include <zlib.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>

#include "pdf_projects/export_internal.h"
#include "platform/folders.h"
#include "platform/processes.h"
#include "support/atomic_file.h"
#include "support/text.h"

namespace tessmark::pdf_projects {

namespace {

// Writes a PDF object by object. open_export_document finds the font and starts the file;
// add_image and add_page then append to it, and finish writes the shared objects, outline and
// cross-reference table. Object numbers are reserved ahead, so a page can name the font and page
// tree before these exist in the file. shown notes the glyphs it emits, and finish builds the font
// subset, widths and text map from them, so text has to go through shown before finish runs.
// written_ follows the byte position from which object offsets are taken.
std::string hex4(unsigned v) {
  char buf[8];
  std::snprintf(buf, sizeof buf, "%04X", v & 0xFFFF);
  return buf;
}

std::string utf16_hex(std::u32string_view text) {
  std::string out;
  for (char32_t cp : text) {
    // Scalars from U+10000 up need a surrogate pair: U+20000 leaves 0x10000, whose upper bits give
    // D840 and lower ten bits DC00.
    if (cp >= 0x10000) {
      out += hex4(0xD800 + ((cp - 0x10000) >> 10)) + hex4(0xDC00 + ((cp - 0x10000) & 0x3FF));
    } else {
      out += hex4(cp);
    }
  }
  return out;
}

// A PDF text string: UTF-16BE with its byte-order mark, in hex.
std::string pdf_text_string(std::string_view utf8) {
  std::u32string scalars;
  for (std::size_t at = 0; at < utf8.size();) {
    auto [cp, len] = next_scalar(utf8.substr(at));
    scalars += cp;
    at += len;
  }
  return "<FEFF" + utf16_hex(scalars) + ">";
}

// Deflates `data` when that saves at least 20 bytes.
bool maybe_deflate(std::string& data) {
  // compressBound is the largest size the result can take. compress2 then overwrites size with the
  // real length, which the resize below relies on.
  uLongf size = compressBound(data.size());
  std::string out(size, '\0');
  if (compress2(reinterpret_cast<Bytef*>(out.data()), &size, reinterpret_cast<const Bytef*>(data.data()), data.size(),
                Z_BEST_COMPRESSION) != Z_OK)
    return false;
  // A stream of 100 bytes has to shrink to 80 or fewer. Otherwise data stays as it was, and the
  // false result tells the caller to add no filter entry.
  if (size + 19 >= data.size()) return false;
  out.resize(size);
  data = std::move(out);
  return true;
}

// Holds one reference to a blob and drops it at the end of its scope. It must not be copied,
// because each copy would drop that same reference again.
struct HbBlob {
  hb_blob_t* p;
  ~HbBlob() { hb_blob_destroy(p); }
};

}  // namespace

// The parsed font and the glyphs the document shows, with the text each glyph stands for.
class ExportFont {
 public:
  // Takes over the caller's reference to the face. The face was made over the string's buffer, and
  // moving the string hands that buffer on, so the face can go on reading from it.
  ExportFont(std::string bytes, hb_face_t* face) : bytes_(std::move(bytes)), face_(face), font_(hb_font_create(face)) {
    units_ = hb_face_get_upem(face);
    // The temporary HbBlob lives to the end of the full expression, so the length is read before
    // the reference goes. A font without this table yields an empty blob and counts as not CFF.
    is_cff_ = hb_blob_get_length(HbBlob{hb_face_reference_table(face, HB_TAG('C', 'F', 'F', ' '))}.p) > 0;
  }
  ~ExportFont() {
    // The font goes before the face it was made from, and bytes_ is freed only after this body,
    // when nothing reads from it any more.
    hb_font_destroy(font_);
    hb_face_destroy(face_);
  }

  // Encodes text as a hex string of four-digit glyph ids, the operand that Tj takes under the
  // Identity-H encoding. Unlike width, it changes the font's state by recording the glyphs, so a
  // text that is only measured does not enter the subset.
  std::string shown(std::string_view utf8) {
    std::string out = "<";
    for (std::size_t at = 0; at < utf8.size();) {
      auto [cp, len] = next_scalar(utf8.substr(at));
      at += len;
      hb_codepoint_t gid = 0;
      // A character the font lacks is written as glyph 0 and left out of used_, so it gets no
      // entry in the text map.
      if (!hb_font_get_nominal_glyph(font_, cp, &gid)) gid = 0;
      // try_emplace keeps the first character seen for a glyph. If two characters share one glyph,
      // text copied from the PDF shows the first for both.
      if (gid != 0) used_.try_emplace(gid, std::u32string(1, cp));
      out += hex4(gid);
    }
    return out + ">";
  }

  // Sums the advances in thousandths of the font size: three glyphs of 1000 units at 9 pt make 27
  // pt.
  float width(std::string_view utf8, float size_pt) const {
    long units = 0;
    for (std::size_t at = 0; at < utf8.size();) {
      auto [cp, len] = next_scalar(utf8.substr(at));
      at += len;
      hb_codepoint_t gid = 0;
      if (!hb_font_get_nominal_glyph(font_, cp, &gid)) gid = 0;
      units += width_of(gid);
    }
    return static_cast<float>(units) * size_pt / 1000.0f;
  }

  bool is_cff() const { return is_cff_; }
  const std::map<hb_codepoint_t, std::u32string>& used() const { return used_; }
  int width_of(hb_codepoint_t gid) const {
    // Scales font units to the thousandths PDF widths use; an advance of 1024 in a font of 2048
    // units per em becomes 500. The lower bound of 1 prevents a division by zero.
    return static_cast<int>(hb_font_get_glyph_h_advance(font_, gid) * 1000 / std::max(1u, units_));
  }
  std::pair<int, int> extents() const {
    hb_font_extents_t e{};
    hb_font_get_h_extents(font_, &e);
    // Signed division: the descender is below the baseline, negative.
    const int units = static_cast<int>(std::max(1u, units_));
    return {e.ascender * 1000 / units, e.descender * 1000 / units};
  }
  std::string postscript_name() const {
    char name[128] = {0};
    unsigned size = sizeof name;
    hb_ot_name_get_utf8(face_, HB_OT_NAME_ID_POSTSCRIPT_NAME, HB_LANGUAGE_INVALID, &size, name);
    std::string out;
    for (char* c = name; *c; ++c) {
      // Only letters, digits and hyphens pass, so the result can stand in a PDF name without
      // escapes. If nothing is left, "CJK" takes its place.
      if ((*c >= 'A' && *c <= 'Z') || (*c >= 'a' && *c <= 'z') || (*c >= '0' && *c <= '9') || *c == '-') out += *c;
    }
    return out.empty() ? "CJK" : out;
  }

  // The font program holding only the glyphs shown; glyph ids keep their numbers.
  std::expected<std::string, std::string> subset() const {
    hb_subset_input_t* input = hb_subset_input_create_or_fail();
    if (!input) return std::unexpected("字体子集化失败");
    hb_set_t* glyphs = hb_subset_input_glyph_set(input);
    // shown can emit glyph 0 but does not record it, so it is added here separately.
    hb_set_add(glyphs, 0);
    for (const auto& [gid, text] : used_) hb_set_add(glyphs, gid);
    // The content streams written so far contain the original glyph ids. If the subset renumbered
    // its glyphs, those pages would show the wrong characters.
    hb_subset_input_set_flags(input, HB_SUBSET_FLAGS_RETAIN_GIDS);
    hb_face_t* cut = hb_subset_or_fail(face_, input);
    hb_subset_input_destroy(input);
    if (!cut) return std::unexpected("字体子集化失败");
    // The blob holds its own reference, so the cut face can be destroyed at once; the returned
    // string is a copy made before the blob goes.
    HbBlob blob{hb_face_reference_blob(cut)};
    hb_face_destroy(cut);
    unsigned length = 0;
    const char* data = hb_blob_get_data(blob.p, &length);
    return std::string(data, length);
  }

 private:
  std::string bytes_;  // the face reads from these
  hb_face_t* face_;
  hb_font_t* font_;
  unsigned units_ = 1000;
  bool is_cff_ = false;
  // Ordered by glyph id, so the width array and the text map come out in the same ascending order.
  std::map<hb_codepoint_t, std::u32string> used_;
};

std::string pdf_number(double value) {
  char buf[40];
  std::snprintf(buf, sizeof buf, "%.5f", value);
  std::string s = buf;
  while (s.back() == '0') s.pop_back();
  if (s.back() == '.') s.pop_back();
  // A tiny negative value such as -0.000001 rounds to -0.00000 and is stripped to -0.
  if (s == "-0") s = "0";
  return s;
}

// Collects candidate paths in order of preference: the resource directory, the executable's
// directory, then the working directory. The first file that can be read and is not empty wins;
// the others are passed over without an error of their own.
std::expected<std::string, std::string> find_cjk_font() {
  std::vector<std::string> candidates;
  std::optional<std::string> resources;
  if (std::string dir = platform::program_resource_dir(); !dir.empty()) resources = std::move(dir);
  const std::string exe = platform::system_processes().self_executable();
  // For an executable directly under the root the slash is at 0, and the lower bound of 1 below
  // keeps "/" as its directory instead of an empty string.
  const auto slash = exe.find_last_of('/');
  const std::optional<std::string> exe_dir =
      slash == std::string::npos ? std::nullopt : std::optional<std::string>(exe.substr(0, std::max<std::size_t>(slash, 1)));
  if (!resources && exe_dir) resources = *exe_dir + "/resources";
  if (resources) {
    candidates.push_back(*resources + "/fonts/cjk.otf");
    candidates.push_back(*resources + "/resources/fonts/cjk.otf");
  }
  if (exe_dir) {
    candidates.push_back(*exe_dir + "/fonts/cjk.otf");
    candidates.push_back(*exe_dir + "/resources/fonts/cjk.otf");
  }
  std::error_code ec;
  const std::string cwd = std::filesystem::current_path(ec).string();
  if (!ec && !cwd.empty()) {
    // The tree the program is started from during development.
    candidates.push_back(cwd + "/build/src/main/resources/fonts/cjk.otf");
    candidates.push_back(cwd + "/resources/fonts/cjk.otf");
  }
  for (const std::string& path : candidates) {
    std::string bytes;
    // read_file yields an error value, so the negation means success.
    if (!read_file(path, bytes) && !bytes.empty()) return bytes;
  }
  return std::unexpected("未找到内嵌中文字体 cjk.otf（已尝试 " + std::to_string(candidates.size()) + " 个路径）");
}

ExportDocument::ExportDocument(std::unique_ptr<ExportFont> font, AtomicFileWriter out)
    : font_(std::move(font)), out_(std::move(out)) {
  // These numbers are taken before any page exists because each page names the page tree and the
  // font, whose bodies are written only in finish.
  catalog_ = reserve(), pages_ = reserve(), info_ = reserve();
  type0_ = reserve(), cid_font_ = reserve(), descriptor_ = reserve(), font_file_ = reserve(), to_unicode_ = reserve();
}
ExportDocument::ExportDocument(ExportDocument&&) noexcept = default;
ExportDocument::~ExportDocument() = default;

std::string ExportDocument::shown(std::string_view utf8) { return font_->shown(utf8); }
float ExportDocument::text_width(std::string_view utf8, float size_pt) const { return font_->width(utf8, size_pt); }
std::pair<int, int> ExportDocument::font_extents() const { return font_->extents(); }

// Hands out the next object number with a placeholder offset. A reserved number has to be written
// through object or stream before the cross-reference table is made, since finish lists every slot
// after the first as in use.
int ExportDocument::reserve() {
  offsets_.push_back(0);
  return static_cast<int>(offsets_.size() - 1);
}

std::error_code ExportDocument::object(int id, const std::string& body) {
  // The offset is noted before the write, because the table must point at the first byte of "N 0
  // obj".
  offsets_[static_cast<std::size_t>(id)] = written_;
  const std::string bytes = std::to_string(id) + " 0 obj\n" + body + "\nendobj\n";
  if (std::error_code ec = out_.write(bytes)) return ec;
  written_ += bytes.size();
  return {};
}

// dict must come in with its "<<" still open, since the length and the closing ">>" are added
// here. filtered means the data is already encoded and its filter named in dict; other data may be
// deflated first, so the length is computed after that step.
std::error_code ExportDocument::stream(int id, std::string dict, std::string data, bool filtered) {
  if (!filtered && maybe_deflate(data)) dict += " /Filter /FlateDecode";
  offsets_[static_cast<std::size_t>(id)] = written_;
  const std::string head = std::to_string(id) + " 0 obj\n" + dict + " /Length " + std::to_string(data.size()) +
                           " >>\nstream\n";
  static constexpr std::string_view kTail = "\nendstream\nendobj\n";
  // The pieces are written one after another, so a large image is not copied into a joined string.
  // written_ grows only by what was written without an error.
  for (std::string_view piece : {std::string_view(head), std::string_view(data), kTail}) {
    if (std::error_code ec = out_.write(piece)) return ec;
    written_ += piece.size();
  }
  return {};
}

std::string ExportDocument::page_write_failure(std::error_code ec) const {
  // The page in progress is not yet in page_ids_, hence the 1: with two pages finished, a failure
  // is reported for page 3.
  return "写入 PDF 失败（第 " + std::to_string(page_ids_.size() + 1) + " 页）：" + ec.message();
}

// Writes the image at once and returns its resource name for use in the content of the page being
// made. The image belongs to the next add_page call, which lists it among that page's resources.
std::expected<std::string, std::string> ExportDocument::add_image(ExportImage image) {
  const int id = reserve();
  std::string dict = "<< /Type /XObject /Subtype /Image /Width " + std::to_string(image.width) + " /Height " +
                     std::to_string(image.height) + " /ColorSpace " +
                     (image.components == 1 ? "/DeviceGray" : "/DeviceRGB") + " /BitsPerComponent 8";
  // The data here is a deflated run of rows, each starting with a PNG filter byte. A reader needs
  // the predictor, colour count and column count to undo those filters; a wrong width would shift
  // every row.
  if (image.encoding == ExportImage::Encoding::kPngRows)
    dict += " /Filter /FlateDecode /DecodeParms << /Predictor 15 /Colors " + std::to_string(image.components) +
            " /BitsPerComponent 8 /Columns " + std::to_string(image.width) + " >>";
  else if (image.encoding == ExportImage::Encoding::kJpeg)
    dict += " /Filter /DCTDecode";
  if (std::error_code ec =
          stream(id, std::move(dict), std::move(image.data), image.encoding != ExportImage::Encoding::kRaw))
    return std::unexpected(page_write_failure(ec));
  // The counter runs through the whole document, so names do not repeat from page to page: Im1,
  // Im2 and so on.
  std::string name = "Im" + std::to_string(++images_);
  page_images_.emplace_back(name, id);
  return name;
}

// Writes the content stream, then the page object that refers to it and to the images added since
// the last page. Pages appear in the document in the order of these calls.
Done ExportDocument::add_page(float width_pt, float height_pt, std::string content) {
  const int content_id = reserve(), id = reserve();
  if (std::error_code ec = stream(content_id, "<<", std::move(content), false))
    return std::unexpected(page_write_failure(ec));
  const std::string box = "[0 0 " + pdf_number(width_pt) + " " + pdf_number(height_pt) + "]";
  std::string xobjects;
  for (const auto& [name, image] : page_images_) xobjects += "/" + name + " " + std::to_string(image) + " 0 R ";
  if (std::error_code ec =
          object(id, "<< /Type /Page /Parent " + std::to_string(pages_) + " 0 R /MediaBox " + box + " /TrimBox " + box +
                         " /CropBox " + box + " /Resources << /Font << /" + std::string(kFontName) + " " +
                         std::to_string(type0_) + " 0 R >>" + (xobjects.empty() ? "" : " /XObject << " + xobjects + ">>") +
                         " >> /Contents " + std::to_string(content_id) + " 0 R >>"))
    return std::unexpected(page_write_failure(ec));
  // Cleared once the page object is written, so the next page does not list these images too.
  page_images_.clear();
  page_ids_.push_back(id);
  return {};
}

std::expected<ExportDocument, std::string> open_export_document(const ExportOptions& options) {
  auto bytes = find_cjk_font();
  if (!bytes) return std::unexpected(bytes.error());
  // The blob only points into bytes and makes no copy, so the string has to outlive each face made
  // from it. That is why it moves into the ExportFont below.
  HbBlob blob{hb_blob_create(bytes->data(), static_cast<unsigned>(bytes->size()), HB_MEMORY_MODE_READONLY, nullptr,
                             nullptr)};
  // In a collection, the simplified Chinese face when there is one.
  const unsigned faces = hb_face_count(blob.p);
  // The first face remains the choice when no family name ends in " SC".
  unsigned chosen = 0;
  for (unsigned i = 0; i < faces; ++i) {
    hb_face_t* face = hb_face_create(blob.p, i);
    char family[128] = {0};
    unsigned size = sizeof family;
    hb_ot_name_get_utf8(face, HB_OT_NAME_ID_FONT_FAMILY, hb_language_from_string("en", -1), &size, family);
    hb_face_destroy(face);
    if (std::string_view(family).ends_with(" SC")) {
      chosen = i;
      break;
    }
  }
  hb_face_t* face = hb_face_create(blob.p, chosen);
  // HarfBuzz returns an empty face rather than null for data it cannot parse, so a null test would
  // not help. The face needs glyphs, an outline table (CFF or glyf) and a cmap to look characters
  // up.
  const bool has_outlines = hb_face_get_glyph_count(face) > 0 && [&] {
    HbBlob cff{hb_face_reference_table(face, HB_TAG('C', 'F', 'F', ' '))};
    HbBlob glyf{hb_face_reference_table(face, HB_TAG('g', 'l', 'y', 'f'))};
    HbBlob cmap{hb_face_reference_table(face, HB_TAG('c', 'm', 'a', 'p'))};
    return (hb_blob_get_length(cff.p) > 0 || hb_blob_get_length(glyf.p) > 0) && hb_blob_get_length(cmap.p) > 0;
  }();
  if (!has_outlines) {
    // The face has no owner yet, so this path releases it itself. Once the ExportFont exists, its
    // destructor does that for the returns further down.
    hb_face_destroy(face);
    return std::unexpected("解析内嵌中文字体失败");
  }
  auto font = std::make_unique<ExportFont>(std::move(*bytes), face);
  auto out = AtomicFileWriter::create(options.out_path);
  if (!out) return std::unexpected("写入 PDF 失败：" + out.error().message());
  ExportDocument doc(std::move(font), std::move(*out));
  // The four bytes above 127 in the second line mark the file as binary for tools that would
  // otherwise treat it as text.
  static constexpr std::string_view kHeader = "%PDF-1.7\n%\xE2\xE3\xCF\xD3\n";
  if (std::error_code ec = doc.out_.write(kHeader)) return std::unexpected("写入 PDF 失败：" + ec.message());
  // The header goes straight to the writer and not through object, so its 15 bytes are counted
  // here; the first object starts at offset 15.
  doc.written_ = kHeader.size();
  doc.set_title(options.title.value_or("OCR Export"));
  return doc;
}

// Centres the label near the bottom edge, at a height of 28.34646 pt, which is 10 mm. The width is
// estimated at 4.5 pt per character: "12" on a page 210 mm wide takes 3.175 mm, so x is about
// 103.41 mm or 293.1 pt. A label wider than the page starts at 0.
std::string page_number_stamp_ops(ExportDocument& doc, std::string_view label, float page_width_mm) {
  const float n = static_cast<float>(scalar_count(label));
  float x = (page_width_mm - n * 4.5f * 0.3527778f) * 0.5f;
  if (x < 0.0f) x = 0.0f;
  // "0 Tr" selects visible filled text, so a render mode left over from an invisible layer does
  // not hide the number.
  return "BT\n/" + std::string(ExportDocument::kFontName) + " 9 Tf\n0 Tr\n" + pdf_number(x * 2.834646f) +
         " 28.34646 Td\n" + doc.shown(label) + " Tj\nET\n";
}

// Writes everything the pages could only refer to by number, then commits the file. It runs once,
// after the last page, because the glyph record and the page list must be complete by then.
Done ExportDocument::finish(std::vector<Bookmark> bookmarks) {
  auto program = font_->subset();
  if (!program) return std::unexpected(program.error());
  auto failed = [](std::error_code ec) -> Done { return std::unexpected("写入 PDF 失败：" + ec.message()); };
  // Six capitals and a plus sign before the name are the PDF convention for a font subset.
  const std::string base = "TMEXPT+" + font_->postscript_name();
  if (auto ec = object(type0_, "<< /Type /Font /Subtype /Type0 /BaseFont /" + base +
                                   " /Encoding /Identity-H /DescendantFonts [" + std::to_string(cid_font_) +
                                   " 0 R] /ToUnicode " + std::to_string(to_unicode_) + " 0 R >>"))
    return failed(ec);
  std::string widths = "[";
  // Each entry has the form "gid [width]". Glyphs not listed here fall back to the default width
  // of 1000.
  for (const auto& [gid, text] : font_->used()) widths += std::to_string(gid) + " [" + std::to_string(font_->width_of(gid)) + "] ";
  widths += "]";
  if (auto ec = object(cid_font_, std::string("<< /Type /Font /Subtype /") +
                                      (font_->is_cff() ? "CIDFontType0" : "CIDFontType2") + " /BaseFont /" + base +
                                      " /CIDSystemInfo << /Registry (Adobe) /Ordering (Identity) /Supplement 0 >> "
                                      "/FontDescriptor " +
                                      std::to_string(descriptor_) + " 0 R /DW 1000 /W " + widths +
                                      (font_->is_cff() ? "" : " /CIDToGIDMap /Identity") + " >>"))
    return failed(ec);
  const auto [ascent, descent] = font_->extents();
  if (auto ec = object(descriptor_, "<< /Type /FontDescriptor /FontName /" + base + " /Flags 4 /FontBBox [-1000 " +
                                        std::to_string(descent) + " 2000 " + std::to_string(ascent) +
                                        "] /ItalicAngle 0 /Ascent " + std::to_string(ascent) + " /Descent " +
                                        std::to_string(descent) + " /CapHeight " + std::to_string(ascent) +
                                        " /StemV 80 /FontFile3 " + std::to_string(font_file_) + " 0 R >>"))
    return failed(ec);
  if (auto ec = stream(font_file_, "<< /Subtype /OpenType", std::move(*program), false)) return failed(ec);
  // Maps each two-byte glyph code back to its Unicode text. Without it the pages would look the
  // same, but searching and copying would have no characters to work with.
  std::string cmap =
      "/CIDInit /ProcSet findresource begin\n12 dict begin\nbegincmap\n/CIDSystemInfo << /Registry (Adobe) /Ordering "
      "(UCS) /Supplement 0 >> def\n/CMapName /Adobe-Identity-UCS def\n/CMapType 2 def\n1 begincodespacerange\n<0000> "
      "<FFFF>\nendcodespacerange\n";
  std::vector<std::pair<hb_codepoint_t, std::u32string>> mapped(font_->used().begin(), font_->used().end());
  // A bfchar block may hold at most 100 entries, so 250 glyphs give blocks of 100, 100 and 50.
  for (std::size_t at = 0; at < mapped.size(); at += 100) {
    const std::size_t n = std::min<std::size_t>(100, mapped.size() - at);
    cmap += std::to_string(n) + " beginbfchar\n";
    for (std::size_t i = at; i < at + n; ++i) cmap += "<" + hex4(mapped[i].first) + "> <" + utf16_hex(mapped[i].second) + ">\n";
    cmap += "endbfchar\n";
  }
  cmap += "endcmap\nCMapName currentdict /CMap defineresource pop\nend\nend\n";
  if (auto ec = stream(to_unicode_, "<<", std::move(cmap), false)) return failed(ec);

  std::string kids;
  for (int id : page_ids_) kids += std::to_string(id) + " 0 R ";
  if (auto ec = object(pages_, "<< /Type /Pages /Kids [" + kids + "] /Count " + std::to_string(page_ids_.size()) + " >>"))
    return failed(ec);

  std::string outline_ref;
  // A bookmark past the last written page has no object to point at, and page_ids_ is indexed with
  // b.page further down.
  std::erase_if(bookmarks, [&](const Bookmark& b) { return b.page >= page_ids_.size(); });
  if (!bookmarks.empty()) {
    // Ordered by page and then by title, so entries on the same page come in title order and not
    // in the order passed in.
    std::stable_sort(bookmarks.begin(), bookmarks.end(),
                     [](const Bookmark& a, const Bookmark& b) { return std::tie(a.page, a.title) < std::tie(b.page, b.title); });
    const int root = reserve();
    std::vector<int> items;
    // All item numbers are reserved before the first item is written, because each one names its
    // successor, which is not in the file yet.
    for (std::size_t i = 0; i < bookmarks.size(); ++i) items.push_back(reserve());
    for (std::size_t i = 0; i < bookmarks.size(); ++i) {
      std::string body = "<< /Title " + pdf_text_string(bookmarks[i].title) + " /Parent " + std::to_string(root) +
                         " 0 R /Dest [" + std::to_string(page_ids_[bookmarks[i].page]) + " 0 R /Fit]";
      if (i > 0) body += " /Prev " + std::to_string(items[i - 1]) + " 0 R";
      if (i + 1 < items.size()) body += " /Next " + std::to_string(items[i + 1]) + " 0 R";
      if (auto ec = object(items[i], body + " >>")) return failed(ec);
    }
    if (auto ec = object(root, "<< /Type /Outlines /First " + std::to_string(items.front()) + " 0 R /Last " +
                                   std::to_string(items.back()) + " 0 R /Count " + std::to_string(items.size()) + " >>"))
      return failed(ec);
    outline_ref = " /Outlines " + std::to_string(root) + " 0 R";
  }
  if (auto ec = object(catalog_, "<< /Type /Catalog /Pages " + std::to_string(pages_) + " 0 R" + outline_ref + " >>"))
    return failed(ec);
  // A fixed date in place of the clock keeps the time of the export out of the file.
  const std::string epoch = "(D:19700101000000+00'00')";
  if (auto ec = object(info_, "<< /Title " + pdf_text_string(title_) + " /Author " + pdf_text_string(author_) +
                                  " /Subject () /Keywords () /Creator () /Producer () /CreationDate " + epoch +
                                  " /ModDate " + epoch + " >>"))
    return failed(ec);

  std::string tail = "xref\n0 " + std::to_string(offsets_.size()) + "\n0000000000 65535 f \n";
  for (std::size_t i = 1; i < offsets_.size(); ++i) {
    char line[24];
    // A cross-reference entry must be exactly 20 bytes, as readers find entry i by multiplication:
    // ten digits, a space, five digits, a space, "n", a space and a line feed. The space before
    // the line feed is part of that count.
    std::snprintf(line, sizeof line, "%010llu 00000 n \n", static_cast<unsigned long long>(offsets_[i]));
    tail += line;
  }
  // written_ has not moved since the last object and so still gives the offset of the word "xref",
  // which startxref must name.
  tail += "trailer\n<< /Size " + std::to_string(offsets_.size()) + " /Root " + std::to_string(catalog_) +
          " 0 R /Info " + std::to_string(info_) + " 0 R >>\nstartxref\n" + std::to_string(written_) + "\n%%EOF\n";
  if (auto ec = out_.write(tail)) return failed(ec);
  // Durable first, then the target's name: a full disk or a crash leaves no part behind.
  if (auto ec = out_.commit()) return failed(ec);
  return {};
}

// Last step for an export: checks for cancellation before the shared objects are written, fills in
// the title and author, and translates the source outline to the exported pages.
Done finish_export_document(ExportDocument& doc, const ExportContext& ctx) {
  if (auto c = check_export_cancelled(ctx.cancel); !c) return c;
  if (ctx.options.title) doc.set_title(*ctx.options.title);
  if (ctx.options.author) doc.set_author(*ctx.options.author);
  std::vector<ExportDocument::Bookmark> bookmarks;
  if (ctx.options.bookmarks) {
    std::vector<PdfBookmark> outline;
    // If the source cannot be opened, the outline stays empty and the export goes on without
    // bookmarks.
    if (auto source = pdf_open_document(ctx.source_path)) outline = pdf_document_bookmarks(**source);
    std::map<std::uint32_t, std::uint32_t> position;
    // Maps a source page index to its place in the export: for source pages 4 and 7, 4 maps to 0
    // and 7 to 1. A page exported twice keeps its first place, and outline entries for pages left
    // out of the export are dropped below.
    for (std::size_t i = 0; i < ctx.pages.size(); ++i) position.try_emplace(ctx.pages[i], static_cast<std::uint32_t>(i));
    for (const PdfBookmark& entry : outline) {
      if (auto it = position.find(entry.page_index); it != position.end()) bookmarks.push_back({entry.title, it->second});
    }
  }
  return doc.finish(std::move(bookmarks));
}

}  // namespace tessmark::pdf_projects
