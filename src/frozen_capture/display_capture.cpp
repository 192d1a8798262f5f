// Freezing the screen: one still image per display, taken in parallel, with the
// application's own windows out of the picture. X11 cannot mark a window as
// invisible to capture, so such windows are hidden (without activation) for the
// grab and shown again afterwards; when a hide does not take, the capture fails
// with FROZEN_CAPTURE_EXCLUSION_UNSUPPORTED rather than show our own windows.
#include <cmath>
#include <cstdio>
#include <exception>
#include <thread>

#include "screen_capture/screen_capture.h"
#include "frozen_capture/frozen_capture.h"
#include "image_codec/image_codec.h"

namespace tessmark::frozen_capture {

namespace {

// Takes the still images for a pending session and stores either the whole set or one failure in
// it. frozen_capture_blocking holds the capture gate throughout, checks the displays against the
// limits and hides the excluded windows; capture_all then runs one thread per display. The display
// list is read before and after the grab, and a difference fails the capture. Hidden windows are
// shown again before the result is stored and the waiters are woken.
constexpr std::size_t kMaxDisplays = 8;
// Counts all displays together: two of 3840 x 2160 make 16,588,800 pixels and pass, eight make
// 66,355,200 and are refused.
constexpr std::uint64_t kMaxTotalPixels = 64'000'000;

// The main and recording windows follow the session's options. Selector windows are left out in
// every case, so one still open from an earlier capture does not end up in the image.
bool excluded_label(const std::string& label, const FrozenCaptureSession& session) {
  if (label == "main") return session.hide_main;
  if (label == "screenshot-recording") return session.hide_hud;
  return label.starts_with("frozen-capture-") || label.starts_with("scroll-capture-");
}

// One display's still image, or a failure text.
std::expected<FrozenDisplay, std::string> capture_frozen_display(platform::Screen& screen, const std::string& capture_id,
                                                                 std::size_t index, const CaptureDisplay& display) {
  screen_capture::DisplayCaptureRequest request{display.id, 0, 0, display.width, display.height};
  auto worker = screen_capture::spawn_capture_worker(screen, request);
  if (!worker) return std::unexpected(worker.error().text());
  auto frame = (*worker)->wait_frame(kFrameWait);
  // Stopped before the frame is examined, so the worker is also ended when the frame failed or
  // never came. An error from the stop is reported ahead of one from the frame.
  auto stopped = (*worker)->stop();
  if (!stopped) return std::unexpected(stopped.error().text());
  if (!frame) return std::unexpected(frame.error().text());
  if (!*frame) return std::unexpected(screen_capture::ScreenCaptureError::timed_out().text());
  const auto& f = **frame;
  if (f.width != display.width || f.height != display.height) return std::unexpected(kDisplayChanged);
  auto png = image_codec::encode_png_rgba(f.pixels.data(), f.width, f.height);
  if (!png) return std::unexpected(png.error().text);
  return FrozenDisplay{display, frozen_window_label(capture_id, index),
                       std::make_shared<const std::string>(std::move(*png))};
}

// Runs the whole capture between the exclusion and the restore; answers the displays or a failure.
std::expected<std::vector<FrozenDisplay>, std::string> capture_all(platform::Screen& screen, const std::string& capture_id,
                                                                   const std::vector<CaptureDisplay>& before) {
  // One slot per display, sized before the threads start. Each thread writes its own slot only, so
  // no lock is needed.
  std::vector<std::expected<FrozenDisplay, std::string>> results(before.size(), std::unexpected(kWorkerFailed));
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < before.size(); ++i) {
    try {
      threads.emplace_back([&, i] {
        // An exception leaving a thread's function would terminate the process.
        try {
          results[i] = capture_frozen_display(screen, capture_id, i, before[i]);
        } catch (...) {
          results[i] = std::unexpected(kWorkerFailed);
        }
      });
    } catch (const std::system_error&) {
      // Its result stays WORKER_FAILED.
    }
  }
  // The threads use this function's locals by reference, so all are joined before the first
  // return.
  for (auto& t : threads) t.join();
  std::vector<FrozenDisplay> out;
  for (auto& r : results) {
    if (!r) return std::unexpected(r.error());  // the earliest display in list order decides
    out.push_back(std::move(*r));
  }
  auto after = screen_capture::list_capture_displays(screen);
  if (!after) return std::unexpected(after.error().text());
  if (*after != before) return std::unexpected(kDisplayChanged);
  return out;
}

}  // namespace

