// A chat provider on loopback for the assistant's tests. Each request takes the next scripted
// reply and streams it in the wire form its path asks for (OpenAI-compatible chat completions,
// Anthropic messages, Gemini streamGenerateContent, Ollama chat): text, reasoning, tool calls
// (arguments split across chunks, or as one JSON string), usage; or a failed status, a
// malformed chunk, or a stall until released. Request bodies are kept for the test to read.
#pragma once
#include <httplib.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/json.h"

namespace tessmark::testing {

// Plays a chat provider for a client under test: the test queues replies with push, and a POST
// takes the oldest one, records the request and is answered in the wire form its path selects.
// render turns the scripted pieces into a complete list of chunks before any are sent, and the
// content provider then writes them one by one. Server threads and the test share the script, the
// records and the stall state under one mutex, and one condition variable carries both "a stream
// is held" and "let it go". Replies must be pushed before the request that should get them
// arrives.
struct StubPiece {
  enum class Kind { kText, kReasoning, kTool } kind = Kind::kText;
  std::string text;                  // text or reasoning
  // Kept as raw text so that OpenAI and Anthropic chunks can cut it at any byte. The Gemini form
  // parses it instead, and text that does not parse becomes an empty object.
  std::string call_id, name, args;   // tool: args as JSON text
};

struct StubReply {
  // Any value but 200 sends error_body alone, and the pieces are ignored.
  int status = 200;
  std::string error_body;            // with a failed status
  std::vector<StubPiece> pieces;
  // The bad chunk does not end the stream: usage and the end marker still follow it unless stall
  // is set.
  bool malformed = false;            // a chunk that is not JSON after the pieces
  // A stalled reply also loses its usage and end marker, so after release the client sees the
  // stream close without a proper finish.
  bool stall = false;                // after the pieces, hold the stream until released
  // Has no effect on the Ollama form, whose counts are part of the final line. Anthropic's input
  // count is also sent regardless.
  bool usage = true;
};

inline StubPiece text(std::string t) { return {StubPiece::Kind::kText, std::move(t), "", "", ""}; }
inline StubPiece reasoning(std::string t) { return {StubPiece::Kind::kReasoning, std::move(t), "", "", ""}; }
inline StubPiece tool(std::string id, std::string name, std::string args) {
  return {StubPiece::Kind::kTool, "", std::move(id), std::move(name), std::move(args)};
}

class ProviderStub {
 public:
  ProviderStub() {
    const auto handler = [this](const httplib::Request& req, httplib::Response& res) { handle(req, res); };
    // One catch-all route, because handle picks the wire form from the path itself.
    server_.Post(".*", handler);
    // A held stream occupies its worker for the whole stall, so several workers are needed for
    // other requests to be answered meanwhile. The factory has to be set before listening starts,
    // when the queue is created.
    server_.new_task_queue = [] { return new httplib::ThreadPool(8); };
    // The system picks a free port, so stubs running at once do not collide. Binding before the
    // thread starts means port_ is already set when base() is first called.
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::yield();
  }
  ~ProviderStub() {
    // Held streams must be woken first: join waits for the listener, which in turn waits for its
    // workers, and a worker still in hold would delay that until its own time limit.
    release();
    closing_ = true;
    server_.stop();
    thread_.join();
  }
  std::string base() const { return "http://127.0.0.1:" + std::to_string(port_) + "/"; }

  void push(StubReply reply) {
    std::lock_guard lock(mutex_);
    replies_.push_back(std::move(reply));
  }
  // Ends every stall.
  void release() {
    std::lock_guard lock(mutex_);
    // The flag is never reset, so a stalling reply served after this passes straight through hold.
    released_ = true;
    cv_.notify_all();
  }
  // Returns a copy, so the test can read it while the server goes on recording. Entries are in
  // order of arrival, and index n here matches index n in paths() and header().
  std::vector<Json> bodies() {
    std::lock_guard lock(mutex_);
    return bodies_;
  }
  std::vector<std::string> paths() {
    std::lock_guard lock(mutex_);
    return paths_;
  }
  // The name is matched without regard to case, as httplib's header map does. An index past the
  // last request and an absent header both give an empty string.
  std::string header(std::size_t index, const std::string& name) {
    std::lock_guard lock(mutex_);
    if (index >= headers_.size()) return "";
    auto it = headers_[index].find(name);
    return it == headers_[index].end() ? "" : it->second;
  }
  // Waits until a stream is held in a stall.
  bool wait_stalled(std::chrono::seconds limit = std::chrono::seconds(60)) {
    // False means the limit passed with no stream held, so callers should assert on the result.
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, limit, [&] { return stalled_ > 0; });
  }

 private:
  enum class Wire { kOpenAi, kAnthropic, kGemini, kOllama };

