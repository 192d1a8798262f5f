// One collected item into records: its fingerprint, the duplicate lookup, the checks, the
// image file in assets/ocr/YYYY/MM, and the save of its kind (paste text item, OCR record of
// an image, path references of files).
#include <cctype>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <span>

#include "clipboard_collection/collection_internal.h"
#include "image_codec/image_codec.h"
#include "records/record_writers.h"
#include "settings/settings_store.h"
#include "support/atomic_file.h"
#include "support/hash.h"
#include "support/text.h"

namespace tessmark::clipboard_collection {

namespace {

using storage::StorageError;

// "/a/./b/../c" as "/a/c"; none for a relative path or a ".." above the root.
std::optional<std::vector<std::string>> normalize_absolute(std::string_view path) {
  if (path.empty() || path.front() != '/') return std::nullopt;
  std::vector<std::string> parts;
  std::size_t start = 1;
  while (start <= path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    std::string_view part = path.substr(start, end - start);
    start = end + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (parts.empty()) return std::nullopt;
      parts.pop_back();
      continue;
    }
    parts.emplace_back(part);
  }
  return parts;
}

// A file URL's local path; none with a query, a fragment, another host or a bad escape.
std::optional<std::string> file_url_path(std::string_view url) {
  std::string_view rest = url.substr(5);  // after "file:"
  if (rest.find_first_of("?#") != std::string_view::npos) return std::nullopt;
  if (rest.starts_with("//")) {
    rest.remove_prefix(2);
    const std::size_t slash = rest.find('/');
    if (slash == std::string_view::npos) return std::nullopt;
    const std::string host = ascii_lower(rest.substr(0, slash));
    if (!host.empty() && host != "localhost") return std::nullopt;
    rest.remove_prefix(slash);
  }
  if (!rest.starts_with("/")) return std::nullopt;
  return percent_decode(rest);
}

bool is_own_asset_path_line(const std::vector<std::string>& root, std::string_view line) {
  if (line.size() > 1 && (line.front() == '\'' || line.front() == '"') && line.back() == line.front())
    line = line.substr(1, line.size() - 2);
  std::string path;
  if (ascii_lower(line.substr(0, std::min<std::size_t>(5, line.size()))) == "file:") {
    auto local = file_url_path(line);
    if (!local) return false;
    path = std::move(*local);
  } else {
    path = std::string(line);
  }
  auto parts = normalize_absolute(path);
  if (!parts || parts->size() <= root.size()) return false;
  if (!std::equal(root.begin(), root.end(), parts->begin())) return false;
  const std::string& name = parts->back();
  const std::size_t dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0 || dot + 1 == name.size()) return false;
  const std::string extension = utf8_lossy(name.substr(dot + 1));
  for (std::size_t i = 0; i < extension.size();) {
    // Decode one code point to test it for white space.
    const unsigned char c = static_cast<unsigned char>(extension[i]);
    char32_t cp = c;
    std::size_t len = 1;
    if (c >= 0xF0) { cp = c & 0x07; len = 4; }
    else if (c >= 0xE0) { cp = c & 0x0F; len = 3; }
    else if (c >= 0xC0) { cp = c & 0x1F; len = 2; }
    for (std::size_t k = 1; k < len && i + k < extension.size(); ++k) cp = (cp << 6) | (extension[i + k] & 0x3F);
    if (is_unicode_white_space(cp)) return false;
    i += len;
  }
  return true;
}

std::string local_month_dir(const std::string& data_dir) {
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  localtime_r(&t, &tm);
  char year[8], month[4];
  std::strftime(year, sizeof year, "%Y", &tm);
  std::strftime(month, sizeof month, "%m", &tm);
  return (std::filesystem::path(data_dir) / "assets" / "ocr" / year / month).string();
}

