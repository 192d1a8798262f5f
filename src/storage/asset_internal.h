// Private helpers shared by the asset store, GC and resolution modules.
#pragma once
#include <cerrno>
#include <cstdint>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "platform/file_facts.h"
#include "storage/assets.h"
#include "storage/storage.h"
#include "support/hash.h"

namespace tessmark::storage::asset_detail {

enum class ComponentKind { kRoot, kCurDir, kParentDir, kPrefix, kName };
struct Component {
  ComponentKind kind;
  std::string text;
};
// Lexical components on "/". A leading "X:" or any name holding a backslash counts as a
// foreign (drive, share or root) component, so such stored paths are refused everywhere.
std::vector<Component> split_components(std::string_view path);
std::string join_path(std::string_view base, std::string_view name);
std::string parent_path(std::string_view path);   // "" when none
std::string file_name(std::string_view path);     // last component, "" when none

inline std::error_code errno_code(int e = errno) { return std::error_code(e, std::generic_category()); }
std::int64_t now_unix_ms();
// The last write of a file, as the rows keep it (absent before 1970).
inline std::optional<std::int64_t> modified_ms(const platform::FileFacts& facts) {
  return filetime_to_unix_ms(timespec{static_cast<std::time_t>(facts.modified_sec), static_cast<long>(facts.modified_nsec)});
}
// The same from nanoseconds since 1970.
inline std::optional<std::int64_t> modified_ms(std::int64_t modified_ns) {
  if (modified_ns < 0) return std::nullopt;
  return modified_ns / 1'000'000;
}

void run_step_hook(AssetStep step);

struct FdDigest {
  std::string sha256;  // lower-case hex
  std::uint64_t byte_size = 0;
};
// Streams an open file through SHA-256 in 1 MiB chunks, running the step hook (when
// given) after each chunk. A failed read is `Io` with `read_operation`.
StorageResult<FdDigest> hash_fd(int fd, const std::string& path, const char* read_operation,
                                std::string_view overflow_text, std::optional<AssetStep> step);

}  // namespace tessmark::storage::asset_detail
