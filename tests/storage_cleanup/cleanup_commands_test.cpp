// The cleanup list through tessmark-ipc on a store seeded with orphaned, missing, externally
// linked and referenced files: what is listed, previewed, deleted and cleared, and what is
// never deleted (a file changed after its preview, a file swapped for a link out of the data
// directory, a file a record still uses).
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>

#include "testing/ipc_session.h"
#include "testing/seed_store.h"
#include "support/hash.h"
#include "testing/temp_dir.h"

namespace tessmark {
namespace {

using testing::IpcSession;
using testing::SeedStore;
using testing::TempDir;
namespace fs = std::filesystem;

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}
void write_file(const std::string& path, const std::string& bytes) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << bytes;
}

class Cleanup : public ::testing::Test {
 protected:
  // An old asset with one managed file `rel` holding `content` (absent when `write` is false),
  // kept by a retention so the cleanup may offer it.
  void managed(int pk, const std::string& rel, const std::string& content, bool write = true) {
    seed.exec("INSERT INTO assets(asset_pk, kind, created_at_ms) VALUES (" + std::to_string(pk) + ", 'file', 1)");
    seed.exec("INSERT INTO asset_files(asset_file_pk, asset_pk, managed_path, byte_size, sha256, is_present, "
              "retained_at_ms, retained_reason) VALUES (" + std::to_string(pk) + "," + std::to_string(pk) + "," +
              SeedStore::q(rel) + "," + std::to_string(content.size()) + "," + SeedStore::q(sha256_hex(content)) +
              ", 1, 1, 'test')");
    if (write) write_file(seed.data_dir() + "/" + rel, content);
  }
  Json query(const Json& q = Json::object()) { return ipc.call("query_cleanup_files", {{"query", q}}); }
  std::map<std::int64_t, Json> items_by_id(const Json& page) {
    std::map<std::int64_t, Json> out;
    for (const auto& item : page["items"]) out[item["id"].get<std::int64_t>()] = item;
    return out;
  }
  Json selection(const Json& item) { return {{"id", item["id"]}, {"token", item["token"]}}; }
  std::string path(const std::string& rel) { return seed.data_dir() + "/" + rel; }

  void SetUp() override {
    managed(10, "assets/cleanup/orphan.txt", "orphaned text");
    managed(11, "assets/cleanup/changed.txt", "changes later");
    managed(12, "assets/cleanup/linked.txt", "becomes a link");
    managed(13, "assets/cleanup/gone.txt", "never written", false);
    managed(14, "assets/cleanup/used.txt", "a record uses me");
    seed.exec("INSERT INTO paste_items(id, kind, text_content, asset_file_pk, filename, modified_at_ms, unknown_json) "
              "VALUES ('p-used', 'text', 'x', 14, 'used.txt', 5, '{}')");
    // A row whose file lies outside the data directory is never the cleanup's to remove.
    write_file(outside.path() + "/outside.txt", "outside");
    seed.exec("INSERT INTO assets(asset_pk, kind, created_at_ms) VALUES (15, 'file', 1)");
    seed.exec("INSERT INTO asset_files(asset_file_pk, asset_pk, external_path, byte_size, sha256, retained_at_ms, "
              "retained_reason) VALUES (15, 15, " + SeedStore::q(outside.path() + "/outside.txt") + ", 7, " +
              SeedStore::q(sha256_hex("outside")) + ", 1, 'test')");
  }

  TempDir home, outside;
  SeedStore seed{home.path()};
  IpcSession ipc{home.path()};
};

TEST_F(Cleanup, InventoryListsExactlyTheOrphansAndTheMissing) {
  const Json page = query();
  ASSERT_TRUE(page.contains("ok")) << page.dump();
  const auto items = items_by_id(page["ok"]);
  EXPECT_EQ(items.size(), 3u);
  for (int id : {10, 11, 12}) EXPECT_TRUE(items.contains(id)) << id;
  EXPECT_EQ(items.at(10)["kind"], "text");
  EXPECT_EQ(items.at(10)["name"], "orphan.txt");
  EXPECT_EQ(items.at(10)["path"], path("assets/cleanup/orphan.txt"));
  EXPECT_FALSE(items.at(10).contains("sha256"));
  EXPECT_EQ(page["ok"]["total"], 3);
  EXPECT_EQ(page["ok"]["totalBytes"], 13 + 13 + 14);
  EXPECT_EQ(page["ok"]["unavailable"], 1);
  ASSERT_EQ(page["ok"]["skipped"].size(), 1u);
  const Json& gone = page["ok"]["skipped"][0];
  EXPECT_EQ(gone["id"], 13);
  EXPECT_EQ(gone["reason"], "missing");
  EXPECT_EQ(gone["path"], path("assets/cleanup/gone.txt"));
  EXPECT_EQ(gone["token"].get<std::string>().size(), 64u);
  EXPECT_FALSE(gone.contains("clearBlockedReason"));

  // Paging walks down the ids with a cursor; filters narrow the totals.
  const Json first = query({{"limit", 2}})["ok"];
  ASSERT_EQ(first["items"].size(), 2u);
  EXPECT_EQ(first["items"][0]["id"], 12);
  EXPECT_EQ(first["nextCursor"], 11);
  const Json second = query({{"limit", 2}, {"cursor", first["nextCursor"]}})["ok"];
  ASSERT_EQ(second["items"].size(), 1u);
  EXPECT_EQ(second["items"][0]["id"], 10);
  EXPECT_TRUE(second["nextCursor"].is_null());
  EXPECT_EQ(query({{"search", "  ORPHAN "}})["ok"]["total"], 1);
  EXPECT_EQ(query({{"kind", "image"}})["ok"]["total"], 0);
  EXPECT_TRUE(ipc.call("query_cleanup_files", {{"query", {{"limit", -1}}}}).contains("err"));
}

