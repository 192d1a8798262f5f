// Inside the clipboard collection: reading the clipboard for collection, the re-read
// schedule, saving one collected item, the listener's bookkeeping and events, and the steps
// the selection shortcuts share.
#pragma once
#include <chrono>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <tuple>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "clipboard_collection/clipboard_collection.h"
#include "records/record_writers.h"
#include "settings/settings_store.h"

namespace tessmark::commands {
class Invocation;
}

namespace tessmark::clipboard_collection {

using SteadyTime = std::chrono::steady_clock::time_point;

// ---- reading for collection ----

inline constexpr std::size_t kMaxCollectedFiles = 1024;
inline constexpr std::uint64_t kMaxCollectedTextBytes = 8'388'608;

struct ReadText {
  std::string text;
};
struct ReadImage {
  std::string png;
};
struct ReadFiles {
  std::vector<std::string> paths;
};
struct ReadSkipped {};
struct ReadEmpty {};
struct ReadDeferred {};
// Why content could not be taken (or saved); its code is what the window is told.
enum class ReadFailure { kUnavailable, kUnsupported, kTooLarge, kSaveFailed };
// "clipboard_unavailable", "unsupported_content", "too_large", "save_failed".
const char* read_failure_code(ReadFailure failure);
struct ReadFailed {
  ReadFailure kind = ReadFailure::kUnavailable;
};
using ClipboardCollectedContent =
    std::variant<ReadText, ReadImage, ReadFiles, ReadSkipped, ReadEmpty, ReadDeferred, ReadFailed>;

// Exclusion marker first, then files, an image (as PNG) or text, by the config's switches.
// `screenshot_pending`: a screenshot trigger younger than 120 s holds images back.
ClipboardCollectedContent clipboard_read_content(platform::Clipboard& clipboard, const ClipboardCollectionConfig& config,
                                                 bool screenshot_pending);
// True when the owner marks the content secret (or the mark cannot be read).
bool clipboard_is_excluded(platform::Clipboard& clipboard, const std::vector<std::string>& targets);
// The local file paths on the clipboard; none without a file list. An error text when the
// clipboard cannot be read.
std::expected<std::optional<std::vector<std::string>>, std::string> clipboard_read_file_list(platform::Clipboard& clipboard);
// The image targets offered, PNG first.
std::vector<std::string> clipboard_image_targets(const std::vector<std::string>& targets);
// Decodes any image the codec knows and encodes it as RGBA PNG; kTooLarge past the cap.
std::expected<std::string, ClipboardImageError> clipboard_image_to_png(std::string_view bytes, std::uint64_t cap);
// kTooLarge or kUnsupported for an image that could not be taken.
ReadFailure clipboard_image_failure(const ClipboardImageError& error);

// The re-read schedule of one sequence number (empty reads and failures).
struct ClipboardReadRetry {
  std::optional<std::int64_t> handled;
  bool empty_pending = false;
  std::int64_t empty_sequence = 0;
  int empty_count = 0;
  std::optional<SteadyTime> deadline;
  std::int64_t failed_sequence = 0;
  std::optional<std::string> failed_code;
  std::uint8_t failed_attempts = 0;
  void clear_retries() {
    empty_pending = false;
    empty_count = 0;
    deadline.reset();
    failed_code.reset();
    failed_attempts = 0;
  }
};
std::chrono::milliseconds read_error_delay(unsigned attempt);
void retry_after_read_error(ClipboardReadRetry& retry, std::int64_t sequence, ReadFailure failure, SteadyTime now);
bool retry_after_empty_read(ClipboardReadRetry& retry, std::int64_t sequence, SteadyTime now);

// ---- source applications ----

// The application the clipboard content came from: the owner window's program
// ("clipboard_owner"), else the program in front ("foreground"); none without either.
std::optional<SourceAppInfo> clipboard_source_app(app::AppContext& app, platform::Clipboard& clipboard);
// The same for an owner window taken earlier (0: none, or our own).
std::optional<SourceAppInfo> owner_source_app(app::AppContext& app, std::uint64_t owner_window);
// True when a candidate inferred from the window in front is no longer the one in front.
bool source_app_changed_since(app::AppContext& app, const SourceAppInfo& candidate);
StorageResult<bool> source_apps_enabled(storage::StorageState& store);
StorageResult<bool> source_app_excluded(storage::StorageState& store, const SourceAppInfo& source);
StorageResult<void> record_source_app_evidence(storage::StorageState& store, const SourceAppInfo& source);

// ---- changes read as they happen ----

// One change's collectable content (ReadText, ReadImage or ReadFiles), read right after its
// owner change arrived, with the source application seen then.
struct QueuedChange {
  std::int64_t sequence = 0;
  std::uint64_t generation = 0;  // of the switches it was read under
  ClipboardCollectedContent content;
  std::optional<SourceAppInfo> source;
  std::uint64_t size_bytes() const;
};

// Changes waiting for the listener's save, oldest first, sequence numbers growing. Bounded
// in count and bytes: a change that does not fit is dropped (and counted), never an older one.
class ChangeQueue {
 public:
  static constexpr std::size_t kMaxChanges = 4096;
  static constexpr std::uint64_t kMaxBytes = 128ull << 20;

