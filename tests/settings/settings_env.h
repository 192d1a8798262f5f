// A private HOME for one test: the data directory lives in it, the locale is
// cleared so messages come out in the default language.
#pragma once
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "testing/temp_dir.h"

namespace tessmark::settings::test {

class SettingsHome {
 public:
  SettingsHome() {
    ::setenv("HOME", home_.path().c_str(), 1);
    // The locale of a fresh home: Chinese, the catalogue's default.
    for (const char* var : {"LC_ALL", "LC_MESSAGES"}) ::unsetenv(var);
    ::setenv("LANG", "zh_CN.UTF-8", 1);
    std::filesystem::create_directories(data_dir());
  }
  std::string data_dir() const { return home_.path() + "/.pix_hub"; }
  std::string settings_path() const { return data_dir() + "/settings.json"; }
  std::string dedup_path() const { return data_dir() + "/image-dedup.json"; }
  const std::string& home() const { return home_.path(); }

 private:
  testing::TempDir home_;
};

inline void write_text(const std::string& path, const std::string& text) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

inline std::string read_text(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

}  // namespace tessmark::settings::test
