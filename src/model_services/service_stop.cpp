// Stopping a model server found by its listening port: /proc/net/tcp{,6} give
// the listening socket inodes, /proc/<pid>/fd the processes that hold them.
// Only a process of this user whose executable is the selected server is
// signalled (SIGTERM, then SIGKILL), through a pidfd so a recycled pid can
// never be hit.
#include <arpa/inet.h>
#include <dirent.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

#include "model_services/model_services.h"
#include "support/text.h"

namespace tessmark::model_services {
namespace {

struct ProcessInfo {
  pid_t pid = 0;
  pid_t ppid = 0;
  uid_t uid = 0;
  unsigned long long start_ticks = 0;
  std::string exe;  // "" when unreadable
  std::string cmdline;
};

std::string read_text(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Parent and start time from /proc/<pid>/stat (the command name may hold spaces and parentheses).
bool read_stat(pid_t pid, pid_t& ppid, unsigned long long& start) {
  std::string stat = read_text("/proc/" + std::to_string(pid) + "/stat");
  auto close = stat.rfind(')');
  if (close == std::string::npos) return false;
  std::istringstream rest(stat.substr(close + 2));
  std::string field;
  std::vector<std::string> fields;
  while (rest >> field) fields.push_back(field);
  // After the name: state(0) ppid(1) ... starttime is field 22 overall, index 19 here.
  if (fields.size() < 20) return false;
  ppid = static_cast<pid_t>(std::stol(fields[1]));
  start = std::stoull(fields[19]);
  return true;
}

std::optional<ProcessInfo> read_process(pid_t pid) {
  ProcessInfo info;
  info.pid = pid;
  if (!read_stat(pid, info.ppid, info.start_ticks)) return std::nullopt;
  std::string status = read_text("/proc/" + std::to_string(pid) + "/status");
  auto uid_at = status.find("\nUid:");
  if (uid_at == std::string::npos) return std::nullopt;
  info.uid = static_cast<uid_t>(std::stoul(status.substr(uid_at + 5)));
  char buf[4096];
  ssize_t n = ::readlink(("/proc/" + std::to_string(pid) + "/exe").c_str(), buf, sizeof buf - 1);
  if (n > 0) info.exe.assign(buf, static_cast<std::size_t>(n));
  std::string cmd = read_text("/proc/" + std::to_string(pid) + "/cmdline");
  std::replace(cmd.begin(), cmd.end(), '\0', ' ');
  info.cmdline = trim_ascii_whitespace(cmd);
  return info;
}

std::vector<pid_t> all_pids() {
  std::vector<pid_t> pids;
  if (DIR* d = ::opendir("/proc")) {
    while (dirent* e = ::readdir(d)) {
      if (e->d_name[0] >= '1' && e->d_name[0] <= '9') pids.push_back(static_cast<pid_t>(std::atol(e->d_name)));
    }
    ::closedir(d);
  }
  return pids;
}

// Hex address of /proc/net/tcp{,6} in textual form.
std::string proc_net_address(const std::string& hex, bool v6) {
  unsigned char raw[16] = {};
  const std::size_t bytes = v6 ? 16 : 4;
  if (hex.size() != bytes * 2) return {};
  // Stored as 32-bit words in host (little-endian) order.
  for (std::size_t word = 0; word < bytes / 4; ++word) {
    std::uint32_t w = static_cast<std::uint32_t>(std::stoul(hex.substr(word * 8, 8), nullptr, 16));
    std::memcpy(raw + word * 4, &w, 4);
  }
  char out[INET6_ADDRSTRLEN] = {};
  inet_ntop(v6 ? AF_INET6 : AF_INET, raw, out, sizeof out);
  return out;
}

// Inodes of sockets listening on `port` at the endpoint host, 0.0.0.0 or ::.
std::set<unsigned long> listening_inodes(const ModelServiceEndpoint& endpoint) {
  std::set<unsigned long> inodes;
  for (bool v6 : {false, true}) {
    std::ifstream in(v6 ? "/proc/net/tcp6" : "/proc/net/tcp");
    std::string line;
    std::getline(in, line);  // header
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      std::string slot, local, remote, state, queues, timer, retr, uid, timeout, inode;
      if (!(fields >> slot >> local >> remote >> state >> queues >> timer >> retr >> uid >> timeout >> inode)) continue;
      if (state != "0A") continue;
      auto colon = local.find(':');
      if (colon == std::string::npos) continue;
      if (std::stoul(local.substr(colon + 1), nullptr, 16) != endpoint.port) continue;
      std::string address = proc_net_address(local.substr(0, colon), v6);
      if (address == endpoint.host || address == "0.0.0.0" || address == "::") inodes.insert(std::stoul(inode));
    }
  }
  return inodes;
}

// Processes holding one of the sockets; a child that inherited the socket
// from an ancestor in the set counts as that ancestor.
std::set<pid_t> socket_owners(const std::set<unsigned long>& inodes, std::size_t& invisible) {
  std::set<pid_t> holders;
  std::set<unsigned long> seen;
  for (pid_t pid : all_pids()) {
    const std::string dir = "/proc/" + std::to_string(pid) + "/fd";
    DIR* d = ::opendir(dir.c_str());
    if (!d) continue;
    while (dirent* e = ::readdir(d)) {
      char buf[64];
      ssize_t n = ::readlink((dir + "/" + e->d_name).c_str(), buf, sizeof buf - 1);
      if (n <= 0) continue;
      std::string_view link(buf, static_cast<std::size_t>(n));
      if (!link.starts_with("socket:[")) continue;
      unsigned long inode = std::stoul(std::string(link.substr(8)));
      if (inodes.count(inode)) {
        holders.insert(pid);
        seen.insert(inode);
      }
    }
    ::closedir(d);
  }
  invisible = inodes.size() - seen.size();
  std::set<pid_t> owners;
  for (pid_t pid : holders) {
    pid_t up = pid;
    bool inherited = false;
    for (int depth = 0; depth < 64 && up > 1; ++depth) {
      pid_t parent = 0;
      unsigned long long ignored = 0;
      if (!read_stat(up, parent, ignored)) break;
      if (holders.count(parent)) {
        inherited = true;
        break;
      }
      up = parent;
    }
    if (!inherited) owners.insert(pid);
  }
  return owners;
}

int pidfd_open(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }

bool signal_pidfd(int fd, int sig) { return ::syscall(SYS_pidfd_send_signal, fd, sig, nullptr, 0) == 0; }

// True once the process has ended (the pidfd turns readable).
bool wait_pidfd(int fd, std::chrono::milliseconds timeout) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, static_cast<int>(timeout.count())) == 1;
}

