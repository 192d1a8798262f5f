// The collector's switches and status: applying the settings, switching collection on and
// off (command, tray, shortcut), the status event and today's count in
// clipboard-collection-daily.json, and the start and stop of the listener thread.
#include <unistd.h>

#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <limits>
#include <thread>

#include "app/app_context.h"
#include "clipboard_collection/collection_internal.h"
#include "settings/settings_store.h"
#include "support/atomic_file.h"
#include "support/thread_name.h"

namespace tessmark::clipboard_collection {

namespace {

constexpr const char* kDailyFile = "clipboard-collection-daily.json";

std::int64_t now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::string local_day() {
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[16];
  std::strftime(buf, sizeof buf, "%Y-%m-%d", &tm);
  return buf;
}

ClipboardCollectionConfig config_of(const settings::AppSettings& s) {
  ClipboardCollectionConfig c;
  c.enabled = s.clipboard_collection_enabled;
  c.text = s.clipboard_collection_text;
  c.images = s.clipboard_collection_images;
  c.files = s.clipboard_collection_files;
  return c;
}

struct DerivedState {
  std::string state;
  std::optional<std::string> code;
};
DerivedState derive(const ClipboardCollectionConfig& c) {
  if (!c.enabled) return {"off", std::nullopt};
  if (c.text || c.images || c.files) return {"watching", std::nullopt};
  return {"blocked", std::string("no_types")};
}

// The day file: {day, count, last_saved_at}; a repeated key or a missing day or count is unreadable.
std::optional<ClipboardCollectionState::DailyCache> read_daily(const std::string& path, bool& unreadable) {
  unreadable = false;
  std::error_code ec;
  if (!std::filesystem::exists(path, ec) && !ec) return ClipboardCollectionState::DailyCache{};
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    unreadable = true;
    return std::nullopt;
  }
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<RepeatedJsonKey> repeats;
  auto parsed = json_parse_noting_repeats(text, repeats, nullptr);
  if (!parsed || !parsed->is_object() || !repeats.empty()) {
    unreadable = true;
    return std::nullopt;
  }
  const Json& j = *parsed;
  auto day = j.find("day");
  auto count = j.find("count");
  if (day == j.end() || !day->is_string() || count == j.end() || !count->is_number_unsigned()) {
    unreadable = true;
    return std::nullopt;
  }
  ClipboardCollectionState::DailyCache cache;
  cache.day = day->get<std::string>();
  cache.count = count->get<std::uint64_t>();
  if (auto last = j.find("last_saved_at"); last != j.end() && !last->is_null()) {
    if (!last->is_number_integer()) {
      unreadable = true;
      return std::nullopt;
    }
    cache.last_saved_at = last->get<std::int64_t>();
  }
  cache.availability = cache.last_saved_at ? ClipboardCollectionState::DailyCache::Availability::kKnown
                                           : ClipboardCollectionState::DailyCache::Availability::kNone;
  return cache;
}

bool write_daily(const std::string& path, const ClipboardCollectionState::DailyCache& cache) {
  Json j = Json::object();
  j["day"] = cache.day;
  j["count"] = cache.count;
  j["last_saved_at"] = cache.last_saved_at ? Json(*cache.last_saved_at) : Json(nullptr);
  std::error_code ec;
  std::filesystem::create_directories(std::filesystem::path(path).parent_path(), ec);
  return !atomic_replace_file(path, j.dump(2));
}

void emit_status_event(app::AppContext& app, const ClipboardCollectionStatus& status) {
  Json payload = Json::parse(settings::clipboard_collection_status_to_json(status));
  app.emit("clipboard-collection-status", payload);
}

}  // namespace

bool ClipboardCollectionState::wake() {
  if (!listener_alive.load()) return false;
  {
    std::lock_guard lock(wake_mutex_);
    wake_pending_ = true;
  }
  wake_cv_.notify_one();
  return true;
}

bool ClipboardCollectionState::wait_for_wake(std::chrono::milliseconds timeout) {
  std::unique_lock lock(wake_mutex_);
  const bool woke = wake_cv_.wait_for(lock, timeout, [&] { return wake_pending_; });
  wake_pending_ = false;
  return woke;
}

std::expected<std::int64_t, std::string> clipboard_sequence_number(platform::Clipboard& clipboard) {
  const std::uint64_t count = clipboard.change_count();
  if (count == 0) return std::unexpected(std::string("Failed to open clipboard after retries: no X display"));
  return static_cast<std::int64_t>(count);
}

