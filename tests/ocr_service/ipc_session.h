// A running tessmark-ipc that a test talks to one request at a time, so that
// later requests can depend on earlier answers.
#pragma once
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "support/json.h"
#include "testing/temp_dir.h"

extern char** environ;

namespace tessmark::testing {

class IpcSession {
 public:
  explicit IpcSession(std::vector<std::string> env_overrides) {
    int in[2], out[2];
    if (pipe2(in, O_CLOEXEC) || pipe2(out, O_CLOEXEC)) return;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
      std::string entry = *e;
      bool overridden = false;
      for (const auto& o : env_overrides) {
        if (entry.compare(0, o.find('=') + 1, o, 0, o.find('=') + 1) == 0) overridden = true;
      }
      if (!overridden) env.push_back(entry);
    }
    env.insert(env.end(), env_overrides.begin(), env_overrides.end());
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::string program = build_dir() + "/src/main/tessmark-ipc";
    char* argv[] = {program.data(), nullptr};
    posix_spawn(&pid_, program.c_str(), &fa, nullptr, argv, envp.data());
    posix_spawn_file_actions_destroy(&fa);
    close(in[0]);
    close(out[1]);
    in_ = in[1];
    out_ = out[0];
  }
  ~IpcSession() {
    close_input();
    if (pid_ > 0) {
      int status = 0;
      waitpid(pid_, &status, 0);
    }
    if (out_ >= 0) close(out_);
  }
  void send(const Json& request) { send_line(json_compact(request)); }
  // A request written as raw text, for what a Json value cannot hold (a key given twice).
  void send_line(const std::string& text) {
    std::string line = text + "\n";
    std::string_view rest(line);
    while (!rest.empty()) {
      ssize_t n = write(in_, rest.data(), rest.size());
      if (n <= 0) return;
      rest.remove_prefix(static_cast<std::size_t>(n));
    }
  }
  // The reply line for `id` (channel lines and events are collected on the way).
  Json reply(const Json& id, std::chrono::seconds timeout = std::chrono::seconds(60)) {
    const auto until = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      for (auto it = pending_.begin(); it != pending_.end(); ++it) {
        // An event has no id: it never answers a request, not even one whose id is null.
        if (it->contains("id") && (*it)["id"] == id && !it->contains("channel") && !it->contains("event")) {
          Json found = *it;
          pending_.erase(it);
          return found;
        }
      }
      if (!read_lines(until)) return Json();
    }
  }
  Json call(const Json& request, std::chrono::seconds timeout = std::chrono::seconds(60)) {
    send(request);
    return reply(request["id"], timeout);
  }
  // Event lines read so far (while waiting for replies) with that name, in order.
  std::vector<Json> events(std::string_view name) const {
    std::vector<Json> out;
    for (const auto& line : pending_)
      if (line.value("event", "") == name) out.push_back(line);
    return out;
  }
  // Channel messages of the request `id` read so far (while waiting for replies), in order.
  std::vector<Json> channel_messages(const Json& id) const {
    std::vector<Json> out;
    for (const auto& line : pending_)
      if (line.contains("channel") && line.value("id", Json()) == id) out.push_back(line["message"]);
    return out;
  }
  // Waits until `count` channel messages of the request `id` have arrived.
  bool wait_channel_messages(const Json& id, std::size_t count, std::chrono::seconds timeout = std::chrono::seconds(60)) {
    const auto until = std::chrono::steady_clock::now() + timeout;
    while (channel_messages(id).size() < count) {
      if (!read_lines(until)) return false;
    }
    return true;
  }
  // Ends the harness at once, as a crash would.
  void kill_now() {
    if (pid_ > 0) ::kill(pid_, SIGKILL);
  }
  void close_input() {
    if (in_ >= 0) close(in_);
    in_ = -1;
  }

 private:
  // Reads what the harness wrote by `until` into the pending lines; false on timeout or end.
  bool read_lines(std::chrono::steady_clock::time_point until) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{out_, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
    char buf[65536];
    ssize_t n = read(out_, buf, sizeof buf);
    if (n <= 0) return false;
    buffer_.append(buf, static_cast<std::size_t>(n));
    std::size_t lf;
    while ((lf = buffer_.find('\n')) != std::string::npos) {
      if (auto j = json_parse(buffer_.substr(0, lf))) pending_.push_back(*j);
      buffer_.erase(0, lf + 1);
    }
    return true;
  }

  pid_t pid_ = -1;
  int in_ = -1, out_ = -1;
  std::string buffer_;
  std::vector<Json> pending_;
};

}  // namespace tessmark::testing
