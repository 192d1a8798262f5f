// platform/anchored_files.h: files and folders reached one name at a time from an open
// folder, never through a link, for writers that place files received from elsewhere
// under a folder they own. Names are single components; "/" inside a name is refused.
#pragma once
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "support/unique_fd.h"

namespace tessmark::platform {

// What identifies one placed file: it is the same file while all four agree.
struct FileIdentity {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::uint64_t size = 0;
  std::int64_t modified_ns = 0;
  bool operator==(const FileIdentity&) const = default;
};

enum class EntryType : std::uint8_t { kMissing = 0, kFile = 1, kFolder = 2, kOther = 3 };  // kOther: links too

struct EntryFacts {
  EntryType type = EntryType::kMissing;
  FileIdentity identity;
};

// An absolute folder path opened as a folder; its last component must not be a link.
std::expected<UniqueFd, std::error_code> open_folder_no_follow(const std::string& path);
// The folder `name` inside `folder`, created 0700 first when `create` is set; a link, a
// file or a missing name (without `create`) fail (ELOOP, ENOTDIR, ENOENT).
std::expected<UniqueFd, std::error_code> open_child_folder(int folder, std::string_view name, bool create);
// Folders opened only to walk down from and to ask about their entries (O_PATH): no read
// right on them is needed. The path's links are followed; a child is never: one that is a
// link or a file fails with ENOTDIR, a missing one with ENOENT.
std::expected<UniqueFd, std::error_code> open_folder_to_walk(const std::string& path);
std::expected<UniqueFd, std::error_code> open_child_folder_to_walk(int folder, std::string_view name);
// The entry itself (links are not followed).
std::expected<EntryFacts, std::error_code> entry_facts(int folder, std::string_view name);
std::expected<FileIdentity, std::error_code> open_file_identity(int fd);
// A new regular file, read-write, 0600; anything at the name (a link too) is EEXIST.
std::expected<UniqueFd, std::error_code> create_new_file_at(int folder, std::string_view name);
// An existing regular file opened read-write (or read-only); a link is ELOOP.
std::expected<UniqueFd, std::error_code> open_file_at(int folder, std::string_view name, bool writable);
// Moves a name within one folder; an existing target is EEXIST and stays as it was. Where
// the file system cannot rename without replacing, a hard link and an unlink do it.
std::error_code rename_no_replace_at(int folder, std::string_view from, std::string_view to);
// A second name `to` in `to_folder` for the regular file `from` in `from_folder` (a link
// there is not followed); an existing target is EEXIST. EXDEV across file systems.
std::error_code link_at(int from_folder, std::string_view from, int to_folder, std::string_view to);
// Narrows an open file to its owner (0600), as the files made by create_new_file_at are.
std::error_code make_owner_only(int fd);
// Removes a file or link (never a folder); a missing name is no error.
std::error_code remove_file_at(int folder, std::string_view name);
// A second descriptor (close-on-exec) of the open folder or file `fd`, closed on its own.
std::expected<UniqueFd, std::error_code> duplicate_fd(int fd);
// The names inside the folder ("." and ".." left out).
std::expected<std::vector<std::string>, std::error_code> list_folder(int folder);
std::error_code sync_fd(int fd);
// Starts writing the file's dirty data to disk without waiting, so a later sync_fd finds
// little left to do; a hint, failures are ignored.
void start_writeback(int fd);
// The same for `length` bytes from `offset` only.
void start_writeback(int fd, std::uint64_t offset, std::uint64_t length);
// Brings a range of the file into memory (a hole as zeros); nothing when that fails.
void load_pages(int fd, std::uint64_t offset, std::uint64_t length);
// An exclusive lock held until the descriptor closes; EWOULDBLOCK when another open file
// description holds it (also within this process).
std::error_code lock_fd_no_wait(int fd);
// The same for a shared lock, which only an exclusive holder refuses.
std::error_code lock_fd_shared_no_wait(int fd);

}  // namespace tessmark::platform
