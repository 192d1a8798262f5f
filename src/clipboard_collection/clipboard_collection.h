// Clipboard collection: the listener that files what the user copies (texts, images, files)
// as records (through records/), its switches, status and daily count, the clipboard read
// and wait commands, source-application attribution, and the process-wide clipboard
// registry with its lock.
#pragma once
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/clipboard.h"
#include "records/record_writers.h"
#include "records/records.h"
#include "settings/settings.h"
#include "settings/settings_store.h"
#include "source_apps/source_apps.h"
#include "storage/storage.h"
#include "support/json.h"
#include "support/result.h"

namespace tessmark::commands {
class Dispatcher;
}

namespace tessmark::app {
class AppContext;
}
namespace tessmark::storage {
class Connection;
}

namespace tessmark::clipboard_collection {

using storage::StorageResult;

// The record writers and their types live in records/; the collection code files what it
// collects through them.
using records::SavedItemKind;
using records::SavedItemOutcome;
using records::collected_records_of;
using records::saved_item_event_kind;
using records::OcrVersionInput;
using records::OcrRecordInput;
using records::insert_ocr_record;
using records::insert_ocr_version;
using records::unknown_json_without_privacy;
using records::read_asset_file_checked;
using records::remove_file_if_exists;
using records::RgbaImage;
using records::ClipboardImageError;
using records::decode_clipboard_image_limited;
using records::image_pixel_hash;
using records::clipboard_collection_pixel_hash_store;
using records::DuplicateAssetFile;
using records::ImageDedupResult;
using records::clipboard_image_dedup_check;
using records::clipboard_collection_find_duplicate;
using records::find_records_by_asset_file;
using records::find_duplicate_image_record;
using records::verify_asset_file_candidate;
using records::asset_file_path;
using records::resolve_record_file;
using records::clipboard_collection_promote_records;
using records::clipboard_collection_promote_tx;
using records::emit_clipboard_collection_promoted;
using records::load_unified_retention_settings;
using records::CollectedImageDedupKeys;
using records::collected_image_dedup_keys;
using records::clipboard_collection_save_image;
using records::PasteItemWrite;
using records::paste_asset_month_dir;
using records::paste_file_item_id;
using records::paste_text_line_count;
using records::write_text_derived_file;
using records::upsert_paste_item;
using records::SavedPasteText;
using records::save_paste_text_item;
using records::add_paste_text_record;
using records::find_paste_text_by_content;
using records::save_image_paste_file;
using records::NewPathReference;
using records::clipboard_collection_save_files;
using records::find_existing_reference;
using records::insert_path_reference;
using records::touch_path_reference_imported;
using records::backup_saved_path_references;
using records::PathRefPasteItem;
using records::path_ref_paste_batch;
using records::clipboard_unique_id;
using records::clipboard_collection_metadata;
using records::ensure_collection_asset_dir;

// ---- source applications ----

// The source-application model lives in source_apps/; its names are re-exported here for
// the collection code that attributes what it saves.
using source_apps::SourceAppEvidence;
using source_apps::SourceAppInfo;
using source_apps::SourceAppRow;
using source_apps::source_app_attribute_record;
using source_apps::source_app_evidence_parse;
using source_apps::source_app_evidence_text;
using source_apps::source_app_load;
using source_apps::source_app_upsert;

// ---- the clipboard registry ----

struct RecentClipboardItem {
  std::string data_dir;
  std::string fingerprint;
  std::vector<std::string> record_ids;
  std::vector<std::string> paths;
  SavedItemKind kind = SavedItemKind::kText;
  std::int64_t sequence = 0;
};

// Process-wide; its mutex is the clipboard lock, under which collection works and record
// creation runs whole. Lock order: this lock before any store connection lock.
class ClipboardCollectionRegistry {
 public:
  static constexpr std::size_t kLimit = 128;

