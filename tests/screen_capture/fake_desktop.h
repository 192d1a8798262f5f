// A screen for capture tests: displays over one desktop framebuffer that a test
// draws into, with switches to make calls fail and a hook after every grab.
#pragma once
#include <atomic>
#include <functional>
#include <mutex>
#include <optional>
#include <vector>

#include "platform/screen.h"

namespace tessmark::testing {

// The mutex guards everything that can change after construction except the atomic grab counter,
// so a test may draw or switch failures on while a worker thread is grabbing.
class FakeDesktop : public platform::Screen {
 public:
  // The framebuffer holds three bytes per pixel and starts black. Its size is fixed, and grab()
  // does not compare displays with it, so each display must lie inside width by height.
  FakeDesktop(std::vector<platform::Display> displays, int width, int height)
      : displays_(std::move(displays)), width_(width), height_(height),
        rgb_(static_cast<std::size_t>(width) * height * 3, 0) {}

  Result<std::vector<platform::Display>> displays() override {
    std::lock_guard lock(mutex_);
    if (!connected_) return fail(ErrorCode::kUnsupported, "cannot open the X display");
    if (displays_error_) return std::unexpected(*displays_error_);
    return displays_;
  }

  Result<platform::Image> grab(const platform::DisplayRegion& region) override {
    std::function<void()> hook;
    platform::Image out;
    {
      std::lock_guard lock(mutex_);
      // Counted before any check, so failed grabs are included.
      ++grabs_;
      if (grab_error_) return std::unexpected(*grab_error_);
      const platform::Display* d = nullptr;
      for (const auto& each : displays_)
        if (each.id == region.display_id) d = &each;
      if (!d) return fail(ErrorCode::kNotFound, "display is no longer available: " + region.display_id);
      if (region.width == 0 || region.height == 0 || region.x + region.width > d->width || region.y + region.height > d->height)
        return fail(ErrorCode::kInvalidInput, "invalid capture region");
      out = platform::Image{region.width, region.height, {}};
      out.rgba.reserve(std::size_t{region.width} * region.height * 4);
      for (std::uint32_t y = 0; y < region.height; ++y)
        for (std::uint32_t x = 0; x < region.width; ++x) {
          // Turns a display position into a desktop one. On a desktop 60 wide, pixel (1, 2) of a
          // display at (40, 0) is index 2 * 60 + 41 = 161, which is byte 483.
          const auto* p = rgb_.data() + (static_cast<std::size_t>(d->origin_y + region.y + y) * width_ + d->origin_x + region.x + x) * 3;
          out.rgba.insert(out.rgba.end(), {p[0], p[1], p[2], 255});
        }
      hook = grab_hook_;
    }
    // Runs a copy of the hook after the lock is released, so the hook may call the setters without
    // deadlocking. The image is already taken, so what the hook draws shows from the next grab on.
    // A grab that fails returns earlier and runs no hook.
    if (hook) hook();
    return out;
  }

  // Takes desktop coordinates, not those of a display, and they must lie inside the framebuffer.
  void set_pixel(int x, int y, std::uint8_t r, std::uint8_t g, std::uint8_t b) {
    std::lock_guard lock(mutex_);
    auto* p = rgb_.data() + (static_cast<std::size_t>(y) * width_ + x) * 3;
    p[0] = r;
    p[1] = g;
    p[2] = b;
  }
  void set_displays(std::vector<platform::Display> displays) {
    std::lock_guard lock(mutex_);
    displays_ = std::move(displays);
  }
  void on_grab(std::function<void()> hook) {
    std::lock_guard lock(mutex_);
    grab_hook_ = std::move(hook);
  }
  void fail_displays(std::optional<Error> error) {
    std::lock_guard lock(mutex_);
    displays_error_ = std::move(error);
  }
  // An empty optional lets grabs succeed again.
  void fail_grabs(std::optional<Error> error) {
    std::lock_guard lock(mutex_);
    grab_error_ = std::move(error);
  }
  // Affects displays() only; grab() does not look at it.
  void set_connected(bool connected) {
    std::lock_guard lock(mutex_);
    connected_ = connected;
  }
  int grab_count() const { return grabs_.load(); }

 private:
  std::mutex mutex_;
  std::vector<platform::Display> displays_;
  int width_, height_;
  std::vector<std::uint8_t> rgb_;
  std::optional<Error> displays_error_, grab_error_;
  std::function<void()> grab_hook_;
  bool connected_ = true;
  std::atomic<int> grabs_{0};
};

}  // namespace tessmark::testing
