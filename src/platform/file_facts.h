// platform/file_facts.h: what the file system says of one path or one open file (type,
// size, times, identity), canonical paths, reads that never wait on a FIFO, files created
// only when new, and random bytes for tokens. Errors are the operating system's codes.
#pragma once
#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <system_error>

#include "support/unique_fd.h"

namespace tessmark::platform {

enum class FileType { kRegular = 1, kDirectory = 2, kSymlink = 3, kOther = 4 };

struct FileFacts {
  FileType type = FileType::kOther;
  std::uint64_t size = 0;
  std::int64_t modified_sec = 0;   // last write, seconds since 1970 (negative before)
  std::int64_t modified_nsec = 0;  // 0..999,999,999
  std::uint64_t device = 0;        // with `inode`: the file's identity while it exists
  std::uint64_t inode = 0;
  std::uint32_t permissions = 0;  // mode bits: 0755 and so on
  std::uint64_t links = 0;        // names the file has (hard links)
  std::int64_t changed_sec = 0;   // last change of content or metadata (ctime), as the modification
  std::int64_t changed_nsec = 0;

  bool is_regular() const { return type == FileType::kRegular; }
  bool same_identity(const FileFacts& other) const {
    return device == other.device && inode == other.inode && size == other.size &&
           modified_sec == other.modified_sec && modified_nsec == other.modified_nsec;
  }
};

// Facts of a path; with follow_links false a final link is described, not its target.
std::expected<FileFacts, std::error_code> path_facts(const std::string& path, bool follow_links);
// Facts of an open file.
std::expected<FileFacts, std::error_code> open_file_facts(int fd);
// Absolute path with every link resolved; fails when the path does not exist.
std::expected<std::string, std::error_code> canonical_path(const std::string& path);

// Opens for reading only. The open itself never waits (a FIFO opens at once); callers check
// the type with open_file_facts before reading. With no_follow a final link is refused (ELOOP).
std::expected<UniqueFd, std::error_code> open_for_reading(const std::string& path, bool no_follow);
// Opens only to ask about the file (its facts, its file system): needs no read
// permission and never touches the content. With no_follow a final link is described.
std::expected<UniqueFd, std::error_code> open_for_facts(const std::string& path, bool no_follow);
// Opens for reading and keeps the reads non-blocking too: a FIFO or device swapped in after
// a caller's check answers at once (end or EAGAIN) instead of holding the reader.
std::expected<UniqueFd, std::error_code> open_never_waiting(const std::string& path, bool no_follow);
// One read of at most out.size() bytes (interrupted reads retried); 0 at the end.
std::expected<std::size_t, std::error_code> read_some(int fd, std::span<char> out);
// Creates a new regular file for writing (`mode` less the umask); an existing name, or a
// link there, is std::errc::file_exists.
std::expected<UniqueFd, std::error_code> create_new_file(const std::string& path, std::uint32_t mode = 0644);
// Writes every byte (interrupted writes retried; a write that takes nothing is an error).
// Opens a regular file for writing, created when missing: appended to, or emptied first.
// A link at the path is refused (ELOOP).
std::expected<UniqueFd, std::error_code> open_for_writing(const std::string& path, bool append);
std::error_code write_all(int fd, std::string_view bytes);
// Opens a regular file for reading and appending, never through a link (ELOOP); with
// `create_new` it is made (`mode` less the umask) and an existing name is EEXIST.
std::expected<UniqueFd, std::error_code> open_for_append(const std::string& path, bool create_new, std::uint32_t mode);
// Opens a regular file for reading and writing, never through a link (ELOOP); with
// `create_new` it is made first (`mode` less the umask) and an existing name is EEXIST.
std::expected<UniqueFd, std::error_code> open_read_write_no_follow(const std::string& path, bool create_new,
                                                                   std::uint32_t mode);
// Opens a file for reading and writing, created (`mode` less the umask) when missing; a
// link at the path is followed and nothing is emptied.
std::expected<UniqueFd, std::error_code> open_read_write(const std::string& path, std::uint32_t mode);
// Cuts or extends the open file to `size` bytes.
std::error_code resize_open_file(int fd, std::uint64_t size);
std::error_code sync_file(int fd);
// Gives the open file `to` the access and modification times of the open file `from`.
std::error_code copy_file_times(int from, int to);
// Positioned reads and writes that leave the file offset alone (interrupted calls retried);
// a read answers fewer bytes only at the end of the file.
std::expected<std::size_t, std::error_code> read_at(int fd, std::uint64_t offset, std::span<char> out);
std::error_code write_at(int fd, std::uint64_t offset, std::string_view bytes);
// Cuts the open file to `size` bytes (or extends it with zeros).
std::error_code truncate_file(int fd, std::uint64_t size);
// Bytes an unprivileged writer may still put on the file system that holds `path`.
std::expected<std::uint64_t, std::error_code> free_bytes(const std::string& path);

// Fills `out` from the system's cryptographic random source.
std::error_code random_bytes(std::span<std::uint8_t> out);

}  // namespace tessmark::platform
