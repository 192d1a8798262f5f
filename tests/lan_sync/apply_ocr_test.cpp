// Received OCR records against real stores: two devices exchange one record both ways until
// both hold the same parts; a part edited here since the baseline survives; one's own change
// coming back writes nothing; a failing change leaves the store and the disk as they were.
#include "lan_sync/agent_call.h"
#include "lan_sync/apply_fixture.h"

#include <chrono>
#include <thread>

#include <opencv2/imgcodecs.hpp>

#include "records/lan_capture.h"
#include "records/record_edits.h"
#include "storage/record_facets.h"

namespace tessmark::lan_sync {
namespace {

using namespace apply_testing;
using storage::RecordKind;

// Shared by the tests that need just one record. The key is looked up in each device's `ocr` map
// to get the local id and the baseline, and the id the record gets on the receiving side is
// derived from it, so both devices name the same record although their stores are separate. Tests
// that run many cases build keys of their own.
const std::string kKey = "peer-a:r1";

// A holds a record it introduced (never exchanged); B has nothing yet.
void seed(Device& a) {
  // The record is put in by applying a created change to A itself, so the row, its image file and
  // the entry in `a.ocr` come about the way a received record's do. The ASSERTs below return from
  // this helper only; the calling test goes on and would then fail at its own lookups.
  auto r = a.apply_ocr(created_ocr(kKey, png_image(40, 30, 1), "hello"), a.own());
  ASSERT_TRUE(r.has_value()) << r.error().display();
  ASSERT_TRUE(r->applied && r->record_created);
  // Applying made the created state the baseline, which would leave nothing to send. With the
  // baseline gone and the local id still in the map, the record counts as never exchanged, and the
  // first `exchange` carries it whole to the other device.
  a.ocr.at(kKey).baseline.reset();
}

// Writes to the store and leaves the baseline in `d.ocr` untouched, so what `f` changes counts as
// edited here since the last exchange. `f` runs in one write transaction and its error is handed
// back to the test, so several writes in one edit belong together.
storage::StorageResult<void> edit(Device& d, const std::function<storage::StorageResult<void>(storage::Connection&,
                                                                                              const std::string&)>& f) {
  // `at` throws for a key the device does not hold, so the record has to be seeded or received
  // before it can be edited.
  const std::string id = d.ocr.at(kKey).local_id;
  return records::record_write_transaction(*d.store, [&](storage::Connection& conn) { return f(conn, id); });
}

TEST(LanApplyOcr, ARecordRoundTripsBothWaysUntilBothDevicesHoldTheSameParts) {
  Device a("peer-a"), b("peer-b");
  seed(a);
  exchange(a, b, kKey);
  const std::string id_b = b.ocr.at(kKey).local_id;
  // The id follows from the key alone. That is what lets a device find its copy again when its map
  // is gone, as the restart tests below rely on.
  EXPECT_EQ(id_b, "lan-" + sha256_hex(kKey));
  auto sa = a.snapshot(RecordKind::kOcr, a.ocr.at(kKey).local_id);
  auto sb = b.snapshot(RecordKind::kOcr, id_b);
  ASSERT_TRUE(sa && sb);
  // The snapshots hold the parts that are synced; row ids and versions stay out of this comparison
  // and are checked separately on the row.
  EXPECT_EQ(*sa, *sb);
  auto rb = b.row(RecordKind::kOcr, id_b);
  // Image, text and the other parts of a new record arrive in one apply, which counts as a single
  // version.
  EXPECT_EQ(rb->ocr->row_version, 1);
  EXPECT_TRUE(rb->asset_managed_path->starts_with("assets/lan-sync/" + sha256_hex(kKey) + "/"));
  // What B applied is its baseline: nothing of it goes back out as a change of B's.
  EXPECT_FALSE(b.export_ocr(kKey).has_value());
  b.settle_sent();

  // A edits note and tags, B favourite, history pin and group: each side's edit of its own
  // parts reaches the other, and nothing else moves.
  ASSERT_TRUE(edit(a, [](storage::Connection& conn, const std::string& id) -> storage::StorageResult<void> {
                auto n = storage::record_note_write(conn, RecordKind::kOcr, id, 0, "from A");
                if (!n) return std::unexpected(n.error());
                // The tag names go in as one list that replaces what the record had; the snapshot
                // below is expected to give them back in this same order on both devices.
                return records::sync_tags_replace(conn, RecordKind::kOcr, id, {"Work", "receipts"});
              }).has_value());
  ASSERT_TRUE(edit(b, [](storage::Connection& conn, const std::string& id) -> storage::StorageResult<void> {
                if (auto f = records::sync_favorite_write(conn, RecordKind::kOcr, id, true, 1234); !f) return f;
                if (auto p = storage::record_pin_set(conn, "ocr", "history", id, true); !p) return p;
                // Pins are kept per scope. History and favourites are set and archive is left
                // alone, so the check below can tell whether a scope nobody touched moved along
                // with the others.
                if (auto p = storage::record_pin_set(conn, "ocr", "favorites", id, true); !p) return p;
                // The id "g1" is B's own name for the group. It travels as "peer-b:g1", and A
                // stores it under the digest of "ocr:peer-b:g1", so a group that A itself calls
                // "g1" would not be mixed up with it.
                return records::sync_group_write(conn, RecordKind::kOcr, id, records::SyncMembership{"g1", "Trip", 2, 99});
              }).has_value());
  exchange(a, b, kKey);
  exchange(a, b, kKey);  // the second round settles the keys the first one sent
  // Both snapshots were copies taken before the edits, so they have to be read again before they
  // can be compared.
  sa = a.snapshot(RecordKind::kOcr, a.ocr.at(kKey).local_id);
  sb = b.snapshot(RecordKind::kOcr, id_b);
  EXPECT_EQ(*sa, *sb);
  EXPECT_EQ(sa->note, "from A");
  EXPECT_EQ(sa->tags, (std::vector<std::string>{"Work", "receipts"}));
  EXPECT_TRUE(sa->favorite && sa->pins.history && sa->pins.favorites && !sa->pins.archive);
  ASSERT_TRUE(sa->group);
  EXPECT_EQ(sa->group->name, "Trip");
  // A's copy of B's group joined the group derived from B's key; sent back, it keeps B's key.
  EXPECT_EQ(a.row(RecordKind::kOcr, a.ocr.at(kKey).local_id)->group->id, "lan-auto-group-" + sha256_hex("ocr:peer-b:g1"));
  EXPECT_EQ(sa->group->key, "peer-b:g1");
  // A quiet round changes nothing on either side.
  auto va = a.row(RecordKind::kOcr, a.ocr.at(kKey).local_id)->ocr->row_version;
  // A write to the record would raise this number even if it stored the same values, which makes
  // it a finer test of a quiet round than comparing the parts.
  auto vb = b.row(RecordKind::kOcr, id_b)->ocr->row_version;
  exchange(a, b, kKey);
  EXPECT_EQ(a.row(RecordKind::kOcr, a.ocr.at(kKey).local_id)->ocr->row_version, va);
  EXPECT_EQ(b.row(RecordKind::kOcr, id_b)->ocr->row_version, vb);
  // Each side edited parts the other had left alone. Two edits of one record are no conflict as
  // long as they do not meet in the same part.
  EXPECT_EQ(a.conflicts + b.conflicts, 0);
}

TEST(LanApplyOcr, APartEditedHereSinceTheBaselineSurvivesWhileTheOthersApply) {
  // In each case the part named first is edited here and also arrives from the peer, while the
  // second part comes only from the peer. `expect` then checks that the first kept its local value
  // and the second was taken over.
  struct Case {
    const char* name;
    std::function<storage::StorageResult<void>(storage::Connection&, const std::string&)> local_edit;
    std::function<void(SyncChange&)> remote;
    std::function<void(const RecordSnapshot&)> expect;
  };
  // Makes the organization block on first use and hands back the same one afterwards. The group
  // case calls it twice, for the group and then for the note; a fresh block at the second call
  // would drop the group clear and the case would no longer test it.
  auto org = [](SyncChange& c) -> SyncOrganization& {
    if (!c.organization) c.organization = SyncOrganization{};
    return *c.organization;
  };
  const Case cases[] = {
      {"local note, remote note and favourite",
       [](storage::Connection& conn, const std::string& id) -> storage::StorageResult<void> {
         auto n = storage::record_note_write(conn, RecordKind::kOcr, id, 0, "mine");
         if (!n) return std::unexpected(n.error());
         return {};
       },
       [&](SyncChange& c) {
         org(c).note = "theirs";
         c.favorite = true;
       },
       [](const RecordSnapshot& s) {
         EXPECT_EQ(s.note, "mine");
         EXPECT_TRUE(s.favorite);
       }},
      {"local tags, remote tags and history pin",
       [](storage::Connection& conn, const std::string& id) {
         return records::sync_tags_replace(conn, RecordKind::kOcr, id, {"mine"});
       },
       [&](SyncChange& c) {
         org(c).tags = std::vector<std::string>{"theirs"};
         org(c).pins = SyncPins{true, false, false};
       },
       [](const RecordSnapshot& s) {
         EXPECT_EQ(s.tags, std::vector<std::string>{"mine"});
         EXPECT_TRUE(s.pins.history);
       }},
      {"local favourite, remote favourite off and text",
       [](storage::Connection& conn, const std::string& id) {
         return records::sync_favorite_write(conn, RecordKind::kOcr, id, true, 5);
       },
       [](SyncChange& c) {
         // The favourite was switched on here, and an explicit off from the peer must not undo it.
         // The text in the same change has no local edit against it and goes through.
         c.favorite = false;
         // The local text is still "hello", as in the baseline, so "new text" is a plain update.
         // Nothing was lost, which is why the version list is expected to stay empty.
         c.content = SyncContent{1, "new text", {}, {}, {}, {}, {}, {}};
       },
       [](const RecordSnapshot& s) {
         EXPECT_TRUE(s.favorite);
         EXPECT_EQ(s.content->result, "new text");
         EXPECT_TRUE(s.content->versions.empty());
       }},
      {"local group, remote group clear and note",
       [](storage::Connection& conn, const std::string& id) {
         return records::sync_group_write(conn, RecordKind::kOcr, id, records::SyncMembership{"mine", "Mine", 0, {}});
       },
       [&](SyncChange& c) {
         // An empty group change takes the record out of its group. It must not remove the group
         // the record was put in here, though the note beside it in the same block applies.
         org(c).group = GroupChange{};
         org(c).note = "theirs";
       },
       [](const RecordSnapshot& s) {
         ASSERT_TRUE(s.group);
         EXPECT_EQ(s.group->name, "Mine");
         EXPECT_EQ(s.note, "theirs");
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Device d("peer-b");
    // The apply gives the record and its baseline in one step. The edit that follows then moves
    // the store away from that baseline, which is how the next apply recognises a part as edited
    // here.
    ASSERT_TRUE(d.apply_ocr(created_ocr(kKey, png_image(8, 8, 2), "hello"), d.own()).has_value());
    auto base = d.ocr.at(kKey).baseline;
    ASSERT_TRUE(edit(d, c.local_edit).has_value());
    SyncChange change;
    change.key = kKey;
    c.remote(change);
    // The context is the device's own, not one made for a sending peer, so this test shows the
    // plain rule that the local edit stays. The choice by peer id is tested with two devices
    // further down.
    auto out = d.apply_ocr(change, d.own());
    ASSERT_TRUE(out.has_value()) << out.error().display();
    // Keeping one part does not make the whole apply a no-op: the other part was written, and that
    // has to be reported.
    EXPECT_TRUE(out->changed);
    auto now = d.snapshot(RecordKind::kOcr, d.ocr.at(kKey).local_id);
    c.expect(*now);
    // The part kept here still differs from the new baseline, so the next export sends it.
    auto next = sync_change_delta(kKey, out->new_baseline, *now, {});
    EXPECT_TRUE(next.has_value());
    // Creation gives version 1. The local edit and the apply together add just one more, even
    // where the peer's change touches two parts.
    EXPECT_EQ(d.row(RecordKind::kOcr, d.ocr.at(kKey).local_id)->ocr->row_version, 2);
  }
}

TEST(LanApplyOcr, BothSidesEditingTheTextConvergeWithTheLosingTextKeptAsAVersion) {
  Device a("peer-a"), b("peer-b");
  seed(a);
  exchange(a, b, kKey);
  auto set_text = [](Device& d, const char* text) {
    return edit(d, [&](storage::Connection& conn, const std::string& id) -> storage::StorageResult<void> {
      // The row is read inside the same transaction that writes it, since the write needs the
      // row's primary key and its present versions.
      auto row = records::sync_record_row_read(conn, RecordKind::kOcr, id);
      if (!row) return std::unexpected(row.error());
      // The content is written as a whole, so the versions the record already has are passed back
      // in. Left out, they would be lost with the edit, and the check for the losing text could
      // fail for a reason that has nothing to do with the conflict.
      records::SyncOcrContent c{1, text, {}, {}, {}, {}, {}, (*row)->ocr->versions};
      return records::sync_ocr_content_write(conn, (*row)->pk, c);
    });
  };
  ASSERT_TRUE(set_text(a, "text of A").has_value());
  ASSERT_TRUE(set_text(b, "text of B").has_value());
  // One round is not relied on here: the winning text and the version that the losing one becomes
  // both have to reach the other device before the two copies can be equal.
  for (int i = 0; i < 3; ++i) exchange(a, b, kKey);
  auto sa = a.snapshot(RecordKind::kOcr, a.ocr.at(kKey).local_id);
  auto sb = b.snapshot(RecordKind::kOcr, b.ocr.at(kKey).local_id);
  EXPECT_EQ(*sa, *sb);
  EXPECT_EQ(sa->content->result, "text of B");  // the greater peer id wins on both devices
  bool kept = false;
  // The place of the losing text among the versions is left open, so each version is looked at and
  // one match is enough.
  for (const auto& v : sa->content->versions) kept |= v.result == "text of A";
  EXPECT_TRUE(kept);
  // The counts are added up because the test does not fix which of the two devices notices the
  // conflict, or whether both do.
  EXPECT_GE(a.conflicts + b.conflicts, 1);
}

// After a restart the applier's baseline is the copy held: found by the key-derived id, or
// the record sent again whole. A note written here after the delivered mark stays over the
// group's, which is kept as a version, answered as the note that lost, and the record is
// looked at again so the note goes out.
TEST(LanApplyOcr, ANoteWrittenHereAfterTheDeliveredMarkStaysOverTheGroupsStateAfterARestart) {
  // Read once, so each mark lies a full minute before or after the time the notes are written. The
  // test would have to run for 60 seconds before a mark could end up on the wrong side of a note.
  const std::int64_t now = lan_apply_now_ms();
  // The roads differ in what the apply is given: no baseline at all, a baseline with the flag for
  // a record sent again whole, or a baseline without that flag. The last is an ordinary change, so
  // the mark plays no part and the group's note applies.
  enum class Road { kCopyHeldByKey, kSentAgainWhole, kSentAgainNotHeld };
  const NoteMetAwayCase<Road> cases[] = {
      {"held by key, written after the mark", Road::kCopyHeldByKey, now - 60'000, "noted on A", true},
      {"held by key, the group had no note", Road::kCopyHeldByKey, now - 60'000, "", true},
      {"held by key, written before the mark", Road::kCopyHeldByKey, now + 60'000, "noted on A", false},
      {"sent again, written after the mark", Road::kSentAgainWhole, now - 60'000, "noted on A", true},
      {"sent again, no mark", Road::kSentAgainWhole, std::nullopt, "noted on A", false},
      {"sent again, the same note", Road::kSentAgainWhole, now - 60'000, "noted here", false},
      {"a baseline agreed with the group", Road::kSentAgainNotHeld, now - 60'000, "noted on A", false},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Device d("peer-b");
    const std::string key = "peer-a:r" + std::to_string(n++);
    // `n` was already raised when the key was built, so the first case has key "peer-a:r0" and
    // image 1. The state sent later is built with the same `n` and therefore carries the same
    // image, which leaves the note as the one part in question.
    ASSERT_TRUE(d.apply_ocr(created_ocr(key, png_image(8, 8, n), "hello"), d.own()).has_value());
    const std::string id = d.ocr.at(key).local_id;
    write_note_here(d, id, "noted here", RecordKind::kOcr);
    ASSERT_TRUE(records::lan_capture_begin(*d.store, {}).has_value());
    ApplyContext context = d.own();
    context.delivered_before_ms = c.mark;
    SyncChange state = created_ocr(key, png_image(8, 8, n), "hello");
    // An empty `group_note` stands for a group state that says nothing about a note, not for one
    // that sends an empty note.
    if (*c.group_note) state = with_note(state, c.group_note);
    std::optional<RecordSnapshot> baseline;
    // Taken after the note was written, so the baseline already contains "noted here" and
    // comparing it with the store shows no edit. The time of the edit against the mark is all that
    // can tell the note was made here.
    if (c.road != Road::kCopyHeldByKey) baseline = d.snapshot(RecordKind::kOcr, id);
    std::vector<std::string> created;
    // Called directly, not through the fixture, so that each case can choose the baseline and the
    // flag it passes.
    auto out = lan_apply_ocr_record_change(*d.store, id, baseline, state, created, context,
                                           c.road == Road::kSentAgainWhole);
    ASSERT_TRUE(out.has_value()) << out.error().display();
    EXPECT_TRUE(out->applied);
    ASSERT_TRUE(out->new_baseline);
    expect_note_met_away(d, RecordKind::kOcr, id, c, out->met_away.lost_note(), *out->new_baseline, out->unsent);
  }
}

// Text, tags, favourite and pins of a recognised image as its note: edited here after the
// delivered mark, by the user or by an agent's tools, each stays over the group's state on
// both roads a restart leaves (the group's text a version); received here, it yields.
TEST(LanApplyOcr, APartEditedHereAfterTheDeliveredMarkStaysOverTheGroupsStateAfterARestart) {
  enum class By { kUser, kAgent, kReceived };  // received: the same parts came after the mark
  struct Case {
    const char* name;
    bool sent_again;    // else held by its key
    By by;
    bool group_tagged;  // the group's state carries the tag "urgent"
  };
  const Case cases[] = {
      {"held by key, edited here", false, By::kUser, true},
      {"sent again whole, edited here", true, By::kUser, false},
      {"held by key, edited by an agent here", false, By::kAgent, true},
      {"held by key, received after the mark", false, By::kReceived, true},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Device d("peer-b");
    const std::string key = "peer-a:p" + std::to_string(n++);
    ASSERT_TRUE(d.apply_ocr(created_ocr(key, png_image(8, 8, n), "hello"), d.own()).has_value());
    const std::string id = d.ocr.at(key).local_id;
    const std::int64_t mark = lan_apply_now_ms();
    // Edit times are compared with the mark in milliseconds. The pause puts the edits below at a
    // later millisecond than the mark; without it both could fall into the same one and the
    // outcome would depend on the machine.
    std::this_thread::sleep_for(std::chrono::milliseconds(3));
    const bool edited_here = c.by != By::kReceived;
    if (c.by == By::kUser) {
      const std::int64_t pk = d.row(RecordKind::kOcr, id)->pk;
      // These are the writers used for a user's edits, unlike the `sync_` writers in the tests
      // above. What is tested is that such an edit is remembered as made here, so going through
      // the sync writers would miss the point.
      edit_here(d, [&](storage::Connection& conn) -> storage::StorageResult<void> {
        if (auto r = records::set_ocr_manual_edit_text(conn, pk, id, "edited here", std::nullopt, mark); !r) return r;
        if (auto r = tag_here(conn, RecordKind::kOcr, id, {"paid"}); !r) return r;
        if (auto r = records::set_record_favorite(conn, RecordKind::kOcr, id, true); !r) return std::unexpected(r.error());
        return storage::record_pin_set(conn, "ocr", "history", id, true);
      });
    } else if (c.by == By::kAgent) {
      agent_call(d, "update_record_text", Json{{"requestId", "r1"}, {"kind", "ocr"}, {"recordId", id},
                                               {"text", "edited here"}, {"expectedText", "hello"}});
      // The tag is made first because records are tagged by tag id, and the id is known only from
      // this answer.
      const Json paid = agent_call(d, "create_tag", Json{{"requestId", "r2"}, {"name", "paid"}});
      agent_call(d, "add_record_tags", Json{{"requestId", "r3"}, {"kind", "ocr"}, {"recordIds", {id}},
                                            {"tagIds", {paid["tag"]["id"]}}});
      agent_call(d, "add_favorite", Json{{"requestId", "r4"}, {"kind", "ocr"}, {"recordId", id}});
      agent_call(d, "set_record_pins", Json{{"requestId", "r5"}, {"kind", "ocr"}, {"recordIds", {id}},
                                            {"scope", "history"}, {"pinned", true}});
    } else {
      // Gives the record the same favourite and tag as the other branches, but through an apply.
      // The store then holds equal values, and the one difference left is where they came from.
      SyncChange received;
      received.key = key;
      received.record_kind = SyncRecordKind::kOcr;
      received.favorite = true;
      ASSERT_TRUE(d.apply_ocr(with_tags(received, {"paid"}), d.own()).has_value());
    }
    ASSERT_TRUE(records::lan_capture_begin(*d.store, {}).has_value());
    ApplyContext context = d.own();
    context.delivered_before_ms = mark;
    SyncChange state = created_ocr(key, png_image(8, 8, n), "hello");
    if (c.group_tagged) state = with_tags(state, {"urgent"});
    std::optional<RecordSnapshot> baseline;
    // The baseline includes the edits just made, as after a restart in which the copy held stands
    // for the last one synced. Without it, the apply has to find the copy by its id.
    if (c.sent_again) baseline = d.snapshot(RecordKind::kOcr, id);
    std::vector<std::string> created;
    auto out = lan_apply_ocr_record_change(*d.store, id, baseline, state, created, context, c.sent_again);
    ASSERT_TRUE(out.has_value()) << out.error().display();
    const auto here = d.snapshot(RecordKind::kOcr, id);
    const std::vector<std::string> groups_tags = c.group_tagged ? std::vector<std::string>{"urgent"}
                                                                : std::vector<std::string>{};
    // Tags are decided as one part and not merged. An edit made here leaves "paid" alone, and
    // where the group's state wins, "urgent" replaces "paid".
    EXPECT_EQ(here->tags, edited_here ? std::vector<std::string>{"paid"} : groups_tags);
    if (edited_here) EXPECT_TRUE(here->favorite);
    EXPECT_EQ(out->met_away.parts.tags && out->met_away.parts.favorite, edited_here);
    EXPECT_EQ(out->met_away.parts.pins && out->met_away.parts.content, edited_here);
    // None of the cases writes a note, so none may be reported as lost, however many other parts
    // were kept.
    EXPECT_FALSE(out->met_away.lost_note());
    if (edited_here) {
      // The next collection sends them: the baseline holds the group's.
      EXPECT_EQ(out->new_baseline->tags, groups_tags);
      EXPECT_FALSE(out->new_baseline->favorite || out->new_baseline->pins.history);
      EXPECT_EQ(here->content->result, "edited here");
      EXPECT_EQ(out->new_baseline->content->result, "hello");
      // The group's text gave way to the one edited here but is not dropped: it stays as a version
      // whose id begins with "lan-conflict-". In the tests above, a text replaced without a
      // conflict left no such version.
      EXPECT_TRUE(std::any_of(here->content->versions.begin(), here->content->versions.end(),
                              [](const SyncVersion& v) { return v.id.starts_with("lan-conflict-") && v.result == "hello"; }));
      EXPECT_TRUE(out->unsent.tags && out->unsent.favorite && out->unsent.pins);
      EXPECT_TRUE(marked_changed(d, RecordKind::kOcr, id));
    }
  }
}

TEST(LanApplyOcr, OnesOwnChangeComingBackWritesNothing) {
  Device a("peer-a"), b("peer-b");
  seed(a);
  exchange(a, b, kKey);
  ASSERT_TRUE(edit(a, [](storage::Connection& conn, const std::string& id) -> storage::StorageResult<void> {
                auto n = storage::record_note_write(conn, RecordKind::kOcr, id, 0, "note");
                if (!n) return std::unexpected(n.error());
                return records::sync_favorite_write(conn, RecordKind::kOcr, id, true, 7);
              }).has_value());
  auto change = a.export_ocr(kKey);
  ASSERT_TRUE(change);
  const std::string id = a.ocr.at(kKey).local_id;
  auto before = a.row(RecordKind::kOcr, id);
  auto files = a.count("SELECT count(*) FROM asset_files");
  // A already holds what the change says, so there is nothing to write. If the apply rewrote the
  // row anyway, the version and the update time compared below would move and the record would
  // look edited again.
  auto out = a.apply_ocr(*change, a.own());  // the hub delivers it to its sender too
  ASSERT_TRUE(out.has_value()) << out.error().display();
  EXPECT_FALSE(out->changed);
  EXPECT_FALSE(out->image_replaced);
  auto after = a.row(RecordKind::kOcr, id);
  EXPECT_EQ(after->ocr->row_version, before->ocr->row_version);
  EXPECT_EQ(after->ocr->updated_at_ms, before->ocr->updated_at_ms);
  // An image imported a second time would show up as another row here, even if the record itself
  // had been left as it was.
  EXPECT_EQ(a.count("SELECT count(*) FROM asset_files"), files);
}

TEST(LanApplyOcr, AWebpRecordSentAsPngComesBackWithoutAnImport) {
  Device a("peer-a");
  ASSERT_TRUE(a.apply_ocr(created_ocr(kKey, png_image(16, 12, 3), "webp"), a.own()).has_value());
  const std::string id = a.ocr.at(kKey).local_id;
  // The record's image becomes a lossless WebP, as a capture saved in that format would be.
  cv::Mat pixels = image_codec::decode_image(std::span<const std::uint8_t>(
                                                 reinterpret_cast<const std::uint8_t*>(png_image(16, 12, 3).data()),
                                                 png_image(16, 12, 3).size()))
                       ->pixels;
  std::vector<std::uint8_t> webp;
  // A quality above 100 makes OpenCV write lossless WebP. A lossy file would decode to other
  // pixels, and the PNG sent back could then rightly count as a new image.
  ASSERT_TRUE(cv::imencode(".webp", pixels, webp, {cv::IMWRITE_WEBP_QUALITY, 101}));
  std::string webp_bytes(webp.begin(), webp.end());
  std::vector<std::string> created;
  auto pk = records::record_write_transaction(*a.store, [&](storage::Connection& conn) -> storage::StorageResult<std::int64_t> {
    // The file is imported and set as the record's image in one transaction, so a failure in the
    // second step also takes back the asset row of the first. Paths of published files are
    // gathered in `created`, as the database cannot undo those.
    auto p = lan_import_sync_image(conn, a.data_dir, kKey,
                                   SyncImageImport{webp_bytes, sha256_hex(webp_bytes), "webp", "image/webp", "image",
                                                   "assets/lan-sync", "ocr_image"},
                                   created);
    if (!p) return p;
    auto row = records::sync_record_row_read(conn, RecordKind::kOcr, id);
    if (auto s = records::sync_ocr_image_set(conn, (*row)->pk, *p); !s) return std::unexpected(s.error());
    return p;
  });
  ASSERT_TRUE(pk.has_value()) << pk.error().display();
  // The image was swapped behind the ledger's back. Unless the baseline is moved along, the WebP
  // would count as a local edit, and the later change with other pixels would meet it as one
  // instead of simply applying.
  a.ocr.at(kKey).baseline = a.snapshot(RecordKind::kOcr, id);
  auto before = a.row(RecordKind::kOcr, id);
  // Its export carries the same pixels as PNG, under another digest.
  SyncChange echo;
  echo.key = kKey;
  echo.image = sync_image(*image_codec::encode_png(pixels));
  // Guards the test itself: with equal digests, comparing digests would be enough to see there is
  // nothing to do, and the comparison by pixels would go untested.
  ASSERT_NE(echo.image->sha256, *before->asset_sha256);
  auto out = a.apply_ocr(echo, a.own());
  ASSERT_TRUE(out.has_value()) << out.error().display();
  EXPECT_FALSE(out->changed);
  EXPECT_FALSE(out->image_replaced);
  auto after = a.row(RecordKind::kOcr, id);
  EXPECT_EQ(after->asset_file_pk, before->asset_file_pk);
  EXPECT_EQ(after->ocr->row_version, before->ocr->row_version);
  // Other pixels are a real change and are imported.
  echo.image = sync_image(png_image(16, 12, 4));
  // The new image has the same 16 by 12 size, so neither size nor format gives the difference
  // away; the pixels alone decide.
  out = a.apply_ocr(echo, a.own());
  ASSERT_TRUE(out.has_value()) << out.error().display();
  EXPECT_TRUE(out->image_replaced);
}

TEST(LanApplyOcr, CreationAndDeletionRules) {
  Device d("peer-b");
  SyncChange no_image = created_ocr(kKey, png_image(4, 4, 1), "x");
  no_image.image.reset();
  auto r = d.apply_ocr(no_image, d.own());
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().display(), "数据格式错误：首次同步记录必须包含图片和创建时间");
  // The refusal comes with no row left behind, so the same key can be created properly in the next
  // step.
  EXPECT_EQ(d.count("SELECT count(*) FROM ocr_records"), 0);

  ASSERT_TRUE(d.apply_ocr(created_ocr(kKey, png_image(4, 4, 1), "x"), d.own()).has_value());
  const std::string id = d.ocr.at(kKey).local_id;
  auto created = d.row(RecordKind::kOcr, id);
  EXPECT_EQ(created->ocr->sort_key, 1);
  EXPECT_EQ(created->ocr->row_version, 1);
  // A new row gets one time for both stamps, and it is not the fixed 1'700'000'000'000 checked
  // below. The first record of an empty store also starts with sort key 1.
  EXPECT_EQ(created->ocr->created_at_ms, created->ocr->updated_at_ms);
  EXPECT_NE(created->ocr->created_at_ms, 1'700'000'000'000);
  EXPECT_EQ(created->ocr->unknown_json.value("lanSyncReceived", false), true);

  // Deleted here: a later change of the key does not bring it back.
  ASSERT_TRUE(records::record_write_transaction(*d.store, [&](storage::Connection& conn) -> storage::StorageResult<void> {
                // The row stays and is only stamped as deleted. Its id is still taken, and that is
                // how both later attempts find out that the record was removed here.
                auto n = conn.execute("UPDATE ocr_records SET deleted_at_ms = 1 WHERE id = ?1", id);
                if (!n) return std::unexpected(n.error());
                return {};
              }).has_value());
  SyncChange later;
  later.key = kKey;
  later.favorite = true;
  auto out = d.apply_ocr(later, d.own());
  ASSERT_TRUE(out.has_value());
  // A deleted record is an ordinary outcome and no error: the call succeeds and says that nothing
  // was applied.
  EXPECT_FALSE(out->applied);
  // Nor does a new session's created change for an id a deleted record holds.
  d.ocr.clear();
  // The map was emptied, so the key is unknown to this session. The id derived from it still leads
  // to the deleted row, and the created change must not insert a second one or revive the first.
  out = d.apply_ocr(created_ocr(kKey, png_image(4, 4, 1), "x"), d.own());
  ASSERT_TRUE(out.has_value());
  EXPECT_FALSE(out->applied);
}

TEST(LanApplyOcr, AFailingChangeLeavesTheStoreAndTheDiskAsTheyWere) {
  Device d("peer-b");
  SyncChange c = created_ocr(kKey, png_image(20, 10, 1), "x");
  SyncAnnotation a;
  a.document = Json::parse(
      R"({"schemaVersion":1,"objects":[],"artboardWidth":20,"artboardHeight":10,"sourceLeft":0,"sourceTop":0})");
  a.rendered = sync_image(png_image(20, 10, 9));
  a.source_width = 20, a.source_height = 10, a.output_width = 20, a.output_height = 10;
  // The rendering is right but the document names another source size: refused after the
  // image was already published inside the transaction.
  a.source_width = 21;
  c.annotation = AnnotationChange{a};
  std::vector<std::string> created;
  // Called directly so that the list of published files is still at hand after the failure.
  auto out = lan_apply_ocr_record_change(*d.store, "lan-x", std::nullopt, c, created, d.own());
  ASSERT_FALSE(out.has_value());
  EXPECT_EQ(out.error().display(), "数据格式错误：同步标注文档与原图尺寸不匹配");
  EXPECT_EQ(d.count("SELECT count(*) FROM ocr_records"), 0);
  EXPECT_EQ(d.count("SELECT count(*) FROM asset_files"), 0);
  // The rollback removed the rows, but a file on disk is outside the transaction. One file was
  // published before the sizes were compared, and the list is what tells the caller to remove it.
  ASSERT_EQ(created.size(), 1u);
  EXPECT_TRUE(std::filesystem::exists(created[0]));
  lan_remove_created_files(created);
  EXPECT_FALSE(std::filesystem::exists(created[0]));

  // With the right sizes the annotation lands with its rendering beside the image.
  a.source_width = 20;
  // The change holds its own copy of the annotation, so correcting `a` alone would not reach it;
  // the copy has to be made again.
  c.annotation = AnnotationChange{a};
  ASSERT_TRUE(d.apply_ocr(c, d.own()).has_value());
  auto row = d.row(RecordKind::kOcr, d.ocr.at(kKey).local_id);
  ASSERT_TRUE(row->annotation);
  EXPECT_EQ(*row->annotation->rendered_sha256, a.rendered.sha256);
}

TEST(LanApplyOcr, TheWrittenRecordIsCheckedForPrivacyWithItsTextPendingOnlyForANewImage) {
  Device d("peer-b");
  std::vector<bool> pending;
  // The hook is one setting shared by the stores, and it refers to the local `pending`. It is
  // therefore cleared further down while that vector still exists.
  storage::privacy_written_record_hook_set(
      [&](storage::Connection&, RecordKind kind, const std::string&, const std::optional<std::string>& source,
          bool text_pending) -> storage::StorageResult<void> {
        EXPECT_EQ(kind, RecordKind::kOcr);
        EXPECT_FALSE(source.has_value());
        pending.push_back(text_pending);
        return {};
      });
  ASSERT_TRUE(d.apply_ocr(created_ocr(kKey, png_image(6, 6, 1), "x"), d.own()).has_value());
  SyncChange image_only;
  image_only.key = kKey;
  image_only.image = sync_image(png_image(6, 6, 2));
  ASSERT_TRUE(d.apply_ocr(image_only, d.own()).has_value());
  SyncChange favourite_only;
  favourite_only.key = kKey;
  favourite_only.favorite = true;
  ASSERT_TRUE(d.apply_ocr(favourite_only, d.own()).has_value());
  storage::privacy_written_record_hook_set({});
  // Three applies give two checks. The new record brings its text along, so nothing is pending; a
  // new image without text leaves the text pending; the favourite alone changes neither and causes
  // no check at all.
  EXPECT_EQ(pending, (std::vector<bool>{false, true}));
}

}  // namespace
}  // namespace tessmark::lan_sync
