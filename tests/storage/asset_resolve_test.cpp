// Resolution of asset_files occurrences: a path is handed out only while the file there is
// still the registered occurrence; links inside the data directory never serve a file.
#include <fcntl.h>
#include <unistd.h>

#include "testing/asset_store_fixture.h"

namespace tessmark::storage {
namespace {

using testing::StoreFixture;
using testing::write_file;

class AssetResolve : public ::testing::Test {
 protected:
  StoreFixture fx;
  // Two layers: the outer result must succeed, and an inner nullopt means the file is absent. A
  // failure is recorded by EXPECT_TRUE before it is flattened to nullopt, so a caller that expects
  // absence still fails the test.
  std::optional<std::string> resolve(std::int64_t pk) {
    auto r = asset_file_resolve_verified(fx.state(), pk);
    EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().display());
    return r.value_or(std::nullopt);
  }
  // An unexpected success returns an empty text, so the caller's comparison fails too instead of
  // reading an error that is not there.
  std::string resolve_error(std::int64_t pk) {
    auto r = asset_file_resolve_verified(fx.state(), pk);
    EXPECT_FALSE(r.has_value());
    return r ? "" : r.error().display();
  }
  std::string path(const std::string& managed) { return fx.data_dir() + "/" + managed; }
};

TEST_F(AssetResolve, AbsentCases) {
  EXPECT_FALSE(resolve(12345).has_value());
  auto pk = fx.add_managed_file("assets/a.png", "aaa");
  EXPECT_EQ(resolve(pk).value_or(""), path("assets/a.png"));
  fx.exec("UPDATE asset_files SET is_present = 0");
  EXPECT_FALSE(resolve(pk).has_value()) << "not present, although the file exists";
  // Raises the flag again so that the next absence can come only from the missing file.
  fx.exec("UPDATE asset_files SET is_present = 1");
  ::unlink(path("assets/a.png").c_str());
  EXPECT_FALSE(resolve(pk).has_value());
  std::filesystem::remove_all(fx.data_dir() + "/assets");
  EXPECT_FALSE(resolve(pk).has_value()) << "a missing folder on the way is absent too";
}

TEST_F(AssetResolve, ChangedOrReplacedFilesAreReportedNotServed) {
  auto pk = fx.add_managed_file("assets/a.png", "original");
  std::string p = path("assets/a.png");
  // 14 bytes against the registered 8, so the size alone gives the change away and the error names
  // the size, not the content.
  write_file(p, "longer content");
  EXPECT_EQ(resolve_error(pk), "数据完整性检查失败：资源 occurrence 大小已变化：asset_file_pk=" + std::to_string(pk) +
                                   ", path=" + p);
  // Same size, other content, other time: hashed and refused.
  write_file(p, "ORIGINAL");
  // UTIME_OMIT leaves the access time alone; the modification time becomes 1000 s after the epoch,
  // so it differs from the one recorded at registration.
  struct timespec times[2] = {{0, UTIME_OMIT}, {1000, 0}};
  ::utimensat(AT_FDCWD, p.c_str(), times, 0);
  EXPECT_EQ(resolve_error(pk), "数据完整性检查失败：资源 occurrence 内容已变化，拒绝把旧引用解析为新内容：asset_file_pk=" +
                                   std::to_string(pk) + ", path=" + p);
  // Original content back with a different time: hashed and accepted, row unchanged.
  write_file(p, "original");
  ::utimensat(AT_FDCWD, p.c_str(), times, 0);
  // Read before resolving and compared after it: accepting the file by its hash must not write the
  // new time into the row.
  auto recorded = fx.query_int("SELECT modified_at_ms FROM asset_files");
  EXPECT_EQ(resolve(pk).value_or(""), p);
  EXPECT_EQ(fx.query_int("SELECT modified_at_ms FROM asset_files"), recorded);
  // Upper-case stored digest still matches.
  fx.exec("UPDATE asset_files SET sha256 = upper(sha256)");
  EXPECT_EQ(resolve(pk).value_or(""), p);
  fx.exec("UPDATE asset_files SET sha256 = NULL");
  EXPECT_EQ(resolve_error(pk), "数据完整性检查失败：资源 occurrence 缺少 sha256：asset_file_pk=" + std::to_string(pk));
}

TEST_F(AssetResolve, SharedLocationResolvesOnlyTheCurrentOccurrence) {
  // Both contents are 5 bytes long, so size cannot tell the two occurrences apart; the old key is
  // refused by its digest.
  auto old_pk = fx.add_managed_file("assets/a.png", "first");
  auto new_pk = fx.add_managed_file("assets/a.png", "other");  // overwrote the location
  EXPECT_EQ(resolve(new_pk).value_or(""), path("assets/a.png"));
  EXPECT_NE(resolve_error(old_pk).find("内容已变化"), std::string::npos);
}

TEST_F(AssetResolve, ExternalOccurrenceIsAlwaysHashed) {
  std::string ext = fx.tmp() + "/ext.png";
  write_file(ext, "outside");
  AssetRegistration reg;
  reg.kind = "k";
  AssetFileRegistration file;
  file.external_path = ext;
  file.byte_size = 7;
  file.sha256 = sha256_hex("outside");
  reg.files.push_back(file);
  auto keys = fx.write<std::vector<std::int64_t>>([&](Connection& conn) { return register_asset_by_sha256(conn, reg); });
  ASSERT_TRUE(keys.has_value());
  EXPECT_EQ(resolve(keys->front()).value_or(""), ext);
  // Again 7 bytes, so the size check passes and only hashing the content reveals the change.
  write_file(ext, "OUTSIDE");
  EXPECT_NE(resolve_error(keys->front()).find("内容已变化"), std::string::npos);
}

// A link planted in the data directory, as the file or as a folder on the way, never
// serves a file from outside: resolution reads metadata without following links.
TEST_F(AssetResolve, LinksInsideDataDirectoryAreRefused) {
  // The outside file holds the same bytes as the registered one. Size and digest would both match
  // if the link were followed, so only the refusal of links can produce the error.
  std::string outside = fx.tmp() + "/secret.png";
  write_file(outside, "secret");
  auto pk = fx.add_managed_file("assets/ocr/a.png", "secret");
  std::string p = path("assets/ocr/a.png");
  ::unlink(p.c_str());
  ASSERT_EQ(::symlink(outside.c_str(), p.c_str()), 0);
  std::string expected =
      "数据完整性检查失败：资源 occurrence 当前路径不是文件：asset_file_pk=" + std::to_string(pk) + ", path=" + p;
  EXPECT_EQ(resolve_error(pk), expected);

  // Now the folder is the link and a.png behind it is a regular file, so checking only the last
  // part of the path would miss it.
  std::filesystem::remove_all(path("assets/ocr"));
  std::string outside_dir = fx.tmp() + "/outdir";
  write_file(outside_dir + "/a.png", "secret");
  ASSERT_EQ(::symlink(outside_dir.c_str(), path("assets/ocr").c_str()), 0);
  EXPECT_EQ(resolve_error(pk), expected);

  // A folder at the file's place is refused the same way.
  std::filesystem::remove(path("assets/ocr"));
  std::filesystem::create_directories(p);
  EXPECT_EQ(resolve_error(pk), expected);

  // The verified open refuses a link as well.
  auto opened = asset_file_open_verified(fx.tmp() + "/link.png");
  // Nothing exists at link.png yet; a missing file is an error here, whereas resolve reports it as
  // absent.
  ASSERT_FALSE(opened.has_value());
  ASSERT_EQ(::symlink(outside.c_str(), (fx.tmp() + "/link.png").c_str()), 0);
  opened = asset_file_open_verified(fx.tmp() + "/link.png");
  ASSERT_FALSE(opened.has_value());
  EXPECT_EQ(opened.error().display(), "数据格式错误：资源路径不是文件：" + fx.tmp() + "/link.png");
  auto plain = asset_file_open_verified(outside);
  ASSERT_TRUE(plain.has_value());
  EXPECT_EQ(plain->sha256, sha256_hex("secret"));
  EXPECT_EQ(plain->size, 6u);
}

TEST_F(AssetResolve, FileGrowingWhileHashedIsAChangeNotAMismatch) {
  std::string p = fx.tmp() + "/growing.png";
  write_file(p, std::string(3 * 1048576, 'g'));
  // The hook may run for more than one chunk; the flag limits the growth to one append.
  bool grown = false;
  testing::StepHookGuard hook([&](AssetStep step) {
    if (step == AssetStep::kVerifiedHashChunk && !grown) {
      grown = true;
      // The temporary stream closes at the end of the statement, so the four bytes are in the file
      // before hashing goes on.
      std::ofstream(p, std::ios::app) << "more";
    }
  });
  auto r = asset_file_open_verified(p);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().display(), "数据格式错误：读取期间资源文件发生变化：" + p);
}

TEST_F(AssetResolve, UnsafeStoredPathIsIntegrityError) {
  auto pk = fx.add_managed_file("assets/a.png", "aaa");
  // The row is changed directly, past registration, so the path has to be checked when it is read
  // back. The error is the one managed_path_resolve gives.
  fx.exec("UPDATE asset_files SET managed_path = '../escape.png'");
  EXPECT_EQ(resolve_error(pk), "数据完整性检查失败：managed_path 不是安全的相对路径：../escape.png");
}

}  // namespace
}  // namespace tessmark::storage
