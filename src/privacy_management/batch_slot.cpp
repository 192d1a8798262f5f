// The one batch job slot of the process: the latest job's status and its cancel flag, the
// status event, and the commands that start, read, cancel a job and retry model checks.
// Nothing slow runs under the slot mutex; events go out after it is released.
#include <exception>

#include "support/clock.h"

#include "privacy_management/batch_jobs.h"
#include "privacy_management/privacy_management.h"

namespace tessmark::privacy_management {

namespace {

using commands::CommandResult;
using commands::Invocation;

// Holds the latest batch job and passes control between the commands and the blocking task that
// runs it. A start checks filter and settings, claims the slot, sends the first status and spawns
// the task. Reports enter through batch_slot_publish, which accepts them while their job id still
// matches the slot, and a cancel request travels through an atomic flag shared with the job.
// Revisions for the slot are drawn while it is held, so a later status carries a higher number.
std::atomic<std::uint64_t> g_batch_revision{1};

struct BatchSlot {
  std::mutex mutex;
  // Set by SlotHold and not reset here; start, status and cancel then answer kUnavailable and
  // batch_slot_publish returns false.
  bool broken = false;
  std::optional<PrivacyBatchStatus> status;
  // Shared with the BatchJob; each start installs a new flag, so one raised for an old job does
  // not reach its successor.
  std::shared_ptr<std::atomic<bool>> cancel;
};

BatchSlot& batch_slot() {
  static BatchSlot slot;
  return slot;
}

// Holds the slot; a holder that leaves by an exception marks it broken for good.
class SlotHold {
 public:
  // The count is taken on entry because a hold may begin while another exception is already
  // unwinding: 1 on entry and 1 on exit leaves the slot usable, 2 on exit marks it broken.
  SlotHold() : slot_(batch_slot()), lock_(slot_.mutex), exceptions_(std::uncaught_exceptions()) {}
  ~SlotHold() {
    if (std::uncaught_exceptions() > exceptions_) slot_.broken = true;
  }
  BatchSlot* operator->() const { return &slot_; }
  void release() { lock_.unlock(); }

