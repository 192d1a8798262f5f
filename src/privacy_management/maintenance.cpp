// Background settling of private records, one record per pass and one pass a second for
// the life of the process: a blank record's "unreadable" mark is cleared first; otherwise
// the oldest record waiting for the model is checked outside every store lock and its
// outcome written only if record, mark and configuration are still those it read. This
// model answers through the hook start-up plugs in; without it every model check ends as
// "model not ready" (or "disabled" when the model is off) and is written as such.
#include <condition_variable>
#include <mutex>
#include <stdexcept>

#include <asio/post.hpp>
#include <asio/steady_timer.hpp>

#include "privacy_management/batch_jobs.h"
#include "privacy_management/privacy_management.h"
#include "startup/startup.h"
#include "storage/record_facets.h"
#include "support/hash.h"

namespace tessmark::privacy_management {

namespace {

using storage::RecordKind;
using storage::StorageError;
using storage::StorageResult;

struct Notice {
  std::string kind, id;
};
using PassResult = std::expected<std::optional<Notice>, std::string>;

struct Candidate {
  RecordKind kind = RecordKind::kOcr;
  std::string kind_text, id, token, text;
  VersionedPrivacySettings settings;
  std::uint64_t retry_generation = 0;
  std::uint64_t store_instance = 0;
  bool model_runs = false;
};

bool same_settings(const VersionedPrivacySettings& a, const VersionedPrivacySettings& b) {
  return a.generation == b.generation && a.settings == b.settings;
}

std::string mark_mode(const settings::PrivacyManagementSettings& s, const PrivacyMark& mark) {
  return mark.source == "clipboard" ? s.clipboard_mode : s.screenshot_mode;
}

PrivacySnapshot snapshot_of(const VersionedPrivacySettings& v) {
  return {std::make_shared<const settings::PrivacyManagementSettings>(v.settings),
          v.rules ? v.rules : std::make_shared<const PrivacyRuleSet>()};
}

// A record whose text went blank no longer fits its "unreadable" mark: one such record is
// evaluated again, so the mark follows the text it has now.
std::expected<std::optional<Notice>, std::string> clear_unreadable(app::AppContext& app, storage::StorageState& store) {
  const VersionedPrivacySettings now = privacy_settings_versioned(app);
  std::optional<Notice> notice;
  // Look first without the write transaction: an idle pass must write nothing at all.
  {
    auto guard = storage::storage_lock_connection(store);
    if (!guard) return std::unexpected("privacy_read_failed");
    auto row = records::privacy_unreadable_emptied_record(guard->connection());
    if (!row) return std::unexpected("privacy_read_failed");
    if (!*row) return notice;
  }
  auto written = records::record_write_transaction(store, [&](storage::Connection& conn) -> StorageResult<bool> {
    auto row = records::privacy_unreadable_emptied_record(conn);
    if (!row) return std::unexpected(row.error());
    if (!*row) return false;
    auto kind = storage::parse_tag_record_kind((*row)->kind);
    if (!kind) return std::unexpected(kind.error());
    if (auto r = privacy_evaluate_automatically(conn, *kind, (*row)->id, std::nullopt, snapshot_of(now), false); !r)
      return std::unexpected(r.error());
    notice = Notice{(*row)->kind, (*row)->id};
    return true;
  });
  if (!written) return std::unexpected(storage::storage_error_into_string(written.error()));
  return notice;
}

// The record waiting longest, read with the settings, store instance and text it was judged
// on, so that a later commit can drop its result when any of them changed meanwhile.
std::expected<std::optional<Candidate>, std::string> read_candidate(app::AppContext& app, storage::StorageState& store) {
  Candidate c;
  c.settings = privacy_settings_versioned(app);
  const std::string key = privacy_config_key(c.settings.settings);
  c.store_instance = store.revision.load();
  auto guard = storage::storage_lock_connection(store);
  if (!guard) return std::unexpected("privacy_read_failed");
  storage::Connection& conn = guard->connection();
  auto row = records::privacy_oldest_waiting_record(conn, key);
  if (!row) return std::unexpected("privacy_read_failed");
  if (!*row) return std::optional<Candidate>();
  auto kind = storage::parse_tag_record_kind((*row)->kind);
  if (!kind) return std::unexpected("privacy_read_failed");
  c.kind = *kind;
  c.kind_text = (*row)->kind;
  c.id = (*row)->id;
  c.token = (*row)->token;
  auto mark = storage::record_privacy_mark_read(conn, c.kind, c.id);
  if (!mark) return std::unexpected("privacy_read_failed");
  const auto& s = c.settings.settings;
  if (s.model_enabled && (mark_mode(s, *mark) == "detect" || mark->redaction_pending)) {
    auto incomplete = storage::ocr_record_is_incomplete(conn, c.kind, c.id);
    if (!incomplete) return std::unexpected("privacy_read_failed");
    c.model_runs = !*incomplete;
  }
  auto text = storage::privacy_load_record_text(conn, c.kind, c.id);
  if (!text) return std::unexpected("privacy_read_failed");
  c.text = text->value_or("");
  c.retry_generation = privacy_model_retry_generation();
  return std::optional<Candidate>(std::move(c));
}

using ModelAnswer = std::expected<PrivacyModelAnswer, PrivacyModelFailure>;

// The model's answer for the candidate's text, asked outside every store lock; a failure
// code makes the caller write the record as failed or leave it.
ModelAnswer model_check(app::AppContext& app, const Candidate& c, std::optional<PrivacyActivityTicket>& ticket) {
  if (!c.model_runs) return std::unexpected(PrivacyModelFailure{"privacy_model_disabled"});
  const VersionedPrivacySettings now = privacy_settings_versioned(app);
  if (!same_settings(now, c.settings) || privacy_model_retry_generation() != c.retry_generation)
    return std::unexpected(PrivacyModelFailure{"privacy_model_disabled"});
  ticket = privacy_activity_begin(PrivacyActivitySource::kAutomatic, PrivacyActivityStage::kModelWaiting);
  privacy_activity_set_stage(*ticket, PrivacyActivityStage::kModel);
  auto answer = privacy_model_classify(c.settings.settings, c.text);
  privacy_activity_set_stage(*ticket, PrivacyActivityStage::kCommitting);
  return answer;
}

// The model's verdict on an unchanged text: private with what it found, or cleared.
StorageResult<bool> settle_with_model(storage::Connection& conn, const Candidate& c, PrivacyMark m,
                                      const PrivacyModelAnswer& answer) {
  const auto& s = c.settings.settings;
  auto tags = storage::record_tag_ids(conn, c.kind, c.id);
  if (!tags) return std::unexpected(tags.error());
  const PrivacySnapshot snapshot = snapshot_of(c.settings);
  if (s.combine_rules && snapshot.rules->rejected_enabled) return false;
  PrivacyRuleEval eval = privacy_evaluate_with_model(s, *snapshot.rules, c.text, answer);
  auto hash = storage::record_privacy_content_hash(conn, c.kind, c.id);
  if (!hash) return std::unexpected(hash.error());
  if (eval.categories.empty()) {
    if (tags_contain_system_private(*tags)) {
      tag_ids_remove_system_private(*tags);
      if (auto t = storage::privacy_write_record_tags(conn, c.kind, c.id, *tags); !t) return std::unexpected(t.error());
    }
    PrivacyMark clear;
    clear.reason = std::string(kReasonClear);
    clear.source = m.source;
    clear.content_hash = *hash;
    clear.config_hash = privacy_config_key(s);
    if (auto r = storage::privacy_store_record_mark(conn, c.kind, c.id, clear); !r) return std::unexpected(r.error());
    return true;
  }
  if (!tags_contain_system_private(*tags)) {
    tags->push_back(std::string(storage::kSystemTagPrivate));
    if (auto t = storage::privacy_write_record_tags(conn, c.kind, c.id, *tags); !t) return std::unexpected(t.error());
  }
  auto redaction = privacy_redaction_build(conn, c.kind, c.id, c.text, eval);
  if (!redaction) return std::unexpected(redaction.error());
  m.redaction = std::move(*redaction);
  m.redaction_checked = *hash;
  m.reason = std::string(eval.matches.rules.empty() ? kReasonModel : kReasonCombined);
  m.categories = std::move(eval.categories);
  m.matches = std::move(eval.matches);
  m.config_hash = privacy_config_key(s);
  if (auto r = storage::privacy_store_record_mark(conn, c.kind, c.id, m); !r) return std::unexpected(r.error());
  return true;
}

// Decided on the mark as stored now, not as read; answers whether the record changed.
StorageResult<bool> settle(storage::Connection& conn, const Candidate& c, const ModelAnswer& answer) {
  auto stored = storage::record_privacy_mark_read(conn, c.kind, c.id);
  if (!stored) return std::unexpected(stored.error());
  PrivacyMark m = *stored;
  auto current = storage::privacy_load_record_text(conn, c.kind, c.id);
  if (!current) return std::unexpected(current.error());
  const auto& s = c.settings.settings;
  const std::string key = privacy_config_key(s);
  auto store = [&](const PrivacyMark& mark) -> StorageResult<bool> {
    if (auto r = storage::privacy_store_record_mark(conn, c.kind, c.id, mark); !r) return std::unexpected(r.error());
    return true;
  };
  if (m.redaction_pending) {
    if (m.token.value_or("") != c.token || !*current) return false;
    auto hash = storage::record_privacy_content_hash(conn, c.kind, c.id);
    if (!hash) return std::unexpected(hash.error());
    if (**current != c.text || *hash != m.redaction_checked) {
      if (auto r = privacy_evaluate_record(conn, c.kind, c.id, m, snapshot_of(c.settings), false); !r)
        return std::unexpected(r.error());
      return true;
    }
    m.redaction_pending = false;
    m.redaction.reset();
    m.token.reset();
    return store(m);
  }
  if (!m.automatic || (m.reason != "model_error" && m.reason != "review_required" && m.reason != "model_pending"))
    return false;
  if (m.token.value_or("") != c.token || !*current) return false;
  const std::string text_hash = sha256_hex(**current);
  auto incomplete = storage::ocr_record_is_incomplete(conn, c.kind, c.id);
  if (!incomplete) return std::unexpected(incomplete.error());
  if (*incomplete) {
    m.reason = "review_required";
    m.ocr_incomplete = true;
    m.content_hash = text_hash;
    m.config_hash = key;
    return store(m);
  }
  const bool detect = mark_mode(s, m) == "detect" && s.model_enabled;
  if (**current != c.text || m.content_hash != text_hash) {
    if (!detect) {
      m.reason = "review_required";
      m.content_hash = text_hash;
      m.config_hash = key;
      return store(m);
    }
    if (auto r = privacy_evaluate_automatically(conn, c.kind, c.id, std::nullopt, snapshot_of(c.settings), false); !r)
      return std::unexpected(r.error());
    return true;
  }
  if (detect && answer) return settle_with_model(conn, c, m, *answer);
  auto tags = storage::record_tag_ids(conn, c.kind, c.id);
  if (!tags) return std::unexpected(tags.error());
  if (!tags_contain_system_private(*tags)) return false;
  m.config_hash = key;
  m.reason = detect ? "model_error" : "review_required";
  return store(m);
}

PassResult commit(app::AppContext& app, storage::StorageState& store, const Candidate& c, const ModelAnswer& answer,
                  bool& changed) {
  if (store.revision.load() != c.store_instance) return std::optional<Notice>();
  auto written = records::record_write_transaction(store, [&](storage::Connection& conn) -> StorageResult<bool> {
    const VersionedPrivacySettings now = privacy_settings_versioned(app);
    if (!same_settings(now, c.settings) || privacy_model_retry_generation() != c.retry_generation) return false;
    return settle(conn, c, answer);
  });
  if (!written) return std::unexpected("privacy_write_failed");
  changed = *written;
  if (!changed) return std::optional<Notice>();
  return std::optional<Notice>(Notice{c.kind_text, c.id});
}

PassResult maintenance_pass(app::AppContext& app, storage::StorageState& store) {
  auto cleared = clear_unreadable(app, store);
  if (!cleared || *cleared) return cleared;
  auto candidate = read_candidate(app, store);
  if (!candidate) return std::unexpected(candidate.error());
  if (!*candidate) {
    privacy_model_release_idle();
    return std::optional<Notice>();
  }
  std::optional<PrivacyActivityTicket> ticket;
  const ModelAnswer answer = model_check(app, **candidate, ticket);
  bool changed = false;
  PassResult result = commit(app, store, **candidate, answer, changed);
  if (ticket) {
    PrivacyActivityOutcome outcome = PrivacyActivityOutcome::kCancelled;
    if (!result || (changed && !answer)) outcome = PrivacyActivityOutcome::kFailed;
    else if (changed) outcome = PrivacyActivityOutcome::kCompleted;
    privacy_activity_finish(*ticket, outcome);
  }
  return result;
}

struct MaintenanceLoop : std::enable_shared_from_this<MaintenanceLoop> {
  app::AppContext& app;
  // Weak: the loop must not keep the store (and its connections) alive past shutdown.
  std::weak_ptr<storage::StorageState> store;
  asio::steady_timer timer;
  std::atomic<bool> stopped{false};
  // A pass in flight holds the store; stopping waits for it, so the store closes at exit.
  std::mutex pass_mutex;
  std::condition_variable pass_done;
  bool in_pass = false;

