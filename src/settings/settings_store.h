// Settings: the store. The published privacy configuration, settings.json's reader and
// stamps, the settings store and managed settings state with its subscribers, the data
// directory in force and the clipboard-collection status form.
#pragma once
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "app/app_context.h"
#include "commands/commands.h"
#include "settings/privacy_rules.h"
#include "settings/settings.h"
#include "support/json.h"
#include "support/result.h"

namespace tessmark::settings {

// The published privacy configuration that privacy management reads instead
// of the settings file: the settings in force, their compiled rules and a
// revision that grows with every change. Also the privacy model worker stop,
// whose work the privacy model registers. Part of the settings state.
struct PrivacyConfigSnapshot {
  PrivacyManagementSettings settings;
  std::shared_ptr<const CompiledPrivacyRules> rules;
};

struct PublishedPrivacyRevision {
  PrivacyManagementSettings settings;
  std::uint64_t revision = 0;
};

class PrivacyConfig {
 public:
  // Takes the settings over when they differ from those in force; stops the
  // worker when the provider changed or the model was switched off. Never fails.
  void publish(const PrivacyManagementSettings& settings);
  PrivacyConfigSnapshot snapshot() const;
  PublishedPrivacyRevision published_revision() const;
  std::uint64_t revision() const { return revision_.load(); }

  // Stops the privacy model worker: advances the stop generation, then runs the
  // stopper the privacy model registered (nothing while none is registered).
  void stop_worker();
  std::uint64_t worker_stop_generation() const { return stop_generation_.load(); }
  // The privacy model registers what a stop does (kill and wait for its worker
  // process, shut its worker state down); an empty function removes it.
  void set_worker_stopper(std::function<void()> stopper);

 private:
  mutable std::shared_mutex lock_;
  PrivacyManagementSettings settings_ = privacy_management_settings_default();
  std::shared_ptr<const CompiledPrivacyRules> rules_ = std::make_shared<const CompiledPrivacyRules>();
  std::atomic<std::uint64_t> revision_{1};
  std::atomic<std::uint64_t> stop_generation_{1};
  std::mutex stopper_mutex_;
  std::function<void()> stopper_;
};

// The single road for reading and writing the settings: every load hands out
// its own deep copy (from the pinned value, or from a cache keyed by the two
// settings files' identities), every save validates the whole value and
// replaces settings.json. Both publish the privacy sub-record. One store lives
// in the managed settings state.
struct SettingsFileStamp {
  std::uint64_t size = 0;
  std::int64_t modified_ns = 0;
  std::int64_t changed_ns = 0;  // inode change time: also moves when a file is replaced
  std::uint64_t inode = 0;
  bool operator==(const SettingsFileStamp&) const = default;
};

struct SettingsFileStamps {
  std::string path;
  std::optional<SettingsFileStamp> settings;
  std::optional<SettingsFileStamp> image_dedup;
  bool operator==(const SettingsFileStamps&) const = default;
};

std::expected<std::optional<SettingsFileStamp>, std::string> file_stamp_read(const std::string& path);
std::expected<SettingsFileStamps, std::string> settings_file_stamps(const std::string& settings_path);

// The path of settings.json in the data directory in force.
std::string settings_file_path();

// A reader-writer lock that lets a waiting writer in before new readers, so a
// save is never starved by a stream of loads (glibc's own prefers readers).
class WriterFirstSharedMutex {
 public:
  void lock();
  void unlock();
  void lock_shared();
  void unlock_shared();

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  int readers_ = 0;
  int waiting_writers_ = 0;
  bool writing_ = false;
};

// Exclusive access to the pinned value (the history-retention enforcement's).
class SettingsPinGuard {
 public:
  SettingsPinGuard(WriterFirstSharedMutex& lock, std::optional<AppSettings>& value) : lock_(lock), value_(&value) {}
  std::optional<AppSettings>& value() { return *value_; }

 private:
  std::unique_lock<WriterFirstSharedMutex> lock_;
  std::optional<AppSettings>* value_;
};

// Lock order: the pin before the cache mutex. The cache mutex is never held
// while a file is read or written.
class SettingsStore {
 public:
  std::expected<AppSettings, std::string> load();
  std::expected<void, std::string> save(const AppSettings& settings);
  // The file-level load with its cache, without the pin.
  std::expected<AppSettings, std::string> load_cached();
  // Writes settings.json and empties the cache, without validation or the pin.
  std::expected<void, std::string> save_file(const AppSettings& settings);

  SettingsPinGuard pin_write_lock() { return SettingsPinGuard(pin_lock_, pinned_); }
  // Held across each load-change-save of the settings with its side effects.
  std::mutex& update_lock() { return update_lock_; }
  // How many loads were served from the cache (for tests and diagnostics).
  std::uint64_t cache_hits() const { return cache_hits_.load(); }
  PrivacyConfig& privacy() { return privacy_; }

