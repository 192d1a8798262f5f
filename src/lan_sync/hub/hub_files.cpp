// Files passing through the hub: the source uploads into the hub's spool, the transfer
// registers a delivery with one target per receiver, targets read chunks and confirm, the
// source follows the receipts and pauses or cancels. The settle pass gives up what is
// finished or abandoned.
//
// A chunk's disk work never runs under the hub lock: a member request is checked under it,
// the chunk is written or read outside, and the reply is made under it again.
#include <algorithm>
#include <chrono>
#include <filesystem>

#include "lan_sync/files/file_jobs.h"
#include "lan_sync/files/upload_registry.h"
#include "lan_sync/hub/hub.h"

namespace tessmark::lan_sync {

namespace {

// Accepts 1 to 64 ASCII letters, digits or hyphens, so a 64-character suffix passes and an empty
// or 65-character one fails. A colon is refused, which keeps the first colon of a key as the end
// of its peer id.
bool valid_transfer_suffix(std::string_view rest) {
  if (rest.empty() || rest.size() > 64) return false;
  return std::all_of(rest.begin(), rest.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
  });
}

// Decides whether `peer` may upload under `key`. With peer "ab12", the key "ab12:transfer-7f"
// passes, "ab12:transfer-" is kInvalidData for its empty suffix, and "cd34:transfer-7f" is
// kInvalidPeer because the prefix names another peer.
LanStatus check_upload_key(const HubState& hub, const std::string& peer, const std::string& key) {
  const std::string transfer = peer + ":transfer-";
  if (key.starts_with(transfer)) {
    if (!valid_transfer_suffix(std::string_view(key).substr(transfer.size()))) return lan_fail(LanFailure::kInvalidData);
    return {};
  }
  // A path key counts only when the hub has recorded it as a path file. An unknown key, or one
  // recorded as another kind, falls through to kInvalidPeer like a foreign key.
  if (key.starts_with(peer + ":path-"))
    if (auto kind = hub.record_kinds.find(key); kind != hub.record_kinds.end() && kind->second == SyncRecordKind::kPathFile) {
      if (hub_reservation_withdrawn(hub, key)) return lan_fail(LanFailure::kTransferCancelled);
      return {};
    }
  return lan_fail(LanFailure::kInvalidPeer);
}

// A key without an entry reads as neither paused nor cancelled. The lookup uses find, so asking
// about a key does not add it to the map, whose size is limited in check_file_request.
TransferControl control_of(const HubState& hub, const std::string& key) {
  auto c = hub.file_controls.find(key);
  return c == hub.file_controls.end() ? TransferControl{} : c->second;
}

// An automatic file's key is cancelled once its reservation is withdrawn.
TransferControl state_of(const HubState& hub, const std::string& key) {
  TransferControl c = control_of(hub, key);
  if (!c.cancelled) c.cancelled = hub_reservation_withdrawn(hub, key);
  return c;
}

// File replies travel inside an ordinary delivery response. It is built at the member's own acked
// cursor, or at 0 when the peer is no longer in the table.
Response reply_with(const HubState& hub, const std::string& peer, FileReply file) {
  auto m = hub.members.find(peer);
  Response r = hub_delivery_new(hub, peer, m == hub.members.end() ? 0 : m->second.acked_cursor, {});
  r.file_reply = std::move(file);
  return r;
}

// The paused and cancelled state of a key as its source or a target sees it.
LanResult<TransferControl> key_state(const HubState& hub, const std::string& peer, const std::string& key) {
  // A delivery the hub withdrew says so to the receivers still asking for it.
  if (control_of(hub, key).cancelled && !hub.deliveries.contains(key)) return TransferControl{false, true};
  // Once a delivery exists, the right to ask comes from being its source or one of its targets.
  // Without one, only the key's own uploader gets an answer, by the same rule that admits uploads.
  if (auto d = hub.deliveries.find(key); d != hub.deliveries.end()) {
    if (d->second.source != peer && !d->second.targets.contains(peer)) return lan_fail(LanFailure::kTransferInvalidTarget);
  } else if (key.starts_with(peer + ":path-") && hub_reservation_withdrawn(hub, key)) {
    // Answered as a state instead of an error, because check_upload_key would turn the same
    // withdrawn key into a kTransferCancelled failure.
    return TransferControl{false, true};
  } else if (auto ok = check_upload_key(hub, peer, key); !ok) {
    return std::unexpected(ok.error());
  }
  return state_of(hub, key);
}

// Drops the reference that hub_register_delivery attached, so the "delivery:" prefix has to match
// there. The delivery entry itself stays in the table and can still give receipts.
void release_delivery(HubState& hub, const std::string& key, const HubDelivery& delivery) {
  if (hub.spool) (void)lan_upload_release(*hub.spool, "delivery:" + key, delivery.file);
}

// What a request leaves for the disk, done without the hub lock.
struct DiskStep {
  enum class Kind { kWrite, kRead } kind = Kind::kWrite;
  // `peer` and `offset` serve both kinds. `owner`, `sha256` and `data` are filled for a write;
  // `key`, `size` and `fd` for a read. Everything is held by value, since the hub's tables may
  // change while the disk works.
  std::string peer, owner, key, sha256;
  std::uint64_t offset = 0, size = 0;
  std::vector<std::uint8_t> data;
  UniqueFd fd;
};

using Checked = std::variant<Response, DiskStep>;

// The half that needs the hub lock. It returns a finished Response when the tables alone can
// answer, or a DiskStep when a chunk must be written or read. The request is taken by reference so
// that a write can move its data out.
LanResult<Checked> check_file_request(HubState& hub, Request& request) {
  // Expiry runs before the lookup, so a peer that has been silent too long is told kSessionExpired
  // here instead of being revived by the last_seen_ms update below.
  hub_expire_stale_peers(hub);
  // Request kinds without a peer_id give an empty string, which then has to pass the member lookup
  // like any other id.
  const std::string peer = std::visit([](const auto& r) -> std::string {
    if constexpr (requires { r.peer_id; }) return r.peer_id;
    return {};
  }, request);
  auto member = hub.members.find(peer);
  if (member == hub.members.end()) return lan_fail(LanFailure::kSessionExpired);
  member->second.last_seen_ms = hub.clock();
  return std::visit(
      [&](auto& r) -> LanResult<Checked> {
        using T = std::decay_t<decltype(r)>;
        if constexpr (std::is_same_v<T, FileControl>) {
          const std::string transfer = peer + ":transfer-";
          if (!r.key.starts_with(transfer)) return lan_fail(LanFailure::kInvalidPeer);
          if (!valid_transfer_suffix(std::string_view(r.key).substr(transfer.size()))) return lan_fail(LanFailure::kInvalidData);
          // The limit applies to new keys alone. A key that already has an entry can still be
          // paused, resumed or cancelled when the table is full.
          if (!hub.file_controls.contains(r.key) && hub.file_controls.size() >= kHubMaxFileControls)
            return lan_fail(LanFailure::kSessionLimit);
          TransferControl& c = hub.file_controls[r.key];
          // Cancelling is final: once set, a later request with cancelled=false cannot clear it.
          // It also overrides pausing, so a request with both flags set ends as paused=false,
          // cancelled=true.
          c.cancelled = c.cancelled || r.cancelled;
          c.paused = r.paused && !c.cancelled;
          if (c.cancelled) {
            // Both holds on the file go at once, the unfinished upload and the delivery's
            // reference. The delivery stays listed until hub_settle_files marks it settled, and
            // reads of it are refused meanwhile through key_state.
            hub_forget_upload(hub, r.key);
            if (auto d = hub.deliveries.find(r.key); d != hub.deliveries.end()) release_delivery(hub, r.key, d->second);
          }
          return Checked(reply_with(hub, peer, FileReply{0, {}, c.paused, c.cancelled, std::nullopt}));
        } else if constexpr (std::is_same_v<T, FileState>) {
          auto state = key_state(hub, peer, r.key);
          if (!state) return std::unexpected(state.error());
          return Checked(reply_with(hub, peer, FileReply{0, {}, state->paused, state->cancelled, std::nullopt}));
        } else if constexpr (std::is_same_v<T, FileBegin> || std::is_same_v<T, FileWrite>) {
          // Without a transfer key the upload belongs to the peer id itself.
          // hub_transfer_file_ready looks under both possible owners, the key and the peer, so the
          // two places must agree.
          std::string owner = peer;
          if (r.transfer_key) {
            if (auto ok = check_upload_key(hub, peer, *r.transfer_key); !ok) return std::unexpected(ok.error());
            const TransferControl c = control_of(hub, *r.transfer_key);
            if (c.cancelled) return lan_fail(LanFailure::kTransferCancelled);
            // A pause is a normal reply with the paused flag, not a failure, so the source can
            // tell it from an upload that has broken. The offset of 0 in it is no position to
            // resume from.
            if (c.paused) return Checked(reply_with(hub, peer, FileReply{0, {}, true, false, std::nullopt}));
            owner = *r.transfer_key;
          }
          if (!hub.spool) return lan_fail(LanFailure::kFileNotReady);
          if constexpr (std::is_same_v<T, FileBegin>) {
            // Noted before the spool is asked, so that a cancel or the settle pass can find the
            // owner and hash to give up. Uploads without a transfer key are not entered here.
            if (r.transfer_key) hub.uploads.insert_or_assign(*r.transfer_key, HubUpload{owner, r.file});
            auto offset = lan_upload_begin(*hub.spool, owner, r.file, LanUploadPages::kWhileWaiting);
            if (!offset) return std::unexpected(offset.error());
            return Checked(reply_with(hub, peer, FileReply{*offset, {}, false, false, std::nullopt}));
          } else {
            DiskStep step;
            step.kind = DiskStep::Kind::kWrite;
            step.peer = peer;
            step.owner = owner;
            step.sha256 = r.sha256;
            step.offset = r.offset;
            // The chunk is moved, not copied, into the step. The request is spent after this, so
            // nothing later may read its data.
            step.data = std::move(r.data);
            return Checked(std::move(step));
          }
        } else if constexpr (std::is_same_v<T, FileRead>) {
          auto state = key_state(hub, peer, r.key);
          if (!state) return std::unexpected(state.error());
          if (state->cancelled) return lan_fail(LanFailure::kTransferCancelled);
          if (state->paused) return Checked(reply_with(hub, peer, FileReply{0, {}, true, false, std::nullopt}));
          auto d = hub.deliveries.find(r.key);
          if (d == hub.deliveries.end() || d->second.settled || !hub.spool) return lan_fail(LanFailure::kFileNotReady);
          // This check is narrower than the one in key_state, which also lets the source through:
          // the source may ask for the state but may not read the chunks.
          if (!d->second.targets.contains(peer)) return lan_fail(LanFailure::kTransferInvalidTarget);
          // An offset equal to the size is allowed. For a file of 1000 bytes, 1000 passes and 1001
          // is refused.
          if (r.offset > d->second.file.size) return lan_fail(LanFailure::kFileInvalidOffset);
          // Opened while the lock still guarantees a live delivery. The read later works from this
          // descriptor, so it does not have to look the file up again after the lock has been
          // released.
          auto fd = lan_spool_open_completed(*hub.spool, d->second.file.sha256);
          if (!fd) return std::unexpected(fd.error());
          DiskStep step;
          step.kind = DiskStep::Kind::kRead;
          step.peer = peer;
          step.key = r.key;
          step.offset = r.offset;
          step.size = d->second.file.size;
          step.fd = std::move(*fd);
          return Checked(std::move(step));
        } else if constexpr (std::is_same_v<T, FileReceived> || std::is_same_v<T, FileFailed>) {
          auto d = hub.deliveries.find(r.key);
          if (d == hub.deliveries.end()) return lan_fail(LanFailure::kFileNotReady);
          auto target = d->second.targets.find(peer);
          if (target == d->second.targets.end()) return lan_fail(LanFailure::kTransferInvalidTarget);
          if constexpr (std::is_same_v<T, FileReceived>) {
            // The whole target is replaced: an earlier error is cleared, progress jumps to the
            // full size and received becomes true. A receiver that failed first and succeeded on a
            // retry therefore ends as received.
            target->second = DeliveryTarget{std::nullopt, d->second.file.size, true};
            const bool all = std::all_of(d->second.targets.begin(), d->second.targets.end(),
                                         [](const auto& t) { return t.second.received; });
            // The last confirmation frees the file at once instead of waiting for the settle pass.
            // The entry remains, so the source can still fetch its receipts with FileStatus.
            if (all && !d->second.settled) {
              release_delivery(hub, r.key, d->second);
              hub_forget_upload(hub, r.key);
            }
          } else if (!target->second.received) {
            // An error is recorded only while the file is not yet confirmed, so a late failure
            // report cannot undo a receipt. The recorded error is what makes the target show up in
            // hub_open_delivery_targets.
            target->second.error = lan_peer_error(r.error);
          }
          return Checked(reply_with(hub, peer, FileReply{}));
        } else if constexpr (std::is_same_v<T, FileStatus>) {
          auto d = hub.deliveries.find(r.key);
          if (d == hub.deliveries.end()) return lan_fail(LanFailure::kFileNotReady);
          if (d->second.source != peer) return lan_fail(LanFailure::kInvalidPeer);
          const TransferControl c = control_of(hub, r.key);
          return Checked(reply_with(hub, peer, FileReply{0, hub_delivery_receipts(hub, d->second), c.paused, c.cancelled,
                                                         std::nullopt}));
        } else {
          // Both entry points filter with request_is_file_kind first. The branch is needed because
          // the visitor must return something for every alternative of Request.
          return lan_fail(LanFailure::kInvalidData);
        }
      },
      request);
}

// The disk half: the spool takes its own lock only for its table steps.
struct DiskResult {
  // Carries the outcome of both kinds. A failed read also puts its error here, so finish_disk_step
  // has one place to check; a successful read leaves the 0 and fills `chunk`.
  LanResult<std::uint64_t> offset = 0;
  FileChunk chunk;
};

DiskResult run_disk_step(LanSendSpool& spool, DiskStep& step) {
  DiskResult out;
  if (step.kind == DiskStep::Kind::kWrite) {
    out.offset = lan_upload_write(spool, step.owner, step.sha256, step.offset, step.data);
  } else {
    auto chunk = lan_spool_read_chunk(step.fd.get(), step.size, step.offset);
    if (!chunk) out.offset = std::unexpected(chunk.error());
    else out.chunk = std::move(*chunk);
  }
  return out;
}

// Runs under the hub lock again and trusts nothing looked up before the disk work. Membership,
// delivery and target are searched anew, since any of them may have gone while the lock was free.
LanResult<Response> finish_disk_step(HubState& hub, const DiskStep& step, DiskResult done) {
  if (!done.offset) return std::unexpected(done.offset.error());
  if (!hub.members.contains(step.peer)) return lan_fail(LanFailure::kSessionExpired);
  if (step.kind == DiskStep::Kind::kWrite) return reply_with(hub, step.peer, FileReply{*done.offset, {}, false, false, std::nullopt});
  // The offset asked for serves as progress, as the receiver is taken to have what lies before it.
  // Reads at 0 and then 4096 give 4096, and repeating the read at 0 leaves it there. Only
  // FileReceived brings progress to the full size.
  if (auto d = hub.deliveries.find(step.key); d != hub.deliveries.end())
    if (auto t = d->second.targets.find(step.peer); t != d->second.targets.end())
      t->second.progress = std::max(t->second.progress, step.offset);
  return reply_with(hub, step.peer, FileReply{step.offset, {}, false, false, std::move(done.chunk)});
}

}  // namespace

