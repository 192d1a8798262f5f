// The main window's visibility around a capture: restore, a hide that checks it
// took, and show/hide without activation.
#include <cstdio>

#include "frozen_capture/frozen_capture.h"

namespace tessmark::frozen_capture {

// Stops at the first host step that fails and returns its detail. A std::exception from the event
// is merely logged, so a front end that cannot be told still gets its window back.
std::expected<void, std::string> restore_main_window(app::AppContext& app, WindowHost& host) {
  if (!host.has_window("main")) return std::unexpected("Main window not found");
  try {
    app.emit("main-window-restoring", nullptr);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "Failed to reset main-window interaction state: %s\n", e.what());
  }
  // A minimized window is restored before show and focus, so that focus goes to a window that is
  // already on screen.
  auto minimized = host.is_minimized("main");
  if (!minimized) return std::unexpected(minimized.error().detail);
  if (*minimized) {
    if (auto r = host.unminimize("main"); !r) return std::unexpected(r.error().detail);
  }
  if (auto r = host.show("main"); !r) return std::unexpected(r.error().detail);
  if (auto r = host.focus("main"); !r) return std::unexpected(r.error().detail);
  return {};
}

// Succeeds only once is_visible has answered false after a hide, because a hide that reports
// success is not taken as proof. The variable first keeps the reason the first attempt failed, and
// each later error message includes it.
std::expected<void, std::string> hide_main_window_verified(WindowHost& host, const std::string& label) {
  std::string first;
  if (auto r = host.hide(label); !r) {
    first = r.error().detail;
  } else {
    auto visible = host.is_visible(label);
    if (!visible) first = "hide returned success but visibility could not be verified: " + visible.error().detail;
    else if (*visible) first = "hide returned success but the window remained visible";
    else return {};
  }
  // Second attempt: minimize, hide again, then repeat the visibility check. Either call failing
  // ends the attempt, and an unreadable visibility counts as failure too.
  if (auto r = host.minimize(label); !r)
    return std::unexpected("Failed to hide the main window (" + first + "); the Windows minimize fallback also failed: " +
                           r.error().detail);
  if (auto r = host.hide(label); !r)
    return std::unexpected("Failed to hide the main window (" + first + "); retry after minimizing also failed: " +
                           r.error().detail);
  auto visible = host.is_visible(label);
  if (!visible)
    return std::unexpected("The main window hide fallback completed after " + first +
                           ", but visibility could not be verified: " + visible.error().detail);
  if (*visible)
    return std::unexpected("Failed to hide the main window (" + first + "); it remained visible after the Windows minimize fallback");
  return {};
}

std::expected<void, std::string> main_window_show_no_activate(WindowHost& host, const std::string& label, bool visible) {
  // Any label other than "main" is refused before the host is touched.
  if (label != "main") return std::unexpected(kRequiresMain);
  if (auto r = host.show_no_activate(label, visible); !r) return std::unexpected(r.error().detail);
  return {};
}

}  // namespace tessmark::frozen_capture
