// The page protocol shared by every transport (web view, test bridge): parsing
// a page's request, routing it to an application command or a permission-checked
// shell operation, answer envelopes, and per-window event queues that hold
// events until the page says it is ready. No GTK here.
#pragma once
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "app/app_context.h"
#include "app_config/app_config.h"
#include "commands/commands.h"
#include "support/result.h"

namespace tessmark::shell {

// One request from a page. `kind` "invoke" (command or "shell:<operation>") or "ready".
struct PageRequest {
  std::string kind = "invoke";
  std::string cmd;
  Json args = Json::object();
  std::vector<RepeatedJsonKey> repeated_keys;  // inside `args`, for the decoders that refuse them
  Json call_id = nullptr;  // routes channel messages back to the page's pending call
  std::string role;        // with "ready": the view the page booted into
  std::size_t size_bytes = 0;  // of the request's text, counted against the request budget
};
Result<PageRequest> parse_page_request(std::string_view text);

// The answer envelope the page's plumbing reads: {"ok":v} | {"ok_base64":s} | {"err":e}.
// Given as a value (Done) or as its compact text (DoneText, for transports that send text:
// an answer already written as text is spliced in, never read back).
class EnvelopeResponder final : public commands::Responder {
 public:
  using Done = std::function<void(Json envelope)>;
  using DoneText = std::function<void(std::string envelope_text)>;
  using ChannelSink = std::function<void(Json message)>;
  EnvelopeResponder(Json call_id, Done done, ChannelSink channel)
      : call_id_(std::move(call_id)), done_(std::move(done)), channel_(std::move(channel)) {}
  // Tagged: a lambda taking Json could also take the text, as each converts to the other.
  struct AsText {};
  EnvelopeResponder(AsText, Json call_id, DoneText done_text, ChannelSink channel)
      : call_id_(std::move(call_id)), done_text_(std::move(done_text)), channel_(std::move(channel)) {}
  void ok(const Json& value) override { finish({{"ok", value}}); }
  void ok_bytes(const std::string& bytes) override;
  void ok_json_text(const std::string& text) override;
  void err(const Json& error) override { finish({{"err", error}}); }
  void channel_message(std::string_view key, const Json& message) override;

 private:
  void finish(Json envelope);
  Json call_id_;
  Done done_;
  DoneText done_text_;
  ChannelSink channel_;
};

// Runs a permitted shell operation for the window `label`; answers through the resolver.
using OperationRunner =
    std::function<void(const std::string& label, const std::string& operation, const Json& args,
                       std::shared_ptr<commands::Resolver> resolver)>;

class Router {
 public:
  // `post` runs a command call that waited for room in the request budget (on the
  // thread calls are dispatched on); without it the call starts where room was made.
  Router(const commands::Dispatcher& dispatcher, app::AppContext& context, const app_config::AppConfig& config,
         commands::RequestBudget::Post post = nullptr)
      : dispatcher_(dispatcher),
        context_(context),
        config_(config),
        budget_(std::make_shared<commands::RequestBudget>(commands::RequestBudget::kDefaultBudgetBytes, std::move(post))) {}
  void set_operation_runner(OperationRunner runner) { runner_ = std::move(runner); }

  // `label` is the calling window as the transport knows it, never taken from the page.
  void invoke(const std::string& label, const PageRequest& request, std::shared_ptr<commands::Responder> responder);
  // Raw-body call: bytes and lower-cased `x-` headers.
  void invoke_raw(const std::string& label, std::string command, std::string body,
                  std::map<std::string, std::string> headers, std::shared_ptr<commands::Responder> responder);

 private:
  void start(commands::Call&& call, std::size_t size_bytes, std::shared_ptr<commands::Responder> responder);
  const commands::Dispatcher& dispatcher_;
  app::AppContext& context_;
  const app_config::AppConfig& config_;
  OperationRunner runner_;
  std::shared_ptr<commands::RequestBudget> budget_;
};

// Events per page: queued until the page is ready, then delivered in order.
class EventHub {
 public:
  static constexpr std::size_t kMaxQueued = 1024;
  using Deliver = std::function<void(const Json& message)>;

  // A page (window or bridge client) in the window `label`.
  void attach(const std::string& key, const std::string& label, Deliver deliver);
  void detach(const std::string& key);
  // A new page load: events wait again until it is ready.
  void page_started(const std::string& key);
  // Flushes what waited; false when `key` is unknown.
  bool page_ready(const std::string& key);
  bool is_ready(const std::string& key) const;
  // To every page, with `target` (a label, or empty for all) for the pages' listeners to filter.
  // Returns the keys of the pages that hold it until they are ready.
  std::vector<std::string> emit(std::string_view name, const Json& payload, std::string_view target);
  // Extra delivery of a raw message (channel messages) to one page, also held until ready.
  void send_to(const std::string& key, const Json& message);

 private:
  struct Page {
    std::string label;
    Deliver deliver;
    bool ready = false;
    std::deque<Json> queued;
  };
  void push(Page& page, Json message, std::vector<std::pair<Deliver, Json>>& now);
  mutable std::mutex mutex_;
  std::map<std::string, Page> pages_;
  std::uint64_t next_id_ = 1;
};

}  // namespace tessmark::shell
