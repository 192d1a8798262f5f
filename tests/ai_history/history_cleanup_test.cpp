// Removing settled AI history under its preview token, and the user's side of the AI's
// cleanup suggestions (list, keep, record view), through tessmark-ipc.
#include <gtest/gtest.h>

#include <cstdio>

#include "ai_history/ai_writes.h"
#include "testing/ipc_session.h"
#include "support/hash.h"
#include "support/text.h"
#include "testing/ipc_replies.h"
#include "testing/temp_dir.h"

namespace tessmark {
namespace {

using testing::AiWrites;
using testing::err_text;
using testing::IpcSession;
using testing::ok;
using testing::SeedStore;
using testing::TempDir;

// Runs the history cleanup and the suggestion commands against a seeded store in a temporary home.
// A test seeds records, lets AiWrites make operations on them, then opens an IpcSession on the
// same home and checks both the replies and the rows left behind. Cleanup takes two steps: the
// preview answers a count and a token for a filter, and the cleanup needs that filter together
// with that token. Suggestions are addressed by kind, record id, suggestion time and content
// version, so a caller hands back what the list last told it.
Json resolve(IpcSession& ipc, const std::string& op, const std::string& action) {
  return ok(ipc.call("resolve_ai_operation_history", {{"operationIds", {op}}, {"action", action}}));
}

TEST(AiHistoryCleanup, TokenHoldsOnlyWhileTheSelectionIsUnchanged) {
  TempDir home;
  SeedStore seed(home.path());
  AiWrites ai(seed);
  seed.paste("p1", 1000, "one");
  seed.path("f1", 1000, "/docs/a.txt");
  // opA and opB write the same field of p1 and so stack, while opC changes another record and can
  // be settled independently of them.
  ai.operation("opA", 2000, "UPDATE paste_items SET text_content='two' WHERE id='p1'");
  ai.operation("opB", 3000, "UPDATE paste_items SET text_content='three' WHERE id='p1'");
  ai.operation("opC", 4000, "UPDATE path_references SET unknown_json=json_set(unknown_json,'$.favoriteAtMs',5)");
  IpcSession ipc(home.path());
  auto preview = [&](const Json& filter) { return ok(ipc.call("preview_ai_history_cleanup", {{"filter", filter}})); };
  // Returns the raw reply, unlike preview, because several callers expect a refusal.
  auto cleanup = [&](const Json& filter, const Json& token) {
    return ipc.call("cleanup_ai_operation_history", {{"filter", filter}, {"previewToken", token}});
  };
  // Pending changes wait for review: nothing to remove yet.
  EXPECT_EQ(preview(Json::object())["count"], 0);

  resolve(ipc, "opC", "confirm");
  // opB's change was made over opA's: while it can be undone, opA stays out of any cleanup.
  resolve(ipc, "opA", "confirm");
  Json first = preview(Json::object());
  EXPECT_EQ(first["count"], 1);  // opC only
  // Undoing opB settles it and frees opA as well, so the next preview counts opA, opB and opC.
  resolve(ipc, "opB", "undo");
  Json second = preview(Json::object());
  EXPECT_EQ(second["count"], 3);
  EXPECT_NE(second["token"], first["token"]);
  // The store changed since the first preview: its token no longer names the selection.
  EXPECT_EQ(err_text(cleanup(Json::object(), first["token"])), "数据格式错误：AI_HISTORY_CONFLICT");
  // The refused cleanup removed nothing, not even opC, which both previews had selected.
  EXPECT_EQ(seed.value("SELECT count(*) FROM ai_operations"), "3");

  struct Refusal {
    Json filter, token;
    std::string error;
  };
  std::string upper = second["token"];
  // toupper is undefined for negative char values, hence the cast to unsigned char first.
  for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  // The token has to match exactly, letter case included, and belongs to the selection it was
  // given for: narrowing the filter to opC makes it a conflict. The last two rows carry the
  // current token, so their different error comes from the filter itself, which may not ask for
  // pending changes or a limit of 0.
  const Refusal refusals[] = {
      {Json::object(), upper, "数据格式错误：AI_HISTORY_CONFLICT"},
      {Json::object(), "", "数据格式错误：AI_HISTORY_CONFLICT"},
      {{{"operationIds", {"opC"}}}, second["token"], "数据格式错误：AI_HISTORY_CONFLICT"},
      {{{"statuses", {"confirmed", "pending"}}}, second["token"], "数据格式错误：AI_HISTORY_INVALID"},
      {{{"limit", 0}}, second["token"], "数据格式错误：AI_HISTORY_INVALID"},
  };
  for (const Refusal& r : refusals) {
    SCOPED_TRACE(r.filter.dump() + " " + r.token.dump());
    EXPECT_EQ(err_text(cleanup(r.filter, r.token)), r.error);
  }
  // Statuses are matched against each change's own status.
  EXPECT_EQ(preview({{"statuses", {"undone"}}})["count"], 1);
  // The changes here are confirmed (opA, opC) or undone (opB); none of them is itself "partial".
  EXPECT_EQ(preview({{"statuses", {"partial"}}})["count"], 0);
  // The token still holds after the refused calls and the extra previews, since none of those
  // altered the store.
  EXPECT_EQ(ok(cleanup(Json::object(), second["token"])), Json({{"removed", 3}}));
  EXPECT_EQ(seed.value("SELECT count(*) FROM ai_operations") + "|" + seed.value("SELECT count(*) FROM ai_changes"),
            "0|0");
  // The records keep what the history left them.
  EXPECT_EQ(seed.value("SELECT text_content FROM paste_items WHERE id='p1'"), "two");
  // An empty selection gets a token too, and cleaning up under it succeeds with 0 removed.
  Json empty = preview(Json::object());
  EXPECT_EQ(empty["count"], 0);
  EXPECT_EQ(ok(cleanup(Json::object(), empty["token"])), Json({{"removed", 0}}));
}

TEST(AiHistoryCleanup, KeptSuggestionsSurviveTheHistoryCleanup) {
  TempDir home;
  SeedStore seed(home.path());
  AiWrites ai(seed);
  // The surrounding spaces tell two readings apart: the list trims its label, the record view
  // returns the text untouched.
  seed.ocr("r1", 1000, "  duplicate screenshot  ");
  seed.paste("p1", 1000, "keep me");
  IpcSession ipc(home.path());
  EXPECT_EQ(ok(ipc.call("list_ai_cleanup_suggestions", {{"offset", 0}})), Json({{"records", Json::array()}, {"total", 0}}));
  ai.operation("op", 2000,
               "INSERT INTO ai_cleanup_suggestions(kind,record_id,reason,content_version,state,created_at_ms) VALUES"
               "('ocr','r1','Duplicate','sha256:old','suggested',50),('paste','p1','Stale','sha256:old','suggested',60)",
               "suggest_cleanup");
  Json list = ok(ipc.call("list_ai_cleanup_suggestions", {{"offset", 0}}));
  ASSERT_EQ(list["total"], 2);
  // The suggestion made at 60 is listed ahead of the one made at 50; the checks below rely on that
  // order.
  const Json paste = list["records"][0], shot = list["records"][1];
  EXPECT_EQ(paste["id"], "p1");
  EXPECT_EQ(shot["label"], "duplicate screenshot");
  EXPECT_EQ(shot["recordAtMs"], 1000);
  EXPECT_EQ(shot["contentChanged"], true);  // the AI's version was made up
  const std::string version = shot["contentVersion"];
  // "sha256:" is 7 characters and the hash 64 hex digits, 71 together.
  EXPECT_TRUE(version.starts_with("sha256:") && version.size() == 71) << version;

  Json view = ok(ipc.call("get_ai_cleanup_record", {{"kind", "ocr"}, {"recordId", "r1"}, {"suggestedAtMs", 50},
                                                    {"expectedVersion", version}, {"offset", 0}}));
  EXPECT_EQ(view["text"], "  duplicate screenshot  ");
  EXPECT_EQ(view["version"], version);
  // The version is p1's current one, so the refusal is not about staleness: p1 is a text paste and
  // has no image to give.
  EXPECT_EQ(err_text(ipc.call("get_ai_cleanup_image", {{"kind", "paste"}, {"recordId", "p1"}, {"suggestedAtMs", 60},
                                                       {"expectedVersion", paste["contentVersion"]}})),
            "数据格式错误：AI_CLEANUP_IMAGE_UNAVAILABLE");

  // Writing the suggestion left a pending AI change on r1, so keeping it without an aiReview is
  // refused.
  Json keep = {{"kind", "ocr"}, {"recordId", "r1"}, {"expectedVersion", version}, {"suggestedAtMs", 50}};
  EXPECT_NE(err_text(ipc.call("keep_ai_cleanup_record", keep)).find("AI_REVIEW_REQUIRED"), std::string::npos);
  // This request lacks the aiReview as well, yet the answer names the content: the version is
  // checked before the review.
  Json stale = keep;
  stale["expectedVersion"] = "sha256:old";
  EXPECT_EQ(err_text(ipc.call("keep_ai_cleanup_record", stale)), "数据格式错误：AI_CLEANUP_CONTENT_CHANGED");
  keep["aiReview"] = {{"changeIds", {seed.value("SELECT id FROM ai_changes WHERE record_id='r1'")}}};
  EXPECT_EQ(ok(ipc.call("keep_ai_cleanup_record", keep)), Json({{"kept", true}}));
  // Once kept, the record no longer counts as suggested, so the same request finds nothing.
  EXPECT_EQ(err_text(ipc.call("keep_ai_cleanup_record", keep)), "数据格式错误：AI_CLEANUP_NOT_FOUND");
  list = ok(ipc.call("list_ai_cleanup_suggestions", {{"offset", 0}}));
  EXPECT_EQ(list["total"], 1);

  // Settle the rest, then clean the history up: the kept suggestion stays as the user left it.
  resolve(ipc, "op", "confirm");
  Json preview = ok(ipc.call("preview_ai_history_cleanup", {{"filter", Json::object()}}));
  // The count is of operations: one operation wrote both suggestions.
  EXPECT_EQ(preview["count"], 1);
  EXPECT_EQ(ok(ipc.call("cleanup_ai_operation_history", {{"filter", Json::object()}, {"previewToken", preview["token"]}})),
            Json({{"removed", 1}}));
  // Keeping stored the version the user saw in place of the AI's made-up one. The paste suggestion
  // is still open, although its operation has been confirmed and removed from the history.
  EXPECT_EQ(seed.value("SELECT group_concat(kind || ':' || state || ':' || content_version, ',') FROM "
                       "(SELECT * FROM ai_cleanup_suggestions ORDER BY kind)"),
            "ocr:kept:" + version + ",paste:suggested:sha256:old");
  EXPECT_EQ(ok(ipc.call("list_ai_cleanup_suggestions", {{"offset", 0}}))["total"], 1);
  EXPECT_EQ(err_text(ipc.call("list_ai_cleanup_suggestions", {{"offset", 100001}})),
            "数据格式错误：AI_CLEANUP_INVALID_PAGE");
}

}  // namespace
}  // namespace tessmark

