// The heads-up window of a content recording: the newest snapshot the main window
// published, the order in which snapshots are accepted, the rule for showing it, the
// commands of the main and HUD windows, and the window work for each accepted snapshot.
// The recording itself runs in the main window's page; this side only keeps and forwards.
#pragma once
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "commands/commands.h"
#include "support/json.h"
#include "support/result.h"

namespace tessmark::app {
class AppContext;
}

namespace tessmark::screenshot_recording {

inline constexpr std::string_view kHudLabel = "screenshot-recording";
inline constexpr std::string_view kPoisoned = "poisoned lock: another task failed inside";

struct RecordingSources {
  bool screenshot = true;
  bool paste = false;
  bool path_reference = false;
  bool clipboard = false;
};

struct RecordingItem {
  std::string id, kind, status, preview;
  std::optional<std::string> text;
  std::string format;
};

struct RecordingHudSnapshot {
  std::uint64_t epoch = 0;
  std::uint64_t revision = 0;
  std::optional<std::string> session_id;
  RecordingSources sources;
  std::vector<RecordingItem> items;
  std::string phase;
  std::optional<std::string> mode;
  std::uint64_t count = 0;
  std::uint64_t ready_count = 0;
  std::uint64_t pending_count = 0;
  bool capture_pending = false;
  bool hud_visible = false;
  bool hud_expanded = false;
  bool hide_on_capture = false;
  bool show_tooltips = false;
  std::string language;
  std::string shortcut;
  std::string theme;
};

// The reading form: unknown keys ignored, `sessionId`, `mode` and an item's `text` may be
// absent or null, `sources` keys default; `repeated` lists keys given twice (paths below
// the snapshot), which fail the read. The error names the key.
std::expected<RecordingHudSnapshot, std::string> decode_snapshot(const Json& value,
                                                                 const std::vector<RepeatedJsonKey>& repeated = {});
// The writing form: all 18 keys in their order.
Json encode_snapshot(const RecordingHudSnapshot& snapshot);

// Not idle, wanted, and not hidden for a capture under way.
bool should_display(const RecordingHudSnapshot& snapshot);

// Sizes of the two HUD forms in logical pixels.
std::pair<double, double> hud_logical_size(const RecordingHudSnapshot& snapshot);

// The managed state. Lock order: `window_lock` before the snapshot's own lock.
class RecordingHudState {
 public:
  std::mutex window_lock;

  // Stores the candidate unless the stored one is newer by (epoch, revision); true when stored.
  bool accept_snapshot(const RecordingHudSnapshot& candidate);
  std::optional<RecordingHudSnapshot> current_snapshot() const;
  // True when (epoch, revision) is the stored pair and that snapshot is to be displayed.
  bool is_rendered_revision_current(std::uint64_t epoch, std::uint64_t revision) const;
  // The session a clipboard item belongs to: the recording's, while it records clipboard items.
  std::optional<std::string> clipboard_recording_session() const;

 private:
  mutable std::mutex snapshot_mutex_;
  std::optional<RecordingHudSnapshot> latest_;
};

// ---- the window ----

struct MonitorArea {
  std::int32_t x = 0, y = 0;           // work area, physical pixels
  std::uint32_t width = 0, height = 0;
  double scale_factor = 1.0;
};

struct ScreenRect {
  std::int32_t x = 0, y = 0;
  std::uint32_t width = 0, height = 0;
};

// The window-shell operations the HUD needs; failures carry the shell's text. Carried
// out on the shell's event loop in the order sent; queries wait for their answer.
class HudWindowHost {
 public:
  virtual ~HudWindowHost() = default;
  virtual bool has_window(std::string_view label) = 0;
  // Hidden, undecorated, transparent, above all others, unfocused, no taskbar entry,
  // not resizable; the page told by its start-up script that it is the HUD.
  virtual Result<void> create_hud_window(double logical_width, double logical_height) = 0;
  virtual Result<void> hide(std::string_view label) = 0;
  virtual Result<bool> is_visible(std::string_view label) = 0;
  // Shows without taking the focus, moving or resizing.
  virtual Result<void> show_inactive(std::string_view label) = 0;
  virtual Result<double> scale_factor(std::string_view label) = 0;
  virtual Result<std::pair<std::uint32_t, std::uint32_t>> inner_size(std::string_view label) = 0;  // physical
  virtual Result<std::pair<std::int32_t, std::int32_t>> outer_position(std::string_view label) = 0;  // physical
  virtual Result<void> set_inner_size(std::string_view label, double logical_width, double logical_height) = 0;
  virtual Result<void> set_position(std::string_view label, std::int32_t x, std::int32_t y) = 0;  // physical
  virtual Result<std::optional<MonitorArea>> monitor_of(std::string_view label) = 0;
  virtual Result<std::optional<MonitorArea>> primary_monitor() = 0;
  // The outer rectangle of a window on screen (physical pixels, frame included); none while it
  // is hidden or minimised.
  virtual Result<std::optional<ScreenRect>> shown_area(std::string_view label) {
    (void)label;
    return std::optional<ScreenRect>{};
  }
};

// Brings the HUD window in line with an accepted snapshot and sends it the snapshot.
// Never shows the window. Without a host (the headless harness) only the event goes out.
std::expected<void, std::string> apply_recording_hud_window(app::AppContext& app, HudWindowHost* host,
                                                            const RecordingHudSnapshot& snapshot);

// Where the window shell hands over its HUD operations once it runs.
struct HudWindowSlot {
  std::mutex mutex;
  std::shared_ptr<HudWindowHost> host;
};

// The HUD's state and the slot the window shell fills.
void manage_screenshot_recording(app::AppContext& context);
Result<void> register_screenshot_recording_commands(commands::Dispatcher& dispatcher);

}  // namespace tessmark::screenshot_recording
