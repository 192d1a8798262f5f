// The evidence of each running capture: the program in front at the press, the windows
// on screen while it was frozen, and the vote of the confirmed region over them. Kept in
// memory only, at most 64 captures for at most 30 minutes each.
#include <unistd.h>

#include <algorithm>
#include <unordered_map>

#include "app/app_context.h"
#include "platform/windows.h"
#include "source_apps/source_apps.h"

namespace tessmark::source_apps {

namespace {

// Gives 40 x 40 = 1,600 samples. kWinningShare is worked out from that number, so the two must
// change together.
constexpr int kGrid = 40;
// 960 votes give 96,000 and win; 959 give 95,900 and do not.
constexpr int kWinningShare = 96000;  // votes x 100 over 1,600 samples: 60 %

}  // namespace

// Expects the windows ordered front to back, since the first one containing a sample takes it.
// Samples over no window, or over one of an unknown program, still count against the 60 %.
std::optional<SourceAppIdentity> region_winner(const std::vector<WindowCandidate>& windows,
                                               const screen_capture::ScreenRect& region) {
  // Written as negated comparisons so that a NaN size is refused along with zero and negative
  // ones.
  if (!(region.width > 0) || !(region.height > 0)) return std::nullopt;
  std::unordered_map<std::string, std::pair<int, const SourceAppIdentity*>> votes;
  for (int r = 0; r < kGrid; ++r) {
    // Samples lie at cell centres. For a region at y 100 with height 80, the rows run from 101 to
    // 179 in steps of 2.
    const double y = region.y + (r + 0.5) * region.height / kGrid;
    for (int c = 0; c < kGrid; ++c) {
      const double x = region.x + (c + 0.5) * region.width / kGrid;
      for (const WindowCandidate& w : windows) {
        // Left and top edges belong to the window, right and bottom do not, so a sample on the
        // border of two adjoining windows falls to just one.
        if (!(w.x <= x && x < w.x + w.width && w.y <= y && y < w.y + w.height)) continue;
        // The front-most window there decides, even when its program is unknown.
        if (w.source) {
          auto& v = votes[w.source->id];
          ++v.first;
          // Points into the caller's vector, which outlives the vote; the winner is copied on
          // return.
          v.second = &*w.source;
        }
        break;
      }
    }
  }
  const std::pair<int, const SourceAppIdentity*>* best = nullptr;
  // The map's order does not matter: two programs with equal votes have at most 50 % each, too
  // little to win.
  for (const auto& [id, v] : votes)
    if (!best || v.first > best->first) best = &v;
  if (!best || best->first * 100 < kWinningShare) return std::nullopt;
  return *best->second;
}

// With replace unset, the first entry for a capture stands. With it set, windows, foreground and
// creation time are all overwritten, which starts the 30 minutes afresh.
void CaptureSources::record(const std::string& capture_id, std::vector<WindowCandidate> windows,
                            std::optional<CaptureForeground> foreground, bool replace) {
  std::lock_guard lock(mutex_);
  const auto now = now_();
  // An entry dated in the future stays: only ages of 30 minutes or more are swept.
  std::erase_if(entries_, [&](const auto& e) { return now - e.second.created >= kCaptureSourceLifetime; });
  if (!replace && entries_.contains(capture_id)) return;
  // Only a new capture needs room; replacing an existing one must not push out another.
  if (!entries_.contains(capture_id) && entries_.size() >= kCaptureSourceLimit) {
    auto oldest = std::min_element(entries_.begin(), entries_.end(),
                                   [](const auto& a, const auto& b) { return a.second.created < b.second.created; });
    entries_.erase(oldest);
  }
  entries_[capture_id] = CaptureSourceEntry{std::move(windows), std::move(foreground), now};
}

// The result of the vote replaces whatever foreground was there. No region, or no clear winner,
// leaves the capture without a program. An unknown capture is ignored.
void CaptureSources::attribute_region(const std::string& capture_id, const std::optional<screen_capture::ScreenRect>& region) {
  std::lock_guard lock(mutex_);
  auto it = entries_.find(capture_id);
  if (it == entries_.end()) return;
  std::optional<SourceAppIdentity> winner;
  if (region) winner = region_winner(it->second.windows, *region);
  if (winner)
    it->second.foreground = CaptureForeground{std::move(*winner), SourceAppEvidence::kScreenshotRegion};
  else
    it->second.foreground.reset();
}

std::optional<CaptureForeground> CaptureSources::foreground_for(const std::string& capture_id) const {
  std::lock_guard lock(mutex_);
  auto it = entries_.find(capture_id);
  // Old entries are swept only when something is recorded, so age is checked here too.
  if (it == entries_.end() || now_() - it->second.created >= kCaptureSourceLifetime) return std::nullopt;
  return it->second.foreground;
}

std::optional<CaptureSourceEntry> CaptureSources::entry(const std::string& capture_id) const {
  std::lock_guard lock(mutex_);
  auto it = entries_.find(capture_id);
  if (it == entries_.end()) return std::nullopt;
  return it->second;
}

void CaptureSources::remove(const std::string& capture_id) {
  std::lock_guard lock(mutex_);
  entries_.erase(capture_id);
}

std::size_t CaptureSources::size() const {
  std::lock_guard lock(mutex_);
  return entries_.size();
}

// ---- the managed state ----

SourceApps::SourceApps(app::AppContext& app, std::shared_ptr<platform::Windows> windows)
    : app_(app), windows_(std::move(windows)) {}

// One object is registered under two types, so captures noted through the recorder interface land
// in the same state that the commands look up.
void manage_source_apps(app::AppContext& context) {
  auto sources = std::make_shared<SourceApps>(context, platform::system_windows());
  app::manage_once(context, sources);
  app::manage_once(context, std::static_pointer_cast<screen_capture::CaptureSourceRecorder>(sources));
}

void SourceApps::note_foreground(const std::string& capture_id) {
  if (!windows_ || !source_tracking_enabled(app_)) return;
  std::optional<CaptureForeground> foreground;
  if (auto window = windows_->foreground())
    if (auto identity = source_app_identity_for_process(window->exe_path, window->command_line))
      foreground = CaptureForeground{std::move(*identity), SourceAppEvidence::kScreenshotForeground};
  // Recorded even when no program was recognised; a repeated call for the same capture changes
  // nothing.
  sources_.record(capture_id, {}, std::move(foreground), /*replace=*/false);
}

void SourceApps::note_windows(const std::string& capture_id) {
  if (!windows_ || !source_tracking_enabled(app_)) return;
  std::vector<WindowCandidate> candidates;
  // A failed listing, or a desktop of more than 512 windows, gives no window evidence.
  if (auto listed = windows_->stacking(kWindowCandidateLimit); listed && listed->size() <= kWindowCandidateLimit) {
    // Windows of unknown programs stay in the list, because they still cover those behind them in
    // the vote.
    for (const auto& w : *listed)
      candidates.push_back(WindowCandidate{source_app_identity_for_process(w.exe_path, w.command_line), w.x, w.y,
                                           w.width, w.height});
  }
  // Replaces the whole entry, so the foreground stays empty until attribute_region decides it.
  sources_.record(capture_id, std::move(candidates), std::nullopt, /*replace=*/true);
}

void SourceApps::attribute_region(const std::string& capture_id, const std::optional<screen_capture::ScreenRect>& region) {
  sources_.attribute_region(capture_id, region);
}

std::optional<SourceAppIdentity> SourceApps::window_program(std::uint64_t window) const {
  if (!windows_ || window == 0) return std::nullopt;
  auto process = windows_->window_process(window);
  // Our own windows and windows without a known process yield no program.
  if (!process || process->pid == 0 || process->pid == ::getpid()) return std::nullopt;
  return source_app_identity_for_process(process->exe_path, process->command_line);
}

std::optional<SourceAppIdentity> SourceApps::foreground_program() const {
  if (!windows_) return std::nullopt;
  auto window = windows_->foreground();
  if (!window || window->pid == 0 || window->pid == ::getpid()) return std::nullopt;
  return source_app_identity_for_process(window->exe_path, window->command_line);
}

// Replaces any earlier callback; an empty function switches waking off.
void SourceApps::set_listener_wake(std::function<void()> wake) {
  std::lock_guard lock(wake_mutex_);
  wake_ = std::move(wake);
}

void SourceApps::wake_listener() const {
  std::function<void()> wake;
  {
    // The callback is copied under the lock and run after it, so it may itself call
    // set_listener_wake without deadlock.
    std::lock_guard lock(wake_mutex_);
    wake = wake_;
  }
  if (wake) wake();
}

}  // namespace tessmark::source_apps
