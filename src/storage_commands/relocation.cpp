// Moving the data directory while the program runs: a verified copy into a staging
// folder beside the target, a consistent snapshot of the open database, proof of the
// copy, publish by rename, reopen, pointer file, then the store switches in place.
// Any failure before the switch undoes what was done; the old directory is never
// changed (beyond the checkpoint of its database) and stays in use.
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <vector>

#include "app/app_context.h"
#include "capture_diagnostics/app_errors.h"
#include "commands/commands.h"
#include "platform/file_facts.h"
#include "platform/folder_entries.h"
#include "settings/settings_store.h"
#include "storage_commands/data_dir_internal.h"
#include "storage_commands/file_helpers.h"
#include "support/atomic_file.h"
#include "support/hash.h"
#include "support/json.h"
#include "support/result.h"
#include "support/text.h"

namespace tessmark::storage_commands {
namespace {

using commands::CommandResult;
using commands::Invocation;
namespace fs = std::filesystem;

// Runs the command that moves the data directory. set_config_dir calls config_dir_relocate, then
// reloads the settings and announces the move if the directory changed. The relocation takes the
// settings lock before the exclusive store lock and holds both through copying, checking and
// publishing. Its journal object lives as long as the function, so a return by any path removes
// the journal, while a killed process leaves it for the next start. Each stage has its own undo,
// because what must be put back depends on whether the target was cleared, published or opened.
constexpr std::array<std::string_view, 4> kLeftOut = {"config_dir.txt", "pix_hub.sqlite3", "pix_hub.sqlite3-wal",
                                                      "pix_hub.sqlite3-shm"};
// The snapshot is written under this name in the staging folder. It is also in kLeftOut, so
// copy_walk never puts a raw copy of the live database there.
constexpr const char* kDatabaseFileName = "pix_hub.sqlite3";

// Empty unless set_relocation_fault installs a hook. It is read without a lock, so change it only
// while no move runs.
RelocationFault g_fault;

// What a successful call reports. previous is empty if the target was already in use;
// previous_target names the folder that now holds the target's earlier data, if it had any.
struct ConfigDirRelocation {
  std::string current;
  std::optional<std::string> previous;
  std::optional<std::string> previous_target;
};

std::string ec_text(const std::error_code& ec) { return ec.message() + " (os error " + std::to_string(ec.value()) + ")"; }

// Tries base, then base-1, base-2 and so on, and returns the first path whose facts cannot be
// read. It only picks a name and reserves nothing; the caller has to create the folder.
std::string unique_sibling_path(const fs::path& parent, const std::string& base) {
  const fs::path first = parent / base;
  if (!platform::path_facts(first.string(), true)) return first.string();
  for (std::uint32_t i = 1;; ++i) {
    const fs::path next = parent / (base + "-" + std::to_string(i));
    if (!platform::path_facts(next.string(), true)) return next.string();
  }
}

// Errors are dropped because the callers are already returning the failure that led here.
void remove_tree(const std::string& path) {
  std::error_code ec;
  fs::remove_all(path, ec);
}

// For a copy already renamed to the target. It must first go back to the staging name, because the
// restore needs the target path free to recreate the empty folder or bring back the data set
// aside. The caller then removes staging.
void relocation_rollback_publish(const std::string& target, const std::string& staging, TargetDirState state,
                                 const std::optional<std::string>& aside) {
  (void)platform::rename_replace(target, staging);
  relocation_restore_target(target, state, aside);
}

// One data file into the staging tree: holes kept, made durable with its folder entry, never
// over an existing file. Errors are the system's (a full disk is ENOSPC or EDQUOT).
std::error_code copy_data_file(const std::string& from, const std::string& to) {
  auto in = platform::open_for_reading(from, true);
  if (!in) return in.error();
  auto writer = AtomicFileWriter::create(to);
  if (!writer) return writer.error();
  if (auto ec = writer->copy_from(in->get())) return ec;
  // Syncing comes before publishing, so the final name never appears for content that is not yet
  // on disk.
  if (auto ec = writer->sync()) return ec;
  return writer->publish_new(to);
}

// A full target is named as such; other causes are the system's text.
std::string copy_cause(const std::error_code& ec) {
  if (ec == std::errc::no_space_on_device || (ec.category() == std::generic_category() && ec.value() == EDQUOT))
    return "新数据目录所在磁盘空间不足（" + ec_text(ec) + "）";
  return ec_text(ec);
}

// Walks the tree with an explicit stack instead of recursion. Each folder is created in staging
// when it is popped, so empty folders are carried over too. With current "/a", the folder "/a/img"
// has the relative path "img" and lands in staging/img.
std::expected<void, std::string> copy_walk(const std::string& current, const std::string& staging) {
  std::vector<fs::path> stack{fs::path(current)};
  while (!stack.empty()) {
    const fs::path dir = stack.back();
    stack.pop_back();
    const fs::path rel_dir = dir.lexically_relative(current);
    // The root itself gives ".", so an empty result means the path does not lie under current.
    if (rel_dir.empty()) return std::unexpected(std::string("prefix not found"));
    const fs::path out_dir = fs::path(staging) / rel_dir;
    std::error_code ec;
    fs::create_directories(out_dir, ec);
    if (ec) return std::unexpected("无法创建搬迁目标子目录 " + out_dir.string() + "：" + copy_cause(ec));
    auto listing = platform::folder_names(dir.string());
    if (!listing) return std::unexpected("无法读取数据目录 " + dir.string() + "：" + os_text(listing.error().value()));
    const std::vector<std::string>& names = *listing;

    for (const std::string& name : names) {
      const fs::path entry = dir / name;
      const fs::path rel = entry.lexically_relative(current);
      if (rel.empty()) return std::unexpected(std::string("prefix not found"));
      // These names are left out only directly in the data directory; a file of the same name in a
      // subfolder is copied.
      if (rel_dir == ".") {
        const std::string lower = ascii_lower(name);
        bool skip = false;
        // Compared in lower case, so "Config_Dir.TXT" is left out as well.
        for (auto n : kLeftOut) skip = skip || lower == n;
        if (skip) continue;
      }
      // Writers' temporary files are skipped at every depth, but move journals only at the top
      // level, where RelocationJournal writes them.
      if (relocation_copy_skips(name, rel_dir == ".")) continue;
      auto st = platform::path_facts(entry.string(), false);
      if (!st) {
        // Gone since the listing (a writer's temporary file): nothing to move.
        if (st.error() == std::errc::no_such_file_or_directory) continue;
        return std::unexpected("无法读取 " + entry.string() + " 的元数据：" + os_text(st.error().value()));
      }
      // A link (or a device, socket or pipe) cannot be proven copied: refuse the move.
      const bool is_dir = st->type == platform::FileType::kDirectory;
      if (!is_dir && !st->is_regular()) {
        return std::unexpected("数据目录包含符号链接/重解析点，无法证明完整搬迁：" + entry.string());
      }
      if (is_dir) {
        stack.push_back(entry);
        continue;
      }
      const fs::path copy = fs::path(staging) / rel;
      fs::create_directories(copy.parent_path(), ec);
      if (ec) return std::unexpected(copy_cause(ec));
      // Other parts of the program replace their small files atomically while the move
      // runs: a file replaced during its copy is copied again, one removed is left out.
      bool gone = false;
      // Makes at most three attempts. A digest mismatch on the first or second starts another
      // copy; a mismatch on the third fails the move. Copy errors are not retried.
      for (int attempt = 1;; ++attempt) {
        // publish_new does not replace an existing file, so the copy from the previous attempt has
        // to go first.
        if (attempt > 1) fs::remove(copy, ec);
        std::error_code copy_ec = copy_data_file(entry.string(), copy.string());
        // The hook is asked after every copy, but its text is used only if the copy itself
        // succeeded, so a real error is not hidden.
        if (auto fault = relocation_fault_at(RelocationStep::kCopy); fault && !copy_ec) {
          return std::unexpected("复制数据文件 " + entry.string() + " 到 " + copy.string() + " 失败：" + *fault);
        }
        // The same error could come from the staging side, so the source counts as removed only if
        // it really no longer exists.
        if (copy_ec == std::errc::no_such_file_or_directory && !fs::exists(entry, ec)) {
          gone = true;
          break;
        }
        if (copy_ec) {
          return std::unexpected("复制数据文件 " + entry.string() + " 到 " + copy.string() + " 失败：" + copy_cause(copy_ec));
        }
        auto a = sha256_file(entry.string());
        // The source can also vanish after it was copied; the finished copy is then deleted below
        // the loop.
        if (!a && !fs::exists(entry, ec)) {
          gone = true;
          break;
        }
        if (!a) return std::unexpected(a.error().detail);
        auto b = sha256_file(copy.string());
        if (!b) return std::unexpected(b.error().detail);
        // An injected digest fault fails at once, while a real mismatch fails only on the third
        // attempt.
        if (relocation_fault_at(RelocationStep::kDigest) || (a->sha256_hex != b->sha256_hex && attempt == 3)) {
          return std::unexpected("搬迁文件 SHA-256 校验失败：" + rel.string());
        }
        // The source is hashed after the copy, so a replacement made in between shows up as a
        // difference.
        if (a->sha256_hex == b->sha256_hex) break;
      }
      if (gone) fs::remove(copy, ec);
    }
  }
  return {};
}

std::string store_text(const storage::StorageError& e) { return storage::storage_error_into_string(e); }

// Used both for checking the staging copy and for opening the published store, so the two are
// opened under the same settings.
storage::OpenOptions relocation_open_options() {
  storage::OpenOptions options;
  options.busy_timeout_ms = 5000;
  options.synchronous_full = true;
  options.journal_preference = storage::OpenOptions::Journal::kAutomatic;
  return options;
}

// Returns the directories involved, or an error text. The order of the steps matters: until the
// pointer is committed, each failure path undoes what came before it.
std::expected<ConfigDirRelocation, std::string> config_dir_relocate(app::AppContext& app, storage::StorageState& state,
                                                                    const std::string& path_text) {
  auto settings_state = app.try_state<settings::SettingsState>();
  if (!settings_state) return std::unexpected(std::string("settings state is not managed"));
  // Held until this function returns. print_screen_reload takes the same lock, so it must run
  // afterwards and not from in here.
  std::lock_guard settings_lock(settings_state->store.update_lock());
  const std::string default_dir = settings::default_data_dir();
  auto target = settings::config_dir_override_read(path_text, default_dir);
  if (!target) return std::unexpected(target.error());
  auto current = storage_data_dir(state);
  if (!current) return std::unexpected(current.error());
  auto resolved = relocation_paths_resolve(*current, *target);
  if (!resolved) return std::unexpected(resolved.error());
  const std::string current_c = resolved->first;
  const std::string target_c = resolved->second;
  // Choosing the directory already in use succeeds without copying anything. The empty previous
  // tells set_config_dir not to announce a move.
  if (path_eq(current_c, target_c)) return ConfigDirRelocation{*current, std::nullopt, std::nullopt};

  auto exclusive = storage::storage_lock_exclusive(state);
  if (!exclusive) return std::unexpected(std::string("存储状态写锁已损坏"));

  const fs::path target_path(target_c);
  const fs::path parent = target_path.parent_path();
  // The root directory is its own parent, so it is refused here: there is no place beside it for
  // the staging folder.
  if (parent.empty() || parent == target_path) return std::unexpected(std::string("新数据目录缺少父目录"));
  std::error_code ec;
  fs::create_directories(parent, ec);
  if (ec) return std::unexpected("无法创建新数据目录的父目录：" + ec_text(ec));

  auto inventory = relocation_target_inventory(target_c);
  if (!inventory) return std::unexpected(inventory.error());
  // Kept from before any change to the target; it decides how the target is cleared and what a
  // rollback puts back.
  const TargetDirState target_state = *inventory;

  const std::string ms = std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(
                                            std::chrono::system_clock::now().time_since_epoch())
                                            .count());
  std::string name = target_path.filename().string();
  // The replacement affects only the names of the sibling folders; the target keeps its own name.
  if (name.empty() || !is_valid_utf8(name)) name = "tessmark";
  // For target "photos" and ms 5000 this gives ".photos.relocating-5000". Being beside the target
  // lets the copy be published by a rename. The leading dot and the marker must keep matching
  // is_staging_name, or the next start will not clean the folder up.
  const std::string staging = unique_sibling_path(parent, "." + name + ".relocating-" + ms);
  std::optional<std::string> aside;
  if (target_state == TargetDirState::kHasAppData) aside = unique_sibling_path(parent, "." + name + ".replaced-" + ms);

