// Reading an update manifest and deciding the check's answer, for a given running version.
#include <gtest/gtest.h>

#include "app_update/app_update.h"

namespace tessmark::app_update {
namespace {

// Entry and more go into the text unescaped, so a case can pass broken or repeated JSON on
// purpose. The entry sits under linux-x64, the platform these tests are answered for. Text in more
// follows the closing brace of platforms and so has to start with its own comma:
// `,"extra":{"a":1}` adds one more top-level key.
std::string manifest(const std::string& entry, const std::string& more = "", const std::string& language = "en") {
  return R"({"schemaVersion":2,"language":")" + language + R"(","platforms":{"linux-x64":)" + entry + "}" + more + "}";
}
std::string entry(const std::string& version) {
  return R"({"version":")" + version + R"(","url":"https://example.org/get"})";
}
// The result starts with a comma because it is meant for the more argument of manifest(). All
// releases get the same date, label, summary and note, so a test can tell them apart by version
// alone.
std::string notes(std::initializer_list<std::string> versions) {
  std::string out = R"(,"releases":[)";
  bool first = true;
  for (const auto& v : versions) {
    if (!first) out += ",";
    first = false;
    out += R"({"version":")" + v + R"(","date":"d","dateLabel":"l","summary":"s","notes":[{"title":"t","text":"x"}]})";
  }
  return out + "]";
}
// Keeps the order of the answer, so comparing the returned list checks the sorting as well as the
// selection.
std::vector<std::string> versions_of(const Json& result) {
  std::vector<std::string> out;
  for (const auto& r : result["releases"]) out.push_back(r["version"]);
  return out;
}

TEST(ReleaseVersion, OnlyThreePlainNumbers) {
  // 18446744073709551615 is the largest unsigned 64-bit value and still reads; one more has to be
  // refused instead of wrapping round to 0. A lone 0 is a valid part, but a leading zero as in 01
  // is not, and neither blanks nor signs are skipped.
  const std::pair<std::string_view, bool> cases[] = {
      {"1.4.0", true},  {"0.0.0", true},      {"18446744073709551615.0.1", true},
      {"1.4", false},   {"1.4.0.1", false},   {"01.5.0", false}, {"1.5.0-rc.1", false}, {"v1.5.0", false},
      {" 1.5.0", false}, {"1..0", false},     {"18446744073709551616.0.0", false},   {"+1.0.0", false},
  };
  for (const auto& [text, ok] : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(parse_release_version(text).has_value(), ok);
  }
  // Compared as text, 1.9.9 would come after 1.10.0, because '9' sorts after '1'. The parts have
  // to be compared as numbers, 9 < 10.
  EXPECT_LT(*parse_release_version("1.9.9"), *parse_release_version("1.10.0"));
}

struct Decision {
  std::string running, latest;
  bool available;
};

TEST(UpdateManifest, TheDecisionComparesNumbersAndPreReleases) {
  // A pre-release comes before its release, so 1.4.0-beta.1 is offered 1.4.0. Build metadata does
  // not count: 1.4.0+build.7 equals 1.4.0, while 1.4.0-beta+b is still a pre-release. A manifest
  // older than the running version, 1.3.9 against 1.4.0, offers no downgrade.
  const Decision cases[] = {
      {"1.4.0", "1.4.0", false},        {"1.4.0-beta.1", "1.4.0", true}, {"1.4.0+build.7", "1.4.0", false},
      {"1.4.0", "1.3.9", false},        {"1.9.9", "1.10.0", true},       {"1.4.0-beta+b", "1.4.0", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.running + " vs " + c.latest);
    auto r = evaluate_manifest(manifest(entry(c.latest)), "en", c.running);
    // Has to be an ASSERT: the lines below dereference r, which holds no answer when the manifest
    // was refused.
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ((*r)["updateAvailable"], c.available);
    EXPECT_EQ((*r)["latestVersion"], c.latest);
    EXPECT_EQ((*r)["currentVersion"], c.running);
    // These manifests carry no releases at all, yet the notes count as complete, since without an
    // update there is nothing to describe.
    if (!c.available) {
      EXPECT_EQ((*r)["releases"], Json::array());
      EXPECT_EQ((*r)["notesComplete"], true);
    }
  }
  // The notes of 1.4.0 are included because the beta lies below 1.4.0; comparing the three numbers
  // alone would leave the list empty.
  auto pre = evaluate_manifest(manifest(entry("1.4.0"), notes({"1.4.0"})), "en", "1.4.0-beta.1");
  EXPECT_EQ(versions_of(*pre), std::vector<std::string>{"1.4.0"});
  // A manifest without an entry for this platform is a valid answer with a null latest version,
  // not an error. The 5 under windows-x64 is no usable entry, but it does not get the document
  // refused.
  auto none = evaluate_manifest(R"({"schemaVersion":2,"language":"en","platforms":{"windows-x64":5}})", "en", "1.0.0");
  ASSERT_TRUE(none);
  EXPECT_EQ((*none)["latestVersion"], nullptr);
  EXPECT_EQ((*none)["updateAvailable"], false);
  EXPECT_EQ((*none)["notesComplete"], true);
}

// Notes are kept when running < version <= latest, here above 1.4.0 and up to 1.5.0, and are
// listed newest first. Bad or missing notes do not hide the update: updateAvailable stays true,
// and notesComplete tells that something is lacking.
TEST(UpdateManifest, ReleaseNotesBetweenTheRunningAndTheLatestVersion) {
  struct Case {
    std::string more;
    std::vector<std::string> versions;
    bool complete;
  };
  // In the first case 1.6.0 is too new and 1.3.0 too old, which leaves 1.5.0, 1.4.2, 1.4.1. With
  // 1.4.1 alone the list is kept but incomplete, as the latest version has no notes. One
  // unreadable version, 1.5.00, or a release without a summary empties the whole list. The last
  // case gives the fields by position in arrays instead of by name.
  const Case cases[] = {
      {notes({"1.4.1", "1.5.0", "1.4.2", "1.6.0", "1.3.0"}), {"1.5.0", "1.4.2", "1.4.1"}, true},
      {notes({"1.4.1"}), {"1.4.1"}, false},
      {notes({"1.3.0", "1.3.0"}), {}, false},
      {notes({"1.5.0", "1.5.00"}), {}, false},
      {"", {}, false},
      {R"(,"releases":null)", {}, false},
      {R"(,"releases":[{"version":"1.5.0","date":"d","dateLabel":"l","notes":[]}])", {}, false},
      {R"(,"releases":[["1.5.0","d","l","s",[["t","x"]]]])", {"1.5.0"}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.more);
    auto r = evaluate_manifest(manifest(entry("1.5.0"), c.more), "en", "1.4.0");
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ((*r)["updateAvailable"], true);
    EXPECT_EQ(versions_of(*r), c.versions);
    EXPECT_EQ((*r)["notesComplete"], c.complete);
  }
  auto full = evaluate_manifest(manifest(entry("1.5.0"), notes({"1.5.0"})), "en", "1.4.0");
  // Compares the whole object, so a field added to or dropped from a release in the answer fails
  // here.
  EXPECT_EQ((*full)["releases"][0],
            (Json{{"version", "1.5.0"}, {"date", "d"}, {"dateLabel", "l"}, {"summary", "s"},
                  {"notes", Json::array({Json{{"title", "t"}, {"text", "x"}}})}}));
}

TEST(UpdateManifest, DocumentsThatDoNotReadAreRefused) {
  // The bool tells whether the document is accepted. Unknown keys pass, and a repeated platform
  // key passes with the later value used, since null alone is refused further down; a repeated
  // top-level schemaVersion is refused. The array form needs all four elements, with null standing
  // for absent releases. The version must be the integer 2, not 2.0, and the language must equal
  // the requested "en" exactly. The url needs https, a host and no user part.
  const std::pair<std::string, bool> cases[] = {
      {manifest(entry("1.5.0"), R"(,"extra":{"a":1})"), true},
      {R"({"schemaVersion":2,"language":"en","platforms":{"linux-x64":{"version":"1.5.0","url":"https://h/x","more":1},"mac":"x","w":null}})", true},
      {R"({"schemaVersion":2,"language":"en","platforms":{"linux-x64":null,"linux-x64":)" + entry("1.5.0") + "}}", true},
      {R"({"schemaVersion":2,"language":"en","platforms":{"linux-x64":{"version":"9.9.9","version":"1.5.0","url":"https://h/"}}})", true},
      {R"({"schemaVersion":2,"language":"en","platforms":{"linux-x64":["1.5.0","https://h/"]}})", true},
      {manifest(entry("1.0.0"), R"(,"releases":{"not":"an array"})"), true},
      {R"([2,"en",{"linux-x64":["1.5.0","https://h/"]},null])", true},
      {R"([2,"en",{"linux-x64":["1.5.0","https://h/"]}])", false},
      {R"({"schemaVersion":2.0,"language":"en","platforms":{}})", false},
      {R"({"schemaVersion":1,"language":"en","platforms":{}})", false},
      {R"({"schemaVersion":3,"language":"en","platforms":{}})", false},
      {R"({"schemaVersion":2,"schemaVersion":2,"language":"en","platforms":{}})", false},
      {R"({"schemaVersion":2,"language":"EN","platforms":{}})", false},
      {R"({"schemaVersion":2,"language":"en_US","platforms":{}})", false},
      {R"({"schemaVersion":2,"language":"zh","platforms":{}})", false},
      {R"({"schemaVersion":2,"language":"en","platforms":{}} x)", false},
      {R"({"schemaVersion":2,"language":"en","platforms":{"linux-x64":null}})", false},
      {R"({"schemaVersion":2,"language":"en","platforms":{"linux-x64":"1.5.0"}})", false},
      {R"({"schemaVersion":2,"language":"en","platforms":{"linux-x64":{"version":"1.5.0"}}})", false},
      {manifest(entry("1.5.0-rc.1")), false},
      {manifest(R"({"version":"1.5.0","url":"http://example.org/get"})"), false},
      {manifest(R"({"version":"1.5.0","url":"https://"})"), false},
      {manifest(R"({"version":"1.5.0","url":"https://user:pw@example.org/"})"), false},
      {manifest(R"({"version":"1.5.0","url":"https://user@example.org/"})"), false},
      {"{not json", false},
  };
  for (const auto& [body, ok] : cases) {
    SCOPED_TRACE(body);
    auto r = evaluate_manifest(body, "en", "1.0.0");
    EXPECT_EQ(r.has_value(), ok) << (r ? r->dump() : r.error());
    if (!r) {
      // Whatever the reason for the refusal, the caller gets this one code.
      EXPECT_EQ(r.error(), "invalid_update_manifest");
    }
  }
}

}  // namespace
}  // namespace tessmark::app_update
