// A temporary root of the running sync service: "tessmark-lan-v1-<kind>-<32 hex>" inside
// the per-user LAN folder, 0700, with the owner marker held under its lock for the root's
// life. The start-up sweep removes a root whose marker nobody holds; dropping the object
// removes the root and everything in it.
#pragma once
#include <memory>
#include <string>

#include "lan_sync/wire/strict_json.h"
#include "platform/private_files.h"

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

}  // namespace tessmark::lan_sync
