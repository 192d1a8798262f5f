// A device's own records through its real store and session: a change the coordinator logged
// before this device's later send of the same part (its own echo, or another device's older
// edit) writes nothing here and moves no version, while parts it did not send still arrive.
// Both the member (answers with log places) and the hosting device (one pull per round).
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <thread>

#include "app/app_context.h"
#include "lan_sync/hub/hub_host.h"
#include "lan_sync/session/session.h"
#include "lan_sync/session/store_side.h"
#include "records/record_edits.h"
#include "storage/record_facets.h"
#include "sync_store_fixture.h"

namespace tessmark::lan_sync {
namespace {

using storage::RecordKind;
using testing::all_on;

const std::string kSelf = "bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb";

struct OwnRecords {
  testing::SyncStore db;
  std::shared_ptr<LanSyncState> state = std::make_shared<LanSyncState>();

  OwnRecords() {
    state->session.state = "connected";
    state->session.scope = sync_scope_json(all_on());
  }

  // A text item made here, as a save leaves it.
  void new_text(const std::string& id, const std::string& text) { db.paste_text(id, 1'700'000'000'000, text); }

  storage::RecordNote note(const std::string& id) {
    auto n = db.write([&](storage::Connection& conn) { return storage::record_note_read(conn, RecordKind::kPaste, id); });
    EXPECT_TRUE(n.has_value()) << (n ? "" : n.error().display());
    return n ? *n : storage::RecordNote{};
  }

  // The user's save: refused ("note_conflict") when the version moved since it was read.
  bool save_note(const std::string& id, std::int64_t expected, const std::string& text) {
    return db
        .write([&](storage::Connection& conn) {
          return storage::record_note_write(conn, RecordKind::kPaste, id, expected, text);
        })
        .has_value();
  }
};

// Another device's change of a record of this device.
SyncChange edit(const std::string& key, std::optional<std::string> note, std::optional<std::vector<std::string>> tags) {
  SyncChange c;
  c.key = key;
  c.record_kind = SyncRecordKind::kPasteText;
  c.organization = SyncOrganization{};
  c.organization->note = std::move(note);
  c.organization->tags = std::move(tags);
  return c;
}

struct Member : OwnRecords {
  LanSessionData data;
  std::unique_ptr<RecordSessionStore> session_store;

  Member() {
    auto made = create_lan_session_tables(db.store(), kSelf);
    EXPECT_TRUE(made.has_value()) << (made ? "" : made.error().text());
    if (made) data = std::move(made->first);
    session_store = std::make_unique<RecordSessionStore>(db.shared(), state);
    // As the join does.
    EXPECT_TRUE(session_store->begin_session(data).has_value());
  }
  ~Member() { (void)drop_lan_session_tables(data, db.store()); }

  std::vector<SyncChange> collect(const WholeAgain& again = {}) {
    auto c = collect_local_sync_changes_tx(data, db.store(), all_on().selection, *session_store, again);
    EXPECT_TRUE(c.has_value()) << (c ? "" : c.error().text());
    return c ? c->changes : std::vector<SyncChange>{};
  }

  // The coordinator's answer to a send, as the worker notes it.
  void session_answered(const std::vector<SyncChange>& sent, std::uint64_t cursor) {
    session_note_sent_changes(data, sent, cursor);
  }
  void forget_through(std::uint64_t cursor) { session_forget_sent_changes(data, cursor); }

