// The source-application commands of the pages: the rules of one program and the record
// query, the three switches, the listing and the preview of a chosen program. Writers
// hold clipboard collection's lock, so no clipboard change is attributed halfway through
// a rule change.
#pragma once
#include "commands/commands.h"
#include "support/result.h"

namespace tessmark::source_app_commands {

Result<void> register_source_app_commands(commands::Dispatcher& dispatcher);

}  // namespace tessmark::source_app_commands