// Has to name the same kinds that check_file_request handles. A kind added there but not here
// would be turned away by both entry points before reaching its branch.
bool request_is_file_kind(const Request& request) {
  return std::holds_alternative<FileControl>(request) || std::holds_alternative<FileState>(request) ||
         std::holds_alternative<FileBegin>(request) || std::holds_alternative<FileWrite>(request) ||
         std::holds_alternative<FileRead>(request) || std::holds_alternative<FileReceived>(request) ||
         std::holds_alternative<FileFailed>(request) || std::holds_alternative<FileStatus>(request);
}

// Runs both halves in one go on a bare HubState and touches no mutex, so a caller that holds the
// hub lock keeps it through the disk work. hub_handle_file_request_unlocked is the variant that
// lets it go.
LanResult<Response> hub_handle_file_request(HubState& hub, Request request) {
  if (!request_is_file_kind(request)) return lan_fail(LanFailure::kInvalidData);
  auto checked = check_file_request(hub, request);
  if (!checked) return std::unexpected(checked.error());
  if (auto* reply = std::get_if<Response>(&*checked)) return std::move(*reply);
  auto& step = std::get<DiskStep>(*checked);
  auto spool = hub.spool;
  return finish_disk_step(hub, step, run_disk_step(*spool, step));
}

