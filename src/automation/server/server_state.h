// The automation server: a loopback HTTP endpoint (/mcp) through which outside agents
// reach the workspace, its configuration (switch, port, access token) and its status.
// The tools themselves belong to the tool subsystems; this one admits and routes.
#pragma once
#include <atomic>
#include <chrono>
#include <map>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "app/app_context.h"
#include "automation/automation.h"
#include "commands/commands.h"
#include "support/json.h"
#include "support/result.h"

namespace tessmark::automation::server {

inline constexpr std::uint16_t kDefaultPort = 19422;

struct AutomationConfig {
  std::uint32_t version = 1;
  std::string token;  // 64 hex digits, or empty while AI access is off
  std::uint16_t port = kDefaultPort;
  bool realtime_text_enabled = true;
  bool ai_enabled = false;
  automation::Permissions permissions;
  automation::RecordFilter record_filter;
  automation::RecordQueryLimits record_query_limits;
  std::vector<std::string> allowed_folders;  // absolute paths, at most 32
  bool restrict_file_access = true;
};

// What the tool executor needs of a configuration.
automation::AiAccess ai_access_of(const AutomationConfig& config);

class McpServer;  // a running listener; releasing it stops the server

struct DeviceTransferTargets {
  std::string local_peer_id;
  automation::Target target;
  std::uint64_t revision = 0;
};

// A transfer tool's answer kept for a retry of its request id.
struct TransferReceipt {
  std::string fingerprint;
  Json result;
};

// One file of a send_files batch: its transfer id and canonical path.
struct FileEntry {
  std::string id;
  std::string path;
};

// A send_files batch; the flags and the error map are shared with its send job.
struct FileOperation {
  std::string peer_id;
  std::vector<FileEntry> files;
  std::shared_ptr<std::atomic<bool>> cancel_flag = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<std::atomic<bool>> done_flag = std::make_shared<std::atomic<bool>>(false);
  struct Errors {
    std::mutex mutex;
    std::map<std::string, std::string> by_id;
  };
  std::shared_ptr<Errors> file_errors = std::make_shared<Errors>();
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
  std::optional<automation::LiveTextState> pending_input;
  std::optional<DeviceTransferTargets> device_transfer_targets;
  bool quitting = false;  // set by the quit: no server starts again
  // Serialises device-transfer sends (live text among them), across the network exchange.
  std::mutex transfer_lock;
  std::uint64_t last_live_text_revision = 0;  // under `mutex`; never reset within a run
  // The transfer tools' results and send_files batches (under `mutex`), both belonging to
  // the LAN session `receipt_owner` names; another session's calls start them over.
  std::optional<std::string> receipt_owner;
  std::map<std::string, TransferReceipt> transfer_receipts;
  std::map<std::string, FileOperation> file_operations;
  ~AutomationServerState();
};

// How long a quit waits for requests under way before it cancels their tool calls.
inline constexpr std::chrono::milliseconds kQuitWait{3000};

// Keeps an agent's fill as the pending input under the next `automationVersion` (which it
// returns) and tells the main window with "device-transfer-input".
std::expected<std::uint64_t, std::string> store_device_transfer_input(app::AppContext& app,
                                                                      automation::LiveTextState input);

// The recipients choice of the device-transfer editor, made for the LAN session `status`
// against the `automationVersion` the window last read: stored unless a choice of the same
// session with the same or a higher revision is already there. The texts of a refusal:
// "SYNC_SESSION_EXPIRED", the recipient texts, "TRANSFER_INPUT_CHANGED", "SYNC_INVALID_DATA".
std::expected<void, std::string> store_device_transfer_targets(AutomationServerState& state,
                                                               const automation::LanStatusCopy& status,
                                                               const DeviceTransferTargets& choice,
                                                               std::uint64_t automation_version);

// Exposed for tests of the pure parts.
bool is_supported_mcp_protocol_version(std::string_view text);
bool is_json_content_type(const std::optional<std::string>& value);

}  // namespace tessmark::automation::server
