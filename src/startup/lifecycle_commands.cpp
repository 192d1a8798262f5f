// The synchronous window and quit commands of the main window, the start-at-login
// commands, and the tray's language and autostart mark.
#include <unistd.h>

#include "commands/commands.h"
#include "frozen_capture/frozen_capture.h"
#include "startup/startup.h"

namespace tessmark::startup {
namespace {

using commands::CommandResult;
using commands::error_text;
using commands::Invocation;

constexpr const char* kMainWindowNotFound = "Main window not found";

// Null stands for three cases alike: no FrozenCaptureManager registered, no window host set on it,
// or a host without a "main" window. Callers therefore need one check and give one error text.
// show_main_window looks the host up itself, because it must not stop at the has_window test.
std::shared_ptr<frozen_capture::WindowHost> main_window_host(app::AppContext& context) {
  auto frozen = context.try_state<frozen_capture::FrozenCaptureManager>();
  auto host = frozen ? frozen->window_host() : nullptr;
  if (!host || !host->has_window("main")) return nullptr;
  return host;
}

// The serial goes on unchanged to confirm_quit_dialog, along with the busy flag turned into a
// QuitStatus. An answer from a window other than "main" is dropped, yet it gets the same null
// reply, so the caller cannot tell from the reply that it had no effect.
CommandResult answer_quit_request(Invocation& inv) {
  TRY_ARG(serial, inv.arg<std::uint64_t>("serial"));
  TRY_ARG(busy, inv.arg<bool>("busy"));
  if (inv.window() == "main") confirm_quit_dialog(inv.app(), serial, busy ? QuitStatus::kBusy : QuitStatus::kClear);
  return Json(nullptr);
}

CommandResult set_topmost(Invocation& inv) {
  TRY_ARG(topmost, inv.arg<bool>("topmost"));
  auto host = main_window_host(inv.app());
  if (!host) return error_text(kMainWindowNotFound);
  // The window goes first and the tray mark follows only on success. In the other order a refused
  // change would leave the tray showing a state the window does not have.
  if (auto r = host->set_always_on_top("main", topmost); !r) return error_text(r.error().detail);
  tray_item_set_checked(inv.app(), "topmost", topmost);
  return Json(nullptr);
}

CommandResult hide_main_window(Invocation& inv) {
  auto host = main_window_host(inv.app());
  if (!host) return error_text(kMainWindowNotFound);
  // Without a tray nothing could bring a hidden window back: the close becomes the guarded quit.
  if (!tray_is_shown(inv.app())) {
    // The reply is null on this path too, so a caller cannot tell a hidden window from a requested
    // quit.
    request_application_quit(inv.app());
    return Json(nullptr);
  }
  if (auto r = frozen_capture::hide_main_window_verified(*host, "main"); !r) return error_text(r.error());
  return Json(nullptr);
}

// Whether the close button may promise the tray: no host shows it on many desktops.
CommandResult is_tray_shown(Invocation& inv) { return Json(tray_is_shown(inv.app())); }

CommandResult set_capture_background_visibility(Invocation& inv) {
  TRY_ARG(visible, inv.arg<bool>("visible"));
  // Here a call from another window is an error, whereas answer_quit_request ignores one quietly.
  if (inv.window() != "main") return error_text(frozen_capture::kRequiresMain);
  auto host = main_window_host(inv.app());
  if (!host) return error_text(kMainWindowNotFound);
  if (auto r = frozen_capture::main_window_show_no_activate(*host, inv.window(), visible); !r)
    return error_text(r.error());
  return Json(nullptr);
}

// Asks for the host only, not for an existing "main" window. That case is left to
// restore_main_window, whose error text is passed back to the caller.
CommandResult show_main_window(Invocation& inv) {
  auto frozen = inv.app().try_state<frozen_capture::FrozenCaptureManager>();
  auto host = frozen ? frozen->window_host() : nullptr;
  if (!host) return error_text(kMainWindowNotFound);
  if (auto r = frozen_capture::restore_main_window(inv.app(), *host); !r) return error_text(r.error());
  return Json(nullptr);
}

CommandResult is_startup_launch(Invocation& inv) {
  auto flags = inv.app().try_state<RuntimeFlags>();
  // Without registered RuntimeFlags the answer is false, so the launch counts as an ordinary one.
  return Json(flags && is_startup_argument_present(flags->launch_args));
}

Json status_json(const StartupStatus& s) { return Json{{"enabled", s.enabled}, {"administrator", s.administrator}}; }

// A job that ended by an exception answers with the command's own prefix.
template <class F>
std::expected<StartupStatus, std::string> guarded(const char* prefix, F&& job) {
  try {
    // A returned value or error passes through unchanged. The prefix is added only to exceptions,
    // so an error that the job returns itself must already read well on its own.
    return job();
  } catch (const std::exception& e) {
    return std::unexpected(prefix + std::string(e.what()));
  } catch (...) {
    // Something thrown that is not a std::exception carries no readable text, hence the fixed
    // words. Catching it here keeps it from leaving the command handler.
    return std::unexpected(prefix + std::string("unknown failure"));
  }
}

CommandResult get_startup_status(Invocation& inv) {
  auto status = guarded("读取登录自启动状态失败：", [&] { return read_startup_status(inv.app()); });
  if (!status) return error_text(status.error());
  return status_json(*status);
}

CommandResult set_startup_mode(Invocation& inv) {
  TRY_ARG(enabled, inv.arg<bool>("enabled"));
  TRY_ARG(administrator, inv.arg<bool>("administrator"));
  auto status = guarded("设置登录自启动失败：", [&] { return apply_startup_mode(inv.app(), enabled, administrator); });
  if (!status) return error_text(status.error());
  return status_json(*status);
}

CommandResult update_tray_language(Invocation& inv) {
  TRY_ARG(language, inv.arg<std::string>("language"));
  // Both the state and its tray may be absent. The command then does nothing and still answers
  // null, so a desktop without a tray is no error for the caller.
  if (auto state = inv.app().try_state<TrayMenuState>(); state && state->tray) {
    for (const char* id : {"show", "topmost", "autostart", "clipboard_collection", "screenshot", "quit"})
      (void)state->tray->set_label(id, tray_item_label(language, id));  // an item the tray lacks has no label
  }
  return Json(nullptr);
}

CommandResult sync_tray_autostart(Invocation& inv) {
  TRY_ARG(checked, inv.arg<bool>("checked"));
  // Changes only the mark in the tray. The login start itself is changed by set_startup_mode,
  // which does not touch this mark.
  tray_item_set_checked(inv.app(), "autostart", checked);
  return Json(nullptr);
}

}  // namespace

Result<void> register_lifecycle_commands(commands::Dispatcher& dispatcher) {
  struct Entry {
    const char* name;
    commands::Body body;
  };
  // A command is reachable only through its row here. The name is what callers send, so renaming a
  // function is harmless but renaming a string breaks them.
  const Entry entries[] = {
      {"answer_quit_request", answer_quit_request},
      {"set_topmost", set_topmost},
      {"hide_main_window", hide_main_window},
      {"is_tray_shown", is_tray_shown},
      {"set_capture_background_visibility", set_capture_background_visibility},
      {"show_main_window", show_main_window},
      {"is_startup_launch", is_startup_launch},
      {"get_startup_status", get_startup_status},
      {"set_startup_mode", set_startup_mode},
      {"update_tray_language", update_tray_language},
      {"sync_tray_autostart", sync_tray_autostart},
  };
  for (const auto& e : entries) {
    // Stops at the first refusal and returns its error. Rows before it have already been handed to
    // the dispatcher and are not taken back here.
    if (auto r = commands::register_command(dispatcher, e.name, e.body); !r) return r;
  }
  return {};
}

}  // namespace tessmark::startup
