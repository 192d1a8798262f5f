// Panics: failures that end a task abnormally. A task boundary catches them,
// reports them once through the process-wide hook and turns them into error text.
#pragma once
#include <exception>
#include <functional>
#include <source_location>
#include <stdexcept>
#include <string>
#include <string_view>

namespace tessmark {

struct PanicLocation {
  std::string file;
  unsigned line = 0;
  unsigned column = 0;
};

// A broken invariant, thrown by `panic` with where it happened.
class Panic : public std::runtime_error {
 public:
  Panic(std::string message, PanicLocation location)
      : std::runtime_error(std::move(message)), location_(std::move(location)) {}
  const PanicLocation& location() const { return location_; }

 private:
  PanicLocation location_;
};

[[noreturn]] void panic(std::string message, std::source_location where = std::source_location::current());

// location is null when the failure carried none (a foreign exception).
using PanicHook = std::function<void(const PanicLocation* location, std::string_view message)>;

// Installs `hook` and returns the one it replaces (the default hook writes to standard error).
PanicHook take_panic_hook();
void set_panic_hook(PanicHook hook);

// Passes an escaped failure to the hook; returns its message for the caller's error text.
std::string report_panic(std::exception_ptr failure);

}  // namespace tessmark
