// The main road end to end: an imported text image is recognised by the local OCR and
// becomes a history record; and a harness killed mid-work never leaves a record whose
// image file is missing.
#include <signal.h>

#include <thread>

#include "testing/text_render.h"
#include "harness_fixture.h"

namespace tessmark::history_commands::test {
namespace {

// Runs the harness as a separate process over a temporary HOME and follows images from saving to
// stored records. The asset key answered by a save links the steps: it is given to the recogniser
// and then to the record, whose text comes from the recogniser's reply. Two tests wait for each
// reply and read the result back through commands. The last sends requests without waiting, kills
// the process and then compares the database with the files on disk.
TEST_F(HistoryHarness, ImportRecogniseAndCreateARecord) {
  IpcSession ipc(home.path(), {"TESSMARK_RESOURCE_DIR=" + tessmark::testing::build_dir() + "/src/main/resources"}, IpcSession::XdgDirs::kInherited);
  const auto png = ocr_engine::testing::render_png({700, 140, {{"Quarterly report 2024", 20, 40, 36}}});
  Json saved = ok(call_body(ipc, "save_imported_ocr_image_binary", std::string(png.begin(), png.end()),
                            {{"x-ocr-filename", "report.png"}}));
  const std::int64_t pk = saved["assetFilePk"];
  // Recognition comes after this call in both OCR tests, and a failed start stops the test here
  // instead of showing up as missing text.
  ASSERT_TRUE(call(ipc, "initialize_local_ocr", Json::object()).contains("ok"));
  Json ocr = ok(call(ipc, "recognize_local_ocr_file", {{"request", {{"assetFilePk", pk}, {"requestId", "demo"}}}}));
  const std::string text = ocr.value("text", "");
  // Only the year is demanded of the recogniser; the later checks compare against whatever text it
  // gave, so a misread letter elsewhere does not fail them.
  EXPECT_NE(text.find("2024"), std::string::npos) << text;

  Json rec = record("demo-record", text,
                    {{"imageAssetFilePk", pk}, {"engine", "local"}, {"model", ocr["model"]},
                     {"versions", Json::array({{{"id", "ocr-1"}, {"result", text}, {"timestamp", 1700000000000}}})}});
  Json created = ok(call(ipc, "create_history_record", {{"record", rec}}));
  EXPECT_EQ(created["upserted"].size(), 1u);
  Json back = snapshot(ipc, "demo-record");
  EXPECT_EQ(back["result"], text);
  EXPECT_EQ(back["imageAssetFilePk"], pk);
  // The record was sent with the asset key and no path, so this path must have been found through
  // the key.
  EXPECT_EQ(back["imagePath"], saved["path"]);
  ASSERT_EQ(back["versions"].size(), 1u);
  EXPECT_EQ(back["versions"][0]["result"], text);
  EXPECT_EQ(back["engine"], "local");
}

// English captures keep the spaces between their words, so a two-word phrase finds the
// record the recognised text went into; the answer names the models actually loaded.
TEST_F(HistoryHarness, RecognisedEnglishKeepsItsSpacesAndAPhraseFindsTheRecord) {
  IpcSession ipc(home.path(), {"TESSMARK_RESOURCE_DIR=" + tessmark::testing::build_dir() + "/src/main/resources"}, IpcSession::XdgDirs::kInherited);
  ASSERT_TRUE(call(ipc, "initialize_local_ocr", Json::object()).contains("ok"));
  const std::pair<const char*, double> captures[] = {
      {"Quarterly budget review moved to Monday", 16}, {"Please call Dana at extension 5520", 20},
      {"Invoice from Bluebird Ltd", 40}};
  // Numbers both the request and the record: the first sentence uses "r0" and then "phrase-0", and
  // the increment happens only when the record id is built.
  int n = 0;
  for (const auto& [sentence, size] : captures) {
    SCOPED_TRACE(sentence);
    const auto png = ocr_engine::testing::render_line_png(sentence, size, 12, "DejaVu Sans");
    Json saved = ok(call_body(ipc, "save_imported_ocr_image_binary", std::string(png.begin(), png.end()),
                              {{"x-ocr-filename", "line.png"}}));
    Json ocr = ok(call(ipc, "recognize_local_ocr_file",
                       {{"request", {{"assetFilePk", saved["assetFilePk"]}, {"requestId", "r" + std::to_string(n)}}}}));
    // Whole-string equality, so a lost or doubled space fails here before the phrase search is
    // tried.
    EXPECT_EQ(ocr["text"], sentence);
    EXPECT_EQ(ocr["model"], "PP-OCRv4 (stand-in)");
    const std::string id = "phrase-" + std::to_string(n++);
    ok(call(ipc, "create_history_record",
            {{"record", record(id, ocr.value("text", ""), {{"imageAssetFilePk", saved["assetFilePk"]}, {"engine", "local"}})}}));
  }
  Json found = ok(call(ipc, "query_active_history", {{"search", "budget review"}}));
  // Only the first of the three sentences holds "budget review", hence one hit and the id
  // phrase-0.
  ASSERT_EQ(found["items"].size(), 1u) << found;
  EXPECT_EQ(found["items"][0]["id"], "phrase-0");
  EXPECT_EQ(ok(call(ipc, "query_active_history", {{"search", "Bluebird Ltd"}}))["items"].size(), 1u);
}

// All rounds share one HOME, so each new harness has to start on whatever the killed one left in
// the store.
TEST_F(HistoryHarness, AKilledHarnessNeverLeavesARecordWithoutItsImage) {
  for (int round = 0; round < 6; ++round) {
    SCOPED_TRACE(round);
    IpcSession ipc(home.path(), {}, IpcSession::XdgDirs::kInherited);
    // Fire saves and record creations without waiting, then kill at a varying moment.
    for (int i = 0; i < 12; ++i) {
      const std::string id = "k" + std::to_string(round) + "-" + std::to_string(i);
      // The seed keeps the images different across rounds: round 0 uses 0 to 11, round 1 uses 31
      // to 42, and the highest is 5 * 31 + 11 = 166.
      ipc.send_request({{"id", id + "-img"}, {"cmd", "save_ocr_image_binary"},
                {"body_base64", base64_encode(encode_image(200, 120, round * 31 + i, ".png"))},
                {"headers", {{"x-ocr-filename", id + ".png"}}}});
      // No reply is read, so the asset key is a guess from 1 to 12. Later rounds guess the same
      // keys and may name files stored by earlier ones.
      ipc.send_request({{"id", id}, {"cmd", "create_history_record"},
                {"args", Json{{"record", record(id, "t", Json{{"imageAssetFilePk", i + 1}})}}}});
    }
    // The wait grows from 0 ms in round 0 to 75 ms in round 5, so the kill can land at different
    // stages of the work.
    std::this_thread::sleep_for(std::chrono::milliseconds(15 * round));
    ipc.kill_now();
  }
  auto conn = storage::Connection::open(data_dir() + "/pix_hub.sqlite3", storage::OpenMode::kReadOnly);
  ASSERT_TRUE(conn);
  auto paths = conn->query_all(
      "SELECT f.managed_path FROM ocr_records r JOIN asset_files f ON f.asset_file_pk = r.image_asset_file_pk",
      [](const storage::Row& r) { return r.get_text(0); });
  ASSERT_TRUE(paths);
  for (const auto& p : *paths) EXPECT_TRUE(std::filesystem::exists(data_dir() + "/" + p)) << p;
  // This wider check takes files marked present whether or not a record uses them, which covers a
  // kill between the save and the record creation.
  auto files = conn->query_all("SELECT managed_path FROM asset_files WHERE is_present = 1",
                               [](const storage::Row& r) { return r.get_text(0); });
  ASSERT_TRUE(files);
  for (const auto& p : *files) EXPECT_TRUE(std::filesystem::exists(data_dir() + "/" + p)) << p;
}

}  // namespace
}  // namespace tessmark::history_commands::test
