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
    EXPECT_TRUE(made.has_value()) << (made ? "" : made.error().text());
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
  // A deferred constraint that only the commit checks: inserting the row of `key` breaks it.
  void fail_commit_inserting(const std::string& key) {
    auto guard = storage::storage_lock_write_connection(*d.store);
    ASSERT_TRUE(guard.has_value());
    auto made = guard->connection().execute_batch(
        "CREATE TEMP TABLE boom(parent INTEGER REFERENCES boom_parent(id) DEFERRABLE INITIALLY DEFERRED);"
        "CREATE TEMP TABLE boom_parent(id INTEGER PRIMARY KEY);"
        "CREATE TEMP TRIGGER boom_on_insert AFTER INSERT ON main.paste_items WHEN NEW.id = '" +
        local_id(key) + "' BEGIN INSERT INTO boom VALUES (1); END;");
    ASSERT_TRUE(made.has_value()) << made.error().display();
  }
  void let_commits_through() {
    auto guard = storage::storage_lock_write_connection(*d.store);
    ASSERT_TRUE(guard.has_value());
    ASSERT_TRUE(guard->connection().execute_batch("DROP TRIGGER temp.boom_on_insert").has_value());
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
  EXPECT_EQ(count.error().text(), "数据格式错误：SYNC_INVALID_DATA");

  EXPECT_TRUE(m.stored("p1"));
  EXPECT_TRUE(m.has_files("p1"));
  EXPECT_FALSE(m.stored("p2"));
  EXPECT_FALSE(m.has_files("p2"));
  EXPECT_FALSE(m.data.paste_by_key.contains(kPeer + ":p2"));
  // The walk stops at the failed change, as it did when every change committed alone.
  EXPECT_FALSE(m.stored("p3"));

  // The store is free again and the session not stuck: the corrected change and the rest arrive.
  auto again = m.receive({text("p2", "second"), text("p3", "third")});
  ASSERT_TRUE(again.has_value()) << again.error().text();
  EXPECT_EQ(*again, 2u);
  EXPECT_TRUE(m.stored("p2"));
  EXPECT_TRUE(m.stored("p3"));
}

TEST(LanReceivedBatch, AGroupWhoseCommitFailsLeavesStoreAndBookkeepingAsBefore) {
  Member m;
  ASSERT_TRUE(m.receive({text("p0", "before")}).has_value());
  m.fail_commit_inserting("p2");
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
  m.let_commits_through();
  auto again = m.receive({text("p1", "first"), text("p2", "second"), text("p3", "third")});
  ASSERT_TRUE(again.has_value()) << again.error().text();
  EXPECT_EQ(*again, 3u);
  for (const char* key : {"p1", "p2", "p3"}) EXPECT_TRUE(m.stored(key)) << key;
}

// What the session data and the store side hold of the exchanged records, comparable: the
// exporter's snapshots by the fields an apply refreshes.
struct Bookkeeping {
  LanSessionData data;
  StoreSide side;

  Bookkeeping(const LanSessionData& d, const StoreSide& s) : data(d), side(s) {}

  template <class Snapshot>
  static std::map<std::string, std::string> sent(const KindExchangeState<Snapshot>& state) {
    std::map<std::string, std::string> out;
    for (const auto& [key, e] : state.ledger) {
      std::string shown = e.local_id;
      if (e.baseline) {
        shown += "|" + e.baseline->id + "|" + e.baseline->organisation.note;
        for (const auto& tag : e.baseline->organisation.tags) shown += "|#" + tag;
        if constexpr (requires { e.baseline->text; }) shown += "|" + e.baseline->text.value_or("-");
        if constexpr (requires { e.baseline->row_version; }) shown += "|" + std::to_string(e.baseline->row_version);
      }
      out[key] = shown;
    }
    return out;
  }

