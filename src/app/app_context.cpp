/*
 * Keeps event sinks, the data directory and its listeners under one mutex, and calls sinks and
 * listeners from copies taken under it.
 */
#include "app/app_context.h"

namespace tessmark::app {

void AppContext::add_event_sink(EventSink sink) {
  std::lock_guard lock(mutex_);
  sinks_.push_back(std::move(sink));
}

void AppContext::emit(std::string_view name, const Json& payload, std::string_view target) const {
  // The mutex isn't recursive, so a sink that calls back into the context would deadlock if it
  // were still held.
  std::vector<EventSink> sinks;
  {
    std::lock_guard lock(mutex_);
    sinks = sinks_;
  }
  for (const auto& sink : sinks) sink(name, payload, target);
}

std::string AppContext::data_dir() const {
  std::lock_guard lock(mutex_);
  return data_dir_;
}

// Notifies no one; listeners hear of the new directory only through data_dir_moved, called
// afterwards.
void AppContext::set_data_dir(std::string dir) {
  std::lock_guard lock(mutex_);
  data_dir_ = std::move(dir);
}

void AppContext::add_data_dir_listener(std::function<void(const std::string&)> listener) {
  std::lock_guard lock(mutex_);
  data_dir_listeners_.push_back(std::move(listener));
}

void AppContext::data_dir_moved() const {
  std::vector<std::function<void(const std::string&)>> listeners;
  std::string dir;
  {
    std::lock_guard lock(mutex_);
    listeners = data_dir_listeners_;
    dir = data_dir_;
  }
  for (const auto& listener : listeners) listener(dir);
}

}  // namespace tessmark::app
