// The stop policy over an in-memory process table: which listener may be
// stopped, and in which order its processes are signalled.
#include <gtest/gtest.h>

#include "model_services/model_services.h"
#include "platform/fake/fake_platform.h"

namespace tessmark::model_services {
namespace {

using platform::fake::FakeProcesses;

// Zero durations keep the tests from sleeping; the in-memory processes need no real time to end.
constexpr StopTimings kQuick{std::chrono::milliseconds(0), std::chrono::milliseconds(0), std::chrono::milliseconds(0)};

// An Ollama server (pid 100) listening on 127.0.0.1:11434 with one worker (pid 101).
FakeProcesses ollama_on_port() {
  // Inode 7 ties the two tables together: process 100 holds it and the socket entry with that
  // inode is bound to the port. Process 101 has 100 as its parent and no socket, so it is found
  // through the parent link. Each caller gets its own copy to change.
  FakeProcesses p;
  p.table[100] = {{100, 1, p.uid, 50, "/usr/bin/ollama", "ollama serve"}, {7}, false, true};
  p.table[101] = {{101, 100, p.uid, 60, "/usr/bin/ollama", "ollama runner"}, {}, false, true};
  p.sockets = {{7, "127.0.0.1", 11434}};
  return p;
}

ModelServiceEndpoint endpoint(Engine engine = Engine::kOllama) { return {engine, "127.0.0.1", 11434}; }

TEST(StopModelService, RefusesListenersThatAreNotTheSelectedServer) {
  struct Case {
    const char* name;
    void (*change)(FakeProcesses&);
    Engine engine;
    std::string error;
  };
  const std::string not_ours = "Listener is not the selected model service; it was not stopped";
  // Each case makes one change to a table that would otherwise be stopped, so the expected error
  // belongs to that change.
  const Case cases[] = {
      {"another user's process", [](FakeProcesses& p) { p.table[100].info.uid = 0; }, Engine::kOllama, not_ours},
      {"its open files cannot be read", [](FakeProcesses& p) { p.table[100].visible = false; }, Engine::kOllama,
       not_ours},
      {"a different program", [](FakeProcesses& p) { p.table[100].info.exe = "/usr/bin/python3"; }, Engine::kOllama,
       not_ours},
      {"ollama without serve", [](FakeProcesses& p) { p.table[100].info.cmdline = "ollama run x"; }, Engine::kOllama,
       "Listener is not an Ollama server"},
      {"the other engine", [](FakeProcesses&) {}, Engine::kLlamaCpp, not_ours},
      {"two unrelated listeners",
       [](FakeProcesses& p) {
         p.table[200] = {{200, 1, p.uid, 70, "/usr/bin/ollama", "ollama serve"}, {8}, false, true};
         p.sockets.push_back({8, "0.0.0.0", 11434});
       },
       Engine::kOllama, "Multiple listeners found; service was not stopped"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeProcesses p = ollama_on_port();
    c.change(p);
    auto r = stop_model_service(endpoint(c.engine), kQuick, p);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), c.error);
    EXPECT_TRUE(p.signals.empty()) << "nothing is signalled";
  }
}

TEST(StopModelService, StopsTheOwnerThenItsWorkersAndKillsWhatIgnoresTheStop) {
  FakeProcesses p = ollama_on_port();
  p.table[101].ignores_stop = true;
  ASSERT_TRUE(stop_model_service(endpoint(), kQuick, p));
  // The owner is asked first and its worker second. KILL goes just to 101, which ignored the
  // request; 100 ended on TERM and gets no second signal.
  EXPECT_EQ(p.signals, (std::vector<std::pair<int, std::string>>{{100, "TERM"}, {101, "TERM"}, {101, "KILL"}}));
  EXPECT_TRUE(p.table.empty());

  FakeProcesses idle;
  EXPECT_TRUE(stop_model_service(endpoint(), kQuick, idle)) << "nothing listening is a success";

  FakeProcesses inherited = ollama_on_port();
  // Both processes now hold inode 7, but 101 is a child of 100, so this is one listener and not
  // the "Multiple listeners" case.
  inherited.table[101].socket_inodes = {7};  // a child that inherited the socket counts as its parent
  EXPECT_TRUE(stop_model_service(endpoint(), kQuick, inherited));
}

}  // namespace
}  // namespace tessmark::model_services
