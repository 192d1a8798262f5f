// The markdown mirror: keeps a folder of markdown pages (one per record, attachments, daily
// notes) in step with the record store, one way, never overwriting a file the user edited.
// Its configuration file, state entries, seen cache, trash, pass, timer and commands.
#pragma once
#include <atomic>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "app/app_context.h"
#include "storage/storage.h"
#include "support/json.h"
#include "support/result.h"

namespace tessmark::commands {
class Dispatcher;
}

namespace tessmark::markdown_mirror {

using storage::RecordKind;
// Mirror failures are texts: a "mirror_" code the front end translates, or a system or store text.
template <class T>
using MirrorResult = std::expected<T, std::string>;
inline std::unexpected<std::string> mirror_fail(std::string text) { return std::unexpected(std::move(text)); }

// ---- configuration (markdown-mirror.json in the data directory) ----

// Stored by name; the numbers are the scopes' fixed indexes.
enum class MirrorScope : int { kHistory = 0, kFavorites = 1, kArchive = 2 };

struct Config {
  bool enabled = false;
  std::string directory;
  std::vector<RecordKind> kinds{RecordKind::kOcr, RecordKind::kPaste, RecordKind::kPathRef};
  std::vector<MirrorScope> scopes{MirrorScope::kHistory, MirrorScope::kFavorites, MirrorScope::kArchive};
  std::vector<std::string> tag_ids, group_ids;
  bool include_history = false;
  std::optional<std::int64_t> backfill_from;
  bool daily_notes = false, include_redacted = false, include_related = false, allow_external_images = false;
  std::uint64_t max_image_mib = 64;
  std::optional<std::uint32_t> trash_retention_days;
  bool include_notes = false, include_collected = false, include_received = false, include_source_app = false;
  bool obsidian_links = false, keep_remote_images = false;
  std::optional<std::int64_t> started_at;
  std::string mirror_id, source;
  bool operator==(const Config&) const = default;
};

// The file form (keepRemoteImages left out while false); the reply form has all 23 keys.
Json mirror_config_file_json(const Config& config);
Json mirror_config_reply_json(const Config& config);
// Strict: unknown or repeated keys, wrong types and trailing text are refused.
MirrorResult<Config> mirror_config_from_text(std::string_view text);
MirrorResult<Config> mirror_config_from_json(const Json& value, const std::vector<std::string>& repeated_keys);
std::string mirror_config_revision(const Config& config);
std::string mirror_source_digest(const std::string& data_dir);
bool mirror_id_valid(std::string_view text);
// The canonical folder holding the database file.
MirrorResult<std::string> mirror_data_directory(const storage::StorageState& store);
// Defaults when absent or written for another data directory; refused when damaged.
MirrorResult<Config> mirror_config_load(const std::string& data_dir);
// The save: checks, resolves the folder, keeps or renews the identity and writes the file.
MirrorResult<Config> mirror_config_write(const std::string& data_dir, Config next, const std::string& revision);
std::optional<std::string> mirror_output_root(const Config& config);
std::string mirror_state_directory(const std::string& data_dir, const Config& config);

// ---- paths, keys, digests ----

// `relative` below the canonical `base`: plain names between "/", no link or non-folder on the
// way, no folder at the end; with `create`, missing folders on the way are made.
MirrorResult<std::string> mirror_safe_join(const std::string& base, std::string_view relative, bool create);
struct EntryId {
  RecordKind kind = RecordKind::kOcr;
  std::string id;
  std::optional<std::string> day;
};
std::string mirror_entry_key(const EntryId& entry);
// None when nothing is at the path; a folder or link is "mirror_unsafe_path".
MirrorResult<std::optional<std::string>> mirror_file_digest(const std::string& path);
MirrorResult<std::string> mirror_random_token();
// A temporary file in the target's folder, flushed, then one rename (replacing or not).
MirrorResult<void> mirror_file_write_atomic(const std::string& target, std::string_view bytes, bool replace);
// A copy into a new file only; an existing target gives "mirror_conflict".
MirrorResult<void> mirror_file_copy_new(const std::string& source, const std::string& target);
MirrorResult<void> mirror_dir_ensure(const std::string& path);

// ---- state entries (markdown-mirror-state/<mirrorId>/<key>.json) ----

struct Pending {
  std::string path;
  std::optional<std::string> expected, next, trash;
  bool operator==(const Pending&) const = default;
};
struct Entry {
  std::optional<std::string> day, projection;
  RecordKind kind = RecordKind::kOcr;
  std::string id;
  std::map<std::string, std::string> files;  // relative path -> digest last written
  std::optional<Pending> pending;
  EntryId identity() const { return {kind, id, day}; }
  bool operator==(const Entry&) const = default;
};
std::string mirror_entry_text(const Entry& entry);
MirrorResult<std::optional<Entry>> mirror_state_deserialize(const std::string& path);
MirrorResult<void> mirror_state_entry_write(const std::string& state_dir, const Entry& entry);

struct ConflictSnapshot {
  std::string token;
  std::map<std::string, std::string> changed;  // path -> current digest
};
MirrorResult<ConflictSnapshot> mirror_entry_conflicts(const std::string& root, const Entry& entry,
                                                      const std::string& config_revision);

// ---- the file protocol ----

struct WriteOutcome {
  bool written = false;
  std::optional<std::string> trash;
};
// Writes `content` only over the mirror's own unchanged file; the old version goes to the trash.
MirrorResult<WriteOutcome> mirror_file_write_guarded(const std::string& root, const std::string& state_dir,
                                                     Entry& entry, const std::string& relative,
                                                     std::string_view content);
// Moves the file into the trash when it still has the expected (or recorded) digest; true when moved.
MirrorResult<bool> mirror_file_retire(const std::string& root, const std::string& state_dir, Entry& entry,
                                      const std::string& relative, const std::optional<std::string>& expected);
// Finishes or undoes an interrupted write or retirement, then clears `pending`.
MirrorResult<void> mirror_pending_settle(const std::string& root, const std::string& state_dir, Entry& entry);
// Places a staged temporary copy (an attachment) at `relative`, guarded like a page.
MirrorResult<WriteOutcome> mirror_staged_place(const std::string& root, const std::string& state_dir, Entry& entry,
                                               const std::string& relative, const std::string& staged_path,
                                               const std::string& digest);

struct Receipt {
  std::string path, digest;
  std::int64_t created = 0;
  bool operator==(const Receipt&) const = default;
};
MirrorResult<void> mirror_trash_register(const std::string& state_dir, const std::string& trash_path,
                                         const std::string& digest);
MirrorResult<std::optional<Receipt>> mirror_trash_receipt_read(const std::string& path);
MirrorResult<void> mirror_trash_delete(const std::string& root, const std::string& state_dir, const Receipt& receipt);
struct Review {
  std::string token;
  std::uint64_t count = 0, bytes = 0;
  std::int64_t cutoff = 0;
};
MirrorResult<Review> mirror_cleanup_preview(const std::string& root, const std::string& state_dir, std::int64_t cutoff);
MirrorResult<std::uint64_t> mirror_cleanup_purge(const std::string& root, const std::string& state_dir,
                                                 const Review& review);

// The output root (created with its marker when new and empty) and the state folder.
struct MirrorFolders {
  std::string root, state_dir;
};
MirrorResult<MirrorFolders> mirror_directory_verify(const std::string& data_dir, const Config& config);

// ---- seen cache (state folder/cache/seen.json) ----

struct Stamp {
  std::uint64_t size = 0, nanos = 0;
  bool operator==(const Stamp&) const = default;
};
std::optional<Stamp> mirror_file_stamp(const std::string& path);
struct Seen {
  std::string fingerprint;
  std::map<std::string, Stamp> files;
  std::optional<std::pair<std::string, Stamp>> source;
  std::vector<std::string> versions;
  bool operator==(const Seen&) const = default;
};
struct Cache {
  std::string directory;  // the state folder it was loaded for
  std::int64_t verified_at = 0;
  std::map<std::string, Seen> records;
  bool dirty = false;
};
MirrorResult<Cache> mirror_seen_cache_parse(std::string_view text);
std::string mirror_seen_cache_text(const Cache& cache);
void mirror_seen_cache_load(Cache& cache, const std::string& state_dir);
MirrorResult<void> mirror_seen_cache_save(Cache& cache);
void mirror_seen_update(Cache& cache, const std::string& key, const std::string& fingerprint, const std::string& root,
                        const std::map<std::string, std::string>& files, const std::optional<std::string>& source);
bool mirror_seen_matches(const Cache& cache, const std::string& key, const std::string& fingerprint,
                         const std::string& root, const std::map<std::string, std::string>& files,
                         const std::optional<std::string>& source);
void mirror_seen_forget(Cache& cache, const std::string& key);
// Keeps the newest three trashed versions of a daily note; answers the ones that fell out.
std::vector<std::string> mirror_trash_history_push(Cache& cache, const std::string& key, const std::string& trash);

// ---- status and runtime ----

struct MirrorIssue {
  bool daily = false;
  RecordKind kind = RecordKind::kOcr;
  std::string id;
  std::optional<std::string> path;
  std::string message;
};
struct MirrorStatus {
  std::string revision;
  bool running = false;
  std::uint64_t scanned = 0, verified = 0, written = 0, retired = 0, conflicts = 0, failures = 0;
  std::vector<MirrorIssue> issues;
  std::optional<std::int64_t> last_sync_at;
  std::optional<std::string> error;
};
void mirror_issue_record(MirrorStatus& status, const Entry& entry, const std::string& text);

struct SettingsSnapshot {
  std::string language, digest;
};
struct MirrorRunFingerprint {
  std::string data_directory, config_revision, language, settings_digest;
  std::uint64_t storage_revision = 0;
  std::int64_t total_changes = 0, data_version = 0, taken_at_ms = 0;
};
struct Unit {};

// The mirror's managed state, shared by the timer, the commands and their workers.
struct Runtime {
  storage::PoisonMutex<Unit> run_lock;
  storage::PoisonMutex<MirrorStatus> status;
  std::atomic<bool> cancel_requested{false};
  std::atomic<bool> stopped{false};
  storage::PoisonMutex<SettingsSnapshot> settings;
  storage::PoisonMutex<Cache> seen_cache;
  storage::PoisonMutex<std::optional<MirrorRunFingerprint>> last_clean_run;
  // Loads the application settings for the snapshot's language and digest; set at start-up.
  std::function<std::optional<std::pair<std::string, std::string>>()> settings_source;
  // Woken by record changes so the timer's wait ends early.
  std::atomic<std::uint64_t> change_count{0};
};

struct RunExpected {
  std::string revision;
  std::uint64_t storage_revision = 0;
};
void refresh_mirror_settings_snapshot(Runtime& runtime);
// The one entry of every synchronisation (timer: no expected revision).
MirrorResult<void> run_markdown_mirror(storage::StorageState& store, Runtime& runtime,
                                       const std::optional<RunExpected>& expected);
struct MirrorView {
  Config config;
  std::string revision;
  std::uint64_t storage_revision = 0;
  MirrorStatus status;
  std::optional<std::string> output_directory;
};
MirrorResult<MirrorView> load_markdown_mirror_view(storage::StorageState& store, Runtime& runtime);
Json mirror_view_json(const MirrorView& view);

void manage_markdown_mirror(app::AppContext& context);
Result<void> register_markdown_mirror_commands(commands::Dispatcher& dispatcher);

}  // namespace tessmark::markdown_mirror
