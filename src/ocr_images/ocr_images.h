// Images of OCR history records: the atomic file write, the normalisation of imported and
// pasted images to PNG under fixed limits, the shared save routine that stores a PNG in
// assets/ocr/<YYYY>/<MM>/ (or answers an equal stored image), its asset registration,
// and the three image-save commands.
#pragma once
#include <cstdint>
#include <expected>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "storage/storage.h"
#include "support/json.h"
#include "support/result.h"

namespace tessmark::settings {
class SettingsStore;
}

namespace tessmark::app {
class AppContext;
}
namespace tessmark::commands {
class Dispatcher;
}

namespace tessmark::ocr_images {

// The largest accepted input, and the largest PNG after normalisation (96 MiB).
inline constexpr std::size_t kOcrImageMaxBytes = 100'663'296;

// What stopped an image save; the capture journal's error kind is taken from it, never
// from the text, which is what the user sees.
enum class ImageSaveErrorKind : std::uint8_t {
  kInputEmpty = 1,
  kInputTooLarge = 2,
  kNormalization = 3,
  kFileWrite = 4,
  kStorageUnavailable = 5,
  kRegistration = 6,
  kOther = 7,
  kTaskFailed = 8,
};
struct ImageSaveError {
  ImageSaveErrorKind kind = ImageSaveErrorKind::kOther;
  std::string text;
};
// The capture journal's name of a kind ("image_input_empty", ...).
std::string_view image_save_error_kind_name(ImageSaveErrorKind kind);

// What every image save answers: {"path", "assetFilePk"}.
struct SavedImageFile {
  std::string path;
  std::int64_t asset_file_pk = 0;
};
Json saved_image_file_json(const SavedImageFile& file);

// Temp file in the target's folder, fsync, rename over the target; parents are created.
std::expected<void, std::string> write_image_file_atomic(const std::string& target, std::string_view bytes);

// Decodes under 32,768 pixels a side, 2^27 pixels and 512 MiB of pixels, and re-encodes as
// PNG of at most 96 MiB; kInputTooLarge when a limit is hit, else kNormalization.
std::expected<std::string, ImageSaveError> normalize_pasted_image(std::string_view bytes);

enum class DuplicateCheck { kUnset, kOn, kOff };

// Stores the image as a PNG under the data directory and registers it (kind "ocr_image"),
// or answers the stored file of an equal image unless the check is off.
std::expected<SavedImageFile, ImageSaveError> save_ocr_image_bytes(storage::StorageState& state,
                                                                   settings::SettingsStore& settings, std::string bytes,
                                                                   std::string_view requested_name,
                                                                   DuplicateCheck duplicate_check);

// Registers an image file as an asset of `kind`: in place when inside the data directory,
// else as a copy in the snapshot namespace "external". Takes the connection itself.
storage::StorageResult<std::int64_t> register_ocr_image_asset(storage::StorageState& state, const std::string& path,
                                                              std::string_view kind);
// The same for a file just written after a duplicate check: refuses a file whose content is
// no longer the checked one, and records the pixel hash.
storage::StorageResult<std::int64_t> register_ocr_image_asset_with_dedup(storage::StorageState& state,
                                                                         const std::string& path,
                                                                         const std::string& content_sha256,
                                                                         const std::optional<std::string>& pixel_hash);

// A capture-journal note of an image save; the wiring turns it into a capture event.
struct CaptureSaveNote {
  std::string capture_id;
  std::string stage;    // asset_save_started | asset_save_succeeded | asset_save_failed
  std::string outcome;  // started | success | error
  std::optional<std::string> error_kind;
  std::optional<std::uint64_t> elapsed_ms, byte_length;
  std::optional<std::int64_t> asset_file_pk;
};

// Managed state of the image saves.
struct OcrImagesState {
  // Error journal (operation, text, elapsed ms) and capture journal; empty: not wired.
  std::function<void(std::string_view, std::string_view, std::uint64_t)> record_error;
  std::function<void(const CaptureSaveNote&)> record_capture;
};

void manage_ocr_images(app::AppContext& context);
Result<void> register_ocr_image_commands(commands::Dispatcher& dispatcher);

}  // namespace tessmark::ocr_images
