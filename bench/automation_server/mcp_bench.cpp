// Round trips of /mcp over one keep-alive connection: the admission road, the JSON-RPC
// dispatcher and the reply, as an agent listing tools and making a trivial call sees them.
#include <benchmark/benchmark.h>
#include <httplib.h>

#include "automation_server/server.h"

namespace tessmark::automation_server {
namespace {

struct Running {
  app::AppContext app;
  AutomationConfig config;
  std::unique_ptr<McpServer> server;
  Running() {
    config.ai_enabled = true;
    config.token = std::string(64, 'a');
    config.permissions.transfer = true;
    lan_sync::automation::manage_automation(app);
    lan_sync::automation::set_access_source(
        app, [this]() -> std::expected<lan_sync::automation::AiAccess, std::string> { return ai_access_of(config); });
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
}  // namespace tessmark::automation_server
