// The configuration record and the permission check over its grants.
#include "app_config/app_config.h"

#include <algorithm>

namespace tessmark::app_config {
namespace {

// Builds the built-in configuration record and decides, by window label, whether a shell operation
// may run. Operation names are joined as "facility.name" strings, gathered into a base list and a
// main-window list, and copied into the grants by build_app_context. check_operation then walks
// those grants: an operation passes when an allowing grant names it and matches the label through
// glob_match, and no matching deny grant names it too. Names are compared exactly, so a table
// entry must equal the caller's text. The URL scheme check stands apart from the grants.
std::vector<std::string> prefixed(std::string_view facility, std::initializer_list<const char*> names) {
  std::vector<std::string> out;
  for (const char* n : names) out.push_back(std::string(facility) + "." + n);
  return out;
}

void append(std::vector<std::string>& to, const std::vector<std::string>& from) {
  to.insert(to.end(), from.begin(), from.end());
}

// A name added here opens to the main, frozen-capture, recording and scroll-capture windows at
// once, because build_app_context starts each of their grants from this list.
std::vector<std::string> make_base() {
  std::vector<std::string> ops;
  append(ops, prefixed("app", {"bundle_type", "identifier", "name", "version", "shell_version", "register_listener",
                               "remove_listener", "supports_multiple_windows"}));
  append(ops, prefixed("event", {"listen", "unlisten", "emit", "emit_to"}));
  append(ops, prefixed("image", {"from_rgba", "from_bytes", "from_path", "rgba", "size"}));
  append(ops, prefixed("menu", {"new", "create_default", "append", "prepend", "insert", "remove", "remove_at",
                                "items", "get", "popup", "text", "set_text", "is_checked", "set_checked",
                                "is_enabled", "set_enabled", "set_accelerator", "set_icon", "set_as_app_menu",
                                "set_as_window_menu", "set_as_help_menu", "set_as_windows_menu"}));
  append(ops, prefixed("path", {"resolve", "resolve_directory", "join", "normalize", "basename", "dirname",
                                "extname", "is_absolute"}));
  append(ops, prefixed("resources", {"close"}));
  append(ops, prefixed("tray", {"new", "get_by_id", "remove_by_id", "set_icon", "set_icon_as_template",
                                "set_icon_with_as_template", "set_menu", "set_show_menu_on_left_click",
                                "set_temp_dir_path", "set_title", "set_tooltip", "set_visible"}));
  append(ops, prefixed("webview", {"get_all_webviews", "position", "size", "toggle_devtools"}));
  append(ops, prefixed("window", {"get_all_windows", "scale_factor", "inner_position", "outer_position",
                                  "inner_size", "outer_size", "is_fullscreen", "is_minimized", "is_maximized",
                                  "is_focused", "is_decorated", "is_resizable", "is_maximizable", "is_minimizable",
                                  "is_closable", "is_visible", "is_enabled", "is_always_on_top", "title", "theme",
                                  "current_monitor", "primary_monitor", "monitor_from_point", "available_monitors",
                                  "cursor_position", "activity_name", "scene_identifier", "toggle_maximize_internal"}));
  return ops;
}

// These go to `main` alone, except window.start_dragging, which build_app_context also adds by
// name for the recording window.
std::vector<std::string> make_extras() {
  std::vector<std::string> ops;
  append(ops, prefixed("window", {"show", "hide", "close", "minimize", "unminimize", "maximize", "toggle_maximize",
                                  "set_focus", "set_always_on_top", "start_dragging"}));
  append(ops, prefixed("autostart", {"enable", "disable", "is_enabled"}));
  append(ops, prefixed("clipboard", {"read_text", "read_image", "write_text", "write_image"}));
  append(ops, prefixed("dialog", {"message", "open", "save"}));
  append(ops, prefixed("global_shortcut", {"is_registered", "register", "unregister", "unregister_all"}));
  append(ops, prefixed("notification",
                       {"show", "notify", "batch", "cancel", "create_channel", "delete_channel", "list_channels",
                        "get_active", "get_pending", "remove_active", "is_permission_granted", "check_permissions",
                        "request_permission", "permission_state", "register_action_types", "register_listener",
                        "remove_listener", "available"}));
  append(ops, prefixed("opener", {"open_url", "reveal_item_in_dir"}));
  return ops;
}

bool matches_any(const std::vector<std::string>& patterns, std::string_view label) {
  return std::any_of(patterns.begin(), patterns.end(), [&](const std::string& p) { return glob_match(p, label); });
}

bool contains(const std::vector<std::string>& ops, std::string_view op) {
  return std::find(ops.begin(), ops.end(), op) != ops.end();
}

}  // namespace

const std::vector<std::string>& base_operations() {
  // Built on the first call and kept until the program ends, so callers may hold the reference.
  // The list is shared: copy it before adding to it.
  static const std::vector<std::string> ops = make_base();
  return ops;
}

const std::vector<std::string>& main_window_extra_operations() {
  static const std::vector<std::string> ops = make_extras();
  return ops;
}

bool glob_match(std::string_view pattern, std::string_view text) {
  // Iterative wildcard match with one back-track point: linear in practice, no recursion.
  std::size_t p = 0, t = 0, star = std::string_view::npos, mark = 0;
  while (t < text.size()) {
    if (p < pattern.size() && pattern[p] == '*') {
      // The star first stands for an empty run. Its place and the current text position are kept
      // so that a later mismatch can come back and widen the run.
      star = p++;
      mark = t;
    } else if (p < pattern.size() && pattern[p] == text[t]) {
      ++p;
      ++t;
    } else if (star != std::string_view::npos) {
      // Let the last star take one more character and retry what follows it. With "*-a" against
      // "x-b-a", the "-" at index 1 matches but "b" is not "a", so the match restarts at index 2
      // and succeeds with the star covering "x-b".
      p = star + 1;
      t = ++mark;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  // The text is used up, so whatever is left of the pattern has no match: "main" against "mai"
  // stops with p at 3 of 4 and fails.
  return p == pattern.size();
}

AppConfig build_app_context() {
  AppConfig config;
  WindowDefinition main;
  main.label = "main";
  config.windows.push_back(main);
  config.csp = std::string(kContentSecurityPolicy);

  // Copies, because the extras must not reach the shared base list that the other grants are built
  // from.
  std::vector<std::string> main_ops = base_operations();
  append(main_ops, main_window_extra_operations());
  std::vector<std::string> hud_ops = base_operations();
  hud_ops.push_back("window.start_dragging");
  std::vector<std::string> scroll_patterns;
  // Each kind gives an exact label and a wildcard one: "hud" yields "scroll-capture-hud" and
  // "scroll-capture-hud-scroll-*". A label such as "scroll-capture-hud-2" matches neither.
  for (const char* kind : {"selector", "hud", "frame-top", "frame-right", "frame-bottom", "frame-left"}) {
    scroll_patterns.push_back(std::string("scroll-capture-") + kind);
    scroll_patterns.push_back(std::string("scroll-capture-") + kind + "-scroll-*");
  }
  // The last grant is a deny on all labels. webview.toggle_devtools is in the base list and so
  // allowed by the grants above, yet it is refused on every window because a deny wins.
  config.grants = {
      {"main-window", {"main"}, main_ops, false},
      {"frozen-capture", {"frozen-capture-*"}, base_operations(), false},
      {"recording-hud", {"screenshot-recording"}, hud_ops, false},
      {"scroll-capture", scroll_patterns, base_operations(), false},
      {"devtools-lock", {"*"}, {"webview.toggle_devtools"}, true},
  };
  return config;
}

std::optional<std::string> check_operation(const AppConfig& config, std::string_view operation,
                                           std::string_view window_label) {
  // Both flags are collected over all grants before deciding, so the order of the grants does not
  // matter. An operation no matching grant names leaves both false and is refused.
  bool allowed = false, denied = false;
  for (const Grant& grant : config.grants) {
    if (!contains(grant.operations, operation) || !matches_any(grant.window_patterns, window_label)) continue;
    (grant.deny ? denied : allowed) = true;
  }
  if (allowed && !denied) return std::nullopt;
  return std::string(operation) + " not allowed on window \"" + std::string(window_label) + "\"";
}

bool is_openable_url(std::string_view url) {
  for (std::string_view scheme : {"mailto:", "tel:", "http://", "https://"}) {
    if (url.starts_with(scheme)) return true;
  }
  return false;
}

}  // namespace tessmark::app_config