// Id "ab" and index 1 give "frozen-capture-ab-1". excluded_label and the closing of a capture's
// windows go by this prefix, so the form must change in all of them together.
std::string frozen_window_label(const std::string& capture_id, std::size_t index) {
  return "frozen-capture-" + capture_id + "-" + std::to_string(index);
}

void frozen_capture_blocking(FrozenCaptureManager& manager, const SessionPtr& session,
                             const std::shared_ptr<screen_capture::CaptureSourceRecorder>& sources) {
  // Waits until an earlier capture has also shown its windows again. The status is read after the
  // gate, because the session may have ended while waiting for it.
  std::lock_guard gate(manager.capture_gate);
  if (session->current_status() != SessionStatus::kPending) return;  // superseded, cancelled or lapsed meanwhile

  std::expected<std::vector<FrozenDisplay>, std::string> result = std::unexpected(std::string());
  std::vector<std::string> hidden;
  auto host = manager.window_host();
  // Inside a lambda, so that each early return still reaches the loop that shows the hidden
  // windows again.
  [&] {
    auto supported = screen_capture::spawn_capability_worker(manager.screen());
    if (!supported || !*supported) return void(result = std::unexpected(kPermissionDenied));
    auto before = screen_capture::list_capture_displays(manager.screen());
    if (!before) return void(result = std::unexpected(before.error().text()));
    if (before->empty() || before->size() > kMaxDisplays) return void(result = std::unexpected(kDisplayLimit));
    std::uint64_t total = 0;
    for (const auto& d : *before) {
      if (d.width == 0 || d.height == 0 || !std::isfinite(d.scale_factor) || d.scale_factor <= 0)
        return void(result = std::unexpected(kDisplayChanged));
      total += std::uint64_t{d.width} * d.height;
      if (total > kMaxTotalPixels) return void(result = std::unexpected(kDisplayLimit));
    }
    if (host) {
      for (const auto& label : host->window_labels()) {
        if (!excluded_label(label, *session)) continue;
        auto visible = host->is_visible(label);
        if (!visible) return void(result = std::unexpected(visible.error().detail));
        if (!*visible) continue;
        if (auto hid = host->show_no_activate(label, false); !hid) return void(result = std::unexpected(hid.error().detail));
        // Noted before the check below, so a window whose hide did not take is also asked to show
        // again.
        hidden.push_back(label);
        auto still = host->is_visible(label);
        if (!still || *still) return void(result = std::unexpected(kExclusionUnsupported));
      }
    }
    if (sources) sources->note_windows(session->capture_id);
    result = capture_all(manager.screen(), session->capture_id, *before);
  }();
  // Every hidden window comes back, on success and on failure alike.
  for (auto it = hidden.rbegin(); it != hidden.rend(); ++it) {
    // Windows return in the reverse order of hiding. One that cannot be shown is only logged, as
    // the images are already taken.
    if (auto shown = host->show_no_activate(*it, true); !shown)
      std::fprintf(stderr, "Failed to show window %s again after the capture: %s\n", it->c_str(),
                   shown.error().detail.c_str());
  }

  std::lock_guard lock(session->mutex);
  // A session that ended during the grab keeps its outcome, and the images are dropped.
  if (session->status != SessionStatus::kPending) return;
  if (result) {
    session->displays = std::move(*result);
    session->frames_ready = true;
  } else {
    session->status = SessionStatus::kFinished;
    session->outcome = Outcome::failure(result.error());
  }
  session->waiters.notify_all();
}

}  // namespace tessmark::frozen_capture
