// Sealing and opening frames of 1 KiB and 512 KiB, one loopback request/response, and the
// other parts of what one 512 KiB file chunk costs: the per-connection key derivation, the
// thread that serves a connection, the chunk's SHA-256, and its write into and read from a
// spool file.
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>

#include <filesystem>
#include <thread>

#include "lan_sync/files/upload_registry.h"
#include "lan_sync/net/server.h"
#include "support/hash.h"

namespace tessmark::lan_sync {
namespace {

// Fixed inputs give the sealing and opening benchmarks the same keys on every run, and key
// derivation stays outside their timed loops.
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
  // The payload is copied into the request once here, so the loop doesn't pay for that copy.
  Request request = write;
  for (auto _ : state) {
    auto frame = request_serialize(keys, id, request);
    benchmark::DoNotOptimize(frame);
  }
  // Only the payload size is counted, so the rate leaves out the bytes that framing adds.
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_SealFrame)->Arg(1024)->Arg(512 * 1024);

void BM_OpenFrame(benchmark::State& state) {
  auto keys = bench_keys();
  RequestId id{};
  FileWrite write{"0123456789abcdef0123456789abcdef", std::string(64, 'a'), 0, std::nullopt,
                  std::vector<std::uint8_t>(static_cast<std::size_t>(state.range(0)), 0x5a)};
  auto frame = *request_serialize(keys, id, write);
  // The header is built from the nonce and body length of the frame sealed above, so header and
  // body belong together. It is made once, and the loop measures only the receiving side.
  auto header = lan_frame_seal_header(keys, Direction::kRequest, id, frame.nonce, frame.body_length);
  FrameBytes body;
  // The body is copied afresh inside the timed loop, so the 512 KiB figure includes a copy of that
  // size as well as the header check and the opening.
  for (auto _ : state) {
    body = frame.body;  // opening works in place: each round starts from the sealed bytes
    auto verified = lan_frame_verify_header(keys, Direction::kRequest, header, std::nullopt);
    auto request = lan_server_read_request(keys, *verified, body);
    if (!request) state.SkipWithError(request.error().text().c_str());
    benchmark::DoNotOptimize(request);
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_OpenFrame)->Arg(1024)->Arg(512 * 1024);

// The handler answers every request with the same error and touches no hub, which leaves the
// transport as the cost being measured. Listener and client run in one process and are given the
// same secret.
void BM_LoopbackRoundTrip(benchmark::State& state) {
  Key32 secret{};
  secret.fill(3);
  // Port 0 lets the system pick a free port, which is read back on the next line for the client to
  // connect to.
  int fd = *lan_open_listener("127.0.0.1", 0);
  std::uint16_t port = *lan_listener_port(fd);
  auto stop = std::make_shared<std::atomic<bool>>(false);
  std::thread listener([&] {
    lan_transport_listener(fd, stop, [](Request) { return error_response(LanError::parse("SYNC_X")); }, secret);
  });
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  for (auto _ : state) {
    auto r = lan_request_exchange(reinterpret_cast<sockaddr*>(&a), secret, Heartbeat{"peer"});
    if (!r) state.SkipWithError(r.error().text().c_str());
    benchmark::DoNotOptimize(r);
  }
  // The flag must be set before the join: it is what tells the listener thread to end, and join()
  // waits for that.
  stop->store(true);
  listener.join();
}
BENCHMARK(BM_LoopbackRoundTrip)->Unit(benchmark::kMicrosecond);

void BM_ChunkKeyDerivation(benchmark::State& state) {
  Key32 secret{}, nonce{};
  secret.fill(7);
  for (auto _ : state) {
    // Changing the nonce makes each iteration derive from a different input than the one before
    // it.
    nonce[0]++;
    auto keys = lan_derive_session_keys(secret, nonce);
    auto greeting = lan_server_greeting(keys);
    // The client's check is given the secret and the greeting but not the derived keys, so one
    // iteration covers the work of both ends.
    benchmark::DoNotOptimize(lan_client_check_greeting(secret, greeting));
  }
}
BENCHMARK(BM_ChunkKeyDerivation)->Unit(benchmark::kMicrosecond);

// What the listener pays per connection for its serving thread (start and join).
void BM_ChunkServingThread(benchmark::State& state) {
  for (auto _ : state) {
    // The thread body does next to nothing, so the time is that of starting and joining a thread.
    std::thread t([] { benchmark::ClobberMemory(); });
    t.join();
  }
}
BENCHMARK(BM_ChunkServingThread)->Unit(benchmark::kMicrosecond);

void BM_ChunkSha256(benchmark::State& state) {
  std::vector<std::uint8_t> chunk(kSpoolChunkBytes, 0x5a);
  for (auto _ : state) {
    // A finished digest is not reused: each iteration hashes one chunk from a new state, and
    // finish() is timed with it.
    Sha256 hash;
    hash.update(chunk);
    benchmark::DoNotOptimize(hash.finish());
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(kSpoolChunkBytes));
}
BENCHMARK(BM_ChunkSha256)->Unit(benchmark::kMicrosecond);

// One upload of 64 chunks into a spool (write and running digest per chunk, completion),
// then the 64 chunks read back from the completed file; the page cache holds the file.
void BM_ChunkSpoolWriteAndRead(benchmark::State& state) {
  namespace fs = std::filesystem;
  const fs::path dir = fs::temp_directory_path() / ("tm-chunk-bench-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  constexpr std::uint64_t kChunks = 64;
  std::vector<std::uint8_t> content(kChunks * kSpoolChunkBytes);
  // This fills the content with a repeatable, varied pattern by keeping bits 24 to 31 of the
  // product. For i = 1 the product is 0x9E3779B1 and the byte 0x9E; for i = 2 it is 0x13C6EF362
  // and the byte 0x3C.
  for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<std::uint8_t>(i * 2654435761u >> 24);
  Sha256 whole;
  whole.update(content);
  // The upload is declared with its size and digest up front, so the whole content is hashed here,
  // before the timed loop.
  const SyncFile file{"bench.bin", content.size(), to_hex(whole.finish())};
  // Arg 0 measures the upload alone and arg 1 adds the reads, so the difference between the two is
  // the cost of reading back.
  const bool reading = state.range(0) == 1;
  for (auto _ : state) {
    LanSendSpool spool;
    spool.spool_dir = [dir]() -> LanResult<std::string> { return dir.string(); };
    (void)lan_upload_begin(spool, "bench", file);
    // Chunks go in order without gaps, each at i * kSpoolChunkBytes; chunk 63 ends exactly at the
    // declared size, which completes the file.
    for (std::uint64_t i = 0; i < kChunks; ++i)
      (void)lan_upload_write(spool, "bench", file.sha256, i * kSpoolChunkBytes,
                             std::span(content).subspan(i * kSpoolChunkBytes, kSpoolChunkBytes));
    if (reading) {
      // The completed file is looked up by its digest, so this can only follow the last write. If
      // opening fails, the fd test in the loop condition keeps fd->get() from being reached.
      auto fd = lan_spool_open_completed(spool, file.sha256);
      for (std::uint64_t i = 0; i < kChunks && fd; ++i)
        benchmark::DoNotOptimize(lan_spool_read_chunk(fd->get(), file.size, i * kSpoolChunkBytes));
    }
    (void)lan_upload_release(spool, "bench", file);
  }
  // The content is counted once per iteration for both args, so with arg 1 the rate is for writing
  // and reading the same bytes together.
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(content.size()));
  fs::remove_all(dir);
}
BENCHMARK(BM_ChunkSpoolWriteAndRead)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace tessmark::lan_sync
