// Notification operations of the pages: permission questions answer at once, a notification
// goes to the platform (which may block on the session bus, so callers run it off the GTK thread).
#include "shell/notification_ops.h"

namespace tessmark::shell {

// Answers one notification operation as an {"ok":...} or {"err":...} envelope, or nullopt when the
// name belongs to another handler. Permission questions get fixed answers; showing one validates
// title, body and action before the platform is called, so malformed input shows nothing.
std::optional<Json> run_notification_operation(platform::Notifications& notifications, const std::string& operation,
                                               const Json& args, const NotificationActionSink& on_action) {
  if (operation == "notification.is_permission_granted") return Json{{"ok", true}};
  if (operation == "notification.request_permission" || operation == "notification.permission_state")
    return Json{{"ok", "granted"}};
  if (operation == "notification.available") return Json{{"ok", notifications.available()}};
  if (operation != "notification.notify" && operation != "notification.show") return std::nullopt;
  const Json* title = args.is_object() && args.contains("title") ? &args["title"] : nullptr;
  if (!title || !title->is_string() || title->get<std::string>().empty())
    return Json{{"err", "notification.notify needs a title"}};
  // A missing body becomes empty text, while an explicit null fails the string check. The title
  // check above has already ensured args is an object.
  const Json body = args.value("body", Json(""));
  if (!body.is_string()) return Json{{"err", "notification.notify: body must be a string"}};
  platform::Notification notification{title->get<std::string>(), body.get<std::string>(), {}, {}};
  // A null action counts as none; a non-object one yields null id and label and is refused.
  if (auto action = args.find("action"); action != args.end() && !action->is_null()) {
    const Json id = action->is_object() ? action->value("id", Json()) : Json();
    const Json label = action->is_object() ? action->value("label", Json()) : Json();
    if (!id.is_string() || id.get<std::string>().empty() || !label.is_string() || label.get<std::string>().empty())
      return Json{{"err", "notification.notify: action needs an id and a label"}};
    notification.action_label = label.get<std::string>();
    // The id is copied into the callback because a click can come after args is gone. Without a
    // sink the label is still passed on.
    if (on_action) notification.on_action = [on_action, id = id.get<std::string>()] { on_action(id); };
  }
  auto shown = notifications.show(notification);
  if (!shown) return Json{{"err", shown.error().detail}};
  return Json{{"ok", nullptr}};
}

}  // namespace tessmark::shell
