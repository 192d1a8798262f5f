// Scroll capture: the session, its frames and the stitched result.
#pragma once
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "app/app_context.h"
#include "support/json.h"

namespace tessmark::scroll_capture {

struct ScrollCaptureManager {
  std::mutex mutex;
  std::optional<Json> session;  // none: no scroll capture in progress
  std::map<std::string, Json> table;
};

inline void manage_scroll_capture(app::AppContext& context) {
  app::manage_once(context, std::make_shared<ScrollCaptureManager>());
}

}  // namespace tessmark::scroll_capture
