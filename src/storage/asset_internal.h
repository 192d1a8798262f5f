// Private helpers shared by the asset store, GC and resolution modules.
#pragma once
#include <cerrno>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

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
