// Private to storage_commands: the pieces the data-directory relocation is built from
// (the open store's directory, target checks and inventory, the pointer file).
#pragma once
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "storage/storage.h"
#include "storage_commands/storage_commands.h"

namespace tessmark::storage_commands {

using TextResult = std::expected<std::string, std::string>;

enum class TargetDirState { kMissing, kEmpty, kHasAppData };

// Parent of the store's database file, or the store error's text.
TextResult storage_data_dir(storage::StorageState& state);
// Present flag of a target: absent, or a plain directory (never a link).
std::expected<bool, std::string> relocation_target_probe(const std::string& path);
// Canonical form of a directory that may not exist yet (through its nearest ancestor).
TextResult dir_canonicalize_lenient(const std::string& path);
// Canonical current and target; refuses nested directories.
std::expected<std::pair<std::string, std::string>, std::string> relocation_paths_resolve(const std::string& current,
                                                                                        const std::string& target);
std::expected<TargetDirState, std::string> relocation_target_inventory(const std::string& target);
// Records `dir` in config_dir.txt of the default data directory (removes it for the default).
std::expected<void, std::string> config_dir_pointer_commit(const std::string& dir);
// Path equality: equal bytes, else equal component by component.
bool path_eq(const std::string& a, const std::string& b);

// Puts the target back as it was before the move cleared its place; errors ignored.
void relocation_restore_target(const std::string& target, TargetDirState state, const std::optional<std::string>& aside);

// Entries the copy walk leaves out wherever they lie: our writers' temporary files, and
// at the top level the journal of a running move.
bool relocation_copy_skips(std::string_view name, bool top_level);

// The journal of the move this process runs, in the data directory in use; it goes with
// the object, so that only a move killed midway leaves one for the next start.
class RelocationJournal {
 public:
  explicit RelocationJournal(const std::string& data_dir);
  RelocationJournal(const RelocationJournal&) = delete;
  RelocationJournal& operator=(const RelocationJournal&) = delete;
  ~RelocationJournal();
  // Records the staging folder (with its identity once it exists) and how to put the target back.
  std::expected<void, std::string> write(const std::string& staging, const std::string& target, TargetDirState state,
                                         const std::optional<std::string>& aside);

 private:
  std::string path_;
  bool written_ = false;
};

// The failure a test asked for at `step`, if any.
std::optional<std::string> relocation_fault_at(RelocationStep step);

}  // namespace tessmark::storage_commands
