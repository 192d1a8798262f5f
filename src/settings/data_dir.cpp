// Data directory resolution and lexical path normalisation on POSIX paths.
#include "settings/settings_store.h"

#include <vector>

#include "platform/folders.h"
#include "support/atomic_file.h"
#include "support/text.h"

namespace tessmark::settings {

namespace {
// Works out the data directory as text. config_dir_resolve builds the default folder from the
// profile folder, reads the pointer file inside it and passes the content through
// config_dir_override_read to config_dir_normalize. A pointer that is missing, not UTF-8 or not a
// usable absolute path leads back to the default folder.
constexpr std::string_view kNotAbsolute = "配置目录必须为绝对路径";
constexpr std::string_view kAboveRoot = "配置目录不能越过文件系统根目录";
constexpr std::string_view kCannotNormalize = "无法规范化配置目录";

}  // namespace

std::string profile_dir() { return platform::system_folders().home(); }

std::string default_data_dir() {
  std::string base = profile_dir();
  if (base.empty()) base = ".";
  std::string joined = base;
  if (joined.back() != '/') joined += '/';
  joined += kDataDirName;
  auto normalized = config_dir_normalize(joined);
  // With no profile folder the joined text is "./.pix_hub", which normalisation refuses as
  // relative, so the joined text itself is returned.
  return normalized ? *normalized : joined;
}

std::expected<std::string, std::string> config_dir_normalize(std::string_view path) {
  if (path.empty() || path.front() != '/') return std::unexpected(std::string(kNotAbsolute));
  std::vector<std::string_view> parts;
  std::size_t i = 0;
  while (i < path.size()) {
    while (i < path.size() && path[i] == '/') ++i;
    std::size_t start = i;
    while (i < path.size() && path[i] != '/') ++i;
    // Reached when only slashes were left, as at the end of "/a/".
    if (i == start) break;
    std::string_view part = path.substr(start, i - start);
    if (part == ".") continue;
    if (part == "..") {
      // "/a/../b" drops a and gives "/b"; "/.." has nothing to drop and is refused.
      if (parts.empty()) return std::unexpected(std::string(kAboveRoot));
      parts.pop_back();
      continue;
    }
    parts.push_back(part);
  }
  std::string out = "/";
  for (std::size_t k = 0; k < parts.size(); ++k) {
    if (k) out += '/';
    out += parts[k];
  }
  if (out.empty() || out.front() != '/') return std::unexpected(std::string(kCannotNormalize));
  return out;
}

std::expected<std::string, std::string> config_dir_override_read(std::string_view pointer_text,
                                                                  const std::string& default_dir) {
  std::string trimmed = trim_unicode_white_space(pointer_text);
  return config_dir_normalize(trimmed.empty() ? std::string_view(default_dir) : std::string_view(trimmed));
}

std::string config_dir_resolve() {
  std::string dir = default_data_dir();
  std::string text;
  // A true result means the read failed, for instance because there is no pointer file.
  if (read_file(dir + "/" + std::string(kConfigDirPointerName), text)) return dir;
  if (!is_valid_utf8(text)) return dir;
  auto chosen = config_dir_override_read(text, dir);
  return chosen ? *chosen : dir;
}

std::string resolve_data_dir() { return config_dir_resolve(); }

}  // namespace tessmark::settings
