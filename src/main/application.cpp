// Starts the running application (data directory, store, managed states, commands) and stops it.
#include "main/application.h"

#include <cstdio>
#include <filesystem>

#include "app/app_context.h"
#include "capture_diagnostics/app_errors.h"
#include "capture_diagnostics/capture_diagnostics.h"
#include "frozen_capture/frozen_capture.h"
#include "history_export/history_export.h"
#include "ocr_service/ocr_service.h"
#include "settings/settings_store.h"
#include "shortcuts/shortcuts.h"
#include "storage/storage.h"
#include "storage_commands/storage_commands.h"

namespace tessmark::main {

namespace {

// Images whose save was interrupted become records, paste files never committed are
// queued for collection; what fails is retried next start. `out` takes the count line
// (the harness answers on standard output, so it reports on standard error).
void recover_interrupted_saves(storage::StorageState& store, std::FILE* out) {
  auto report = startup::recover_interrupted_ocr_images(store);
  std::vector<std::string> failures = report ? report->failures : std::vector<std::string>{report.error().display()};
  for (const auto& text : failures) {
    capture_diagnostics::record_app_error("storage_maintenance", text);
    std::fprintf(stderr, "恢复中断的 OCR 截图失败，将在下次启动重试：%s\n", text.c_str());
  }
  if (report && report->recovered > 0) {
    std::fprintf(out, "recovered %llu interrupted OCR capture(s)\n", static_cast<unsigned long long>(report->recovered));
    std::fflush(out);
  }
  auto queued = startup::queue_unrecorded_paste_files(store);
  failures = queued ? queued->failures : std::vector<std::string>{queued.error().display()};
  for (const auto& text : failures) {
    capture_diagnostics::record_app_error("storage_maintenance", text);
    std::fprintf(stderr, "未入库的粘贴文件入队回收失败，将在下次启动重试：%s\n", text.c_str());
  }
}

}  // namespace

std::expected<std::unique_ptr<Application>, StartFailure> start_application(
    startup::StartupInputs inputs, std::shared_ptr<capture_diagnostics::AppDiagnostics> diagnostics) {
  auto application = std::make_unique<Application>();
  const std::string data_dir = settings::resolve_data_dir();
  application->context->set_data_dir(data_dir);

  std::error_code ec;
  std::filesystem::create_directories(data_dir, ec);
  if (ec) return std::unexpected(StartFailure{StartFailure::Step::kDataDir, data_dir, ec.message()});
  // The store first: a directory another process holds, or a damaged store, is refused
  // before this start changes anything in it.
  auto store = storage::open_record_store(data_dir);
  if (!store) {
    std::string text = storage::storage_error_into_string(store.error());
    if (store.error().kind == storage::StorageError::Kind::kRuntimeAlreadyRunning)
      text = "数据目录正被另一个 Tessmark 进程使用，本进程不会打开它：" + data_dir + "（" + text + "）";
    return std::unexpected(StartFailure{StartFailure::Step::kDatabase, data_dir, std::move(text)});
  }
  // Files are written through temporary files and a move through a staging copy; a
  // process killed midway leaves them behind, and nothing else would remove them.
  storage_commands::remove_interrupted_leftovers(data_dir);
  history_export::remove_interrupted_exports(data_dir);
  inputs.store = *store;
  application->diagnostics = std::move(diagnostics);
  recover_interrupted_saves(**store, inputs.stdout_is_protocol ? stderr : stdout);
  manage_states(*application, inputs);
  register_commands(*application);
  return application;
}

void stop_application(Application& application) {
  app::AppContext& context = *application.context;
  // Services first, so that nothing new starts: the hooks of the subsystems that plug
  // in, the PrintScreen worker and supervisor (they press shortcuts into running tasks),
  // then the frozen capture, the OCR requests and the local OCR runtime.
  if (auto hooks = context.try_state<startup::LifecycleHooks>()) {
    std::vector<std::pair<std::string, std::function<void()>>> stops;
    {
      std::lock_guard lock(hooks->mutex);
      stops.swap(hooks->stop_services);
    }
    for (auto& [name, stop] : stops) {
      try {
        stop();
      } catch (const std::exception& e) {
        std::fprintf(stderr, "stopping %s failed: %s\n", name.c_str(), e.what());
      }
    }
  }
  shortcuts::shutdown_shortcuts(context);
  if (auto frozen = context.try_state<frozen_capture::FrozenCaptureManager>())
    frozen_capture::frozen_capture_release(*frozen, std::nullopt, frozen_capture::Outcome{});
  ocr_service::shutdown_ocr_service(context);
  // Tasks still running may journal their failures: let them finish before the journals stop.
  context.runtime().shutdown();
  capture_diagnostics::shutdown_diagnostics(context);
  // The store closes last, when the context that owns it goes.
}

}  // namespace tessmark::main
