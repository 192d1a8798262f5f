// The page's notification operations ("shell:notification.*") over the platform's
// notifications. Desktop notifications on Linux need no permission: asking answers granted.
#pragma once
#include <functional>
#include <optional>
#include <string>

#include "platform/notifications.h"
#include "support/json.h"

namespace tessmark::shell {

// Called on the main loop with the page's action id when the user picks a notification's action.
using NotificationActionSink = std::function<void(const std::string& action_id)>;

// The answer envelope ({"ok":v} or {"err":text}) of a notification operation, or nullopt
// when `operation` is not one of them. A notification may carry one action {id, label}.
std::optional<Json> run_notification_operation(platform::Notifications& notifications, const std::string& operation,
                                               const Json& args, const NotificationActionSink& on_action = {});

}  // namespace tessmark::shell