  // Recorded before it exists, so that no kill leaves a staging folder nobody knows of.
  RelocationJournal journal(current_c);
  if (auto r = journal.write(staging, target_c, target_state, aside); !r) return std::unexpected(r.error());
  if (auto ec = platform::make_folder(staging)) return std::unexpected("无法创建数据目录搬迁暂存区：" + copy_cause(ec));
  // The second write adds the folder's device and inode, which exist only now. A rename keeps
  // them, so undo_move can recognise the copy even after it was published under the target's name.
  if (auto r = journal.write(staging, target_c, target_state, aside); !r) {
    remove_tree(staging);
    return std::unexpected(r.error());
  }

  // Steps up to the proof of the copy: a failure removes the staging tree.
  auto prepared = [&]() -> std::expected<void, std::string> {
    // The lambda limits the lifetime of the opened copy, so its connections are closed before the
    // staging folder is renamed.
    if (auto r = copy_walk(current_c, staging); !r) return r;
    const std::string db_copy = (fs::path(staging) / kDatabaseFileName).string();
    auto snap = storage::sqlite_snapshot_to_file(state, db_copy);
    if (!snap) return std::unexpected("创建 SQLite 一致性快照失败：" + store_text(snap.error()));
    if (auto fault = relocation_fault_at(RelocationStep::kSnapshot)) {
      return std::unexpected("创建 SQLite 一致性快照失败：" + *fault);
    }
    auto copy = storage::open_record_store(staging, relocation_open_options());
    if (!copy) return std::unexpected("打开搬迁后的 SQLite 副本失败：" + store_text(copy.error()));
    if (auto r = storage::store_verify_schema(**copy); !r) {
      return std::unexpected("搬迁后的 SQLite 副本校验失败：" + store_text(r.error()));
    }
    if (auto r = storage::store_verify_integrity(**copy); !r) {
      return std::unexpected("搬迁后的 SQLite 副本校验失败：" + store_text(r.error()));
    }
    if (auto fault = relocation_fault_at(RelocationStep::kIntegrity)) {
      return std::unexpected("搬迁后的 SQLite 副本校验失败：" + *fault);
    }
    return {};  // the copy's connections close here
  }();
  if (!prepared) {
    remove_tree(staging);
    return std::unexpected(prepared.error());
  }

