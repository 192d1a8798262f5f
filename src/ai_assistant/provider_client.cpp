// The provider client: one streamed chat call per step and the one-token connection test,
// in the wire form each provider publishes (OpenAI-compatible Chat Completions, Anthropic
// Messages, Gemini generateContent, Ollama chat), over the shared HTTP client.
#include <chrono>

#include "ai_assistant/assistant_internal.h"
#include "storage/conversations.h"
#include "support/text.h"

namespace tessmark::ai_assistant {

namespace {

// The wire form picks the URL, the auth header and the body builder in build_request, and the
// parser in StreamReader::event. Both switches name each value, so a new form needs a case in
// both, and StreamReader::line must know how its stream is framed.
enum class WireForm { kOpenAi, kAnthropic, kGemini, kOllama };

// The views point at string literals, so they stay valid for the whole run. An id must be lower
// case, because the lookup compares it exactly with lower-cased input.
struct ProviderInfo {
  std::string_view id, display, base;
  WireForm wire;
};

// Two pairs of ids share an address: kimi with moonshot, and qwen with aliyun. Most rows reuse the
// OpenAI form, so adding such a provider takes just a row here.
constexpr ProviderInfo kProviders[] = {
    {"openai", "OpenAI", "https://api.openai.com/v1/", WireForm::kOpenAi},
    {"gemini", "Gemini", "https://generativelanguage.googleapis.com/v1beta/", WireForm::kGemini},
    {"anthropic", "Anthropic", "https://api.anthropic.com/v1/", WireForm::kAnthropic},
    {"groq", "Groq", "https://api.groq.com/openai/v1/", WireForm::kOpenAi},
    {"kimi", "Kimi", "https://api.moonshot.cn/v1/", WireForm::kOpenAi},
    {"moonshot", "Moonshot", "https://api.moonshot.cn/v1/", WireForm::kOpenAi},
    {"xai", "xAI", "https://api.x.ai/v1/", WireForm::kOpenAi},
    {"deepseek", "DeepSeek", "https://api.deepseek.com/", WireForm::kOpenAi},
    {"mistral", "Mistral", "https://api.mistral.ai/v1/", WireForm::kOpenAi},
    {"qwen", "Qwen", "https://dashscope.aliyuncs.com/compatible-mode/v1/", WireForm::kOpenAi},
    {"aliyun", "Qwen", "https://dashscope.aliyuncs.com/compatible-mode/v1/", WireForm::kOpenAi},
    {"ollama", "Ollama", "http://localhost:11434/", WireForm::kOllama},
    {"openrouter", "OpenRouter", "https://openrouter.ai/api/v1/", WireForm::kOpenAi},
};

// Matches the id exactly, without trimming or folding case; build_ai_provider_client does both
// before it calls. The result points into the static table, so callers may keep it, and it is null
// for an unknown id.
const ProviderInfo* find_provider(std::string_view id) {
  for (const ProviderInfo& p : kProviders)
    if (p.id == id) return &p;
  return nullptr;
}

// A built client: where to send, how to authenticate, which model.
struct Client {
  // Borrowed from kProviders, not owned. It is non-null in a client that build_ai_provider_client
  // returned, so later code dereferences it without a check.
  const ProviderInfo* info = nullptr;
  std::string base, key, model;
};

// Turns stored settings into a usable client or an error code. The checks run in the order
// provider, key, model, and the first failure is the one returned, so a target lacking both key
// and model reports the key.
std::expected<Client, std::string> build_ai_provider_client(const ProviderTarget& target) {
  Client c;
  c.info = find_provider(ascii_lower(trim_unicode_white_space(target.provider)));
  if (!c.info) return std::unexpected("AI_ASSISTANT_UNSUPPORTED_PROVIDER");
  c.key = trim_unicode_white_space(target.config.api_key);
  // Ollama is the one provider that may go without a key; build_request then leaves its
  // Authorization header out.
  if (c.key.empty() && c.info->id != "ollama") return std::unexpected("AI_ASSISTANT_API_KEY_MISSING");
  // A missing or blank override falls back to the address in the table.
  const std::string base = target.config.base_url ? trim_unicode_white_space(*target.config.base_url) : "";
  c.base = base.empty() ? std::string(c.info->base) : base;
  // build_request appends paths such as "chat/completions" directly, so the base has to end in a
  // slash: "host/v1" becomes "host/v1/".
  if (!c.base.ends_with('/')) c.base += '/';
  c.model = trim_unicode_white_space(target.config.model);
  if (c.model.empty()) return std::unexpected("AI_ASSISTANT_MODEL_INVALID");
  return c;
}

// What one call asks for, independent of wire form. Each body builder maps these to its own field
// names and leaves out what its form has no place for.
struct Options {
  bool stream = true;
  // The effort counts only while this is on. The OpenAI and Anthropic bodies use both; the Gemini
  // and Ollama bodies read this switch alone.
  bool thinking = false;
  std::optional<ReasoningEffort> effort;  // none: the lowest level ("none")
  // Unset leaves the limit out of the body, except for Anthropic, which falls back to 8192.
  std::optional<int> max_tokens;
  std::optional<double> temperature;
};

// The OpenAI form takes an inline image as a data URL. The other three forms send the base64 data
// as a field of its own, so they don't use this.
std::string data_url(const ImageAttachment& image) { return "data:" + image.mime_type + ";base64," + image.data; }

// The OpenAI form carries arguments as a string holding JSON text, not as a nested object: {"a":1}
// is sent as "{\"a\":1}". The returned Json is therefore a string value.
Json tool_call_arguments_text(const StoredToolCall& call) { return json_compact(call.arguments); }

// ---- request bodies ----

Json openai_body(const Client& c, const std::string& system, const std::vector<ChatMessage>& history,
                 const std::vector<ToolDefinition>& tools, const Options& o) {
  Json messages = Json::array();
  // A streamed call carries a system message even when the prompt is empty. The connection test,
  // which doesn't stream and passes an empty prompt, goes out without one.
  if (!system.empty() || o.stream) messages.push_back({{"role", "system"}, {"content", system}});
  for (const ChatMessage& m : history) {
    if (m.role == ChatMessage::Role::kUser) {
      // Plain text goes as a string; the array of parts is used only when there are images to
      // place beside the text.
      if (m.images.empty()) {
        messages.push_back({{"role", "user"}, {"content", m.text}});
        continue;
      }
      Json parts = Json::array();
      if (!m.text.empty()) parts.push_back({{"type", "text"}, {"text", m.text}});
      for (const auto& img : m.images) parts.push_back({{"type", "image_url"}, {"image_url", {{"url", data_url(img)}}}});
      messages.push_back({{"role", "user"}, {"content", parts}});
    } else if (m.role == ChatMessage::Role::kAssistant) {
      // A turn that only called tools gets null content, which is what the default Json() is. An
      // empty answer without calls keeps the empty string.
      Json msg{{"role", "assistant"}, {"content", m.text.empty() && !m.tool_calls.empty() ? Json() : Json(m.text)}};
      // Tests whether reasoning is present, not whether it has text, so an empty string is sent
      // back too. stream_assistant_completion stores such an empty string for some tool-call
      // turns.
      if (m.reasoning) msg["reasoning_content"] = *m.reasoning;
      if (!m.tool_calls.empty()) {
        Json calls = Json::array();
        for (const auto& call : m.tool_calls)
          calls.push_back({{"id", call.call_id},
                           {"type", "function"},
                           {"function", {{"name", call.fn_name}, {"arguments", tool_call_arguments_text(call)}}}});
        msg["tool_calls"] = calls;
      }
      messages.push_back(std::move(msg));
    } else {
      messages.push_back({{"role", "tool"}, {"tool_call_id", m.call_id}, {"content", m.text}});
      // The tool message holds only text, so images from a tool follow in a user message of their
      // own. Its leading text names the call id, which ties the pictures to the result they belong
      // to.
      if (!m.images.empty()) {
        Json parts = Json::array({{{"type", "text"}, {"text", "![Visual attachment for tool call " + m.call_id + "]"}}});
        for (const auto& img : m.images) parts.push_back({{"type", "image_url"}, {"image_url", {{"url", data_url(img)}}}});
        messages.push_back({{"role", "user"}, {"content", parts}});
      }
    }
  }
  Json body{{"model", c.model}, {"messages", std::move(messages)}, {"stream", o.stream}};
  // Without this option a streamed answer in this form carries no token counts. With it they
  // arrive in a chunk that StreamReader::openai picks up.
  if (o.stream) body["stream_options"] = {{"include_usage", true}};
  if (!tools.empty()) {
    Json list = Json::array();
    for (const auto& t : tools)
      list.push_back({{"type", "function"}, {"function", {{"name", t.name}, {"description", t.description}, {"parameters", t.schema}}}});
    body["tools"] = std::move(list);
  }
  if (o.temperature) body["temperature"] = *o.temperature;
  if (o.max_tokens) body["max_tokens"] = *o.max_tokens;
  // The wire form knows three levels; "max" asks for the highest it has.
  if (o.thinking && o.effort)
    body["reasoning_effort"] = *o.effort == ReasoningEffort::kMax ? "high" : std::string(reasoning_effort_name(*o.effort));
  // DeepSeek gets an explicit on or off in both cases, so a call with thinking off says so instead
  // of leaving it to the provider's default.
  if (c.info->id == "deepseek") body["thinking"] = {{"type", o.thinking ? "enabled" : "disabled"}};
  return body;
}

Json anthropic_image(const ImageAttachment& img) {
  return {{"type", "image"}, {"source", {{"type", "base64"}, {"media_type", img.mime_type}, {"data", img.data}}}};
}

// Builds the Messages body. The system prompt sits beside the messages instead of among them, and
// tool calls and their results become content blocks inside assistant and user messages.
Json anthropic_body(const Client& c, const std::string& system, const std::vector<ChatMessage>& history,
                    const std::vector<ToolDefinition>& tools, const Options& o) {
  Json messages = Json::array();
  // Tool results travel as blocks of one user message, which must follow the assistant's
  // tool uses directly; consecutive results share it.
  const auto push_user_blocks = [&](Json blocks) {
    // Merging depends on the last block already held being a tool_result. A message typed by the
    // user ends in a text or image block, so a result is not appended to it.
    if (!messages.empty() && messages.back()["role"] == "user" && messages.back()["content"].is_array() &&
        !messages.back()["content"].empty() && messages.back()["content"].back().value("type", "") == "tool_result") {
      for (auto& b : blocks) messages.back()["content"].push_back(std::move(b));
      return;
    }
    messages.push_back({{"role", "user"}, {"content", std::move(blocks)}});
  };
  for (const ChatMessage& m : history) {
    if (m.role == ChatMessage::Role::kUser) {
      Json blocks = Json::array();
      // An empty text is left out when images can stand alone, but kept when there are none, so
      // the block list always has at least one entry.
      if (!m.text.empty() || m.images.empty()) blocks.push_back({{"type", "text"}, {"text", m.text}});
      for (const auto& img : m.images) blocks.push_back(anthropic_image(img));
      messages.push_back({{"role", "user"}, {"content", blocks}});
    } else if (m.role == ChatMessage::Role::kAssistant) {
      Json blocks = Json::array();
      // The same rule for the assistant: empty text is dropped only if tool uses fill the list.
      if (!m.text.empty() || m.tool_calls.empty()) blocks.push_back({{"type", "text"}, {"text", m.text}});
      // The input field has to be an object. Stored arguments can be another JSON type, since
      // normalize_arguments returns whatever a JSON text parsed to, so those are replaced by {}.
      for (const auto& call : m.tool_calls)
        blocks.push_back({{"type", "tool_use"}, {"id", call.call_id}, {"name", call.fn_name},
                          {"input", call.arguments.is_object() ? call.arguments : Json::object()}});
      messages.push_back({{"role", "assistant"}, {"content", blocks}});
    } else {
      Json blocks = Json::array({{{"type", "tool_result"}, {"tool_use_id", m.call_id}, {"content", m.text}}});
      for (const auto& img : m.images) blocks.push_back(anthropic_image(img));
      push_user_blocks(std::move(blocks));
    }
  }
  // The wire form requires an output limit.
  Json body{{"model", c.model}, {"max_tokens", o.max_tokens.value_or(8192)}, {"messages", std::move(messages)}, {"stream", o.stream}};
  if (!system.empty()) body["system"] = system;
  if (!tools.empty()) {
    Json list = Json::array();
    for (const auto& t : tools)
      list.push_back({{"name", t.name}, {"description", t.description},
                      {"input_schema", t.schema.is_object() ? t.schema : Json{{"type", "object"}}}});
    body["tools"] = std::move(list);
  }
  if (o.temperature) body["temperature"] = *o.temperature;
  // Callers set either a temperature or thinking with an effort, not both:
  // stream_assistant_completion picks one of the two.
  if (o.thinking && o.effort) {
    // Indexed by the numeric value of ReasoningEffort, so the entries must follow the order of
    // that enum, and a fifth level would need a fifth entry here.
    static constexpr int kBudget[] = {1024, 4096, 8192, 16000};
    const int budget = kBudget[static_cast<int>(*o.effort)];
    body["thinking"] = {{"type", "enabled"}, {"budget_tokens", budget}};
    // The output limit counts thinking tokens as well and must exceed the budget. Adding 8192
    // leaves that much for the answer: a budget of 4096 gives 12288. This replaces the limit set
    // above.
    body["max_tokens"] = budget + 8192;
  }
  return body;
}

// Takes no Client because the model name goes into the URL, not the body. Roles here are "user"
// and "model", and tool results are sent under "user".
Json gemini_body(const std::string& system, const std::vector<ChatMessage>& history, const std::vector<ToolDefinition>& tools,
                 const Options& o) {
  // Function responses name their function, not the call: remember which call asked for what.
  std::map<std::string, std::string> names;
  Json contents = Json::array();
  const auto image_part = [](const ImageAttachment& img) { return Json{{"inlineData", {{"mimeType", img.mime_type}, {"data", img.data}}}}; };
  for (const ChatMessage& m : history) {
    Json parts = Json::array();
    if (m.role == ChatMessage::Role::kUser) {
      if (!m.text.empty() || m.images.empty()) parts.push_back({{"text", m.text}});
      for (const auto& img : m.images) parts.push_back(image_part(img));
      contents.push_back({{"role", "user"}, {"parts", parts}});
    } else if (m.role == ChatMessage::Role::kAssistant) {
      if (!m.text.empty() || m.tool_calls.empty()) parts.push_back({{"text", m.text}});
      for (const auto& call : m.tool_calls) {
        // Filled while walking the history forward, so a call has to come before its result for
        // the lookup below to find the name.
        names[call.call_id] = call.fn_name;
        parts.push_back({{"functionCall", {{"name", call.fn_name}, {"args", call.arguments.is_object() ? call.arguments : Json::object()}}}});
      }
      contents.push_back({{"role", "model"}, {"parts", parts}});
    } else {
      // If call "c1" ran "search", its result is sent under the name "search". A result whose call
      // is not in the history falls back to its call id, so the name is still filled.
      parts.push_back({{"functionResponse", {{"name", names.contains(m.call_id) ? names[m.call_id] : m.call_id},
                                             {"response", {{"content", m.text}}}}}});
      for (const auto& img : m.images) parts.push_back(image_part(img));
      contents.push_back({{"role", "user"}, {"parts", parts}});
    }
  }
  Json body{{"contents", std::move(contents)}};
  if (!system.empty()) body["systemInstruction"] = {{"parts", Json::array({{{"text", system}}})}};
  if (!tools.empty()) {
    Json decls = Json::array();
    for (const auto& t : tools) decls.push_back({{"name", t.name}, {"description", t.description}, {"parameters", t.schema}});
    body["tools"] = Json::array({{{"functionDeclarations", decls}}});
  }
  Json config = Json::object();
  if (o.temperature) config["temperature"] = *o.temperature;
  if (o.max_tokens) config["maxOutputTokens"] = *o.max_tokens;
  // Written for each request: thinking on asks for thought parts, which StreamReader::gemini tells
  // apart by their flag, and thinking off sets a budget of 0. The effort level has no influence
  // here.
  config["thinkingConfig"] = o.thinking ? Json{{"includeThoughts", true}} : Json{{"thinkingBudget", 0}};
  body["generationConfig"] = std::move(config);
  return body;
}

// Close to the OpenAI form, with three differences: images are bare base64 strings beside the
// content, call arguments are objects instead of text, and sampling settings sit in a nested
// "options" object.
Json ollama_body(const Client& c, const std::string& system, const std::vector<ChatMessage>& history,
                 const std::vector<ToolDefinition>& tools, const Options& o) {
  Json messages = Json::array();
  if (!system.empty()) messages.push_back({{"role", "system"}, {"content", system}});
  for (const ChatMessage& m : history) {
    Json images = Json::array();
    for (const auto& img : m.images) images.push_back(img.data);
    if (m.role == ChatMessage::Role::kUser) {
      Json msg{{"role", "user"}, {"content", m.text}};
      if (!images.empty()) msg["images"] = images;
      messages.push_back(std::move(msg));
    } else if (m.role == ChatMessage::Role::kAssistant) {
      Json msg{{"role", "assistant"}, {"content", m.text}};
      if (m.reasoning) msg["thinking"] = *m.reasoning;
      if (!m.tool_calls.empty()) {
        Json calls = Json::array();
        for (const auto& call : m.tool_calls)
          calls.push_back({{"function", {{"name", call.fn_name}, {"arguments", call.arguments.is_object() ? call.arguments : Json::object()}}}});
        msg["tool_calls"] = calls;
      }
      messages.push_back(std::move(msg));
    } else {
      // The result is sent without its call id, so its place in the message order is all that
      // links it to the call.
      Json msg{{"role", "tool"}, {"content", m.text}};
      if (!images.empty()) msg["images"] = images;
      messages.push_back(std::move(msg));
    }
  }
  Json body{{"model", c.model}, {"messages", std::move(messages)}, {"stream", o.stream}, {"think", o.thinking}};
  if (!tools.empty()) {
    Json list = Json::array();
    for (const auto& t : tools)
      list.push_back({{"type", "function"}, {"function", {{"name", t.name}, {"description", t.description}, {"parameters", t.schema}}}});
    body["tools"] = std::move(list);
  }
  Json options = Json::object();
  if (o.temperature) options["temperature"] = *o.temperature;
  if (o.max_tokens) options["num_predict"] = *o.max_tokens;
  // Left out when neither setting was given, so no empty object is sent.
  if (!options.empty()) body["options"] = options;
  return body;
}

// Keeps the two halves of a request together: headers live in the extras, while the URL, method
// and body live in the HTTP request. Both go to the HTTP client in the same call.
struct Request {
  net::HttpRequest http;
  net::HttpRequestExtras extras;
};

// Joins the address, credentials and body for the client's wire form. The streaming flag must
// agree between URL and body, so both are derived from the same Options.
Request build_request(const Client& c, const std::string& system, const std::vector<ChatMessage>& history,
                      const std::vector<ToolDefinition>& tools, const Options& o) {
  Request req;
  net::HttpRequest& r = req.http;
  std::vector<std::string>& headers = req.extras.headers;
  r.method = net::HttpMethod::kPost;
  Json body;
  switch (c.info->wire) {
    case WireForm::kOpenAi:
      r.url = c.base + "chat/completions";
      body = openai_body(c, system, history, tools, o);
      headers.push_back("Authorization: Bearer " + c.key);
      break;
    case WireForm::kAnthropic:
      r.url = c.base + "messages";
      body = anthropic_body(c, system, history, tools, o);
      headers.push_back("x-api-key: " + c.key);
      // The Messages API requires a version header. It fixes the shape of the events that
      // StreamReader::anthropic expects.
      headers.push_back("anthropic-version: 2023-06-01");
      break;
    case WireForm::kGemini:
      // Here the method name, not a body field, decides whether the answer is streamed. "alt=sse"
      // asks for "data:" lines, the framing StreamReader::line reads; without it the stream would
      // be one JSON array.
      r.url = c.base + "models/" + c.model + (o.stream ? ":streamGenerateContent?alt=sse" : ":generateContent");
      body = gemini_body(system, history, tools, o);
      headers.push_back("x-goog-api-key: " + c.key);
      break;
    case WireForm::kOllama:
      r.url = c.base + "api/chat";
      body = ollama_body(c, system, history, tools, o);
      if (!c.key.empty()) headers.push_back("Authorization: Bearer " + c.key);
      break;
  }
  if (o.stream) headers.push_back("Accept: text/event-stream");
  r.json_body = json_compact(body);
  return req;
}

// ---- streamed answers ----

// Arguments as the model gave them: an object stays, a JSON text is read, anything else is {}.
Json normalize_arguments(const Json& value) {
  if (value.is_object()) return value;
  if (value.is_string()) {
    // The parsed value is returned whatever its type, so "[1]" gives an array. Text that does not
    // parse falls through to the empty object.
    if (auto parsed = json_parse(value.get_ref<const std::string&>())) return *parsed;
  }
  return Json::object();
}

// One tool call while its stream is still running. The caller takes either the arguments or the
// fragments, as the flag says, and doesn't combine them.
struct PendingCall {
  std::string id, name;
  Json arguments;        // when the provider sends them whole
  std::string fragments; // when it sends them in pieces
  bool whole = false;
};

// Collects one stream, whatever its wire form.
class StreamReader {
 public:
  // The sink is held by reference, so it must outlive the reader.
  StreamReader(WireForm wire, const DeltaSink& sink) : wire_(wire), sink_(sink) {}

