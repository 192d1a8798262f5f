// The storage cleanup's own pieces: the reference scan, the proof that a file is missing,
// the inventory of deletable files and the identity check before a file is used.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "commands/commands.h"
#include "platform/file_facts.h"
#include "storage/assets.h"
#include "storage/storage.h"
#include "support/result.h"
#include "support/unique_fd.h"

namespace tessmark::storage_cleanup {

using storage::StorageResult;

struct CleanupQueueEntry {
  std::int64_t gc_pk = 0;
  std::string managed_path;
  std::string expected_sha256;
  std::uint64_t expected_byte_size = 0;
  std::int64_t eligible_at_ms = 0;
  std::string state;
  std::int64_t created_at_ms = 0, updated_at_ms = 0, attempts = 0;
};

struct CleanupFileRow {
  std::int64_t asset_file_pk = 0;
  std::optional<std::string> managed_path, external_path;
  std::optional<std::uint64_t> byte_size;
  std::optional<std::string> sha256;
  std::int64_t created_at_ms = 0, modified_at_ms = 0;
  bool retained = false;
  std::optional<std::string> quarantine_path;
  bool retry = false;
  std::int64_t asset_pk = 0;
  std::string role;
  bool is_present = false;
  std::optional<std::int64_t> retained_at_ms;
  std::optional<std::string> retained_reason;
  std::optional<CleanupQueueEntry> queue;
};

struct CleanupReferenceScan {
  std::vector<CleanupFileRow> files;  // descending asset_file_pk
  std::unordered_set<std::int64_t> referenced, held, annotation_files;
};

// Records, OCR images deleted under 5 s ago, young assets and queue entries not yet due keep
// a file out of reach; runs on the caller's transaction and writes nothing.
StorageResult<CleanupReferenceScan> cleanup_reference_scan(storage::Connection& conn, const std::string& data_dir,
                                                           std::int64_t now_ms);
// The path with every link resolved; nothing when it cannot be resolved.
inline std::optional<std::string> real_path(const std::string& path) {
  auto real = platform::canonical_path(path);
  return real ? std::optional(*real) : std::nullopt;
}
// Comparison text of a path: its real path, else its real parent with the name, else itself.
// Linux names are case-sensitive, so the text is not case-folded.
std::string cleanup_path_key(const std::string& path);

// A directory held open with its device and inode, so a replacement is noticed.
struct DirectoryIdentity {
  UniqueFd fd;
  std::uint64_t dev = 0, ino = 0;
};

// Why a missing entry could not be proved gone; `error` is what a command answers.
struct MissingCheckFailure {
  enum class Kind { kUnsafe, kChanged, kPresent, kFailed, kOther };
  Kind kind = Kind::kOther;
  storage::StorageError error;
};
template <class T>
using MissingCheckResult = std::expected<T, MissingCheckFailure>;

MissingCheckResult<DirectoryIdentity> open_directory_identity(const std::string& path);

struct MissingCleanupCheck {
  std::string token;
  std::vector<UniqueFd> handles;  // every directory passed, open while the caller acts
};
// Proves that the row's file is at none of its places (managed path, trash, quarantine)
// without following a link; the token binds the row and every directory on the way.
MissingCheckResult<MissingCleanupCheck> check_missing_cleanup_entry(const std::string& data_dir,
                                                                    const CleanupFileRow& row);

struct CleanupFileItem {
  std::int64_t id = 0;
  std::string token, name, path, kind;
  std::uint64_t size = 0;
  std::int64_t modified_at = 0;
  bool retained = false, retry = false;
  std::string sha256;  // never sent
};

// Stored and sent by name; the numbers fix the order.
enum class UnavailableReason : int { kMissing = 0, kChanged = 1, kUnreadable = 2, kIdentityMissing = 3, kUnsafe = 4 };
std::string_view unavailable_reason_text(UnavailableReason reason);

struct CleanupUnavailableFile {
  std::int64_t id = 0;
  std::optional<std::string> name, path;
  UnavailableReason reason = UnavailableReason::kUnreadable;
  std::optional<std::string> token;
  std::optional<std::string> clear_blocked_reason;
};

struct CleanupInventory {
  std::vector<CleanupFileItem> items;
  std::uint64_t unavailable = 0;
  std::vector<CleanupUnavailableFile> skipped;
};

StorageResult<CleanupInventory> cleanup_inventory(storage::StorageState& state);
// Before a listed file is shown or removed: same token, still a regular file inside the data
// directory, and its whole content still has the recorded digest.
StorageResult<void> verify_cleanup_file(storage::StorageState& state, const CleanupFileItem& item,
                                        const std::string& token);
StorageResult<storage::AssetGcReport> collect_asset_files_now(storage::StorageState& state,
                                                              const std::vector<std::int64_t>& ids);
std::string cleanup_file_kind(const std::string& managed_path);

// The data directory as configured and as the file system resolves it.
struct CleanupDataDir {
  std::string configured, canonical;
};
StorageResult<CleanupDataDir> cleanup_data_dir(storage::StorageState& state);

// preview_, execute_ and get_clipboard_collection_cleanup_availability.
Result<void> register_clipboard_cleanup_commands(commands::Dispatcher& dispatcher);

}  // namespace tessmark::storage_cleanup