  // The target path has to be free before the rename. Existing application data is moved aside, an
  // empty folder is removed, and a target that does not exist needs nothing.
  if (target_state == TargetDirState::kHasAppData) {
    if (auto ec = platform::rename_replace(target_c, *aside)) {
      remove_tree(staging);
      return std::unexpected("无法把目标目录中的既有 Tessmark 数据移入保留区 " + *aside + "：" + os_text(ec.value()));
    }
  } else if (target_state == TargetDirState::kEmpty) {
    if (auto ec = platform::remove_empty_folder(target_c)) {
      remove_tree(staging);
      return std::unexpected("无法暂时移除空目标目录：" + os_text(ec.value()));
    }
  }

  // An injected fault takes the place of the rename, so staging still has its own name when the
  // failure is handled.
  std::optional<std::string> publish_error = relocation_fault_at(RelocationStep::kRename);
  if (!publish_error) {
    if (auto e = rename_write_through(staging, target_c)) publish_error = ec_text(e);
  }
  if (publish_error) {
    // Nothing was published yet, so the target is restored directly, without the rename back that
    // relocation_rollback_publish begins with.
    relocation_restore_target(target_c, target_state, aside);
    remove_tree(staging);
    return std::unexpected("无法原子发布新数据目录：" + *publish_error);
  }