// Temporary file in `dir`, then a rename that never replaces an existing file.
StorageResult<void> write_new_image_file(const std::string& dir, const std::string& target, std::string_view bytes) {
  auto writer = AtomicFileWriter::create(target);
  if (!writer) return storage::storage_fail(StorageError::io("创建自动收集图片临时文件", dir, writer.error()));
  if (auto ec = writer->write(bytes)) return storage::storage_fail(StorageError::io("写入自动收集图片", target, ec));
  if (auto ec = writer->sync()) return storage::storage_fail(StorageError::io("写入自动收集图片", target, ec));
  if (auto ec = writer->publish_new(target)) return storage::storage_fail(StorageError::io("保存自动收集图片", target, ec));
  return {};
}

StorageResult<CollectedItemOutcome> save_text(storage::StorageState& store, settings::SettingsStore& settings,
                                              const std::string& text, const std::optional<SourceAppInfo>& source) {
  CollectedItemOutcome out;
  out.fingerprint = sha256_labeled_hex("text", text);
  auto found = find_paste_text_by_content(store, text);
  if (!found) return std::unexpected(found.error());
  if (*found) {
    out.outcome = **found;
    return out;
  }
  if (text.empty()) return storage::storage_fail(StorageError::invalid_data("剪贴板文字为空"));
  auto saved = save_paste_text_item(store, settings, text, clipboard_collection_metadata(), source);
  if (!saved) return std::unexpected(saved.error());
  out.outcome = collected_records_of(SavedItemKind::kText, saved->id, saved->path);
  out.outcome.tags_unchanged = saved->tags_unchanged;
  out.saved_count = 1;
  return out;
}

StorageResult<CollectedItemOutcome> save_image(storage::StorageState& store, settings::SettingsStore& settings,
                                               const std::string& png, const std::optional<SourceAppInfo>& source) {
  CollectedItemOutcome out;
  out.fingerprint = clipboard_image_fingerprint(settings, png);
  auto found = find_duplicate_image_record(store, settings, png);
  if (!found) return std::unexpected(found.error());
  if (*found) {
    out.outcome = **found;
    return out;
  }
  if (png.empty() || png.size() > kMaxCollectedImageBytes)
    return storage::storage_fail(StorageError::invalid_data("剪贴板图片为空或超过 64 MiB 限制"));
  {
    const std::span<const std::uint8_t> raw(reinterpret_cast<const std::uint8_t*>(png.data()), png.size());
    const bool is_png = png.size() >= 8 && std::memcmp(png.data(), "\x89PNG\r\n\x1a\n", 8) == 0;
    const auto size = image_codec::image_header_size(raw);
    std::string error;
    if (!is_png) error = "not a PNG image";
    // Past the side limit the pixels are never decoded.
    else if (size && (size->width > 32768 || size->height > 32768)) error = "image dimensions exceed 32768";
    else if (!image_codec::decode_image(raw)) error = "the decoder could not read the image";
    if (!error.empty()) return storage::storage_fail(StorageError::invalid_data("剪贴板 PNG 图片无效：" + error));
  }
  const std::string id = clipboard_unique_id("image");
  auto write_scope = storage::storage_begin_write(store);
  const auto data_dir = store.data_dir();
  if (!data_dir || !is_valid_utf8(*data_dir))
    return storage::storage_fail(StorageError::invalid_data("当前存储没有磁盘数据目录，无法解析 managed asset"));
  auto dir = ensure_collection_asset_dir(*data_dir, local_month_dir(*data_dir));
  if (!dir) return std::unexpected(dir.error());
  const std::string path = *dir + "/clipboard_collection_" + id + ".png";
  if (auto written = write_new_image_file(*dir, path, png); !written) return std::unexpected(written.error());
  auto saved = clipboard_collection_save_image(store, settings, path, png, id, clipboard_collection_metadata(), source);
  if (!saved) return std::unexpected(saved.error());
  out.outcome = *saved;
  out.saved_count = 1;
  return out;
}

}  // namespace

std::string sha256_labeled_hex(std::string_view label, std::string_view data) {
  Sha256 hash;
  hash.update(label);
  hash.update(std::string_view("\0", 1));
  hash.update(data);
  const auto digest = hash.finish();
  return to_hex(digest);
}

