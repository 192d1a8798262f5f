// Sealing and opening frames of 1 KiB and 512 KiB, and one loopback request/response.
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>

#include <thread>

#include "lan_sync/net/server.h"

namespace tessmark::lan_sync {
namespace {

LanSessionKeys bench_keys() {
  Key32 secret{}, nonce{};
  secret.fill(7);
  nonce.fill(9);
  return lan_derive_session_keys(secret, nonce);
}

void BM_SealFrame(benchmark::State& state) {
  auto keys = bench_keys();
  RequestId id{};
  FileWrite write{"0123456789abcdef0123456789abcdef", std::string(64, 'a'), 0, std::nullopt,
                  std::vector<std::uint8_t>(static_cast<std::size_t>(state.range(0)), 0x5a)};
  Request request = write;
  for (auto _ : state) {
    auto frame = request_serialize(keys, id, request);
    benchmark::DoNotOptimize(frame);
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_SealFrame)->Arg(1024)->Arg(512 * 1024);

void BM_OpenFrame(benchmark::State& state) {
  auto keys = bench_keys();
  RequestId id{};
  FileWrite write{"0123456789abcdef0123456789abcdef", std::string(64, 'a'), 0, std::nullopt,
                  std::vector<std::uint8_t>(static_cast<std::size_t>(state.range(0)), 0x5a)};
  auto frame = *request_serialize(keys, id, write);
  auto header = lan_frame_seal_header(keys, Direction::kRequest, id, frame.nonce, frame.body_length);
  std::vector<std::uint8_t> body;
  for (auto _ : state) {
    body = frame.body;  // opening works in place: each round starts from the sealed bytes
    auto verified = lan_frame_verify_header(keys, Direction::kRequest, header, std::nullopt);
    auto request = lan_server_read_request(keys, *verified, body);
    if (!request) state.SkipWithError(request.error().c_str());
    benchmark::DoNotOptimize(request);
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_OpenFrame)->Arg(1024)->Arg(512 * 1024);

void BM_LoopbackRoundTrip(benchmark::State& state) {
  Key32 secret{};
  secret.fill(3);
  int fd = *lan_open_listener("127.0.0.1", 0);
  std::uint16_t port = *lan_listener_port(fd);
  auto stop = std::make_shared<std::atomic<bool>>(false);
  std::thread listener([&] {
    lan_transport_listener(fd, stop, [](Request) { return error_response("SYNC_X"); }, secret);
  });
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  for (auto _ : state) {
    auto r = lan_request_exchange(reinterpret_cast<sockaddr*>(&a), secret, Heartbeat{"peer"});
    if (!r) state.SkipWithError(r.error().c_str());
    benchmark::DoNotOptimize(r);
  }
  stop->store(true);
  listener.join();
}
BENCHMARK(BM_LoopbackRoundTrip)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace tessmark::lan_sync
