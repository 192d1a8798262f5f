// Idle memory of the application and its pages' web process: once start-up has settled or
// the main window is hidden, both processes unmap the library pages they no longer touch
// and return free heap pages. Pages still in use come back on their next touch.
#include <gtk/gtk.h>

#include <filesystem>

#include "platform/memory.h"
#include "platform/processes.h"
#include "shell/web_extension/page_memory_message.h"
#include "shell/window_shell_internal.h"

namespace tessmark::shell {

void use_page_memory_extension(WebKitWebContext* web_context) {
  // Built next to the executable; without it the web process keeps its pages, nothing else changes.
  const std::filesystem::path exe = platform::system_processes().self_executable();
  if (exe.empty()) return;
  // Beside the executable in a build; under lib/tessmark of the prefix once installed.
  std::error_code error;
  for (const std::filesystem::path& dir : {exe.parent_path() / "web-extensions",
                                           exe.parent_path().parent_path() / "lib" / "tessmark" / "web-extensions"}) {
    if (std::filesystem::is_directory(dir, error)) {
      webkit_web_context_set_web_extensions_directory(web_context, dir.c_str());
      return;
    }
  }
}

void WindowShell::Impl::release_idle_memory_in(unsigned seconds) {
  if (idle_release_timer) g_source_remove(idle_release_timer);
  idle_release_timer = g_timeout_add_seconds(
      seconds,
      [](gpointer data) -> gboolean {
        auto* self = static_cast<Impl*>(data);
        self->idle_release_timer = 0;
        // Reading the process's mappings takes 5-15 ms: off the main loop.
        self->context.runtime().spawn_blocking([] {
          platform::return_free_heap_memory();
          platform::unmap_unwritten_file_pages();
        });
        webkit_web_context_send_message_to_all_extensions(self->web_context,
                                                          webkit_user_message_new(kReleaseIdleMemoryMessage, nullptr));
        return G_SOURCE_REMOVE;
      },
      this);
}

void WindowShell::Impl::watch_idle_memory(Window& main) {
  // What start-up touched once (GL set-up, the first render, the engine check) is done by then.
  release_idle_memory_in(kSettledAfterStartSeconds);
  // A capture hides the window for a few seconds and brings it back: only a window that stays
  // hidden means the user has gone.
  g_signal_connect(main.gtk, "hide", G_CALLBACK(+[](GtkWidget*, gpointer data) {
                     static_cast<Impl*>(data)->release_idle_memory_in(kReleaseAfterHideSeconds);
                   }),
                   this);
  g_signal_connect(main.gtk, "show", G_CALLBACK(+[](GtkWidget*, gpointer data) {
                     static_cast<Impl*>(data)->stop_idle_memory_release();
                   }),
                   this);
}

void WindowShell::Impl::stop_idle_memory_release() {
  if (idle_release_timer) g_source_remove(idle_release_timer);
  idle_release_timer = 0;
}

}  // namespace tessmark::shell