 private:
  BatchSlot& slot_;
  std::unique_lock<std::mutex> lock_;
  int exceptions_;
};

const char* const kUnavailable = "privacy_batch_unavailable";

void emit_status(app::AppContext& app, const PrivacyBatchStatus& status) {
  app.emit("privacy-management-batch-changed", batch_status_to_json(status));
}

// Skip counter names paired with their fields; a counter without a row here does not reach the
// JSON.
constexpr std::pair<const char*, std::uint64_t BatchSkipCounts::*> kSkipFields[] = {
    {"already_private", &BatchSkipCounts::already_private}, {"dismissed", &BatchSkipCounts::dismissed},
    {"no_text", &BatchSkipCounts::no_text},                 {"incomplete", &BatchSkipCounts::incomplete},
    {"too_large", &BatchSkipCounts::too_large},             {"changed", &BatchSkipCounts::changed},
    {"missing", &BatchSkipCounts::missing}};

Json skip_counts_json(const BatchSkipCounts& counts) {
  Json out = Json::object();
  for (const auto& [key, field] : kSkipFields) out[key] = counts.*field;
  return out;
}

CommandResult batch_start(Invocation& inv) {
  TRY_ARG(filter, batch_filter_arg(inv));
  if (auto valid = batch_filter_validate(filter, true); !valid) return commands::error_text(valid.error());
  app::AppContext& app = inv.app();
  auto store = app.try_state<storage::StorageState>();
  if (!store) return commands::error_text(kUnavailable);
  VersionedPrivacySettings first = privacy_settings_versioned(app);
  // Readiness is asked between two settings reads; if values or generation moved meanwhile, the
  // answer may belong to another provider and the start is refused.
  const bool ready = privacy_model_ready(first.settings.model_provider);
  VersionedPrivacySettings second = privacy_settings_versioned(app);
  if (!(first.settings == second.settings) || first.generation != second.generation)
    return commands::error_text("privacy_batch_settings_changed");
  if (first.settings.model_enabled && !ready) return commands::error_text("privacy_batch_model_not_ready");

  PrivacyBatchStatus status;
  auto cancel = std::make_shared<std::atomic<bool>>(false);
  {
    SlotHold slot;
    if (slot->broken) return commands::error_text(kUnavailable);
    // Check and claim share one hold, so two simultaneous starts cannot both pass; a finished
    // job's status is simply overwritten.
    if (slot->status && !batch_phase_final(slot->status->phase)) return commands::error_text("privacy_batch_busy");
    status.job_id = "privacy-batch-" + std::to_string(unix_now_ms()) + "-" + std::to_string(privacy_sequence_next());
    status.revision = privacy_batch_revision_next();
    status.filter = filter;
    slot->status = status;
    slot->cancel = cancel;
  }
  emit_status(app, status);
  BatchJob job{status, store, &app, cancel, ready, std::move(first)};
  app.runtime().spawn_blocking([job = std::move(job)]() mutable {
    // Copied out before the move, since the handler below runs after job has been moved from.
    const std::string job_id = job.status.job_id;
    app::AppContext* events = job.app;
    try {
      privacy_batch_job_run(std::move(job));
    } catch (...) {
      // A fault inside the run leaves no final phase: publish one so the slot frees.
      PrivacyBatchStatus failed;
      {
        SlotHold slot;
        // If another job owns the slot by now, its status must stay untouched; this return also
        // ends the task without rethrowing.
        if (slot->broken || !slot->status || slot->status->job_id != job_id) return;
        slot->status->phase = "failed";
        slot->status->stage.reset();
        slot->status->current_kind.reset();
        slot->status->error = "privacy_batch_aborted";
        slot->status->revision = privacy_batch_revision_next();
        failed = *slot->status;
      }
      emit_status(*events, failed);
      throw;
    }
  });
  return batch_status_to_json(status);
}

CommandResult batch_status(Invocation&) {
  SlotHold slot;
  if (slot->broken) return commands::error_text(kUnavailable);
  if (!slot->status) return Json();
  return batch_status_to_json(*slot->status);
}

CommandResult batch_cancel(Invocation& inv) {
  TRY_ARG(job_id, inv.arg<std::string>("jobId"));
  PrivacyBatchStatus copy;
  {
    SlotHold slot;
    if (slot->broken) return commands::error_text(kUnavailable);
    if (!slot->status || slot->status->job_id != job_id) return commands::error_text("privacy_batch_job_not_found");
    // Raised even for a finished job, whose phase and revision then stay as they are.
    if (slot->cancel) slot->cancel->store(true);
    if (!batch_phase_final(slot->status->phase)) {
      slot->status->phase = "cancelling";
      slot->status->revision = privacy_batch_revision_next();
    }
    copy = *slot->status;
  }
  emit_status(inv.app(), copy);
  return batch_status_to_json(copy);
}

CommandResult retry_model_checks(Invocation& inv) {
  if (!privacy_settings_versioned(inv.app()).settings.model_enabled)
    return commands::error_text("privacy_model_disabled");
  // The generation is part of privacy_config_key, so keys made before this call no longer match.
  privacy_model_retry_generation_advance();
  return Json();
}

}  // namespace

std::uint64_t privacy_batch_revision_next() { return g_batch_revision.fetch_add(1); }


// Other phases, "cancelling" included, keep the slot busy; a new end phase must be added here or
// later starts stay refused.
bool batch_phase_final(const std::string& phase) {
  return phase == "completed" || phase == "failed" || phase == "cancelled";
}

Json batch_status_to_json(const PrivacyBatchStatus& s) {
  Json out = Json::object();
  out["job_id"] = s.job_id;
  out["revision"] = s.revision;
  out["phase"] = s.phase;
  out["stage"] = s.stage ? Json(*s.stage) : Json();
  out["filter"] = batch_filter_to_json(s.filter);
  out["engine"] = s.engine;
  out["model_provider"] = s.model_provider ? Json(*s.model_provider) : Json();
  out["model_categories"] = s.model_categories ? Json(*s.model_categories) : Json();
  out["total"] = s.total;
  out["processed"] = s.processed;
  out["checked"] = s.checked;
  out["matched"] = s.matched;
  out["marked"] = s.marked;
  out["skipped"] = s.skipped;
  out["failed"] = s.failed;
  out["pending"] = s.pending;
  out["current_kind"] = s.current_kind ? Json(std::string(storage::record_kind_text(*s.current_kind))) : Json();
  out["error"] = s.error ? Json(*s.error) : Json();
  out["skip_counts"] = skip_counts_json(s.skip_counts);
  return out;
}

void batch_cancel_running() {
  SlotHold slot;
  // No phase change or event here; the next unfinished report turns into "cancelling" in
  // batch_slot_publish.
  if (slot->cancel) slot->cancel->store(true);
}

// Writes the phase, total and revision it settled on back into the caller's status and emits
// nothing itself; false means the job no longer owns the slot or the slot is broken.
bool batch_slot_publish(PrivacyBatchStatus& status) {
  SlotHold slot;
  if (slot->broken || !slot->status || slot->status->job_id != status.job_id) return false;
  if (!batch_phase_final(status.phase) && slot->cancel && slot->cancel->load()) status.phase = "cancelling";
  // Keeps progress within the total: 103 processed of 100 is stored as total 103.
  if (status.total < status.processed) status.total = status.processed;
  status.revision = privacy_batch_revision_next();
  slot->status = status;
  return true;
}

Result<void> register_batch_commands(commands::Dispatcher& dispatcher) {
  if (auto r = register_batch_preview_command(dispatcher); !r) return r;
  if (auto r = commands::register_command(dispatcher, "privacy_management_batch_start", batch_start); !r) return r;
  if (auto r = commands::register_command(dispatcher, "privacy_management_batch_status", batch_status); !r) return r;
  if (auto r = commands::register_command(dispatcher, "privacy_management_batch_cancel", batch_cancel); !r) return r;
  return commands::register_command(dispatcher, "privacy_management_retry_model_checks", retry_model_checks);
}

}  // namespace tessmark::privacy_management
