// cpp-httplib server behind the test bridge.
#include "shell/test_bridge.h"

#include <fcntl.h>
#include <openssl/crypto.h>
#include <openssl/rand.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <future>
#include <memory>
#include <httplib.h>
#include <thread>

#include "app_config/app_config.h"
#include "support/hash.h"
#include "support/text.h"
#include "support/atomic_file.h"

namespace tessmark::shell {

namespace {
// Spelt in lower case because the raw route compares it with header names it has lowered first;
// with a capital in it, the token would be passed on to the command.
constexpr const char* kTokenHeader = "x-tessmark-bridge-token";
// The hub knows the bridge by this key, while its calls reach the router under kLabel, as the main
// window's do.
constexpr const char* kBridgeKey = "bridge:main";
constexpr const char* kLabel = "main";
// Bounds how long a worker waits for an answer. Running out frees the worker only; nothing here
// cancels the call.
constexpr auto kCallDeadline = std::chrono::minutes(5);

// Messages for the bridge page, kept until its event stream reads them.
class Outbox {
 public:
  void push(Json message) {
    std::lock_guard lock(mutex_);
    // Turned into text here, so the stream only has to add the newline that ends each message.
    queue_.push_back(json_compact(message));
    cv_.notify_all();
  }
  // Next line, or nullopt after a short wait (the stream then checks its socket).
  std::optional<std::string> pop(std::chrono::milliseconds wait) {
    std::unique_lock lock(mutex_);
    // The predicate covers a message queued before the wait began and a spurious wake-up; stopped_
    // is part of it so that stop() ends the wait at once.
    cv_.wait_for(lock, wait, [&] { return !queue_.empty() || stopped_; });
    // The queue is tested rather than stopped_, so a line still queued is handed out even after
    // stop(). A line leaves the queue here, so with several streams open each line goes to just
    // one of them.
    if (queue_.empty()) return std::nullopt;
    std::string line = std::move(queue_.front());
    queue_.pop_front();
    return line;
  }
  void stop() {
    std::lock_guard lock(mutex_);
    stopped_ = true;
    cv_.notify_all();
  }
  bool stopped() {
    std::lock_guard lock(mutex_);
    return stopped_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<std::string> queue_;
  bool stopped_ = false;
};

// Hex text of 32 random bytes, or an empty string when the generator fails: start() then gives up,
// and authorised() refuses every request while the token is empty.
std::string random_token() {
  unsigned char bytes[32];
  if (RAND_bytes(bytes, sizeof bytes) != 1) return {};
  return to_hex(std::span<const std::uint8_t>(bytes, sizeof bytes));
}

// Writes the switch file readable by this user only; the error is the operating system's.
std::error_code write_private_file(const std::string& path, const std::string& text) {
  // The mode goes in at creation, not through a later change, because the text holds the token. A
  // failed write returns before commit().
  auto writer = AtomicFileWriter::create(path, 0600);
  if (!writer) return writer.error();
  if (auto ec = writer->write(text)) return ec;
  return writer->commit();
}

// Sends `body` as it is. A body given by set_content goes out brotli-compressed at the
// library's top quality whenever the client accepts it (browsers do): seconds of CPU for each
// load of the front end's scripts, pointless on loopback. A sized content provider is sent as is.
void send_plain(httplib::Response& res, std::string body, const std::string& mime_type) {
  // An empty body leaves nothing to stream, so it takes the ordinary way.
  if (body.empty()) return res.set_content(body, mime_type.c_str());
  // The library asks for the bytes after the handler has returned, so the provider shares
  // ownership of them; a reference to the local string would dangle by then.
  auto bytes = std::make_shared<const std::string>(std::move(body));
  res.set_content_provider(bytes->size(), mime_type, [bytes](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
    return sink.write(bytes->data() + offset, length);
  });
}

// The status tells of the HTTP request, not of the command: an answer holding "err" still goes out
// as 200 unless the caller passes another.
void send_json(httplib::Response& res, const Json& body, int status = 200) {
  res.status = status;
  send_plain(res, json_compact(body), "application/json");
}

}  // namespace

// The routes, the hub's callback and the server thread all keep a plain pointer to this object, so
// it stays at one heap address and must outlive them. The router, hub and context are borrowed and
// must live longer still.
struct TestBridge::Impl {
  Router& router;
  EventHub& hub;
  app::AppContext& context;
  BridgeControl control;
  std::string token;
  int port = 0;
  httplib::Server server;
  // Must be joined before this object goes: destroying a std::thread that is still joinable ends
  // the process.
  std::thread thread;
  Outbox outbox;

