// Loaded into the pages' web process: gives that process's idle memory back when the shell
// says the application has gone idle. The shell cannot reach into another process's memory,
// so this small module does it from inside, on the web process's main thread.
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
                     tessmark::platform::return_free_heap_memory();
                     tessmark::platform::unmap_unwritten_file_pages();
                     return TRUE;
                   }),
                   nullptr);
}
