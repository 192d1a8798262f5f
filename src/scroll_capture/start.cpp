// Starting a capture: reserve an id, hide the main window, freeze the display the user
// works on, and show the region selector over it; the start answers once the selector
// has drawn the frozen frame, so the user never sees the live screen flash through.
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <thread>
#include <tuple>

#include "app/app_context.h"
#include "commands/commands.h"
#include "frozen_capture/frozen_capture.h"
#include "image_codec/image_codec.h"
#include "screen_capture/screen_capture.h"
#include "scroll_capture/session_state.h"
#include "settings/settings_store.h"
#include "support/clock.h"
#include "support/json.h"
#include "support/result.h"

namespace tessmark::scroll_capture {
namespace {

using Kind = ScrollCaptureCommandErrorKind;
using Phase = ScrollCapturePhase;
using namespace std::chrono_literals;

// Upper bound for wait_selector_ready. start does not answer before that wait ends, so this is
// also the longest a caller waits once the selector window has been created and shown.
constexpr auto kSelectorReadyLimit = 15s;

// Builds the JSON error the commands answer with and wraps it in std::unexpected, so one helper
// serves functions with different success types: a plain `return fail(...)` converts to
// std::expected<T, Json> for any T.
std::unexpected<Json> fail(Kind kind, std::string message, bool recoverable) {
  return std::unexpected(scroll_capture_command_error({std::move(message), recoverable, false, kind, {}}));
}

// "<prefix>" itself or "<prefix>-scroll-" followed by digits and dashes, at least one dash.
bool capture_label(const std::string& label, std::string_view prefix) {
  // For the prefix "scroll-capture-hud", the label "scroll-capture-hud-scroll-1700000000000-3-1"
  // matches, because what follows "-scroll-" is digits and dashes with a dash among them.
  // "scroll-capture-hud-scroll-42" does not match, as it has no dash there. The shape follows the
  // ids that start builds, so a change to the id format has to be made here too.
  if (label == prefix) return true;
  const std::string head = std::string(prefix) + "-scroll-";
  if (!label.starts_with(head)) return false;
  std::string_view rest(label);
  rest.remove_prefix(head.size());
  return !rest.empty() && rest.find('-') != std::string_view::npos &&
         rest.find_first_not_of("0123456789-") == std::string_view::npos;
}

// Goes by the shape of the label and not by one session's id, so windows left over from any
// earlier capture are destroyed as well. start runs it before it creates its own selector;
// close_scroll_capture_windows runs it when a capture has reached a final phase.
void retire_stale_windows(frozen_capture::WindowHost& host) {
  for (const auto& label : host.window_labels()) {
    if (capture_label(label, "scroll-capture-selector") || capture_label(label, "scroll-capture-hud") ||
        label.starts_with("scroll-capture-frame-"))
      host.destroy(label);
  }
}

// Null when no frozen capture manager is registered with the app. Callers differ in how they take
// that: start fails, confirm_region carries on without any windows, and the frame and close
// helpers have nothing to do.
std::shared_ptr<frozen_capture::WindowHost> window_host(app::AppContext& app) {
  auto frozen = app.try_state<frozen_capture::FrozenCaptureManager>();
  return frozen ? frozen->window_host() : nullptr;
}

// What prepare_display hands to start. The frame has exactly the display's pixel size, and the
// preview is the same picture encoded as PNG. Both are held through shared pointers, so the
// session, its snapshots and the window spec can refer to them without copying pixels.
struct Prepared {
  platform::Display display;
  std::shared_ptr<const platform::Image> frame;
  std::shared_ptr<const std::string> preview;
};

}  // namespace

// Returns an error only when the display list cannot be read or is empty. A missing pointer, a
// failed position query or a pointer outside all displays falls back to the primary display, and
// to the first in the list if none is marked primary.
std::expected<screen_capture::CaptureDisplay, Json> display_under_pointer(ScrollCaptureManager& m) {
  auto displays = screen_capture::list_capture_displays(*m.screen);
  if (!displays) return fail(Kind::kPlatformUnavailable, displays.error().text(), true);
  if (displays->empty()) return fail(Kind::kPlatformUnavailable, "未检测到可用显示器", true);
  // The display the user works on is the one under the pointer; the primary one otherwise.
  auto chosen = std::ranges::find_if(*displays, [](const auto& d) { return d.primary; });
  if (auto at = m.pointer ? m.pointer->position() : fail(ErrorCode::kUnsupported, "no pointer")) {
    const auto [x, y] = *at;
    // The bounds are half open, so neighbouring displays do not both claim an edge: with two
    // displays 1920 wide at origins 0 and 1920, x = 1919 belongs to the first and x = 1920 to the
    // second. The subtraction is done in 64 bits because origins may be negative.
    auto under = std::ranges::find_if(*displays, [&](const auto& d) {
      return x >= d.origin_x && x - std::int64_t(d.origin_x) < d.width && y >= d.origin_y &&
             y - std::int64_t(d.origin_y) < d.height;
    });
    if (under != displays->end()) chosen = under;
  }
  return chosen != displays->end() ? *chosen : displays->front();
}

namespace {

// Takes one still picture by starting a capture worker on the whole display, waiting for its first
// frame and stopping it again. The worker is stopped before the result is examined, so the error
// paths below leave no capture running.
std::expected<Prepared, Json> prepare_display(ScrollCaptureManager& m) {
  auto chosen = display_under_pointer(m);
  if (!chosen) return std::unexpected(chosen.error());
  const auto& d = *chosen;
  platform::Screen& screen = *m.screen;
  auto worker = screen_capture::spawn_capture_worker(screen, {d.id, 0, 0, d.width, d.height});
  if (!worker) return fail(Kind::kCaptureFailed, worker.error().text(), true);
  // Three outcomes are told apart below: an error from the worker, an empty result when the time
  // ran out, and a frame.
  auto frame = (*worker)->wait_frame(3s);
  (void)(*worker)->stop();
  if (!frame) return fail(Kind::kCaptureFailed, frame.error().text(), true);
  if (!*frame)
    return fail(Kind::kCaptureFailed, "capture display snapshot: no complete frame arrived within 3 seconds", true);
  const auto& f = **frame;
  // confirm_region checks the drawn region against the frame's size, while the windows are placed
  // by the display's size. The two have to agree, or a region accepted on the picture would lie
  // somewhere else on the screen.
  if (f.width != d.width || f.height != d.height) return fail(Kind::kCaptureFailed, "冻结画面的尺寸与目标显示器不一致", true);
  auto png = image_codec::encode_png_rgba(f.pixels.data(), f.width, f.height);
  if (!png) return fail(Kind::kCaptureFailed, "编码冻结画面预览失败：" + png.error().text, true);
  auto image = std::make_shared<platform::Image>(platform::Image{f.width, f.height, f.pixels});
  return Prepared{{d.id, d.origin_x, d.origin_y, d.width, d.height, d.scale_factor, d.name, d.primary},
                  std::move(image),
                  std::make_shared<const std::string>(std::move(*png))};
}

// Removes the session if it is still `id`, without an event: the selector learns of the end
// from its own failing calls.
void drop_session(ScrollCaptureManager& m, const std::string& id) {
  // The id is compared with both fields because a start that fails early has it in
  // pending_selector_preparation and one that fails late has it in the session. The comparison
  // keeps a late failure from removing a newer capture.
  std::lock_guard lock(m.mutex);
  if (m.session && m.session->capture_id == id) m.session.reset();
  if (m.pending_selector_preparation == id) m.pending_selector_preparation.reset();
}

// Polls the session until selector_ready is set, which has to happen on another thread. The lock
// is held for the check alone and released before the sleep, or the report could not get in.
// Readiness is tested before the deadline, so a report that arrives during the last sleep still
// counts.
std::expected<void, Json> wait_selector_ready(ScrollCaptureManager& m, const std::string& id) {
  for (auto end = std::chrono::steady_clock::now() + kSelectorReadyLimit;;) {
    {
      std::lock_guard lock(m.mutex);
      // Starts as true so that a missing or replaced session counts as cancelled. The test below
      // then stops at this flag and does not touch m.session when it is empty.
      bool cancelled = true;
      if (m.session && m.session->capture_id == id) {
        // The signals mutex is taken inside the manager's mutex. confirm_region and show_hud nest
        // the two in the same order; taking them the other way round elsewhere could deadlock.
        std::lock_guard flags(m.session->signals->mutex);
        cancelled = m.session->signals->cancelled;
      }
      if (cancelled || m.session->phase != Phase::kSelecting)
        return fail(Kind::kInvalidSession, "滚动截图区域选择器已取消或被新的截图请求替换", true);
      if (m.session->selector_ready) return {};
    }
    if (std::chrono::steady_clock::now() >= end) return fail(Kind::kWindowFailed, "滚动截图区域选择器初始化超时", true);
    std::this_thread::sleep_for(25ms);
  }
}

// Runs in stages: check the options, reserve an id, hide the main window, freeze the display,
// publish the session, show the selector, wait for it. After the reservation the failures go
// through finish_failed, which undoes whatever has been done up to that point.
commands::CommandResult start(commands::Invocation& call) {
  TRY_ARG(manager, call.state<ScrollCaptureManager>("state"));
  TRY_ARG(options, call.arg<Json>("options"));
  if (!options.is_object() || !options.contains("autoScroll") || !options["autoScroll"].is_boolean())
    return fail(Kind::kInternal, "invalid args `options` for command `start_scroll_capture`: missing field `autoScroll`",
                false);
  const bool auto_scroll = options["autoScroll"].get<bool>();
  std::string speed = "normal";
  // The speed is optional, and an explicit null counts as absent, so both give "normal". Any other
  // value than the three names is refused before a capture id is reserved.
  if (auto it = options.find("autoScrollSpeed"); it != options.end() && !it->is_null()) {
    if (!it->is_string() || (*it != "slow" && *it != "normal" && *it != "fast"))
      return fail(Kind::kInternal,
                  "invalid args `options` for command `start_scroll_capture`: unknown variant, expected one of "
                  "`slow`, `normal`, `fast`",
                  false);
    speed = it->get<std::string>();
  }

  std::string id;
  {
    std::lock_guard lock(manager->mutex);
    // Two things make the manager busy: an active session, and another start that has reserved an
    // id but has not published its session yet. Without the second test, two starts could both
    // pass while the display is being frozen.
    if ((manager->session && is_active(manager->session->phase)) || manager->pending_selector_preparation) {
      auto busy = fail(Kind::kBusy, "已有滚动截图正在进行", true);
      if (!options.contains("diagnosticCaptureId")) busy.error()["diagnosticsHandled"] = true;
      return busy;
    }
    // Milliseconds plus a running number, for example "scroll-1700000000000-3". The number keeps
    // ids apart when two are made in the same millisecond.
    id = "scroll-" + std::to_string(unix_now_ms()) + "-" + std::to_string(manager->capture_sequence.fetch_add(1));
    manager->pending_selector_preparation = id;
  }
  // The journal is opened before the first step that can fail, since finish_failed writes the
  // failure under the same id.
  begin_scroll_capture_journal(call.app(), *manager, id, auto_scroll);

  auto host = window_host(call.app());
  bool main_was_visible = false, main_hidden = false;
  // Captures by reference, so it sees main_hidden and main_was_visible as they are at the moment
  // of failure. The main window comes back only if it was visible before, this start hid it, and
  // it is still reported hidden. A visibility query that fails counts as visible, and the window
  // is then left alone.
  auto finish_failed = [&](std::unexpected<Json> error) -> commands::CommandResult {
    drop_session(*manager, id);
    journal_scroll_capture_start_failed(call.app(), *manager, id);
    if (host) {
      host->destroy("scroll-capture-selector-" + id);
      if (main_hidden && main_was_visible && !host->is_visible("main").value_or(true))
        (void)frozen_capture::restore_main_window(call.app(), *host);
    }
    if (!options.contains("diagnosticCaptureId")) error.error()["diagnosticsHandled"] = true;
    return error;
  };
  if (!host) return finish_failed(fail(Kind::kWindowFailed, "window shell is not running", true));
  retire_stale_windows(*host);
  if (host->has_window("main")) {
    // Read before hiding, because afterwards the answer would be lost. A failed query counts as
    // not visible, so a window whose state was unknown is not brought up later.
    main_was_visible = host->is_visible("main").value_or(false);
    if (auto hidden = host->hide("main"); !hidden)
      return finish_failed(fail(Kind::kWindowFailed, "隐藏主窗口失败：" + hidden.error().detail, true));
    // Set only after the hide has succeeded; finish_failed relies on it to tell whether there is
    // anything to restore.
    main_hidden = true;
    std::this_thread::sleep_for(220ms);  // the hidden window leaves the screen before the freeze
  }
  auto prepared = prepare_display(*manager);
  if (!prepared) return finish_failed(std::unexpected(prepared.error()));

  // The session is filled in as a local object and moved into the manager in one step, so other
  // threads do not see it half built. Its phase is not assigned here: the type's default has to be
  // the selecting phase that wait_selector_ready checks for.
  ScrollCaptureSession session;
  session.capture_id = id;
  session.display = prepared->display;
  session.frozen_frame = prepared->frame;
  session.preview = prepared->preview;
  session.main_window_was_visible = main_was_visible;
  // Settings are optional here. If they are not registered or fail to load, the session keeps its
  // default language and the capture goes on.
  if (auto state = call.app().try_state<settings::SettingsState>()) {
    if (auto loaded = state->store.load()) session.language = loaded->language;
  }
  {
    auto [interval, wheel] = auto_scroll_parameters(speed);
    std::lock_guard flags(session.signals->mutex);
    // Both flags start from the same option. confirm_region later reads keyboard_wanted to decide
    // whether it has to find a target window for automatic scrolling.
    session.signals->keyboard_wanted = session.signals->auto_scroll = auto_scroll;
    session.signals->interval_ms = interval;
    session.signals->wheel_amount = wheel;
  }
  ScrollCaptureSession snapshot;
  {
    std::lock_guard lock(manager->mutex);
    if (manager->pending_selector_preparation != id)
      return finish_failed(fail(Kind::kInvalidSession, "滚动截图启动请求已失效", true));
    if (manager->session && is_active(manager->session->phase))
      return finish_failed(fail(Kind::kBusy, "旧的滚动截图会话在新窗口准备期间恢复了活动状态", true));
    // The reservation is cleared and the session stored under one lock, so there is no moment in
    // between at which another start could find the manager free.
    manager->pending_selector_preparation.reset();
    manager->session = std::move(session);
    // A copy for the work after the lock: the window title and the state event are made from it
    // without holding the manager's mutex.
    snapshot = *manager->session;
  }

  frozen_capture::SelectorWindowSpec spec;
  spec.label = "scroll-capture-selector-" + id;
  spec.title = scroll_capture_window_title(snapshot.language, "capture_selector_title");
  // The frozen picture is the window's background and the window takes the display's full
  // rectangle, so the selector looks like the desktop it covers.
  spec.background = prepared->preview;
  spec.x = prepared->display.origin_x;
  spec.y = prepared->display.origin_y;
  spec.width = prepared->display.width;
  spec.height = prepared->display.height;
  spec.scale_factor = prepared->display.scale_factor;
  auto shown = host->create_selector_window(spec);
  if (shown) shown = host->show_passive(spec.label, spec.x, spec.y, spec.width, spec.height);
  if (!shown) return finish_failed(fail(Kind::kWindowFailed, shown.error().detail, true));
  // Sent once the session is stored and the selector is on screen, but before the wait, so
  // listeners learn of the selecting phase without depending on how fast the selector gets ready.
  emit_scroll_capture_state(call.app(), snapshot);
  // The selector's ready report has made it the input layer by the time the flag shows.
  if (auto ready = wait_selector_ready(*manager, id); !ready) return finish_failed(std::unexpected(ready.error()));
  Json answer{{"captureId", id}, {"phase", "selecting"}};
  return answer;
}

// Accepts an array [x, y, width, height] or an object with those keys. All four must be integers
// from 0 to UINT32_MAX, and an array must have exactly four items; a fraction such as 10.5 is
// refused.
std::expected<ScrollCaptureRegion, Json> decode_region(const Json& v) {
  auto field = [&](const char* key, std::size_t index) -> std::optional<std::uint32_t> {
    const Json* item = v.is_array() ? (index < v.size() ? &v[index] : nullptr)
                                    : (v.is_object() && v.contains(key) ? &v[key] : nullptr);
    if (!item || !item->is_number_integer() || item->get<std::int64_t>() < 0 || item->get<std::int64_t>() > UINT32_MAX)
      return std::nullopt;
    return item->get<std::uint32_t>();
  };
  auto x = field("x", 0), y = field("y", 1), w = field("width", 2), h = field("height", 3);
  if (!x || !y || !w || !h || (v.is_array() && v.size() != 4))
    return std::unexpected(Json("invalid args `region` for command `scroll_capture_confirm_region`"));
  // An x or y above INT32_MAX turns negative in this cast. validate_region casts it back to
  // unsigned before comparing, so 3000000000 is again 3000000000 there and is rejected as outside
  // the frame.
  return ScrollCaptureRegion{std::int32_t(*x), std::int32_t(*y), *w, *h};
}

// Size of the control bar in physical pixels: 400 × 40 at scale 1, 600 × 60 at scale 1.5. Scales
// below 1 count as 1. show_hud and probe_point both use it, so the spot that is avoided matches
// the bar that is shown.
std::pair<std::uint32_t, std::uint32_t> hud_size(const platform::Display& d) {
  const double scale = std::max(1.0, d.scale_factor);
  return {std::uint32_t(std::llround(400 * scale)), std::uint32_t(std::llround(40 * scale))};
}

// Where the control bar goes: above the region, else below, right, left, else the display's
// top-right corner; always inside the display, clear of the region by a small gap.
std::pair<std::int32_t, std::int32_t> place_hud(const platform::Display& d, const ScrollCaptureRegion& r,
                                                std::int64_t bw, std::int64_t bh) {
  const double scale = std::max(1.0, d.scale_factor);
  // m is the margin to the display's edge and g an extra gap to the region; both grow with the
  // scale. At scale 1 they are 10 and 3, so the bar stands 13 pixels away from the region.
  const std::int64_t m = std::llround(10 * scale), g = std::max<std::int64_t>(std::llround(3 * scale), 2);
  const std::int64_t ox = d.origin_x, oy = d.origin_y, dw = d.width, dh = d.height;
  const std::int64_t rx = r.x, ry = r.y, rw = r.width, rh = r.height;
  const std::int64_t min_x = ox + m, max_x = ox + dw - m - bw;
  // Centred over the region and then pushed inside the margins. For a bar 400 wide at scale 1, a
  // region at x = 100 with width 600 gives 200, while one at x = 0 with width 160 gives -120,
  // which becomes 10. std::clamp needs its lower bound not above its upper one, hence the test for
  // a display too narrow for the bar.
  std::int64_t x = max_x >= min_x ? std::clamp(ox + rx + (rw - bw) / 2, min_x, max_x) : min_x;
  std::int64_t y;
  // Vertical position for the two side placements: the bar's top is m below the region's top, kept
  // inside the display's margins. The test in front avoids calling std::clamp with crossed bounds
  // on a very low display.
  auto side_y = [&] { return oy + dh - m - bh < oy + m ? oy + m : std::clamp(oy + ry + m, oy + m, oy + dh - m - bh); };
  // The room needed is the gap, the bar and a margin on both sides of it. At scale 1 that is 3 +
  // 20 + 40 = 63 pixels: a region starting at y = 63 puts the bar at y = 10, and one at y = 62
  // sends it to the next choice.
  if (ry >= g + 2 * m + bh) {
    y = oy + ry - g - m - bh;
  } else if (dh - (ry + rh) >= g + 2 * m + bh) {
    y = oy + ry + rh + g + m;
  } else if (dw - (rx + rw) >= bw + 2 * m + g) {
    x = ox + rx + rw + g + m;
    y = side_y();
  } else if (rx >= bw + 2 * m + g) {
    x = ox + rx - g - m - bw;
    y = side_y();
  } else {
    x = max_x;
    y = oy + m;
  }
  auto sat = [](std::int64_t v) { return std::int32_t(std::clamp<std::int64_t>(v, INT32_MIN, INT32_MAX)); };
  return {sat(x), sat(y)};
}

// Shows the control bar next to the region and waits until its page has rendered.
std::expected<void, Json> show_hud(frozen_capture::WindowHost& host, ScrollCaptureManager& manager,
                                   const ScrollCaptureSession& s) {
  // Needs a session whose region and window_suffix are set, as in the snapshot confirm_region
  // passes. The suffix contains the window generation, so the bar of a new attempt normally has a
  // label of its own.
  const std::string label = "scroll-capture-hud-" + *s.window_suffix;
  frozen_capture::SelectorWindowSpec spec;
  spec.label = label;
  spec.title = scroll_capture_window_title(s.language, "capture_title");
  std::tie(spec.width, spec.height) = hud_size(s.display);
  spec.scale_factor = s.display.scale_factor;
  std::tie(spec.x, spec.y) = place_hud(s.display, *s.region, spec.width, spec.height);
  host.destroy(label);
  if (auto made = host.create_selector_window(spec); !made)
    return fail(Kind::kWindowFailed, "创建滚动截图控制条失败：" + made.error().detail, true);
  // Shown without activation first and made interactive afterwards; if either step fails, the
  // window is destroyed before the error is returned.
  auto shown = host.show_passive(label, spec.x, spec.y, spec.width, spec.height);
  if (shown) shown = host.make_interactive(label);
  if (!shown) {
    host.destroy(label);
    return fail(Kind::kWindowFailed, "显示滚动截图控制条失败：" + shown.error().detail, true);
  }
  // The sleep is the loop's step expression, so it runs after the body's lock has been released,
  // and the page's ready report can get through between two looks.
  for (auto end = std::chrono::steady_clock::now() + 15s;; std::this_thread::sleep_for(25ms)) {
    std::lock_guard lock(manager.mutex);
    const auto* now = manager.session ? &*manager.session : nullptr;
    bool cancelled = false;
    if (now) {
      std::lock_guard flags(now->signals->mutex);
      cancelled = now->signals->cancelled;
    }
    // The bar belongs to one confirmation. If the session is gone, replaced, cancelled, out of the
    // ready phase or confirmed anew under another generation, waiting on would be pointless, and
    // the window made here is removed.
    if (!now || now->capture_id != s.capture_id || now->window_generation != s.window_generation ||
        now->phase != Phase::kReady || cancelled) {
      host.destroy(label);
      return fail(Kind::kInvalidSession, "滚动截图控制条已取消或被新的截图请求替换", true);
    }
    if (now->hud_ready) return {};
    if (std::chrono::steady_clock::now() >= end) {
      host.destroy(label);
      return fail(Kind::kWindowFailed, "滚动截图控制条初始化超时", true);
    }
  }
}

// A point of the region for the wheel that the control bar (grown by a small margin) does
// not cover: the centre first, then points at thirds and quarters.
std::optional<std::pair<std::int32_t, std::int32_t>> probe_point(const platform::Display& d,
                                                                const ScrollCaptureRegion& r) {
  // Computes the bar's place with the same functions as show_hud. This lets confirm_region look
  // for the target window before the bar exists and still get a point that the bar will not cover.
  const auto [bw, bh] = hud_size(d);
  const auto [bx, by] = place_hud(d, r, bw, bh);
  const std::int64_t k = std::int64_t(std::ceil(4 * std::max(1.0, d.scale_factor)));
  const std::int64_t left = std::int64_t(bx) - k, right = std::int64_t(bx) + bw + k;
  const std::int64_t top = std::int64_t(by) - k, bottom = std::int64_t(by) + bh + k;
  auto candidates = [](std::int64_t start, std::uint32_t size) {
    std::vector<std::int64_t> out;
    // Fractions of the side, tried in this order. For a width of 600 the offsets are 300, 400,
    // 200, 450 and 150. The integer multiplication comes first, so no rounding error from a
    // fraction is scaled up.
    for (auto [n, q] : {std::pair{1, 2}, {2, 3}, {1, 3}, {3, 4}, {1, 4}})
      out.push_back(start + std::min<std::int64_t>(std::int64_t(size) * n / q, std::int64_t(size) - 1));
    return out;
  };
  // Rows are the outer loop: the middle row is tried at all five columns before the next row. An
  // empty result means that all 25 points are covered or out of range, which
  // resolve_automatic_scroll_target reports as a region too small.
  for (std::int64_t y : candidates(std::int64_t(d.origin_y) + r.y, r.height)) {
    for (std::int64_t x : candidates(std::int64_t(d.origin_x) + r.x, r.width)) {
      const bool covered = x >= left && x < right && y >= top && y < bottom;
      if (!covered && x >= INT32_MIN && x <= INT32_MAX && y >= INT32_MIN && y <= INT32_MAX)
        return std::pair{std::int32_t(x), std::int32_t(y)};
    }
  }
  return std::nullopt;
}

// The four thin windows outlining the region. They let every click through to the page
// below and are left out where the window shell cannot make them: the capture goes on.
void show_frames(frozen_capture::WindowHost& host, const ScrollCaptureSession& s) {
  const auto rects = scroll_capture_frame_rects(s.display, *s.region);
  for (std::size_t i = 0; i < rects.size(); ++i) {
    const FrameRect& f = rects[i];
    frozen_capture::SelectorWindowSpec spec;
    spec.label = kFramePrefixes[i] + *s.window_suffix;
    spec.title = scroll_capture_window_title(s.language, "capture_frame_title");
    std::tie(spec.x, spec.y, spec.width, spec.height) = std::tuple(f.x, f.y, f.width, f.height);
    spec.scale_factor = s.display.scale_factor;
    host.destroy(spec.label);
    auto made = host.create_selector_window(spec);
    std::string failure = made ? "" : "创建滚动截图范围边框失败：" + made.error().detail;
    if (made) {
      if (auto shown = host.show_passive(spec.label, f.x, f.y, f.width, f.height); !shown)
        failure = "显示滚动截图范围边框失败：" + shown.error().detail;
    }
    // The outline is kept whole or not at all: if the third window fails, the two already shown
    // are destroyed along with it. The failure is only logged, so the confirmation continues.
    if (!failure.empty()) {
      std::fprintf(stderr, "Failed to create scrolling capture boundary: %s\n", failure.c_str());
      for (const char* prefix : kFramePrefixes) host.destroy(prefix + *s.window_suffix);
      return;
    }
  }
}

// Without a compositor the content the selector uncovers shows only once its program has
// repainted it: the first frame waits until two looks at the region agree (at most a second).
void wait_region_settled(platform::Screen& screen, const ScrollCaptureSession& s) {
  const platform::DisplayRegion r{s.display.id, std::uint32_t(s.region->x), std::uint32_t(s.region->y), s.region->width,
                                  s.region->height};
  // The region is relative to the display, as the grab expects. A grab that fails, here or in the
  // loop, simply ends the wait, since settling is a refinement and not a condition for the
  // capture.
  auto last = screen.grab(r);
  for (auto end = std::chrono::steady_clock::now() + 1s; last && std::chrono::steady_clock::now() < end;) {
    std::this_thread::sleep_for(60ms);
    auto now = screen.grab(r);
    // Compared with the previous look and not with the first, so content that changes once and
    // then rests is recognised. Content that keeps moving, such as a video, runs until the one
    // second is over.
    if (!now || now->rgba == last->rgba) return;
    last = std::move(now);
  }
}

std::expected<void, Json> validate_region(const ScrollCaptureRegion& r, std::uint32_t frame_w, std::uint32_t frame_h) {
  if (r.width < kMinRegionWidth || r.height < kMinRegionHeight)
    return fail(Kind::kInvalidRegion, "捕获区域至少需要 160 × 200 像素", true);
  // The sums are made in 64 bits so that a large offset plus a width cannot wrap round to a small
  // number and pass.
  if (std::uint64_t(std::uint32_t(r.x)) + r.width > frame_w || std::uint64_t(std::uint32_t(r.y)) + r.height > frame_h)
    return fail(Kind::kInvalidRegion, "捕获区域超出目标显示器边界", true);
  // The product is 64 bits wide for the same reason. The limit itself is allowed: 8000 × 6000 is
  // exactly 48000000 and passes.
  if (std::uint64_t(r.width) * r.height > 48'000'000) return fail(Kind::kInvalidRegion, "捕获区域过大，请缩小选区", true);
  return {};
}

// Takes the region drawn on the frozen frame, closes the selector and hands the session
// to the loop, which runs on its own worker until the capture ends.
commands::CommandResult confirm_region(commands::Invocation& call) {
  TRY_ARG(id, call.arg<std::string>("captureId"));
  TRY_ARG(expected, call.arg<std::uint64_t>("expectedRevision"));
  TRY_ARG(region_json, call.arg<Json>("region"));
  TRY_ARG(region, decode_region(region_json));
  TRY_ARG(manager, call.state<ScrollCaptureManager>("state"));
  ScrollCaptureSession snapshot;
  bool automatic = false;
  {
    // The checks and the change to the ready phase happen under one lock, so of two confirmations
    // sent at once, only one gets through. The slow window work after it uses the snapshot and
    // holds no lock here.
    std::lock_guard lock(manager->mutex);
    if (manager->pending_selector_preparation) return fail(Kind::kBusy, "新的滚动截图区域选择器正在准备", true);
    if (!manager->session || manager->session->capture_id != id)
      return fail(Kind::kInvalidSession, "滚动截图会话已结束或已被替换", false);
    ScrollCaptureSession& s = *manager->session;
    // The caller names the revision it last saw. If the session has changed since, the region was
    // drawn against an outdated state and has to be confirmed again.
    if (expected != s.revision) return fail(Kind::kInvalidState, "滚动截图区域状态已变化，请重新确认", true);
    if (s.window_suffix && s.confirming) return fail(Kind::kBusy, "滚动截图区域正在确认", true);
    // The error phase is accepted as well as the selecting one, so another region can be confirmed
    // after a failed attempt. The frozen frame must still be there; a confirmation that succeeds
    // releases it.
    if ((s.phase != Phase::kSelecting && s.phase != Phase::kError) || !s.frozen_frame || !s.selector_ready)
      return fail(Kind::kInvalidState, "冻结画面尚未准备完成，不能确认捕获区域", true);
    // A desktop that hands out single screenshots only (Wayland) cannot feed the capture.
    if (manager->screen && !manager->screen->streams_frames())
      return fail(Kind::kPlatformUnavailable, "此桌面（Wayland）暂不支持滚动截图：它不向程序提供连续的屏幕画面", false);
    if (auto valid = validate_region(region, s.frozen_frame->width, s.frozen_frame->height); !valid)
      return std::unexpected(valid.error());
    s.region = s.initial_region = region;
    s.phase = Phase::kReady;
    // Stops at the maximum and does not wrap to 0. The generation tells this attempt from earlier
    // ones: the waits and the failure handler compare it before they act on the session.
    s.window_generation = s.window_generation == UINT64_MAX ? UINT64_MAX : s.window_generation + 1;
    s.window_suffix = id + "-" + std::to_string(s.window_generation);
    // Cleared so that a ready report for an earlier bar does not count for the new one.
    s.hud_ready = false;
    s.confirming = true;
    s.error.reset();
    s.result.reset();
    // Raised before the copy is made, so the snapshot that is sent out and answered carries the
    // new revision.
    raise_revision(s);
    snapshot = s;
    std::lock_guard flags(s.signals->mutex);
    automatic = s.signals->keyboard_wanted;
  }
  const std::string selector = "scroll-capture-selector-" + id;
  auto host = window_host(call.app());
  // A confirmation that fails keeps the selector, so the user can draw another region.
  auto failed = [&](const std::string& detail, Json error) -> commands::CommandResult {
    if (host) {
      host->destroy("scroll-capture-hud-" + *snapshot.window_suffix);
      for (const char* prefix : kFramePrefixes) host->destroy(prefix + *snapshot.window_suffix);
    }
    {
      std::lock_guard lock(manager->mutex);
      // The id and the generation must both match, or the failure of an old attempt would release
      // a newer one. Clearing confirming and window_suffix lifts the busy check at the top, so the
      // next confirmation can enter.
      if (manager->session && manager->session->capture_id == id &&
          manager->session->window_generation == snapshot.window_generation) {
        manager->session->confirming = false;
        manager->session->window_suffix.reset();
      }
    }
    (void)fail_scroll_capture_if_current(call.app(), *manager, id, {ScrollErrorKind::kWindowClosed, true, false, detail});
    if (host && host->has_window(selector)) {
      (void)host->show_passive(selector, snapshot.display.origin_x, snapshot.display.origin_y, snapshot.display.width,
                               snapshot.display.height);
      (void)host->make_interactive(selector);
      (void)host->focus(selector);
    }
    return std::unexpected(std::move(error));
  };
  if (host) {
    if (automatic) {
      // The selector covers the display: the window under the region is found with it hidden.
      if (auto hidden = host->hide(selector); !hidden)
        return failed("automatic scrolling target could not be resolved",
                      fail(Kind::kWindowFailed, "暂时隐藏滚动截图区域选择器失败：" + hidden.error().detail, true).error());
      // Hiding may take effect with a delay, so visibility is polled for up to three seconds. A
      // failed query counts as hidden and ends the wait.
      for (auto end = std::chrono::steady_clock::now() + 3s;
           host->is_visible(selector).value_or(false) && std::chrono::steady_clock::now() < end;)
        std::this_thread::sleep_for(25ms);
      // Done before the bar and the frames are shown, so that at this point they cannot be found
      // in place of the window below.
      if (auto target = resolve_automatic_scroll_target(*manager, snapshot); !target)
        return failed("automatic scrolling target could not be resolved", target.error());
    }
    if (auto bar = show_hud(*host, *manager, snapshot); !bar) return failed("capture HUD could not be created", bar.error());
    show_frames(*host, snapshot);
  }
  {
    // The session may have been cancelled or replaced while the windows were being made without
    // the lock, so everything is checked again before the capture is committed. The bar's
    // readiness is required only if there is a window host to show one.
    std::lock_guard lock(manager->mutex);
    ScrollCaptureSession* now = manager->session && manager->session->capture_id == id ? &*manager->session : nullptr;
    bool cancelled = true;
    if (now) {
      std::lock_guard flags(now->signals->mutex);
      cancelled = now->signals->cancelled;
    }
    if (!now || cancelled || now->phase != Phase::kReady || now->window_generation != snapshot.window_generation ||
        !now->confirming || (host && !now->hud_ready)) {
      if (host) {
        host->destroy("scroll-capture-hud-" + *snapshot.window_suffix);
        for (const char* prefix : kFramePrefixes) host->destroy(prefix + *snapshot.window_suffix);
      }
      return fail(Kind::kInvalidState, "滚动截图区域确认已被取消", true);
    }
    now->confirming = false;
    // From here on the session cannot be confirmed again, because the checks above ask for a
    // frozen frame. Dropping the session's references lets the picture's memory go once the last
    // snapshot holding it is gone.
    now->frozen_frame.reset();
    now->preview.reset();
  }
  // The selector covers the region and draws the selection over it: it must be off the screen
  // (the display server has unmapped it) before the first frame is taken.
  if (host) {
    (void)host->show_no_activate(selector, false);
    host->destroy(selector);
    // Waits until the host no longer lists the selector, at most ten seconds; after that the
    // capture goes on regardless.
    for (auto end = std::chrono::steady_clock::now() + 10s; host->has_window(selector) && std::chrono::steady_clock::now() < end;)
      std::this_thread::sleep_for(25ms);
    wait_region_settled(*manager->screen, snapshot);
  }
  emit_scroll_capture_state(call.app(), snapshot);
  // The worker holds a plain pointer to the app context, which therefore has to outlive the
  // session's run. The command answers at once and does not wait for the capture.
  call.app().runtime().spawn_blocking(
      [app = &call.app(), manager, id] { scroll_capture_run_session(*app, manager, id); });
  return scroll_capture_state_json(snapshot);
}

}  // namespace

// Finds the window that is to receive the wheel. The display is looked up again by id, so its
// current origin is used. Without an anchor the region's centre is taken: on a display at x =
// 1920, a region at 100 with width 600 gives x = 1920 + 100 + 300 = 2320.
std::expected<ScrollTarget, std::string> resolve_scroll_target(
    ScrollCaptureManager& m, const std::string& display_id, const ScrollCaptureRegion& region,
    std::optional<std::pair<std::int32_t, std::int32_t>> anchor) {
  auto displays = m.screen->displays();
  if (!displays) return std::unexpected(displays.error().detail);
  auto d = std::ranges::find_if(*displays, [&](const auto& each) { return each.id == display_id; });
  if (d == displays->end()) return std::unexpected("display " + display_id + " is no longer available");
  const std::int64_t left = std::int64_t(d->origin_x) + region.x, top = std::int64_t(d->origin_y) + region.y;
  const std::int64_t x = anchor ? anchor->first : left + region.width / 2;
  const std::int64_t y = anchor ? anchor->second : top + region.height / 2;
  // The arithmetic above is in 64 bits, but window_at takes 32-bit coordinates, so the range is
  // checked before the casts.
  if (x < INT32_MIN || x > INT32_MAX) return std::unexpected("target x coordinate overflows");
  if (y < INT32_MIN || y > INT32_MAX) return std::unexpected("target y coordinate overflows");
  if (x < left || x >= left + region.width || y < top || y >= top + region.height)
    return std::unexpected("the automatic scrolling anchor falls outside the selected region");
  auto window = m.windows ? m.windows->window_at(std::int32_t(x), std::int32_t(y)) : std::nullopt;
  if (!window) return std::unexpected("the selected region does not resolve to a target window");
  if (window->pid <= 0) return std::unexpected("the target window owner could not be identified");
  // A window of this very process is one of its own surfaces, such as a selector that has not left
  // the screen yet. Scrolling it would not move the content to be captured.
  if (window->pid == ::getpid()) return std::unexpected("the selected region still points at a Tessmark capture surface");
  return ScrollTarget{window->id, window->pid, std::int32_t(x), std::int32_t(y)};
}

// Retries for up to 350 ms, since the lookup can fail for a moment while the selector is still
// disappearing. At least one attempt is made before the deadline is tested, and the text of the
// last failure becomes the error message. The cancel flag is read again on each pass.
std::expected<void, Json> resolve_automatic_scroll_target(ScrollCaptureManager& m, const ScrollCaptureSession& s) {
  const auto point = probe_point(s.display, *s.region);
  if (!point) return fail(Kind::kInvalidRegion, "选区太小，无法避开滚动截图控制条，请扩大选区", true);
  std::string last;
  for (auto end = std::chrono::steady_clock::now() + 350ms;; std::this_thread::sleep_for(16ms)) {
    {
      std::lock_guard flags(s.signals->mutex);
      if (s.signals->cancelled) return fail(Kind::kInvalidState, "滚动截图区域确认已被取消", false);
    }
    auto target = resolve_scroll_target(m, s.display.id, *s.region, point);
    if (target) {
      std::lock_guard flags(s.signals->mutex);
      // The target and the request to activate it are set under one lock, so a reader holding the
      // same mutex sees both or neither.
      s.signals->target = *target;
      s.signals->activate_target = true;
      return {};
    }
    last = target.error();
    if (std::chrono::steady_clock::now() >= end) return fail(Kind::kCaptureFailed, last, true);
  }
}

// Returns the bars in the order top, right, bottom, left. At scale 1 they are 3 pixels thick: a
// region at (100, 50) of 400 × 300 gives a top bar at (97, 47) of 406 × 3 and a right bar at (500,
// 47) of 3 × 306.
std::array<FrameRect, 4> scroll_capture_frame_rects(const platform::Display& d, const ScrollCaptureRegion& r) {
  const std::uint32_t t = std::uint32_t(std::max<long long>(std::llround(3 * std::max(1.0, d.scale_factor)), 2));
  const std::uint64_t rx = std::uint32_t(r.x), ry = std::uint32_t(r.y), dw = d.width, dh = d.height;
  // A bar lies just outside the region if there is room for its thickness; otherwise it starts on
  // the region's own edge and lies inside it.
  const std::uint64_t xl = rx >= t ? rx - t : rx, yt = ry >= t ? ry - t : ry;
  std::uint64_t xr = rx + r.width, yb = ry + r.height;
  // Same idea at the far edges: on a display 1920 wide, a region ending at 1920 would put the bar
  // at 1920 to 1923, so it is moved back to 1917.
  if (xr + t > dw) xr = xr > t ? xr - t : 0;
  if (yb + t > dh) yb = yb > t ? yb - t : 0;
  const std::uint64_t left = std::min(xl, xr), top = std::min(yt, yb);
  // The length runs from the near bar's start to the far bar's end, cut at the display's edge. The
  // inner min keeps the unsigned subtraction from going below zero, and the outer max keeps the
  // bar at least as long as it is thick.
  const std::uint64_t span_w = std::max<std::uint64_t>(std::min(xr + t, dw) - std::min(left, std::min(xr + t, dw)), t);
  const std::uint64_t span_h = std::max<std::uint64_t>(std::min(yb + t, dh) - std::min(top, std::min(yb + t, dh)), t);
  auto at = [&](std::uint64_t x, std::uint64_t y, std::uint64_t w, std::uint64_t h) {
    // Adds the display's origin and so turns display coordinates into desktop ones, limited to
    // what 32 bits can hold.
    auto sx = std::min<std::int64_t>(std::int64_t(x) + d.origin_x, INT32_MAX);
    auto sy = std::min<std::int64_t>(std::int64_t(y) + d.origin_y, INT32_MAX);
    return FrameRect{std::int32_t(sx), std::int32_t(sy), std::uint32_t(std::min<std::uint64_t>(w, UINT32_MAX)),
                     std::uint32_t(std::min<std::uint64_t>(h, UINT32_MAX))};
  };
  return {at(left, yt, span_w, t), at(xr, top, t, span_h), at(left, yb, span_w, t), at(xl, top, t, span_h)};
}

// Moves the existing frame windows to a new region without creating any. Having no host or no
// suffix counts as success, as there is nothing to move.
bool place_scroll_capture_frames(app::AppContext& app, const std::string& suffix, const platform::Display& display,
                                 const ScrollCaptureRegion& region) {
  auto host = window_host(app);
  if (!host || suffix.empty()) return true;
  const auto rects = scroll_capture_frame_rects(display, region);
  for (std::size_t i = 0; i < rects.size(); ++i) {
    const std::string label = kFramePrefixes[i] + suffix;
    // show_frames may have left the outline out, so a missing window is skipped and is not an
    // error. A window that exists but cannot be placed ends the loop, and those after it stay
    // where they were.
    if (!host->has_window(label)) continue;
    const FrameRect& f = rects[i];
    if (!host->show_passive(label, f.x, f.y, f.width, f.height)) return false;
  }
  return true;
}

void close_scroll_capture_windows(app::AppContext& app, const ScrollCaptureSession& snapshot) {
  // An error counts as final unless it is recorded as recoverable; an error phase with no error
  // stored is final too. After a recoverable error the windows stay, so the user can go on with
  // them.
  const bool final_phase = snapshot.phase == Phase::kCompleted || snapshot.phase == Phase::kPartial ||
                           snapshot.phase == Phase::kCancelled ||
                           (snapshot.phase == Phase::kError && !(snapshot.error && snapshot.error->recoverable));
  if (!final_phase) return;
  auto host = window_host(app);
  if (!host) return;
  retire_stale_windows(*host);
  // The main window returns only if it was visible when the capture started and is reported hidden
  // now; if its visibility cannot be read, it is left as it is.
  if (snapshot.main_window_was_visible && host->has_window("main") && !host->is_visible("main").value_or(true))
    (void)frozen_capture::restore_main_window(app, *host);
}

// Stops at the first command that cannot be registered and returns that error; one registered
// before it is not taken back.
Result<void> register_scroll_capture_start(commands::Dispatcher& d) {
  for (auto [name, body] : std::initializer_list<std::pair<const char*, commands::Body>>{
           {"start_scroll_capture", start},
           {"scroll_capture_confirm_region", confirm_region}}) {
    if (auto r = commands::register_command(d, name, with_localized_errors(body)); !r) return r;
  }
  return {};
}

}  // namespace tessmark::scroll_capture
