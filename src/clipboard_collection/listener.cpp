// The listener thread "clipboard-collection": decides when the clipboard holds something
// new, skips the program's own content, reads and saves it, retries failures with a
// back-off, tells the front end and keeps the status current. While collection is on it
// watches the clipboard's owner changes (XFixes), which only wake it; every pass also
// compares the change counter, and it passes at least every 2 s, so a missed wake delays.
// The change reader reads each change as it arrives and queues it (change_reader.cpp); a
// pass saves the oldest queued change older than the current one, and reads the current
// one itself only when the reader left it (own content, deferred, empty or failed reads).
//
// A change number goes: new -> (re-read after empty reads or failures)* -> handled.
// A handled number is never read again; only a different number starts new work.
#include <unistd.h>

#include <atomic>
#include <cstdio>

#include "app/app_context.h"
#include "clipboard_collection/collection_internal.h"
#include "records/record_writers.h"
#include "screenshot_recording/screenshot_recording.h"
#include "settings/settings_store.h"

namespace tessmark::clipboard_collection {

namespace {

using Clock = std::chrono::steady_clock;

std::int64_t listener_now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::string local_day_key(app::AppContext& app) {
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[16];
  std::strftime(buf, sizeof buf, "%Y-%m-%d", &tm);
  return app.data_dir() + "\n" + buf;
}

struct StoredStatus {
  std::string state;
  std::optional<std::string> code;
};
StoredStatus stored_status(ClipboardCollectionState& state) {
  std::lock_guard lock(state.status_mutex);
  return {state.status.state, state.status.error_code};
}

class Listener {
 public:
  Listener(app::AppContext& app, std::shared_ptr<ClipboardCollectionState> state)
      : app_(app),
        state_(std::move(state)),
        queue_(std::make_shared<ChangeQueue>()),
        reader_(state_, queue_, [&app](std::uint64_t owner) { return owner_source_app(app, owner); }) {}

  // Changes from now on are read even before the first pass (which starts the reader when
  // this could not).
  void start_reading() {
    std::lock_guard lock(state_->config_mutex);
    const auto& c = state_->config;
    if (c.enabled && (c.text || c.images || c.files)) (void)reader_.start();  // the first pass retries
  }

  void run() {
    next_day_check_ = Clock::now();
    while (!state_->stopped.load()) {
      bool enabled;
      {
        std::lock_guard lock(state_->config_mutex);
        enabled = state_->config.enabled;
      }
      auto wait = std::chrono::milliseconds(enabled && handy_.config_key ? 300 : 2000);
      if (retry_.deadline) {
        const auto now = Clock::now();
        if (*retry_.deadline <= now) {
          retry_.deadline.reset();
          wait = std::chrono::milliseconds(0);
        } else {
          wait = std::min(wait, std::chrono::duration_cast<std::chrono::milliseconds>(*retry_.deadline - now) +
                                    std::chrono::milliseconds(1));
        }
      }
      // A pass that saved a queued change goes straight on to the next one.
      if (progressed_ && queue_->size() > 0) wait = std::chrono::milliseconds(0);
      if (wait.count() > 0) state_->wait_for_wake(wait);
      if (state_->stopped.load()) break;
      std::vector<std::shared_ptr<StatusWaiter>> waiters;
      {
        std::lock_guard lock(state_->waiters_mutex);
        waiters.swap(state_->status_waiters);
      }
      day_check();
      pass(waiters);
      // While a backlog is saved the day file is rewritten at most once a second.
      if (queue_->size() == 0 || Clock::now() >= next_daily_flush_) {
        clipboard_collection_flush_daily(app_);
        next_daily_flush_ = Clock::now() + std::chrono::seconds(1);
      }
      answer_status_waiters(*state_, waiters);
    }
    reader_.stop();
    clipboard_collection_flush_daily(app_);
  }

 private:
  void emit(std::string_view state_text, std::optional<std::string_view> code = std::nullopt, std::uint64_t saved = 0) {
    // Where changes are seen only while our window has the focus, the watching state says so.
    if (state_text == "watching" && !code && state_->clipboard && state_->clipboard->sees_changes_only_with_focus())
      code = "focus_only";
    clipboard_collection_emit_status(app_, state_text, code, saved);
  }

