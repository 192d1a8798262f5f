// Which display server the toolkit talks to, and the services a Wayland compositor keeps to
// itself: no client may grab keys or send keys into another client.
#include <poll.h>
#include <wayland-client.h>

#include <cstdlib>
#include <optional>
#include <string_view>

#include "platform/linux/wayland.h"

namespace tessmark::platform {

bool wayland_session_for(const char* wayland_display, const char* gdk_backend) {
  if (!wayland_display || !*wayland_display) return false;
  if (!gdk_backend || !*gdk_backend) return true;
  // GDK_BACKEND is a list tried in order; the first entry decides ("*" lets GTK choose,
  // and it picks Wayland when a compositor is named).
  std::string_view list(gdk_backend);
  std::string_view first = list.substr(0, list.find(','));
  return first == "wayland" || first == "*";
}

bool wayland_session() {
  static const bool on_wayland = wayland_session_for(std::getenv("WAYLAND_DISPLAY"), std::getenv("GDK_BACKEND"));
  return on_wayland;
}

bool wayland_serve_once(wl_display* display, wl_event_queue* queue, int wake_fd, std::unique_lock<std::mutex>& lock) {
  auto prepare = [&] { return queue ? wl_display_prepare_read_queue(display, queue) : wl_display_prepare_read(display); };
  auto dispatch = [&] { return queue ? wl_display_dispatch_queue_pending(display, queue) : wl_display_dispatch_pending(display); };
  while (prepare() != 0) dispatch();
  wl_display_flush(display);
  lock.unlock();
  pollfd p[2] = {{wl_display_get_fd(display), POLLIN, 0}, {wake_fd, POLLIN, 0}};
  const int ready = ::poll(p, 2, -1);
  lock.lock();
  bool alive = true;
  if (ready > 0 && (p[0].revents & POLLIN)) {
    if (wl_display_read_events(display) < 0) alive = false;
  } else {
    wl_display_cancel_read(display);
  }
  if (p[0].revents & (POLLERR | POLLHUP)) alive = false;
  if (dispatch() < 0) alive = false;
  return alive;
}

namespace {

constexpr const char* kDesktopBindsKeys =
    "the Wayland desktop binds keys itself: bind the command-line action in its keyboard settings";

// Grabs nothing: on Wayland the desktop's own key binding runs `tessmark --capture` and the
// other command-line actions.
class WaylandHotkeys final : public Hotkeys {
 public:
  void set_handler(HotkeyHandler) override {}
  Result<void> grab(std::uint32_t, const KeyChord&) override { return fail(ErrorCode::kUnsupported, kDesktopBindsKeys); }
  Result<void> release(std::uint32_t) override { return {}; }
  bool is_grabbed(std::uint32_t) const override { return false; }
  Result<void> probe(const KeyChord&) override { return fail(ErrorCode::kUnsupported, kDesktopBindsKeys); }
  bool desktop_binds_keys() const override { return true; }
};

class WaylandKeyInput final : public KeyInput {
 public:
  std::uint64_t focused_window() override { return 0; }
  Result<bool> copy_keys_held() override { return false; }
  Result<int> send_copy() override {
    return fail(ErrorCode::kUnsupported, "a Wayland desktop does not let one program type into another");
  }
  void release_copy_keys() override {}
};

}  // namespace

std::shared_ptr<Hotkeys> wayland_hotkeys() { return std::make_shared<WaylandHotkeys>(); }

std::shared_ptr<KeyInput> wayland_key_input() {
  static const std::shared_ptr<KeyInput> input = std::make_shared<WaylandKeyInput>();
  return input;
}

}  // namespace tessmark::platform
