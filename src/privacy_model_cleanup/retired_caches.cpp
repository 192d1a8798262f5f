// Retired model caches: the fixed table of folders, the fingerprinting scan, and the
// three commands. Links are never followed; a tree too deep or too large is refused.
#include <algorithm>
#include <mutex>

#include "capture_diagnostics/capture_diagnostics.h"
#include "commands/commands.h"
#include "platform/file_facts.h"
#include "platform/folders.h"
#include "privacy_model_cleanup/privacy_model_cleanup.h"
#include "support/hash.h"
#include "support/json.h"

namespace tessmark::privacy_model_cleanup {
namespace fs = std::filesystem;
namespace {

constexpr const char* kInvalid = "privacy_cleanup_invalid";
constexpr const char* kUnavailable = "privacy_cleanup_unavailable";
// Also the answer when a cache has disappeared, since it no longer matches what was listed.
constexpr const char* kChanged = "privacy_cleanup_changed";
constexpr const char* kFailed = "privacy_cleanup_failed";
// The id given by a caller is only compared with this table and never becomes part of a path.
constexpr std::pair<const char*, const char*> kCaches[] = {{"gguf", "privacy-filter-gguf-v1"},
                                                           {"legacy", "privacy-filter-v1"}};
// Listing and removal hold this for their whole run, so a listing here does not walk a tree that a
// removal is deleting.
std::mutex g_cache_lock;

// Turns an id into its folder after refusing a relative root and a link at the root or any folder
// above it. The cache folder itself is not examined here; the scan does that.
std::expected<fs::path, std::string> cache_path(const fs::path& root, const std::string& id) {
  const auto* it = std::ranges::find_if(kCaches, [&](const auto& c) { return id == c.first; });
  if (it == std::end(kCaches)) return std::unexpected(kInvalid);
  if (!root.is_absolute()) return std::unexpected(kUnavailable);
  for (fs::path p = root;; p = p.parent_path()) {
    auto f = platform::path_facts(p.string(), false);
    if (f && f->type == platform::FileType::kSymlink) return std::unexpected(kUnavailable);
    // The parent of "/" is "/" itself, which ends the climb.
    if (p == p.parent_path()) break;
  }
  return root / it->second;
}

// Feeds the lowest byte first whatever the machine's own order, so 258 goes in as 2, 1 and six
// zeros.
void feed_u64(Sha256& h, std::uint64_t v) {
  std::uint8_t b[8];
  for (int i = 0; i < 8; ++i) b[i] = static_cast<std::uint8_t>(v >> (8 * i));
  h.update(std::span<const std::uint8_t>(b, 8));
}

}  // namespace

std::expected<fs::path, std::string> retired_cache_root() {
  const std::string base = platform::system_folders().data_home();
  if (base.empty()) return std::unexpected(kUnavailable);
  return fs::path(base) / "Tessmark";
}

// Walks the tree with an explicit stack and hashes each entry's relative path, type, size and
// modification time. File contents are not read.
std::expected<std::optional<RetiredModelCache>, std::string> retired_cache_scan(const fs::path& root,
                                                                                const std::string& id) {
  auto path = cache_path(root, id);
  if (!path) return std::unexpected(path.error());
  auto top = platform::path_facts(path->string(), false);
  if (!top) {
    // A missing folder is a normal result, an empty optional, while other errors are failures.
    if (top.error() == std::errc::no_such_file_or_directory) return std::optional<RetiredModelCache>();
    return std::unexpected(kUnavailable);
  }
  if (top->type != platform::FileType::kDirectory) return std::unexpected(kUnavailable);
  Sha256 hash;
  // Ties the token to this id and root, so a token taken for one cache does not fit the other.
  hash.update(id);
  hash.update(root.string());
  std::vector<std::pair<fs::path, int>> stack{{*path, 0}};
  std::uint64_t visited = 0, bytes = 0;
  while (!stack.empty()) {
    auto [entry, depth] = stack.back();
    stack.pop_back();
    // The cache folder counts as the first entry and has depth 0, so an entry at depth 64 is
    // accepted and one at 65 is refused.
    if (++visited > 200000 || depth > 64) return std::unexpected(kUnavailable);
    auto facts = platform::path_facts(entry.string(), false);
    // The entry was named by the start or by a directory listing, so failing to read it now is
    // reported as a change.
    if (!facts) return std::unexpected(kChanged);
    const std::string rel = entry == *path ? std::string() : entry.lexically_relative(*path).string();
    if (rel.starts_with("..")) return std::unexpected(kInvalid);
    hash.update(rel);
    const bool link = facts->type == platform::FileType::kSymlink;
    const bool dir = facts->type == platform::FileType::kDirectory;
    // A file name cannot contain a zero byte, so the leading zero marks where the path of varying
    // length ends.
    const std::uint8_t flags[3] = {0, static_cast<std::uint8_t>(dir ? 1 : 0), static_cast<std::uint8_t>(link ? 1 : 0)};
    hash.update(std::span<const std::uint8_t>(flags, 3));
    feed_u64(hash, facts->size);
    // Nanoseconds since 1970, so 2 s and 5 ns give 2000000005; earlier times count as 0. The
    // 128-bit type keeps very large second counts from overflowing, and both halves are hashed.
    const unsigned __int128 ns =
        facts->modified_sec < 0 ? 0
                                : static_cast<unsigned __int128>(facts->modified_sec) * 1000000000u +
                                      static_cast<unsigned __int128>(facts->modified_nsec);
    feed_u64(hash, static_cast<std::uint64_t>(ns));
    feed_u64(hash, static_cast<std::uint64_t>(ns >> 64));
    // A link adds its own facts to the hash but no bytes to the total, and its target is not
    // entered.
    if (link) continue;
    if (!dir) {
      // An unsigned sum that wraps comes out smaller than before, which is how overflow is
      // noticed.
      if (bytes + facts->size < bytes) return std::unexpected(kUnavailable);
      bytes += facts->size;
      continue;
    }
    std::error_code ec;
    std::vector<std::string> names;
    for (fs::directory_iterator it(entry, ec), end; !ec && it != end; it.increment(ec))
      names.push_back(it->path().filename().string());
    // A listing error also ends the loop above, so this check keeps a partial listing from
    // producing a token.
    if (ec) return std::unexpected(kUnavailable);
    // Directory order is unspecified, and sorting gives an unchanged tree the same token every
    // time. The stack takes the last name first: with a and b, all of b is hashed before a.
    std::ranges::sort(names);
    for (const auto& n : names) stack.push_back({entry / n, depth + 1});
  }
  return std::optional<RetiredModelCache>(RetiredModelCache{id, bytes, to_hex(hash.finish())});
}

namespace {

using commands::CommandResult;
using commands::Invocation;

// A cache that does not exist is left out, but a scan that fails makes the whole listing fail.
CommandResult list_caches(Invocation&) {
  std::lock_guard lock(g_cache_lock);
  auto root = retired_cache_root();
  if (!root) return commands::error_text(root.error());
  Json out = Json::array();
  for (const auto& [id, folder] : kCaches) {
    auto scan = retired_cache_scan(*root, id);
    if (!scan) return commands::error_text(scan.error());
    if (*scan) out.push_back(Json{{"id", (*scan)->id}, {"bytes", (*scan)->bytes}, {"token", (*scan)->token}});
  }
  return commands::Reply(out);
}

CommandResult open_cache(Invocation& inv) {
  auto id = inv.arg<std::string>("id");
  if (!id) return std::unexpected(id.error());
  auto root = retired_cache_root();
  if (!root) return commands::error_text(root.error());
  auto scan = retired_cache_scan(*root, *id);
  if (!scan) return commands::error_text(scan.error());
  if (!*scan) return commands::error_text(kChanged);
  auto path = cache_path(*root, *id);
  if (!path) return commands::error_text(path.error());
  if (!capture_diagnostics::explorer_open_path(path->string()))
    return commands::error_text("privacy_cleanup_open_failed");
  return commands::Reply(Json());
}

// Scans again under the lock and deletes only if the fresh token equals the one the caller was
// shown.
CommandResult remove_cache(Invocation& inv) {
  auto id = inv.arg<std::string>("id");
  if (!id) return std::unexpected(id.error());
  auto token = inv.arg<std::string>("token");
  if (!token) return std::unexpected(token.error());
  std::lock_guard lock(g_cache_lock);
  auto root = retired_cache_root();
  if (!root) return commands::error_text(root.error());
  auto scan = retired_cache_scan(*root, *id);
  if (!scan) return commands::error_text(scan.error());
  if (!*scan || (*scan)->token != *token) return commands::error_text(kChanged);
  auto path = cache_path(*root, *id);
  if (!path) return commands::error_text(path.error());
  std::error_code ec;
  fs::remove_all(*path, ec);  // removes links themselves, never what they point to
  if (ec) return commands::error_text(kFailed);
  // Success is answered only once the path is confirmed absent; a folder found there again after
  // the deletion is reported as changed.
  auto still = platform::path_facts(path->string(), false);
  if (still) return commands::error_text(kChanged);
  if (still.error() != std::errc::no_such_file_or_directory) return commands::error_text(kFailed);
  return commands::Reply(Json());
}

}  // namespace

void register_retired_cache_commands(commands::Dispatcher& dispatcher) {
  commands::register_command(dispatcher, "privacy_retired_model_caches", list_caches);
  commands::register_command(dispatcher, "privacy_open_retired_model_folder", open_cache);
  commands::register_command(dispatcher, "privacy_remove_retired_model", remove_cache);
}

}  // namespace tessmark::privacy_model_cleanup