// Takes the hub lock itself, so the caller must not hold it. The lock covers the check and the
// finish, with the disk work between them.
LanResult<Response> hub_handle_file_request_unlocked(HubContext& context, Request request) {
  if (!request_is_file_kind(request)) return lan_fail(LanFailure::kInvalidData);
  std::unique_lock lock(context.hub_mutex);
  if (context.stopped.load()) return lan_fail(LanFailure::kStopped);
  auto checked = check_file_request(context.hub, request);
  if (!checked) return std::unexpected(checked.error());
  if (auto* reply = std::get_if<Response>(&*checked)) return std::move(*reply);
  auto& step = std::get<DiskStep>(*checked);
  // The copied pointer keeps the spool alive while the lock is released. It is not null here,
  // because check_file_request makes a DiskStep only after it has seen a spool.
  std::shared_ptr<LanSendSpool> spool = context.hub.spool;
  lock.unlock();
  DiskResult done = run_disk_step(*spool, step);
  lock.lock();
  // Hosting may have stopped during the disk work. The chunk's result is then dropped and the
  // member hears kStopped.
  if (context.stopped.load()) return lan_fail(LanFailure::kStopped);
  return finish_disk_step(context.hub, step, std::move(done));
}

// A change without a file has nothing to wait for and passes. Otherwise the spool must hold the
// content under the change's key or under the sender, the two owners an upload can have; the
// host's own staged files are held under "local".
LanStatus hub_transfer_file_ready(HubState& hub, const std::string& sender, const SyncChange& change) {
  if (!change.file) return {};
  if (control_of(hub, change.key).cancelled) return lan_fail(LanFailure::kTransferCancelled);
  const std::string origin = sender == hub.host_peer_id ? std::string("local") : sender;
  if (!hub.spool || !(lan_upload_holds(*hub.spool, change.key, change.file->sha256) ||
                      lan_upload_holds(*hub.spool, origin, change.file->sha256)))
    return lan_fail(LanFailure::kFileNotReady);
  return {};
}

