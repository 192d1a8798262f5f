// What the settings ask to be bound: the shortcut plan (an ordered list of
// bindings, no shortcut twice) with its messages, the feature names by which
// commands and the registration notice address a binding, and the target list
// of a shortcut settings change. Pure functions of the settings.
#pragma once
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "settings/settings.h"
#include "shortcuts/grammar.h"

namespace tessmark::shortcuts {

// Stored in payloads and journals by name; the numbers are the wire order.
enum class CaptureMode : std::uint8_t { kRegion = 0, kScrollManual = 1, kScrollAuto = 2 };
enum class CopyMode : std::uint8_t { kNone = 0, kImage = 1, kImagePath = 2, kOcrMarkdown = 3, kOcrPlaintext = 4 };
enum class OcrEngine : std::uint8_t { kLocal = 0, kOllama = 1, kLlamaCpp = 2 };

std::string_view copy_mode_name(CopyMode mode);      // "none", "image", ...
std::string_view ocr_engine_name(OcrEngine engine);  // "local", "ollama", "llama_cpp"
std::string_view capture_mode_name(CaptureMode mode);

struct ShortcutKind {
  enum class Tag : std::uint8_t {
    kScreenshotRegion = 0,
    kCaptureAndAnnotate = 1,
    kMergeScreenshotOutput = 2,
    kScrollCaptureManual = 3,
    kScrollCaptureAuto = 4,
    kScreenshotOutput = 5,
    kToggleWindow = 6,
    kClipboardCollection = 7,
    kTextPaste = 8,
    kPathReference = 9,
  };
  Tag tag = Tag::kScreenshotRegion;
  OcrEngine engine = OcrEngine::kLocal;  // kScreenshotOutput only
  CopyMode copy_mode = CopyMode::kNone;  // kScreenshotOutput only

  static ShortcutKind of(Tag tag) { return ShortcutKind{tag}; }
  static ShortcutKind output(OcrEngine engine, CopyMode mode) { return ShortcutKind{Tag::kScreenshotOutput, engine, mode}; }
  // The six kinds that take a screenshot.
  bool is_capture() const;
  bool operator==(const ShortcutKind& other) const;
};

struct ShortcutBinding {
  ParsedShortcut shortcut;
  ShortcutKind kind;
  bool operator==(const ShortcutBinding&) const = default;  // same binding
};

using ShortcutPlan = std::vector<ShortcutBinding>;

std::expected<ShortcutKind, std::string> parse_screenshot_capture_mode(std::string_view mode);

// Appends {shortcut of `text`, kind} after the checks, or answers the first failure.
std::expected<void, std::string> add_shortcut_binding(ShortcutPlan& plan, std::string_view label, std::string_view text,
                                                      ShortcutKind kind);
std::expected<ShortcutPlan, std::string> build_base_shortcut_plan(const settings::AppSettings& settings);
std::expected<ShortcutPlan, std::string> build_shortcut_plan(const settings::AppSettings& settings);
// The binding of PrintScreen alone (full plan, else base plan), none, or the base plan's failure.
std::expected<std::optional<ShortcutBinding>, std::string> find_print_screen_binding(const settings::AppSettings& settings);

// Both engine profiles must give a plan; the first failure ("local" first).
std::expected<void, std::string> shortcut_settings_validate_engines(const settings::AppSettings& settings);

// "screenshot", ..., "path_reference" for ordinary bindings (by the enabled
// setting whose text gives its shortcut, else "shortcut"), "output_image" etc.
// for output bindings.
std::string shortcut_feature(const settings::AppSettings& settings, const ShortcutBinding& binding);
// The key a settings change names a binding by: the feature, or for output
// bindings "local." / "ollama." before it.
std::string shortcut_feature_key(const settings::AppSettings& settings, const ShortcutBinding& binding);

// The new plan, less each binding the old plan also had that is not
// registered now and whose feature key is not among `changed_keys`.
std::expected<ShortcutPlan, std::string> plan_shortcut_update_targets(const ShortcutPlan& registered,
                                                                      const settings::AppSettings& old_settings,
                                                                      const settings::AppSettings& new_settings,
                                                                      const std::vector<std::string>& changed_keys);

bool has_shortcut(const ShortcutPlan& plan, const ParsedShortcut& shortcut);
bool has_binding(const ShortcutPlan& plan, const ShortcutBinding& binding);

}  // namespace tessmark::shortcuts
