// The run lock: contents, refusal while held, stale files, folder failures.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "startup/startup.h"
#include "testing/temp_dir.h"

namespace tessmark::startup {
namespace {

// Checks the lock file that keeps a second instance from starting. Acquiring creates the folder,
// takes the lock and writes the process id and time; the returned object holds the lock until it
// is destroyed. The tests read the file back through this helper, which gives an empty string when
// the file cannot be opened.
std::string slurp(const std::string& path) {
  std::ifstream in(path);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST(RunLock, FirstStartCreatesTheFolderAndWritesPidAndTime) {
  testing::TempDir dir;
  const std::string path = dir / "data/com.pix-hub.desktop/runtime.lock";
  auto lock = acquire_runtime_lock(path);
  ASSERT_TRUE(lock) << lock.error().display();
  const std::string text = slurp(path);
  // The time differs on each run, so only its label is checked, along with the closing line break.
  EXPECT_TRUE(text.starts_with("pid=" + std::to_string(::getpid()) + "\nlocked_at_ms=")) << text;
  EXPECT_EQ(text.back(), '\n');
}

TEST(RunLock, HeldLockRefusesAndReleasedLockIsTakenAgain) {
  testing::TempDir dir;
  const std::string path = dir / "runtime.lock";
  {
    // Has to stay alive while the second attempt is made; the end of this block releases it.
    auto first = acquire_runtime_lock(path);
    ASSERT_TRUE(first);
    // flock locks belong to the open file: a second open refuses even in this process.
    auto second = acquire_runtime_lock(path);
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().kind, storage::StorageError::Kind::kRuntimeAlreadyRunning);
    EXPECT_EQ(second.error().display(), "Tessmark 已在运行");
  }
  // The file itself is still there from the first run, so it is the lock that counts, not the
  // file's existence.
  EXPECT_TRUE(acquire_runtime_lock(path));
}

TEST(RunLock, StaleContentsAreOverwritten) {
  testing::TempDir dir;
  const std::string path = dir / "runtime.lock";
  // Deliberately longer than the new contents. Writing over the start without truncating would
  // leave the tail behind, and the search for "stale" would find it.
  std::ofstream(path) << "pid=1\nlocked_at_ms=5\nsome much longer stale trailing text\n";
  auto lock = acquire_runtime_lock(path);
  ASSERT_TRUE(lock);
  EXPECT_EQ(slurp(path).find("stale"), std::string::npos);
}

TEST(RunLock, FolderThatCannotBeCreatedIsAnIoError) {
  testing::TempDir dir;
  std::ofstream(dir / "file") << "x";
  // A regular file stands where a folder is needed, so creating the path below it fails even for a
  // privileged user, which a permission-based test could not promise.
  auto lock = acquire_runtime_lock(dir / "file/sub/runtime.lock");
  ASSERT_FALSE(lock);
  EXPECT_EQ(lock.error().kind, storage::StorageError::Kind::kIo);
  EXPECT_TRUE(lock.error().display().starts_with("创建 Tessmark 运行锁目录失败（")) << lock.error().display();
}

TEST(RunLock, PathFollowsXdgDataHome) {
  ::setenv("XDG_DATA_HOME", "/x/data", 1);
  // XDG_DATA_HOME is used as it stands; without it the path falls back to .local/share under HOME.
  EXPECT_EQ(runtime_lock_path(), "/x/data/com.pix-hub.desktop/runtime.lock");
  ::unsetenv("XDG_DATA_HOME");
  ::setenv("HOME", "/home/u", 1);
  EXPECT_EQ(runtime_lock_path(), "/home/u/.local/share/com.pix-hub.desktop/runtime.lock");
}

}  // namespace
}  // namespace tessmark::startup
