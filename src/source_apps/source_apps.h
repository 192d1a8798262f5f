// Source applications: the program a capture or a collected clip came from. Identities
// of programs, the evidence kept per capture id while a capture runs, the store rows with
// the user's rules and the attribution of new records, the switches, the listing, and the
// probe of Handy's dictation history. The clipboard listener and the Handy import itself
// belong to clipboard collection, which calls the attribution and the identities here.
#pragma once
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "screen_capture/screen_capture.h"
#include "storage/storage.h"
#include "support/json.h"
#include "support/result.h"

namespace tessmark::app {
class AppContext;
}
namespace tessmark::platform {
class Windows;
}

namespace tessmark::source_apps {

using storage::StorageResult;

// ---- identities ----

// Stored as text; the numbers are the values' positions.
enum class SourceAppEvidence : int {
  kClipboardOwner = 0,
  kApplicationDeclared = 1,
  kApplicationHistory = 2,
  kScreenshotRegion = 3,
  kScreenshotForeground = 4,
  kForeground = 5,
};
std::string_view source_app_evidence_text(SourceAppEvidence evidence);
// Exact match of the first five texts; everything else is kForeground.
SourceAppEvidence source_app_evidence_parse(std::string_view text);

inline constexpr std::string_view kPlatform = "linux";
inline constexpr std::string_view kInvalidPath = "SOURCE_APP_INVALID_PATH";

// A program by its executable: id "linux:" + SHA-256 of the path (paths on Linux are
// case-sensitive, so the path is hashed as it stands), name the file stem.
struct SourceAppIdentity {
  std::string id, name, path, platform;
  bool operator==(const SourceAppIdentity&) const = default;
};
SourceAppIdentity source_app_identity_from_path(std::string_view path);
// A path the user chose: it must resolve to an existing executable regular file; the
// identity is that of the resolved path. Every refusal is "SOURCE_APP_INVALID_PATH".
std::expected<SourceAppIdentity, std::string> source_app_from_exe_path(const std::string& path);
// The program of a process: its executable, or, when that cannot be read, the absolute
// program path its command line starts with. None when neither names a program.
std::optional<SourceAppIdentity> source_app_identity_for_process(const std::string& exe_path,
                                                                 const std::string& command_line);
Json identity_to_json(const SourceAppIdentity& identity);

// An identity with the evidence that ties a record to it.
struct SourceAppInfo {
  std::string id, name, path, platform;
  SourceAppEvidence evidence = SourceAppEvidence::kForeground;
};
SourceAppInfo with_evidence(const SourceAppIdentity& identity, SourceAppEvidence evidence);

// ---- what a capture saw, per capture id ----

// One visible top-level window and the program behind it (none: its process is unknown;
// such a window still hides what lies behind it).
struct WindowCandidate {
  std::optional<SourceAppIdentity> source;
  double x = 0, y = 0, width = 0, height = 0;
};
struct CaptureForeground {
  SourceAppIdentity app;
  SourceAppEvidence evidence = SourceAppEvidence::kScreenshotForeground;
};
struct CaptureSourceEntry {
  std::vector<WindowCandidate> windows;  // front-most first
  std::optional<CaptureForeground> foreground;
  std::chrono::steady_clock::time_point created;
};

inline constexpr std::chrono::seconds kCaptureSourceLifetime{1800};
inline constexpr std::size_t kCaptureSourceLimit = 64;
inline constexpr std::size_t kWindowCandidateLimit = 512;

// The program whose windows cover at least 60 % of a 40 x 40 grid over the region.
std::optional<SourceAppIdentity> region_winner(const std::vector<WindowCandidate>& windows,
                                               const screen_capture::ScreenRect& region);

// A bounded cache of evidence per capture id; entries live 30 minutes.
class CaptureSources {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  explicit CaptureSources(Clock now = [] { return std::chrono::steady_clock::now(); }) : now_(std::move(now)) {}

  // Without `replace` an existing entry wins and the new evidence is dropped.
  void record(const std::string& capture_id, std::vector<WindowCandidate> windows,
              std::optional<CaptureForeground> foreground, bool replace);
  // The region vote: the entry's foreground becomes the winner ("screenshot_region") or none.
  void attribute_region(const std::string& capture_id, const std::optional<screen_capture::ScreenRect>& region);
  // The foreground of an entry younger than 30 minutes.
  std::optional<CaptureForeground> foreground_for(const std::string& capture_id) const;
  std::optional<CaptureSourceEntry> entry(const std::string& capture_id) const;
  void remove(const std::string& capture_id);
  std::size_t size() const;