  bool push(QueuedChange change);
  // A change whose save failed goes back in front, ahead of newer ones.
  void push_front(QueuedChange change);
  // Drops changes up to `handled` and those read under an older generation; the oldest left
  // when it belongs to `generation` (a newer generation waits for the listener's reset).
  std::optional<QueuedChange> take_next(std::optional<std::int64_t> handled, std::uint64_t generation);
  void clear();
  std::size_t size() const;
  std::uint64_t dropped() const;

 private:
  mutable std::mutex mutex_;
  std::deque<QueuedChange> changes_;
  std::uint64_t bytes_ = 0;
  std::uint64_t dropped_ = 0;
};

struct ChangeSignal;

// Reads each clipboard change as its owner change arrives, on the thread
// "clipboard-native-listener", queues what may be collected and wakes the listener. A change
// replaced while it was being read is left to the newer one; the program's own content, a
// deferred image and empty or failed reads are left to the listener's own read of the
// current change (which retries them).
class ChangeReader {
 public:
  // Given the change's owner window (taken while the change was current).
  using SourceLookup = std::function<std::optional<SourceAppInfo>(std::uint64_t owner_window)>;
  ChangeReader(std::shared_ptr<ClipboardCollectionState> state, std::shared_ptr<ChangeQueue> queue,
               SourceLookup source);
  ~ChangeReader();
  ChangeReader(const ChangeReader&) = delete;
  ChangeReader& operator=(const ChangeReader&) = delete;

  bool start();
  void stop();
  bool running() const;

 private:
  void run(std::int64_t start_sequence);

