// Start at login: the XDG autostart entry that starts the program with "--startup".
// The entry is the truth; the settings keys and the tray's mark follow each change,
// and a change that fails half-way puts the entry back as it was.
#include <cstdio>

#include "app/app_context.h"
#include "platform/processes.h"
#include "settings/settings_store.h"
#include "startup/startup.h"
#include "support/json.h"

namespace tessmark::startup {
namespace {

constexpr std::string_view kExecReserved = " \t\n\"'\\><~|&;$*?#()`";

std::shared_ptr<StartupModeControl> control_of(app::AppContext& context) {
  auto control = context.try_state<StartupModeControl>();
  if (!control) {
    context.manage<StartupModeControl>(std::make_shared<StartupModeControl>());
    control = context.try_state<StartupModeControl>();
  }
  return control;
}

std::expected<std::string, std::string> executable_of(StartupModeControl& control) {
  std::string exe = control.executable ? control.executable() : platform::system_processes().self_executable();
  if (exe.empty()) return std::unexpected(std::string("the path of the running program cannot be determined"));
  return exe;
}

// The value of `key` in the [Desktop Entry] group, as written (no unescaping needed for booleans).
std::optional<std::string> entry_value(const std::string& entry, std::string_view key) {
  bool in_group = false;
  std::size_t pos = 0;
  while (pos <= entry.size()) {
    std::size_t end = entry.find('\n', pos);
    if (end == std::string::npos) end = entry.size();
    std::string_view line(entry.data() + pos, end - pos);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.starts_with('[')) {
      in_group = line == "[Desktop Entry]";
    } else if (in_group && line.starts_with(key)) {
      std::string_view rest = line.substr(key.size());
      while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
      if (rest.starts_with('=')) {
        rest.remove_prefix(1);
        while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
        return std::string(rest);
      }
    }
    pos = end + 1;
  }
  return std::nullopt;
}

// A desktop environment skips an entry that is hidden or switched off.
bool entry_enabled(const std::string& entry) {
  if (entry_value(entry, "Hidden") == "true") return false;
  if (entry_value(entry, "X-GNOME-Autostart-enabled") == "false") return false;
  return true;
}

std::expected<StartupSnapshot, std::string> inspect_locked(StartupModeControl& control) {
  auto content = control.autostart->read();
  if (!content) return std::unexpected("无法查询 Windows 登录启动服务：" + content.error().detail);
  StartupSnapshot snapshot;
  snapshot.run_value = *content;
  snapshot.status.enabled = content->has_value() && entry_enabled(**content);
  return snapshot;
}

std::expected<void, std::string> put_back(StartupModeControl& control, const StartupSnapshot& snapshot) {
  auto done = snapshot.run_value ? control.autostart->write(*snapshot.run_value) : control.autostart->remove();
  if (!done) return std::unexpected(done.error().detail);
  return {};
}

std::expected<void, std::string> mirror_into_settings(app::AppContext& context, const StartupStatus& status) {
  auto state = context.try_state<settings::SettingsState>();
  if (!state) return std::unexpected(std::string("settings are not available"));
  std::lock_guard lock(state->store.update_lock());
  auto loaded = state->store.load();
  if (!loaded) return std::unexpected(loaded.error());
  loaded->launch_at_startup = status.enabled;
  loaded->launch_at_startup_as_administrator = status.enabled && status.administrator;
  return state->store.save(*loaded);
}

void unescape_string_value(std::string_view in, std::string& out) {
  for (std::size_t i = 0; i < in.size(); ++i) {
    if (in[i] == '\\' && i + 1 < in.size()) {
      const char c = in[++i];
      out += c == 'n' ? '\n' : c == 't' ? '\t' : c == 'r' ? '\r' : c == 's' ? ' ' : c;
    } else {
      out += in[i];
    }
  }
}

}  // namespace

std::string desktop_exec_quote(std::string_view argument) {
  // The Exec layer: one double-quoted argument, field codes' "%" doubled.
  std::string exec = "\"";
  for (char c : argument) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') exec += '\\';
    exec += c;
    if (c == '%') exec += '%';
  }
  exec += '"';
  // The string-value layer underneath: backslashes and control characters escaped.
  std::string value;
  for (char c : exec) {
    if (c == '\\') value += "\\\\";
    else if (c == '\n') value += "\\n";
    else if (c == '\t') value += "\\t";
    else if (c == '\r') value += "\\r";
    else value += c;
  }
  return value;
}

