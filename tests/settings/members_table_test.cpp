// The members table against every other list of the settings members (kept as
// fixtures/): names, order, the values of absent keys and of a brand-new object,
// and the allowed sets and ranges, so that no copy can drift from the table.
#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <sstream>

#include "settings/settings.h"
#include "settings/settings_store.h"
#include "support/json.h"
#include "testing/temp_dir.h"

namespace tessmark::settings {
namespace {

std::string fixture_path(const std::string& name) {
  return tessmark::testing::source_dir() + "/tests/settings/fixtures/" + name;
}

// Rows of a tab-separated fixture, header line skipped.
std::vector<std::vector<std::string>> read_rows(const std::string& name) {
  // A file that cannot be opened marks the test as failed but still returns, with no rows; the
  // loops of the callers then have nothing to walk.
  std::ifstream in(fixture_path(name));
  EXPECT_TRUE(in.good()) << name;
  std::vector<std::vector<std::string>> rows;
  std::string line;
  while (std::getline(in, line)) {
    // The header line is skipped because it starts with '#', not because it comes first, so a
    // fixture's header must keep that sign.
    if (line.empty() || line[0] == '#') continue;
    std::vector<std::string> cells;
    // Splitting this way keeps an empty cell in the middle but drops an empty last one: "a\t\tb"
    // gives three cells, "a\t" gives one. That is why the callers check the row length before they
    // read the notes column.
    std::stringstream ss(line);
    std::string cell;
    while (std::getline(ss, cell, '\t')) cells.push_back(cell);
    rows.push_back(cells);
  }
  return rows;
}

// The value a cell states when it states a plain literal; nullopt for prose.
std::optional<Json> literal(std::string text) {
  // Everything from the first semicolon on is a remark. The cut does not look at quotes, so a
  // quoted text that holds a semicolon loses its closing quote and counts as prose further down.
  if (auto semi = text.find(';'); semi != std::string::npos) text = text.substr(0, semi);
  while (!text.empty() && text.back() == ' ') text.pop_back();
  if (text == "true" || text == "false") return Json(text == "true");
  if (text == "null" || text == "none") return Json(nullptr);
  if (text == "[]" || text == "empty list" || text == "an empty list") return Json::array();
  if (text == "the empty string" || text == "an empty text") return Json("");
  // Digits alone make a number; "14 days" and "-1" fall through to prose. The result is unsigned,
  // which matters for members that hold 64-bit values.
  if (!text.empty() && std::all_of(text.begin(), text.end(), ::isdigit)) return Json(std::stoull(text));
  if (text.starts_with("[\"")) return json_parse(text);
  if (text.starts_with("\"")) {
    auto close = text.find('"', 1);
    if (close == std::string::npos) return std::nullopt;
    std::string rest = text.substr(close + 1);
    // After the closing quote just a bracketed remark may follow: "dark" (note) states the text
    // dark, while "a" or "b" is prose, since it does not settle on one value.
    if (!rest.empty() && !rest.starts_with(" (")) return std::nullopt;
    return Json(text.substr(1, close - 1));
  }
  return std::nullopt;
}

// The fresh-install value a cell states after "fresh install:", if any.
std::optional<Json> fresh_literal(const std::string& text) {
  // The plain reader cuts a cell at its first semicolon, so a cell like "true; fresh install:
  // false" gives true there and false here. The rest goes through the same reader, with the same
  // rules for remarks and prose.
  auto at = text.find("fresh install: ");
  if (at == std::string::npos) return std::nullopt;
  return literal(text.substr(at + std::string("fresh install: ").size()));
}

// The position in the table is the common key of this file: row i of each list is compared with
// member i.
const FieldSpec& field(std::size_t i) { return app_settings_fields()[i]; }

TEST(MembersTable, HasTheMembersInTheOrderOfEveryList) {
  ASSERT_EQ(app_settings_fields().size(), 133u);
  struct List {
    const char* file;
    int name_column;
    bool has_position;
  };
  // Three of the lists start with a position column, which moves the name to column 1; the two
  // reader lists start with the name itself.
  for (const List& list : {List{"members_file_table.tsv", 1, true}, List{"members_absent_values.tsv", 1, true},
                           List{"members_command_index.tsv", 1, true}, List{"members_key_readers.tsv", 0, false},
                           List{"members_command_readers.tsv", 0, false}}) {
    SCOPED_TRACE(list.file);
    auto rows = read_rows(list.file);
    // This has to end the test, not just record a failure: the loop below uses the row number as
    // an index into the table.
    ASSERT_EQ(rows.size(), 133u);
    for (std::size_t i = 0; i < rows.size(); ++i) {
      if (list.has_position) {
        EXPECT_EQ(rows[i][0], std::to_string(i));
      }
      EXPECT_EQ(rows[i][static_cast<std::size_t>(list.name_column)], field(i).name) << "position " << i;
      // The way back from name to position must agree too. It also catches a name used twice,
      // because a lookup can give just one position for both.
      EXPECT_EQ(app_settings_field_from_str(field(i).name), i);
    }
  }
}

TEST(MembersTable, AbsentAndFreshValuesMatchEveryListThatStatesThem) {
  int compared = 0;
  // Compares one cell with the table. Prose is passed over without a failure and without being
  // counted, so the total kept in compared is what shows that the lists were really read.
  auto check = [&](std::size_t i, const std::string& cell, bool fresh, const char* where) {
    auto value = literal(cell);
    if (!value) return;
    ++compared;
    Json actual = fresh ? field(i).fresh_json() : field(i).absent_json();
    EXPECT_EQ(actual, *value) << where << ": " << field(i).name << " cell '" << cell << "'";
  };
  // Default column = brand-new value; "absent: X" in the notes = absent value, else the same.
  auto table = read_rows("members_file_table.tsv");
  for (std::size_t i = 0; i < table.size(); ++i) {
    // The notes cell is missing from a row that has no notes. The default in column 3 has no such
    // guard and must be present in each row.
    const std::string notes = table[i].size() > 4 ? table[i][4] : "";
    check(i, table[i][3], true, "file table default");
    // The match holds iterators into notes, so notes must be a named string that outlives it.
    std::smatch m;
    // The note gives a quoted text or one bare word. The quotes are captured with it, so "x" is
    // read as a text and false as a boolean. Without such a note the default also serves as the
    // absent value, unless the notes say the member is derived before decoding; then no absent
    // value is checked from this list.
    if (std::regex_search(notes, m, std::regex("absent: (\"[^\"]*\"|\\w+)"))) check(i, m[1], false, "file table notes");
    else if (notes.find("derived before decoding") == std::string::npos) check(i, table[i][3], false, "file table default");
  }
  auto absent = read_rows("members_absent_values.tsv");
  for (std::size_t i = 0; i < absent.size(); ++i) check(i, absent[i][3], false, "absent values");
  auto readers = read_rows("members_key_readers.tsv");
  for (std::size_t i = 0; i < readers.size(); ++i) {
    check(i, readers[i][3], false, "key readers");
    // One cell can state both values, so it is checked twice: the part before the semicolon as the
    // absent value, the part after the marker as the fresh one.
    if (auto fresh = fresh_literal(readers[i][3])) {
      ++compared;
      EXPECT_EQ(field(i).fresh_json(), *fresh) << field(i).name;
    }
  }
  auto command = read_rows("members_command_readers.tsv");
  for (std::size_t i = 0; i < command.size(); ++i) check(i, command[i][2], false, "command readers");
  // Guards the skipping of prose: if cells were reworded so that the reader no longer understood
  // them, the checks above would pass without comparing anything.
  EXPECT_GT(compared, 450);  // the lists state most values as plain literals

  // These members differ between a brand-new object and an all-absent one: five by their
  // notes, and the shortcuts whose brand-new values moved to Super while older files keep theirs.
  std::vector<std::string> differing;
  for (const auto& f : app_settings_fields())
    if (f.fresh_json() != f.absent_json()) differing.emplace_back(f.name);
  // The names are collected in table order, and the comparison depends on it. A new member whose
  // two values differ must be added here at its place in the table.
  EXPECT_EQ(differing, (std::vector<std::string>{"onboarding_pending", "clipboard_collection_enabled",
                                                 "notification_system_enabled", "notification_sound_enabled",
                                                 "notify_ocr_done", "text_paste_shortcut",
                                                 "local_screenshot_output_shortcuts",
                                                 "ollama_screenshot_output_shortcuts", "toggle_window_shortcut"}));
  // No brand-new global shortcut takes a combination the programs in use rely on.
  for (const auto& f : app_settings_fields()) {
    const std::string name(f.name);
    // This also lets through mode members with "shortcut" in their name; their texts hold no
    // "Ctrl+", so neither check below can fail on them.
    if (name.find("shortcut") == std::string::npos) continue;
    std::vector<std::string> texts;
    const Json fresh = f.fresh_json();
    // A shortcut member is either one text or an object from output mode to text, and both forms
    // end up in one list.
    if (fresh.is_string()) texts.push_back(fresh.get<std::string>());
    if (fresh.is_object())
      for (const auto& [mode, text] : fresh.items())
        if (text.is_string()) texts.push_back(text.get<std::string>());
    for (const auto& text : texts) {
      SCOPED_TRACE(name + " " + text);
      const bool ctrl = text.find("Ctrl+") != std::string::npos, shift = text.find("Shift+") != std::string::npos,
                 alt = text.find("Alt+") != std::string::npos, super = text.find("Super+") != std::string::npos;
      const char last = text.empty() ? '\0' : text.back();
      // The key counts as a digit or letter when it is a single character right after a plus sign:
      // "Ctrl+9" does, "Ctrl+F1" does not, as F stands before the 1. The size test comes first
      // because the index would wrap round on a shorter text.
      const bool digit = text.size() >= 2 && text[text.size() - 2] == '+' && last >= '0' && last <= '9';
      const bool letter = text.size() >= 2 && text[text.size() - 2] == '+' && last >= 'A' && last <= 'Z';
      EXPECT_FALSE(ctrl && shift && !alt && !super && letter) << "Ctrl+Shift+letter";
      // Alt is left out on purpose of the condition, so Ctrl+Alt+1 is refused like Ctrl+1. Adding
      // Super or Shift makes the combination acceptable.
      EXPECT_FALSE(ctrl && !shift && !super && digit) << "Ctrl+digit or Ctrl+Alt+digit";
    }
  }
}

TEST(MembersTable, AllowedSetsAndRangesMatchTheNotes) {
  auto table = read_rows("members_file_table.tsv");
  int rules = 0;
  for (std::size_t i = 0; i < table.size(); ++i) {
    const std::string notes = table[i].size() > 4 ? table[i][4] : "";
    auto at = notes.find("allowed: ");
    const FieldRule& rule = field(i).rule;
    // The check runs both ways: a member whose notes give no allowed values must not carry a set
    // or range rule in the table either.
    if (at == std::string::npos) {
      EXPECT_TRUE(rule.kind != RuleKind::kOneOf && rule.kind != RuleKind::kRange) << field(i).name;
      continue;
    }
    ++rules;
    std::string allowed = notes.substr(at + 9);
    std::smatch m;
    // A range must open the note: "1 to 5000" gives min 1 and max 5000. Anything else is taken as
    // a set of quoted names.
    if (std::regex_search(allowed, m, std::regex("^(\\d+) to (\\d+)"))) {
      EXPECT_EQ(rule.kind, RuleKind::kRange) << field(i).name;
      EXPECT_EQ(rule.min, std::stoull(m[1]));
      EXPECT_EQ(rule.max, std::stoull(m[2]));
      continue;
    }
    EXPECT_EQ(rule.kind, RuleKind::kOneOf) << field(i).name;
    std::vector<std::string> names, expected;
    // A name is made of lower-case letters and underscores here; an allowed name with a digit or
    // capital would need a wider pattern.
    static const std::regex quoted("\"([a-z_]+)\"");
    for (auto it = std::sregex_iterator(allowed.begin(), allowed.end(), quoted);
         it != std::sregex_iterator(); ++it)
      expected.push_back((*it)[1]);
    for (auto n : rule.names) names.emplace_back(n);
    // Sorting both sides makes the order of the names in the note irrelevant, but a name given
    // twice still fails.
    std::sort(names.begin(), names.end());
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(names, expected) << field(i).name;
  }
  // Counts the rows with an allowed note, so a note that loses its marker is noticed. It changes
  // with each member that gains or loses a rule.
  EXPECT_EQ(rules, 10);
}

TEST(MembersTable, KeptKeysOfSaveAreTheListedOnes) {
  std::ifstream in(fixture_path("save_kept_members.txt"));
  std::vector<std::string> expected, actual;
  for (std::string line; std::getline(in, line);)
    if (!line.empty()) expected.push_back(line);
  for (auto k : save_settings_kept_keys()) {
    actual.emplace_back(k);
    // A kept key must be a member of the table, so a renamed member cannot leave a dead key
    // behind. The comparison after the loop covers the order as well.
    EXPECT_TRUE(app_settings_field_from_str(k)) << k;
  }
  EXPECT_EQ(actual, expected);
}

}  // namespace
}  // namespace tessmark::settings
