// The discovery worker: one thread that keeps this device's record announced, restarts
// browsing every 30 s or on request, turns browse events into the device table, has
// listed devices verified, and accepts pairing connections, reading each hello itself before
// a session thread takes it. No queue is waited on; an idle pass waits 40 ms for sockets.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>

#include "lan_sync/discovery/discovery_state.h"
#include "lan_sync/discovery/service_record.h"
#include "lan_sync/discovery/session_facts.h"
#include "platform/sockets.h"
#include "support/admission.h"

namespace tessmark::lan_sync {

using namespace std::chrono_literals;

// Runs discovery and the front of pairing on one thread. lan_discovery_worker builds a Worker and
// stays in loop until stop is set or the listener fails; a pass joins finished sessions, restarts
// browsing when due, applies browse events, runs the timed checks and then serves the listener. A
// connection goes from admit, which filters and counts addresses, through read_hellos to
// hello_arrived and from there into its own session thread. The device table and error text are
// shared through run_ and touched under the shared mutex.
void discovery_apply_browse_events(DiscoveryShared& shared, const std::vector<platform::MdnsBrowseEvent>& events,
                                   std::string_view own_id, DiscoveryClock::time_point now,
                                   std::optional<DiscoveryClock::time_point>& announce_soon_at) {
  for (const auto& event : events) {
    if (event.kind == platform::MdnsBrowseEvent::Kind::kRemoved) {
      std::lock_guard lock(shared.mutex);
      device_table_removed(shared.peers, event.full_name, now);
      continue;
    }
    // The record is read before the lock is taken, so the table is held just for the change
    // itself. A record the reading rules ignore leaves the table alone.
    auto entry = read_service_record({event.full_name, event.port, event.ipv4, event.txt}, own_id);
    if (!entry) continue;
    std::lock_guard lock(shared.mutex);
    device_table_resolved(shared.peers, std::move(*entry), now, announce_soon_at);
  }
}

namespace {

struct SessionThread {
  std::thread thread;
  // Set by the thread as its last act. It is shared, so it stays valid for the thread while this
  // entry moves within the vector.
  std::shared_ptr<std::atomic<bool>> done;
  std::string address;  // the peer's
};

// Pairing sessions at once: twice the invitation table, so that past a full table an inviter
// still hears "SYNC_PAIR_QUEUE_FULL" rather than a closed connection.
constexpr std::size_t kMostSessions = 16;
constexpr std::ptrdiff_t kSessionsPerAddress = 2;
// Connections still sending their hello, per address and in all.
constexpr std::size_t kHellosPerAddress = 16;
// Eight addresses at their full 16 fill this.
constexpr std::size_t kMostHellos = 128;

bool pairing_peer_allowed(std::uint32_t host) {
  const std::uint8_t a = host >> 24, b = (host >> 16) & 0xff;
  return a == 10 || (a == 172 && b >= 16 && b <= 31) || (a == 192 && b == 168) || (a == 169 && b == 254) ||
         a == 127;
}

// Connection attempts of one address, counted from the first; the window is not extended by later
// ones.
struct Window {
  DiscoveryClock::time_point start;
  std::uint32_t count = 0;
};

// Its fields belong to the thread that runs loop and need no lock; session threads reach just what
// start_session hands them.
class Worker {
 public:
  Worker(RunningDiscovery& run, std::unique_ptr<platform::MdnsResponder> responder, int listener, std::string hex)
      : run_(run), responder_(std::move(responder)), listener_(listener), hex_(std::move(hex)) {}

  void loop() {
    const auto start = DiscoveryClock::now();
    next_restart_ = next_announce_ = start + 30s;
    last_check_ = last_sweep_ = start;
    while (!run_.stop->load()) {
      reap();
      std::optional<RefreshRequest> request;
      {
        std::lock_guard lock(run_.refresh_mutex);
        // One request a pass, in order of arrival; the rest wait for the following passes.
        if (!run_.refresh_requests.empty()) {
          request = std::move(run_.refresh_requests.front());
          run_.refresh_requests.erase(run_.refresh_requests.begin());
        }
      }
      auto now = DiscoveryClock::now();
      if (request || now >= next_restart_) restart(now, request);
      discovery_apply_browse_events(*run_.shared, responder_->take_browse_events(128), hex_, DiscoveryClock::now(),
                                    announce_soon_at_);
      monitor();
      now = DiscoveryClock::now();
      if (now - last_check_ >= 1s) announce_check(now);
      if (now - last_sweep_ >= 10s) sweep(now);
      if (!listener_step()) break;
    }
    // The order matters: announcing stops, silent connections are closed, and the session sockets
    // are shut down before the joins, because a session blocked on its socket would hold up its
    // join. The listener is closed last.
    responder_->shutdown();
    for (const HelloRef& c : hellos_.waiting()) drop_hello(c);
    run_.open_sockets->shutdown_all();
    for (auto& s : sessions_)
      if (s.thread.joinable()) s.thread.join();
    platform::system_sockets().close(listener_);
  }

