// The W3C key code names as X keysyms, and lookups in the keyboard mapping.
#include "platform/linux/x11_keys.h"

#include <array>
#include <string>

#include "platform/hotkeys.h"

namespace tessmark::platform::x11 {
namespace {

struct NamedKeysym {
  std::string_view code;
  std::uint32_t keysym;
};

// Keys whose X name differs from the code name. Letters, digits, F-keys and
// keypad digits are computed below.
constexpr NamedKeysym kNamed[] = {
    {"NumpadAdd", 0xffab},     {"NumpadDecimal", 0xffae},      {"NumpadDivide", 0xffaf},
    {"NumpadMultiply", 0xffaa}, {"NumpadSubtract", 0xffad},    {"NumpadEnter", 0xff8d},
    {"NumpadEqual", 0xffbd},   {"NumLock", 0xff7f},            {"Backquote", 0x60},
    {"Backslash", 0x5c},       {"BracketLeft", 0x5b},          {"BracketRight", 0x5d},
    {"Comma", 0x2c},           {"Equal", 0x3d},                {"Minus", 0x2d},
    {"Period", 0x2e},          {"Quote", 0x27},                {"Semicolon", 0x3b},
    {"Slash", 0x2f},           {"Backspace", 0xff08},          {"CapsLock", 0xffe5},
    {"Delete", 0xffff},        {"End", 0xff57},                {"Enter", 0xff0d},
    {"Escape", 0xff1b},        {"Home", 0xff50},               {"Insert", 0xff63},
    {"PageDown", 0xff56},      {"PageUp", 0xff55},             {"Pause", 0xff13},
    {"PrintScreen", kKeysymPrint}, {"ScrollLock", 0xff14},     {"Space", 0x20},
    {"Tab", 0xff09},           {"ArrowUp", 0xff52},            {"ArrowDown", 0xff54},
    {"ArrowLeft", 0xff51},     {"ArrowRight", 0xff53},
    // XF86 media keys; the play key serves play and play/pause alike.
    {"AudioVolumeUp", 0x1008ff13}, {"AudioVolumeDown", 0x1008ff11}, {"AudioVolumeMute", 0x1008ff12},
    {"MediaPlay", 0x1008ff14}, {"MediaPause", 0x1008ff31},     {"MediaPlayPause", 0x1008ff14},
    {"MediaStop", 0x1008ff15}, {"MediaTrackNext", 0x1008ff17}, {"MediaTrackPrevious", 0x1008ff16},
};

std::optional<unsigned> number_after(std::string_view text, std::string_view prefix, unsigned max) {
  if (!text.starts_with(prefix) || text.size() == prefix.size() || text.size() > prefix.size() + 2) return std::nullopt;
  unsigned n = 0;
  for (char c : text.substr(prefix.size())) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + static_cast<unsigned>(c - '0');
  }
  if (text.size() == prefix.size() + 2 && text[prefix.size()] == '0') return std::nullopt;
  if (n > max) return std::nullopt;
  return n;
}

}  // namespace

std::optional<std::uint32_t> keysym_for_code(std::string_view code) {
  if (code.size() == 4 && code.starts_with("Key") && code[3] >= 'A' && code[3] <= 'Z')
    return static_cast<std::uint32_t>(code[3] - 'A' + 'a');
  if (code.size() == 6 && code.starts_with("Digit") && code[5] >= '0' && code[5] <= '9')
    return static_cast<std::uint32_t>(code[5]);
  if (code.size() == 7 && code.starts_with("Numpad") && code[6] >= '0' && code[6] <= '9')
    return 0xffb0u + static_cast<std::uint32_t>(code[6] - '0');
  if (auto f = number_after(code, "F", 24); f && *f >= 1) return 0xffbeu + (*f - 1);
  for (const auto& named : kNamed) {
    if (named.code == code) return named.keysym;
  }
  return std::nullopt;
}

