// The checks a received or outgoing change passes before anything of it is routed or
// applied: its shape per record kind, the organisation part, file descriptions, transfer
// groups, the size limits, and the part-by-part event check with every image decoded once.
// They only read; nothing here touches the store or the disk.
#pragma once
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "lan_sync/wire/records.h"
#include "storage/storage.h"
#include "support/json.h"

namespace tessmark::lan_sync {

// Byte limits of one change (UTF-8 bytes unless said otherwise).
inline constexpr std::size_t kSyncKeyMaxBytes = 256;
inline constexpr std::size_t kSyncTextMaxBytes = 4'194'304;          // paste text
inline constexpr std::size_t kSyncResultMaxBytes = 2'097'152;        // a content's or version's text
inline constexpr std::size_t kSyncVersionsMax = 128;
inline constexpr std::size_t kSyncChangeJsonMaxBytes = 74'448'896;   // 71 MiB of written change
inline constexpr std::size_t kSyncEventEstimateMaxBytes = 75'497'472;
inline constexpr std::size_t kSyncContentJsonMaxBytes = 4'194'304;
inline constexpr std::size_t kSyncVersionIdMaxBytes = 1024;
inline constexpr std::size_t kAnnotationDocumentMaxBytes = 2'097'152;
inline constexpr std::size_t kAnnotationMaxDepth = 64;
inline constexpr std::size_t kAnnotationValueBudget = 200'000;
inline constexpr std::size_t kEmbeddedImageMaxBase64 = 2'097'152;
inline constexpr std::size_t kSyncImageMaxBase64 = 33'554'432;
inline constexpr std::size_t kSyncImageMaxBytes = 25'165'824;        // 24 MiB
inline constexpr std::uint64_t kSyncImageMaxSide = 32768;
inline constexpr std::uint64_t kSyncImageMaxPixels = 67'108'864;
inline constexpr std::uint64_t kSyncImageMaxDecodedBytes = 268'435'456;
inline constexpr std::uint64_t kSyncFileMaxBytes = 8'589'934'592;    // 8 GiB

enum class SyncImageFormat : std::uint8_t { kPng = 0, kJpeg = 1, kTiff = 2, kBmp = 3 };

struct InspectedSyncImage {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  SyncImageFormat format = SyncImageFormat::kPng;
};

// A received image proven sound: its digest matches and it decodes completely.
struct VerifiedSyncImage {
  std::string bytes;
  std::string sha256;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  SyncImageFormat format = SyncImageFormat::kPng;
};

// Equality as the exchange means it: JSON values whose object members may come in any
// order, where an integer never equals a floating-point number; a change field by field
// with annotation documents compared that way.
bool sync_json_value_eq(const Json& a, const Json& b);
bool sync_change_eq(const SyncChange& a, const SyncChange& b);

// True for U+0000..U+001F and U+007F..U+009F anywhere in the UTF-8 text.
bool sync_text_has_control(std::string_view text);
// Standard alphabet, "=" padding in canonical form, no trailing bits; none otherwise.
std::optional<std::string> sync_base64_decode(std::string_view text);
// A key that contains ":transfer-" belongs to a one-off record transfer.
bool sync_key_is_transfer(std::string_view key);

// Plain codes: "SYNC_FILE_INVALID", "SYNC_FILE_TOO_LARGE".
LanStatus validate_sync_file(const SyncFile& file);
// InvalidData "SYNC_INVALID_DATA".
storage::StorageResult<void> validate_transfer_group(const TransferGroup& group);
// InvalidData "SYNC_INVALID_DATA", or the note's and tags' own normalisation errors.
storage::StorageResult<void> validate_sync_organization(const SyncOrganization& organization);
// The shape a change's record kind allows; every failure is InvalidData.
storage::StorageResult<void> check_sync_change_shape(const SyncChange& change);
// Plain codes "SYNC_INVALID_DATA" and "SYNC_MESSAGE_TOO_LARGE"; measures the real JSON text.
LanStatus validate_sync_change_size(const SyncChange& change);
// The display text of the first error met ("数据格式错误：…").
LanStatus validate_sync_event(const SyncChange& change);

storage::StorageResult<void> validate_sync_content(const SyncContent& content);
storage::StorageResult<void> validate_annotation_document(const Json& document);
storage::StorageResult<VerifiedSyncImage> lan_verify_sync_image(const SyncImage& image);
storage::StorageResult<InspectedSyncImage> inspect_sync_image(std::string_view bytes);

}  // namespace tessmark::lan_sync
