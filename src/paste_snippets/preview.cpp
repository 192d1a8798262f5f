// What a path reference holds, for the front end's preview: text (at most 256 KiB, strictly
// decoded), an image marker with a version that follows the file, or only its kind.
#include "paste_snippets/paste_snippets_internal.h"
#include "storage/record_rows.h"
#include "storage/storage.h"
#include "support/json.h"
#include "support/text.h"

namespace tessmark::paste_snippets {

namespace {

constexpr std::size_t kPreviewTextMaxBytes = 262'144;

enum class ExtensionClass { kImage, kText, kOther };

// Judges by name alone. Names without a usable extension, such as "README", ".gitignore" or
// "notes.", count as text, and the strict decoder later decides whether they really are.
ExtensionClass preview_extension_class(const std::string& filename) {
  std::string_view name(filename);
  if (const auto slash = name.rfind('/'); slash != std::string_view::npos) name.remove_prefix(slash + 1);
  const auto dot = name.rfind('.');
  if (name.empty() || name == ".." || dot == std::string_view::npos || dot == 0 || dot + 1 == name.size())
    return ExtensionClass::kText;
  // Only the last extension counts, in any letter case: "Photo.JPG" is an image, "data.json.gz" is
  // neither image nor text.
  const std::string ext = ascii_lower(name.substr(dot + 1));
  for (std::string_view e : {"png", "jpg", "jpeg", "gif", "bmp", "svg", "ico", "tif", "tiff", "webp", "heic", "avif"})
    if (ext == e) return ExtensionClass::kImage;
  for (std::string_view e : {"c",    "h",    "md",   "js",   "ts",    "py",   "rs",   "sh",   "kt",   "txt", "log",
                             "csv",  "tsv",  "xml",  "yml",  "ini",   "cfg",  "htm",  "css",  "jsx",  "tsx", "ps1",
                             "bat",  "sql",  "cpp",  "json", "yaml",  "toml", "conf", "html", "java", "jsonl",
                             "markdown"})
    if (ext == e) return ExtensionClass::kText;
  return ExtensionClass::kOther;
}

// Tab, line feed, form feed and carriage return. Other control characters make the decoder reject
// the content as not being text.
bool allowed_control(std::uint32_t cp) { return cp == 0x09 || cp == 0x0A || cp == 0x0C || cp == 0x0D; }

// Decodes one UTF-8 sequence at `i`; none when it is not a valid (shortest-form) scalar value.
std::optional<std::uint32_t> utf8_at(std::string_view s, std::size_t& i) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  // The lead byte gives the length; 0 marks a stray continuation byte or a lead byte that UTF-8
  // does not have. `i` moves only on success, so after a failure the caller still knows where the
  // sequence began.
  int len = b0 < 0x80 ? 1 : (b0 >> 5) == 0x6 ? 2 : (b0 >> 4) == 0xE ? 3 : (b0 >> 3) == 0x1E ? 4 : 0;
  if (len == 0 || i + len > s.size()) return std::nullopt;
  std::uint32_t cp = len == 1 ? b0 : len == 2 ? (b0 & 0x1F) : len == 3 ? (b0 & 0x0F) : (b0 & 0x07);
  for (int k = 1; k < len; ++k) {
    const auto b = static_cast<unsigned char>(s[i + k]);
    if ((b >> 6) != 0x2) return std::nullopt;
    cp = (cp << 6) | (b & 0x3F);
  }
  // The smallest code point that needs each length, indexed by `len`. Bytes C0 AF decode to 0x2F
  // with length 2, which is below 0x80, so this longer spelling of '/' is refused.
  static constexpr std::uint32_t kMin[5] = {0, 0, 0x80, 0x800, 0x10000};
  if (cp < kMin[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return std::nullopt;
  i += static_cast<std::size_t>(len);
  return cp;
}

// Length of a valid prefix of an incomplete UTF-8 sequence at the very end, or 0.
bool incomplete_tail(std::string_view s, std::size_t i) {
  // True only if the lead byte asks for more bytes than remain and all the remaining ones are
  // continuation bytes. E2 82 at the end passes, being the start of E2 82 AC; E2 41 does not.
  const auto b0 = static_cast<unsigned char>(s[i]);
  const int len = (b0 >> 5) == 0x6 ? 2 : (b0 >> 4) == 0xE ? 3 : (b0 >> 3) == 0x1E ? 4 : 0;
  if (len == 0 || i + static_cast<std::size_t>(len) <= s.size()) return false;
  for (std::size_t k = i + 1; k < s.size(); ++k)
    if ((static_cast<unsigned char>(s[k]) >> 6) != 0x2) return false;
  return true;
}

}  // namespace

// A byte order mark selects UTF-16, anything else is read as UTF-8; the result is UTF-8 without
// the mark. One invalid sequence or forbidden control character rejects the whole content, while
// empty input gives an empty string. `truncated` forgives only damage that the cut itself can
// cause at the end.
std::optional<std::string> preview_text_decode(std::string_view b, bool truncated) {
  std::string out;
  const bool le = b.size() >= 2 && static_cast<unsigned char>(b[0]) == 0xFF && static_cast<unsigned char>(b[1]) == 0xFE;
  const bool be = b.size() >= 2 && static_cast<unsigned char>(b[0]) == 0xFE && static_cast<unsigned char>(b[1]) == 0xFF;
  if (le || be) {
    // An odd count means half a unit at the end, acceptable only where the input was cut. The loop
    // below then ignores the single byte.
    if (b.size() % 2 == 1 && !truncated) return std::nullopt;
    std::vector<std::uint16_t> units;
    for (std::size_t i = 2; i + 1 < b.size(); i += 2) {
      const auto x = static_cast<unsigned char>(b[i]), y = static_cast<unsigned char>(b[i + 1]);
      units.push_back(static_cast<std::uint16_t>(le ? (y << 8 | x) : (x << 8 | y)));
    }
    // The cut may fall between the halves of a surrogate pair, so a high half at the end is
    // dropped. In uncut input it is rejected below.
    if (truncated && !units.empty() && units.back() >= 0xD800 && units.back() <= 0xDBFF) units.pop_back();
    for (std::size_t i = 0; i < units.size(); ++i) {
      std::uint32_t cp = units[i];
      if (cp >= 0xD800 && cp <= 0xDBFF) {
        if (i + 1 >= units.size() || units[i + 1] < 0xDC00 || units[i + 1] > 0xDFFF) return std::nullopt;
        // Joins the pair and steps over its second unit: D83D DE00 gives 0x10000 + (0x3D << 10) +
        // 0x200 = 0x1F600.
        cp = 0x10000 + ((cp - 0xD800) << 10) + (units[++i] - 0xDC00);
      } else if (cp >= 0xDC00 && cp <= 0xDFFF) {
        return std::nullopt;
      }
      // NUL, DEL and the range 0x80 to 0x9F are refused along with the other control characters.
      // The UTF-8 branch applies the same rule.
      if ((cp < 0x20 && !allowed_control(cp)) || (cp >= 0x7F && cp <= 0x9F)) return std::nullopt;
      append_utf8(out, cp);
    }
    return out;
  }
  if (b.size() >= 3 && b.substr(0, 3) == "\xEF\xBB\xBF") b.remove_prefix(3);
  for (std::size_t i = 0; i < b.size();) {
    const std::size_t start = i;
    auto cp = utf8_at(b, i);
    if (!cp) {
      // A character split by the size limit ends the text just before it; the same bytes in uncut
      // input are an error.
      if (truncated && incomplete_tail(b, start)) break;
      return std::nullopt;
    }
    if ((*cp < 0x20 && !allowed_control(*cp)) || (*cp >= 0x7F && *cp <= 0x9F)) return std::nullopt;
    out.append(b.substr(start, i - start));
  }
  return out;
}

// Picks the file to show, the original or else the backup, and fills one answer whose `kind`
// starts as "missing" and is raised to "file", then "image" or "text". Each early return of `out`
// gives what is known up to that point, so the front end gets the same basic keys in every case.
BodyResult read_path_reference_preview_body(StorageState& state, const std::string& id) {
  auto row = storage::storage_get_path_reference(state, id);
  if (!row) return fail_text(row.error());
  if (!*row) return fail_text(StorageError::not_found("文件引用", id));
  const std::string info_op = "读取文件引用信息";
  // A reference received from another device names a path of that device: only its local
  // backup copy is shown, the named path is never read.
  const bool foreign = storage::record_json_lan_received(storage::RecordKind::kPathRef, (*row)->id, (*row)->unknown_json);
  // `examined` and `facts` are set together, so `facts` can be read once `examined` is known to be
  // set.
  std::optional<std::string> examined;
  std::optional<platform::FileFacts> facts;
  bool from_backup = false;
  if (!foreign) {
    auto f = platform::path_facts((*row)->original_path, true);
    if (f) {
      examined = (*row)->original_path;
      facts = *f;
    } else if (f.error() != std::errc::no_such_file_or_directory) {
      return fail_text(StorageError::io(info_op, (*row)->original_path, f.error()));
    }
  }
  // Only a foreign or nonexistent original leads here; other errors were already reported. If the
  // backup is absent too, the answer stays "missing".
  if (!examined) {
    auto backup = storage::path_reference_backup_file(state, **row);
    if (!backup) return fail_text(backup.error());
    if (*backup) {
      auto f = platform::path_facts(**backup, true);
      if (f) {
        examined = **backup;
        facts = *f;
        from_backup = true;
      } else if (f.error() != std::errc::no_such_file_or_directory) {
        return fail_text(StorageError::io(info_op, **backup, f.error()));
      }
    }
  }
  // Every refusal reads as false, storage errors included. The check requires the original to be
  // gone, so an original that is being shown cannot be relocated.
  const bool can_relocate = relocation_source_check(state, **row).has_value();
  Json out{{"kind", "missing"}, {"path", nullptr},           {"text", nullptr},
           {"size", nullptr},   {"fromBackup", from_backup}, {"truncated", false},
           {"canRelocate", can_relocate}};
  if (!examined) return out;
  // The lossy form is only for the answer; the file is opened by its exact bytes in `examined`.
  const std::string path_text = utf8_lossy(*examined);
  out["path"] = path_text;
  out["size"] = facts->size;
  out["kind"] = "file";
  if (!facts->is_regular()) return out;
  // The recorded file name decides, even when it is the backup copy that is shown.
  switch (preview_extension_class((*row)->filename)) {
    case ExtensionClass::kOther: return out;
    case ExtensionClass::kImage:
      out["kind"] = "image";
      // Path, size and time joined, like "/a/b.png:10:1700000000:5", so the string changes when
      // the file's size or time does. With a time before 1970 the key is left out.
      if (facts->modified_sec >= 0)
        out["imageVersion"] = path_text + ":" + std::to_string(facts->size) + ":" + std::to_string(facts->modified_sec) +
                              ":" + std::to_string(facts->modified_nsec);
      return out;
    case ExtensionClass::kText: break;
  }
  auto text_error = [&](std::error_code ec) { return fail_text(StorageError::io("读取文件引用文本", *examined, ec)); };
  auto fd = platform::open_for_reading(*examined, false);
  if (!fd) return text_error(fd.error());
  // The path may have been swapped for something else since its metadata was read.
  auto now = platform::open_file_facts(fd->get());
  if (!now) return text_error(now.error());
  // The answer then stays "file", with the size read earlier.
  if (!now->is_regular()) return out;
  std::string bytes;
  std::vector<char> buf(65536);
  // Reads up to one byte past the limit to learn whether there is more. A file of exactly 262144
  // bytes asks for 1 more, gets 0 and is not marked truncated; a longer one reaches 262145 and is
  // cut back.
  while (bytes.size() <= kPreviewTextMaxBytes) {
    const std::size_t want = std::min(buf.size(), kPreviewTextMaxBytes + 1 - bytes.size());
    auto n = platform::read_some(fd->get(), std::span<char>(buf.data(), want));
    if (!n) return text_error(n.error());
    if (*n == 0) break;
    bytes.append(buf.data(), *n);
  }
  const bool truncated = bytes.size() > kPreviewTextMaxBytes;
  if (truncated) bytes.resize(kPreviewTextMaxBytes);
  auto text = preview_text_decode(bytes, truncated);
  // Content that does not decode is no error: the kind stays "file" and the text null.
  if (!text) return out;
  out["kind"] = "text";
  out["text"] = std::move(*text);
  out["truncated"] = truncated;
  return out;
}

}  // namespace tessmark::paste_snippets