  std::uint64_t receive(const std::vector<SyncEvent>& events) {
    auto n = lan_handle_received_transfer(data, db.store(), db.store().database_file(), events, all_on(), nullptr,
                                          *session_store);
    EXPECT_TRUE(n.has_value()) << (n ? "" : n.error().text());
    return n ? *n : 0;
  }
};

const SyncChange& only(const std::vector<SyncChange>& changes) {
  static const SyncChange none;
  EXPECT_EQ(changes.size(), 1u);
  return changes.empty() ? none : changes.front();
}

// The fault seen under steady saves: the answer to the round that made the record waited
// behind the next round, which carried the first note; applied then, the record's own
// creation (note empty) and the note came back as two writes and moved the version twice,
// so the user's next save was refused as a conflict with their own edit.
TEST(LanSupersededChanges, OwnEchoesAfterALaterSendWriteNothing) {
  Member b;
  b.new_text("p1", "rate 1");
  const SyncChange made = only(b.collect());
  ASSERT_TRUE(made.created);
  ASSERT_TRUE(b.save_note("p1", 0, "note 1"));
  const SyncChange noted = only(b.collect());
  ASSERT_TRUE(noted.organization.has_value());
  ASSERT_EQ(noted.organization->note, "note 1");
  b.session_answered({made}, 1);
  b.session_answered({noted}, 2);

  EXPECT_EQ(b.receive({{1, made, false}, {2, noted, false}}), 0u);
  EXPECT_EQ(b.note("p1").content, "note 1");
  EXPECT_EQ(b.note("p1").row_version, 1);
  EXPECT_TRUE(b.save_note("p1", 1, "note 2"));
  // Nothing was taken from the echoes, so nothing goes back out but the new note.
  const SyncChange next = only(b.collect());
  ASSERT_TRUE(next.organization.has_value());
  EXPECT_EQ(next.organization->note, "note 2");
  EXPECT_FALSE(next.organization->tags.has_value());
}

// Another device's edits of this device's record: a part this device sent after the edit
// was logged stays as sent (every device ends with the later send); a part it did not send,
// and an edit logged after the send, arrive.
TEST(LanSupersededChanges, AnotherDevicesEditArrivesUnlessThisDeviceSentThatPartLater) {
  Member b;
  b.new_text("p1", "rate 1");
  const SyncChange made = only(b.collect());
  const std::string key = made.key;
  b.session_answered({made}, 1);
  ASSERT_EQ(b.receive({{1, made, false}}), 0u);
  b.forget_through(1);

  ASSERT_TRUE(b.save_note("p1", 0, "from B"));
  const SyncChange noted = only(b.collect());
  // Logged at 5, before B's note at 6: C's note is older, C's tags are not B's to supersede.
  b.session_answered({noted}, 6);
  b.receive({{5, edit(key, "from C", std::vector<std::string>{"work"}), false}, {6, noted, false}});
  EXPECT_EQ(b.note("p1").content, "from B");
  EXPECT_EQ(b.note("p1").row_version, 1);
  EXPECT_EQ(b.db.value("SELECT COUNT(*) FROM paste_item_tags"), 1);
  b.forget_through(6);
  EXPECT_TRUE(b.data.sent_parts.empty());

  // Logged after B's send: C's note is the newer edit and arrives.
  b.receive({{7, edit(key, "later from C", std::nullopt), false}});
  EXPECT_EQ(b.note("p1").content, "later from C");
}

// Started again, a device sends its records whole (it has no note of having exchanged them).
// One it held before it was started is already the group's, and another device's edit of it
// logged before that send's answer is newer: it arrives. A record made since the start can
// have no older edit: what came before the answer is its own echo, and writes nothing.
TEST(LanSupersededChanges, AnEditLoggedBeforeAWholeSendArrivesOnlyForARecordHeldBeforeTheStart) {
  struct Case {
    const char* name;
    std::int64_t made_ms;
    const char* note_after;
    int tags_after;
  };
  const std::int64_t now = now_unix_ms();
  for (const Case& t : {Case{"held before the start", 1'700'000'000'000, "from C", 1},
                        Case{"made since the start", now + 60'000, "", 0}}) {
    SCOPED_TRACE(t.name);
    Member b;
    b.db.paste_text("p1", t.made_ms, "rate 1");
    const SyncChange whole = only(b.collect());
    ASSERT_TRUE(whole.created);
    // The coordinator keeps the group's state of a record sent again: no copy of the send
    // comes back.
    b.session_answered({whole}, 6);
    b.receive({{5, edit(whole.key, "from C", std::vector<std::string>{"work"}), false}});
    EXPECT_EQ(b.note("p1").content, t.note_after);
    EXPECT_EQ(b.db.value("SELECT COUNT(*) FROM paste_item_tags"), t.tags_after);
    // What arrived is the store's now, not an edit to send back.
    b.forget_through(6);
    EXPECT_TRUE(b.collect().empty());
  }
}

// Started again and not having sent a record yet, the device still takes the group's edits of
// its own records: the key names the item here, whose copy counts as the last one synced. The
// record's whole state (what the coordinator holds) lands on the same item; a record of its
// own that is gone here is not made again.
TEST(LanSupersededChanges, AfterAStartTheGroupsEditsOfOwnRecordsLandOnTheirItems) {
  Member b;
  b.new_text("p1", "rate 1");
  const std::string key = kSelf + ":paste-p1";
  SyncChange whole = edit(key, "from C", std::vector<std::string>{"work"});
  whole.created = true;
  whole.text = "rate 1";
  whole.timestamp = 1'700'000'000'000;
  b.receive({{1, edit(key, "from C", std::nullopt), false},
             {2, whole, false},
             {3, edit(kSelf + ":paste-gone", "from C", std::nullopt), false}});
  EXPECT_EQ(b.note("p1").content, "from C");
  EXPECT_EQ(b.db.value("SELECT COUNT(*) FROM paste_item_tags"), 1);
  EXPECT_EQ(b.db.value("SELECT COUNT(*) FROM paste_items"), 1);
  // What arrived is not sent back; an edit made here since is.
  EXPECT_TRUE(b.collect().empty());
  ASSERT_TRUE(b.save_note("p1", b.note("p1").row_version, "from B"));
  const SyncChange next = only(b.collect());
  EXPECT_EQ(next.key, key);
  EXPECT_FALSE(next.created);
  ASSERT_TRUE(next.organization.has_value());
  EXPECT_EQ(next.organization->note, "from B");
}

// The same for a recognised image of this device: the key names the record, which takes the
// group's edits; one gone here is not made again, and nothing is doubled.
TEST(LanSupersededChanges, AfterAStartTheGroupsEditsOfOwnOcrRecordsLandOnThem) {
  Member b;
  b.db.ocr("r1", 1'700'000'000'000, "recognised text", b.db.add_file("assets/r1.png", testing::png_bytes(2, 2, 1)));
  SyncChange noted = edit(kSelf + ":r1", "from C", std::vector<std::string>{"work"});
  noted.record_kind = SyncRecordKind::kOcr;
  SyncChange gone = edit(kSelf + ":gone", "from C", std::nullopt);
  gone.record_kind = SyncRecordKind::kOcr;
  gone.created = true;
  gone.timestamp = 1'700'000'000'000;
  b.receive({{1, noted, false}, {2, gone, false}});
  auto note = b.db.write([](storage::Connection& conn) { return storage::record_note_read(conn, RecordKind::kOcr, "r1"); });
  ASSERT_TRUE(note.has_value());
  EXPECT_EQ(note->content, "from C");
  EXPECT_EQ(b.db.value("SELECT COUNT(*) FROM ocr_record_tags"), 1);
  EXPECT_EQ(b.db.value("SELECT COUNT(*) FROM ocr_records"), 1);
  EXPECT_TRUE(b.collect().empty());  // what arrived is not sent back
}

// Restarted, this device edits its own recognised image before it is back: its text and tags.
// The group's state of the record arrives without them; they stay, and the next collection
// sends them as the later edit.
TEST(LanSupersededChanges, ARestartedDevicesOwnEditsGoOutAfterTheGroupsStateOfItsRecord) {
  Member b;
  b.db.ocr("r1", 1'700'000'000'000, "recognised text", b.db.add_file("assets/r1.png", testing::png_bytes(2, 2, 1)));
  ASSERT_EQ(b.db.value("SELECT COUNT(*) FROM ocr_records"), 1);
  LanSessionData before;
  before.device_id = kSelf;
  lan_resend_note_delivered(b.db.store(), before, now_unix_ms());
  std::this_thread::sleep_for(std::chrono::milliseconds(3));
  {
    storage::LanMarkIntentScope user(true);
    ASSERT_TRUE(b.db.write([](storage::Connection& conn) -> storage::StorageResult<void> {
      auto pk = conn.query_value<std::int64_t>("SELECT record_pk FROM ocr_records WHERE id = 'r1'");
      if (!pk) return std::unexpected(pk.error());
      if (auto r = records::set_ocr_manual_edit_text(conn, *pk, "r1", "edited here", std::nullopt, now_unix_ms()); !r)
        return r;
      if (auto r = conn.execute("INSERT INTO tags (id, name, name_key) VALUES ('tag-paid', 'paid', 'paid')"); !r)
        return std::unexpected(r.error());
      auto tagged = storage::record_tags_set(conn, RecordKind::kOcr, "r1", {"tag-paid"});
      if (!tagged) return std::unexpected(tagged.error());
      return {};
    }).has_value());
  }
  // Made while no session ran: nothing noted them for a collection.
  b.db.exec("DELETE FROM temp.tessmark_lan_records");
  // The launch's store side starts from the mark the earlier launch left.
  b.data.store_side.reset();
  b.session_store = std::make_unique<RecordSessionStore>(b.db.shared(), b.state);
  ASSERT_TRUE(b.session_store->begin_session(b.data).has_value());
  EXPECT_TRUE(b.collect().empty());

  SyncChange groups = edit(kSelf + ":r1", "noted on A", std::vector<std::string>{"urgent"});
  groups.record_kind = SyncRecordKind::kOcr;
  groups.created = true;
  groups.timestamp = 1'700'000'000'000;
  const std::string image = testing::png_bytes(2, 2, 1);
  groups.image = SyncImage{sha256_hex(image), base64_encode(image)};
  groups.content = SyncContent{1'700'000'000'000, "recognised text", std::nullopt, std::nullopt, std::nullopt,
                               std::nullopt, std::nullopt, {}};
  b.receive({{1, groups, false}});
  EXPECT_EQ(b.db.value("SELECT COUNT(*) FROM ocr_records WHERE result = 'edited here'"), 1);
  const SyncChange later = only(b.collect());
  EXPECT_FALSE(later.created);
  ASSERT_TRUE(later.content.has_value());
  EXPECT_EQ(later.content->result, "edited here");
  ASSERT_TRUE(later.organization && later.organization->tags);
  EXPECT_EQ(*later.organization->tags, std::vector<std::string>{"paid"});
  EXPECT_FALSE(later.organization->note);  // the group's note was not edited here
}

// Back after a lost link, a round sends a batch collected before an offline edit and then
// the edit: the first answer brings another device's older note, logged before the edit
// will be. Applied, it would stay here for good (the edit's own echo is then left out)
// while every other device ends with the edit.
TEST(LanSupersededChanges, AnOlderEditInAnEarlierAnswerOfTheRoundYieldsToItsLaterBatch) {
  Member c;
  c.new_text("p1", "rate 1");
  const SyncChange made = only(c.collect());
  c.session_answered({made}, 1);
  ASSERT_EQ(c.receive({{1, made, false}}), 0u);
  c.forget_through(1);

  ASSERT_TRUE(c.save_note("p1", 0, "offline on C"));
  const std::vector<SyncChange> later = c.collect();
  ASSERT_EQ(later.size(), 1u);
  auto before = session_note_changes_still_to_send(c.data, later);
  c.receive({{5, edit(made.key, "online on B", std::vector<std::string>{"work"}), false}});
  c.data.sent_parts = std::move(before);
  EXPECT_TRUE(c.data.sent_parts.empty());
  EXPECT_EQ(c.note("p1").content, "offline on C");
  EXPECT_EQ(c.note("p1").row_version, 1);
  EXPECT_EQ(c.db.value("SELECT COUNT(*) FROM paste_item_tags"), 1);

  // The later batch's answer: its echo writes nothing, and the note stays as sent.
  c.session_answered(later, 6);
  EXPECT_EQ(c.receive({{6, later.front(), false}}), 0u);
  EXPECT_EQ(c.note("p1").content, "offline on C");
  EXPECT_EQ(c.note("p1").row_version, 1);
}

// An edit made here after the last send, of a part the received change does not carry,
// is still sent by the next round: the apply's read-back must not count it as sent.
TEST(LanSupersededChanges, AnEditNotSentYetStillGoesOutAfterAnotherPartArrives) {
  Member b;
  b.new_text("p1", "rate 1");
  const SyncChange made = only(b.collect());
  b.session_answered({made}, 1);
  ASSERT_EQ(b.receive({{1, made, false}}), 0u);
  b.forget_through(1);

  ASSERT_TRUE(b.save_note("p1", 0, "not sent yet"));
  b.receive({{2, edit(made.key, std::nullopt, std::vector<std::string>{"work"}), false}});
  ASSERT_EQ(b.db.value("SELECT COUNT(*) FROM paste_item_tags"), 1);
  const SyncChange next = only(b.collect());
  ASSERT_TRUE(next.organization.has_value());
  EXPECT_EQ(next.organization->note, "not sent yet");
  EXPECT_FALSE(next.organization->tags.has_value());  // what arrived is not sent back
}

// The same for a recognised image: a note saved here still goes out after another device's
// tags of it arrived.
TEST(LanSupersededChanges, AnUnsentNoteOfARecognisedImageStillGoesOutAfterTagsArrive) {
  Member b;
  b.db.ocr("r1", 1'700'000'000'000, "recognised text", b.db.add_file("assets/r1.png", testing::png_bytes(2, 2, 1)));
  const SyncChange made = only(b.collect());
  ASSERT_TRUE(made.created);
  b.session_answered({made}, 1);
  ASSERT_EQ(b.receive({{1, made, false}}), 0u);
  b.forget_through(1);

  ASSERT_TRUE(b.db.write([&](storage::Connection& conn) {
                return storage::record_note_write(conn, RecordKind::kOcr, "r1", 0, "not sent yet");
              }).has_value());
  SyncChange tags = edit(made.key, std::nullopt, std::vector<std::string>{"work"});
  tags.record_kind = SyncRecordKind::kOcr;
  b.receive({{2, tags, false}});
  EXPECT_EQ(b.db.value("SELECT COUNT(*) FROM ocr_record_tags"), 1);
  const SyncChange next = only(b.collect());
  ASSERT_TRUE(next.organization.has_value());
  EXPECT_EQ(next.organization->note, "not sent yet");
  EXPECT_FALSE(next.organization->tags.has_value());
}

// The hosting device routes its round's changes before it pulls, so everything that pull
// brings for a part it just sent was logged before the send.
TEST(LanSupersededChanges, TheHostKeepsWhatItSentInTheRoundsPull) {
  OwnRecords a;
  std::shared_ptr<HostRoundStore> host = record_host_round_store(nullptr, a.db.shared(), a.state);
  ASSERT_TRUE(host->attach(kSelf, "room").has_value());
  const SenderView view{all_on(), 0};
  a.new_text("p1", "rate 1");
  auto first = host->collect(view);
  ASSERT_TRUE(first.has_value()) << first.error().text();
  ASSERT_EQ(first->size(), 1u);
  const std::string key = (*first)[0].key;
  ASSERT_EQ(host->apply(*first, all_on()).value_or(99), 0u);

  ASSERT_TRUE(a.save_note("p1", 0, "from A"));
  auto second = host->collect(view);
  ASSERT_TRUE(second.has_value()) << second.error().text();
  ASSERT_EQ(second->size(), 1u);
  auto applied = host->apply({edit(key, "from C", std::vector<std::string>{"work"}), (*second)[0]}, all_on());
  ASSERT_TRUE(applied.has_value()) << applied.error().text();
  EXPECT_EQ(a.note("p1").content, "from A");
  EXPECT_EQ(a.note("p1").row_version, 1);
  EXPECT_EQ(a.db.value("SELECT COUNT(*) FROM paste_item_tags"), 1);

  // The next round's pull brings only changes logged after that send.
  auto third = host->collect(view);
  ASSERT_TRUE(third.has_value()) << third.error().text();
  ASSERT_TRUE(host->apply({edit(key, "later from C", std::nullopt)}, all_on()).has_value());
  EXPECT_EQ(a.note("p1").content, "later from C");
}

// The favourite, group, tags or pins edited here that gave way to another device's edit of the
// same part: one notice for the record, naming the part. Sent here lately and then replaced by
// a later log entry, or not sent yet and the other device wins the tie; never for the same
// value, a part not edited here, or a change that only arrives.
TEST(LanSupersededChanges, APartEditedHereThatGaveWayIsTold) {
  using Edit = std::function<void(OwnRecords&)>;
  struct Part {
    const char* name;
    Edit edit;
    std::function<void(SyncChange&)> other;  // another value than the edit's
    // A mark (the favourite, each pin) has no value other than the edit's and the baseline's:
    // another device's change of it cannot be an edit of its own at the same time.
    bool two_sided = false;
  };
  const auto write = [](OwnRecords& r, auto body) {
    ASSERT_TRUE(r.db.write([&](storage::Connection& conn) -> storage::StorageResult<void> { return body(conn); })
                    .has_value());
  };
  const Part parts[] = {
      {"tags",
       [&](OwnRecords& r) {
         r.db.exec("INSERT INTO tags (id, name, name_key) VALUES ('tag-paid', 'paid', 'paid')");
         write(r, [](storage::Connection& conn) -> storage::StorageResult<void> {
           auto t = storage::record_tags_set(conn, RecordKind::kPaste, "p1", {"tag-paid"});
           if (!t) return std::unexpected(t.error());
           return {};
         });
       },
       [](SyncChange& c) { c.organization->tags = std::vector<std::string>{"work"}; }, true},
      {"favorite",
       [&](OwnRecords& r) {
         write(r, [](storage::Connection& conn) -> storage::StorageResult<void> {
           auto f = records::set_record_favorite(conn, RecordKind::kPaste, "p1", true);
           if (!f) return std::unexpected(f.error());
           return {};
         });
       },
       [](SyncChange& c) { c.favorite = false; }},
      {"pins",
       [&](OwnRecords& r) {
         write(r, [](storage::Connection& conn) { return storage::record_pin_set(conn, "paste", "history", "p1", true); });
       },
       [](SyncChange& c) { c.organization->pins = SyncPins{}; }},
      {"group", [](OwnRecords& r) { r.db.group("g1", "Trip", "paste", {"p1"}); },
       [](SyncChange& c) {
         c.organization->group = GroupChange{SyncGroup{std::string(32, 'c') + ":g9", "Work", 0, std::nullopt}};
       },
       true},
  };
  enum class Road { kSentThenReplaced, kSameValue, kOtherPartSent, kReceivedOnly, kUnsentTieLost, kUnsentTieWon };
  struct Case {
    const char* name;
    Road road;
    bool told;
  };
  const Case cases[] = {
      {"sent here, a later entry of another device replaces it", Road::kSentThenReplaced, true},
      {"another device sent the same value", Road::kSameValue, false},
      {"only the note was edited here", Road::kOtherPartSent, false},
      {"nothing edited here", Road::kReceivedOnly, false},
      {"not sent yet, the other device wins the tie", Road::kUnsentTieLost, true},
      {"not sent yet, this device wins the tie", Road::kUnsentTieWon, false},
  };
  for (const Part& part : parts)
    for (const Case& t : cases) {
      SCOPED_TRACE(std::string(part.name) + ": " + t.name);
      Member b;
      const std::string other = t.road == Road::kUnsentTieWon ? std::string(32, 'a') : std::string(32, 'c');
      b.state->session.peers = {LanPeer{kSelf, "B"}, LanPeer{other, "C"}};
      b.new_text("p1", "rate 1");
      const SyncChange made = only(b.collect());
      b.session_answered({made}, 1);
      b.receive({{1, made, false}});
      b.forget_through(1);

      SyncChange theirs = edit(made.key, std::nullopt, std::nullopt);
      part.other(theirs);
      if (t.road == Road::kSentThenReplaced || t.road == Road::kSameValue) {
        part.edit(b);
        const SyncChange sent = only(b.collect());
        if (t.road == Road::kSameValue) {
          theirs = sent;
        }
        b.session_answered({sent}, 6);
        b.forget_through(6);
      } else if (t.road == Road::kOtherPartSent) {
        ASSERT_TRUE(b.save_note("p1", 0, "from B"));
        const SyncChange sent = only(b.collect());
        b.session_answered({sent}, 6);
        b.forget_through(6);
      } else if (t.road != Road::kReceivedOnly) {
        part.edit(b);
      }

      app::AppContext app;
      std::vector<Json> told;
      app.add_event_sink([&](std::string_view name, const Json& payload, std::string_view) {
        if (name == "lan-sync-parts-replaced") told.push_back(payload);
      });
      auto n = lan_handle_received_transfer(b.data, b.db.store(), b.db.store().database_file(), {{7, theirs, false}},
                                            all_on(), &app, *b.session_store);
      ASSERT_TRUE(n.has_value()) << (n ? "" : n.error().text());
      if (!t.told || (t.road == Road::kUnsentTieLost && !part.two_sided)) {
        EXPECT_TRUE(told.empty()) << (told.empty() ? "" : told.front().dump());
        continue;
      }
      ASSERT_EQ(told.size(), 1u);
      EXPECT_EQ(told[0], (Json{{"kind", "paste"}, {"recordId", "p1"}, {"parts", Json::array({part.name})}}));
    }
}

// A session that ends before the coordinator took a round (a stop mid-round, a lost host)
// leaves its records for the next session in the room. A record the group never had goes
// again whole, also when it was edited before that session began; it was once passed over as
// an edit of a record never exchanged, and the group never got it.
TEST(LanUnconfirmedRound, TheNextSessionSendsWhatTheCoordinatorNeverTookAgain) {
  struct Case {
    const char* name;
    bool exchanged_before;  // an earlier round took the record; the lost round carried an edit
    bool edited_meanwhile;  // edited again between the sessions
  };
  for (const Case& c : {Case{"new record", false, false}, Case{"new record edited meanwhile", false, true},
                        Case{"edit of an exchanged record", true, false}}) {
    SCOPED_TRACE(c.name);
    Member b;
    b.new_text("p1", "made here");
    std::int64_t version = 0;
    if (c.exchanged_before) {
      ASSERT_TRUE(only(b.collect()).created);
      b.session_store->collection_delivered();
      ASSERT_TRUE(b.save_note("p1", version++, "edited here"));
    }
    const SyncChange lost = only(b.collect());
    ASSERT_EQ(lost.created, !c.exchanged_before);
    // The session ends with that round unanswered; the next one in the room takes up its data.
    ASSERT_TRUE(drop_lan_session_tables(b.data, b.db.store()).has_value());
    ASSERT_TRUE(resume_lan_session_tables(b.data, b.db.store()).has_value());
    if (c.edited_meanwhile) ASSERT_TRUE(b.save_note("p1", version++, "edited between the sessions"));
    b.session_store = std::make_unique<RecordSessionStore>(b.db.shared(), b.state);
    ASSERT_TRUE(b.session_store->begin_session(b.data).has_value());
    const SyncChange again = only(b.collect());
    EXPECT_EQ(again.key, lost.key);
    EXPECT_EQ(again.created, !c.exchanged_before);
    ASSERT_TRUE(again.organization.has_value());
    if (c.edited_meanwhile || c.exchanged_before)
      EXPECT_EQ(again.organization->note, c.edited_meanwhile ? "edited between the sessions" : "edited here");
  }
}

// After a failover the member's own records made since its first join go again whole, and
// only those: an older record and another device's keep their baselines and send nothing, and
// once sent whole a record is exchanged as before.
TEST(LanFailoverResend, OnlyOwnRecordsMadeSinceTheFirstJoinGoAgainWhole) {
  Member b;
  b.db.paste_text("older", 1'700'000'000'000, "made before the join");
  b.db.paste_text("recent", 1'700'000'600'000, "made in the group");
  ASSERT_EQ(b.collect().size(), 2u);
  b.session_store->collection_delivered();
  const std::string theirs = "cccccccccccccccccccccccccccccccc:paste-t1";
  SyncChange made = edit(theirs, "", std::vector<std::string>{});
  made.created = true;
  made.text = "made on another device";
  made.timestamp = 1'700'000'700'000;
  ASSERT_EQ(b.receive({SyncEvent{1, made, false}}), 1u);
  ASSERT_TRUE(b.collect().empty());

  const SyncChange again = only(b.collect(WholeAgain{1'700'000'300'000}));
  EXPECT_EQ(again.key, kSelf + ":paste-recent");
  EXPECT_TRUE(again.created);
  EXPECT_EQ(again.text, "made in the group");
  b.session_store->collection_delivered();
  EXPECT_TRUE(b.collect().empty());
  ASSERT_TRUE(b.save_note("recent", 0, "noted after the send"));
  const SyncChange noted = only(b.collect());
  EXPECT_FALSE(noted.created);
  EXPECT_FALSE(noted.text.has_value());
}

// With a history the member sends it again from its oldest record, a slice a round: only the
// records of the marked slice lose their baselines and go whole. An exchanged record outside
// it keeps its baseline, so its edit goes as an edit, not folded into a copy the hub passes
// only to the members lacking it; another device's record sends nothing.
TEST(LanFailoverResend, AHistorySentAgainGoesWholeOnlyForTheMarkedSlice) {
  Member b;
  const std::int64_t now = now_unix_ms();
  b.db.paste_text("older", now - 600'000, "in the history");
  b.db.paste_text("later", now + 600'000, "stamped after the history's end");
  ASSERT_EQ(b.collect().size(), 2u);
  b.session_store->collection_delivered();
  SyncChange made = edit("cccccccccccccccccccccccccccccccc:paste-t1", "", std::vector<std::string>{});
  made.created = true;
  made.text = "made on another device";
  made.timestamp = now - 700'000;
  ASSERT_EQ(b.receive({SyncEvent{1, made, false}}), 1u);
  ASSERT_TRUE(b.collect().empty());
  ASSERT_TRUE(b.save_note("later", 0, "noted before its slice"));

  lan_history_again(b.data);
  auto collected = collect_local_sync_changes_tx(b.data, b.db.store(), all_on().selection, *b.session_store,
                                                 WholeAgain{std::nullopt, true});
  ASSERT_TRUE(collected.has_value()) << collected.error().text();
  EXPECT_EQ(collected->history_marked, 1u);
  std::map<std::string, SyncChange> sent;
  for (SyncChange& c : collected->changes) sent.emplace(c.key, std::move(c));
  ASSERT_EQ(sent.size(), 2u);
  const SyncChange& older = sent[kSelf + ":paste-older"];
  EXPECT_TRUE(older.created);
  EXPECT_EQ(older.text, "in the history");
  const SyncChange& later = sent[kSelf + ":paste-later"];
  EXPECT_FALSE(later.created);
  EXPECT_FALSE(later.text.has_value());
  ASSERT_TRUE(later.organization.has_value());
  EXPECT_EQ(later.organization->note, "noted before its slice");
}

// An edit waiting when a collection marks its record to go again whole goes first as an
// edit, which reaches every holder, then the copy whole, which the hub passes only to the
// members lacking it; both in the one round. A record the same round sends new goes once.
TEST(LanFailoverResend, AnEditWaitingGoesAsAnEditBeforeItsRecordsWholeCopy) {
  for (const bool history : {false, true}) {
    SCOPED_TRACE(history ? "a history slice sent again" : "own records made since a time");
    Member b;
    const std::int64_t now = now_unix_ms();
    b.db.paste_text("made", now - 60'000, "made in the group");
    ASSERT_TRUE(only(b.collect()).created);
    b.session_store->collection_delivered();
    ASSERT_TRUE(b.save_note("made", 0, "noted while the host was gone"));
    b.db.paste_text("new", now - 30'000, "made while the host was gone");
    if (history) lan_history_again(b.data);
    const WholeAgain again = history ? WholeAgain{std::nullopt, true} : WholeAgain{now - 120'000};
    auto collected = collect_local_sync_changes_tx(b.data, b.db.store(), all_on().selection, *b.session_store, again);
    ASSERT_TRUE(collected.has_value()) << collected.error().text();
    const std::vector<SyncChange>& sent = collected->changes;
    const std::string made = kSelf + ":paste-made", fresh = kSelf + ":paste-new";
    ASSERT_EQ(std::count_if(sent.begin(), sent.end(), [&](const SyncChange& c) { return c.key == fresh; }), 1);
    std::vector<const SyncChange*> of_made;
    for (const SyncChange& c : sent)
      if (c.key == made) of_made.push_back(&c);
    ASSERT_EQ(of_made.size(), 2u);
    EXPECT_FALSE(of_made[0]->created);
    ASSERT_TRUE(of_made[0]->organization.has_value());
    EXPECT_EQ(of_made[0]->organization->note, "noted while the host was gone");
    EXPECT_TRUE(of_made[1]->created);
    EXPECT_EQ(of_made[1]->text, "made in the group");
    EXPECT_GE(static_cast<std::size_t>(of_made[1] - sent.data()), collected->whole_from);
    EXPECT_LT(static_cast<std::size_t>(of_made[0] - sent.data()), collected->whole_from);
    b.session_store->collection_delivered();
    EXPECT_TRUE(b.collect().empty());
  }
}

// After a failover the edits of the rounds the gone host took last go out again as edits,
// against the baseline before them: only rounds within the window before the last one taken,
// and only where no applied change has refreshed the record since.
TEST(LanFailoverResend, TheEditsOfTheRoundsTheGoneHostTookLastGoAgain) {
  enum class Then {
    kNothing,
    kMadeInTheWindow,
    kOutsideTheWindow,
    kAppliedSince,
    kAppliedInTheSameAnswer,
    kEditedAgain,
    kLaterRoundLost
  };
  struct Case {
    const char* name;
    Then then;
    std::optional<std::string> again;  // the note the first collection sends; none: nothing
  };
  const Case cases[] = {
      {"a round within the window", Then::kNothing, "edited here"},
      // The record goes again whole on its own road; its edit still goes as an edit.
      {"the record made within the window too", Then::kMadeInTheWindow, "edited here"},
      {"a round older than the window", Then::kOutsideTheWindow, std::nullopt},
      {"another device's change applied since", Then::kAppliedSince, std::nullopt},
      // The answer that took the round carried it: the kept prior would send their tag as an edit here.
      {"another device's change in the answer that took the round", Then::kAppliedInTheSameAnswer, std::nullopt},
      {"edited again in a later round, both taken", Then::kEditedAgain, "edited again"},
      {"a later round never taken", Then::kLaterRoundLost, "edited again"},
  };
  for (const Case& t : cases) {
    SCOPED_TRACE(t.name);
    Member b;
    b.new_text("p1", "made here");
    ASSERT_TRUE(only(b.collect()).created);
    b.session_store->collection_delivered();
    // Long since read by the others.
    StoreSide& side = *b.data.store_side;
    if (t.then != Then::kMadeInTheWindow) side.delivered.back().at_ms -= side.delivered_window_ms + 1'000;
    ASSERT_TRUE(b.save_note("p1", 0, "edited here"));
    const SyncChange edited = only(b.collect());
    if (t.then == Then::kAppliedInTheSameAnswer)
      ASSERT_EQ(b.receive({SyncEvent{5, edit(edited.key, std::nullopt, std::vector<std::string>{"work"}), false}}), 1u);
    b.session_store->collection_delivered();
    if (t.then == Then::kOutsideTheWindow) side.delivered.back().at_ms -= side.delivered_window_ms + 1'000;
    if (t.then == Then::kAppliedSince) {
      ASSERT_EQ(b.receive({SyncEvent{5, edit(edited.key, std::nullopt, std::vector<std::string>{"work"}), false}}), 1u);
      ASSERT_TRUE(b.collect().empty());
    }
    if (t.then == Then::kEditedAgain || t.then == Then::kLaterRoundLost) {
      ASSERT_TRUE(b.save_note("p1", 1, "edited again"));
      ASSERT_EQ(only(b.collect()).organization->note, "edited again");
      if (t.then == Then::kEditedAgain) b.session_store->collection_delivered();
    }
    // The session ends; the next one in the room is answered by another host.
    ASSERT_TRUE(drop_lan_session_tables(b.data, b.db.store()).has_value());
    ASSERT_TRUE(resume_lan_session_tables(b.data, b.db.store()).has_value());
    b.data.delivered_again = true;
    b.session_store = std::make_unique<RecordSessionStore>(b.db.shared(), b.state);
    ASSERT_TRUE(b.session_store->begin_session(b.data).has_value());
    const std::vector<SyncChange> sent = b.collect();
    if (!t.again) {
      EXPECT_TRUE(sent.empty()) << sent.size();
      continue;
    }
    const SyncChange& again = only(sent);
    EXPECT_EQ(again.key, edited.key);
    EXPECT_FALSE(again.created);
    ASSERT_TRUE(again.organization.has_value());
    EXPECT_EQ(again.organization->note, *t.again);
    b.session_store->collection_delivered();
    EXPECT_TRUE(b.collect().empty());
  }
}

// The device that comes to host puts its kept rounds back for each member coming in, but not
// a key a member's change waits in the log for: that change is newer, and once applied the key
// leaves the kept rounds.
TEST(LanFailoverResend, TheHostingDeviceSendsNoEditAgainOfAKeyAChangeWaitsFor) {
  enum class Waiting { kNothing, kItsKey, kItsKeyThenApplied };
  const std::pair<const char*, Waiting> cases[] = {
      {"nothing waits", Waiting::kNothing},
      {"a change of the key waits", Waiting::kItsKey},
      {"the change waited, then applied", Waiting::kItsKeyThenApplied},
  };
  for (const auto& [name, waiting] : cases) {
    SCOPED_TRACE(name);
    Member a;
    a.new_text("p1", "made here");
    ASSERT_TRUE(only(a.collect()).created);
    a.session_store->collection_delivered();
    StoreSide& side = *a.data.store_side;
    side.delivered.back().at_ms -= side.delivered_window_ms + 1'000;
    ASSERT_TRUE(a.save_note("p1", 0, "edited here"));
    const SyncChange edited = only(a.collect());
    a.session_store->collection_delivered();
    lan_keep_failover_rounds(side);
    const std::set<std::string> keys =
        waiting == Waiting::kNothing ? std::set<std::string>{} : std::set<std::string>{edited.key};
    ASSERT_TRUE(lan_put_back_failover(side, keys).has_value());
    if (waiting == Waiting::kItsKeyThenApplied) {
      ASSERT_TRUE(a.collect().empty());
      ASSERT_EQ(a.receive({SyncEvent{5, edit(edited.key, "theirs", std::nullopt), false}}), 1u);
      // The next member comes in once the change is applied.
      ASSERT_TRUE(lan_put_back_failover(side, {}).has_value());
    }
    const std::vector<SyncChange> sent = a.collect();
    if (waiting != Waiting::kNothing) {
      EXPECT_TRUE(sent.empty()) << sent.size();
      continue;
    }
    const SyncChange& again = only(sent);
    EXPECT_EQ(again.key, edited.key);
    ASSERT_TRUE(again.organization.has_value());
    EXPECT_EQ(again.organization->note, "edited here");
  }
}

// A note another device sent that replaced one sent here is told once, also when the same
// change comes again (its device sent it again after a failover).
TEST(LanFailoverResend, ANoteThatReplacedOneSentHereIsToldOnceWhenItComesAgain) {
  Member b;
  b.state->session.peers = {LanPeer{kSelf, "B"}, LanPeer{std::string(32, 'c'), "C"}};
  b.new_text("p1", "made here");
  const SyncChange made = only(b.collect());
  b.session_answered({made}, 1);
  ASSERT_TRUE(b.save_note("p1", 0, "mine"));
  const SyncChange noted = only(b.collect());
  b.session_answered({noted}, 2);
  b.forget_through(2);
  app::AppContext app;
  int told = 0;
  app.add_event_sink([&](std::string_view name, const Json&, std::string_view) { told += name == "lan-sync-note-conflict"; });
  const SyncChange theirs = edit(made.key, "theirs", std::nullopt);
  for (const std::vector<SyncEvent>& events : {std::vector<SyncEvent>{{3, theirs, false}},
                                               std::vector<SyncEvent>{{4, theirs, false}}, std::vector<SyncEvent>{}}) {
    auto n = lan_handle_received_transfer(b.data, b.db.store(), b.db.store().database_file(), events, all_on(), &app,
                                          *b.session_store);
    ASSERT_TRUE(n.has_value()) << (n ? "" : n.error().text());
  }
  EXPECT_EQ(b.note("p1").content, "theirs");
  EXPECT_EQ(told, 1);
}

}  // namespace
}  // namespace tessmark::lan_sync
