// Files the program keeps for the user under the data directory: the month folder of a
// category (assets/<category>/<YYYY>/<MM>), the cleaning of file names, the SHA-256 of a
// file read in bounded chunks, and verified backup copies of referenced files.
// Knows nothing of records; callers register what they store.
#pragma once
#include <cstdint>
#include <ctime>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "support/hash.h"

namespace tessmark::managed_files {

// Errors of this folder are plain texts, shown to the user as they are.
template <class T>
using TextResult = std::expected<T, std::string>;

// D/assets/<category>/<YYYY>/<MM> for the current local month, created with its parents.
// The category is ASCII letters, digits, "_" and "-" only.
TextResult<std::string> asset_month_dir(const std::string& data_dir, std::string_view category);
// The same for the local month of `now` (tests fix the clock here).
TextResult<std::string> asset_month_dir_at(const std::string& data_dir, std::string_view category, std::time_t now);

// Drops " * / : < > ? \ |, trims Unicode white space, and answers "file" for nothing left.
std::string managed_file_name_sanitize(std::string_view name);

// Raw digest of the file's content, read 1 MiB at a time.
TextResult<Sha256Digest> file_sha256(const std::string& path);

// Copies every source into assets/path/<YYYY>/<MM> as "file_<stamp>_<name>" (a counter
// before the name when taken), checking each copy's digest against its source. All or
// nothing: a failure removes the copies already made. "__OVER_SIZE__" when a source is
// larger than `byte_limit`, before anything is copied.
TextResult<std::vector<std::string>> path_reference_backup_copies(const std::vector<std::string>& sources,
                                                                  const std::string& data_dir,
                                                                  std::uint64_t byte_limit);

}  // namespace tessmark::managed_files
