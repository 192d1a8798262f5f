// Desktop notifications through libnotify (the freedesktop notification service on the
// session bus). Without a running service a notification fails with kUnsupported and the
// caller carries on.
#include "platform/notifications.h"

#include <libnotify/notify.h>

#include <memory>
#include <mutex>

namespace tessmark::platform {

namespace {

class LibnotifyNotifications final : public Notifications {
 public:
  Result<void> show(const Notification& notification) override {
    std::lock_guard lock(mutex_);
    if (!notify_is_initted() && !notify_init("Tessmark"))
      return fail(ErrorCode::kUnsupported, "notifications: the notification library could not start");
    NotifyNotification* n = notify_notification_new(notification.title.c_str(), notification.body.c_str(), nullptr);
    if (!n) return fail(ErrorCode::kIo, "notifications: could not create the notification");
    GError* error = nullptr;
    const bool shown = notify_notification_show(n, &error);
    g_object_unref(G_OBJECT(n));
    if (!shown) {
      std::string detail = error && error->message ? error->message : "no notification service";
      if (error) g_error_free(error);
      return fail(ErrorCode::kUnsupported, "notifications: " + detail);
    }
    return {};
  }

 private:
  std::mutex mutex_;
};

}  // namespace

std::shared_ptr<Notifications> system_notifications() {
  static std::shared_ptr<Notifications> notifications = std::make_shared<LibnotifyNotifications>();
  return notifications;
}

}  // namespace tessmark::platform