  // A line of the body; false with `error_` set when it cannot be read.
  bool line(std::string_view text) {
    // The caller splits at '\n' only, so a line that ended in CRLF still has its '\r'.
    if (!text.empty() && text.back() == '\r') text.remove_suffix(1);
    // Ollama streams one JSON object per line without a "data:" prefix, so each line that isn't
    // blank is an event.
    if (wire_ == WireForm::kOllama) {
      if (trim_ascii_whitespace(text).empty()) return true;
      return event(text);
    }
    if (!text.starts_with("data:")) return true;  // event names, comments, keep-alives
    std::string_view data = text.substr(5);
    // Server-sent events allow one optional space after the colon, and only that one is removed.
    if (data.starts_with(' ')) data.remove_prefix(1);
    // The end marker is not JSON, so it must be caught before parsing. Reading goes on until the
    // body itself ends.
    if (data == "[DONE]") return true;
    return event(data);
  }

  // The results, read by the caller once the last line is in. The error text has a meaning only
  // after line() returned false.
  std::string text, reasoning, error;
  bool reasoning_seen = false;
  // Keyed by the provider's index where it gives one, otherwise by arrival. The ordered map hands
  // the calls out in index order even if their pieces arrive interleaved.
  std::map<int, PendingCall> calls;
  // The latest raw report. A later one replaces it whole; the figures are not added up.
  std::optional<Json> usage;