  void handle(const httplib::Request& req, httplib::Response& res) {
    StubReply reply;
    {
      // Recording the request and taking its reply under one lock keeps the three lists aligned
      // and pairs the nth request with the nth reply even when requests overlap.
      std::lock_guard lock(mutex_);
      // A body that is not JSON is stored as null rather than skipped, which would shift the later
      // indices.
      bodies_.push_back(json_parse(req.body).value_or(Json()));
      paths_.push_back(req.path);
      headers_.push_back(req.headers);
      if (!replies_.empty()) {
        // The reply is taken before the request is examined, so a request that does not stream
        // uses up a scripted reply too.
        reply = std::move(replies_.front());
        replies_.pop_front();
      } else {
        reply.pieces = {text("ok")};
      }
    }
    // The first match wins and any other path counts as OpenAI. For example,
    // /v1beta/models/m:streamGenerateContent contains "/models/" and is Gemini.
    const Wire wire = req.path.find("/messages") != std::string::npos   ? Wire::kAnthropic
                      : req.path.find("/models/") != std::string::npos  ? Wire::kGemini
                      : req.path.find("/api/chat") != std::string::npos ? Wire::kOllama
                                                                        : Wire::kOpenAi;
    if (reply.status != 200) {
      res.status = reply.status;
      res.set_content(reply.error_body, "application/json");
      return;
    }
    const Json body = json_parse(req.body).value_or(Json());
    // Gemini is exempt because it asks for streaming in the path, not in the body. The others get
    // one fixed answer here, whatever was scripted.
    if (!body.value("stream", false) && wire != Wire::kGemini) {
      res.set_content(R"({"choices":[{"message":{"content":"p"}}]})", "application/json");
      return;
    }
    if (wire == Wire::kGemini && req.path.find("streamGenerateContent") == std::string::npos) {
      res.set_content(R"({"candidates":[]})", "application/json");
      return;
    }
    // Chunks and reply are captured by value below, because the provider runs after this method
    // has returned and its locals are gone.
    const std::vector<std::string> chunks = render(wire, reply);
    res.set_chunked_content_provider(wire == Wire::kOllama ? "application/x-ndjson" : "text/event-stream",
                                     [this, chunks, reply](std::size_t, httplib::DataSink& sink) {
                                       for (const std::string& c : chunks) {
                                         // A failed write means the client has gone, for instance
                                         // after a cancelled turn. Returning false drops the
                                         // connection.
                                         if (!sink.write(c.data(), c.size())) return false;
                                         // The pause makes it likely that chunks arrive in
                                         // separate reads instead of merging into one.
                                         std::this_thread::sleep_for(std::chrono::milliseconds(5));
                                       }
                                       // Holding after the last chunk but before done() leaves the
                                       // client with all the text and a stream that is still open.
                                       if (reply.stall) hold();
                                       sink.done();
                                       return true;
                                     });
  }

  void hold() {
    std::unique_lock lock(mutex_);
    // A count rather than a flag, since several streams can be held at once. It changes under the
    // lock that wait_stalled waits with, so the wake-up cannot be missed.
    ++stalled_;
    cv_.notify_all();
    // The limit keeps a test that never releases from hanging for good. It is twice wait_stalled's
    // default of 60 seconds.
    cv_.wait_for(lock, std::chrono::seconds(120), [&] { return released_ || closing_; });
    --stalled_;
  }

  static std::string sse(const Json& v) { return "data: " + json_compact(v) + "\n\n"; }