std::optional<std::vector<std::string>> desktop_exec_split(std::string_view value) {
  std::string exec;
  unescape_string_value(value, exec);
  std::vector<std::string> args;
  std::string current;
  bool in_arg = false, quoted = false;
  for (std::size_t i = 0; i < exec.size(); ++i) {
    const char c = exec[i];
    if (quoted) {
      if (c == '\\') {
        if (i + 1 >= exec.size()) return std::nullopt;
        const char next = exec[++i];
        if (next != '"' && next != '`' && next != '$' && next != '\\') return std::nullopt;
        current += next;
      } else if (c == '"') {
        quoted = false;
      } else if (c == '%') {
        if (i + 1 >= exec.size() || exec[i + 1] != '%') return std::nullopt;
        current += '%';
        ++i;
      } else {
        current += c;
      }
      continue;
    }
    if (c == ' ') {
      if (in_arg) args.push_back(std::move(current)), current.clear(), in_arg = false;
      continue;
    }
    in_arg = true;
    if (c == '"') {
      quoted = true;
    } else if (c == '%') {
      if (i + 1 >= exec.size() || exec[i + 1] != '%') return std::nullopt;  // field codes: not ours
      current += '%';
      ++i;
    } else if (kExecReserved.find(c) != std::string_view::npos) {
      return std::nullopt;  // reserved characters appear only inside quotes
    } else {
      current += c;
    }
  }
  if (quoted) return std::nullopt;
  if (in_arg) args.push_back(std::move(current));
  return args;
}

std::string autostart_entry(const std::string& executable) {
  return "[Desktop Entry]\n"
         "Type=Application\n"
         "Version=1.0\n"
         "Name=Tessmark\n"
         "Comment=Starts Tessmark at sign-in\n"
         "Exec=" + desktop_exec_quote(executable) + " --startup\n"
         "Terminal=false\n"
         "X-GNOME-Autostart-enabled=true\n";
}

std::expected<StartupSnapshot, std::string> inspect_startup_state(app::AppContext& context) {
  auto control = control_of(context);
  std::lock_guard lock(control->lock);
  return inspect_locked(*control);
}

std::expected<StartupStatus, std::string> read_startup_status(app::AppContext& context) {
  auto control = control_of(context);
  std::lock_guard lock(control->lock);
  auto snapshot = inspect_locked(*control);
  if (!snapshot) return std::unexpected(snapshot.error());
  if (auto tray = context.try_state<TrayMenuState>(); tray && tray->tray) {
    // Tray marks are cosmetic; the status goes back to the caller.
    (void)tray->tray->set_checked("autostart", snapshot->status.enabled);
    (void)tray->tray->set_enabled("autostart", true);
  }
  return snapshot->status;
}

std::expected<StartupStatus, std::string> apply_startup_mode(app::AppContext& context, bool enabled, bool administrator) {
  administrator = enabled && administrator;
  auto control = control_of(context);
  std::lock_guard lock(control->lock);
  auto exe = executable_of(*control);
  if (!exe) return std::unexpected(exe.error());
  auto before = inspect_locked(*control);
  if (!before) return std::unexpected(before.error());

  // Apply, then read back what is now in place.
  std::expected<StartupSnapshot, std::string> after = std::unexpected(std::string());
  if (administrator) {
    after = std::unexpected(std::string(kAdministratorRelaunchUnsupported));
  } else {
    auto written = enabled ? control->autostart->write(autostart_entry(*exe)) : control->autostart->remove();
    if (!written) {
      after = std::unexpected("无法发送登录启动请求：" + written.error().detail);
    } else {
      after = inspect_locked(*control);
      if (after && after->status.enabled != enabled) after = std::unexpected(std::string("Windows 登录启动设置失败"));
    }
  }
  std::string failure;
  if (after) {
    if (auto mirrored = mirror_into_settings(context, after->status); !mirrored) failure = mirrored.error();
  } else {
    failure = after.error();
  }

  if (!failure.empty()) {
    auto again = inspect_locked(*control);
    if (again && *again == *before) return std::unexpected(failure);
    if (auto restored = put_back(*control, *before); !restored)
      return std::unexpected("无法保存登录启动设置：" + failure + "；恢复原 Windows 配置失败：" + restored.error());
    return std::unexpected("无法保存登录启动设置，已恢复原配置：" + failure);
  }

  if (auto tray = context.try_state<TrayMenuState>(); tray && tray->tray) {
    // Tray marks are cosmetic; the status goes back to the caller.
    (void)tray->tray->set_checked("autostart", after->status.enabled);
    (void)tray->tray->set_enabled("autostart", true);
  }
  context.emit("autostart-changed", Json(after->status.enabled));
  return after->status;
}

}  // namespace tessmark::startup
