// Stopping a model server found by its listening port: the listening sockets
// and the processes that hold them come from the platform's process table.
// Only a process of this user whose executable is the selected server is
// stopped (SIGTERM, then SIGKILL), through a held handle so a recycled pid
// can never be hit.
#include <algorithm>
#include <map>
#include <regex>
#include <set>
#include <thread>

#include "model_services/model_services.h"
#include "platform/processes.h"

namespace tessmark::model_services {
namespace {

using platform::ProcessInfo;

// Inodes of sockets listening on `port` at the endpoint host, 0.0.0.0 or ::.
std::set<std::uint64_t> listening_inodes(const platform::Processes& processes, const ModelServiceEndpoint& endpoint) {
  std::set<std::uint64_t> inodes;
  for (const auto& socket : processes.listening_sockets()) {
    if (socket.port != endpoint.port) continue;
    if (socket.address == endpoint.host || socket.address == "0.0.0.0" || socket.address == "::")
      inodes.insert(socket.inode);
  }
  return inodes;
}

// Processes holding one of the sockets; a child that inherited the socket
// from an ancestor in the set counts as that ancestor.
std::set<int> socket_owners(const platform::Processes& processes, const std::set<std::uint64_t>& inodes,
                            std::size_t& invisible) {
  std::set<int> holders;
  std::set<std::uint64_t> seen;
  for (int pid : processes.process_ids()) {
    auto held = processes.socket_inodes(pid);
    if (!held) continue;
    for (std::uint64_t inode : *held) {
      if (inodes.count(inode)) {
        holders.insert(pid);
        seen.insert(inode);
      }
    }
  }
  invisible = inodes.size() - seen.size();
  std::set<int> owners;
  for (int pid : holders) {
    int up = pid;
    bool inherited = false;
    for (int depth = 0; depth < 64 && up > 1; ++depth) {
      auto info = processes.process(up);
      if (!info) break;
      if (holders.count(info->ppid)) {
        inherited = true;
        break;
      }
      up = info->ppid;
    }
    if (!inherited) owners.insert(pid);
  }
  return owners;
}

void terminate(platform::HeldProcess& process, const StopTimings& timings) {
  if (process.wait_ended(std::chrono::milliseconds(0))) return;
  process.request_stop();
  if (process.wait_ended(timings.term_wait)) return;
  process.kill();
  process.wait_ended(timings.kill_wait);
}

std::string base_name(const std::string& path) {
  auto slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

bool has_serve_word(const std::string& cmdline) {
  static const std::regex kServe(R"((?:\s|^)serve(?:\s|$))", std::regex::icase);
  return std::regex_search(cmdline, kServe);
}

}  // namespace

std::expected<void, std::string> stop_model_service(const ModelServiceEndpoint& endpoint, const StopTimings& timings,
                                                    platform::Processes& processes) {
  if (endpoint.port == 0) return std::unexpected("Invalid local model service");
  auto inodes = listening_inodes(processes, endpoint);
  if (inodes.empty()) return {};
  std::size_t invisible = 0;
  auto owners = socket_owners(processes, inodes, invisible);
  constexpr const char* kNotOurs = "Listener is not the selected model service; it was not stopped";
  // A listener whose process we cannot see belongs to another user.
  if (owners.empty()) return std::unexpected(kNotOurs);
  if (owners.size() > 1 || (invisible > 0)) return std::unexpected("Multiple listeners found; service was not stopped");
  auto owner = processes.process(*owners.begin());
  if (!owner || owner->exe.empty() || owner->uid != processes.current_uid()) return std::unexpected(kNotOurs);
  const std::string name = base_name(owner->exe);
  const bool ollama = endpoint.engine == Engine::kOllama;
  const bool accepted = ollama ? name == "ollama" : (name == "llama" || name == "llama-server");
  if (!accepted) return std::unexpected(kNotOurs);
  if (ollama && !has_serve_word(owner->cmdline)) return std::unexpected("Listener is not an Ollama server");
  if (name == "llama" && !has_serve_word(owner->cmdline)) return std::unexpected("Listener is not a llama.cpp server");
  auto owner_held = processes.hold(*owner);
  if (!owner_held) return std::unexpected("Service process changed; retry");

  // Workers: descendants running the same executable, started after their parent.
  std::map<int, ProcessInfo> snapshot;
  for (int pid : processes.process_ids()) {
    if (auto info = processes.process(pid)) snapshot.emplace(pid, std::move(*info));
  }
  std::vector<ProcessInfo> workers;
  std::set<int> joined{owner->pid};
  std::map<int, std::uint64_t> generation{{owner->pid, owner->start_ticks}};
  while (!generation.empty()) {
    std::map<int, std::uint64_t> next;
    for (const auto& [pid, info] : snapshot) {
      auto parent = generation.find(info.ppid);
      if (parent == generation.end() || joined.count(pid) || info.exe != owner->exe || info.uid != owner->uid) continue;
      if (info.start_ticks < parent->second) continue;
      joined.insert(pid);
      next.emplace(pid, info.start_ticks);
      workers.push_back(info);
    }
    generation = std::move(next);
  }
  std::vector<std::unique_ptr<platform::HeldProcess>> held_workers;
  for (const auto& w : workers) {
    if (auto held = processes.hold(w)) held_workers.push_back(std::move(held));
  }

  terminate(*owner_held, timings);
  for (const auto& w : held_workers) terminate(*w, timings);
  std::this_thread::sleep_for(timings.final_check_delay);
  if (!listening_inodes(processes, endpoint).empty()) return std::unexpected("MODEL_SERVICE_RESTARTED");
  return {};
}

}  // namespace tessmark::model_services
