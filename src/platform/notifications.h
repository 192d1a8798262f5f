// platform/notifications.h: desktop notifications (toasts).
#pragma once
#include <memory>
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

// The desktop's notification service (libnotify on Linux); it starts on first use.
std::shared_ptr<Notifications> system_notifications();

}  // namespace tessmark::platform
