// Atomic file replacement: readers see the old file or the new one, never a part.
#pragma once
#include <string>
#include <string_view>
#include <system_error>

#include "support/result.h"

namespace tessmark {

// Writes `bytes` to a temporary file beside `path`, fsyncs it, renames it over
// `path` and fsyncs the folder. On failure the target is untouched and the
// temporary file removed. The error code is the operating system's.
std::error_code atomic_replace_file(const std::string& path, std::string_view bytes);

// Moves `from` to `to` without ever replacing an existing `to`
// (std::errc::file_exists then), and fsyncs the target folder.
std::error_code move_file_no_replace(const std::string& from, const std::string& to);

// Renames `from` over `to` (replacing) and fsyncs both folders.
std::error_code rename_write_through(const std::string& from, const std::string& to);

// fsync of a folder so that a rename inside it is durable.
std::error_code fsync_directory(const std::string& dir);

// Reads a whole file; the error is the operating system's.
std::error_code read_file(const std::string& path, std::string& out);

}  // namespace tessmark