  Impl(Router& r, EventHub& h, app::AppContext& c, BridgeControl ctl)
      : router(r), hub(h), context(c), control(std::move(ctl)) {}

  // The sizes are compared first because CRYPTO_memcmp reads the same number of bytes from both
  // sides; its running time does not depend on where they differ.
  bool authorised(const httplib::Request& req) const {
    const std::string given = req.get_header_value(kTokenHeader);
    return !token.empty() && given.size() == token.size() && CRYPTO_memcmp(given.data(), token.data(), token.size()) == 0;
  }

  // Blocks the HTTP worker until the call is answered; the envelope's compact text.
  std::string call(const PageRequest& request) {
    // Shared with the responder, which may answer after the deadline, when this function has
    // returned; the late text then lands in a promise nobody reads.
    auto promise = std::make_shared<std::promise<std::string>>();
    auto future = promise->get_future();
    auto responder = std::make_shared<EnvelopeResponder>(
        EnvelopeResponder::AsText{}, request.call_id, [promise](std::string text) { promise->set_value(std::move(text)); },
        [this](Json message) { hub.send_to(kBridgeKey, std::move(message)); });
    // The answer comes back through the promise, while messages the command sends along the way go
    // through the hub to the outbox and so to the event stream.
    router.invoke(kLabel, request, responder);
    if (future.wait_for(kCallDeadline) != std::future_status::ready)
      return json_compact({{"err", "test bridge: call timed out"}});
    return future.get();
  }

