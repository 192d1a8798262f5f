// The desktop's windows through EWMH over XCB: the focused window is the root's
// _NET_ACTIVE_WINDOW, the stacking order _NET_CLIENT_LIST_STACKING (bottom first,
// so it is read backwards), a window's process its _NET_WM_PID; the process behind any window
// (a clipboard owner's, say) comes from the X-Resource extension first. Each call opens
// its own connection (callers come from any thread, a few times per capture), except the
// process lookup, which the clipboard collector makes for every change: it keeps one.
#include <unistd.h>
#include <xcb/res.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <mutex>

#include "platform/linux/wayland.h"
#include "platform/processes.h"
#include "platform/windows.h"

namespace tessmark::platform {

namespace {

class Connection {
 public:
  Connection() : conn_(xcb_connect(nullptr, &screen_number_)) {}
  ~Connection() {
    if (conn_) xcb_disconnect(conn_);
  }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  bool ok() const { return conn_ && !xcb_connection_has_error(conn_); }
  xcb_connection_t* get() const { return conn_; }
  xcb_window_t root() const {
    auto it = xcb_setup_roots_iterator(xcb_get_setup(conn_));
    for (int i = 0; i < screen_number_ && it.rem; ++i) xcb_screen_next(&it);
    return it.rem ? it.data->root : XCB_NONE;
  }
  xcb_atom_t atom(const char* name) const {
    auto reply = xcb_intern_atom_reply(conn_, xcb_intern_atom(conn_, 1, static_cast<std::uint16_t>(std::strlen(name)), name), nullptr);
    xcb_atom_t a = reply ? reply->atom : XCB_NONE;
    std::free(reply);
    return a;
  }

 private:
  int screen_number_ = 0;
  xcb_connection_t* conn_;
};

// The 32-bit items of a property; empty when it is absent or of another format.
std::vector<std::uint32_t> cardinals(const Connection& c, xcb_window_t window, xcb_atom_t property, xcb_atom_t type,
                                     std::uint32_t max_items = 4096) {
  std::vector<std::uint32_t> out;
  if (property == XCB_NONE) return out;
  auto reply = xcb_get_property_reply(c.get(), xcb_get_property(c.get(), 0, window, property, type, 0, max_items), nullptr);
  if (reply && reply->format == 32) {
    const auto* items = static_cast<const std::uint32_t*>(xcb_get_property_value(reply));
    out.assign(items, items + xcb_get_property_value_length(reply) / 4);
  }
  std::free(reply);
  return out;
}

std::string text_property(const Connection& c, xcb_window_t window, xcb_atom_t property, xcb_atom_t type) {
  if (property == XCB_NONE) return {};
  auto reply = xcb_get_property_reply(c.get(), xcb_get_property(c.get(), 0, window, property, type, 0, 1024), nullptr);
  std::string out;
  if (reply && reply->format == 8)
    out.assign(static_cast<const char*>(xcb_get_property_value(reply)),
               static_cast<std::size_t>(xcb_get_property_value_length(reply)));
  std::free(reply);
  return out;
}

int window_pid(const Connection& c, xcb_window_t window, xcb_atom_t net_wm_pid) {
  auto pid = cardinals(c, window, net_wm_pid, XCB_ATOM_CARDINAL, 1);
  return pid.empty() || pid[0] > 0x7fffffff ? 0 : static_cast<int>(pid[0]);
}

// The program behind a process id; a binary replaced since it started still names its path.
void fill_process(int pid, std::string& exe, std::string& command_line) {
  if (pid <= 0) return;
  auto info = system_processes().process(pid);
  if (!info) return;
  exe = info->exe;
  constexpr std::string_view kDeleted = " (deleted)";
  if (exe.ends_with(kDeleted)) exe.resize(exe.size() - kDeleted.size());
  command_line = info->cmdline;
}

// The process of the client that created the window, as the server knows it (local clients only).
int client_pid(const Connection& c, xcb_window_t window) {
  const xcb_query_extension_reply_t* ext = xcb_get_extension_data(c.get(), &xcb_res_id);
  if (!ext || !ext->present) return 0;
  xcb_res_client_id_spec_t spec{window, XCB_RES_CLIENT_ID_MASK_LOCAL_CLIENT_PID};
  auto reply = xcb_res_query_client_ids_reply(c.get(), xcb_res_query_client_ids(c.get(), 1, &spec), nullptr);
  if (!reply) return 0;
  int pid = 0;
  for (auto it = xcb_res_query_client_ids_ids_iterator(reply); it.rem; xcb_res_client_id_value_next(&it)) {
    if (!(it.data->spec.mask & XCB_RES_CLIENT_ID_MASK_LOCAL_CLIENT_PID)) continue;
    if (xcb_res_client_id_value_value_length(it.data) < 1) continue;
    const std::uint32_t value = *xcb_res_client_id_value_value(it.data);
    if (value > 0 && value <= 0x7fffffff) pid = static_cast<int>(value);
    break;
  }
  std::free(reply);
  return pid;
}

class X11Windows final : public Windows {
 public:
  std::optional<WindowProcess> window_process(std::uint64_t window) const override {
    if (window == 0 || window > 0xffffffffu) return std::nullopt;
    std::lock_guard lock(process_mutex_);
    if (!process_conn_ || !process_conn_->ok()) process_conn_ = std::make_unique<Connection>();
    const Connection& c = *process_conn_;
    if (!c.ok()) return std::nullopt;
    const auto w = static_cast<xcb_window_t>(window);
    WindowProcess out;
    // The server's word first: _NET_WM_PID is whatever the client chose to write.
    out.pid = client_pid(c, w);
    if (out.pid == 0) out.pid = window_pid(c, w, c.atom("_NET_WM_PID"));
    if (out.pid == 0) return std::nullopt;
    fill_process(out.pid, out.exe_path, out.command_line);
    return out;
  }

