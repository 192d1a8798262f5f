// Synthetic Ctrl+C and wheel turns over XTest, the keyboard state from QueryKeymap, and the
// window in front from the window manager's _NET_ACTIVE_WINDOW (the input focus without one).
#include <xcb/xcb.h>
#include <xcb/xtest.h>

#include <cstdlib>
#include <mutex>

#include "platform/linux/wayland.h"
#include "platform/clipboard.h"
#include "platform/linux/x11_keys.h"
#include "platform/pointer.h"

namespace tessmark::platform {

namespace {

// Sends key and wheel input to the X server and answers questions about its keyboard, pointer and
// front window. One X11KeyInput serves both the KeyInput and the Pointer interface: each public
// method takes the mutex, calls start() to have a working connection, and then makes its requests.
// start() opens the connection on first use and, after a loss, opens a new one and reloads the
// root window, atom and key map. There is no event thread; results come from replies and request
// checks.
constexpr std::uint8_t kWheelDownButton = 5;

// X keysyms. Those for Latin letters equal the character code, so 0x63 is the lowercase c.
constexpr std::uint32_t kControlL = 0xffe3, kControlR = 0xffe4, kShiftL = 0xffe1, kShiftR = 0xffe2, kAltL = 0xffe9,
                        kAltR = 0xffea, kSuperL = 0xffeb, kSuperR = 0xffec, kLetterC = 0x63;

class X11KeyInput final : public KeyInput, public Pointer {
 public:
  ~X11KeyInput() override {
    if (conn_) xcb_disconnect(conn_);
  }

  // Returns 0 when no window can be named, which includes having no display.
  std::uint64_t focused_window() override {
    std::lock_guard lock(mutex_);
    if (!start()) return 0;
    // Asks for one 32-bit item of type WINDOW. If the property is absent the reply has length 0,
    // and if the request fails there is no reply; both lead on to the input focus.
    auto reply = xcb_get_property_reply(
        conn_, xcb_get_property(conn_, 0, root_, active_, XCB_ATOM_WINDOW, 0, 1), nullptr);
    std::uint64_t window = 0;
    if (reply) {
      if (xcb_get_property_value_length(reply) >= 4) window = *static_cast<std::uint32_t*>(xcb_get_property_value(reply));
      std::free(reply);
    }
    if (window != 0) return window;
    auto focus = xcb_get_input_focus_reply(conn_, xcb_get_input_focus(conn_), nullptr);
    if (focus) {
      // None (0) and PointerRoot (1) name no window.
      if (focus->focus > 1) window = focus->focus;
      std::free(focus);
    }
    return window;
  }

  // Tells whether a real key is down that would interfere with a synthetic Ctrl+C. A held Shift,
  // for instance, would make the target see Ctrl+Shift+C.
  Result<bool> copy_keys_held() override {
    std::lock_guard lock(mutex_);
    if (!start()) return fail(ErrorCode::kUnsupported, "no X display for the keyboard");
    auto reply = xcb_query_keymap_reply(conn_, xcb_query_keymap(conn_), nullptr);
    if (!reply) return fail(ErrorCode::kIo, "the keyboard state cannot be read");
    bool held = false;
    for (std::uint32_t keysym : {kControlL, kControlR, kAltL, kAltR, kShiftL, kShiftR, kSuperL, kSuperR, kLetterC}) {
      for (std::uint8_t code : map_.keycodes_for(keysym)) {
        // One bit per keycode: keycode 37 is bit 5 of byte 4.
        if (reply->keys[code / 8] & (1u << (code % 8))) held = true;
      }
    }
    std::free(reply);
    return held;
  }

  // Returns how many of the four steps the server accepted. 4 is a complete Ctrl+C and 0 means
  // nothing was sent, also when the keyboard lacks one of the keys. A count between them can leave
  // keys down, which release_copy_keys() lifts.
  Result<int> send_copy() override {
    std::lock_guard lock(mutex_);
    if (!start()) return fail(ErrorCode::kUnsupported, "no X display for the keyboard");
    const auto ctrl = map_.keycodes_for(kControlL);
    const auto c = map_.keycodes_for(kLetterC);
    if (ctrl.empty() || c.empty()) return 0;
    // Control encloses the C, so that C goes both down and up while Control is held.
    const std::pair<std::uint8_t, std::uint8_t> steps[] = {
        {XCB_KEY_PRESS, ctrl[0]}, {XCB_KEY_PRESS, c[0]}, {XCB_KEY_RELEASE, c[0]}, {XCB_KEY_RELEASE, ctrl[0]}};
    int sent = 0;
    for (const auto& [type, code] : steps) {
      auto cookie = xcb_test_fake_input_checked(conn_, type, code, XCB_CURRENT_TIME, XCB_NONE, 0, 0, 0);
      if (xcb_generic_error_t* error = xcb_request_check(conn_, cookie)) {
        std::free(error);
        // Stops at the first refusal, so the count names an unbroken run of steps: an error on the
        // third gives 2, with both keys still down.
        break;
      }
      ++sent;
    }
    xcb_flush(conn_);
    return sent;
  }

  void release_copy_keys() override {
    std::lock_guard lock(mutex_);
    if (!start()) return;
    // C goes up before Control, as in send_copy(), and codes[0] picks the same keycodes that were
    // pressed there.
    for (std::uint32_t keysym : {kLetterC, kControlL}) {
      const auto codes = map_.keycodes_for(keysym);
      if (!codes.empty()) xcb_test_fake_input(conn_, XCB_KEY_RELEASE, codes[0], XCB_CURRENT_TIME, XCB_NONE, 0, 0, 0);
    }
    xcb_flush(conn_);
  }