  void routes() {
    // Runs ahead of every route, so a new route under "/__" is covered without a check of its own.
    // "/__ipc/invoke" without the token gets 403, while "/index.html" passes on to the front end's
    // route.
    server.set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
      if (req.path.starts_with("/__") && !authorised(req)) {
        send_json(res, {{"err", "test bridge: missing or wrong token"}}, 403);
        return httplib::Server::HandlerResponse::Handled;
      }
      return httplib::Server::HandlerResponse::Unhandled;
    });
    server.Post("/__ipc/invoke", [this](const httplib::Request& req, httplib::Response& res) {
      auto request = parse_page_request(req.body);
      if (!request) return send_json(res, {{"err", request.error().detail}}, 400);
      // Answered here and never routed: it tells the hub that the bridge's page is ready to
      // receive.
      if (request->kind == "ready") {
        hub.page_ready(kBridgeKey);
        return send_json(res, {{"ok", nullptr}});
      }
      send_plain(res, call(*request), "application/json");
    });
    // The command's name comes from the path and its argument is the body's bytes as sent, so no
    // JSON is parsed here.
    server.Post(R"(/__ipc/raw/([A-Za-z0-9_]+))", [this](const httplib::Request& req, httplib::Response& res) {
      std::map<std::string, std::string> headers;
      for (const auto& [name, value] : req.headers) {
        std::string lower = ascii_lower(name);
        // Names are lowered, so "X-Name: a" arrives as "x-name" with the value "a"; if a name is
        // repeated, the last value read wins.
        if (lower.starts_with("x-") && lower != kTokenHeader) headers[lower] = value;
      }
      auto promise = std::make_shared<std::promise<std::string>>();
      auto future = promise->get_future();
      // No call id and no message sender: a raw call gives its one answer and streams nothing.
      auto responder = std::make_shared<EnvelopeResponder>(
          EnvelopeResponder::AsText{}, nullptr, [promise](std::string text) { promise->set_value(std::move(text)); },
          nullptr);
      router.invoke_raw(kLabel, req.matches[1].str(), req.body, std::move(headers), responder);
      if (future.wait_for(kCallDeadline) != std::future_status::ready) {
        return send_json(res, {{"err", "test bridge: call timed out"}});
      }
      send_plain(res, future.get(), "application/json");
    });
    server.Get("/__ipc/events", [this](const httplib::Request&, httplib::Response& res) {
      res.set_header("Cache-Control", "no-store");
      res.set_chunked_content_provider("application/x-ndjson", [this](size_t, httplib::DataSink& sink) {
        // Each open stream occupies a pool worker for as long as this loop runs. After a stop,
        // lines still queued are left unsent.
        while (!outbox.stopped()) {
          if (!sink.is_writable()) return false;
          if (auto line = outbox.pop(std::chrono::milliseconds(200))) {
            const std::string text = *line + "\n";
            if (!sink.write(text.data(), text.size())) return false;
          } else {
            // Keeps a dead client from holding the worker: writing fails once it is gone.
            if (!sink.write("\n", 1)) return false;
          }
        }
        // Ends the chunked body properly, whereas returning false above drops the connection.
        sink.done();
        return true;
      });
    });
    server.Post("/__test/emit", [this](const httplib::Request& req, httplib::Response& res) {
      auto body = json_parse(req.body);
      if (!body || !body->is_object() || !body->contains("event")) return send_json(res, {{"err", "bad request"}}, 400);
      const std::string target = body->value("target", "");
      Json queued = Json::array();
      for (auto& key : hub.emit((*body)["event"].get<std::string>(), body->value("payload", Json()), target)) {
        queued.push_back(key);
      }
      send_json(res, {{"ok", {{"queued", queued}}}});
    });
    // Wraps a control function as a POST route. The body must be a JSON object even where the
    // function ignores it, so quitting needs at least {}; whatever the function returns is sent
    // with status 200.
    auto control_route = [this](const char* path, auto fn) {
      server.Post(path, [this, fn](const httplib::Request& req, httplib::Response& res) {
        auto body = json_parse(req.body);
        if (!body || !body->is_object()) return send_json(res, {{"err", "bad request"}}, 400);
        send_json(res, fn(*body));
      });
    };
    control_route("/__test/eval", [this](const Json& b) {
      // Each control may be left unset, and calling an empty std::function throws, so it is tested
      // first.
      if (!control.eval) return Json{{"err", "no windows"}};
      return control.eval(b.value("window", "main"), b.value("script", ""));
    });
    // What the window's file chooser remembers when the user picks files, for a page driven
    // from a browser, whose own chooser hands the back end nothing.
    control_route("/__test/choose_files", [this](const Json& b) {
      if (!control.choose_files) return Json{{"err", "no windows"}};
      std::vector<std::string> paths;
      for (const auto& p : b.value("paths", Json::array())) {
        // Entries that are not strings are dropped: ["/a", 3, "/b"] chooses "/a" and "/b".
        if (p.is_string()) paths.push_back(p.get<std::string>());
      }
      return control.choose_files(paths);
    });
    control_route("/__test/snapshot", [this](const Json& b) {
      if (!control.snapshot) return Json{{"err", "no windows"}};
      return control.snapshot(b.value("window", "main"), b.value("path", ""));
    });
    control_route("/__test/open_window", [this](const Json& b) {
      if (!control.open_window) return Json{{"err", "no windows"}};
      return control.open_window(b.value("label", ""), b.value("emit", Json()));
    });
    control_route("/__test/quit", [this](const Json&) {
      if (!control.quit) return Json{{"err", "no quit"}};
      return control.quit();
    });
    server.Get("/__test/windows", [this](const httplib::Request&, httplib::Response& res) {
      // Unlike the other controls, an unset one here reads as an empty list, not an error.
      send_json(res, control.windows ? control.windows() : Json{{"ok", Json::array()}});
    });
    // Everything else: the embedded front end, as the web view's scheme serves it.
    server.Get(R"(/(.*))", [](const httplib::Request& req, httplib::Response& res) {
      const std::string path = req.path == "/" ? "/index.html" : req.path;
      auto asset = app_config::load_asset(path);
      if (!asset) {
        res.status = 404;
        return;
      }
      if (path == "/index.html") {
        // The page learns its label the way the web view's start-up script tells it.
        const std::string meta = "<script>window.__TESSMARK_WINDOW__={label:\"main\"};</script>";
        // The 6 is the length of "<head>", so the script lands just inside the tag, ahead of
        // whatever the head holds: with the tag at 15 it goes in at 21. A page without the tag is
        // served unchanged.
        if (auto at = asset->bytes.find("<head>"); at != std::string::npos) asset->bytes.insert(at + 6, meta);
        res.set_header("Content-Security-Policy", std::string(app_config::kContentSecurityPolicy));
      }
      // Built scripts and styles carry their content's hash in their names, so a browser may keep
      // them: a reload then reuses its compiled code instead of parsing every module again.
      const bool hashed = path.starts_with("/assets/");
      // The long age is 365 days in seconds. Everything outside /assets/, the index page included,
      // is fetched anew each time, so a reload picks up the current script names.
      res.set_header("Cache-Control", hashed ? "public, max-age=31536000, immutable" : "no-store");
      send_plain(res, std::move(asset->bytes), asset->mime_type);
    });
  }
};