  // Each part that differs from `now`, by name.
  std::vector<std::string> differing(const LanSessionData& d, const StoreSide& s) const {
    std::vector<std::string> out;
    const auto check = [&](const char* name, bool same) {
      if (!same) out.push_back(name);
    };
    check("ocr_key_by_id", data.ocr_key_by_id == d.ocr_key_by_id);
    check("paste_key_by_id", data.paste_key_by_id == d.paste_key_by_id);
    check("path_key_by_id", data.path_key_by_id == d.path_key_by_id);
    check("ocr_by_key", data.ocr_by_key == d.ocr_by_key);
    check("paste_by_key", data.paste_by_key == d.paste_by_key);
    check("path_by_key", data.path_by_key == d.path_by_key);
    check("known_ocr_ids", data.known_ocr_ids == d.known_ocr_ids);
    check("known_paste_ids", data.known_paste_ids == d.known_paste_ids);
    check("known_path_ids", data.known_path_ids == d.known_path_ids);
    check("pending_ocr_updates", data.pending_ocr_updates == d.pending_ocr_updates);
    check("one_time_keys", data.one_time_keys == d.one_time_keys);
    check("paste_ledger", side.paste_ledger.entries == s.paste_ledger.entries &&
                              side.paste_ledger.key_by_id == s.paste_ledger.key_by_id);
    check("path_ledger",
          side.path_ledger.entries == s.path_ledger.entries && side.path_ledger.key_by_id == s.path_ledger.key_by_id);
    const auto same_kind = [](const auto& a, const auto& b) {
      return a.key_by_id == b.key_by_id && sent(a) == sent(b) && a.excluded_ids == b.excluded_ids &&
             a.deferred_ids == b.deferred_ids;
    };
    check("ocr exchange state", same_kind(side.ocr, s.ocr));
    check("paste exchange state", same_kind(side.paste, s.paste));
    check("path exchange state", same_kind(side.path, s.path));
    return out;
  }
};

// The group changes an entry of every kind of bookkeeping an apply writes (a record known
// before edited, new paste and OCR records, a one-time transfer), then its commit fails: the
// session data and the store side's ledgers are exactly as before the group.
TEST(LanReceivedBatch, AFailedCommitPutsEveryEntryTheGroupChangedBack) {
  Member m;
  ASSERT_TRUE(m.session_store->begin_session(m.data).has_value());
  ASSERT_NE(m.data.store_side, nullptr);
  SyncChange tagged = text("p0", "before");
  tagged.organization = SyncOrganization{};
  tagged.organization->tags = std::vector<std::string>{"work"};
  ASSERT_TRUE(m.receive({tagged, text("q0", "another")}).has_value());
  m.fail_commit_inserting("p2");
  const Bookkeeping before(m.data, *m.data.store_side);
  ASSERT_TRUE(before.data.paste_by_key.contains(kPeer + ":p0"));

  SyncChange edit = text("p0", "edited here by the other side");
  edit.created = false;
  edit.timestamp = 1'700'000'001'000;
  edit.organization = SyncOrganization{};
  edit.organization->tags = std::vector<std::string>{"home"};
  const SyncChange ocr = apply_testing::created_ocr(kPeer + ":o1", apply_testing::png_image(8, 8, 3), "seen text");
  std::vector<SyncEvent> events;
  for (const SyncChange& c : {edit, ocr, text("p1", "first")}) events.push_back(SyncEvent{events.size() + 1, c, false});
  events.push_back(SyncEvent{events.size() + 1, text("transfer-t1", "handed over"), true});
  events.push_back(SyncEvent{events.size() + 1,
                             apply_testing::created_ocr(kPeer + ":transfer-t2", apply_testing::png_image(8, 8, 4), "shot"),
                             true});
  events.push_back(SyncEvent{events.size() + 1, text("p2", "second"), false});
  auto count = lan_handle_received_transfer(m.data, *m.d.store, m.d.store->database_file(), events, every_category(),
                                            nullptr, *m.session_store);
  ASSERT_FALSE(count.has_value());
  EXPECT_EQ(before.differing(m.data, *m.data.store_side), std::vector<std::string>{});

  // The group did reach every part: once the commit can succeed, the same events change them all.
  m.let_commits_through();
  auto again = lan_handle_received_transfer(m.data, *m.d.store, m.d.store->database_file(), events, every_category(),
                                            nullptr, *m.session_store);
  ASSERT_TRUE(again.has_value()) << again.error();
  // Path references apply alone, outside any group.
  EXPECT_EQ(before.differing(m.data, *m.data.store_side), (std::vector<std::string>{
      "ocr_key_by_id", "paste_key_by_id", "ocr_by_key", "paste_by_key", "known_ocr_ids", "known_paste_ids",
      "pending_ocr_updates",
      "one_time_keys", "paste_ledger", "ocr exchange state", "paste exchange state"}));
}

}  // namespace received_batch
}  // namespace tessmark::lan_sync
