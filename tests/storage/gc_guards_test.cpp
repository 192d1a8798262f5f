// GC file-system guards: lexical containment, links on the way, real location, a swapped
// data directory, and the queued identity of a file.
#include <unistd.h>

#include "testing/asset_store_fixture.h"

namespace tessmark::storage {
namespace {

using testing::write_file;

// Checks the guards that garbage collection applies to a path before it touches the file system.
// SetUp creates a data directory and records its resolved identity in real; each guard then
// receives the directory, that identity, the path and a label repeated in its error text. The
// tests cover paths outside the directory, links on the way, a data directory exchanged after real
// was taken, and files whose size or digest differs from the expected one. The refusal helper
// reduces success to a fixed marker, so accepted and refused paths can be compared as text.
class GcGuards : public ::testing::Test {
 protected:
  tessmark::testing::TempDir tmp;
  // Built from tmp, so it has to stay declared after it: members are initialised in the order of
  // their declaration.
  std::string data = tmp.path() + "/data";
  GcDataDirReal real;
  void SetUp() override {
    std::filesystem::create_directories(data + "/assets");
    // Resolved after the directory exists and before the test body runs, so a later replacement
    // can be noticed against it.
    real = gc_data_dir_real(data, "解析资源 GC 数据目录").value();
  }
  std::string refusal(const StorageResult<void>& r) { return r ? std::string("<ok>") : r.error().display(); }
};

TEST_F(GcGuards, RefusePathsOutsideAndNonPlainComponents) {
  write_file(data + "/assets/a.png", "a");
  EXPECT_EQ(refusal(gc_regular_file_check(data, real, data + "/assets/a.png", "GC 原资源")), "<ok>");
  // No such file exists, yet the error is about the boundary: the path is judged by its text
  // before the disk is asked.
  EXPECT_EQ(refusal(gc_regular_file_check(data, real, tmp.path() + "/other/a.png", "GC 原资源")),
            "数据完整性检查失败：GC 原资源不在数据目录词法边界内：" + tmp.path() + "/other/a.png");
  // This path would lead to the same accepted file, but a ".." component is refused even when it
  // stays inside.
  EXPECT_EQ(refusal(gc_regular_file_check(data, real, data + "/assets/../assets/a.png", "GC 原资源")),
            "数据完整性检查失败：GC 原资源包含非规范路径组件：" + data + "/assets/../assets/a.png");
  // A missing component is reported as an I/O error with its operation, distinct from the
  // integrity errors around it.
  auto missing = gc_path_components_check(data, data + "/assets/none.png", "GC 原资源");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().kind, StorageError::Kind::kIo);
  EXPECT_EQ(missing.error().operation, "读取资源 GC 路径组件");
  EXPECT_EQ(refusal(gc_directory_check(data, real, data + "/assets/a.png", "GC 隔离目录")),
            "数据完整性检查失败：GC 隔离目录不是目录：" + data + "/assets/a.png");
  EXPECT_EQ(refusal(gc_regular_file_check(data, real, data + "/assets", "GC 原资源")),
            "数据完整性检查失败：GC 原资源不是普通文件：" + data + "/assets");
}

TEST_F(GcGuards, RefuseSymbolicLinksEvenPointingInside) {
  write_file(data + "/assets/real/a.png", "a");
  ASSERT_EQ(::symlink((data + "/assets/real").c_str(), (data + "/assets/link").c_str()), 0);
  // The message names the component that is a link, not the whole path that was asked for.
  EXPECT_EQ(refusal(gc_regular_file_check(data, real, data + "/assets/link/a.png", "GC 原资源")),
            "数据完整性检查失败：GC 原资源包含 symlink/junction/reparse point，拒绝物理操作：" + data + "/assets/link");
  ASSERT_EQ(::symlink((data + "/assets/real/a.png").c_str(), (data + "/assets/b.png").c_str()), 0);
  // The expected size and digest match the file behind the link, so the link itself is the only
  // ground for refusal.
  EXPECT_NE(refusal(gc_file_identity_check(data, real, {1, sha256_hex("a")}, data + "/assets/b.png", "GC 原资源"))
                .find("symlink/junction/reparse point"),
            std::string::npos);
  EXPECT_NE(refusal(gc_ensure_directory(data, real, data + "/assets/link/new", "GC 隔离目录"))
                .find("symlink/junction/reparse point"),
            std::string::npos);
  // Checked at the link's destination, where a folder created through the link would have
  // appeared.
  EXPECT_FALSE(testing::exists(data + "/assets/real/new"));
}

TEST_F(GcGuards, DataDirectoryReachedThroughLinkIsAcceptedUntilReplaced) {
  std::string via = tmp.path() + "/via";
  ASSERT_EQ(::symlink(data.c_str(), via.c_str()), 0);
  write_file(data + "/assets/a.png", "a");
  // The data directory itself may be reached through a link; the ban applies to the components
  // below it.
  auto via_real = gc_data_dir_real(via, "解析资源 GC 数据目录").value();
  EXPECT_EQ(refusal(gc_regular_file_check(via, via_real, via + "/assets/a.png", "GC 原资源")), "<ok>");

  // The data directory swapped for another folder at the same path.
  std::filesystem::rename(data, tmp.path() + "/old-data");
  // The new folder has the same path and a file with the same name and bytes, so only the identity
  // recorded in SetUp shows that the directory was exchanged.
  write_file(data + "/assets/a.png", "a");
  EXPECT_EQ(refusal(gc_regular_file_check(data, real, data + "/assets/a.png", "GC 原资源")),
            "数据完整性检查失败：资源 GC 数据目录在操作期间发生替换：" + data);
}

TEST_F(GcGuards, EnsureDirectoryAndIdentity) {
  EXPECT_EQ(refusal(gc_ensure_directory(data, real, data + "/assets", "GC 隔离目录")), "<ok>");
  // Missing parents are created too: neither .asset-trash nor x exists beforehand.
  EXPECT_EQ(refusal(gc_ensure_directory(data, real, data + "/.asset-trash/x/y", "GC 隔离目录")), "<ok>");
  EXPECT_TRUE(std::filesystem::is_directory(data + "/.asset-trash/x/y"));
  EXPECT_NE(refusal(gc_ensure_directory(data, real, tmp.path() + "/out", "GC 隔离目录")).find("不在数据目录词法边界内"),
            std::string::npos);

  write_file(data + "/assets/a.png", "abcd");
  GcExpectedIdentity good{4, sha256_hex("abcd")};
  EXPECT_EQ(refusal(gc_file_identity_check(data, real, good, data + "/assets/a.png", "GC 原资源")), "<ok>");
  GcExpectedIdentity upper{4, good.sha256};
  // toupper needs a value in the range of unsigned char, hence the inner cast. The digest must
  // match regardless of letter case.
  for (auto& c : upper.sha256) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_EQ(refusal(gc_file_identity_check(data, real, upper, data + "/assets/a.png", "GC 原资源")), "<ok>");
  // The digest is right and only the size is wrong, 5 instead of 4, so the size is compared on its
  // own.
  EXPECT_EQ(refusal(gc_file_identity_check(data, real, {5, good.sha256}, data + "/assets/a.png", "GC 原资源")),
            "数据完整性检查失败：GC 原资源大小与入队身份不一致，拒绝物理操作：expected=5, actual=4, path=" + data +
                "/assets/a.png");
  // Still 4 bytes with only the last letter changed, so the size check passes and the digest has
  // to catch it.
  write_file(data + "/assets/a.png", "abcD");
  EXPECT_EQ(refusal(gc_file_identity_check(data, real, good, data + "/assets/a.png", "GC 原资源")),
            "数据完整性检查失败：GC 原资源 SHA-256 与入队身份不一致，拒绝物理操作：path=" + data + "/assets/a.png");
}

}  // namespace
}  // namespace tessmark::storage