  void stop() {
    std::unique_lock lock(pass_mutex);
    stopped.store(true);
    pass_done.wait_for(lock, std::chrono::seconds(30), [&] { return !in_pass; });
  }

  MaintenanceLoop(app::AppContext& context, const std::shared_ptr<storage::StorageState>& s)
      : app(context), store(s), timer(context.runtime().io()) {}

  void run_pass() {
    if (stopped.load()) return;
    app.runtime().spawn_blocking([self = shared_from_this()] {
      {
        std::lock_guard lock(self->pass_mutex);
        if (self->stopped.load()) return;
        self->in_pass = true;
      }
      auto store = self->store.lock();
      try {
        if (!store) throw std::runtime_error("store closed");
        auto result = maintenance_pass(self->app, *store);
        if (result && *result) {
          Json payload = Json::object();
          payload["kind"] = (*result)->kind;
          payload["id"] = (*result)->id;
          self->app.emit("privacy-management-changed", payload);
        }
      } catch (...) {
        // Dropped like any failed pass: the next one tries again.
      }
      store.reset();
      {
        std::lock_guard lock(self->pass_mutex);
        self->in_pass = false;
      }
      self->pass_done.notify_all();
      self->schedule();
    });
  }

  void schedule() {
    if (stopped.load()) return;
    timer.expires_after(std::chrono::seconds(1));
    timer.async_wait([self = shared_from_this()](const std::error_code& ec) {
      if (!ec) self->run_pass();
    });
  }
};

}  // namespace

void privacy_maintenance_install(app::AppContext& context) {
  auto hooks = context.try_state<startup::LifecycleHooks>();
  if (!hooks) return;
  // The loop is made when set-up starts the privacy services, once the store exists.
  auto running = std::make_shared<std::shared_ptr<MaintenanceLoop>>();
  auto start = [&context, running] {
    auto store = context.try_state<storage::StorageState>();
    if (!store || *running) return;
    *running = std::make_shared<MaintenanceLoop>(context, store);
    (*running)->schedule();  // the first pass a second after start, like every later one
  };
  std::lock_guard lock(hooks->mutex);
  hooks->start_privacy = [start, previous = std::move(hooks->start_privacy)] {
    if (previous) previous();
    start();
  };
  hooks->stop_services.emplace_back("privacy maintenance and batch checks", [running] {
    batch_cancel_running();
    if (auto loop = std::exchange(*running, nullptr)) {
      loop->stop();
      asio::post(loop->timer.get_executor(), [loop] { loop->timer.cancel(); });
    }
  });
}

}  // namespace tessmark::privacy_management
