// Where the data directory is, the checks a relocation target must pass, the preview
// of a move, the pointer file config_dir.txt, and opening folders.
#include <array>
#include <atomic>
#include <cerrno>
#include <climits>
#include <filesystem>

#include "capture_diagnostics/capture_diagnostics.h"
#include "commands/commands.h"
#include "platform/file_facts.h"
#include "platform/folder_entries.h"
#include "settings/settings_store.h"
#include "storage_commands/data_dir_internal.h"
#include "storage_commands/file_helpers.h"
#include "support/json.h"
#include "support/result.h"
#include "support/text.h"

namespace tessmark::storage_commands {
namespace {

using commands::CommandResult;
using commands::Invocation;

// Top-level names a relocation target may already contain. They are compared with lower-cased
// names, so a new entry must be written in lower case or it will never match.
constexpr std::array<std::string_view, 12> kAppEntryNames = {
    "images",        "assets",           "pdf_projects",        "settings.json",
    "config_dir.txt", "pix_hub.sqlite3", "image-dedup.json",    "pix_hub.sqlite3-wal",
    "pix_hub.sqlite3-shm", "ai-assistant-settings.json", "device-transfer-settings.json",
    "device-transfer-ai-settings.json"};


std::string parent_of(const std::string& path) { return std::filesystem::path(path).parent_path().string(); }

// Components of an absolute path, "." and empty parts dropped.
std::vector<std::string> components(const std::string& path) {
  std::vector<std::string> out;
  for (const auto& part : std::filesystem::path(path)) {
    const std::string s = part.string();
    // Dropping the empty part makes a trailing slash harmless: /a/./b/ and /a/b both give a, b. A
    // ".." is kept as it is, so paths that contain one must be resolved before they are compared.
    if (s.empty() || s == "." || s == "/") continue;
    out.push_back(s);
  }
  return out;
}

// Compares whole components, not characters: /data/app2 does not start with /data/app, while
// /data/app/x does. Equal paths count as a prefix of each other.
bool starts_with_components(const std::string& longer, const std::string& prefix) {
  const auto a = components(longer), b = components(prefix);
  if (b.size() > a.size()) return false;
  for (std::size_t i = 0; i < b.size(); ++i)
    if (a[i] != b[i]) return false;
  return true;
}


// Turns the stage at which small_file_replace failed into a message. The first three stages name
// the temporary file, the last one the pointer itself.
std::expected<void, std::string> config_dir_pointer_write_atomic(const std::string& pointer, const std::string& text) {
  if (parent_of(pointer).empty()) return std::unexpected(std::string("配置目录指针缺少父目录"));
  auto written = small_file_replace(pointer, text);
  if (written) return {};
  const SmallFileError& e = written.error();
  const std::string cause = e.error.message() + " (os error " + std::to_string(e.error.value()) + ")";
  switch (e.stage) {
    case SmallFileStage::kCreate: return std::unexpected("无法创建配置目录指针临时文件：" + e.temp_path + "：" + cause);
    case SmallFileStage::kWrite: return std::unexpected("无法写入配置目录指针临时文件：" + e.temp_path + "：" + cause);
    case SmallFileStage::kSync: return std::unexpected("无法同步配置目录指针临时文件：" + e.temp_path + "：" + cause);
    case SmallFileStage::kReplace: return std::unexpected("无法原子提交配置目录指针：" + pointer + "：" + cause);
  }
  return std::unexpected(cause);
}

// Turns a std::exception thrown by the body, for example by a filesystem call, into an error reply
// with the prefix. Errors the body returns itself pass through without it.
template <class F>
CommandResult with_prefix(std::string_view prefix, F&& body) {
  try {
    return body();
  } catch (const std::exception& e) {
    return commands::error_text(std::string(prefix) + e.what());
  }
}

CommandResult get_config_dir(Invocation& inv) {
  return with_prefix("data directory read task failed: ", [&]() -> CommandResult {
    auto store = inv.app().try_state<storage::StorageState>();
    if (!store) return commands::error_text("存储状态读锁已损坏");
    auto dir = storage_data_dir(*store);
    if (!dir) return commands::error_text(dir.error());
    // A path may hold bytes that are not UTF-8; these are replaced for the reply, so the text is
    // for display and may differ from the real path.
    return commands::Reply(Json(utf8_lossy(*dir)));
  });
}

// Takes the chosen path through the pointer rules of the settings, then through the nesting check
// and the inventory, so a target that either of them refuses is reported before any move is asked
// for.
CommandResult preview_config_dir(Invocation& inv) {
  TRY_ARG(path, inv.path_arg("path"));
  return with_prefix("", [&]() -> CommandResult {
    auto store = inv.app().try_state<storage::StorageState>();
    if (!store) return commands::error_text("存储状态读锁已损坏");
    auto current = storage_data_dir(*store);
    if (!current) return commands::error_text(current.error());
    auto target = settings::config_dir_override_read(path, settings::default_data_dir());
    if (!target) return commands::error_text(target.error());
    auto resolved = relocation_paths_resolve(*current, *target);
    if (!resolved) return commands::error_text(resolved.error());
    const auto& [current_c, target_c] = *resolved;
    const bool same = path_eq(current_c, target_c);
    bool contains_app_data = false;
    // The directory in use is not inventoried: any name in it outside the known list would turn
    // the answer into an error. In that case containsAppData stays false.
    if (!same) {
      auto state = relocation_target_inventory(target_c);
      if (!state) return commands::error_text(state.error());
      contains_app_data = *state == TargetDirState::kHasAppData;
    }
    Json answer = Json::object();
    answer["path"] = utf8_lossy(target_c);
    answer["same"] = same;
    answer["containsAppData"] = contains_app_data;
    return commands::Reply(std::move(answer));
  });
}

CommandResult open_folder(Invocation& inv) {
  TRY_ARG(path, inv.path_arg("path"));
  return with_prefix("folder open task failed: ", [&]() -> CommandResult {
    if (auto r = capture_diagnostics::explorer_open_path(path); !r) return commands::error_text(r.error());
    return commands::Reply(Json(nullptr));
  });
}

}  // namespace

std::expected<std::string, int> realpath_of(const std::string& path) {
  auto real = platform::canonical_path(path);
  if (!real) return std::unexpected(real.error().value());
  return std::move(*real);
}

// Compares text only and does not resolve links. Callers that must see through links canonicalize
// first or compare real paths as well.
bool path_eq(const std::string& a, const std::string& b) { return a == b || components(a) == components(b); }

TextResult storage_data_dir(storage::StorageState& state) {
  auto dir = state.data_dir();
  // An empty directory is treated like none, so callers never build paths on an empty base.
  if (!dir || dir->empty()) {
    return std::unexpected(storage::storage_error_into_string(
        storage::StorageError::invalid_data("当前存储没有磁盘数据目录，无法解析 managed asset")));
  }
  return *dir;
}

// Looks at the entry itself without following a link, so a link to a directory is refused. Only
// "no such file" counts as absent; another failure, such as denied access, is an error and not a
// free place.
std::expected<bool, std::string> relocation_target_probe(const std::string& path) {
  auto st = platform::path_facts(path, false);
  if (!st) {
    if (st.error() == std::errc::no_such_file_or_directory) return false;
    return std::unexpected("无法检查目标数据目录：" + os_text(st.error().value()));
  }
  if (st->type == platform::FileType::kDirectory) return true;
  return std::unexpected(std::string("目标数据目录必须是普通目录，不能是文件或符号链接"));
}

// Resolves the nearest existing ancestor and appends the missing names. If only /data exists and
// links to /mnt/d, /data/new/x goes up to /data and comes back as /mnt/d/new, then /mnt/d/new/x.
TextResult dir_canonicalize_lenient(const std::string& path) {
  if (platform::path_facts(path, true)) {
    auto real = realpath_of(path);
    if (!real) return std::unexpected("无法规范化目录 " + quoted_input(path) + "：" + os_text(real.error()));
    return *real;
  }
  const std::filesystem::path p(path);
  const std::string parent = p.parent_path().string();
  // The root is its own parent and a bare name has none; both end the recursion here.
  if (parent.empty() || parent == path) return std::unexpected("目录缺少父路径：" + quoted_input(path));
  std::string parent_c;
  if (platform::path_facts(parent, true)) {
    auto real = realpath_of(parent);
    if (!real) return std::unexpected("无法规范化父目录 " + parent + "：" + os_text(real.error()));
    parent_c = *real;
  } else {
    auto up = dir_canonicalize_lenient(parent);
    if (!up) return up;
    parent_c = *up;
  }
  const std::string name = p.filename().string();
  // The name is appended as text without being resolved, so ".." would leave a path that is not
  // canonical.
  if (name.empty() || name == "." || name == "..") return std::unexpected("目录缺少名称：" + quoted_input(path));
  return (std::filesystem::path(parent_c) / name).string();
}

std::expected<std::pair<std::string, std::string>, std::string> relocation_paths_resolve(const std::string& current,
                                                                                        const std::string& target) {
  // The probe must see the path as given: after canonicalizing, a link would already be replaced
  // by its directory and pass.
  if (auto probe = relocation_target_probe(target); !probe) return std::unexpected(probe.error());
  auto current_c = dir_canonicalize_lenient(current);
  if (!current_c) return std::unexpected(current_c.error());
  auto target_c = dir_canonicalize_lenient(target);
  if (!target_c) return std::unexpected(target_c.error());
  // Equality is tested first because equal paths also contain each other; the caller decides what
  // that means. /data/app with /data/app/new is refused in either direction, /data/app with
  // /data/app2 is accepted.
  if (path_eq(*current_c, *target_c) ||
      (!starts_with_components(*current_c, *target_c) && !starts_with_components(*target_c, *current_c))) {
    return std::pair{*current_c, *target_c};
  }
  return std::unexpected(std::string("新旧数据目录不能互相包含"));
}

// Looks at top-level names only, not into subfolders. One known name is enough for kHasAppData,
// and one unknown name refuses the whole target.
std::expected<TargetDirState, std::string> relocation_target_inventory(const std::string& target) {
  auto present = relocation_target_probe(target);
  if (!present) return std::unexpected(present.error());
  if (!*present) return TargetDirState::kMissing;
  auto names = platform::folder_names(target);
  if (!names) return std::unexpected(os_text(names.error().value()));
  bool any = false;
  std::optional<std::string> foreign;
  for (const std::string& name : *names) {
    any = true;
    // Ignoring ASCII case lets "Images" count as the program's own folder.
    const std::string lower = ascii_lower(utf8_lossy(name));
    bool known = false;
    for (auto n : kAppEntryNames) known = known || lower == n;
    if (!known) {
      foreign = utf8_lossy(name);
      break;
    }
  }
  if (foreign) {
    return std::unexpected("目标目录不是空目录，并包含非 Tessmark 文件“" + *foreign + "”；为避免覆盖，请选择空目录");
  }
  return any ? TargetDirState::kHasAppData : TargetDirState::kEmpty;
}

// The pointer lies in the default directory whatever directory it names. The new directory must
// already exist, so the pointer is committed only after the target has been prepared.
std::expected<void, std::string> config_dir_pointer_commit(const std::string& dir) {
  if (auto fault = relocation_fault_at(RelocationStep::kPointer)) return std::unexpected(*fault);
  const std::string default_dir = settings::default_data_dir();
  const std::string pointer = default_dir + "/" + std::string(settings::kConfigDirPointerName);
  auto normalized = settings::config_dir_normalize(dir);
  if (!normalized) return std::unexpected(normalized.error());
  auto st = platform::path_facts(*normalized, true);
  if (!st) return std::unexpected("配置目录尚未准备完成：" + *normalized + "：" + os_text(st.error().value()));
  if (st->type != platform::FileType::kDirectory) return std::unexpected("配置目录目标不是目录：" + *normalized);
  auto default_n = settings::config_dir_normalize(default_dir);
  if (!default_n) return std::unexpected(default_n.error());
  bool is_default = path_eq(*normalized, *default_n);
  // Different text can still mean the default directory through a link, so real paths are compared
  // too. If either cannot be resolved, for instance because the default directory does not exist
  // yet, the two count as different.
  if (!is_default) {
    auto a = realpath_of(*normalized), b = realpath_of(*default_n);
    is_default = a && b && *a == *b;
  }
  if (is_default) {
    // The default directory is expressed by having no pointer, so one that is already missing
    // counts as success.
    if (auto ec = platform::remove_file(pointer); ec && ec != std::errc::no_such_file_or_directory) {
      return std::unexpected("无法移除配置目录指针：" + pointer + "：" + os_text(ec.value()));
    }
    return {};
  }
  std::error_code ec;
  // The default directory may not exist when the data lives elsewhere, and the pointer needs its
  // folder.
  std::filesystem::create_directories(*default_n, ec);
  if (ec) return std::unexpected("无法创建配置指针目录：" + *default_n + "：" + ec.message());
  // Replacing invalid bytes here would record the name of a different folder, so such a path is
  // refused instead.
  if (!is_valid_utf8(*normalized)) return std::unexpected(std::string("配置目录无法无损写入指针文件"));
  return config_dir_pointer_write_atomic(pointer, *normalized);
}

// Stops at the first command that cannot be registered and returns its error; those registered
// before it are not taken back here.
Result<void> register_data_dir_view_commands(commands::Dispatcher& dispatcher) {
  if (auto r = commands::register_command(dispatcher, "get_config_dir", get_config_dir); !r) return r;
  if (auto r = commands::register_command(dispatcher, "preview_config_dir", preview_config_dir); !r) return r;
  return commands::register_command(dispatcher, "open_folder", open_folder);
}

}  // namespace tessmark::storage_commands