  // The earlier check opened the files under the staging path; this store is opened at the final
  // path because it is the one that goes into use.
  auto reopened = storage::open_record_store(target_c, relocation_open_options());
  if (reopened) reopened = storage::store_verify_opened(std::move(*reopened));
  if (!reopened) {
    relocation_rollback_publish(target_c, staging, target_state, aside);
    remove_tree(staging);
    return std::unexpected("发布后重新打开 SQLite 数据库失败：" + store_text(reopened.error()));
  }
  std::shared_ptr<storage::StorageState> fresh = std::move(*reopened);

  // This is the turning point. Before it, a killed move is taken back by the next start; after it,
  // the target is the directory in use and undo_move leaves it alone.
  if (auto r = config_dir_pointer_commit(target_c); !r) {
    // The new store has to be closed before its folder is renamed away.
    fresh.reset();
    relocation_rollback_publish(target_c, staging, target_state, aside);
    remove_tree(staging);
    return std::unexpected("提交数据目录指针失败，已回滚目录切换：" + r.error());
  }
  if (aside) std::fprintf(stderr, "previous target data preserved at %s\n", aside->c_str());

  // The exclusive lock is handed in and is still held, so nobody else uses the store while its
  // contents change. Afterwards fresh holds the old connections.
  if (auto r = storage::storage_replace(*exclusive, *fresh); !r) {
    // Both databases are whole and the pointer names the new one: the next start uses it.
    return std::unexpected("发布后重新打开 SQLite 数据库失败：" + store_text(r.error()));
  }
  fresh.reset();  // the old connections close here
  { auto released = std::move(*exclusive); }
  // Skipped if the cache no longer exists. Its contents date from before the switch, so they are
  // dropped before the new directory is set in the app.
  if (auto cache = state.page_cache.lock()) (*cache)->cache.reset();
  app.set_data_dir(target_c);
  return ConfigDirRelocation{target_c, current_c, aside};
}

// After every successful relocation (also one that moved nothing) the settings are
// loaded again from the directory in force.
void print_screen_reload(app::AppContext& app) {
  auto settings_state = app.try_state<settings::SettingsState>();
  if (!settings_state) return;
  std::lock_guard lock(settings_state->store.update_lock());
  auto loaded = settings_state->store.load();
  // A failed reload is only logged, and the settings published earlier stay in force; the move
  // itself still counts as successful.
  if (!loaded) {
    std::fprintf(stderr, "Failed to reload PrintScreen recovery policy: %s\n", loaded.error().c_str());
    return;
  }
  settings_state->publish(settings::SettingsEvent::kReloaded, *loaded);
}

// Paths may hold bytes that are not UTF-8, which JSON text cannot carry, so the reported paths can
// differ from the real ones. Absent values are written as null, not left out.
Json relocation_json(const ConfigDirRelocation& r) {
  Json out = Json::object();
  out["current"] = utf8_lossy(r.current);
  out["previous"] = r.previous ? Json(utf8_lossy(*r.previous)) : Json(nullptr);
  out["previousTarget"] = r.previous_target ? Json(utf8_lossy(*r.previous_target)) : Json(nullptr);
  return out;
}

CommandResult set_config_dir(Invocation& inv) {
  const auto started = std::chrono::steady_clock::now();
  TRY_ARG(path, inv.path_arg("path"));
  TRY_ARG(include_details, inv.optional_arg<bool>("includeDetails"));
  // A default-constructed expected holds a value and so counts as success; each branch below must
  // assign it before it is tested.
  std::expected<ConfigDirRelocation, std::string> result;
  try {
    auto store = inv.app().try_state<storage::StorageState>();
    if (!store) {
      result = std::unexpected(std::string("存储状态写锁已损坏"));
    } else {
      result = config_dir_relocate(inv.app(), *store, path);
      if (result) print_screen_reload(inv.app());
      // Announced only after the settings were reloaded, and only if the directory really changed.
      if (result && result->previous) inv.app().data_dir_moved();
    }
  } catch (const std::exception& e) {
    result = std::unexpected(std::string("数据目录搬迁任务失败：") + e.what());
  }
  if (!result) {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
    capture_diagnostics::record_app_error("storage_move", result.error(), static_cast<std::uint64_t>(ms.count()));
    return commands::error_text(result.error());
  }
  // By default the reply is just the current directory as a string; the object with all three
  // paths is sent only on request.
  if (include_details.value_or(false)) return commands::Reply(relocation_json(*result));
  return commands::Reply(Json(utf8_lossy(result->current)));
}

}  // namespace

// The target path must be free when this is called. A target that did not exist before needs no
// action. undo_move uses it too, so a killed move and a failed one are restored alike.
void relocation_restore_target(const std::string& target, TargetDirState state, const std::optional<std::string>& aside) {
  // Best effort: the target is put back as far as it goes; the move already reports its failure.
  if (state == TargetDirState::kEmpty) (void)platform::make_folder(target);
  if (state == TargetDirState::kHasAppData && aside) (void)platform::rename_replace(*aside, target);
}

void set_relocation_fault(RelocationFault fault) { g_fault = std::move(fault); }

// The hook decides for each step: a returned text makes that step fail with it, and nullopt lets
// the step continue. With no hook installed no step is disturbed.
std::optional<std::string> relocation_fault_at(RelocationStep step) {
  if (!g_fault) return std::nullopt;
  return g_fault(step);
}

Result<void> register_relocation_commands(commands::Dispatcher& dispatcher) {
  return commands::register_command(dispatcher, "set_config_dir", set_config_dir);
}

}  // namespace tessmark::storage_commands
