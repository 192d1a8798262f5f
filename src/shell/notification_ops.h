// The page's notification operations ("shell:notification.*") over the platform's
// notifications. Desktop notifications on Linux need no permission: asking answers granted.
#pragma once
#include <optional>
#include <string>

#include "platform/notifications.h"
#include "support/json.h"

namespace tessmark::shell {

// The answer envelope ({"ok":v} or {"err":text}) of a notification operation, or nullopt
// when `operation` is not one of them.
std::optional<Json> run_notification_operation(platform::Notifications& notifications, const std::string& operation,
                                               const Json& args);

}  // namespace tessmark::shell
