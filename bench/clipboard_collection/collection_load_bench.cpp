// Clipboard collection under load, in tessmark-ipc on a private Xvfb: another program (this
// process) puts 1,000 different texts on the clipboard, one every 20 ms (50 per second);
// counters say how many became paste text items, how many twice, and how long the last one
// took. A second benchmark measures the listener's CPU time while the clipboard stays idle.
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "testing/ipc_session.h"
#include "platform/clipboard.h"
#include "testing/x_session.h"
#include "testing/temp_dir.h"

namespace tessmark {
namespace {

using namespace std::chrono_literals;

std::int64_t query_int(const std::string& db_path, const char* sql) {
  sqlite3* db = nullptr;
  std::int64_t value = -1;
  if (sqlite3_open_v2(db_path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_busy_timeout(db, 1000);
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(db, sql, -1, &stmt, nullptr) == SQLITE_OK && sqlite3_step(stmt) == SQLITE_ROW)
      value = sqlite3_column_int64(stmt, 0);
    sqlite3_finalize(stmt);
  }
  sqlite3_close(db);
  return value;
}

// User plus system CPU time of a process, in clock ticks.
long cpu_ticks(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const auto close = text.rfind(')');
  if (close == std::string::npos) return -1;
  std::istringstream rest(text.substr(close + 2));
  std::string field;
  long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && rest >> field; ++i) {
    if (i == 14) utime = std::stol(field);
    if (i == 15) stime = std::stol(field);
  }
  return utime + stime;
}

struct Harness {
  testing::XSession x;
  testing::TempDir home;
  std::unique_ptr<testing::IpcSession> ipc;
  std::string db;
  bool start() {
    if (!x.ok()) return false;
    std::filesystem::create_directories(home / ".pix_hub");
    std::ofstream(home / ".pix_hub/settings.json") << R"({"clipboard_collection_enabled": true})";
    ipc = std::make_unique<testing::IpcSession>(home.path(), x.env());
    db = home / ".pix_hub/pix_hub.sqlite3";
    const Json status = ipc->call("get_clipboard_collection_status", Json::object());
    return status.contains("ok") && status["ok"]["state"] == "watching";
  }
};

void BM_ThousandChangesAt50PerSecond(benchmark::State& state) {
  Harness h;
  if (!h.start()) return state.SkipWithError("tessmark-ipc did not start collecting on Xvfb");
  ::setenv("DISPLAY", h.x.display().c_str(), 1);
  auto clipboard = platform::system_clipboard();
  constexpr int kChanges = 1000;
  double last_latency_ms = 0;
  std::int64_t collected = 0, distinct = 0;
  for (auto _ : state) {
    auto next = std::chrono::steady_clock::now();
    for (int i = 0; i < kChanges; ++i) {
      platform::ClipboardContent content;
      content.text = "load text " + std::to_string(i) + " of the clipboard benchmark";
      if (!clipboard->write(content)) return state.SkipWithError("the clipboard write failed");
      // The harness writes an event line per save: read them, or its output pipe fills up.
      if (i % 5 == 4) h.ipc->call("get_clipboard_collection_status", Json::object());
      next += 20ms;
      std::this_thread::sleep_until(next);
    }
    const auto written = std::chrono::steady_clock::now();
    const auto until = written + 20s;
    while (std::chrono::steady_clock::now() < until) {
      collected = query_int(h.db, "SELECT COUNT(*) FROM paste_items WHERE kind='text'");
      if (collected >= kChanges) break;
      h.ipc->call("get_clipboard_collection_status", Json::object());
      std::this_thread::sleep_for(5ms);
    }
    last_latency_ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - written).count();
    // The last save's event follows its commit: take it in before counting events.
    std::this_thread::sleep_for(200ms);
    h.ipc->call("get_clipboard_collection_status", Json::object());
    distinct = query_int(h.db, "SELECT COUNT(DISTINCT text_content) FROM paste_items WHERE kind='text'");
  }
  state.counters["changes"] = kChanges;
  state.counters["collected"] = static_cast<double>(collected);
  state.counters["twice"] = static_cast<double>(collected - distinct);
  state.counters["last_after_ms"] = last_latency_ms;
  std::size_t saved_events = 0;
  for (const auto& e : h.ipc->events()) saved_events += e["event"] == "clipboard-collection-saved" ? 1 : 0;
  state.counters["saved_events"] = static_cast<double>(saved_events);
}
BENCHMARK(BM_ThousandChangesAt50PerSecond)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_IdleListenerCpu(benchmark::State& state) {
  Harness h;
  if (!h.start()) return state.SkipWithError("tessmark-ipc did not start collecting on Xvfb");
  std::this_thread::sleep_for(1s);  // start-up work settles
  const long ticks_per_second = ::sysconf(_SC_CLK_TCK);
  double percent = 0;
  for (auto _ : state) {
    const long before = cpu_ticks(h.ipc->pid());
    const auto start = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(10s);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const long used = cpu_ticks(h.ipc->pid()) - before;
    percent = 100.0 * static_cast<double>(used) / static_cast<double>(ticks_per_second) / seconds;
  }
  state.counters["idle_cpu_percent"] = percent;
}
BENCHMARK(BM_IdleListenerCpu)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace tessmark
