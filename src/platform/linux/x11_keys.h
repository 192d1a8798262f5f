// Keys on X11: the keysym of each W3C key code name, and the keyboard's
// current mapping (which keycodes give a keysym, which modifier bits are Alt,
// Super and NumLock). Kept apart from the connections so it can be tested.
#pragma once
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace tessmark::platform::x11 {

// The keysym a key name stands for, or none for a name this table lacks.
std::optional<std::uint32_t> keysym_for_code(std::string_view code);

// The side-specific modifier bit (platform::ModifierKeyBit) of a keysym, or 0.
std::uint8_t modifier_bit_for_keysym(std::uint32_t keysym);

inline constexpr std::uint32_t kKeysymPrint = 0xff61;

// The keyboard mapping as GetKeyboardMapping and GetModifierMapping report it.
struct KeyMap {
  std::uint8_t min_keycode = 8;
  std::uint8_t keysyms_per_keycode = 0;
  std::vector<std::uint32_t> keysyms;  // (keycode - min_keycode) * keysyms_per_keycode + level
  // Core modifier masks (Mod1 = 0x08 ... Mod5 = 0x80) holding these keys; 0 when none does.
  std::uint16_t alt_mask = 0;
  std::uint16_t super_mask = 0;
  std::uint16_t num_lock_mask = 0;

  // Every keycode that gives `keysym` at its first two levels (lower and shifted).
  std::vector<std::uint8_t> keycodes_for(std::uint32_t keysym) const;
  // The keysym at the first level, or 0.
  std::uint32_t base_keysym(std::uint8_t keycode) const;
  // Core state bits of the platform modifiers (Modifier bits); none when the
  // keyboard has no key for one of them.
  std::optional<std::uint16_t> core_modifiers(std::uint32_t modifiers) const;
  // The state bits that decide a match: Shift, Control, Alt, Super.
  std::uint16_t relevant_mask() const;
  // The four lock combinations a grab must cover (CapsLock, NumLock).
  std::vector<std::uint16_t> lock_combinations() const;
};

// `modifier_keycodes` is GetModifierMapping's list: 8 rows of `per_modifier` keycodes.
void fill_modifier_masks(KeyMap& map, const std::vector<std::uint8_t>& modifier_keycodes, std::uint8_t per_modifier);

}  // namespace tessmark::platform::x11
