// The X11 screen over XCB: XCB reports errors per request, so a failed grab never
// reaches a process-wide Xlib error handler (GDK owns that one in the app).
// Monitors come from RandR 1.5; without it the root window is the one monitor.
// Pixels come through MIT-SHM when the server offers it, else through GetImage.
#include <cmath>

#include "platform/linux/wayland.h"
#include "platform/linux/x11_pixels.h"
#include "platform/screen.h"

#include <sys/ipc.h>
#include <sys/shm.h>
#include <xcb/randr.h>
#include <xcb/shm.h>
#include <xcb/xcb.h>

#include <cstdlib>
#include <cstring>
#include <mutex>

namespace tessmark::platform {

namespace x11 {

Display display_from_monitor(const Monitor& m, std::size_t position) {
  Display d;
  std::string lower = m.name;
  for (char& c : lower) c = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  d.id = "x11:" + (m.name.empty() ? "monitor-" + std::to_string(position) : lower);
  d.origin_x = m.x;
  d.origin_y = m.y;
  d.width = static_cast<std::uint32_t>(m.width);
  d.height = static_cast<std::uint32_t>(m.height);
  // The server knows pixels and millimetres; the effective DPI is taken in the
  // usual 25 % steps so that a 97-DPI panel is not "1.0104x".
  if (m.width_mm > 0 && m.width > 0) {
    const double steps = std::round(m.width * 25.4 / m.width_mm / 96.0 * 4.0) / 4.0;
    if (std::isfinite(steps) && steps > 0) d.scale_factor = steps;
  }
  d.name = !m.name.empty() ? m.name : "Display " + std::to_string(position);
  d.primary = m.primary;
  return d;
}

Result<Image> bgrx_to_rgba(const std::uint8_t* data, std::size_t length, std::size_t stride, std::uint32_t width,
                           std::uint32_t height) {
  const std::size_t row = static_cast<std::size_t>(width) * 4;
  if (!data || width == 0 || height == 0) return fail(ErrorCode::kInvalidInput, "empty grabbed image");
  if (stride < row)
    return fail(ErrorCode::kInvalidInput, "row stride " + std::to_string(stride) + " is smaller than the " +
                                              std::to_string(row) + "-byte pixel row");
  // The last row needs only its pixels, not a whole stride.
  if (stride * (height - 1) + row > length) return fail(ErrorCode::kInvalidInput, "BGRX row falls outside the supplied buffer");
  Image image{width, height, std::vector<std::uint8_t>(row * height)};
  std::uint8_t* out = image.rgba.data();
  for (std::uint32_t y = 0; y < height; ++y) {
    const std::uint8_t* in = data + stride * y;
    for (std::uint32_t x = 0; x < width; ++x, in += 4, out += 4) {
      out[0] = in[2];
      out[1] = in[1];
      out[2] = in[0];
      out[3] = 255;
    }
  }
  return image;
}

}  // namespace x11

namespace {

template <class T>
struct Freed {
  T* p = nullptr;
  ~Freed() { std::free(p); }
  T* operator->() const { return p; }
  explicit operator bool() const { return p != nullptr; }
};

std::string error_text(const char* what, xcb_generic_error_t* e) {
  std::string text = std::string(what) + " failed";
  if (e) text += " (X error " + std::to_string(e->error_code) + ")";
  std::free(e);
  return text;
}

// One shared-memory segment attached to the server, reused while big enough.
struct ShmSegment {
  int id = -1;
  std::uint8_t* addr = nullptr;
  std::size_t size = 0;
  xcb_shm_seg_t seg = 0;
};

class X11Screen : public Screen {
 public:
  explicit X11Screen(std::string display_name) : display_name_(std::move(display_name)) {}
  ~X11Screen() override {
    std::lock_guard lock(mutex_);
    release_segments();
    if (conn_) xcb_disconnect(conn_);
  }

  Result<std::vector<Display>> displays() override {
    auto monitors = raw_monitors();
    if (!monitors) return std::unexpected(monitors.error());
    std::vector<Display> out;
    for (std::size_t i = 0; i < monitors->size(); ++i) out.push_back(x11::display_from_monitor((*monitors)[i], i + 1));
    return out;
  }

  Result<Image> grab(const DisplayRegion& region) override {
    auto all = displays();
    if (!all) return std::unexpected(all.error());
    const Display* display = nullptr;
    for (const auto& d : *all)
      if (d.id == region.display_id) display = &d;
    if (!display) return fail(ErrorCode::kNotFound, "display is no longer available: " + region.display_id);
    if (region.width == 0 || region.height == 0 || std::uint64_t{region.x} + region.width > display->width ||
        std::uint64_t{region.y} + region.height > display->height)
      return fail(ErrorCode::kInvalidInput, "invalid capture region");
    auto pixels = grab_root(display->origin_x + static_cast<int>(region.x), display->origin_y + static_cast<int>(region.y),
                            static_cast<int>(region.width), static_cast<int>(region.height));
    if (!pixels) return std::unexpected(pixels.error());
    return x11::bgrx_to_rgba(pixels->bytes.data(), pixels->bytes.size(), pixels->stride, region.width, region.height);
  }