 private:
  // The one way text reaches the result: a piece is added to the running total and then passed on,
  // so the joined pieces equal the stored text. Empty pieces are dropped, so the parsers can call
  // this without checking.
  void emit(std::string_view kind, const std::string& piece) {
    if (piece.empty()) return;
    if (kind == "reasoning") {
      reasoning_seen = true;
      reasoning += piece;
    } else {
      text += piece;
    }
    sink_(kind, piece);
  }

  bool event(std::string_view data) {
    auto v = json_parse(data);
    if (!v || !v->is_object()) {
      error = "error decoding response body: malformed stream chunk";
      return false;
    }
    // A provider can report a failure inside a stream that began with a success status, so each
    // event is checked. A null "error" field counts as no error.
    if (v->contains("error") && !(*v)["error"].is_null()) {
      const Json& e = (*v)["error"];
      error = e.is_string() ? e.get<std::string>() : e.is_object() && e.contains("message") ? e["message"].dump() : e.dump();
      return false;
    }
    switch (wire_) {
      case WireForm::kOpenAi: return openai(*v);
      case WireForm::kAnthropic: return anthropic(*v);
      case WireForm::kGemini: return gemini(*v);
      case WireForm::kOllama: return ollama(*v);
    }
    return true;
  }

  // Gives an empty string for a missing key or a value that isn't a string. The contains test must
  // come first, because reading an absent key from a const object is not allowed.
  static std::string str(const Json& o, const char* key) {
    return o.contains(key) && o[key].is_string() ? o[key].get<std::string>() : std::string();
  }