void hub_register_delivery(HubState& hub, const std::string& source, const SyncChange& change,
                           const std::set<std::string>& targets) {
  if (!change.file || !hub.spool) return;
  (void)lan_upload_attach(*hub.spool, "delivery:" + change.key, *change.file);
  // The source's own reference has served: the delivery holds the file from now on.
  const std::string origin = source == hub.host_peer_id ? std::string("local") : source;
  (void)lan_upload_release(*hub.spool, origin, *change.file);
  // Registering a key again replaces the earlier delivery, so every target starts over with no
  // progress, no error and no receipt.
  HubDelivery delivery;
  delivery.source = source;
  delivery.file = *change.file;
  delivery.transfer = change.key.find(":transfer-") != std::string::npos;
  delivery.collected = change.collected && !(change.organization && change.organization->selected.has_value());
  for (const std::string& t : targets) delivery.targets.emplace(t, DeliveryTarget{});
  hub.deliveries.insert_or_assign(change.key, std::move(delivery));
}

// Lists the targets that reported a failure and have not confirmed since. One that is merely still
// reading has no error and is left out, and a settled or unknown delivery gives an empty set.
std::set<std::string> hub_open_delivery_targets(HubState& hub, const std::string& key) {
  std::set<std::string> open;
  if (auto d = hub.deliveries.find(key); d != hub.deliveries.end() && !d->second.settled)
    for (auto& [peer, target] : d->second.targets)
      if (!target.received && target.error) open.insert(peer);
  return open;
}

