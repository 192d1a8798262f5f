// The application's managed state: one object per subsystem, looked up by type,
// plus the event sinks (window shell, test bridge, harness) and the async runtime.
#pragma once
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <typeindex>
#include <typeinfo>
#include <unordered_map>
#include <vector>

#include "app/runtime.h"
#include "support/json.h"

namespace tessmark::app {

// Receives back-end events for the pages; `target` is a window label or empty for all windows.
using EventSink = std::function<void(std::string_view name, const Json& payload, std::string_view target)>;

class AppContext {
 public:
  AppContext() = default;
  AppContext(const AppContext&) = delete;
  AppContext& operator=(const AppContext&) = delete;

  // Registers `state` under its type; registering a type twice replaces nothing and returns false.
  template <class T>
  bool manage(std::shared_ptr<T> state) {
    std::lock_guard lock(mutex_);
    return states_.emplace(std::type_index(typeid(T)), std::static_pointer_cast<void>(std::move(state))).second;
  }

  // The state of type T, or null when it was never managed.
  template <class T>
  std::shared_ptr<T> try_state() const {
    std::lock_guard lock(mutex_);
    auto it = states_.find(std::type_index(typeid(T)));
    if (it == states_.end()) return nullptr;
    return std::static_pointer_cast<T>(it->second);
  }

  // For code that runs only after start-up registered everything: a missing state is a programming error.
  template <class T>
  T& state() const {
    auto s = try_state<T>();
    if (!s) {
      std::fprintf(stderr, "state() called before manage() for %s\n", typeid(T).name());
      std::abort();
    }
    return *s;
  }

  void add_event_sink(EventSink sink);
  void emit(std::string_view name, const Json& payload, std::string_view target = {}) const;

  Runtime& runtime() { return runtime_; }

  // The data directory in force (set by start-up, moved by the data-directory relocation).
  std::string data_dir() const;
  void set_data_dir(std::string dir);
  // Told after the data directory moved (outside the move's locks), with the directory in
  // force: subsystems that keep files there open them again.
  void add_data_dir_listener(std::function<void(const std::string&)> listener);
  void data_dir_moved() const;

 private:
  mutable std::mutex mutex_;
  std::unordered_map<std::type_index, std::shared_ptr<void>> states_;
  std::vector<EventSink> sinks_;
  std::vector<std::function<void(const std::string&)>> data_dir_listeners_;
  std::string data_dir_;
  Runtime runtime_;
};

// Registers a state its subsystem creates once at start-up; a type registered twice
// is a programming error, as the shell treats it.
template <class T>
void manage_once(AppContext& context, std::shared_ptr<T> state) {
  if (!context.manage<T>(std::move(state))) {
    std::fprintf(stderr, "managed state registered twice: %s\n", typeid(T).name());
    std::abort();
  }
}

}  // namespace tessmark::app
