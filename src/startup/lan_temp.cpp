// Removes the LAN temporary roots that a crashed or killed instance left behind. The
// roots live in a per-user private folder (never the shared temporary folder, where
// another user could plant links); a root is ours only when its owner marker names
// it, and it is abandoned only when no running instance holds the marker's lock.
#include <cstdio>

#include "platform/private_files.h"
#include "startup/startup.h"

namespace tessmark::startup {
namespace {

constexpr std::string_view kRootPrefix = "tessmark-lan-v1-";
constexpr std::string_view kMarker = ".tessmark-lan-owner";
constexpr std::string_view kMarkerHead = "TESSMARK-LAN-TEMPORARY-DIRECTORY\nversion=1\nroot=";
constexpr std::size_t kMaxMarkerBytes = 256;

bool is_root_name(std::string_view name) {
  if (name.size() != 54 || !name.starts_with(kRootPrefix)) return false;
  std::string_view rest = name.substr(kRootPrefix.size());
  if (rest.starts_with("drops-")) rest.remove_prefix(6);
  else if (rest.starts_with("files-")) rest.remove_prefix(6);
  else return false;
  if (rest.size() != 32) return false;
  for (char c : rest) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

}  // namespace

std::expected<std::string, std::string> lan_temp_root_folder() {
  // On disk, not in the runtime folder: that is a small RAM file system, and a spool may
  // hold gigabytes.
  auto folder = platform::private_cache_folder("tessmark/lan");
  if (!folder) return std::unexpected(folder.error().detail);
  return *folder;
}

std::size_t cleanup_lan_temp_dirs(app::AppContext&, const std::string& folder) {
  auto names = folder.empty() ? Result<std::vector<std::string>>(std::unexpected(Error{ErrorCode::kNotFound, ""}))
                              : platform::list_real_directories(folder);
  if (!names) {
    std::fputs("LAN temporary cache cleanup will retry on next launch\n", stderr);
    return 0;
  }
  std::size_t removed = 0;
  for (const auto& name : *names) {
    if (!is_root_name(name)) continue;
    const std::string root = folder + "/" + name;
    // The marker is opened without following links and must be a regular file.
    auto marker = platform::lock_file_no_wait(root + "/" + std::string(kMarker));
    if (!marker) continue;  // missing, a link, or held by a running instance
    auto bytes = (*marker)->read_start(kMaxMarkerBytes);
    if (!bytes || bytes->size() > kMaxMarkerBytes) continue;
    if (*bytes != std::string(kMarkerHead) + name + "\n") continue;
    if (platform::remove_tree_no_follow(root, kMarker)) ++removed;
  }
  return removed;
}

}  // namespace tessmark::startup
