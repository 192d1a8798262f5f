// Start-up work on the store and the temporary area: recovery of interrupted OCR
// image saves, the storage maintenance pass, and the LAN temporary sweep.
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "app/app_context.h"
#include "ocr_images/ocr_images.h"
#include "platform/private_files.h"
#include "records/record_writers.h"
#include "records/records.h"
#include "settings/settings_store.h"
#include "startup/startup.h"
#include "storage/storage.h"
#include "storage/storage_sql.h"
#include "support/json.h"
#include "testing/temp_dir.h"

namespace tessmark::startup {
namespace {

namespace fs = std::filesystem;

void write(const std::string& path, const std::string& bytes = "\x89PNG fixture") {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << bytes;
}

struct StoreFixture {
  testing::TempDir home;
  std::string data = home / "data";
  std::shared_ptr<storage::StorageState> store = storage::open_record_store(data).value();

  std::vector<std::pair<std::string, Json>> records() {
    auto guard = storage::storage_lock_connection(*store);
    auto rows = guard->connection().query_all(
        "SELECT id, unknown_json, timestamp_ms, result FROM ocr_records ORDER BY id",
        [](const storage::Row& r) -> storage::StorageResult<std::pair<std::string, Json>> {
          return std::pair{r.get_text(0).value(), Json{{"extra", r.get_json(1).value()},
                                                       {"time", r.get_i64(2).value()},
                                                       {"result", r.get_text(3).value()}}};
        });
    return rows.value();
  }
};

TEST(OcrImageRecovery, OrphanImagesBecomeRecordsOnceAndOneBrokenFileBlocksNoOther) {
  StoreFixture f;
  const std::string ocr = f.data + "/assets/ocr";
  write(ocr + "/1700000000000-a.png");
  write(ocr + "/nested/deeper/IMG.PNG");
  write(ocr + "/clipboard_collection_clipboard-image-12-1700000000000-3.png");
  write(ocr + "/clipboard_collection_clipboard-image-012-1700000000000-3.png");
  write(ocr + "/photo.jpg");
  write(ocr + "/png");
  ASSERT_EQ(::mkfifo((ocr + "/0-broken.png").c_str(), 0600), 0);  // sorts first; cannot be read as a file
  // An image the user deleted: its file waits in the collection queue.
  write(ocr + "/queued.png");
  auto key = ocr_images::register_ocr_image_asset(*f.store, ocr + "/queued.png", "ocr_image");
  ASSERT_TRUE(key);
  ASSERT_TRUE(records::record_write_transaction(*f.store, [&](storage::Connection& conn) {
    return conn.execute(
        "INSERT INTO asset_gc_queue (asset_file_pk, managed_path, expected_sha256, expected_byte_size, eligible_at_ms, "
        "created_at_ms, updated_at_ms, state) SELECT asset_file_pk, managed_path, sha256, byte_size, 0, 0, 0, 'retry' "
        "FROM asset_files WHERE asset_file_pk = ?1",
        *key);
  }));
  // Links are not followed.
  fs::create_directories(f.home / "elsewhere");
  write(f.home / "elsewhere/outside.png");
  fs::create_directory_symlink(f.home / "elsewhere", ocr + "/link");

  auto report = recover_interrupted_ocr_images(*f.store);
  ASSERT_TRUE(report) << report.error().display();
  EXPECT_EQ(report->recovered, 4u);
  ASSERT_EQ(report->failures.size(), 1u);
  auto rows = f.records();
  ASSERT_EQ(rows.size(), 4u);
  EXPECT_EQ(rows[0].first, "1700000000000-a");
  EXPECT_EQ(rows[0].second["time"], 1700000000000);
  EXPECT_EQ(rows[0].second["result"], "");
  EXPECT_EQ(rows[0].second["extra"], (Json{{"recoveredAfterInterruptedSave", true}}));
  EXPECT_EQ(rows[1].first, "IMG");
  EXPECT_EQ(rows[2].first, "clipboard_collection_clipboard-image-012-1700000000000-3");
  EXPECT_FALSE(rows[2].second["extra"].contains("clipboard_collection"));
  EXPECT_EQ(rows[3].first, "clipboard_collection_clipboard-image-12-1700000000000-3");
  EXPECT_EQ(rows[3].second["extra"], (Json{{"recoveredAfterInterruptedSave", true}, {"clipboard_collection", Json::object()}}));

  // The next start recovers nothing twice and tries the broken file again.
  auto again = recover_interrupted_ocr_images(*f.store);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->recovered, 0u);
  EXPECT_EQ(again->failures.size(), 1u);
  EXPECT_EQ(f.records().size(), 4u);
}

TEST(OcrImageRecovery, AnIdInUseGetsTheRecoveredForm) {
  StoreFixture f;
  write(f.data + "/assets/ocr/first/same.png", "one");
  write(f.data + "/assets/ocr/second/same.png", "two");
  auto report = recover_interrupted_ocr_images(*f.store);
  ASSERT_TRUE(report);
  EXPECT_EQ(report->recovered, 2u);
  auto rows = f.records();
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_TRUE(rows[0].first.starts_with("recovered-") && rows[0].first.ends_with("-0")) << rows[0].first;
  EXPECT_EQ(rows[1].first, "same");
}

TEST(OcrImageRecovery, CaptureTimeFromTheName) {
  const std::int64_t now = 1'800'000'000'000;
  struct Case {
    const char* stem;
    std::optional<std::int64_t> time;
  };
  const Case cases[] = {{"1700000000000-a", 1700000000000}, {"+1700000000000-a", 1700000000000},
                        {"1700000000000", std::nullopt},    {"5-capture", std::nullopt},
                        {"946684800000-x", 946684800000},   {"1800086400001-x", std::nullopt},
                        {"17000x0000000-a", std::nullopt},  {"99999999999999999999-a", std::nullopt}};
  for (const auto& c : cases) EXPECT_EQ(capture_time_from_name(c.stem, now), c.time) << c.stem;
}

TEST(StorageMaintenance, PurgesOldDeletedRecordsQueuesTheirFilesAndSaysSoOnce) {
  StoreFixture f;
  ::setenv("HOME", f.home.path().c_str(), 1);
  app::AppContext context;
  context.manage(f.store);
  context.manage(std::make_shared<settings::SettingsState>());
  const std::int64_t now = std::chrono::duration_cast<std::chrono::milliseconds>(
                               std::chrono::system_clock::now().time_since_epoch()).count();
  write(f.data + "/assets/ocr/old.png");
  auto key = ocr_images::register_ocr_image_asset(*f.store, f.data + "/assets/ocr/old.png", "ocr_image");
  ASSERT_TRUE(key);
  for (auto [id, deleted] : {std::pair{"old", now - std::int64_t{31} * 86'400'000}, std::pair{"recent", now - std::int64_t{86'400'000}}}) {
    records::OcrRecordInput in;
    in.id = id;
    in.timestamp_ms = now;
    if (std::string(id) == "old") in.image_asset_file_pk = *key;
    ASSERT_TRUE(records::record_write_transaction(*f.store, [&](storage::Connection& conn) -> storage::StorageResult<int> {
      auto pk = records::insert_ocr_record(conn, in);
      if (!pk) return std::unexpected(pk.error());
      auto r = conn.execute("UPDATE ocr_records SET deleted_at_ms = ?1 WHERE record_pk = ?2", deleted, *pk);
      if (!r) return std::unexpected(r.error());
      return 0;
    }));
  }

  ::testing::internal::CaptureStdout();
  startup_storage_maintenance(context);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(),
            "storage maintenance: archived ocr 0, paste 0, path_ref 0; gc(ocr purged 1, files enqueued 1, files deleted "
            "0, pending 1, failures 0)\n");
  {
    auto guard = storage::storage_lock_connection(*f.store);
    EXPECT_EQ(guard->connection().query_value<std::int64_t>("SELECT count(*) FROM ocr_records WHERE id = 'recent'"), 1);
  }
  // Nothing left to do: no line, although a file still waits in the queue.
  ::testing::internal::CaptureStdout();
  startup_storage_maintenance(context);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
}