  bool openai(const Json& v) {
    // Read before the choices are checked, because the chunk with the usage figures may have none.
    if (v.contains("usage") && v["usage"].is_object()) usage = v["usage"];
    if (!v.contains("choices") || !v["choices"].is_array()) return true;
    for (const Json& choice : v["choices"]) {
      // Streamed chunks use "delta"; a choice that has a complete "message" instead is read the
      // same way.
      const Json delta = choice.contains("delta") ? choice["delta"] : choice.value("message", Json::object());
      if (!delta.is_object()) continue;
      // Servers of this form use one of two names for reasoning. The first is preferred and the
      // second is used only when it is empty, so a chunk with both isn't counted twice.
      emit("reasoning", str(delta, "reasoning_content").empty() ? str(delta, "reasoning") : str(delta, "reasoning_content"));
      emit("text", str(delta, "content"));
      if (!delta.contains("tool_calls") || !delta["tool_calls"].is_array()) continue;
      for (const Json& tc : delta["tool_calls"]) {
        // The index joins the pieces of one call. Without it the next free number is used: with
        // calls 0 and 1 held, the piece opens call 2.
        const int index = tc.contains("index") && tc["index"].is_number_integer() ? tc["index"].get<int>() : static_cast<int>(calls.size());
        PendingCall& call = calls[index];
        // Later pieces usually bring only an index and more arguments, so an empty id must not
        // overwrite the one already stored.
        if (!str(tc, "id").empty()) call.id = str(tc, "id");
        const Json fn = tc.value("function", Json::object());
        if (!str(fn, "name").empty()) call.name += str(fn, "name");
        if (fn.contains("arguments")) {
          // Pieces are joined as raw text, since one alone need not be valid JSON: {"a": followed
          // by 1} only parses once the stream is over.
          if (fn["arguments"].is_string()) call.fragments += fn["arguments"].get<std::string>();
          else {
            call.arguments = fn["arguments"];
            call.whole = true;
          }
        }
      }
    }
    return true;
  }