 private:
  void reap() {
    for (auto it = sessions_.begin(); it != sessions_.end();) {
      // The flag is the thread's last step, so this join does not hold up the pass.
      if (it->done->load()) {
        it->thread.join();
        it = sessions_.erase(it);
      } else {
        ++it;
      }
    }
  }

  void restart(DiscoveryClock::time_point now, std::optional<RefreshRequest>& request) {
    std::optional<std::string> error;
    if (auto browsing = responder_->restart_browse(std::string(kServiceType)); !browsing) {
      error = std::string(lan_failure_text(LanFailure::kDiscoveryFailed));
    } else {
      {
        std::lock_guard lock(run_.shared->mutex);
        // Emptied only after browsing restarted, so a failed restart keeps the known devices
        // listed.
        run_.shared->peers.clear();
      }
      if (!responder_->register_service(own_service(*run_.context, hex_, run_.pairing_port)))
        error = std::string(lan_failure_text(LanFailure::kDiscoveryFailed));
    }
    // Moved on after a failure too, so that the next try comes in 30 s and not on the very next
    // pass.
    next_restart_ = now + 30s;
    if (!error) {
      next_announce_ = now + 30s;
      announce_soon_at_.reset();
    }
    {
      std::lock_guard lock(run_.shared->mutex);
      // Also clears an earlier error when this restart went well.
      run_.shared->error = error;
    }
    // Answered last, so a requester that then reads the status finds the new table and error in
    // place.
    if (request && request->reply) request->reply->set_value(error);
  }

  void monitor() {
    for (const auto& e : responder_->take_monitor_events(32)) {
      using K = platform::MdnsMonitorEvent::Kind;
      if (e.kind != K::kError && e.kind != K::kAnnounced && e.kind != K::kAddressAdded) continue;
      std::lock_guard lock(run_.shared->mutex);
      // Events apply in order, so within one batch the latest decides: an error followed by an
      // announcement ends with no error.
      if (e.kind == K::kError) run_.shared->error = std::string(lan_failure_text(LanFailure::kDiscoveryFailed));
      else run_.shared->error.reset();
    }
  }

  // Registers the record again when the name, state or peer id changed, when 30 s have passed, or
  // when a newly seen device made an early announcement due.
  void announce_check(DiscoveryClock::time_point now) {
    SessionFacts facts = session_facts(*run_.context);
    verify_left_session(facts);
    // With the name "Desk", state "stopped" and no peer id this is "Desk|stopped|". It is never
    // empty, so the first check differs from the initial announce_key_ and announces.
    const std::string key = facts.device_name + "|" + facts.state + "|" + facts.local_peer_id.value_or("");
    last_check_ = now;
    if (key == announce_key_ && now < next_announce_ && (!announce_soon_at_ || *announce_soon_at_ > now)) return;
    // Returning before the key and deadlines change makes the next check, about a second later,
    // try again.
    if (!responder_->register_service(own_service(*run_.context, hex_, run_.pairing_port))) return;
    announce_key_ = key;
    next_announce_ = now + 30s;
    announce_soon_at_.reset();
  }

  // A device gone from this device's session (its host killed, a member dropped) is asked at
  // once whether it is still there, rather than at the next sweep: until then its last record
  // says it is in a session.
  void verify_left_session(const SessionFacts& facts) {
    // Stays empty outside a live session, so leaving one counts every earlier member as gone.
    std::vector<std::string> now;
    if (facts.state == "connected" || facts.state == "hosting")
      for (const LanPeer& p : facts.peers) now.push_back(p.id);
    // A mere change of order also gets here; device_table_left_session then picks out those that
    // really left.
    if (now != session_peers_) {
      std::lock_guard lock(run_.shared->mutex);
      for (const auto& name : device_table_left_session(run_.shared->peers, session_peers_, now))
        responder_->verify(name, 2s);
    }
    // Replaced last, since the comparison above needs the previous members.
    session_peers_ = std::move(now);
  }

