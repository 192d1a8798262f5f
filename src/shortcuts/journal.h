// Capture-journal records of this subsystem: registration outcomes and PrintScreen stages.
#pragma once
#include <optional>
#include <string_view>

#include "app/app_context.h"

namespace tessmark::shortcuts {

// Stage, outcome, optional error kind and the screenshot shortcut's enabled flag; nothing else.
void journal_registration(app::AppContext& app, std::string_view stage, std::string_view outcome,
                          std::optional<std::string_view> error_kind, std::optional<bool> screenshot_shortcut_enabled);

}  // namespace tessmark::shortcuts
