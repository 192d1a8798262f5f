// A temporary root of the running sync service: "tessmark-lan-v1-<kind>-<32 hex>" inside
// the per-user LAN folder, 0700, with the owner marker held under its lock for the root's
// life. The start-up sweep removes a root whose marker nobody holds; dropping the object
// removes the root and everything in it.
#pragma once
#include <expected>
#include <memory>
#include <string>
#include <system_error>

#include "lan_sync/wire/strict_json.h"
#include "platform/private_files.h"
#include "support/unique_fd.h"

namespace tessmark::lan_sync {

class LanTempRoot {
 public:
  // `kind` is "files" or "drops".
  static LanResult<std::unique_ptr<LanTempRoot>> create(const std::string& folder, const std::string& kind);
  ~LanTempRoot();
  LanTempRoot(const LanTempRoot&) = delete;
  LanTempRoot& operator=(const LanTempRoot&) = delete;
  const std::string& path() const { return path_; }

 private:
  LanTempRoot() = default;
  std::string path_;
  std::unique_ptr<platform::LockedFile> marker_;
};

// A new file inside one of these 0700 folders for a partial (an upload, a drop, a prepared
// copy): 0600 from its first byte; an existing name, or a link there, is EEXIST.
std::expected<UniqueFd, std::error_code> lan_create_private_file(const std::string& path);

}  // namespace tessmark::lan_sync
