// The window in front on Wayland: compositors that offer task bars the foreign-toplevel
// protocol (wlroots ones) tell which toplevel is activated, with its app id and title. That is
// all they tell: no process, no frame, no stacking order, so those stay unknown; without the
// protocol (GNOME) so does the window itself.
#include <fcntl.h>
#include <unistd.h>
#include <wayland-client.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include "platform/linux/wayland.h"
#include "support/thread_name.h"
#include "wlr-foreign-toplevel-management-unstable-v1-client-protocol.h"

namespace tessmark::platform {

namespace {

constexpr auto kToplevelAnswerTimeout = std::chrono::milliseconds(2000);

class WaylandWindows;

// One toplevel as last completed by a "done"; the pending values wait for it.
struct ForeignToplevel {
  WaylandWindows* owner = nullptr;
  std::string title, app_id;
  bool activated = false;
  std::string pending_title, pending_app_id;
  bool pending_activated = false;
};

class WaylandWindows final : public Windows {
 public:
  ~WaylandWindows() override {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    if (wake_[1] >= 0) (void)!::write(wake_[1], "x", 1);
    if (thread_.joinable()) thread_.join();
  }

  std::optional<WindowProcess> window_process(std::uint64_t) const override { return std::nullopt; }
  std::optional<std::vector<DesktopWindow>> stacking(std::size_t) const override { return std::nullopt; }

  std::optional<ForegroundWindow> foreground() const override {
    auto& self = const_cast<WaylandWindows&>(*this);
    std::unique_lock lock(mutex_);
    if (!self.start_locked()) return std::nullopt;
    // Everything the compositor sent before answering this sync has been applied after it.
    const std::uint64_t ticket = ++self.syncs_sent_;
    wl_callback_add_listener(wl_display_sync(display_), &kSyncListener, &self);
    wl_display_flush(display_);
    if (!changed_.wait_for(lock, kToplevelAnswerTimeout, [&] { return syncs_done_ >= ticket || lost_; }) || lost_)
      return std::nullopt;
    for (const auto& [handle, toplevel] : toplevels_) {
      if (!toplevel->activated) continue;
      ForegroundWindow out;
      out.title = toplevel->title;
      out.app_id = toplevel->app_id;
      return out;
    }
    return std::nullopt;
  }

 private:
  // Connects on first use; a compositor without the protocol stays unknown for good.
  bool start_locked() {
    if (started_) return manager_ != nullptr && !lost_;
    started_ = true;
    display_ = wl_display_connect(nullptr);
    if (!display_) return false;
    auto* registry = wl_display_get_registry(display_);
    wl_registry_add_listener(registry, &kRegistryListener, this);
    // A connection nobody reads is not kept open.
    if (wl_display_roundtrip(display_) < 0 || !manager_ || pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0) {
      manager_ = nullptr;
      wl_display_disconnect(display_);
      display_ = nullptr;
      return false;
    }
    zwlr_foreign_toplevel_manager_v1_add_listener(manager_, &kManagerListener, this);
    thread_ = std::thread([this] { serve(); });
    return true;
  }

  // Reads the compositor's events as they come (a client that leaves them unread would be
  // dropped once its buffer fills); handlers run here with the mutex held.
  void serve() {
    set_thread_name("tessmark-wl-win");
    for (;;) {
      std::unique_lock lock(mutex_);
      if (stopping_) return;
      if (!wayland_serve_once(display_, nullptr, wake_[0], lock)) lost_ = true;
      if (lost_ || stopping_) {
        changed_.notify_all();
        return;
      }
    }
  }

  static void on_global(void* data, wl_registry* registry, std::uint32_t name, const char* interface, std::uint32_t) {
    auto* self = static_cast<WaylandWindows*>(data);
    if (std::strcmp(interface, zwlr_foreign_toplevel_manager_v1_interface.name) == 0 && !self->manager_)
      self->manager_ = static_cast<zwlr_foreign_toplevel_manager_v1*>(
          wl_registry_bind(registry, name, &zwlr_foreign_toplevel_manager_v1_interface, 1));
  }
  static void on_global_remove(void*, wl_registry*, std::uint32_t) {}

