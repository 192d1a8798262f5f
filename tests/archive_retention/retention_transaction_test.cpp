// The retention transaction with a settings change, with failures injected between its
// steps: after a failed commit the previous settings come back (in the file, or from memory
// when even that write fails) and no record stays half-archived.
#include <gtest/gtest.h>

#include <cstdlib>

#include "archive_retention/archive_retention.h"
#include "testing/seed_store.h"
#include "testing/temp_dir.h"

namespace tessmark {
namespace {

using archive_retention::EnforceFaults;
using archive_retention::EnforceRequest;
using archive_retention::RetentionChange;
using testing::SeedStore;
using testing::TempDir;

struct Fixture {
  TempDir home;
  std::unique_ptr<SeedStore> seed;
  std::shared_ptr<storage::StorageState> store;
  settings::SettingsStore settings;

  Fixture() {
    ::setenv("HOME", home.path().c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (home / "config").c_str(), 1);
    ::setenv("XDG_DATA_HOME", (home / "data").c_str(), 1);
    seed = std::make_unique<SeedStore>(home.path());
    for (int i = 1; i <= 4; ++i) seed->ocr("o" + std::to_string(i), 1000 * i, "text");
    store = storage::open_record_store(seed->data_dir()).value();
    settings::AppSettings s = settings.load().value();
    s.max_history_count = 3;
    EXPECT_TRUE(settings.save(s));
  }
  EnforceRequest lower_limit() {
    EnforceRequest r;
    r.candidate = RetentionChange{"max_history_count", Json(1)};
    auto preview = archive_retention::retention_preview_run(*store, settings, r.candidate);
    EXPECT_TRUE(preview);
    r.expected_archived = {preview->ocr_archived, preview->paste_archived, preview->path_ref_archived};
    EXPECT_EQ(preview->ocr_archived, 3u);
    return r;
  }
  std::string archived() { return seed->value("SELECT count(*) FROM ocr_records WHERE archived_month IS NOT NULL"); }
};

TEST(RetentionTransaction, FailedCommitWritesThePreviousSettingsBack) {
  Fixture f;
  EnforceFaults faults;
  faults.before_commit = [] { return storage::storage_fail(storage::StorageError::sqlite("disk I/O error")); };
  auto r = archive_retention::retention_enforce_run(*f.store, f.settings, f.lower_limit(), &faults);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "SQLite 错误：disk I/O error");
  EXPECT_EQ(f.archived(), "0");
  EXPECT_EQ(f.settings.load_cached()->max_history_count, 3u);
  EXPECT_EQ(f.settings.load()->max_history_count, 3u);

  // Without the fault the same request lands whole.
  auto ok = archive_retention::retention_enforce_run(*f.store, f.settings, f.lower_limit());
  ASSERT_TRUE(ok) << ok.error();
  EXPECT_EQ(f.archived(), "3");
  EXPECT_EQ(f.settings.load()->max_history_count, 1u);
}

TEST(RetentionTransaction, FailedRestoreKeepsThePreviousSettingsInMemoryUntilASave) {
  Fixture f;
  EnforceFaults faults;
  faults.before_commit = [] { return storage::storage_fail(storage::StorageError::sqlite("disk I/O error")); };
  faults.restore_save = [](const settings::AppSettings&) -> std::expected<void, std::string> {
    return std::unexpected(std::string("no space left"));
  };
  auto r = archive_retention::retention_enforce_run(*f.store, f.settings, f.lower_limit(), &faults);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "数据格式错误：RETENTION_SETTINGS_RESTORE_FAILED: no space left (SQLite 错误：disk I/O error)");
  EXPECT_EQ(f.archived(), "0");
  EXPECT_EQ(f.settings.load_cached()->max_history_count, 1u);  // the file kept the change
  EXPECT_EQ(f.settings.load()->max_history_count, 3u);         // the program did not

  // Refused while the override stands, even with the right counts.
  auto refused = archive_retention::retention_enforce_run(*f.store, f.settings, f.lower_limit());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "数据格式错误：RETENTION_SETTINGS_RESTORE_FAILED");
  EXPECT_EQ(f.archived(), "0");
  // Without a change the current (override's) rules apply.
  auto plain = archive_retention::retention_enforce_run(*f.store, f.settings, EnforceRequest{});
  ASSERT_TRUE(plain) << plain.error();
  EXPECT_EQ(plain->ocr_archived, 0u);

  // A successful save ends it.
  settings::AppSettings s = f.settings.load().value();
  ASSERT_TRUE(f.settings.save(s));
  auto ok = archive_retention::retention_enforce_run(*f.store, f.settings, f.lower_limit());
  ASSERT_TRUE(ok) << ok.error();
  EXPECT_EQ(f.archived(), "3");
}

}  // namespace
}  // namespace tessmark
