// The frozen capture's selector windows: borderless overlays over each display, with the
// frozen image painted under their pages, driven from any thread through the window host.
#include <gdk/gdkwayland.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstring>

#include "frozen_capture/frozen_capture.h"
#include "shell/window_shell_internal.h"

namespace tessmark::shell {

namespace {

bool on_wayland(GtkWidget* widget) { return GDK_IS_WAYLAND_DISPLAY(gtk_widget_get_display(widget)); }

// A Wayland client cannot place its windows: the overlay fills the output holding the point
// as a full-screen window instead.
void fullscreen_at(GtkWindow* win, int x, int y) {
  GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(win));
  GdkMonitor* wanted = gdk_display_get_monitor_at_point(display, x, y);
  for (int i = 0; i < gdk_display_get_n_monitors(display); ++i) {
    if (gdk_display_get_monitor(display, i) == wanted)
      return gtk_window_fullscreen_on_monitor(win, gtk_widget_get_screen(GTK_WIDGET(win)), i);
  }
  gtk_window_fullscreen(win);
}

// Paints `png` (the whole display, physical pixels) as the window's own background, so the
// image is on screen from the window's first frame, before its page has drawn anything; the
// page's transparent view lays the selection over it. The surface lives as long as the window.
void paint_under_page(Window& w, const std::string& png, double scale_factor) {
  struct Reader {
    const std::string* bytes;
    std::size_t at = 0;
  } reader{&png};
  cairo_surface_t* image = cairo_image_surface_create_from_png_stream(
      [](void* closure, unsigned char* data, unsigned int length) -> cairo_status_t {
        auto* r = static_cast<Reader*>(closure);
        if (r->bytes->size() - r->at < length) return CAIRO_STATUS_READ_ERROR;
        std::memcpy(data, r->bytes->data() + r->at, length);
        r->at += length;
        return CAIRO_STATUS_SUCCESS;
      },
      &reader);
  if (cairo_surface_status(image) != CAIRO_STATUS_SUCCESS) {
    cairo_surface_destroy(image);
    return;
  }
  // Logical pixels per physical one: the image fills the window exactly.
  const double scale = scale_factor > 0 ? 1.0 / scale_factor : 1.0;
  struct Background {
    cairo_surface_t* image;
    double scale;
  };
  // The window's own size in logical pixels decides: the toolkit's scale (GDK_SCALE) may
  // differ from what the display reported.
  auto draw = +[](GtkWidget* widget, cairo_t* cr, gpointer data) -> gboolean {
    auto* b = static_cast<Background*>(data);
    const int iw = cairo_image_surface_get_width(b->image), ih = cairo_image_surface_get_height(b->image);
    const int ww = gtk_widget_get_allocated_width(widget), wh = gtk_widget_get_allocated_height(widget);
    const double sx = iw > 0 && ww > 1 ? static_cast<double>(ww) / iw : b->scale;
    const double sy = ih > 0 && wh > 1 ? static_cast<double>(wh) / ih : b->scale;
    cairo_save(cr);
    cairo_scale(cr, sx, sy);
    cairo_set_source_surface(cr, b->image, 0, 0);
    cairo_set_operator(cr, CAIRO_OPERATOR_SOURCE);
    cairo_paint(cr);
    cairo_restore(cr);
    return FALSE;
  };
  g_signal_connect_data(w.gtk, "draw", G_CALLBACK(draw),
                        new Background{image, scale},
                        [](gpointer data, GClosure*) {
                          auto* b = static_cast<Background*>(data);
                          cairo_surface_destroy(b->image);
                          delete b;
                        },
                        GConnectFlags(0));
}

// Queries and commands from any thread, carried out on the main loop in order.
// Destroys are deferred to an idle callback: the caller may be that window's own
// script-message handler.
class ShellWindowHost : public frozen_capture::WindowHost {
 public:
  explicit ShellWindowHost(WindowShell::Impl* impl) : impl_(impl) {}

