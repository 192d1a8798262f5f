// The X11 screen: XRandR monitors, root-window grabs through XShm with
// XGetImage as the fallback.
#pragma once
#include <memory>
#include <string>

#include "platform/screen.h"

namespace tessmark::platform {

// Connects lazily to `display_name` (empty: $DISPLAY) on first use.
std::unique_ptr<Screen> make_x11_screen(std::string display_name = {});

}  // namespace tessmark::platform
