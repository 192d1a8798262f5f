// The mirror's commands (get, save, sync, conflict preview and resolution, folder check,
// cleanup preview and purge, choices), its managed state and its timer thread.
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <thread>

#include "commands/commands.h"
#include "app/app_context.h"
#include "content_browser/content_browser.h"
#include "markdown_mirror/mirror_internal.h"
#include "platform/folder_entries.h"
#include "record_tags/record_tags.h"
#include "settings/settings.h"
#include "settings/settings_store.h"
#include "startup/startup.h"
#include "support/clock.h"
#include "support/hash.h"
#include "support/json.h"
#include "support/result.h"

namespace tessmark::markdown_mirror {

namespace {

using commands::CommandResult;
using commands::Invocation;

CommandResult reply(const MirrorResult<Json>& value) {
  if (!value) return commands::error_text(value.error());
  return commands::Reply(*value);
}

MirrorResult<Json> view_json(storage::StorageState& store, Runtime& runtime) {
  auto view = load_markdown_mirror_view(store, runtime);
  if (!view) return mirror_fail(view.error());
  return mirror_view_json(*view);
}

// The guard every changing command runs first: the run lock (tried), the data directory, the
// configuration and both revisions.
struct Guarded {
  storage::PoisonMutex<Unit>::Guard lock;
  storage::StorageWriteScope store_held;  // no relocation while the command works
  std::string data_dir;
  Config config;
};
MirrorResult<Guarded> guard_sequence(storage::StorageState& store, Runtime& runtime, const std::string& revision,
                                     std::uint64_t storage_revision) {
  auto run = runtime.run_lock.try_lock();
  if (!run || !*run) return mirror_fail(kBusy);
  auto held = storage::storage_begin_write(store);
  auto data_dir = mirror_data_directory(store);
  if (!data_dir) return mirror_fail(data_dir.error());
  auto config = mirror_config_load(*data_dir);
  if (!config) return mirror_fail(config.error());
  if (mirror_config_revision(*config) != revision || store.revision.load() != storage_revision)
    return mirror_fail(kSettingsChanged);
  return Guarded{std::move(**run), std::move(held), std::move(*data_dir), std::move(*config)};
}

CommandResult get_mirror(Invocation& inv) {
  TRY_ARG(store, inv.state<storage::StorageState>("state"));
  TRY_ARG(runtime, inv.state<Runtime>("runtime"));
  return reply(view_json(*store, *runtime));
}

CommandResult save_mirror(Invocation& inv) {
  TRY_ARG(store, inv.state<storage::StorageState>("state"));
  TRY_ARG(runtime, inv.state<Runtime>("runtime"));
  TRY_ARG(raw, inv.arg<Json>("config"));
  std::vector<std::string> repeats;
  if (auto field = inv.repeated_field("config")) repeats.push_back(*field);
  auto config = mirror_config_from_json(raw, repeats);
  if (!config) return commands::error_text("invalid args `config` for command `save_markdown_mirror`: " + config.error());
  TRY_ARG(revision, inv.arg<std::string>("revision"));
  TRY_ARG(storage_revision, inv.arg<std::uint64_t>("storageRevision"));
  runtime->cancel_requested.store(true);  // a running pass stops at its next check
  auto run = runtime->run_lock.lock();
  if (!run) return commands::error_text(kBusy);
  auto held = storage::storage_begin_write(*store);
  if (store->revision.load() != storage_revision) return commands::error_text(kSettingsChanged);
  auto data_dir = mirror_data_directory(*store);
  if (!data_dir) return commands::error_text(data_dir.error());
  if (auto written = mirror_config_write(*data_dir, std::move(*config), revision); !written)
    return commands::error_text(written.error());
  return reply(view_json(*store, *runtime));
}

CommandResult sync_mirror(Invocation& inv) {
  TRY_ARG(store, inv.state<storage::StorageState>("state"));
  TRY_ARG(runtime, inv.state<Runtime>("runtime"));
  TRY_ARG(revision, inv.arg<std::string>("revision"));
  TRY_ARG(storage_revision, inv.arg<std::uint64_t>("storageRevision"));
  refresh_mirror_settings_snapshot(*runtime);
  if (auto ok = run_markdown_mirror(*store, *runtime, RunExpected{revision, storage_revision}); !ok)
    return commands::error_text(ok.error());
  return reply(view_json(*store, *runtime));
}

CommandResult preview_conflicts(Invocation& inv) {
  TRY_ARG(store, inv.state<storage::StorageState>("state"));
  TRY_ARG(runtime, inv.state<Runtime>("runtime"));
  TRY_ARG(revision, inv.arg<std::string>("revision"));
  TRY_ARG(storage_revision, inv.arg<std::uint64_t>("storageRevision"));
  auto guarded = guard_sequence(*store, *runtime, revision, storage_revision);
  if (!guarded) return commands::error_text(guarded.error());
  auto root = mirror_output_root(guarded->config);
  if (!root) return commands::error_text(kDisabled);
  Json items = Json::array();
  auto listed = mirror_state_entries(mirror_state_directory(guarded->data_dir, guarded->config), true,
                                     [&](Entry& entry) -> MirrorResult<bool> {
    auto snap = mirror_entry_conflicts(*root, entry, revision);
    if (!snap) return mirror_fail(snap.error());
    if (snap->changed.empty()) return true;
    Json files = Json::array();
    for (const auto& [path, digest] : snap->changed) files.push_back(path);
    items.push_back(Json{{"day", entry.day ? Json(*entry.day) : Json(nullptr)},
                         {"kind", std::string(storage::record_kind_text(entry.kind))},
                         {"id", entry.id},
                         {"token", snap->token},
                         {"files", files}});
    return items.size() < 50;
  });
  if (!listed) return commands::error_text(listed.error());
  return commands::Reply(items);
}

struct Selection {
  std::optional<std::string> day;
  RecordKind kind = RecordKind::kOcr;
  std::string id, token;
};

std::expected<Selection, std::string> decode_selection(const Json& v) {
  Selection s;
  auto kind_of = [&](const Json& k) -> bool {
    if (!k.is_string()) return false;
    auto kind = storage::record_kind_from_text(k.get<std::string>());
    if (!kind) return false;
    s.kind = *kind;
    return true;
  };
  if (v.is_array()) {
    if (v.size() < 4 || v.size() > 5) return std::unexpected("invalid length, expected struct Resolution with 5 elements");
    if (!(v[0].is_null() || v[0].is_string()) || !kind_of(v[1]) || !v[2].is_string() || !v[3].is_string())
      return std::unexpected("invalid type in struct Resolution");
    if (v[0].is_string()) s.day = v[0].get<std::string>();
    s.id = v[2].get<std::string>();
    s.token = v[3].get<std::string>();
    return s;
  }
  if (!v.is_object()) return std::unexpected("invalid type: expected struct Resolution");
  for (const auto& [key, value] : v.items()) {
    if (key == "day") {
      if (value.is_string()) s.day = value.get<std::string>();
      else if (!value.is_null()) return std::unexpected("invalid type for field `day`");
    } else if (key == "kind") {
      if (!kind_of(value)) return std::unexpected("invalid value for field `kind`");
    } else if (key == "id" || key == "token") {
      if (!value.is_string()) return std::unexpected("invalid type for field `" + key + "`");
      (key == "id" ? s.id : s.token) = value.get<std::string>();
    } else if (key != "files") {
      return std::unexpected("unknown field `" + key + "`");
    }
  }
  for (const char* required : {"kind", "id", "token"})
    if (!v.contains(required)) return std::unexpected(std::string("missing field `") + required + "`");
  return s;
}

MirrorResult<void> apply_resolutions(const std::string& data_dir, const Config& config,
                                     const std::vector<Selection>& selections) {
  if (selections.empty() || selections.size() > 50) return mirror_fail(kSettingsChanged);
  auto root = mirror_output_root(config);
  if (!root) return mirror_fail(kDisabled);
  const std::string state_dir = mirror_state_directory(data_dir, config);
  const std::string revision = mirror_config_revision(config);
  std::set<std::string> keys;
  std::vector<std::pair<Entry, ConflictSnapshot>> kept;
  for (const auto& s : selections) {
    if (s.day && !day_text_valid(*s.day)) return mirror_fail(kInvalidState);
    const EntryId id{s.kind, s.id, s.day};
    const std::string key = mirror_entry_key(id);
    if (!keys.insert(key).second) return mirror_fail(kSettingsChanged);
    auto path = mirror_safe_join(state_dir, key + ".json", false);
    if (!path) return mirror_fail(path.error());
    auto entry = mirror_state_deserialize(*path);
    if (!entry) return mirror_fail(entry.error());
    if (!*entry) return mirror_fail(kSettingsChanged);
    if (mirror_entry_key((*entry)->identity()) != key) return mirror_fail(kInvalidState);
    auto snap = mirror_entry_conflicts(*root, **entry, revision);
    if (!snap) return mirror_fail(snap.error());
    if (snap->token != s.token || snap->changed.empty()) return mirror_fail(kSettingsChanged);
    kept.emplace_back(std::move(**entry), std::move(*snap));
  }
  for (auto& [entry, snap] : kept)
    for (const auto& [path, digest] : snap.changed)
      if (auto moved = mirror_file_retire(*root, state_dir, entry, path, digest); !moved) return mirror_fail(moved.error());
  return {};
}

CommandResult resolve_conflicts(Invocation& inv) {
  TRY_ARG(store, inv.state<storage::StorageState>("state"));
  TRY_ARG(runtime, inv.state<Runtime>("runtime"));
  TRY_ARG(revision, inv.arg<std::string>("revision"));
  TRY_ARG(storage_revision, inv.arg<std::uint64_t>("storageRevision"));
  TRY_ARG(raw, inv.arg<Json>("selections"));
  if (!raw.is_array())
    return commands::error_text("invalid args `selections` for command `resolve_markdown_mirror_conflicts`: invalid type: expected a sequence");
  std::vector<Selection> selections;
  for (const auto& item : raw) {
    auto s = decode_selection(item);
    if (!s) return commands::error_text("invalid args `selections` for command `resolve_markdown_mirror_conflicts`: " + s.error());
    selections.push_back(std::move(*s));
  }
  {
    auto guarded = guard_sequence(*store, *runtime, revision, storage_revision);
    if (!guarded) return commands::error_text(guarded.error());
    if (!guarded->config.enabled) return commands::error_text(kSettingsChanged);
    if (auto ok = apply_resolutions(guarded->data_dir, guarded->config, selections); !ok)
      return commands::error_text(ok.error());
  }
  refresh_mirror_settings_snapshot(*runtime);
  if (auto ok = run_markdown_mirror(*store, *runtime, RunExpected{revision, storage_revision}); !ok)
    return commands::error_text(ok.error());
  return reply(view_json(*store, *runtime));
}

CommandResult resolve_directory(Invocation& inv) {
  TRY_ARG(path, inv.path_arg("path"));
  auto canonical = platform::canonical_path(path);
  if (!canonical) return commands::error_text(kDirectoryUnavailable);
  auto facts = platform::path_facts(*canonical, false);
  if (!facts || facts->type != platform::FileType::kDirectory) return commands::error_text(kDirectoryUnavailable);
  return commands::Reply(Json(*canonical));
}

MirrorResult<std::pair<Guarded, MirrorFolders>> cleanup_guard(storage::StorageState& store,
                                                               Runtime& runtime, const std::string& revision,
                                                               std::uint64_t storage_revision) {
  auto guarded = guard_sequence(store, runtime, revision, storage_revision);
  if (!guarded) return mirror_fail(guarded.error());
  auto folders = mirror_directory_verify(guarded->data_dir, guarded->config);
  if (!folders) return mirror_fail(folders.error());
  return std::pair(std::move(*guarded), std::move(*folders));
}

Json review_json(const Review& r) { return Json{{"token", r.token}, {"count", r.count}, {"bytes", r.bytes}, {"cutoff", r.cutoff}}; }

CommandResult preview_cleanup(Invocation& inv) {
  TRY_ARG(store, inv.state<storage::StorageState>("state"));
  TRY_ARG(runtime, inv.state<Runtime>("runtime"));
  TRY_ARG(revision, inv.arg<std::string>("revision"));
  TRY_ARG(storage_revision, inv.arg<std::uint64_t>("storageRevision"));
  auto held = cleanup_guard(*store, *runtime, revision, storage_revision);
  if (!held) return commands::error_text(held.error());
  auto review = mirror_cleanup_preview(held->second.root, held->second.state_dir, unix_now_ms());
  if (!review) return commands::error_text(review.error());
  return commands::Reply(review_json(*review));
}

std::expected<Review, std::string> decode_review(const Json& v, const std::optional<std::string>& repeated) {
  if (repeated) return std::unexpected("duplicate field `" + *repeated + "`");
  if (!v.is_object()) return std::unexpected("invalid type: expected struct Review");
  Review r;
  for (const auto& [key, value] : v.items()) {
    if (key == "token") {
      if (!value.is_string()) return std::unexpected("invalid type for field `token`");
      r.token = value.get<std::string>();
    } else if (key == "count" || key == "bytes") {
      auto n = commands::decode_json<std::uint64_t>(value);
      if (!n) return std::unexpected(n.error());
      (key == "count" ? r.count : r.bytes) = *n;
    } else if (key == "cutoff") {
      auto n = commands::decode_json<std::int64_t>(value);
      if (!n) return std::unexpected(n.error());
      r.cutoff = *n;
    } else {
      return std::unexpected("unknown field `" + key + "`");
    }
  }
  for (const char* required : {"token", "count", "bytes", "cutoff"})
    if (!v.contains(required)) return std::unexpected(std::string("missing field `") + required + "`");
  return r;
}

CommandResult purge_cleanup(Invocation& inv) {
  TRY_ARG(store, inv.state<storage::StorageState>("state"));
  TRY_ARG(runtime, inv.state<Runtime>("runtime"));
  TRY_ARG(revision, inv.arg<std::string>("revision"));
  TRY_ARG(storage_revision, inv.arg<std::uint64_t>("storageRevision"));
  TRY_ARG(raw, inv.arg<Json>("review"));
  auto review = decode_review(raw, inv.repeated_field("review"));
  if (!review) return commands::error_text("invalid args `review` for command `purge_markdown_mirror_cleanup`: " + review.error());
  auto held = cleanup_guard(*store, *runtime, revision, storage_revision);
  if (!held) return commands::error_text(held.error());
  auto purged = mirror_cleanup_purge(held->second.root, held->second.state_dir, *review);
  if (!purged) return commands::error_text(purged.error());
  return commands::Reply(Json(*purged));
}

CommandResult choices(Invocation& inv) {
  TRY_ARG(store, inv.state<storage::StorageState>("state"));
  Json tags = Json::array(), groups = Json::array();
  auto read = records::record_read_transaction(*store, [&](storage::Connection& conn) -> storage::StorageResult<void> {
    auto list = record_tags::tag_choice_list(conn);
    if (!list) return std::unexpected(list.error());
    for (const auto& t : *list)
      if (!t.id.starts_with("system:")) tags.push_back(Json{{"value", t.id}, {"label", t.name}});
    auto all = content_browser::content_groups_list_all(conn);
    if (!all) return std::unexpected(all.error());
    for (const auto& g : *all) groups.push_back(Json{{"value", g.id}, {"label", g.name}});
    return {};
  });
  if (!read) return commands::error_text(storage::storage_error_into_string(read.error()));
  return commands::Reply(Json{{"tags", tags}, {"groups", groups}});
}

// The shortest pause between the timer's runs: 30 s, or what TESSMARK_TEST_MIRROR_PAUSE_MS
// says, so that a test of the timer need not wait that long.
std::chrono::milliseconds shortest_timer_pause() {
  if (const char* ms = std::getenv("TESSMARK_TEST_MIRROR_PAUSE_MS"); ms && std::atoi(ms) > 0)
    return std::chrono::milliseconds(std::atoi(ms));
  return std::chrono::seconds(30);
}

// The timer: one run once the application started, then again after twenty times the last
// run's duration, between the shortest pause (30 s) and 600 s, until shutdown.
class MirrorTimer {
 public:
  MirrorTimer(std::shared_ptr<storage::StorageState> store, std::shared_ptr<Runtime> runtime,
              std::chrono::milliseconds shortest_pause)
      : store_(std::move(store)), runtime_(std::move(runtime)), shortest_pause_(shortest_pause) {}
  void start() {
    thread_ = std::thread([this] { loop(); });
  }
  void stop() {
    runtime_->stopped.store(true);
    runtime_->cancel_requested.store(true);
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    wake_.notify_all();
    if (thread_.joinable()) thread_.join();
  }