  void day_check() {
    const auto now = Clock::now();
    if (now < next_day_check_) return;
    next_day_check_ = now + std::chrono::seconds(2);
    std::string key = local_day_key(app_);
    if (key == day_key_) return;
    day_key_ = std::move(key);
    const auto stored = stored_status(*state_);
    emit(stored.state, stored.code ? std::optional<std::string_view>(*stored.code) : std::nullopt);
  }

  // Changed source-application rules wake the listener (once the subsystem is there).
  void install_rules_wake() {
    if (rules_wake_installed_) return;
    auto apps = app_.try_state<source_apps::SourceApps>();
    if (!apps) return;
    std::weak_ptr<ClipboardCollectionState> weak = state_;
    apps->set_listener_wake([weak] {
      if (auto s = weak.lock()) (void)s->wake();  // a wake already pending serves
    });
    rules_wake_installed_ = true;
  }

  void mark_handled(std::int64_t sequence) {
    retry_.handled = sequence;
    retry_.clear_retries();
  }

  void fail_save(std::int64_t sequence) {
    retry_after_read_error(retry_, sequence, ReadFailure::kSaveFailed, Clock::now());
    emit("blocked", read_failure_code(ReadFailure::kSaveFailed));
  }

  void pass(std::vector<std::shared_ptr<StatusWaiter>>& waiters) {
    progressed_ = false;
    auto clipboard_lock = clipboard_registry().lock();
    ClipboardCollectionConfig config;
    {
      std::lock_guard lock(state_->config_mutex);
      config = state_->config;
    }
    if (!config.enabled || !(config.text || config.images || config.files)) {
      handy_.reset();
      reader_.stop();
      queue_->clear();
      retry_ = {};
      generation_seen_ = 0;
      return;
    }
    auto store = app_.try_state<storage::StorageState>();
    auto settings_state = app_.try_state<settings::SettingsState>();
    if (!store || !settings_state) {
      emit("blocked", "save_failed");
      return;
    }
    const std::string data_dir = store->data_dir().value_or("");
    install_rules_wake();
    handy_collection_import(app_, *state_, *store, settings_state->store, handy_, config.text,
                            state_->generation.load(), false);
    if (!reader_.running() && !reader_.start()) {
      if (state_->clipboard->desktop_keeps_clipboard()) emit("unsupported", "desktop_keeps_clipboard");
      else emit("blocked", "clipboard_unavailable");
      return;
    }
    platform::Clipboard& clipboard = *state_->clipboard;
    auto sequence = clipboard_sequence_number(clipboard);
    if (!sequence) {
      emit("blocked", "clipboard_unavailable");
      return;
    }
    const std::uint64_t generation = state_->generation.load();
    if (generation != generation_seen_ || data_dir != data_dir_seen_) {
      source_snapshot_.reset();
      if (!data_dir_seen_.empty() && data_dir_seen_ != data_dir) {
        retry_.handled = *sequence;
      } else {
        std::lock_guard lock(state_->baseline_mutex);
        retry_.handled = state_->baseline_sequence;
      }
      retry_.clear_retries();
      emit("watching");
      generation_seen_ = generation;
      data_dir_seen_ = data_dir;
    }

    // Changes read as they came, older than the current one: saved first, one per pass, in order.
    std::optional<QueuedChange> queued = queue_->take_next(retry_.handled, generation);
    if (queued && queued->sequence < *sequence) {
      if (!(retry_.failed_code && retry_.failed_sequence == queued->sequence)) retry_.clear_retries();
      if (waiters.empty() && retry_.deadline && Clock::now() < *retry_.deadline) {
        queue_->push_front(std::move(*queued));
        return;
      }
      // Waiters ask about the current content: they wait for its pass.
      requeue_status_waiters(*state_, waiters);
      progressed_ = true;
      collect(clipboard_lock, *store, settings_state->store, data_dir, config, queued->sequence, waiters,
              std::move(queued));
      return;
    }
    if (queued && queued->sequence != *sequence) queued.reset();

    if (retry_.handled && *retry_.handled == *sequence) {
      const bool failed_here = retry_.failed_code && retry_.failed_sequence == *sequence;
      const std::string state_text = failed_here ? "blocked" : "watching";
      const auto stored = stored_status(*state_);
      const std::optional<std::string> code = failed_here ? retry_.failed_code : std::nullopt;
      if (stored.state != state_text || stored.code != code)
        emit(state_text, code ? std::optional<std::string_view>(*code) : std::nullopt);
      return;
    }
    const bool same_failure = retry_.failed_code && retry_.failed_sequence == *sequence;
    const bool same_empty = retry_.empty_pending && retry_.empty_sequence == *sequence;
    if (!same_failure && !same_empty) retry_.clear_retries();
    if (waiters.empty() && retry_.deadline && Clock::now() < *retry_.deadline) {
      if (queued) queue_->push_front(std::move(*queued));
      return;
    }
    collect(clipboard_lock, *store, settings_state->store, data_dir, config, *sequence, waiters, std::move(queued));
  }

