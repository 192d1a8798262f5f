// start_lan_sync, stop_lan_sync and get_lan_sync_status: hosting a group through the hub
// and the status record every sync command answers with.
#include "lan_sync/commands/sync_commands.h"

#include <thread>

#include "lan_sync/commands/sync_hosting.h"

#include "lan_sync/files/drop_files.h"
#include "lan_sync/hub/hub_host.h"
#include "lan_sync/session/live_history.h"
#include "lan_sync/lan_sync.h"
#include "lan_sync/device/sending_rule.h"
#include "lan_sync/session/session.h"
#include "lan_sync/session/store_side.h"
#include "lan_sync/commands/session_change.h"
#include "lan_sync/device/trust.h"
#include "settings/settings_store.h"
#include "storage/storage.h"
#include "support/text.h"
#include "lan_sync/wire/failure_code.h"

namespace tessmark::lan_sync {

namespace {

using commands::CommandResult;
using commands::Invocation;

bool sending_load_failed(const LanSession& session) {
  return session.error && LanError::parse(*session.error).is(LanFailure::kSendingLoadFailed);
}

// The status in its one written form: the hub's counts while hosting, the member session's
// (lan_sync/session) otherwise. With the state's lock held.
Json serialize_status(const LanSyncState& state, const std::optional<HostedStatus>& hosted) {
  LanSyncStatus status = lan_sync_status_of(state);
  SyncScope scope = default_sync_scope();
  if (status.scope.is_null()) {
    if (auto rule = selection_rule_from_json(state.session.sending_selection)) scope.selection = *rule;
  } else if (auto read = sync_scope_from_json(status.scope)) {
    scope = *read;
  }
  status.scope = sync_scope_json(scope);
  if (hosted) {
    status.coordinator_peer_id = hosted->local_peer_id;
    status.last_sync_at = hosted->last_sync_at_ms;
    lan_change_totals_observe(state.totals, "h:" + hosted->local_peer_id, hosted->sent_changes,
                              hosted->received_changes);
    status.sent_changes = state.totals.sent();
    status.received_changes = state.totals.received();
  }
  return json_parse(serialize_lan_sync_status(status)).value_or(Json());
}

// The link holds the group secret, and no event carries a secret: the window gets the link
// from a command answer only.
void emit_status_event(app::AppContext& app, Json payload) {
  payload["invitation"] = nullptr;
  app.emit("lan-sync-status", payload, "main");
}

Json status_snapshot(LanSyncState& state) {
  std::lock_guard lock(state.mutex);
  std::optional<HostedStatus> hosted;
  if (state.hosted) hosted = state.hosted->status();
  return serialize_status(state, hosted);
}

// The snapshot and its event under the emit lock, so events leave in the order of their copies.
Json emit_status_snapshot(app::AppContext& app, LanSyncState& state) {
  std::lock_guard order(state.emit_mutex);
  Json payload = status_snapshot(state);
  emit_status_event(app, payload);
  return payload;
}

void take_hosted_status(LanSyncState& state, const HostedStatus& h) {
  std::lock_guard lock(state.mutex);
  state.session.state = h.state;
  state.session.local_peer_id = h.local_peer_id;
  state.session.interval_seconds = h.interval_seconds;
  state.session.error = h.error;
  state.session.peers.clear();
  for (const PeerInfo& p : h.peers) state.session.peers.push_back({p.id, p.name});
  state.session.scope = sync_scope_json(h.scope);
}

// With the state's lock held.
void set_selection_locked(LanSyncState& state, const SelectionRule& rule) {
  SyncScope scope = default_sync_scope();
  if (auto read = sync_scope_from_json(state.session.scope)) scope = *read;
  scope.selection = rule;
  state.session.scope = sync_scope_json(scope);
  state.session.sending_selection = selection_rule_json(rule);
}

std::string trimmed(std::string text) { return trim_unicode_white_space(text); }

CommandResult get_lan_sync_status(Invocation& inv) {
  TRY_ARG(state, inv.state<LanSyncState>("state"));
  // No file service runs yet, so file activity has nothing to report.
  TRY_ARG(inspect, inv.optional_arg<bool>("inspectFileActivity"));
  TRY_ARG(retry, inv.optional_arg<bool>("retrySending"));
  (void)inspect;
  if (retry.value_or(false)) {
    std::lock_guard operation(state->operation_mutex);
    std::lock_guard lock(state->mutex);
    if (sending_load_failed(state->session))
      if (auto rule = load_lan_sending_rule(inv.app().data_dir())) {
        set_selection_locked(*state, *rule);
        state->session.error.reset();
      }
  }
  return commands::Reply(status_snapshot(*state));
}

// Hosting a new group, or a remembered one again; `started` runs once the group is up,
// before the status is answered.
LanResult<Json> host_group(app::AppContext& app_context, const std::shared_ptr<LanSyncState>& state, std::string name,
                           std::uint32_t interval, SyncScope scope, std::optional<HostResume> resume,
                           const std::function<void(LanSyncState&)>& started);

CommandResult start_lan_sync(Invocation& inv) {
  TRY_ARG(state, inv.state<LanSyncState>("state"));
  TRY_ARG(name, inv.arg<std::string>("deviceName"));
  TRY_ARG(interval, inv.arg<std::uint32_t>("intervalSeconds"));
  TRY_ARG(scope_arg, inv.optional_arg<Json>("scope"));
  SyncScope scope = default_sync_scope();
  if (scope_arg) {
    auto read = sync_scope_from_json(*scope_arg);
    if (!read) return commands::error_text(inv.invalid_args_text("scope", read.error().text()));
    scope = *read;
  }
  // The frame is the command's: an invitation that hosts already holds discovery's locks.
  auto frame = GroupChangeFrame::enter(inv.app());
  if (!frame) return commands::error_text(frame.error().text());
  auto hosted = lan_sync_host_group(inv.app(), state, std::move(name), interval, scope,
                                    [&](LanSyncState& started) { (*frame)->capture_group(started); });
  if (!hosted) return commands::error_text(hosted.error().text());
  return commands::Reply(*hosted);
}

}  // namespace

namespace {

LanResult<Json> host_group(app::AppContext& app_context, const std::shared_ptr<LanSyncState>& state, std::string name,
                           std::uint32_t interval, SyncScope scope, std::optional<HostResume> resume,
                           const std::function<void(LanSyncState&)>& started) {
  name = trimmed(std::move(name));
  if (auto ok = validate_device_name(name); !ok) return std::unexpected(ok.error());
  std::lock_guard operation(state->operation_mutex);
  HostOptions options;
  {
    std::lock_guard lock(state->mutex);
    if (state->session.state == "connected" || state->session.state == "hosting")
      return lan_fail(LanFailure::kAlreadyRunning);
    // The group's categories come from the call, its rule from this device's sending rule.
    if (auto rule = selection_rule_from_json(state->session.sending_selection)) scope.selection = *rule;
    options.errors = state->connection_errors;
    options.lan_temp_folder = state->lan_temp_folder;
  }
  lan_drops_discard_all(*state);  // a new session: drops of an earlier one are stale
  // The hosting device's own store takes part in the group like a member's.
  if (auto store = app_context.try_state<storage::StorageState>())
    options.own_store = record_host_round_store(&app_context, store, state);
  options.device_name = name;
  options.resume = std::move(resume);
  options.interval_seconds = interval;
  options.scope = scope;
  app::AppContext* app = &app_context;
  std::weak_ptr<LanSyncState> weak = state;
  LiveTextKeepers keepers = lan_live_text_keepers(app_context);
  options.on_live_text = [weak, changed = keepers.changed](const StoredLiveText& payload) {
    if (weak.lock()) changed(payload);
  };
  options.record_live_texts = keepers.record;
  options.on_history_changed = keepers.history_changed;
  options.on_status = [weak, app](const HostedStatus& h) {
    auto held = weak.lock();
    if (!held) return;
    std::lock_guard order(held->emit_mutex);
    take_hosted_status(*held, h);
    Json payload;
    {
      std::lock_guard lock(held->mutex);
      payload = serialize_status(*held, h);
    }
    emit_status_event(*app, std::move(payload));
  };
  auto host = HubHost::start(std::move(options));
  if (!host) return std::unexpected(host.error());
  std::shared_ptr<HubHost> hosted = std::move(*host);
  const HostedStatus now = hosted->status();
  {
    std::lock_guard lock(state->mutex);
    state->hosted = hosted;
    state->invitation = now.invitation;
    state->session.device_name = name;
  }
  take_hosted_status(*state, now);
  if (started) started(*state);
  return emit_status_snapshot(app_context, *state);
}

}  // namespace

LanResult<Json> lan_sync_host_group(app::AppContext& app, const std::shared_ptr<LanSyncState>& state,
                                    std::string name, std::uint32_t interval, SyncScope scope,
                                    const std::function<void(LanSyncState&)>& started) {
  return host_group(app, state, std::move(name), interval, std::move(scope), std::nullopt, started);
}

LanResult<Json> lan_sync_host_resumed_group(app::AppContext& app, const std::shared_ptr<LanSyncState>& state,
                                            std::string name, std::uint32_t interval, SyncScope scope,
                                            HostResume resume) {
  return host_group(app, state, std::move(name), interval, std::move(scope), std::move(resume), {});
}

namespace {

LanStatus member_disconnect_check(LanSyncState& state, const Json& member, const Invocation& inv,
                                  std::optional<Json>& argument_error);

CommandResult stop_lan_sync(Invocation& inv) {
  TRY_ARG(state, inv.state<LanSyncState>("state"));
  TRY_ARG(member, inv.optional_arg<Json>("member"));
  StopFrame frame(inv.app(), !member);
  std::lock_guard operation(state->operation_mutex);
  if (member) {
    std::optional<Json> argument_error;
    if (auto ok = member_disconnect_check(*state, *member, inv, argument_error); !ok) {
      if (argument_error) return std::unexpected(*argument_error);
      return commands::error_text(ok.error().text());
    }
  }
  frame.leave_group();
  // The group stays remembered: edits made here and not yet delivered are kept for its next
  // session (forgetting the group forgets them).
  Json payload = lan_sync_stop_holding_operation(inv.app(), *state);
  // Stopped either way; a failed marking is still the answer (the event told the state).
  if (auto left = frame.outcome(); !left) return commands::error_text(left.error().text());
  return commands::Reply(payload);
}

}  // namespace

Json lan_sync_stop_holding_operation(app::AppContext& app, LanSyncState& state) {
  std::shared_ptr<HubHost> hosted;
  {
    std::lock_guard lock(state.mutex);
    hosted = std::move(state.hosted);
    state.session.state = "stopped";
  }
  // Joined outside the state's lock: the hub thread may be waiting for it to publish.
  if (hosted) hosted->stop();
  lan_sync_shutdown(state);  // a member session: its worker leaves the group
  lan_drops_discard_all(state);
  {
    std::lock_guard lock(state.mutex);
    state.session.state = "stopped";
    state.session.peers.clear();
    state.session.error.reset();
    state.session.coordinator_peer_id.reset();
    state.invitation.reset();
  }
  return emit_status_snapshot(app, state);
}

namespace {

// The hosted session named by `local_peer_id`: "SYNC_NOT_RUNNING" without one (or while
// it stops), "SYNC_SESSION_EXPIRED" for another peer id.
LanResult<std::shared_ptr<HubHost>> live_text_service(LanSyncState& state, const std::string& local_peer_id) {
  std::lock_guard lock(state.mutex);
  if (!state.hosted || state.hosted->is_stopping()) return lan_fail(LanFailure::kNotRunning);
  if (state.session.local_peer_id != local_peer_id) return lan_fail(LanFailure::kSessionExpired);
  return state.hosted;
}

CommandResult get_lan_live_text(Invocation& inv) {
  TRY_ARG(state, inv.state<LanSyncState>("state"));
  TRY_ARG(local_peer_id, inv.arg<std::string>("localPeerId"));
  auto host = live_text_service(*state, local_peer_id);
  if (!host) {
    // A member reads what its own poll of the coordinator received.
    std::function<Json()> member;
    {
      std::lock_guard lock(state->mutex);
      if (!state->hosted && state->runtime && state->session.state == "connected" &&
          state->session.local_peer_id == local_peer_id)
        member = state->member_live_text_read;
    }
    if (!member) return commands::error_text(host.error().text());
    return commands::Reply(member());
  }
  auto held = (*host)->live_text();
  if ((*host)->is_stopping()) return commands::error_text(std::string(lan_failure_text(LanFailure::kStopped)));
  return commands::Reply(held ? serialize_live_text_payload(*held) : Json());
}

// The one road by which the interval and the scope change: while a group is hosted the
// hub thread takes the change (after a round); while nothing runs only a new sending rule
// may be stored.
LanResult<Json> lan_apply_session_settings(LanSyncState& state, const std::string& data_dir,
                                           std::optional<std::uint32_t> interval,
                                           const std::optional<ScopePatch>& patch) {
  if (patch && patch->selection && !sync_selection_is_valid(*patch->selection)) return lan_fail(LanFailure::kInvalidData);
  if (interval && *interval != 3 && *interval != 5 && *interval != 10) return lan_fail(LanFailure::kInvalidInterval);
  std::lock_guard operation(state.operation_mutex);
  std::shared_ptr<HubHost> hosted;
  std::shared_ptr<SessionRuntime> member;
  SyncScope current = default_sync_scope();
  {
    std::lock_guard lock(state.mutex);
    hosted = state.hosted;
    if (!hosted && state.session.state == "connected") member = state.runtime;
    if (auto read = sync_scope_from_json(state.session.scope)) current = *read;
  }
  if (!hosted && member && member->shared && (patch || interval)) {
    // A member's change goes out with its worker's next exchange; the worker answers once
    // the hub took it.
    auto [reply, answer] = make_channel<LanStatus>();
    SessionEvent event;
    event.reply = reply;
    event.scope_change = ScopeChange{patch.value_or(ScopePatch{}), interval};
    if (!member->shared->commands.send(std::move(event))) return lan_fail(LanFailure::kNotRunning);
    auto got = answer.recv_for(std::chrono::seconds(30));
    if (got.status != RecvStatus::kValue) return lan_fail(LanFailure::kNotRunning);
    if (!*got.value) return std::unexpected(got.value->error());
    if (patch && patch->selection) {
      if (!save_lan_sending_rule(data_dir, *patch->selection)) return lan_fail(LanFailure::kSendingSaveFailed);
      std::lock_guard lock(state.mutex);
      set_selection_locked(state, *patch->selection);
    }
    return status_snapshot(state);
  }
  if (!hosted) {
    if (!patch || interval || !patch->selection ||
        !sync_scope_eq(sync_scope_without_selection(scope_patch_apply(current, *patch)),
                       sync_scope_without_selection(current)))
      return lan_fail(LanFailure::kNotRunning);
    if (auto saved = save_lan_sending_rule(data_dir, *patch->selection); !saved) return std::unexpected(saved.error());
    std::lock_guard lock(state.mutex);
    set_selection_locked(state, *patch->selection);
    if (sending_load_failed(state.session)) state.session.error.reset();
    return serialize_status(state, std::nullopt);
  }
  HostCommand change;
  change.scope = patch;
  change.interval_seconds = interval;
  if (auto done = hosted->command(change); !done) return std::unexpected(done.error());
  if (patch && patch->selection) {
    if (!save_lan_sending_rule(data_dir, *patch->selection)) return lan_fail(LanFailure::kSendingSaveFailed);
    std::lock_guard lock(state.mutex);
    state.session.sending_selection = selection_rule_json(*patch->selection);
  }
  take_hosted_status(state, hosted->status());
  return status_snapshot(state);
}

CommandResult set_lan_sync_interval(Invocation& inv) {
  TRY_ARG(state, inv.state<LanSyncState>("state"));
  TRY_ARG(interval, inv.arg<std::uint32_t>("intervalSeconds"));
  auto status = lan_apply_session_settings(*state, inv.app().data_dir(), interval, std::nullopt);
  if (!status) return commands::error_text(status.error().text());
  return commands::Reply(*status);
}

CommandResult set_lan_sync_scope(Invocation& inv) {
  TRY_ARG(state, inv.state<LanSyncState>("state"));
  TRY_ARG(raw, inv.arg<Json>("scope"));
  auto patch = scope_patch_from_json(raw);
  if (!patch) return commands::error_text(inv.invalid_args_text("scope", patch.error().text()));
  auto status = lan_apply_session_settings(*state, inv.app().data_dir(), std::nullopt, *patch);
  if (!status) return commands::error_text(status.error().text());
  return commands::Reply(*status);
}

// The member form of a stop names the session it means: a running one (hosted or joined),
// this device's peer id in it, connected as a member (a hosting device never matches) and
// the file session the window saw.
LanStatus member_disconnect_check(LanSyncState& state, const Json& member, const Invocation& inv,
                                  std::optional<Json>& argument_error) {
  static constexpr std::array<std::string_view, 3> kKeys = {"localPeerId", "fileSession", "confirmed"};
  Json values = Json::array();
  if (member.is_array() && member.size() == 3) {
    values = member;
  } else if (member.is_object() && member.size() == 3 && !inv.repeated_field("member")) {
    for (std::string_view key : kKeys) {
      if (!member.contains(key)) break;
      values.push_back(member[std::string(key)]);
    }
  }
  if (values.size() != 3 || !values[0].is_string() || !values[1].is_number_unsigned() || !values[2].is_boolean()) {
    argument_error = Json(inv.invalid_args_text("member", "expected an object with localPeerId, fileSession and confirmed"));
    return lan_fail(LanFailure::kNoCode);
  }
  std::lock_guard lock(state.mutex);
  const bool member_running = state.runtime && state.runtime->stop && !state.runtime->stop->load();
  if (!state.hosted && !member_running) return lan_fail(LanFailure::kNotRunning);
  if (state.session.local_peer_id != values[0].get<std::string>() || state.session.state != "connected")
    return lan_fail(LanFailure::kSessionExpired);
  // The status names no file session while no file service runs: the window then sends 0.
  const std::uint64_t file_session = lan_sync_status_of(state).file_session.value_or(0);
  if (values[1].get<std::uint64_t>() != file_session) return lan_fail(LanFailure::kSessionExpired);
  return {};
}

}  // namespace

namespace {

LanResult<std::uint64_t> live_text_submit(LanSyncState& state, const std::string& local_peer_id, std::string text,
                                          std::vector<std::string> targets, std::uint64_t revision) {
  if (revision == 0 || text.size() > kHubMaxLiveText) return lan_fail(LanFailure::kInvalidData);
  auto host = live_text_service(state, local_peer_id);
  if (!host) {
    // A member hands its text to the coordinator over the LAN.
    decltype(state.member_live_text) member;
    {
      std::lock_guard lock(state.mutex);
      if (!state.hosted && state.runtime && state.session.state == "connected" &&
          state.session.local_peer_id == local_peer_id)
        member = state.member_live_text;
    }
    if (!member) return std::unexpected(host.error());
    auto accepted = member(revision, targets, text);
    if (!accepted) return std::unexpected(accepted.error());
    if (accepted->first != local_peer_id) return lan_fail(LanFailure::kInvalidResponse);
    return accepted->second;
  }
  auto accepted = (*host)->submit_live_text(revision, targets, std::move(text));
  if (!accepted) return std::unexpected(accepted.error());
  if ((*host)->is_stopping()) return lan_fail(LanFailure::kStopped);
  if (accepted->source_peer_id != local_peer_id) return lan_fail(LanFailure::kInvalidResponse);
  return accepted->version;
}

}  // namespace

// The automation tools answer with the failure's text.
std::expected<std::uint64_t, std::string> lan_live_text_submit(LanSyncState& state, const std::string& local_peer_id,
                                                               std::string text, std::vector<std::string> targets,
                                                               std::uint64_t revision) {
  auto submitted = live_text_submit(state, local_peer_id, std::move(text), std::move(targets), revision);
  if (!submitted) return std::unexpected(submitted.error().text());
  return *submitted;
}

std::vector<std::string> lan_live_text_takers(LanSyncState& state, const std::string& local_peer_id, std::uint64_t version,
                                              const std::vector<std::string>& targets, std::chrono::milliseconds wait) {
  auto host = live_text_service(state, local_peer_id);
  if (!host) return targets;
  const auto end = std::chrono::steady_clock::now() + wait;
  for (;;) {
    auto took = (*host)->live_text_takers(version, targets);
    if (took.size() == targets.size() || (*host)->is_stopping() || std::chrono::steady_clock::now() >= end) return took;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

std::uint64_t lan_next_live_text_revision(std::uint64_t& last) {
  const auto now = std::chrono::duration_cast<std::chrono::milliseconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count();
  return next_live_text_version(last, now);
}

Result<void> register_lan_sync_commands(commands::Dispatcher& dispatcher) {
  const std::pair<const char*, commands::Body> table[] = {
      {"get_lan_sync_status", get_lan_sync_status},
      {"start_lan_sync", start_lan_sync},
      {"stop_lan_sync", stop_lan_sync},
      {"set_lan_sync_interval", set_lan_sync_interval},
      {"set_lan_sync_scope", set_lan_sync_scope},
      {"get_lan_live_text", get_lan_live_text},
  };
  for (const auto& [name, body] : table)
    if (auto r = commands::register_command(dispatcher, name, body); !r) return r;
  return {};
}

}  // namespace tessmark::lan_sync
