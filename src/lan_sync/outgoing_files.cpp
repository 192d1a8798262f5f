// Files this device sends by hand, one request id each: the checks before any byte moves,
// the task each request id names, and its progress as the hub reports the receivers'.
// While hosting, the file goes into the in-process hub in one hop.
#include <algorithm>

#include "lan_sync/data/export.h"
#include "lan_sync/files/file_jobs.h"
#include "lan_sync/hub/hub.h"
#include "lan_sync/hub/hub_host.h"
#include "lan_sync/lan_sync.h"
#include "platform/file_facts.h"

namespace tessmark::lan_sync {

// Runs hand-made sends as tasks keyed by request id, kept in a table that belongs to one local
// peer id. Sending, polling and cancelling each start with session_of, which hands out shared
// pointers so the rest can run without the state mutex. A send records its task, passes the file
// to the hosted hub and then stores the outcome; later polls fold the receivers' progress into the
// task. The table mutex is released before each hub call, so task state is checked again once the
// lock is retaken.
struct OutgoingFileTask {
  LanFileTaskSnapshot shown;
  // Targets and path stay empty until a run is admitted; a cancel can create the task before that.
  std::vector<std::string> targets;
  std::string path;
  // True between the two locked sections of lan_run_file_task, so a second run of the same id is
  // refused meanwhile.
  bool running = false;
  // Shared so a send can watch the flag without the table lock. Nothing here lowers it again, so a
  // cancelled id stays cancelled.
  std::shared_ptr<std::atomic<bool>> cancelled = std::make_shared<std::atomic<bool>>(false);
};

// The tasks of one group session; another session starts with none.
struct OutgoingFileTasks {
  // Guards the tasks; local_peer_id is written and compared under the state mutex instead.
  std::mutex mutex;
  std::string local_peer_id;
  std::map<std::string, OutgoingFileTask> tasks;
};

namespace {

// Tasks are not erased within a session, so finished ones count too. At the limit only unknown ids
// are refused.
constexpr std::size_t kMaxOutgoingTasks = 10'000;

// The hosted hub of the session `local_peer_id` and its tasks, or why there is none.
struct Session {
  // Null when this device is merely connected, or when its hub is stopping.
  std::shared_ptr<HubContext> hub;
  std::shared_ptr<OutgoingFileTasks> tasks;
};

std::expected<Session, std::string> session_of(LanSyncState& state, const std::string& local_peer_id) {
  std::lock_guard lock(state.mutex);
  const std::string& running = state.session.state;
  if (running != "hosting" && running != "connected") return std::unexpected(std::string("SYNC_NOT_RUNNING"));
  if (state.session.local_peer_id != local_peer_id) return std::unexpected(std::string("SYNC_SESSION_EXPIRED"));
  // The table is replaced on the first call under a new peer id. Calls still holding the old one
  // finish on it through their shared pointer.
  if (!state.outgoing_files || state.outgoing_files->local_peer_id != local_peer_id) {
    state.outgoing_files = std::make_shared<OutgoingFileTasks>();
    state.outgoing_files->local_peer_id = local_peer_id;
  }
  Session session{nullptr, state.outgoing_files};
  if (state.hosted && !state.hosted->is_stopping()) session.hub = state.hosted->context();
  return session;
}

// The hub's answer about the transfer, asked in process.
LanResult<FileReply> ask_hub(HubContext& hub, const Request& request) {
  std::lock_guard lock(hub.hub_mutex);
  // The hub may have stopped after session_of handed it out, so this is checked again under the
  // hub's own lock.
  if (hub.stopped.load()) return lan_fail("SYNC_STOPPED");
  auto answer = hub_handle_file_request(hub.hub, request);
  if (!answer) return std::unexpected(answer.error());
  // A refusal can also travel inside a successful answer; both kinds come out as the same error
  // result.
  if (answer->error) return std::unexpected(*answer->error);
  if (!answer->file_reply) return lan_fail("SYNC_INVALID_RESPONSE");
  return *answer->file_reply;
}

}  // namespace

std::expected<std::pair<std::string, std::uint64_t>, std::string> lan_check_sendable_file(const std::string& path) {
  auto described = describe_sync_file(path);
  if (!described) return std::unexpected(described.error());
  // FIFOs, sockets and devices: opened without waiting, judged by what was opened.
  auto fd = platform::open_for_reading(path, true);
  if (!fd) {
    if (fd.error() == std::errc::too_many_symbolic_link_levels) return std::unexpected(std::string("SYNC_FILE_NOT_REGULAR"));
    return std::unexpected(std::string("SYNC_FILE_UNAVAILABLE"));
  }
  // The type is read from the descriptor, so swapping the path after the open cannot change the
  // verdict.
  auto facts = platform::open_file_facts(fd->get());
  if (!facts) return std::unexpected(std::string("SYNC_FILE_UNAVAILABLE"));
  if (!facts->is_regular()) return std::unexpected(std::string("SYNC_FILE_NOT_REGULAR"));
  return *described;
}

// Blocks until the hub has taken the file or the send has failed. Success means the receivers can
// start, not that they have the file; lan_file_task_snapshot follows that part.
std::expected<void, std::string> lan_run_file_task(LanSyncState& state, const std::string& local_peer_id,
                                                   const std::string& path, const std::vector<std::string>& targets,
                                                   const std::string& request_id) {
  if (!lan_request_id_is_valid(request_id)) return std::unexpected(std::string("SYNC_INVALID_DATA"));
  auto session = session_of(state, local_peer_id);
  if (!session) return std::unexpected(session.error());
  if (targets.empty() || std::find(targets.begin(), targets.end(), local_peer_id) != targets.end())
    return std::unexpected(std::string("SYNC_TRANSFER_INVALID_TARGET"));
  // Only the hosting device sends here for now; a member's sends go with its session.
  if (!session->hub) return std::unexpected(std::string("SYNC_NOT_RUNNING"));
  auto described = describe_sync_file(path);
  if (!described) return std::unexpected(described.error());
  OutgoingFileTasks& table = *session->tasks;
  std::shared_ptr<std::atomic<bool>> cancelled;
  {
    std::lock_guard lock(table.mutex);
    // Checked before operator[] below, which would otherwise insert the very task being refused.
    if (!table.tasks.contains(request_id) && table.tasks.size() >= kMaxOutgoingTasks)
      return std::unexpected(std::string("SYNC_SESSION_LIMIT"));
    OutgoingFileTask& task = table.tasks[request_id];
    if (task.running) return std::unexpected(std::string("SYNC_TRANSFER_BUSY"));
    // A request id stands for one path and one target list, so a retry must repeat both. The order
    // counts: {a, b} followed by {b, a} is a change. Empty fields mean no run has been admitted
    // yet.
    if ((!task.path.empty() && task.path != path) || (!task.targets.empty() && task.targets != targets))
      return std::unexpected(std::string("SYNC_TRANSFER_CHANGED"));
    // Repeating a finished send succeeds without sending again.
    if (task.shown.phase == "complete") return {};
    if (task.cancelled->load()) {
      task.shown.phase = "cancelled";
      return std::unexpected(std::string("SYNC_TRANSFER_CANCELLED"));
    }
    task.path = path;
    task.targets = targets;
    task.running = true;
    task.shown.phase = "preparing";
    task.shown.name = described->first;
    task.shown.size = described->second;
    task.shown.prepared_bytes = 0;
    task.shown.error.reset();
    task.shown.upload_required = false;
    cancelled = task.cancelled;
  }
  // Runs without the table lock, so a cancel can raise the flag and a poll can read "preparing"
  // meanwhile.
  auto sent = hub_host_send_file(*session->hub, path, request_id, targets, *cancelled);
  std::lock_guard lock(table.mutex);
  OutgoingFileTask& task = table.tasks[request_id];
  task.running = false;
  // A cancel raised during the send wins even if the hub took the file. If the send failed by
  // itself as well, its own error is kept while the phase reads "cancelled".
  if (!sent || cancelled->load()) {
    const std::string error = sent ? std::string("SYNC_TRANSFER_CANCELLED") : sent.error();
    task.shown.phase = error == "SYNC_TRANSFER_CANCELLED" || cancelled->load() ? "cancelled" : "failed";
    task.shown.error = error;
    return std::unexpected(error);
  }
  task.shown.phase = "receiving";
  task.shown.prepared_bytes = task.shown.size;
  task.shown.receipts.clear();
  // One zero row per target, so a poll lists the receivers before the hub has reported on them.
  for (const std::string& peer : targets) task.shown.receipts.push_back({peer, 0, false, std::nullopt});
  return {};
}

std::expected<std::optional<LanFileTaskSnapshot>, std::string> lan_file_task_snapshot(
    LanSyncState& state, const std::string& local_peer_id, const std::string& request_id) {
  auto session = session_of(state, local_peer_id);
  if (!session) return std::unexpected(session.error());
  OutgoingFileTasks& table = *session->tasks;
  LanFileTaskSnapshot shown;
  {
    std::lock_guard lock(table.mutex);
    auto it = table.tasks.find(request_id);
    // An unknown id is an empty result, not an error.
    if (it == table.tasks.end()) return std::optional<LanFileTaskSnapshot>();
    shown = it->second.shown;
  }
  if (shown.phase != "receiving" || !session->hub) return std::optional<LanFileTaskSnapshot>(shown);
  // The receivers' progress is the hub's; the last word moves the task on.
  const std::string key = lan_transfer_key(local_peer_id, request_id);
  auto reply = ask_hub(*session->hub, FileStatus{local_peer_id, key});
  // A hub failure is not passed on; the caller gets the last stored state.
  if (!reply) return std::optional<LanFileTaskSnapshot>(shown);
  std::vector<LanFileTaskReceipt> receipts;
  for (const FileReceipt& r : reply->receipts) receipts.push_back({r.peer_id, r.bytes, r.complete, r.error});
  // all_of is true for an empty list, so without the first test a reply with no receipts would
  // complete the task.
  const bool all = !receipts.empty() && std::all_of(receipts.begin(), receipts.end(),
                                                     [](const LanFileTaskReceipt& r) { return r.complete; });
  std::lock_guard lock(table.mutex);
  OutgoingFileTask& task = table.tasks[request_id];
  // A cancel may have landed while the hub was asked; its phase must not be overwritten by this
  // older reply.
  if (task.shown.phase == "receiving") {
    task.shown.receipts = std::move(receipts);
    task.shown.paused = reply->paused;
    // Tested before the hub's cancelled flag, so a transfer that reached every receiver counts as
    // complete.
    if (all) task.shown.phase = "complete";
    else if (reply->cancelled) task.shown.phase = "cancelled";
  }
  return std::optional<LanFileTaskSnapshot>(task.shown);
}

std::expected<void, std::string> lan_file_task_cancel(LanSyncState& state, const std::string& local_peer_id,
                                                      const std::string& request_id) {
  if (!lan_request_id_is_valid(request_id)) return std::unexpected(std::string("SYNC_INVALID_DATA"));
  auto session = session_of(state, local_peer_id);
  if (!session) return std::unexpected(session.error());
  OutgoingFileTasks& table = *session->tasks;
  {
    std::lock_guard lock(table.mutex);
    // Cancelling an unknown id creates its task, so a later run with that id is refused; the limit
    // therefore applies here too.
    if (!table.tasks.contains(request_id) && table.tasks.size() >= kMaxOutgoingTasks)
      return std::unexpected(std::string("SYNC_SESSION_LIMIT"));
    OutgoingFileTask& task = table.tasks[request_id];
    if (task.shown.phase == "complete") return {};
    // Raised before the hub is asked, so a send in progress can see it. It stays raised even if
    // the hub then returns an error.
    task.cancelled->store(true);
  }
  if (session->hub) {
    const std::string key = lan_transfer_key(local_peer_id, request_id);
    auto reply = ask_hub(*session->hub, FileControl{local_peer_id, key, false, true});
    if (!reply) return std::unexpected(reply.error());
  }
  std::lock_guard lock(table.mutex);
  OutgoingFileTask& task = table.tasks[request_id];
  // A poll may have recorded completion since the first check, and that result stands.
  if (task.shown.phase != "complete") {
    task.shown.phase = "cancelled";
    task.shown.paused = false;
    task.shown.error.reset();
  }
  return {};
}

}  // namespace tessmark::lan_sync
