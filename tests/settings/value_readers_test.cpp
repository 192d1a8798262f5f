// The value readers' exact error texts (they reach the front end) and the
// readers of the nested records.
#include <gtest/gtest.h>

#include "settings/settings.h"
#include "settings/settings_store.h"
#include "settings/value_readers.h"
#include "support/json.h"

namespace tessmark::settings {
namespace {

// Dereferences the parse result unchecked, so every literal passed in must be valid JSON.
Json j(const char* text) { return *json_parse(text); }

// Folds a read into one string so that successes and failures fit the same comparison. A success
// becomes "<ok>" whatever was read, so tests that care about the value dereference the result
// instead.
template <class T>
std::string error_of(const ReadResult<T>& r) {
  return r ? std::string("<ok>") : r.error();
}

// Runs one table through seven readers. Each row is parsed, sent to the reader its kind selects,
// and compared by its full error text, so a change of wording, quoting or punctuation in a reader
// fails here.
TEST(ValueReaders, ErrorTextsNameWhatWasFoundAndExpected) {
  struct Case {
    // Must match a name in the conditional chain below. Any other spelling falls through to the
    // text format reader, which is how the "format" row gets there.
    const char* kind;
    const char* value;
    std::string expected;
  };
  const Case cases[] = {
      {"bool", "null", "invalid type: null, expected a boolean"},
      {"bool", "1", "invalid type: integer `1`, expected a boolean"},
      {"bool", "\"true\"", "invalid type: string \"true\", expected a boolean"},
      {"text", "5", "invalid type: integer `5`, expected a string"},
      {"text", "[]", "invalid type: sequence, expected a string"},
      {"text", "{}", "invalid type: map, expected a string"},
      {"u32", "4294967295", "<ok>"},
      {"u32", "4294967296", "invalid value: integer `4294967296`, expected u32"},
      {"u32", "-1", "invalid value: integer `-1`, expected u32"},
      {"u32", "50.0", "invalid type: floating point `50.0`, expected u32"},
      {"u32", "1e3", "invalid type: floating point `1000.0`, expected u32"},
      {"u32", "true", "invalid type: boolean `true`, expected u32"},
      {"u64", "18446744073709551615", "<ok>"},
      {"u64", "18446744073709551616", "invalid type: floating point `1.8446744073709552e+19`, expected u64"},
      {"u64", "-5", "invalid value: integer `-5`, expected u64"},
      {"u64", "2.5", "invalid type: floating point `2.5`, expected u64"},
      {"list", "null", "invalid type: null, expected a sequence"},
      {"list", "[\"a\", 1]", "invalid type: integer `1`, expected a string"},
      {"enum", "\"Multi_column\"", "unknown variant `Multi_column`, expected `single_column` or `multi_column`"},
      {"enum", "{}", "invalid value: map, expected map with a single key"},
      {"enum", "{\"a\": null, \"b\": null}", "invalid value: map, expected map with a single key"},
      {"enum", "0", "invalid type: integer `0`, expected string or map"},
      {"enum", "{\"multi_column\": 1}", "invalid type: integer `1`, expected unit"},
      {"enum", "{\"multi_column\": null}", "<ok>"},
      {"format", "\"paragraph\"", "unknown variant `paragraph`, expected one of `lines`, `paragraphs`, `single_line`, `indented`"},
      {"text", "\"a\\nb\\u0007\\u00e9\\u0301\"", "<ok>"},
      {"bool", "\"a\\nb\\u0007\\u00e9\\u0301\\u00a0\"", "invalid type: string \"a\\nb\\u{7}é\\u{301}\\u{a0}\", expected a boolean"},
  };
  for (const auto& c : cases) {
    // Names the row in a failure message. The check in the loop does not stop the test, so several
    // rows can fail in one run.
    SCOPED_TRACE(std::string(c.kind) + " " + c.value);
    Json v = j(c.value);
    std::string kind = c.kind;
    std::string got = kind == "bool"   ? error_of(read_bool_value(v))
                      : kind == "text" ? error_of(read_text_value(v))
                      : kind == "u32"  ? error_of(read_u32_value(v))
                      : kind == "u64"  ? error_of(read_u64_value(v))
                      : kind == "list" ? error_of(read_text_list_value(v))
                      : kind == "enum" ? error_of(local_ocr_reading_order_from_value(v))
                                       : error_of(local_ocr_text_format_from_value(v));
    EXPECT_EQ(got, c.expected);
  }
}

// Pins where the notation changes: 1e15 is still written out in full and 1e16 takes an exponent,
// while 0.00001 stays plain and 1.5e-7 does not. Whole numbers keep a trailing ".0", which tells
// them from integers in the error texts, and negative zero keeps its sign.
TEST(ValueReaders, FloatsAreWrittenInTheShortestForm) {
  const std::pair<double, const char*> cases[] = {
      {1.5, "1.5"},         {50, "50.0"},     {0.00001, "0.00001"}, {1e15, "1000000000000000.0"},
      {1e16, "1e+16"},      {1.5e-7, "1.5e-7"}, {0.0, "0.0"},      {-0.0, "-0.0"},
      {-2.25, "-2.25"},     {123456.789, "123456.789"}};
  for (auto [value, text] : cases) EXPECT_EQ(json_float_text(value), text) << value;
}

TEST(SettingsObjectReader, FirstBadValueEndsTheReadAndUnknownKeysAreNeverLookedAt) {
  // This object and the next hold the same two bad members in opposite order, and the error
  // follows the order of the text. If the parsed object sorted its keys, onboarding_pending would
  // be reported both times.
  EXPECT_EQ(app_settings_read_value(j(R"({"onboarding_pending": 1, "theme": true})")).error(),
            "invalid type: integer `1`, expected a boolean");
  EXPECT_EQ(app_settings_read_value(j(R"({"theme": true, "onboarding_pending": 1})")).error(),
            "invalid type: boolean `true`, expected a string");
  EXPECT_EQ(app_settings_read_value(j("null")).error(), "invalid type: null, expected struct AppSettings");
  // Keys match by exact case, so "Onboarding_Pending" counts as unknown and the flag stays false.
  // Unknown members may hold null or a huge number without ending the read.
  auto s = app_settings_read_value(j(R"({"Onboarding_Pending": true, "": null, "x": 1e300, "theme": "dark"})"));
  ASSERT_TRUE(s) << s.error();
  EXPECT_FALSE(s->onboarding_pending);
  EXPECT_EQ(s->theme, "dark");
  EXPECT_EQ(app_settings_read_value(j(R"({"ocr_toolbar_collapsed": 1})")).error(),
            "invalid type: integer `1`, expected a boolean");
  // Null is a valid value for this optional member and means "not set", whereas the plain boolean
  // reader refuses null.
  EXPECT_EQ(app_settings_read_value(j(R"({"ocr_toolbar_collapsed": null})"))->ocr_toolbar_collapsed, std::nullopt);
  EXPECT_EQ(app_settings_read_value(j(R"({"max_history_count": 0})"))->max_history_count, 0u) << "range is the load's";
}

TEST(SubRecords, OutputShortcutProfiles) {
  // A record that is present but incomplete is filled member by member, which gives the fourth
  // shortcut "Ctrl+Alt+3" and the fifth "Ctrl+Alt+4".
  auto local = app_settings_read_value(j(R"({"local_screenshot_output_shortcuts": {"none": "X"}})"));
  ASSERT_TRUE(local);
  EXPECT_EQ(local->local_screenshot_output_shortcuts,
            (ScreenshotOutputShortcutProfile{"X", "Ctrl+Alt+1", "Ctrl+Alt+2", "Ctrl+Alt+3", "Ctrl+Alt+4"}));
  // With the whole record absent a different set of defaults applies: the fourth shortcut is empty
  // and the fifth is "Ctrl+Alt+3". The two sets must not be merged.
  EXPECT_EQ(app_settings_read_value(j("{}"))->local_screenshot_output_shortcuts,
            (ScreenshotOutputShortcutProfile{"Ctrl+Alt+0", "Ctrl+Alt+1", "Ctrl+Alt+2", "", "Ctrl+Alt+3"}));
  // A record may also be stored as an array, read by position, with the missing tail filled from
  // the member defaults.
  EXPECT_EQ(*output_shortcut_profile_from_value(j(R"(["A", "B"])")),
            (ScreenshotOutputShortcutProfile{"A", "B", "Ctrl+Alt+2", "Ctrl+Alt+3", "Ctrl+Alt+4"}));
  // An empty string is a stored value and is kept, not replaced by the default.
  EXPECT_EQ(*output_shortcut_profile_from_value(j(R"({"extra": 5, "image": ""})")),
            (ScreenshotOutputShortcutProfile{"Ctrl+Alt+0", "", "Ctrl+Alt+2", "Ctrl+Alt+3", "Ctrl+Alt+4"}));
  EXPECT_EQ(error_of(output_shortcut_profile_from_value(j(R"(["a","b","c","d","e","f"])"))),
            "invalid length 6, expected fewer elements in array");
  EXPECT_EQ(error_of(output_shortcut_profile_from_value(j(R"({"image": null})"))),
            "invalid type: null, expected a string");
  EXPECT_EQ(error_of(output_shortcut_profile_from_value(j("null"))),
            "invalid type: null, expected struct ScreenshotOutputShortcutProfile");
  ScreenshotOutputShortcutProfile p;
  // The lookup by name returns a pointer into the profile, or null for an unknown name, so callers
  // have to check it.
  EXPECT_NE(output_profile_field(p, "ocr_plaintext"), nullptr);
  EXPECT_EQ(output_profile_field(p, "bogus"), nullptr);
}

// Layout reading repairs instead of failing. For "ocr" the order keeps "delete" and "pin", drops
// the repeated "pin", the unknown "bogus" and the number 7, then appends the remaining buttons in
// their default order.
TEST(SubRecords, ToolbarLayoutsAreRebuiltFromWhateverIsStored) {
  auto prefs = record_toolbar_preferences_from_value(
      j(R"({"ocr": {"order": ["delete", "pin", "pin", "bogus", 7], "hidden": ["reveal-file"]},
            "paste": {"order": ["pin", "tags"], "hidden": ["tags", "recognize"]},
            "path_ref": {"hidden": []},
            "selection": {"order": ["copy-image"], "hidden": ["transfer"]}})"));
  EXPECT_EQ(prefs.ocr.order, (std::vector<std::string>{"delete", "pin", "tags", "note-view", "note-edit", "favorite",
                                                        "copy-content", "copy-image", "copy-path", "reveal-file"}));
  // Buttons hidden by default are added to the stored hidden list unless the stored order mentions
  // them. "delete" is in this order and so stays visible, while "note-edit" is not and gets
  // hidden. In "paste" neither is mentioned, so both are hidden.
  EXPECT_EQ(prefs.ocr.hidden, (std::vector<std::string>{"reveal-file", "note-edit"}));
  EXPECT_EQ(prefs.paste.hidden, (std::vector<std::string>{"tags", "note-edit", "reveal-file", "delete"}));
  EXPECT_EQ(prefs.path_ref, toolbar_layout_default()) << "no order mentions the default hidden ones";
  EXPECT_EQ(prefs.selection.order, selection_toolbar_layout_default().order);
  EXPECT_EQ(prefs.selection.hidden.front(), "transfer");
  // An order naming every button leaves nothing to add, so an empty hidden list stays empty and a
  // user who revealed all the buttons keeps them.
  Json complete = {{"ocr", {{"order", toolbar_layout_default().order}, {"hidden", Json::array()}}}};
  EXPECT_TRUE(record_toolbar_preferences_from_value(complete).ocr.hidden.empty());
  // A value of the wrong shape gives the default preferences, not an error.
  for (const char* v : {"\"x\"", "3", "null", "[]"})
    EXPECT_EQ(record_toolbar_preferences_from_value(j(v)), record_toolbar_preferences_default()) << v;
}

TEST(SubRecords, SmallRecordsAndLists) {
  EXPECT_EQ(*recording_sources_from_value(j("{}")), RecordingSources{});
  // Members left out are filled in, in the array form as in the object form; only surplus elements
  // are refused.
  EXPECT_EQ(*recording_sources_from_value(j("[false]")), (RecordingSources{false, false, false, false}));
  EXPECT_EQ(*recording_sources_from_value(j(R"({"clipboard": true})")), (RecordingSources{true, false, false, true}));
  EXPECT_EQ(error_of(recording_sources_from_value(j("[true,true,true,true,true]"))),
            "invalid length 5, expected fewer elements in array");
  EXPECT_EQ(error_of(recording_sources_from_value(j(R"({"paste": "yes"})"))),
            "invalid type: string \"yes\", expected a boolean");

  EXPECT_EQ(error_of(prompt_templates_from_value(j("{}"))), "invalid type: map, expected a sequence");
  // Templates have no defaults: an object lacking a member and an array that is too short are both
  // errors, each with its own text.
  EXPECT_EQ(error_of(prompt_templates_from_value(j(R"([{"id": "a", "name": "b"}])"))), "missing field `prompt`");
  EXPECT_EQ(*prompt_templates_from_value(j(R"([["a", "b", "c"]])")), (std::vector<PromptTemplate>{{"a", "b", "c"}}));
  EXPECT_EQ(error_of(prompt_templates_from_value(j(R"([["a", "b"]])"))),
            "invalid length 2, expected struct PromptTemplate with 3 elements");
  EXPECT_EQ(error_of(prompt_templates_from_value(j(R"(["a", "b"])"))),
            "invalid type: string \"a\", expected struct PromptTemplate");

  EXPECT_EQ(error_of(pdf_export_preset_from_value(j("{}"))), "missing field `format`");
  // Every member but the last is present, so the error shows that image_dpi is required too.
  EXPECT_EQ(error_of(pdf_export_preset_from_value(j(
                R"({"format": "txt", "range": "all", "page_number": "x", "page_start": 1, "roman_prefix": 0, "bookmarks": true})"))),
            "missing field `image_dpi`");
  EXPECT_EQ(error_of(pdf_export_preset_from_value(j(R"(["a","b","c",1,2,true])"))),
            "invalid length 6, expected struct PdfExportPreset with 7 elements");
  EXPECT_EQ(error_of(pdf_export_preset_from_value(j(R"(["a","b","c",1,2,true,3,4])"))),
            "invalid length 8, expected fewer elements in array");
  // Only types are checked here: the range "odd" and the largest u32 as image_dpi both pass.
  EXPECT_EQ(pdf_export_preset_from_value(j(R"(["txt","odd","c",1,2,true,4294967295])"))->image_dpi, 4294967295u);

  EXPECT_EQ(*pdf_preprocess_from_value(j("[true]")), (PreprocessOptions{true, false, false, false, false}));
  EXPECT_EQ(error_of(pdf_preprocess_from_value(j(R"({"binarize": 1})"))), "invalid type: integer `1`, expected a boolean");
  EXPECT_EQ(error_of(pdf_preprocess_from_value(j("null"))), "invalid type: null, expected struct PreprocessOptions");

  // The result wraps an optional: null is a successful read of "no history", hence the double
  // dereference on the next line. Repeated entries are kept.
  EXPECT_EQ(*payment_support_history_from_value(j("null")), std::nullopt);
  EXPECT_EQ(**payment_support_history_from_value(j("[5, 5]")), (std::vector<std::uint64_t>{5, 5}));
  EXPECT_EQ(error_of(payment_support_history_from_value(j("[-1]"))), "invalid value: integer `-1`, expected u64");
  EXPECT_EQ(error_of(payment_support_history_from_value(j("{}"))), "invalid type: map, expected a sequence");

  // The accent, surface and start page readers return a plain value and no error; a list or an
  // unrecognised spelling gives a fallback such as "emerald" or "glass".
  EXPECT_EQ(accent_color_from_value(j("\"violet\"")), "violet");
  EXPECT_EQ(accent_color_from_value(j("[\"ocean\"]")), "emerald");
  EXPECT_EQ(surface_style_from_value(j("\"Classic\"")), "glass");
  EXPECT_EQ(startup_page_from_value(j("\"transfer\"")), "transfer");
  // The sound readers can fail: an unrecognised string becomes "soft" here, but null is refused by
  // the notification reader below.
  EXPECT_EQ(*lan_sync_receive_sound_from_value(j("\"Chime\"")), "soft");
  EXPECT_EQ(error_of(notification_sound_from_value(j("null"))), "invalid type: null, expected a string");
}

}  // namespace
}  // namespace tessmark::settings


namespace tessmark::settings {
namespace {

// Compares whole strings, so member order and key spelling count. Absent optionals are written as
// null instead of being left out, the largest 64-bit count keeps all its digits, and the timestamp
// may be negative.
TEST(ClipboardStatus, SerialisesEveryMemberInOrderWithNulls) {
  EXPECT_EQ(clipboard_collection_status_to_json({}),
            R"({"enabled":false,"state":"off","errorCode":null,"savedCount":0,"countAvailable":false,"lastSavedAt":null})");
  EXPECT_EQ(clipboard_collection_status_to_json({true, "blocked", "no_types", 18446744073709551615ull, true, -5}),
            R"({"enabled":true,"state":"blocked","errorCode":"no_types","savedCount":18446744073709551615,"countAvailable":true,"lastSavedAt":-5})");
}

}  // namespace
}  // namespace tessmark::settings
