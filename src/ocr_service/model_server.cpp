// Host checks, generation bodies, model-state queries and the generation
// exchange with Ollama and llama.cpp servers.
#include "ocr_service/model_server.h"

#include "ocr_service/cancellation.h"
#include "support/text.h"

namespace tessmark::ocr_service {

// Turns a user's engine name and host text into checked requests to an Ollama or llama.cpp server.
// A host is first reduced to scheme, host and port, and routes are then appended to that origin.
// The listing route supplies the JSON from which both model-state readers work: one gives a finer
// state and whether it can be managed, the other a plain loaded or not. Starting a generation
// joins these pieces: host check, body, state query, then the streamed POST. Engine names match
// exactly, so "Ollama" or an empty text gives no kind.
std::optional<ServerKind> server_kind_from(const std::string& engine) {
  if (engine == "ollama") return ServerKind::kOllama;
  if (engine == "llama_cpp") return ServerKind::kLlamaCpp;
  return std::nullopt;
}

const char* server_label(ServerKind kind) { return kind == ServerKind::kOllama ? "Ollama" : "llama.cpp"; }

std::uint16_t default_local_port(ServerKind kind) { return kind == ServerKind::kOllama ? 11434 : 8080; }

std::string ModelHostUrl::origin() const {
  std::string out = scheme + "://" + host;
  if (port) out += ":" + std::to_string(*port);
  return out;
}

// Brackets are removed only as a pair, so "[::1]" gives "::1" while "localhost" comes back
// unchanged. The size test comes first because front() and back() need a non-empty text.
std::string ModelHostUrl::bare_host() const {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') return host.substr(1, host.size() - 2);
  return host;
}

// Checks run from the general to the specific and the first failure decides the message.
// Surrounding white space is dropped before parsing, so a pasted host with a trailing blank is
// judged without it.
std::expected<ModelHostUrl, std::string> validate_model_host(const std::string& host, ServerKind kind) {
  const std::string label = server_label(kind);
  const std::string text = trim_unicode_white_space(host);
  auto parsed = net::parse_url(text);
  if (!parsed) return std::unexpected("Invalid " + label + " host: " + parsed.error());
  if (parsed->scheme != "http" && parsed->scheme != "https") {
    return std::unexpected("The " + label + " host must use HTTP or HTTPS");
  }
  // ModelHostUrl holds only scheme, host and port, so these parts would vanish silently if they
  // were accepted; the caller gets an error instead.
  if (parsed->has_credentials || parsed->has_query || parsed->has_fragment || !parsed->root_path) {
    return std::unexpected("The " + label + " host must be an origin without credentials or a path");
  }
  if (parsed->port && *parsed->port == 0) return std::unexpected("The " + label + " port must be between 1 and 65535");
  if (!parsed->host || parsed->host->empty()) return std::unexpected("The " + label + " host has no hostname");
  ModelHostUrl url{parsed->scheme, *parsed->host, parsed->port};
  if (url.scheme == "http" && net::is_loopback_host(url.bare_host()) && !net::host_has_explicit_port(text)) {
    url.port = default_local_port(kind);
  }
  return url;
}

std::expected<std::string, std::string> model_server_base_url(const std::string& host, ServerKind kind) {
  auto url = validate_model_host(host, kind);
  if (!url) return std::unexpected(url.error());
  return url->origin();
}

// Builds one of two body shapes: Ollama's flat prompt with an image list, or a chat message made
// of content parts for llama.cpp. Both ask for a stream, which start_generation relies on when it
// hands the open body to its caller.
Json ocr_request_options(const GenerationInput& input) {
  // An absent profile equals neither name, so it leaves the temperature out of the body and puts
  // the prompt before the images.
  const bool zero_temperature = input.ocr_profile == "hunyuan_ocr" || input.ocr_profile == "glm_ocr";
  const bool images_first = input.ocr_profile == "hunyuan_ocr";
  Json body = Json::object();
  body["model"] = input.model;
  if (input.kind == ServerKind::kOllama) {
    body["prompt"] = input.prompt;
    body["images"] = Json::array();
    for (const auto& image : input.images) body["images"].push_back(image);
    body["stream"] = true;
    // A negative keep_alive tells Ollama to keep the model in memory with no idle limit.
    body["keep_alive"] = -1;
    // The options object is sent only when it has something to say; a num_ctx of 0 means not given
    // and must not reach the server as a size.
    if (input.num_ctx != 0 || zero_temperature) {
      Json options = Json::object();
      if (input.num_ctx != 0) options["num_ctx"] = input.num_ctx;
      if (zero_temperature) options["temperature"] = 0;
      body["options"] = std::move(options);
    }
    return body;
  }
  Json text_part = Json::object();
  text_part["type"] = "text";
  text_part["text"] = input.prompt;
  Json content = Json::array();
  // Part order matters to the model: the prompt goes in here or after the images, never in both
  // places. An empty prompt adds no text part at all.
  if (!input.prompt.empty() && !images_first) content.push_back(text_part);
  for (const auto& image : input.images) {
    Json url = Json::object();
    // An image that is already a data URL passes unchanged; other text is taken as base64 of a
    // PNG, so "AAAA" becomes "data:image/png;base64,AAAA".
    url["url"] = image.starts_with("data:") ? image : "data:image/png;base64," + image;
    Json part = Json::object();
    part["type"] = "image_url";
    part["image_url"] = std::move(url);
    content.push_back(std::move(part));
  }
  if (!input.prompt.empty() && images_first) content.push_back(text_part);
  Json message = Json::object();
  message["role"] = "user";
  message["content"] = std::move(content);
  body["messages"] = Json::array({std::move(message)});
  body["stream"] = true;
  if (zero_temperature) body["temperature"] = 0;
  return body;
}

std::expected<Json, std::string> fetch_listing(const OcrHttpClient& client, const std::string& base, ServerKind kind,
                                               std::chrono::milliseconds timeout) {
  const std::string url = base + (kind == ServerKind::kOllama ? "/api/ps" : "/v1/models");
  auto response = client.send({HttpMethod::kGet, url, std::nullopt, timeout});
  if (!response) return std::unexpected(response.error().text);
  // Only 4xx and 5xx are turned into a status error here; an answer with another status goes on to
  // the JSON parser, which decides whether it is usable.
  if (response->status >= 400 && response->status <= 599) {
    return std::unexpected(http_status_error_text(response->status, url));
  }
  auto json = json_parse(response->body);
  if (!json) return std::unexpected(std::string(kDecodeBodyError));
  return *json;
}

namespace {

// The first `data` entry whose `id` is the model; null when none.
const Json* llama_entry(const Json& answer, const std::string& model) {
  // The pointer returned refers into `answer`, so the caller must keep that document alive and
  // unchanged while using it. Malformed entries are skipped and do not fail the search.
  if (!answer.is_object()) return nullptr;
  auto data = answer.find("data");
  if (data == answer.end() || !data->is_array()) return nullptr;
  for (const auto& item : *data) {
    if (!item.is_object()) continue;
    auto id = item.find("id");
    if (id != item.end() && id->is_string() && id->get<std::string>() == model) return &item;
  }
  return nullptr;
}

// `status`.`value` of an entry, when it is a text.
std::optional<std::string> llama_status_value(const Json& entry) {
  auto status = entry.find("status");
  if (status == entry.end() || !status->is_object()) return std::nullopt;
  auto value = status->find("value");
  if (value == status->end() || !value->is_string()) return std::nullopt;
  return value->get<std::string>();
}

}  // namespace

// Answers whether the model occupies the server, with errors for cases that are neither yes nor
// no. For Ollama, absence from the list means not loaded; for llama.cpp, the list covers models
// that are not loaded too, so absence is an error.
std::expected<bool, std::string> parse_loaded_model_status(ServerKind kind, const Json& answer,
                                                           const std::string& model) {
  if (kind == ServerKind::kOllama) {
    if (!answer.is_object() || !answer.contains("models") || !answer["models"].is_array()) {
      return std::unexpected("Invalid Ollama model status");
    }
    for (const auto& item : answer["models"]) {
      if (!item.is_object()) continue;
      // Either field may carry the name, and the match is exact: "m" does not match "m:latest".
      for (const char* key : {"name", "model"}) {
        auto it = item.find(key);
        if (it != item.end() && it->is_string() && it->get<std::string>() == model) return true;
      }
    }
    return false;
  }
  const Json* entry = llama_entry(answer, model);
  if (!entry) return std::unexpected("Model is no longer available on this server");
  auto value = llama_status_value(*entry);
  // A missing status is an empty optional, which equals none of these texts and so ends at
  // LLAMA_ROUTER_REQUIRED. A sleeping model counts as loaded here, although ocr_model_state_query
  // reports it as "unloaded".
  if (value == "loaded" || value == "sleeping") return true;
  if (value == "unloaded" || value == "failed") return false;
  if (value == "loading") return std::unexpected("MODEL_LOADING");
  return std::unexpected("LLAMA_ROUTER_REQUIRED");
}

std::expected<OcrModelState, std::string> ocr_model_state_query(const OcrHttpClient& client, const std::string& base,
                                                                const std::string& model, ServerKind kind) {
  auto answer = fetch_listing(client, base, kind, client.deadlines().state_query);
  if (!answer) return std::unexpected(answer.error());
  if (kind == ServerKind::kOllama) {
    auto loaded = parse_loaded_model_status(kind, *answer, model);
    if (!loaded) return std::unexpected(loaded.error());
    return OcrModelState{*loaded ? "loaded" : "unloaded", true};
  }
  const Json* entry = llama_entry(*answer, model);
  if (!entry) return std::unexpected("Model is no longer available on this server");
  auto value = llama_status_value(*entry);
  // An entry without a status text is reported as loaded but not manageable, so a generation may
  // go ahead while load_ocr_model has nothing to do.
  if (!value) return OcrModelState{"loaded", false};
  if (*value == "loading") return OcrModelState{"loading", true};
  if (*value == "loaded") return OcrModelState{"loaded", true};
  // This also covers "sleeping", "failed" and any unknown text, so such a model must be loaded
  // again before start_generation accepts it.
  return OcrModelState{"unloaded", true};
}

std::expected<std::unique_ptr<HttpStream>, std::string> start_generation(
    const OcrHttpClient& client, const std::string& host, const GenerationInput& input,
    const std::shared_ptr<OcrCancellationEntry>& cancel) {
  const std::string label = server_label(input.kind);
  auto base = model_server_base_url(host, input.kind);
  if (!base) return std::unexpected(base.error());
  const std::string url =
      *base + (input.kind == ServerKind::kOllama ? "/api/generate" : "/v1/chat/completions") + "?autoload=false";
  Json body = ocr_request_options(input);
  auto state = ocr_model_state_query(client, *base, input.model, input.kind);
  if (!state) return std::unexpected(state.error());
  // A model that is still loading is refused as well; this function does not wait for it.
  if (state->state != "loaded") return std::unexpected("MODEL_NOT_LOADED");
  // The state query can take until its deadline, so a cancellation that arrived meanwhile is
  // caught before the images are sent.
  if (cancel && cancel->cancelled()) return std::unexpected("cancelled");
  auto stream = client.open_stream({HttpMethod::kPost, url, json_compact(body), std::chrono::milliseconds(0)});
  // The images sit in this document as base64 text, so dropping it now avoids holding them twice
  // during the wait for the response head.
  body = Json();  // the serialised copy is the one that travels
  auto status = stream->wait_head(cancel);
  if (!status) {
    if (status.error().kind == HttpError::Kind::kCancelled) return std::unexpected("cancelled");
    return std::unexpected("Failed to connect to " + label + ": " + status.error().text);
  }
  if (cancel && cancel->cancelled()) return std::unexpected("cancelled");
  if (*status < 200 || *status > 299) {
    std::string text;
    for (;;) {
      // An empty chunk marks the end of the body. A read that fails midway discards the partial
      // text, so the message then carries the status without a truncated explanation.
      auto chunk = stream->next_chunk(nullptr);
      if (!chunk) {
        text.clear();
        break;
      }
      if (!*chunk) break;
      text += **chunk;
    }
    return std::unexpected(label + " error (" + status_with_reason(*status) + "): " +
                           decode_body_text(text, stream->content_type()));
  }
  return stream;
}

}  // namespace tessmark::ocr_service
