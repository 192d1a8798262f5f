// The automation server: the local tool server that agents reach over HTTP.
#pragma once
#include <memory>
#include <mutex>

#include "app/app_context.h"

namespace tessmark::lan_sync::automation {

struct AutomationState {
  std::mutex mutex;
  bool running = false;
};

inline void manage_automation(app::AppContext& context) {
  app::manage_once(context, std::make_shared<AutomationState>());
}

}  // namespace tessmark::lan_sync::automation