 private:
  struct CacheEntry {
    SettingsFileStamps stamps;
    AppSettings settings;
  };
  WriterFirstSharedMutex pin_lock_;
  std::optional<AppSettings> pinned_;
  std::mutex cache_lock_;
  std::optional<CacheEntry> cache_;
  std::atomic<std::uint64_t> cache_hits_{0};
  std::mutex update_lock_;
  PrivacyConfig privacy_;
};

// Reading settings.json of any age: legacy members rewritten, the object or
// array form decoded, image-dedup.json overlaid, out-of-range values repaired
// and the repaired file written back at once.
inline constexpr std::string_view kSettingsFileName = "settings.json";
inline constexpr std::string_view kImageDedupFileName = "image-dedup.json";

// The legacy rewrites on a parsed settings object, before decoding.
void settings_legacy_rewrite(Json& object);
// Reads the file at `path` (settings.json); a missing file gives the fresh
// defaults. May rewrite the file after repairing it.
std::expected<AppSettings, std::string> settings_read_file(const std::string& path);
// Overlays image-dedup.json (at `path`) onto `settings`; a missing file changes nothing.
std::expected<void, std::string> image_dedup_file_apply(const std::string& path, AppSettings& settings);

// The clipboard-collection status record as the back end reports it to the
// front end (command answer and event payload). Produced by the clipboard
// collection; only its JSON form lives here.
struct ClipboardCollectionStatus {
  bool enabled = false;
  std::string state = "off";  // "off", "watching" or "blocked"
  std::optional<std::string> error_code;  // why collection is blocked, e.g. "no_types"
  std::uint64_t saved_count = 0;          // the day's collected items
  bool count_available = false;
  std::optional<std::int64_t> last_saved_at;  // ms since the Unix epoch
};

// Compact JSON, members in a fixed order; absent values are written as null.
std::string clipboard_collection_status_to_json(const ClipboardCollectionStatus& status);

// Where the data directory is: the profile folder plus ".pix_hub", unless the
// pointer file "config_dir.txt" in that default folder names another place.
// Paths are POSIX absolute paths, normalised lexically (the file system is
// never consulted). Also the one primitive that replaces settings-like files.
inline constexpr std::string_view kDataDirName = ".pix_hub";
inline constexpr std::string_view kConfigDirPointerName = "config_dir.txt";

// The user's profile folder: $HOME, else the password database's entry, else
// the current directory, else "".
std::string profile_dir();
// profile folder + ".pix_hub", normalised; never fails.
std::string default_data_dir();
// Lexical normalisation of an absolute path; the error is one of the three
// fixed texts that the data-directory commands show.
std::expected<std::string, std::string> config_dir_normalize(std::string_view path);
// The directory named by the pointer text (trimmed), or the default one when blank.
std::expected<std::string, std::string> config_dir_override_read(std::string_view pointer_text,
                                                                  const std::string& default_dir);
// The data directory in force, recomputed on every call (never cached), never fails.
std::string config_dir_resolve();
// Kept for start-up: the same as config_dir_resolve().
std::string resolve_data_dir();

// The front end's settings commands `load_settings` and `save_settings`, and
// the managed settings state: the settings store, and the services that subscribe
// to what a save changes.
// When a subscriber of the settings state is called.
enum class SettingsEvent : std::uint8_t {
  kSaved = 0,             // after every successful save_settings
  kOcrEngineChanged = 1,  // after a save that changed `ocr_engine`, before kSaved
  kReloaded = 2,          // the settings read again after the data directory moved
};

// A service that keeps itself in line with the settings. Called under the settings
// update lock, so a subscriber takes its own locks only after that one.
struct SettingsSubscriber {
  std::vector<SettingsEvent> events;
  // An error text is written to stderr as "<failure_label>: <text>"; the save stands.
  std::string failure_label;
  std::function<std::optional<std::string>(const AppSettings&)> apply;
};

// A failing command's report (the application error journal): operation, error
// text, duration in whole milliseconds.
using SettingsFailureReport = std::function<void(std::string_view, std::string_view, std::uint64_t)>;

class SettingsState {
 public:
  SettingsStore store;

  // Subscribers are called in the order they subscribed.
  void subscribe(SettingsSubscriber subscriber);
  void subscribe_failures(SettingsFailureReport report);

  // Calls the subscribers of `event` with `settings`.
  void publish(SettingsEvent event, const AppSettings& settings) const;
  void report_failure(std::string_view operation, std::string_view text, std::uint64_t elapsed_ms) const;

 private:
  mutable std::mutex mutex_;
  std::vector<std::shared_ptr<const SettingsSubscriber>> subscribers_;
  std::vector<SettingsFailureReport> failure_reports_;
};

// The 26 members that `save_settings` keeps from the stored settings.
std::span<const std::string_view> save_settings_kept_keys();

// Registers a new settings state unless one is managed already.
void manage_settings(app::AppContext& context);
// Registers `state` (a new one when null) at start-up; a second settings state is a programming error.
void manage_settings(app::AppContext& context, std::shared_ptr<SettingsState> state);
Result<void> register_settings_commands(commands::Dispatcher& dispatcher, app::AppContext& context);

}  // namespace tessmark::settings
