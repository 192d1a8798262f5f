// Journal file sets on disk: listing a journal's run files, choosing the oldest
// over a budget, removing entries without following links, start-up retention.
#pragma once
#include <sys/stat.h>

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "platform/file_facts.h"

namespace tessmark::capture_diagnostics {

// An I/O failure: the OS error number (0 when it is not an OS error) and a text.
struct IoError {
  int os_code = 0;
  std::string message;
};
template <class T>
using IoResult = std::expected<T, IoError>;

IoError os_error(int errnum);
IoError io_error(std::string message);

// What is at a path, a link itself rather than its target; the errno on failure.
std::expected<platform::FileFacts, int> entry_stat(const std::string& path);
inline bool is_plain_file(const platform::FileFacts& st) { return st.type == platform::FileType::kRegular; }
inline bool is_plain_dir(const platform::FileFacts& st) { return st.type == platform::FileType::kDirectory; }
inline bool is_link(const platform::FileFacts& st) { return st.type == platform::FileType::kSymlink; }

// "<prefix>-<timestamp>-<digits>-<digits>.jsonl" with a timestamp that reads back identically.
bool is_run_file_name(std::string_view name, std::string_view prefix);
// ".screenshot-capture.rebuild-<digits>-<digits>.tmp"
bool is_rebuild_leftover_name(std::string_view name);

// The fixed names (joined to dir, existing or not), then the run files sorted by path.
IoResult<std::vector<std::string>> journal_files_by_date(const std::string& dir, std::string_view prefix,
                                                         const std::vector<std::string>& fixed_names);
// Oldest plain files to remove so that the rest total at most `budget` bytes and number under 256.
IoResult<std::vector<std::string>> journal_files_over_budget(const std::vector<std::string>& paths,
                                                             std::uint64_t budget);
// Removes a file, or else an empty directory or link; a missing path is success.
IoResult<void> remove_journal_path(const std::string& path);
IoResult<std::vector<std::string>> capture_rebuild_leftovers(const std::string& dir);

inline constexpr std::string_view kCapturePrefix = "screenshot-capture";
inline constexpr std::string_view kCaptureFixedName = "screenshot-capture.jsonl";
inline constexpr std::uint64_t kCaptureBudgetBytes = 19'922'944;

// The capture journal's start-up retention; returns the number of failed phases (0 to 3).
int capture_startup_retention(const std::string& dir, std::uint64_t retention_seconds);

// Creates a directory and its parents (mkdir -p); errno on failure.
int make_directories(const std::string& path);
std::string join_path(const std::string& dir, std::string_view name);

}  // namespace tessmark::capture_diagnostics
