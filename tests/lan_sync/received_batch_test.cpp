// Received changes that share one write transaction: a change that fails leaves nothing of
// itself (row, file, session entry) while the changes before it stay stored and durable, and
// a group whose commit fails leaves the store and the session's bookkeeping as before it, so
// the same events applied again later all arrive.
#include <gtest/gtest.h>

#include <filesystem>

#include "lan_sync/apply_fixture.h"
#include "lan_sync/device/sending_rule.h"
#include "lan_sync/session/session.h"
#include "lan_sync/session/store_side.h"

namespace tessmark::lan_sync {
namespace received_batch {

const std::string kPeer = "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa";

SyncScope every_category() {
  SyncScope s = default_sync_scope();
  for (auto& f : s.flags) f = true;
  return s;
}

SyncChange text(const std::string& key, const std::string& content) {
  SyncChange c;
  c.key = kPeer + ":" + key;
  c.record_kind = SyncRecordKind::kPasteText;
  c.created = true;
  c.timestamp = 1'700'000'000'000;
  c.text = content;
  return c;
}

std::string local_id(const std::string& key) { return "lan-paste-" + sha256_hex(kPeer + ":" + key); }

struct Member {
  apply_testing::Device d{"bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb"};
  std::shared_ptr<LanSyncState> state = std::make_shared<LanSyncState>();
  LanSessionData data;
  std::unique_ptr<RecordSessionStore> session_store;

  Member() {
    state->session.state = "connected";
    state->session.scope = sync_scope_json(every_category());
    auto made = create_lan_session_tables(*d.store, d.peer_id);
    EXPECT_TRUE(made.has_value()) << (made ? "" : made.error());
    if (made) data = std::move(made->first);
    session_store = std::make_unique<RecordSessionStore>(d.store, state);
  }
  ~Member() { (void)drop_lan_session_tables(data, *d.store); }

  LanResult<std::uint64_t> receive(const std::vector<SyncChange>& changes) {
    std::vector<SyncEvent> events;
    for (std::size_t i = 0; i < changes.size(); ++i) events.push_back(SyncEvent{i + 1, changes[i], false});
    return lan_handle_received_transfer(data, *d.store, d.store->database_file(), events, every_category(), nullptr,
                                        *session_store);
  }
  // Through a read connection of the pool: only what was committed.
  bool stored(const std::string& key) {
    auto item = storage::storage_get_paste_item(*d.store, local_id(key));
    EXPECT_TRUE(item.has_value());
    return item && *item;
  }
  // The folder received texts of this key are published in.
  bool has_files(const std::string& key) {
    const auto dir = std::filesystem::path(d.data_dir) / "assets/paste/lan-sync" / sha256_hex(kPeer + ":" + key);
    return std::filesystem::exists(dir) && !std::filesystem::is_empty(dir);
  }
};

TEST(LanReceivedBatch, AFailedChangeLeavesNothingOfItselfAndTheOnesBeforeItStay) {
  Member m;
  SyncChange bad = text("p2", "second");
  // A tag that is not in its normal form: refused only after the item and its file were written.
  bad.organization = SyncOrganization{};
  bad.organization->tags = std::vector<std::string>{" work"};
  auto count = m.receive({text("p1", "first"), bad, text("p3", "third")});
  ASSERT_FALSE(count.has_value());
  EXPECT_EQ(count.error(), "数据格式错误：SYNC_INVALID_DATA");

  EXPECT_TRUE(m.stored("p1"));
  EXPECT_TRUE(m.has_files("p1"));
  EXPECT_FALSE(m.stored("p2"));
  EXPECT_FALSE(m.has_files("p2"));
  EXPECT_FALSE(m.data.paste_by_key.contains(kPeer + ":p2"));
  // The walk stops at the failed change, as it did when every change committed alone.
  EXPECT_FALSE(m.stored("p3"));

  // The store is free again and the session not stuck: the corrected change and the rest arrive.
  auto again = m.receive({text("p2", "second"), text("p3", "third")});
  ASSERT_TRUE(again.has_value()) << again.error();
  EXPECT_EQ(*again, 2u);
  EXPECT_TRUE(m.stored("p2"));
  EXPECT_TRUE(m.stored("p3"));
}

TEST(LanReceivedBatch, AGroupWhoseCommitFailsLeavesStoreAndBookkeepingAsBefore) {
  Member m;
  ASSERT_TRUE(m.receive({text("p0", "before")}).has_value());
  // A deferred constraint that only the commit checks: inserting p2's row breaks it.
  {
    auto guard = storage::storage_lock_write_connection(*m.d.store);
    ASSERT_TRUE(guard.has_value());
    auto made = guard->connection().execute_batch(
        "CREATE TEMP TABLE boom(parent INTEGER REFERENCES boom_parent(id) DEFERRABLE INITIALLY DEFERRED);"
        "CREATE TEMP TABLE boom_parent(id INTEGER PRIMARY KEY);"
        "CREATE TEMP TRIGGER boom_on_insert AFTER INSERT ON main.paste_items WHEN NEW.id = '" +
        local_id("p2") + "' BEGIN INSERT INTO boom VALUES (1); END;");
    ASSERT_TRUE(made.has_value()) << made.error().display();
  }
  const auto entries = m.data.paste_by_key.size();
  auto count = m.receive({text("p1", "first"), text("p2", "second"), text("p3", "third")});
  ASSERT_FALSE(count.has_value());
  for (const char* key : {"p1", "p2", "p3"}) {
    SCOPED_TRACE(key);
    EXPECT_FALSE(m.stored(key));
    EXPECT_FALSE(m.has_files(key));
  }
  EXPECT_EQ(m.data.paste_by_key.size(), entries);
  EXPECT_TRUE(m.stored("p0"));

  // Nothing remembers the lost group as applied: sent again, every change arrives.
  {
    auto guard = storage::storage_lock_write_connection(*m.d.store);
    ASSERT_TRUE(guard.has_value());
    ASSERT_TRUE(guard->connection().execute_batch("DROP TRIGGER temp.boom_on_insert").has_value());
  }
  auto again = m.receive({text("p1", "first"), text("p2", "second"), text("p3", "third")});
  ASSERT_TRUE(again.has_value()) << again.error();
  EXPECT_EQ(*again, 3u);
  for (const char* key : {"p1", "p2", "p3"}) EXPECT_TRUE(m.stored(key)) << key;
}

}  // namespace received_batch
}  // namespace tessmark::lan_sync
