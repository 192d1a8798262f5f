// The process panic hook over the support panic slot: every escaped failure,
// in a task or through std::terminate, reaches the recorder.
#include "startup/startup.h"

#include <atomic>
#include <exception>
#include <mutex>
#include <optional>
#include <stdexcept>

#include "support/panic.h"

namespace tessmark::startup {
namespace {
std::atomic<bool> g_ending{false};  // set by the terminate handler: wait for the record to be written
}  // namespace

std::string classify_panic_source(std::string_view file_path) {
  const auto slash = file_path.find_last_of("/\\");
  std::string_view base = slash == std::string_view::npos ? file_path : file_path.substr(slash + 1);
  if (auto dot = base.find('.'); dot != std::string_view::npos) base = base.substr(0, dot);
  struct Row {
    std::string_view base, module;
  };
  static constexpr Row kTable[] = {
      {"lib", "app"},         {"main", "app"},           {"commands", "commands"},
      {"storage", "storage"}, {"database", "storage"},   {"storage_maintenance", "storage"},
      {"settings", "settings"}, {"ocr", "ocr"},          {"ollama", "ocr"},
      {"llama_cpp", "ocr"},   {"pdf", "pdf"},            {"commands_pdf", "pdf"},
      {"annotation", "annotation"}, {"app_diagnostics", "diagnostics"}, {"capture_diagnostics", "diagnostics"},
  };
  for (const Row& row : kTable) {
    if (row.base == base) return std::string(row.module);
  }
  return "unknown";
}

void install_panic_hook(PanicRecorder record) {
  static std::once_flag once;
  std::call_once(once, [&record] {
    PanicHook previous = take_panic_hook();
    set_panic_hook([previous, record = std::move(record)](const PanicLocation* location, std::string_view message) {
      // Only where it happened is recorded, never the message.
      std::optional<PanicSite> where;
      if (location) where = PanicSite{classify_panic_source(location->file), location->line, location->column};
      if (record) record(where, g_ending.load());
      if (previous) previous(location, message);
    });
    // A failure that escapes outside any task boundary passes the same hook; the
    // process then ends, so the journal gets its 2 seconds to write the record.
    std::set_terminate([] {
      g_ending = true;
      auto failure = std::current_exception();
      if (!failure) failure = std::make_exception_ptr(std::runtime_error("terminate called without an active exception"));
      report_panic(failure);
      std::abort();
    });
  });
}

}  // namespace tessmark::startup
