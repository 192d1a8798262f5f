// The shortcut grammar and the plan derived from the settings: what parses to
// what, which messages a bad plan gives, and which bindings a change targets.
#include <gtest/gtest.h>

#include "shortcuts/shortcuts.h"

namespace tessmark::shortcuts {
namespace {

using settings::AppSettings;
using Tag = ShortcutKind::Tag;
using Kind = ShortcutTokenError::Kind;

// Uses EXPECT because an ASSERT cannot leave a function that returns a value. On a failed parse it
// reports the text and goes on with a default shortcut.
ParsedShortcut parsed(std::string_view text) {
  auto p = parse_shortcut(text);
  EXPECT_TRUE(p.has_value()) << text;
  return p.value_or(ParsedShortcut{});
}

// One row of the grammar table. `kind` matters only in rows that expect an error, and `error_text`
// is compared only where a row gives it.
struct ParseCase {
  std::string_view text;
  std::string_view text_form;  // empty: an error of `kind`
  Kind kind = Kind::kInvalidFormat;
  std::string_view error_text = {};
};

// The text form has a fixed modifier order of shift, control, alt, super, whatever order was
// typed: "Ctrl+Shift+S" becomes "shift+control+KeyS". Aliases collapse to one name, so OPTION
// gives alt and Command gives super, while number pad keys keep names of their own.
constexpr ParseCase kParseCases[] = {
    {"Ctrl+Shift+S", "shift+control+KeyS"},
    {"Alt+Super+L", "alt+super+KeyL"},
    {"ctrl + alt + 1", "control+alt+Digit1"},
    {"CONTROL+OPTION+DIGIT1", "control+alt+Digit1"},
    {"Ctrl+Ctrl+S", "control+KeyS"},  // a repeated modifier is harmless
    {"CmdOrCtrl+Command+K", "control+super+KeyK"},
    {"PrintScreen", "PrintScreen"},
    {"printscreen", "PrintScreen"},
    {"F1", "F1"},
    {"Shift+F24", "shift+F24"},
    {"Alt+F5", "alt+F5"},
    {"Num5", "Numpad5"},
    {"Ctrl+NumPlus", "control+NumpadAdd"},
    {"Ctrl+`", "control+Backquote"},
    {"Ctrl+.", "control+Period"},
    {"Esc", "Escape"},
    {"Ctrl+Up", "control+ArrowUp"},
    {"Ctrl+PageDown", "control+PageDown"},
    {"Super+PauseBreak", "super+Pause"},
    {"VolumeUp", "AudioVolumeUp"},
    {"Ctrl+MediaTrackPrev", "control+MediaTrackPrevious"},
    {"\u00a0Ctrl\u3000+K", "control+KeyK"},  // Unicode blanks around tokens
    {"Ctrl+", "", Kind::kEmptyToken, "Found empty token while parsing hotkey: Ctrl+"},
    {"+A", "", Kind::kEmptyToken},
    {"Ctrl+ +A", "", Kind::kEmptyToken},
    {"Ctrl+Shift", "", Kind::kInvalidFormat,
     "Invalid hotkey format: \"Ctrl+Shift\", an hotkey should have the modifiers first and only one main key, for "
     "example: \"Shift + Alt + K\""},
    {"A+Ctrl", "", Kind::kInvalidFormat},
    {"Ctrl+A+B", "", Kind::kInvalidFormat},
    {"Ctrl+Foo", "", Kind::kUnsupportedKey},
    {" PrintScreen", "", Kind::kUnsupportedKey},  // no "+": looked up untrimmed
    {"F25", "", Kind::kUnsupportedKey},
    {"F0", "", Kind::kUnsupportedKey},
    {"Ctrl+Plus", "", Kind::kUnsupportedKey},  // "+" itself cannot be written
    {"", "", Kind::kUnsupportedKey},
};

// The assertions sit directly in the loop, so the first row that parses to the wrong side ends the
// test. The trace names the row's input.
TEST(ShortcutGrammar, ParsesTheTableOfCases) {
  for (const auto& c : kParseCases) {
    SCOPED_TRACE(c.text);
    auto p = parse_shortcut(c.text);
    if (!c.text_form.empty()) {
      // Must be fatal, because the next line dereferences the result.
      ASSERT_TRUE(p.has_value()) << p.error().message();
      EXPECT_EQ(shortcut_text(*p), c.text_form);
    } else {
      ASSERT_FALSE(p.has_value()) << shortcut_text(*p);
      EXPECT_EQ(p.error().kind, c.kind);
      if (!c.error_text.empty()) {
        EXPECT_EQ(p.error().message(), c.error_text);
      }
    }
  }
  // The error carries only the offending token, not the whole hotkey text.
  EXPECT_EQ(parse_shortcut("Ctrl+Foo").error().text, "Foo");
  EXPECT_TRUE(parse_shortcut("Ctrl+Foo").error().message().starts_with("Couldn't recognize \"Foo\" as a valid key for hotkey"));
}

// Walks every Key below kCount with three modifier sets: none, Ctrl with Shift, and Alt with
// Super. Together they touch all four modifiers. For each, the text form must parse back to an
// equal shortcut and the id alone must restore it, so a new key without a parsable text form fails
// here.
TEST(ShortcutGrammar, EveryKeyTextFormParsesBackAndIdentifiesItsShortcut) {
  for (unsigned k = 0; k < static_cast<unsigned>(Key::kCount); ++k) {
    for (std::uint32_t mods : {0u, kCtrl | kShift, kAlt | kSuper}) {
      const ParsedShortcut s = make_shortcut(mods, static_cast<Key>(k));
      auto back = parse_shortcut(shortcut_text(s));
      ASSERT_TRUE(back.has_value()) << shortcut_text(s);
      EXPECT_EQ(*back, s) << shortcut_text(s);
      EXPECT_EQ(shortcut_from_id(s.id), s);
    }
  }
  // Equality follows the meaning and not the spelling, yet the digit row and the number pad stay
  // apart: Ctrl+1 and Ctrl+Num1 need different ids.
  EXPECT_EQ(parsed("Ctrl+Alt+1"), parsed("CONTROL+OPTION+DIGIT1"));
  EXPECT_NE(parsed("Ctrl+1").id, parsed("Ctrl+Num1").id);
  EXPECT_EQ(parsed("PrintScreen"), print_screen_alone());
}

// The base from which the plan tests make their edits. Three features are on: screenshot, toggle
// window and text paste. Their keys collide neither with each other nor with the outputs, so a
// failure comes from the edit a test makes.
AppSettings plain_settings() {
  AppSettings s;
  s.screenshot_shortcut_enabled = true;
  s.screenshot_shortcut = "Ctrl+Alt+S";
  s.screenshot_annotate_shortcut_enabled = false;
  s.screenshot_merge_shortcut_enabled = false;
  s.scroll_capture_shortcut_enabled = false;
  s.toggle_window_shortcut_enabled = true;
  s.toggle_window_shortcut = "Ctrl+Alt+T";
  s.clipboard_collection_shortcut_enabled = false;
  s.text_paste_shortcut_enabled = true;
  s.text_paste_shortcut = "Ctrl+Shift+V";
  s.path_ref_shortcut_enabled = false;
  s.ocr_engine = "local";
  // The fourth entry is the Markdown output, left blank for the local engine. The plain text
  // output therefore sits on Ctrl+Alt+3 here, but on Ctrl+Alt+4 in the Ollama profile below.
  s.local_screenshot_output_shortcuts = {"Ctrl+Alt+0", "Ctrl+Alt+1", "Ctrl+Alt+2", "", "Ctrl+Alt+3"};
  s.ollama_screenshot_output_shortcuts = {"Ctrl+Alt+0", "Ctrl+Alt+1", "Ctrl+Alt+2", "Ctrl+Alt+3", "Ctrl+Alt+4"};
  s.screenshot_shortcut_capture_mode = "region";
  s.scroll_capture_shortcut_mode = "manual";
  return s;
}

// The plan lists enabled features first, in a fixed order, and then the outputs of the active
// engine's profile. Callers can rely on the index, which is why the checks below address bindings
// by position.
TEST(ShortcutPlan, OrderKindsAndOutputsFollowTheSettings) {
  AppSettings s = plain_settings();
  auto plan = build_shortcut_plan(s);
  ASSERT_TRUE(plan.has_value()) << plan.error();
  ASSERT_EQ(plan->size(), 7u);  // three features and four local outputs (no Markdown)
  EXPECT_EQ((*plan)[0], (ShortcutBinding{parsed("Ctrl+Alt+S"), ShortcutKind::of(Tag::kScreenshotRegion)}));
  EXPECT_EQ((*plan)[1].kind, ShortcutKind::of(Tag::kToggleWindow));
  EXPECT_EQ((*plan)[2].kind, ShortcutKind::of(Tag::kTextPaste));
  // Features take indexes 0 to 2 and outputs start at 3. Without Markdown the four local outputs
  // end at 6, so the last one is plain text.
  EXPECT_EQ((*plan)[6].kind, ShortcutKind::output(OcrEngine::kLocal, CopyMode::kOcrPlaintext));

  // llama_cpp takes its keys from the Ollama profile, which has all five outputs: 3 + 5 = 8
  // bindings. Index 6 is now Markdown and plain text moves to 7. The bindings still name kLlamaCpp
  // as their engine.
  s.ocr_engine = "llama_cpp";
  plan = build_shortcut_plan(s);
  ASSERT_TRUE(plan.has_value());
  ASSERT_EQ(plan->size(), 8u);
  EXPECT_EQ((*plan)[6].kind, ShortcutKind::output(OcrEngine::kLlamaCpp, CopyMode::kOcrMarkdown));

  // Here the screenshot feature itself captures by scrolling, while the scroll capture feature is
  // on as well. Both yield the same kind, since only a repeated key counts as a duplicate. Scroll
  // capture takes index 1, ahead of toggle window.
  s.screenshot_shortcut_capture_mode = "scroll_auto";
  s.scroll_capture_shortcut_enabled = true;
  s.scroll_capture_shortcut = "Ctrl+Alt+R";
  s.scroll_capture_shortcut_mode = "auto";
  plan = build_shortcut_plan(s);
  ASSERT_TRUE(plan.has_value()) << plan.error();  // two ScrollCaptureAuto bindings on two keys are allowed
  EXPECT_EQ((*plan)[0].kind, ShortcutKind::of(Tag::kScrollCaptureAuto));
  EXPECT_EQ((*plan)[1].kind, ShortcutKind::of(Tag::kScrollCaptureAuto));
}

// Each case edits a fresh copy of the plain settings, so one edit cannot hide another. The
// messages are compared whole because they quote the stored text as typed, as in 'Cmd+Num5', and
// not its normalized form.
TEST(ShortcutPlan, RefusesWithTheFirstFailingMessage) {
  struct Case {
    std::function<void(AppSettings&)> edit;
    std::string message;
  };
  const Case cases[] = {
      {[](AppSettings& s) { s.text_paste_shortcut = "  "; }, "The pasted content shortcut is empty"},
      {[](AppSettings& s) { s.text_paste_shortcut = "Ctrl+"; },
       "Invalid pasted content shortcut 'Ctrl+': Found empty token while parsing hotkey: Ctrl+"},
      {[](AppSettings& s) { s.screenshot_shortcut = "Super+1"; },
       "The shortcut 'Super+1' is reserved by Windows for taskbar actions; use a number shortcut without the Win key"},
      {[](AppSettings& s) { s.screenshot_shortcut = "Cmd+Num5"; },
       "The shortcut 'Cmd+Num5' is reserved by Windows for taskbar actions; use a number shortcut without the Win key"},
      // The later feature's stored text is quoted, whatever its letter case.
      {[](AppSettings& s) { s.text_paste_shortcut = "ctrl+alt+t"; }, "Shortcut 'ctrl+alt+t' is assigned more than once"},
      {[](AppSettings& s) { s.local_screenshot_output_shortcuts.image = "Ctrl+Alt+T"; },
       "Shortcut 'Ctrl+Alt+T' is assigned more than once"},
      {[](AppSettings& s) { s.screenshot_shortcut_capture_mode = "Region"; },
       "Unknown screenshot shortcut capture mode: Region"},
      {[](AppSettings& s) {
         // The mode is checked even though the feature is off, and the check is case-sensitive:
         // "Auto" is refused where "auto" is valid.
         s.scroll_capture_shortcut_enabled = false;
         s.scroll_capture_shortcut_mode = "Auto";
       },
       "Unknown scroll capture shortcut mode: Auto"},
      {[](AppSettings& s) {
         // The engine must change too, because with "local" an empty Ollama image shortcut is
         // never looked at.
         s.ocr_engine = "ollama";
         s.ollama_screenshot_output_shortcuts.image = "";
       },
       "The Ollama image screenshot output shortcut is empty"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    AppSettings s = plain_settings();
    c.edit(s);
    auto plan = build_shortcut_plan(s);
    ASSERT_FALSE(plan.has_value());
    EXPECT_EQ(plan.error(), c.message);
  }
  // Disabled features and the inactive profile are not looked at.
  AppSettings s = plain_settings();
  // The merge key repeats the toggle window key and the path reference key does not parse, but
  // both features are off, so neither blocks the plan.
  s.screenshot_merge_shortcut = "Ctrl+Alt+T";
  s.path_ref_shortcut = "nonsense+";
  s.ollama_screenshot_output_shortcuts.image = "";
  EXPECT_TRUE(build_shortcut_plan(s).has_value());
  // ... but the change validation builds both profiles, local first.
  s.ollama_screenshot_output_shortcuts.image = "Ctrl+Alt+T";
  // With the local engine active, the clash between the Ollama image output and toggle window
  // shows up only in this check. The plan for the running engine still builds, as the next line
  // confirms.
  EXPECT_EQ(shortcut_settings_validate_engines(s).error(), "Shortcut 'Ctrl+Alt+T' is assigned more than once");
  EXPECT_TRUE(build_shortcut_plan(s).has_value());
}

// The lookup has two layers: the outer result says whether a plan could be built, the inner
// optional whether PrintScreen is in it. It falls back to the features alone when the outputs are
// what breaks the full plan.
TEST(ShortcutPlan, FindsPrintScreenAlsoWhenOnlyTheBasePlanBuilds) {
  AppSettings s = plain_settings();
  s.toggle_window_shortcut = "PrintScreen";
  s.local_screenshot_output_shortcuts.image = "";  // full plan fails
  auto found = find_print_screen_binding(s);
  ASSERT_TRUE(found.has_value());
  ASSERT_TRUE(found->has_value());
  EXPECT_EQ((*found)->kind, ShortcutKind::of(Tag::kToggleWindow));
  EXPECT_FALSE((*found)->kind.is_capture());

  // Only PrintScreen without modifiers counts. With Ctrl the lookup succeeds and finds nothing,
  // which is not an error.
  s.toggle_window_shortcut = "Ctrl+PrintScreen";
  found = find_print_screen_binding(s);
  ASSERT_TRUE(found.has_value());
  EXPECT_FALSE(found->has_value());

  // A bad capture mode breaks the base plan as well, so nothing is left to fall back to and the
  // error comes through.
  s.screenshot_shortcut_capture_mode = "bogus";
  EXPECT_EQ(find_print_screen_binding(s).error(), "Unknown screenshot shortcut capture mode: bogus");
}

// A feature binding is named by the feature whose stored key it matches, not by its kind.
// Ctrl+Alt+S is the screenshot key, so even a scroll capture kind on it reports "screenshot", and
// F9, which no feature uses, gives the general name "shortcut".
TEST(ShortcutPlan, FeatureNamesOfBindings) {
  AppSettings s = plain_settings();
  s.path_ref_shortcut_enabled = true;
  s.path_ref_shortcut = "Alt+Super+L";
  EXPECT_EQ(shortcut_feature(s, {parsed("alt+super+l"), ShortcutKind::of(Tag::kPathReference)}), "path_reference");
  EXPECT_EQ(shortcut_feature(s, {parsed("Ctrl+Alt+S"), ShortcutKind::of(Tag::kScrollCaptureManual)}), "screenshot");
  EXPECT_EQ(shortcut_feature(s, {parsed("F9"), ShortcutKind::of(Tag::kTextPaste)}), "shortcut");
  // An output is named by its copy mode. The key form adds the profile as a prefix, and that is
  // "ollama" for llama_cpp too, as both engines share one profile.
  const ShortcutBinding output{parsed("Ctrl+Alt+1"), ShortcutKind::output(OcrEngine::kLlamaCpp, CopyMode::kImage)};
  EXPECT_EQ(shortcut_feature(s, output), "output_image");
  EXPECT_EQ(shortcut_feature_key(s, output), "ollama.output_image");

  // The failure record holds the normalized text of the shortcut. `taken` decides only the reason:
  // "conflict" when true, otherwise "unavailable".
  const auto conflict = build_shortcut_registration_failure(s, output, /*taken=*/true);
  EXPECT_EQ(conflict, (ShortcutRegistrationFailure{"output_image", "control+alt+Digit1", "conflict"}));
  EXPECT_EQ(build_shortcut_registration_failure(s, output, /*taken=*/false).reason, "unavailable");
}

// An update aims for what is registered now plus the features named as changed. A shortcut that
// failed earlier is not retried by an unrelated change, so its old failure cannot block that
// change.
TEST(ShortcutPlan, UpdateTargetsRetryOnlyTheChangedFeature) {
  AppSettings old_settings = plain_settings();
  AppSettings next = old_settings;
  next.text_paste_shortcut = "Ctrl+Shift+P";
  const ShortcutPlan old_plan = build_shortcut_plan(old_settings).value();
  // Toggle window failed at start-up: registered holds everything else.
  ShortcutPlan registered;
  for (const auto& b : old_plan) {
    if (b.kind != ShortcutKind::of(Tag::kToggleWindow)) registered.push_back(b);
  }
  // Toggle window is wanted by the settings but missing from `registered`, and only text_paste is
  // named, so Ctrl+Alt+T stays out while the new paste key comes in.
  auto targets = plan_shortcut_update_targets(registered, old_settings, next, {"text_paste"});
  ASSERT_TRUE(targets.has_value());
  EXPECT_FALSE(has_shortcut(*targets, parsed("Ctrl+Alt+T")));
  EXPECT_TRUE(has_shortcut(*targets, parsed("Ctrl+Shift+P")));

  // Naming toggle_window is what brings its shortcut back into the targets, with its key
  // unchanged.
  targets = plan_shortcut_update_targets(registered, old_settings, next, {"toggle_window"});
  ASSERT_TRUE(targets.has_value());
  EXPECT_TRUE(has_shortcut(*targets, parsed("Ctrl+Alt+T")));

  // Invalid new settings are refused with the plan's own message before there are any targets.
  next.text_paste_shortcut = "";
  EXPECT_EQ(plan_shortcut_update_targets(registered, old_settings, next, {"text_paste"}).error(),
            "The pasted content shortcut is empty");
}

}  // namespace
}  // namespace tessmark::shortcuts
