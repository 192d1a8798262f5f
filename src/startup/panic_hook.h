// The process panic hook: records where a panic happened in the application
// error journal (never its message), then hands it to the previous hook.
#pragma once
#include <string>
#include <string_view>

namespace tessmark::startup {

// sourceModule for a panic location's file path, chosen by its base name.
std::string classify_panic_source(std::string_view file_path);

// Once per process; later calls do nothing. Also installs the std::terminate
// handler, so a failure outside any task boundary takes the same path.
void install_panic_hook();

}  // namespace tessmark::startup