// Only an absolute path turns the bridge on: "/tmp/bridge.json" does, while "1", "bridge.json" or
// an empty value leaves it off.
std::optional<std::string> test_bridge_switch() {
  const char* path = std::getenv("TESSMARK_TEST_BRIDGE");
  if (!path || path[0] != '/') return std::nullopt;
  return std::string(path);
}

TestBridge::TestBridge(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Result<std::unique_ptr<TestBridge>> TestBridge::start(Router& router, EventHub& hub, app::AppContext& context,
                                                      BridgeControl control, const std::string& switch_file) {
  auto impl = std::make_unique<Impl>(router, hub, context, std::move(control));
  impl->token = random_token();
  if (impl->token.empty()) return std::unexpected(Error{ErrorCode::kIo, "test bridge: no random token"});
  // Event streams and unanswered calls each hold a worker while they last, so the pool needs room
  // for other requests beside them. The server takes ownership of the pool.
  impl->server.new_task_queue = [] { return new httplib::ThreadPool(16); };
  impl->routes();
  impl->port = impl->server.bind_to_any_port("127.0.0.1");
  if (impl->port <= 0) return std::unexpected(Error{ErrorCode::kIo, "test bridge: cannot listen on 127.0.0.1"});
  // Stays valid when the unique_ptr is moved into the TestBridge below, since only the pointer's
  // owner changes.
  Impl* raw = impl.get();
  hub.attach(kBridgeKey, kLabel, [raw](const Json& message) { raw->outbox.push(message); });
  impl->thread = std::thread([raw] { raw->server.listen_after_bind(); });
  const Json info = {{"port", impl->port}, {"token", impl->token}, {"pid", ::getpid()}};
  // Written last: the port is known only after binding, and whoever finds the file can expect the
  // bridge to be attached and its server thread started.
  if (auto ec = write_private_file(switch_file, json_compact(info))) {
    // No TestBridge exists yet, so its destructor will not do this: the thread is joined and the
    // hub's callback removed before impl is freed.
    impl->server.stop();
    impl->thread.join();
    hub.detach(kBridgeKey);
    return std::unexpected(Error{ErrorCode::kIo, "test bridge: cannot write " + switch_file + ": " + ec.message()});
  }
  return std::unique_ptr<TestBridge>(new TestBridge(std::move(impl)));
}

TestBridge::~TestBridge() {
  // Comes first because an event stream leaves its loop only on this or on a lost client, and the
  // join below waits for the workers. A worker inside call() holds up the join until its answer or
  // the deadline.
  impl_->outbox.stop();
  impl_->server.stop();
  if (impl_->thread.joinable()) impl_->thread.join();
  // The hub's callback pushes into the outbox through a plain pointer, so it is removed before the
  // members are destroyed.
  impl_->hub.detach(kBridgeKey);
}

int TestBridge::port() const { return impl_->port; }
// The reference is good only while the bridge lives; copy the token to keep it longer.
const std::string& TestBridge::token() const { return impl_->token; }

}  // namespace tessmark::shell
