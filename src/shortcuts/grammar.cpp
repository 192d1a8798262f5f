// The shortcut grammar: names compared in upper case, tokens trimmed of
// Unicode white space, modifiers first and exactly one key.
#include "shortcuts/shortcuts.h"

#include <array>
#include <optional>

#include "support/text.h"

namespace tessmark::shortcuts {
namespace {

// One named key with its spellings. Aliases have to be written in upper case, because they are
// compared with an upper-cased name as they stand, while `code` is upper-cased during the lookup.
struct KeyNames {
  Key key;
  std::string_view code;        // the W3C code name (text form)
  // Unused places stay empty views, which key_from_upper skips.
  std::string_view aliases[3];  // further upper-case names; the code name in upper case is always accepted
};

// Holds the keys that follow no pattern; letters, digits, numpad digits and function keys are
// computed instead. "+" cannot be an alias because parse_shortcut splits at it, so the numpad plus
// is spelled in words.
constexpr KeyNames kNamedKeys[] = {
    {Key::kNumpadAdd, "NumpadAdd", {"NUMADD", "NUMPLUS", "NUMPADPLUS"}},
    {Key::kNumpadDecimal, "NumpadDecimal", {"NUMDECIMAL"}},
    {Key::kNumpadDivide, "NumpadDivide", {"NUMDIVIDE"}},
    {Key::kNumpadMultiply, "NumpadMultiply", {"NUMMULTIPLY"}},
    {Key::kNumpadSubtract, "NumpadSubtract", {"NUMSUBTRACT"}},
    {Key::kNumpadEnter, "NumpadEnter", {"NUMENTER"}},
    {Key::kNumpadEqual, "NumpadEqual", {"NUMEQUAL"}},
    {Key::kNumLock, "NumLock", {}},
    {Key::kBackquote, "Backquote", {"`"}},
    {Key::kBackslash, "Backslash", {"\\"}},
    {Key::kBracketLeft, "BracketLeft", {"["}},
    {Key::kBracketRight, "BracketRight", {"]"}},
    {Key::kComma, "Comma", {","}},
    {Key::kEqual, "Equal", {"="}},
    {Key::kMinus, "Minus", {"-"}},
    {Key::kPeriod, "Period", {"."}},
    {Key::kQuote, "Quote", {"'"}},
    {Key::kSemicolon, "Semicolon", {";"}},
    {Key::kSlash, "Slash", {"/"}},
    {Key::kBackspace, "Backspace", {}},
    {Key::kCapsLock, "CapsLock", {}},
    {Key::kDelete, "Delete", {}},
    {Key::kEnd, "End", {}},
    {Key::kEnter, "Enter", {}},
    {Key::kEscape, "Escape", {"ESC"}},
    {Key::kHome, "Home", {}},
    {Key::kInsert, "Insert", {}},
    {Key::kPageDown, "PageDown", {}},
    {Key::kPageUp, "PageUp", {}},
    {Key::kPause, "Pause", {"PAUSEBREAK"}},
    {Key::kPrintScreen, "PrintScreen", {}},
    {Key::kScrollLock, "ScrollLock", {}},
    {Key::kSpace, "Space", {}},
    {Key::kTab, "Tab", {}},
    {Key::kArrowUp, "ArrowUp", {"UP"}},
    {Key::kArrowDown, "ArrowDown", {"DOWN"}},
    {Key::kArrowLeft, "ArrowLeft", {"LEFT"}},
    {Key::kArrowRight, "ArrowRight", {"RIGHT"}},
    {Key::kAudioVolumeUp, "AudioVolumeUp", {"VOLUMEUP"}},
    {Key::kAudioVolumeDown, "AudioVolumeDown", {"VOLUMEDOWN"}},
    {Key::kAudioVolumeMute, "AudioVolumeMute", {"VOLUMEMUTE"}},
    {Key::kMediaPlay, "MediaPlay", {}},
    {Key::kMediaPause, "MediaPause", {}},
    {Key::kMediaPlayPause, "MediaPlayPause", {}},
    {Key::kMediaStop, "MediaStop", {}},
    {Key::kMediaTrackNext, "MediaTrackNext", {}},
    {Key::kMediaTrackPrevious, "MediaTrackPrevious", {"MEDIATRACKPREV"}},
};

// Each group must be a consecutive run of this length in Key, since names and keys are both found
// by adding an offset to the first member.
constexpr int kLetters = 26, kDigits = 10, kFunctionKeys = 24;

// Code names of the computed groups, built once.
struct CodeNames {
  // Indexed by the numeric value of Key. A key that no group or table row covers keeps an empty
  // name.
  std::array<std::string, static_cast<std::size_t>(Key::kCount)> names;
  CodeNames() {
    // Letters are stored from index 0 without a base, which relies on Key::kA being 0.
    for (int i = 0; i < kLetters; ++i) names[i] = std::string("Key") + static_cast<char>('A' + i);
    for (int i = 0; i < kDigits; ++i) {
      names[static_cast<int>(Key::kDigit0) + i] = std::string("Digit") + static_cast<char>('0' + i);
      names[static_cast<int>(Key::kNumpad0) + i] = std::string("Numpad") + static_cast<char>('0' + i);
    }
    // Function keys count from 1, so F1 lands on kF1 itself and F24 on kF1 + 23.
    for (int i = 1; i <= kFunctionKeys; ++i) names[static_cast<int>(Key::kF1) + i - 1] = "F" + std::to_string(i);
    for (const auto& k : kNamedKeys) names[static_cast<int>(k.key)] = std::string(k.code);
  }
};

// Built on the first call and kept until the program ends, which lets key_code_name hand out views
// into it.
const CodeNames& code_names() {
  static const CodeNames names;
  return names;
}

std::string upper(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    // Only ASCII letters change, independent of the locale; bytes of other characters pass through
    // untouched.
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

// Reads one or two decimal digits up to `max`. With a max of 24, "7" gives 7 and "24" gives 24,
// while "25", "07", "123" and an empty text give nothing.
std::optional<unsigned> small_number(std::string_view digits, unsigned max) {
  if (digits.empty() || digits.size() > 2) return std::nullopt;
  unsigned n = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + static_cast<unsigned>(c - '0');
  }
  if (digits.size() == 2 && digits[0] == '0') return std::nullopt;
  return n <= max ? std::optional<unsigned>(n) : std::nullopt;
}

// Expects a name already in upper case. The computed groups are tried first, then the table.
std::optional<Key> key_from_upper(std::string_view name) {
  auto offset = [](Key base, unsigned n) { return static_cast<Key>(static_cast<unsigned>(base) + n); };
  if (name.size() == 1 && name[0] >= 'A' && name[0] <= 'Z') return offset(Key::kA, static_cast<unsigned>(name[0] - 'A'));
  if (name.size() == 4 && name.starts_with("KEY") && name[3] >= 'A' && name[3] <= 'Z')
    return offset(Key::kA, static_cast<unsigned>(name[3] - 'A'));
  if (name.size() == 1 && name[0] >= '0' && name[0] <= '9') return offset(Key::kDigit0, static_cast<unsigned>(name[0] - '0'));
  if (name.size() == 6 && name.starts_with("DIGIT") && name[5] >= '0' && name[5] <= '9')
    return offset(Key::kDigit0, static_cast<unsigned>(name[5] - '0'));
  // A lone "F" was already taken as the letter above. "F12" yields 12 and so kF1 + 11; "F0" and
  // "F25" fail here and find no match further down.
  if (name.starts_with("F")) {
    if (auto n = small_number(name.substr(1), kFunctionKeys); n && *n >= 1) return offset(Key::kF1, *n - 1);
  }
  for (std::string_view prefix : {"NUMPAD", "NUM"}) {
    // The exact length keeps the two prefixes apart: "NUMPAD7" has seven characters and "NUM7"
    // four, and both give kNumpad0 + 7. "NUMLOCK" doesn't end in a digit and goes on to the table.
    if (name.size() == prefix.size() + 1 && name.starts_with(prefix) && name.back() >= '0' && name.back() <= '9')
      return offset(Key::kNumpad0, static_cast<unsigned>(name.back() - '0'));
  }
  for (const auto& k : kNamedKeys) {
    if (upper(k.code) == name) return k.key;
    for (auto alias : k.aliases) {
      // Without the empty check, an empty shortcut text would match the first unused alias place
      // and be read as NumpadDecimal.
      if (!alias.empty() && alias == name) return k.key;
    }
  }
  return std::nullopt;
}

std::optional<std::uint32_t> modifier_from_upper(std::string_view name) {
  if (name == "ALT" || name == "OPTION") return kAlt;
  // The combined "command or control" names mean Ctrl here, whereas a plain "CMD" or "COMMAND"
  // means Super.
  if (name == "CTRL" || name == "CONTROL" || name == "CMDORCTRL" || name == "CMDORCONTROL" || name == "COMMANDORCTRL" ||
      name == "COMMANDORCONTROL")
    return kCtrl;
  if (name == "SHIFT") return kShift;
  if (name == "SUPER" || name == "CMD" || name == "COMMAND") return kSuper;
  return std::nullopt;
}

}  // namespace

ParsedShortcut make_shortcut(std::uint32_t mods, Key key) {
  // The id packs the modifiers above the low eight bits that hold the key: modifiers 3 and key 10
  // give 3 * 256 + 10 = 778. Key values must therefore stay below 256.
  return ParsedShortcut{mods, key, (mods << 8) | static_cast<std::uint32_t>(key)};
}

// Reverses the packing, so 778 splits into key 10 and modifiers 3. An id with a key number outside
// the enum, or with bits above the known modifiers, gives nothing.
std::optional<ParsedShortcut> shortcut_from_id(std::uint32_t id) {
  const std::uint32_t key = id & 0xff;
  const std::uint32_t mods = id >> 8;
  if (key >= static_cast<std::uint32_t>(Key::kCount) || mods > (kCtrl | kShift | kAlt | kSuper)) return std::nullopt;
  return make_shortcut(mods, static_cast<Key>(key));
}

std::string_view key_code_name(Key key) {
  const auto index = static_cast<std::size_t>(key);
  // A value outside the enum gives an empty view instead of reading past the array.
  return index < code_names().names.size() ? std::string_view(code_names().names[index]) : std::string_view();
}

// Modifiers come out in a fixed order, whatever order was typed: "Alt+Shift+K" becomes
// "shift+alt+KeyK". parse_shortcut accepts this form and returns the same shortcut.
std::string shortcut_text(const ParsedShortcut& shortcut) {
  std::string out;
  if (shortcut.mods & kShift) out += "shift+";
  if (shortcut.mods & kCtrl) out += "control+";
  if (shortcut.mods & kAlt) out += "alt+";
  if (shortcut.mods & kSuper) out += "super+";
  out += key_code_name(shortcut.key);
  return out;
}

std::string shortcut_diagnostic(const ParsedShortcut& shortcut) {
  return shortcut_text(shortcut) + " (modifiers " + std::to_string(shortcut.mods) + ", key " +
         std::to_string(static_cast<unsigned>(shortcut.key)) + ", id " + std::to_string(shortcut.id) + ")";
}

platform::KeyChord shortcut_chord(const ParsedShortcut& shortcut) {
  return platform::KeyChord{shortcut.mods, std::string(key_code_name(shortcut.key))};
}

bool is_digit_key(Key key) {
  const auto k = static_cast<unsigned>(key);
  // Covers the digit row and the numpad digits, each as a range that excludes its upper end.
  return (k >= static_cast<unsigned>(Key::kDigit0) && k < static_cast<unsigned>(Key::kDigit0) + kDigits) ||
         (k >= static_cast<unsigned>(Key::kNumpad0) && k < static_cast<unsigned>(Key::kNumpad0) + kDigits);
}

// `text` is the whole shortcut for an empty token or a wrong format, but only the offending token,
// or the lone key, for an unsupported key.
std::string ShortcutTokenError::message() const {
  switch (kind) {
    case Kind::kEmptyToken: return "Found empty token while parsing hotkey: " + text;
    case Kind::kInvalidFormat:
      return "Invalid hotkey format: \"" + text +
             "\", an hotkey should have the modifiers first and only one main key, for example: \"Shift + Alt + K\"";
    case Kind::kUnsupportedKey:
      return "Couldn't recognize \"" + text +
             "\" as a valid key for hotkey; if this key should be supported, please report it with its name";
  }
  // Reached only for a kind that has no case above.
  return text;
}

std::expected<ParsedShortcut, ShortcutTokenError> parse_shortcut(std::string_view text) {
  using Kind = ShortcutTokenError::Kind;
  // Text without "+" has to be a key, so a lone "Ctrl" is reported as an unsupported key and not
  // as a wrong format.
  if (text.find('+') == std::string_view::npos) {
    // A lone key is looked up untrimmed: " PrintScreen" is no key.
    auto key = key_from_upper(upper(text));
    if (!key) return std::unexpected(ShortcutTokenError{Kind::kUnsupportedKey, std::string(text)});
    return make_shortcut(0, *key);
  }
  std::uint32_t mods = 0;
  std::optional<Key> key;
  std::size_t start = 0;
  // The comparison includes the end so that a trailing "+" yields one last, empty token: in
  // "Ctrl+" the second round starts at 5, the size, and fails as empty.
  while (start <= text.size()) {
    // For the last token find returns npos, which min cuts to the text's end; start then moves
    // past the size and the loop stops.
    const std::size_t end = std::min(text.find('+', start), text.size());
    const std::string_view raw = text.substr(start, end - start);
    const std::string token = trim_unicode_white_space(raw);
    if (token.empty()) return std::unexpected(ShortcutTokenError{Kind::kEmptyToken, std::string(text)});
    // Once a key is set, any further token is refused, even a modifier, so "K+Shift" and "K+L"
    // both fail.
    if (key) return std::unexpected(ShortcutTokenError{Kind::kInvalidFormat, std::string(text)});
    const std::string name = upper(token);
    if (auto mod = modifier_from_upper(name)) {
      // Repeating a modifier changes nothing: "Ctrl+Control+K" equals "Ctrl+K".
      mods |= *mod;
    } else if (auto k = key_from_upper(name)) {
      key = *k;
    } else {
      return std::unexpected(ShortcutTokenError{Kind::kUnsupportedKey, token});
    }
    start = end + 1;
  }
  // Only modifiers were found, as in "Ctrl+Shift".
  if (!key) return std::unexpected(ShortcutTokenError{Kind::kInvalidFormat, std::string(text)});
  return make_shortcut(mods, *key);
}

ParsedShortcut print_screen_alone() { return make_shortcut(0, Key::kPrintScreen); }

}  // namespace tessmark::shortcuts
