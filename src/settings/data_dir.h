// Where the data directory is: the profile folder plus ".pix_hub".
#pragma once
#include <string>

namespace tessmark::settings {

// The user's profile folder: $HOME, else the password database's entry.
std::string profile_dir();
// The data directory in force.
std::string resolve_data_dir();

}  // namespace tessmark::settings
