// The file side of one running sync session: the table of outgoing transfers started by
// hand (by request id), the link to the coordinator and, on a member, its own send spool.
// Commands and agent tools reach it through `lan_sync_running_file_service`; the entry
// of a request id lives as long as the session, so a job run again under the same id
// continues the same transfer.
#pragma once
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "lan_sync/files/file_jobs.h"
#include "lan_sync/lan_sync.h"

namespace tessmark::lan_sync {

struct HubContext;
class LanTempRoot;
class SessionStore;
struct LanSessionShared;

inline constexpr std::size_t kLanTransferEntriesMax = 10'000;

// Pause and cancel of one transfer: the mutex serialises control operations; the jobs read
// the flags without it. A cancel is never undone.
struct LanTransferControl {
  std::mutex mutex;
  LanTransferFlags flags;
};

struct LanTransferEntry {
  std::string phase;  // "", "preparing", "sending", "receiving", "complete", "failed", "cancelled"
  std::string name;
  std::uint64_t size = 0;
  std::uint64_t prepared_bytes = 0;
  std::uint64_t uploaded_bytes = 0;
  bool upload_required = false;
  std::vector<FileReceipt> receipts;
  bool paused = false;
  std::optional<std::string> error;
  std::vector<std::string> targets;       // of the first run
  std::optional<std::string> source_key;  // of the first run
  std::shared_ptr<LanTransferControl> control;
  std::uint64_t runs = 0;
  bool running = false;
};

// What a job sends: a local path, or a history record.
struct TransferRecordRef {
  std::string kind;  // "ocr", "paste", "path"
  std::string id;
  Json group;  // null: none
};
using FileJobSource = std::variant<std::string, TransferRecordRef>;

class LanFileService {
 public:
  // A member's service: requests go to the coordinator at `link`; the spool is a temporary
  // root of its own in `lan_temp_folder`, made on first use and removed with the service.
  static std::shared_ptr<LanFileService> for_member(LanFileLink link, std::string lan_temp_folder);
  // The hosting device's: requests go to the hub in this process; files are staged straight
  // into the hub's spool.
  static std::shared_ptr<LanFileService> for_host(std::shared_ptr<HubContext> hub, std::string local_peer_id);
  ~LanFileService();
  LanFileService(const LanFileService&) = delete;
  LanFileService& operator=(const LanFileService&) = delete;

  const std::string& local_peer_id() const { return link_.local_peer_id; }
  bool hosting() const { return hub_ != nullptr; }
  const LanFileLink& link() const { return link_; }
  LanSendSpool& spool() { return *spool_; }
  bool stopped() const { return link_.stop && link_.stop->load(); }

  // Gets or creates the entry of `request_id` and its control.
  LanResult<std::shared_ptr<LanTransferControl>> entry_open(const std::string& request_id);
  std::optional<LanTransferEntry> entry_copy(const std::string& request_id);

  // Runs one job for a file (`path`, shown as `name`) under `request_id`.
  LanStatus run(const std::string& request_id, const std::string& path, const std::string& name,
                const std::string& source_key, const std::vector<std::string>& targets);
  LanStatus control(const std::string& request_id, bool paused, bool cancel);
  // A record without a file to `targets`, once: the hub's transfer of the change.
  LanStatus send_record(const SyncChange& change, const std::vector<std::string>& targets);
  // The transfers of the service this one replaces under the same peer id (a session the
  // group took up again): a run still going there counts as stopped here.
  void adopt_transfers(LanFileService& previous);
  // The entry, its receipts refreshed from the hub while it is "receiving".
  LanResult<std::optional<LanTransferEntry>> snapshot(const std::string& request_id);

 private:
  LanFileService() = default;
  template <class F>
  void update(const std::string& request_id, F&& change) {
    std::lock_guard lock(table_mutex_);
    auto it = transfers_.find(request_id);
    if (it != transfers_.end()) change(it->second);
  }

