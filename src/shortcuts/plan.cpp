// The shortcut plan of a settings value, its messages and the feature names.
#include "shortcuts/shortcuts.h"

#include <algorithm>

#include "support/text.h"

namespace tessmark::shortcuts {
namespace {

using settings::AppSettings;
using Tag = ShortcutKind::Tag;

// The eight features of the settings, in plan order.
struct Feature {
  std::string_view name;   // feature key and notice name
  std::string_view label;  // in plan messages
  bool AppSettings::*enabled;
  std::string AppSettings::*text;
};

// Position matters: build_base_shortcut_plan pairs entry i here with entry i of its kinds array,
// so an entry added, removed or moved must change there too. Of two clashing shortcuts, the later
// entry is the one refused.
constexpr Feature kFeatures[] = {
    {"screenshot", "screenshot", &AppSettings::screenshot_shortcut_enabled, &AppSettings::screenshot_shortcut},
    {"screenshot_annotate", "capture and annotate", &AppSettings::screenshot_annotate_shortcut_enabled,
     &AppSettings::screenshot_annotate_shortcut},
    {"screenshot_merge", "merge screenshot output", &AppSettings::screenshot_merge_shortcut_enabled,
     &AppSettings::screenshot_merge_shortcut},
    {"scroll_capture", "scroll capture", &AppSettings::scroll_capture_shortcut_enabled, &AppSettings::scroll_capture_shortcut},
    {"toggle_window", "toggle window", &AppSettings::toggle_window_shortcut_enabled, &AppSettings::toggle_window_shortcut},
    {"clipboard_collection", "clipboard collection", &AppSettings::clipboard_collection_shortcut_enabled,
     &AppSettings::clipboard_collection_shortcut},
    {"text_paste", "pasted content", &AppSettings::text_paste_shortcut_enabled, &AppSettings::text_paste_shortcut},
    {"path_reference", "file reference", &AppSettings::path_ref_shortcut_enabled, &AppSettings::path_ref_shortcut},
};

struct OutputField {
  CopyMode mode;
  std::string_view label;
  std::string settings::ScreenshotOutputShortcutProfile::*text;
};

constexpr OutputField kOutputFields[] = {
    {CopyMode::kNone, "no-copy screenshot output", &settings::ScreenshotOutputShortcutProfile::none},
    {CopyMode::kImage, "image screenshot output", &settings::ScreenshotOutputShortcutProfile::image},
    {CopyMode::kImagePath, "image-path screenshot output", &settings::ScreenshotOutputShortcutProfile::image_path},
    {CopyMode::kOcrMarkdown, "Markdown screenshot output", &settings::ScreenshotOutputShortcutProfile::ocr_markdown},
    {CopyMode::kOcrPlaintext, "plain-text screenshot output", &settings::ScreenshotOutputShortcutProfile::ocr_plaintext},
};

}  // namespace

// Indexed by the enum's number, so the names must stay in CopyMode's order; a value beyond the
// last enumerator would read past the array. shortcut_feature builds its output names from these,
// such as "output_image_path" for 2.
std::string_view copy_mode_name(CopyMode mode) {
  static constexpr std::string_view kNames[] = {"none", "image", "image_path", "ocr_markdown", "ocr_plaintext"};
  return kNames[static_cast<int>(mode)];
}

std::string_view ocr_engine_name(OcrEngine engine) {
  static constexpr std::string_view kNames[] = {"local", "ollama", "llama_cpp"};
  return kNames[static_cast<int>(engine)];
}

std::string_view capture_mode_name(CaptureMode mode) {
  static constexpr std::string_view kNames[] = {"region", "scroll_manual", "scroll_auto"};
  return kNames[static_cast<int>(mode)];
}

bool ShortcutKind::is_capture() const {
  switch (tag) {
    case Tag::kScreenshotRegion:
    case Tag::kCaptureAndAnnotate:
    case Tag::kMergeScreenshotOutput:
    case Tag::kScrollCaptureManual:
    case Tag::kScrollCaptureAuto:
    case Tag::kScreenshotOutput: return true;
    default: return false;
  }
}

// Engine and copy mode count only for output bindings. An image output under the local engine
// differs from one under Ollama, so has_binding takes an engine switch as a new binding even when
// the shortcut stays the same.
bool ShortcutKind::operator==(const ShortcutKind& other) const {
  if (tag != other.tag) return false;
  return tag != Tag::kScreenshotOutput || (engine == other.engine && copy_mode == other.copy_mode);
}

std::expected<ShortcutKind, std::string> parse_screenshot_capture_mode(std::string_view mode) {
  if (mode == "region") return ShortcutKind::of(Tag::kScreenshotRegion);
  if (mode == "scroll_manual") return ShortcutKind::of(Tag::kScrollCaptureManual);
  if (mode == "scroll_auto") return ShortcutKind::of(Tag::kScrollCaptureAuto);
  return std::unexpected("Unknown screenshot shortcut capture mode: " + std::string(mode));
}

bool has_shortcut(const ShortcutPlan& plan, const ParsedShortcut& shortcut) {
  return std::any_of(plan.begin(), plan.end(), [&](const ShortcutBinding& b) { return b.shortcut == shortcut; });
}

bool has_binding(const ShortcutPlan& plan, const ShortcutBinding& binding) {
  return std::find(plan.begin(), plan.end(), binding) != plan.end();
}

// The checks run in the order blank, unparsable, reserved, duplicate. The plan grows only after
// the last one, so a failure leaves it as it was, and a plan built through here holds no shortcut
// twice.
std::expected<void, std::string> add_shortcut_binding(ShortcutPlan& plan, std::string_view label, std::string_view text,
                                                      ShortcutKind kind) {
  if (trim_unicode_white_space(text).empty()) return std::unexpected("The " + std::string(label) + " shortcut is empty");
  auto parsed = parse_shortcut(text);
  if (!parsed) {
    return std::unexpected("Invalid " + std::string(label) + " shortcut '" + std::string(text) + "': " +
                           parsed.error().message());
  }
  // The Super bit is tested alone, so further modifiers do not lift the refusal: Ctrl with Super
  // has mods 1 + 8 = 9, and 9 & 8 is non-zero. Keypad digits are refused like the top row.
  if ((parsed->mods & kSuper) && is_digit_key(parsed->key)) {
    return std::unexpected("The shortcut '" + std::string(text) +
                           "' is reserved by Windows for taskbar actions; use a number shortcut without the Win key");
  }
  // Compares parsed shortcuts, not texts, so two spellings of one combination clash.
  if (has_shortcut(plan, *parsed)) return std::unexpected("Shortcut '" + std::string(text) + "' is assigned more than once");
  plan.push_back({*parsed, kind});
  return {};
}

// Covers the eight features without the output shortcuts. Both mode strings are checked before any
// feature is looked at, so an unknown mode fails the plan even while its shortcut is disabled.
std::expected<ShortcutPlan, std::string> build_base_shortcut_plan(const AppSettings& s) {
  auto screenshot_kind = parse_screenshot_capture_mode(s.screenshot_shortcut_capture_mode);
  if (!screenshot_kind) return std::unexpected(screenshot_kind.error());
  ShortcutKind scroll_kind;
  if (s.scroll_capture_shortcut_mode == "auto") {
    scroll_kind = ShortcutKind::of(Tag::kScrollCaptureAuto);
  } else if (s.scroll_capture_shortcut_mode == "manual") {
    scroll_kind = ShortcutKind::of(Tag::kScrollCaptureManual);
  } else {
    return std::unexpected("Unknown scroll capture shortcut mode: " + s.scroll_capture_shortcut_mode);
  }
  const ShortcutKind kinds[] = {*screenshot_kind,
                                ShortcutKind::of(Tag::kCaptureAndAnnotate),
                                ShortcutKind::of(Tag::kMergeScreenshotOutput),
                                scroll_kind,
                                ShortcutKind::of(Tag::kToggleWindow),
                                ShortcutKind::of(Tag::kClipboardCollection),
                                ShortcutKind::of(Tag::kTextPaste),
                                ShortcutKind::of(Tag::kPathReference)};
  ShortcutPlan plan;
  for (std::size_t i = 0; i < std::size(kFeatures); ++i) {
    const Feature& f = kFeatures[i];
    // A disabled feature is skipped before its text is read, so it may hold an empty or clashing
    // shortcut without failing the plan.
    if (!(s.*f.enabled)) continue;
    if (auto r = add_shortcut_binding(plan, f.label, s.*f.text, kinds[i]); !r) return std::unexpected(r.error());
  }
  return plan;
}

// Puts the output shortcuts of the chosen engine after the base plan, so an output shortcut equal
// to a feature's is the one refused. Output fields have no enabled flag: each one the engine uses
// must hold a valid shortcut, or the whole plan fails.
std::expected<ShortcutPlan, std::string> build_shortcut_plan(const AppSettings& s) {
  auto plan = build_base_shortcut_plan(s);
  if (!plan) return plan;
  // These defaults also serve an engine name that matches neither test below. The llama_cpp branch
  // changes only engine and label and keeps the Ollama profile.
  OcrEngine engine = OcrEngine::kOllama;
  std::string_view engine_label = "Ollama";
  const settings::ScreenshotOutputShortcutProfile* profile = &s.ollama_screenshot_output_shortcuts;
  if (s.ocr_engine == "local") {
    engine = OcrEngine::kLocal;
    engine_label = "local";
    profile = &s.local_screenshot_output_shortcuts;
  } else if (s.ocr_engine == "llama_cpp") {
    engine = OcrEngine::kLlamaCpp;
    engine_label = "llama.cpp";
  }
  for (const auto& field : kOutputFields) {
    // The local engine has no Markdown output.
    if (engine == OcrEngine::kLocal && field.mode == CopyMode::kOcrMarkdown) continue;
    const std::string label = std::string(engine_label) + " " + std::string(field.label);
    if (auto r = add_shortcut_binding(*plan, label, profile->*field.text, ShortcutKind::output(engine, field.mode)); !r)
      return std::unexpected(r.error());
  }
  return plan;
}

// A faulty output shortcut fails the full plan, yet PrintScreen may still belong to a base
// feature, hence the second try. A PrintScreen set only for an output then goes unfound and the
// answer is none.
std::expected<std::optional<ShortcutBinding>, std::string> find_print_screen_binding(const AppSettings& settings) {
  auto plan = build_shortcut_plan(settings);
  if (!plan) plan = build_base_shortcut_plan(settings);
  if (!plan) return std::unexpected(plan.error());
  const ParsedShortcut print = print_screen_alone();
  for (const auto& binding : *plan) {
    if (binding.shortcut == print) return std::optional<ShortcutBinding>(binding);
  }
  return std::optional<ShortcutBinding>();
}

// Builds the plan under each profile, so the one not in use is checked too. llama_cpp needs no
// pass of its own, as it reads the Ollama profile.
std::expected<void, std::string> shortcut_settings_validate_engines(const AppSettings& settings) {
  for (const char* engine : {"local", "ollama"}) {
    AppSettings copy = settings;
    copy.ocr_engine = engine;
    if (auto plan = build_shortcut_plan(copy); !plan) return std::unexpected(plan.error());
  }
  return {};
}

// The kind cannot name the feature, because screenshot and scroll_capture can both be set to a
// scroll kind; the shortcut decides instead. Pass the settings the binding was planned from, or
// the name may fall to "shortcut" or to another feature.
std::string shortcut_feature(const AppSettings& settings, const ShortcutBinding& binding) {
  if (binding.kind.tag == Tag::kScreenshotOutput) return "output_" + std::string(copy_mode_name(binding.kind.copy_mode));
  for (const auto& f : kFeatures) {
    if (!(settings.*f.enabled)) continue;
    auto parsed = parse_shortcut(settings.*f.text);
    if (parsed && *parsed == binding.shortcut) return std::string(f.name);
  }
  return "shortcut";
}

std::string shortcut_feature_key(const AppSettings& settings, const ShortcutBinding& binding) {
  if (binding.kind.tag == Tag::kScreenshotOutput) {
    // Each engine but the local one gets the "ollama." prefix, matching the profile
    // build_shortcut_plan reads for it: a llama_cpp image binding is "ollama.output_image".
    const char* engine = binding.kind.engine == OcrEngine::kLocal ? "local." : "ollama.";
    return engine + shortcut_feature(settings, binding);
  }
  return shortcut_feature(settings, binding);
}

std::expected<ShortcutPlan, std::string> plan_shortcut_update_targets(const ShortcutPlan& registered,
                                                                      const AppSettings& old_settings,
                                                                      const AppSettings& new_settings,
                                                                      const std::vector<std::string>& changed_keys) {
  auto fresh = build_shortcut_plan(new_settings);
  if (!fresh) return fresh;
  // An old plan that cannot be built counts as empty, so no binding is taken as left unregistered
  // and the whole new plan becomes the target.
  const ShortcutPlan old_plan = build_shortcut_plan(old_settings).value_or(ShortcutPlan{});
  ShortcutPlan targets;
  for (const auto& binding : *fresh) {
    // Suppose F1 and F2 were both planned and only F1 is registered. A change to another shortcut
    // keeps F1 as a target and leaves F2 out; naming F2's feature key in changed_keys brings it
    // back. A binding with a new shortcut or kind is not in the old plan and so is a target.
    const bool left_unregistered = has_binding(old_plan, binding) && !has_binding(registered, binding);
    if (left_unregistered) {
      const std::string key = shortcut_feature_key(new_settings, binding);
      if (std::find(changed_keys.begin(), changed_keys.end(), key) == changed_keys.end()) continue;
    }
    targets.push_back(binding);
  }
  return targets;
}

}  // namespace tessmark::shortcuts
