// Files of collected items: the checked asset description of a file, clean-up after a
// failed save, bounded image decoding with the pixel hash, collection ids and directories.
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstring>
#include <cstdlib>
#include <filesystem>
#include <span>

#include <opencv2/imgproc.hpp>

#include "image_codec/image_codec.h"
#include "platform/file_facts.h"
#include "platform/folder_entries.h"
#include "records/record_writers.h"
#include "records/records.h"
#include "storage/assets.h"
#include "storage/storage.h"
#include "storage/storage_sql.h"
#include "support/atomic_file.h"
#include "support/clock.h"
#include "support/hash.h"
#include "support/json.h"
#include "support/result.h"
#include "support/text.h"

namespace tessmark::records {

using storage::StorageError;

namespace {

constexpr std::uint32_t kMaxSide = 16384;
// At 4 bytes a pixel this allows 33,554,432 pixels. 16384 x 2048 just fits, while 16384 x 16384
// would need 1,073,741,824 bytes and is refused although both sides pass.
constexpr std::uint64_t kMaxRgbaBytes = 134'217'728;

// Views the same memory without copying, so the text must outlive the span.
std::span<const std::uint8_t> as_bytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

}  // namespace

// Describes a file for registration without writing to the database. The result holds exactly one
// file, with either a managed path (inside the data directory) or an external one, never both.
StorageResult<storage::AssetRegistration> read_asset_file_checked(storage::StorageState& state,
                                                                  const std::string& path, std::string_view kind) {
  const std::string trimmed_kind(trim_unicode_white_space(kind));
  if (trimmed_kind.empty()) return storage::storage_fail(StorageError::invalid_data("资源 kind 不能为空"));
  // Links are resolved first, so the inside or outside decision below rests on where the file
  // really lies.
  auto real = platform::canonical_path(path);
  if (!real) return storage::storage_fail(StorageError::io("解析资源文件路径", path, real.error()));
  auto info = storage::asset_file_open_verified(*real);
  if (!info) return std::unexpected(info.error());
  if (!S_ISREG(info->mode)) return storage::storage_fail(StorageError::invalid_data("资源路径不是文件：" + *real));
  auto data_dir = state.data_dir();
  if (!data_dir)
    return storage::storage_fail(StorageError::invalid_data("当前存储没有磁盘数据目录，无法解析 managed asset"));
  // The data directory is resolved as well; comparing a real path with one that still contains
  // links could put a managed file outside.
  auto real_dir = platform::canonical_path(*data_dir);
  if (!real_dir) return storage::storage_fail(StorageError::io("解析数据目录", *data_dir, real_dir.error()));

  storage::AssetFileRegistration file;
  file.role = "primary";
  file.byte_size = static_cast<std::int64_t>(info->size);
  file.modified_at_ms = info->modified_at_ms;
  file.sha256 = info->sha256;
  // With data directory /data, /data/images/a.png leaves images/a.png as its managed path, and
  // /home/b.png is stored as external.
  if (auto rest = storage::path_strip_prefix(*real_dir, *real)) {
    auto managed = storage::normalize_managed_path(*rest);
    if (!managed) return std::unexpected(managed.error());
    file.managed_path = *managed;
  } else {
    file.external_path = utf8_lossy(*real);
  }
  storage::AssetRegistration reg;
  reg.kind = trimmed_kind;
  reg.status = "available";
  reg.media_type = storage::image_mime_for_extension(*real);
  reg.byte_size = file.byte_size;
  reg.content_sha256 = info->sha256;
  reg.created_at_ms = unix_now_ms();
  reg.files.push_back(std::move(file));
  return reg;
}

// Gives back the error that caused the clean-up, and a file already gone counts as removed. If the
// removal fails, both messages are joined in an integrity error, which replaces the first error's
// kind.
StorageError remove_file_if_exists(const std::string& path, StorageError error) {
  const std::error_code removed = platform::remove_file(path);
  if (!removed || removed == std::errc::no_such_file_or_directory) return error;
  const std::string cause = removed.message();
  return StorageError::integrity(error.display() + "；同时清理新建文件失败（" + path + "）：" + cause);
}

// Turns image bytes into tightly packed 8-bit RGBA. The cheap tests on length, format and header
// size come before the decoder, and the size is tested again on the decoded pixels.
std::expected<RgbaImage, ClipboardImageError> decode_clipboard_image_limited(std::string_view bytes,
                                                                             std::size_t max_input_bytes) {
  using Kind = ClipboardImageError::Kind;
  auto fail = [](Kind kind, std::string text) { return std::unexpected(ClipboardImageError{kind, std::move(text)}); };
  if (bytes.size() > max_input_bytes) return fail(Kind::kTooLarge, "too_large");
  if (bytes.empty()) return fail(Kind::kUndecodable, "Clipboard image is empty");
  const auto header = image_codec::probe_image_header(as_bytes(bytes));
  if (header.format != "PNG" && header.format != "JPEG" && header.format != "TIFF" && header.format != "BMP")
    return fail(Kind::kUnsupported, "Unsupported clipboard image format");
  auto within = [&](std::uint64_t w, std::uint64_t h) -> std::expected<void, ClipboardImageError> {
    if (w == 0 || h == 0) return fail(Kind::kUndecodable, "Clipboard image has empty dimensions");
    // The sides are tested before the product, so w * h * 4 stays at or below 2^30 and cannot
    // overflow.
    if (w > kMaxSide || h > kMaxSide || w * h * 4 > kMaxRgbaBytes) return fail(Kind::kTooLarge, "too_large");
    return {};
  };
  // Refuses an oversized image before its pixels are decoded. A header that gives no size passes
  // here and is caught by the check after decoding.
  if (header.width && header.height)
    if (auto ok = within(*header.width, *header.height); !ok) return std::unexpected(ok.error());
  auto decoded = image_codec::decode_image(as_bytes(bytes));
  if (!decoded) {
    if (decoded.error().kind == image_codec::CodecErrorKind::kTooLarge) return fail(Kind::kTooLarge, "too_large");
    return fail(Kind::kUndecodable, "Failed to decode clipboard image: " + decoded.error().text);
  }
  cv::Mat m = decoded->pixels;
  if (auto ok = within(static_cast<std::uint64_t>(m.cols), static_cast<std::uint64_t>(m.rows)); !ok)
    return std::unexpected(ok.error());
  // 16-bit samples divide by 257, so 65535 becomes 255 and 257 becomes 1. Floating-point samples
  // are taken as 0 to 1, and values beyond that are clamped by the conversion. Other depths are
  // clamped without scaling.
  if (m.depth() == CV_16U) m.convertTo(m, CV_8U, 1.0 / 257.0);
  else if (m.depth() == CV_32F || m.depth() == CV_64F) m.convertTo(m, CV_8U, 255.0);
  else if (m.depth() != CV_8U) m.convertTo(m, CV_8U);
  cv::Mat rgba;
  switch (m.channels()) {
    case 1: cv::cvtColor(m, rgba, cv::COLOR_GRAY2RGBA); break;
    // Two channels are grey and alpha, for which cvtColor has no conversion: the grey plane is
    // repeated for red, green and blue, and the second plane becomes alpha.
    case 2: {
      cv::Mat parts[2];
      cv::split(m, parts);
      cv::Mat planes[4] = {parts[0], parts[0], parts[0], parts[1]};
      cv::merge(planes, 4, rgba);
      break;
    }
    // OpenCV keeps colour as BGR, so red and blue swap here; images without alpha get 255.
    case 3: cv::cvtColor(m, rgba, cv::COLOR_BGR2RGBA); break;
    case 4: cv::cvtColor(m, rgba, cv::COLOR_BGRA2RGBA); break;
    default: return fail(Kind::kUndecodable, "Failed to decode clipboard image: unsupported channel layout");
  }
  RgbaImage out;
  out.width = static_cast<std::uint32_t>(rgba.cols);
  out.height = static_cast<std::uint32_t>(rgba.rows);
  out.pixels.resize(static_cast<std::size_t>(rgba.cols) * rgba.rows * 4);
  // Copied row by row because a cv::Mat may pad its rows while the output has no gaps: at width 3,
  // row 2 starts at byte 24.
  for (int y = 0; y < rgba.rows; ++y)
    std::memcpy(out.pixels.data() + static_cast<std::size_t>(y) * rgba.cols * 4, rgba.ptr(y),
                static_cast<std::size_t>(rgba.cols) * 4);
  return out;
}

// Hashes the decoded pixels and not the file, so the same picture stored as PNG and as BMP gives
// the same value. The prefix, size bytes and pixel layout are all part of the hash; changing one
// makes stored hashes incomparable.
std::expected<std::string, std::string> image_pixel_hash(std::string_view bytes) {
  auto image = decode_clipboard_image_limited(bytes, 67'108'864);
  if (!image) return std::unexpected(image.error().text);
  Sha256 hash;
  // The length is spelled out so the closing zero byte is hashed too; without it the view would
  // end after 11 characters.
  hash.update(std::string_view("imagepixels\0", 12));
  // Width, then height, each with the low byte first: 300 becomes 2C 01 00 00. Without them a 2 x
  // 8 and a 4 x 4 image with equal bytes would share a hash.
  std::uint8_t dims[8];
  for (int i = 0; i < 4; ++i) {
    dims[i] = static_cast<std::uint8_t>(image->width >> (8 * i));
    dims[4 + i] = static_cast<std::uint8_t>(image->height >> (8 * i));
  }
  hash.update(std::span<const std::uint8_t>(dims, 8));
  hash.update(std::span<const std::uint8_t>(image->pixels));
  return to_hex(hash.finish());
}

// Writes to the assets with this content hash, so the asset must be registered first. Without a
// pixel hash nothing changes and an earlier value stays.
StorageResult<void> clipboard_collection_pixel_hash_store(storage::Connection& conn, const std::string& content_sha256,
                                                          const std::optional<std::string>& pixel_hash) {
  if (!pixel_hash) return {};
  auto r = conn.execute(
      "UPDATE assets SET unknown_json = json_set(unknown_json, '$.collectionPixelHashV1', ?2) WHERE content_sha256 = ?1",
      content_sha256, *pixel_hash);
  if (!r) return std::unexpected(r.error());
  return {};
}

// The process id separates processes, and the counter separates calls within one process that read
// the same clock value.
std::string clipboard_unique_id(std::string_view kind) {
  static std::atomic<std::uint64_t> counter{1};
  const std::uint64_t n = counter.fetch_add(1);
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count();
  return "clipboard-" + std::string(kind) + "-" + std::to_string(::getpid()) + "-" + std::to_string(ns) + "-" +
         std::to_string(n);
}

// clipboard_cleanup_candidates reads this time back as the record's collection time.
Json clipboard_collection_metadata() { return Json{{"clipboard_collection", Json{{"collected_at_ms", unix_now_ms()}}}}; }

StorageResult<std::string> ensure_collection_asset_dir(const std::string& data_dir, const std::string& dir) {
  auto real_dir = platform::canonical_path(data_dir);
  if (!real_dir) return storage::storage_fail(StorageError::io("解析收集数据目录", data_dir, real_dir.error()));
  // The data directory itself counts as inside.
  auto escapes = [&](const std::string& real) { return real != *real_dir && !storage::path_strip_prefix(*real_dir, real); };
  const auto escaped = [] { return storage::storage_fail(StorageError::integrity("收集资源目录通过符号链接逃逸当前数据目录")); };
  // The nearest folder that exists decides where the missing ones would be made, so a link
  // leading out is refused before anything is created there.
  for (std::filesystem::path probe(dir);;) {
    auto real = platform::canonical_path(probe.string());
    if (real) {
      if (escapes(*real)) return escaped();
      break;
    }
    // Only a missing folder moves the probe up. For /data/a/b with just /data present it tries b,
    // then a, then stops at /data; another failure, such as denied access, ends the call.
    if (real.error() != std::errc::no_such_file_or_directory)
      return storage::storage_fail(StorageError::io("解析收集资源目录", dir, real.error()));
    const auto parent = probe.parent_path();
    if (parent.empty() || parent == probe) break;
    probe = parent;
  }
  std::error_code ec;
  create_owner_directories(dir, ec);
  if (ec) return storage::storage_fail(StorageError::io("创建收集资源目录", dir, ec));
  // Checked again once the folder exists, since the path may have changed after the probe.
  auto real = platform::canonical_path(dir);
  if (!real) return storage::storage_fail(StorageError::io("解析收集资源目录", dir, real.error()));
  if (escapes(*real)) return escaped();
  return dir;
}

}  // namespace tessmark::records
