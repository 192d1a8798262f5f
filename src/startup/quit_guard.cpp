// The guarded quit: the main window is asked whether work would be lost, and the
// process ends at once only when nothing would be; otherwise the user decides.
//
//   Idle --request--> Waiting --answer or 3 s time-out--> Confirming --quit--> Exiting
//     ^                                                      |
//     +-------------------- keep working --------------------+
//
// Requests are ignored outside Idle; exactly one of the answer and the time-out
// moves a request on (the serial and `pending` are checked under one lock).
#include <asio/steady_timer.hpp>
#include <cstdio>
#include <cstdlib>

#include "app/app_context.h"
#include "settings/settings.h"
#include "settings/settings_store.h"
#include "startup/startup.h"
#include "support/json.h"

namespace tessmark::startup {
namespace {

bool hook_says(app::AppContext& context, std::function<bool()> LifecycleHooks::*member) {
  auto hooks = context.try_state<LifecycleHooks>();
  if (!hooks) return false;
  std::function<bool()> check;
  {
    std::lock_guard lock(hooks->mutex);
    check = (*hooks).*member;
  }
  return check ? check() : false;
}

std::string settings_language(app::AppContext& context) {
  if (auto state = context.try_state<settings::SettingsState>()) {
    if (auto loaded = state->store.load()) return loaded->language;
  }
  return settings::AppSettings{}.language;
}

void exit_application(app::AppContext& context) {
  auto shell = context.try_state<ShellControl>();
  if (shell && shell->exit_loop && shell->exit_loop()) return;
  std::fprintf(stderr, "the event loop cannot be reached; ending the process\n");
  std::fflush(nullptr);
  std::_Exit(0);
}

}  // namespace

std::optional<std::string> quit_message_key(QuitStatus status, bool transfers, bool hosting) {
  if (status == QuitStatus::kUnknown) return "quit_status_unknown";
  if (status == QuitStatus::kBusy) return transfers ? "quit_work_and_transfer" : "quit_unsaved_work";
  if (transfers) return "quit_file_transfer";
  // The other devices lose their host: the user is told before the group goes.
  if (hosting) return "quit_group_loses_host";
  return std::nullopt;
}

void request_application_quit(app::AppContext& context) {
  auto guard = context.try_state<ExitGuard>();
  if (!guard) return;
  std::uint64_t serial = 0;
  std::chrono::milliseconds timeout{};
  {
    std::lock_guard lock(guard->mutex);
    if (guard->pending || guard->dialog_open) return;
    serial = ++guard->serial;
    guard->pending = true;
    timeout = guard->answer_timeout;
  }
  context.emit("application-quit-requested", Json(serial), "main");
  // Never cancelled: a time-out that finds its request answered does nothing.
  auto timer = std::make_shared<asio::steady_timer>(context.runtime().io(), timeout);
  timer->async_wait([&context, serial, timer](const std::error_code& ec) {
    if (ec) return;
    confirm_quit_dialog(context, serial, QuitStatus::kUnknown);
  });
}

void confirm_quit_dialog(app::AppContext& context, std::uint64_t serial, QuitStatus status) {
  auto guard = context.try_state<ExitGuard>();
  if (!guard) return;
  {
    std::lock_guard lock(guard->mutex);
    if (serial != guard->serial || !guard->pending) return;
    guard->pending = false;
    guard->dialog_open = true;
  }
  const auto key = quit_message_key(status, hook_says(context, &LifecycleHooks::lan_file_transfers_active),
                                    hook_says(context, &LifecycleHooks::lan_hosting_for_others));
  if (!key) return exit_application(context);

  const std::string language = settings_language(context);
  auto shell = context.try_state<ShellControl>();
  if (shell && shell->restore_main_window) (void)shell->restore_main_window();  // a window that stays hidden still gets the quit dialog
  if (!shell || !shell->show_quit_dialog) {
    // Nobody can be asked: stay running, as "keep working" would.
    std::lock_guard lock(guard->mutex);
    guard->dialog_open = false;
    return;
  }
  ShellControl::QuitDialog dialog{ui_text("menu_quit", language), ui_text(*key, language),
                                  ui_text("tray_quit", language), ui_text("quit_keep_working", language)};
  shell->show_quit_dialog(std::move(dialog), [&context, guard](bool quit) {
    if (quit) return exit_application(context);
    std::lock_guard lock(guard->mutex);
    guard->dialog_open = false;
  });
}

}  // namespace tessmark::startup