std::vector<FileReceipt> hub_delivery_receipts(const HubState& hub, const HubDelivery& delivery) {
  std::vector<FileReceipt> out;
  for (const auto& [peer, target] : delivery.targets) {
    FileReceipt r{peer, target.progress, target.received, target.error};
    // Leaving is worked out for each answer and not stored in the target. A member that comes back
    // shows its recorded progress and error again.
    if (!target.received && !hub.members.contains(peer)) r.error = LanError(LanFailure::kTransferTargetLeft);
    out.push_back(std::move(r));
  }
  return out;
}

void hub_forget_upload(HubState& hub, const std::string& key) {
  // The entry is taken out of the table before the spool is told, so a second call for the same
  // key finds nothing and does nothing. Several paths rely on that, cancel and settle among them.
  auto held = hub.uploads.extract(key);
  if (held.empty() || !hub.spool) return;
  lan_upload_cancel(*hub.spool, held.mapped().owner, held.mapped().file.sha256);
}

void hub_settle_files(HubState& hub) {
  const auto is_member = [&hub](const std::string& id) { return hub.members.contains(id); };
  std::vector<std::string> departed;
  // The host stages a departed owner's reference for returning members (`owed`): the upload is its own.
  const auto staged_by_host = [&hub](const std::string& key) {
    auto r = hub.auto_file_reservations.find(key);
    return r != hub.auto_file_reservations.end() && r->second.owed;
  };
  // The text before the first colon is the uploader's peer id. Keys are gathered first and dropped
  // afterwards, because hub_forget_upload removes entries from the very map being walked here.
  for (const auto& [key, upload] : hub.uploads)
    if (auto colon = key.find(':');
        colon != std::string::npos && !is_member(key.substr(0, colon)) && !staged_by_host(key))
      departed.push_back(key);
  for (const std::string& key : departed) {
    // The cancelled mark outlives the upload, so a source that returns and asks for this key
    // learns that it was cancelled.
    hub.file_controls[key] = TransferControl{false, true};
    hub_forget_upload(hub, key);
  }
  for (auto& [key, delivery] : hub.deliveries) {
    if (delivery.settled) continue;
    // A delivery ends for one of three reasons: its source left, no present member still lacks the
    // file, or it was cancelled. If A has confirmed and B has left without confirming, it counts
    // as finished; so does a delivery with no targets.
    const bool abandoned = !is_member(delivery.source);
    const bool finished = std::none_of(delivery.targets.begin(), delivery.targets.end(), [&](const auto& t) {
      return !t.second.received && is_member(t.first);
    });
    const bool cancelled = control_of(hub, key).cancelled;
    if (!abandoned && !finished && !cancelled) continue;
    if (abandoned) hub.file_controls[key] = TransferControl{false, true};
    release_delivery(hub, key, delivery);
    hub_forget_upload(hub, key);
    delivery.settled = true;
    // The running number gives settled deliveries an age, which the trimming below uses to find
    // the oldest.
    delivery.settled_order = ++hub.settled_deliveries;
  }
  // Settled deliveries stay only to answer their sources' status; the oldest go.
  std::size_t settled = 0;
  for (const auto& [key, d] : hub.deliveries) settled += d.settled ? 1 : 0;
  if (settled > kHubKeptSettledDeliveries) {
    // With a limit of 3, say, and five deliveries settled as 1 to 5, keep_from is 2, so 1 and 2
    // go. The subtraction cannot wrap, as the counter is at least the number of settled entries
    // just counted.
    const std::uint64_t keep_from = hub.settled_deliveries - kHubKeptSettledDeliveries;
    std::erase_if(hub.deliveries, [&](const auto& e) { return e.second.settled && e.second.settled_order <= keep_from; });
  }
}