// A process held by pidfd whose start time matched the scan.
struct Held {
  Held() = default;
  Held(const Held&) = delete;
  Held& operator=(const Held&) = delete;
  int fd = -1;
  ~Held() {
    if (fd >= 0) ::close(fd);
  }
};

std::optional<int> hold(const ProcessInfo& info) {
  int fd = pidfd_open(info.pid);
  if (fd < 0) return std::nullopt;
  pid_t ppid = 0;
  unsigned long long start = 0;
  if (!read_stat(info.pid, ppid, start) || start != info.start_ticks) {
    ::close(fd);
    return std::nullopt;
  }
  return fd;
}

void terminate(int fd, const StopTimings& timings) {
  if (wait_pidfd(fd, std::chrono::milliseconds(0))) return;
  signal_pidfd(fd, SIGTERM);
  if (wait_pidfd(fd, timings.term_wait)) return;
  signal_pidfd(fd, SIGKILL);
  wait_pidfd(fd, timings.kill_wait);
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

std::expected<void, std::string> stop_model_service(const ModelServiceEndpoint& endpoint, const StopTimings& timings) {
  if (endpoint.port == 0) return std::unexpected("Invalid local model service");
  auto inodes = listening_inodes(endpoint);
  if (inodes.empty()) return {};
  std::size_t invisible = 0;
  auto owners = socket_owners(inodes, invisible);
  constexpr const char* kNotOurs = "Listener is not the selected model service; it was not stopped";
  // A listener whose process we cannot see belongs to another user.
  if (owners.empty()) return std::unexpected(kNotOurs);
  if (owners.size() > 1 || (invisible > 0)) return std::unexpected("Multiple listeners found; service was not stopped");
  auto owner = read_process(*owners.begin());
  if (!owner || owner->exe.empty() || owner->uid != ::getuid()) return std::unexpected(kNotOurs);
  const std::string name = base_name(owner->exe);
  const bool ollama = endpoint.engine == Engine::kOllama;
  const bool accepted = ollama ? name == "ollama" : (name == "llama" || name == "llama-server");
  if (!accepted) return std::unexpected(kNotOurs);
  if (ollama && !has_serve_word(owner->cmdline)) return std::unexpected("Listener is not an Ollama server");
  if (name == "llama" && !has_serve_word(owner->cmdline)) return std::unexpected("Listener is not a llama.cpp server");
  auto owner_fd = hold(*owner);
  if (!owner_fd) return std::unexpected("Service process changed; retry");
  Held owner_held;
  owner_held.fd = *owner_fd;

  // Workers: descendants running the same executable, started after their parent.
  std::map<pid_t, ProcessInfo> snapshot;
  for (pid_t pid : all_pids()) {
    if (auto info = read_process(pid)) snapshot.emplace(pid, std::move(*info));
  }
  std::vector<ProcessInfo> workers;
  std::set<pid_t> joined{owner->pid};
  std::map<pid_t, unsigned long long> generation{{owner->pid, owner->start_ticks}};
  while (!generation.empty()) {
    std::map<pid_t, unsigned long long> next;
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
  std::vector<std::unique_ptr<Held>> held_workers;
  for (const auto& w : workers) {
    if (auto fd = hold(w)) {
      held_workers.push_back(std::make_unique<Held>());
      held_workers.back()->fd = *fd;
    }
  }

  terminate(owner_held.fd, timings);
  for (const auto& w : held_workers) terminate(w->fd, timings);
  std::this_thread::sleep_for(timings.final_check_delay);
  if (!listening_inodes(endpoint).empty()) return std::unexpected("MODEL_SERVICE_RESTARTED");
  return {};
}

}  // namespace tessmark::model_services