  // The counts are split over two events: message_start has the input tokens and message_delta the
  // output tokens. A tool call is opened by content_block_start and then filled by deltas with the
  // same block index.
  bool anthropic(const Json& v) {
    const std::string type = str(v, "type");
    if (type == "message_start") {
      const Json u = v.value("message", Json::object()).value("usage", Json::object());
      if (u.contains("input_tokens")) input_tokens_ = u["input_tokens"].get<std::int64_t>();
    } else if (type == "content_block_start") {
      const Json block = v.value("content_block", Json::object());
      if (str(block, "type") == "tool_use") {
        // The index counts all content blocks, so after a text block at 0 the first tool call is
        // stored under 1. Keys in the map may therefore start above 0 or have gaps.
        PendingCall& call = calls[v.value("index", 0)];
        call.id = str(block, "id");
        call.name = str(block, "name");
      }
    } else if (type == "content_block_delta") {
      const Json d = v.value("delta", Json::object());
      const std::string kind = str(d, "type");
      if (kind == "text_delta") emit("text", str(d, "text"));
      else if (kind == "thinking_delta") emit("reasoning", str(d, "thinking"));
      else if (kind == "input_json_delta") calls[v.value("index", 0)].fragments += str(d, "partial_json");
    } else if (type == "message_delta") {
      const Json u = v.value("usage", Json::object());
      if (u.contains("output_tokens")) {
        const std::int64_t out = u["output_tokens"].get<std::int64_t>();
        // Uses the OpenAI key names so that usage_object can read any provider. With 100 input and
        // 20 output tokens the total is 120. The output count is cumulative, so replacing the
        // earlier report is right.
        Json usage_now{{"prompt_tokens", input_tokens_}, {"completion_tokens", out}, {"total_tokens", input_tokens_ + out}};
        usage = usage_now;
      }
    }
    return true;
  }

