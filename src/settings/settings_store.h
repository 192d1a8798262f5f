// The single road for reading and writing the settings: every load hands out
// its own deep copy (from the pinned value, or from a cache keyed by the two
// settings files' identities), every save validates the whole value and
// replaces settings.json. Both publish the privacy sub-record. One store lives
// in the managed settings state.
#pragma once
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>

#include "settings/app_settings.h"
#include "settings/privacy_config.h"

namespace tessmark::settings {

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

}  // namespace tessmark::settings
