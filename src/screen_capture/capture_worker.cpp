// Capture streams and the capability worker. X11 needs no per-stream set-up,
// so a stream is ready as soon as its thread runs; the first grab failure is
// published and ends the stream.
#include <exception>
#include <future>

#include "screen_capture/screen_capture.h"
#include "support/thread_name.h"

namespace tessmark::screen_capture {

namespace {
constexpr auto kFrameInterval = std::chrono::milliseconds(45);
}

// Shared by the handle and its worker thread: the newest unread result only.
struct CaptureWorker::Slot {
  std::mutex mutex;
  std::condition_variable changed;
  std::optional<CaptureResult<CapturedFrame>> latest;
  std::uint64_t generation = 0;
  bool terminal = false;
  bool stop_requested = false;

  void publish(CaptureResult<CapturedFrame> result) {
    std::lock_guard lock(mutex);
    if (terminal) return;
    const bool is_error = !result.has_value();
    latest = std::move(result);
    if (generation != UINT64_MAX) ++generation;
    if (is_error) terminal = true;
    changed.notify_all();
  }
  void mark_stopped() {
    std::lock_guard lock(mutex);
    terminal = true;
    latest.reset();
    changed.notify_all();
  }
};

CaptureResult<bool> spawn_capability_worker(platform::Screen& screen) {
  std::promise<CaptureResult<bool>> answer;
  auto future = answer.get_future();
  std::thread worker;
  try {
    worker = std::thread([&screen, &answer] {
      set_thread_name("tessmark-x11-support");
      try {
        // A server that cannot be reached means no capture; any other failure is an error.
        auto displays = screen.displays();
        if (displays) return answer.set_value(true);
        if (displays.error().code == ErrorCode::kUnsupported) return answer.set_value(false);
        answer.set_value(std::unexpected(ScreenCaptureError::platform_failure("query X11 capture support", displays.error().detail)));
      } catch (...) {
        answer.set_exception(std::current_exception());
      }
    });
  } catch (const std::system_error& e) {
    return std::unexpected(ScreenCaptureError::platform_failure("spawn X11 capability worker", e.what()));
  }
  worker.join();
  try {
    return future.get();
  } catch (...) {
    return std::unexpected(ScreenCaptureError::worker_terminated());
  }
}

CaptureResult<std::unique_ptr<CaptureWorker>> spawn_capture_worker(platform::Screen& screen,
                                                                  const DisplayCaptureRequest& request) {
  auto supported = spawn_capability_worker(screen);
  if (!supported) return std::unexpected(supported.error());
  if (!*supported) return std::unexpected(ScreenCaptureError::unsupported("X11 root window capture (an open X display)"));
  auto displays = list_capture_displays(screen);
  if (!displays) return std::unexpected(displays.error());
  const CaptureDisplay* display = nullptr;
  for (const auto& d : *displays) {
    if (d.id == request.display_id) {
      display = &d;
      break;
    }
  }
  if (!display) return std::unexpected(ScreenCaptureError::display_unavailable(request.display_id));
  if (auto size = check_capture_region(request, *display); !size) return std::unexpected(size.error());

  std::unique_ptr<CaptureWorker> handle(new CaptureWorker());
  auto slot = std::make_shared<CaptureWorker::Slot>();
  handle->slot_ = slot;
  try {
    handle->thread_ = std::thread([&screen, slot, request] {
      set_thread_name("tessmark-x11-capture");
      try {
        for (;;) {
          const auto next = std::chrono::steady_clock::now() + kFrameInterval;
          auto image = screen.grab(platform::DisplayRegion{request.display_id, request.x, request.y, request.width, request.height});
          if (!image) {
            const auto& e = image.error();
            slot->publish(std::unexpected(
                e.code == ErrorCode::kNotFound       ? ScreenCaptureError::display_unavailable(request.display_id)
                : e.code == ErrorCode::kInvalidInput ? ScreenCaptureError::invalid_region(e.detail)
                                                     : ScreenCaptureError::platform_failure("grab X11 root window", e.detail)));
            break;
          }
          if (image->width != request.width || image->height != request.height ||
              image->rgba.size() != std::size_t{request.width} * request.height * 4) {
            slot->publish(std::unexpected(
                ScreenCaptureError::invalid_frame("converted RGBA buffer length does not match its dimensions")));
            break;
          }
          slot->publish(CapturedFrame{image->width, image->height, std::move(image->rgba)});
          std::unique_lock lock(slot->mutex);
          if (slot->changed.wait_until(lock, next, [&] { return slot->stop_requested; })) break;
        }
      } catch (...) {
        slot->publish(std::unexpected(ScreenCaptureError::worker_terminated()));
      }
    });
  } catch (const std::system_error& e) {
    return std::unexpected(ScreenCaptureError::platform_failure("spawn X11 capture worker", e.what()));
  }
  return handle;
}

CaptureResult<std::optional<CapturedFrame>> CaptureWorker::wait_frame(std::chrono::milliseconds timeout) {
  const auto now = std::chrono::steady_clock::now();
  if (timeout > std::chrono::hours(24 * 365))
    return std::unexpected(ScreenCaptureError::invalid_region("frame wait timeout is too large"));
  const auto deadline = now + timeout;
  std::unique_lock lock(slot_->mutex);
  for (;;) {
    if (slot_->generation != last_generation_) {
      last_generation_ = slot_->generation;
      if (slot_->latest) {
        auto result = std::move(*slot_->latest);
        slot_->latest.reset();
        if (!result) return std::unexpected(result.error());
        return std::optional<CapturedFrame>(std::move(*result));
      }
    }
    if (slot_->terminal) return std::unexpected(ScreenCaptureError::stopped());
    if (std::chrono::steady_clock::now() >= deadline) return std::optional<CapturedFrame>();
    slot_->changed.wait_until(lock, deadline);
  }
}

CaptureResult<void> CaptureWorker::stop() {
  if (stopped_) return {};
  stopped_ = true;
  {
    std::lock_guard lock(slot_->mutex);
    slot_->stop_requested = true;
    slot_->changed.notify_all();
  }
  if (thread_.joinable()) thread_.join();
  slot_->mark_stopped();
  return {};
}

// stop() has no failure to give: it only asks the thread to end and joins it.
CaptureWorker::~CaptureWorker() { (void)stop(); }

}  // namespace tessmark::screen_capture
