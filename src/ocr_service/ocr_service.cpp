// Start-up wiring of the OCR service: its managed states and commands.
#include "ocr_service/ocr_service.h"

#include <cstdio>
#include <cstdlib>

#include <asio/steady_timer.hpp>

#include "ocr_service/cancellation.h"
#include "ocr_service/image_staging.h"
#include "ocr_service/local_ocr.h"
#include "ocr_service/onnx_backend.h"

namespace tessmark::ocr_service {

// Creates the objects that OCR commands share and registers them with the application context,
// then wires local OCR to its backend and idle timer. The process exits if the HTTP client cannot
// be built. Shutdown later looks up the same states to cancel requests and stop the engine.
void manage_ocr_service(app::AppContext& context) {
  auto client = std::make_shared<OcrHttpClient>();
  if (!client->usable()) {
    std::fprintf(stderr, "failed to build HTTP client\n");
    std::exit(1);
  }
  context.manage(client);
  context.manage(std::make_shared<OcrCancellationRegistry>());
  context.manage(std::make_shared<OcrImageRegistry>());
  context.manage(std::make_shared<CaptureSessionLeases>());
  auto onnx = std::make_shared<OnnxRuntimeProcess>(make_onnx_backend());
  auto local = std::make_shared<LocalOcrState>(onnx);
  // The status names the models shipped from the start, before they are loaded.
  if (auto paths = find_local_ocr_resources(resolve_resource_dir())) {
    if (auto name = read_local_ocr_model_name(paths->description)) local->set_model_name(std::move(*name));
  }
  app::Runtime& runtime = context.runtime();
  local->set_idle_timer([&runtime](std::chrono::milliseconds delay, std::function<void()> job) {
    // The handler holds the timer by shared pointer because destroying it would cancel the wait.
    auto timer = std::make_shared<asio::steady_timer>(runtime.io(), delay);
    timer->async_wait([timer, &runtime, job = std::move(job)](const asio::error_code& ec) {
      // The job runs only after a normal expiry and is moved off the I/O thread, which it could
      // otherwise hold up.
      if (!ec) runtime.spawn_blocking(job);
    });
  });
  context.manage(local);
}

// Requests are cancelled before the engine is shut down, so running work is told to stop first.
// States that were never managed are skipped.
void shutdown_ocr_service(app::AppContext& context) {
  if (auto registry = context.try_state<OcrCancellationRegistry>()) {
    for (auto& entry : registry->take_all()) entry->cancel();
  }
  if (auto local = context.try_state<LocalOcrState>()) local->shutdown();
}

Result<void> register_ocr_service_commands(commands::Dispatcher& dispatcher) {
  if (auto r = register_remote_ocr_commands(dispatcher); !r) return r;
  if (auto r = register_local_ocr_commands(dispatcher); !r) return r;
  return register_model_state_commands(dispatcher);
}

}  // namespace tessmark::ocr_service