  static std::vector<std::string> render(Wire wire, const StubReply& r) {
    std::vector<std::string> out;
    // Numbers tool calls from 0 in the OpenAI form and content blocks in the Anthropic form. The
    // other two forms do not use it.
    int index = 0;
    switch (wire) {
      case Wire::kOpenAi:
        for (const StubPiece& p : r.pieces) {
          if (p.kind == StubPiece::Kind::kText) out.push_back(sse({{"choices", {{{"index", 0}, {"delta", {{"content", p.text}}}}}}}));
          if (p.kind == StubPiece::Kind::kReasoning)
            out.push_back(sse({{"choices", {{{"index", 0}, {"delta", {{"reasoning_content", p.text}}}}}}}));
          if (p.kind == StubPiece::Kind::kTool) {
            // Cuts the arguments so that neither part need be valid JSON: {"a":1} has 7 bytes and
            // becomes {"a and ":1}. The reader has to join the parts before parsing.
            const std::size_t half = p.args.size() / 2;
            out.push_back(sse({{"choices", {{{"index", 0}, {"delta", {{"tool_calls", {{{"index", index}, {"id", p.call_id}, {"type", "function"},
                {"function", {{"name", p.name}, {"arguments", p.args.substr(0, half)}}}}}}}}}}}}));
            // The second part carries no id or name, so the client can match it to its call only
            // by index.
            out.push_back(sse({{"choices", {{{"index", 0}, {"delta", {{"tool_calls", {{{"index", index}, {"function", {{"arguments", p.args.substr(half)}}}}}}}}}}}}));
            ++index;
          }
        }
        if (r.malformed) out.push_back("data: {\"choices\": [\n\n");
        // The usage chunk has an empty choices array, so a client that reads the first choice
        // unconditionally would fail here.
        if (r.usage && !r.stall) out.push_back(sse({{"choices", Json::array()}, {"usage", {{"prompt_tokens", 10}, {"completion_tokens", 5}, {"total_tokens", 15}}}}));
        if (!r.stall) out.push_back("data: [DONE]\n\n");
        break;
      case Wire::kAnthropic:
        out.push_back("event: message_start\n" + sse({{"type", "message_start"}, {"message", {{"usage", {{"input_tokens", 10}}}}}}));
        for (const StubPiece& p : r.pieces) {
          if (p.kind == StubPiece::Kind::kText)
            out.push_back(sse({{"type", "content_block_delta"}, {"index", index}, {"delta", {{"type", "text_delta"}, {"text", p.text}}}}));
          if (p.kind == StubPiece::Kind::kReasoning)
            out.push_back(sse({{"type", "content_block_delta"}, {"index", index}, {"delta", {{"type", "thinking_delta"}, {"thinking", p.text}}}}));
          if (p.kind == StubPiece::Kind::kTool) {
            // Raised before use, so text at the start keeps block 0 and the first tool becomes
            // block 1.
            ++index;
            const std::size_t half = p.args.size() / 2;
            out.push_back(sse({{"type", "content_block_start"}, {"index", index},
                               {"content_block", {{"type", "tool_use"}, {"id", p.call_id}, {"name", p.name}, {"input", Json::object()}}}}));
            out.push_back(sse({{"type", "content_block_delta"}, {"index", index}, {"delta", {{"type", "input_json_delta"}, {"partial_json", p.args.substr(0, half)}}}}));
            out.push_back(sse({{"type", "content_block_delta"}, {"index", index}, {"delta", {{"type", "input_json_delta"}, {"partial_json", p.args.substr(half)}}}}));
          }
        }
        if (r.malformed) out.push_back("data: {oops\n\n");
        if (r.usage && !r.stall) out.push_back(sse({{"type", "message_delta"}, {"usage", {{"output_tokens", 5}}}}));
        if (!r.stall) out.push_back(sse({{"type", "message_stop"}}));
        break;
      case Wire::kGemini:
        for (const StubPiece& p : r.pieces) {
          Json part;
          if (p.kind == StubPiece::Kind::kText) part = {{"text", p.text}};
          if (p.kind == StubPiece::Kind::kReasoning) part = {{"text", p.text}, {"thought", true}};
          // Gemini receives the arguments whole, as an object, and call_id is not sent at all.
          if (p.kind == StubPiece::Kind::kTool) part = {{"functionCall", {{"name", p.name}, {"args", json_parse(p.args).value_or(Json::object())}}}};
          out.push_back(sse({{"candidates", {{{"content", {{"role", "model"}, {"parts", {part}}}}}}}}));
        }
        if (r.malformed) out.push_back("data: [1,\n\n");
        // This form has no end marker; the close of the stream is the end.
        if (r.usage && !r.stall)
          out.push_back(sse({{"candidates", Json::array()}, {"usageMetadata", {{"promptTokenCount", 10}, {"candidatesTokenCount", 5}, {"totalTokenCount", 15}}}}));
        break;
      case Wire::kOllama:
        for (const StubPiece& p : r.pieces) {
          Json msg{{"role", "assistant"}, {"content", ""}};
          if (p.kind == StubPiece::Kind::kText) msg["content"] = p.text;
          if (p.kind == StubPiece::Kind::kReasoning) msg["thinking"] = p.text;
          // Arguments as one JSON string, the form some servers send.
          if (p.kind == StubPiece::Kind::kTool) msg["tool_calls"] = {{{"function", {{"name", p.name}, {"arguments", p.args}}}}};
          out.push_back(json_compact(Json{{"message", msg}, {"done", false}}) + "\n");
        }
        if (r.malformed) out.push_back("{\"message\":\n");
        // The closing line always carries the counts, so only a stall leaves them out.
        if (!r.stall) out.push_back(json_compact(Json{{"message", {{"role", "assistant"}, {"content", ""}}}, {"done", true},
                                                  {"prompt_eval_count", 10}, {"eval_count", 5}}) + "\n");
        break;
    }
    return out;
  }

  httplib::Server server_;
  std::thread thread_;
  int port_ = 0;
  std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<StubReply> replies_;
  std::vector<Json> bodies_;
  std::vector<std::string> paths_;
  std::vector<httplib::Headers> headers_;
  int stalled_ = 0;
  bool released_ = false;
  // Atomic because the destructor sets it without holding mutex_.
  std::atomic<bool> closing_{false};
};

}  // namespace tessmark::testing
