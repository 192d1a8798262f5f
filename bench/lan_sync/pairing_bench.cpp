// The pairing handshake over loopback TCP (hello, two reveals, X25519, code and keys), as
// a regression figure: its median over 200 runs.
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include "lan_sync/pairing/pairing.h"

namespace tessmark::lan_sync {
namespace {

// One listening socket serves the whole run. In each iteration a new thread accepts and plays the
// invited side while the benchmark thread connects and plays the inviting side, so the time also
// holds the thread's start, the connect and the join.
void BM_PairingHandshakeLoopback(benchmark::State& state) {
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The port was left at zero for bind to choose; getsockname writes the chosen one back into the
  // address that connect uses.
  socklen_t len = sizeof at;
  ::bind(listener, reinterpret_cast<sockaddr*>(&at), sizeof at);
  ::listen(listener, 16);
  ::getsockname(listener, reinterpret_cast<sockaddr*>(&at), &len);
  PeerIdBytes inviting{}, invited{}, invitation{};
  inviting.fill(1);
  invited.fill(2);
  invitation.fill(3);
  for (auto _ : state) {
    std::thread server([&] {
      auto conn = lan_conn_open(::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC), nullptr);
      auto result = pairing_handshake_invited(*conn, invited);
      benchmark::DoNotOptimize(result);
    });
    // Connecting before the thread reaches accept is fine, as the listening socket queues the
    // connection.
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ::connect(fd, reinterpret_cast<sockaddr*>(&at), sizeof at);
    auto conn = lan_conn_open(fd, nullptr);
    auto result = pairing_handshake_inviting(*conn, inviting, invited, invitation);
    if (!result) state.SkipWithError(result.error().text().c_str());
    server.join();
  }
  ::close(listener);
}
// One iteration per repetition makes each sample a single handshake, not a mean of many.
BENCHMARK(BM_PairingHandshakeLoopback)
    ->Iterations(1)
    ->Repetitions(200)
    ->ReportAggregatesOnly(true)
    ->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace tessmark::lan_sync
