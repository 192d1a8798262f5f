// A temporary folder per test, removed afterwards, and helpers for child processes.
#pragma once
#include <cstdlib>
#include <filesystem>
#include <string>

#include "testing/test_paths.h"

namespace tessmark::testing {

class TempDir {
 public:
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "tessmark-test-XXXXXX").string();
    char* made = ::mkdtemp(tmpl.data());
    path_ = made ? made : tmpl;
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string operator/(const std::string& rel) const { return path_ + "/" + rel; }

 private:
  std::string path_;
};

// The build folder, for tests that run the executables.
inline std::string build_dir() {
  const char* dir = std::getenv("TESSMARK_BUILD_DIR");
  return dir ? dir : configured_build_dir();
}

// The source tree, for tests that read fixtures or the shipped npm files.
inline std::string source_dir() {
  const char* dir = std::getenv("TESSMARK_SOURCE_DIR");
  return dir ? dir : configured_source_dir();
}

// The independent LAN peer's folder (beside the repository unless the build names another).
inline std::string lan_peer_dir() {
  const char* dir = std::getenv("TESSMARK_LAN_PEER_DIR");
  return dir ? dir : configured_lan_peer_dir();
}

}  // namespace tessmark::testing
