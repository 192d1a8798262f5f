// Result type shared by every subsystem: failures travel as values, never as exceptions.
#pragma once
#include <expected>
#include <string>
#include <utility>

namespace tessmark {

// Generic error for code whose owner defines no error type of its own.
enum class ErrorCode { kNotFound = 1, kInvalidInput = 2, kIo = 3, kInternal = 4, kUnsupported = 5 };

struct Error {
  ErrorCode code = ErrorCode::kInternal;
  std::string detail;  // what failed, on what: "settings: read /a/b: EACCES"
};

template <class T, class E = Error>
using Result = std::expected<T, E>;

inline std::unexpected<Error> fail(ErrorCode code, std::string detail) {
  return std::unexpected(Error{code, std::move(detail)});
}

}  // namespace tessmark