namespace tessmark {
namespace {

TEST(AiCleanupReview, ImageIsAnsweredOnlyWhileTheSuggestionAndVersionHold) {
  TempDir home;
  SeedStore seed(home.path());
  AiWrites ai(seed);
  const std::string image_path = home / "shot.png";
  // The length is given because the bytes contain a NUL, where a plain C string would end: 9 bytes
  // up to and including it, then 11 of text, make 20.
  const std::string bytes("\x89PNG\r\n\x1a\n\0image bytes", 20);
  {
    std::FILE* f = std::fopen(image_path.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    std::fwrite(bytes.data(), 1, bytes.size(), f);
    std::fclose(f);
  }
  seed.exec("INSERT INTO asset_files(asset_file_pk,asset_pk,external_path,byte_size,sha256,is_present) VALUES(2,1," +
            SeedStore::q(image_path) + "," + std::to_string(bytes.size()) + "," + SeedStore::q(sha256_hex(bytes)) + ",1)");
  seed.ocr("r1", 1000, "shot text");
  // Linked before the version is read, so that version belongs to the record with its image.
  seed.exec("UPDATE ocr_records SET image_asset_file_pk=2 WHERE id='r1'");
  ai.operation("op", 2000,
               "INSERT INTO ai_cleanup_suggestions(kind,record_id,reason,content_version,state,created_at_ms) "
               "VALUES('ocr','r1','Blurry','sha256:x','suggested',70)",
               "suggest_cleanup");
  IpcSession ipc(home.path());
  // Taken from the list, since the version the AI wrote is made up and would be refused as changed
  // content.
  const std::string version = ok(ipc.call("list_ai_cleanup_suggestions", {{"offset", 0}}))["records"][0]["contentVersion"];
  Json request = {{"kind", "ocr"}, {"recordId", "r1"}, {"suggestedAtMs", 70}, {"expectedVersion", version}};
  // Image bytes arrive under ok_base64 and not under ok.
  Json reply = ipc.call("get_ai_cleanup_image", request);
  ASSERT_TRUE(reply.contains("ok_base64")) << reply.dump();
  EXPECT_EQ(base64_decode(reply["ok_base64"].get<std::string>()), bytes);

  // Each case alters one member of the request that just succeeded, so the error can be traced to
  // that member. An empty version is malformed, not merely stale, and path_ref is refused for its
  // kind although no such suggestion exists.
  struct Case {
    std::string name;
    Json change;  // members replaced in the request
    std::string error;
  };
  const Case cases[] = {
      {"renewed suggestion", {{"suggestedAtMs", 71}}, "数据格式错误：AI_CLEANUP_NOT_FOUND"},
      {"stale version", {{"expectedVersion", "sha256:x"}}, "数据格式错误：AI_CLEANUP_CONTENT_CHANGED"},
      {"empty version", {{"expectedVersion", ""}}, "数据格式错误：AI_HISTORY_INVALID"},
      {"path reference", {{"kind", "path_ref"}}, "数据格式错误：AI_CLEANUP_UNSUPPORTED_KIND"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Json args = request;
    args.update(c.change);
    EXPECT_EQ(err_text(ipc.call("get_ai_cleanup_image", args)), c.error);
  }
  // Once annotated, the rendered image is what the user sees; here its file is gone.
  seed.exec("INSERT INTO annotation_documents(source_asset_file_pk,rendered_asset_file_pk,document_json,source_width,"
            "source_height,output_width,output_height,updated_at_ms) VALUES(2,1,'{}',1,1,1,1,1)");
  // The annotation gives the record a new version. The request has to carry it, or it would fail
  // for stale content before the missing file mattered.
  const std::string annotated =
      ok(ipc.call("list_ai_cleanup_suggestions", {{"offset", 0}}))["records"][0]["contentVersion"];
  EXPECT_NE(annotated, version);
  request["expectedVersion"] = annotated;
  EXPECT_EQ(err_text(ipc.call("get_ai_cleanup_image", request)), "数据格式错误：AI_CLEANUP_IMAGE_UNAVAILABLE");
  // The record view still answers while the image cannot be read, and names the rendered file, 1,
  // instead of the source file, 2.
  Json view = ok(ipc.call("get_ai_cleanup_record", {{"kind", "ocr"}, {"recordId", "r1"}, {"suggestedAtMs", 70},
                                                    {"expectedVersion", annotated}, {"offset", 0}}));
  EXPECT_EQ(view["imageAssetFilePk"], 1);
  EXPECT_EQ(view["text"], "shot text");
}

}  // namespace
}  // namespace tessmark
