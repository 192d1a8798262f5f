// The session status: its one written form, its updates under the status lock, and the
// "lan-sync-status" event emitted after the lock is released.
#include <chrono>
#include <thread>

#include "lan_sync/files/drop_files.h"
#include "lan_sync/session/session.h"

namespace tessmark::lan_sync {

namespace {

Json optional_text(const std::optional<std::string>& value) { return value ? Json(*value) : Json(nullptr); }

Json status_json(const LanSyncStatus& s) {
  Json out = Json::object();
  out["state"] = s.state;
  out["deviceName"] = s.device_name;
  out["localPeerId"] = optional_text(s.local_peer_id);
  out["coordinatorPeerId"] = optional_text(s.coordinator_peer_id);
  out["invitation"] = optional_text(s.invitation);
  out["intervalSeconds"] = s.interval_seconds;
  out["scope"] = s.scope.is_null() ? Json::object() : s.scope;
  Json peers = Json::array();
  for (const auto& p : s.peers) peers.push_back(Json{{"id", p.id}, {"name", p.name}});
  out["peers"] = std::move(peers);
  out["lastSyncAt"] = s.last_sync_at ? Json(*s.last_sync_at) : Json(nullptr);
  out["error"] = optional_text(s.error);
  out["sentChanges"] = s.sent_changes;
  out["receivedChanges"] = s.received_changes;
  out["fileWarnings"] = s.file_warnings;
  out["warnings"] = s.warnings;
  out["conflicts"] = s.conflicts;
  if (!s.incoming_files.empty()) {
    Json files = Json::array();
    for (const auto& f : s.incoming_files) {
      files.push_back(Json{{"sequence", f.sequence},
                           {"peerId", f.peer_id},
                           {"peerName", optional_text(f.peer_name)},
                           {"name", f.name},
                           {"size", f.size},
                           {"bytes", f.bytes},
                           {"phase", f.phase},
                           {"error", optional_text(f.error)}});
      if (f.path) files.back()["path"] = *f.path;
    }
    out["incomingFiles"] = std::move(files);
  }
  if (s.host_lost) out["hostLost"] = true;
  if (s.history.total > 0) out["history"] = Json{{"synced", s.history.synced}, {"total", s.history.total}};
  if (s.file_session) out["fileSession"] = *s.file_session;
  if (s.active_file_transfers) out["activeFileTransfers"] = *s.active_file_transfers;
  if (s.selection_report)
    out["selectionReport"] = Json{{"eligible", s.selection_report->eligible},
                                  {"skippedExisting", s.selection_report->skipped_existing},
                                  {"skippedCategory", s.selection_report->skipped_category}};
  else
    out["selectionReport"] = nullptr;
  return out;
}

}  // namespace

std::string serialize_lan_sync_status(const LanSyncStatus& status) {
  // Invalid UTF-8 cannot reach here (names are checked), but a replacement beats a throw.
  return status_json(status).dump(-1, ' ', false, Json::error_handler_t::replace);
}

namespace {

void emit_status_payload(app::AppContext* app, const LanSyncStatus& status) {
  if (!app) return;
  try {
    // The link holds the group secret, and no event carries a secret: the window gets
    // the link from a command answer only.
    Json payload = status_json(status);
    payload["invitation"] = nullptr;
    app->emit("lan-sync-status", payload, "main");
  } catch (...) {
    // A failed emit is dropped; the page asks again with the status command.
  }
}

}  // namespace

LanSyncStatus emit_lan_sync_status(app::AppContext* app, LanSyncState& state) {
  // Two threads that each copied and then emitted could deliver the older copy last, and
  // the page keeps the last status it got.
  std::lock_guard order(state.emit_mutex);
  LanSyncStatus snapshot = lan_sync_status_locked_copy(state);
  emit_status_payload(app, snapshot);
  return snapshot;
}

LanSyncStatus lan_sync_status_update(app::AppContext* app, LanSyncState& state,
                                     const std::function<void(LanSession&)>& change) {
  {
    std::lock_guard lock(state.mutex);
    change(state.session);
  }
  // The copy takes the lock again; a change made in between is a newer status, which is
  // what a reader wants anyway.
  return emit_lan_sync_status(app, state);
}

void lan_sync_status_touch_sent(app::AppContext* app, LanSyncState& state) {
  lan_sync_status_update(app, state, [](LanSession& s) {
    s.sent_changes += 1;
    s.last_sync_at = now_unix_ms();
    s.host_lost = false;
  });
}

void end_failed_session(app::AppContext* app, const std::shared_ptr<LanSyncState>& state, const StopFlag& stop,
                        const std::string& state_text, std::string error) {
  if (stop) stop->store(true);
  if (!state) return;
  lan_sync_status_update(app, *state, [&](LanSession& s) {
    s.state = state_text;
    s.error = std::move(error);
    s.peers.clear();
    s.coordinator_peer_id.reset();
  });
  // The caller may be a thread the teardown joins: take the session down from a thread
  // of its own, and only if it is still the session whose flag was raised here.
  std::thread([state, stop] {
    std::shared_ptr<SessionRuntime> runtime;
    {
      std::lock_guard lock(state->mutex);
      if (state->runtime && state->runtime->stop == stop && stop && stop->load()) runtime = std::move(state->runtime);
    }
    if (!runtime) return;
    const std::optional<std::string> peer = lan_sync_status_locked_copy(*state).local_peer_id;
    lan_sync_runtime_shutdown(std::move(runtime));
    // Drops begun under the ended session can no longer be sent.
    if (auto drops = state->drops.lock(); drops && peer) lan_drop_discard_peer(*drops, *peer);
  }).detach();
}

void end_removed_session(app::AppContext* app, const std::shared_ptr<LanSyncState>& state, const SessionLink& link,
                         const LanError& error) {
  if (!state || (link.stop && link.stop->load())) return;
  std::function<void(const std::string&)> told;
  {
    std::lock_guard lock(state->mutex);
    told = state->removed_by_host;
  }
  end_failed_session(app, state, link.stop, "disconnected", error.text());
  if (told) told(link.coordinator_peer_id);
}

}  // namespace tessmark::lan_sync