std::string clipboard_image_fingerprint(settings::SettingsStore& settings, std::string_view png) {
  auto loaded = settings.load();
  if (loaded && loaded->image_dedup_mode == "pixels") {
    if (auto pixels = image_pixel_hash(png)) return *pixels;
  }
  return sha256_labeled_hex("image", png);
}

std::string clipboard_files_fingerprint(const std::vector<std::string>& paths) {
  std::string json = "[";
  for (std::size_t i = 0; i < paths.size(); ++i) {
    if (!is_valid_utf8(paths[i])) return sha256_labeled_hex("files", "");
    if (i) json += ',';
    json += '"';
    for (unsigned char c : paths[i]) {
      static constexpr char kHex[] = "0123456789abcdef";
      switch (c) {
        case '"': json += "\\\""; break;
        case '\\': json += "\\\\"; break;
        case '\b': json += "\\b"; break;
        case '\t': json += "\\t"; break;
        case '\n': json += "\\n"; break;
        case '\f': json += "\\f"; break;
        case '\r': json += "\\r"; break;
        default:
          if (c < 0x20) {
            json += "\\u00";
            json += kHex[c >> 4];
            json += kHex[c & 15];
          } else {
            json += static_cast<char>(c);
          }
      }
    }
    json += '"';
  }
  json += ']';
  return sha256_labeled_hex("files", json);
}

bool text_is_own_asset_paths(const std::string& data_dir, std::string_view text) {
  auto root = normalize_absolute((std::filesystem::path(data_dir) / "assets").string());
  if (!root) return false;
  bool any = false;
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    const std::string line = trim_unicode_white_space(text.substr(start, end - start));
    start = end + 1;
    if (line.empty()) continue;
    if (!is_own_asset_path_line(*root, line)) return false;
    any = true;
  }
  return any;
}

bool text_holds_invitation_link(std::string_view text) {
  // Case-insensitive: URL schemes are, and a link pasted back by hand may be capitalised.
  const std::string lower = ascii_lower(text);
  for (std::size_t at = lower.find(kInvitationLinkScheme); at != std::string::npos;
       at = lower.find(kInvitationLinkScheme, at + 1)) {
    const std::size_t after = at + kInvitationLinkScheme.size();
    if (after < lower.size() && !std::isspace(static_cast<unsigned char>(lower[after]))) return true;
  }
  return false;
}

StorageResult<std::optional<CollectedItemOutcome>> clipboard_collection_save_item(
    storage::StorageState& store, settings::SettingsStore& settings, const ClipboardCollectedContent& content,
    const std::optional<SourceAppInfo>& source) {
  if (auto* text = std::get_if<ReadText>(&content)) {
    if (auto dir = store.data_dir(); dir && is_valid_utf8(*dir) && text_is_own_asset_paths(*dir, text->text))
      return std::optional<CollectedItemOutcome>();
    // A group's secret never reaches the history (nor, through it, other devices).
    if (text_holds_invitation_link(text->text)) return std::optional<CollectedItemOutcome>();
    auto saved = save_text(store, settings, text->text, source);
    if (!saved) return std::unexpected(saved.error());
    return std::optional<CollectedItemOutcome>(std::move(*saved));
  }
  if (auto* image = std::get_if<ReadImage>(&content)) {
    auto saved = save_image(store, settings, image->png, source);
    if (!saved) return std::unexpected(saved.error());
    return std::optional<CollectedItemOutcome>(std::move(*saved));
  }
  if (auto* files = std::get_if<ReadFiles>(&content)) {
    auto saved = clipboard_collection_save_files(store, settings, files->paths, true, source);
    if (!saved) return std::unexpected(saved.error());
    CollectedItemOutcome out;
    out.fingerprint = clipboard_files_fingerprint(files->paths);
    out.saved_count = saved->created_count;
    out.outcome = std::move(*saved);
    return std::optional<CollectedItemOutcome>(std::move(out));
  }
  return storage::storage_fail(StorageError::invalid_data("剪贴板内容不可收集"));
}

}  // namespace tessmark::clipboard_collection
