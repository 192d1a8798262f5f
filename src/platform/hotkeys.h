// platform/hotkeys.h: system-wide key combinations, grabbed for the whole
// session whichever window has the focus, and the PrintScreen key's own
// connection, which also watches every key press to track the modifiers.
#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "support/result.h"

namespace tessmark::platform {

// Bit values; a chord holds any combination of them.
enum Modifier : std::uint32_t { kCtrl = 1, kShift = 2, kAlt = 4, kSuper = 8 };

struct KeyChord {
  std::uint32_t modifiers = 0;
  // The key's W3C UI Events `code` name: "KeyS", "Digit1", "F5", "PrintScreen", "AudioVolumeUp".
  std::string key;
  bool operator==(const KeyChord&) const = default;
};

// Called on the platform's event thread with the id given to grab(); must not
// block for long. Held keys give one press: repeats are not reported.
using HotkeyHandler = std::function<void(std::uint32_t id, bool pressed)>;

class Hotkeys {
 public:
  virtual ~Hotkeys() = default;
  virtual void set_handler(HotkeyHandler handler) = 0;
  // kInvalidInput when another program holds the chord (or another id of ours
  // holds the same keys), kNotFound when no key of the keyboard gives it,
  // kUnsupported without a display. Grabbing an id again replaces its chord.
  virtual Result<void> grab(std::uint32_t id, const KeyChord& chord) = 0;
  // Releasing an id that is not grabbed succeeds.
  virtual Result<void> release(std::uint32_t id) = 0;
  // True while the id's grab is in force.
  virtual bool is_grabbed(std::uint32_t id) const = 0;
  // Whether the chord could be grabbed now: grabs and releases it at once.
  // kInvalidInput when another program holds it.
  virtual Result<void> probe(const KeyChord& chord) = 0;
  // True where the desktop binds keys itself and lends none to programs (Wayland without a
  // shortcuts portal): its keyboard settings run the command-line actions instead.
  virtual bool desktop_binds_keys() const { return false; }
};

// The display server's hotkeys (X11 on Linux); one per process, connected on first use. On
// Wayland the desktop binds keys itself: every grab answers kUnsupported.
std::shared_ptr<Hotkeys> system_hotkeys();
// A second connection with a handler of its own, for keys grabbed only while a task runs
// (the scroll capture's Space and Escape); one per process, connected on first use.
std::shared_ptr<Hotkeys> task_hotkeys();

// Modifier keys by side, as the PrintScreen key's watcher tracks them.
enum ModifierKeyBit : std::uint8_t {
  kLeftShift = 0x01,
  kRightShift = 0x02,
  kLeftCtrl = 0x04,
  kRightCtrl = 0x08,
  kLeftAlt = 0x10,
  kRightAlt = 0x20,
  kLeftSuper = 0x40,
  kRightSuper = 0x80,
};

// One event of the PrintScreen key's connection. `time` is the server's
// millisecond time stamp (wraps at 2^32); the grab and the watcher report the
// same physical press with the same time.
struct PrintKeyEvent {
  enum class Kind : std::uint8_t {
    kGrabbedPress = 0,  // the grab of PrintScreen without modifiers fired (repeats left out)
    kWatchedKey = 1,    // any key pressed or released, while watching
  };
  Kind kind = Kind::kWatchedKey;
  bool pressed = true;
  bool is_print_screen = false;
  std::uint8_t modifier_bit = 0;  // a ModifierKeyBit, 0 for other keys
  std::uint32_t time = 0;
};

struct KeyboardState {
  bool print_screen_down = false;
  std::uint8_t modifiers = 0;  // ModifierKeyBit mask
};

// A connection of its own for the PrintScreen worker thread: the grab of the
// bare key, the watcher of every key, and the key state. Used from the worker
// thread, except key_state(), which any thread may call.
class PrintScreenKeyboard {
 public:
  virtual ~PrintScreenKeyboard() = default;
  // Readable when events wait (poll it with the worker's wake descriptor).
  virtual int fd() const = 0;
  // kInvalidInput when another program holds the key.
  virtual Result<void> grab() = 0;
  virtual Result<void> ungrab() = 0;
  // Starts watching every key; called again, renews the watch in place.
  virtual Result<void> watch() = 0;
  virtual void stop_watching() = 0;
  // The events that arrived, without waiting; a lost connection answers kIo.
  virtual Result<std::vector<PrintKeyEvent>> take_events() = 0;
  virtual KeyboardState key_state() = 0;
};

Result<std::shared_ptr<PrintScreenKeyboard>> open_print_screen_keyboard();

}  // namespace tessmark::platform
