// The tray: an AppIndicator (StatusNotifierItem over D-Bus) where a StatusNotifierWatcher runs,
// otherwise a status icon in the XEmbed system tray where a tray manager owns its selection.
// Both share one menu. Hosts come and go during a run; is_shown() says whether one shows the
// icon now, so that closing the main window quits instead of hiding it where nothing could
// bring it back.
#include <gio/gio.h>
#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <future>
#include <map>

#include "shell/main_thread.h"
#include "shell/shell.h"

namespace tessmark::shell {

using platform::Tray;
using platform::TrayItem;
using platform::TraySpec;
namespace {

// Runs `fn` on the main loop and waits for its value; directly when already there.
template <class T>
T on_main(std::function<T()> fn, T when_unreachable) {
  if (g_main_context_is_owner(g_main_context_default())) return fn();
  auto promise = std::make_shared<std::promise<T>>();
  auto future = promise->get_future();
  run_on_main([fn = std::move(fn), promise] { promise->set_value(fn()); });
  // A loop that has stopped never runs the job; the caller must not hang on it.
  if (future.wait_for(std::chrono::seconds(5)) != std::future_status::ready) return when_unreachable;
  return future.get();
}

constexpr const char* kWatcherName = "org.kde.StatusNotifierWatcher";

bool watcher_present() {
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (!bus) {
    if (error) g_error_free(error);
    return false;
  }
  GVariant* reply = g_dbus_connection_call_sync(
      bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameHasOwner",
      g_variant_new("(s)", kWatcherName), G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, 2000,
      nullptr, &error);
  bool present = false;
  if (reply) {
    gboolean owned = FALSE;
    g_variant_get(reply, "(b)", &owned);
    present = owned;
    g_variant_unref(reply);
  }
  if (error) g_error_free(error);
  g_object_unref(bus);
  return present;
}

// The indicator's own stand-in for a missing watcher is a status icon that opens the menu on a
// left click and cannot tell whether a tray took it; this subclass turns it off, and the tray
// keeps a status icon of its own instead.
GType quiet_indicator_type() {
  static GType type = [] {
    GTypeQuery query;
    g_type_query(APP_INDICATOR_TYPE, &query);
    return g_type_register_static_simple(
        APP_INDICATOR_TYPE, "TessmarkQuietIndicator", query.class_size,
        [](gpointer klass, gpointer) {
          auto* c = static_cast<AppIndicatorClass*>(klass);
          c->fallback = [](AppIndicator*) -> GtkStatusIcon* { return nullptr; };
          c->unfallback = [](AppIndicator*, GtkStatusIcon*) {};
        },
        query.instance_size, nullptr, GTypeFlags(0));
  }();
  return type;
}

// The application icon drawn once into a private folder: the indicator takes icons by file.
std::string write_icon(const std::string& dir) {
  const int size = 64;
  cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, size, size);
  cairo_t* cr = cairo_create(surface);
  const double r = 12;
  cairo_new_sub_path(cr);
  cairo_arc(cr, size - r - 2, r + 2, r, -M_PI / 2, 0);
  cairo_arc(cr, size - r - 2, size - r - 2, r, 0, M_PI / 2);
  cairo_arc(cr, r + 2, size - r - 2, r, M_PI / 2, M_PI);
  cairo_arc(cr, r + 2, r + 2, r, M_PI, 3 * M_PI / 2);
  cairo_close_path(cr);
  cairo_set_source_rgb(cr, 0.06, 0.6, 0.45);
  cairo_fill(cr);
  cairo_set_source_rgb(cr, 1, 1, 1);
  cairo_rectangle(cr, 14, 14, 36, 8);
  cairo_rectangle(cr, 28, 14, 8, 36);
  cairo_fill(cr);
  cairo_destroy(cr);
  ::mkdir(dir.c_str(), 0700);
  const std::string path = dir + "/tessmark.png";
  const bool ok = cairo_surface_write_to_png(surface, path.c_str()) == CAIRO_STATUS_SUCCESS;
  cairo_surface_destroy(surface);
  return ok ? path : std::string();
}

class IndicatorTray final : public Tray {
 public:
  ~IndicatorTray() override {
    if (watch_) g_bus_unwatch_name(watch_);
    if (status_icon_) {
      g_signal_handlers_disconnect_by_data(status_icon_, this);
      g_object_unref(status_icon_);
    }
    if (indicator_) g_object_unref(indicator_);
  }

