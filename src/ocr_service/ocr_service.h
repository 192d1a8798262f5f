// OCR service: the local OCR engine's life and recognition commands, staged
// images, streamed recognition through model servers, and the model-server
// state commands. Wiring for the application lives here.
#pragma once
#include "app/app_context.h"
#include "commands/dispatcher.h"
#include "commands/road.h"
#include "ocr_service/http_client.h"
#include "support/result.h"

namespace tessmark::ocr_service {

// Creates the managed states (registries, HTTP client, local OCR state) once at start-up.
void manage_ocr_service(app::AppContext& context);
Result<void> register_ocr_service_commands(commands::Dispatcher& dispatcher);

// The three groups of commands on their own, for tests that wire a bare dispatcher.
Result<void> register_remote_ocr_commands(commands::Dispatcher& dispatcher);
Result<void> register_local_ocr_commands(commands::Dispatcher& dispatcher);
Result<void> register_model_state_commands(commands::Dispatcher& dispatcher);

}  // namespace tessmark::ocr_service
