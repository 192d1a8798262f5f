// Start-up work on the store and the temporary area: recovery of interrupted OCR
// image saves, the storage maintenance pass, and the LAN temporary sweep.
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <thread>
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

// Checks the start-up work on a real store in a temporary folder: turning orphaned image files
// into records, purging old deletions, deferring that work until the main page is quiet, and
// clearing abandoned LAN folders. Tests lay out files and rows, run one pass and compare the store
// and disk with what was expected, often running a second pass to show that nothing is done twice.
// This helper creates missing parent folders and closes the file before it returns, so a scan that
// follows sees the complete bytes.
void write(const std::string& path, const std::string& bytes = "\x89PNG fixture") {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << bytes;
}

// The order of the members matters: data needs home, and store needs data. In reverse, the store
// is closed before the temporary folder is removed.
struct StoreFixture {
  testing::TempDir home;
  std::string data = home / "data";
  std::shared_ptr<storage::StorageState> store = storage::open_record_store(data).value();

  std::vector<std::pair<std::string, Json>> records() {
    // Holds the store's connection until the rows have been read. A caller must not already hold
    // it.
    auto guard = storage::storage_lock_connection(*store);
    // Ordered by id, and the tests index into the result: digits sort before capitals and capitals
    // before small letters, so "1700..." comes first, then "IMG", then "clipboard...".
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
  // Found although it lies two folders down and its extension is in capitals.
  write(ocr + "/nested/deeper/IMG.PNG");
  write(ocr + "/clipboard_collection_clipboard-image-12-1700000000000-3.png");
  // Differs from the name above only in the leading zero of 012, which is enough for it not to
  // count as a clipboard collection image.
  write(ocr + "/clipboard_collection_clipboard-image-012-1700000000000-3.png");
  write(ocr + "/photo.jpg");
  // A name that is just "png" has no extension, so it is no image; neither is the .jpg above.
  write(ocr + "/png");
  ASSERT_EQ(::mkfifo((ocr + "/0-broken.png").c_str(), 0600), 0);  // sorts first; cannot be read as a file
  // An image the user deleted: its file waits in the collection queue.
  write(ocr + "/queued.png");
  // Registered as an asset first, because the queue row below refers to it and copies its path,
  // hash and size.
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
  // The four are 1700000000000-a, IMG and the two clipboard names. The queued file, the one behind
  // the link and the two without a .png extension are left out, and the pipe is the single
  // failure.
  EXPECT_EQ(report->recovered, 4u);
  ASSERT_EQ(report->failures.size(), 1u);
  auto rows = f.records();
  ASSERT_EQ(rows.size(), 4u);
  EXPECT_EQ(rows[0].first, "1700000000000-a");
  // Taken from the digits at the start of the name, not from the time of recovery.
  EXPECT_EQ(rows[0].second["time"], 1700000000000);
  EXPECT_EQ(rows[0].second["result"], "");
  EXPECT_EQ(rows[0].second["extra"], (Json{{"recoveredAfterInterruptedSave", true}}));
  EXPECT_EQ(rows[1].first, "IMG");
  EXPECT_EQ(rows[2].first, "clipboard_collection_clipboard-image-012-1700000000000-3");
  // It is still recovered as an ordinary record; only the collection mark is missing.
  EXPECT_FALSE(rows[2].second["extra"].contains("clipboard_collection"));
  EXPECT_EQ(rows[3].first, "clipboard_collection_clipboard-image-12-1700000000000-3");
  EXPECT_EQ(rows[3].second["extra"], (Json{{"recoveredAfterInterruptedSave", true}, {"clipboard_collection", Json::object()}}));

  // The next start recovers nothing twice and tries the broken file again.
  auto again = recover_interrupted_ocr_images(*f.store);
  ASSERT_TRUE(again);
  // The files are still in place, so what prevents duplicates is that they now belong to records.
  EXPECT_EQ(again->recovered, 0u);
  EXPECT_EQ(again->failures.size(), 1u);
  EXPECT_EQ(f.records().size(), 4u);
}

TEST(OcrImageRecovery, AnIdInUseGetsTheRecoveredForm) {
  StoreFixture f;
  // Two files with the same stem but different contents, so both need a record while only one can
  // have the id "same".
  write(f.data + "/assets/ocr/first/same.png", "one");
  write(f.data + "/assets/ocr/second/same.png", "two");
  auto report = recover_interrupted_ocr_images(*f.store);
  ASSERT_TRUE(report);
  EXPECT_EQ(report->recovered, 2u);
  auto rows = f.records();
  ASSERT_EQ(rows.size(), 2u);
  // The replacement id sorts before "same", hence index 0. Which of the two files received it is
  // not checked.
  EXPECT_TRUE(rows[0].first.starts_with("recovered-") && rows[0].first.ends_with("-0")) << rows[0].first;
  EXPECT_EQ(rows[1].first, "same");
}

TEST(OcrImageRecovery, CaptureTimeFromTheName) {
  const std::int64_t now = 1'800'000'000'000;
  struct Case {
    const char* stem;
    std::optional<std::int64_t> time;
  };
  // A time needs digits up to a hyphen and must be plausible against now. 5 is too small, and
  // 1800086400001 lies one day and one millisecond after now, so both are refused. The value of
  // twenty nines does not fit in 64 bits and must give no time instead of wrapping round. A
  // leading plus sign is accepted.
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
  // The pass takes the store and the settings from the context, so both are registered before it
  // runs.
  context.manage(f.store);
  context.manage(std::make_shared<settings::SettingsState>());
  const std::int64_t now = std::chrono::duration_cast<std::chrono::milliseconds>(
                               std::chrono::system_clock::now().time_since_epoch()).count();
  write(f.data + "/assets/ocr/old.png");
  auto key = ocr_images::register_ocr_image_asset(*f.store, f.data + "/assets/ocr/old.png", "ocr_image");
  ASSERT_TRUE(key);
  // One deletion is 31 days old and the other one day; only the first has outlived the grace
  // period.
  for (auto [id, deleted] : {std::pair{"old", now - std::int64_t{31} * 86'400'000}, std::pair{"recent", now - std::int64_t{86'400'000}}}) {
    records::OcrRecordInput in;
    in.id = id;
    // Both records are made now, so they differ in the age of the deletion and not of the record,
    // and neither is old enough to be archived.
    in.timestamp_ms = now;
    // Only the old record owns an image, which accounts for the single file queued in the line
    // expected below.
    if (std::string(id) == "old") in.image_asset_file_pk = *key;
    ASSERT_TRUE(records::record_write_transaction(*f.store, [&](storage::Connection& conn) -> storage::StorageResult<int> {
      auto pk = records::insert_ocr_record(conn, in);
      if (!pk) return std::unexpected(pk.error());
      // The deletion time is written directly, since it has to lie in the past.
      auto r = conn.execute("UPDATE ocr_records SET deleted_at_ms = ?1 WHERE record_pk = ?2", deleted, *pk);
      if (!r) return std::unexpected(r.error());
      return 0;
    }));
  }

  ::testing::internal::CaptureStdout();
  startup_storage_maintenance(context);
  // Purging the record only queues its file: one enqueued, none deleted, one pending. Removal from
  // disk is left to a later pass.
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

// The start's maintenance waits for the main page: it runs once, after a pause in the windows'
// calls once the page is ready (also when the page was ready first), at the limit when no page
// comes, and never once the shutdown's stops have run.
TEST(StartStoreWork, WaitsForTheMainPageAndAPauseRunsOnceAndNotAfterTheStops) {
  using namespace std::chrono_literals;
  // Each row sets when the page becomes ready, whether windows keep calling, whether the stops run
  // first, and how often the work must run. A quiet time of 0 ms makes the work due as soon as the
  // page is ready; a limit of 1 h keeps the limit from playing a part.
  struct Case {
    const char* name;
    bool ready_before, ready_after, calls, stop_first;
    std::chrono::milliseconds quiet, limit;
    int runs;
  };
  const Case cases[] = {
      {"ready after", false, true, false, false, 0ms, 1h, 1},
      {"ready before", true, false, false, false, 0ms, 1h, 1},
      {"calls after the ready", false, true, true, false, 300ms, 1h, 1},
      {"no page", false, false, false, false, 0ms, 0ms, 1},
      {"stopped", false, true, false, true, 0ms, 1h, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    app::AppContext context;
    auto hooks = std::make_shared<LifecycleHooks>();
    context.manage(hooks);
    // Shared with the deferred work, which runs on another thread, so the count is atomic and
    // lives as long as either side needs it.
    auto runs = std::make_shared<std::atomic<int>>(0);
    if (c.ready_before) note_main_page_ready(context);
    defer_start_store_work(context, [runs] { ++*runs; }, c.quiet, c.limit);
    // A second hand-over is refused: the work of one start runs once.
    defer_start_store_work(context, [runs] { ++*runs; }, 0ms, 0ms);
    if (c.stop_first) {
      // One stop only, although two hand-overs were made: the refused one must not register its
      // own.
      ASSERT_EQ(hooks->stop_services.size(), 1u);
      hooks->stop_services.front().second();
    }
    // Left out for the rows where the work may rightly have run by now: the page was ready
    // beforehand, or the limit is 0.
    if (!c.ready_before && c.limit == 1h) {
      std::this_thread::sleep_for(200ms);
      EXPECT_EQ(runs->load(), 0) << "ran before the page was ready";
    }
    if (c.ready_after) {
      note_main_page_ready(context);
      // A page can report ready more than once, for example after a reload; the work must still
      // run once.
      note_main_page_ready(context);
    }
    if (c.calls) {
      // Calls closer together than the quiet time hold it back.
      for (int i = 0; i < 10; ++i) {
        note_window_call(context);
        std::this_thread::sleep_for(50ms);
      }
      EXPECT_EQ(runs->load(), 0) << "ran while the windows were calling";
    }
    // Waits up to 5 seconds for the expected count. With 0 runs expected it ends at once, so the
    // fixed pause after it is what gives an unwanted run time to show.
    for (int i = 0; i < 500 && runs->load() < c.runs; ++i) std::this_thread::sleep_for(10ms);
    std::this_thread::sleep_for(100ms);
    // Shut down before the final check, so that no work is still in progress when the count is
    // read.
    context.runtime().shutdown();
    EXPECT_EQ(runs->load(), c.runs);
  }
}

// The purge goes in short steps with the store free between them: a read and a write made
// meanwhile are answered before it ends, and in the end the oldest deletions (ties by key)
// are purged up to the batch limit, the rest at the next start.
TEST(StorageMaintenance, ReadsAndWritesGoBetweenThePurgeStepsAndTheOldestDeletionsGo) {
  StoreFixture f;
  const std::int64_t now = std::chrono::duration_cast<std::chrono::milliseconds>(
                               std::chrono::system_clock::now().time_since_epoch()).count();
  // The 30 day grace period that the purge applies when the options do not name another.
  const std::int64_t cutoff = now - std::int64_t{30} * 86'400'000;
  // Adds a record, deleted at the given time or live without one. It also runs on a second thread
  // during the purge, so it goes through the ordinary write transaction.
  auto add = [&](const std::string& id, std::optional<std::int64_t> deleted) {
    records::OcrRecordInput in;
    in.id = id;
    in.timestamp_ms = now;
    in.result = "text of " + id;
    return records::record_write_transaction(*f.store, [&](storage::Connection& conn) -> storage::StorageResult<int> {
      auto pk = records::insert_ocr_record(conn, in);
      if (!pk) return std::unexpected(pk.error());
      if (!deleted) return 0;
      auto r = conn.execute("UPDATE ocr_records SET deleted_at_ms = ?1 WHERE record_pk = ?2", *deleted, *pk);
      if (!r) return std::unexpected(r.error());
      return 0;
    });
  };
  // 300 purgeable, inserted newest deletion first, two by two at one time; the newest two
  // were deleted at the cut-off exactly, "just-after" a millisecond later.
  std::vector<std::string> oldest_first;
  for (int i = 299; i >= 0; --i) {
    const std::string id = "gone-" + std::to_string(i);
    // The integer division pairs the times: 299 and 298 share cutoff - 1490, and 1 and 0 share the
    // cutoff itself. Equal times make the record key decide the order within a pair.
    ASSERT_TRUE(add(id, cutoff - (i / 2) * 10));
  }
  ASSERT_TRUE(add("live", std::nullopt));
  ASSERT_TRUE(add("just-after", cutoff + 1));
  {
    auto guard = storage::storage_lock_connection(*f.store);
    // Read back from the store, because the keys that settle the ties are known only after the
    // inserts. This order is the reference for both purges.
    oldest_first = guard->connection()
                       .query_all("SELECT id FROM ocr_records WHERE id LIKE 'gone-%' ORDER BY deleted_at_ms, record_pk",
                                  [](const storage::Row& r) { return r.get_text(0); })
                       .value();
  }
  ASSERT_EQ(oldest_first.size(), 300u);

  auto count = [&](const std::string& where) {
    return records::record_read(*f.store, [&](storage::Connection& conn) {
      return conn.query_value<std::int64_t>("SELECT count(*) FROM ocr_records WHERE " + where);
    });
  };
  int pauses = 0;
  bool read_answered = false, write_answered = false;
  // A value no count can have, so a read that never answered fails the range check below.
  std::int64_t left_at_first_pause = -1;
  // Kept out here: were the store held, they end only after the purge.
  std::future<storage::StorageResult<std::int64_t>> read;
  std::future<storage::StorageResult<int>> write;
  StorageGcOptions options;
  // Fixed to the time the cutoff was computed from. With a later clock, "just-after" would pass
  // its grace period by a single millisecond and be purged too.
  options.now_ms = now;
  options.between_purge_steps = [&] {
    // Only the first pause is probed; later ones are just counted.
    if (pauses++ != 0) return;
    // Another thread's calls, as the window makes them; they would wait for the end of the
    // purge if it held the store (then they are answered late, and the checks fail).
    read = std::async(std::launch::async, [&] { return count("id LIKE 'gone-%'"); });
    read_answered = read.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
    // Taken only when ready. If the purge held the store, get would wait for the purge while the
    // purge waits for this callback, and neither would end.
    if (read_answered) left_at_first_pause = read.get().value_or(-1);
    write = std::async(std::launch::async, [&] { return add("written-meanwhile", std::nullopt); });
    write_answered = write.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
  };
  auto report = startup_storage_gc(*f.store, options);
  // A write that was not answered in time may still be running on locals of this test, so it is
  // finished before the checks. It is not valid if no pause came at all.
  if (write.valid()) write.wait();
  ASSERT_TRUE(report) << report.error().display();
  EXPECT_TRUE(read_answered);
  EXPECT_TRUE(write_answered);
  EXPECT_GT(pauses, 1);
  // One batch takes at most 256 of the 300, leaving 44. A count strictly between 44 and 300 at the
  // first pause shows that the batch was partly done: something was purged, but not everything in
  // one step.
  EXPECT_GT(left_at_first_pause, 300 - 256);
  EXPECT_LT(left_at_first_pause, 300);
  // The order is compared as well as the set: oldest deletion first, ties by key.
  EXPECT_EQ(report->ocr_purged, std::vector<std::string>(oldest_first.begin(), oldest_first.begin() + 256));
  EXPECT_EQ(count("id LIKE 'gone-%'").value(), 44);
  // The live record, the one a millisecond inside its grace period and the one written during the
  // purge all survive.
  EXPECT_EQ(count("id IN ('live', 'just-after', 'written-meanwhile')").value(), 3);

  options.between_purge_steps = nullptr;
  auto next = startup_storage_gc(*f.store, options);
  ASSERT_TRUE(next) << next.error().display();
  // The second run takes up the 44 that were left, in the same order, starting where the first
  // batch ended.
  EXPECT_EQ(next->ocr_purged, std::vector<std::string>(oldest_first.begin() + 256, oldest_first.end()));
  EXPECT_EQ(count("id LIKE 'gone-%'").value(), 0);
  EXPECT_EQ(count("1").value(), 3);
}

TEST(StorageMaintenance, RefusesNegativeGraces) {
  StoreFixture f;
  // A negative grace would put the cutoff after now, so the run is refused before it purges
  // anything. One negative value is enough; the other is 0.
  auto r = startup_storage_gc(*f.store, StorageGcOptions{std::nullopt, -1, 0, 256, {}});
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().display().find("GC grace period 不能为负数"), std::string::npos);
}

// The text a folder must carry to be recognised as ours. It repeats the folder's own name, so a
// marker copied into another folder does not match there.
std::string marker_for(const std::string& name) { return "TESSMARK-LAN-TEMPORARY-DIRECTORY\nversion=1\nroot=" + name + "\n"; }

TEST(LanTemporaryArea, OnlyAbandonedRootsThatAreOursGo) {
  testing::TempDir tmp;
  const std::string folder = tmp / "private";
  fs::create_directories(folder);
  const std::string hex = "0123456789abcdef0123456789abcdef";
  // Gives each root a nested file, so removal has to be recursive and a kept root can be shown to
  // be untouched.
  auto root = [&](const std::string& name, const std::optional<std::string>& marker) {
    fs::create_directories(folder + "/" + name + "/sub");
    write(folder + "/" + name + "/sub/data.bin", "x");
    if (marker) write(folder + "/" + name + "/.tessmark-lan-owner", *marker);
    return folder + "/" + name;
  };
  const std::string abandoned = root("tessmark-lan-v1-files-" + hex, marker_for("tessmark-lan-v1-files-" + hex));
  const std::string drops = "tessmark-lan-v1-drops-" + std::string(32, 'f');
  const std::string abandoned_drops = root(drops, marker_for(drops));
  // The marker matches, but the name has capital hex digits, and only small ones are accepted.
  const std::string upper = root("tessmark-lan-v1-files-0123456789ABCDEF0123456789abcdef",
                                 marker_for("tessmark-lan-v1-files-0123456789ABCDEF0123456789abcdef"));
  const std::string unmarked = root("tessmark-lan-v1-files-" + std::string(32, '1'), std::nullopt);
  const std::string other = "tessmark-lan-v1-files-" + std::string(32, '2');
  // The name is valid, but the marker names the root ending in 3s instead of this one.
  const std::string foreign = root(other, marker_for("tessmark-lan-v1-files-" + std::string(32, '3')));
  const std::string big_name = "tessmark-lan-v1-files-" + std::string(32, '4');
  // Begins with a correct marker but has 200 spaces after it, so a valid beginning is not enough.
  const std::string big = root(big_name, marker_for(big_name) + std::string(200, ' '));
  const std::string held_name = "tessmark-lan-v1-drops-" + std::string(32, '5');
  const std::string held = root(held_name, marker_for(held_name));
  // A locked marker means that the owner is still running. The lock belongs to this open file, so
  // the cleanup's own open is refused even within the same process.
  const int held_fd = ::open((held + "/.tessmark-lan-owner").c_str(), O_RDWR);
  ASSERT_EQ(::flock(held_fd, LOCK_EX | LOCK_NB), 0);
  // A link carrying a valid name, pointing at a root-shaped folder elsewhere.
  const std::string target_name = "tessmark-lan-v1-files-" + std::string(32, '6');
  // Everything behind the link would qualify as abandoned, so only the link itself can be the
  // reason for leaving it.
  fs::create_directories(tmp / "target/sub");
  write(tmp / "target/.tessmark-lan-owner", marker_for(target_name));
  fs::create_directory_symlink(tmp / "target", folder + "/" + target_name);

  app::AppContext context;
  // The two are the files root and the drops root, each with a valid name, a matching marker and
  // no lock.
  EXPECT_EQ(cleanup_lan_temp_dirs(context, folder), 2u);
  EXPECT_FALSE(fs::exists(abandoned));
  EXPECT_FALSE(fs::exists(abandoned_drops));
  for (const auto& kept : {upper, unmarked, foreign, big, held}) EXPECT_TRUE(fs::exists(kept + "/sub/data.bin")) << kept;
  EXPECT_TRUE(fs::exists(tmp / "target/.tessmark-lan-owner"));
  // Once its owner has gone, the next launch removes it.
  ::close(held_fd);
  // Closing the descriptor released the lock, and nothing else about that root has changed.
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
  // lstat describes the entry itself, so a link put in place of the folder would not pass for it.
  ASSERT_EQ(::lstat(made->c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ::chmod(made->c_str(), 0755);
  // An existing folder with open permissions is refused, not quietly tightened, since others may
  // already have put something inside.
  EXPECT_FALSE(platform::private_temp_folder("tessmark"));
  fs::create_directories(tmp / "real");
  ::chmod((tmp / "real").c_str(), 0700);
  // The target is private with mode 0700, so the refusal can only come from the link.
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
  // Copied into a string, because the pointer from getenv may no longer be valid once HOME is set
  // again.
  const std::string saved_home = home ? home : "";
  ::setenv("HOME", (tmp / "home").c_str(), 1);
  ::setenv("XDG_CACHE_HOME", "relative", 1);
  // Neither home nor .cache exists yet, so the call has to create the whole path.
  auto under_home = lan_temp_root_folder();
  ASSERT_TRUE(under_home) << under_home.error();
  EXPECT_EQ(*under_home, tmp / "home/.cache/tessmark/lan");
  // A link in its place is refused.
  fs::remove_all(tmp / "home/.cache/tessmark/lan");
  fs::create_directories(tmp / "elsewhere");
  // The real folder was removed just before, so the link takes exactly the name the next call
  // looks for.
  fs::create_directory_symlink(tmp / "elsewhere", tmp / "home/.cache/tessmark/lan");
  EXPECT_FALSE(lan_temp_root_folder());
  ::setenv("HOME", saved_home.c_str(), 1);
  ::unsetenv("XDG_CACHE_HOME");
}

}  // namespace
}  // namespace tessmark::startup
