// Pin, file-stamp cache, load and save of the settings.
#include "platform/file_facts.h"
#include "settings/settings.h"
#include "settings/settings_store.h"

#include <cerrno>
#include <cstring>


namespace tessmark::settings {
// Serves settings from a pinned value, a cache or the files, and writes them back under a lock
// that favours writers. A load takes the pin lock shared, returns the pinned value if there is
// one, and otherwise asks load_cached, which trusts its entry only while the stamps of both files
// match. A save validates, writes, empties the cache and drops the pin under the exclusive lock. A
// missing file is an empty stamp and not an error, so its later appearance also invalidates the
// cache.
std::expected<std::optional<SettingsFileStamp>, std::string> file_stamp_read(const std::string& path) {
  auto st = platform::path_facts(path, true);
  if (!st) {
    const int e = st.error().value();
    if (e == ENOENT || e == ENOTDIR) return std::optional<SettingsFileStamp>();
    return std::unexpected(path + " — " + std::strerror(e));
  }
  SettingsFileStamp s;
  s.size = st->size;
  s.modified_ns = st->modified_sec * 1000000000 + st->modified_nsec;
  s.changed_ns = st->changed_sec * 1000000000 + st->changed_nsec;
  s.inode = st->inode;
  return std::optional<SettingsFileStamp>(s);
}

std::expected<SettingsFileStamps, std::string> settings_file_stamps(const std::string& settings_path) {
  SettingsFileStamps out;
  // The path is part of the comparison, so moving the data directory misses the cache even if the
  // stamps agree.
  out.path = settings_path;
  auto a = file_stamp_read(settings_path);
  if (!a) return std::unexpected(a.error());
  out.settings = *a;
  auto slash = settings_path.rfind('/');
  // Keeps the slash: "/a/settings.json" gives "/a/image-dedup.json", and a bare file name gives a
  // bare name.
  std::string dedup = (slash == std::string::npos ? std::string() : settings_path.substr(0, slash + 1)) +
                      std::string(kImageDedupFileName);
  auto b = file_stamp_read(dedup);
  if (!b) return std::unexpected(b.error());
  out.image_dedup = *b;
  return out;
}

std::string settings_file_path() { return config_dir_resolve() + "/" + std::string(kSettingsFileName); }

std::expected<AppSettings, std::string> SettingsStore::load_cached() {
  const std::string path = settings_file_path();
  // Stamps are taken on both sides of the read. Stamping only afterwards could file old content
  // under the stamp of a newer file.
  auto before = settings_file_stamps(path);
  if (!before) return std::unexpected(before.error());
  {
    std::lock_guard lock(cache_lock_);
    if (cache_ && cache_->stamps == *before) {
      cache_hits_.fetch_add(1);
      return cache_->settings;
    }
  }
  auto read = settings_read_file(path);
  if (!read) return std::unexpected(read.error());
  auto after = settings_file_stamps(path);
  if (!after) return std::unexpected(after.error());
  if (!(*after == *before)) return read;  // changed meanwhile (or rewritten by the repair): not cached
  std::lock_guard lock(cache_lock_);
  cache_ = CacheEntry{*before, *read};
  return read;
}

std::expected<AppSettings, std::string> SettingsStore::load() {
  AppSettings copy;
  {
    std::shared_lock lock(pin_lock_);
    if (pinned_) {
      copy = *pinned_;
    } else {
      auto loaded = load_cached();
      if (!loaded) return std::unexpected(loaded.error());
      copy = std::move(*loaded);
    }
  }
  // Published after the pin lock is released, on pinned and file loads alike; a failed load
  // publishes nothing.
  privacy_.publish(copy.privacy_management);
  return copy;
}

std::expected<void, std::string> SettingsStore::save_file(const AppSettings& settings) {
  if (auto r = app_settings_write_json(settings_file_path(), settings); !r) return r;
  std::lock_guard lock(cache_lock_);
  // Emptied only after a successful write, so the next file load reads again without relying on
  // the stamps to differ.
  cache_.reset();
  return {};
}

std::expected<void, std::string> SettingsStore::save(const AppSettings& settings) {
  if (auto message = settings_validate(settings)) return std::unexpected(*message);
  {
    std::unique_lock lock(pin_lock_);
    if (auto r = save_file(settings); !r) return r;
    // The pin goes only once the write has succeeded; left in place, it would hide the saved value
    // from later loads.
    pinned_.reset();
  }
  privacy_.publish(settings.privacy_management);
  return {};
}

void WriterFirstSharedMutex::lock() {
  std::unique_lock l(mutex_);
  // Counted before waiting, because lock_shared holds back new readers while this is above zero.
  ++waiting_writers_;
  changed_.wait(l, [&] { return !writing_ && readers_ == 0; });
  --waiting_writers_;
  writing_ = true;
}

void WriterFirstSharedMutex::unlock() {
  {
    std::lock_guard l(mutex_);
    writing_ = false;
  }
  // Readers and writers wait on the same condition variable, so waking just one could pick a
  // thread that still can't proceed.
  changed_.notify_all();
}

void WriterFirstSharedMutex::lock_shared() {
  std::unique_lock l(mutex_);
  // A thread that already holds the shared lock must not take it again: with a writer waiting,
  // each would wait for the other.
  changed_.wait(l, [&] { return !writing_ && waiting_writers_ == 0; });
  ++readers_;
}

void WriterFirstSharedMutex::unlock_shared() {
  bool last;
  {
    std::lock_guard l(mutex_);
    last = --readers_ == 0;
  }
  // Going from 2 readers to 1 frees nobody; going from 1 to 0 lets a waiting writer in.
  if (last) changed_.notify_all();
}

}  // namespace tessmark::settings
