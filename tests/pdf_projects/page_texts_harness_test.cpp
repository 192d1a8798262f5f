// Page texts through the real harness: recognised texts saved with markup turned into
// characters, edits and failures, versions listed and restored, verified marks, page
// states, and search and replace across pages with versions kept.
#include <functional>

#include "harness_fixture.h"

namespace tessmark::pdf_projects::test {
namespace {

// Drives the page text commands by name with JSON arguments and checks both their answers and,
// through scalar, the rows they leave in pdf_pages and pdf_page_versions. Every test starts from a
// project opened from a 12-page PDF, whose id page_args puts beside a page index. The steps inside
// a test build on one another: a later check relies on the texts, marks and versions that earlier
// calls left, so moving or adding a call changes the expected counts and list positions.
class PdfPageTexts : public PdfHarness {
 protected:
  void SetUp() override { id = open_text_pdf(12)["project_id"]; }
  // Keys in extra are written over the two defaults. A nullptr value is sent as JSON null, which
  // is not the same as leaving the key out.
  Json page_args(int page, Json extra = Json::object()) {
    Json args{{"projectId", id}, {"pageIndex", page}};
    for (auto& [k, v] : extra.items()) args[k] = v;
    return args;
  }
  Json versions(int page) { return ok("pdf_get_page_versions", page_args(page)); }
  std::string id;
};

TEST_F(PdfPageTexts, RecognisedTextsAreSavedConvertedWithVersionsAndRestored) {
  ok("pdf_save_page_text", page_args(2, {{"text", "a$\\times$b $\\textcircled{12}$"}, {"status", "done"},
                                         {"promptName", "A"}}));
  EXPECT_EQ(ok("pdf_load_page_text", page_args(2)), "a×b ⑫");
  // Characters are counted, not UTF-8 bytes: a, ×, b, a space and ⑫ make 5, though they take 8
  // bytes.
  EXPECT_EQ(scalar("SELECT char_count FROM pdf_pages WHERE page_index = 2"), 5);
  ok("pdf_set_page_text", page_args(2, {{"text", "三个字"}, {"source", "edit"}, {"promptName", nullptr}}));
  ok("pdf_set_page_verified", page_args(2, {{"verified", true}}));

  Json listed = versions(2);
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_EQ(listed[0]["text"], "三个字");
  EXPECT_EQ(listed[0]["source"], "edit");
  EXPECT_EQ(listed[0]["prompt_name"], "A");  // an edit keeps the page's prompt
  EXPECT_EQ(listed[0]["is_current"], true);
  EXPECT_EQ(listed[1]["source"], "ocr");
  EXPECT_EQ(listed[1]["is_current"], false);
  EXPECT_NE(listed[0]["id"], listed[1]["id"]);
  EXPECT_EQ(scalar("SELECT char_count FROM pdf_pages WHERE page_index = 2"), 3);
  EXPECT_EQ(scalar("SELECT verified FROM pdf_pages WHERE page_index = 2"), 1);

  // Restoring writes the old text back, adds no version and keeps the mark.
  EXPECT_EQ(ok("pdf_restore_page_version", page_args(2, {{"versionId", listed[1]["id"]}})), nullptr);
  EXPECT_EQ(ok("pdf_load_page_text", page_args(2)), "a×b ⑫");
  Json after = versions(2);
  ASSERT_EQ(after.size(), 2u);
  // The list stays newest first after a restore; only the current flag moves, here from entry 0 to
  // entry 1.
  EXPECT_EQ(after[1]["is_current"], true);
  EXPECT_EQ(after[0]["is_current"], false);
  EXPECT_EQ(scalar("SELECT verified FROM pdf_pages WHERE page_index = 2"), 1);

  // A new recognition clears the mark; a failed one keeps the history and drops the text.
  ok("pdf_save_page_text", page_args(2, {{"text", "again"}, {"status", "done"}}));
  EXPECT_EQ(scalar("SELECT verified FROM pdf_pages WHERE page_index = 2"), 0);
  // The status is matched by exact case: "Done" is not "done", so this save counts as a failed
  // recognition, its text is dropped and no version is added for it.
  ok("pdf_save_page_text", page_args(2, {{"text", "ignored"}, {"status", "Done"}}));
  EXPECT_EQ(ok("pdf_load_page_text", page_args(2)), nullptr);
  Json failed = versions(2);
  // The three are the first recognition, the edit and "again". None is current because the page
  // now holds no text.
  EXPECT_EQ(failed.size(), 3u);
  for (const Json& v : failed) EXPECT_EQ(v["is_current"], false);

  // Nothing was ever stored for page 5, so the error stops at the page. Page 2 has a row, so the
  // next error goes on to name the version.
  EXPECT_EQ(err("pdf_restore_page_version", page_args(5, {{"versionId", "x"}})), "未找到PDF 页面：" + id + ":5");
  EXPECT_EQ(err("pdf_restore_page_version", page_args(2, {{"versionId", "x"}})),
            "未找到PDF 页面版本：" + id + ":2:x");
  EXPECT_EQ(err("pdf_set_page_text", page_args(1, {{"text", "t"}, {"source", "\u3000"}})),
            "数据格式错误：PDF 版本 id/source 不能为空");
  EXPECT_EQ(err("pdf_save_page_text", {{"projectId", "nope"}, {"pageIndex", 0}, {"text", "t"}, {"status", "done"}}),
            "未找到PDF 项目：nope");
  EXPECT_EQ(err("pdf_save_page_text", page_args(0, {{"text", "t"}})),
            "command pdf_save_page_text missing required key status");
  EXPECT_EQ(versions(7), Json::array());
  // Loading from an unknown project answers null, as for a page without text, while saving to one
  // is an error.
  EXPECT_EQ(ok("pdf_load_page_text", {{"projectId", "nope"}, {"pageIndex", 0}}), nullptr);
}

TEST_F(PdfPageTexts, PageStatesAnswerEveryStoredPageKeyedAsText) {
  // Page n gets n letters, so page 0 is saved as done with an empty text. That still counts as
  // having a text, which is why its state below has char_count 0 and has_text true.
  for (int page = 0; page < 12; ++page)
    ok("pdf_save_page_text", page_args(page, {{"text", std::string(static_cast<std::size_t>(page), 'x')}, {"status", "done"}}));
  ok("pdf_save_page_text", page_args(3, {{"text", ""}, {"status", "failed"}, {"promptName", "P"}}));
  ok("pdf_set_page_verified", page_args(4, {{"verified", true}}));
  Json states = ok("pdf_get_pages_state", {{"projectId", id}});
  std::vector<std::string> keys;
  for (const auto& [k, v] : states.items()) keys.push_back(k);
  // Keys sort as text, not as numbers, so "10" and "11" come before "2". A reader that needs page
  // order must sort them itself.
  EXPECT_EQ(keys, (std::vector<std::string>{"0", "1", "10", "11", "2", "3", "4", "5", "6", "7", "8", "9"}));
  // updated_at is filled in from the answer itself, so the whole object can be compared without
  // knowing the time of the save.
  EXPECT_EQ(states["0"], (Json{{"status", "done"}, {"char_count", 0}, {"prompt_name", nullptr},
                               {"updated_at", states["0"]["updated_at"]}, {"verified", false}, {"has_text", true}}));
  EXPECT_EQ(states["3"]["status"], "failed");
  EXPECT_EQ(states["3"]["has_text"], false);
  EXPECT_EQ(states["3"]["prompt_name"], "P");
  EXPECT_EQ(states["4"]["verified"], true);
  // Twelve pages were saved as done and page 3 was then overwritten as failed, which leaves 11.
  EXPECT_EQ(ok("pdf_list_projects", Json::object())[0]["done_count"], 11);
  EXPECT_EQ(err("pdf_get_pages_state", {{"projectId", ""}}), "未找到PDF 项目：");

  // A mark set before any text makes a row with no text.
  const std::string other = open_text_pdf(2, "other.pdf")["project_id"];
  ok("pdf_set_page_verified", {{"projectId", other}, {"pageIndex", 1}, {"verified", true}});
  EXPECT_EQ(ok("pdf_get_pages_state", {{"projectId", other}})["1"]["has_text"], false);
}

TEST_F(PdfPageTexts, FindAllAndWithContextFindWordsAcrossPages) {
  ok("pdf_set_page_text", page_args(1, {{"text", "Alpha beta\r\nbeta beta\n"}, {"source", "edit"}}));
  ok("pdf_set_page_text", page_args(4, {{"text", "\n\n\n\n\n\né ab 😀ab\naaaa"}, {"source", "edit"}}));
  ok("pdf_set_page_text", page_args(10, {{"text", "nothing here"}, {"source", "edit"}}));

  EXPECT_EQ(ok("pdf_find_all", {{"projectId", id}, {"query", "beta"}}),
            (Json::array({Json{{"page_index", 1}, {"count", 3}}})));
  // Matches do not overlap: "aaaa" holds "aa" at 0 and 2, not also at 1.
  EXPECT_EQ(ok("pdf_find_all", {{"projectId", id}, {"query", "aa"}}),
            (Json::array({Json{{"page_index", 4}, {"count", 2}}})));
  EXPECT_EQ(ok("pdf_find_all", {{"projectId", id}, {"query", "beta\r\nbeta"}}),
            (Json::array({Json{{"page_index", 1}, {"count", 1}}})));
  // The count searches the page's whole text, so a query may span a line break. The context search
  // goes line by line, so the same query finds nothing there.
  EXPECT_EQ(ok("pdf_find_with_context", {{"projectId", id}, {"query", "beta\r\nbeta"}}), Json::array());
  EXPECT_EQ(ok("pdf_find_all", {{"projectId", id}, {"query", "BETA"}}), Json::array());
  // An empty query is answered before the project is looked up, so even an unknown project gives
  // an empty list. With a real query the same project is an error.
  EXPECT_EQ(ok("pdf_find_all", {{"projectId", "no such"}, {"query", ""}}), Json::array());
  EXPECT_EQ(err("pdf_find_all", {{"projectId", "no such"}, {"query", "a"}}), "未找到PDF 项目：no such");

  // Ranges are start and end with the end not included: in "Alpha beta" the match covers 6 to 9
  // and is given as [6, 10]. The line texts come without their \r\n.
  const Json beta_lines = Json::array(
      {Json{{"line_number", 1}, {"text", "Alpha beta"}, {"ranges", Json::array({Json::array({6, 10})})}},
       Json{{"line_number", 2}, {"text", "beta beta"}, {"ranges", Json::array({Json::array({0, 4}), Json::array({5, 9})})}}});
  EXPECT_EQ(ok("pdf_find_with_context", {{"projectId", id}, {"query", "beta"}}),
            (Json::array({Json{{"page_index", 1}, {"total_count", 3}, {"lines", beta_lines}}})));
  // maxLines limits only the lines returned; total_count still covers the whole page. With 0 the
  // page is still listed, with no lines.
  Json one = ok("pdf_find_with_context", {{"projectId", id}, {"query", "beta"}, {"maxLines", 1}});
  EXPECT_EQ(one[0]["lines"].size(), 1u);
  EXPECT_EQ(one[0]["total_count"], 3);
  EXPECT_EQ(ok("pdf_find_with_context", {{"projectId", id}, {"query", "beta"}, {"maxLines", 0}})[0]["lines"], Json::array());
  // UTF-16 positions: é counts one unit, the emoji two; line numbers count empty lines.
  Json ab = ok("pdf_find_with_context", {{"projectId", id}, {"query", "ab"}});
  ASSERT_EQ(ab.size(), 1u);
  EXPECT_EQ(ab[0]["lines"][0]["line_number"], 7);
  EXPECT_EQ(ab[0]["lines"][0]["ranges"], Json::array({Json::array({2, 4}), Json::array({7, 9})}));
  EXPECT_EQ(ok("pdf_find_with_context", {{"projectId", id}, {"query", "aa"}})[0]["lines"][0]["ranges"],
            Json::array({Json::array({0, 2}), Json::array({2, 4})}));
  EXPECT_TRUE(err("pdf_find_with_context", {{"projectId", id}, {"query", "a"}, {"maxLines", -1}})
                  .starts_with("invalid args `maxLines`"));
}

TEST_F(PdfPageTexts, ReplaceAllReplacesWithVersionsKept) {
  ok("pdf_save_page_text", page_args(1, {{"text", "colour and colour"}, {"status", "done"}, {"promptName", "P"}}));
  ok("pdf_set_page_text", page_args(3, {{"text", "one colour"}, {"source", "edit"}}));
  ok("pdf_set_page_text", page_args(5, {{"text", "no match"}, {"source", "edit"}}));
  ok("pdf_set_page_verified", page_args(3, {{"verified", true}}));

  // Page 3 is named twice but changed and counted once, and page 9, which has no text, adds
  // nothing. Page 1 also matches but is not named, so it stays as it was.
  EXPECT_EQ(ok("pdf_replace_all", {{"projectId", id}, {"find", "colour"}, {"replace", "color"}, {"pageIndices", {3, 3, 9}}}),
            (Json{{"pages_changed", 1}, {"total_replaced", 1}}));
  EXPECT_EQ(ok("pdf_load_page_text", page_args(1)), "colour and colour");
  // Null page indices mean all pages. Page 3 was changed by the call before, so only the two
  // matches on page 1 are left.
  EXPECT_EQ(ok("pdf_replace_all", {{"projectId", id}, {"find", "colour"}, {"replace", "color"}, {"pageIndices", nullptr}}),
            (Json{{"pages_changed", 1}, {"total_replaced", 2}}));
  EXPECT_EQ(ok("pdf_load_page_text", page_args(1)), "color and color");
  // An empty list means no pages, unlike null: page 1 holds "color" twice and is still not
  // touched.
  EXPECT_EQ(ok("pdf_replace_all", {{"projectId", id}, {"find", "color"}, {"replace", "colour"}, {"pageIndices", Json::array()}}),
            (Json{{"pages_changed", 0}, {"total_replaced", 0}}));

  // Each change is a version with source "replace", the page's prompt, and current.
  Json listed = versions(1);
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_EQ(listed[0]["source"], "replace");
  EXPECT_EQ(listed[0]["prompt_name"], "P");
  EXPECT_EQ(listed[0]["is_current"], true);
  // A replacement keeps the verified mark, as an edit does; only a new recognition clears it.
  EXPECT_EQ(scalar("SELECT verified FROM pdf_pages WHERE page_index = 3"), 1);
  EXPECT_EQ(ok("pdf_restore_page_version", page_args(1, {{"versionId", listed[1]["id"]}})), nullptr);
  EXPECT_EQ(ok("pdf_load_page_text", page_args(1)), "colour and colour");

  // One call gives every changed page the same version id.
  EXPECT_EQ(ok("pdf_replace_all", {{"projectId", id}, {"find", "o"}, {"replace", "0"}}),
            (Json{{"pages_changed", 3}, {"total_replaced", 8}}));
  // The eight are four in "colour and colour", three in "one color" and one in "no match". The
  // inner query takes the id of the newest version row and the outer one counts the rows sharing
  // it, one for each page. An id alone therefore does not name a single row; the page is needed
  // too.
  EXPECT_EQ(scalar("SELECT count(*) FROM pdf_page_versions WHERE source = 'replace' AND id = "
                   "(SELECT id FROM pdf_page_versions ORDER BY version_pk DESC LIMIT 1)"),
            3);
  EXPECT_EQ(ok("pdf_find_all", {{"projectId", id}, {"query", "c0l0ur"}}),
            (Json::array({Json{{"page_index", 1}, {"count", 2}}})));
  // An empty search text is an error here, while pdf_find_all answers it with an empty list.
  EXPECT_EQ(err("pdf_replace_all", {{"projectId", id}, {"find", ""}, {"replace", "x"}}),
            "数据格式错误：PDF 批量替换的查找文本不能为空");
  EXPECT_EQ(err("pdf_replace_all", {{"projectId", "gone"}, {"find", "a"}, {"replace", "x"}}), "未找到PDF 项目：gone");
}

// An edit names the version it was made from; a save over any other current text of the page
// (another edit, a recognition, a restore, a replacement, or a text where there was none) is
// refused and writes nothing.
TEST_F(PdfPageTexts, AnEditSavedOverAnotherTextThanItsBaseIsRefused) {
  auto loaded = [&](int page) { return ok("pdf_load_page_text_version", page_args(page)); };
  // Uses call instead of ok because some of these edits are meant to be refused, and the caller
  // checks which outcome it got. An empty base stands for an edit made from a page without text.
  auto edit = [&](int page, const std::string& text, const std::string& base) {
    return call("pdf_set_page_text", page_args(page, {{"text", text}, {"source", "edit"}, {"baseVersionId", base}}));
  };
  EXPECT_EQ(loaded(6), (Json{{"text", nullptr}, {"version_id", nullptr}}));
  // A page without text takes an edit made from nothing.
  EXPECT_EQ(tessmark::testing::ok(edit(6, "first edit", "")), nullptr);
  const Json first = loaded(6);
  EXPECT_EQ(first["text"], "first edit");
  ASSERT_TRUE(first["version_id"].is_string());
  EXPECT_EQ(first["version_id"], versions(6)[0]["id"]);

  struct Case {
    const char* name;
    std::function<void()> change;  // what happens to page 6 after the editor loaded it
  };
  // Each change must give page 6 another current version, or the stale edit would be accepted. The
  // replacement relies on the "e" in "fresh edit" left by the round before, and the restore looks
  // up entry 1 only when it runs, when "fresh edit" is entry 0.
  const Case cases[] = {
      {"another edit", [&] { ok("pdf_set_page_text", page_args(6, {{"text", "other edit"}, {"source", "edit"}})); }},
      {"a recognition", [&] { ok("pdf_save_page_text", page_args(6, {{"text", "recognised"}, {"status", "done"}})); }},
      {"a replacement", [&] { ok("pdf_replace_all", {{"projectId", id}, {"find", "e"}, {"replace", "E"}}); }},
      {"a restore", [&] { ok("pdf_restore_page_version", page_args(6, {{"versionId", versions(6)[1]["id"]}})); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The base is read before the change and the new state after it, so the first edit carries an
    // outdated version id and the second the current one.
    const Json base = loaded(6);
    c.change();
    const Json now = loaded(6);
    const auto count = versions(6).size();
    EXPECT_EQ(tessmark::testing::err_text(edit(6, "stale edit", base["version_id"])), "PDF_PAGE_TEXT_STALE");
    EXPECT_EQ(loaded(6), now);
    // The version count is checked as well as the text, since a refused edit must not leave an
    // entry in the history either.
    EXPECT_EQ(versions(6).size(), count);
    // Made from what the page holds now, the same edit is saved.
    EXPECT_EQ(tessmark::testing::ok(edit(6, "fresh edit", now["version_id"])), nullptr);
    EXPECT_EQ(loaded(6)["text"], "fresh edit");
  }
  // An edit made from nothing does not land on a page that got a text meanwhile, nor on
  // another page: the page is the one named.
  ok("pdf_save_page_text", page_args(7, {{"text", "batch result"}, {"status", "done"}}));
  EXPECT_EQ(tessmark::testing::err_text(edit(7, "typed while empty", "")), "PDF_PAGE_TEXT_STALE");
  // The id is current, but for page 6. The check compares it with the version held by the page
  // named in the call, so it is refused on page 7.
  EXPECT_EQ(tessmark::testing::err_text(edit(7, "page six's base", loaded(6)["version_id"])), "PDF_PAGE_TEXT_STALE");
  EXPECT_EQ(loaded(7)["text"], "batch result");
  EXPECT_EQ(loaded(6)["text"], "fresh edit");
  // Without a base (a new recognition of a done page) nothing is checked.
  ok("pdf_set_page_text", page_args(7, {{"text", "reocr"}, {"source", "reocr"}}));
  // Leaving baseVersionId out skips the check, whereas an empty string demands a page without
  // text.
  EXPECT_EQ(loaded(7)["text"], "reocr");
  EXPECT_EQ(err("pdf_load_page_text_version", {{"projectId", id}, {"pageIndex", -1}}).find("invalid args `pageIndex`"), 0u);
}

}  // namespace
}  // namespace tessmark::pdf_projects::test
