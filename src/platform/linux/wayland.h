// platform/linux/wayland.h: the Wayland side of the platform services, chosen by the
// factories in place of the X11 ones when the toolkit runs on a Wayland compositor.
#pragma once
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/clipboard.h"
#include "platform/hotkeys.h"
#include "platform/screen.h"
#include "platform/windows.h"
#include "support/result.h"

struct wl_display;
struct wl_event_queue;

namespace tessmark::platform {

// True when GTK will open the Wayland display: WAYLAND_DISPLAY is set and GDK_BACKEND
// does not put another backend first. Read once per process, as GTK does.
bool wayland_session();
// The rule itself, for a given environment.
bool wayland_session_for(const char* wayland_display, const char* gdk_backend);

// One output the compositor announced, in its layout (logical) coordinates.
struct WaylandOutput {
  std::uint32_t global = 0;
  std::string name;  // the output's name (wl_output 4), else "" until told
  std::int32_t x = 0, y = 0;
  std::int32_t width = 0, height = 0;  // current mode, in pixels
  std::int32_t scale = 1;
};

// The outputs of the compositor named by WAYLAND_DISPLAY, from one round trip.
// kUnsupported when the compositor cannot be reached.
Result<std::vector<WaylandOutput>> wayland_outputs();

// A screenshot of the whole desktop through org.freedesktop.portal.Screenshot: RGBA pixels.
// Non-interactive first; the desktop may ask the user when it does not allow that.
Result<Image> portal_screenshot();
// Which org.freedesktop.portal interfaces the session bus's portal exports ("" when none runs).
std::vector<std::string> portal_interfaces();

// The desktop's frames as they change, through org.freedesktop.portal.ScreenCast and PipeWire,
// for as long as the object lives.
class ScreenCast {
 public:
  virtual ~ScreenCast() = default;
  // The newest whole frame of `output`, RGBA; kNotFound when the desktop shares another one.
  virtual Result<std::shared_ptr<const Image>> frame(const WaylandOutput& output) = 0;
};
// Asks the portal for one output's stream (the desktop may ask the user which) and waits for
// its first frame. kUnsupported when the portal offers no ScreenCast.
Result<std::shared_ptr<ScreenCast>> open_screen_cast();

// Cuts one display's rectangle out of a whole-layout screenshot. The layout's top-left corner
// is the screenshot's; its pixels per layout unit follow from the widths.
Result<Image> crop_layout_region(const Image& layout, const std::vector<WaylandOutput>& outputs,
                                 const DisplayRegion& region);

// A chord as the shortcuts portal's preferred trigger: "CTRL+ALT+c", "LOGO+Print".
std::string portal_trigger(const KeyChord& chord);
// Shortcuts granted by the desktop through org.freedesktop.portal.GlobalShortcuts; null where
// the portal does not offer it.
std::shared_ptr<Hotkeys> portal_hotkeys();

// One turn of a connection's event loop on a thread of its own, entered and left with `lock`
// held: sends what is queued, waits unlocked for the compositor or `wake_fd`, then reads and
// dispatches what came (on `queue`, or the default queue when null). False once it is lost.
bool wayland_serve_once(wl_display* display, wl_event_queue* queue, int wake_fd, std::unique_lock<std::mutex>& lock);

std::shared_ptr<Screen> wayland_screen();
std::shared_ptr<Clipboard> wayland_clipboard();
std::shared_ptr<Hotkeys> wayland_hotkeys();
std::shared_ptr<KeyInput> wayland_key_input();
std::shared_ptr<Windows> wayland_windows();

}  // namespace tessmark::platform
