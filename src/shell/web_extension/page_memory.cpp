// Loaded into the pages' web process: gives that process's idle memory back when the shell
// says the application has gone idle. The shell cannot reach into another process's memory,
// so this small module does it from inside.
#include <webkit2/webkit-web-extension.h>

#include "platform/memory.h"
#include "shell/web_extension/page_memory_message.h"

extern "C" G_MODULE_EXPORT void webkit_web_extension_initialize(WebKitWebExtension* extension) {
  g_signal_connect(extension, "user-message-received",
                   G_CALLBACK(+[](WebKitWebExtension*, WebKitUserMessage* message, gpointer) -> gboolean {
                     if (g_strcmp0(webkit_user_message_get_name(message),
                                   tessmark::shell::kReleaseIdleMemoryMessage) != 0) {
                       return FALSE;
                     }
                     // Reading the process's mappings takes 5-15 ms: not on the page's thread.
                     g_thread_unref(g_thread_new("tessmark-release", +[](gpointer) -> gpointer {
                       tessmark::platform::return_free_heap_memory();
                       tessmark::platform::unmap_unwritten_file_pages();
                       return nullptr;
                     }, nullptr));
                     return TRUE;
                   }),
                   nullptr);
}
