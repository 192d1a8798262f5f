// The tessmark-ipc harness as a child process talked to over two pipes.
#include "testing/ipc_session.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <stdexcept>

#include "testing/temp_dir.h"

// Runs the harness with its standard input and output on pipes, sends each request as one line and
// sorts the lines that come back into events, channel messages and replies. Reading happens only
// inside a waiting call, through read_more, so whatever arrives meanwhile is kept for a later
// question. A reply is removed once claimed, while events and channel messages stay for the
// session's life. Ending the session closes the input before waiting for the process.
extern char** environ;

namespace tessmark::testing {

IpcSession::IpcSession(const std::string& home, const std::vector<std::string>& env_overrides, XdgDirs xdg) {
  int in_pipe[2], out_pipe[2];
  // Close-on-exec keeps the parent's pipe ends out of the child; holding a write end of its own
  // input, it would never see that input end. The copies made on 0 and 1 do not carry the flag and
  // survive.
  if (pipe2(in_pipe, O_CLOEXEC) || pipe2(out_pipe, O_CLOEXEC)) throw std::runtime_error("pipe");
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, in_pipe[0], 0);
  posix_spawn_file_actions_adddup2(&fa, out_pipe[1], 1);
  std::vector<std::string> env;
  std::vector<std::string> overrides = env_overrides;
  overrides.push_back("HOME=" + home);
  // A fresh HOME takes its language from the locale: Chinese unless the test names another.
  if (std::none_of(overrides.begin(), overrides.end(), [](const std::string& o) { return o.starts_with("LANG="); }))
    overrides.push_back("LANG=zh_CN.UTF-8");
  if (xdg == XdgDirs::kUnderHome) {
    overrides.push_back("XDG_DATA_HOME=" + home + "/data");
    overrides.push_back("XDG_STATE_HOME=" + home + "/state");
  }
  for (char** e = environ; *e; ++e) {
    std::string entry = *e;
    bool overridden = false;
    // Names are compared with their "=" included: "HOME=/tmp/a" compares five characters, so it
    // replaces HOME but leaves HOMEPATH alone.
    for (const auto& o : overrides)
      if (entry.compare(0, o.find('=') + 1, o, 0, o.find('=') + 1) == 0) overridden = true;
    if (!overridden) env.push_back(entry);
  }
  for (const auto& o : overrides) env.push_back(o);
  // These pointers lead into the strings of `env`, which must not change from here until the
  // spawn.
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string exe = build_dir() + "/src/main/tessmark-ipc";
  char* argv[] = {exe.data(), nullptr};
  if (posix_spawn(&pid_, exe.c_str(), &fa, nullptr, argv, envp.data()) != 0) throw std::runtime_error("spawn");
  posix_spawn_file_actions_destroy(&fa);
  // The parent drops the child's ends; with its own copy of the output's write end open, a read
  // would never report that the harness has ended.
  close(in_pipe[0]);
  close(out_pipe[1]);
  in_ = in_pipe[1];
  out_ = out_pipe[0];
}

IpcSession::~IpcSession() { finish(); }

bool IpcSession::read_more(std::chrono::seconds quiet) {
  pollfd p{out_, POLLIN, 0};
  // `quiet` bounds one silence, not the whole wait: each arrival of bytes lets the caller start a
  // new one.
  if (out_ < 0 || poll(&p, 1, static_cast<int>(std::chrono::milliseconds(quiet).count())) <= 0) return false;
  char buf[65536];
  ssize_t n = read(out_, buf, sizeof buf);
  if (n <= 0) return false;
  // Bytes left from earlier reads hold no newline. With "ab" kept and "c\nd\n" read, the search
  // starts at 2 and finds 3; after the erase only new bytes remain, so it restarts at 0.
  const std::size_t scanned = buffer_.size();
  buffer_.append(buf, static_cast<std::size_t>(n));
  // Only the bytes just read can end a line: a megabyte line is not searched again each read.
  for (std::size_t lf, from = scanned; (lf = buffer_.find('\n', from)) != std::string::npos;
       buffer_.erase(0, lf + 1), from = 0) {
    const std::string_view text = std::string_view(buffer_).substr(0, lf);
    // Channel lines carry the request's id too, so one that opens with the awaited id is passed on
    // to normal sorting.
    if (!awaited_opening_.empty() && text.starts_with(awaited_opening_) &&
        !text.substr(awaited_opening_.size()).starts_with("\"channel\"")) {
      awaited_line_ = buffer_.substr(0, lf);
      continue;
    }
    auto line = json_parse(buffer_.substr(0, lf));
    // A line that is not JSON is dropped.
    if (!line) continue;
    // An event has no id: it never answers a request, not even one whose id is null.
    if (line->contains("event")) events_.push_back(std::move(*line));
    else if (line->contains("channel")) channel_.push_back(std::move(*line));
    else if (line->contains("id")) replies_.push_back(std::move(*line));
  }
  return true;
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
  // The arguments are pasted in as written, which lets repeated keys and unusual number spellings
  // reach the harness unchanged.
  send_line("{\"id\":" + std::to_string(id) + ",\"cmd\":" + json_compact(Json(cmd)) + from + ",\"args\":" + args_text +
            "}");
  return id;
}

