// The screenshot road's marker registry (pending trigger, capture sequence numbers) and the
// batch that stores new path references, on a fresh store.
#include <gtest/gtest.h>

#include <filesystem>

#include "clipboard_collection/clipboard_collection.h"
#include "records/record_writers.h"
#include "settings/settings_store.h"
#include "testing/asset_store_fixture.h"
#include "support/json.h"

namespace tessmark::clipboard_collection {
namespace {

using storage::testing::StoreFixture;
using storage::testing::write_file;
namespace fs = std::filesystem;
using Clock = ClipboardMarkerRegistry::Clock;

// A sequence number is kept only if its capture id matches the pending trigger. The 5 comes before
// any trigger and is dropped, and the 6 belongs to cap-b while cap-a is pending, so it is dropped
// too. Of 7 and 8, both accepted, the later one replaces the earlier.
TEST(ClipboardMarkers, SequencesAreKeptOnlyForThePendingTriggerAndAFullMapStartsOver) {
  ClipboardMarkerRegistry markers;
  markers.register_capture_sequence("cap-a", 5);
  EXPECT_EQ(markers.get("cap-a"), std::nullopt) << "no trigger pending";
  markers.set_trigger("cap-a");
  markers.register_capture_sequence("cap-b", 6);
  EXPECT_EQ(markers.get("cap-b"), std::nullopt) << "another capture's trigger";
  markers.register_capture_sequence("cap-a", 7);
  markers.register_capture_sequence("cap-a", 8);
  EXPECT_EQ(markers.get("cap-a"), 8);

  // Each capture needs its own trigger first, or its number would be ignored. Moving the trigger
  // on does not discard numbers already stored, so cap-a and these 63 make 64 entries.
  for (int i = 0; i < 63; ++i) {
    markers.set_trigger("cap-" + std::to_string(i));
    markers.register_capture_sequence("cap-" + std::to_string(i), i);
  }
  EXPECT_EQ(markers.get("cap-a"), 8);  // 64 entries now
  markers.set_trigger("cap-last");
  // The 65th id finds the map full. The map is emptied before 99 goes in, so both the oldest entry
  // and the newer cap-0 are gone, not just one of them.
  markers.register_capture_sequence("cap-last", 99);
  EXPECT_EQ(markers.get("cap-last"), 99);
  EXPECT_EQ(markers.get("cap-a"), std::nullopt);
  EXPECT_EQ(markers.get("cap-0"), std::nullopt);
}

// The time is passed in, so the limit is tested without waiting. It is inclusive: at an age of 120
// s the trigger still counts as recent, at 121 s it does not.
TEST(ClipboardMarkers, TriggerHoldsImagesBackFor120SecondsUntilItsCaptureIsRemoved) {
  ClipboardMarkerRegistry markers;
  const auto now = Clock::now();
  EXPECT_FALSE(markers.trigger_recent(now));
  markers.set_trigger("cap-a", now - std::chrono::seconds(120));
  EXPECT_TRUE(markers.trigger_recent(now));
  EXPECT_FALSE(markers.trigger_recent(now + std::chrono::seconds(1)));
  // Setting the trigger again for the same id restarts its age.
  markers.set_trigger("cap-a", now);
  EXPECT_TRUE(markers.trigger_recent(now - std::chrono::seconds(5))) << "a clock behind the trigger counts as age 0";
  markers.register_capture_sequence("cap-a", 3);
  // Removal goes by capture id: a different id leaves the pending trigger alone, while the
  // matching one clears both the trigger and its stored number 3.
  markers.remove("cap-b");
  EXPECT_TRUE(markers.trigger_recent(now));
  markers.remove("cap-a");
  EXPECT_FALSE(markers.trigger_recent(now));
  EXPECT_EQ(markers.get("cap-a"), std::nullopt);
}

// Built on first use and shared by the batch tests until the process ends, so anything changed in
// it would carry over from one test to the next. The database, in contrast, is fresh with each
// StoreFixture.
settings::SettingsStore& marker_settings_store() {
  static settings::SettingsStore store;
  return store;
}

// The filename is taken from i.original_path because path has been moved from by then. The size of
// 4 matches the "data" that the tests write into their files.
PathRefPasteItem item(std::string id, std::string path, std::optional<std::string> backup = std::nullopt) {
  PathRefPasteItem i;
  i.id = std::move(id);
  i.original_path = std::move(path);
  i.filename = fs::path(i.original_path).filename().string();
  i.backup_path = std::move(backup);
  i.byte_size = 4;
  i.created_at_ms = 1'700'000'000'000;
  return i;
}

// An empty batch succeeds with an empty list, whereas a repeated id or a misplaced backup is an
// error. All three calls share one fixture, so the counts at the end cover them together.
TEST(PathRefPasteBatch, RefusedBatchesWriteNothing) {
  StoreFixture f;
  // The ".." puts the source beside the data directory. That is allowed for a source; the location
  // rule tested below concerns backups.
  const std::string source = f.data_dir() + "/../source.txt";
  write_file(source, "data");
  auto empty = path_ref_paste_batch(f.state(), marker_settings_store(), {});
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());

