// platform/notifications.h: desktop notifications (toasts).
#pragma once
#include <functional>
#include <memory>
#include <string>

#include "support/result.h"

namespace tessmark::platform {

struct Notification {
  std::string title;
  std::string body;
  // One button (and a click on the notification itself); `on_action` runs on the main loop
  // when the user picks it. Services without actions show the text alone.
  std::string action_label;
  std::function<void()> on_action;
};

class Notifications {
 public:
  virtual ~Notifications() = default;
  // kUnsupported when no notification service runs; the caller carries on.
  virtual Result<void> show(const Notification& notification) = 0;
  // Whether a notification service answers now (services come and go during a run).
  virtual bool available() = 0;
};

// The desktop's notification service (libnotify on Linux); it starts on first use.
std::shared_ptr<Notifications> system_notifications();

}  // namespace tessmark::platform
