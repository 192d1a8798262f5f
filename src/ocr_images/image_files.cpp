// The image file write, PNG normalisation and the shared OCR image save with its registration.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <span>
#include <vector>

#include <opencv2/imgproc.hpp>

#include "image_codec/image_codec.h"
#include "managed_files/managed_files.h"
#include "ocr_images/ocr_images.h"
#include "platform/file_facts.h"
#include "platform/folder_entries.h"
#include "records/record_writers.h"
#include "records/records.h"
#include "settings/settings_store.h"
#include "storage/assets.h"
#include "storage/storage.h"
#include "storage/storage_sql.h"
#include "support/atomic_file.h"
#include "support/json.h"
#include "support/result.h"
#include "support/text.h"

namespace tessmark::ocr_images {

namespace fs = std::filesystem;
using storage::StorageError;

namespace {

// Only a view: the string behind it has to outlive the span.
std::span<const std::uint8_t> as_bytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// Serialises saves from the duplicate check to the registration, so that two saves can
// neither both miss the same duplicate nor pick the same file name.
std::mutex& ocr_image_save_lock() {
  // A function-local static is created once, on first use, even when threads race for it. It
  // covers this process only; other processes are handled by the search for a free file name.
  static std::mutex lock;
  return lock;
}

// Formats recognised by their leading bytes that no codec here decodes.
bool is_other_known_format(std::string_view b) {
  // The length test comes first, so short input gives false instead of making substr throw.
  // Finding "avif" at position 8 takes at least 12 bytes.
  auto at = [&](std::size_t pos, std::string_view sig) { return b.size() >= pos + sig.size() && b.substr(pos, sig.size()) == sig; };
  // The explicit length 4 is needed because the signature starts with a zero byte. Taken as a C
  // string it would be empty and match every input.
  return at(0, std::string_view("\0\0\1\0", 4)) || at(0, "DDS ") || at(0, "#?RADIANCE") || at(0, "#?RGBE") ||
         at(0, "\x76\x2f\x31\x01") || at(0, "farbfeld") || at(0, "qoif") || (at(4, "ftyp") && (at(8, "avif") || at(8, "avis")));
}

// Pixels as the PNG encoder takes them: 8 or 16 bits, 1, 3 or 4 channels.
std::expected<cv::Mat, std::string> encodable(cv::Mat m) {
  // Floating point pixels are refused rather than converted, since a plain conversion to 8 bits
  // would flatten values between 0 and 1 to 0 or 1.
  if (m.depth() == CV_32F || m.depth() == CV_64F) return std::unexpected("unsupported pixel layout (floating point)");
  // Other depths are saturated to 8 bits without scaling: in a signed 16-bit image 300 becomes 255
  // and -5 becomes 0. The result gets a new buffer, so the caller's pixels stay as they were.
  if (m.depth() != CV_8U && m.depth() != CV_16U) m.convertTo(m, CV_8U);
  // Two channels are taken as grey and alpha. Grey is repeated for the three colours, so (90, 200)
  // becomes (90, 90, 90, 200).
  if (m.channels() == 2) {
    cv::Mat parts[2];
    cv::split(m, parts);
    cv::Mat planes[4] = {parts[0], parts[0], parts[0], parts[1]};
    cv::Mat out;
    cv::merge(planes, 4, out);
    return out;
  }
  if (m.channels() != 1 && m.channels() != 3 && m.channels() != 4) return std::unexpected("unsupported channel layout");
  return m;
}

// Stem of the cleaned name ("ocr" when none), always saved as .png.
std::string png_stem(std::string_view requested) {
  // Only the last extension goes: "scan.jpeg" gives "scan" and "a.tar.gz" gives "a.tar". The names
  // "." and ".." are caught beforehand because stem() returns them unchanged.
  const fs::path name(managed_files::managed_file_name_sanitize(requested));
  const std::string file = name.filename().string();
  if (file.empty() || file == "." || file == "..") return "ocr";
  std::string stem = name.stem().string();
  return stem.empty() ? "ocr" : stem;
}

// A failure of the store itself is "storage unavailable"; any other keeps the step's kind.
ImageSaveErrorKind storage_failure_kind(const StorageError& error, ImageSaveErrorKind step) {
  // During registration an SQLite error thus becomes kStorageUnavailable, while an integrity error
  // stays kRegistration.
  return error.kind == StorageError::Kind::kSqlite ? ImageSaveErrorKind::kStorageUnavailable : step;
}

bool entry_exists(const std::string& path) {
  return platform::path_facts(path, false).has_value();
}

// One write transaction: the file's asset rows (exactly one occurrence) and its pixel hash.
storage::StorageResult<std::int64_t> register_in_place(storage::StorageState& state,
                                                       const storage::AssetRegistration& reg,
                                                       const std::optional<std::string>& pixel_hash) {
  return storage::storage_write_transaction(state, [&](storage::Connection& conn) -> storage::StorageResult<std::int64_t> {
    auto keys = storage::register_asset_by_sha256(conn, reg);
    if (!keys) return std::unexpected(keys.error());
    // Callers get a single key, so zero or several registered files count as an error. This also
    // guarantees that front() below has an element.
    if (keys->size() != 1)
      return storage::storage_fail(StorageError::invalid_data("期望资源恰好注册一个文件，实际为 " +
                                                              std::to_string(keys->size()) + " 个"));
    // The pixel hash is stored against the content hash, so without a content hash there is
    // nothing to attach it to and the step is skipped.
    if (reg.content_sha256)
      if (auto p = records::clipboard_collection_pixel_hash_store(conn, *reg.content_sha256, pixel_hash); !p)
        return std::unexpected(p.error());
    return keys->front();
  });
}

}  // namespace

// JSON text has to be valid UTF-8, but a file name may hold arbitrary bytes. Such a name is shown
// altered here, while the file on disk keeps its own.
Json saved_image_file_json(const SavedImageFile& file) {
  return Json{{"path", utf8_lossy(file.path)}, {"assetFilePk", file.asset_file_pk}};
}

// Creates missing parent folders and replaces an existing target, unlike the OCR save, which looks
// for a free name. A bare name such as "a.png" has no parent and is refused.
std::expected<void, std::string> write_image_file_atomic(const std::string& target, std::string_view bytes) {
  const fs::path path(target);
  const fs::path parent = path.parent_path();
  if (parent.empty() || !path.has_filename()) return std::unexpected("目标文件缺少父目录");
  // The error_code overload reports failure without throwing, and a folder that already exists is
  // not an error.
  std::error_code ec;
  fs::create_directories(parent, ec);
  if (ec) return std::unexpected(ec.message());
  // The returned error code is true on failure, so entering this branch means that the write
  // failed.
  if (auto written = atomic_replace_file(target, bytes)) return std::unexpected(written.message());
  return {};
}

// Checks the limits up to three times: on the header before decoding, on the decoded pixels, and
// on the size of the encoded PNG. Each breach returns the same kInputTooLarge, which the import
// command turns into its own code.
std::expected<std::string, ImageSaveError> normalize_pasted_image(std::string_view bytes) {
  const auto limit = [] {
    return std::unexpected(ImageSaveError{ImageSaveErrorKind::kInputTooLarge, "the image exceeds the paste image limits"});
  };
  const auto failed = [](std::string text) {
    return std::unexpected(ImageSaveError{ImageSaveErrorKind::kNormalization, "Failed to process pasted image: " + text});
  };
  const auto header = image_codec::probe_image_header(as_bytes(bytes));
  if (header.width && header.height) {
    // 64-bit values keep the products from overflowing. 16384 x 8192 is exactly 134'217'728 pixels
    // and passes; one more row does not.
    const std::uint64_t w = *header.width, h = *header.height;
    if (w == 0 || h == 0 || w > 32768 || h > 32768 || w * h > 134'217'728ULL) return limit();
    // At 4 bytes per pixel the largest permitted pixel count just fits in 536'870'912 bytes. At 8
    // bytes per pixel only half as many pixels are allowed.
    if (header.bytes_per_pixel && w * h * *header.bytes_per_pixel > 536'870'912ULL) return limit();
  }
  auto decoded = image_codec::decode_image(as_bytes(bytes));
  if (!decoded) {
    // The decoder's own size refusal is reported like the limits above, not as a broken image.
    if (decoded.error().kind == image_codec::CodecErrorKind::kTooLarge) return limit();
    return failed(decoded.error().text);
  }
  const cv::Mat& m = decoded->pixels;
  // Repeated on the real pixels because the header may have given no dimensions. The cast comes
  // before the multiplication, as 32768 x 32768 does not fit in a 32-bit int.
  if (m.cols > 32768 || m.rows > 32768 || static_cast<std::uint64_t>(m.cols) * m.rows > 134'217'728ULL) return limit();
  auto ready = encodable(m);
  if (!ready) return failed(ready.error());
  auto png = image_codec::encode_png(*ready);
  if (!png) return failed(png.error().text);
  if (png->size() > kOcrImageMaxBytes) return limit();
  return std::move(*png);
}

// Accepts a file from anywhere: one outside the managed folders is copied in by a snapshot, one
// already inside is registered where it lies. No pixel hash is known on this path.
storage::StorageResult<std::int64_t> register_ocr_image_asset(storage::StorageState& state, const std::string& path,
                                                              std::string_view kind) {
  auto reg = records::read_asset_file_checked(state, path, kind);
  if (!reg) return std::unexpected(reg.error());
  if (!reg->files.front().managed_path) {
    auto snapshot = storage::asset_snapshot_create(state, path, std::string(kind), "primary", "external");
    if (!snapshot) return std::unexpected(snapshot.error());
    return snapshot->asset_file_pk;
  }
  return register_in_place(state, *reg, std::nullopt);
}

// For a file that was just written after a duplicate check. It is read again, and its hash must
// equal the checked one; otherwise the pixel hash of one image could be stored for the content of
// another.
storage::StorageResult<std::int64_t> register_ocr_image_asset_with_dedup(storage::StorageState& state,
                                                                         const std::string& path,
                                                                         const std::string& content_sha256,
                                                                         const std::optional<std::string>& pixel_hash) {
  auto reg = records::read_asset_file_checked(state, path, "ocr_image");
  if (!reg) return std::unexpected(reg.error());
  // No snapshot fallback here: the save wrote the file into the data directory itself, so a path
  // outside it is an error.
  if (!reg->files.front().managed_path) return storage::storage_fail(StorageError::integrity("新图片不在当前数据目录内"));
  if (!reg->content_sha256 || *reg->content_sha256 != content_sha256)
    return storage::storage_fail(StorageError::integrity("新图片在登记前发生变化"));
  return register_in_place(state, *reg, pixel_hash);
}

// Takes the bytes by value because another format is replaced by its PNG form. After that come the
// lock, the duplicate lookup, the choice of name, the write and the registration, in that order,
// so that the lookup and the stored file concern the same bytes.
std::expected<SavedImageFile, ImageSaveError> save_ocr_image_bytes(storage::StorageState& state,
                                                                   settings::SettingsStore& settings, std::string bytes,
                                                                   std::string_view requested_name,
                                                                   DuplicateCheck duplicate_check) {
  const auto fail = [](ImageSaveErrorKind kind, std::string text) {
    return std::unexpected(ImageSaveError{kind, std::move(text)});
  };
  using enum ImageSaveErrorKind;
  if (bytes.empty()) return fail(kInputEmpty, "OCR image is empty");
  if (bytes.size() > kOcrImageMaxBytes) return fail(kInputTooLarge, "OCR image is too large");
  const auto header = image_codec::probe_image_header(as_bytes(bytes));
  // Bytes with another known signature go on to the decoder and fail with its message; only wholly
  // unknown ones get this text.
  if (header.format.empty() && !is_other_known_format(bytes))
    return fail(kNormalization, "Unsupported OCR image format: The image format could not be determined");
  // A PNG is recognised by its header alone and kept byte for byte, without decoding.
  if (header.format != "PNG") {
    auto decoded = image_codec::decode_image(as_bytes(bytes));
    if (!decoded) {
      const bool too_large = decoded.error().kind == image_codec::CodecErrorKind::kTooLarge;
      return fail(too_large ? kInputTooLarge : kNormalization, "Failed to decode OCR image: " + decoded.error().text);
    }
    auto ready = encodable(decoded->pixels);
    if (!ready) return fail(kNormalization, "Failed to encode OCR image as PNG: " + ready.error());
    auto png = image_codec::encode_png(*ready);
    if (!png) return fail(kNormalization, "Failed to encode OCR image as PNG: " + png.error().text);
    // The limit is tested again because a small compressed input can grow when written as PNG.
    if (png->size() > kOcrImageMaxBytes) return fail(kInputTooLarge, "normalized OCR image is too large");
    bytes = std::move(*png);
  }

  // Taken only after the conversion, so a slow decode does not hold up other saves. It is held to
  // the end, past the registration.
  std::lock_guard save_lock(ocr_image_save_lock());
  auto write_scope = storage::storage_begin_write(state);
  std::optional<records::ImageDedupResult> dedup;
  // Both kOn and kUnset look for a duplicate.
  if (duplicate_check != DuplicateCheck::kOff) {
    auto check = records::clipboard_image_dedup_check(state, settings, bytes, false);
    if (!check) return fail(storage_failure_kind(check.error(), kOther), check.error().display());
    // The earlier file is returned as a success. Nothing is written, and the requested name has no
    // effect.
    if (check->duplicate) return SavedImageFile{check->duplicate->path, check->duplicate->asset_file_pk};
    // Kept for the registration, which needs the content and pixel hashes computed by the lookup.
    dedup = std::move(*check);
  }
  auto data_dir = state.data_dir();
  if (!data_dir) return fail(kStorageUnavailable, "当前 SQLite 存储缺少数据目录");
  auto month = managed_files::asset_month_dir(*data_dir, "ocr");
  if (!month) return fail(kOther, month.error());
  const std::string stem = png_stem(requested_name);
  // Never over an existing file: another process's save of the same name keeps its image.
  std::uint64_t first_free = 0;
  // Captures first_free by reference, so the names shift as the loop below raises it. If scan.png
  // and scan_1.png exist, it stops at 2: name_at(0) is scan_2.png and name_at(1) is scan_3.png.
  auto name_at = [&](std::uint64_t k) {
    const std::uint64_t n = first_free + k;
    return (fs::path(*month) / (n == 0 ? stem + ".png" : stem + "_" + std::to_string(n) + ".png")).string();
  };
  while (entry_exists(name_at(0))) ++first_free;
  auto written = write_new_file(name_at, bytes);
  if (!written) return fail(kFileWrite, "Failed to write image: " + written.error().message());
  // The name actually used, which may differ from name_at(0) if another process took that one
  // after the loop.
  const std::string target = *written;
  // An empty dedup means that the lookup was switched off, so there are no hashes to compare or
  // store.
  auto pk = dedup ? register_ocr_image_asset_with_dedup(state, target, dedup->content_sha256, dedup->pixel_hash)
                  : register_ocr_image_asset(state, target, "ocr_image");
  // Removes the new file so that a failed registration leaves no image without a database row. The
  // registration error is reported even if the removal fails.
  if (!pk) {
    (void)platform::remove_file(target);
    return fail(storage_failure_kind(pk.error(), kRegistration), "登记 OCR 图片资源失败：" + pk.error().display());
  }
  return SavedImageFile{target, *pk};
}

// These names go into the capture notes, so changing one changes what the recorder receives. A new
// kind needs its own case, or it falls through to the general name at the end.
std::string_view image_save_error_kind_name(ImageSaveErrorKind kind) {
  switch (kind) {
    case ImageSaveErrorKind::kInputEmpty: return "image_input_empty";
    case ImageSaveErrorKind::kInputTooLarge: return "image_input_too_large";
    case ImageSaveErrorKind::kNormalization: return "image_normalization_failed";
    case ImageSaveErrorKind::kFileWrite: return "image_file_write_failed";
    case ImageSaveErrorKind::kStorageUnavailable: return "storage_unavailable";
    case ImageSaveErrorKind::kRegistration: return "asset_registration_failed";
    case ImageSaveErrorKind::kOther: return "asset_save_failed";
    case ImageSaveErrorKind::kTaskFailed: return "task_join_failed";
  }
  // Reached only by a value outside the listed kinds, which is then reported like kOther.
  return "asset_save_failed";
}

}  // namespace tessmark::ocr_images
