// A running tessmark-ipc that a test talks to one request at a time, so async commands answer
// in the order the test sends them (unless it sends several before waiting for their replies).
// Requests are named by command (`call`, ids chosen here) or written whole (`request`, with the
// test's own ids, for replies compared line by line).
#pragma once
#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/json.h"
#include "testing/temp_dir.h"

namespace tessmark::testing {

class IpcSession {
 public:
  // Where the harness keeps its XDG data and state: under `home` (data/, state/), or wherever
  // the test's own environment says (by default ~/.local/..., below `home` too).
  enum class XdgDirs { kUnderHome, kInherited };
  // The harness over the data directory in `home`; `env_overrides` ("NAME=value") win over the
  // test's own environment.
  explicit IpcSession(const std::string& home, const std::vector<std::string>& env_overrides = {},
                      XdgDirs xdg = XdgDirs::kUnderHome);
  ~IpcSession();
  IpcSession(const IpcSession&) = delete;
  IpcSession& operator=(const IpcSession&) = delete;

  // Sends one request and returns its reply line ({"id":..,"ok"|"err":..}); events are kept.
  Json call(const std::string& cmd, const Json& args = Json::object());
  // The same with the arguments as raw JSON text, for what a Json value cannot hold
  // (a key given twice, a number written -0).
  // `window`: the calling window's label the harness stamps (empty: the main window).
  Json call_raw(const std::string& cmd, const std::string& args_text, const std::string& window = "");
  // The reply line of one call as the harness wrote it, byte for byte (events are kept).
  std::string call_text(const std::string& cmd, const Json& args = Json::object());
  // A call from the window labelled `window`.
  Json call_as(const std::string& window, const std::string& cmd, const Json& args = Json::object());
  // Sends a request without waiting for it; `reply` waits for that request's answer, so
  // several asynchronous commands can be under way at once.
  int send(const std::string& cmd, const Json& args = Json::object());

  // A whole request line with the test's own id, sent and answered.
  Json request(const Json& request, std::chrono::seconds quiet = kQuiet);
  // The same without waiting for the answer.
  void send_request(const Json& request);
  // A request written as raw text, for what a Json value cannot hold (a key given twice, bytes
  // that are not UTF-8).
  void send_line(const std::string& text);

  // The reply line for `id`; channel lines and events are collected on the way. Throws when
  // the harness stays silent for `quiet` or closes its output first.
  Json reply(const Json& id, std::chrono::seconds quiet = kQuiet);
  // Event lines read so far (while waiting for replies), all or those with that name, in order.
  const std::vector<Json>& events() const { return events_; }
  std::vector<Json> events(std::string_view name) const;
  // Channel messages of the request `id` read so far (while waiting for replies), in order.
  std::vector<Json> channel_messages(const Json& id) const;
  // Waits (blocked on the harness's output, not polling) until an event named `name` has been
  // read; false when the harness stays silent for `quiet` or ends first.
  bool wait_event(std::string_view name, std::chrono::seconds quiet = kQuiet);
  // Waits until `count` channel messages of the request `id` have arrived; false when the
  // harness stays silent for `quiet` first.
  bool wait_channel_messages(const Json& id, std::size_t count, std::chrono::seconds quiet = kQuiet);

  // Closes stdin and waits; the exit code.
  int finish();
  // Ends the harness at once, as a crash would.
  void kill_now();
  pid_t pid() const { return pid_; }

 private:
  // Generous: on a loaded 2-core machine one large save alone can take tens of seconds.
  static constexpr std::chrono::seconds kQuiet{180};
  // Reads what the harness writes next into the lists below; false on silence or end.
  bool read_more(std::chrono::seconds quiet);
  int send_raw(const std::string& cmd, const std::string& args_text, const std::string& window);
  pid_t pid_ = -1;
  int in_ = -1, out_ = -1;
  int next_id_ = 1;
  std::string buffer_;
  std::vector<Json> events_;
  std::vector<Json> channel_;
  std::vector<Json> replies_;  // answers that came while another one was awaited
  // While call_text waits: its reply's line is taken by its opening alone, unparsed (a list's
  // answer can be megabytes).
  std::string awaited_opening_;
  std::optional<std::string> awaited_line_;
};

}  // namespace tessmark::testing
