// The panic hook over the support panic slot.
#include "startup/panic_hook.h"

#include <exception>
#include <mutex>

#include "startup/managed_states.h"
#include "support/panic.h"

namespace tessmark::startup {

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

void install_panic_hook() {
  static std::once_flag once;
  std::call_once(once, [] {
    PanicHook previous = take_panic_hook();
    set_panic_hook([previous](const PanicLocation* location, std::string_view message) {
      if (auto journal = try_app_diagnostics()) {
        Json record = {{"source", "panic"}, {"operation", "panic"}, {"errorKind", "panic"}};
        record["sourceModule"] = classify_panic_source(location ? location->file : std::string());
        if (location) {
          record["sourceLine"] = location->line;
          record["sourceColumn"] = location->column;
        }
        journal->send(std::move(record));
      }
      if (previous) previous(location, message);
    });
    // A failure that escapes outside any task boundary still passes the hook before the process ends.
    std::set_terminate([] {
      if (auto failure = std::current_exception()) report_panic(failure);
      std::abort();
    });
  });
}

}  // namespace tessmark::startup