TEST(StorageMaintenance, RefusesNegativeGraces) {
  StoreFixture f;
  auto r = startup_storage_gc(*f.store, StorageGcOptions{std::nullopt, -1, 0, 256});
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().display().find("GC grace period 不能为负数"), std::string::npos);
}

std::string marker_for(const std::string& name) { return "TESSMARK-LAN-TEMPORARY-DIRECTORY\nversion=1\nroot=" + name + "\n"; }

TEST(LanTemporaryArea, OnlyAbandonedRootsThatAreOursGo) {
  testing::TempDir tmp;
  const std::string folder = tmp / "private";
  fs::create_directories(folder);
  const std::string hex = "0123456789abcdef0123456789abcdef";
  auto root = [&](const std::string& name, const std::optional<std::string>& marker) {
    fs::create_directories(folder + "/" + name + "/sub");
    write(folder + "/" + name + "/sub/data.bin", "x");
    if (marker) write(folder + "/" + name + "/.tessmark-lan-owner", *marker);
    return folder + "/" + name;
  };
  const std::string abandoned = root("tessmark-lan-v1-files-" + hex, marker_for("tessmark-lan-v1-files-" + hex));
  const std::string drops = "tessmark-lan-v1-drops-" + std::string(32, 'f');
  const std::string abandoned_drops = root(drops, marker_for(drops));
  const std::string upper = root("tessmark-lan-v1-files-0123456789ABCDEF0123456789abcdef",
                                 marker_for("tessmark-lan-v1-files-0123456789ABCDEF0123456789abcdef"));
  const std::string unmarked = root("tessmark-lan-v1-files-" + std::string(32, '1'), std::nullopt);
  const std::string other = "tessmark-lan-v1-files-" + std::string(32, '2');
  const std::string foreign = root(other, marker_for("tessmark-lan-v1-files-" + std::string(32, '3')));
  const std::string big_name = "tessmark-lan-v1-files-" + std::string(32, '4');
  const std::string big = root(big_name, marker_for(big_name) + std::string(200, ' '));
  const std::string held_name = "tessmark-lan-v1-drops-" + std::string(32, '5');
  const std::string held = root(held_name, marker_for(held_name));
  const int held_fd = ::open((held + "/.tessmark-lan-owner").c_str(), O_RDWR);
  ASSERT_EQ(::flock(held_fd, LOCK_EX | LOCK_NB), 0);
  // A link carrying a valid name, pointing at a root-shaped folder elsewhere.
  const std::string target_name = "tessmark-lan-v1-files-" + std::string(32, '6');
  fs::create_directories(tmp / "target/sub");
  write(tmp / "target/.tessmark-lan-owner", marker_for(target_name));
  fs::create_directory_symlink(tmp / "target", folder + "/" + target_name);

  app::AppContext context;
  EXPECT_EQ(cleanup_lan_temp_dirs(context, folder), 2u);
  EXPECT_FALSE(fs::exists(abandoned));
  EXPECT_FALSE(fs::exists(abandoned_drops));
  for (const auto& kept : {upper, unmarked, foreign, big, held}) EXPECT_TRUE(fs::exists(kept + "/sub/data.bin")) << kept;
  EXPECT_TRUE(fs::exists(tmp / "target/.tessmark-lan-owner"));
  // Once its owner has gone, the next launch removes it.
  ::close(held_fd);
  EXPECT_EQ(cleanup_lan_temp_dirs(context, folder), 1u);
  EXPECT_FALSE(fs::exists(held));
}

