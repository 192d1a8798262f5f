// The front end's files, embedded in the executable at build time: one
// read-only table from absolute site path ("/index.html") to brotli bytes.
#pragma once
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tessmark::app_config {

struct Asset {
  std::string bytes;  // decompressed
  std::string mime_type;
};

// Constant-time lookup by exact path; nullopt for a path not in the table.
std::optional<Asset> load_asset(std::string_view path);
std::vector<std::string> asset_paths();

// MIME type chosen from the file's extension.
std::string mime_type_for(std::string_view path);

}  // namespace tessmark::app_config