  // One change: the program's own content, the source application's rules, then the
  // content (`queued`: read when the change came; otherwise the current one, read now).
  void collect(ClipboardCollectionRegistry::Guard& clipboard_lock, storage::StorageState& store,
               settings::SettingsStore& settings, const std::string& data_dir, const ClipboardCollectionConfig& config,
               std::int64_t sequence, std::vector<std::shared_ptr<StatusWaiter>>& waiters,
               std::optional<QueuedChange> queued) {
    platform::Clipboard& clipboard = *state_->clipboard;
    // The program's own content (the reader already left changes our own window owned).
    if (clipboard_lock.is_own_write(sequence) || (!queued && clipboard.owned_by_self()) ||
        clipboard_lock.file_cache_find(data_dir, sequence)) {
      mark_handled(sequence);
      emit("watching");
      return;
    }
    auto keep_for_retry = [&] {
      if (queued) queue_->push_front(std::move(*queued));
    };

    auto tracking = source_apps_enabled(store);
    if (!tracking) {
      fail_save(sequence);
      keep_for_retry();
      return;
    }
    if (!snapshot_sequence_ || *snapshot_sequence_ != sequence) {
      if (!*tracking) source_snapshot_.reset();
      else source_snapshot_ = queued ? queued->source : clipboard_source_app(app_, clipboard);
      snapshot_sequence_ = sequence;
    }
    if (*tracking && source_snapshot_) {
      auto excluded = source_app_excluded(store, *source_snapshot_);
      if (!excluded) {
        fail_save(sequence);
        keep_for_retry();
        return;
      }
      if (*excluded) {
        if (queued) {
          mark_handled(sequence);
        } else {
          auto again = clipboard_sequence_number(clipboard);
          if (again && *again == sequence) mark_handled(sequence);
        }
        emit("watching");
        return;
      }
    }

    ClipboardCollectedContent content;
    if (queued) {
      content = queued->content;
    } else {
      content = clipboard_read_content(clipboard, config, screenshot_marker_recent());
      if (state_->stopped.load()) return;
      auto after = clipboard_sequence_number(clipboard);
      if (!after || *after != sequence) {
        requeue_status_waiters(*state_, waiters);
        return;
      }
      if (source_snapshot_ && source_app_changed_since(app_, *source_snapshot_)) source_snapshot_.reset();
    }

    if (std::holds_alternative<ReadSkipped>(content)) {
      mark_handled(sequence);
      emit("watching");
    } else if (std::holds_alternative<ReadEmpty>(content)) {
      if (retry_after_empty_read(retry_, sequence, Clock::now())) requeue_status_waiters(*state_, waiters);
      emit("watching");
    } else if (std::holds_alternative<ReadDeferred>(content)) {
      requeue_status_waiters(*state_, waiters);
    } else if (auto* failed = std::get_if<ReadFailed>(&content)) {
      retry_after_read_error(retry_, sequence, failed->kind, Clock::now());
      emit("blocked", read_failure_code(failed->kind));
    } else if (!save(clipboard_lock, store, settings, data_dir, sequence, content, config)) {
      keep_for_retry();
    }
  }

