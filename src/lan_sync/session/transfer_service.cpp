// Outgoing transfers by hand: the transfer table, the job runner on both roads (a member
// uploads to the coordinator, the hosting device stages straight into its hub's spool),
// pause and cancel, and the progress reader that asks the hub for the receipts.
#include "lan_sync/session/transfer_service.h"

#include <algorithm>
#include <filesystem>
#include <thread>

#include "lan_sync/data/export.h"
#include "lan_sync/wire/change_checks.h"
#include "lan_sync/files/temp_root.h"
#include "lan_sync/files/upload_registry.h"
#include "lan_sync/hub/hub.h"
#include "lan_sync/hub/hub_host.h"
#include "lan_sync/session/session.h"
#include "lan_sync/wire/failure_code.h"
#include "platform/file_facts.h"
#include "storage/record_rows.h"
#include "support/text.h"

namespace tessmark::lan_sync {

namespace {

const LanError kTransferCancelled = LanFailure::kTransferCancelled;

// `a/b.txt` gives `b.txt`, a path without a slash comes back whole, and `a/` gives an empty name,
// which `lan_describe_paths` has to handle.
std::string xfer_base_name(const std::string& path) {
  const std::size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace

// The member has a spool of its own. Its callback holds a plain pointer to the service: a shared
// one would form a cycle, service to spool to callback and back, and the service would never be
// destroyed.
std::shared_ptr<LanFileService> LanFileService::for_member(LanFileLink link, std::string lan_temp_folder) {
  std::shared_ptr<LanFileService> service(new LanFileService());
  service->link_ = std::move(link);
  service->lan_temp_folder_ = std::move(lan_temp_folder);
  service->spool_ = std::make_shared<LanSendSpool>();
  // The spool's root is made on first use; it lives no longer than the service.
  LanFileService* self = service.get();
  service->spool_->spool_dir = [self]() -> LanResult<std::string> {
    // Two first uses at once must not make two roots. A failed creation leaves `root_` empty, so
    // the next call tries again.
    std::lock_guard lock(self->root_mutex_);
    if (self->root_) return self->root_->path();
    if (self->lan_temp_folder_.empty()) return lan_fail(LanFailure::kFileNotReady);
    auto root = LanTempRoot::create(self->lan_temp_folder_, "files");
    if (!root) return std::unexpected(root.error());
    self->root_ = std::move(*root);
    return self->root_->path();
  };
  return service;
}

// The host gets the same kind of link as a member, but its requests are answered by the hub in
// this process. That lets `control` and `snapshot` run the same code on both roads.
std::shared_ptr<LanFileService> LanFileService::for_host(std::shared_ptr<HubContext> hub, std::string local_peer_id) {
  std::shared_ptr<LanFileService> service(new LanFileService());
  service->hub_ = hub;
  service->link_.local_peer_id = std::move(local_peer_id);
  service->link_.stop = std::make_shared<std::atomic<bool>>(false);
  // The callback holds the hub weakly, so it does not keep it alive by itself, and a request after
  // the hub is gone ends as stopped.
  std::weak_ptr<HubContext> weak = hub;
  service->link_.request = [weak](const Request& request) -> LanResult<Response> {
    auto context = weak.lock();
    if (!context) return lan_fail(LanFailure::kStopped);
    // A chunk's disk work runs without the hub lock, as for the members' requests.
    return hub_handle_file_request_unlocked(*context, request);
  };
  {
    // The host shares the hub's spool, and the pointer is read under the hub's lock.
    std::lock_guard lock(hub->hub_mutex);
    service->spool_ = hub->hub.spool;
  }
  // `control` dereferences `spool_` without a check, so there must be one. This one refuses to
  // give a folder.
  if (!service->spool_) {
    service->spool_ = std::make_shared<LanSendSpool>();
    service->spool_->spool_dir = []() -> LanResult<std::string> { return lan_fail(LanFailure::kFileNotReady); };
  }
  return service;
}

// Each side stops only what it owns. A member stops its own spool, but not the link's flag, which
// belongs to the session; the host sets the flag made in `for_host` and leaves the hub's spool
// running.
LanFileService::~LanFileService() {
  if (!hub_ && spool_) spool_->stopped = true;
  if (hub_ && link_.stop) link_.stop->store(true);
}

// Finds or makes the entry, so a pause or cancel may come before the job starts and is then seen
// by `run`. The limit counts only against new ids. The control is shared, so callers use it after
// the table lock is released.
LanResult<std::shared_ptr<LanTransferControl>> LanFileService::entry_open(const std::string& request_id) {
  if (!lan_request_id_is_valid(request_id)) return lan_fail(LanFailure::kInvalidData);
  std::lock_guard lock(table_mutex_);
  auto it = transfers_.find(request_id);
  if (it == transfers_.end()) {
    if (transfers_.size() >= kLanTransferEntriesMax) return lan_fail(LanFailure::kSessionLimit);
    it = transfers_.emplace(request_id, LanTransferEntry{}).first;
  }
  if (!it->second.control) it->second.control = std::make_shared<LanTransferControl>();
  return it->second.control;
}

// Returns a copy, so the caller can read it, or wait for the hub, without holding the table lock.
std::optional<LanTransferEntry> LanFileService::entry_copy(const std::string& request_id) {
  std::lock_guard lock(table_mutex_);
  auto it = transfers_.find(request_id);
  if (it == transfers_.end()) return std::nullopt;
  return it->second;
}

// Blocks until the file is staged or uploaded. The phase goes from `preparing`, on a member
// through `sending`, to `receiving`, or ends as `cancelled` or `failed`. `complete` is set only by
// `snapshot`, once the receipts say so.
LanStatus LanFileService::run(const std::string& request_id, const std::string& path, const std::string& name,
                              const std::string& source_key, const std::vector<std::string>& targets) {
  if (targets.empty() || std::find(targets.begin(), targets.end(), local_peer_id()) != targets.end())
    return lan_fail(LanFailure::kTransferInvalidTarget);
  auto control = entry_open(request_id);
  if (!control) return std::unexpected(control.error());
  LanTransferFlags& flags = (*control)->flags;
  {
    // The checks and the claim of `running` happen under one lock, so of two calls with the same
    // id only one gets to send.
    std::lock_guard lock(table_mutex_);
    LanTransferEntry& e = transfers_[request_id];
    if (e.running) return lan_fail(LanFailure::kTransferBusy);
    // An id may be run again after a failure, but only for the same source and the same targets in
    // the same order. Otherwise progress of one file would be shown for another.
    if (e.source_key && (*e.source_key != source_key || e.targets != targets)) return lan_fail(LanFailure::kTransferChanged);
    if (e.phase == "complete") return {};
    e.source_key = source_key;
    e.targets = targets;
    // A cancel that came before the start ends the job here, before any file work.
    if (flags.cancelled) {
      e.phase = "cancelled";
      e.error = kTransferCancelled.text();
      return lan_fail(kTransferCancelled);
    }
    e.running = true;
    // Numbers the attempts, so `snapshot` can tell that a reply belongs to an earlier one. It
    // stops at the maximum instead of wrapping to 0.
    if (e.runs < UINT64_MAX) ++e.runs;
    e.phase = "preparing";
    e.name = name;
    e.error.reset();
    e.prepared_bytes = 0;
    e.upload_required = !hosting();
  }
  LanStatus result;
  if (hosting()) {
    // Called by the staging to ask whether it may go on. Stop and cancel are tested before pause
    // on each turn, so a paused transfer can still be ended; the wait notices within about 50 ms.
    const auto gate = [&]() -> LanStatus {
      for (;;) {
        if (stopped()) return lan_fail(LanFailure::kStopped);
        if (flags.cancelled) return lan_fail(kTransferCancelled);
        if (!flags.paused) return {};
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
    };
    result = hub_host_send_file_staged(*hub_, path, name, request_id, targets, gate,
                                       [&](std::uint64_t done, std::uint64_t total) {
                                         update(request_id, [&](LanTransferEntry& e) {
                                           e.prepared_bytes = done;
                                           e.size = total;
                                         });
                                       });
    // Catches a cancel set after the last gate check, when the staging itself still succeeded.
    if (result && flags.cancelled) result = lan_fail(kTransferCancelled);
  } else {
    result = lan_send_file(link_, *spool_, path, request_id, targets, flags, [&](const LanSendProgress& p) {
      update(request_id, [&](LanTransferEntry& e) {
        e.size = p.total;
        if (p.phase == "preparing") {
          e.prepared_bytes = p.bytes;
        } else {
          // Once bytes are being uploaded, the preparation is over and shown as full.
          e.prepared_bytes = p.total;
          e.uploaded_bytes = p.bytes;
          // Only `preparing` moves on to `sending`, so late progress does not overwrite the
          // `cancelled` that `control` may have set meanwhile.
          if (p.phase == "sending" && e.phase == "preparing") e.phase = "sending";
        }
      });
    });
  }
  std::lock_guard lock(table_mutex_);
  LanTransferEntry& e = transfers_[request_id];
  e.running = false;
  if (result) {
    // `control` may have cancelled while the last bytes went out; that phase stays. Otherwise each
    // target gets an empty receipt, so readers see one row per device before the hub's first
    // answer.
    if (e.phase != "cancelled") {
      e.phase = "receiving";
      e.prepared_bytes = e.size;
      if (!hosting()) e.uploaded_bytes = e.size;
      e.receipts.clear();
      for (const std::string& t : targets) e.receipts.push_back(FileReceipt{t, 0, false, std::nullopt});
    }
    return {};
  }
  // The cancel flag wins over the error: a send that broke off because of the cancel shows as
  // cancelled, whatever failure it returned.
  e.phase = result.error().is(LanFailure::kTransferCancelled) || flags.cancelled ? "cancelled" : "failed";
  e.error = result.error().text();
  return result;
}

// Pauses, resumes or cancels. The entry's own mutex lets one such request per transfer run at a
// time, while the table lock is not held during the exchange with the hub, so progress can still
// be written.
LanStatus LanFileService::control(const std::string& request_id, bool paused, bool cancel) {
  auto control = entry_open(request_id);
  if (!control) return std::unexpected(control.error());
  std::lock_guard serial((*control)->mutex);
  LanTransferFlags& flags = (*control)->flags;
  // After a cancel only another cancel is let through; pause and resume are refused.
  if (!cancel && flags.cancelled) return lan_fail(kTransferCancelled);
  {
    std::lock_guard lock(table_mutex_);
    // A completed transfer has nothing left to control, and the call counts as done.
    if (transfers_[request_id].phase == "complete") return {};
  }
  auto done = lan_control_transfer(link_, *spool_, request_id, paused, cancel, flags);
  // A refused request changes nothing; a hub that answered "cancelled" is taken in.
  if (!done && !flags.cancelled) return done;
  std::lock_guard lock(table_mutex_);
  LanTransferEntry& e = transfers_[request_id];
  // The transfer may have ended while the pause waited for its chunks: it stays complete.
  e.paused = flags.paused && !flags.cancelled && e.phase != "complete";
  if (flags.cancelled) {
    e.phase = "cancelled";
    e.error.reset();
  }
  // May still be an error even though the entry was updated above: that is the case where the
  // request failed but the transfer turned out to be cancelled.
  return done;
}

// Sends one record as a single change, with no file, no progress and no entry in the transfer
// table.
LanStatus LanFileService::send_record(const SyncChange& change, const std::vector<std::string>& targets) {
  if (stopped()) return lan_fail(LanFailure::kStopped);
  // Starts as stopped, so a hub found stopped under its lock needs no branch of its own.
  LanResult<Response> accepted = lan_fail(LanFailure::kStopped);
  if (hub_) {
    std::lock_guard lock(hub_->hub_mutex);
    if (!hub_->stopped.load()) accepted = hub_handle_transfer(hub_->hub, link_.local_peer_id, targets, change);
  } else {
    accepted = link_.request(Transfer{link_.local_peer_id, targets, change});
    // An exchange that worked can still carry a refusal, so both levels are checked. An answer
    // made out to another peer id is not accepted either.
    if (accepted && accepted->error) return std::unexpected(*accepted->error);
    if (accepted && accepted->peer_id != link_.local_peer_id) return lan_fail(LanFailure::kInvalidResponse);
  }
  if (!accepted) return std::unexpected(accepted.error());
  return {};
}

namespace {

// The content group a record is sent in: {id, sourceId, name, position, count,
// createdAtMs?} or the same values as an array of five or six.
LanResult<std::optional<TransferGroup>> transfer_group_from_json(const Json& value) {
  // No group is valid and differs from a malformed one, which is an error.
  if (value.is_null()) return std::optional<TransferGroup>();
  static const char* const kKeys[] = {"id", "sourceId", "name", "position", "count", "createdAtMs"};
  // Slots start as null, so a missing key and a missing sixth array element look alike.
  // `["g","s","n",1,3]` gives position 1, count 3 and no creation time.
  std::vector<Json> at(6);
  if (value.is_object()) {
    // Unknown keys are refused, not skipped.
    for (const auto& [key, v] : value.items())
      if (std::find(std::begin(kKeys), std::end(kKeys), key) == std::end(kKeys)) return lan_fail(LanFailure::kInvalidData);
    for (std::size_t k = 0; k < 6; ++k)
      if (value.contains(kKeys[k])) at[k] = value[kKeys[k]];
  } else if (value.is_array() && (value.size() == 5 || value.size() == 6)) {
    for (std::size_t k = 0; k < value.size(); ++k) at[k] = value[k];
  } else {
    return lan_fail(LanFailure::kInvalidData);
  }
  // A missing required value is still null here and fails the type test, as does a negative
  // position or count. Only the creation time may stay null.
  for (std::size_t k = 0; k < 3; ++k)
    if (!at[k].is_string()) return lan_fail(LanFailure::kInvalidData);
  for (std::size_t k = 3; k < 5; ++k)
    if (!at[k].is_number_unsigned()) return lan_fail(LanFailure::kInvalidData);
  if (!at[5].is_null() && !at[5].is_number_integer()) return lan_fail(LanFailure::kInvalidData);
  TransferGroup g{at[0].get<std::string>(), at[1].get<std::string>(), at[2].get<std::string>(),
                  at[3].get<std::uint64_t>(), at[4].get<std::uint64_t>(), std::nullopt};
  if (!at[5].is_null()) g.created_at_ms = at[5].get<std::int64_t>();
  return std::optional<TransferGroup>(std::move(g));
}

}  // namespace

// Builds the whole record as a new one: no baseline is passed, so nothing is left out as already
// known. Path records are refused here, because `lan_run_file_job` sends those as files.
LanResult<SyncChange> lan_record_transfer_change(storage::StorageState& store, const TransferRecordRef& record,
                                                 const std::string& key) {
  if (record.kind != "ocr" && record.kind != "paste") return lan_fail(LanFailure::kTransferUnsupported);
  auto group = transfer_group_from_json(record.group);
  if (!group) return std::unexpected(group.error());
  // The whole record travels (it is sent once, outside anybody's scope); its groups,
  // pins, tags and notes belong to this device's history and stay here.
  SyncScope whole = default_sync_scope();
  for (const char* flag : {"images", "ocr", "favorites", "annotations", "paste", "pasteText", "pasteImages",
                           "pasteFavorites"})
    whole.flag(flag) = true;
  const auto missing = [] { return lan_fail_described(storage::StorageError::invalid_data("SYNC_TRANSFER_RECORD_MISSING").display()); };
  storage::StorageResult<std::optional<SyncChange>> built = std::optional<SyncChange>();
  {
    // The connection is held only while the record is read and built. The block ends before
    // `attach_transfer_group`, which gets the store and not this connection.
    auto conn = storage::storage_lock_connection(store);
    if (!conn) return lan_fail_described(conn.error().display());
    if (record.kind == "ocr") {
      auto row = lan_load_ocr_record_for_sync(**conn, record.id);
      if (!row) return lan_fail_described(row.error().display());
      if (!*row) return missing();
      auto full = lan_load_ocr_versions(**conn, store, std::move(**row), std::nullopt);
      if (!full) return lan_fail_described(full.error().display());
      built = lan_build_ocr_change(**conn, key, store, key, *full, std::nullopt, whole);
    } else {
      auto item = lan_load_paste_item_for_sync(**conn, store, record.id);
      if (!item) return lan_fail_described(item.error().display());
      if (!*item) return missing();
      built = lan_build_paste_change(**conn, key, store, key, **item, std::nullopt, whole);
    }
  }
  if (!built) return lan_fail_described(built.error().display());
  // A builder that finds nothing to send is reported like a record that does not exist.
  if (!*built) return missing();
  SyncChange change = std::move(**built);
  change.created = true;
  change.organization.reset();
  // A group is sent only while it still describes the record's content group here.
  const auto kind = record.kind == "ocr" ? storage::RecordKind::kOcr : storage::RecordKind::kPaste;
  if (auto ok = attach_transfer_group(store, kind, record.id, *group, change); !ok) return std::unexpected(ok.error());
  return change;
}

// Takes over the table of the service this one replaces. `scoped_lock` takes both mutexes without
// a deadlock. Entries in `receiving` go on, now asked for over the new link.
void LanFileService::adopt_transfers(LanFileService& previous) {
  std::scoped_lock lock(table_mutex_, previous.table_mutex_);
  for (const auto& [id, entry] : previous.transfers_) {
    LanTransferEntry copy = entry;
    // A running job writes to the old service's table and would never finish this copy, so it is
    // shown as failed and can be run again under the same id.
    if (copy.running) {
      copy.running = false;
      copy.phase = "failed";
      copy.error = "SYNC_STOPPED";
    }
    // `emplace` leaves an entry that this service already has under the id.
    transfers_.emplace(id, std::move(copy));
  }
}

// Only a transfer in `receiving` asks the hub; other phases are returned as they are. The question
// is asked without the table lock, so the entry has to be looked up and checked again afterwards.
LanResult<std::optional<LanTransferEntry>> LanFileService::snapshot(const std::string& request_id) {
  std::optional<LanTransferEntry> copy = entry_copy(request_id);
  if (!copy || copy->phase != "receiving") return copy;
  auto reply = lan_transfer_status(link_, request_id);
  std::lock_guard lock(table_mutex_);
  auto it = transfers_.find(request_id);
  if (it == transfers_.end()) return lan_fail(LanFailure::kFileNotReady);
  LanTransferEntry& e = it->second;
  // Drops a reply that has been overtaken. If attempt 1 was asked about and attempt 2 started
  // meanwhile, `runs` is 2 against 1, and the old receipts must not touch the new run.
  if (e.phase != "receiving" || e.runs != copy->runs) return std::optional<LanTransferEntry>(e);
  // An error here ends the transfer as failed. Later calls return that without asking the hub,
  // until it is run again.
  if (!reply) {
    e.phase = "failed";
    e.error = reply.error().text();
    return std::optional<LanTransferEntry>(e);
  }
  std::vector<FileReceipt> merged = reply->receipts;
  // Receipts never go backwards. If the hub now says 400 bytes where 900 were seen, 900 stays, and
  // a device once complete stays so even if the reply reports an error for it.
  for (FileReceipt& r : merged) {
    auto old = std::find_if(e.receipts.begin(), e.receipts.end(), [&](const FileReceipt& o) { return o.peer_id == r.peer_id; });
    if (old == e.receipts.end()) continue;
    r.bytes = std::max(r.bytes, old->bytes);
    if (old->complete) {
      r.complete = true;
      r.error.reset();
    }
  }
  e.receipts = std::move(merged);
  // `all_of` is true for an empty list, so without the first test a reply with no receipts would
  // complete the transfer.
  const bool all_complete =
      !e.receipts.empty() && std::all_of(e.receipts.begin(), e.receipts.end(), [](const FileReceipt& r) { return r.complete; });
  // True when each device has either finished or failed. One complete and one failed gives
  // `failed`; one complete and one still loading without an error stays in `receiving`.
  const bool none_going = !e.receipts.empty() && std::none_of(e.receipts.begin(), e.receipts.end(), [](const FileReceipt& r) {
    return !r.complete && !r.error;
  });
  // The order decides: a file that reached everybody is complete even if a cancel came late, and a
  // cancel is shown before single failures.
  if (all_complete) {
    e.phase = "complete";
    e.paused = false;
    e.error.reset();
  } else if (reply->cancelled) {
    e.phase = "cancelled";
    e.paused = false;
  } else if (none_going) {
    e.phase = "failed";
    // The first failed receipt gives the text shown for the whole transfer.
    for (const FileReceipt& r : e.receipts)
      if (r.error) {
        e.error = r.error->text();
        break;
      }
  }
  return std::optional<LanTransferEntry>(e);
}

// Returns the one service of whatever runs now, making it on first use. Hosting comes before a
// member session. The whole lookup holds the state's lock, so two callers do not make two
// services.
LanResult<std::shared_ptr<LanFileService>> lan_sync_running_file_service(LanSyncState& state,
                                                                         const std::string& local_peer_id) {
  std::lock_guard lock(state.mutex);
  // Untyped, so a host and a member session can be compared as the same kind of owner.
  std::shared_ptr<void> owner;
  std::shared_ptr<HubHost> hosted = state.hosted;
  std::shared_ptr<SessionRuntime> runtime = state.runtime;
  if (hosted && !hosted->is_stopping()) {
    owner = hosted;
  } else if (runtime && runtime->stop && !runtime->stop->load()) {
    owner = runtime;
  } else {
    return lan_fail(LanFailure::kNotRunning);
  }
  const LanSyncStatus status = lan_sync_status_of(state);
  // The caller's peer id must still be the current one; a job prepared under an earlier id ends as
  // expired.
  if (!status.local_peer_id || *status.local_peer_id != local_peer_id) return lan_fail(LanFailure::kSessionExpired);
  // The owner is remembered weakly. If it is gone, `lock` gives null, which does not match the
  // running owner, and a new service is made.
  if (state.file_service && state.file_service_owner.lock() == owner) return state.file_service;
  std::shared_ptr<LanFileService> previous = std::move(state.file_service);
  if (owner == hosted) {
    state.file_service = LanFileService::for_host(hosted->context(), local_peer_id);
  } else {
    LanFileLink link;
    link.local_peer_id = local_peer_id;
    link.stop = runtime->stop;
    // A copy of the link goes into the callback, so the service does not keep the runtime alive.
    const SessionLink session = runtime->link;
    link.request = [session](const Request& request) {
      return lan_request_exchange(reinterpret_cast<const sockaddr*>(&session.coordinator), session.secret, request,
                                  session.options());
    };
    state.file_service = LanFileService::for_member(std::move(link), state.lan_temp_folder);
    // The member's spool root goes with its session.
    runtime->files = state.file_service;
  }
  state.file_service_owner = owner;
  // The group took this device back under the same peer id (as a member or as the next
  // host): its transfers stay visible.
  if (previous && previous->local_peer_id() == local_peer_id)
    state.file_service->adopt_transfers(*previous);
  return state.file_service;
}

// Sends a file by its path, or a record of the store. OCR and paste records go out as one change;
// a path record is resolved to its file and then runs like any file, with progress and receipts.
LanStatus lan_run_file_job(LanSyncState& state, storage::StorageState* store, const std::string& local_peer_id,
                           const FileJobSource& source, const std::vector<std::string>& targets,
                           const std::string& request_id) {
  if (!lan_request_id_is_valid(request_id)) return lan_fail(LanFailure::kInvalidData);
  auto service = lan_sync_running_file_service(state, local_peer_id);
  if (!service) return std::unexpected(service.error());
  // Tested here as well as in `run`, because records sent through `send_record` do not pass there.
  if (targets.empty() || std::find(targets.begin(), targets.end(), local_peer_id) != targets.end())
    return lan_fail(LanFailure::kTransferInvalidTarget);
  if (const std::string* path = std::get_if<std::string>(&source))
    return (*service)->run(request_id, *path, xfer_base_name(*path), "path:" + *path, targets);
  const TransferRecordRef& record = std::get<TransferRecordRef>(source);
  // Only records need the store; a plain path was already handled without it.
  if (!store) return lan_fail(LanFailure::kStorageChanged);
  if (record.kind == "ocr" || record.kind == "paste") {
    auto change = lan_record_transfer_change(*store, record, lan_transfer_key(local_peer_id, request_id));
    if (!change) return std::unexpected(change.error());
    return (*service)->send_record(*change, targets);
  }
  // Names the source for the check in `run`. Record `7` without a group gives
  // `record:path:7:null`, so the same request id with another group is refused as changed.
  const std::string source_key = "record:path:" + record.id + ":" + record.group.dump();
  // Only a reference of this store's history is read; its file is the one the user recorded.
  std::string file_path, name;
  {
    // Released at the end of the block: `run` lasts as long as the transfer and must not hold the
    // store's connection.
    auto conn = storage::storage_lock_connection(*store);
    if (!conn) return lan_fail_described(conn.error().display());
    auto snapshot = lan_load_path_reference_for_sync(**conn, record.id);
    if (!snapshot) return lan_fail_described(snapshot.error().display());
    if (!*snapshot) return lan_fail_described(storage::StorageError::invalid_data("SYNC_TRANSFER_RECORD_MISSING").display());
    // The receivers see the name kept in the record, even where the chosen file is called
    // something else.
    name = (*snapshot)->filename;
    auto chosen = lan_choose_path_file(*store, **snapshot);
    if (!chosen) return lan_fail_described(chosen.error().display());
    file_path = *chosen;
  }
  return (*service)->run(request_id, file_path, name, source_key, targets);
}

// An id not seen before gets an entry, so a transfer can be paused or cancelled before its job
// starts.
LanStatus lan_file_transfer_control(LanSyncState& state, const std::string& local_peer_id,
                                    const std::string& request_id, bool paused, bool cancel) {
  auto service = lan_sync_running_file_service(state, local_peer_id);
  if (!service) return std::unexpected(service.error());
  return (*service)->control(request_id, paused, cancel);
}

// An unknown id is no error here: the result is empty, and no entry is made.
LanResult<std::optional<LanTransferEntry>> lan_file_transfer_snapshot(LanSyncState& state,
                                                                      const std::string& local_peer_id,
                                                                      const std::string& request_id) {
  auto service = lan_sync_running_file_service(state, local_peer_id);
  if (!service) return std::unexpected(service.error());
  return (*service)->snapshot(request_id);
}

// Absent errors are written as null, so each key is present in every phase.
Json lan_transfer_entry_json(const LanTransferEntry& e) {
  Json receipts = Json::array();
  for (const FileReceipt& r : e.receipts) {
    Json item = Json::object();
    item["peerId"] = r.peer_id;
    item["bytes"] = r.bytes;
    item["complete"] = r.complete;
    item["error"] = r.error ? Json(r.error->text()) : Json(nullptr);
    receipts.push_back(std::move(item));
  }
  Json out = Json::object();
  out["phase"] = e.phase;
  out["name"] = e.name;
  out["size"] = e.size;
  out["preparedBytes"] = e.prepared_bytes;
  out["uploadedBytes"] = e.uploaded_bytes;
  out["uploadRequired"] = e.upload_required;
  out["receipts"] = std::move(receipts);
  out["paused"] = e.paused;
  out["error"] = e.error ? Json(*e.error) : Json(nullptr);
  return out;
}

// ---- descriptions

Json lan_file_descriptions_json(const std::vector<LanFileDescription>& descriptions) {
  Json out = Json::array();
  for (const LanFileDescription& d : descriptions) {
    Json item = Json::object();
    item["id"] = d.id;
    item["name"] = d.name;
    // Null means the size could not be found out, which differs from an empty file's 0.
    item["size"] = d.size ? Json(*d.size) : Json(nullptr);
    item["error"] = d.error ? Json(*d.error) : Json(nullptr);
    out.push_back(std::move(item));
  }
  return out;
}

// Gives one description per path, in the order asked. A file that cannot be read gets its error in
// its own row and does not fail the list; only too many paths do.
LanResult<std::vector<LanFileDescription>> lan_describe_paths(const std::vector<std::string>& paths) {
  if (paths.size() > kLanTransferEntriesMax) return lan_fail(LanFailure::kInvalidData);
  std::vector<LanFileDescription> out;
  out.reserve(paths.size());
  for (const std::string& path : paths) {
    LanFileDescription d;
    d.id = path;
    auto described = describe_sync_file(path);
    if (described) {
      d.name = described->first;
      d.size = described->second;
    } else {
      // Falls back to the whole path when it ends in a slash, so the row still has a name. The
      // name is made valid UTF-8, while `id` keeps the path as given.
      const std::string last = xfer_base_name(path);
      d.name = last.empty() ? utf8_lossy(path) : utf8_lossy(last);
      d.error = described.error().text();
    }
    out.push_back(std::move(d));
  }
  return out;
}

// Like `lan_describe_paths`, for references of the store: a missing record or file is noted in its
// row, and the others go on.
LanResult<std::vector<LanFileDescription>> lan_describe_path_references(storage::StorageState& store,
                                                                        const std::vector<std::string>& ids) {
  if (ids.size() > kLanTransferEntriesMax) return lan_fail(LanFailure::kInvalidData);
  std::vector<LanFileDescription> out;
  out.reserve(ids.size());
  const auto coded = [](const std::string& code) { return storage::StorageError::invalid_data(code).display(); };
  for (const std::string& id : ids) {
    LanFileDescription d;
    d.id = id;
    std::optional<std::string> failure;
    {
      // Held only for the lookup and checks. The block ends before the name is read again below,
      // through the store.
      auto conn = storage::storage_lock_connection(store);
      if (!conn) {
        failure = conn.error().display();
      } else if (auto snapshot = lan_load_path_reference_for_sync(**conn, id); !snapshot) {
        failure = snapshot.error().display();
      } else if (!*snapshot) {
        failure = coded("SYNC_TRANSFER_RECORD_MISSING");
      } else if (auto chosen = lan_choose_path_file(store, **snapshot); !chosen) {
        failure = chosen.error().display();
      } else {
        auto facts = platform::path_facts(*chosen, true);
        if (!facts) {
          failure = coded("SYNC_FILE_UNAVAILABLE");
        } else if (!facts->is_regular()) {
          failure = coded("SYNC_FILE_NOT_REGULAR");
        } else if (auto ok = validate_sync_file(SyncFile{(*snapshot)->filename, facts->size, std::string(64, '0')});
                   !ok) {
          failure = coded(ok.error().text());
        } else {
          d.name = (*snapshot)->filename;
          d.size = facts->size;
        }
      }
    }
    // A failed row still needs a name: the record's own if it can be read, else the id. Its size
    // stays empty.
    if (failure) {
      d.error = failure;
      auto row = storage::storage_get_path_reference(store, id);
      d.name = row && *row ? (*row)->filename : id;
    }
    out.push_back(std::move(d));
  }
  return out;
}

}  // namespace tessmark::lan_sync
