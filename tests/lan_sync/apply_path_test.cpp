// Received path references against a real store with the real receive ledger: a new one
// takes its staged file as backup and the file is confirmed only after the commit; an
// image sent alone by a transfer becomes an OCR record; a failed apply rolls its staged
// file back; a reference deleted here is not made again.
#include <filesystem>

#include "lan_sync/apply_fixture.h"

namespace tessmark::lan_sync {
namespace {

using namespace apply_testing;
using storage::RecordKind;
namespace fs = std::filesystem;

struct Staging {
  explicit Staging(Device& d) : device(d), registry(store_receive_registry(*d.store)) {}
  Device& device;
  std::unique_ptr<ReceiveRegistry> registry;
  int calls = 0;
  bool arrived = true;
  std::optional<std::string> media;
  std::string content = "file body";

  StagedFileSource source() {
    return [this](const SyncChange& c) -> LanResult<std::optional<StagedFile>> {
      ++calls;
      if (!arrived) return std::optional<StagedFile>();
      std::string managed = "assets/files/" + std::string(sync_key_is_transfer(c.key) ? "lan-transfer" : "lan-sync") +
                            "/" + sha256_hex(c.key) + "/" + c.file->name;
      auto pending = lan_store_received_file(device.data_dir, managed, c.file->sha256, c.file->size,
                                             [this](int fd) -> LanStatus {
                                               if (platform::write_all(fd, content)) return lan_fail_described("write");
                                               return {};
                                             },
                                             *registry);
      if (!pending) return std::unexpected(pending.error());
      return std::optional<StagedFile>(StagedFile{std::move(*pending), media});
    };
  }
};

SyncChange created_path(const std::string& key, const std::string& content, const std::string& name = "notes.txt") {
  SyncChange c;
  c.key = key;
  c.record_kind = SyncRecordKind::kPathFile;
  c.created = true;
  c.timestamp = 1'700'000'000'000;
  c.file = SyncFile{name, content.size(), sha256_hex(content)};
  return c;
}

std::size_t ledger_entries(const std::string& data_dir) {
  fs::path dir = fs::path(data_dir) / std::string(kReceiveLedgerPath);
  std::size_t n = 0;
  if (fs::exists(dir))
    for (const auto& e : fs::directory_iterator(dir)) n += e.path().extension() == ".json";
  return n;
}

TEST(LanApplyPath, ANewReferenceTakesItsStagedFileAndLaterFollowsThePeer) {
  Device d("peer-b");
  Staging staging{d};
  PathLedger ledger;
  const std::string key = "peer-a:path-1";
  auto out = lan_apply_path_reference_change(ledger, *d.store, staging.source(), created_path(key, staging.content), d.own());
  ASSERT_TRUE(out.has_value()) << out.error().text();
  ASSERT_TRUE(out->has_value());
  EXPECT_TRUE((*out)->inserted);
  const std::string id = lan_path_local_id(key);
  auto row = d.row(RecordKind::kPathRef, id);
  ASSERT_TRUE(row);
  EXPECT_EQ(row->path->filename, "notes.txt");
  EXPECT_EQ(*row->asset_sha256, sha256_hex(staging.content));
  EXPECT_EQ(d.file_bytes(*row->asset_managed_path), staging.content);
  EXPECT_EQ(row->path->unknown_json.value("lanSyncReceived", false), true);
  EXPECT_EQ(ledger_entries(d.data_dir), 0u);  // confirmed after the commit

  // A later change of the key: the favourite follows, no file is staged again.
  SyncChange later;
  later.key = key;
  later.record_kind = SyncRecordKind::kPathFile;
  later.favorite = true;
  out = lan_apply_path_reference_change(ledger, *d.store, staging.source(), later, d.own());
  ASSERT_TRUE(out.has_value()) << out.error().text();
  EXPECT_TRUE(d.row(RecordKind::kPathRef, id)->favorite);
  EXPECT_EQ(staging.calls, 1);

  // Deleted here: the key is not made again in this session.
  ASSERT_TRUE(records::record_write_transaction(*d.store, [&](storage::Connection& conn) -> storage::StorageResult<void> {
                auto n = conn.execute("DELETE FROM path_references WHERE id = ?1", id);
                if (!n) return std::unexpected(n.error());
                return {};
              }).has_value());
  later.favorite = false;
  out = lan_apply_path_reference_change(ledger, *d.store, staging.source(), later, d.own());
  ASSERT_TRUE(out.has_value());
  EXPECT_FALSE(out->has_value());
  EXPECT_FALSE(d.row(RecordKind::kPathRef, id));
}

TEST(LanApplyPath, AFileNotYetHereOrAFailedApplyLeavesNothingBehind) {
  Device d("peer-b");
  Staging staging{d};
  PathLedger ledger;
  staging.arrived = false;
  auto out = lan_apply_path_reference_change(ledger, *d.store, staging.source(), created_path("peer-a:path-2", "x"), d.own());
  ASSERT_FALSE(out.has_value());
  EXPECT_EQ(out.error().text(), "数据格式错误：SYNC_FILE_NOT_READY");

  staging.arrived = true;
  SyncChange bad = created_path("peer-a:path-3", staging.content);
  bad.organization = SyncOrganization{};
  bad.organization->tags = std::vector<std::string>{std::string(41, 't')};
  out = lan_apply_path_reference_change(ledger, *d.store, staging.source(), bad, d.own());
  ASSERT_FALSE(out.has_value());
  EXPECT_EQ(d.count("SELECT count(*) FROM path_references"), 0);
  EXPECT_EQ(d.count("SELECT count(*) FROM asset_files"), 0);
  EXPECT_EQ(ledger_entries(d.data_dir), 0u);
  EXPECT_FALSE(fs::exists(fs::path(d.data_dir) / "assets/files/lan-sync" / sha256_hex(bad.key) / "notes.txt"));
  EXPECT_TRUE(ledger.entries.empty());
}

TEST(LanApplyPath, AnImageSentAloneByATransferBecomesAnOcrRecord) {
  Device d("peer-b");
  Staging staging{d};
  staging.content = png_image(6, 5, 1);
  staging.media = "image/png";
  PathLedger ledger;
  const std::string key = "peer-a:transfer-9";
  SyncChange c = created_path(key, staging.content, "shot.png");
  auto out = lan_apply_path_reference_change(ledger, *d.store, staging.source(), c, d.own());
  ASSERT_TRUE(out.has_value()) << out.error().text();
  ASSERT_TRUE(out->has_value());
  EXPECT_EQ((*out)->record_kind, SyncRecordKind::kOcr);
  const std::string id = lan_path_local_id(key);
  auto row = d.row(RecordKind::kOcr, id);
  ASSERT_TRUE(row);
  EXPECT_EQ(row->ocr->result, "");
  EXPECT_EQ(*row->asset_sha256, sha256_hex(staging.content));
  EXPECT_EQ(row->ocr->unknown_json.value("lanTransferReceived", false), true);
  EXPECT_FALSE(d.row(RecordKind::kPathRef, id));
  // Sent again, it is known and stages nothing.
  PathLedger fresh;
  out = lan_apply_path_reference_change(fresh, *d.store, staging.source(), c, d.own());
  ASSERT_TRUE(out.has_value());
  EXPECT_FALSE(out->has_value());
  EXPECT_EQ(staging.calls, 1);
  // Within a transferred group it stays a file.
  SyncChange grouped = created_path("peer-a:transfer-10", staging.content, "shot.png");
  grouped.group = TransferGroup{"g", "src", "Batch", 0, 1, std::nullopt};
  out = lan_apply_path_reference_change(ledger, *d.store, staging.source(), grouped, d.own());
  ASSERT_TRUE(out.has_value()) << out.error().text();
  EXPECT_TRUE(d.row(RecordKind::kPathRef, lan_path_local_id(grouped.key)));
}

// This device's own reference, exchanged in a launch whose bookkeeping is gone (a restart):
// the group's later state arrives for its key, as an update or whole. The key names the
// reference here; the edit lands on it with no file asked for and no second reference made;
// one deleted here is not made again.
TEST(LanApplyPath, TheGroupsStateOfThisDevicesOwnReferenceLandsOnItAfterARestart) {
  struct Case {
    const char* name;
    std::string id;
    bool whole;
    bool held;  // the reference is still here
  };
  const Case cases[] = {
      {"an update", "ref-1", false, true},
      {"sent whole with its file", "ref-2", true, true},
      {"deleted here", "ref-3", false, false},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    Device d("peer-b");
    Staging staging{d};
    PathLedger ledger;
    if (k.held)
      ASSERT_TRUE(records::record_write_transaction(*d.store, [&](storage::Connection& conn) -> storage::StorageResult<void> {
                    auto n = conn.execute("INSERT INTO path_references (id, original_path, filename, byte_size, "
                                          "created_at_ms) VALUES (?1, '/home/b/notes.txt', 'notes.txt', 9, 1700000000000)",
                                          k.id);
                    if (!n) return std::unexpected(n.error());
                    return {};
                  }).has_value());
    SyncChange c = created_path("peer-b:path-" + k.id, staging.content);
    if (!k.whole) {
      c.created = false;
      c.timestamp.reset();
      c.file.reset();
    }
    c.favorite = true;
    auto out = lan_apply_path_reference_change(ledger, *d.store, staging.source(), c, d.own());
    ASSERT_TRUE(out.has_value()) << out.error();
    EXPECT_EQ(out->has_value(), k.held);
    EXPECT_EQ(staging.calls, 0);
    EXPECT_EQ(d.count("SELECT count(*) FROM path_references"), k.held ? 1 : 0);
    if (!k.held) continue;
    EXPECT_FALSE((*out)->inserted);
    EXPECT_TRUE(d.row(RecordKind::kPathRef, k.id)->favorite);
    EXPECT_EQ(ledger.entries.at(c.key).local_id, k.id);
  }
}

}  // namespace
}  // namespace tessmark::lan_sync