 private:
  void loop() {
    const std::chrono::steady_clock::duration longest = std::chrono::seconds(600);
    while (!runtime_->stopped.load()) {
      const auto started = std::chrono::steady_clock::now();
      refresh_mirror_settings_snapshot(*runtime_);
      (void)run_markdown_mirror(*store_, *runtime_, std::nullopt);  // the status carries its outcome
      const auto took = std::chrono::steady_clock::now() - started;
      const std::chrono::steady_clock::duration shortest = shortest_pause_;
      const auto pause = std::clamp(took * 20, shortest, std::max(shortest, longest));
      std::unique_lock lock(mutex_);
      wake_.wait_for(lock, pause, [this] { return stopping_; });
    }
  }
  std::shared_ptr<storage::StorageState> store_;
  std::shared_ptr<Runtime> runtime_;
  std::chrono::milliseconds shortest_pause_;
  std::thread thread_;
  std::mutex mutex_;
  std::condition_variable wake_;
  bool stopping_ = false;
};

std::optional<std::pair<std::string, std::string>> load_settings_snapshot(const std::weak_ptr<settings::SettingsState>& weak) {
  auto held = weak.lock();
  if (!held) return std::nullopt;
  auto settings = held->store.load();
  if (!settings) return std::nullopt;
  std::string digest;
  try {
    digest = sha256_hex(settings::app_settings_to_json(*settings).dump());
  } catch (const std::exception&) {
    digest.clear();
  }
  return std::pair(settings->language, digest);
}

}  // namespace

void manage_markdown_mirror(app::AppContext& context) {
  auto runtime = std::make_shared<Runtime>();
  std::weak_ptr<settings::SettingsState> weak = context.try_state<settings::SettingsState>();
  runtime->settings_source = [weak] { return load_settings_snapshot(weak); };
  app::manage_once(context, runtime);
  auto hooks = context.try_state<startup::LifecycleHooks>();
  if (!hooks) return;
  auto timer = std::make_shared<std::shared_ptr<MirrorTimer>>();
  std::lock_guard lock(hooks->mutex);
  hooks->start_mirror_timer = [&context, runtime, timer, previous = std::move(hooks->start_mirror_timer)] {
    if (previous) previous();
    auto store = context.try_state<storage::StorageState>();
    if (!store || *timer) return;
    *timer = std::make_shared<MirrorTimer>(store, runtime, shortest_timer_pause());
    (*timer)->start();
  };
  hooks->stop_services.emplace_back("the markdown mirror timer", [runtime, timer] {
    runtime->stopped.store(true);
    runtime->cancel_requested.store(true);
    if (auto t = std::exchange(*timer, nullptr)) t->stop();
  });
}

Result<void> register_markdown_mirror_commands(commands::Dispatcher& dispatcher) {
  const std::pair<const char*, commands::Body> table[] = {
      {"get_markdown_mirror", get_mirror},
      {"save_markdown_mirror", save_mirror},
      {"sync_markdown_mirror", sync_mirror},
      {"preview_markdown_mirror_conflicts", preview_conflicts},
      {"resolve_markdown_mirror_conflicts", resolve_conflicts},
      {"resolve_markdown_mirror_directory", resolve_directory},
      {"preview_markdown_mirror_cleanup", preview_cleanup},
      {"purge_markdown_mirror_cleanup", purge_cleanup},
      {"get_markdown_mirror_choices", choices},
  };
  for (const auto& [name, body] : table)
    if (auto r = commands::register_command(dispatcher, name, body); !r) return r;
  return {};
}

}  // namespace tessmark::markdown_mirror