  // False when the save failed (a retry is scheduled).
  bool save(ClipboardCollectionRegistry::Guard& clipboard_lock, storage::StorageState& store,
            settings::SettingsStore& settings, const std::string& data_dir, std::int64_t sequence,
            const ClipboardCollectedContent& content, const ClipboardCollectionConfig& config) {
    // A text Handy has just pasted is its transcription, imported on its own.
    std::optional<std::string> text_key;
    if (auto* text = std::get_if<ReadText>(&content)) {
      handy_collection_import(app_, *state_, store, settings, handy_, config.text, state_->generation.load(), true);
      if (handy_recent_text_seen(handy_, text->text, Clock::now())) {
        mark_handled(sequence);
        emit("watching");
        return true;
      }
      text_key = clipboard_text_digest(handy_, text->text);
    }
    const std::optional<Json> begun = content_recording_begin(app_);
    StorageResult<std::optional<CollectedItemOutcome>> saved = [&]() -> StorageResult<std::optional<CollectedItemOutcome>> {
      if (source_snapshot_) {
        if (auto r = record_source_app_evidence(store, *source_snapshot_); !r) return std::unexpected(r.error());
      }
      return clipboard_collection_save_item(store, settings, content, source_snapshot_);
    }();
    std::optional<std::pair<std::string, std::string>> completion;
    if (saved && *saved) {
      const CollectedItemOutcome& item = **saved;
      if (item.saved_count > 0 && begun) {
        if (auto text = recording_completion_text(store, item.outcome)) completion = *text;
      }
      clipboard_lock.file_cache_insert(data_dir, sequence, item.fingerprint, item.outcome);
    }
    if (begun) content_recording_finish(app_, begun, completion);
    if (!saved) {
      std::fprintf(stderr, "clipboard collection: saving failed: %s\n", storage::storage_error_into_string(saved.error()).c_str());
      fail_save(sequence);
      return false;
    }
    if (*saved && text_key) remember_collected_text(handy_, *text_key, Clock::now());
    if (source_snapshot_) app_.emit("source-applications-changed", Json(nullptr));
    mark_handled(sequence);
    const std::uint64_t count = *saved ? (**saved).saved_count : 0;
    emit_collection_status(app_, "watching", std::nullopt, count, DailyWrite::kLater);
    if (count > 0) {
      const CollectedItemOutcome& item = **saved;
      const std::string kind(saved_item_event_kind(item.outcome.kind));
      emit_background_content_added(app_, kind);
      const bool image = item.outcome.kind == SavedItemKind::kOcrImage;
      app_.emit("clipboard-collection-saved",
                collection_saved_event_record(kind, item.outcome.paths.size(),
                                              image ? item.outcome.record_ids : std::vector<std::string>{},
                                              item.outcome.tags_unchanged));
    }
    return true;
  }

