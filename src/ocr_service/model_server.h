// What the program says to a model server (Ollama or a llama.cpp server):
// host checks and base URLs, generation bodies, the model-state query and the
// reading of a server's list of loaded models.
#pragma once
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ocr_service/http_client.h"
#include "support/json.h"

namespace tessmark::ocr_service {

// Removes Unicode White_Space from both ends.
std::string trim_white_space(std::string_view text);

// One JSON value; nothing when it does not parse or an object repeats a member name.
std::optional<Json> parse_json_strict(std::string_view text);

enum class ServerKind { kOllama, kLlamaCpp };

// "ollama" / "llama_cpp", exact.
std::optional<ServerKind> server_kind_from(const std::string& engine);
const char* server_label(ServerKind kind);  // "Ollama" / "llama.cpp"
std::uint16_t default_local_port(ServerKind kind);

// An origin URL after the host check.
struct ModelHostUrl {
  std::string scheme;
  std::string host;  // serialised: lower-case domain, dotted IPv4, or "[v6]"
  std::optional<std::uint16_t> port;  // none: the scheme's default
  std::string origin() const;  // scheme://host[:port]
  // Host without IPv6 brackets.
  std::string bare_host() const;
};

std::expected<ModelHostUrl, std::string> validate_model_host(const std::string& host, ServerKind kind);
// The base URL text: the origin with no trailing "/".
std::expected<std::string, std::string> model_server_base_url(const std::string& host, ServerKind kind);
bool host_has_explicit_port(const std::string& host);
bool is_loopback_host(const std::string& bare_host);

struct GenerationInput {
  ServerKind kind = ServerKind::kOllama;
  std::string model;
  std::string prompt;
  std::vector<std::string> images;
  std::uint32_t num_ctx = 0;  // 0: not given
  std::optional<std::string> ocr_profile;
};

Json ocr_request_options(const GenerationInput& input);

struct OcrModelState {
  std::string state;  // "loaded", "loading", "unloaded"
  bool can_manage = false;
  Json to_json() const { return Json{{"state", state}, {"can_manage", can_manage}}; }
};

// GET the listing route with `timeout` and parse JSON; the HTTP client's texts on failure.
std::expected<Json, std::string> fetch_listing(const OcrHttpClient& client, const std::string& base, ServerKind kind,
                                               std::chrono::milliseconds timeout);
std::expected<OcrModelState, std::string> ocr_model_state_query(const OcrHttpClient& client, const std::string& base,
                                                                const std::string& model, ServerKind kind);
std::expected<bool, std::string> parse_loaded_model_status(ServerKind kind, const Json& answer,
                                                           const std::string& model);

// The generation exchange up to an accepted (2xx) response whose body is still to be read.
std::expected<std::unique_ptr<HttpStream>, std::string> start_generation(
    const OcrHttpClient& client, const std::string& host, const GenerationInput& input,
    const std::shared_ptr<class OcrCancellationEntry>& cancel);

}  // namespace tessmark::ocr_service
