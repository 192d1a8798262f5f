// Registration of each command family of the folder; the public entry joins them.
#pragma once
#include "record_tags/record_tags.h"

namespace tessmark::record_tags {

Result<void> register_tag_commands(commands::Dispatcher& dispatcher);
Result<void> register_note_commands(commands::Dispatcher& dispatcher);
Result<void> register_filter_tag_commands(commands::Dispatcher& dispatcher);

}  // namespace tessmark::record_tags
