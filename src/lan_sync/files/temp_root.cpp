// Creating and removing one LAN temporary root (the sweep at start-up reads the same marker).
#include "lan_sync/files/temp_root.h"

#include <array>
#include <filesystem>

#include "platform/anchored_files.h"
#include "platform/file_facts.h"
#include "support/hash.h"

namespace tessmark::lan_sync {

namespace {

// Builds a randomly named private directory with a marker file inside, and keeps that marker
// locked for as long as the LanTempRoot lives. The order in create matters: directory, marker
// text, lock, and only then is the object handed out. The destructor takes the tree away again,
// and lan_create_private_file makes single new files in a given folder.
constexpr std::string_view kMarker = ".tessmark-lan-owner";
constexpr std::string_view kMarkerHead = "TESSMARK-LAN-TEMPORARY-DIRECTORY\nversion=1\nroot=";

}  // namespace

LanResult<std::unique_ptr<LanTempRoot>> LanTempRoot::create(const std::string& folder, const std::string& kind) {
  // The kind becomes part of the directory's name, so nothing but these two words is let through.
  if (kind != "files" && kind != "drops") return lan_fail(LanFailure::kInvalidData);
  if (!platform::make_private_directory(folder)) return lan_fail(LanFailure::kFileWriteFailed);
  std::array<std::uint8_t, 16> random{};
  if (platform::random_bytes(random)) return lan_fail(LanFailure::kFileWriteFailed);
  const std::string name = "tessmark-lan-v1-" + kind + "-" + to_hex(random);
  std::unique_ptr<LanTempRoot> root(new LanTempRoot());
  root->path_ = folder + "/" + name;
  if (!platform::make_private_directory(root->path_)) return lan_fail(LanFailure::kFileWriteFailed);
  const std::string marker = root->path_ + "/" + std::string(kMarker);
  {
    auto out = platform::create_new_file(marker);
    // The marker's last line repeats the directory's own name, tying the marker to this root.
    if (!out || platform::write_all(out->get(), std::string(kMarkerHead) + name + "\n")) {
      (void)platform::remove_tree_no_follow(root->path_);
      return lan_fail(LanFailure::kFileWriteFailed);
    }
  }
  auto held = platform::lock_file_no_wait(marker);
  if (!held) {
    (void)platform::remove_tree_no_follow(root->path_);
    return lan_fail(LanFailure::kFileWriteFailed);
  }
  root->marker_ = std::move(*held);
  return root;
}

// The body runs before marker_ is destroyed, so the lock is still held while the tree is removed.
LanTempRoot::~LanTempRoot() {
  // Everything else first, the marker last: a sweep never sees a root without its marker.
  (void)platform::remove_tree_no_follow(path_, kMarker);
}

std::expected<UniqueFd, std::error_code> lan_create_private_file(const std::string& path) {
  const std::filesystem::path at(path);
  // The file is created relative to this open folder, so swapping the folder's path afterwards
  // cannot send it elsewhere.
  auto folder = platform::open_folder_no_follow(at.parent_path().string());
  if (!folder) return std::unexpected(folder.error());
  return platform::create_new_file_at(folder->get(), at.filename().string());
}

}  // namespace tessmark::lan_sync
