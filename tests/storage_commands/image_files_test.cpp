// Image bytes, thumbnails and guarded deletion as the front end calls them.
#include <sys/stat.h>
#include <unistd.h>

#include "image_thumbnail/image_thumbnail.h"
#include "storage_commands/app_fixture.h"
#include "support/text.h"

namespace tessmark::storage_commands::testing {
namespace {

using ImageFiles = AppFixture;

// Takes one asset through three states: intact, overwritten and deleted. The order matters, as
// each step changes the file that the step before has read.
TEST_F(ImageFiles, AssetBytesAreTheVerifiedContentAndAChangedFileIsRefused) {
  const std::string png = png_bytes(30, 20);
  const auto pk = add_asset("shot.png", png);
  Json ok = call("read_image_asset_binary", {{"assetFilePk", pk}});
  ASSERT_TRUE(ok.contains("ok_bytes")) << ok.dump();
  EXPECT_EQ(ok["ok_bytes"].get<std::string>(), png);

  const std::string path = asset_path(pk);
  // The new content is a valid PNG too, one pixel wider, so the refusal must come from comparing
  // content and not from a decoding error.
  put_file(path, png_bytes(31, 20));  // same name, other content
  const std::string refused = err_text(call("read_image_asset_binary", {{"assetFilePk", pk}}));
  EXPECT_NE(refused.find("数据完整性检查失败"), std::string::npos) << refused;

  ::unlink(path.c_str());
  // With the file gone but its row still there, the answer has the same form as for a key that was
  // never given out.
  EXPECT_EQ(err_text(call("read_image_asset_binary", {{"assetFilePk", pk}})),
            "Image asset not found: " + std::to_string(pk));
  EXPECT_EQ(err_text(call("read_image_asset_binary", {{"assetFilePk", -1}})), "Image asset not found: -1");
}

// Separates a wrong JSON type from a number out of range. 5.0 is refused although its value is
// whole, and 9223372036854775808 is one more than the largest signed 64-bit value, so it is an
// integer with an invalid value.
TEST_F(ImageFiles, AssetKeysMustBeSigned64BitIntegers) {
  struct Case {
    Json value;
    std::string starts;
  };
  const Case cases[] = {
      {Json(5.0), "invalid args `assetFilePk` for command `read_image_asset_binary`: invalid type"},
      {Json("12"), "invalid args `assetFilePk` for command `read_image_asset_binary`: invalid type"},
      {Json(9223372036854775808ull), "invalid args `assetFilePk` for command `read_image_asset_binary`: invalid value"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value.dump());
    const std::string text = err_text(call("read_image_asset_binary", {{"assetFilePk", c.value}}));
    EXPECT_TRUE(text.starts_with(c.starts)) << text;
  }
}

// Goes through the refusals first, then adds a record for the outside file and reads the same path
// again. The row must be inserted after the loop, because the loop expects that path to be
// refused.
TEST_F(ImageFiles, OnlyImagesInsideTheDataDirectoryOrNamedByARecordAreServed) {
  const std::string inside = data_dir() + "/images/a.png";
  put_file(inside, png_bytes(8, 8));
  put_file(data_dir() + "/notes.txt", "plain text");
  // The link has an image name and lies inside the data directory, but its target does not. A
  // check on the path's text alone would let it through.
  ASSERT_EQ(::symlink("/etc/passwd", (data_dir() + "/images/passwd.png").c_str()), 0);
  const std::string outside = home / "pictures/b.png";
  put_file(outside, png_bytes(9, 9));

  struct Case {
    std::string path;
    bool served;
    std::string error_start;
  };
  // Each refused path fails for one main reason: place, link target, content type, absence, or
  // being a folder. The folder case gives only the start of the message, since the rest is the
  // read error's own text.
  const Case cases[] = {
      {inside, true, ""},
      {"/etc/passwd", false, "Refusing to read a file outside the data directory"},
      {data_dir() + "/images/passwd.png", false, "Refusing to read a file outside the data directory"},
      {data_dir() + "/notes.txt", false, "Refusing to read a file that is not an image"},
      {outside, false, "Refusing to read a file outside the data directory"},
      {data_dir() + "/images/missing.png", false, "Image file not found"},
      {data_dir() + "/images", false, "Failed to read image: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    Json answer = call("read_image_file_binary", {{"path", c.path}});
    if (c.served) {
      EXPECT_TRUE(answer.contains("ok_bytes")) << answer.dump();
    } else {
      EXPECT_TRUE(err_text(answer).starts_with(c.error_start)) << answer.dump();
    }
  }

  // A path reference names the outside file: now it is a record's file.
  exec("INSERT INTO path_references (id, original_path, filename, byte_size, created_at_ms) VALUES ('p1', '" +
       outside + "', 'b.png', 1, 1)");
  // Only the database has changed since this path was refused. The row's byte_size of 1 is not the
  // file's real size, and the read is still expected to succeed.
  EXPECT_TRUE(call("read_image_file_binary", {{"path", outside}}).contains("ok_bytes"));
  Json base64 = call("read_image_file", {{"path", outside}});
  EXPECT_EQ(base64["ok"], base64_encode(png_bytes(9, 9)));
  // For a missing file this command answers null, while read_image_file_binary above answers with
  // an error.
  EXPECT_TRUE(call("read_image_file", {{"path", data_dir() + "/images/missing.png"}})["ok"].is_null());
}

// Tries the refusals before the one deletion that succeeds, then checks that the refused files are
// still on disk. An asset must be registered, unreferenced and inside the data directory to go.
TEST_F(ImageFiles, DeletionQueuesOnlyUnreferencedManagedAssetsOfTheDataDirectory) {
  const auto pk = add_asset("gone.png", png_bytes(10, 10));
  const std::string path = asset_path(pk);
  // Record r1 below points at this asset, which makes it the referenced one. The asset in pk gets
  // no record and can be deleted.
  const auto kept = add_asset("kept.png", png_bytes(11, 11));
  exec("INSERT INTO ocr_records (id, timestamp_ms, image_asset_file_pk, sort_key, created_at_ms, updated_at_ms) "
       "VALUES ('r1', 1, " + std::to_string(kept) + ", 1, 1, 1)");
  const std::string outside = home / "elsewhere.png";
  put_file(outside, png_bytes(5, 5));
  put_file(data_dir() + "/images/unregistered.png", png_bytes(6, 6));

  EXPECT_TRUE(err_text(call("delete_image_file", {{"path", outside}})).find("拒绝处理当前数据目录以外的文件：") !=
              std::string::npos);
  // This file exists in the data directory but has no asset row, so the answer is that no managed
  // asset was found, not that the path lies outside.
  EXPECT_TRUE(err_text(call("delete_image_file", {{"path", "images/unregistered.png"}})).starts_with("未找到managed 资源文件"));
  const std::string referenced = err_text(call("delete_image_file", {{"path", asset_path(kept)}}));
  EXPECT_NE(referenced.find("资源文件仍被 1 条业务记录引用，拒绝删除："), std::string::npos) << referenced;

  Json deleted = call("delete_image_file", {{"path", path}});
  // Success carries a null value, so the presence of "ok" is tested as well; otherwise an error
  // answer could be taken for it.
  EXPECT_TRUE(deleted.contains("ok") && deleted["ok"].is_null()) << deleted.dump();
  struct stat st {};
  EXPECT_NE(::stat(path.c_str(), &st), 0);
  // Counts only rows still marked present, so the check holds whether the row was removed or just
  // marked as absent.
  EXPECT_EQ(query_int("SELECT count(*) FROM asset_files WHERE is_present = 1 AND asset_file_pk = " + std::to_string(pk)), 0);
  EXPECT_TRUE(std::filesystem::exists(outside));
  EXPECT_TRUE(std::filesystem::exists(asset_path(kept)));
  // A second deletion of the same path is an error, not a silent success.
  EXPECT_TRUE(err_text(call("delete_image_file", {{"path", path}})).starts_with("未找到managed 资源文件"));
}

TEST_F(ImageFiles, ThumbnailsFitTheBoxAndRepeatsComeFromTheCache) {
  struct Case {
    int w, h, tw, th;
  };
  // The width becomes 144 and the height follows the ratio, rounded. 50x20 is enlarged: 20 * 144 /
  // 50 = 57.6 gives 58. For 1000x10 it is 1.44, which gives 1.
  const Case cases[] = {{1000, 500, 144, 72}, {50, 20, 144, 58}, {1000, 10, 144, 1}, {4000, 3000, 144, 108}};
  auto& thumbs = application->context->state<image_thumbnail::ThumbnailState>();
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.w) + "x" + std::to_string(c.h));
    // Both images 1000 pixels wide use the name 1000.png. Their expected heights differ, so a
    // thumbnail kept under the source name alone would fail the second one.
    const auto pk = add_asset(std::to_string(c.w) + ".png", png_bytes(c.w, c.h));
    Json answer = call("read_image_thumbnail_binary", {{"path", ""}, {"assetFilePk", pk}});
    ASSERT_TRUE(answer.contains("ok_bytes")) << answer.dump();
    EXPECT_EQ(png_size(answer["ok_bytes"].get<std::string>()), std::make_pair(c.tw, c.th));
  }
  // Taken after the loop, so the comparison below counts only the two reads of t.png: the first
  // decodes, the second must not.
  const auto decodes = thumbs.decodes();
  const std::string inside = data_dir() + "/images/t.png";
  put_file(inside, png_bytes(1000, 500));
  ASSERT_TRUE(call("read_image_thumbnail_binary", {{"path", inside}}).contains("ok_bytes"));
  ASSERT_TRUE(call("read_image_thumbnail_binary", {{"path", inside}}).contains("ok_bytes"));
  EXPECT_EQ(thumbs.decodes(), decodes + 1) << "the repeat is answered without decoding";

