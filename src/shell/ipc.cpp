// Page protocol routing and event queues.
#include "shell/ipc.h"

#include "support/text.h"

namespace tessmark::shell {

// Turns a page's request text into a routed call, wraps the call's answer in an envelope, and
// holds events for pages that have not reported ready. A parsed request goes to Router::invoke,
// which hands "shell:" names to the operation runner after a config check and other names to the
// dispatcher through the request budget; raw-body calls join at the same start step. EventHub
// keeps its pages under one mutex and runs their delivery functions after releasing it. A page
// must be attached before events reach it, and a new load makes it wait again until page_ready.
Result<PageRequest> parse_page_request(std::string_view text) {
  JsonParseError perr;
  std::vector<RepeatedJsonKey> repeats;
  auto json = json_parse_noting_repeats(text, repeats, &perr);
  if (!json || !json->is_object()) return std::unexpected(Error{ErrorCode::kInvalidInput, "malformed IPC request"});
  PageRequest req;
  req.size_bytes = text.size();
  // A missing or non-string kind keeps the default "invoke", so {"cmd":"x"} is taken as a command
  // call.
  if (auto k = json->find("kind"); k != json->end() && k->is_string()) req.kind = k->get<std::string>();
  if (req.kind == "ready") {
    if (auto r = json->find("role"); r != json->end() && r->is_string()) req.role = r->get<std::string>();
    return req;
  }
  if (req.kind != "invoke") return std::unexpected(Error{ErrorCode::kInvalidInput, "unknown IPC request kind"});
  auto cmd = json->find("cmd");
  if (cmd == json->end() || !cmd->is_string()) {
    return std::unexpected(Error{ErrorCode::kInvalidInput, "IPC request without a command name"});
  }
  req.cmd = cmd->get<std::string>();
  // Absent or null args leave the empty object from PageRequest, so later code gets an object
  // rather than null.
  if (auto a = json->find("args"); a != json->end() && !a->is_null()) {
    req.args = std::move(*a);
    req.repeated_keys = json_repeats_inside(std::move(repeats), "args");
  }
  if (auto c = json->find("callId"); c != json->end()) req.call_id = *c;
  return req;
}

void EnvelopeResponder::finish(Json envelope) {
  // Each constructor sets just one of the two sinks, so this test tells which kind of transport is
  // waiting.
  if (done_text_) {
    done_text_(json_compact(envelope));
  } else {
    done_(std::move(envelope));
  }
}

void EnvelopeResponder::ok_bytes(const std::string& bytes) { finish({{"ok_base64", base64_encode(bytes)}}); }

void EnvelopeResponder::ok_json_text(const std::string& text) {
  if (!done_text_) return commands::Responder::ok_json_text(text);
  // The text is spliced in unparsed, so it must already be one complete JSON value: [1,2] becomes
  // {"ok":[1,2]}.
  std::string envelope = "{\"ok\":";
  envelope.reserve(envelope.size() + text.size() + 1);
  envelope += text;
  envelope += '}';
  done_text_(std::move(envelope));
}

void EnvelopeResponder::channel_message(std::string_view key, const Json& message) {
  if (channel_) channel_({{"kind", "channel"}, {"callId", call_id_}, {"channel", std::string(key)}, {"message", message}});
}

void Router::invoke(const std::string& label, const PageRequest& request,
                    std::shared_ptr<commands::Responder> responder) {
  static constexpr std::string_view kShellPrefix = "shell:";
  if (request.cmd.starts_with(kShellPrefix)) {
    auto resolver = std::make_shared<commands::Resolver>(std::move(responder));
    const std::string operation = request.cmd.substr(kShellPrefix.size());
    // Checked before the runner is looked at, so a forbidden operation gets its refusal text even
    // when no runner is set.
    if (auto refusal = app_config::check_operation(config_, operation, label)) {
      resolver->reject_text(*refusal);
      return;
    }
    if (!runner_) {
      resolver->reject_text(operation + " is not available");
      return;
    }
    // Shell operations go straight to the runner and take no room in the request budget.
    runner_(label, operation, request.args, resolver);
    return;
  }
  commands::Call call;
  call.command = request.cmd;
  call.window = label;
  call.payload = request.args;
  call.repeated_keys = request.repeated_keys;
  start(std::move(call), request.size_bytes, std::move(responder));
}

void Router::invoke_raw(const std::string& label, std::string command, std::string body,
                        std::map<std::string, std::string> headers, std::shared_ptr<commands::Responder> responder) {
  // Measured before the body is moved into the call. A 10-byte body with header "x-a" of value
  // "1234" counts as 10 + 3 + 4 = 17.
  std::size_t size = body.size();
  for (const auto& [name, value] : headers) size += name.size() + value.size();
  commands::Call call;
  call.command = std::move(command);
  call.window = label;
  call.payload = commands::Bytes{std::move(body)};
  call.headers = std::move(headers);
  start(std::move(call), size, std::move(responder));
}

void Router::start(commands::Call&& call, std::size_t size_bytes, std::shared_ptr<commands::Responder> responder) {
  // The call holds the request's bytes until its answer: they count against the budget till then.
  call.resolver = std::make_shared<commands::Resolver>(
      std::make_shared<commands::BudgetedResponder>(std::move(responder), budget_, size_bytes));
  call.app = &context_;
  auto held = std::make_shared<commands::Call>(std::move(call));
  // The call may wait here for room, and the closure holds a plain `this`, so the router must
  // outlive waiting calls.
  budget_->submit(size_bytes, [this, held] { commands::dispatch_call(dispatcher_, std::move(*held)); });
}

void EventHub::attach(const std::string& key, const std::string& label, Deliver deliver) {
  std::lock_guard lock(mutex_);
  // Attaching a key again replaces its page: it starts not ready, and whatever the old entry had
  // queued is dropped.
  pages_[key] = Page{label, std::move(deliver), false, {}};
}

void EventHub::detach(const std::string& key) {
  std::lock_guard lock(mutex_);
  pages_.erase(key);
}

void EventHub::page_started(const std::string& key) {
  std::lock_guard lock(mutex_);
  // What waits now goes to the page being loaded, once it is ready.
  if (auto it = pages_.find(key); it != pages_.end()) it->second.ready = false;
}

bool EventHub::page_ready(const std::string& key) {
  Deliver deliver;
  std::deque<Json> flush;
  {
    std::lock_guard lock(mutex_);
    auto it = pages_.find(key);
    if (it == pages_.end()) return false;
    // Ready is set and the queue taken under one lock, so a concurrent event is either in this
    // flush or sent directly, never left behind in the queue.
    it->second.ready = true;
    flush.swap(it->second.queued);
    // Copied so that a detach during the flush cannot destroy the function being called.
    deliver = it->second.deliver;
  }
  for (const Json& m : flush) deliver(m);
  return true;
}

bool EventHub::is_ready(const std::string& key) const {
  std::lock_guard lock(mutex_);
  auto it = pages_.find(key);
  return it != pages_.end() && it->second.ready;
}

void EventHub::push(Page& page, Json message, std::vector<std::pair<Deliver, Json>>& now) {
  if (page.ready) {
    now.emplace_back(page.deliver, std::move(message));
    return;
  }
  // With 1024 messages waiting, the next one pushes out the oldest, so a late page sees the newest
  // 1024.
  if (page.queued.size() >= kMaxQueued) page.queued.pop_front();  // a page that never boots must not grow memory
  page.queued.push_back(std::move(message));
}

std::vector<std::string> EventHub::emit(std::string_view name, const Json& payload, std::string_view target) {
  std::vector<std::pair<Deliver, Json>> now;
  std::vector<std::string> queued;
  {
    std::lock_guard lock(mutex_);
    // One id per event, shared by the pages that receive it, and taken under the lock so that no
    // two events get the same one.
    const std::uint64_t id = next_id_++;
    // Every page hears every event: a listener without a target hears events emitted to any
    // window, so the page's plumbing filters by the target it carries.
    Json message = {{"kind", "event"}, {"event", std::string(name)}, {"id", id}, {"payload", payload}};
    if (!target.empty()) message["target"] = std::string(target);
    for (auto& [key, page] : pages_) {
      if (!page.ready) queued.push_back(key);
      push(page, message, now);
    }
  }
  for (auto& [deliver, message] : now) deliver(message);
  return queued;
}

void EventHub::send_to(const std::string& key, const Json& message) {
  std::vector<std::pair<Deliver, Json>> now;
  {
    std::lock_guard lock(mutex_);
    auto it = pages_.find(key);
    // A message for an unknown key is dropped without an error.
    if (it == pages_.end()) return;
    push(it->second, message, now);
  }
  for (auto& [deliver, m] : now) deliver(m);
}

}  // namespace tessmark::shell
