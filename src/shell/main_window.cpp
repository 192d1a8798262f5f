// The main window: its first load shows it (or keeps it in the tray), and the lifecycle
// restores it, asks before quitting and ends the loop through it.
#include <gtk/gtk.h>

#include <cstdio>

#include "settings/settings_store.h"
#include "shell/window_shell_internal.h"
#include "shortcuts/shortcuts.h"
#include "startup/startup.h"
#include "support/json.h"
#include "support/result.h"

namespace tessmark::shell {

// ---- page loads, reopen -------------------------------------------------------

void WindowShell::Impl::on_load_changed(Window& w, WebKitLoadEvent event) {
  if (event == WEBKIT_LOAD_STARTED) {
    // A reloaded settings view abandons its recording; the clean-up waits for
    // the registry's lock, which the main thread must never do.
    if (w.label == "main") {
      if (auto registry = context.try_state<shortcuts::ShortcutRegistry>())
        context.runtime().spawn_blocking([registry] { shortcuts::cleanup_shortcut_recording(*registry); });
    }
    // The page about to load has not said which view it is, so the old page's readiness and role
    // must not carry over.
    w.ready = false;
    w.role.clear();
    hub.page_started(hub_key(w.label));
    return;
  }
  if (event != WEBKIT_LOAD_FINISHED || w.label != "main") return;
  auto flags = context.try_state<startup::RuntimeFlags>();
  // The exchange lets only the first finished load through. Later reloads find the flag already
  // true and leave the window's visibility alone.
  if (!flags || flags->main_window_ready.exchange(true)) return;
  bool launched_at_login = false;
  for (const auto& a : options.args) launched_at_login = launched_at_login || a == "--startup";
  auto state = context.try_state<settings::SettingsState>();
  // Missing state becomes an error value, which makes keep_hidden false: when settings can't be
  // read, the window is shown.
  auto settings = state ? startup::load_startup_settings(*state)
                        : std::expected<startup::StartupSettings, std::string>(std::unexpected("no settings state"));
  // Staying hidden needs a tray to come back from.
  const bool keep_hidden =
      launched_at_login && settings && settings->hide_to_tray_on_startup && startup::tray_is_shown(context);
  gtk_window_set_position(GTK_WINDOW(w.gtk), GTK_WIN_POS_CENTER);
  if (!keep_hidden) {
    gtk_widget_show(w.gtk);
    gtk_window_present(GTK_WINDOW(w.gtk));
  }
  // Must come after the show above: this call starts the settle timer and connects a "show"
  // handler that cancels it, so showing the window afterwards would stop the first release.
  watch_idle_memory(w);
  // Started last because a show request is ignored until main_window_ready is set.
  start_reopen_listener();
}

void WindowShell::Impl::restore_main_window_if_ready() {
  auto flags = context.try_state<startup::RuntimeFlags>();
  // Before the first load has finished there is nothing to restore; that load decides by itself
  // whether to show the window.
  if (!flags || !flags->main_window_ready.load()) return;
  if (!find("main")) {
    std::fprintf(stderr, "Failed to restore the main window: Main window not found\n");
    return;
  }
  restore_main_window();
}

void WindowShell::Impl::restore_main_window() {
  Window* w = find("main");
  if (!w) return;
  context.emit("main-window-restoring", nullptr, "main");
  // Deiconify handles a minimised window, show one hidden in the tray, and present brings it to
  // the front.
  gtk_window_deiconify(GTK_WINDOW(w->gtk));
  gtk_widget_show(w->gtk);
  gtk_window_present(GTK_WINDOW(w->gtk));
}

// The lifecycle's hold on the shell: quit dialog, loop exit, restore, warnings. Any thread.
void WindowShell::Impl::lend_shell_control() {
  auto control = std::make_shared<startup::ShellControl>();
  // Returns without the user's choice when called off the main loop; the answer arrives later
  // through the callback, on the main thread.
  control->show_quit_dialog = [this](startup::ShellControl::QuitDialog d, std::function<void(bool)> answer) {
    run_on_main([this, d = std::move(d), answer = std::move(answer)] {
      Window* main = find("main");
      // The text goes through "%s" so that a percent sign in a message is not read as a format.
      // Without a main window the dialog simply has no parent.
      GtkWidget* dialog = gtk_message_dialog_new(main ? GTK_WINDOW(main->gtk) : nullptr, GTK_DIALOG_DESTROY_WITH_PARENT,
                                                 GTK_MESSAGE_WARNING, GTK_BUTTONS_NONE, "%s", d.message.c_str());
      gtk_window_set_title(GTK_WINDOW(dialog), d.title.c_str());
      gtk_dialog_add_button(GTK_DIALOG(dialog), d.keep_label.c_str(), GTK_RESPONSE_CANCEL);
      gtk_dialog_add_button(GTK_DIALOG(dialog), d.quit_label.c_str(), GTK_RESPONSE_OK);
      // Pressing Enter keeps the application running; quitting takes a deliberate choice.
      gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_CANCEL);
      // The closure owns this copy and deletes it through the destroy notifier below, so the
      // handler must not delete it.
      auto* heap = new std::function<void(bool)>(answer);
      g_signal_connect_data(dialog, "response", G_CALLBACK(+[](GtkDialog* dlg, gint response, gpointer data) {
                              auto* fn = static_cast<std::function<void(bool)>*>(data);
                              // The dialog goes away before the answer runs. GLib holds the
                              // closure while its handler runs, so fn is still alive after this.
                              // Only the quit button gives true; closing the dialog by other means
                              // counts as keeping.
                              gtk_widget_destroy(GTK_WIDGET(dlg));
                              (*fn)(response == GTK_RESPONSE_OK);
                            }),
                            heap, [](gpointer data, GClosure*) { delete static_cast<std::function<void(bool)>*>(data); },
                            GConnectFlags(0));
      gtk_widget_show_all(dialog);
      gtk_window_present(GTK_WINDOW(dialog));
    });
  };
  control->exit_loop = [] {
    run_on_main([] { gtk_main_quit(); });
    // True means the quit was handed to the main loop, not that the loop has ended.
    return true;
  };
  control->restore_main_window = [this]() -> Result<void> {
    Json answer = call_on_main([this](std::function<void(Json)> done) {
      // Looked up here as well because restore_main_window returns silently without a window, and
      // the caller needs an error in that case.
      if (!find("main")) return done(Json{{"err", "Main window not found"}});
      restore_main_window();
      done(Json{{"ok", true}});
    });
    if (answer.contains("ok")) return {};
    return std::unexpected(Error{ErrorCode::kNotFound, answer.value("err", std::string("Main window not found"))});
  };
  control->restore_main_window_if_ready = [this] { run_on_main([this] { restore_main_window_if_ready(); }); };
  control->show_warning = [](std::string text) { run_on_main([text = std::move(text)] { show_startup_error(text); }); };
  // The functions stored here capture the shell by plain pointer, so it must outlive their use.
  context.manage<startup::ShellControl>(control);
}

