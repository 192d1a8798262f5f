// The process panic hook: hands where a panic happened (never its message) to
// a recorder, the application error journal in the running program, then to
// the previous hook.
#pragma once
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace tessmark::startup {

// sourceModule for a panic location's file path, chosen by its base name.
std::string classify_panic_source(std::string_view file_path);

struct PanicSite {
  std::string source_module;  // classify_panic_source of the file
  std::uint32_t line = 0;
  std::uint32_t column = 0;
};
// `ending`: the process is about to end, so the recorder waits until the record is written.
using PanicRecorder = std::function<void(const std::optional<PanicSite>& site, bool ending)>;

// Once per process; later calls do nothing. Also installs the std::terminate
// handler, so a failure outside any task boundary takes the same path.
void install_panic_hook(PanicRecorder record);

}  // namespace tessmark::startup
