// An in-memory screen for tests: monitors and one desktop framebuffer that a
// test draws into, with switches to make calls fail.
#pragma once
#include <atomic>
#include <functional>
#include <cstdint>
#include <mutex>
#include <optional>
#include <vector>

#include "platform/screen.h"

namespace tessmark::platform {

class FakeScreen : public Screen {
 public:
  // Desktop framebuffer covering every monitor (from 0,0), filled with zeros.
  FakeScreen(std::vector<Monitor> monitors, int desktop_width, int desktop_height);

  Result<std::vector<Monitor>> monitors() override;
  Result<ScreenCapabilities> capabilities() override;
  Result<ScreenPixels> grab(int x, int y, int width, int height) override;

  // Pixel (x, y) of the desktop as R, G, B.
  void set_pixel(int x, int y, std::uint8_t r, std::uint8_t g, std::uint8_t b);
  void set_monitors(std::vector<Monitor> monitors);
  // Called after every grab, before it answers (a test can change the monitors there).
  void on_grab(std::function<void()> hook);
  void fail_monitors(std::optional<Error> error);
  void fail_grabs(std::optional<Error> error);
  void set_connected(bool connected);
  int grab_count() const { return grabs_.load(); }

 private:
  mutable std::mutex mutex_;
  std::vector<Monitor> monitors_;
  int desktop_width_, desktop_height_;
  std::vector<std::uint8_t> desktop_;  // BGRX
  std::optional<Error> monitors_error_, grab_error_;
  std::function<void()> grab_hook_;
  bool connected_ = true;
  std::atomic<int> grabs_{0};
};

}  // namespace tessmark::platform