  // Holding the guard is holding the clipboard lock; the list operations need it.
  class Guard {
   public:
    explicit Guard(ClipboardCollectionRegistry& registry) : registry_(registry), lock_(registry.mutex_) {}
    std::optional<RecentClipboardItem> file_cache_find(std::string_view data_dir, std::int64_t sequence) const;
    void file_cache_insert(std::string_view data_dir, std::int64_t sequence, std::string_view fingerprint,
                           const SavedItemOutcome& outcome);
    void file_cache_remove(std::string_view data_dir, std::int64_t sequence);
    void own_write_add(std::int64_t sequence);
    bool is_own_write(std::int64_t sequence) const;

   private:
    ClipboardCollectionRegistry& registry_;
    std::unique_lock<std::mutex> lock_;
  };

  Guard lock() { return Guard(*this); }

 private:
  std::mutex mutex_;
  std::vector<RecentClipboardItem> recent_;  // oldest first
  std::vector<std::int64_t> own_writes_;     // oldest first
};
ClipboardCollectionRegistry& clipboard_registry();

// The clipboard content with that sequence number belongs to the record (it was written by
// the program for it): remembered as a recent item and as an own write.
void clipboard_own_write_register(ClipboardCollectionRegistry::Guard& clipboard, std::string_view data_dir,
                                  std::int64_t sequence, const SavedItemOutcome& outcome);

// What the screenshot road tells the rest of the program: the pending screenshot trigger
// (one capture id and when it was set: while it is younger than 120 s collection holds
// clipboard images back) and, per capture, the clipboard sequence number of the image it
// read. Lock order: the trigger lock before the map lock; no other lock is taken under them.
class ClipboardMarkerRegistry {
 public:
  static constexpr std::size_t kMapLimit = 64;
  using Clock = std::chrono::steady_clock;

  void set_trigger(const std::string& capture_id, Clock::time_point now = Clock::now());
  // True while a trigger is set and at most 120 s old.
  bool trigger_recent(Clock::time_point now = Clock::now()) const;
  // Kept only while the pending trigger names this capture; a full map is emptied first.
  void register_capture_sequence(const std::string& capture_id, std::int64_t sequence);
  std::optional<std::int64_t> get(const std::string& capture_id) const;
  // Clears the trigger when it names this capture, and forgets its sequence number.
  void remove(const std::string& capture_id);

 private:
  mutable std::mutex trigger_mutex_;
  std::optional<std::pair<std::string, Clock::time_point>> trigger_;
  mutable std::mutex map_mutex_;
  std::vector<std::pair<std::string, std::int64_t>> entries_;
};
ClipboardMarkerRegistry& clipboard_marker_registry();

// ---- texts filed by hand ----

// The content fingerprint of a text, as the collector keeps it with a clipboard item.
std::string clipboard_text_fingerprint(std::string_view text);
struct ClipboardTextOrigin {
  std::int64_t sequence = 0;
  std::string fingerprint;
};
// When `text` is exactly what the clipboard holds now (collection and its text switch on, no
// secret mark, no image, no files, the sequence number unchanged throughout): that number
// and the text's fingerprint. Any clipboard failure answers none.
std::optional<ClipboardTextOrigin> clipboard_text_origin(app::AppContext& app, platform::Clipboard& clipboard,
                                                         std::string_view text);

// ---- the collector ----

// Byte cap of a collected image.
inline constexpr std::uint64_t kMaxCollectedImageBytes = 64ull << 20;

struct ClipboardCollectionConfig {
  std::uint64_t max_image_bytes = kMaxCollectedImageBytes;
  bool enabled = false, text = false, images = false, files = false;
  bool operator==(const ClipboardCollectionConfig&) const = default;
};
using settings::ClipboardCollectionStatus;

// One waiting retry_clipboard_collection: answered once with the status, or dropped.
struct StatusWaiter {
  std::mutex mutex;
  std::condition_variable answered;
  std::optional<ClipboardCollectionStatus> status;
  bool closed = false;
};

// The collector's managed state: the switches the listener obeys, its status and today's
// count, and the wake of the listener thread (a pending wake absorbs further ones).
// Each group has its own mutex; at most one is held at a time.
class ClipboardCollectionState {
 public:
  explicit ClipboardCollectionState(std::shared_ptr<platform::Clipboard> clipboard) : clipboard(std::move(clipboard)) {}

