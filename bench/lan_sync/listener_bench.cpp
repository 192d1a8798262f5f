// The sync listener under hostile peers on 127.0.0.1: a heartbeat's round trip beside idle
// connections that never send a frame, 512 KiB file chunks one after another (the listener's
// own frame reading), and the memory the host holds for connections that announce the
// largest bodies and send 1 MiB each ("rss_growth_mib", a counter, not a time).
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <unistd.h>

#include <fstream>
#include <thread>

#include "lan_sync/net/server.h"

namespace tessmark::lan_sync {
namespace {

// Each benchmark runs the listener on a thread of its own process and reaches it over loopback, so
// one secret serves both ends. Listening fills in the address before its thread starts and holds
// the stop flag that ends it. Its open() gives a connection past the greeting with the session
// keys, and the caller keeps that pair for as long as the connection should stay open. The timed
// requests instead go through lan_request_exchange with the bare address.
struct Listening {
  Key32 secret{};
  StopFlag stop = std::make_shared<std::atomic<bool>>(false);
  sockaddr_in address{};
  std::thread thread;
  Listening() {
    secret.fill(3);
    int fd = *lan_open_listener("127.0.0.1", 0);
    address.sin_family = AF_INET;
    address.sin_port = htons(*lan_listener_port(fd));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    thread = std::thread([this, fd] {
      lan_transport_listener(
          fd, stop,
          [](Request r) {
            // An error response with its error taken out serves as the success answer. A file
            // write also gets its size as the cursor, 524288 for a 512 KiB chunk.
            Response out = error_response(LanError::parse("SYNC_X"));
            out.error.reset();
            if (auto* write = std::get_if<FileWrite>(&r)) out.cursor = write->data.size();
            return out;
          },
          secret);
    });
  }
  ~Listening() {
    // The flag comes before the join, which waits for the listener call to return; destroying a
    // thread still joinable would end the process.
    stop->store(true);
    thread.join();
  }
  const sockaddr* at() const { return reinterpret_cast<const sockaddr*>(&address); }
  // A connection whose greeting was read and checked.
  std::pair<LanConnection, LanSessionKeys> open() const {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    (void)::connect(fd, at(), sizeof address);
    LanConnection conn = *lan_conn_open(fd, nullptr, std::chrono::seconds(30));
    Greeting g{};
    (void)lan_conn_read_exact(conn, g);
    return {std::move(conn), *lan_client_check_greeting(secret, g)};
  }
};

void BM_HeartbeatBesideIdleConnections(benchmark::State& state) {
  Listening server;
  // Declared after the server, so these connections are destroyed before the listener is stopped
  // and joined.
  std::vector<std::pair<LanConnection, LanSessionKeys>> idle;
  for (int i = 0; i < state.range(0); ++i) idle.push_back(server.open());
  ExchangeOptions once;
  for (auto _ : state) {
    auto r = lan_request_exchange(server.at(), server.secret, Heartbeat{"peer"}, once);
    if (!r) {
      state.SkipWithError(r.error().text().c_str());
      break;
    }
    benchmark::DoNotOptimize(r);
  }
}
// Real time counts the wait for the listener's thread, which the benchmark thread's CPU time would
// leave out.
BENCHMARK(BM_HeartbeatBesideIdleConnections)->Arg(0)->Arg(30)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_FileChunkRoundTrip(benchmark::State& state) {
  Listening server;
  const FileWrite write{"0123456789abcdef0123456789abcdef", std::string(64, 'a'), 0, std::string("k"),
                        std::vector<std::uint8_t>(512 * 1024, 0x5a)};
  for (auto _ : state) {
    auto r = lan_request_exchange(server.at(), server.secret, write);
    if (!r) {
      state.SkipWithError(r.error().text().c_str());
      break;
    }
    benchmark::DoNotOptimize(r);
  }
  state.SetBytesProcessed(state.iterations() * 512 * 1024);
}
BENCHMARK(BM_FileChunkRoundTrip)->Unit(benchmark::kMicrosecond)->UseRealTime();

std::size_t resident_bytes() {
  std::ifstream statm("/proc/self/statm");
  std::size_t pages = 0, resident = 0;
  // The second field of statm is the resident size in pages: 256 pages of 4 KiB make 1 MiB. An
  // unreadable file leaves both at zero.
  statm >> pages >> resident;
  return resident * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
}

void BM_AnnouncedBodiesMemory(benchmark::State& state) {
  for (auto _ : state) {
    Listening server;
    const std::size_t before = resident_bytes();
    std::vector<std::pair<LanConnection, LanSessionKeys>> held;
    const std::vector<std::uint8_t> part(1 << 20, 0x5a);
    RequestId id{};
    Nonce12 nonce{};
    for (int i = 0; i < state.range(0); ++i) {
      held.push_back(server.open());
      // Taken anew each round, since the next push_back may move the elements.
      auto& [conn, keys] = held.back();
      (void)lan_conn_write_all(conn, lan_frame_seal_header(keys, Direction::kRequest, id, nonce, kMaxBodyLength));
      (void)lan_conn_write_all(conn, part);
    }
    // A finished write means only that the kernel took the bytes; the pause gives the listener
    // time to read them.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    const std::size_t after = resident_bytes();
    // The sizes are unsigned, so a shrinking process must be caught before the subtraction wraps.
    state.counters["rss_growth_mib"] = static_cast<double>(after > before ? after - before : 0) / (1 << 20);
  }
}
BENCHMARK(BM_AnnouncedBodiesMemory)->Arg(24)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace tessmark::lan_sync