  // A repeated id refuses the whole batch, so not even the first path-1 is stored, and the message
  // names the id.
  auto twice = path_ref_paste_batch(f.state(), marker_settings_store(), {item("path-1", source), item("path-1", source)});
  ASSERT_FALSE(twice);
  EXPECT_EQ(twice.error().display(), "数据格式错误：文件引用批次包含重复 id：path-1");

  // A backup must be a managed file of the data directory.
  const std::string outside = f.data_dir() + "/../outside-copy.txt";
  write_file(outside, "data");
  // The backup file exists, so it is its location that gets the batch refused, not its absence.
  auto escaped = path_ref_paste_batch(f.state(), marker_settings_store(), {item("path-2", source, outside)});
  ASSERT_FALSE(escaped);
  EXPECT_NE(escaped.error().display().find("文件引用备份必须位于当前 managed 数据目录：" + outside), std::string::npos)
      << escaped.error().display();
  // Neither a reference row nor a file row may be left behind by a refused batch.
  EXPECT_EQ(f.query_int("SELECT count(*) FROM path_references"), 0);
  EXPECT_EQ(f.query_int("SELECT count(*) FROM asset_files"), 0);
}

TEST(PathRefPasteBatch, StoresRowsWithBackupsAndReplacesAnExistingIdKeepingItsOtherMarks) {
  StoreFixture f;
  const std::string source = f.data_dir() + "/../source.txt";
  write_file(source, "data");
  const std::string folder = f.data_dir() + "/../a-folder";
  fs::create_directories(folder);
  // This backup lies under the data directory, which is what makes it acceptable, unlike the
  // outside copy in the test above.
  const std::string backup = f.data_dir() + "/assets/path/2026/01/file_x_source.txt";
  write_file(backup, "data");

  // Answers come back in the order of the items. An item without a backup is accepted and answers
  // null for backup_path.
  auto stored = path_ref_paste_batch(f.state(), marker_settings_store(), {item("path-1", source, backup), item("path-2", folder)});
  ASSERT_TRUE(stored) << stored.error().display();
  ASSERT_EQ(stored->size(), 2u);
  EXPECT_EQ((*stored)[0]["id"], "path-1");
  EXPECT_EQ((*stored)[0]["backup_path"], backup);
  EXPECT_EQ((*stored)[0]["tagIds"], Json::array());
  EXPECT_EQ((*stored)[1]["backup_path"], nullptr);
  // The answer shows the backup as a path, but the row holds it as a key to the file's own record
  // and leaves its backup_path column NULL.
  EXPECT_EQ(f.query_int("SELECT count(*) FROM path_references WHERE id='path-1' AND backup_asset_file_pk IS NOT NULL "
                        "AND backup_path IS NULL"), 1);
  EXPECT_GT(f.query_int("SELECT json_extract(unknown_json,'$.sourceModifiedAtMs') FROM path_references WHERE id='path-1'"), 0);
  // A folder has no modification time of a file.
  EXPECT_EQ(f.query_text("SELECT json_type(unknown_json,'$.sourceModifiedAtMs') FROM path_references WHERE id='path-2'"),
            "null");

  // The same id again: the row is replaced, marks other than the source time stay.
  f.exec("UPDATE path_references SET unknown_json=json_set(unknown_json,'$.lastImportedAtMs',5) WHERE id='path-2'");
  // path-2 now names a file instead of the folder, so its null source time becomes a positive one,
  // while the imported mark of 5 survives. The count stays at 2 because the row is replaced, not
  // added.
  auto again = path_ref_paste_batch(f.state(), marker_settings_store(), {item("path-2", source)});
  ASSERT_TRUE(again) << again.error().display();
  EXPECT_EQ(f.query_text("SELECT original_path FROM path_references WHERE id='path-2'"), source);
  EXPECT_EQ(f.query_int("SELECT json_extract(unknown_json,'$.lastImportedAtMs') FROM path_references WHERE id='path-2'"), 5);
  EXPECT_GT(f.query_int("SELECT json_extract(unknown_json,'$.sourceModifiedAtMs') FROM path_references WHERE id='path-2'"), 0);
  EXPECT_EQ(f.query_int("SELECT count(*) FROM path_references"), 2);
}

}  // namespace
}  // namespace tessmark::clipboard_collection