TEST(LanTemporaryArea, ThePrivateFolderIsRefusedWhenOthersCouldReachIt) {
  testing::TempDir tmp;
  ::setenv("XDG_RUNTIME_DIR", tmp.path().c_str(), 1);
  auto made = platform::private_temp_folder("tessmark");
  ASSERT_TRUE(made) << made.error().detail;
  EXPECT_EQ(*made, tmp / "tessmark");
  struct stat st {};
  ASSERT_EQ(::lstat(made->c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ::chmod(made->c_str(), 0755);
  EXPECT_FALSE(platform::private_temp_folder("tessmark"));
  fs::create_directories(tmp / "real");
  ::chmod((tmp / "real").c_str(), 0700);
  fs::create_directory_symlink(tmp / "real", tmp / "linked");
  EXPECT_FALSE(platform::private_temp_folder("linked"));
  ::unsetenv("XDG_RUNTIME_DIR");
}

TEST(LanTemporaryArea, TheRootsLiveOnDiskInThePrivateCacheFolder) {
  testing::TempDir tmp;
  ::setenv("XDG_CACHE_HOME", tmp.path().c_str(), 1);
  auto folder = lan_temp_root_folder();
  ASSERT_TRUE(folder) << folder.error();
  EXPECT_EQ(*folder, tmp / "tessmark/lan");
  struct stat st {};
  ASSERT_EQ(::lstat(folder->c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // A relative setting is no cache home: the one under $HOME is used.
  const char* home = std::getenv("HOME");
  const std::string saved_home = home ? home : "";
  ::setenv("HOME", (tmp / "home").c_str(), 1);
  ::setenv("XDG_CACHE_HOME", "relative", 1);
  auto under_home = lan_temp_root_folder();
  ASSERT_TRUE(under_home) << under_home.error();
  EXPECT_EQ(*under_home, tmp / "home/.cache/tessmark/lan");
  // A link in its place is refused.
  fs::remove_all(tmp / "home/.cache/tessmark/lan");
  fs::create_directories(tmp / "elsewhere");
  fs::create_directory_symlink(tmp / "elsewhere", tmp / "home/.cache/tessmark/lan");
  EXPECT_FALSE(lan_temp_root_folder());
  ::setenv("HOME", saved_home.c_str(), 1);
  ::unsetenv("XDG_CACHE_HOME");
}

}  // namespace
}  // namespace tessmark::startup
