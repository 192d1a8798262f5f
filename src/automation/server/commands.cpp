// The automation state's commands: the status view, the connection details for the main
// window, switching AI access and moving the port, and renewing the token. A server is
// started before the configuration is saved and committed only after, so a failed save
// leaves the old server and the old files in force.
#include <algorithm>
#include <cstdlib>
#include <utility>

#include "ai_assistant/ai_assistant.h"
#include "app/app_context.h"
#include "automation/server/server.h"
#include "automation/workspace/workspace.h"
#include "commands/commands.h"
#include "lan_sync/lan_sync.h"
#include "settings/settings_store.h"
#include "startup/startup.h"
#include "storage/storage.h"
#include "support/json.h"
#include "support/result.h"

namespace tessmark::automation::server {

namespace {

using commands::CommandResult;
using commands::Invocation;

// Servers join their threads when released; that waits on requests that may want the
// state's lock, so a released server is destroyed only after the lock is let go.
using Retired = std::unique_ptr<McpServer>;

SnapshotSource snapshot_source(const std::shared_ptr<AutomationServerState>& state) {
  return [weak = std::weak_ptr(state)]() -> std::optional<AutomationConfig> {
    auto held = weak.lock();
    if (!held) return std::nullopt;
    std::lock_guard lock(held->mutex);
    return held->config;
  };
}

// Tests shorten the keep-alive interval of the notification streams through the
// environment; the application uses the standard 15 seconds.
std::expected<std::unique_ptr<McpServer>, std::string> start_server(app::AppContext& app, std::uint16_t port,
                                                                   const std::string& token,
                                                                   const std::shared_ptr<AutomationServerState>& state) {
  auto server = McpServer::start(app, port, token, snapshot_source(state));
  if (server)
    if (const char* ms = std::getenv("TESSMARK_TEST_MCP_KEEPALIVE_MS"); ms && std::atoi(ms) > 0)
      (*server)->set_keep_alive_interval(std::chrono::milliseconds(std::atoi(ms)));
  return server;
}

// Makes the state hold the configuration of `data_dir`; a change of folder stops the server.
std::expected<void, std::string> ensure_config(AutomationServerState& state, const std::string& data_dir,
                                               Retired& retired) {
  if (data_dir.empty()) return std::unexpected("TRANSFER_SETTINGS_READ_FAILED");
  if (state.data_dir && *state.data_dir != data_dir) {
    retired = std::move(state.server);
    state.config.reset();
    state.pending_input.reset();
    state.device_transfer_targets.reset();
    ++state.automation_version;
  }
  if (state.config) return {};
  auto loaded = load_automation_config(data_dir);
  if (!loaded) return std::unexpected(loaded.error());
  state.config = *loaded;
  state.data_dir = data_dir;
  return {};
}

Json status_view(const AutomationServerState& state) {
  namespace tools = automation;
  const AutomationConfig config = state.config.value_or(AutomationConfig{});
  Json view = {{"integrationVersion", tools::kIntegrationVersion},
               {"realtimeTextEnabled", config.realtime_text_enabled},
               {"aiEnabled", config.ai_enabled},
               {"permissions", tools::permissions_to_json(config.permissions)},
               {"recordFilter", tools::record_filter_to_json(config.record_filter)},
               {"recordQueryLimits", tools::record_query_limits_to_json(config.record_query_limits)},
               {"running", state.server && state.server->is_serving()},
               {"port", config.port},
               {"endpoint", "http://127.0.0.1:" + std::to_string(config.port) + "/mcp"},
               {"allowedFolders", config.allowed_folders},
               {"restrictFileAccess", config.restrict_file_access}};
  // A server whose serving thread gave up reads as stopped, with the start error.
  if (state.start_error) view["error"] = *state.start_error;
  else if (state.server && !state.server->is_serving()) view["error"] = "TRANSFER_AI_START_FAILED";
  view["automationVersion"] = state.automation_version;
  return view;
}

std::expected<void, std::string> apply_config(app::AppContext& app, const std::shared_ptr<AutomationServerState>& state,
                                              AutomationConfig next, Retired& retired) {
  if (next.port < 1024) return std::unexpected("TRANSFER_AI_PORT_INVALID");
  if (!state->config) return std::unexpected("TRANSFER_SETTINGS_READ_FAILED");
  const bool port_changes = next.port != state->config->port;
  std::unique_ptr<McpServer> started;
  if (next.ai_enabled && state->quitting) return std::unexpected("TRANSFER_AI_START_FAILED");
  if (next.ai_enabled && (port_changes || !state->server || !state->server->is_serving())) {
    auto server = start_server(app, next.port, next.token, state);
    if (!server) return std::unexpected(server.error());
    started = std::move(*server);
  } else if (!next.ai_enabled && port_changes) {
    if (auto probe = probe_port(next.port); !probe) return probe;
  }
  if (!state->data_dir) {
    retired = std::move(started);
    return std::unexpected("TRANSFER_SETTINGS_SAVE_FAILED");
  }
  if (auto saved = save_automation_config_checked(next, *state->data_dir); !saved) {
    retired = std::move(started);
    return saved;
  }
  state->config = std::move(next);
  // The new server is already listening, so the old port closes only after it.
  if (started || !state->config->ai_enabled) retired = std::exchange(state->server, std::move(started));
  // Connected clients learn that what they may do changed.
  if (state->server) state->server->publish(state->config->token, state->config->port);
  state->start_error.reset();
  return {};
}

// Runs `change` on the locked state and answers the status view, telling the main window.
CommandResult change_and_answer(Invocation& inv,
                                const std::function<std::expected<void, std::string>(
                                    const std::shared_ptr<AutomationServerState>&, Retired&)>& change) {
  TRY_ARG(state, inv.state<AutomationServerState>("state"));
  Retired retired;
  Json view;
  {
    std::lock_guard lock(state->mutex);
    if (auto ready = ensure_config(*state, inv.app().data_dir(), retired); !ready)
      return commands::error_text(ready.error());
    if (auto changed = change(state, retired); !changed) return commands::error_text(changed.error());
    view = status_view(*state);
  }
  retired.reset();
  inv.app().emit("device-transfer-settings-changed", view, "main");
  return commands::Reply(view);
}

// What decides the assistant's tool calls (it runs whether or not outside agents may connect).
Json grants_of(const AutomationConfig& config) {
  namespace tools = automation;
  return Json{{"permissions", tools::permissions_to_json(config.permissions)},
              {"recordFilter", tools::record_filter_to_json(config.record_filter)},
              {"recordQueryLimits", tools::record_query_limits_to_json(config.record_query_limits)},
              {"allowedFolders", config.allowed_folders},
              {"restrictFileAccess", config.restrict_file_access}};
}

CommandResult configure_device_transfer_ai(Invocation& inv) {
  namespace tools = automation;
  TRY_ARG(enabled, inv.arg<bool>("enabled"));
  TRY_ARG(port, inv.optional_arg<std::uint32_t>("port"));
  TRY_ARG(allowed_folders, inv.optional_arg<std::vector<std::string>>("allowedFolders"));
  TRY_ARG(restrict_file_access, inv.optional_arg<bool>("restrictFileAccess"));
  TRY_ARG(permissions_json, inv.optional_arg<Json>("permissions"));
  TRY_ARG(filter_json, inv.optional_arg<Json>("recordFilter"));
  TRY_ARG(limits_json, inv.optional_arg<Json>("recordQueryLimits"));
  std::optional<tools::Permissions> permissions;
  if (permissions_json) {
    auto read = tools::permissions_from_json(*permissions_json);
    if (!read) return commands::error_text("invalid args `permissions` for command `configure_device_transfer_ai`: " + read.error());
    permissions = *read;
  }
  std::optional<tools::RecordFilter> filter;
  if (filter_json) {
    auto read = tools::record_filter_from_json(*filter_json);
    if (!read) return commands::error_text("invalid args `recordFilter` for command `configure_device_transfer_ai`: " + read.error());
    filter = *read;
    for (auto* list : {&filter->excluded_tag_ids, &filter->excluded_reference_folders}) {
      std::sort(list->begin(), list->end());
      list->erase(std::unique(list->begin(), list->end()), list->end());
    }
    if (auto valid = tools::validate_record_filter(*filter); !valid) return commands::error_text(valid.error());
  }
  std::optional<tools::RecordQueryLimits> limits;
  if (limits_json) {
    auto read = tools::record_query_limits_from_json(*limits_json);
    if (!read) return commands::error_text("invalid args `recordQueryLimits` for command `configure_device_transfer_ai`: " + read.error());
    if (auto valid = tools::validate_record_query_limits(*read); !valid) return commands::error_text(valid.error());
    limits = *read;
  }
  if (allowed_folders) {
    if (allowed_folders->size() > 32) return commands::error_text("TRANSFER_SETTINGS_SAVE_FAILED");
    for (const std::string& folder : *allowed_folders)
      if (folder.empty() || folder.front() != '/' || folder.find('\0') != std::string::npos)
        return commands::error_text("TRANSFER_SETTINGS_SAVE_FAILED");
  }
  bool grants_changed = false;
  CommandResult answer = change_and_answer(inv, [&](const std::shared_ptr<AutomationServerState>& state, Retired& retired) {
    AutomationConfig next = *state->config;
    next.ai_enabled = enabled;
    if (port) {
      if (*port < 1024 || *port > 65535) return std::expected<void, std::string>(std::unexpected("TRANSFER_AI_PORT_INVALID"));
      next.port = static_cast<std::uint16_t>(*port);
    }
    if (allowed_folders) next.allowed_folders = *allowed_folders;
    if (restrict_file_access) next.restrict_file_access = *restrict_file_access;
    if (permissions) next.permissions = *permissions;
    if (filter) next.record_filter = *filter;
    if (limits) next.record_query_limits = *limits;
    if (next.token.empty()) {
      auto token = random_hex_token();
      if (!token) return std::expected<void, std::string>(std::unexpected(token.error()));
      next.token = *token;
    }
    const bool changed = grants_of(next) != grants_of(*state->config);
    auto applied = apply_config(inv.app(), state, std::move(next), retired);
    grants_changed = applied && changed;
    return applied;
  });
  // A running assistant turn was planned under the old grants; it stops rather than go on.
  if (grants_changed)
    if (auto assistant = inv.app().try_state<ai_assistant::AiAssistantState>())
      ai_assistant::stop_all_ai_assistant_turns(*assistant, ai_assistant::TurnStopReason::kAccessChanged);
  return answer;
}

CommandResult reset_device_transfer_ai_token(Invocation& inv) {
  return change_and_answer(inv, [](const std::shared_ptr<AutomationServerState>& state, Retired&) {
    AutomationConfig next = *state->config;
    auto token = random_hex_token();
    if (!token) return std::expected<void, std::string>(std::unexpected(token.error()));
    next.token = *token;
    if (!state->data_dir) return std::expected<void, std::string>(std::unexpected("TRANSFER_SETTINGS_SAVE_FAILED"));
    if (auto saved = save_automation_config_checked(next, *state->data_dir); !saved) return saved;
    state->config = std::move(next);
    // Streams admitted with the old token end; the old token gets 401 from here on.
    if (state->server) state->server->publish(state->config->token, state->config->port);
    return std::expected<void, std::string>();
  });
}

// The real-time switch of the device-transfer editor; connected clients are told.
CommandResult set_device_transfer_realtime(Invocation& inv) {
  TRY_ARG(enabled, inv.arg<bool>("enabled"));
  return change_and_answer(inv, [&](const std::shared_ptr<AutomationServerState>& state, Retired&) {
    AutomationConfig next = *state->config;
    next.realtime_text_enabled = enabled;
    if (!state->data_dir) return std::expected<void, std::string>(std::unexpected("TRANSFER_SETTINGS_SAVE_FAILED"));
    if (auto saved = save_automation_config_checked(next, *state->data_dir); !saved) return saved;
    state->config = std::move(next);
    if (state->server) state->server->publish(state->config->token, state->config->port);
    return std::expected<void, std::string>();
  });
}

CommandResult get_device_transfer_settings(Invocation& inv) {
  TRY_ARG(state, inv.state<AutomationServerState>("state"));
  Retired retired;
  std::lock_guard lock(state->mutex);
  if (auto ready = ensure_config(*state, inv.app().data_dir(), retired); !ready)
    return commands::error_text(ready.error());
  return commands::Reply(status_view(*state));
}

// What an agent on this machine needs to connect, in the shape of an MCP client's server
// configuration; it carries the token, so it goes to the main window only.
CommandResult get_device_transfer_ai_config(Invocation& inv) {
  if (inv.window() != "main") return commands::error_text("TRANSFER_ACCESS_DENIED");
  TRY_ARG(state, inv.state<AutomationServerState>("state"));
  Retired retired;
  std::lock_guard lock(state->mutex);
  if (auto ready = ensure_config(*state, inv.app().data_dir(), retired); !ready)
    return commands::error_text(ready.error());
  if (!state->config->ai_enabled) return commands::error_text("TRANSFER_AI_DISABLED");
  return commands::Reply(Json{
      {"mcpServers",
       {{"tessmark",
         {{"type", "http"},
          {"url", "http://127.0.0.1:" + std::to_string(state->config->port) + "/mcp"},
          {"headers", {{"Authorization", "Bearer " + state->config->token}}}}}}}});
}

CommandResult get_device_transfer_input(Invocation& inv) {
  TRY_ARG(state, inv.state<AutomationServerState>("state"));
  std::optional<automation::LiveTextState> pending;
  {
    std::lock_guard lock(state->mutex);
    pending = state->pending_input;
  }
  if (!pending) return commands::Reply(Json(nullptr));
  return commands::Reply(automation::live_text_state_to_json(*pending));
}

// Only the acknowledgement naming the pending input's version drops it: an older one
// must not take a newer fill away from the editor.
CommandResult ack_device_transfer_input(Invocation& inv) {
  TRY_ARG(version, inv.arg<std::uint64_t>("version"));
  TRY_ARG(state, inv.state<AutomationServerState>("state"));
  std::lock_guard lock(state->mutex);
  if (state->pending_input && state->pending_input->version == version) state->pending_input.reset();
  return commands::Reply(Json(nullptr));
}

// Live text typed in the window, to the chosen devices of the running sync session.
CommandResult update_lan_live_text(Invocation& inv) {
  TRY_ARG(local_peer_id, inv.arg<std::string>("localPeerId"));
  TRY_ARG(text, inv.arg<std::string>("text"));
  TRY_ARG(targets, inv.arg<std::vector<std::string>>("targets"));
  TRY_ARG(revision, inv.arg<std::uint64_t>("revision"));
  TRY_ARG(manual, inv.optional_arg<bool>("manual"));
  TRY_ARG(automation_version, inv.optional_arg<std::uint64_t>("automationVersion"));
  if (revision == 0) return commands::error_text("SYNC_INVALID_DATA");
  auto lan = inv.app().try_state<lan_sync::LanSyncState>();
  if (!lan) return commands::error_text(inv.state_missing_text("state"));
  TRY_ARG(state, inv.state<AutomationServerState>("automation"));
  std::lock_guard transfer(state->transfer_lock);
  std::uint64_t stamp = 0;
  {
    Retired retired;
    std::lock_guard lock(state->mutex);
    if (auto ready = ensure_config(*state, inv.app().data_dir(), retired); !ready)
      return commands::error_text(ready.error());
    if (automation_version.value_or(0) != state->automation_version)
      return commands::error_text("TRANSFER_INPUT_CHANGED");
    if (!manual.value_or(false) && !state->config->realtime_text_enabled)
      return commands::error_text("TRANSFER_REALTIME_DISABLED");
    stamp = lan_sync::lan_next_live_text_revision(state->last_live_text_revision);
  }
  auto sent = lan_sync::lan_live_text_submit(*lan, local_peer_id, std::move(text), targets, stamp);
  if (!sent) return commands::error_text(sent.error());
  // The window tells the user how many devices took the text, not how many were meant.
  const auto took = lan_sync::lan_live_text_takers(*lan, local_peer_id, *sent, targets, std::chrono::milliseconds(1500));
  return commands::Reply(Json{{"recipients", took.size()}});
}

CommandResult get_device_transfer_targets(Invocation& inv) {
  TRY_ARG(local_peer_id, inv.arg<std::string>("localPeerId"));
  const auto current = automation::lan_sync_status_copy(inv.app()).local_peer_id;
  if (!current || *current != local_peer_id) return commands::error_text("SYNC_SESSION_EXPIRED");
  TRY_ARG(state, inv.state<AutomationServerState>("state"));
  DeviceTransferTargets answer;
  {
    std::lock_guard lock(state->mutex);
    if (state->device_transfer_targets && state->device_transfer_targets->local_peer_id == local_peer_id)
      answer = *state->device_transfer_targets;
  }
  return commands::Reply(
      Json{{"target", automation::target_to_json(answer.target)}, {"revision", answer.revision}});
}

// What the stored record filter lets an agent see. The settings lock, the state's lock and
// the store are held in that order for the whole count, so a configuration change never
// lands in the middle of one and the counts belong to one stored configuration.
CommandResult get_device_transfer_ai_record_counts(Invocation& inv) {
  if (inv.window() != "main") return commands::error_text("TRANSFER_ACCESS_DENIED");
  TRY_ARG(state, inv.state<AutomationServerState>("state"));
  auto settings = inv.app().try_state<settings::SettingsState>();
  if (!settings) return commands::error_text("TRANSFER_STATE_UNAVAILABLE");
  std::lock_guard update(settings->store.update_lock());
  Retired retired;
  std::lock_guard lock(state->mutex);
  if (auto ready = ensure_config(*state, inv.app().data_dir(), retired); !ready)
    return commands::error_text(ready.error());
  const AutomationConfig config = *state->config;
  TRY_ARG(store, inv.state<storage::StorageState>("storage"));
  auto counts = automation::workspace::ai_record_counts(*store, ai_access_of(config));
  if (!counts) return commands::error_text(counts.error().display());
  return commands::Reply(std::move(*counts));
}

CommandResult set_device_transfer_targets(Invocation& inv) {
  TRY_ARG(local_peer_id, inv.arg<std::string>("localPeerId"));
  TRY_ARG(target_json, inv.arg<Json>("target"));
  TRY_ARG(revision, inv.arg<std::uint64_t>("revision"));
  TRY_ARG(automation_version, inv.arg<std::uint64_t>("automationVersion"));
  if (target_json.is_null())
    return commands::error_text(inv.invalid_args_text("target", "invalid type: null, expected internally tagged enum Target"));
  auto target = automation::target_from_json(target_json);
  if (!target) return commands::error_text(inv.invalid_args_text("target", target.error()));
  TRY_ARG(state, inv.state<AutomationServerState>("state"));
  auto stored = store_device_transfer_targets(*state, automation::lan_sync_status_copy(inv.app()),
                                              DeviceTransferTargets{local_peer_id, *target, revision},
                                              automation_version);
  if (!stored) return commands::error_text(stored.error());
  return commands::Reply(Json(nullptr));
}

}  // namespace

std::expected<void, std::string> store_device_transfer_targets(AutomationServerState& state,
                                                               const automation::LanStatusCopy& status,
                                                               const DeviceTransferTargets& choice,
                                                               std::uint64_t automation_version) {
  if (!status.local_peer_id || *status.local_peer_id != choice.local_peer_id)
    return std::unexpected(std::string("SYNC_SESSION_EXPIRED"));
  // An empty selection is kept as chosen; the transfer tools refuse it when they use it.
  if (!choice.target.all && !choice.target.device_ids.empty())
    if (auto checked = automation::resolve_transfer_recipients(status, choice.target); !checked)
      return std::unexpected(checked.error());
  std::lock_guard lock(state.mutex);
  // An agent filled the editor (or the data directory changed) since the window last looked.
  if (automation_version != state.automation_version) return std::unexpected(std::string("TRANSFER_INPUT_CHANGED"));
  if (choice.revision == 0) return std::unexpected(std::string("SYNC_INVALID_DATA"));
  // Choices may arrive out of order: within one LAN session the higher revision stands; a
  // new session starts over whatever its revisions.
  const auto& current = state.device_transfer_targets;
  if (!current || current->local_peer_id != choice.local_peer_id || current->revision < choice.revision)
    state.device_transfer_targets = choice;
  return {};
}

std::expected<std::uint64_t, std::string> store_device_transfer_input(app::AppContext& app,
                                                                      automation::LiveTextState input) {
  auto state = app.try_state<AutomationServerState>();
  if (!state) return std::unexpected(std::string("TRANSFER_STATE_UNAVAILABLE"));
  Json payload;
  {
    std::lock_guard lock(state->mutex);
    input.version = ++state->automation_version;
    payload = automation::live_text_state_to_json(input);
    state->pending_input = std::move(input);
  }
  app.emit("device-transfer-input", payload, "main");
  return payload["version"].get<std::uint64_t>();
}

std::expected<Json, std::string> automation_info_locked(app::AppContext& app) {
  auto state = app.try_state<AutomationServerState>();
  if (!state) return std::unexpected(std::string("TRANSFER_STATE_UNAVAILABLE"));
  std::lock_guard lock(state->mutex);
  return status_view(*state);
}

AutomationServerState::~AutomationServerState() = default;

void manage_automation_server(app::AppContext& context) {
  auto state = std::make_shared<AutomationServerState>();
  {
    Retired retired;
    std::lock_guard lock(state->mutex);
    if (ensure_config(*state, context.data_dir(), retired) && state->config->ai_enabled) {
      auto server = start_server(context, state->config->port, state->config->token, state);
      if (server)
        state->server = std::move(*server);
      else
        state->start_error = server.error();
    }
  }
  app::manage_once(context, state);
  // Its threads run tool calls that reach every other state: they end before the context goes.
  if (auto hooks = context.try_state<startup::LifecycleHooks>()) {
    std::lock_guard lock(hooks->mutex);
    hooks->stop_services.emplace_back("the automation server", [weak = std::weak_ptr(state)] {
      auto held = weak.lock();
      if (!held) return;
      Retired retired;
      {
        std::lock_guard lock(held->mutex);
        held->quitting = true;
        retired = std::move(held->server);
      }
      if (retired) retired->shut_down(kQuitWait);
    });
  }
  automation::set_access_source(
      context, [weak = std::weak_ptr(state), &context]() -> std::expected<automation::AiAccess, std::string> {
        auto held = weak.lock();
        if (!held) return std::unexpected(std::string("TRANSFER_STATE_UNAVAILABLE"));
        // Never loads or moves anything here: a tool call may run on a server thread, and
        // retiring that server from it would wait on itself.
        std::lock_guard lock(held->mutex);
        if (!held->config || held->data_dir != context.data_dir())
          return std::unexpected(std::string("TRANSFER_SETTINGS_READ_FAILED"));
        return ai_access_of(*held->config);
      });
}

Result<void> register_automation_server_commands(commands::Dispatcher& dispatcher) {
  const std::pair<const char*, commands::Body> table[] = {
      {"get_device_transfer_settings", get_device_transfer_settings},
      {"get_device_transfer_ai_config", get_device_transfer_ai_config},
      {"configure_device_transfer_ai", configure_device_transfer_ai},
      {"reset_device_transfer_ai_token", reset_device_transfer_ai_token},
      {"set_device_transfer_realtime", set_device_transfer_realtime},
      {"get_device_transfer_input", get_device_transfer_input},
      {"ack_device_transfer_input", ack_device_transfer_input},
      {"get_device_transfer_targets", get_device_transfer_targets},
      {"set_device_transfer_targets", set_device_transfer_targets},
      {"get_device_transfer_ai_record_counts", get_device_transfer_ai_record_counts},
      {"update_lan_live_text", update_lan_live_text},
  };
  for (const auto& [name, body] : table)
    if (auto r = commands::register_command(dispatcher, name, body); !r) return r;
  return {};
}

}  // namespace tessmark::automation::server
