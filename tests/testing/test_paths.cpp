/*
 * Climbs from the folder of the running executable to the nearest one that holds the list, takes
 * that folder as the build folder and reads the other paths from the list's lines. The first
 * getter called does this work and later calls share its result.
 */
#include "testing/test_paths.h"

#include <filesystem>
#include <fstream>
#include <map>
#include <stdexcept>

namespace tessmark::testing {
namespace {

constexpr const char* kListName = "test_paths.txt";

struct Configured {
  std::string build_dir;
  std::map<std::string, std::string> values;
};

// The folder above the running executable that holds the list, and the list's "key=value" lines.
Configured read_configured() {
  namespace fs = std::filesystem;
  std::error_code ec;
  fs::path dir = fs::read_symlink("/proc/self/exe", ec).parent_path();
  while (!dir.empty() && !fs::exists(dir / kListName, ec)) {
    // The root is its own parent, so without this check the climb would never end.
    if (dir == dir.root_path()) throw std::runtime_error("no test_paths.txt above the test executable");
    dir = dir.parent_path();
  }
  Configured out{dir.string(), {}};
  std::ifstream in(dir / kListName);
  // Splits at the first '=', so a=b=c gives key a the value b=c.
  for (std::string line; std::getline(in, line);)
    if (auto eq = line.find('='); eq != std::string::npos) out.values[line.substr(0, eq)] = line.substr(eq + 1);
  return out;
}

const Configured& configured() {
  static const Configured paths = read_configured();
  return paths;
}

std::string value(const std::string& key) {
  auto it = configured().values.find(key);
  if (it == configured().values.end()) throw std::runtime_error(key + " missing from test_paths.txt");
  return it->second;
}

}  // namespace

std::string configured_build_dir() { return configured().build_dir; }
std::string configured_source_dir() { return value("source_dir"); }
std::string configured_lan_peer_dir() { return value("lan_peer_dir"); }

}  // namespace tessmark::testing
