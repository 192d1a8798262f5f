// platform/notifications.h: desktop notifications (toasts).
#pragma once
#include <string>

#include "support/result.h"

namespace tessmark::platform {

struct Notification {
  std::string title;
  std::string body;
};

class Notifications {
 public:
  virtual ~Notifications() = default;
  // kUnsupported when no notification service runs; the caller carries on.
  virtual Result<void> show(const Notification& notification) = 0;
};

}  // namespace tessmark::platform
