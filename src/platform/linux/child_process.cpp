// Piped children on Linux: posix_spawn with pipes on fds 0 and 1, /dev/null on 2.
#include "platform/child_process.h"
#include "platform/linux/exec_vectors.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <mutex>

namespace tessmark::platform {
namespace {

// Runs a program whose standard input and output are pipes held by this process. spawn_piped
// builds the pipes and starts the program, then hands the parent's two ends and the pid to a
// LinuxChild, which owns them. Callers write requests, read replies up to a deadline and close the
// input to signal its end. Destroying the object kills the child if it still runs and reaps it.
// The mutex and `reaped_` keep running() and kill_and_wait() from waiting twice for one pid.
class LinuxChild final : public ChildProcess {
 public:
  LinuxChild(pid_t pid, UniqueFd in, UniqueFd out) : pid_(pid), in_(std::move(in)), out_(std::move(out)) {}
  ~LinuxChild() override { kill_and_wait(); }

  int pid() const override { return pid_; }

  // Blocks while the pipe is full, until the child reads or its end closes. False may come after
  // part of the bytes went out.
  bool write_all(std::string_view bytes) override {
    if (!in_) return false;
    while (!bytes.empty()) {
      ssize_t n = ::write(in_.get(), bytes.data(), bytes.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }

  // `max` must be above 0, since a zero-byte read would look like kEnd. One call appends at most
  // 8192 bytes to `out`, so longer replies take several calls.
  PipeRead read_some(std::string& out, std::size_t max, std::chrono::steady_clock::time_point deadline) override {
    if (!out_) return PipeRead::kEnd;
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      // A deadline already past becomes a poll of 0 ms, so data that is waiting is still returned.
      // Fractions are cut: 1.7 ms left polls for 1 ms.
      if (left.count() < 0) left = std::chrono::milliseconds(0);
      pollfd p{out_.get(), POLLIN, 0};
      int rc = ::poll(&p, 1, static_cast<int>(std::min<long long>(left.count(), INT_MAX)));
      if (rc < 0 && errno == EINTR) continue;
      if (rc < 0) return PipeRead::kEnd;
      if (rc == 0) return PipeRead::kTimeout;
      char buf[8192];
      // A closed pipe also wakes poll; read then returns 0, which is reported as kEnd.
      ssize_t n = ::read(out_.get(), buf, std::min(sizeof buf, max));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return PipeRead::kEnd;
      out.append(buf, static_cast<std::size_t>(n));
      return PipeRead::kData;
    }
  }

  void close_input() override { in_.reset(); }

  bool running() override {
    std::lock_guard lock(mutex_);
    if (reaped_) return false;
    int status = 0;
    // WNOHANG gives 0 while the child lives. Any other result ends the tracking: the child was
    // reaped here, or it can no longer be waited for.
    pid_t r = ::waitpid(pid_, &status, WNOHANG);
    if (r == 0) return true;
    reaped_ = true;
    return false;
  }

  void kill_and_wait() override {
    std::lock_guard lock(mutex_);
    in_.reset();
    // Once reaped, the pid may belong to another process, so no signal may be sent to it.
    if (reaped_) return;
    ::kill(pid_, SIGKILL);
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    reaped_ = true;
  }

 private:
  pid_t pid_;
  UniqueFd in_, out_;
  std::mutex mutex_;
  bool reaped_ = false;
};

}  // namespace

std::expected<std::unique_ptr<ChildProcess>, std::error_code> spawn_piped(const PipedChildSpec& spec) {
  int in_pipe[2], out_pipe[2];
  // O_CLOEXEC keeps the pipes' original descriptors out of the child. If it inherited `in_write`,
  // it would never see the end of its own input.
  if (::pipe2(in_pipe, O_CLOEXEC) != 0) return std::unexpected(std::error_code(errno, std::generic_category()));
  UniqueFd in_read(in_pipe[0]), in_write(in_pipe[1]);
  if (::pipe2(out_pipe, O_CLOEXEC) != 0) return std::unexpected(std::error_code(errno, std::generic_category()));
  UniqueFd out_read(out_pipe[0]), out_write(out_pipe[1]);

  std::vector<std::string> env_strings;
  // The child gets only these variables; nothing is inherited from this process's environment.
  for (const auto& [k, v] : spec.env) env_strings.push_back(k + "=" + v);
  ExecVector envp(std::move(env_strings));
  ExecVector argv = exec_argv(spec.program, spec.args);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The copies made by dup2 do not carry close-on-exec, so fds 0 and 1 stay open in the new
  // program.
  posix_spawn_file_actions_adddup2(&actions, in_read.get(), 0);
  posix_spawn_file_actions_adddup2(&actions, out_write.get(), 1);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  int rc = ::posix_spawn(&pid, spec.program.c_str(), &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  // posix_spawn returns its error code instead of setting errno.
  if (rc != 0) return std::unexpected(std::error_code(rc, std::generic_category()));
  // A worker that died must not kill us with SIGPIPE on the next write.
  ::signal(SIGPIPE, SIG_IGN);
  // On return `in_read` and `out_write` close here. Were `out_write` kept open, read_some would
  // never see the end after the child exits.
  return std::make_unique<LinuxChild>(pid, std::move(in_write), std::move(out_read));
}

}  // namespace tessmark::platform
