// Starts the running application (data directory, store, managed states, commands) and stops it.
#include "main/application.h"

#include <filesystem>

#include "capture_diagnostics/capture_diagnostics.h"
#include "settings/settings.h"
#include "shortcuts/shortcuts.h"
#include "storage/storage.h"
#include "support/atomic_file.h"

namespace tessmark::main {

std::expected<std::unique_ptr<Application>, StartFailure> start_application(
    startup::StartupInputs inputs, std::shared_ptr<capture_diagnostics::AppDiagnostics> diagnostics) {
  auto application = std::make_unique<Application>();
  const std::string data_dir = settings::resolve_data_dir();
  application->context->set_data_dir(data_dir);

  std::error_code ec;
  std::filesystem::create_directories(data_dir, ec);
  if (ec) return std::unexpected(StartFailure{StartFailure::Step::kDataDir, data_dir, ec.message()});
  // Settings and other small files are written through temporary files; a write
  // killed midway leaves one behind that nothing else would remove.
  remove_stale_temp_files(data_dir);

  auto store = storage::open_record_store(data_dir);
  if (!store) {
    return std::unexpected(
        StartFailure{StartFailure::Step::kDatabase, data_dir, storage::storage_error_into_string(store.error())});
  }
  inputs.store = *store;
  application->diagnostics = std::move(diagnostics);
  application->start_hidden = startup::manage_startup_states(*application->context, inputs);
  manage_states(*application);
  register_commands(*application);
  return application;
}

void stop_application(Application& application) {
  // The PrintScreen worker and supervisor first: they press shortcuts into running tasks.
  shortcuts::shutdown_shortcuts(*application.context);
  // Tasks still running may journal their failures: let them finish first.
  application.context->runtime().shutdown();
  capture_diagnostics::shutdown_diagnostics(*application.context);
}

}  // namespace tessmark::main
