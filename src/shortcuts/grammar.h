// The shortcut text grammar: "Ctrl+Alt+1", "Alt+Shift+S", "PrintScreen" into
// modifiers and one key, with the text form that names a key by its W3C code
// ("shift+control+KeyA") and parses back into the same shortcut. Pure.
#pragma once
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "platform/hotkeys.h"

namespace tessmark::shortcuts {

// The keys of the grammar. Stored inside shortcut identifiers: append only.
enum class Key : std::uint8_t {
  kA = 0,  // kA + n is the n-th letter
  kDigit0 = 26,  // kDigit0 + n
  kF1 = 36,  // kF1 + n - 1, up to F24
  kNumpad0 = 60,  // kNumpad0 + n
  kNumpadAdd = 70, kNumpadDecimal, kNumpadDivide, kNumpadMultiply, kNumpadSubtract, kNumpadEnter, kNumpadEqual,
  kNumLock,
  kBackquote = 78, kBackslash, kBracketLeft, kBracketRight, kComma, kEqual, kMinus, kPeriod, kQuote, kSemicolon,
  kSlash,
  kBackspace = 89, kCapsLock, kDelete, kEnd, kEnter, kEscape, kHome, kInsert, kPageDown, kPageUp, kPause,
  kPrintScreen, kScrollLock, kSpace, kTab, kArrowUp, kArrowDown, kArrowLeft, kArrowRight,
  kAudioVolumeUp = 108, kAudioVolumeDown, kAudioVolumeMute, kMediaPlay, kMediaPause, kMediaPlayPause, kMediaStop,
  kMediaTrackNext, kMediaTrackPrevious,
  kCount = 117,
};

// Modifier bits, the platform's (Ctrl 1, Shift 2, Alt 4, Super 8).
using platform::kAlt;
using platform::kCtrl;
using platform::kShift;
using platform::kSuper;

struct ParsedShortcut {
  std::uint32_t mods = 0;
  Key key = Key::kA;
  std::uint32_t id = 0;  // derived from mods and key; unique per combination
  bool operator==(const ParsedShortcut&) const = default;
};

ParsedShortcut make_shortcut(std::uint32_t mods, Key key);
// The shortcut an identifier stands for; none for an identifier no shortcut has.
std::optional<ParsedShortcut> shortcut_from_id(std::uint32_t id);

// W3C UI Events `code` name of a key: "KeyA", "Digit1", "Numpad0", "PrintScreen".
std::string_view key_code_name(Key key);
// "shift+control+alt+super+" as present, then the key's code name.
std::string shortcut_text(const ParsedShortcut& shortcut);
// Modifiers, key and identifier written out, for failure messages.
std::string shortcut_diagnostic(const ParsedShortcut& shortcut);
platform::KeyChord shortcut_chord(const ParsedShortcut& shortcut);
bool is_digit_key(Key key);  // top row or keypad

struct ShortcutTokenError {
  enum class Kind : std::uint8_t { kUnsupportedKey = 0, kEmptyToken = 1, kInvalidFormat = 2 };
  Kind kind;
  std::string text;  // the whole string, or the token for kUnsupportedKey
  std::string message() const;
};

std::expected<ParsedShortcut, ShortcutTokenError> parse_shortcut(std::string_view text);

// PrintScreen without modifiers.
ParsedShortcut print_screen_alone();

}  // namespace tessmark::shortcuts
