// Private to the markdown mirror: its codes, small path and JSON helpers shared by its files,
// the temporary file it stages writes in, and the pieces of one pass.
#pragma once
#include <string>
#include <string_view>
#include <vector>

#include "markdown_mirror/markdown_mirror.h"
#include "platform/file_facts.h"
#include "support/strict_json.h"
#include "support/unique_fd.h"

namespace tessmark::markdown_mirror {

inline constexpr const char* kBusy = "mirror_busy";
inline constexpr const char* kDisabled = "mirror_disabled";
inline constexpr const char* kSettingsChanged = "mirror_settings_changed";
inline constexpr const char* kInvalidState = "mirror_invalid_state";
inline constexpr const char* kStorageUnavailable = "mirror_storage_unavailable";
inline constexpr const char* kUnsafePath = "mirror_unsafe_path";
inline constexpr const char* kForeignDirectory = "mirror_foreign_directory";
inline constexpr const char* kConflict = "mirror_conflict";
inline constexpr const char* kRecordChanged = "mirror_record_changed";
inline constexpr const char* kCancelled = "mirror_cancelled";
inline constexpr const char* kInvalidDate = "mirror_invalid_date";
inline constexpr const char* kRandomFailed = "mirror_random_failed";
inline constexpr const char* kInvalidSettings = "mirror_invalid_settings";
inline constexpr const char* kDirectoryUnavailable = "mirror_directory_unavailable";
inline constexpr std::uint64_t kMaxStateBytes = 4194304;

std::string os_text(std::error_code error);
std::string parent_of(const std::string& path);
std::vector<std::string> split_components(std::string_view relative);
// Equal component by component (repeated separators and "." do not count).
bool same_path(const std::string& a, const std::string& b);
bool path_inside(const std::string& path, const std::string& folder);
bool is_link_or_folder(const platform::FileFacts& facts);
bool path_exists_no_follow(const std::string& path);
// A folder no mirror may write into: the file system's root, the home folder itself, or one
// on a file system the kernel makes up (/proc, /sys, /dev). `canonical` has no links left.
bool mirror_folder_refused(const std::string& canonical);
// Every ".json" entry of the state folder in listing order (with `check_names`, each named by
// its key); `visit` answers false to stop.
MirrorResult<void> mirror_state_entries(const std::string& state_dir, bool check_names,
                                        const std::function<MirrorResult<bool>(Entry&)>& visit);
// Removes the ".tmpXXXXXX" files a killed writer left below `folder` (links never followed).
// Only the mirror writes in its own folders, and only under the run lock.
void mirror_sweep_temporaries(const std::string& folder);

// Whole file of at most `limit` bytes: none when absent; a folder, a link or a larger file is
// "mirror_invalid_state".
MirrorResult<std::optional<std::string>> read_small_file(const std::string& path, std::uint64_t limit);
// One JSON object whose member names are all among `allowed`, none twice; with `all_required`
// every allowed name must be there.
MirrorResult<JsonValue> strict_object(std::string_view text, const std::vector<std::string_view>& allowed,
                                      bool all_required);
MirrorResult<void> check_members(const JsonValue& object, const std::vector<std::string_view>& allowed);
const JsonValue* member(const JsonValue& object, std::string_view name);
std::optional<std::int64_t> json_i64(const JsonValue& value);
std::optional<std::uint64_t> json_u64(const JsonValue& value);
std::optional<std::string> optional_text(const JsonValue* value, bool& ok);

// A uniquely named ".tmpXXXXXX" file in one folder; removed unless persisted.
class TempFile {
 public:
  TempFile(std::string path, UniqueFd fd) : path_(std::move(path)), fd_(std::move(fd)) {}
  TempFile(TempFile&& other) noexcept : path_(std::exchange(other.path_, {})), fd_(std::move(other.fd_)) {}
  TempFile& operator=(TempFile&&) = delete;
  ~TempFile();
  int fd() const { return fd_.get(); }
  const std::string& path() const { return path_; }
  // Renames onto `target`; without `replace` an existing target is refused.
  MirrorResult<void> persist(const std::string& target, bool replace);
  // Gives up ownership: the file stays where it is.
  std::string release() { return std::exchange(path_, {}); }

 private:
  std::string path_;
  UniqueFd fd_;
};
MirrorResult<TempFile> mirror_temp_create(const std::string& folder);

// ---- local time ----

struct LocalTime {
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0, millis = 0;
  long offset_seconds = 0;
};
MirrorResult<LocalTime> mirror_local_datetime(std::int64_t ms);
MirrorResult<std::string> mirror_local_day(std::int64_t ms);
bool day_text_valid(std::string_view day);

}  // namespace tessmark::markdown_mirror

