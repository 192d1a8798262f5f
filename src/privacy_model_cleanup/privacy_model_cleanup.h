// privacy_model_cleanup/privacy_model_cleanup.h: the caches of retired privacy model
// versions under the application's data folder: listed with their size and a fingerprint
// of their whole tree, opened in the file manager, and removed only while the tree is
// still exactly as listed.
#pragma once
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>

namespace tessmark::commands {
class Dispatcher;
}

namespace tessmark::privacy_model_cleanup {

struct RetiredModelCache {
  std::string id;  // "gguf" or "legacy"
  std::uint64_t bytes = 0;
  std::string token;  // SHA-256 over the tree, 64 lower-case hex digits
};

std::expected<std::filesystem::path, std::string> retired_cache_root();
// Absent when the cache folder does not exist.
std::expected<std::optional<RetiredModelCache>, std::string> retired_cache_scan(const std::filesystem::path& root,
                                                                                const std::string& id);

// privacy_retired_model_caches, privacy_open_retired_model_folder, privacy_remove_retired_model.
void register_retired_cache_commands(commands::Dispatcher& dispatcher);

}  // namespace tessmark::privacy_model_cleanup