void WindowShell::Impl::start_reopen_listener() {
  auto requests = context.try_state<startup::ReopenRequests>();
  if (!requests) return;
  {
    // The receiver is taken over under the lock and cleared, leaving a single reader of the queue.
    std::lock_guard lock(requests->mutex);
    reopen_queue = std::move(requests->receiver);
    requests->receiver.reset();
  }
  if (!reopen_queue) return;
  // The thread holds its own reference to the queue and ends when wait returns false.
  reopen_listener = std::thread([this, queue = reopen_queue] {
    startup::LaunchAction action = startup::LaunchAction::kShow;
    while (queue->wait(&action)) run_launch_action(action);
  });
}

// A capture runs from this thread as a shortcut's does from the key thread; the window's
// own steps go to the main loop.
void WindowShell::Impl::run_launch_action(startup::LaunchAction action) {
  // Runs on the listener thread, so the cases touching the window or quitting post to the main
  // loop.
  switch (action) {
    case startup::LaunchAction::kShow: run_on_main([this] { restore_main_window_if_ready(); }); return;
    case startup::LaunchAction::kQuit: run_on_main([this] { startup::request_application_quit(context); }); return;
    case startup::LaunchAction::kCapture:
    case startup::LaunchAction::kScrollCapture: {
      auto registry = context.try_state<shortcuts::ShortcutRegistry>();
      if (!registry) return;
      const shortcuts::ShortcutActions actions = registry->actions();
      // kCapture gives kRegion and kScrollCapture gives kScrollManual.
      const auto mode = action == startup::LaunchAction::kCapture ? shortcuts::CaptureMode::kRegion
                                                                  : shortcuts::CaptureMode::kScrollManual;
      // The screenshot action may not be set, in which case the request has no effect.
      if (actions.screenshot) actions.screenshot(shortcuts::ScreenshotRequest{mode, std::nullopt, std::nullopt, false});
      return;
    }
  }
}

}  // namespace tessmark::shell