  std::vector<std::string> window_labels() override {
    Json labels = call_on_main([this](std::function<void(Json)> done) {
      Json list = Json::array();
      for (const auto& [label, w] : impl_->windows)
        if (!w->destroyed) list.push_back(label);
      done(list);
    });
    std::vector<std::string> out;
    if (labels.is_array())
      for (const auto& l : labels) out.push_back(l.get<std::string>());
    return out;
  }
  bool has_window(const std::string& label) override {
    return on_window(label, [](Window&) { return Json(true); }).value_or(Json(false)) == Json(true);
  }
  Result<void> create_selector_window(const frozen_capture::SelectorWindowSpec& spec) override {
    Json answer = call_on_main([this, spec](std::function<void(Json)> done) {
      if (impl_->find(spec.label)) return done(Json{{"err", "a window labelled " + spec.label + " already exists"}});
      auto def = overlay_definition(spec.label, spec.title, static_cast<int>(spec.width), static_cast<int>(spec.height));
      Window* w = impl_->create_window(def, spec.init_script);
      if (spec.background) {
        paint_under_page(*w, *spec.background, spec.scale_factor);
      } else if (GdkVisual* rgba = gdk_screen_get_rgba_visual(gtk_widget_get_screen(w->gtk))) {
        gtk_widget_set_visual(w->gtk, rgba);
      }
      style_overlay(*w);
      GtkWindow* win = GTK_WINDOW(w->gtk);
      // A Wayland window mapped without focus cannot take it later (no program may move the
      // focus there): the overlay takes it from its start, so Enter and Escape reach it.
      if (!on_wayland(w->gtk)) gtk_window_set_accept_focus(win, FALSE);
      gtk_window_move(win, spec.x, spec.y);
      done(Json{{"ok", true}});
    });
    return to_result(answer);
  }
  Result<void> show_passive(const std::string& label, std::int32_t x, std::int32_t y, std::uint32_t width,
                            std::uint32_t height) override {
    return to_result(on_window(label, [=](Window& w) {
      GtkWindow* win = GTK_WINDOW(w.gtk);
      const int scale = std::max(1, gtk_widget_get_scale_factor(w.gtk));
      gtk_window_move(win, x / scale, y / scale);
      // A fixed-size window takes the page's natural size; a small one must keep the size asked.
      gtk_window_set_resizable(win, TRUE);
      gtk_window_resize(win, static_cast<int>(width) / scale, static_cast<int>(height) / scale);
      if (on_wayland(w.gtk)) fullscreen_at(win, x / scale, y / scale);
      else gtk_window_set_accept_focus(win, FALSE);
      gtk_widget_realize(w.gtk);
      // An empty input shape lets clicks through to what lies below.
      cairo_region_t* none = cairo_region_create();
      gtk_widget_input_shape_combine_region(w.gtk, none);
      cairo_region_destroy(none);
      gtk_widget_show(w.gtk);
      gtk_window_move(win, x / scale, y / scale);
      // The window stands where it was asked once this returns: a frame grabbed next sees it there.
      gdk_display_sync(gtk_widget_get_display(w.gtk));
      return Json(true);
    }));
  }
  // A Wayland compositor draws nothing under a full-screen window, so the overlay there
  // always paints the image it was given, as on an X server without a compositing manager.
  bool is_composited() override {
    Json answer = call_on_main([](std::function<void(Json)> done) {
      GdkScreen* screen = gdk_screen_get_default();
      done(Json(screen && gdk_screen_is_composited(screen) && !GDK_IS_WAYLAND_DISPLAY(gdk_screen_get_display(screen))));
    });
    return answer.is_boolean() && answer.get<bool>();
  }
  Result<void> make_interactive(const std::string& label) override {
    return to_result(on_window(label, [](Window& w) {
      gtk_window_set_accept_focus(GTK_WINDOW(w.gtk), TRUE);
      gtk_widget_input_shape_combine_region(w.gtk, nullptr);
      return Json(true);
    }));
  }
  Result<void> focus(const std::string& label) override {
    return to_result(on_window(label, [](Window& w) {
      gtk_window_present(GTK_WINDOW(w.gtk));
      if (GdkWindow* gdk = gtk_widget_get_window(w.gtk)) gdk_window_focus(gdk, GDK_CURRENT_TIME);
      gtk_widget_grab_focus(GTK_WIDGET(w.view));
      return Json(true);
    }));
  }
  void destroy(const std::string& label) override {
    auto* heap = new std::pair<WindowShell::Impl*, std::string>(impl_, label);
    g_idle_add_full(
        G_PRIORITY_DEFAULT,
        [](gpointer data) -> gboolean {
          auto* p = static_cast<std::pair<WindowShell::Impl*, std::string>*>(data);
          if (Window* w = p->first->find(p->second)) gtk_widget_destroy(w->gtk);
          return G_SOURCE_REMOVE;
        },
        heap, [](gpointer data) { delete static_cast<std::pair<WindowShell::Impl*, std::string>*>(data); });
  }
  Result<bool> is_visible(const std::string& label) override {
    return to_bool(on_window(label, [](Window& w) { return Json(static_cast<bool>(gtk_widget_get_visible(w.gtk))); }));
  }
  Result<bool> is_focused(const std::string& label) override {
    return to_bool(on_window(label, [](Window& w) { return Json(static_cast<bool>(gtk_window_is_active(GTK_WINDOW(w.gtk)))); }));
  }
  Result<bool> is_minimized(const std::string& label) override {
    return to_bool(on_window(label, [](Window& w) {
      GdkWindow* gdk = gtk_widget_get_window(w.gtk);
      return Json(gdk && (gdk_window_get_state(gdk) & GDK_WINDOW_STATE_ICONIFIED) != 0);
    }));
  }
  Result<void> show(const std::string& label) override {
    return to_result(on_window(label, [](Window& w) { return gtk_widget_show(w.gtk), Json(true); }));
  }
  Result<void> hide(const std::string& label) override {
    return to_result(on_window(label, [](Window& w) { return gtk_widget_hide(w.gtk), Json(true); }));
  }
  Result<void> minimize(const std::string& label) override {
    return to_result(on_window(label, [](Window& w) { return gtk_window_iconify(GTK_WINDOW(w.gtk)), Json(true); }));
  }
  Result<void> unminimize(const std::string& label) override {
    return to_result(on_window(label, [](Window& w) { return gtk_window_deiconify(GTK_WINDOW(w.gtk)), Json(true); }));
  }
  Result<void> set_always_on_top(const std::string& label, bool on_top) override {
    return to_result(on_window(label, [on_top](Window& w) {
      gtk_window_set_keep_above(GTK_WINDOW(w.gtk), on_top);
      return Json(true);
    }));
  }
  Result<void> show_no_activate(const std::string& label, bool visible) override {
    return to_result(on_window(label, [visible](Window& w) {
      GtkWindow* win = GTK_WINDOW(w.gtk);
      if (visible) {
        const gboolean focus_on_map = gtk_window_get_focus_on_map(win);
        gtk_window_set_focus_on_map(win, FALSE);
        gtk_widget_show(w.gtk);
        gtk_window_set_focus_on_map(win, focus_on_map);
      } else {
        gtk_widget_hide(w.gtk);
      }
      // The server has carried the change out before a grab that follows on another connection.
      gdk_display_sync(gtk_widget_get_display(w.gtk));
      return Json(true);
    }));
  }

