// platform/hotkeys.h: system-wide key combinations, grabbed for the whole
// session whichever window has the focus.
#pragma once
#include <cstdint>
#include <functional>
#include <string>

#include "support/result.h"

namespace tessmark::platform {

// Bit values; a chord holds any combination of them.
enum Modifier : std::uint32_t { kCtrl = 1, kShift = 2, kAlt = 4, kSuper = 8 };

struct KeyChord {
  std::uint32_t modifiers = 0;
  std::string key;  // key name as the shortcut texts write it: "S", "F5", "PrintScreen"
  bool operator==(const KeyChord&) const = default;
};

// Called on the platform's event thread with the id given to grab(); must not block.
using HotkeyHandler = std::function<void(const std::string& id, bool pressed)>;

class Hotkeys {
 public:
  virtual ~Hotkeys() = default;
  virtual void set_handler(HotkeyHandler handler) = 0;
  // kInvalidInput when another program holds the chord; grabbing an id again replaces its chord.
  virtual Result<void> grab(const std::string& id, const KeyChord& chord) = 0;
  virtual void release(const std::string& id) = 0;
};

}  // namespace tessmark::platform
