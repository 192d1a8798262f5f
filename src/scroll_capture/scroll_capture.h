// Scroll capture: the session, its frames and the stitched result.
#pragma once
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "support/json.h"

namespace tessmark::scroll_capture {

struct ScrollCaptureManager {
  std::mutex mutex;
  std::optional<Json> session;  // none: no scroll capture in progress
  std::map<std::string, Json> table;
};

}  // namespace tessmark::scroll_capture