LanStatus hub_host_send_file(HubContext& context, const std::string& path, const std::string& request_id,
                             const std::vector<std::string>& targets, const std::atomic<bool>& cancelled) {
  // Lets the staging poll the caller's flag, so setting `cancelled` from another thread can end
  // the job while the file is still being staged.
  const auto gate = [&]() -> LanStatus {
    if (cancelled.load()) return lan_fail(LanFailure::kTransferCancelled);
    return {};
  };
  return hub_host_send_file_staged(context, path, std::filesystem::path(path).filename().string(), request_id,
                                   targets, gate, {});
}

// Stages the file into the spool without the hub lock, then hands it to the hub as a transfer from
// the host. The lock is held briefly before and after, so a large file does not block the members'
// requests.
LanStatus hub_host_send_file_staged(HubContext& context, const std::string& path, const std::string& name,
                                    const std::string& request_id, const std::vector<std::string>& targets,
                                    const StageGate& job_gate, const StageProgress& progress) {
  if (!lan_request_id_is_valid(request_id)) return lan_fail(LanFailure::kInvalidData);
  std::shared_ptr<LanSendSpool> spool;
  std::string host;
  {
    std::lock_guard lock(context.hub_mutex);
    if (context.stopped.load()) return lan_fail(LanFailure::kStopped);
    spool = context.hub.spool;
    host = context.hub.host_peer_id;
  }
  if (!spool) return lan_fail(LanFailure::kFileNotReady);
  // The host cannot be a target of its own file, and an empty list is refused too. Both are
  // settled before any disk work starts.
  if (targets.empty() || std::find(targets.begin(), targets.end(), host) != targets.end())
    return lan_fail(LanFailure::kTransferInvalidTarget);
  // Stopped hosting is checked before the job's own gate. `job_gate` may be empty, in which case
  // only the stop counts.
  const auto gate = [&]() -> LanStatus {
    if (context.stopped.load()) return lan_fail(LanFailure::kStopped);
    return job_gate ? job_gate() : LanStatus{};
  };
  auto file = lan_stage_file_for_sending(*spool, path, name, progress, gate, "local");
  if (!file) return std::unexpected(file.error());
  SyncChange change;
  change.key = lan_transfer_key(host, request_id);
  change.record_kind = SyncRecordKind::kPathFile;
  change.created = true;
  change.timestamp = std::chrono::duration_cast<std::chrono::milliseconds>(
                         std::chrono::system_clock::now().time_since_epoch()).count();
  change.file = *file;
  // Starts as kStopped, so if hosting ended while the file was being staged, that is the answer
  // without a separate branch.
  LanResult<Response> accepted = lan_fail(LanFailure::kStopped);
  {
    std::lock_guard lock(context.hub_mutex);
    if (!context.stopped.load()) accepted = hub_handle_transfer(context.hub, host, targets, change);
  }
  // Accepted: the delivery holds the file now. Refused: nothing does.
  (void)lan_upload_release(*spool, "local", *file);
  if (!accepted) return std::unexpected(accepted.error());
  return {};
}

}  // namespace tessmark::lan_sync
