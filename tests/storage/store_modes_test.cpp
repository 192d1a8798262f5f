// Who may read the history: a store opened with the usual umask is the owner's alone (the data
// directory 0700, the database, its log and index 0600), and an older store made readable by
// others is tightened when it is opened again.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "storage/storage.h"
#include "testing/temp_dir.h"

namespace tessmark::storage {
namespace {

namespace fs = std::filesystem;

unsigned mode_of(const fs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 0777;
}

TEST(StoreModes, TheDataDirectoryAndDatabaseAreTheOwnersAlone) {
  testing::TempDir home;
  const fs::path data = fs::path(home.path()) / ".pix_hub";
  const mode_t previous = ::umask(022);
  {
    auto store = open_record_store(data.string());
    ASSERT_TRUE(store) << store.error().display();
    EXPECT_EQ(mode_of(data), 0700u);
    for (const char* name : {"pix_hub.sqlite3", "pix_hub.sqlite3-wal", "pix_hub.sqlite3-shm"})
      if (fs::exists(data / name)) EXPECT_EQ(mode_of(data / name), 0600u) << name;
    EXPECT_EQ(mode_of(data / "pix_hub.sqlite3"), 0600u);
  }
  // Opened by an older version: readable by everyone until this open.
  fs::permissions(data, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec | fs::perms::others_read |
                            fs::perms::others_exec);
  fs::permissions(data / "pix_hub.sqlite3", fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                                                fs::perms::others_read);
  {
    auto store = open_record_store(data.string());
    ASSERT_TRUE(store);
    EXPECT_EQ(mode_of(data), 0700u);
    EXPECT_EQ(mode_of(data / "pix_hub.sqlite3"), 0600u);
    if (fs::exists(data / "pix_hub.sqlite3-wal")) EXPECT_EQ(mode_of(data / "pix_hub.sqlite3-wal"), 0600u);
  }
  ::umask(previous);
}

}  // namespace
}  // namespace tessmark::storage