 private:
  struct Pixels {
    std::size_t stride = 0;
    std::vector<std::uint8_t> bytes;
  };

  Result<std::vector<x11::Monitor>> raw_monitors() {
    std::lock_guard lock(mutex_);
    if (auto c = connect(); !c) return std::unexpected(c.error());
    std::vector<x11::Monitor> out;
    if (randr_monitors_) {
      xcb_generic_error_t* e = nullptr;
      Freed<xcb_randr_get_monitors_reply_t> reply{
          xcb_randr_get_monitors_reply(conn_, xcb_randr_get_monitors(conn_, root_, 1), &e)};
      if (!reply) return fail(ErrorCode::kIo, error_text("RRGetMonitors", e));
      for (auto it = xcb_randr_get_monitors_monitors_iterator(reply.p); it.rem; xcb_randr_monitor_info_next(&it)) {
        x11::Monitor m;
        m.name = atom_name(it.data->name);
        m.x = it.data->x;
        m.y = it.data->y;
        m.width = it.data->width;
        m.height = it.data->height;
        m.width_mm = static_cast<int>(it.data->width_in_millimeters);
        m.primary = it.data->primary != 0;
        out.push_back(std::move(m));
      }
      return out;
    }
    x11::Monitor m;
    m.name = "screen";
    m.width = screen_->width_in_pixels;
    m.height = screen_->height_in_pixels;
    m.width_mm = screen_->width_in_millimeters;
    m.primary = true;
    out.push_back(std::move(m));
    return out;
  }

  Result<Pixels> grab_root(int x, int y, int width, int height) {
    std::unique_lock lock(mutex_);
    if (auto c = connect(); !c) return std::unexpected(c.error());
    if (width <= 0 || height <= 0) return fail(ErrorCode::kInvalidInput, "empty rectangle");
    if (!pixel_format_ok_) return fail(ErrorCode::kUnsupported, "root window pixel format is not 32-bit BGRX");
    const std::size_t row = static_cast<std::size_t>(width) * 4;
    const std::size_t size = row * static_cast<std::size_t>(height);
    if (shm_) {
      ShmSegment seg = take_segment(size);
      lock.unlock();  // XCB is thread-safe: grabs of several monitors overlap
      auto result = shm_grab(seg, x, y, width, height, size);
      lock.lock();
      give_back(seg);
      if (result) return result;
      shm_ = false;  // a server that refuses the segment (remote, restricted) gets the plain road from now on
    }
    lock.unlock();
    xcb_generic_error_t* e = nullptr;
    Freed<xcb_get_image_reply_t> reply{xcb_get_image_reply(
        conn_,
        xcb_get_image(conn_, XCB_IMAGE_FORMAT_Z_PIXMAP, root_, static_cast<std::int16_t>(x),
                      static_cast<std::int16_t>(y), static_cast<std::uint16_t>(width),
                      static_cast<std::uint16_t>(height), ~0u),
        &e)};
    if (!reply) return fail(ErrorCode::kIo, error_text("GetImage", e));
    const int length = xcb_get_image_data_length(reply.p);
    if (length < 0 || static_cast<std::size_t>(length) < size) return fail(ErrorCode::kIo, "GetImage returned a short image");
    Pixels out;
    out.stride = row;
    const std::uint8_t* data = xcb_get_image_data(reply.p);
    out.bytes.assign(data, data + size);
    return out;
  }

  Result<void> connect() {
    if (conn_) return {};
    int screen_number = 0;
    xcb_connection_t* c = xcb_connect(display_name_.empty() ? nullptr : display_name_.c_str(), &screen_number);
    if (!c || xcb_connection_has_error(c)) {
      if (c) xcb_disconnect(c);
      return fail(ErrorCode::kUnsupported, "cannot open the X display");
    }
    auto it = xcb_setup_roots_iterator(xcb_get_setup(c));
    for (int i = 0; i < screen_number && it.rem; ++i) xcb_screen_next(&it);
    conn_ = c;
    screen_ = it.data;
    root_ = screen_->root;
    pixel_format_ok_ = root_is_bgrx();

    if (const auto* ext = xcb_get_extension_data(conn_, &xcb_randr_id); ext && ext->present) {
      Freed<xcb_randr_query_version_reply_t> v{
          xcb_randr_query_version_reply(conn_, xcb_randr_query_version(conn_, 1, 5), nullptr)};
      randr_monitors_ = v && (v->major_version > 1 || (v->major_version == 1 && v->minor_version >= 5));
    }
    if (const auto* ext = xcb_get_extension_data(conn_, &xcb_shm_id); ext && ext->present) {
      Freed<xcb_shm_query_version_reply_t> v{xcb_shm_query_version_reply(conn_, xcb_shm_query_version(conn_), nullptr)};
      shm_ = static_cast<bool>(v);
    }
    return {};
  }

