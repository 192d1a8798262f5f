// The three image saves through the harness: PNG kept byte for byte, other formats
// normalised to PNG, stable refusals, duplicates answered with the stored file, and
// nothing left behind by a refused save.
#include <ctime>

#include "harness_fixture.h"

namespace tessmark::history_commands::test {
namespace {

// Sends images to the save commands and checks the reply, the file on disk and the database rows
// together. One helper gives the year and month folder in local time that a stored path should
// contain, the other reads a stored file back for comparison with the bytes sent. The duplicate
// tests depend on order: an image is saved, a record is created that uses it, and only then can
// another save be answered with the first file. Matching also depends on the preference file,
// which one test writes before the harness starts and rewrites while it runs.
std::string month_folder() {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char buf[16];
  std::strftime(buf, sizeof buf, "%Y/%m", &local);
  return buf;
}

// Binary mode keeps the bytes as stored. A path that cannot be opened gives an empty string, so
// the comparison fails instead of the test stopping with an exception.
std::string read_all(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST_F(HistoryHarness, SavesStorePngsUnderTheMonthFolderAndNormaliseOtherFormats) {
  IpcSession ipc(home.path(), {}, IpcSession::XdgDirs::kInherited);
  const std::string png = encode_image(40, 30, 1, ".png");
  Json a = ok(call(ipc, "save_ocr_image", {{"imageBase64", base64_encode(png)}, {"filename", "a:b?.png"}}));
  // The colon and the question mark are dropped from the name, not replaced: "a:b?.png" becomes
  // "ab.png".
  EXPECT_EQ(a["path"], data_dir() + "/assets/ocr/" + month_folder() + "/ab.png");
  ASSERT_TRUE(a["assetFilePk"].is_number_integer());
  EXPECT_EQ(read_all(a["path"]), png);  // a PNG is stored exactly as sent
  std::vector<std::string> keys;
  for (const auto& [k, v] : a.items()) keys.push_back(k);
  // The vectors compare in order, so the reply must hold just these two keys with path first.
  EXPECT_EQ(keys, (std::vector<std::string>{"path", "assetFilePk"}));

  struct Case {
    std::string name, bytes;
    int width, height;
  };
  const Case cases[] = {{"jpeg", encode_image(33, 21, 2, ".jpg"), 33, 21},
                        {"bmp", encode_image(17, 9, 3, ".bmp"), 17, 9},
                        {"webp", encode_image(12, 8, 4, ".webp"), 12, 8},
                        {"gif", tiny_gif(), 1, 1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_FALSE(c.bytes.empty());
    // Each body goes out under a .jpg name whatever its format, so "bmp.jpg" holds a BMP and must
    // come back as "bmp.png".
    Json r = ok(call_body(ipc, "save_ocr_image_binary", c.bytes, {{"x-ocr-filename", c.name + ".jpg"}}));
    const std::string path = r.value("path", "");
    EXPECT_TRUE(path.ends_with("/" + c.name + ".png")) << path;
    cv::Mat stored = cv::imread(path, cv::IMREAD_UNCHANGED);
    // The extension alone proves nothing; the leading bytes show that the content was really
    // converted.
    EXPECT_EQ(read_all(path).substr(0, 4), "\x89PNG");
    EXPECT_EQ(stored.cols, c.width);
    EXPECT_EQ(stored.rows, c.height);
  }
  // Names: a taken name gets a counter; nothing usable becomes "file", two dots "ocr".
  const std::string other = encode_image(40, 30, 9, ".png");
  // The name "ab.png" was taken by the first save of this test, which used another command, so
  // both commands share one set of names.
  EXPECT_TRUE(ok(call_body(ipc, "save_imported_ocr_image_binary", other, {{"x-ocr-filename", "ab.png"}}))["path"]
                  .get<std::string>()
                  .ends_with("/ab_1.png"));
  EXPECT_TRUE(ok(call_body(ipc, "save_ocr_image_binary", encode_image(5, 5, 10, ".png"), {{"x-ocr-filename", " ?:* "}}))["path"]
                  .get<std::string>()
                  .ends_with("/file.png"));
  EXPECT_TRUE(ok(call_body(ipc, "save_ocr_image_binary", encode_image(5, 5, 11, ".png"), {{"x-ocr-filename", ".."}}))["path"]
                  .get<std::string>()
                  .ends_with("/ocr.png"));
  // One base64 save, four converted formats and three naming cases make 8; the rows are counted to
  // show that each save added its own asset.
  EXPECT_EQ(scalar("SELECT count(*) FROM assets WHERE kind = 'ocr_image'"), 8);
}

TEST_F(HistoryHarness, RefusedImagesAnswerTheirCodesAndLeaveNothingBehind) {
  IpcSession ipc(home.path(), {}, IpcSession::XdgDirs::kInherited);
  // The length is given because the literal contains zero bytes, which would otherwise end the
  // string early. With both entries and the padding the body is 10 + 24 + 16 = 50 bytes and holds
  // no picture, so the refusal has to come from the declared size.
  std::string tiff_header("II*\0\x08\0\0\0\x02\0", 10);
  // Two IFD entries: width 40000 (SHORT), height 10 (SHORT).
  tiff_header += std::string("\x00\x01\x03\x00\x01\x00\x00\x00\x40\x9c\x00\x00", 12);
  tiff_header += std::string("\x01\x01\x03\x00\x01\x00\x00\x00\x0a\x00\x00\x00", 12);
  tiff_header += std::string(16, '\0');
  struct Case {
    const char* name;
    std::string body;
    const char* code;
  };
  // Imports take fewer formats than save_ocr_image_binary, which stores GIF and WebP in the test
  // above. The last body is 96 * 1024 * 1024 + 1 bytes, one byte over 96 MiB.
  const Case imports[] = {
      {"empty", "", "IMAGE_IMPORT_EMPTY"},
      {"gif", tiny_gif(), "IMAGE_IMPORT_UNSUPPORTED"},
      {"webp", encode_image(4, 4, 1, ".webp"), "IMAGE_IMPORT_UNSUPPORTED"},
      {"signature only", std::string("\x89PNG\r\n\x1a\n", 8), "IMAGE_IMPORT_INVALID"},
      {"text", "hello, not an image", "IMAGE_IMPORT_INVALID"},
      {"wide tiff", tiff_header, "IMAGE_IMPORT_PIXEL_LIMIT"},
      {"too large", std::string(100'663'297, '\0'), "IMAGE_IMPORT_TOO_LARGE"},
  };
  for (const auto& c : imports) {
    SCOPED_TRACE(c.name);
    // The 96 MiB body takes its time through JSON and base64 on a loaded machine.
    EXPECT_EQ(err(call_body(ipc, "save_imported_ocr_image_binary", c.body, {{"x-ocr-filename", "x.png"}},
                            std::chrono::seconds(400))),
              c.code);
  }
  // This command answers with sentences, not codes. Where a message goes on after its colon, only
  // the opening is compared.
  EXPECT_EQ(err(call_body(ipc, "save_ocr_image_binary", "", {{"x-ocr-filename", "x.png"}})), "OCR image is empty");
  EXPECT_TRUE(err(call_body(ipc, "save_ocr_image_binary", "plain text", {{"x-ocr-filename", "x.png"}}))
                  .starts_with("Unsupported OCR image format: "));
  // The first 14 of the 35 bytes keep the GIF signature, so the format is recognised and the
  // failure comes from decoding.
  EXPECT_TRUE(err(call_body(ipc, "save_ocr_image_binary", tiny_gif().substr(0, 14), {{"x-ocr-filename", "x.png"}}))
                  .starts_with("Failed to decode OCR image: "));
  // The image itself is valid here, which leaves the absent header as the only reason to refuse.
  EXPECT_EQ(err(call_body(ipc, "save_ocr_image_binary", encode_image(4, 4, 1, ".png"), Json::object())),
            "missing x-ocr-filename header");
  EXPECT_EQ(err(call(ipc, "save_ocr_image", {{"imageBase64", "not base64!"}, {"filename", "x.png"}})),
            "Failed to decode base64: Invalid input");
  // Checked after all the refusals at once: neither a file nor a row may remain. A folder that was
  // never created also counts as 0 files.
  EXPECT_EQ(files_under("assets"), 0u);
  EXPECT_EQ(scalar("SELECT count(*) FROM asset_files"), 0);
}

TEST_F(HistoryHarness, AnImageAlreadyInTheHistoryIsAnsweredWithItsStoredFile) {
  write_dedup_preferences(true, "pixels");
  IpcSession ipc(home.path(), {}, IpcSession::XdgDirs::kInherited);
  const std::string png = encode_image(64, 48, 5, ".png", {cv::IMWRITE_PNG_COMPRESSION, 9});
  Json first = ok(call_body(ipc, "save_ocr_image_binary", png, {{"x-ocr-filename", "one.png"}}));
  // Not yet used by any record: a second copy is stored.
  Json unused = ok(call_body(ipc, "save_ocr_image_binary", png, {{"x-ocr-filename", "one.png"}}));
  EXPECT_NE(unused["assetFilePk"], first["assetFilePk"]);
  // Using the first file in a record is what makes it part of the history; the saves after this
  // can be matched to it.
  ok(call(ipc, "create_history_record", {{"record", record("r1", "text", {{"imageAssetFilePk", first["assetFilePk"]}})}}));

  Json same = ok(call_body(ipc, "save_ocr_image_binary", png, {{"x-ocr-filename", "again.png"}}));
  // Path and key both equal the first reply, so the requested name "again.png" has no effect on a
  // duplicate.
  EXPECT_EQ(same, first);
  // Same pixels, other bytes: found by the pixel hash in "pixels" mode.
  const std::string reencoded = encode_image(64, 48, 5, ".png", {cv::IMWRITE_PNG_COMPRESSION, 0});
  // Guards the next check: if both compression levels gave equal bytes, a match would say nothing
  // about the pixel hash.
  ASSERT_NE(reencoded, png);
  EXPECT_EQ(ok(call_body(ipc, "save_imported_ocr_image_binary", reencoded, {{"x-ocr-filename", "b.png"}})), first);
  // A capture save with the screenshot check switched off stores its own copy.
  write_dedup_preferences(false, "pixels");
  // The harness is still running, so the changed preference must be picked up without a restart.
  // The x-capture-id header is what marks this save as a capture.
  Json capture = ok(call_body(ipc, "save_ocr_image_binary", png, {{"x-ocr-filename", "c.png"}, {"x-capture-id", "cap-9"}}));
  EXPECT_NE(capture["assetFilePk"], first["assetFilePk"]);
}

// No preference file is written, so this covers the default mode of a fresh HOME.
TEST_F(HistoryHarness, ContentOnlyModeDoesNotMatchAReencodedImage) {
  IpcSession ipc(home.path(), {}, IpcSession::XdgDirs::kInherited);
  const std::string png = encode_image(64, 48, 6, ".png", {cv::IMWRITE_PNG_COMPRESSION, 9});
  Json first = ok(call_body(ipc, "save_ocr_image_binary", png, {{"x-ocr-filename", "one.png"}}));
  ok(call(ipc, "create_history_record", {{"record", record("r1", "text", {{"imageAssetFilePk", first["assetFilePk"]}})}}));
  EXPECT_EQ(ok(call_body(ipc, "save_ocr_image_binary", png, {{"x-ocr-filename", "x.png"}})), first);
  // The pixels equal those of the first image and only the compression differs, so a pixel
  // comparison would have matched here.
  Json other = ok(call_body(ipc, "save_ocr_image_binary",
                            encode_image(64, 48, 6, ".png", {cv::IMWRITE_PNG_COMPRESSION, 0}), {{"x-ocr-filename", "y.png"}}));
  EXPECT_NE(other["assetFilePk"], first["assetFilePk"]);
}

}  // namespace
}  // namespace tessmark::history_commands::test
