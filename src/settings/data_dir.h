// Where the data directory is: the profile folder plus ".pix_hub", unless the
// pointer file "config_dir.txt" in that default folder names another place.
// Paths are POSIX absolute paths, normalised lexically (the file system is
// never consulted). Also the one primitive that replaces settings-like files.
#pragma once
#include <expected>
#include <string>
#include <string_view>
#include <system_error>

namespace tessmark::settings {

inline constexpr std::string_view kDataDirName = ".pix_hub";
inline constexpr std::string_view kConfigDirPointerName = "config_dir.txt";

// The user's profile folder: $HOME, else the password database's entry, else
// the current directory, else "".
std::string profile_dir();
// profile folder + ".pix_hub", normalised; never fails.
std::string default_data_dir();
// Lexical normalisation of an absolute path; the error is one of the three
// fixed texts that the data-directory commands show.
std::expected<std::string, std::string> config_dir_normalize(std::string_view path);
// The directory named by the pointer text (trimmed), or the default one when blank.
std::expected<std::string, std::string> config_dir_override_read(std::string_view pointer_text,
                                                                  const std::string& default_dir);
// The data directory in force, recomputed on every call (never cached), never fails.
std::string config_dir_resolve();
// Kept for start-up: the same as config_dir_resolve().
std::string resolve_data_dir();

}  // namespace tessmark::settings
