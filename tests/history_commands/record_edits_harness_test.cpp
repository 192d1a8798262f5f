// Changing records after creation: update under the row version, text revisions, soft
// delete with undo, version delete, permanent delete with files, moving archived records
// back, and annotation documents with their rendered image.
#include <fstream>
#include <iterator>

#include "harness_fixture.h"

namespace tessmark::history_commands::test {
namespace {

// Creates records through the harness and then changes, deletes, restores or annotates them,
// checking each reply and often reading the record back. Two values tie the steps together: the
// row version, which a writer must send back as it last saw it, and the asset key, which links a
// record or annotation to its image. The added helpers supply both, one returning the saved record
// and the other storing a small image and returning its key. Refused requests are mixed in between
// good ones, so later steps also show that a refusal left the stored state usable.
class EditHarness : public HistoryHarness {
 protected:
  Json create(IpcSession& ipc, const Json& rec) { return ok(call(ipc, "create_history_record", {{"record", rec}}))["savedRecord"]; }
  std::int64_t image(IpcSession& ipc, int seed) {
    return ok(call_body(ipc, "save_ocr_image_binary", encode_image(30, 20, seed, ".png"), {{"x-ocr-filename", "s.png"}}))
        .value("assetFilePk", std::int64_t{-1});
  }
};

// The record starts at row version 1 and the first update takes it to 2. The local copy keeps the
// old number, which the following steps use to provoke refusals.
TEST_F(EditHarness, UpdateChecksTheRowVersionAndReplacesTheVersions) {
  IpcSession ipc(home.path(), {}, IpcSession::XdgDirs::kInherited);
  Json rec = create(ipc, record("r", "one", {{"versions", Json::array({{{"id", "a"}, {"result", "one"}, {"timestamp", 1}}})}}));
  Json edited = rec;
  edited["result"] = "two";
  edited["versions"] = Json::array({{{"id", "b"}, {"result", "two"}, {"timestamp", 2}}});
  Json up = ok(call(ipc, "update_history_record", {{"record", edited}, {"moveToFront", false}}));
  ASSERT_EQ(up["upserted"].size(), 1u);
  EXPECT_EQ(up["upserted"][0]["result"], "two");
  EXPECT_EQ(up["upserted"][0]["rowVersion"], 2);
  // The new list replaces the old one: version "a" is gone and only "b" remains, so the count
  // stays 1.
  EXPECT_EQ(up["upserted"][0]["versions"].size(), 1u);
  // The same stale row version again: refused, nothing changes.
  edited["result"] = "three";
  EXPECT_EQ(err(call(ipc, "update_history_record", {{"record", edited}, {"moveToFront", false}})),
            "图片处理记录已被其他操作修改：id=r, expected=1, actual=2");
  EXPECT_EQ(snapshot(ipc, "r")["result"], "two");
  // A missing row version is refused too; it does not mean an update without the check.
  edited.erase("rowVersion");
  EXPECT_EQ(err(call(ipc, "update_history_record", {{"record", edited}, {"moveToFront", false}})),
            "update_history_record 需要有效的 rowVersion");
  // Duplicate version ids: the SQLite error, the old versions stay.
  edited["rowVersion"] = 2;
  edited["versions"] = Json::array({{{"id", "x"}, {"result", "1"}, {"timestamp", 1}}, {{"id", "x"}, {"result", "2"}, {"timestamp", 2}}});
  // The error comes while the versions are being replaced, so the whole update must be undone.
  // Otherwise "b" would be lost along with the failed list.
  EXPECT_TRUE(err(call(ipc, "update_history_record", {{"record", edited}, {"moveToFront", true}})).starts_with("SQLite 错误："));
  EXPECT_EQ(snapshot(ipc, "r")["versions"][0]["id"], "b");
  // Archiving through the update answers the id for removal.
  edited["versions"] = Json::array();
  edited["archiveMonth"] = "2024-05";
  // Sent with row version 2 and accepted, so the failed update above did not raise the number
  // either.
  Json archived = ok(call(ipc, "update_history_record", {{"record", edited}, {"moveToFront", false}}));
  EXPECT_EQ(archived["removedIds"], Json::array({"r"}));
  EXPECT_EQ(archived["upserted"], Json::array());
}

// A save names the row version and storage revision it was based on, plus a request id that makes
// a repeat recognisable. The snapshot supplies the first two.
TEST_F(EditHarness, TextRevisionsAppendVersionsOncePerRequest) {
  IpcSession ipc(home.path(), {}, IpcSession::XdgDirs::kInherited);
  create(ipc, record("r", "abc", {{"ocrStatus", "incomplete"}}));
  Json snap = ok(call(ipc, "get_ocr_text_edit_snapshot", {{"recordId", "r"}}));
  const Json save{{"recordId", "r"}, {"expectedRowVersion", snap["record"]["rowVersion"]},
                  {"storageRevision", snap["storageRevision"]}, {"requestId", "r1"}, {"text", "abcd"}};
  Json saved = ok(call(ipc, "save_ocr_text_revision", save));
  std::vector<std::string> ids;
  for (const auto& v : saved["versions"]) ids.push_back(v["id"]);
  // The record was created without versions, so the first edit stores two: one for the text before
  // it and one for the edit. Both ids end in the request id.
  EXPECT_EQ(ids, (std::vector<std::string>{"manual-base:partial-ocr:r1", "manual-edit:r1"}));
  EXPECT_EQ(saved["result"], "abcd");
  EXPECT_FALSE(saved.contains("ocrStatus"));
  EXPECT_EQ(saved["promptName"], "Manual edit");
  // Repeated: harmless although the row version is stale now; reused id with other text: refused.
  EXPECT_EQ(ok(call(ipc, "save_ocr_text_revision", save)), saved);
  Json reused = save;
  reused["text"] = "other";
  // The request id is tied to its text: the same id with "abcd" repeats the old answer, with
  // "other" it is an error.
  EXPECT_EQ(err(call(ipc, "save_ocr_text_revision", reused)), "数据格式错误：ocr_text_request_reused");
  struct Case {
    Json changes;
    const char* error;
  };
  // Each case changes only the named fields of the first save, so the rest keep request id r1 and
  // the old row version. This also shows the order of the checks: blank text is refused as invalid
  // although the row version is stale, and a wrong storage revision is refused although r1 would
  // count as a repeat.
  const Case cases[] = {
      {{{"requestId", "r2"}}, "ocr_text_conflict"},
      {{{"requestId", "r2"}, {"expectedRowVersion", saved["rowVersion"]}, {"text", "abcd"}}, "数据格式错误：ocr_text_unchanged"},
      {{{"requestId", "bad_id"}}, "数据格式错误：ocr_text_invalid_request"},
      {{{"requestId", "r2"}, {"text", " \t\n"}}, "数据格式错误：ocr_text_invalid"},
      {{{"storageRevision", snap["storageRevision"].get<std::uint64_t>() + 1}}, "ocr_text_storage_changed"},
      {{{"requestId", "r2"}, {"expectedRowVersion", saved["rowVersion"]}, {"baseVersionId", "nope"}},
       "数据格式错误：ocr_text_base_missing"},
      {{{"recordId", "missing"}, {"requestId", "r2"}}, "ocr_text_missing"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    Json args = save;
    for (const auto& [k, v] : c.changes.items()) args[k] = v;
    EXPECT_EQ(err(call(ipc, "save_ocr_text_revision", args)), c.error);
  }
  // None of the refused saves, nor the repeat, raised the row version.
  EXPECT_EQ(snapshot(ipc, "r")["rowVersion"], saved["rowVersion"]);
}

// Undo works on a token from the deletion reply, and deleting a version changes the record's own
// text when the newest one goes.
TEST_F(EditHarness, SoftDeleteUndoAndVersionDelete) {
  IpcSession ipc(home.path(), {}, IpcSession::XdgDirs::kInherited);
  create(ipc, record("a", "A", {{"versions", Json::array({{{"id", "v0"}, {"result", "old"}, {"timestamp", 1}},
                                                           {{"id", "v1"}, {"result", "A"}, {"timestamp", 2}}})}}));
  create(ipc, record("b", "B"));
  Json del = ok(call(ipc, "delete_history_records", {{"ids", {"a", "nope", "b", "a"}}}));
  // The unknown id is skipped and the repeated "a" counts once. The answer does not follow the
  // order of the request.
  EXPECT_EQ(del["removedIds"], Json::array({"b", "a"}));
  ASSERT_TRUE(del.contains("undoToken"));
  EXPECT_TRUE(snapshot(ipc, "a").is_null());
  // "a" is already deleted, so nothing is removed and there is nothing to undo: no token is given.
  EXPECT_FALSE(ok(call(ipc, "delete_history_records", {{"ids", {"a"}}})).contains("undoToken"));
  Json undo = ok(call(ipc, "undo_history_delete", {{"undoToken", del["undoToken"]}}));
  ASSERT_EQ(undo["upserted"].size(), 2u);
  EXPECT_EQ(undo["upserted"][0]["id"], "b");
  // Created at 1, deleted at 2, restored at 3: both the deletion and the undo count as changes.
  EXPECT_EQ(undo["upserted"][1]["rowVersion"], 3);
  // A used token is not an error; it restores nothing. A blank one is refused as bad input on the
  // next line.
  EXPECT_EQ(ok(call(ipc, "undo_history_delete", {{"undoToken", del["undoToken"]}}))["upserted"], Json::array());
  EXPECT_EQ(err(call(ipc, "undo_history_delete", {{"undoToken", "  "}})), "数据格式错误：删除撤销 token 不能为空");

  Json gone = ok(call(ipc, "delete_history_version", {{"recordId", "a"}, {"versionId", "v1"}}));
  // "v1" held the current text "A", so the record falls back to the text of the remaining "v0".
  // That one is then the last and cannot be deleted.
  EXPECT_EQ(gone["upserted"][0]["result"], "old");
  EXPECT_EQ(gone["upserted"][0]["versions"].size(), 1u);
  EXPECT_EQ(err(call(ipc, "delete_history_version", {{"recordId", "a"}, {"versionId", "v0"}})),
            "数据格式错误：不能删除 图片处理记录的最后一个有效版本");
  EXPECT_EQ(err(call(ipc, "delete_history_version", {{"recordId", "zz"}, {"versionId", "v0"}})), "未找到图片处理记录：zz");
}

TEST_F(EditHarness, PermanentDeleteQueuesTheFilesAndCollectsThem) {
  IpcSession ipc(home.path(), {}, IpcSession::XdgDirs::kInherited);
  const std::int64_t shared = image(ipc, 1), own = image(ipc, 2);
  create(ipc, record("s1", "x", {{"imageAssetFilePk", shared}}));
  // The second record of the same image is a merge; give it its own id through the update road instead.
  create(ipc, record("o", "y", {{"imageAssetFilePk", own}}));
  // Refused while the setting for this kind is off, as it is in a fresh HOME, so the setting is
  // changed before the real attempt.
  EXPECT_EQ(err(call(ipc, "delete_records_with_files", {{"kind", "ocr"}, {"ids", {"o"}}})), "该分类尚未开启立即删除文件");
  change_settings(ipc, {{"delete_ocr_files_immediately", true}});
  // The path has to be taken now, because after the deletion the snapshot is null.
  const std::string own_path = snapshot(ipc, "o")["imagePath"];
  Json res = ok(call(ipc, "delete_records_with_files", {{"kind", "ocr"}, {"ids", {"o", "missing"}}}));
  // The unknown id "missing" is left out of the reply without an error, and one file is reported
  // for the one record removed.
  EXPECT_EQ(res, (Json{{"removedIds", {"o"}}, {"deletedFiles", 1}, {"keptFiles", 0}, {"fileErrors", Json::array()}, {"fileErrorCodes", Json::array()}}));
  EXPECT_FALSE(std::filesystem::exists(own_path));
  EXPECT_TRUE(snapshot(ipc, "o").is_null());
  EXPECT_TRUE(err(call(ipc, "delete_records_with_files", {{"kind", "ocr"}, {"ids", {" "}}})).ends_with("删除请求需包含有效 ID，单次最多 10000 条"));
  // Only "s1" is left in the table: unlike the soft delete, this one removes the row itself.
  EXPECT_EQ(scalar("SELECT count(*) FROM ocr_records"), 1);

  // A file changed on disk since it was recorded is kept, its error coded so the page need not read the text.
  create(ipc, record("c", "z", {{"imageAssetFilePk", image(ipc, 3)}}));
  const std::string changed_path = snapshot(ipc, "c")["imagePath"];
  std::string bytes;
  {
    std::ifstream in(changed_path, std::ios::binary);
    bytes.assign(std::istreambuf_iterator<char>(in), {});
  }
  ASSERT_FALSE(bytes.empty());
  // XOR with a non-zero value changes the byte whatever it was. The size stays equal, so only a
  // check of the content can notice the change.
  bytes.back() = static_cast<char>(bytes.back() ^ 0x5a);  // same size, other content
  std::ofstream(changed_path, std::ios::binary | std::ios::trunc) << bytes;
  Json kept = ok(call(ipc, "delete_records_with_files", {{"kind", "ocr"}, {"ids", {"c"}}}));
  ASSERT_EQ(kept["fileErrors"].size(), 1u) << kept;
  // The text names the hash and the code is stable for the page; both lists have one entry for the
  // one file kept.
  EXPECT_NE(kept["fileErrors"][0].get<std::string>().find("SHA-256"), std::string::npos) << kept;
  EXPECT_EQ(kept["fileErrorCodes"], Json::array({"ASSET_FILE_IDENTITY_CHANGED"})) << kept;
  EXPECT_TRUE(std::filesystem::exists(changed_path));
}

// "live" was never archived and is skipped, while "c" is archived but not asked for and must stay
// so.
TEST_F(EditHarness, ArchivedRecordsMoveBackToTheTopInRequestOrder) {
  IpcSession ipc(home.path(), {}, IpcSession::XdgDirs::kInherited);
  for (const char* id : {"a", "b", "c"}) create(ipc, record(id, id, {{"archiveMonth", "2024-01"}}));
  create(ipc, record("live", "l"));
  Json moved = ok(call(ipc, "move_archived_history_to_active", {{"ids", {"a", "live", "b"}}}));
  ASSERT_EQ(moved["upserted"].size(), 2u);
  EXPECT_EQ(moved["upserted"][0]["id"], "b");
  EXPECT_EQ(moved["upserted"][1]["id"], "a");
  // "a" was named first and gets the higher sort key, although the reply lists "b" before it.
  EXPECT_GT(moved["upserted"][1]["sortKey"], moved["upserted"][0]["sortKey"]);
  EXPECT_FALSE(moved.contains("undoToken"));
  EXPECT_EQ(moved["removedIds"], Json::array());
  EXPECT_FALSE(snapshot(ipc, "a").contains("archiveMonth"));
  EXPECT_EQ(snapshot(ipc, "c")["archiveMonth"], "2024-01");
}

// The document joins two assets, the source image and a separately saved rendering, so both must
// be stored before it can be written.
TEST_F(EditHarness, AnnotationDocumentsAreSavedWithTheRenderedImageAndLoadedBack) {
  IpcSession ipc(home.path(), {}, IpcSession::XdgDirs::kInherited);
  const std::int64_t source = image(ipc, 5);
  create(ipc, record("r", "t", {{"imageAssetFilePk", source}}));
  const std::string rendered_png = encode_image(30, 20, 6, ".png");
  Json rendered = ok(call_body(ipc, "save_annotated_image_binary", rendered_png, {{"x-ocr-filename", "a:b?c.png"}}));
  EXPECT_NE(rendered["path"].get<std::string>().find("/assets/annotations/"), std::string::npos) << rendered;
  // Nothing may remain in staging once the save has answered.
  EXPECT_EQ(files_under("staging"), 0u);
  // A readable JPEG is refused here, while the other image saves would convert it to PNG.
  EXPECT_EQ(err(call_body(ipc, "save_annotated_image_binary", encode_image(4, 4, 1, ".jpg"), {{"x-ocr-filename", "x"}})),
            "Annotated image must be a PNG");

  const Json input{{"sourceAssetFilePk", source}, {"renderedAssetFilePk", rendered["assetFilePk"]},
                   {"documentJson", {{"shapes", {1, 2}}}}, {"sourceWidth", 30}, {"sourceHeight", 20},
                   {"outputWidth", 30}, {"outputHeight", 20}};
  Json doc = ok(call(ipc, "upsert_image_annotation_document", {{"input", input}}));
  EXPECT_EQ(doc["renderedPath"], rendered["path"]);
  EXPECT_EQ(doc["documentJson"], (Json{{"shapes", {1, 2}}}));
  // Loading gives the same object as the upsert reply, so either one can serve as the current
  // document.
  EXPECT_EQ(ok(call(ipc, "get_image_annotation_document", {{"sourceAssetFilePk", source}})), doc);
  EXPECT_TRUE(snapshot(ipc, "r")["hasAnnotation"]);
  Json same = input;
  // The source's own key is refused as the rendering, and the next case shows that an ordinary OCR
  // image is refused as well: the asset must come from the annotated save.
  same["renderedAssetFilePk"] = source;
  EXPECT_EQ(err(call(ipc, "upsert_image_annotation_document", {{"input", same}})),
            "数据格式错误：标注渲染图必须是独立于原图的资源 occurrence");
  Json not_rendered = input;
  not_rendered["renderedAssetFilePk"] = image(ipc, 7);
  EXPECT_TRUE(err(call(ipc, "upsert_image_annotation_document", {{"input", not_rendered}}))
                  .starts_with("数据格式错误：renderedAssetFilePk 必须引用可用的 annotations/rendered_png PNG"));
  EXPECT_EQ(ok(call(ipc, "delete_image_annotation_document", {{"sourceAssetFilePk", source}})), true);
  // A second deletion finds nothing and answers false instead of an error.
  EXPECT_EQ(ok(call(ipc, "delete_image_annotation_document", {{"sourceAssetFilePk", source}})), false);
  EXPECT_TRUE(ok(call(ipc, "get_image_annotation_document", {{"sourceAssetFilePk", source}})).is_null());
  // Deleting the document hands its rendered file to the clean-up queue. The entry exists once,
  // although the deletion was sent twice.
  EXPECT_EQ(scalar("SELECT count(*) FROM asset_gc_queue WHERE asset_file_pk = " + std::to_string(rendered["assetFilePk"].get<std::int64_t>())), 1);
}

}  // namespace
}  // namespace tessmark::history_commands::test