  static void on_toplevel(void* data, zwlr_foreign_toplevel_manager_v1*, zwlr_foreign_toplevel_handle_v1* handle) {
    auto* self = static_cast<WaylandWindows*>(data);
    auto toplevel = std::make_unique<ForeignToplevel>();
    toplevel->owner = self;
    zwlr_foreign_toplevel_handle_v1_add_listener(handle, &kHandleListener, toplevel.get());
    self->toplevels_[handle] = std::move(toplevel);
  }
  static void on_finished(void* data, zwlr_foreign_toplevel_manager_v1*) {
    auto* self = static_cast<WaylandWindows*>(data);
    self->lost_ = true;
    self->changed_.notify_all();
  }

  static void on_title(void* data, zwlr_foreign_toplevel_handle_v1*, const char* title) {
    static_cast<ForeignToplevel*>(data)->pending_title = title ? title : "";
  }
  static void on_app_id(void* data, zwlr_foreign_toplevel_handle_v1*, const char* app_id) {
    static_cast<ForeignToplevel*>(data)->pending_app_id = app_id ? app_id : "";
  }
  static void on_output(void*, zwlr_foreign_toplevel_handle_v1*, wl_output*) {}
  static void on_state(void* data, zwlr_foreign_toplevel_handle_v1*, wl_array* states) {
    auto* toplevel = static_cast<ForeignToplevel*>(data);
    const auto* begin = static_cast<const std::uint32_t*>(states->data);
    const auto* end = begin + states->size / sizeof(std::uint32_t);
    toplevel->pending_activated =
        std::find(begin, end, std::uint32_t{ZWLR_FOREIGN_TOPLEVEL_HANDLE_V1_STATE_ACTIVATED}) != end;
  }
  static void on_done(void* data, zwlr_foreign_toplevel_handle_v1*) {
    auto* toplevel = static_cast<ForeignToplevel*>(data);
    toplevel->title = toplevel->pending_title;
    toplevel->app_id = toplevel->pending_app_id;
    toplevel->activated = toplevel->pending_activated;
  }
  static void on_closed(void* data, zwlr_foreign_toplevel_handle_v1* handle) {
    static_cast<ForeignToplevel*>(data)->owner->toplevels_.erase(handle);
    zwlr_foreign_toplevel_handle_v1_destroy(handle);
  }

  static void on_sync(void* data, wl_callback* callback, std::uint32_t) {
    auto* self = static_cast<WaylandWindows*>(data);
    wl_callback_destroy(callback);
    ++self->syncs_done_;
    self->changed_.notify_all();
  }

  static constexpr wl_registry_listener kRegistryListener{on_global, on_global_remove};
  static constexpr zwlr_foreign_toplevel_manager_v1_listener kManagerListener{on_toplevel, on_finished};
  static constexpr zwlr_foreign_toplevel_handle_v1_listener kHandleListener{on_title,  on_app_id, on_output, on_output,
                                                                            on_state,  on_done,   on_closed};
  static constexpr wl_callback_listener kSyncListener{on_sync};

  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  bool started_ = false, stopping_ = false, lost_ = false;
  wl_display* display_ = nullptr;
  zwlr_foreign_toplevel_manager_v1* manager_ = nullptr;
  std::map<zwlr_foreign_toplevel_handle_v1*, std::unique_ptr<ForeignToplevel>> toplevels_;
  std::uint64_t syncs_sent_ = 0, syncs_done_ = 0;
  int wake_[2] = {-1, -1};
  std::thread thread_;
};

}  // namespace

std::shared_ptr<Windows> wayland_windows() {
  static const std::shared_ptr<Windows> windows = std::make_shared<WaylandWindows>();
  return windows;
}

}  // namespace tessmark::platform
