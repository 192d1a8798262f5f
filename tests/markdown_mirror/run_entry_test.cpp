// The run entry over a real store: one run at a time, the timer's fast path while nothing
// changed, and a full pass again once a mirrored file, the store or the configuration moved.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <filesystem>
#include <fstream>

#include "storage/schema.h"
#include "markdown_mirror/markdown_mirror.h"
#include "testing/temp_dir.h"

namespace tessmark::markdown_mirror {
namespace {

namespace fs = std::filesystem;

struct Store {
  testing::TempDir home;
  std::string data_dir, folder;
  std::shared_ptr<storage::StorageState> store;
  Runtime runtime;
  Store() {
    data_dir = fs::canonical(home.path()).string() + "/data";
    folder = fs::canonical(home.path()).string() + "/vault";
    fs::create_directories(folder);
    store = storage::open_record_store(data_dir).value();
    exec("INSERT INTO assets(asset_pk, kind, created_at_ms) VALUES (1, 'file', 1)");
    exec("INSERT INTO asset_files(asset_file_pk, asset_pk, external_path, is_present) VALUES (1, 1, '/nonexistent/t', 0)");
    for (const char* id : {"a", "b"})
      exec(std::string("INSERT INTO paste_items(id, kind, text_content, asset_file_pk, filename, modified_at_ms, unknown_json) "
                       "VALUES ('") + id + "','text','text " + id + "',1,'p.txt',1714560000000,'{}')");
    auto dir = mirror_data_directory(*store).value();
    Config config = mirror_config_load(dir).value();
    const std::string revision = mirror_config_revision(config);
    config.enabled = true;
    config.directory = folder;
    config.include_history = true;
    EXPECT_TRUE(mirror_config_write(dir, config, revision));
  }
  // A writer that is not this store's write connection.
  void exec(const std::string& sql) {
    sqlite3* db = nullptr;
    sqlite3_open((data_dir + "/pix_hub.sqlite3").c_str(), &db);
    EXPECT_TRUE(storage::register_short_text_tokenizer(db).has_value());
    sqlite3_busy_timeout(db, 5000);
    EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK) << sql;
    sqlite3_close(db);
  }
  MirrorStatus timer() {
    EXPECT_TRUE(run_markdown_mirror(*store, runtime, std::nullopt));
    return **runtime.status.lock();
  }
};

TEST(MirrorRunEntry, TimerTakesTheFastPathOnlyWhileNothingChanged) {
  Store s;
  MirrorStatus first = s.timer();
  EXPECT_EQ(first.written, 2u);
  ASSERT_TRUE(first.last_sync_at);
  // Nothing changed: no pass, the counters of work done are 0 and the time moves on.
  MirrorStatus idle = s.timer();
  EXPECT_EQ(idle.verified, 0u);
  EXPECT_EQ(idle.scanned, 2u);
  EXPECT_GE(*idle.last_sync_at, *first.last_sync_at);
  // A commit by another writer: a full pass that writes the changed page only.
  s.exec("UPDATE paste_items SET text_content='changed' WHERE id='a'");
  MirrorStatus changed = s.timer();
  EXPECT_EQ(changed.written, 1u);
  EXPECT_EQ(s.timer().verified, 0u);
  // A mirrored file touched by the user: a full pass, which finds the edit and leaves it.
  const auto view = load_markdown_mirror_view(*s.store, s.runtime).value();
  std::string page;
  for (auto& e : fs::recursive_directory_iterator(*view.output_directory + "/notes"))
    if (e.is_regular_file()) page = e.path();
  std::ofstream(page) << "mine";
  MirrorStatus edited = s.timer();
  EXPECT_GE(edited.verified, 1u);
  EXPECT_EQ(edited.conflicts, 1u);
  // A run that ended with a conflict is not remembered: the next timer run is full again.
  EXPECT_GE(s.timer().verified, 1u);
  // One run at a time: a second caller is refused at once.
  auto held = s.runtime.run_lock.try_lock();
  ASSERT_TRUE(held && *held);
  EXPECT_EQ(run_markdown_mirror(*s.store, s.runtime, std::nullopt).error(), "mirror_busy");
}

TEST(MirrorRunEntry, CommandRunsRefuseAStaleRevisionAndADisabledMirror) {
  Store s;
  auto view = load_markdown_mirror_view(*s.store, s.runtime).value();
  EXPECT_EQ(run_markdown_mirror(*s.store, s.runtime, RunExpected{"stale", view.storage_revision}).error(),
            "mirror_settings_changed");
  EXPECT_EQ(run_markdown_mirror(*s.store, s.runtime, RunExpected{view.revision, view.storage_revision + 1}).error(),
            "mirror_settings_changed");
  Config off = view.config;
  off.enabled = false;
  ASSERT_TRUE(mirror_config_write(mirror_data_directory(*s.store).value(), off, view.revision));
  EXPECT_EQ(run_markdown_mirror(*s.store, s.runtime, std::nullopt).error(), "mirror_disabled");
}

}  // namespace
}  // namespace tessmark::markdown_mirror
