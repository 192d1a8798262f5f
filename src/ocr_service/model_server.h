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

#include "ocr_service/ocr_service.h"
#include "support/json.h"

namespace tessmark::ocr_service {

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
