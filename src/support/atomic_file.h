// Atomic file replacement: readers see the old file or the new one, never a part.
#pragma once
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>

#include "support/result.h"
#include "support/unique_fd.h"

namespace tessmark {

// Every atomic write goes through here: a hidden temporary file beside the
// target (".<name>.<pid>.<n>.tmp", created exclusively, links never followed),
// written, fsynced, renamed over the target, then the folder fsynced so the
// rename survives a crash. Dropped before commit, the temporary file goes.
// Errors are the operating system's.
class AtomicFileWriter {
 public:
  static std::expected<AtomicFileWriter, std::error_code> create(const std::string& target, mode_t mode = 0644);
  // Whether a named temporary file gets exactly its mode or the mode less the umask.
  enum class ModeRule : std::uint8_t { kExact, kUmask };
  // The same with the caller's temporary name (beside the target), created exclusively
  // (std::errc::file_exists when taken); by default the file gets exactly `mode`, whatever
  // the umask.
  static std::expected<AtomicFileWriter, std::error_code> create_named(const std::string& target,
                                                                       const std::string& temp, mode_t mode,
                                                                       ModeRule rule = ModeRule::kExact);
  AtomicFileWriter(AtomicFileWriter&& other) noexcept;
  AtomicFileWriter& operator=(AtomicFileWriter&&) = delete;
  ~AtomicFileWriter();

  int fd() const { return fd_.get(); }
  const std::string& temp_path() const { return temp_; }
  std::error_code write(std::string_view bytes);
  // Copies the whole regular file open at `source` (from its start, whatever its offset)
  // into the temporary file, writing only its data extents, so a sparse file keeps its
  // holes. A source that shrinks meanwhile is copied as far as it goes; one that is not a
  // regular file is std::errc::invalid_argument.
  std::error_code copy_from(int source);
  // Makes the bytes durable; the file stays open for checks on it.
  std::error_code sync();
  // Renames the temporary file over the target and fsyncs the folder.
  std::error_code replace_target();
  // sync() then replace_target().
  std::error_code commit();
  // Renames the temporary file to `target` only when no entry of that name exists
  // (std::errc::file_exists then, and the temporary file stays for another name), then
  // fsyncs the folder. `target` lies in the folder of the temporary file.
  std::error_code publish_new(const std::string& target);

 private:
  AtomicFileWriter(std::string target, std::string temp, int fd);
  std::string target_;
  std::string temp_;
  UniqueFd fd_;
  bool done_ = false;
};

// Writes `bytes` to a temporary file beside `path` (".<name>.<pid>.<n>.tmp"), fsyncs it, renames it over
// `path` and fsyncs the folder. On failure the target is untouched and the
// temporary file removed. The error code is the operating system's.
std::error_code atomic_replace_file(const std::string& path, std::string_view bytes);

// Writes `bytes` as a new file that never replaces another: the first of path_at(0),
// path_at(1), ... (all in one existing folder) free at the moment of the no-replace
// rename, so a writer in another process that takes a name first moves this one on to
// the next. Gives the path written.
std::expected<std::string, std::error_code> write_new_file(const std::function<std::string(std::uint64_t)>& path_at,
                                                           std::string_view bytes, mode_t mode = 0644);

// How a folder's writers name their temporary files: head, writer's process id,
// separator, counter, ".tmp". An empty head stands for "." + any file name + ".",
// the naming of atomic_replace_file and the settings writer.
struct TempFileNaming {
  std::string_view head;
  char separator = '.';
};

// Removes from `dir` the regular files named by `naming` whose writing process no
// longer runs: what a write killed midway leaves. Files of live processes stay.
// Returns how many were removed; a missing or unreadable folder removes none.
std::size_t remove_stale_temp_files(const std::string& dir, TempFileNaming naming = {});

// The writing process's id when `name` is a temporary file named by `naming`.
std::optional<pid_t> temp_file_writer(std::string_view name, TempFileNaming naming = {});
// True while the process `pid` runs (this process included).
bool process_runs(pid_t pid);

// remove_stale_temp_files in `root` and every folder below it, for each naming.
// Links are never followed; an unreadable folder is skipped.
std::size_t remove_stale_temp_files_below(const std::string& root, std::span<const TempFileNaming> namings);

// std::filesystem::create_directories, but every level it makes is the owner's alone (0700),
// whatever the umask: the data directory's folders hold the user's history.
void create_owner_directories(const std::filesystem::path& dir, std::error_code& ec);

// Moves `from` to `to` without ever replacing an existing `to`
// (std::errc::file_exists then), and fsyncs the target folder.
std::error_code move_file_no_replace(const std::string& from, const std::string& to);

// Renames `from` over `to` (replacing) and fsyncs both folders.
std::error_code rename_write_through(const std::string& from, const std::string& to);

// fsync of a folder so that a rename inside it is durable.
std::error_code fsync_directory(const std::string& dir);

// Reads a whole regular file of at most `max_bytes` (std::errc::file_too_large
// beyond, found while reading, so a file that grows meanwhile is caught too).
// Anything else is refused without reading: a folder with EISDIR, a FIFO, device or
// socket with not_regular_file_error(); the open never waits for a FIFO's writer. Other
// errors are the operating system's.
std::error_code read_file(const std::string& path, std::string& out, std::size_t max_bytes = SIZE_MAX);

// The error read_file gives for a path that is not a regular file.
std::error_code not_regular_file_error();

}  // namespace tessmark