 private:
  mutable std::mutex mutex_;
  std::map<std::string, CaptureSourceEntry> entries_;
  Clock now_;
};

// ---- store rows ----

struct SourceAppRow {
  std::string id, name, path, platform;
  std::optional<std::int64_t> last_seen_at;
  bool excluded = false;
  bool inference_allowed = false;
  std::int64_t row_version = 0;
  std::optional<SourceAppEvidence> last_evidence;
  std::vector<std::string> tag_ids;
};
// The SourceApplication object the pages receive.
Json source_app_row_to_json(const SourceAppRow& row);

// Inside the caller's write transaction: links the record to the application (first link
// wins) and gives it the application's tags, or its automatic name tag. Nothing while
// source tracking is off. True when the record got a tag or a tag was made for it.
StorageResult<bool> source_app_attribute_record(storage::Connection& conn, storage::RecordKind kind,
                                                const std::string& record_id, const std::optional<SourceAppInfo>& app);
// `touch`: the application was seen now (last_seen_at moves); otherwise it keeps its time.
StorageResult<void> source_app_upsert(storage::Connection& conn, const SourceAppInfo& app, bool touch);
StorageResult<SourceAppRow> source_app_load(storage::Connection& conn, const std::string& app_id);

// The source-tracking switch as stored.
StorageResult<bool> source_apps_enabled(storage::StorageState& state);
// The switch of a running application; any failure, or no store, counts as off.
bool source_tracking_enabled(app::AppContext& app);

struct SourceAppOverview {
  std::vector<SourceAppRow> applications;  // by name without regard to case, then id
  bool enabled = false;
  bool auto_tag_enabled = false;
  bool handy_enabled = false;
};
// One consistent read of the switches and every program.
StorageResult<SourceAppOverview> source_app_overview_load(storage::StorageState& state);

// ---- Handy, the outside dictation program ----

inline constexpr std::string_view kHandyNotFound = "not_found";
inline constexpr std::string_view kHandySchemaChanged = "schema_changed";
inline constexpr std::string_view kHandyReadFailed = "read_failed";

// Handy's history: <data home>/com.pais.handy/history.db; "" without a data home.
std::string handy_history_path();
// The installed program: the first executable file named "handy" on PATH.
std::expected<SourceAppIdentity, std::string> handy_locate_install();

// Handy's database opened read-only, and the row query of the import: id and text (null
// when longer than the parameter :max_text in bytes) of transcription_history.
struct HandyHistory {
  std::string row_query;
  std::unique_ptr<storage::Connection> connection;  // storage/storage_sql.h
};
std::expected<HandyHistory, std::string> handy_history_read(const std::string& path);
// Reads the newest dictation without keeping it: Handy's identity, or a code.
std::expected<SourceAppIdentity, std::string> handy_history_probe();
// (integration switch AND source tracking, the integration's revision).
StorageResult<std::pair<bool, std::int64_t>> handy_integration_enabled(storage::StorageState& state);

// What the Handy import recorded last (written by clipboard collection's import).
struct HandyImportStatus {
  std::string data_dir;
  std::int64_t revision = 0;
  std::optional<std::string> code;
  bool operator==(const HandyImportStatus&) const = default;
};
class HandyImportStatusSlot {
 public:
  // True when the stored status changed (the import then announces the change). A status
  // without a code empties the slot.
  bool set(HandyImportStatus status);
  std::optional<HandyImportStatus> get() const;

 private:
  mutable std::mutex mutex_;
  std::optional<HandyImportStatus> status_;
};
HandyImportStatusSlot& handy_import_status();

// ---- the managed state ----

// Owns the capture evidence and answers the capture roads; clipboard collection installs
// the wake of its listener, which the switches that change its work call.
class SourceApps final : public screen_capture::CaptureSourceRecorder {
 public:
  SourceApps(app::AppContext& app, std::shared_ptr<platform::Windows> windows);

  CaptureSources& sources() { return sources_; }
  void note_foreground(const std::string& capture_id) override;
  void note_windows(const std::string& capture_id) override;
  void attribute_region(const std::string& capture_id, const std::optional<screen_capture::ScreenRect>& region) override;

  void set_listener_wake(std::function<void()> wake);
  void wake_listener() const;

  // The program behind a window, and the program of the window in front; none when it
  // cannot be told or it is this very process.
  std::optional<SourceAppIdentity> window_program(std::uint64_t window) const;
  std::optional<SourceAppIdentity> foreground_program() const;

 private:
  app::AppContext& app_;
  std::shared_ptr<platform::Windows> windows_;
  CaptureSources sources_;
  mutable std::mutex wake_mutex_;
  std::function<void()> wake_;
};

// The state over the system's windows, also registered as the capture roads' recorder.
void manage_source_apps(app::AppContext& context);

}  // namespace tessmark::source_apps