std::uint8_t modifier_bit_for_keysym(std::uint32_t keysym) {
  switch (keysym) {
    case 0xffe1: return kLeftShift;
    case 0xffe2: return kRightShift;
    case 0xffe3: return kLeftCtrl;
    case 0xffe4: return kRightCtrl;
    case 0xffe9:  // Alt_L
    case 0xffe7:  // Meta_L
      return kLeftAlt;
    case 0xffea:  // Alt_R
    case 0xffe8:  // Meta_R
    case 0xfe03:  // ISO_Level3_Shift, where AltGr sits on most layouts
      return kRightAlt;
    case 0xffeb: return kLeftSuper;
    case 0xffec: return kRightSuper;
    default: return 0;
  }
}

std::vector<std::uint8_t> KeyMap::keycodes_for(std::uint32_t keysym) const {
  std::vector<std::uint8_t> out;
  if (keysyms_per_keycode == 0) return out;
  const std::size_t count = keysyms.size() / keysyms_per_keycode;
  const std::size_t levels = keysyms_per_keycode < 2 ? keysyms_per_keycode : 2;
  for (std::size_t k = 0; k < count; ++k) {
    for (std::size_t level = 0; level < levels; ++level) {
      if (keysyms[k * keysyms_per_keycode + level] == keysym) {
        out.push_back(static_cast<std::uint8_t>(min_keycode + k));
        break;
      }
    }
  }
  return out;
}

std::uint32_t KeyMap::base_keysym(std::uint8_t keycode) const {
  if (keycode < min_keycode || keysyms_per_keycode == 0) return 0;
  const std::size_t at = static_cast<std::size_t>(keycode - min_keycode) * keysyms_per_keycode;
  return at < keysyms.size() ? keysyms[at] : 0;
}

std::optional<std::uint16_t> KeyMap::core_modifiers(std::uint32_t modifiers) const {
  std::uint16_t out = 0;
  if (modifiers & kShift) out |= 0x01;
  if (modifiers & kCtrl) out |= 0x04;
  if (modifiers & kAlt) {
    if (!alt_mask) return std::nullopt;
    out |= alt_mask;
  }
  if (modifiers & kSuper) {
    if (!super_mask) return std::nullopt;
    out |= super_mask;
  }
  return out;
}

std::uint16_t KeyMap::relevant_mask() const { return static_cast<std::uint16_t>(0x01 | 0x04 | alt_mask | super_mask); }

std::vector<std::uint16_t> KeyMap::lock_combinations() const {
  std::vector<std::uint16_t> out = {0, 0x02};
  if (num_lock_mask) {
    out.push_back(num_lock_mask);
    out.push_back(static_cast<std::uint16_t>(num_lock_mask | 0x02));
  }
  return out;
}

void fill_modifier_masks(KeyMap& map, const std::vector<std::uint8_t>& modifier_keycodes, std::uint8_t per_modifier) {
  map.alt_mask = map.super_mask = map.num_lock_mask = 0;
  // Rows 0 to 2 are Shift, Lock and Control; Mod1 to Mod5 follow.
  for (std::size_t row = 3; row < 8; ++row) {
    const auto mask = static_cast<std::uint16_t>(1u << row);
    for (std::size_t i = 0; i < per_modifier; ++i) {
      const std::size_t at = row * per_modifier + i;
      if (at >= modifier_keycodes.size() || modifier_keycodes[at] == 0) continue;
      switch (map.base_keysym(modifier_keycodes[at])) {
        case 0xffe9: case 0xffea: case 0xffe7: case 0xffe8:
          if (!map.alt_mask) map.alt_mask = mask;
          break;
        case 0xffeb: case 0xffec:
          if (!map.super_mask) map.super_mask = mask;
          break;
        case 0xff7f:
          if (!map.num_lock_mask) map.num_lock_mask = mask;
          break;
        default: break;
      }
    }
  }
}

}  // namespace tessmark::platform::x11
