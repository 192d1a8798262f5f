// The automation server: the local tool server that agents reach over HTTP.
#pragma once
#include <mutex>

namespace tessmark::lan_sync::automation {

struct AutomationState {
  std::mutex mutex;
  bool running = false;
};

}  // namespace tessmark::lan_sync::automation
