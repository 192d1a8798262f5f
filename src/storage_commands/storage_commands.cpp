// Registration of the image, file and data-directory commands.
#include "storage_commands/storage_commands.h"

namespace tessmark::storage_commands {

// Runs the five registration functions declared here one after another on the same dispatcher. The
// first one that fails ends the run and its error goes to the caller, while commands registered
// before it are not taken back, so a failed result can leave a partly filled dispatcher.
Result<void> register_image_file_commands(commands::Dispatcher& dispatcher);
Result<void> register_text_file_commands(commands::Dispatcher& dispatcher);
Result<void> register_data_dir_view_commands(commands::Dispatcher& dispatcher);
Result<void> register_relocation_commands(commands::Dispatcher& dispatcher);
Result<void> register_clipboard_output_commands(commands::Dispatcher& dispatcher);

Result<void> register_storage_commands(commands::Dispatcher& dispatcher) {
  if (auto r = register_image_file_commands(dispatcher); !r) return r;
  if (auto r = register_text_file_commands(dispatcher); !r) return r;
  if (auto r = register_data_dir_view_commands(dispatcher); !r) return r;
  if (auto r = register_clipboard_output_commands(dispatcher); !r) return r;
  return register_relocation_commands(dispatcher);
}

}  // namespace tessmark::storage_commands
