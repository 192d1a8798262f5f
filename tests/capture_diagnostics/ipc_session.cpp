// Interactive tessmark-ipc session for the diagnostics command tests.
#include "capture_diagnostics/ipc_session.h"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <stdexcept>

#include "testing/temp_dir.h"

// Runs the harness as a child process and exchanges JSON lines with it over two pipes. Requests
// get increasing ids; `reply` reads lines until the wanted id appears and sets aside events and
// answers to other requests. `finish` closes the child's input and collects its exit code, and the
// destructor calls it too, so a test that stops early leaves no child behind.
extern char** environ;

namespace tessmark::testing {

IpcSession::IpcSession(const std::string& home, const std::vector<std::string>& env_overrides) {
  int in_pipe[2], out_pipe[2];
  // The copies made on descriptors 0 and 1 lose the close-on-exec flag, so the child gets just
  // those two. If it also inherited the write end of its own input, it would not see the end of
  // input when `finish` closes ours.
  if (pipe2(in_pipe, O_CLOEXEC) || pipe2(out_pipe, O_CLOEXEC)) throw std::runtime_error("pipe");
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, in_pipe[0], 0);
  posix_spawn_file_actions_adddup2(&fa, out_pipe[1], 1);
  std::vector<std::string> env;
  std::vector<std::string> overrides = env_overrides;
  overrides.push_back("HOME=" + home);
  overrides.push_back("XDG_DATA_HOME=" + home + "/data");
  overrides.push_back("XDG_STATE_HOME=" + home + "/state");
  for (char** e = environ; *e; ++e) {
    std::string entry = *e;
    bool overridden = false;
    // Compares the name together with the `=`: for `HOME=/t` the first five characters must match,
    // so `HOME_X=1` is kept.
    for (const auto& o : overrides)
      if (entry.compare(0, o.find('=') + 1, o, 0, o.find('=') + 1) == 0) overridden = true;
    if (!overridden) env.push_back(entry);
  }
  for (const auto& o : overrides) env.push_back(o);
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string exe = build_dir() + "/src/main/tessmark-ipc";
  char* argv[] = {exe.data(), nullptr};
  if (posix_spawn(&pid_, exe.c_str(), &fa, nullptr, argv, envp.data()) != 0) throw std::runtime_error("spawn");
  posix_spawn_file_actions_destroy(&fa);
  // Without closing our copies of the child's ends, reading would not report the end of output
  // after the child exits.
  close(in_pipe[0]);
  close(out_pipe[1]);
  in_ = in_pipe[1];
  out_ = out_pipe[0];
}

IpcSession::~IpcSession() { finish(); }

std::string IpcSession::read_line() {
  for (;;) {
    auto lf = buffer_.find('\n');
    if (lf != std::string::npos) {
      std::string line = buffer_.substr(0, lf);
      // Whatever follows the newline stays in the buffer, because one read may bring several
      // lines.
      buffer_.erase(0, lf + 1);
      return line;
    }
    pollfd p{out_, POLLIN, 0};
    // Generous: on a loaded 2-core machine one large save alone can take tens of seconds.
    if (poll(&p, 1, 180'000) <= 0) throw std::runtime_error("harness did not answer");
    char buf[65536];
    ssize_t n = read(out_, buf, sizeof buf);
    if (n <= 0) throw std::runtime_error("harness closed its output");
    buffer_.append(buf, static_cast<std::size_t>(n));
  }
}

Json IpcSession::call(const std::string& cmd, const Json& args) { return call_raw(cmd, json_compact(args)); }

Json IpcSession::call_as(const std::string& window, const std::string& cmd, const Json& args) {
  return call_raw(cmd, json_compact(args), window);
}

Json IpcSession::call_raw(const std::string& cmd, const std::string& args_text, const std::string& window) {
  return reply(send_raw(cmd, args_text, window));
}

int IpcSession::send(const std::string& cmd, const Json& args) { return send_raw(cmd, json_compact(args), ""); }

int IpcSession::send_raw(const std::string& cmd, const std::string& args_text, const std::string& window) {
  int id = next_id_++;
  const std::string from = window.empty() ? "" : ",\"window\":" + json_compact(Json(window));
  std::string line = "{\"id\":" + std::to_string(id) + ",\"cmd\":" + json_compact(Json(cmd)) + from +
                     ",\"args\":" + args_text + "}\n";
  // A partial write is treated as a failure, not continued.
  if (write(in_, line.data(), line.size()) != static_cast<ssize_t>(line.size())) throw std::runtime_error("write");
  return id;
}

Json IpcSession::reply(int id) {
  // An answer is handed out once; asking for the same id again would wait for a new line.
  if (auto kept = replies_.find(id); kept != replies_.end()) {
    Json answer = std::move(kept->second);
    replies_.erase(kept);
    return answer;
  }
  for (;;) {
    auto reply = json_parse(read_line());
    if (!reply) continue;
    if (reply->contains("event")) {
      events_.push_back(*reply);
      continue;
    }
    if (!reply->contains("id") || !(*reply)["id"].is_number_integer()) continue;
    if ((*reply)["id"] == id) return *reply;
    // Kept for a later `reply` call, since answers may arrive in another order than the requests.
    replies_[(*reply)["id"].get<int>()] = *reply;
  }
}

int IpcSession::finish() {
  // A second call, such as the destructor's after an explicit one, returns here and does not wait
  // for a process already collected.
  if (pid_ < 0) return -1;
  // Must come before `waitpid`: the end of input is what tells the harness to leave.
  if (in_ >= 0) close(in_);
  in_ = -1;
  int status = 0;
  waitpid(pid_, &status, 0);
  pid_ = -1;
  if (out_ >= 0) close(out_);
  out_ = -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace tessmark::testing