  const std::shared_ptr<platform::Clipboard> clipboard;

  std::mutex config_mutex;
  ClipboardCollectionConfig config;
  std::mutex status_mutex;
  ClipboardCollectionStatus status;
  std::mutex baseline_mutex;
  std::optional<std::int64_t> baseline_sequence;
  std::atomic<std::uint64_t> generation{1};
  std::mutex waiters_mutex;
  std::vector<std::shared_ptr<StatusWaiter>> status_waiters;
  std::atomic<bool> stopped{false};
  std::atomic<bool> listener_alive{false};

  struct DailyCache {
    enum class Availability { kNone, kKnown, kUnavailable } availability = Availability::kNone;
    std::optional<std::int64_t> last_saved_at;
    std::string day;
    std::uint64_t count = 0;
    std::optional<std::string> path;  // none until first use
    bool in_sync = false;
    bool unwritten = false;  // counted in memory, the file not yet rewritten
  };
  std::mutex daily_mutex;
  DailyCache daily;

  // Never blocks; false only when the listener is gone.
  bool wake();
  // Waits for a wake at most `timeout`; true when one came.
  bool wait_for_wake(std::chrono::milliseconds timeout);

 private:
  std::mutex wake_mutex_;
  std::condition_variable wake_cv_;
  bool wake_pending_ = false;
};

// The clipboard's change counter, standing in for a sequence number; an error text when
// there is no clipboard at all.
std::expected<std::int64_t, std::string> clipboard_sequence_number(platform::Clipboard& clipboard);

// Where the switch shows outside the pages: the tray's check mark, installed by the shell's
// wiring. Called with the saved switch whenever the settings are applied, under the clipboard lock.
struct CollectionSwitchMark {
  std::function<void(bool enabled)> show;
};

// Applies the switches after every settings save (a subscription on the settings state).
void manage_clipboard_collection(app::AppContext& context);
// Builds and registers the state from the saved settings, emits the first status and
// starts the listener thread "clipboard-collection". Once per process.
void clipboard_collection_start(app::AppContext& app);
// Shutdown: the listener ends on its next check; returns once it has ended.
void clipboard_collection_stop(app::AppContext& app);
// After every settings save.
void apply_clipboard_collection_settings(app::AppContext& app, const settings::AppSettings& saved);
enum class CollectionSwitch { kOn, kOff, kToggle };
// Why switching failed: no content type is chosen, or the settings could not be read or saved.
struct SwitchError {
  enum class Code { kNoContentTypes, kSaveFailed } code = Code::kSaveFailed;
  std::string text;  // what the caller reports
};
// Saves clipboard_collection_enabled and applies it; the new value or why it failed.
std::expected<bool, SwitchError> clipboard_collection_set_enabled(app::AppContext& app, CollectionSwitch request);
// The clipboard-collection shortcut: a toggle whose failure is announced by events.
void clipboard_collection_toggle_task(app::AppContext& app);
// Updates today's counter and the stored status; emits clipboard-collection-status when it changed.
void clipboard_collection_emit_status(app::AppContext& app, std::string_view state,
                                      std::optional<std::string_view> error_code, std::uint64_t saved_now);

// Tells the main window that records of `kind` ("ocr", "paste", "path_ref") arrived without
// the user's doing, as "workspace-content-added"; any other kind is ignored.
void emit_background_content_added(app::AppContext& app, std::string_view kind);

// The collection commands and the clipboard read, wait and output commands.
Result<void> register_clipboard_collection_commands(commands::Dispatcher& dispatcher);

}  // namespace tessmark::clipboard_collection
