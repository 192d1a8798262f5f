// Paths that callers name in command arguments. The operating system ends a path
// at its first NUL character, so a path holding one would name another file: it
// is refused before any system call sees it.
#pragma once
#include <optional>
#include <string>
#include <string_view>

namespace tessmark {

// Why `path` cannot be used as a path, or nullopt when it can.
inline std::optional<std::string> path_argument_refusal(std::string_view path) {
  if (path.find('\0') != std::string_view::npos) return std::string("path contains a null character");
  return std::nullopt;
}

}  // namespace tessmark
