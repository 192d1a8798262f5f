// Paste snippets and path references as the front end works with them: the PasteSnippetDto
// and PathReferenceDto forms, text snippets saved and read by file path, the text editor's
// versions and edits, favourites, file import and drop resolution, path checks, relocation
// of moved files, previews and deletion. The store rows and files themselves are written
// through the clipboard-collection services.
#pragma once
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/file_facts.h"
#include "storage/record_rows.h"
#include "support/json.h"
#include "support/result.h"
#include "support/unique_fd.h"

namespace tessmark::app {
class AppContext;
}
namespace tessmark::commands {
class Dispatcher;
}

namespace tessmark::paste_snippets {

using storage::StorageError;
using storage::StorageResult;
using storage::StorageState;

// ---- transfer forms ----

// Stored and sent by name; the numbers are fixed.
enum class PasteFileStatus : int { kReady = 0, kChanged = 1, kMissing = 2 };
std::string_view paste_file_status_text(PasteFileStatus status);

// What a paste item's form is made of besides its row.
struct PasteSnippetParts {
  std::vector<std::string> tag_ids;
  std::string path;
  PasteFileStatus file_status = PasteFileStatus::kReady;
  std::int64_t created_at = 0;
  std::optional<std::int64_t> restored_at;
  std::optional<std::int64_t> last_edited_at;
  std::optional<std::string> selected_version_id;
  std::uint64_t version_count = 0;
};
// The PasteSnippetDto object, keys in their fixed order; no store access.
Json paste_snippet_dto_assemble(const storage::PasteItemRow& row, const PasteSnippetParts& parts);
// Tags, file status, activity times and edit summary read one step at a time (each step
// takes and releases a connection: call it holding none).
StorageResult<Json> paste_snippet_dto_build(StorageState& state, const storage::PasteItemRow& row);
// The item's file and whether it is still the stored content. Image items whose file is
// gone or changed fail; text items report it through the status.
StorageResult<std::pair<std::string, PasteFileStatus>> paste_item_file_resolve(StorageState& state,
                                                                                const storage::PasteItemRow& row);

// The PathReferenceDto object (restoredAt and searchNoteExcerpt absent); no store access.
Json path_reference_dto_from_row(const storage::PathReferenceRow& row, const std::vector<std::string>& tag_ids,
                                 const std::optional<std::string>& backup_path);
StorageResult<Json> path_ref_dto_build(StorageState& state, const storage::PathReferenceRow& row);

// ---- paste text editing ----

inline constexpr std::size_t kPasteTextMaxBytes = 4'194'304;

// The item's current text: its file, or the stored copy when the file is gone. Refuses
// texts over the limit (paste_edit_too_large), non-UTF-8 files (paste_edit_unreadable) and
// anything but a regular file (the read error of "读取粘贴文字").
StorageResult<std::string> paste_text_file_read(const std::string& path, const std::optional<std::string>& stored);

// ---- relocation of moved files ----

// What was seen of a replacement file; its descriptor stays open while the snapshot lives.
struct RelocationTargetSnapshot {
  std::string canonical_path;
  std::string sha256;
  UniqueFd file;
  platform::FileFacts identity;
};

struct PendingPathRelocation {
  storage::PathReferenceRow row;
  std::string database_path;
  RelocationTargetSnapshot target;
  std::chrono::steady_clock::time_point created;
  std::uint64_t generation = 0;
};

// Prepared relocations by token: at most 32, each valid for 600 seconds and used once.
class PendingRelocations {
 public:
  static constexpr std::size_t kLimit = 32;
  static constexpr std::chrono::seconds kLifetime{600};
  void insert(const std::string& token, PendingPathRelocation entry, std::chrono::steady_clock::time_point now);
  std::optional<PendingPathRelocation> take(const std::string& token);

 private:
  std::mutex mutex_;
  std::map<std::string, PendingPathRelocation> entries_;
};

StorageResult<void> relocation_source_check(StorageState& state, const storage::PathReferenceRow& row);
StorageResult<RelocationTargetSnapshot> relocation_target_inspect(StorageState& state, const std::string& path);
StorageResult<void> relocation_target_verify(StorageState& state, const RelocationTargetSnapshot& snapshot);

// ---- files chosen in the page's file chooser ----

// A file the page knows only by name and size.
struct DroppedFile {
  std::string name;
  std::uint64_t size = 0;
};

// The files the user picked in the last run of the window's file chooser: the only local
// files whose paths the page may learn without a drop, for a few minutes, each once.
class ChosenFiles {
 public:
  static constexpr std::chrono::minutes kLifetime{5};
  // Replaces the remembered choice; directories and unreadable entries are left out.
  void remember(const std::vector<std::string>& paths, std::chrono::steady_clock::time_point now);
  // The path of each file (same base name and size) in order, taken out of the choice; none
  // unless every file matches a remembered one.
  std::optional<std::vector<std::string>> take(const std::vector<DroppedFile>& files,
                                               std::chrono::steady_clock::time_point now);

 private:
  struct Entry {
    std::string path;
    std::string name;
    std::uint64_t size = 0;
  };
  std::mutex mutex_;
  std::vector<Entry> entries_;
  std::chrono::steady_clock::time_point chosen_at_{};
};

// ---- the managed state ----

// Waiters are served in arrival order.
class FairSlots {
 public:
  explicit FairSlots(std::size_t count) : free_(count) {}
  void acquire();
  void release();

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::size_t free_;
  std::uint64_t next_ticket_ = 0, serving_ = 0;
};

// A new text whose save waits for the clipboard lock (snippets.cpp).
struct QueuedText;
// Saves of new texts waiting for the clipboard lock: the one that holds it files them all in
// one write transaction, each still checked on its own, and answers each.
struct TextFilingQueue {
  std::mutex mutex;
  std::vector<std::shared_ptr<QueuedText>> waiting;  // in the order the saves came
};

struct PasteSnippetsState {
  PendingRelocations relocations;
  TextFilingQueue filing;
  // At most two modification checks hash files at once.
  FairSlots modification_checks{2};
  // Error journal (operation, text, elapsed ms); empty: not wired.
  std::function<void(std::string_view, std::string_view, std::uint64_t)> record_error;
};

void manage_paste_snippets(app::AppContext& context);
Result<void> register_paste_snippet_commands(commands::Dispatcher& dispatcher);

}  // namespace tessmark::paste_snippets