#include "history_export/history_export.h"
#include "records/record_maintenance.h"
#include "records/records.h"
#include "storage/storage.h"
#include "support/json.h"

namespace tessmark::markdown_mirror {

history_export::ExportFilter mirror_export_filter(const Config& config);

struct RelatedRecord {
  RecordKind kind = RecordKind::kOcr;
  std::string id, title;
  std::int64_t timestamp = 0;
};
// One record as its page shows it.
struct PageInputs {
  records::ExportRecordRow record;
  std::vector<std::string> tags, groups;
  std::optional<std::string> source_app, note, title;
  bool redacted = false;
  std::vector<RelatedRecord> related;
};

// The relation keys of every record, read once per pass when related records are linked.
struct RelationIndex {
  struct Row {
    RecordKind kind = RecordKind::kOcr;
    std::string id;
    std::optional<std::string> group, app, path;
    std::int64_t at = 0;
    std::vector<std::string> tags, pdf;
  };
  std::vector<Row> rows;
  std::map<std::pair<int, std::string>, std::size_t> positions;
  std::unordered_map<std::string, std::vector<std::size_t>> by_group, by_tag, by_app, by_path, by_pdf;
  std::map<std::vector<std::string>, std::vector<std::pair<std::size_t, std::uint64_t>>> tag_lists;
};
Json mirror_page_inputs_json(const PageInputs& inputs);

// What one pass shares with every step.
struct PassContext {
  std::string root, state_dir, data_dir;
  Config config;
  std::string config_revision, language;
  bool full_verification = false;
  bool failed = false, incomplete = false;
  const std::atomic<bool>* cancel = nullptr;
  Cache* cache = nullptr;
  storage::StorageState* store = nullptr;
  Runtime* runtime = nullptr;
  MirrorStatus* status = nullptr;
  std::unordered_set<std::string> confirmed;  // keys whose record still exists
  // Mirrored records of the pass by key: entry, creation time, page fingerprint.
  struct Mirrored {
    Entry entry;
    std::int64_t time = 0;
    std::string fingerprint;
  };
  std::map<std::string, Mirrored> mirrored;
  std::optional<RelationIndex> relations;
  // Per pass: what a candidate showed (time and title), or none when it is not mirrored.
  std::map<std::pair<int, std::string>, std::optional<std::pair<std::int64_t, std::string>>> related_titles;
  std::unordered_map<std::string, std::string> link_cache;  // entry key -> page path
  bool cancelled() const { return cancel && cancel->load(); }
};

struct RecordOutput {
  enum class Kind { kKeep, kPage, kStaged } kind = Kind::kPage;
  std::string path, text, digest;
  std::shared_ptr<TempFile> staged;
};

MirrorResult<std::string> mirror_record_path(bool daily_notes, const Entry& entry, std::int64_t time_ms);
std::string mirror_fenced_text_block(std::string_view text);
std::string mirror_remote_media_rewrite(std::string_view text);
std::optional<std::string> mirror_text_title(const records::ExportRecordRow& record);
MirrorResult<std::optional<std::string>> mirror_record_title(const std::string& language, const PageInputs& inputs);
std::string mirror_kind_label(const std::string& language, RecordKind kind);
std::string mirror_links_render(const PassContext& context, const PageInputs& inputs,
                                const std::optional<std::string>& leading, const std::vector<std::string>& links,
                                int heading_level);
std::optional<std::string> mirror_image_source(const PageInputs& inputs);
MirrorResult<std::string> mirror_page_fingerprint(const PassContext& context, const PageInputs& inputs,
                                                  const std::vector<std::string>& links);
MirrorResult<std::vector<RecordOutput>> mirror_record_render(const PassContext& context, const Entry& entry,
                                                             const PageInputs& inputs,
                                                             const std::vector<std::string>& links);
MirrorResult<void> mirror_relation_index_load(PassContext& context);
// Fills `inputs.related` from the pass's index (nothing without one, or for a redacted record).
storage::StorageResult<void> mirror_related_fill(PassContext& context, storage::Connection& conn, PageInputs& inputs,
                                                 RecordKind kind, const std::string& id, bool refresh);
// One link target per related record: its daily note, or its page.
MirrorResult<std::vector<std::string>> mirror_related_links(PassContext& context, const PageInputs& inputs);
// The record as the mirror shows it, or none when the configuration leaves it out.
storage::StorageResult<std::optional<PageInputs>> mirror_record_load(storage::Connection& conn, const std::string& data_dir,
                                                                     const Config& config, RecordKind kind,
                                                                     const std::string& id);

// The pass and its steps.
void mirror_entry_sync(PassContext& context, Entry& entry);
MirrorResult<void> mirror_daily_notes_write(PassContext& context, std::map<std::string, Entry>& daily);

}  // namespace tessmark::markdown_mirror
