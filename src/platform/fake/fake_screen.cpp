// In-memory screen (see fake_screen.h).
#include "platform/fake/fake_screen.h"

namespace tessmark::platform {

// Serves monitor lists and pixel rectangles from one in-memory desktop, under a mutex so that a
// test can change things while another thread grabs. A grab copies its rows under the lock, then
// runs the test's hook unlocked and returns the pixels copied earlier. Planted errors last until
// cleared with nullopt.
FakeScreen::FakeScreen(std::vector<Monitor> monitors, int desktop_width, int desktop_height)
    : monitors_(std::move(monitors)),
      desktop_width_(desktop_width),
      desktop_height_(desktop_height),
      desktop_(static_cast<std::size_t>(desktop_width) * desktop_height * 4, 0) {}

Result<std::vector<Monitor>> FakeScreen::monitors() {
  std::lock_guard lock(mutex_);
  if (monitors_error_) return std::unexpected(*monitors_error_);
  return monitors_;
}

Result<ScreenCapabilities> FakeScreen::capabilities() {
  std::lock_guard lock(mutex_);
  if (!connected_) return ScreenCapabilities{};
  return ScreenCapabilities{true, true, false, 24};
}

Result<ScreenPixels> FakeScreen::grab(int x, int y, int width, int height) {
  std::function<void()> hook;
  ScreenPixels out;
  {
    std::lock_guard lock(mutex_);
    ++grabs_;
    if (grab_error_) return std::unexpected(*grab_error_);
    // Refused grabs have already been counted, but they return before the hook.
    if (x < 0 || y < 0 || width <= 0 || height <= 0 || x + width > desktop_width_ || y + height > desktop_height_)
      return fail(ErrorCode::kInvalidInput, "rectangle outside the desktop");
    out.width = width;
    out.height = height;
    // A width of 3 gives a stride of 20: 12 bytes of pixels and 8 of 0xEE filler, which exposes
    // code that takes rows to be contiguous.
    out.stride = static_cast<std::size_t>(width) * 4 + 8;  // padded rows, as servers may send them
    out.bytes.assign(out.stride * height, 0xEE);
    for (int row = 0; row < height; ++row) {
      const auto* src = desktop_.data() + (static_cast<std::size_t>(y + row) * desktop_width_ + x) * 4;
      std::copy(src, src + static_cast<std::size_t>(width) * 4, out.bytes.data() + out.stride * row);
    }
    hook = grab_hook_;
  }
  // Called from a copy after unlocking, so the hook can call set_monitors without deadlocking.
  if (hook) hook();
  return out;
}

void FakeScreen::set_pixel(int x, int y, std::uint8_t r, std::uint8_t g, std::uint8_t b) {
  std::lock_guard lock(mutex_);
  // The point must lie inside the desktop. At width 100, pixel (2, 1) starts at byte 408.
  auto* p = desktop_.data() + (static_cast<std::size_t>(y) * desktop_width_ + x) * 4;
  p[0] = b;
  p[1] = g;
  p[2] = r;
  p[3] = 0;  // X servers leave the padding byte undefined
}

void FakeScreen::set_monitors(std::vector<Monitor> monitors) {
  std::lock_guard lock(mutex_);
  monitors_ = std::move(monitors);
}
void FakeScreen::on_grab(std::function<void()> hook) {
  std::lock_guard lock(mutex_);
  grab_hook_ = std::move(hook);
}
void FakeScreen::fail_monitors(std::optional<Error> error) {
  std::lock_guard lock(mutex_);
  monitors_error_ = std::move(error);
}
void FakeScreen::fail_grabs(std::optional<Error> error) {
  std::lock_guard lock(mutex_);
  grab_error_ = std::move(error);
}
void FakeScreen::set_connected(bool connected) {
  std::lock_guard lock(mutex_);
  connected_ = connected;
}

}  // namespace tessmark::platform