TEST_F(Cleanup, PreviewDeleteAndTheFilesNeverDeleted) {
  auto items = items_by_id(query()["ok"]);
  const Json preview = ipc.call("preview_cleanup_file", {{"selection", selection(items.at(11))}});
  EXPECT_EQ(preview["ok"], Json({{"kind", "text"}, {"text", "changes later"}, {"imageUrl", nullptr}, {"truncated", false}}));
  // Changed after its preview (same length, other bytes), and replaced by a link out of the data directory.
  write_file(path("assets/cleanup/changed.txt"), "CHANGES LATER");
  fs::remove(path("assets/cleanup/linked.txt"));
  fs::create_symlink("/etc/passwd", path("assets/cleanup/linked.txt"));
  const std::string passwd = read_file("/etc/passwd");

  Json reply = ipc.call("delete_cleanup_files",
                        {{"selections", {selection(items.at(10)), selection(items.at(11)), selection(items.at(12)),
                                         {{"id", 14}, {"token", std::string(64, 'a')}}, selection(items.at(10))}}});
  ASSERT_TRUE(reply.contains("ok")) << reply.dump();
  EXPECT_EQ(reply["ok"]["deletedIds"], Json({10}));
  EXPECT_EQ(reply["ok"]["deletedBytes"], 13);
  std::map<std::int64_t, std::string> failures;
  for (const auto& f : reply["ok"]["failures"]) failures[f["id"].get<std::int64_t>()] = f["message"];
  EXPECT_EQ(failures.size(), 3u) << reply.dump();
  EXPECT_EQ(failures[11], "数据格式错误：CLEANUP_FILE_CHANGED");
  EXPECT_EQ(failures[12], "数据格式错误：CLEANUP_FILE_IN_USE");  // no longer a listed item once it is a link
  EXPECT_EQ(failures[14], "数据格式错误：CLEANUP_FILE_IN_USE");

  EXPECT_FALSE(fs::exists(path("assets/cleanup/orphan.txt")));
  EXPECT_EQ(seed.value("SELECT count(*) FROM asset_gc_queue WHERE asset_file_pk = 10"), "0");
  EXPECT_EQ(read_file(path("assets/cleanup/changed.txt")), "CHANGES LATER");
  EXPECT_TRUE(fs::is_symlink(path("assets/cleanup/linked.txt")));
  EXPECT_EQ(read_file("/etc/passwd"), passwd);
  EXPECT_EQ(read_file(path("assets/cleanup/used.txt")), "a record uses me");
  EXPECT_EQ(read_file(outside.path() + "/outside.txt"), "outside");

  // The link is now withheld as unsafe (no path shown); the changed file is still listed
  // but only a fresh token, with the digest matching again, would let it go.
  const Json after = query()["ok"];
  bool link_unsafe = false;
  for (const auto& s : after["skipped"])
    if (s["id"] == 12) link_unsafe = s["reason"] == "unsafe" && s["path"].is_null();
  EXPECT_TRUE(link_unsafe) << after.dump();
  EXPECT_TRUE(items_by_id(after).contains(11));

  EXPECT_EQ(ipc.call("delete_cleanup_files", {{"selections", Json::array()}})["err"],
            "数据格式错误：CLEANUP_INVALID_SELECTION");
}

TEST_F(Cleanup, ClearMissingEntryOnlyWhileStillMissing) {
  const Json gone = query()["ok"]["skipped"][0];
  ASSERT_EQ(gone["id"], 13);
  // A file that reappears keeps its row.
  write_file(path("assets/cleanup/gone.txt"), "back");
  Json reply = ipc.call("clear_missing_cleanup_entries", {{"selections", {{{"id", 13}, {"token", gone["token"]}}}}});
  EXPECT_EQ(reply["ok"]["failures"][0]["message"], "数据格式错误：CLEANUP_MISSING_FILE_PRESENT");
  EXPECT_EQ(seed.value("SELECT count(*) FROM asset_files WHERE asset_file_pk = 13"), "1");
  fs::remove(path("assets/cleanup/gone.txt"));
  // A referenced row is never cleared, whatever token is sent.
  reply = ipc.call("clear_missing_cleanup_entries",
                   {{"selections", {{{"id", 13}, {"token", gone["token"]}}, {{"id", 14}, {"token", gone["token"]}}}}});
  EXPECT_EQ(reply["ok"]["clearedIds"], Json({13}));
  EXPECT_EQ(reply["ok"]["failures"][0]["message"], "数据格式错误：CLEANUP_MISSING_ENTRY_IN_USE");
  EXPECT_EQ(seed.value("SELECT count(*) FROM asset_files WHERE asset_file_pk = 13"), "0");
  EXPECT_EQ(seed.value("SELECT count(*) FROM assets WHERE asset_pk = 13"), "0");
  EXPECT_EQ(seed.value("SELECT count(*) FROM asset_files WHERE asset_file_pk = 14"), "1");
  EXPECT_TRUE(query()["ok"]["skipped"].empty());
}

}  // namespace
}  // namespace tessmark
