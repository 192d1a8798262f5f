// What a data-directory move killed midway leaves beside its target, and how the next
// start undoes it. While a move runs, a journal ".relocation-<pid>.json" in the data
// directory in use names its staging folder (and, once created, that folder's identity);
// a start that finds the journal of a process that no longer runs removes the staging
// copy, or takes back a copy already published whose pointer was never committed.
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>

#include "platform/file_facts.h"
#include "platform/folder_entries.h"
#include "platform/private_files.h"
#include "storage_commands/data_dir_internal.h"
#include "storage_commands/file_helpers.h"
#include "support/atomic_file.h"
#include "support/json.h"

namespace tessmark::storage_commands {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kJournalHead = ".relocation-";
constexpr std::string_view kJournalTail = ".json";

// Temporary files of our writers: the atomic writer's ".<name>.<pid>.<n>.tmp" and the
// asset snapshots' ".snapshot-<pid>-<n>.tmp".
constexpr TempFileNaming kTempNamings[] = {{}, {".snapshot-", '-'}};

bool all_digits(std::string_view text) {
  return !text.empty() && text.size() <= 10 && std::all_of(text.begin(), text.end(), [](char c) {
    return c >= '0' && c <= '9';
  });
}

// The writer's pid of a journal name, or none.
std::optional<pid_t> journal_writer(std::string_view name) {
  if (!name.starts_with(kJournalHead) || !name.ends_with(kJournalTail)) return std::nullopt;
  name.remove_prefix(kJournalHead.size());
  name.remove_suffix(kJournalTail.size());
  if (!all_digits(name)) return std::nullopt;
  const long long pid = std::stoll(std::string(name));
  if (pid <= 0 || pid > 0x7fffffff) return std::nullopt;
  return static_cast<pid_t>(pid);
}

// ".<name>.relocating-<ms>" or ".<name>.relocating-<ms>-<n>": only such a folder is ever removed.
bool is_staging_name(std::string_view name) {
  constexpr std::string_view kMark = ".relocating-";
  const auto at = name.rfind(kMark);
  if (!name.starts_with('.') || at == std::string_view::npos || at < 2) return false;
  const std::string_view rest = name.substr(at + kMark.size());
  const auto dash = rest.find('-');
  const auto digits = [](std::string_view t) {
    return !t.empty() && std::all_of(t.begin(), t.end(), [](char c) { return c >= '0' && c <= '9'; });
  };
  return dash == std::string_view::npos ? digits(rest) : digits(rest.substr(0, dash)) && digits(rest.substr(dash + 1));
}

const char* state_text(TargetDirState state) {
  switch (state) {
    case TargetDirState::kMissing: return "missing";
    case TargetDirState::kEmpty: return "empty";
    case TargetDirState::kHasAppData: return "has_app_data";
  }
  return "missing";
}

bool is_directory_with_identity(const std::string& path, std::uint64_t device, std::uint64_t inode) {
  auto facts = platform::path_facts(path, false);
  return facts && facts->type == platform::FileType::kDirectory && facts->device == device && facts->inode == inode;
}

void remove_staging(const std::string& path) {
  auto facts = platform::path_facts(path, false);
  if (!facts || facts->type != platform::FileType::kDirectory) return;
  if (auto r = platform::remove_tree_no_follow(path); !r)
    std::fprintf(stderr, "无法删除中断的数据目录搬迁暂存区 %s：%s\n", path.c_str(), r.error().detail.c_str());
}

// Undoes what the journal of a dead move describes. The published copy is taken back
// only while the data directory in use is not its target (the pointer never named it).
void undo_move(const std::string& data_dir, const Json& journal) {
  const std::string staging = journal.value("staging", "");
  const std::string target = journal.value("target", "");
  if (staging.empty() || !is_staging_name(fs::path(staging).filename().string())) return;
  if (!journal.contains("device") || !journal["device"].is_number_unsigned() || !journal["inode"].is_number_unsigned()) {
    remove_staging(staging);  // killed before its identity was written: nothing was published
    return;
  }
  const auto device = journal["device"].get<std::uint64_t>();
  const auto inode = journal["inode"].get<std::uint64_t>();
  if (is_directory_with_identity(staging, device, inode)) {
    remove_staging(staging);
    return;
  }
  const auto in_use = platform::canonical_path(data_dir);
  if (target.empty() || !in_use || path_eq(target, *in_use) || !is_directory_with_identity(target, device, inode))
    return;
  // Published, never committed: the same rollback as a failed reopen.
  if (!rename_write_through(target, staging)) {
    const std::string state = journal.value("state", "");
    const std::string aside = journal.value("aside", "");
    if (state == "empty") relocation_restore_target(target, TargetDirState::kEmpty, std::nullopt);
    if (state == "has_app_data" && !aside.empty())
      relocation_restore_target(target, TargetDirState::kHasAppData, aside);
    remove_staging(staging);
  }
}

}  // namespace

bool relocation_copy_skips(std::string_view name, bool top_level) {
  for (const TempFileNaming& naming : kTempNamings)
    if (temp_file_writer(name, naming)) return true;
  return top_level && journal_writer(name).has_value();
}

RelocationJournal::RelocationJournal(const std::string& data_dir)
    : path_(data_dir + "/" + std::string(kJournalHead) + std::to_string(::getpid()) + std::string(kJournalTail)) {}

RelocationJournal::~RelocationJournal() {
  if (written_) (void)platform::remove_file(path_);
}

std::expected<void, std::string> RelocationJournal::write(const std::string& staging, const std::string& target,
                                                          TargetDirState state,
                                                          const std::optional<std::string>& aside) {
  Json j = Json::object();
  j["staging"] = staging;
  j["target"] = target;
  j["state"] = state_text(state);
  j["aside"] = aside ? Json(*aside) : Json(nullptr);
  if (auto facts = platform::path_facts(staging, false); facts) {
    j["device"] = facts->device;
    j["inode"] = facts->inode;
  }
  written_ = true;
  if (auto ec = atomic_replace_file(path_, json_compact(j)))
    return std::unexpected("无法记录数据目录搬迁进度 " + path_ + "：" + os_text(ec.value()));
  return {};
}

void remove_interrupted_leftovers(const std::string& data_dir) {
  remove_stale_temp_files_below(data_dir, kTempNamings);
  std::error_code ec;
  for (fs::directory_iterator it(data_dir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    auto writer = journal_writer(name);
    if (!writer || process_runs(*writer)) continue;
    std::string text;
    if (!read_file(it->path().string(), text, 1 << 20)) {
      if (auto journal = json_parse(text); journal && journal->is_object()) undo_move(data_dir, *journal);
    }
    (void)platform::remove_file(it->path().string());
  }
}

}  // namespace tessmark::storage_commands
