// The image, file and data-directory commands through the real tessmark-ipc executable.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <opencv2/imgcodecs.hpp>

#include "capture_diagnostics/ipc_session.h"
#include "storage/assets.h"
#include "storage/storage.h"
#include "support/text.h"
#include "testing/temp_dir.h"

namespace tessmark {
namespace {

namespace fs = std::filesystem;

std::string png_bytes(int width, int height) {
  cv::Mat image(height, width, CV_8UC3, cv::Scalar(10, 20, 30));
  std::vector<std::uint8_t> out;
  cv::imencode(".png", image, out);
  return std::string(out.begin(), out.end());
}

void put_file(const std::string& path, const std::string& bytes) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

std::string bytes_of(const Json& reply) {
  if (!reply.contains("ok_base64")) return "<" + reply.dump() + ">";
  return base64_decode(reply["ok_base64"].get<std::string>()).value_or("<bad base64>");
}

std::string err_of(const Json& reply) { return reply.contains("err") ? reply["err"].dump() : reply.dump(); }

// A data directory with one stored image that no record uses, made before the harness
// starts (kept out of "assets/ocr", whose unreferenced images start-up turns into records).
struct Seeded {
  testing::TempDir home;
  std::int64_t pk = 0;
  std::string asset_path;
  Seeded() {
    auto store = storage::open_record_store(home / ".pix_hub");
    EXPECT_TRUE(store);
    put_file(home / "in/wide.png", png_bytes(1000, 500));
    auto snap = storage::asset_snapshot_create(**store, home / "in/wide.png", "image", "primary", "external");
    EXPECT_TRUE(snap);
    pk = snap->asset_file_pk;
    asset_path = snap->file_path;
  }
};

TEST(StorageCommandsIpc, ImagesAreServedOnlyFromTheDataDirectoryAndDeletedThroughTheCollector) {
  Seeded s;
  const std::string dir = s.home / ".pix_hub";
  put_file(dir + "/notes.txt", "text");
  ASSERT_EQ(::symlink("/etc/passwd", (dir + "/passwd.png").c_str()), 0);
  testing::IpcSession ipc(s.home.path());

  EXPECT_EQ(bytes_of(ipc.call("read_image_asset_binary", {{"assetFilePk", s.pk}})), png_bytes(1000, 500));
  const std::string thumb = bytes_of(ipc.call("read_image_thumbnail_binary", {{"path", ""}, {"assetFilePk", s.pk}}));
  cv::Mat decoded = cv::imdecode(std::vector<std::uint8_t>(thumb.begin(), thumb.end()), cv::IMREAD_UNCHANGED);
  EXPECT_EQ(decoded.cols, 144);
  EXPECT_EQ(decoded.rows, 72);

  for (const std::string& path : {std::string("/etc/passwd"), dir + "/passwd.png", dir + "/notes.txt"}) {
    SCOPED_TRACE(path);
    EXPECT_NE(err_of(ipc.call("read_image_file_binary", {{"path", path}})).find("Refusing to read"), std::string::npos);
  }
  EXPECT_EQ(bytes_of(ipc.call("read_image_file_binary", {{"path", s.asset_path}})), png_bytes(1000, 500));

  EXPECT_NE(err_of(ipc.call("delete_image_file", {{"path", s.home / "in/wide.png"}})).find("拒绝处理当前数据目录以外的文件"),
            std::string::npos);
  EXPECT_TRUE(ipc.call("delete_image_file", {{"path", s.asset_path}})["ok"].is_null());
  EXPECT_FALSE(fs::exists(s.asset_path));
  EXPECT_TRUE(fs::exists(s.home / "in/wide.png"));

  EXPECT_EQ(ipc.call("write_file", {{"path", dir + "/settings.json"}, {"contents", "{}"}})["err"],
            "write_file: refusing to write into the program's own data or configuration folder");
  EXPECT_TRUE(ipc.call("write_file", {{"path", s.home / "export.md"}, {"contents", "# done"}})["ok"].is_null());
  EXPECT_EQ(ipc.finish(), 0);
}

TEST(StorageCommandsIpc, AMovedDataDirectoryIsUsedAtOnceAndAfterARestart) {
  Seeded s;
  const std::string target = s.home / "moved";
  {
    testing::IpcSession ipc(s.home.path());
    Json moved = ipc.call("set_config_dir", {{"path", target}});
    ASSERT_EQ(moved["ok"], target) << moved.dump();
    EXPECT_EQ(ipc.call("get_config_dir")["ok"], target);
    EXPECT_EQ(bytes_of(ipc.call("read_image_asset_binary", {{"assetFilePk", s.pk}})), png_bytes(1000, 500));
    EXPECT_EQ(ipc.finish(), 0);
  }
  testing::IpcSession again(s.home.path());
  EXPECT_EQ(again.call("get_config_dir")["ok"], target);
  EXPECT_EQ(bytes_of(again.call("read_image_asset_binary", {{"assetFilePk", s.pk}})), png_bytes(1000, 500));
  EXPECT_TRUE(fs::exists(s.asset_path)) << "the old directory is left as it was";
}

}  // namespace
}  // namespace tessmark

namespace tessmark {
namespace {

// A path holding a NUL would end early at the system call and name another file:
// every path argument refuses it before any.
TEST(StorageCommandsIpc, PathsHoldingNulAreRefused) {
  testing::TempDir home;
  testing::IpcSession ipc(home.path());
  const std::string dir = home / "x";
  fs::create_directories(dir);
  const std::string nul = std::string(1, '\0');
  const std::pair<std::string, Json> cases[] = {
      {"read_image_file", {{"path", dir + "/a" + nul + "b.png"}}},
      {"read_image_file_binary", {{"path", dir + "/a" + nul + "b.png"}}},
      {"delete_image_file", {{"path", dir + "/a" + nul + "b.png"}}},
      {"write_file", {{"path", dir + "/a" + nul + "b.txt"}, {"contents", "x"}}},
      {"preview_config_dir", {{"path", dir + nul + "y"}}},
      {"open_folder", {{"path", dir + nul + "y"}}},
      {"set_config_dir", {{"path", dir + nul + "y"}}},
  };
  for (const auto& [cmd, args] : cases) {
    SCOPED_TRACE(cmd);
    EXPECT_EQ(ipc.call(cmd, args)["err"],
              "invalid args `path` for command `" + cmd + "`: path contains a null character");
  }
  EXPECT_TRUE(fs::is_empty(dir));
  EXPECT_EQ(ipc.finish(), 0);
}

}  // namespace
}  // namespace tessmark
