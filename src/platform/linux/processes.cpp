// Processes on Linux: posix_spawn without a shell; /proc for the process table
// and the listening sockets; pidfds so a recycled pid is never signalled.
#include "platform/processes.h"
#include "platform/linux/exec_vectors.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

#include "support/text.h"
#include "support/unique_fd.h"

// Starts programs, describes running ones from /proc, and holds a process so that it can be waited
// for or signalled. A ProcessInfo from process() carries the start time that hold() later
// compares, which ties the snapshot to the held process. The inodes from listening_sockets() and
// socket_inodes() can be matched to find which process owns a port. Processes may end between any
// two reads, so the lookups report absence instead of failing. `environ` is the base of each
// child's environment.
extern char** environ;

namespace tessmark::platform {
namespace {

// Reads up to the end of the stream, as /proc files do not report a useful size. A file that
// cannot be opened yields an empty string, which callers take as a process that is gone.
std::string read_text(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::string proc_path(int pid, const char* leaf) { return "/proc/" + std::to_string(pid) + "/" + leaf; }

// Parent and start time from /proc/<pid>/stat (the command name may hold spaces and parentheses).
bool read_stat(int pid, int& ppid, std::uint64_t& start) {
  std::string stat = read_text(proc_path(pid, "stat"));
  // The last parenthesis is the one that closes the name: in "7 (a) b) S 1" the name is "a) b".
  auto close = stat.rfind(')');
  if (close == std::string::npos || close + 2 > stat.size()) return false;
  // Skips the parenthesis and the space after it, so the first field read is the state.
  std::istringstream rest(stat.substr(close + 2));
  std::string field;
  std::vector<std::string> fields;
  while (rest >> field) fields.push_back(field);
  // After the name: state(0) ppid(1) ... starttime is field 22 overall, index 19 here.
  if (fields.size() < 20) return false;
  ppid = static_cast<int>(std::stol(fields[1]));
  start = std::stoull(fields[19]);
  return true;
}

// Hex address of /proc/net/tcp{,6} in textual form.
std::string proc_net_address(const std::string& hex, bool v6) {
  unsigned char raw[16] = {};
  const std::size_t bytes = v6 ? 16 : 4;
  // The length is checked first, so each 8-digit substr below is complete.
  if (hex.size() != bytes * 2) return {};
  // Stored as 32-bit words in host (little-endian) order.
  for (std::size_t word = 0; word < bytes / 4; ++word) {
    // "0100007F" is read as 0x0100007F; in little-endian memory its bytes are 7F 00 00 01, which
    // prints as 127.0.0.1.
    std::uint32_t w = static_cast<std::uint32_t>(std::stoul(hex.substr(word * 8, 8), nullptr, 16));
    std::memcpy(raw + word * 4, &w, 4);
  }
  char out[INET6_ADDRSTRLEN] = {};
  inet_ntop(v6 ? AF_INET6 : AF_INET, raw, out, sizeof out);
  return out;
}

class PidfdProcess final : public HeldProcess {
 public:
  explicit PidfdProcess(int fd) : fd_(fd) {}
  bool wait_ended(std::chrono::milliseconds timeout) override {
    pollfd p{fd_.get(), POLLIN, 0};  // a pidfd turns readable when its process ends
    // False means the end was not seen within the timeout; an interrupted poll gives false as
    // well.
    return ::poll(&p, 1, static_cast<int>(timeout.count())) == 1;
  }
  void request_stop() override { send(SIGTERM); }
  void kill() override { send(SIGKILL); }

 private:
  // The signal goes to the process behind the descriptor, not to a pid number. The result is
  // dropped, as a process that has already ended needs no signal.
  void send(int sig) { ::syscall(SYS_pidfd_send_signal, fd_.get(), sig, nullptr, 0); }
  UniqueFd fd_;
};

class LinuxProcesses final : public Processes {
 public:
  std::expected<int, std::error_code> spawn(const SpawnSpec& spec) override {
    std::vector<std::string> env_strings;
    for (char** e = environ; *e; ++e) {
      std::string_view entry(*e);
      bool replaced = false;
      for (const auto& [name, value] : spec.extra_env) {
        // The "=" is part of the comparison, so replacing PATH does not also drop PATH_EXTRA.
        if (entry.starts_with(name + "=")) replaced = true;
      }
      if (!replaced) env_strings.emplace_back(entry);
    }
    for (const auto& [name, value] : spec.extra_env) env_strings.push_back(name + "=" + value);
    // Both vectors must outlive the spawn call, which reads their pointers.
    ExecVector envp(std::move(env_strings));
    ExecVector argv = exec_argv(spec.program, spec.args);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The child reads end-of-file at once instead of sharing our standard input.
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    if (spec.output_fd >= 0) {
      // Standard output and error both go to the caller's descriptor; with a negative one the
      // child inherits ours.
      posix_spawn_file_actions_adddup2(&actions, spec.output_fd, 1);
      posix_spawn_file_actions_adddup2(&actions, spec.output_fd, 2);
    }
    // Applied in the child before the program is executed, so a relative path containing a slash
    // is resolved from there.
    if (!spec.working_dir.empty()) posix_spawn_file_actions_addchdir_np(&actions, spec.working_dir.c_str());
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    if (spec.own_session) posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID);
    pid_t pid = 0;
    // A bare name is searched for in PATH; a name with a slash is used as a path.
    const bool search = spec.program.find('/') == std::string::npos;
    int rc = search ? posix_spawnp(&pid, spec.program.c_str(), &actions, &attr, argv.data(), envp.data())
                    : posix_spawn(&pid, spec.program.c_str(), &actions, &attr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    // posix_spawn returns the error number itself and does not report through errno.
    if (rc != 0) return std::unexpected(std::error_code(rc, std::generic_category()));
    // An ended child stays a zombie until someone waits for it. Without this flag that is left to
    // the caller, and with it the caller must not wait for the pid itself.
    if (spec.reap_in_background) {
      std::thread([pid] {
        int status = 0;
        ::waitpid(pid, &status, 0);
      }).detach();
    }
    return pid;
  }

  unsigned current_uid() const override { return ::getuid(); }

  std::vector<int> process_ids() const override {
    std::vector<int> pids;
    if (DIR* d = ::opendir("/proc")) {
      while (dirent* e = ::readdir(d)) {
        // Process folders have numeric names; entries such as "self" or "net" are passed over.
        if (e->d_name[0] >= '1' && e->d_name[0] <= '9') pids.push_back(static_cast<int>(std::atol(e->d_name)));
      }
      ::closedir(d);
    }
    return pids;
  }

  std::optional<ProcessInfo> process(int pid) const override {
    ProcessInfo info;
    info.pid = pid;
    if (!read_stat(pid, info.ppid, info.start_ticks)) return std::nullopt;
    std::string status = read_text(proc_path(pid, "status"));
    // The newline in the pattern ties the match to the start of a line. The number after it is the
    // first on that line, the real uid.
    auto uid_at = status.find("\nUid:");
    if (uid_at == std::string::npos) return std::nullopt;
    info.uid = static_cast<unsigned>(std::stoul(status.substr(uid_at + 5)));
    char buf[4096];
    // The link may be unreadable for another user's process; `exe` then stays empty and the rest
    // is still returned.
    ssize_t n = ::readlink(proc_path(pid, "exe").c_str(), buf, sizeof buf - 1);
    if (n > 0) info.exe.assign(buf, static_cast<std::size_t>(n));
    std::string cmd = read_text(proc_path(pid, "cmdline"));
    // Arguments are separated and ended by null bytes: "a\0b\0" becomes "a b ", and the trim drops
    // the last space.
    std::replace(cmd.begin(), cmd.end(), '\0', ' ');
    info.cmdline = trim_ascii_whitespace(cmd);
    return info;
  }

  std::vector<ListeningSocket> listening_sockets() const override {
    std::vector<ListeningSocket> out;
    for (bool v6 : {false, true}) {
      std::ifstream in(v6 ? "/proc/net/tcp6" : "/proc/net/tcp");
      std::string line;
      std::getline(in, line);  // header
      while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string slot, local, remote, state, queues, timer, retr, uid, timeout, inode;
        // The two queue sizes form one colon-joined field, as do the timer values, which makes the
        // inode the tenth field.
        if (!(fields >> slot >> local >> remote >> state >> queues >> timer >> retr >> uid >> timeout >> inode)) continue;
        if (state != "0A") continue;  // TCP_LISTEN
        auto colon = local.find(':');
        if (colon == std::string::npos) continue;
        ListeningSocket socket;
        // The port is plain hexadecimal and needs no byte swap: "1F90" is 8080.
        socket.port = static_cast<std::uint16_t>(std::stoul(local.substr(colon + 1), nullptr, 16));
        socket.address = proc_net_address(local.substr(0, colon), v6);
        socket.inode = std::stoull(inode);
        out.push_back(std::move(socket));
      }
    }
    return out;
  }

  std::optional<std::vector<std::uint64_t>> socket_inodes(int pid) const override {
    const std::string dir = proc_path(pid, "fd");
    DIR* d = ::opendir(dir.c_str());
    // No value means the descriptors could not be listed, while an empty vector means that no
    // sockets were found.
    if (!d) return std::nullopt;
    std::vector<std::uint64_t> inodes;
    while (dirent* e = ::readdir(d)) {
      char buf[64];
      ssize_t n = ::readlink((dir + "/" + e->d_name).c_str(), buf, sizeof buf - 1);
      if (n <= 0) continue;
      std::string_view link(buf, static_cast<std::size_t>(n));
      // Skips the 8 characters of "socket:["; stoull then stops at the closing bracket.
      if (link.starts_with("socket:[")) inodes.push_back(std::stoull(std::string(link.substr(8))));
    }
    ::closedir(d);
    return inodes;
  }

  std::unique_ptr<HeldProcess> hold(const ProcessInfo& info) override {
    // Opened before the start time is compared. In the reverse order the pid could pass to a new
    // process between the check and the open.
    int fd = static_cast<int>(::syscall(SYS_pidfd_open, info.pid, 0));
    if (fd < 0) return nullptr;
    int ppid = 0;
    std::uint64_t start = 0;
    // A different start time means the pid now belongs to another process than the one described
    // by `info`.
    if (!read_stat(info.pid, ppid, start) || start != info.start_ticks) {
      ::close(fd);
      return nullptr;
    }
    return std::make_unique<PidfdProcess>(fd);
  }

  std::string self_executable() const override {
    char buf[4096];
    ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
    // readlink adds no terminating null, so the string is built from the returned length.
    return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : std::string();
  }
};

}  // namespace

Processes& system_processes() {
  static LinuxProcesses processes;
  return processes;
}

}  // namespace tessmark::platform
