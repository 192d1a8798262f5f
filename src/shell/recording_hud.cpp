// The screenshot recording's HUD: a small transparent window kept above the others and
// never focused, sized and placed in physical pixels by its owner. Only its card takes
// clicks, and without a compositing manager only the card is drawn at all.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <cmath>

#include "screenshot_recording/screenshot_recording.h"
#include "shell/window_shell_internal.h"

namespace tessmark::shell {

namespace {

// The page draws its card this far inside the window's edges, with these rounded corners
// (logical pixels, as recordingHud.css has them).
constexpr int kCardInset = 16;
constexpr int kCardRadius = 12;

// The card's rounded rectangle, a strip per row inside the corners.
cairo_region_t* card_region(int width, int height) {
  cairo_region_t* region = cairo_region_create();
  const int w = width - 2 * kCardInset, h = height - 2 * kCardInset;
  if (w <= 0 || h <= 0) return region;
  const int r = std::min({kCardRadius, w / 2, h / 2});
  for (int row = 0; row < h; ++row) {
    const int from_edge = row < r ? r - row : (row >= h - r ? row - (h - r) + 1 : 0);
    const double dy = from_edge - 0.5;
    const int cut = from_edge ? static_cast<int>(std::ceil(r - std::sqrt(std::max(0.0, double(r) * r - dy * dy)))) : 0;
    const cairo_rectangle_int_t strip{kCardInset + cut, kCardInset + row, w - 2 * cut, 1};
    cairo_region_union_rectangle(region, &strip);
  }
  return region;
}

// Clicks on the transparent margin reach the window below; where no compositor blends the
// margin away, the window's visible shape is the card too, or the margin shows black.
void shape_to_card(GtkWidget* window) {
  int width = 0, height = 0;
  gtk_window_get_size(GTK_WINDOW(window), &width, &height);
  cairo_region_t* card = card_region(width, height);
  gtk_widget_input_shape_combine_region(window, card);
  gtk_widget_shape_combine_region(window, gdk_screen_is_composited(gtk_widget_get_screen(window)) ? nullptr : card);
  cairo_region_destroy(card);
}

// GTK speaks logical pixels; the HUD's rules speak physical ones, so sizes and positions
// are multiplied by the window's (integer) scale on the way out and divided on the way in.
class ShellHudHost final : public screenshot_recording::HudWindowHost {
 public:
  explicit ShellHudHost(WindowShell::Impl* impl) : impl_(impl), windows_(make_selector_window_host(impl)) {}