 private:
  mutable std::mutex process_mutex_;
  mutable std::unique_ptr<Connection> process_conn_;

 public:

  std::optional<ForegroundWindow> foreground() const override {
    Connection c;
    if (!c.ok()) return std::nullopt;
    const xcb_window_t root = c.root();
    auto active = cardinals(c, root, c.atom("_NET_ACTIVE_WINDOW"), XCB_ATOM_WINDOW, 1);
    if (active.empty() || active[0] == XCB_NONE) return std::nullopt;
    ForegroundWindow out;
    out.id = active[0];
    out.pid = window_pid(c, active[0], c.atom("_NET_WM_PID"));
    // Some programs never name their process: the server knows which local client made the window.
    if (out.pid == 0) out.pid = client_pid(c, active[0]);
    out.title = text_property(c, active[0], c.atom("_NET_WM_NAME"), c.atom("UTF8_STRING"));
    if (out.title.empty()) out.title = text_property(c, active[0], XCB_ATOM_WM_NAME, XCB_ATOM_STRING);
    fill_process(out.pid, out.exe_path, out.command_line);
    return out;
  }

  // The EWMH request a pager sends (source 2); the window manager decides and answers by
  // changing _NET_ACTIVE_WINDOW.
  bool activate(std::uint64_t window) const override {
    if (window == 0 || window > 0xffffffffu) return false;
    Connection c;
    if (!c.ok()) return false;
    const xcb_window_t root = c.root();
    const xcb_atom_t active = c.atom("_NET_ACTIVE_WINDOW");
    xcb_client_message_event_t event{};
    event.response_type = XCB_CLIENT_MESSAGE;
    event.format = 32;
    event.window = static_cast<xcb_window_t>(window);
    event.type = active;
    event.data.data32[0] = 2;
    event.data.data32[1] = XCB_CURRENT_TIME;
    xcb_send_event(c.get(), 0, root, XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT | XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY,
                   reinterpret_cast<const char*>(&event));
    xcb_flush(c.get());
    for (int i = 0; i < 20; ++i) {
      auto now = cardinals(c, root, active, XCB_ATOM_WINDOW, 1);
      if (!now.empty() && now[0] == window) return true;
      usleep(10'000);
    }
    return false;
  }

  std::optional<std::vector<DesktopWindow>> stacking(std::size_t limit) const override {
    Connection c;
    if (!c.ok()) return std::nullopt;
    const xcb_window_t root = c.root();
    std::vector<std::uint32_t> order = cardinals(c, root, c.atom("_NET_CLIENT_LIST_STACKING"), XCB_ATOM_WINDOW);
    if (order.empty()) {
      // No EWMH window manager: the root's children are the top-level windows, bottom first.
      auto tree = xcb_query_tree_reply(c.get(), xcb_query_tree(c.get(), root), nullptr);
      if (!tree) return std::nullopt;
      const auto* children = xcb_query_tree_children(tree);
      order.assign(children, children + xcb_query_tree_children_length(tree));
      std::free(tree);
    }
    std::reverse(order.begin(), order.end());
    const xcb_atom_t net_wm_pid = c.atom("_NET_WM_PID");
    const xcb_atom_t net_wm_state = c.atom("_NET_WM_STATE");
    const xcb_atom_t hidden = c.atom("_NET_WM_STATE_HIDDEN");
    const xcb_atom_t frame_extents = c.atom("_NET_FRAME_EXTENTS");
    std::vector<DesktopWindow> out;
    for (xcb_window_t w : order) {
      if (out.size() > limit) break;
      auto attributes = xcb_get_window_attributes_reply(c.get(), xcb_get_window_attributes(c.get(), w), nullptr);
      const bool viewable = attributes && attributes->map_state == XCB_MAP_STATE_VIEWABLE;
      std::free(attributes);
      if (!viewable) continue;
      auto states = cardinals(c, w, net_wm_state, XCB_ATOM_ATOM, 64);
      if (hidden != XCB_NONE && std::find(states.begin(), states.end(), hidden) != states.end()) continue;
      auto geometry = xcb_get_geometry_reply(c.get(), xcb_get_geometry(c.get(), w), nullptr);
      if (!geometry) continue;
      const double width = geometry->width, height = geometry->height;
      std::free(geometry);
      auto at = xcb_translate_coordinates_reply(c.get(), xcb_translate_coordinates(c.get(), w, root, 0, 0), nullptr);
      if (!at) continue;
      DesktopWindow d;
      d.id = w;
      d.x = at->dst_x;
      d.y = at->dst_y;
      d.width = width;
      d.height = height;
      std::free(at);
      // left, right, top, bottom: the decorations the window manager drew around the client.
      auto frame = cardinals(c, w, frame_extents, XCB_ATOM_CARDINAL, 4);
      if (frame.size() == 4) {
        d.x -= frame[0];
        d.y -= frame[2];
        d.width += static_cast<double>(frame[0]) + frame[1];
        d.height += static_cast<double>(frame[2]) + frame[3];
      }
      if (!(d.width > 0) || !(d.height > 0)) continue;
      d.pid = window_pid(c, w, net_wm_pid);
      if (d.pid == 0) d.pid = client_pid(c, w);
      fill_process(d.pid, d.exe_path, d.command_line);
      out.push_back(std::move(d));
    }
    return out;
  }
};

}  // namespace

std::shared_ptr<Windows> system_windows() {
  if (wayland_session()) return wayland_windows();
  static const std::shared_ptr<Windows> windows = std::make_shared<X11Windows>();
  return windows;
}

}  // namespace tessmark::platform
