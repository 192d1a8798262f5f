// Desktop notifications through libnotify (the freedesktop notification service on the
// session bus). Without a running service a notification fails with kUnsupported and the
// caller carries on.
#include "platform/notifications.h"

#include <libnotify/notify.h>

#include <memory>
#include <mutex>

namespace tessmark::platform {

namespace {

using Action = std::function<void()>;

void run_action(NotifyNotification*, char*, gpointer data) {
  if (auto* action = static_cast<std::shared_ptr<Action>*>(data); action && *action && **action) (**action)();
}

void drop_action(gpointer data) { delete static_cast<std::shared_ptr<Action>*>(data); }

class LibnotifyNotifications final : public Notifications {
 public:
  Result<void> show(const Notification& notification) override {
    std::lock_guard lock(mutex_);
    if (!started()) return fail(ErrorCode::kUnsupported, "notifications: the notification library could not start");
    NotifyNotification* n = notify_notification_new(notification.title.c_str(), notification.body.c_str(), nullptr);
    if (!n) return fail(ErrorCode::kIo, "notifications: could not create the notification");
    const bool with_action = !notification.action_label.empty() && notification.on_action;
    if (with_action) {
      // The answer arrives on the default main context (the toolkit's loop), after this call has
      // returned, so the notification keeps itself alive until the service closes it.
      auto action = std::make_shared<Action>(notification.on_action);
      notify_notification_add_action(n, "default", notification.action_label.c_str(), run_action,
                                     new std::shared_ptr<Action>(action), drop_action);
      notify_notification_add_action(n, "open", notification.action_label.c_str(), run_action,
                                     new std::shared_ptr<Action>(action), drop_action);
      g_signal_connect(n, "closed", G_CALLBACK(+[](NotifyNotification* closed, gpointer) { g_object_unref(closed); }), nullptr);
    }
    GError* error = nullptr;
    const bool shown = notify_notification_show(n, &error);
    if (!shown || !with_action) g_object_unref(G_OBJECT(n));
    if (!shown) {
      std::string detail = error && error->message ? error->message : "no notification service";
      if (error) g_error_free(error);
      return fail(ErrorCode::kUnsupported, "notifications: " + detail);
    }
    return {};
  }

  bool available() override {
    std::lock_guard lock(mutex_);
    if (!started()) return false;
    char *name = nullptr, *vendor = nullptr, *version = nullptr, *spec = nullptr;
    const bool answered = notify_get_server_info(&name, &vendor, &version, &spec);
    g_free(name);
    g_free(vendor);
    g_free(version);
    g_free(spec);
    return answered;
  }

 private:
  bool started() { return notify_is_initted() || notify_init("Tessmark"); }

  std::mutex mutex_;
};

}  // namespace

std::shared_ptr<Notifications> system_notifications() {
  static std::shared_ptr<Notifications> notifications = std::make_shared<LibnotifyNotifications>();
  return notifications;
}

}  // namespace tessmark::platform
