// Moving the data directory through the harness onto a disk that fills up (the move
// rolls back and says why), and with a sparse file, whose holes the copy keeps.
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "testing/ipc_session.h"
#include "support/hash.h"
#include "testing/temp_dir.h"

namespace tessmark {
namespace {

namespace fs = std::filesystem;

TEST(HarnessRelocation, ASparseFileKeepsItsHoles) {
  testing::TempDir home;
  testing::IpcSession ipc(home.path());
  ASSERT_TRUE(ipc.call("load_settings").contains("ok"));
  const std::string sparse = home / ".pix_hub/assets/disk.img";
  fs::create_directories(home / ".pix_hub/assets");
  {
    // 64 MiB with two written bytes: a hole, data, a hole, data, a trailing hole.
    std::ofstream out(sparse, std::ios::binary);
    out.seekp(1 << 20);
    out.put('a');
    out.seekp(48 << 20);
    out.put('b');
    out.seekp((64 << 20) - 4096);
    out.put('\0');
  }
  struct stat before {};
  ASSERT_EQ(::stat(sparse.c_str(), &before), 0);
  if (before.st_blocks * 512 > (4 << 20)) GTEST_SKIP() << "this file system stores no holes";

  Json moved = ipc.call("set_config_dir", {{"path", home / "moved"}});
  ASSERT_TRUE(moved.contains("ok")) << moved.dump();
  const std::string copy = home / "moved/assets/disk.img";
  struct stat after {};
  ASSERT_EQ(::stat(copy.c_str(), &after), 0);
  EXPECT_EQ(after.st_size, before.st_size);
  EXPECT_LE(after.st_blocks * 512, 1 << 20) << "the copy was written dense";
  EXPECT_EQ(sha256_file(copy).value().sha256_hex, sha256_file(sparse).value().sha256_hex);
}

// A small file system mounted for the test, unmounted afterwards.
class TinyMount {
 public:
  explicit TinyMount(const std::string& at) : at_(at) {
    fs::create_directories(at);
    mounted_ = ::mount("tmpfs", at.c_str(), "tmpfs", 0, "size=1m") == 0;
  }
  ~TinyMount() {
    if (mounted_) ::umount2(at_.c_str(), MNT_DETACH);
  }
  bool mounted() const { return mounted_; }

 private:
  std::string at_;
  bool mounted_ = false;
};

TEST(HarnessRelocation, AFullTargetDiskIsNamedAndTheMoveRollsBack) {
  if (::geteuid() != 0) GTEST_SKIP() << "mounting a 1 MiB tmpfs as the full disk needs root";
  testing::TempDir home;
  TinyMount disk(home / "small");
  if (!disk.mounted()) GTEST_SKIP() << "tmpfs cannot be mounted here";
  testing::IpcSession ipc(home.path());
  ASSERT_TRUE(ipc.call("load_settings").contains("ok"));
  fs::create_directories(home / ".pix_hub/assets");
  std::string bytes(3 << 20, 'x');
  std::ofstream(home / ".pix_hub/assets/large.bin", std::ios::binary) << bytes;

  Json refused = ipc.call("set_config_dir", {{"path", home / "small/place"}});
  ASSERT_TRUE(refused.contains("err")) << refused.dump();
  const std::string text = refused["err"].get<std::string>();
  EXPECT_TRUE(text.starts_with("复制数据文件 ")) << text;
  EXPECT_NE(text.find("新数据目录所在磁盘空间不足（No space left on device (os error 28)）"), std::string::npos) << text;
  EXPECT_TRUE(fs::is_empty(home / "small")) << "the staging copy is removed";
  Json current = ipc.call("get_config_dir");
  EXPECT_EQ(current.value("ok", Json()), home / ".pix_hub");
}

}  // namespace
}  // namespace tessmark