 private:
  Result<Json> on_window(const std::string& label, std::function<Json(Window&)> fn) {
    return with_window(*impl_, label, std::move(fn));
  }
  static Result<void> to_result(const Json& answer) {
    if (answer.contains("ok")) return {};
    return fail(ErrorCode::kIo, answer.value("err", std::string("window shell unavailable")));
  }
  static Result<void> to_result(const Result<Json>& answer) {
    if (answer) return {};
    return std::unexpected(answer.error());
  }
  static Result<bool> to_bool(const Result<Json>& answer) {
    if (!answer) return std::unexpected(answer.error());
    if (answer->is_boolean()) return answer->get<bool>();
    return fail(ErrorCode::kIo, "window shell unavailable");
  }

  WindowShell::Impl* impl_;
};

}  // namespace

app_config::WindowDefinition overlay_definition(const std::string& label, const std::string& title, int width,
                                                int height) {
  app_config::WindowDefinition def;
  def.label = label;
  def.title = title;
  def.width = width;
  def.height = height;
  def.min_width = def.min_height = 1;
  def.resizable = false;
  def.visible = false;
  def.decorations = false;
  def.focused = false;
  def.skip_taskbar = true;
  return def;
}

void style_overlay(Window& w) {
  GtkWindow* win = GTK_WINDOW(w.gtk);
  gtk_widget_set_app_paintable(w.gtk, TRUE);
  const GdkRGBA clear{0, 0, 0, 0};
  webkit_web_view_set_background_color(w.view, &clear);
  gtk_window_set_keep_above(win, TRUE);
  gtk_window_set_skip_pager_hint(win, TRUE);
  gtk_window_set_type_hint(win, GDK_WINDOW_TYPE_HINT_UTILITY);
  gtk_window_set_focus_on_map(win, FALSE);
}

std::shared_ptr<frozen_capture::WindowHost> make_selector_window_host(WindowShell::Impl* shell) {
  return std::make_shared<ShellWindowHost>(shell);
}

}  // namespace tessmark::shell
