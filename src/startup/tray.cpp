// The tray menu: its six items, what a click on each does, and the state through
// which the rest of the application keeps labels and check marks in step.
#include <cstdio>

#include "app/app_context.h"
#include "frozen_capture/frozen_capture.h"
#include "settings/settings_store.h"
#include "startup/startup.h"
#include "support/json.h"
#include "support/result.h"

namespace tessmark::startup {
namespace {

using platform::TrayItem;

std::shared_ptr<platform::Tray> tray_of(app::AppContext& context) {
  auto state = context.try_state<TrayMenuState>();
  return state ? state->tray : nullptr;
}

std::shared_ptr<ShellControl> shell_of(app::AppContext& context) { return context.try_state<ShellControl>(); }

void restore_if_ready(app::AppContext& context) {
  if (auto shell = shell_of(context); shell && shell->restore_main_window_if_ready) shell->restore_main_window_if_ready();
}

bool saved_clipboard_collection(app::AppContext& context) {
  if (auto state = context.try_state<settings::SettingsState>()) {
    if (auto loaded = state->store.load()) return loaded->clipboard_collection_enabled;
  }
  return false;
}

void tray_autostart_toggle(app::AppContext& context) {
  std::string failure;
  auto status = read_startup_status(context);
  if (status) {
    auto applied = apply_startup_mode(context, !status->enabled, status->administrator);
    if (applied) return;
    failure = applied.error();
  } else {
    failure = status.error();
  }
  if (!read_startup_status(context)) {
    if (auto tray = tray_of(context)) (void)tray->set_enabled("autostart", false);  // a tray without the item has nothing to disable
  }
  auto shell = shell_of(context);
  if (shell && shell->show_warning) {
    shell->show_warning(failure);
  } else {
    std::fprintf(stderr, "%s\n", failure.c_str());
  }
}

void tray_clipboard_collection_toggle(app::AppContext& context, bool requested) {
  std::function<std::expected<void, std::string>(bool)> toggle;
  if (auto hooks = context.try_state<LifecycleHooks>()) {
    std::lock_guard lock(hooks->mutex);
    toggle = hooks->set_clipboard_collection_enabled;
  }
  auto done = toggle ? toggle(requested) : std::unexpected(std::string("clipboard collection is not available"));
  if (!done) {
    std::fprintf(stderr, "clipboard collection toggle failed: %s\n", done.error().c_str());
    if (auto tray = tray_of(context)) (void)tray->set_checked("clipboard_collection", saved_clipboard_collection(context));  // the mark follows the next status change
    restore_if_ready(context);
    context.emit("clipboard-collection-toggle-failed", Json(nullptr));
  }
  if (auto tray = tray_of(context)) (void)tray->set_enabled("clipboard_collection", true);  // a tray without the item has nothing to enable
}

}  // namespace

std::string tray_item_label(std::string_view language, std::string_view id) {
  if (id == "show") return ui_text("tray_show", language);
  if (id == "topmost") return ui_text("tray_topmost", language);
  if (id == "autostart") return ui_text("tray_autostart", language);
  if (id == "clipboard_collection") return ui_text("tray_clipboard_collection", language);
  if (id == "screenshot") return ui_text("tray_screenshot", language);
  if (id == "quit") return ui_text("tray_quit", language);
  return {};
}

std::vector<TrayItem> tray_menu_items(std::string_view language, bool clipboard_collection_checked,
                                      std::optional<bool> autostart_checked) {
  auto item = [&](const char* id, TrayItem::Kind kind) {
    TrayItem i;
    i.id = id;
    i.kind = kind;
    i.label = tray_item_label(language, id);
    return i;
  };
  TrayItem separator;
  separator.kind = TrayItem::Kind::kSeparator;
  TrayItem clipboard = item("clipboard_collection", TrayItem::Kind::kCheck);
  clipboard.checked = clipboard_collection_checked;
  TrayItem autostart = item("autostart", TrayItem::Kind::kCheck);
  autostart.enabled = autostart_checked.has_value();
  autostart.checked = autostart_checked.value_or(false);
  return {item("show", TrayItem::Kind::kPlain), separator,         clipboard, item("topmost", TrayItem::Kind::kCheck),
          autostart,                            separator,         item("screenshot", TrayItem::Kind::kPlain),
          item("quit", TrayItem::Kind::kPlain)};
}

bool tray_is_shown(app::AppContext& context) {
  auto tray = tray_of(context);
  return tray && tray->is_shown();
}

void tray_item_set_checked(app::AppContext& context, const std::string& id, bool checked) {
  if (auto tray = tray_of(context)) (void)tray->set_checked(id, checked);  // the mark follows the next status change
}

void handle_tray_event(app::AppContext& context, const std::string& id) {
  if (id == "show") return restore_if_ready(context);
  if (id == "quit") return request_application_quit(context);
  if (id == "screenshot") {
    std::function<void()> take;
    if (auto hooks = context.try_state<LifecycleHooks>()) {
      std::lock_guard lock(hooks->mutex);
      take = hooks->take_screenshot;
    }
    if (take) take();
    return;
  }
  if (id == "topmost") {
    auto tray = tray_of(context);
    if (!tray) return;
    const bool on_top = tray->is_checked("topmost").value_or(false);
    if (auto frozen = context.try_state<frozen_capture::FrozenCaptureManager>()) {
      if (auto host = frozen->window_host(); host && host->has_window("main")) (void)host->set_always_on_top("main", on_top);  // the window keeps its stacking; the tray mark is read again next time
    }
    context.emit("topmost-changed", Json(on_top));
    return;
  }
  if (id == "autostart") {
    context.runtime().spawn_blocking([&context] { tray_autostart_toggle(context); });
    return;
  }
  if (id == "clipboard_collection") {
    auto tray = tray_of(context);
    if (!tray) return;
    const bool requested = tray->is_checked("clipboard_collection").value_or(false);
    (void)tray->set_enabled("clipboard_collection", false);  // a tray without the item has nothing to disable
    context.runtime().spawn_blocking([&context, requested] { tray_clipboard_collection_toggle(context, requested); });
  }
}

Result<void> build_tray(app::AppContext& context, const std::string& language,
                        const std::function<Result<std::shared_ptr<platform::Tray>>(const platform::TraySpec&)>& create) {
  std::optional<bool> autostart;
  if (auto status = read_startup_status(context)) {
    autostart = status->enabled;
  } else {
    std::fprintf(stderr, "无法读取登录自启动状态：%s\n", status.error().c_str());
  }
  platform::TraySpec spec;
  spec.id = "main";
  spec.tooltip = "Tessmark";
  spec.items = tray_menu_items(language, saved_clipboard_collection(context), autostart);
  spec.on_item = [&context](const std::string& id) { handle_tray_event(context, id); };
  auto tray = create(spec);
  if (!tray) return std::unexpected(tray.error());
  auto state = std::make_shared<TrayMenuState>();
  state->tray = *tray;
  context.manage<TrayMenuState>(state);
  return {};
}

}  // namespace tessmark::startup
