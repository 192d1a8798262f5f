// A child applying batches of 200 mixed received changes (new OCR records with images,
// new paste texts, edits of both) is killed at random points. After each kill and the
// start-up recovery the store passes its integrity check, every change is wholly in or out,
// no received image lies on disk unregistered, and after a collection pass no released
// image is left either.
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <random>
#include <thread>

#include "lan_sync/apply_fixture.h"
#include "lan_sync/lan_sync.h"
#include "testing/killed_child.h"

namespace tessmark::lan_sync {
namespace {

using namespace apply_testing;
using storage::RecordKind;
namespace fs = std::filesystem;

std::string text_of(int i) { return "text " + std::to_string(i); }

// Change `i` of the endless stream: even ones make OCR records, odd ones paste texts; every
// fifth one from the twentieth on gives the OCR record made ten changes before a new image
// and text.
SyncChange change_of(int i) {
  if (i >= 20 && i % 5 == 0) {
    int target = (i - 10) & ~1;
    SyncChange c;
    c.key = "peer-a:" + std::to_string(target);
    c.record_kind = SyncRecordKind::kOcr;
    c.image = sync_image(png_image(32, 24, i));
    c.content = SyncContent{2, text_of(i), {}, {}, {}, {}, {}, {}};
    return c;
  }
  if (i % 2 == 0) return created_ocr("peer-a:" + std::to_string(i), png_image(32, 24, i), text_of(i));
  SyncChange c;
  c.key = "peer-a:paste-" + std::to_string(i);
  c.record_kind = SyncRecordKind::kPasteText;
  c.created = true;
  c.timestamp = 1'700'000'000'000 + i;
  c.text = text_of(i);
  return c;
}

[[noreturn]] void apply_forever(const std::string& data_dir, int ready_fd, int run) {
  auto store = storage::open_record_store(data_dir);
  if (!store) ::_exit(2);
  std::map<std::string, std::pair<std::string, std::optional<RecordSnapshot>>> ledger;
  PasteLedger paste;
  ApplyContext context;
  context.local_peer_id = "peer-b";
  // Every other run applies as a received batch is: commits unsynced, one sync a batch.
  context.commit_sync = run % 2 == 0 ? storage::CommitSync::kDeferred : storage::CommitSync::kEach;
  for (int batch = 0;; ++batch) {
    for (int j = 0; j < 200; ++j) {
      int i = batch * 200 + j;
      if (i == 3 && ::write(ready_fd, "r", 1) != 1) ::_exit(5);
      SyncChange c = change_of(i);
      c.key += "#" + std::to_string(run);  // each run brings records of its own
      if (c.record_kind == SyncRecordKind::kOcr) {
        auto found = ledger.find(c.key);
        std::string id = found != ledger.end() ? found->second.first : "lan-" + sha256_hex(c.key);
        std::optional<RecordSnapshot> base = found != ledger.end() ? found->second.second : std::nullopt;
        std::vector<std::string> created;
        auto out = lan_apply_ocr_record_change(**store, id, base, c, created, context);
        if (!out) {
          lan_remove_created_files(created);
          if (found == ledger.end() && !c.created) continue;  // an edit of a record not made yet
          ::_exit(3);
        }
        if (out->applied) ledger[c.key] = {id, out->new_baseline};
      } else if (!lan_apply_paste_change(paste, **store, c, context, false)) {
        ::_exit(4);
      }
    }
    if (!lan_apply_sync_batch(**store)) ::_exit(6);
  }
}

std::size_t unregistered_files(storage::StorageState& store, const std::string& data_dir) {
  std::size_t n = 0;
  for (const char* base : {"assets/lan-sync", "assets/paste/lan-sync"}) {
    fs::path root = fs::path(data_dir) / base;
    if (!fs::exists(root)) continue;
    for (const auto& file : fs::recursive_directory_iterator(root)) {
      if (!file.is_regular_file()) continue;
      // The path below the data folder as the store names it (fs::relative resolved every
      // component of both paths on disk, for each file).
      std::string managed = file.path().string().substr(data_dir.size() + 1);
      auto registered = records::record_read(store, [&](storage::Connection& conn) {
        return storage::asset_file_managed_path_exists(conn, managed);
      });
      if (!registered || !*registered) ++n;
    }
  }
  return n;
}

TEST(LanApplyKilled, EveryChangeIsWhollyInOrOutAndNoImageIsLeftUnregistered) {
  std::mt19937 random(6767);
  testing::TempDir tmp;
  std::string data_dir = tmp.path() + "/data";
  ASSERT_TRUE(storage::open_record_store(data_dir).has_value());
  std::int64_t most = 0, edited_total = 0;
  for (int run = 0; run < 30; ++run) {
    SCOPED_TRACE("run " + std::to_string(run));
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::close(ready[0]);
      apply_forever(data_dir, ready[1], run);
    }
    std::string ended = testing::kill_child_after_ready(
        pid, ready, std::chrono::microseconds(std::uniform_int_distribution<int>(0, 1500000)(random)));
    ASSERT_EQ(ended, "");

    auto store = storage::open_record_store(data_dir);
    ASSERT_TRUE(store.has_value());
    lan_receive_recover_store(**store);  // the start-up pass
    auto integrity = records::record_read(**store, [](storage::Connection& conn) { return storage::sqlite_integrity_verify(conn); });
    EXPECT_TRUE(integrity.has_value());
    EXPECT_EQ(unregistered_files(**store, data_dir), 0u);
    // Wholly in: a received OCR record has its text, its version list, its image file and
    // its mark; a paste text its text file.
    auto rows = records::record_read(**store, [](storage::Connection& conn) {
      return conn.query_all(
          "SELECT r.result, r.row_version, r.timestamp_ms, f.managed_path, json_extract(r.unknown_json, "
          "'$.lanSyncReceived'), (SELECT count(*) FROM ocr_versions v WHERE v.record_pk = r.record_pk) "
          "FROM ocr_records r LEFT JOIN asset_files f ON f.asset_file_pk = r.image_asset_file_pk",
          [](const storage::Row& r) -> storage::StorageResult<std::tuple<std::string, std::int64_t, std::int64_t,
                                                                          std::optional<std::string>, std::int64_t,
                                                                          std::int64_t>> {
            return std::tuple{*r.get_text(0), *r.get_i64(1), *r.get_i64(2), *r.get_opt_text(3),
                              r.get_opt_i64(4)->value_or(0), *r.get_i64(5)};
          });
    });
    ASSERT_TRUE(rows.has_value());
    for (const auto& [result, version, timestamp, path, mark, versions] : *rows) {
      EXPECT_TRUE(result.starts_with("text ")) << result;
      ASSERT_TRUE(path.has_value());
      EXPECT_TRUE(fs::exists(fs::path(data_dir) / *path)) << *path;
      EXPECT_EQ(mark, 1);
      // A created record carries its one version; an edit replaced text, versions and image together.
      bool edited = timestamp == 2;
      edited_total += edited;
      EXPECT_EQ(versions, edited ? 0 : 1) << result;
      EXPECT_EQ(version > 1, edited) << result;
    }
    auto pastes = records::record_read(**store, [](storage::Connection& conn) {
      return conn.query_all("SELECT p.text_content, f.managed_path, f.sha256 FROM paste_items p JOIN asset_files f ON "
                            "f.asset_file_pk = p.asset_file_pk",
                            [](const storage::Row& r) -> storage::StorageResult<std::tuple<std::string, std::string, std::string>> {
                              return std::tuple{*r.get_text(0), *r.get_text(1), *r.get_text(2)};
                            });
    });
    ASSERT_TRUE(pastes.has_value());
    for (const auto& [text, path, sha] : *pastes) {
      EXPECT_EQ(sha, sha256_hex(text));
      std::string bytes;
      EXPECT_FALSE(read_file(data_dir + "/" + path, bytes));
      EXPECT_EQ(bytes, text);
    }
    most = std::max<std::int64_t>(most, std::int64_t(rows->size() + pastes->size()));
  }
  // One collection pass takes the images that edits replaced; every image file left on
  // disk is registered and belongs to a record.
  auto store = storage::open_record_store(data_dir);
  ASSERT_TRUE(store.has_value());
  // A collection takes at most 256 files a call; the pass goes on until the queue is empty.
  auto report = storage::asset_gc_collect(**store, std::numeric_limits<std::int64_t>::max() / 2);
  ASSERT_TRUE(report.has_value()) << report.error().display();
  std::size_t collected = report->files_deleted.size();
  while (report->pending > 0 && !report->files_deleted.empty()) {
    report = storage::asset_gc_collect(**store, std::numeric_limits<std::int64_t>::max() / 2);
    ASSERT_TRUE(report.has_value()) << report.error().display();
    collected += report->files_deleted.size();
  }
  EXPECT_EQ(report->pending, 0u);
  EXPECT_EQ(unregistered_files(**store, data_dir), 0u);
  auto unused = records::record_read(**store, [](storage::Connection& conn) {
    return conn.query_value<std::int64_t>(
        "SELECT count(*) FROM asset_files f WHERE f.managed_path LIKE 'assets/lan-sync/%' AND NOT EXISTS (SELECT 1 "
        "FROM ocr_records r WHERE r.image_asset_file_pk = f.asset_file_pk)");
  });
  ASSERT_TRUE(unused.has_value());
  EXPECT_EQ(*unused, 0);
  std::printf("records after 30 killed runs: %lld (edited ones counted over the runs: %lld); image files collected: %zu\n",
              static_cast<long long>(most), static_cast<long long>(edited_total), collected);
  EXPECT_GT(most, 0);
}

}  // namespace
}  // namespace tessmark::lan_sync
