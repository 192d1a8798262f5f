// Lexical path rules of the asset store: managed paths, quarantine names, containment,
// media types by extension, file times.
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <span>
#include <mutex>

#include "storage/asset_internal.h"
#include "support/atomic_file.h"
#include "support/text.h"

namespace tessmark::storage {

namespace asset_detail {

// Splits stored paths into typed components and applies the asset store's rules to them as text,
// without asking the file system; it also holds the shared hashing loop and its step hook.
// split_components is the base: it classifies ".", "..", roots and drive prefixes but resolves
// none of them, and each caller decides which kinds to refuse, skip or keep. The hook is
// process-wide state behind a mutex, set by set_asset_step_hook and run from hash_fd through
// run_step_hook.
static bool is_drive_prefix(std::string_view c) {
  return c.size() >= 2 && c[1] == ':' && ((c[0] >= 'A' && c[0] <= 'Z') || (c[0] >= 'a' && c[0] <= 'z'));
}

// Repeated and trailing slashes vanish, while dots stay as components: "/a//../b/" gives root,
// "a", "..", "b". An empty path gives an empty list.
std::vector<Component> split_components(std::string_view path) {
  std::vector<Component> out;
  std::size_t i = 0;
  if (!path.empty() && path[0] == '/') {
    out.push_back({ComponentKind::kRoot, "/"});
    while (i < path.size() && path[i] == '/') ++i;
  }
  // A drive prefix counts only at the start of a relative path: "C:/x" starts with a prefix, but
  // in "a/C:" and "/C:/x" the "C:" is an ordinary name. A backslash makes a prefix in any
  // position.
  bool first = true;
  while (i < path.size()) {
    std::size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view c = path.substr(i, j - i);
    if (!c.empty()) {
      ComponentKind kind = ComponentKind::kName;
      if (c == ".") kind = ComponentKind::kCurDir;
      else if (c == "..") kind = ComponentKind::kParentDir;
      else if ((first && out.empty() && is_drive_prefix(c)) || c.find('\\') != std::string_view::npos)
        kind = ComponentKind::kPrefix;
      out.push_back({kind, std::string(c)});
      first = false;
    }
    i = j + 1;
  }
  return out;
}

// An empty base yields an absolute path: "" and "a" give "/a". Code building a relative path has
// to place its own separators.
std::string join_path(std::string_view base, std::string_view name) {
  std::string out(base);
  if (out.empty() || out.back() != '/') out.push_back('/');
  out.append(name);
  return out;
}

// Trailing slashes are ignored first, so "/a/b/" gives "/a". "/a" gives "/", while "/" and "a"
// have no parent.
std::string parent_path(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  auto pos = path.rfind('/');
  if (pos == std::string_view::npos) return "";
  if (pos == 0) return path.size() > 1 ? "/" : "";
  return std::string(path.substr(0, pos));
}

std::string file_name(std::string_view path) {
  auto comps = split_components(path);
  if (comps.empty() || comps.back().kind != ComponentKind::kName) return "";
  return comps.back().text;
}

std::int64_t now_unix_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

namespace {
std::mutex g_hook_mutex;
AssetStepHook g_hook;
}  // namespace

// Calls a copy after releasing the mutex, so a hook may itself call set_asset_step_hook without
// deadlocking. A copy already taken can still run after the hook is replaced.
void run_step_hook(AssetStep step) {
  AssetStepHook hook;
  {
    std::lock_guard lock(g_hook_mutex);
    hook = g_hook;
  }
  if (hook) hook(step);
}

StorageResult<FdDigest> hash_fd(int fd, const std::string& path, const char* read_operation,
                                std::string_view overflow_text, std::optional<AssetStep> step) {
  // Sized to the file (at most 1 MiB) and left unzeroed: most assets are small, and a
  // zeroed 1 MiB buffer per hash cost more than hashing them.
  std::size_t size = 1048576;
  // A 5000-byte file gets a 5001-byte buffer and an empty file gets 1 byte, since a read into an
  // empty buffer would look like the end of the file. If the size is unknown the full 1 MiB is
  // kept; a file that grows is still read to its end by the loop.
  if (auto st = platform::open_file_facts(fd); st && st->size < size)
    size = static_cast<std::size_t>(st->size) + 1;  // + 1: the read that sees the end
  std::unique_ptr<char[]> storage(new char[size]);
  std::span<char> buf(storage.get(), size);
  Sha256 hash;
  FdDigest out;
  for (;;) {
    auto n = platform::read_some(fd, buf);
    if (!n) return storage_fail(StorageError::io(read_operation, path, n.error()));
    if (*n == 0) break;
    // Tested before the addition, because an unsigned sum would wrap around silently.
    if (out.byte_size > UINT64_MAX - static_cast<std::uint64_t>(*n))
      return storage_fail(StorageError::invalid_data(std::string(overflow_text)));
    hash.update(std::string_view(buf.data(), *n));
    out.byte_size += static_cast<std::uint64_t>(*n);
    if (step) run_step_hook(*step);
  }
  out.sha256 = to_hex(hash.finish());
  return out;
}

}  // namespace asset_detail

using namespace asset_detail;

void set_asset_step_hook(AssetStepHook hook) {
  std::lock_guard lock(g_hook_mutex);
  g_hook = std::move(hook);
}

// Looks at the last extension only, ignoring ASCII case: "a.b.PNG" is image/png. A name whose only
// dot comes first, such as ".png", has no extension. Text and PDF files are recognised as well as
// images.
std::optional<std::string> image_mime_for_extension(std::string_view path) {
  std::string name = file_name(path);
  if (name.empty() || name == "..") return std::nullopt;
  auto dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return std::nullopt;
  std::string ext = name.substr(dot + 1);
  if (!is_valid_utf8(ext)) return std::nullopt;
  ext = ascii_lower(ext);
  if (ext == "png") return "image/png";
  if (ext == "jpg" || ext == "jpeg") return "image/jpeg";
  if (ext == "bmp") return "image/bmp";
  if (ext == "tif" || ext == "tiff") return "image/tiff";
  if (ext == "webp") return "image/webp";
  if (ext == "txt") return "text/plain";
  if (ext == "pdf") return "application/pdf";
  return std::nullopt;
}

// Skips "." and refuses ".." instead of collapsing it, so the result cannot climb above data_dir:
// "./a//b.png" under "/d" gives "/d/a/b.png". An empty path gives data_dir itself.
StorageResult<std::string> managed_path_resolve(const std::string& data_dir, std::string_view managed_path) {
  auto unsafe = [&] {
    return storage_fail(StorageError::integrity("managed_path 不是安全的相对路径：" + std::string(managed_path)));
  };
  if (!managed_path.empty() && managed_path[0] == '/') return unsafe();
  std::string out = data_dir;
  for (const auto& c : split_components(managed_path)) {
    switch (c.kind) {
      case ComponentKind::kCurDir: continue;
      case ComponentKind::kName: out = join_path(out, c.text); break;
      default: return unsafe();
    }
  }
  return out;
}

// Stricter than managed_path_resolve: "." and an empty path are refused too, and names must be
// UTF-8. Only slashes are tidied, so "a//b/" becomes "a/b".
StorageResult<std::string> normalize_managed_path(std::string_view relative_path) {
  std::string out;
  auto comps = split_components(relative_path);
  if (comps.empty()) return storage_fail(StorageError::invalid_data("managed_path 不能为空"));
  for (const auto& c : comps) {
    if (c.kind != ComponentKind::kName)
      return storage_fail(StorageError::invalid_data("managed_path 不是规范相对路径：" +
                                                     utf8_lossy(relative_path)));
    if (!is_valid_utf8(c.text))
      return storage_fail(StorageError::invalid_data("managed_path 包含非 UTF-8 路径段：" +
                                                     utf8_lossy(relative_path)));
    if (!out.empty()) out.push_back('/');
    out += c.text;
  }
  return out;
}

// Checks the components but returns the text as it was given, so "a/./b" keeps its dot and an
// empty path passes.
StorageResult<std::string> gc_managed_path_resolve(std::string_view managed_path) {
  auto unsafe = [&] {
    return storage_fail(StorageError::integrity("GC managed path 不是安全相对路径：" + std::string(managed_path)));
  };
  if (!managed_path.empty() && managed_path[0] == '/') return unsafe();
  for (const auto& c : split_components(managed_path)) {
    if (c.kind != ComponentKind::kName && c.kind != ComponentKind::kCurDir) return unsafe();
  }
  return std::string(managed_path);
}

std::string asset_gc_quarantine_text(std::string_view relative_path) {
  std::string out;
  for (const auto& c : split_components(relative_path)) {
    // Drops whatever is not a name, so "../a/b" becomes "a/b". The result can be empty.
    if (c.kind != ComponentKind::kName) continue;
    if (!out.empty()) out.push_back('/');
    out += utf8_lossy(c.text);
  }
  return out;
}

// Compares whole components, so "/a/b" contains "/a/b/c" (rest "c") but not "/a/bc". Equal paths
// give an empty rest, which differs from no result. Both paths must be absolute and free of dots
// and prefixes, since comparing text proves nothing about containment when ".." is present.
static std::optional<std::string> strip_prefix(std::string_view base, std::string_view candidate, bool ignore_case) {
  auto b = split_components(base);
  auto c = split_components(candidate);
  auto plain = [](const std::vector<Component>& v) {
    if (v.empty() || v[0].kind != ComponentKind::kRoot) return false;
    for (std::size_t i = 1; i < v.size(); ++i)
      if (v[i].kind != ComponentKind::kName) return false;
    return true;
  };
  if (!plain(b) || !plain(c) || c.size() < b.size()) return std::nullopt;
  for (std::size_t i = 1; i < b.size(); ++i) {
    bool same = ignore_case ? ascii_lower(b[i].text) == ascii_lower(c[i].text) : b[i].text == c[i].text;
    if (!same) return std::nullopt;
  }
  std::string rest;
  // The rest is taken from the candidate, so its own letter case survives even when case was
  // ignored in matching.
  for (std::size_t i = b.size(); i < c.size(); ++i) {
    if (!rest.empty()) rest.push_back('/');
    rest += c[i].text;
  }
  return rest;
}

std::optional<std::string> path_strip_prefix_ignore_case(std::string_view base, std::string_view candidate) {
  return strip_prefix(base, candidate, true);
}

std::optional<std::string> path_strip_prefix(std::string_view base, std::string_view candidate) {
  return strip_prefix(base, candidate, false);
}

// Drops the part below a millisecond: 1 s and 999999999 ns give 1999.
std::optional<std::int64_t> filetime_to_unix_ms(const struct timespec& time) {
  if (time.tv_sec < 0) return std::nullopt;
  return static_cast<std::int64_t>(time.tv_sec) * 1000 + time.tv_nsec / 1000000;
}

// Hex digests may be stored in either letter case, so case is ignored.
bool sha256_text_equal(std::string_view a, std::string_view b) {
  return a.size() == b.size() && ascii_lower(a) == ascii_lower(b);
}

std::error_code move_file_write_through(const std::string& from, const std::string& to) {
  return move_file_no_replace(from, to);
}

}  // namespace tessmark::storage
