// Shows a folder in the desktop's file manager (xdg-open), started without a shell.
#pragma once
#include <expected>
#include <string>

namespace tessmark::capture_diagnostics {

// Fails with "路径不存在: <path>" when the path has no metadata, or the system's
// text when the file manager cannot be started; does not wait for it.
std::expected<void, std::string> open_folder_in_file_manager(const std::string& path);

}  // namespace tessmark::capture_diagnostics