  void sweep(DiscoveryClock::time_point now) {
    last_sweep_ = now;
    std::lock_guard lock(run_.shared->mutex);
    for (const auto& name : device_table_sweep(run_.shared->peers, now)) responder_->verify(name, 5s);
  }

  // Accepts what is waiting, then reads hellos for at most 40 ms. False when the listener
  // failed; the worker then ends.
  bool listener_step() {
    // At most 64 a pass, so a rush of connections cannot keep the loop from its other work.
    for (int taken = 0; taken < 64; ++taken) {
      auto accepted = platform::accept_waiting(listener_);
      if (!accepted) {
        const int err = accepted.error().value();
        // Out of descriptors: one silent connection is given up to free one, and accepting resumes
        // on the next pass.
        if ((err == EMFILE || err == ENFILE) && !hellos_.waiting().empty()) {
          drop_hello(hellos_.waiting().front());
          break;
        }
        // These shortages can pass, so the listener is kept. Other errors are recorded for the
        // status and end the worker.
        if (err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM) break;
        std::lock_guard lock(run_.shared->mutex);
        run_.shared->error = std::string(lan_failure_text(LanFailure::kDiscoveryListenFailed));
        return false;
      }
      if (!*accepted) break;
      admit((*accepted)->fd, (*accepted)->address);
    }
    read_hellos();
    return true;
  }

  // A pairing connection until its hello arrived: it holds no session while it is silent.
  struct PendingHello {
    int fd = -1;
    std::string address;
    DiscoveryClock::time_point deadline;
    Hello hello{};
    // Bytes of the hello received so far; also the place where the next read continues.
    std::size_t got = 0;
  };
  using HelloRef = std::shared_ptr<PendingHello>;

  // Takes over the socket: each way out either closes it or leaves it in hellos_.
  void admit(int fd, const std::string& peer) {
    const auto now = DiscoveryClock::now();
    // Expired windows go first, which makes room for new addresses below.
    std::erase_if(attempts_, [&](const auto& w) { return now - w.second.start >= 60s; });
    auto refuse = [fd] { platform::close_socket(fd); };
    in_addr parsed{};
    if (::inet_pton(AF_INET, peer.c_str(), &parsed) != 1 || !pairing_peer_allowed(ntohl(parsed.s_addr))) return refuse();
    const std::uint32_t address = parsed.s_addr;
    auto window = attempts_.find(address);
    if (window == attempts_.end()) {
      // With 64 addresses being counted, a new one is refused until a window runs out.
      if (attempts_.size() >= 64) return refuse();
      window = attempts_.emplace(address, Window{now, 0}).first;
    }
    // Counted before the test: attempts 1 to 20 within the window pass and the 21st is refused.
    // Refused attempts keep counting until the window ends.
    if (++window->second.count > 20) return refuse();
    auto c = std::make_shared<PendingHello>();
    c->fd = fd;
    // The network-order number in decimal, not the dotted text; hello_arrived compares the same
    // form with the running sessions.
    c->address = std::to_string(address);
    c->deadline = now + kPairHandshakeDeadline;
    std::vector<HelloRef> dropped;
    if (!hellos_.make_room(c->address, dropped)) return refuse();
    // make_room only names the connections that must yield; their sockets are closed here.
    for (const HelloRef& old : dropped) platform::close_socket(old->fd);
    hellos_.admit(c->address, c);
  }

  void drop_hello(const HelloRef& c) {
    hellos_.release(c->address, c);
    platform::close_socket(c->fd);
  }