  Result<void> build(const TraySpec& spec) {
    on_item_ = spec.on_item;
    menu_ = gtk_menu_new();
    for (const auto& item : spec.items) {
      GtkWidget* widget = nullptr;
      switch (item.kind) {
        case TrayItem::Kind::kSeparator:
          widget = gtk_separator_menu_item_new();
          break;
        case TrayItem::Kind::kCheck:
          widget = gtk_check_menu_item_new_with_label(item.label.c_str());
          gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(widget), item.checked);
          break;
        case TrayItem::Kind::kPlain:
          widget = gtk_menu_item_new_with_label(item.label.c_str());
          break;
      }
      if (!widget) return std::unexpected(Error{ErrorCode::kInternal, "tray menu item " + item.id + " cannot be built"});
      gtk_widget_set_sensitive(widget, item.enabled);
      if (item.kind != TrayItem::Kind::kSeparator) {
        items_[item.id] = widget;
        // "activate" runs after the check item has flipped its mark.
        g_object_set_data_full(G_OBJECT(widget), "tessmark-id", g_strdup(item.id.c_str()), g_free);
        g_signal_connect(widget, "activate", G_CALLBACK(+[](GtkMenuItem* w, gpointer self) {
                           // Setting a check mark from code activates the item too; only the user's clicks count.
                           if (static_cast<IndicatorTray*>(self)->setting_) return;
                           auto* tray = static_cast<IndicatorTray*>(self);
                           const char* id = static_cast<const char*>(g_object_get_data(G_OBJECT(w), "tessmark-id"));
                           if (tray->on_item_ && id) tray->on_item_(id);
                         }),
                         this);
      }
      gtk_widget_show(widget);
      gtk_menu_shell_append(GTK_MENU_SHELL(menu_), widget);
    }
    // Installed, the icon theme has the application's icon; run from a build, it is drawn here.
    const bool themed = gtk_icon_theme_has_icon(gtk_icon_theme_get_default(), "tessmark");
    const char* runtime = g_get_user_runtime_dir();
    const std::string icon =
        themed ? std::string() : write_icon(std::string(runtime ? runtime : g_get_user_cache_dir()) + "/tessmark-icons");
    indicator_ = APP_INDICATOR(g_object_new(quiet_indicator_type(), "id", ("tessmark-" + spec.id).c_str(), "category",
                                            "ApplicationStatus", "icon-name",
                                            themed || !icon.empty() ? "tessmark" : "image-x-generic", nullptr));
    if (!indicator_) return std::unexpected(Error{ErrorCode::kInternal, "the tray icon cannot be built"});
    if (!icon.empty()) {
      const std::string dir = icon.substr(0, icon.rfind('/'));
      app_indicator_set_icon_theme_path(indicator_, dir.c_str());
      app_indicator_set_icon_full(indicator_, "tessmark", spec.tooltip.c_str());
    }
    app_indicator_set_title(indicator_, spec.tooltip.c_str());
    app_indicator_set_menu(indicator_, GTK_MENU(menu_));
    app_indicator_set_status(indicator_, APP_INDICATOR_STATUS_ACTIVE);
    build_status_icon(icon, spec.tooltip);
    watcher_present_ = watcher_present();
    update_hosts();
    watch_ = g_bus_watch_name(
        G_BUS_TYPE_SESSION, kWatcherName, G_BUS_NAME_WATCHER_FLAGS_NONE,
        +[](GDBusConnection*, const gchar*, const gchar*, gpointer self) {
          static_cast<IndicatorTray*>(self)->watcher_present_ = true;
          static_cast<IndicatorTray*>(self)->update_hosts();
        },
        +[](GDBusConnection*, const gchar*, gpointer self) {
          static_cast<IndicatorTray*>(self)->watcher_present_ = false;
          static_cast<IndicatorTray*>(self)->update_hosts();
        },
        this, nullptr);
    return {};
  }

  bool is_shown() const override { return shown_.load(); }

