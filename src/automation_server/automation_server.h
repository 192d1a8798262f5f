// The automation server: a loopback HTTP endpoint (/mcp) through which outside agents
// reach the workspace, its configuration (switch, port, access token) and its status.
// The tools themselves belong to the tool subsystems; this one admits and routes.
#pragma once
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "app/app_context.h"
#include "commands/commands.h"
#include "lan_sync/automation/automation.h"
#include "support/json.h"
#include "support/result.h"

namespace tessmark::automation_server {

inline constexpr std::uint16_t kDefaultPort = 19422;

struct AutomationConfig {
  std::uint32_t version = 1;
  std::string token;  // 64 hex digits, or empty while AI access is off
  std::uint16_t port = kDefaultPort;
  bool realtime_text_enabled = true;
  bool ai_enabled = false;
  lan_sync::automation::Permissions permissions;
  lan_sync::automation::RecordFilter record_filter;
  lan_sync::automation::RecordQueryLimits record_query_limits;
  std::vector<std::string> allowed_folders;  // absolute paths, at most 32
  bool restrict_file_access = true;
};

// What the tool executor needs of a configuration.
lan_sync::automation::AiAccess ai_access_of(const AutomationConfig& config);

class McpServer;  // a running listener; releasing it stops the server

struct DeviceTransferTargets {
  std::string local_peer_id;
  lan_sync::automation::Target target;
  std::uint64_t revision = 0;
};

struct AutomationServerState {
  std::mutex mutex;
  std::optional<AutomationConfig> config;
  std::optional<std::string> data_dir;  // where `config` was loaded from
  std::unique_ptr<McpServer> server;    // present exactly while a server runs
  std::optional<std::string> start_error;
  std::uint64_t automation_version = 0;
  // The latest agent fill the front end has not acknowledged, and the recipients choice;
  // both belong to one data directory.
  std::optional<lan_sync::automation::LiveTextState> pending_input;
  std::optional<DeviceTransferTargets> device_transfer_targets;
  bool quitting = false;  // set by the quit: no server starts again
  ~AutomationServerState();
};

// How long a quit waits for requests under way before it cancels their tool calls.
inline constexpr std::chrono::milliseconds kQuitWait{3000};

// Loads the configuration and, when AI access is on, starts the server (a failed start
// is kept as the status's error); the quit stops it (registered with the lifecycle hooks).
void manage_automation_server(app::AppContext& context);
Result<void> register_automation_server_commands(commands::Dispatcher& dispatcher);

// Keeps an agent's fill as the pending input under the next `automationVersion` (which it
// returns) and tells the main window with "device-transfer-input".
std::expected<std::uint64_t, std::string> store_device_transfer_input(app::AppContext& app,
                                                                      lan_sync::automation::LiveTextState input);

// The recipients choice of the device-transfer editor, made for the LAN session `status`
// against the `automationVersion` the window last read: stored unless a choice of the same
// session with the same or a higher revision is already there. The texts of a refusal:
// "SYNC_SESSION_EXPIRED", the recipient texts, "TRANSFER_INPUT_CHANGED", "SYNC_INVALID_DATA".
std::expected<void, std::string> store_device_transfer_targets(AutomationServerState& state,
                                                               const lan_sync::automation::LanStatusCopy& status,
                                                               const DeviceTransferTargets& choice,
                                                               std::uint64_t automation_version);

// The AI-access status view (as `get_device_transfer_settings` answers it) of the state as it
// stands, read under its lock; "TRANSFER_STATE_UNAVAILABLE" when no state is managed. Safe on
// the server's own threads: it never loads, starts or stops anything.
std::expected<Json, std::string> automation_info_locked(app::AppContext& app);

// One JSON-RPC message in, its reply out (nothing for a notification). `permissions` gate
// tools/call; the in-app assistant's calls pass `from_assistant` (callers hold the tool-call lock
// and audit the call, as the server does).
std::optional<Json> dispatch_mcp_message(app::AppContext& app, const Json& message,
                                         const lan_sync::automation::Permissions& permissions,
                                         bool from_assistant = false);

// Exposed for tests of the pure parts.
bool is_supported_mcp_protocol_version(std::string_view text);
bool is_json_content_type(const std::optional<std::string>& value);

}  // namespace tessmark::automation_server