  bool gemini(const Json& v) {
    if (v.contains("usageMetadata") && v["usageMetadata"].is_object()) {
      const Json& u = v["usageMetadata"];
      // Renames the figures to the OpenAI keys that usage_object looks for, and skips those the
      // chunk doesn't report.
      Json out = Json::object();
      if (u.contains("promptTokenCount")) out["prompt_tokens"] = u["promptTokenCount"];
      if (u.contains("candidatesTokenCount")) out["completion_tokens"] = u["candidatesTokenCount"];
      if (u.contains("thoughtsTokenCount")) out["completion_tokens_details"] = {{"reasoning_tokens", u["thoughtsTokenCount"]}};
      if (u.contains("totalTokenCount")) out["total_tokens"] = u["totalTokenCount"];
      usage = out;
    }
    if (!v.contains("candidates") || !v["candidates"].is_array()) return true;
    for (const Json& cand : v["candidates"]) {
      const Json parts = cand.value("content", Json::object()).value("parts", Json::array());
      for (const Json& part : parts) {
        if (part.contains("functionCall")) {
          const Json& fc = part["functionCall"];
          // The size is taken before the new entry is inserted, so the first call gets key 0. By
          // the next line the entry exists, so its generated id is "call_1".
          PendingCall& call = calls[static_cast<int>(calls.size())];
          call.id = str(fc, "id").empty() ? "call_" + std::to_string(calls.size()) : str(fc, "id");
          call.name = str(fc, "name");
          call.arguments = fc.value("args", Json::object());
          call.whole = true;
        } else if (part.value("thought", false)) {
          emit("reasoning", str(part, "text"));
        } else {
          emit("text", str(part, "text"));
        }
      }
    }
    return true;
  }

  bool ollama(const Json& v) {
    const Json msg = v.value("message", Json::object());
    emit("reasoning", str(msg, "thinking"));
    emit("text", str(msg, "content"));
    if (msg.contains("tool_calls") && msg["tool_calls"].is_array()) {
      for (const Json& tc : msg["tool_calls"]) {
        const Json fn = tc.value("function", Json::object());
        // Same numbering as in the Gemini parser: key 0 goes with the generated id "call_1". Calls
        // arrive complete here, so each one opens a new entry.
        PendingCall& call = calls[static_cast<int>(calls.size())];
        call.id = str(tc, "id").empty() ? "call_" + std::to_string(calls.size()) : str(tc, "id");
        call.name = str(fn, "name");
        call.arguments = fn.value("arguments", Json::object());
        call.whole = true;
      }
    }
    // Only the final object has the counts. If one of them is missing it counts as 0 in the total
    // but isn't reported itself; with neither, usage stays unset.
    if (v.value("done", false)) {
      Json out = Json::object();
      const std::int64_t in = v.value("prompt_eval_count", std::int64_t{0}), gen = v.value("eval_count", std::int64_t{0});
      if (v.contains("prompt_eval_count")) out["prompt_tokens"] = in;
      if (v.contains("eval_count")) out["completion_tokens"] = gen;
      if (v.contains("prompt_eval_count") || v.contains("eval_count")) out["total_tokens"] = in + gen;
      if (!out.empty()) usage = out;
    }
    return true;
  }

