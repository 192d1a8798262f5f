// Local model servers (Ollama, llama.cpp server): starting them as child
// processes, stopping the one that listens on a loopback endpoint, the
// llama.cpp launch configuration and the report of a server that exited.
#pragma once
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>

#include "app/app_context.h"
#include "commands/commands.h"
#include "platform/processes.h"
#include "support/result.h"

namespace tessmark::model_services {

enum class Engine { kOllama, kLlamaCpp };

struct ModelServiceEndpoint {
  Engine engine = Engine::kOllama;
  std::string host;  // address literal without brackets
  std::uint16_t port = 0;
  std::string table_key() const;  // "<engine>:<host>:<port>"
};

std::expected<ModelServiceEndpoint, std::string> model_service_engine_from(const std::string& engine,
                                                                           const std::string& host);
// "MODEL_SERVICE_PORT_IN_USE" when something accepts connections on the endpoint.
std::expected<void, std::string> ensure_model_service_port_free(const ModelServiceEndpoint& endpoint,
                                                                std::chrono::milliseconds timeout);

struct LlamaServiceConfig {
  std::string executable;
  std::string preset;
};
std::expected<void, std::string> validate_llama_service_config(const LlamaServiceConfig& config);
bool llama_preset_autoloads(std::string_view preset_text);

// Time limits of stopping a server; tests shorten them.
struct StopTimings {
  std::chrono::milliseconds term_wait{5000};
  std::chrono::milliseconds kill_wait{5000};
  std::chrono::milliseconds final_check_delay{350};
};

// Stops the server of `engine` that listens on the endpoint, when it is a
// process of this user running the expected program. Nothing listening: success.
std::expected<void, std::string> stop_model_service(const ModelServiceEndpoint& endpoint, const StopTimings& timings,
                                                    platform::Processes& processes = platform::system_processes());

// Managed state: settings of the model-service commands.
struct ModelServiceSettings {
  std::chrono::milliseconds port_probe{300};
  StopTimings stop;
};

void manage_model_services(app::AppContext& context);
Result<void> register_model_service_commands(commands::Dispatcher& dispatcher);

}  // namespace tessmark::model_services
