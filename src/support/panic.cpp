// The process-wide panic hook slot and the default hook.
#include "support/panic.h"

#include <pthread.h>

#include <cstdio>
#include <mutex>

namespace tessmark {
namespace {

// Turns exceptions that reach a task boundary into text and passes them to one process-wide hook,
// guarded by g_mutex. panic throws with the caller's location; report_panic rethrows the captured
// failure, calls the hook and returns the message. This default prints to standard error.
void default_hook(const PanicLocation* location, std::string_view message) {
  char name[32] = "?";
  pthread_getname_np(pthread_self(), name, sizeof name);
  if (location) {
    std::fprintf(stderr, "thread '%s' panicked at %s:%u:%u:\n%.*s\n", name, location->file.c_str(), location->line,
                 location->column, static_cast<int>(message.size()), message.data());
  } else {
    std::fprintf(stderr, "thread '%s' panicked:\n%.*s\n", name, static_cast<int>(message.size()), message.data());
  }
}

std::mutex g_mutex;
PanicHook& hook_slot() {
  static PanicHook hook = default_hook;
  return hook;
}

}  // namespace

void panic(std::string message, std::source_location where) {
  throw Panic(std::move(message), PanicLocation{where.file_name(), where.line(), where.column()});
}

PanicHook take_panic_hook() {
  std::lock_guard lock(g_mutex);
  PanicHook previous = std::move(hook_slot());
  // A moved-from std::function has no specified content, so the slot is refilled at once; taking
  // the hook therefore also restores the default.
  hook_slot() = default_hook;
  return previous ? previous : PanicHook(default_hook);
}

void set_panic_hook(PanicHook hook) {
  std::lock_guard lock(g_mutex);
  hook_slot() = hook ? std::move(hook) : PanicHook(default_hook);
}

std::string report_panic(std::exception_ptr failure) {
  std::string message;
  PanicLocation where;
  bool has_location = false;
  try {
    // `failure` must hold an exception; rethrowing a null pointer is undefined.
    std::rethrow_exception(failure);
  } catch (const Panic& p) {
    message = p.what();
    where = p.location();
    has_location = true;
  } catch (const std::exception& e) {
    message = e.what();
  } catch (...) {
    message = "unknown panic";
  }
  PanicHook hook;
  {
    std::lock_guard lock(g_mutex);
    hook = hook_slot();
  }
  // Runs on a copy after the unlock, so a hook may itself call set_panic_hook without deadlocking.
  if (hook) hook(has_location ? &where : nullptr, message);
  return message;
}

}  // namespace tessmark
