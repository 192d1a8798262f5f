// The X11 pointer for automatic scrolling: XTest motion to the anchor, then buttons 4/5
// (the wheel) pressed and released, which the window under the pointer reads as wheel turns.
#include <xcb/xcb.h>
#include <xcb/xtest.h>

#include <cstdlib>
#include <mutex>

#include "platform/pointer.h"

namespace tessmark::platform {
namespace {

constexpr std::uint8_t kWheelDownButton = 5;

class X11Pointer final : public Pointer {
 public:
  ~X11Pointer() override {
    if (conn_) xcb_disconnect(conn_);
  }

  Result<void> wheel_down(std::int32_t x, std::int32_t y, std::uint32_t notches) override {
    std::lock_guard lock(mutex_);
    if (!start()) return fail(ErrorCode::kUnsupported, "no X display for the pointer");
    if (auto r = send(XCB_MOTION_NOTIFY, 0, x, y); !r) return r;
    for (std::uint32_t i = 0; i < notches; ++i) {
      if (auto r = send(XCB_BUTTON_PRESS, kWheelDownButton, 0, 0); !r) return r;
      if (auto r = send(XCB_BUTTON_RELEASE, kWheelDownButton, 0, 0); !r) return r;
    }
    xcb_flush(conn_);
    return {};
  }

 private:
  Result<void> send(std::uint8_t type, std::uint8_t detail, std::int32_t x, std::int32_t y) {
    auto cookie = xcb_test_fake_input_checked(conn_, type, detail, XCB_CURRENT_TIME,
                                              type == XCB_MOTION_NOTIFY ? root_ : XCB_NONE, std::int16_t(x),
                                              std::int16_t(y), 0);
    if (xcb_generic_error_t* error = xcb_request_check(conn_, cookie)) {
      const int code = error->error_code;
      std::free(error);
      return fail(ErrorCode::kIo, "XTest input refused (X error " + std::to_string(code) + ")");
    }
    return {};
  }

  bool start() {
    if (conn_ && !xcb_connection_has_error(conn_)) return true;
    if (conn_) xcb_disconnect(conn_);
    int number = 0;
    conn_ = xcb_connect(nullptr, &number);
    if (!conn_ || xcb_connection_has_error(conn_)) {
      if (conn_) xcb_disconnect(conn_);
      conn_ = nullptr;
      return false;
    }
    xcb_screen_iterator_t it = xcb_setup_roots_iterator(xcb_get_setup(conn_));
    for (int i = 0; i < number && it.rem; ++i) xcb_screen_next(&it);
    root_ = it.data->root;
    return true;
  }

  std::mutex mutex_;
  xcb_connection_t* conn_ = nullptr;
  xcb_window_t root_ = 0;
};

}  // namespace

std::shared_ptr<Pointer> system_pointer() {
  static std::shared_ptr<Pointer> pointer = std::make_shared<X11Pointer>();
  return pointer;
}

}  // namespace tessmark::platform