  // The path alone would be served, so the error shows that a given asset key decides and there is
  // no falling back to the path.
  EXPECT_EQ(err_text(call("read_image_thumbnail_binary", {{"path", inside}, {"assetFilePk", 999}})),
            "Image asset not found");
  EXPECT_TRUE(err_text(call("read_image_thumbnail_binary", {{"path", "/etc/passwd"}})).starts_with("Refusing"));
}

// Starts twelve requests without waiting, then reads the counters once all have answered. Reading
// them earlier would catch work still in progress.
TEST_F(ImageFiles, AtMostTwoThumbnailsAreMadeAtOnce) {
  std::vector<std::shared_ptr<::tessmark::testing::Recorder>> pending;
  for (int i = 0; i < 12; ++i) {
    const std::string path = data_dir() + "/images/c" + std::to_string(i) + ".png";
    // Each image has its own width, from 1200 to 1211, so no two requests can share a cached
    // result and twelve decodes are expected.
    put_file(path, png_bytes(1200 + i, 900));
    pending.push_back(start("read_image_thumbnail_binary", {{"path", path}}));
  }
  for (auto& rec : pending) EXPECT_TRUE(rec->wait().contains("ok_bytes"));
  auto& thumbs = application->context->state<image_thumbnail::ThumbnailState>();
  EXPECT_EQ(thumbs.decodes(), 12u);
  // An upper bound and not an exact value: whether two decodes really overlap depends on thread
  // timing.
  EXPECT_LE(thumbs.peak_running(), 2);
  EXPECT_EQ(thumbs.cache_entries(), 12u);
}

}  // namespace
}  // namespace tessmark::storage_commands::testing