  bool has_window(std::string_view label) override { return windows_->has_window(std::string(label)); }
  Result<void> create_hud_window(double logical_width, double logical_height) override {
    Json answer = call_on_main([this, logical_width, logical_height](std::function<void(Json)> done) {
      const std::string label(screenshot_recording::kHudLabel);
      if (impl_->find(label)) return done(Json{{"err", "a window labelled " + label + " already exists"}});
      auto def = overlay_definition(label, "Tessmark", static_cast<int>(std::lround(logical_width)),
                                    static_cast<int>(std::lround(logical_height)));
      Window* w = impl_->create_window(def, "window.__TESSMARK_SCREENSHOT_RECORDING_HUD__ = true;");
      if (GdkVisual* rgba = gdk_screen_get_rgba_visual(gtk_widget_get_screen(w->gtk))) gtk_widget_set_visual(w->gtk, rgba);
      style_overlay(*w);
      // A window that may not be resized keeps at least the web view's natural size (taller
      // than the compact card); the size hints keep the user from resizing it instead.
      gtk_window_set_resizable(GTK_WINDOW(w->gtk), TRUE);
      fix_size(GTK_WINDOW(w->gtk), static_cast<int>(std::lround(logical_width)), static_cast<int>(std::lround(logical_height)));
      g_signal_connect(w->gtk, "size-allocate", G_CALLBACK(+[](GtkWidget* widget, GdkRectangle*, gpointer) {
                         shape_to_card(widget);
                       }), nullptr);
      // A window manager copies the input shape to its frame only when told of a change
      // after it took the window in, so it is set again once the window is mapped.
      g_signal_connect(w->gtk, "map-event", G_CALLBACK(+[](GtkWidget* widget, GdkEvent*, gpointer) -> gboolean {
                         shape_to_card(widget);
                         return FALSE;
                       }), nullptr);
      g_signal_connect_object(gtk_widget_get_screen(w->gtk), "composited-changed",
                              G_CALLBACK(+[](GdkScreen*, gpointer window) { shape_to_card(GTK_WIDGET(window)); }), w->gtk,
                              GConnectFlags(0));
      gtk_widget_realize(w->gtk);
      shape_to_card(w->gtk);
      done(Json{{"ok", true}});
    });
    if (answer.contains("ok")) return {};
    return fail(ErrorCode::kIo, answer.value("err", std::string("window shell unavailable")));
  }
  Result<void> hide(std::string_view label) override { return windows_->hide(std::string(label)); }
  Result<bool> is_visible(std::string_view label) override { return windows_->is_visible(std::string(label)); }
  Result<void> show_inactive(std::string_view label) override { return windows_->show_no_activate(std::string(label), true); }
  Result<double> scale_factor(std::string_view label) override {
    auto v = query(label, [](Window& w) { return Json(std::max(1, gtk_widget_get_scale_factor(w.gtk))); });
    if (!v) return std::unexpected(v.error());
    return v->get<double>();
  }
  Result<std::pair<std::uint32_t, std::uint32_t>> inner_size(std::string_view label) override {
    auto v = query(label, [](Window& w) {
      int width = 0, height = 0;
      gtk_window_get_size(GTK_WINDOW(w.gtk), &width, &height);
      const int scale = std::max(1, gtk_widget_get_scale_factor(w.gtk));
      return Json::array({std::max(0, width) * scale, std::max(0, height) * scale});
    });
    if (!v) return std::unexpected(v.error());
    return std::pair{(*v)[0].get<std::uint32_t>(), (*v)[1].get<std::uint32_t>()};
  }
  Result<std::pair<std::int32_t, std::int32_t>> outer_position(std::string_view label) override {
    auto v = query(label, [](Window& w) {
      int x = 0, y = 0;
      gtk_window_get_position(GTK_WINDOW(w.gtk), &x, &y);
      const int scale = std::max(1, gtk_widget_get_scale_factor(w.gtk));
      return Json::array({x * scale, y * scale});
    });
    if (!v) return std::unexpected(v.error());
    return std::pair{(*v)[0].get<std::int32_t>(), (*v)[1].get<std::int32_t>()};
  }
  Result<void> set_inner_size(std::string_view label, double logical_width, double logical_height) override {
    auto v = query(label, [=](Window& w) {
      fix_size(GTK_WINDOW(w.gtk), static_cast<int>(std::lround(logical_width)), static_cast<int>(std::lround(logical_height)));
      return Json(true);
    });
    if (!v) return std::unexpected(v.error());
    return {};
  }
  Result<void> set_position(std::string_view label, std::int32_t x, std::int32_t y) override {
    auto v = query(label, [=](Window& w) {
      const int scale = std::max(1, gtk_widget_get_scale_factor(w.gtk));
      gtk_window_move(GTK_WINDOW(w.gtk), x / scale, y / scale);
      return Json(true);
    });
    if (!v) return std::unexpected(v.error());
    return {};
  }
  Result<std::optional<screenshot_recording::MonitorArea>> monitor_of(std::string_view label) override {
    auto v = query(label, [](Window& w) {
      gtk_widget_realize(w.gtk);
      GdkWindow* gdk = gtk_widget_get_window(w.gtk);
      GdkMonitor* m = gdk ? gdk_display_get_monitor_at_window(gtk_widget_get_display(w.gtk), gdk) : nullptr;
      return monitor_json(m);
    });
    if (!v) return std::unexpected(v.error());
    return area(*v);
  }
  Result<std::optional<screenshot_recording::ScreenRect>> shown_area(std::string_view label) override {
    auto v = query(label, [](Window& w) -> Json {
      GdkWindow* gdk = gtk_widget_get_window(w.gtk);
      if (!gdk || !gtk_widget_get_visible(w.gtk) || (gdk_window_get_state(gdk) & GDK_WINDOW_STATE_ICONIFIED)) return nullptr;
      GdkRectangle frame{};
      gdk_window_get_frame_extents(gdk, &frame);
      const int scale = std::max(1, gtk_widget_get_scale_factor(w.gtk));
      return Json::array({frame.x * scale, frame.y * scale, std::max(0, frame.width) * scale, std::max(0, frame.height) * scale});
    });
    if (!v) return std::unexpected(v.error());
    if (!v->is_array()) return std::optional<screenshot_recording::ScreenRect>{};
    return std::optional<screenshot_recording::ScreenRect>{screenshot_recording::ScreenRect{
        (*v)[0].get<std::int32_t>(), (*v)[1].get<std::int32_t>(), (*v)[2].get<std::uint32_t>(), (*v)[3].get<std::uint32_t>()}};
  }
  Result<std::optional<screenshot_recording::MonitorArea>> primary_monitor() override {
    Json v = call_on_main([](std::function<void(Json)> done) {
      GdkDisplay* display = gdk_display_get_default();
      done(monitor_json(display ? gdk_display_get_primary_monitor(display) : nullptr));
    });
    return area(v);
  }

 private:
  static void fix_size(GtkWindow* win, int width, int height) {
    GdkGeometry hints{};
    hints.min_width = hints.max_width = width;
    hints.min_height = hints.max_height = height;
    gtk_window_set_geometry_hints(win, nullptr, &hints, GdkWindowHints(GDK_HINT_MIN_SIZE | GDK_HINT_MAX_SIZE));
    gtk_window_resize(win, width, height);
  }
  static Json monitor_json(GdkMonitor* m) {
    if (!m) return nullptr;
    GdkRectangle work{};
    gdk_monitor_get_workarea(m, &work);
    const int scale = std::max(1, gdk_monitor_get_scale_factor(m));
    return Json::array({work.x * scale, work.y * scale, std::max(0, work.width) * scale, std::max(0, work.height) * scale, scale});
  }
  static std::optional<screenshot_recording::MonitorArea> area(const Json& v) {
    if (!v.is_array()) return std::nullopt;
    return screenshot_recording::MonitorArea{v[0].get<std::int32_t>(), v[1].get<std::int32_t>(), v[2].get<std::uint32_t>(),
                                             v[3].get<std::uint32_t>(), v[4].get<double>()};
  }
  Result<Json> query(std::string_view label, std::function<Json(Window&)> fn) {
    return with_window(*impl_, std::string(label), std::move(fn));
  }

  WindowShell::Impl* impl_;
  // The window operations it shares with the selectors.
  std::shared_ptr<frozen_capture::WindowHost> windows_;
};

}  // namespace

std::shared_ptr<screenshot_recording::HudWindowHost> make_hud_window_host(WindowShell::Impl* shell) {
  return std::make_shared<ShellHudHost>(shell);
}

}  // namespace tessmark::shell
