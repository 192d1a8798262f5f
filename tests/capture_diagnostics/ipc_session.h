// A running tessmark-ipc that a test talks to one request at a time, so async
// commands answer in the order the test sends them (unless it sends several with `send`).
#pragma once
#include <sys/types.h>

#include <map>
#include <string>
#include <vector>

#include "support/json.h"

namespace tessmark::testing {

class IpcSession {
 public:
  IpcSession(const std::string& home, const std::vector<std::string>& env_overrides = {});
  ~IpcSession();
  // Sends one request and returns its reply line ({"id":..,"ok"|"err":..}); events are kept.
  Json call(const std::string& cmd, const Json& args = Json::object());
  // The same with the arguments as raw JSON text, for what a Json value cannot hold
  // (a key given twice, a number written -0).
  // `window`: the calling window's label the harness stamps (empty: the main window).
  Json call_raw(const std::string& cmd, const std::string& args_text, const std::string& window = "");
  // A call from the window labelled `window`.
  Json call_as(const std::string& window, const std::string& cmd, const Json& args = Json::object());
  // Sends a request without waiting for it; `reply` waits for that request's answer, so
  // several asynchronous commands can be under way at once.
  int send(const std::string& cmd, const Json& args = Json::object());
  Json reply(int id);
  // Closes stdin and waits; the exit code.
  int finish();
  const std::vector<Json>& events() const { return events_; }
  pid_t pid() const { return pid_; }

 private:
  std::string read_line();
  int send_raw(const std::string& cmd, const std::string& args_text, const std::string& window);
  pid_t pid_ = -1;
  int in_ = -1, out_ = -1;
  int next_id_ = 1;
  std::string buffer_;
  std::vector<Json> events_;
  std::map<int, Json> replies_;  // answers that came while another one was awaited
};

}  // namespace tessmark::testing
