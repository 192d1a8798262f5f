// The built-in application configuration: identity, the window `main`, the
// content security policy and the per-window permission tables of the shell's
// own operations. A constant of the build; nothing here is read from disk.
#pragma once
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tessmark::app_config {

struct AppIdentity {
  std::string product_name = "Tessmark";
  std::string version = "6.33.0";
  std::string identifier = "com.pix-hub.desktop";
  std::string package_name = "tessmark";
  std::string description =
      "Local-first AI visual context workspace with annotation, organization, OCR, and PDF tools";
};

struct WindowDefinition {
  std::string label;
  std::string page = "index.html";
  std::string title = "Tessmark";
  int width = 1100, height = 750;
  int min_width = 900, min_height = 550;
  bool resizable = true, maximizable = true, minimizable = true, closable = true;
  bool visible = false;
  bool decorations = false;
  bool focused = true;
  bool skip_taskbar = false;
  bool zoom_hotkeys = false;
  bool file_drop_handling = false;
  bool background_throttling = false;
};

inline constexpr std::string_view kContentSecurityPolicy = "img-src 'self' data: blob:; frame-src 'none'; object-src 'none'";

// One grant: the operations a set of window-label patterns may call (or, for a deny, may not).
struct Grant {
  std::string name;
  std::vector<std::string> window_patterns;
  std::vector<std::string> operations;
  bool deny = false;
};

struct AppConfig {
  AppIdentity identity;
  std::vector<WindowDefinition> windows;  // created at start: only `main`
  std::string csp;
  std::vector<Grant> grants;
};

// Builds the record (run on the 8 MiB start-up thread).
AppConfig build_app_context();

// `*` matches any run of characters; everything else matches itself.
bool glob_match(std::string_view pattern, std::string_view text);

// Every operation the tables name, base set and main-window extras.
const std::vector<std::string>& base_operations();
const std::vector<std::string>& main_window_extra_operations();

// Null when the window may call `operation`; otherwise the refusal text. A deny wins.
std::optional<std::string> check_operation(const AppConfig& config, std::string_view operation,
                                           std::string_view window_label);

// The opener's scope: mailto:, tel:, http:// and https:// URLs only.
bool is_openable_url(std::string_view url);

}  // namespace tessmark::app_config

// The embedded front end's files, served by the window shell: one read-only table from
// absolute site path ("/index.html") to the file's bytes, embedded at build time.
namespace tessmark::app_config {

struct Asset {
  std::string bytes;  // decompressed
  std::string mime_type;
};

// Constant-time lookup by exact path; nullopt for a path not in the table.
std::optional<Asset> load_asset(std::string_view path);
std::vector<std::string> asset_paths();

// MIME type chosen from the file's extension.
std::string mime_type_for(std::string_view path);

}  // namespace tessmark::app_config