  Result<void> set_label(const std::string& id, const std::string& label) override {
    return with_item(id, [label](GtkWidget* w) { gtk_menu_item_set_label(GTK_MENU_ITEM(w), label.c_str()); });
  }
  Result<void> set_checked(const std::string& id, bool checked) override {
    return with_item(id, [this, checked](GtkWidget* w) {
      if (!GTK_IS_CHECK_MENU_ITEM(w)) return;
      setting_ = true;
      gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(w), checked);
      setting_ = false;
    });
  }
  Result<bool> is_checked(const std::string& id) override {
    const int answer = on_main<int>(
        [this, id] {
          auto it = items_.find(id);
          if (it == items_.end() || !GTK_IS_CHECK_MENU_ITEM(it->second)) return -1;
          return gtk_check_menu_item_get_active(GTK_CHECK_MENU_ITEM(it->second)) ? 1 : 0;
        },
        -2);
    if (answer < 0) return std::unexpected(Error{ErrorCode::kNotFound, "tray item unavailable: " + id});
    return answer == 1;
  }
  Result<void> set_enabled(const std::string& id, bool enabled) override {
    return with_item(id, [enabled](GtkWidget* w) { gtk_widget_set_sensitive(w, enabled); });
  }

 private:
  Result<void> with_item(const std::string& id, std::function<void(GtkWidget*)> fn) {
    const bool done = on_main<bool>(
        [this, id, fn = std::move(fn)] {
          auto it = items_.find(id);
          if (it == items_.end()) return false;
          fn(it->second);
          return true;
        },
        false);
    if (!done) return std::unexpected(Error{ErrorCode::kNotFound, "tray item unavailable: " + id});
    return {};
  }

  G_GNUC_BEGIN_IGNORE_DEPRECATIONS
  // GtkStatusIcon is the toolkit's only XEmbed tray client; it docks itself whenever a tray
  // manager takes the selection and reports that through "embedded".
  void build_status_icon(const std::string& icon, const std::string& tooltip) {
    if (!icon.empty()) status_icon_ = gtk_status_icon_new_from_file(icon.c_str());
    else if (gtk_icon_theme_has_icon(gtk_icon_theme_get_default(), "tessmark")) status_icon_ = gtk_status_icon_new_from_icon_name("tessmark");
    else status_icon_ = gtk_status_icon_new_from_icon_name("image-x-generic");
    gtk_status_icon_set_visible(status_icon_, FALSE);
    gtk_status_icon_set_title(status_icon_, tooltip.c_str());
    gtk_status_icon_set_tooltip_text(status_icon_, tooltip.c_str());
    // A left click brings the window back, as the show item does; the menu opens on the right button.
    g_signal_connect(status_icon_, "activate", G_CALLBACK(+[](GtkStatusIcon*, gpointer self) {
                       auto* tray = static_cast<IndicatorTray*>(self);
                       if (tray->on_item_) tray->on_item_("show");
                     }),
                     this);
    g_signal_connect(status_icon_, "popup-menu", G_CALLBACK(+[](GtkStatusIcon* icon, guint button, guint time, gpointer self) {
                       gtk_menu_popup(GTK_MENU(static_cast<IndicatorTray*>(self)->menu_), nullptr, nullptr,
                                      gtk_status_icon_position_menu, icon, button, time);
                     }),
                     this);
    g_signal_connect(status_icon_, "notify::embedded", G_CALLBACK(+[](GObject*, GParamSpec*, gpointer self) {
                       static_cast<IndicatorTray*>(self)->update_hosts();
                     }),
                     this);
  }

  // The status icon stands in only while no watcher runs, so one host never shows two icons.
  void update_hosts() {
    if (status_icon_) gtk_status_icon_set_visible(status_icon_, !watcher_present_);
    const bool embedded = status_icon_ && !watcher_present_ && gtk_status_icon_is_embedded(status_icon_);
    shown_ = watcher_present_ || embedded;
  }
  G_GNUC_END_IGNORE_DEPRECATIONS

  std::function<void(const std::string&)> on_item_;
  GtkWidget* menu_ = nullptr;
  AppIndicator* indicator_ = nullptr;
  GtkStatusIcon* status_icon_ = nullptr;
  guint watch_ = 0;
  bool watcher_present_ = false;   // main thread
  std::atomic<bool> shown_{false};  // read from any thread
  std::map<std::string, GtkWidget*> items_;  // touched on the main thread only
  bool setting_ = false;                     // a mark is being set from code (main thread)
};

}  // namespace

Result<std::shared_ptr<Tray>> create_system_tray(const TraySpec& spec) {
  return on_main<Result<std::shared_ptr<Tray>>>(
      [spec]() -> Result<std::shared_ptr<Tray>> {
        auto tray = std::make_shared<IndicatorTray>();
        if (auto built = tray->build(spec); !built) return std::unexpected(built.error());
        return std::shared_ptr<Tray>(tray);
      },
      std::unexpected(Error{ErrorCode::kInternal, "the main loop did not build the tray"}));
}

}  // namespace tessmark::shell