  app::AppContext& app_;
  std::shared_ptr<ClipboardCollectionState> state_;
  std::shared_ptr<ChangeQueue> queue_;
  ChangeReader reader_;
  bool progressed_ = false;
  bool rules_wake_installed_ = false;
  Clock::time_point next_daily_flush_{};
  HandyImportState handy_;
  ClipboardReadRetry retry_;
  Clock::time_point next_day_check_;
  std::string day_key_;
  std::optional<SourceAppInfo> source_snapshot_;
  std::optional<std::int64_t> snapshot_sequence_;
  std::uint64_t generation_seen_ = 0;
  std::string data_dir_seen_;
};

std::atomic<std::uint64_t> g_event_counter{0};
std::atomic<std::uint64_t> g_recording_counter{0};

}  // namespace

std::function<void()> clipboard_collection_listener(app::AppContext& app,
                                                   std::shared_ptr<ClipboardCollectionState> state) {
  auto listener = std::make_shared<Listener>(app, std::move(state));
  listener->start_reading();
  return [listener] {
    try {
      listener->run();
    } catch (const std::exception& e) {
      std::fprintf(stderr, "clipboard collection stopped: %s\n", e.what());
    }
  };
}

Json collection_saved_event_record(std::string_view kind, std::uint64_t count, const std::vector<std::string>& record_ids,
                                   bool tags_unchanged) {
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(now).count();
  const std::uint64_t n = g_event_counter.fetch_add(1) + 1;
  Json out = Json::object();
  out["eventId"] = "clipboard-" + std::to_string(::getpid()) + "-" + std::to_string(ns < 0 ? 0 : ns) + "-" +
                   std::to_string(n);
  out["savedAt"] = listener_now_ms();
  out["kind"] = std::string(kind);
  out["count"] = count;
  if (!record_ids.empty()) out["recordIds"] = record_ids;
  if (tags_unchanged) out["tagsUnchanged"] = true;
  return out;
}

void emit_background_content_added(app::AppContext& app, std::string_view kind) {
  std::string workspace;
  if (kind == "ocr") workspace = "image";
  else if (kind == "paste") workspace = "paste";
  else if (kind == "path_ref") workspace = "path";
  else return;
  Json payload = Json::object();
  payload["workspace"] = workspace;
  payload["source"] = "background";
  app.emit("workspace-content-added", payload, "main");
}

std::optional<Json> content_recording_begin(app::AppContext& app) {
  auto hud = app.try_state<screenshot_recording::RecordingHudState>();
  if (!hud) return std::nullopt;
  const std::optional<std::string> session = hud->clipboard_recording_session();
  if (!session) return std::nullopt;
  Json input = Json::object();
  input["sessionId"] = *session;
  input["id"] = "collection-" + std::to_string(g_recording_counter.fetch_add(1) + 1);
  input["action"] = "begin";
  input["text"] = nullptr;
  input["format"] = "text";
  app.emit("content-recording-input", input, "main");
  return input;
}

void content_recording_finish(app::AppContext& app, const std::optional<Json>& begun,
                              const std::optional<std::pair<std::string, std::string>>& completion) {
  if (!begun) return;
  Json input = *begun;
  if (completion) {
    input["action"] = "complete";
    input["text"] = completion->first;
    input["format"] = completion->second;
  } else {
    input["action"] = "cancel";
  }
  app.emit("content-recording-input", input, "main");
}

std::expected<std::pair<std::string, std::string>, std::string> recording_completion_text(
    storage::StorageState& store, const SavedItemOutcome& outcome) {
  if (outcome.kind != SavedItemKind::kText) {
    std::string joined;
    for (const auto& p : outcome.paths) joined += (joined.empty() ? "" : "\n") + p;
    return std::make_pair(joined, std::string("path"));
  }
  if (outcome.record_ids.empty()) return std::unexpected(std::string("no record"));
  auto item = storage::storage_get_paste_item(store, outcome.record_ids.front());
  if (!item) return std::unexpected(storage::storage_error_into_string(item.error()));
  if (!*item || !(*item)->text_content) return std::unexpected(std::string("no text"));
  return std::make_pair(*(*item)->text_content, std::string("text"));
}

void answer_status_waiters(ClipboardCollectionState& state, std::vector<std::shared_ptr<StatusWaiter>>& batch) {
  if (batch.empty()) return;
  ClipboardCollectionStatus status;
  {
    std::lock_guard lock(state.status_mutex);
    status = state.status;
  }
  for (auto& waiter : batch) {
    {
      std::lock_guard lock(waiter->mutex);
      waiter->status = status;
    }
    waiter->answered.notify_all();
  }
  batch.clear();
}

void requeue_status_waiters(ClipboardCollectionState& state, std::vector<std::shared_ptr<StatusWaiter>>& batch) {
  std::lock_guard lock(state.waiters_mutex);
  state.status_waiters.insert(state.status_waiters.end(), batch.begin(), batch.end());
  batch.clear();
}

}  // namespace tessmark::clipboard_collection