Json IpcSession::request(const Json& request, std::chrono::seconds quiet) {
  send_request(request);
  return reply(request["id"], quiet);
}

void IpcSession::send_request(const Json& request) { send_line(json_compact(request)); }

void IpcSession::send_line(const std::string& text) {
  std::string line = text + "\n";
  // A pipe may take only part of a long line, so the rest is offered again until nothing is left.
  for (std::string_view rest(line); !rest.empty();) {
    ssize_t n = write(in_, rest.data(), rest.size());
    if (n <= 0) throw std::runtime_error("write");
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
}

Json IpcSession::reply(const Json& id, std::chrono::seconds quiet) {
  for (;;) {
    // Stored replies are searched before reading, so requests sent together can be collected in
    // any order.
    for (auto it = replies_.begin(); it != replies_.end(); ++it) {
      if ((*it)["id"] == id) {
        Json found = std::move(*it);
        replies_.erase(it);
        return found;
      }
    }
    if (!read_more(quiet)) throw std::runtime_error("harness did not answer request " + json_compact(id));
  }
}

std::string IpcSession::call_text(const std::string& cmd, const Json& args) {
  const int id = send(cmd, args);
  // The harness writes a reply's id first; `{"id":7,` never opens the reply to 70.
  awaited_opening_ = "{\"id\":" + std::to_string(id) + ",";
  awaited_line_.reset();
  while (!awaited_line_) {
    if (!read_more(kQuiet)) {
      // Cleared before throwing, so a late answer is parsed and stored like other replies.
      awaited_opening_.clear();
      throw std::runtime_error("harness did not answer request " + std::to_string(id));
    }
  }
  awaited_opening_.clear();
  std::string line = std::move(*awaited_line_);
  awaited_line_.reset();
  return line;
}

std::vector<Json> IpcSession::events(std::string_view name) const {
  std::vector<Json> out;
  for (const auto& line : events_)
    if (line.value("event", "") == name) out.push_back(line);
  return out;
}

std::vector<Json> IpcSession::channel_messages(const Json& id) const {
  std::vector<Json> out;
  for (const auto& line : channel_)
    if (line.value("id", Json()) == id) out.push_back(line["message"]);
  return out;
}

bool IpcSession::wait_event(std::string_view name, std::chrono::seconds quiet) {
  // The search starts with events already read, so an old one satisfies the wait at once. `seen`
  // then keeps later rounds to new events.
  for (std::size_t seen = 0;;) {
    for (; seen < events_.size(); ++seen)
      if (events_[seen].value("event", "") == name) return true;
    if (!read_more(quiet)) return false;
  }
}

bool IpcSession::wait_channel_messages(const Json& id, std::size_t count, std::chrono::seconds quiet) {
  // `count` is the total since the session began, not the number still to come.
  while (channel_messages(id).size() < count)
    if (!read_more(quiet)) return false;
  return true;
}

void IpcSession::kill_now() {
  // Only sends the signal; `pid_` stays set so that finish can still collect the process.
  if (pid_ > 0) ::kill(pid_, SIGKILL);
}

int IpcSession::finish() {
  // A second call, such as the destructor's after an explicit finish, stops here with -1.
  if (pid_ < 0) return -1;
  if (in_ >= 0) close(in_);
  in_ = -1;
  int status = 0;
  waitpid(pid_, &status, 0);
  pid_ = -1;
  if (out_ >= 0) close(out_);
  out_ = -1;
  // A process ended by a signal, as after kill_now, gives -1 instead of an exit code.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace tessmark::testing
