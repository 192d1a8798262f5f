// The recovery listener: local addresses only, at most 16 connections served at once and
// 4 of them from one address (so one address cannot hold every slot), 120 per address a
// minute, 256 addresses tracked; each admitted connection on a thread of its own.
#include <netinet/in.h>
#include <sys/socket.h>

#include <list>
#include <thread>

#include "lan_sync/discovery/discovery_state.h"
#include "lan_sync/recovery/group_recovery.h"
#include "platform/sockets.h"
#include "support/thread_name.h"

namespace tessmark::lan_sync {
namespace {

// Admission counts by this text, so two connections from one host must give the same key whatever
// their source ports. The search runs from the end because an IPv6 address contains colons itself;
// its brackets stay in the key.
std::string ip_text(const sockaddr_storage& address) {
  std::string text = lan_address_text(reinterpret_cast<const sockaddr*>(&address));
  // "a.b.c.d:port" or "[v6]:port" without the port.
  const auto colon = text.rfind(':');
  return colon == std::string::npos ? text : text.substr(0, colon);
}

// The flag is held through a shared pointer because the thread sets it while this entry is moved
// into the list; the thread keeps its own copy of the pointer.
struct ConnectionThread {
  std::thread thread;
  std::shared_ptr<std::atomic<bool>> done = std::make_shared<std::atomic<bool>>(false);
  std::string address;
};

}  // namespace

// The live limits are tested first, so a connection refused for them does not use up the address's
// window. The live counters rise only once all tests have passed, which is why a refused
// connection must not be released.
bool RecoveryAdmission::admit(const std::string& address, std::int64_t now_ms) {
  // Windows are fixed, counted from an address's first counted attempt: one begun at 0 is dropped
  // at 60,000. Dropping it also frees a place in the limited table.
  std::erase_if(windows_, [&](const auto& entry) { return now_ms - entry.second.start_ms >= limits_.window_ms; });
  if (live_total_ >= limits_.live_threads) return false;
  auto live = live_.find(address);
  if (live != live_.end() && live->second >= limits_.live_per_address) return false;
  auto window = windows_.find(address);
  if (window == windows_.end()) {
    // With the table full, a new address has to wait until some window expires, while addresses
    // already in it carry on.
    if (windows_.size() >= limits_.addresses) return false;
    window = windows_.emplace(address, Window{now_ms, 0}).first;
  }
  // Counts before comparing, so the 120th attempt in a window passes and the 121st is refused.
  // Refused attempts count as well but do not move the window's start.
  if (++window->second.count > limits_.per_address_per_window) return false;
  ++live_[address];
  ++live_total_;
  return true;
}

// An address with no live connection leaves the total untouched. Entries that reach zero are
// erased, so the map holds only addresses being served.
void RecoveryAdmission::release(const std::string& address) {
  auto live = live_.find(address);
  if (live == live_.end()) return;
  if (--live->second == 0) live_.erase(live);
  --live_total_;
}

// Admission and the thread list are used on this thread alone, so neither needs a lock; the
// connection threads report back only through their flags.
void recovery_listener_loop(StopFlag stop, int listener, RecoveryServeHooks hooks, RecoveryListenerLimits limits,
                            RecoveryClock clock) {
  set_thread_name("tessmark-recovery-listener");
  RecoveryAdmission admission(limits);
  std::list<ConnectionThread> threads;
  // Joins finished threads and only then gives their place back, so the live count covers threads
  // as well as connections.
  const auto reap = [&] {
    for (auto it = threads.begin(); it != threads.end();) {
      if (!it->done->load()) {
        ++it;
        continue;
      }
      it->thread.join();
      admission.release(it->address);
      it = threads.erase(it);
    }
  };
  platform::Sockets& sockets = platform::system_sockets();
  while (!stop->load()) {
    reap();
    const auto accepted = sockets.accept_waiting(listener);
    // An outer failure is an accept error and ends the loop; an empty result only means that
    // nobody is waiting, and the 30 ms wait then bounds how late a stop is seen.
    if (!accepted) break;
    if (!*accepted) {
      platform::SocketWatch watch{listener};
      (void)sockets.wait_readable(std::span(&watch, 1), std::chrono::milliseconds(30));
      continue;
    }
    const int fd = (*accepted)->fd;
    const auto remote = sockets.peer_address(fd);
    // Evaluated left to right: a remote that is not local is turned away before it takes a place
    // in the admission table.
    if (!remote || !lan_address_is_local(reinterpret_cast<const sockaddr*>(&*remote), false) ||
        !admission.admit(ip_text(*remote), clock())) {
      sockets.close(fd);
      continue;
    }
    const std::string address = ip_text(*remote);
    ConnectionThread entry;
    entry.address = address;
    try {
      entry.thread = std::thread([hooks, fd, stop, done = entry.done] {
        group_recovery_serve_connection(hooks, fd, stop);
        // Set as the thread's last act, so the join in reap has next to nothing left to wait for.
        done->store(true);
      });
    } catch (...) {
      // The thread did not start, so nothing else will close this socket.
      sockets.close(fd);
      break;
    }
    threads.push_back(std::move(entry));
  }
  // A std::thread destroyed while joinable terminates the process, so the remaining ones are
  // joined even when the loop ended on an error.
  for (ConnectionThread& t : threads) t.thread.join();
  sockets.close(listener);
}

// Both threads receive copies of the run's shared pointers and so keep the context alive
// themselves. The listener runs with the default limits and clock.
void start_group_recovery_threads(RunningDiscovery& run, int recovery_fd) {
  run.recovery_listener_thread = std::thread(
      [stop = run.stop, recovery_fd, hooks = recovery_serve_hooks(run.context)] {
        recovery_listener_loop(stop, recovery_fd, hooks);
      });
  run.group_recovery_thread = std::thread(lan_auto_recovery_loop, run.stop, run.context, run.shared, run.invitations,
                                          recovery_boot_clock());
}

}  // namespace tessmark::lan_sync
