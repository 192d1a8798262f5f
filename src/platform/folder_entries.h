// platform/folder_entries.h: the folder and rename operations a writer of a user-owned folder
// needs to never overwrite or follow what it did not check: renames that refuse an existing
// target, hard links, flushing a folder's entries, one-level folder creation and listing.
#pragma once
#include <cstdint>
#include <expected>
#include <string>
#include <system_error>
#include <vector>

namespace tessmark::platform {

// Moves `from` to `to`; fails with errc::file_exists when something is at `to`.
std::error_code rename_no_replace(const std::string& from, const std::string& to);
// Moves `from` onto `to`, replacing a file there in one step.
std::error_code rename_replace(const std::string& from, const std::string& to);
// A second name for the file at `existing`; fails when `new_name` exists.
std::error_code hard_link(const std::string& existing, const std::string& new_name);
// Removes one file or link (never a folder).
std::error_code remove_file(const std::string& path);
// Creates one folder (`mode` less the umask); its parent must exist.
std::error_code make_folder(const std::string& path, std::uint32_t mode = 0755);
// Removes one empty folder.
std::error_code remove_empty_folder(const std::string& path);
// Flushes the folder's entries to disk, so a rename inside it survives a crash.
std::error_code sync_folder(const std::string& path);
// The names directly inside `folder` ("." and ".." left out), in the file system's order.
std::expected<std::vector<std::string>, std::error_code> folder_names(const std::string& folder);

}  // namespace tessmark::platform
