// Hosting: start, the hub thread's loop and the host's own round, stop.
#include "lan_sync/hub/hub_host.h"

#include <netinet/in.h>

#include <chrono>
#include <cstdio>
#include <thread>

#include "lan_sync/files/file_staging.h"
#include "lan_sync/files/upload_registry.h"
#include "lan_sync/pairing/pairing.h"
#include "lan_sync/device/trust.h"
#include "lan_sync/wire/crypto.h"
#include "lan_sync/wire/failure_code.h"
#include "platform/sockets.h"

namespace tessmark::lan_sync {

namespace {

// Wall-clock time, for the sync times shown in the status. The intervals in the loops are measured
// with the steady clock, which clock changes do not move.
std::int64_t unix_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

bool valid_interval(std::uint32_t s) { return s == 3 || s == 5 || s == 10; }

}  // namespace

// Opens the listener, derives address, link and room from it, fills the hub state and starts the
// threads last. Everything that can fail comes before the first thread, so an error has no running
// thread to undo.
LanResult<std::unique_ptr<HubHost>> HubHost::start(HostOptions options) {
  if (auto ok = validate_device_name(options.device_name); !ok) return std::unexpected(ok.error());
  if (!sync_selection_is_valid(options.scope.selection)) return lan_fail(LanFailure::kInvalidData);
  if (!valid_interval(options.interval_seconds)) return lan_fail(LanFailure::kInvalidInterval);
  auto fd = lan_open_listener(options.bind_address, 0);
  if (!fd) return std::unexpected(fd.error());
  // Closes the listening socket on each failure after it was opened. Once the listener thread has
  // been started with the descriptor, this must no longer be used.
  const auto fail = [&](LanError error) -> LanResult<std::unique_ptr<HubHost>> {
    platform::system_sockets().close(*fd);
    return lan_fail(std::move(error));
  };
  auto port = lan_listener_port(*fd);
  // The port is known only from the open socket. The address needs the port, the link needs
  // address and secret, and the room is derived from the link, which fixes the order of these
  // steps.
  if (!port) return fail(LanFailure::kListenFailed);
  auto address = lan_local_ipv4(*port, options.address_sources);
  if (!address) return fail(address.error());
  // A resumed hosting reuses its secret and, below, its peer id; a new one draws both at random.
  // The stored id is checked before use because it comes from outside this run.
  auto secret = options.resume ? parse_recovery_secret_hex(options.resume->secret_hex) : random_secret_32();
  if (!secret) return fail(secret.error());
  auto socket_address = parse_socket_address(*address);
  if (!socket_address) return fail(socket_address.error());
  std::string link = format_invitation_link(reinterpret_cast<const sockaddr*>(&*socket_address), *secret);
  auto room = room_identity(link);
  if (!room) return fail(room.error());
  LanResult<std::string> peer_id = options.resume ? LanResult<std::string>(options.resume->local_peer_id) : random_hex_id();
  if (!peer_id) return fail(peer_id.error());
  if (options.resume)
    if (auto ok = parse_peer_id(*peer_id); !ok) return fail(ok.error());
  std::vector<KnownRecord> known;
  if (options.own_store) {
    // The store is attached with the final peer id and room, and returns the records it already
    // knows. A failure here ends the start before any hub state exists.
    auto attached = options.own_store->attach(*peer_id, *room);
    if (!attached) return fail(attached.error());
    known = std::move(*attached);
  }

  std::unique_ptr<HubHost> host(new HubHost());
  host->context_ = std::make_shared<HubContext>();
  host->context_->hub =
      hub_state_new(*peer_id, options.device_name, options.interval_seconds, options.scope, options.clock);
  if (options.resume) host->context_->hub.trusted_devices = options.resume->members;
  // The known records are taken over as a whole or not at all. They become keys of the host
  // member, which host_round later uses to decide which edits may still be sent.
  if (HubState& hub = host->context_->hub; hub_validate_known_keys(hub, known)) {
    HubMember& me = hub.members.at(hub.host_peer_id);
    for (const KnownRecord& k : known) {
      me.known_keys.insert(k.key);
      hub.record_kinds.insert_or_assign(k.key, k.kind);
    }
  }
  // Without a temp folder the hub gets no spool. Text and records still sync, while file requests
  // that need the spool are answered with kFileNotReady.
  if (!options.lan_temp_folder.empty()) {
    auto root = LanTempRoot::create(options.lan_temp_folder, "files");
    if (!root) return fail(root.error());
    host->files_root_ = std::move(*root);
    auto spool = std::make_shared<LanSendSpool>();
    // The spool holds the folder weakly, so it does not keep the file area alive after stop() has
    // reset files_root_. Asking for the path from then on gives kStopped.
    spool->spool_dir = [root = std::weak_ptr<LanTempRoot>(host->files_root_)]() -> LanResult<std::string> {
      auto held = root.lock();
      if (!held) return lan_fail(LanFailure::kStopped);
      return held->path();
    };
    host->context_->hub.spool = std::move(spool);
  }
  host->own_store_ = std::move(options.own_store);
  host->on_status_ = std::move(options.on_status);
  host->on_live_text_ = std::move(options.on_live_text);
  host->record_live_texts_ = std::move(options.record_live_texts);
  host->on_history_changed_ = std::move(options.on_history_changed);
  host->status_.local_peer_id = *peer_id;
  host->status_.invitation = link;
  host->status_.room_id = *room;
  host->status_.port = *port;
  host->status_.interval_seconds = options.interval_seconds;
  host->status_.scope = options.scope;
  // The first member table goes in while no other thread exists yet, so status_ can be filled here
  // without its lock.
  host->status_.peers = clone_hub_peer_table(host->context_->hub);

  // The callbacks and threads below keep this bare pointer. They depend on stop(), which the
  // destructor calls, to join the threads before the members are destroyed.
  HubHost* self = host.get();
  host->context_->publish_members = [self](const std::vector<PeerInfo>& peers, std::uint32_t interval) {
    self->publish([&](HostedStatus& s) {
      s.peers = peers;
      s.interval_seconds = interval;
    });
  };
  // The store is asked first. If it refuses the scope, the status keeps showing the old one and
  // the caller receives the store's error.
  host->context_->adopt_scope = [self](const SyncScope& scope) -> LanStatus {
    if (self->own_store_)
      if (auto ok = self->own_store_->adopt_scope(scope); !ok) return ok;
    self->publish([&](HostedStatus& s) { s.scope = scope; });
    return {};
  };

  host->context_->wake_host = [self] {
    {
      // The flag is set under the queue lock although it is atomic. Otherwise it could change
      // between hub_loop testing its condition and going to sleep, and the wake-up would be
      // missed.
      std::lock_guard lock(self->queue_mutex_);
      self->sync_now_.store(true);
    }
    self->queue_cv_.notify_all();
  };

  // The handler holds the context weakly and locks it for each request. If the context is gone,
  // the member is answered with kStopped.
  std::weak_ptr<HubContext> weak = host->context_;
  std::function<void(const std::string&)> log = options.log;
  if (!log) log = [](const std::string& line) { std::fprintf(stderr, "%s\n", line.c_str()); };
  AddressedRequestHandler handler = [weak, log](Request request, const std::string& peer_address) {
    return lan_sync_request_handler([&](Request r) -> LanResult<Response> {
      auto context = weak.lock();
      if (!context) return lan_fail(LanFailure::kStopped);
      // Both flags are read before the request is moved into hub_handle_request, since `r` can no
      // longer be inspected after that.
      const bool scope_flag = request_carries_scope(r);
      const bool membership_flag = request_is_membership(r);
      auto answer = hub_handle_request(*context, std::move(r), scope_flag, membership_flag);
      if (answer && !peer_address.empty()) {
        std::optional<std::string> earlier;
        {
          // The address is noted under its own short lock once the request has been answered. The
          // log line is written after the lock is released, so slow logging does not hold up the
          // hub.
          std::lock_guard lock(context->hub_mutex);
          earlier = hub_note_member_address(context->hub, answer->peer_id, peer_address);
        }
        if (earlier)
          log("LAN sync: member " + answer->peer_id + " now speaks from " + peer_address + " (before from " +
              *earlier + ")");
      }
      return answer;
    })(std::move(request));
  };
  LanListenerOptions listener_options;
  listener_options.errors = options.errors;
  // The thread owns its own copy of the key and wipes it when the transport returns. That separate
  // copy is why the local secret can be wiped below while the listener is still running.
  host->listener_ = std::thread([fd = *fd, stop = host->stop_, handler = std::move(handler), key = *secret,
                                 listener_options]() mutable {
    lan_transport_listener(fd, stop, std::move(handler), key, listener_options);
    secure_zero(std::span(key));
  });
  host->live_thread_ = std::thread([self] { self->live_loop(); });
  host->hub_thread_ = std::thread([self] { self->hub_loop(); });
  host->files_thread_ = std::thread([self] { self->files_loop(); });
  secure_zero(std::span(*secret));
  // Changes nothing; it sends the filled-in status to on_status_ for the first time.
  host->publish([](HostedStatus&) {});
  return host;
}

HubHost::~HubHost() { stop(); }

// Marks everything as stopped, wakes the sleepers, joins the threads, and only then frees the
// files and answers what is left in the queue. A second call returns at once, so an explicit stop
// followed by the destructor is fine.
void HubHost::stop() {
  if (stopped_) return;
  stopped_ = true;
  {
    // Setting the flag under the hub lock means a step that checked it under the same lock has
    // finished by now, and each later check sees the stop.
    std::lock_guard lock(context_->hub_mutex);
    context_->stopped.store(true);
  }
  context_->host_applied.notify_all();
  if (context_->hub.spool) context_->hub.spool->stopped.store(true);
  stop_->store(true);
  queue_cv_.notify_all();
  {
    // files_loop waits without a timeout, so the notification must not fall between its test of
    // stop_ and its sleep. Taking its mutex rules that out. hub_loop needs no such step, as it
    // wakes within 100 ms anyway.
    std::lock_guard lock(files_mutex_);
    files_cv_.notify_all();
  }
  // The threads use this object and its callbacks, so nothing they touch may go before they have
  // ended. The file area is therefore reset only after the last join.
  if (hub_thread_.joinable()) hub_thread_.join();
  if (files_thread_.joinable()) files_thread_.join();
  if (live_thread_.joinable()) live_thread_.join();
  if (listener_.joinable()) listener_.join();
  // Hosting is over: the file area goes now, not when the last holder of the host lets go.
  files_root_.reset();
  // Commands still queued are released unanswered.
  std::lock_guard lock(queue_mutex_);
  // Each waiting caller gets kNotRunning at once instead of sitting out its 30 seconds. command()
  // tests for the stop under this same lock, so no command can slip in after the queue has been
  // emptied.
  for (Pending& p : queue_) p.reply.set_value(lan_fail(LanFailure::kNotRunning));
  queue_.clear();
}

HostedStatus HubHost::status() const {
  std::lock_guard lock(status_mutex_);
  return status_;
}

// The change is made under the status lock, but the callback gets a copy after the lock is
// released. The callback can therefore call status() without blocking itself.
void HubHost::publish(const std::function<void(HostedStatus&)>& change) {
  HostedStatus copy;
  {
    std::lock_guard lock(status_mutex_);
    change(status_);
    copy = status_;
  }
  if (on_status_) on_status_(copy);
}

// Puts the command in the queue and blocks until hub_loop answers it. It must not be called from
// the hub thread, for instance out of a callback that runs there, because that thread would be
// waiting for itself.
LanStatus HubHost::command(HostCommand command) {
  if (command.interval_seconds && !valid_interval(*command.interval_seconds)) return lan_fail(LanFailure::kInvalidInterval);
  std::future<LanStatus> reply;
  {
    std::lock_guard lock(queue_mutex_);
    if (stopped_ || stop_->load()) return lan_fail(LanFailure::kNotRunning);
    // The future is taken before the entry is moved into the queue, since the hub thread may pop
    // it as soon as the lock is free.
    Pending p{std::move(command), {}};
    reply = p.reply.get_future();
    queue_.push_back(std::move(p));
  }
  queue_cv_.notify_all();
  // A timeout stops the waiting, not the command. It stays queued and may still be carried out
  // after the caller has been told kTimeout.
  if (reply.wait_for(std::chrono::seconds(30)) != std::future_status::ready) return lan_fail(LanFailure::kTimeout);
  return reply.get();
}

LanResult<LiveText> HubHost::submit_live_text(std::uint64_t revision, const std::vector<std::string>& targets,
                                              std::string text) {
  // The lock is held from the hub update to the store into live_slot_. Two submissions therefore
  // reach the slot in the same order in which the hub took them.
  std::lock_guard lock(context_->hub_mutex);
  if (context_->stopped.load()) return lan_fail(LanFailure::kStopped);
  auto reply = hub_live_text_update(context_->hub, context_->hub.host_peer_id, revision, targets, std::move(text));
  if (!reply) return std::unexpected(reply.error());
  live_slot_.store(reply->live_texts.front(), false);
  return reply->live_texts.front();
}

// A target has taken the text when its cursor has reached the version: with version 7, cursors 7
// and 9 count and 6 does not. Targets that are no longer members are left out.
std::vector<std::string> HubHost::live_text_takers(std::uint64_t version, const std::vector<std::string>& targets) const {
  std::vector<std::string> out;
  std::lock_guard lock(context_->hub_mutex);
  for (const std::string& target : targets)
    if (auto m = context_->hub.members.find(target); m != context_->hub.members.end() && m->second.live_text_cursor >= version)
      out.push_back(target);
  return out;
}

// The host polls its own inbox in process, as a member polls over the LAN.
void HubHost::live_loop() {
  // The seams let the host use the shared poll loop with direct calls to the hub. They refer to
  // `me` and `this`, which is sound because the loop runs inside this method until it returns.
  LivePollSeams seams;
  const std::string me = status().local_peer_id;
  seams.poll = [this, &me](std::uint64_t cursor) -> LanResult<Response> {
    std::lock_guard lock(context_->hub_mutex);
    if (context_->stopped.load()) return lan_fail(LanFailure::kStopped);
    return lan_live_text_exchange(context_->hub, me, cursor);
  };
  seams.changed = [this](const StoredLiveText& payload) {
    if (on_live_text_) on_live_text_(payload);
  };
  // The seam stays empty when no recorder was given. Entries are passed on together with the stop
  // flag, so a long recording can notice that hosting is ending.
  if (record_live_texts_)
    seams.record = [this](const std::vector<LiveText>& entries) { return record_live_texts_(entries, stop_); };
  seams.history_changed = on_history_changed_;
  seams.touch_status = [this](std::size_t received, const std::vector<PeerInfo>& peers) {
    publish([&](HostedStatus& s) {
      s.received_changes += received;
      s.peers = peers;
      // The sync time moves only when something was received, so an empty poll refreshes the
      // member list without looking like a sync.
      if (received > 0) s.last_sync_at_ms = unix_ms();
    });
  };
  seams.sync_now = [this] { sync_now_.store(true); };
  // A failed poll ends the whole hosting, not just live text. hub_loop sees stop_ at its next
  // wake-up, at most about 100 ms later when it is idle.
  seams.fail = [this](const LanError& error) {
    context_->stopped.store(true);
    stop_->store(true);
    publish([&](HostedStatus& s) {
      s.state = "disconnected";
      s.error = error.text();
      s.peers.clear();
    });
  };
  lan_live_text_poll_loop(me, live_slot_, stop_, seams);
}

// The host member exchanges with the hub in-process, as a remote member would, but under
// the hub's lock and without the transport; the store is only touched with the hub released.
LanStatus HubHost::host_round() {
  // Held for the whole round, so next_session, which takes the same mutex, cannot swap the session
  // between the hub steps. It is taken before hub_mutex, and next_session keeps that order too.
  std::lock_guard session(context_->session_mutex);
  if (context_->stopped.load()) return lan_fail(LanFailure::kStopped);
  SenderView view;
  std::map<std::string, std::set<std::string>> owed;
  bool again = false;
  std::set<std::string> waiting;
  {
    std::lock_guard lock(context_->hub_mutex);
    HubState& hub = context_->hub;
    HubMember& me = hub.members.at(hub.host_peer_id);
    // The view keeps the generation of the previous exchange, and the member is moved to the
    // current one just after. Reversing the two would make the round look as if it already knew of
    // the latest joins.
    view = {hub_host_effective_scope(hub), me.exchanged_generation};
    hub_refresh_host_member(hub);
    me.exchanged_generation = hub.join_generation;
    // Both requests are taken out and cleared under one lock, so what other threads add while this
    // round runs is left for the next round.
    owed = std::exchange(hub.host_owed, {});
    again = std::exchange(hub.host_records_again, false);
    if (again) waiting = hub_keys_waiting_for_host(hub);
  }
  if (again && own_store_) own_store_->history_again(waiting);
  // What the hub step at the key limit goes first, into the session started since.
  std::vector<SyncChange> collected = std::exchange(carried_, {});
  // The history goes no faster than the members take it: ahead of them it would only fill the
  // session's keys and the log.
  if (own_store_) own_store_->history_hold(!members_took_last_round());
  if (own_store_) {
    auto got = own_store_->collect(view);
    if (!got) return std::unexpected(got.error());
    collected.insert(collected.end(), std::make_move_iterator(got->begin()), std::make_move_iterator(got->end()));
  }
  std::vector<HostFileItem> files;
  if (own_store_) files = own_store_->collect_files();
  // What returning members lack and only this store still has, rebuilt whole.
  HostRebuilt rebuilt;
  if (!owed.empty() && own_store_) {
    // Only the keys go to the store. The map from key to members is kept, because the routing
    // below needs it to send each rebuilt record to those who lack it.
    std::vector<std::string> keys;
    for (const auto& [key, members] : owed) keys.push_back(key);
    auto got = own_store_->rebuild(keys, view);
    if (!got) return std::unexpected(got.error());
    rebuilt = std::move(*got);
  }
  const std::uint64_t sent = collected.size();
  Response pulled;
  std::size_t routed = 0;  // the first changes of `collected` the hub took
  LanStatus step;
  bool at_limit = false;
  // Said after the hub's lock: the store takes the status lock.
  const auto note_routed = [&] {
    if (own_store_ && routed > 0) own_store_->routed(std::span<const SyncChange>(collected.data(), routed));
  };
  {
    std::lock_guard lock(context_->hub_mutex);
    HubState& hub = context_->hub;
    hub_expire_stale_peers(hub);
    // Edits of records of an ended session of this hosting are not sent: that session is over
    // for every member, as for a member's next session.
    const HubMember& me = hub.members.at(hub.host_peer_id);
    std::unordered_set<std::string> made;
    // `made` collects the keys created earlier in the same list. In "create A, edit A, edit B"
    // with A and B both unknown to the host, the edit of A stays because its creation precedes it,
    // and the edit of B is dropped.
    std::erase_if(collected, [&](const SyncChange& c) {
      if (c.created) made.insert(c.key);
      return !c.created && !me.known_keys.contains(c.key) && !made.contains(c.key);
    });
    for (std::size_t at = 0; at < collected.size(); at += kHubMaxBatch) {
      const auto end = collected.begin() + static_cast<std::ptrdiff_t>(std::min(collected.size(), at + kHubMaxBatch));
      // The batch is copied out instead of moved, because `collected` is still needed afterwards:
      // for the part to carry over after a refusal, and for telling the store what was routed.
      std::vector<SyncChange> batch(collected.begin() + static_cast<std::ptrdiff_t>(at), end);
      // The scope is worked out anew for each batch as what the hub's present scope and the
      // round's starting scope share. The hub was unlocked in between, so the scope may have been
      // narrowed since the view was taken.
      SenderView batch_view{sync_scope_common(hub_host_effective_scope(hub), view.scope), view.generation};
      if (auto taken = hub_route_changes(hub, hub.host_peer_id, std::move(batch), batch_view); !taken) {
        // At the key limit the refused batch and all after it are kept for the next session. With
        // a batch size of 100, say, 250 changes and a refusal at 100, the first 100 are routed and
        // the other 150 carried.
        if (taken.error().is(LanFailure::kSessionLimit))
          carried_.assign(collected.begin() + static_cast<std::ptrdiff_t>(at), collected.end());
        step = taken;
        break;
      }
      // Counts in whole batches but stops at the end of the list, so a short last batch does not
      // push it beyond the size that note_routed uses for its span.
      routed = std::min(collected.size(), at + kHubMaxBatch);
    }
    // Where the members must have read to have taken this round's changes (the members' own
    // changes logged after do not hold the history back).
    if (routed > 0) logged_to_ = hub.change_sequence;
    // New references are reserved for the members present now; their files follow.
    for (std::size_t at = 0; step && at < files.size(); at += kHubMaxBatch) {
      std::vector<SyncChange> group;
      for (std::size_t k = at; k < std::min(files.size(), at + kHubMaxBatch); ++k) group.push_back(files[k].change);
      SenderView group_view{sync_scope_common(hub_host_effective_scope(hub), view.scope), view.generation};
      if (auto reserved = hub_auto_file_reservations(hub, hub.host_peer_id, group, group_view); !reserved)
        step = std::unexpected(reserved.error());
    }
    // Refused for the key limit, the store still applies what the log holds for it: the next
    // session waits for that, and members wait for their rounds to be in this store.
    at_limit = !step && step.error().is(LanFailure::kSessionLimit);
    if (at_limit) {
      if (auto reply = hub_pull_for_host(hub)) pulled = std::move(*reply);
    }
    if (step) {
      const SenderView owed_view{sync_scope_common(hub_host_effective_scope(hub), view.scope), view.generation};
      // Routed before the pull and under the same lock, so the host's pull already sees the log as
      // this round has left it.
      hub_route_host_owed(hub, std::move(rebuilt.changes), owed, owed_view);
      std::vector<SyncChange> refs;
      for (const HostFileItem& item : rebuilt.files) refs.push_back(item.change);
      const std::set<std::string> reserved = hub_reserve_host_owed_files(hub, refs, owed, owed_view);
      // Rebuilt files for which the hub made no reservation are dropped here. Sending them would
      // stage a whole file that nobody is waiting for.
      std::erase_if(rebuilt.files, [&](const HostFileItem& item) { return !reserved.contains(item.change.key); });
      for (HostFileItem& item : rebuilt.files) files.push_back(std::move(item));
      auto reply = hub_pull_for_host(hub);
      if (reply)
        pulled = std::move(*reply);
      else
        step = std::unexpected(reply.error());
    }
  }
  note_routed();
  // Any other refusal ends the round here, before the store is touched. At the key limit it goes
  // on to apply what was pulled, and returns the refusal further down.
  if (!step && !at_limit) return step;
  std::uint64_t received = 0;
  LanStatus applied;
  if (!pulled.events.empty() && hub_test_host_apply_pause().count() > 0)
    std::this_thread::sleep_for(hub_test_host_apply_pause());
  if (own_store_) {
    // The hub is unlocked by now, so a slow store does not hold up the members' requests. The
    // changes can be moved out of the events, as only the number of events is used afterwards.
    std::vector<SyncChange> changes;
    for (SyncEvent& e : pulled.events) changes.push_back(std::move(e.change));
    auto count = own_store_->apply(std::move(changes), pulled.scope);
    if (count)
      received = *count;
    else
      applied = std::unexpected(count.error());
  }
  std::vector<PeerInfo> peers;
  std::uint32_t interval = 0;
  SyncScope scope;
  {
    std::lock_guard lock(context_->hub_mutex);
    // A failed apply leaves the cursor, so the next round pulls the same changes again.
    if (applied) hub_ack_host_cursor(context_->hub, pulled.cursor);
    // Signalled even when the apply failed, so those waiting for the host wake up and can look at
    // the state themselves.
    context_->host_applied.notify_all();
    peers = clone_hub_peer_table(context_->hub);
    interval = context_->hub.interval_seconds;
    scope = context_->hub.host_scope;
  }
  if (own_store_)
    if (auto ok = own_store_->adopt_scope(pulled.scope); !ok) return ok;
  // The files are handed to the files thread, because staging a large one here would delay the
  // round. The queue is filled only after the hub has made the reservations they belong to.
  if (!files.empty() && step) {
    std::lock_guard lock(files_mutex_);
    for (HostFileItem& item : files) files_queue_.push_back(std::move(item));
    files_cv_.notify_all();
  }
  if (!applied) return applied;
  if (!step) return step;
  // A full pull suggests that more is waiting, so the next round starts at once instead of after
  // the interval.
  if (pulled.events.size() >= kHostPullEvents) sync_now_.store(true);
  publish([&](HostedStatus& s) {
    s.peers = peers;
    s.interval_seconds = interval;
    s.scope = scope;
    s.sent_changes += sent;
    s.received_changes += received;
    // The table includes the host itself, so two entries mean that at least one other member is
    // there. A host on its own does not report a sync.
    if (peers.size() >= 2) s.last_sync_at_ms = unix_ms();
  });
  return {};
}

// Stages the file under its own key, without the hub lock, and then reports it as ready. The gate
// breaks off the staging when hosting stops or the reservation is withdrawn.
LanStatus HubHost::send_own_file(HostFileItem& item) {
  const std::string key = item.change.key;
  std::shared_ptr<LanSendSpool> spool;
  {
    std::lock_guard lock(context_->hub_mutex);
    spool = context_->hub.spool;
  }
  if (!spool) return lan_fail(LanFailure::kFileNotReady);
  // Set one second back so that the first call of the gate already looks at the reservation
  // instead of passing within the 250 ms pause.
  auto last_check = std::chrono::steady_clock::now() - std::chrono::seconds(1);
  const auto gate = [&]() -> LanStatus {
    if (stop_->load()) return lan_fail(LanFailure::kStopped);
    const auto now = std::chrono::steady_clock::now();
    // The gate may be called often, and the reservation check needs the hub lock, so it is made at
    // most four times a second. The stop flag is atomic and is read on each call.
    if (now - last_check < std::chrono::milliseconds(250)) return {};
    last_check = now;
    std::lock_guard lock(context_->hub_mutex);
    if (hub_reservation_withdrawn(context_->hub, key)) return lan_fail(LanFailure::kTransferCancelled);
    return {};
  };
  auto file = lan_stage_file_for_sending(*spool, item.path, item.name, {}, gate, key);
  if (!file) return std::unexpected(file.error());
  item.change.file = *file;
  // Remains kStopped when hosting ended during staging. Otherwise the offer and the acceptance
  // happen under one lock, so no other hub step comes between them.
  LanResult<Response> accepted = lan_fail(LanFailure::kStopped);
  {
    std::lock_guard lock(context_->hub_mutex);
    if (!context_->stopped.load()) {
      lan_hub_offer_file(context_->hub, key, *file);
      accepted = hub_accept_auto_file_ready(context_->hub, context_->hub.host_peer_id, item.change);
    }
  }
  // Accepted: the delivery holds the file now. Refused: nothing does.
  (void)lan_upload_release(*spool, key, *file);
  if (!accepted) return std::unexpected(accepted.error());
  return {};
}

// Sends the queued files one after another. Files still queued when hosting stops are not sent,
// since the stop is tested before the next one is taken.
void HubHost::files_loop() {
  for (;;) {
    HostFileItem item;
    {
      std::unique_lock lock(files_mutex_);
      files_cv_.wait(lock, [&] { return !files_queue_.empty() || stop_->load(); });
      if (stop_->load()) return;
      item = std::move(files_queue_.front());
      files_queue_.pop_front();
    }
    const auto generation = item.change.organization ? item.change.organization->selection_generation : std::nullopt;
    // A failed file does not end the hosting, unlike a failed round. The hub is told instead, with
    // the selection generation of the item, and the loop goes on to the next file; during a stop
    // nothing is reported.
    if (auto sent = send_own_file(item); !sent && !stop_->load()) {
      std::lock_guard lock(context_->hub_mutex);
      if (!context_->stopped.load())
        (void)hub_auto_file_failed(context_->hub, context_->hub.host_peer_id, item.change.key, generation);
    }
  }
}

// Members silent for 3 x interval + 15 s go at the next wake-up (within 100 ms), not only
// at the next round, so the group's member list is right to the second.
void HubHost::expire_silent_members() {
  std::vector<PeerInfo> peers;
  {
    std::lock_guard lock(context_->hub_mutex);
    // The status is published only if the number of members changed. This runs at every wake-up of
    // hub_loop, so without the comparison the callback would fire about ten times a second.
    const std::size_t before = context_->hub.members.size();
    hub_expire_stale_peers(context_->hub);
    if (context_->hub.members.size() == before) return;
    peers = clone_hub_peer_table(context_->hub);
  }
  publish([&](HostedStatus& s) { s.peers = peers; });
}

// True when each member other than the host has read up to logged_to_. At logged_to_ 40, cursors
// 40 and 52 give true and 39 gives false. Without other members it is false, so the history is
// held back while the host is alone.
bool HubHost::members_took_last_round() {
  std::lock_guard lock(context_->hub_mutex);
  const HubState& hub = context_->hub;
  bool others = false;
  for (const auto& [id, member] : hub.members) {
    if (id == hub.host_peer_id) continue;
    if (member.acked_cursor < logged_to_) return false;
    others = true;
  }
  return others;
}

LanStatus HubHost::next_session() {
  std::lock_guard session(context_->session_mutex);
  std::vector<PeerInfo> peers;
  {
    std::lock_guard lock(context_->hub_mutex);
    // The flag is read again under the lock, because hub_loop read it earlier and released the
    // lock since.
    if (!context_->hub.session_full) return {};
    // What the ended session logged for the host's store goes in first: the next session
    // starts a new log, and members count what they sent as taken.
    const auto host = context_->hub.members.find(context_->hub.host_peer_id);
    if (host != context_->hub.members.end() && hub_last_entry_for_host(context_->hub, host->second.acked_cursor) != 0) {
      // The change of session is put off, and the flag makes hub_loop run a round in this same
      // pass. That round applies the rest, and a later pass finds nothing left and goes ahead.
      sync_now_.store(true);
      return {};
    }
    hub_context_next_session(*context_);
    // Positions of the old log mean nothing in the new one. A leftover high value would make
    // members_took_last_round wait for a cursor the new log may not reach for a long time.
    logged_to_ = 0;
    peers = clone_hub_peer_table(context_->hub);
  }
  publish([&](HostedStatus& s) { s.peers = peers; });
  return {};
}

// Each pass takes at most one command, drops silent members, renews a full session and then runs a
// round if one is due. A taken command must be answered exactly once on every way out, or its
// caller waits until the timeout.
void HubHost::hub_loop() {
  using Clock = std::chrono::steady_clock;
  auto last_round = Clock::now();
  while (!stop_->load()) {
    std::optional<Pending> taken;
    {
      std::unique_lock lock(queue_mutex_);
      // Wakes after 100 ms at the latest even without a signal, because silent members and the
      // elapsed interval have to be checked regularly.
      queue_cv_.wait_for(lock, std::chrono::milliseconds(100), [&] { return !queue_.empty() || stop_->load() || sync_now_.load(); });
      if (!queue_.empty()) {
        taken.emplace(std::move(queue_.front()));
        queue_.pop_front();
      }
    }
    if (stop_->load()) {
      if (taken) taken->reply.set_value(lan_fail(LanFailure::kNotRunning));
      break;
    }
    expire_silent_members();
    bool full = false;
    {
      std::lock_guard lock(context_->hub_mutex);
      full = context_->hub.session_full;
    }
    LanStatus renewed = full ? next_session() : LanStatus{};
    const std::uint32_t interval = status().interval_seconds;
    const auto elapsed = std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - last_round).count();
    // The history's next slice goes as soon as the members took the last one, as a member's does.
    const bool due = sync_now_.exchange(false) || elapsed >= interval ||
                     (own_store_ && own_store_->history_more() && members_took_last_round());
    // A failed renewal must not be skipped here; it goes on to the error handling below as the
    // result of this pass.
    if (!due && !taken && renewed) continue;
    // A command waits for a full round before it takes effect, so what was collected under the old
    // scope is exchanged first. If the round fails, the command is not applied and its caller
    // receives the round's error.
    LanStatus result = renewed ? host_round() : renewed;
    // A round refused for the key limit goes again in the next session at once.
    if (!result && result.error().is(LanFailure::kSessionLimit)) {
      if (taken) taken->reply.set_value(result);
      sync_now_.store(true);
      continue;
    }
    // The new settings are written to the hub under its lock, and the host member is refreshed
    // after a scope change.
    if (result && taken) {
      std::lock_guard lock(context_->hub_mutex);
      HubState& hub = context_->hub;
      if (taken->command.interval_seconds) hub.interval_seconds = *taken->command.interval_seconds;
      if (taken->command.scope) {
        hub_apply_scope_update(hub, hub.host_peer_id, *taken->command.scope);
        hub_refresh_host_member(hub);
      }
    }
    if (result && taken && taken->command.scope && own_store_) {
      // The scope is read back from the hub instead of taken from the command, so the store adopts
      // what the hub made of it. The store is called with the lock released, and its refusal ends
      // the hosting like a failed round.
      SyncScope scope;
      {
        std::lock_guard lock(context_->hub_mutex);
        scope = context_->hub.host_scope;
      }
      result = own_store_->adopt_scope(scope);
    }
    if (result && taken) {
      std::lock_guard lock(context_->hub_mutex);
      const HubState& hub = context_->hub;
      publish([&](HostedStatus& s) {
        s.interval_seconds = hub.interval_seconds;
        s.scope = hub.host_scope;
        s.peers = clone_hub_peer_table(hub);
      });
    }
    // Answered after hub, store and status have been updated, so a caller that gets success sees
    // its change in status().
    if (taken) taken->reply.set_value(result);
    if (!result) {
      // A failed round ends the session: "error" with the round's text, no peers.
      {
        // Set before the notification below, so that whoever wakes up on host_applied finds the
        // hosting stopped. The threads are not joined here; that is left to stop().
        std::lock_guard lock(context_->hub_mutex);
        context_->stopped.store(true);
      }
      context_->host_applied.notify_all();
      stop_->store(true);
      publish([&](HostedStatus& s) {
        s.state = "error";
        s.error = result.error().text();
        s.peers.clear();
      });
      break;
    }
    // Taken after the round, so a slow round is still followed by a full interval of rest.
    last_round = Clock::now();
  }
}

}  // namespace tessmark::lan_sync
