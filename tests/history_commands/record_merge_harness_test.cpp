// create_history_record's merge rules: one record per capture and per image, the
// version-id conflict, the screenshot dedup switch, and the OCR count rule.
#include "harness_fixture.h"

namespace tessmark::history_commands::test {
namespace {

// Drives create_history_record in a running session to pin when a new record is folded into a
// stored one and what the reply then says. A test first stores image bytes through image(), which
// yields an asset file key, then passes that key inside a record to create(), along with the
// capture id the image was stored under if there is one. The reply's savedRecord, upserted and
// removedIds are compared with the request, while scalar() counts and snapshot() comparisons check
// what the store kept. The image has to be stored first because the record carries its key.
class MergeHarness : public HistoryHarness {
 protected:
  // A saved image's key, new content per seed.
  std::int64_t image(IpcSession& ipc, int seed, const Json& headers = Json::object()) {
    Json h = headers;
    h["x-ocr-filename"] = "shot.png";
    Json r = ok(call_body(ipc, "save_ocr_image_binary", encode_image(30, 20, seed, ".png"), h));
    // A reply object without assetFilePk yields -1 instead of throwing.
    return r.value("assetFilePk", std::int64_t{-1});
  }
  Json create(IpcSession& ipc, const Json& rec, const Json& capture_id = nullptr) {
    Json args{{"record", rec}};
    // A null capture id is left out altogether, so the command sees no captureId key rather than a
    // null one.
    if (!capture_id.is_null()) args["captureId"] = capture_id;
    return call(ipc, "create_history_record", args);
  }
  static std::vector<std::string> version_ids(const Json& rec) {
    std::vector<std::string> ids;
    // The stored order is kept, so comparing the result also pins the order of the versions. A
    // record without a versions key gives an empty list.
    for (const auto& v : rec.value("versions", Json::array())) ids.push_back(v["id"]);
    return ids;
  }
};

TEST_F(MergeHarness, TwoSavesOfOneCaptureLeaveOneRecordWithTheFinalText) {
  IpcSession ipc(home.path(), {}, IpcSession::XdgDirs::kInherited);
  // The cases differ in whether the first, incomplete save carries a version entry of its own. A
  // nullopt status_after means the saved record must have no ocrStatus key.
  struct Case {
    const char* name;
    bool first_has_version;
    const char* text_after;
    std::optional<std::string> status_after;
    std::vector<std::string> versions_after;
  };
  // With the placeholder, the second save turns abc into abcd and the status goes away. Without
  // it, abc and incomplete stay, and capture-result-R is the single version listed.
  const Case cases[] = {
      {"placeholder version", true, "abcd", std::nullopt, {"partial-ocr:capture-result-R", "capture-result-R"}},
      {"no version", false, "abc", std::string("incomplete"), {"capture-result-R"}},
  };
  int seed = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string id = std::string("rec-") + std::to_string(seed);
    const std::string capture = "cap-" + std::to_string(seed);
    // The id and capture use the seed before this increment and the image the one after it: rec-0
    // and cap-0 go with image seed 1, rec-1 and cap-1 with seed 2. Separate images keep the second
    // case from meeting the first one's record.
    const std::int64_t pk = image(ipc, ++seed, {{"x-capture-id", capture}});
    // In the table a trailing R stands for the record id, so capture-result-R becomes
    // capture-result-rec-0. The search is case-sensitive, so the -r of -result is not taken for
    // the marker.
    auto replace_r = [&](std::string s) {
      if (auto at = s.find("-R"); at != std::string::npos && s.ends_with("-R")) s = s.substr(0, at + 1) + id;
      return s;
    };
    Json first = record(id, "abc", {{"ocrStatus", "incomplete"}, {"imageAssetFilePk", pk}});
    if (c.first_has_version)
      first["versions"] = Json::array({{{"id", "partial-ocr:capture-result-" + id}, {"result", "abc"},
                                        {"timestamp", 1}, {"ocrStatus", "incomplete"}}});
    Json a = ok(create(ipc, first, capture));
    const std::int64_t sort_key = a["savedRecord"]["sortKey"];
    Json b = ok(create(ipc, record(id, "abcd", {{"imageAssetFilePk", pk}}), capture));
    EXPECT_EQ(b["removedIds"], Json::array());
    const Json saved = b["savedRecord"];
    EXPECT_EQ(saved["id"], id);
    EXPECT_EQ(saved["result"], c.text_after);
    EXPECT_EQ(saved.contains("ocrStatus") ? std::optional<std::string>(saved["ocrStatus"]) : std::nullopt, c.status_after);
    std::vector<std::string> expected;
    for (const auto& v : c.versions_after) expected.push_back(replace_r(v));
    EXPECT_EQ(version_ids(saved), expected);
    EXPECT_EQ(saved["sortKey"], sort_key);  // a capture's second save does not move it
    EXPECT_EQ(b["upserted"], Json::array({saved}));
  }
  // Four creates, two per case, leave one row per case.
  EXPECT_EQ(scalar("SELECT count(*) FROM ocr_records"), 2);
}

TEST_F(MergeHarness, AVersionIdConflictIsRefusedAndWritesNothing) {
  IpcSession ipc(home.path(), {}, IpcSession::XdgDirs::kInherited);
  const std::int64_t pk = image(ipc, 1, {{"x-capture-id", "cap"}});
  Json v{{"id", "v1"}, {"result", "one"}, {"timestamp", 5}};
  ok(create(ipc, record("r", "one", {{"imageAssetFilePk", pk}, {"versions", Json::array({v})}}), "cap"));
  // Taken after the first save, so the last comparison would also catch a half-applied merge, such
  // as the text becoming two.
  const Json before = snapshot(ipc, "r");
  // Id v1 and timestamp 5 stay as they were; the differing text alone makes reuse of the id a
  // conflict.
  v["result"] = "changed";
  EXPECT_EQ(err(create(ipc, record("r", "two", {{"imageAssetFilePk", pk}, {"versions", Json::array({v})}}), "cap")),
            "数据格式错误：截图识别版本 ID 冲突");
  EXPECT_EQ(snapshot(ipc, "r"), before);
}

TEST_F(MergeHarness, TheSameImageTwiceGivesOneRecordMovedToTheTop) {
  IpcSession ipc(home.path(), {}, IpcSession::XdgDirs::kInherited);
  const std::int64_t pk = image(ipc, 1);
  ok(create(ipc, record("first", "text", {{"imageAssetFilePk", pk}})));
  // Placed between the two saves of the first image, so that first has something to climb over in
  // the sort key check.
  ok(create(ipc, record("other", "x", {{"imageAssetFilePk", image(ipc, 2)}})));
  const Json before = snapshot(ipc, "first");
  // Saving the same bytes again answers the stored file; the record merges into "first".
  const std::int64_t again = image(ipc, 1);
  EXPECT_EQ(again, pk);
  Json merged = ok(create(ipc, record("second", "text", {{"imageAssetFilePk", again}})));
  EXPECT_EQ(merged["savedRecord"]["id"], "first");
  EXPECT_GT(merged["savedRecord"]["rowVersion"], before["rowVersion"]);
  EXPECT_GT(merged["savedRecord"]["sortKey"], snapshot(ipc, "other")["sortKey"]);
  EXPECT_EQ(scalar("SELECT count(*) FROM ocr_records"), 2);
  EXPECT_GT(scalar("SELECT json_extract(unknown_json, '$.lastImportedAtMs') FROM ocr_records WHERE id = 'first'"), 0);
}

TEST_F(MergeHarness, WithScreenshotDedupOffACaptureOfAnEqualImageMakesASecondRecord) {
  // Written before the session is created, so the setting is in place from its start.
  write_dedup_preferences(false, "sha256");
  IpcSession ipc(home.path(), {}, IpcSession::XdgDirs::kInherited);
  const std::int64_t a = image(ipc, 3, {{"x-capture-id", "c1"}});
  ok(create(ipc, record("a", "t", {{"imageAssetFilePk", a}}), "c1"));
  // Equal bytes under another capture id get a new key here, unlike the repeated image in the
  // previous test.
  const std::int64_t b = image(ipc, 3, {{"x-capture-id", "c2"}});
  EXPECT_NE(a, b);
  Json second = ok(create(ipc, record("b", "t", {{"imageAssetFilePk", b}}), "c2"));
  EXPECT_EQ(second["savedRecord"]["id"], "b");
  EXPECT_EQ(scalar("SELECT count(*) FROM ocr_records"), 2);
}

TEST_F(MergeHarness, TheCountRuleArchivesTheOldestAndReportsIt) {
  IpcSession ipc(home.path(), {}, IpcSession::XdgDirs::kInherited);
  change_settings(ipc, {{"enable_max_history_count", true}, {"max_history_count", 2}, {"history_retention_mode", "archive"}});
  ok(create(ipc, record("r1", "1")));
  ok(create(ipc, record("r2", "2")));
  Json third = ok(create(ipc, record("r3", "3")));
  // With a limit of 2, r1 and r2 fit and r3 makes three, so r1 leaves. It is named in removedIds
  // alone; upserted lists just r3.
  EXPECT_EQ(third["removedIds"], Json::array({"r1"}));
  EXPECT_EQ(third["upserted"].size(), 1u);
  EXPECT_EQ(third["upserted"][0]["id"], "r3");
  // Archiving keeps the row and sets archived_month, so an id in removedIds does not mean a
  // deleted row.
  EXPECT_EQ(scalar("SELECT count(*) FROM ocr_records WHERE id = 'r1' AND archived_month IS NOT NULL"), 1);
  change_settings(ipc, {{"history_retention_mode", "keep"}});
  // r2, r3 and r4 now exceed the limit of 2, yet keep mode takes nothing out.
  EXPECT_EQ(ok(create(ipc, record("r4", "4")))["removedIds"], Json::array());
}

TEST_F(MergeHarness, ImagePathsOutsideTheDataDirectoryAreRefused) {
  IpcSession ipc(home.path(), {}, IpcSession::XdgDirs::kInherited);
  const std::string outside = home / "elsewhere.png";
  // The temporary stream closes at the end of this statement, so the file is complete before the
  // call and the refusal concerns its place, not its absence.
  std::ofstream(outside, std::ios::binary) << encode_image(8, 8, 1, ".png");
  EXPECT_EQ(err(create(ipc, record("r", "t", {{"imagePath", outside}}))),
            "数据格式错误：图片文件不在数据目录内：" + outside);
  // As text this starts with the data directory, so a plain prefix comparison would let it
  // through; the parent step leads out again.
  const std::string escape = data_dir() + "/../elsewhere.png";
  EXPECT_TRUE(err(create(ipc, record("r", "t", {{"imagePath", escape}}))).starts_with("数据格式错误：图片文件不在数据目录内"));
  EXPECT_EQ(scalar("SELECT count(*) FROM ocr_records"), 0);
  // A refused path must not leave an asset row behind either.
  EXPECT_EQ(scalar("SELECT count(*) FROM asset_files"), 0);
  // A file inside it is registered and used.
  std::filesystem::create_directories(data_dir() + "/assets/ocr/manual");
  const std::string inside = data_dir() + "/assets/ocr/manual/in.png";
  std::ofstream(inside, std::ios::binary) << encode_image(8, 8, 2, ".png");
  Json made = ok(create(ipc, record("r", "t", {{"imagePath", inside}})));
  EXPECT_EQ(made["savedRecord"]["imagePath"], inside);
  // The request gave just a path, so a key in the reply shows that the file was registered.
  EXPECT_TRUE(made["savedRecord"]["imageAssetFilePk"].is_number_integer());
}

TEST_F(MergeHarness, EventsReachTheHarness) {
  IpcSession ipc(home.path(), {}, IpcSession::XdgDirs::kInherited);
  const std::int64_t pk = image(ipc, 4);
  // A record the clipboard collection took in, then the same image saved by the user.
  ok(create(ipc, record("clipboard-image-1-2-3", "", {{"imageAssetFilePk", pk}, {"clipboardCollected", true}})));
  // The equal image makes this save land in the clipboard record: the id mine is dropped and the
  // two clipboard flags swap.
  Json kept = ok(create(ipc, record("mine", "text", {{"imageAssetFilePk", image(ipc, 4)}})));
  EXPECT_EQ(kept["savedRecord"]["id"], "clipboard-image-1-2-3");
  EXPECT_TRUE(kept["savedRecord"]["clipboardManuallySaved"]);
  EXPECT_FALSE(kept["savedRecord"]["clipboardCollected"]);
  call(ipc, "get_ocr_text_edit_snapshot", {{"recordId", "mine"}});  // flush
  auto promoted = ipc.events("clipboard-collection-promoted");
  ASSERT_EQ(promoted.size(), 1u);
  EXPECT_EQ(promoted[0]["payload"], (Json{{"kind", "ocr"}, {"ids", {"clipboard-image-1-2-3"}}}));
  auto added = ipc.events("workspace-content-added");
  // Both creates announce added content, although they end up sharing one record.
  ASSERT_EQ(added.size(), 2u);
  EXPECT_EQ(added[0]["payload"], (Json{{"workspace", "image"}, {"source", "manual"}}));
}

}  // namespace
}  // namespace tessmark::history_commands::test
