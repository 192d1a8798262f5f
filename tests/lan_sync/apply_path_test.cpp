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

// A reference held here meets the group's state after a restart, by each road it comes: the
// group's tag lands on the copy with no file asked for, and a note written here after the
// delivered mark that differs from the group's stays (the group's kept as a version, the
// reference looked at again), unless the baseline was agreed with the group.
TEST(LanApplyPath, TheGroupsStateLandsOnAReferenceHeldFromBeforeARestart) {
  const std::int64_t now = lan_apply_now_ms();
  enum class Road { kOthersWhole, kOthersUpdate, kOwnUpdate, kSentAgainWhole, kAgreed };
  const NoteMetAwayCase<Road> cases[] = {
      {"another device's, whole, written after the mark", Road::kOthersWhole, now - 60'000, "noted on A", true},
      {"another device's, whole, the group had no note", Road::kOthersWhole, now - 60'000, "", true},
      {"another device's, an update, written after the mark", Road::kOthersUpdate, now - 60'000, "noted on A", true},
      {"another device's, an update, written before the mark", Road::kOthersUpdate, now + 60'000, "noted on A", false},
      {"its own, an update saying the group has no note", Road::kOwnUpdate, now - 60'000, "", true},
      {"its own, an update, no mark", Road::kOwnUpdate, std::nullopt, "noted on A", false},
      {"its own, the same note", Road::kOwnUpdate, now - 60'000, "noted here", false},
      {"sent again whole, written after the mark", Road::kSentAgainWhole, now - 60'000, "noted on A", true},
      {"a baseline agreed with the group", Road::kAgreed, now - 60'000, "noted on A", false},
  };
  int n = 0;
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    Device d("peer-b");
    Staging staging{d};
    const bool own = k.road == Road::kOwnUpdate;
    const std::string key = (own ? "peer-b:path-" : "peer-a:path-") + std::to_string(++n);
    std::string id = lan_path_local_id(key);
    if (own) {
      id = key.substr(std::string("peer-b:path-").size());
      ASSERT_TRUE(records::record_write_transaction(*d.store, [&](storage::Connection& conn) -> storage::StorageResult<void> {
                    auto r = conn.execute("INSERT INTO path_references (id, original_path, filename, byte_size, "
                                          "created_at_ms) VALUES (?1, '/home/b/notes.txt', 'notes.txt', 9, 1700000000000)",
                                          id);
                    if (!r) return std::unexpected(r.error());
                    return {};
                  }).has_value());
    } else {
      PathLedger before;  // the launch before the restart
      ASSERT_TRUE(lan_apply_path_reference_change(before, *d.store, staging.source(), created_path(key, staging.content),
                                                  d.own())
                      .has_value());
    }
    write_note_here(d, id, "noted here", RecordKind::kPathRef);
    ASSERT_TRUE(records::lan_capture_begin(*d.store, {}).has_value());
    PathLedger ledger;
    if (k.road == Road::kSentAgainWhole || k.road == Road::kAgreed)
      ledger.entries[key] = PathLedgerEntry{d.snapshot(RecordKind::kPathRef, id), id, k.road == Road::kSentAgainWhole};
    SyncChange state = created_path(key, staging.content);
    state.file.reset();  // the file is here; the state comes without it
    if (k.road == Road::kOthersUpdate || k.road == Road::kOwnUpdate) {
      state.created = false;
      state.timestamp.reset();
    }
    state = with_note(state, k.group_note);
    state.organization->tags = std::vector<std::string>{"paid"};
    ApplyContext context = d.own();
    context.delivered_before_ms = k.mark;
    const int calls = staging.calls;
    auto out = lan_apply_path_reference_change(ledger, *d.store, staging.source(), state, context);
    ASSERT_TRUE(out.has_value()) << out.error();
    ASSERT_TRUE(out->has_value());
    EXPECT_EQ(staging.calls, calls);
    EXPECT_EQ(d.count("SELECT count(*) FROM path_references"), 1);
    EXPECT_FALSE((*out)->inserted);
    EXPECT_EQ(d.row(RecordKind::kPathRef, id)->tag_names, std::vector<std::string>{"paid"});
    const PathLedgerEntry& entry = ledger.entries.at(key);
    EXPECT_FALSE(entry.held_copy);
    ASSERT_TRUE(entry.baseline);
    expect_note_met_away(d, RecordKind::kPathRef, id, k, (*out)->met_away.lost_note(), *entry.baseline, (*out)->unsent);
  }
}

// Another device's reference not held here: its state without the file is not applied, and
// nothing is asked for.
TEST(LanApplyPath, AStateWithoutTheFileOfAReferenceNotHereAppliesNothing) {
  Device d("peer-b");
  Staging staging{d};
  PathLedger ledger;
  SyncChange state = with_note(created_path("peer-a:path-7", staging.content), "noted on A");
  state.created = false;
  state.timestamp.reset();
  state.file.reset();
  auto out = lan_apply_path_reference_change(ledger, *d.store, staging.source(), state, d.own());
  ASSERT_TRUE(out.has_value()) << out.error();
  EXPECT_FALSE(out->has_value());
  EXPECT_EQ(staging.calls, 0);
  EXPECT_EQ(d.count("SELECT count(*) FROM path_references"), 0);
}

}  // namespace
}  // namespace tessmark::lan_sync
