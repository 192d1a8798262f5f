#include "main/ipc_harness.h"

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "support/text.h"
#include "support/thread_name.h"

namespace tessmark::main {
namespace {

// Whole lines onto the output, in the order they were given, from one writer thread. An event
// only queues its line: the thread that emits it (a sync round, a capture) goes on while the
// reader is busy, as a window's events wait on its main loop. An answer waits until its line is
// written, so a writer that never reads stalls its own calls and nothing else.
class Output {
 public:
  explicit Output(std::ostream& out) : out_(out), writer_([this] { write_lines(); }) {}
  ~Output() { stop(); }
  void write(const Json& line) { write_text(json_compact(line)); }
  void write_text(std::string text) { put(std::move(text), true); }
  void write_event(const Json& line) { put(json_compact(line), false); }
  void begin_call() {
    std::lock_guard lock(mutex_);
    ++outstanding_;
  }
  void end_call() {
    std::lock_guard lock(mutex_);
    --outstanding_;
    if (outstanding_ == 0) drained_.notify_all();
  }
  // Every call answered and every line written; later lines are written by their callers.
  void wait_drained() {
    {
      std::unique_lock lock(mutex_);
      drained_.wait(lock, [&] { return outstanding_ == 0; });
    }
    stop();
  }

 private:
  void put(std::string text, bool wait) {
    std::unique_lock lock(mutex_);
    if (stopping_) {
      written_cv_.wait(lock, [&] { return finished_; });
      out_ << text << '\n';
      out_.flush();
      return;
    }
    const std::uint64_t mine = ++queued_;
    lines_.push_back(std::move(text));
    ready_.notify_all();
    if (wait) written_cv_.wait(lock, [&] { return written_ >= mine; });
  }
  void write_lines() {
    set_thread_name("ipc-output");
    std::unique_lock lock(mutex_);
    for (;;) {
      ready_.wait(lock, [&] { return !lines_.empty() || stopping_; });
      if (lines_.empty()) {
        finished_ = true;
        written_cv_.notify_all();
        return;
      }
      std::deque<std::string> batch;
      batch.swap(lines_);
      lock.unlock();
      for (const std::string& line : batch) out_ << line << '\n';
      out_.flush();
      lock.lock();
      written_ += batch.size();
      written_cv_.notify_all();
    }
  }
  // What is queued is still written; the output is the callers' own from then on.
  void stop() {
    {
      std::lock_guard lock(mutex_);
      if (stopping_) return;
      stopping_ = true;
      ready_.notify_all();
    }
    writer_.join();
  }

  std::ostream& out_;
  std::mutex mutex_;
  std::condition_variable drained_, ready_, written_cv_;
  std::deque<std::string> lines_;
  std::uint64_t queued_ = 0, written_ = 0;
  bool stopping_ = false, finished_ = false;
  int outstanding_ = 0;
  std::thread writer_;
};

class HarnessResponder final : public commands::Responder {
 public:
  HarnessResponder(std::shared_ptr<Output> out, Json id) : out_(std::move(out)), id_(std::move(id)) {
    out_->begin_call();
  }
  void ok(const Json& value) override { finish({{"id", id_}, {"ok", value}}); }
  void ok_bytes(const std::string& bytes) override { finish({{"id", id_}, {"ok_base64", base64_encode(bytes)}}); }
  // The same line as ok() writes, with the answer's text spliced in.
  void ok_json_text(const std::string& text) override {
    std::string line = "{\"id\":" + json_compact(id_) + ",\"ok\":";
    line.reserve(line.size() + text.size() + 1);
    line += text;
    line += '}';
    out_->write_text(std::move(line));
    out_->end_call();
  }
  void err(const Json& error) override { finish({{"id", id_}, {"err", error}}); }
  void channel_message(std::string_view key, const Json& message) override {
    out_->write({{"id", id_}, {"channel", std::string(key)}, {"message", message}});
  }

 private:
  void finish(const Json& line) {
    out_->write(line);
    out_->end_call();
  }
  std::shared_ptr<Output> out_;
  Json id_;
};

// Turns one request line into a call; on failure, the error text to answer.
std::expected<commands::Call, std::string> parse_request(const std::string& line, Json& id) {
  JsonParseError perr;
  std::vector<RepeatedJsonKey> repeats;
  auto request = json_parse_noting_repeats(line, repeats, &perr);
  if (!request) return std::unexpected("malformed request: " + perr.message);
  if (!request->is_object()) return std::unexpected("malformed request: expected a JSON object");
  if (auto it = request->find("id"); it != request->end()) id = *it;
  auto cmd = request->find("cmd");
  if (cmd == request->end() || !cmd->is_string()) return std::unexpected("malformed request: missing \"cmd\"");
  commands::Call call;
  call.command = cmd->get<std::string>();
  if (auto w = request->find("window"); w != request->end()) {
    if (!w->is_string()) return std::unexpected("malformed request: \"window\" must be a string");
    call.window = w->get<std::string>();
  }
  if (auto b = request->find("body_base64"); b != request->end()) {
    if (!b->is_string()) return std::unexpected("malformed request: \"body_base64\" must be a string");
    auto bytes = base64_decode(b->get<std::string>());
    if (!bytes) return std::unexpected("malformed request: \"body_base64\" is not base64");
    call.payload = commands::Bytes{std::move(*bytes)};
  } else if (auto a = request->find("args"); a != request->end() && !a->is_null()) {
    call.payload = std::move(*a);  // no deep copy: a request may nest very deeply
    call.repeated_keys = json_repeats_inside(std::move(repeats), "args");
  }
  if (auto h = request->find("headers"); h != request->end()) {
    if (!h->is_object()) return std::unexpected("malformed request: \"headers\" must be an object");
    for (const auto& [name, value] : h->items()) {
      if (!value.is_string()) return std::unexpected("malformed request: header values must be strings");
      call.headers[ascii_lower(name)] = value.get<std::string>();
    }
  }
  return call;
}

}  // namespace

int run_ipc_harness(Application& application, std::istream& in, std::ostream& out) {
  auto output = std::make_shared<Output>(out);
  application.context->add_event_sink([output](std::string_view name, const Json& payload, std::string_view) {
    output->write_event({{"event", std::string(name)}, {"payload", payload}});
  });

  // A tied input stream flushes the output before every read, from this thread and
  // without the output lock, racing the workers' replies: read untied.
  std::ostream* tied = in.tie(nullptr);
  // The next line is read only when the requests still unanswered leave room, so a
  // writer that pipelines large requests waits instead of filling our memory.
  auto budget = std::make_shared<commands::RequestBudget>();
  std::string line;
  while (std::getline(in, line)) {
    if (trim_ascii_whitespace(line).empty()) continue;
    const std::size_t weight = line.size();
    budget->acquire(weight);
    Json id = nullptr;
    auto call = parse_request(line, id);
    if (!call) {
      budget->release(weight);
      output->write({{"id", id}, {"err", call.error()}});
      continue;
    }
    call->resolver = std::make_shared<commands::Resolver>(
        std::make_shared<commands::BudgetedResponder>(std::make_shared<HarnessResponder>(output, id), budget, weight));
    call->app = application.context.get();
    commands::dispatch_call(application.dispatcher, std::move(*call));
  }
  output->wait_drained();
  in.tie(tied);
  return 0;
}

}  // namespace tessmark::main