  std::shared_ptr<ClipboardCollectionState> state_;
  std::shared_ptr<ChangeQueue> queue_;
  SourceLookup source_;
  std::optional<std::uint64_t> watch_id_;
  std::thread thread_;
  std::shared_ptr<ChangeSignal> signal_;
};

// ---- saving one item ----

struct CollectedItemOutcome {
  std::string fingerprint;
  SavedItemOutcome outcome;
  std::uint64_t saved_count = 0;
};
// "label" NUL data, SHA-256 as hex.
std::string sha256_labeled_hex(std::string_view label, std::string_view data);
std::string clipboard_image_fingerprint(settings::SettingsStore& settings, std::string_view png);
std::string clipboard_files_fingerprint(const std::vector<std::string>& paths);
// True when every non-empty line names a file below the data directory's assets folder.
bool text_is_own_asset_paths(const std::string& data_dir, std::string_view text);
// The scheme of a LAN sync group's invitation link (the link carries the group's secret).
inline constexpr std::string_view kInvitationLinkScheme = "tessmark-sync://";
// True when the text holds an invitation link anywhere, whoever copied it.
bool text_holds_invitation_link(std::string_view text);
// Nothing: a text that only names the program's own asset files, or one holding an invitation link.
StorageResult<std::optional<CollectedItemOutcome>> clipboard_collection_save_item(
    storage::StorageState& store, settings::SettingsStore& settings, const ClipboardCollectedContent& content,
    const std::optional<SourceAppInfo>& source);

// ---- events ----

// kLater: a burst of saves rewrites the day file once, at clipboard_collection_flush_daily.
enum class DailyWrite { kNow, kLater };
void emit_collection_status(app::AppContext& app, std::string_view state, std::optional<std::string_view> error_code,
                            std::uint64_t saved_now, DailyWrite daily_write);
void clipboard_collection_flush_daily(app::AppContext& app);

// "clipboard-collection-saved" payload. `record_ids` names the records a collected image went to,
// so that the main window can offer them to automatic recognition. `tags_unchanged` (the save
// gave no tag and archived nothing) lets the window keep its tag list instead of reading it again.
Json collection_saved_event_record(std::string_view kind, std::uint64_t count, const std::vector<std::string>& record_ids = {},
                                   bool tags_unchanged = false);
// A running content recording that collects clipboard items hears of each one.
std::optional<Json> content_recording_begin(app::AppContext& app);
void content_recording_finish(app::AppContext& app, const std::optional<Json>& begun,
                              const std::optional<std::pair<std::string, std::string>>& completion);
std::expected<std::pair<std::string, std::string>, std::string> recording_completion_text(storage::StorageState& store,
                                                                                          const SavedItemOutcome& outcome);
void answer_status_waiters(ClipboardCollectionState& state, std::vector<std::shared_ptr<StatusWaiter>>& batch);
void requeue_status_waiters(ClipboardCollectionState& state, std::vector<std::shared_ptr<StatusWaiter>>& batch);

// ---- the Handy import ----

// Owned by the listener thread; no lock.
struct HandyImportState {
  enum class Phase { kNoDatabase, kLocated, kBaselined } phase = Phase::kNoDatabase;
  std::string database_path;
  std::pair<std::uint64_t, std::uint64_t> file_identity{0, 0};  // device, inode
  std::int64_t last_imported_id = 0;
  std::deque<std::pair<std::string, SteadyTime>> imported_texts;          // text keys read from Handy
  std::deque<std::pair<std::string, SteadyTime>> recent_clipboard_texts;  // text keys the listener stored
  SteadyTime next_poll{};
  std::optional<SteadyTime> retry_after;
  std::optional<std::string> last_problem;
  std::optional<std::tuple<std::string, std::uint64_t, std::int64_t>> config_key;  // data dir, generation, revision
  std::optional<SourceAppInfo> installation;
  std::optional<SteadyTime> next_install_check;
  std::optional<std::string> installation_problem;
  // The switch as last read, with the store's write generation then: an unchanged
  // generation means an unchanged switch, so an idle listener reads no database. Kept by reset().
  struct SwitchRead {
    std::string data_dir;
    std::uint64_t write_generation = 0;
    bool enabled = false;
    std::int64_t revision = 0;
  };
  std::optional<SwitchRead> switch_read;
  void reset();
};
// SHA-256 of the text trimmed of white space.
std::string handy_text_key(std::string_view text);
std::optional<std::string> clipboard_text_digest(const HandyImportState& state, std::string_view text);
bool handy_recent_text_seen(HandyImportState& state, std::string_view text, SteadyTime now);
void remember_collected_text(HandyImportState& state, std::string key, SteadyTime now);
// One pass at most (see handy_import.cpp).
void handy_collection_import(app::AppContext& app, ClipboardCollectionState& collector, storage::StorageState& store,
                             settings::SettingsStore& settings, HandyImportState& state, bool text_switch,
                             std::uint64_t generation, bool force);
// The last pass's problem code for this data directory and integration revision.
std::optional<std::string> handy_import_problem(const std::string& data_dir, std::int64_t revision);

// ---- reading images on request ----

struct ImageReadOptions {
  std::optional<std::int64_t> expected_sequence, baseline_sequence;
  std::optional<std::string> capture_id;  // the screenshot capture this read serves
  bool paste_limits = false;              // the text paste shortcut's limits
};
struct ImageRead {
  std::optional<std::string> png;  // none: no image
  std::optional<std::string> error;
  bool over_paste_limit = false;  // the error is the paste shortcut's size limit
  bool superseded = false;        // the error is a newer capture's claim on the clipboard
  // What the capture journal records of the read: the image targets offered at the last
  // attempt, the change number after the copy, the attempt that answered, the error's kind.
  std::vector<std::string> targets;
  std::optional<std::int64_t> sequence;
  std::uint32_t attempts = 0;
  std::string error_kind;
};
// Owners often render an image late: up to 16 attempts over about 2 s.
ImageRead read_clipboard_image_data(app::AppContext& app, platform::Clipboard& clipboard, ImageReadOptions options);
// A pasted image the paste shortcut could not take: one over a size limit (`over_limit`, the
// text then "__PASTE_IMAGE_SYSTEM_LIMIT__" or "__PASTE_IMAGE_CUSTOM_LIMIT__") lets the next
// kind of content be tried; any other failure ends the paste with its text.
struct PasteImageError {
  bool over_limit = false;
  std::string text;
};
// A PNG's size from its header: each side 1 to 32,768 and at most 134,217,728 pixels, else
// over the system limit.
std::expected<void, PasteImageError> paste_image_dimensions_check(std::string_view png);

// ---- the selection roads (text paste, path reference) ----

inline constexpr const char* kSelectionBusy = "__SELECTION_BUSY__";
inline constexpr const char* kFocusChanged = "__SELECTION_FOCUS_CHANGED__";
inline constexpr const char* kClipboardChanged = "__SELECTION_CLIPBOARD_CHANGED__";
inline constexpr const char* kCopyUnavailable = "__SELECTION_COPY_UNAVAILABLE__";
inline constexpr const char* kKeysHeld = "__SELECTION_KEYS_HELD__";

using Text = std::expected<void, std::string>;

// The window in front when a selection shortcut fired (0: none), and when (Unix ms).
struct ShortcutContext {
  std::uint64_t target = 0;
  std::uint64_t captured_at = 0;
};
// The optional `shortcutContext` argument: an object {target, capturedAt} or an array of two.
std::expected<std::optional<ShortcutContext>, Json> shortcut_context_arg(commands::Invocation& inv);

struct SelectionCopy {
  bool copied = false;
  std::uint64_t target = 0;
  std::int64_t sequence = 0;  // the clipboard's number after the copy
};
// The process-wide selection lock, tried only: a second run fails at once instead of queueing.
std::unique_lock<std::mutex> selection_lock_try();
// A synthetic Ctrl+C into the window that was in front when the shortcut fired, then a wait
// until the clipboard settles; nothing when disabled or without a context.
std::expected<SelectionCopy, std::string> copy_selection_to_clipboard(platform::KeyInput& keys,
                                                                      platform::Clipboard& clipboard, bool enabled,
                                                                      const std::optional<ShortcutContext>& context);
// What a selection road works on once its copy is done: the clipboard's number before and
// after the copy, the copy itself, and the files then on the clipboard (none: no file list).
struct SelectedClipboard {
  std::int64_t before = 0;
  SelectionCopy copy;
  std::int64_t after = 0;
  std::optional<std::vector<std::string>> files;
};
std::expected<SelectedClipboard, std::string> copy_selection_and_read_files(
    platform::KeyInput& keys, platform::Clipboard& clipboard, bool copy_enabled,
    const std::optional<ShortcutContext>& context);
// Nothing moved since: after a copy its window is still in front and the clipboard is as the
// copy left it; without one the clipboard is as it was read.
Text selected_clipboard_unchanged(platform::KeyInput& keys, platform::Clipboard& clipboard,
                                  const SelectedClipboard& selected);
// The focus is still on `target` and the clipboard still has `sequence`.
Text selection_guard_check(platform::KeyInput& keys, platform::Clipboard& clipboard, std::uint64_t target,
                           std::int64_t sequence);
// The clipboard still has `sequence`.
Text clipboard_unchanged_check(platform::Clipboard& clipboard, std::int64_t sequence);
// The registry's item for (data directory, sequence), or for `second` with the same
// fingerprint; its records must still stand for their files. The caller holds the registry.
std::expected<std::optional<SavedItemOutcome>, std::string> recent_clipboard_item_reuse(
    ClipboardCollectionRegistry::Guard& registry, storage::StorageState& store, const std::string& data_dir,
    std::int64_t sequence, const std::optional<std::string>& fingerprint, std::optional<std::int64_t> second);

// ---- the text paste and path reference shortcuts ----

Result<void> register_path_reference_shortcut_command(commands::Dispatcher& dispatcher);

Result<void> register_text_paste_commands(commands::Dispatcher& dispatcher);
// The screenshot road: trigger_screenshot and wait_for_clipboard_change.
Result<void> register_screenshot_wait_commands(commands::Dispatcher& dispatcher);

// ---- the screenshot road ----

// A screenshot trigger younger than 120 s is pending.
bool screenshot_marker_recent();

// Builds the listener, its change reader already reading when collection is on; the answer
// is the listener thread's body.
std::function<void()> clipboard_collection_listener(app::AppContext& app,
                                                   std::shared_ptr<ClipboardCollectionState> state);

}  // namespace tessmark::clipboard_collection