  Result<std::pair<std::int32_t, std::int32_t>> position() override {
    std::lock_guard lock(mutex_);
    if (!start()) return fail(ErrorCode::kUnsupported, "no X display for the pointer");
    auto reply = xcb_query_pointer_reply(conn_, xcb_query_pointer(conn_, root_), nullptr);
    if (!reply) return fail(ErrorCode::kIo, "the pointer position cannot be read");
    const std::pair<std::int32_t, std::int32_t> at{reply->root_x, reply->root_y};
    std::free(reply);
    return at;
  }

  // The pointer moves to the point, then button 5 (the wheel turned down) goes down and up.
  Result<void> wheel_down(std::int32_t x, std::int32_t y, std::uint32_t notches) override {
    std::lock_guard lock(mutex_);
    if (!start()) return fail(ErrorCode::kUnsupported, "no X display for the pointer");
    // Detail 0 makes the motion absolute, with x and y counted from the corner of root_. The
    // pointer has to be in place first, because button events go to the window under it.
    if (auto r = fake_input(XCB_MOTION_NOTIFY, 0, root_, x, y); !r) return r;
    // With 0 notches only the pointer moves. Three notches make three press and release pairs.
    for (std::uint32_t i = 0; i < notches; ++i) {
      if (auto r = fake_input(XCB_BUTTON_PRESS, kWheelDownButton, XCB_NONE, 0, 0); !r) return r;
      if (auto r = fake_input(XCB_BUTTON_RELEASE, kWheelDownButton, XCB_NONE, 0, 0); !r) return r;
    }
    xcb_flush(conn_);
    return {};
  }

 private:
  // Waits for the server's verdict on each event, so a refusal reaches the caller. The protocol
  // carries 16-bit coordinates, so x and y must lie between -32768 and 32767; a larger value
  // wraps, 70000 becoming 4464.
  Result<void> fake_input(std::uint8_t type, std::uint8_t detail, xcb_window_t root, std::int32_t x, std::int32_t y) {
    auto cookie = xcb_test_fake_input_checked(conn_, type, detail, XCB_CURRENT_TIME, root, std::int16_t(x),
                                              std::int16_t(y), 0);
    if (xcb_generic_error_t* error = xcb_request_check(conn_, cookie)) {
      const int code = error->error_code;
      std::free(error);
      return fail(ErrorCode::kIo, "XTest input refused (X error " + std::to_string(code) + ")");
    }
    return {};
  }

  // Needs mutex_ held. Returns at once while the connection works; otherwise closes the dead one
  // and sets everything up again, since ids and keycodes from the old server may not hold on the
  // new one.
  bool start() {
    if (conn_ && !xcb_connection_has_error(conn_)) return true;
    if (conn_) xcb_disconnect(conn_);
    int number = 0;
    conn_ = xcb_connect(nullptr, &number);
    if (!conn_ || xcb_connection_has_error(conn_)) {
      if (conn_) xcb_disconnect(conn_);
      // Left null so that the next call tries again and the destructor does not close it twice.
      conn_ = nullptr;
      return false;
    }
    const xcb_setup_t* setup = xcb_get_setup(conn_);
    xcb_screen_iterator_t it = xcb_setup_roots_iterator(setup);
    for (int i = 0; i < number && it.rem; ++i) xcb_screen_next(&it);
    root_ = it.data->root;
    // 18 is the length of the name. The 0 asks the server to create the atom if it does not exist
    // yet, so a window manager that starts later uses the same one.
    auto atom = xcb_intern_atom_reply(conn_, xcb_intern_atom(conn_, 0, 18, "_NET_ACTIVE_WINDOW"), nullptr);
    active_ = atom ? atom->atom : xcb_atom_t{XCB_ATOM_NONE};
    std::free(atom);
    const std::uint8_t count = static_cast<std::uint8_t>(setup->max_keycode - setup->min_keycode + 1);
    auto mapping = xcb_get_keyboard_mapping_reply(conn_, xcb_get_keyboard_mapping(conn_, setup->min_keycode, count), nullptr);
    // Cleared first, so no keysyms survive from an earlier connection. If the mapping cannot be
    // read, start() still succeeds, since the pointer methods do not need the map.
    map_ = x11::KeyMap{};
    map_.min_keycode = setup->min_keycode;
    if (mapping) {
      map_.keysyms_per_keycode = mapping->keysyms_per_keycode;
      const xcb_keysym_t* syms = xcb_get_keyboard_mapping_keysyms(mapping);
      map_.keysyms.assign(syms, syms + xcb_get_keyboard_mapping_keysyms_length(mapping));
      std::free(mapping);
    }
    return true;
  }

  std::mutex mutex_;
  xcb_connection_t* conn_ = nullptr;
  xcb_window_t root_ = 0;
  xcb_atom_t active_ = XCB_ATOM_NONE;
  x11::KeyMap map_;
};

}  // namespace

namespace {
// One connection serves both: the synthetic keys and the wheel.
std::shared_ptr<X11KeyInput> shared_input() {
  // Creating the object opens no connection; that waits for the first method that calls start().
  static std::shared_ptr<X11KeyInput> input = std::make_shared<X11KeyInput>();
  return input;
}
}  // namespace

std::shared_ptr<KeyInput> system_key_input() {
  if (wayland_session()) return wayland_key_input();
  return shared_input();
}

// On X11 this is the same object that system_key_input() returns. The shared mutex keeps a wheel
// turn from landing between the steps of a Ctrl+C.
std::shared_ptr<Pointer> system_pointer() { return shared_input(); }

}  // namespace tessmark::platform
