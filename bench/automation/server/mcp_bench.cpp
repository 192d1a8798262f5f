// Round trips of /mcp over one keep-alive connection: the admission road, the JSON-RPC
// dispatcher and the reply, as an agent listing tools and making a trivial call sees them;
// and what twenty idle notification-stream clients cost (the cap admits sixteen).
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <thread>

#include "automation/server/server.h"

namespace tessmark::automation::server {
namespace {

struct Running {
  app::AppContext app;
  AutomationConfig config;
  std::unique_ptr<McpServer> server;
  Running() {
    config.ai_enabled = true;
    config.token = std::string(64, 'a');
    config.permissions.transfer = true;
    automation::manage_automation(app);
    automation::set_access_source(
        app, [this]() -> std::expected<automation::AiAccess, std::string> { return ai_access_of(config); });
    for (std::uint16_t port = 29700; !server && port < 29800; ++port) {
      config.port = port;
      auto started = McpServer::start(app, port, config.token, [this] { return std::optional<AutomationConfig>(config); });
      if (started) server = std::move(*started);
    }
  }
};

void round_trips(benchmark::State& state, const std::string& body) {
  static Running running;
  httplib::Client client("127.0.0.1", running.config.port);
  client.set_keep_alive(true);
  client.set_tcp_nodelay(true);  // as agents send: no wait on a delayed ACK between header and body
  const httplib::Headers headers = {{"Authorization", "Bearer " + running.config.token}};
  for (auto _ : state) {
    auto answer = client.Post("/mcp", headers, body, "application/json");
    if (!answer || answer->status != 200) state.SkipWithError("request refused");
    benchmark::DoNotOptimize(answer);
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_ToolsList(benchmark::State& state) {
  round_trips(state, R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})");
}
void BM_TrivialCall(benchmark::State& state) {
  round_trips(state, R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"list_devices"}})");
}
BENCHMARK(BM_ToolsList)->UseRealTime();
BENCHMARK(BM_TrivialCall)->UseRealTime();

}  // namespace
}  // namespace tessmark::automation::server

namespace tessmark::automation::server {
namespace {

// One GET of the notification stream over a raw socket; true once the notice arrived.
int open_stream(std::uint16_t port, const std::string& token, bool& admitted) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return fd;
  const std::string request = "GET /mcp HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                              "\r\nAuthorization: Bearer " + token + "\r\nAccept: text/event-stream\r\n\r\n";
  (void)::send(fd, request.data(), request.size(), 0);
  std::string seen;
  char buffer[1024];
  while (seen.find("\r\n\r\n") == std::string::npos) {
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) break;
    seen.append(buffer, static_cast<std::size_t>(n));
  }
  admitted = seen.rfind("HTTP/1.1 200", 0) == 0;
  return fd;
}

int thread_count() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("Threads:", 0) == 0) return std::atoi(line.c_str() + 8);
  return -1;
}

double cpu_seconds() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return usage.ru_utime.tv_sec + usage.ru_stime.tv_sec + (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// Twenty clients ask for a stream: sixteen are held open, the rest refused at once; then
// the server idles for two seconds with them open.
void BM_IdleStreams(benchmark::State& state) {
  static Running running;
  for (auto _ : state) {
    const int threads_before = thread_count();
    std::vector<int> fds;
    int admitted_count = 0;
    for (int i = 0; i < 20; ++i) {
      bool admitted = false;
      fds.push_back(open_stream(running.config.port, running.config.token, admitted));
      admitted_count += admitted;
    }
    const double cpu_before = cpu_seconds();
    std::this_thread::sleep_for(std::chrono::seconds(2));
    const double idle_cpu = cpu_seconds() - cpu_before;
    state.counters["admitted"] = admitted_count;
    state.counters["refused"] = 20 - admitted_count;
    state.counters["idle_cpu_ms_per_s"] = idle_cpu * 1000 / 2;
    state.counters["threads"] = thread_count();
    state.counters["threads_added"] = thread_count() - threads_before;
    for (int fd : fds) ::close(fd);
  }
}
BENCHMARK(BM_IdleStreams)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace tessmark::automation::server
