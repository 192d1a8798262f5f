// The window work for one accepted snapshot: create the HUD near the top-right corner of
// the main window's monitor (the bottom-right one when the main window lies there) when it
// is first needed, keep its size in line with the
// snapshot (the right edge stays where it was, inside the work area), send it the
// snapshot, and hide it when the snapshot is not to be shown. Showing is the
// acknowledgement's job, once the page has rendered.
#include <algorithm>
#include <cmath>
#include <limits>

#include "app/app_context.h"
#include "screenshot_recording/screenshot_recording.h"

namespace tessmark::screenshot_recording {

namespace {

constexpr const char* kStateEvent = "screenshot-recording-state";

std::int32_t saturate_i32(double v) {
  if (!(v == v)) return 0;
  return static_cast<std::int32_t>(std::clamp(std::trunc(v), double(std::numeric_limits<std::int32_t>::min()),
                                              double(std::numeric_limits<std::int32_t>::max())));
}

std::uint32_t round_u32(double v) {
  if (!(v > 0)) return 0;
  return static_cast<std::uint32_t>(std::min(std::round(v), double(std::numeric_limits<std::uint32_t>::max())));
}

std::expected<void, std::string> emit(app::AppContext& app, const RecordingHudSnapshot& snapshot) {
  try {
    app.emit(kStateEvent, encode_snapshot(snapshot));
  } catch (const std::exception& e) {
    return std::unexpected(std::string("emit ") + kStateEvent + " failed: " + e.what());
  }
  return {};
}

bool overlaps(const ScreenRect& a, const ScreenRect& b) {
  return std::int64_t{a.x} < std::int64_t{b.x} + b.width && std::int64_t{b.x} < std::int64_t{a.x} + a.width &&
         std::int64_t{a.y} < std::int64_t{b.y} + b.height && std::int64_t{b.y} < std::int64_t{a.y} + a.height;
}

template <class T>
std::expected<T, std::string> take(Result<T> r) {
  if (!r) return std::unexpected(r.error().detail);
  return std::move(*r);
}

}  // namespace

std::expected<void, std::string> apply_recording_hud_window(app::AppContext& app, HudWindowHost* host,
                                                            const RecordingHudSnapshot& snapshot) {
  const std::string_view label = kHudLabel;
  const bool exists = host && host->has_window(label);
  if (!should_display(snapshot)) {
    if (!exists) return {};
    if (auto r = emit(app, snapshot); !r) return r;
    if (auto r = host->hide(label); !r) return std::unexpected(r.error().detail);
    return {};
  }
  if (!host) return emit(app, snapshot);

  const auto [width, height] = hud_logical_size(snapshot);
  if (!exists) {
    if (auto r = host->create_hud_window(width, height); !r) return std::unexpected(r.error().detail);
    std::optional<MonitorArea> monitor;
    if (host->has_window("main"))
      if (auto m = host->monitor_of("main"); m && *m) monitor = **m;
    if (!monitor)
      if (auto p = host->primary_monitor(); p && *p) monitor = **p;
    if (monitor) {
      // 48 logical pixels below the work area's top, 8 left of its right edge.
      const double s = monitor->scale_factor;
      const double outer = snapshot.hud_expanded ? 460 : 360;
      const std::int32_t x = saturate_i32(monitor->x + static_cast<double>(monitor->width) -
                                          static_cast<double>(saturate_i32(outer * s)));
      std::int32_t y = saturate_i32(monitor->y + static_cast<double>(saturate_i32(48 * s)));
      // There it would cover the main window's title bar and toolbar, which the user still
      // needs: over a shown main window it goes to the bottom-right corner instead.
      if (auto main = host->shown_area("main"); main && *main) {
        const ScreenRect hud{x, y, round_u32(width * s), round_u32(height * s)};
        if (overlaps(hud, **main))
          y = saturate_i32(monitor->y + static_cast<double>(monitor->height) - hud.height - saturate_i32(8 * s));
      }
      if (auto r = host->set_position(label, x, y); !r) return std::unexpected(r.error().detail);
    }
  }

  auto scale = take(host->scale_factor(label));
  if (!scale) return std::unexpected(scale.error());
  const std::uint32_t target_w = round_u32(width * *scale), target_h = round_u32(height * *scale);
  auto current = take(host->inner_size(label));
  if (!current) return std::unexpected(current.error());
  if (current->first != target_w || current->second != target_h) {
    auto position = take(host->outer_position(label));
    if (!position) return std::unexpected(position.error());
    if (auto r = host->set_inner_size(label, width, height); !r) return std::unexpected(r.error().detail);
    auto monitor = take(host->monitor_of(label));
    if (!monitor) return std::unexpected(monitor.error());
    if (*monitor) {
      const MonitorArea& m = **monitor;
      const std::int64_t right_kept = std::int64_t{position->first} + current->first - target_w;
      const std::int64_t max_x = std::max<std::int64_t>(m.x, std::int64_t{m.x} + m.width - target_w);
      const std::int64_t max_y = std::max<std::int64_t>(m.y, std::int64_t{m.y} + m.height - target_h);
      const auto x = static_cast<std::int32_t>(std::clamp<std::int64_t>(right_kept, m.x, max_x));
      const auto y = static_cast<std::int32_t>(std::clamp<std::int64_t>(position->second, m.y, max_y));
      if (auto r = host->set_position(label, x, y); !r) return std::unexpected(r.error().detail);
    }
  }
  return emit(app, snapshot);
}

}  // namespace tessmark::screenshot_recording