  LanFileLink link_;
  std::shared_ptr<HubContext> hub_;
  std::shared_ptr<LanSendSpool> spool_;
  std::shared_ptr<LanTempRoot> root_;
  std::mutex root_mutex_;
  std::string lan_temp_folder_;
  std::mutex table_mutex_;
  std::map<std::string, LanTransferEntry> transfers_;
};

// The shared record of one running session's file side, by the name the callers know.
using LanSyncService = LanFileService;

// The running session's file service when `local_peer_id` is its peer id:
// "SYNC_NOT_RUNNING" without a running session, "SYNC_SESSION_EXPIRED" for another id.
LanResult<std::shared_ptr<LanFileService>> lan_sync_running_file_service(LanSyncState& state,
                                                                         const std::string& local_peer_id);

// The one-time change of an OCR record (text and image) or a paste item under `key`:
// everything the record holds, none of its organisation.
LanResult<SyncChange> lan_record_transfer_change(storage::StorageState& store, const TransferRecordRef& record,
                                                 const std::string& key);

// The checks and the job of a transfer by hand (request id, session, targets, then the
// road by source); success once the hub accepted the transfer.
LanStatus lan_run_file_job(LanSyncState& state, storage::StorageState* store, const std::string& local_peer_id,
                           const FileJobSource& source, const std::vector<std::string>& targets,
                           const std::string& request_id);
inline LanStatus run_lan_file_job(LanSyncState& state, storage::StorageState* store, const std::string& local_peer_id,
                                  const FileJobSource& source, const std::vector<std::string>& targets,
                                  const std::string& request_id) {
  return lan_run_file_job(state, store, local_peer_id, source, targets, request_id);
}
inline LanResult<std::shared_ptr<LanSyncService>> lan_sync_running_service(LanSyncState& state,
                                                                           const std::string& local_peer_id) {
  return lan_sync_running_file_service(state, local_peer_id);
}
LanStatus lan_file_transfer_control(LanSyncState& state, const std::string& local_peer_id,
                                    const std::string& request_id, bool paused, bool cancel);
LanResult<std::optional<LanTransferEntry>> lan_file_transfer_snapshot(LanSyncState& state,
                                                                      const std::string& local_peer_id,
                                                                      const std::string& request_id);
// The progress object the window reads (keys in fixed order).
Json lan_transfer_entry_json(const LanTransferEntry& entry);

// A description of one file that may be sent: name and size, or why not.
struct LanFileDescription {
  std::string id;
  std::string name;
  std::optional<std::uint64_t> size;
  std::optional<std::string> error;
};
Json lan_file_descriptions_json(const std::vector<LanFileDescription>& descriptions);
LanResult<std::vector<LanFileDescription>> lan_describe_paths(const std::vector<std::string>& paths);
LanResult<std::vector<LanFileDescription>> lan_describe_path_references(storage::StorageState& store,
                                                                        const std::vector<std::string>& ids);

// A member session's incoming files: downloads start when a delivered change needs its
// file, the applier stores it under `data_dir` through the receive ledger, and the hub is
// told "file_received" only once the registration has committed.
// A member session's automatic files: the thread that sends the reserved path references
// files one after another, each reported ready (or failed) to the hub.
std::function<void(LanSessionShared&)> lan_member_outgoing_sender(const std::shared_ptr<LanSyncState>& state,
                                                                  const std::string& local_peer_id);

void lan_wire_member_files(SessionStore& session_store, const std::shared_ptr<LanSessionShared>& shared,
                           const std::shared_ptr<LanSyncState>& state, const std::string& local_peer_id,
                           const std::string& data_dir);
// The session's incoming-file progress list as the status shows it; empty once the
// session is gone.
std::function<std::vector<IncomingFileStatus>()> lan_incoming_files_reader(const std::shared_ptr<LanSessionShared>& shared);

}  // namespace tessmark::lan_sync