  WireForm wire_;
  const DeltaSink& sink_;
  std::int64_t input_tokens_ = 0;
};

// The usage object in its fixed key order, from whatever figures the provider reported.
std::optional<Json> usage_object(const std::optional<Json>& raw) {
  // No report gives no usage at all, which differs from a report without usable figures, which
  // gives an empty object.
  if (!raw || !raw->is_object()) return std::nullopt;
  const Json& u = *raw;
  // Copies a figure only if it is an integer, under the same key. Anything else a provider adds is
  // left out of the stored usage.
  const auto integer = [](const Json& o, const char* key, Json& out) {
    if (o.contains(key) && o[key].is_number_integer()) out[key] = o[key];
  };
  Json out = Json::object();
  integer(u, "prompt_tokens", out);
  if (u.contains("prompt_tokens_details") && u["prompt_tokens_details"].is_object()) {
    Json d = Json::object();
    const Json& in = u["prompt_tokens_details"];
    integer(in, "cache_creation_tokens", d);
    if (in.contains("cache_creation_details") && in["cache_creation_details"].is_object()) {
      Json cd = Json::object();
      integer(in["cache_creation_details"], "ephemeral_5m_tokens", cd);
      integer(in["cache_creation_details"], "ephemeral_1h_tokens", cd);
      d["cache_creation_details"] = cd;
    }
    integer(in, "cached_tokens", d);
    integer(in, "audio_tokens", d);
    out["prompt_tokens_details"] = d;
  }
  integer(u, "completion_tokens", out);
  if (u.contains("completion_tokens_details") && u["completion_tokens_details"].is_object()) {
    Json d = Json::object();
    const Json& in = u["completion_tokens_details"];
    for (const char* key : {"accepted_prediction_tokens", "rejected_prediction_tokens", "reasoning_tokens", "audio_tokens"})
      integer(in, key, d);
    // Written whenever the provider sent the object, even if none of its figures were usable and
    // it ends up as {}.
    out["completion_tokens_details"] = d;
  }
  integer(u, "total_tokens", out);
  return out;
}

// Appends at most 600 bytes of the trimmed body to the status text. describe_ai_provider_error may
// shorten the whole further before it is shown.
std::string failed_status_text(long status, const std::string& url, const std::string& body) {
  std::string text = net::http_status_error_text(status, url);
  const std::string detail = trim_ascii_whitespace(body);
  if (!detail.empty()) text += ": " + detail.substr(0, 600);
  return text;
}

// Drains a failed answer's body for its message, without waiting past the read limit.
std::string read_error_body(net::HttpStream& stream, const std::shared_ptr<StopChannel>& stop) {
  std::string body;
  // The size is checked before each read, so the last chunk can carry the text past 4096 bytes. An
  // error, a stop or the end of the body also ends the loop, and what was read so far is returned.
  while (body.size() < 4096) {
    auto chunk = stream.next_chunk(stop);
    if (!chunk || !*chunk) break;
    body += **chunk;
  }
  return body;
}

}  // namespace

// Falls back to the given name for an unknown id, so messages always have something to show.
std::string provider_display_name(std::string_view provider) {
  const ProviderInfo* info = find_provider(provider);
  return info ? std::string(info->display) : std::string(provider);
}

// Masks the key first, so each later return works on the masked text. Known account problems then
// become fixed messages, and any other text is returned cut to 360 characters.
std::string describe_ai_provider_error(std::string_view provider, std::optional<long> http_status, std::string_view text,
                                       std::string_view api_key) {
  std::string out(text);
  const std::string key = trim_unicode_white_space(api_key);
  // The length test also keeps an empty key out of the loop: an empty string is found at every
  // position, so the replacing would not end.
  if (key.size() > 3) {
    // 14 is the length of "[REDACTED_KEY]". The search resumes after the marker, so inserted text
    // isn't scanned again; the number must change along with the marker.
    for (std::size_t at = out.find(key); at != std::string::npos; at = out.find(key, at + 14))
      out.replace(at, key.size(), "[REDACTED_KEY]");
  }
  const std::string name = provider_display_name(provider);
  const std::string lower = ascii_lower(out);
  // The text is searched too because an error inside a stream comes without a status. An absent
  // status compares unequal to each number here.
  if (http_status == 401 || lower.find("authentication fails") != std::string::npos)
    return "API Key 无效或已过期（HTTP 401），请核对 " + name + " 密钥后重试。";
  if (http_status == 402 || lower.find("insufficient balance") != std::string::npos)
    return name + " 账户余额不足（HTTP 402），请前往官方控制台充值后重试。";
  if (http_status == 429) return name + " 请求过于频繁或达到并发上限（HTTP 429），请稍后再试。";
  std::size_t chars = 0, cut = out.size();
  for (std::size_t i = 0; i < out.size(); ++i) {
    // Bytes of the form 10xxxxxx continue a UTF-8 character and aren't counted, so the limit is in
    // characters and the cut falls on a character's first byte.
    if ((static_cast<unsigned char>(out[i]) & 0xC0) == 0x80) continue;
    // Reached only at the 361st character, so a text of exactly 360 stays whole. For 400
    // characters of three bytes each, the cut is at byte 1080.
    if (chars == 360) {
      cut = i;
      break;
    }
    ++chars;
  }
  return cut < out.size() ? out.substr(0, cut) + "\u2026" : out;
}

// Runs one step: build the request, wait for the status, feed the body line by line to a
// StreamReader, then convert what it collected. A stop is a normal result with the stopped flag
// set, not an error; failures are returned as text from describe_ai_provider_error.
std::expected<StreamedCompletion, std::string> stream_assistant_completion(
    const AiAssistantState& state, const ProviderTarget& target, const std::string& system_prompt,
    const std::vector<ChatMessage>& history, const std::vector<ToolDefinition>& tools,
    const std::shared_ptr<StopChannel>& stop, const DeltaSink& on_delta) {
  StreamedCompletion stopped;
  stopped.stopped = true;
  // Checked before anything is built, so a stop that came early sends no request and reports no
  // configuration error.
  if (stop->reason() || stop->closed()) return stopped;
  auto client = build_ai_provider_client(target);
  if (!client) return std::unexpected(client.error());
  const std::string& key = target.config.api_key;
  const auto describe = [&](std::optional<long> status, const std::string& text) {
    return describe_ai_provider_error(client->info->id, status, text, key);
  };
  Options options;
  options.thinking = target.config.thinking_enabled;
  // Thinking and a fixed temperature exclude each other: with thinking on, the effort is set and
  // the temperature stays out of the body.
  if (options.thinking) options.effort = target.config.reasoning_effort;
  else options.temperature = 0.3;
  Request built = build_request(*client, system_prompt, history, tools, options);
  // A reference into the built request, which must stay alive as long as this is used, down to the
  // error text below.
  const net::HttpRequest& request = built.http;
  built.extras.head_timeout = state.limits.head_timeout;
  built.extras.read_timeout = state.limits.read_timeout;
  auto stream = state.http->open_stream(request, built.extras);
  auto status = stream->wait_head(stop);
  if (!status) {
    if (status.error().kind == net::HttpError::Kind::kCancelled) return stopped;
    return std::unexpected(describe(std::nullopt, status.error().text));
  }
  if (*status >= 400) {
    const std::string body = read_error_body(*stream, stop);
    // A stop can also cut the reading of the error body short, so it is checked again before the
    // failure is reported.
    if (stop->reason() || stop->closed()) return stopped;
    return std::unexpected(describe(*status, failed_status_text(*status, request.url, body)));
  }

  StreamReader reader(client->info->wire, on_delta);
  // Holds the unfinished line between chunks, as a chunk can end anywhere, even inside a character
  // or a JSON value.
  std::string pending;
  bool was_stopped = false;
  for (;;) {
    auto chunk = stream->next_chunk(stop);
    if (!chunk) {
      if (chunk.error().kind == net::HttpError::Kind::kCancelled) {
        was_stopped = true;
        break;
      }
      return std::unexpected(describe(std::nullopt, chunk.error().text));
    }
    // A chunk without a value marks the regular end of the body.
    if (!*chunk) break;
    pending += **chunk;
    std::size_t start = 0;
    for (std::size_t nl = pending.find('\n'); nl != std::string::npos; nl = pending.find('\n', start)) {
      // A stop wins over a piece that is already here.
      if (stop->reason() || stop->closed()) {
        was_stopped = true;
        break;
      }
      // An error ends the step without a result, though the sink has already received the pieces
      // before it.
      if (!reader.line(std::string_view(pending).substr(start, nl - start))) return std::unexpected(describe(std::nullopt, reader.error));
      start = nl + 1;
    }
    // Finished lines are removed together after the loop, because the views given to the reader
    // point into this buffer. From "A\nB\nC" both A and B are read and "C" waits for the next
    // chunk.
    pending.erase(0, start);
    if (was_stopped) break;
  }
  // The last line may come without a newline and would otherwise be lost. After a stop it is left
  // unread.
  if (!was_stopped && !trim_ascii_whitespace(pending).empty() && !reader.line(pending))
    return std::unexpected(describe(std::nullopt, reader.error));

  StreamedCompletion out;
  out.text = std::move(reader.text);
  out.usage = usage_object(reader.usage);
  // A stopped step keeps its text, usage and reasoning but returns no tool calls, since their
  // arguments may still lack pieces.
  if (was_stopped) {
    out.stopped = true;
    if (reader.reasoning_seen) out.reasoning = std::move(reader.reasoning);
    return out;
  }
  for (auto& [index, call] : reader.calls) {
    StoredToolCall stored;
    // A call that came without an id gets one from its index, because its result must refer to it
    // by id in the next request.
    stored.call_id = call.id.empty() ? "call_" + std::to_string(index) : call.id;
    stored.fn_name = call.name;
    // Wrapping the joined fragments in Json makes them a string value, which normalize_arguments
    // then parses. Arguments that came whole pass through the same function.
    stored.arguments = call.whole ? normalize_arguments(call.arguments) : normalize_arguments(Json(call.fragments));
    out.tool_calls.push_back(std::move(stored));
  }
  // With thinking on and tool calls but no reasoning received, an empty string is stored, not
  // nothing. The OpenAI and Ollama bodies then still write the reasoning field when this turn is
  // sent back.
  if (reader.reasoning_seen) out.reasoning = std::move(reader.reasoning);
  else if (options.thinking && !out.tool_calls.empty()) out.reasoning = "";
  return out;
}

// Sends a one-token request through the same client and body builders as a real step, so the
// provider, key, address and model are tried together. Only the status is judged; the answer's
// content isn't read.
std::expected<Json, std::string> test_provider_connection(const AiAssistantState& state, const ProviderTarget& target) {
  const auto start = std::chrono::steady_clock::now();
  auto client = build_ai_provider_client(target);
  if (!client) return std::unexpected(client.error());
  Options options;
  // Turning streaming off also drops the Accept header and selects Gemini's non-streaming method
  // in build_request.
  options.stream = false;
  options.max_tokens = 1;
  ChatMessage ping;
  ping.text = "ping";
  Request built = build_request(*client, "", {ping}, {}, options);
  net::HttpRequest& request = built.http;
  request.timeout = state.limits.test_timeout;
  auto response = state.http->send(request, built.extras);
  const auto elapsed = std::chrono::steady_clock::now() - start;
  if (!response) {
    // A timeout is recognised by the time that has passed, not by the kind of error, so any
    // failure at or after the limit gets this message.
    if (elapsed >= state.limits.test_timeout) return std::unexpected("连接超时（20 秒），请检查网络或系统代理设置。");
    return std::unexpected(describe_ai_provider_error(client->info->id, std::nullopt, response.error().text, target.config.api_key));
  }
  if (response->status >= 400)
    return std::unexpected(describe_ai_provider_error(client->info->id, response->status,
                                                      failed_status_text(response->status, request.url, response->body),
                                                      target.config.api_key));
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count();
  // The provider is returned as the caller wrote it and the model in its trimmed form. The latency
  // includes building the request and receiving the whole answer.
  return Json{{"ok", true}, {"provider", target.provider}, {"model", client->model}, {"latencyMs", ms < 0 ? 0 : ms}};
}

}  // namespace tessmark::ai_assistant