void clipboard_collection_emit_status(app::AppContext& app, std::string_view state_text,
                                      std::optional<std::string_view> code, std::uint64_t saved_now) {
  emit_collection_status(app, state_text, code, saved_now, DailyWrite::kNow);
}

void clipboard_collection_flush_daily(app::AppContext& app) {
  auto state = app.try_state<ClipboardCollectionState>();
  if (!state) return;
  std::lock_guard lock(state->daily_mutex);
  auto& cache = state->daily;
  if (!cache.unwritten || !cache.path) return;
  cache.unwritten = false;
  cache.in_sync = write_daily(*cache.path, cache);
}

void emit_collection_status(app::AppContext& app, std::string_view state_text, std::optional<std::string_view> code,
                            std::uint64_t saved_now, DailyWrite daily_write) {
  auto state = app.try_state<ClipboardCollectionState>();
  if (!state) return;
  bool enabled;
  {
    std::lock_guard lock(state->config_mutex);
    enabled = state->config.enabled;
  }
  bool available = false;
  std::uint64_t count = 0;
  std::optional<std::int64_t> last;
  {
    std::lock_guard lock(state->daily_mutex);
    using Availability = ClipboardCollectionState::DailyCache::Availability;
    auto& cache = state->daily;
    const std::string path = (std::filesystem::path(app.data_dir()) / kDailyFile).string();
    const std::string today = local_day();
    bool skip = false;
    if (cache.path && std::filesystem::path(*cache.path) == std::filesystem::path(path)) {
      skip = cache.availability == Availability::kUnavailable;
    } else {
      // The old data directory keeps the count it was given.
      if (cache.unwritten && cache.path) write_daily(*cache.path, cache);
      bool unreadable = false;
      auto loaded = read_daily(path, unreadable);
      if (unreadable) {
        cache = {};
        cache.availability = Availability::kUnavailable;
        skip = true;
      } else {
        cache = *loaded;
      }
      cache.path = path;
      cache.in_sync = true;
    }
    if (!skip) {
      if (cache.day != today) {
        cache.day = today;
        cache.count = 0;
        cache.last_saved_at.reset();
        cache.availability = Availability::kNone;
      }
      if (saved_now > 0) {
        cache.count = cache.count > std::numeric_limits<std::uint64_t>::max() - saved_now
                          ? std::numeric_limits<std::uint64_t>::max()
                          : cache.count + saved_now;
        cache.last_saved_at = now_ms();
        cache.availability = Availability::kKnown;
        if (daily_write == DailyWrite::kNow) {
          cache.unwritten = false;
          cache.in_sync = write_daily(path, cache);
        } else {
          cache.unwritten = true;
        }
      }
      available = cache.in_sync;
      count = cache.count;
      last = cache.last_saved_at;
    }
  }
  ClipboardCollectionStatus next;
  bool changed;
  {
    std::lock_guard lock(state->status_mutex);
    next.enabled = enabled;
    next.state = std::string(state_text);
    if (code) next.error_code = std::string(*code);
    next.count_available = available;
    if (available) {
      next.saved_count = count;
      next.last_saved_at = last;
    } else {
      next.saved_count = state->status.saved_count;
      next.last_saved_at = state->status.last_saved_at;
    }
    const auto& prev = state->status;
    changed = !(prev.enabled == next.enabled && prev.state == next.state && prev.error_code == next.error_code &&
                prev.saved_count == next.saved_count && prev.count_available == next.count_available &&
                prev.last_saved_at == next.last_saved_at);
    state->status = next;
  }
  if (changed) emit_status_event(app, next);
}

void manage_clipboard_collection(app::AppContext& context) {
  auto settings = context.try_state<settings::SettingsState>();
  if (!settings) return;
  app::AppContext* app = &context;
  settings->subscribe({{settings::SettingsEvent::kSaved}, "Clipboard collection settings",
                       [app](const settings::AppSettings& s) -> std::optional<std::string> {
                         apply_clipboard_collection_settings(*app, s);
                         return std::nullopt;
                       }});
}

