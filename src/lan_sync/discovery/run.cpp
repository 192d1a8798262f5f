// One discovery run: its two listeners, the trust store and recovery record it reads, the
// responder with this device's record, and its three threads; and the stop, which joins
// them in a fixed order.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include "lan_sync/discovery/discovery_state.h"
#include "lan_sync/discovery/service_record.h"
#include "lan_sync/discovery/session_facts.h"
#include "platform/sockets.h"
#include "support/thread_name.h"

namespace tessmark::lan_sync {
namespace {

// TCP on 0.0.0.0 with a port the system picks, backlog 128, not blocking.
LanResult<std::pair<int, std::uint16_t>> listen_any() {
  // The zeroed address leaves sin_port at 0, which asks the system for a free port; the chosen one
  // is read back from the bound socket because peers have to be told it.
  platform::Sockets& sockets = platform::system_sockets();
  sockaddr_in any{};
  any.sin_family = AF_INET;
  const auto fd = sockets.listen_on(reinterpret_cast<const sockaddr*>(&any), 128);
  if (!fd) return lan_fail(LanFailure::kDiscoveryListenFailed);
  std::optional<std::uint16_t> port;
  // The port is set only if the switch to non-blocking and the address lookup both succeed, so the
  // single check below covers both failures and closes the socket.
  if (!sockets.set_blocking(*fd, false))
    if (auto bound = sockets.local_address(*fd)) port = ntohs(reinterpret_cast<const sockaddr_in*>(&*bound)->sin_port);
  if (!port) {
    sockets.close(*fd);
    return lan_fail(LanFailure::kDiscoveryListenFailed);
  }
  return std::pair{*fd, *port};
}

}  // namespace

IdentitySnapshot identity_snapshot_of(const TrustStore& trust) {
  return {trust.local_id_text(), trust.document().peers, trust.last_error()};
}

void discovery_identity_refresh(DiscoveryCore& core, const TrustStore& trust) {
  // The snapshot is built before identity_mutex is taken, so that lock covers only the assignment.
  auto snapshot = identity_snapshot_of(trust);
  std::lock_guard lock(core.identity_mutex);
  core.identity_cache = std::move(snapshot);
}

void cancel_active_invitations(LanInvitationTable& table) {
  // Ids are collected first and the phases set afterwards, so no entry is changed while the table
  // is being iterated.
  std::vector<std::string> live;
  table.with_entries([&](InvitationEntries& entries, auto) {
    for (auto& [id, e] : entries)
      if (invitation_phase_is_live(e.phase)) live.push_back(id);
  });
  for (const auto& id : live) invitation_set_phase(table, id, "cancelled", std::nullopt, std::nullopt);
}

// Acquires in order: pairing listener, trust store, recovery record, recovery listener, responder,
// threads. Each failure before the worker runs closes the listeners opened so far. The caller gets
// a run only when the worker and the recovery start both succeeded.
LanResult<std::unique_ptr<RunningDiscovery>> lan_discovery_start(DiscoveryCore& core, app::AppContext* app,
                                                                 std::shared_ptr<LanSyncState> lan,
                                                                 const std::string& data_dir) {
  auto pairing = listen_any();
  if (!pairing) return lan_fail(pairing.error());
  auto [pairing_fd, pairing_port] = *pairing;
  auto close_pairing = [fd = pairing_fd] { platform::system_sockets().close(fd); };

  auto trust = TrustStore::load(data_dir);
  if (!trust) {
    close_pairing();
    return lan_fail(trust.error());
  }
  std::shared_ptr<TrustStore> store(std::move(*trust));
  const std::string device_hex = store->local_id_text();
  // Reads into the core's recovery state, which the run then shares; the device id from the trust
  // store is passed along, so the store has to be loaded first.
  if (auto read = group_recovery_read_file(*core.recovery, data_dir, device_hex); !read) {
    close_pairing();
    return lan_fail(read.error());
  }
  auto recovery = listen_any();
  if (!recovery) {
    close_pairing();
    return lan_fail(LanFailure::kDiscoveryListenFailed);
  }
  auto [recovery_fd, recovery_port] = *recovery;

  auto run = std::make_unique<RunningDiscovery>();
  run->context = std::make_shared<LanServiceContext>();
  auto& ctx = *run->context;
  ctx.app = app;
  ctx.lan = std::move(lan);
  ctx.recovery = core.recovery;
  ctx.trust = store;
  ctx.seams = core.seams;
  ctx.data_dir = data_dir;
  ctx.recovery_port = recovery_port;
  run->local_device_id = store->local_identity();
  run->pairing_port = pairing_port;

  platform::MdnsOptions options;
  options.host_label = "tessmark-" + device_hex;
  options.log = core.log;
  auto responder = core.make_responder(options);
  if (!responder) {
    close_pairing();
    platform::system_sockets().close(recovery_fd);
    return lan_fail(LanFailure::kDiscoveryFailed);
  }
  auto registered = (*responder)->restart_browse(std::string(kServiceType));
  // Registration comes last because the record announces both ports, which must already be
  // listening.
  if (registered) registered = (*responder)->register_service(own_service(ctx, device_hex, pairing_port));
  if (!registered) {
    (*responder)->shutdown();
    close_pairing();
    platform::system_sockets().close(recovery_fd);
    return lan_fail(LanFailure::kDiscoveryFailed);
  }

  // The worker keeps a plain pointer. It stays valid when the unique_ptr is moved to the caller,
  // and the destructor joins the thread before the object goes away.
  RunningDiscovery* raw = run.get();
  try {
    run->worker_thread = std::thread([raw, r = std::move(*responder), pairing_fd, device_hex]() mutable {
      set_thread_name("tessmark-lan-discovery");
      lan_discovery_worker(*raw, std::move(r), pairing_fd, device_hex);
      raw->worker_ended.store(true);
    });
  } catch (...) {
    close_pairing();
    platform::system_sockets().close(recovery_fd);
    return lan_fail(LanFailure::kWorkerFailed);
  }
  try {
    // An empty start_recovery throws std::bad_function_call, so a core without that wiring ends in
    // the catch below as kWorkerFailed.
    core.start_recovery(*run, recovery_fd);
  } catch (...) {
    // The worker already holds the pairing listener here, so the run is stopped and joined instead
    // of calling close_pairing.
    stop_lan_discovery_sockets(*run);
    return lan_fail(LanFailure::kWorkerFailed);
  }
  return run;
}

RunningDiscovery::~RunningDiscovery() {
  // Destroying a joinable std::thread terminates the program. After an explicit stop nothing is
  // joinable and this does nothing.
  if (worker_thread.joinable() || group_recovery_thread.joinable() || recovery_listener_thread.joinable())
    stop_lan_discovery_sockets(*this);
}

void stop_lan_discovery_sockets(RunningDiscovery& run) {
  // The flag, the cancelled invitations and the socket shutdown come before the joins, so threads
  // blocked on a socket can wake and see that they should end.
  run.stop->store(true);
  cancel_active_invitations(*run.invitations);
  run.open_sockets->shutdown_all();
  for (std::thread* t : {&run.worker_thread, &run.group_recovery_thread, &run.recovery_listener_thread})
    if (t->joinable()) t->join();
  // With the worker joined, nobody is left to answer the requests still queued.
  std::lock_guard lock(run.refresh_mutex);
  for (auto& request : run.refresh_requests) request.reply.reset();  // the caller sees a broken promise
  run.refresh_requests.clear();
}

}  // namespace tessmark::lan_sync