  void read_hellos() {
    const auto now = DiscoveryClock::now();
    // The listener is watched as well, so a new connection ends the wait early. It takes slot 0,
    // which is why polled[i] belongs to watches[i + 1].
    std::vector<platform::SocketWatch> watches{platform::SocketWatch{listener_}};
    std::vector<HelloRef> polled;
    for (const HelloRef& c : hellos_.waiting()) {
      // The deadline runs from acceptance and is not extended by arriving bytes, so a slow sender
      // cannot hold its place.
      if (c->deadline <= now) {
        drop_hello(c);
        continue;
      }
      watches.push_back(platform::SocketWatch{c->fd});
      polled.push_back(c);
    }
    (void)platform::wait_readable(watches, 40ms);
    for (std::size_t i = 0; i < polled.size(); ++i) {
      if (!watches[i + 1].ready) continue;
      HelloRef& c = polled[i];
      // Asks for no more than the hello still lacks, so whatever the peer sends after it stays in
      // the socket for the session.
      auto got = platform::receive_some(
          c->fd, std::span<char>(reinterpret_cast<char*>(c->hello.data()) + c->got, c->hello.size() - c->got));
      // Ready, yet nothing to read: try again on a later pass.
      if (got && !*got) continue;
      // An error, or zero bytes because the peer closed.
      if (!got || **got == 0) {
        drop_hello(c);
        continue;
      }
      c->got += **got;
      if (c->got == c->hello.size()) hello_arrived(c);
    }
  }

  // A session per complete hello, a few per address: one machine cannot take the table.
  void hello_arrived(const HelloRef& c) {
    hellos_.release(c->address, c);
    const auto same = std::ranges::count(sessions_, c->address, &SessionThread::address);
    auto id = random_hex_id();
    // A finished session still counts until reap removes it on the next pass. A third session from
    // one address is closed even when the table has room.
    if (sessions_.size() >= kMostSessions || same >= kSessionsPerAddress || !id) return platform::close_socket(c->fd);
    start_session(c->fd, *id, c->hello, c->address);
  }

  void start_session(int fd, const std::string& id, const Hello& hello, const std::string& address) {
    // Held by shared ownership in the callbacks and the thread, so the context lasts as long as
    // the session.
    auto ctx = run_.context;
    PairingHostContext host;
    // The bare pointers hold because loop joins the session threads before it returns.
    host.invitations = run_.invitations.get();
    host.trust = ctx->trust.get();
    host.listener_device_id = run_.local_device_id;
    host.stop = run_.stop;
    host.connections = run_.open_sockets.get();
    host.connection_key = id;
    host.device_busy = [ctx] {
      std::lock_guard lock(ctx->lan->mutex);
      return ctx->lan->session.state == "hosting" || ctx->lan->session.state == "connected";
    };
    host.join = [ctx](const std::string& link, const Offer& offer,
                      const std::function<bool()>& still_wanted) -> LanResult<std::string> {
      if (!ctx->seams->join) return lan_fail(LanFailure::kInviteJoinFailed);
      return ctx->seams->join(link, offer, still_wanted);
    };
    host.unblock = [ctx](const std::string& device_id, std::uint64_t generation) {
      recovery_unblock_peer(*ctx->recovery, *ctx->trust, device_id, generation);
    };
    host.hello = hello;
    auto done = std::make_shared<std::atomic<bool>>(false);
    try {
      // The session owns the socket from here on and closes it at its end.
      std::thread t([host = std::move(host), fd, done, ctx] {
        (void)pairing_host_session(host, fd);
        done->store(true);
      });
      sessions_.push_back({std::move(t), done, address});
    } catch (...) {
      // With no thread to take it over, the socket is closed here.
      platform::close_socket(fd);
    }
  }

  RunningDiscovery& run_;
  std::unique_ptr<platform::MdnsResponder> responder_;
  int listener_;
  std::string hex_;
  DiscoveryClock::time_point next_restart_, next_announce_, last_check_, last_sweep_;
  std::vector<std::string> session_peers_;  // session peer ids at the last check
  // Set by the device table when a device newly comes online; cleared by a successful
  // announcement.
  std::optional<DiscoveryClock::time_point> announce_soon_at_;
  // What announce_check last announced successfully; empty until then.
  std::string announce_key_;
  std::vector<SessionThread> sessions_;
  std::map<std::uint32_t, Window> attempts_;
  AdmissionTable<HelloRef> hellos_{kHellosPerAddress, kMostHellos};
};

}  // namespace

void lan_discovery_worker(RunningDiscovery& run, std::unique_ptr<platform::MdnsResponder> responder, int listener,
                          std::string device_id_hex) {
  Worker(run, std::move(responder), listener, std::move(device_id_hex)).loop();
}

}  // namespace tessmark::lan_sync