void apply_clipboard_collection_settings(app::AppContext& app, const settings::AppSettings& saved) {
  auto clipboard_lock = clipboard_registry().lock();
  auto state = app.try_state<ClipboardCollectionState>();
  if (!state) return;
  // Every road that switches collection (settings, command, shortcut, tray) passes here.
  if (auto mark = app.try_state<CollectionSwitchMark>(); mark && mark->show) mark->show(saved.clipboard_collection_enabled);
  const ClipboardCollectionConfig next = config_of(saved);
  const DerivedState derived = derive(next);
  bool unchanged;
  {
    std::lock_guard lock(state->config_mutex);
    unchanged = state->config == next;
    state->config = next;
  }
  if (unchanged) return;
  auto sequence = clipboard_sequence_number(*state->clipboard);
  {
    std::lock_guard lock(state->baseline_mutex);
    state->baseline_sequence = sequence ? std::optional<std::int64_t>(*sequence) : std::nullopt;
  }
  state->generation.fetch_add(1);
  clipboard_collection_emit_status(app, derived.state, derived.code, 0);
  (void)state->wake();  // a wake already pending serves
}

std::expected<bool, SwitchError> clipboard_collection_set_enabled(app::AppContext& app, CollectionSwitch request) {
  auto save_failed = [](std::string text) {
    return std::unexpected(SwitchError{SwitchError::Code::kSaveFailed, std::move(text)});
  };
  auto settings_state = app.try_state<settings::SettingsState>();
  if (!settings_state) return save_failed("settings are not available");
  std::lock_guard update(settings_state->store.update_lock());
  auto loaded = settings_state->store.load();
  if (!loaded) return save_failed(loaded.error());
  const bool value = request == CollectionSwitch::kToggle ? !loaded->clipboard_collection_enabled
                                                          : request == CollectionSwitch::kOn;
  if (value && !loaded->clipboard_collection_text && !loaded->clipboard_collection_images &&
      !loaded->clipboard_collection_files)
    return std::unexpected(SwitchError{SwitchError::Code::kNoContentTypes, "Select at least one clipboard content type"});
  loaded->clipboard_collection_enabled = value;
  if (auto saved = settings_state->store.save(*loaded); !saved) return save_failed(saved.error());
  apply_clipboard_collection_settings(app, *loaded);
  if (request == CollectionSwitch::kToggle) app.emit("clipboard-collection-shortcut-toggled", Json(value));
  return value;
}

void clipboard_collection_toggle_task(app::AppContext& app) {
  app::AppContext* ctx = &app;
  app.runtime().spawn_blocking([ctx] {
    std::expected<bool, SwitchError> result;
    try {
      result = clipboard_collection_set_enabled(*ctx, CollectionSwitch::kToggle);
    } catch (const std::exception& e) {
      result = std::unexpected(
          SwitchError{SwitchError::Code::kSaveFailed, std::string("clipboard collection toggle failed: ") + e.what()});
    }
    if (result) return;
    const char* code = result.error().code == SwitchError::Code::kNoContentTypes ? "no_types" : "save_failed";
    ctx->emit("clipboard-collection-toggle-failed", Json(nullptr));
    ctx->emit("clipboard-collection-shortcut-toggle-failed", Json(code));
  });
}

void clipboard_collection_start(app::AppContext& app) {
  if (app.try_state<ClipboardCollectionState>()) return;
  settings::AppSettings loaded;
  if (auto s = app.try_state<settings::SettingsState>()) {
    if (auto l = s->store.load()) loaded = *l;
  }
  auto state = std::make_shared<ClipboardCollectionState>(platform::system_clipboard());
  state->config = config_of(loaded);
  const DerivedState derived = derive(state->config);
  state->status.enabled = state->config.enabled;
  state->status.state = derived.state;
  state->status.error_code = derived.code;
  if (state->config.enabled) {
    if (auto sequence = clipboard_sequence_number(*state->clipboard)) state->baseline_sequence = *sequence;
  }
  if (!app.manage(state)) return;
  clipboard_collection_emit_status(app, derived.state, derived.code, 0);
  state->listener_alive = true;
  try {
    std::thread([body = clipboard_collection_listener(app, state), state] {
      set_thread_name("clipboard-collection");
      body();
      state->listener_alive = false;
      state->listener_alive.notify_all();
    }).detach();
  } catch (const std::system_error&) {
    state->listener_alive = false;
    clipboard_collection_emit_status(app, "blocked", "clipboard_unavailable", 0);
  }
}

void clipboard_collection_stop(app::AppContext& app) {
  auto state = app.try_state<ClipboardCollectionState>();
  if (!state) return;
  state->stopped = true;
  (void)state->wake();  // a wake already pending serves
  // The listener writes the day file on its way out and reaches the application to do
  // it: the application must outlive it.
  state->listener_alive.wait(true);
}

}  // namespace tessmark::clipboard_collection
