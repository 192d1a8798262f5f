/*
 * Runs the managed-file helpers on real files, with a TempDir of its own for each test that
 * touches the disk. The helpers that can fail hand back either a value or an error text, so a test
 * asserts which of the two it got before reading it. Where the text ends in a part that depends on
 * the system, the check covers just its beginning. The backup-copy tests also look at the disk
 * after a refusal, since what is left behind is part of the contract.
 */
#include "managed_files/managed_files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "support/hash.h"
#include "testing/temp_dir.h"

namespace tessmark::managed_files {
namespace {

namespace fs = std::filesystem;

void write(const std::string& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
}

TEST(AssetMonthDir, LocalMonthFolderIsCreatedAndBadCategoriesRefused) {
  testing::TempDir d;
  ::setenv("TZ", "UTC", 1);
  ::tzset();
  // 2024-01-31 23:59:00 UTC
  auto dir = asset_month_dir_at(d.path(), "path", 1706745540);
  ASSERT_TRUE(dir) << dir.error();
  EXPECT_EQ(*dir, d / "assets/path/2024/01");
  EXPECT_TRUE(fs::is_directory(*dir));
  for (const char* bad : {"a.b", "a/b", "a b", "", "..", "ocr\xc3\xa9"}) {
    SCOPED_TRACE(bad);
    auto r = asset_month_dir_at(d.path(), bad, 1706745540);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "无效的资源目录类别");
  }
  // A regular file where the base folder should be makes creation fail. This call takes no time
  // argument, so the expected text stops before the year and month.
  write(d / "blocker", "x");
  auto blocked = asset_month_dir(d / "blocker", "ocr");
  ASSERT_FALSE(blocked);
  EXPECT_TRUE(blocked.error().starts_with("无法创建资源分片目录 " + d / "blocker/assets/ocr/")) << blocked.error();
}

TEST(ManagedFileNameSanitize, DropsReservedCharactersAndTrims) {
  struct Case {
    const char* in;
    const char* out;
  };
  // In the second case dropping the question marks leaves blanks, trimming leaves nothing, and the
  // name falls back to file. The fourth has ideographic spaces, which are trimmed as well; an
  // inner tab or blank stays.
  const Case cases[] = {
      {"a:b?.txt", "ab.txt"},       {"  ? ?  ", "file"},        {"", "file"},
      {"\xe3\x80\x80x\xe3\x80\x80", "x"}, {"a\tb", "a\tb"},        {"<\"*/\\|>n", "n"},
      {"报告 .png", "报告 .png"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(managed_file_name_sanitize(c.in), c.out);
  }
}

TEST(FileSha256, DigestsEmptyAndLargeFilesAndNamesTheFileOnError) {
  testing::TempDir d;
  write(d / "empty", "");
  auto e = file_sha256(d / "empty");
  ASSERT_TRUE(e);
  EXPECT_EQ(to_hex(*e), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  // An odd length cannot be a multiple of an even buffer size, so the last read is a partial one.
  std::string big(3 * 1024 * 1024 + 17, 'q');
  write(d / "big", big);
  auto b = file_sha256(d / "big");
  ASSERT_TRUE(b);
  EXPECT_EQ(to_hex(*b), sha256_hex(big));
  auto missing = file_sha256(d / "nope");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().starts_with("无法打开文件进行 SHA-256 校验 " + d / "nope" + "：")) << missing.error();
}

TEST(PathReferenceBackupCopies, SameNamesGetACounterAndTheLimitIsCheckedFirst) {
  testing::TempDir d;
  fs::create_directories(d / "a");
  fs::create_directories(d / "b");
  write(d / "a/n:ote.txt", "one");
  write(d / "b/n:ote.txt", "two!");
  // The limit counts per file and may be reached exactly: 3 and 4 bytes pass a limit of 4 though
  // they sum to 7, while the limit of 3 below refuses the second file.
  auto copies = path_reference_backup_copies({d / "a/n:ote.txt", d / "b/n:ote.txt"}, d / "data", 4);
  ASSERT_TRUE(copies) << copies.error();
  ASSERT_EQ(copies->size(), 2u);
  EXPECT_TRUE(fs::path((*copies)[0]).filename().string().ends_with("_note.txt"));
  EXPECT_TRUE(fs::path((*copies)[1]).filename().string().ends_with("_1_note.txt"));
  std::ifstream in((*copies)[1]);
  std::string text((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(text, "two!");

  auto over = path_reference_backup_copies({d / "a/n:ote.txt", d / "b/n:ote.txt"}, d / "data2", 3);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error(), "__OVER_SIZE__");
  EXPECT_FALSE(fs::exists(d / "data2"));

  auto missing = path_reference_backup_copies({d / "a/n:ote.txt", d / "zz"}, d / "data3", 10);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().starts_with("Failed to stat " + d / "zz" + ": "));
}

TEST(PathReferenceBackupCopies, AFailedCopyRemovesTheCopiesAlreadyMade) {
  testing::TempDir d;
  write(d / "ok.txt", "fine");
  fs::create_directories(d / "folder");  // passes the size check, cannot be read as a file
  auto r = path_reference_backup_copies({d / "ok.txt", d / "folder"}, d / "data", 1 << 20);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("Failed to copy " + d / "folder" + ": ")) << r.error();
  // The iterator throws if the folder is missing, so the failed call must have got as far as
  // creating it; empty folders may stay.
  std::size_t files = 0;
  for (auto& e : fs::recursive_directory_iterator(d / "data"))
    if (e.is_regular_file()) ++files;
  EXPECT_EQ(files, 0u);
}

}  // namespace
}  // namespace tessmark::managed_files