  // The grabs copy 32-bit pixels little-endian: B, G, R, padding.
  bool root_is_bgrx() const {
    int bpp = 0;
    for (auto f = xcb_setup_pixmap_formats_iterator(xcb_get_setup(conn_)); f.rem; xcb_format_next(&f)) {
      if (f.data->depth == screen_->root_depth) bpp = f.data->bits_per_pixel;
    }
    if (bpp != 32 || xcb_get_setup(conn_)->image_byte_order != XCB_IMAGE_ORDER_LSB_FIRST) return false;
    for (auto d = xcb_screen_allowed_depths_iterator(screen_); d.rem; xcb_depth_next(&d)) {
      for (auto v = xcb_depth_visuals_iterator(d.data); v.rem; xcb_visualtype_next(&v)) {
        if (v.data->visual_id == screen_->root_visual) {
          return v.data->red_mask == 0xFF0000 && v.data->green_mask == 0xFF00 && v.data->blue_mask == 0xFF;
        }
      }
    }
    return false;
  }

  std::string atom_name(xcb_atom_t atom) {
    Freed<xcb_get_atom_name_reply_t> r{xcb_get_atom_name_reply(conn_, xcb_get_atom_name(conn_, atom), nullptr)};
    if (!r) return {};
    return std::string(xcb_get_atom_name_name(r.p), static_cast<std::size_t>(xcb_get_atom_name_name_length(r.p)));
  }

  // Segments are kept for the next grab; each concurrent grab takes its own.
  ShmSegment take_segment(std::size_t size) {
    for (auto it = free_.begin(); it != free_.end(); ++it) {
      if (it->size >= size) {
        ShmSegment s = *it;
        free_.erase(it);
        return s;
      }
    }
    return {};
  }
  void give_back(const ShmSegment& s) {
    if (s.addr) free_.push_back(s);
    while (free_.size() > 8) {
      detach(free_.front());
      free_.erase(free_.begin());
    }
  }
  void detach(const ShmSegment& s) {
    if (!s.addr) return;
    xcb_shm_detach(conn_, s.seg);
    xcb_flush(conn_);
    shmdt(s.addr);
  }
  void release_segments() {
    for (auto& s : free_) detach(s);
    free_.clear();
  }

  Result<Pixels> shm_grab(ShmSegment& seg, int x, int y, int width, int height, std::size_t size) {
    if (!seg.addr) {
      const int id = shmget(IPC_PRIVATE, size, IPC_CREAT | 0600);
      if (id < 0) return fail(ErrorCode::kIo, "shmget failed");
      void* addr = shmat(id, nullptr, 0);
      if (addr == reinterpret_cast<void*>(-1)) {
        shmctl(id, IPC_RMID, nullptr);
        return fail(ErrorCode::kIo, "shmat failed");
      }
      const xcb_shm_seg_t s = xcb_generate_id(conn_);
      xcb_generic_error_t* e = xcb_request_check(conn_, xcb_shm_attach_checked(conn_, s, static_cast<std::uint32_t>(id), 0));
      // Removed now: the segment lives until both sides detach, and never outlives the process.
      shmctl(id, IPC_RMID, nullptr);
      if (e) {
        shmdt(addr);
        return fail(ErrorCode::kIo, error_text("ShmAttach", e));
      }
      seg = ShmSegment{id, static_cast<std::uint8_t*>(addr), size, s};
    }
    xcb_generic_error_t* e = nullptr;
    Freed<xcb_shm_get_image_reply_t> reply{xcb_shm_get_image_reply(
        conn_,
        xcb_shm_get_image(conn_, root_, static_cast<std::int16_t>(x), static_cast<std::int16_t>(y),
                          static_cast<std::uint16_t>(width), static_cast<std::uint16_t>(height), ~0u,
                          XCB_IMAGE_FORMAT_Z_PIXMAP, seg.seg, 0),
        &e)};
    if (!reply) return fail(ErrorCode::kIo, error_text("ShmGetImage", e));
    Pixels out;
    out.stride = static_cast<std::size_t>(width) * 4;
    out.bytes.assign(seg.addr, seg.addr + size);
    return out;
  }

  std::string display_name_;
  std::mutex mutex_;
  xcb_connection_t* conn_ = nullptr;
  xcb_screen_t* screen_ = nullptr;
  xcb_window_t root_ = 0;
  bool randr_monitors_ = false;
  bool shm_ = false;
  bool pixel_format_ok_ = false;
  std::vector<ShmSegment> free_;
};

}  // namespace

std::shared_ptr<Screen> system_screen() {
  if (wayland_session()) return wayland_screen();
  static const std::shared_ptr<Screen> screen = std::make_shared<X11Screen>(std::string());
  return screen;
}

}  // namespace tessmark::platform
