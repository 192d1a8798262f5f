// Storage cleanup: the asset files that no record needs any more, found by a reference scan,
// checked on disk and offered to the user for preview and deletion, and the rows of files
// that are gone, which are cleared once their absence is proven again.
#pragma once
#include "commands/commands.h"
#include "support/result.h"

namespace tessmark::storage_cleanup {

Result<void> register_storage_cleanup_commands(commands::Dispatcher& dispatcher);

}  // namespace tessmark::storage_cleanup
