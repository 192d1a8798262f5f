// Received paste items and live text against a real store: the id a peer's item gets, the
// file its text or image becomes, the ledger's kind rule, a local edit kept against a
// received one, and a failed apply that takes its published file with it.
#include <fstream>

#include <chrono>
#include <functional>
#include <thread>

#include "lan_sync/agent_call.h"
#include "lan_sync/apply_fixture.h"
#include "records/content_groups.h"
#include "records/record_ai.h"
#include "records/record_edits.h"
#include "pins/pins.h"
#include "records/record_writers.h"
#include "content_browser/content_browser.h"
#include "lan_sync/lan_sync.h"
#include "records/lan_capture.h"
#include "records/record_sync.h"
#include "storage/local_edits.h"

namespace tessmark::lan_sync {
namespace {

using namespace apply_testing;
using storage::RecordKind;

// Builds the change that may bring a new item into being: it says it is created and carries a time
// beside the text. The tests hand it to `lan_apply_paste_change` with a ledger, which maps keys to
// local ids and baselines, and then look at the store. Sent for an item that is already held, the
// same change acts as the group's full state, which is how the restart tests use it.
SyncChange created_text(const std::string& key, const std::string& text) {
  SyncChange c;
  c.key = key;
  c.record_kind = SyncRecordKind::kPasteText;
  c.created = true;
  c.timestamp = 1'700'000'000'000;
  c.text = text;
  return c;
}

// A later change of a known item's text.
SyncChange text_change(const std::string& key, const std::string& text) {
  // Neither marked as created nor given a time, so it applies only to a key the ledger already
  // knows. Parts left unset are not touched by the apply.
  SyncChange c;
  c.key = key;
  c.record_kind = SyncRecordKind::kPasteText;
  c.text = text;
  return c;
}

// The user edits the item's text on this device.
void edit_text_here(Device& d, const std::string& id, const std::string& text, std::int64_t modified_at_ms) {
  // Sets the two columns and nothing else: the item's file keeps its old bytes and the ledger its
  // old baseline. That is enough where an edit is recognised by comparing the item with the
  // baseline; tests that depend on when the edit was made use `replace_text_here`.
  ASSERT_TRUE(records::record_write_transaction(*d.store, [&](storage::Connection& conn) -> storage::StorageResult<void> {
                auto n = conn.execute("UPDATE paste_items SET text_content = ?2, modified_at_ms = ?3 WHERE id = ?1", id,
                                      text, modified_at_ms);
                if (!n) return std::unexpected(n.error());
                return {};
              }).has_value());
}

// The user's own text edit, as the editor saves it: a new file and the item's writer.
void replace_text_here(Device& d, const std::string& id, const std::string& text) {
  auto dir = d.store->data_dir();
  ASSERT_TRUE(dir);
  // The file is written and checked before the transaction starts, and the item is pointed at it
  // inside. In the other order the item could name a file that is not there yet.
  auto file = records::write_text_derived_file(*dir, text);
  ASSERT_TRUE(file.has_value()) << file.error().display();
  auto reg = records::read_asset_file_checked(*d.store, *file, "paste_text");
  ASSERT_TRUE(reg.has_value()) << reg.error().display();
  auto done = records::record_write_transaction(*d.store, [&](storage::Connection& conn) -> storage::StorageResult<void> {
    auto pk = records::paste_item_pk(conn, id);
    if (!pk) return std::unexpected(pk.error());
    auto row = records::paste_item_by_pk(conn, *pk);
    if (!row) return std::unexpected(row.error());
    // An unknown id becomes an error instead of an empty result, so the transaction fails and the
    // test shows which item was looked for.
    if (!*row) return storage::storage_fail(storage::StorageError::not_found("paste", id));
    return records::paste_text_item_replace(conn, **row, text, *file, *reg);
  });
  ASSERT_TRUE(done.has_value()) << done.error().display();
}

TEST(LanApplyPaste, ACreatedTextBecomesAnItemWithItsTextFile) {
  struct Case {
    const char* text;
    std::int64_t lines;
  };
  // A line break ends a line and does not start another: "\n" is one line and "\n\n" two, while
  // "a\nb" counts its unfinished last line too. An empty text has no lines, but still becomes an
  // item with a file.
  const Case cases[] = {{"one line", 1}, {"a\nb", 2}, {"\n", 1}, {"\n\n", 2}, {"", 0}};
  Device d("peer-b");
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    std::string key = "peer-a:paste-" + std::to_string(n++);
    // The answer has two levels: an error if the apply failed, otherwise an optional that is empty
    // when there was nothing to apply. The last argument says whether the text is live text, which
    // changes the id and the folder.
    auto out = lan_apply_paste_change(d.paste, *d.store, created_text(key, c.text), d.own(), false);
    ASSERT_TRUE(out.has_value()) << out.error().text();
    ASSERT_TRUE(out->has_value());
    EXPECT_TRUE((*out)->inserted && (*out)->content_changed);
    std::string id = "lan-paste-" + sha256_hex(key);
    EXPECT_EQ((*out)->local_id, id);
    auto row = d.row(RecordKind::kPaste, id);
    ASSERT_TRUE(row);
    EXPECT_EQ(row->paste->line_count, c.lines);
    EXPECT_EQ(row->paste->filename, id + ".txt");
    // The folder comes from the key and the file name from the text. Two records with equal text
    // therefore keep separate files, and a new text of one record gets a new name instead of
    // overwriting the old file.
    EXPECT_EQ(*row->asset_managed_path,
              "assets/paste/lan-sync/" + sha256_hex(key) + "/" + sha256_hex(c.text) + ".txt");
    EXPECT_EQ(d.file_bytes(*row->asset_managed_path), c.text);
    EXPECT_EQ(row->paste->unknown_json.value("lanSyncReceived", false), true);
    EXPECT_EQ(d.paste.entries.at(key).local_id, id);
  }
  // The same record again in a session whose bookkeeping is gone (a restart): the copy held
  // here counts as the last one synced, so the group's edit applies and the key has a baseline.
  d.paste = PasteLedger{};
  // The change says it is created, but the id derived from its key is already in the store. It
  // must therefore update the item from "one line" to "changed" and not insert a second one.
  auto again = lan_apply_paste_change(d.paste, *d.store, created_text("peer-a:paste-0", "changed"), d.own(), false);
  ASSERT_TRUE(again.has_value()) << again.error().text();
  ASSERT_TRUE(again->has_value());
  EXPECT_FALSE((*again)->inserted);
  EXPECT_EQ(d.row(RecordKind::kPaste, "lan-paste-" + sha256_hex("peer-a:paste-0"))->paste->text_content, "changed");
  EXPECT_TRUE(d.paste.entries.at("peer-a:paste-0").baseline);
  // The update rewrites the item, and the mark that it was received has to outlive that.
  EXPECT_EQ(d.row(RecordKind::kPaste, "lan-paste-" + sha256_hex("peer-a:paste-0"))->paste->unknown_json.value("lanSyncReceived", false), true);
}

TEST(LanApplyPaste, LedgerAndKindRules) {
  Device d("peer-b");
  SyncChange not_created = created_text("peer-a:paste-1", "x");
  not_created.created = false;
  auto out = lan_apply_paste_change(d.paste, *d.store, not_created, d.own(), false);
  ASSERT_TRUE(out.has_value());
  // A change for an unknown item that does not claim to create it has nothing to apply to. That is
  // no error, since the caller is answered with an empty result and can go on with the next
  // change.
  EXPECT_FALSE(out->has_value());
  EXPECT_TRUE(d.paste.entries.empty());  // no transaction, nothing remembered

  ASSERT_TRUE(lan_apply_paste_change(d.paste, *d.store, created_text("peer-a:paste-1", "x"), d.own(), false));
  SyncChange image;
  image.key = "peer-a:paste-1";
  image.record_kind = SyncRecordKind::kPasteImage;
  image.image = sync_image(png_image(3, 3, 1));
  // The key is known as a text item, so an image under the same key is refused. Accepting it would
  // leave one local id standing for two kinds of record.
  out = lan_apply_paste_change(d.paste, *d.store, image, d.own(), false);
  ASSERT_FALSE(out.has_value());
  EXPECT_EQ(out.error().text(), "同步记录类型不能改变");
}

TEST(LanApplyPaste, TextEditedHereStaysAndIsSentLaterWhileTheFavouriteApplies) {
  Device d("peer-b");
  const std::string key = "peer-a:paste-2";
  ASSERT_TRUE(lan_apply_paste_change(d.paste, *d.store, created_text(key, "first"), d.own(), false));
  const std::string id = d.paste.entries.at(key).local_id;
  // A copy, since the apply below replaces the ledger's baseline and the test compares the old one
  // with the new.
  auto base = d.paste.entries.at(key).baseline;
  ASSERT_TRUE(base);
  // Edited here: the item now holds another text.
  edit_text_here(d, id, "mine", 5);
  SyncChange remote = text_change(key, "theirs");
  // A later time than the item was created with. It belongs to the text that is turned down, so
  // the baseline must not take it over either.
  remote.timestamp = 1'700'000'000'999;
  remote.favorite = true;
  auto out = lan_apply_paste_change(d.paste, *d.store, remote, d.own(), false);
  ASSERT_TRUE(out.has_value()) << out.error().text();
  auto row = d.row(RecordKind::kPaste, id);
  EXPECT_EQ(row->paste->text_content, "mine");
  // The time of the local edit stays as well. With the peer's time on it, the text kept here would
  // look as if it had been written there.
  EXPECT_EQ(row->paste->modified_at_ms, 5);
  EXPECT_TRUE(row->favorite);
  const auto& next = *d.paste.entries.at(key).baseline;
  // The baseline moves part by part. Its text stays "first", so "mine" still differs and will be
  // sent, while the favourite was taken over and has nothing left to send.
  EXPECT_EQ(next.text, base->text);
  EXPECT_EQ(next.timestamp, base->timestamp);
  EXPECT_TRUE(next.favorite);
}

// Both devices edited a text since the baseline: the greater peer id's text is current on
// both, and the other text stays a version of the item, once, however often it comes again.
TEST(LanApplyPaste, BothSidesEditingTheTextKeepTheLosingTextAsAVersion) {
  struct Case {
    const char* name;
    const char* here;
    const char* sender;
    const char* local_text;
    const char* remote_text;
  };
  const Case cases[] = {
      {"this device's edit wins", "peer-b", "peer-a", "text of B", "text of A"},
      {"the sender's edit wins", "peer-a", "peer-b", "text of A", "text of B"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The second device has no store work to do here; it lends its peer id to the context, which
    // is what the choice between the two texts goes by. Swapping the names lets the same local
    // edit win once and lose once.
    Device d(c.here), sender(c.sender);
    const ApplyContext context = d.context_from(sender);
    const std::string key = std::string(c.sender) + ":paste-1";
    ASSERT_TRUE(lan_apply_paste_change(d.paste, *d.store, created_text(key, "base"), context, false));
    const std::string id = d.paste.entries.at(key).local_id;
    edit_text_here(d, id, c.local_text, 5);
    const SyncChange remote = text_change(key, c.remote_text);
    int conflicts = 0;
    // The same change is delivered twice. The second delivery must neither turn the outcome around
    // nor add the losing text to the versions again.
    for (int round = 0; round < 2; ++round) {
      auto out = lan_apply_paste_change(d.paste, *d.store, remote, context, false);
      ASSERT_TRUE(out.has_value()) << out.error().text();
      // A round with nothing to apply answers an empty optional, which has no count to read.
      if (*out) conflicts += (*out)->conflicts;
    }
    // "peer-b" is greater than "peer-a", so text of B is current whether it was written here or
    // received.
    EXPECT_EQ(d.row(RecordKind::kPaste, id)->paste->text_content, "text of B");
    auto versions = records::record_write_transaction(*d.store, [&](storage::Connection& conn) {
      return conn.query_all("SELECT v.text_content FROM paste_text_versions v JOIN paste_items p ON p.item_pk = v.item_pk "
                             "WHERE p.id = ?1 ORDER BY v.ordinal",
                             [](const storage::Row& r) { return r.get_text(0); }, id);
    });
    ASSERT_TRUE(versions) << versions.error().display();
    // Compared as a whole list, so a second copy of the losing text or a version of "base" would
    // fail the test too.
    EXPECT_EQ(*versions, std::vector<std::string>{"text of A"});
    EXPECT_GE(conflicts, 1);
  }
}

// Another device's text item received here in a session; answers its local id.
std::string received_item(Device& d, const std::string& key) {
  auto out = lan_apply_paste_change(d.paste, *d.store, created_text(key, "base"), d.own(), false);
  // An EXPECT, because a failed ASSERT returns without a value and this function has one to
  // return.
  EXPECT_TRUE(out.has_value()) << (out ? "" : out.error().text());
  return d.paste.entries.at(key).local_id;
}

// After a restart the ledger is empty and the copy held stands as the baseline. A note
// written here after the delivered mark was made while the group could not have it: it
// stays over the group's, which is kept as a version and answered as the note that lost.
TEST(LanApplyPaste, ANoteWrittenHereAfterTheDeliveredMarkStaysOverTheGroupsStateAfterARestart) {
  const std::int64_t now = lan_apply_now_ms();
  struct Case {
    const char* name;
    std::optional<std::int64_t> mark;
    const char* group_note;
    bool stays;
  };
  // The note stays only if there is a mark, the note is later than it, and the group's state
  // differs. Each case that ends in `false` breaks one of these: the mark a minute ahead, no mark,
  // or the same note on both sides.
  const Case cases[] = {
      {"written after the mark", now - 60'000, "noted on A", true},
      {"the group had no note", now - 60'000, "", true},
      {"written before the mark", now + 60'000, "noted on A", false},
      {"no mark", std::nullopt, "noted on A", false},
      {"the group has the same note", now - 60'000, "noted here", false},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Device d("peer-b");
    const std::string key = "peer-a:paste-" + std::to_string(n++);
    const std::string id = received_item(d, key);
    write_note_here(d, id, "noted here");
    // An empty ledger is what a restart leaves. From here on the derived id finds the item, and
    // its present state, note included, has to serve as the baseline.
    d.paste = PasteLedger{};
    ASSERT_TRUE(records::lan_capture_begin(*d.store, {}).has_value());
    ApplyContext context = d.own();
    context.delivered_before_ms = c.mark;
    SyncChange state = created_text(key, "base");
    if (*c.group_note) state = with_note(state, c.group_note);
    auto out = lan_apply_paste_change(d.paste, *d.store, state, context, false);
    ASSERT_TRUE(out.has_value()) << out.error().text();
    // The note here is expected both when it stayed over the group's and when the two were equal;
    // in the other cases the group's note has replaced it.
    EXPECT_EQ(note_here(d, id), c.stays || std::string(c.group_note) == "noted here" ? "noted here" : c.group_note);
    // Nothing applied (the same state) answers no change, which loses no note either.
    EXPECT_EQ(out->has_value() && (*out)->met_away.lost_note().has_value(), c.stays);
    if (c.stays && out->has_value()) EXPECT_EQ((*out)->met_away.lost_note(), std::string(c.group_note));
    if (c.stays) {
      // The next collection sends the note: the baseline holds the group's.
      EXPECT_TRUE((*out)->unsent.note);
      // The baseline takes the group's note although the item keeps its own. The two differ from
      // now on, and that difference is what gets the local note sent.
      EXPECT_EQ(d.paste.entries.at(key).baseline->note, c.group_note);
      EXPECT_TRUE(marked_changed(d, RecordKind::kPaste, id));
    }
    // A version is kept only where a note of the group lost. If the group had none there is
    // nothing to keep, and a local note that yields leaves no version here either.
    EXPECT_EQ(kept_notes(d, id), c.stays && *c.group_note ? std::vector<std::string>{c.group_note}
                                                          : std::vector<std::string>{});
  }
}

// The other parts the same way: one the user (or an agent for the user) edited here after the
// delivered mark stays over the group's state and goes out as the later edit; one received
// here, or edited before the mark, yields. A note received after the last mark was written is
// no edit made here.
TEST(LanApplyPaste, APartEditedHereAfterTheDeliveredMarkStaysOverTheGroupsStateAfterARestart) {
  using Edit = std::function<void(Device&, const std::string& id, const std::string& key)>;
  using Check = std::function<void(Device&, const std::string& id, const RecordSnapshot& baseline)>;
  const Edit tag_paid = [](Device& d, const std::string& id, const std::string&) {
    edit_here(d, [&](storage::Connection& conn) { return tag_here(conn, RecordKind::kPaste, id, {"paid"}); });
  };
  // Makes the check for a case from two lists: the tags the item should have and those the
  // baseline should have. They are captured by copy because the check runs long after this call
  // has returned.
  const auto tags_are = [](std::vector<std::string> here, std::vector<std::string> base) -> Check {
    return [=](Device& d, const std::string& id, const RecordSnapshot& baseline) {
      EXPECT_EQ(d.snapshot(RecordKind::kPaste, id)->tags, here);
      EXPECT_EQ(baseline.tags, base);
    };
  };
  // A pin the group knows: received, so it is no edit made here.
  const Edit pin_here = [](Device& d, const std::string& id, const std::string&) {
    edit_here(d, [&](storage::Connection& conn) { return storage::record_pin_set(conn, "paste", "history", id, true); });
  };
  // Keeps an organization block that is already there and sets just the pins in it. It captures
  // nothing, so it can be used as the plain function pointer that `group` in the table is.
  const auto pinned_in_history = [](SyncChange c) {
    if (!c.organization) c.organization = SyncOrganization{};
    c.organization->pins = SyncPins{true, false, false};
    return c;
  };
  const auto pins_are = [](bool here, bool base) -> Check {
    return [=](Device& d, const std::string& id, const RecordSnapshot& baseline) {
      EXPECT_EQ(d.snapshot(RecordKind::kPaste, id)->pins.history, here);
      EXPECT_EQ(baseline.pins.history, base);
    };
  };
  // One case runs in a fixed order: `before_mark`, the mark, `after_mark`, the ledger emptied,
  // then the group's state as changed by `group`. `check` gets the baseline left by the apply, as
  // a part that stayed has to differ between the item and that baseline.
  struct Case {
    const char* name;
    Edit before_mark, after_mark;
    SyncChange (*group)(SyncChange);
    bool stays;
    Check check;
  };
  const Case cases[] = {
      {"tags edited after the mark", nullptr, tag_paid,
       [](SyncChange c) { return with_tags(std::move(c), {"urgent"}); }, true, tags_are({"paid"}, {"urgent"})},
      {"tags edited after the mark, the group has none", nullptr, tag_paid, [](SyncChange c) { return c; }, true,
       tags_are({"paid"}, {})},
      {"tags edited before the mark", tag_paid, nullptr,
       [](SyncChange c) { return with_tags(std::move(c), {"urgent"}); }, false, tags_are({"urgent"}, {"urgent"})},
      {"the group has the same tags", nullptr, tag_paid,
       [](SyncChange c) { return with_tags(std::move(c), {"paid"}); }, false, tags_are({"paid"}, {"paid"})},
      {"a favourite and a pin made after the mark", nullptr,
       [](Device& d, const std::string& id, const std::string&) {
         // Two parts edited in one transaction: both have to be recognised as made here, and the
         // baseline shows that the group has neither.
         edit_here(d, [&](storage::Connection& conn) -> storage::StorageResult<void> {
           if (auto r = records::set_record_favorite(conn, RecordKind::kPaste, id, true); !r)
             return std::unexpected(r.error());
           return storage::record_pin_set(conn, "paste", "history", id, true);
         });
       },
       [](SyncChange c) { return c; }, true,
       [](Device& d, const std::string& id, const RecordSnapshot& baseline) {
         auto here = d.snapshot(RecordKind::kPaste, id);
         EXPECT_TRUE(here->favorite && here->pins.history);
         EXPECT_FALSE(baseline.favorite || baseline.pins.history);
       }},
      {"the history unpin after the mark", pin_here,
       [](Device& d, const std::string& id, const std::string&) {
         // Taking a pin away is an edit as well. The pin was set before the mark and the group
         // still has it, so the item must end up unpinned with the baseline still pinned, or the
         // unpinning would never be sent.
         ASSERT_TRUE(pins::unpin_history_apply(*d.store, storage::RetentionPolicy{}, "paste", {id}, std::nullopt,
                                               lan_apply_now_ms()));
       },
       pinned_in_history, true, pins_are(false, true)},
      {"a selection pinned after the mark", nullptr,
       [](Device& d, const std::string& id, const std::string&) {
         // The scope lasts to the end of the lambda and so covers the batch pin below it, the way
         // a pin the user sets on a selection is made.
         storage::LanMarkIntentScope lan(true);
         ASSERT_TRUE(pins::record_pins_batch_apply(*d.store, "paste", "history", std::nullopt, {id}, true));
       },
       [](SyncChange c) { return c; }, true, pins_are(true, false)},
      {"a pin an agent set after the mark", nullptr,
       [](Device& d, const std::string& id, const std::string&) {
         agent_call(d, "set_record_pins", Json{{"requestId", "r1"}, {"kind", "paste"}, {"recordIds", {id}},
                                               {"scope", "history"}, {"pinned", true}});
       },
       [](SyncChange c) { return c; }, true, pins_are(true, false)},
      {"an agent's pin the user undid after the mark",
       [](Device& d, const std::string& id, const std::string&) {
         agent_call(d, "set_record_pins", Json{{"requestId", "r1"}, {"kind", "paste"}, {"recordIds", {id}},
                                               {"scope", "history"}, {"pinned", true}});
       },
       [](Device& d, const std::string&, const std::string&) {
         // Undoes the operation recorded in `last_agent_operation`, which ties this step to the
         // agent's pin made before the mark. The undo comes after the mark, so the item without
         // its pin is the later state and has to win over the group's pin.
         auto undone = records::ai_history_resolve(*d.store, "undo", {}, {last_agent_operation}, lan_apply_now_ms());
         ASSERT_TRUE(undone.has_value()) << undone.error().display();
         EXPECT_EQ((*undone)["changed"], 1);
       },
       pinned_in_history, true, pins_are(false, true)},
      {"a group made after the mark", nullptr,
       [](Device& d, const std::string& id, const std::string&) {
         // The group is made with the item as its one member. The group's state names no group,
         // and that must not take the item out of the one made here.
         edit_here(d, [&](storage::Connection& conn) -> storage::StorageResult<void> {
           return records::write_content_group(conn, {"g-here", "Invoices", 1'700'000'000'000, {}, {}},
                                               {{RecordKind::kPaste, id}});
         });
       },
       [](SyncChange c) { return c; }, true,
       [](Device& d, const std::string& id, const RecordSnapshot& baseline) {
         auto here = d.snapshot(RecordKind::kPaste, id);
         ASSERT_TRUE(here->group);
         EXPECT_EQ(here->group->name, "Invoices");
         EXPECT_FALSE(baseline.group);
       }},
      {"the text edited after the mark", nullptr,
       [](Device& d, const std::string& id, const std::string&) {
         // Goes through the item's own writer, because after a restart there is no older baseline
         // to compare the text with and the edit has to be known by its time.
         replace_text_here(d, id, "edited here");
       },
       [](SyncChange c) {
         c.text = "edited on A";
         return c;
       },
       true,
       [](Device& d, const std::string& id, const RecordSnapshot& baseline) {
         EXPECT_EQ(d.snapshot(RecordKind::kPaste, id)->text, "edited here");
         EXPECT_EQ(baseline.text, "edited on A");
         // The text that lost is kept exactly once as a version of the item, so what was written
         // on the other device can still be found.
         EXPECT_EQ(d.count("SELECT count(*) FROM paste_text_versions v JOIN paste_items p ON p.item_pk = v.item_pk "
                           "WHERE p.id = '" + id + "' AND v.text_content = 'edited on A'"),
                   1);
       }},
      {"a note received after the mark", nullptr,
       [](Device& d, const std::string&, const std::string& key) {
         // The note reaches the item after the mark, but by an apply. Time alone would protect it;
         // since it was not written here, the later note of the group replaces it and no version
         // is kept.
         ASSERT_TRUE(lan_apply_paste_change(d.paste, *d.store, with_note(text_change(key, "base"), "received"),
                                            d.own(), false));
       },
       [](SyncChange c) { return with_note(std::move(c), "later on A"); }, false,
       [](Device& d, const std::string& id, const RecordSnapshot&) {
         EXPECT_EQ(note_here(d, id), "later on A");
         EXPECT_EQ(kept_notes(d, id), std::vector<std::string>{});
       }},
      {"a note of a store that kept no edits at the mark", nullptr,
       [](Device& d, const std::string& id, const std::string&) {
         // Moves the start of the kept edits to a moment after the mark, so the store's record of
         // edits does not reach back to it. The note must still stay over the group's, which
         // becomes a version.
         edits_kept_since(d, lan_apply_now_ms());
         ASSERT_TRUE(records::record_write_transaction(*d.store, [&](storage::Connection& conn) {
                       return storage::record_note_replace(conn, RecordKind::kPaste, id, "noted here");
                     }).has_value());
       },
       [](SyncChange c) { return with_note(std::move(c), "noted on A"); }, true,
       [](Device& d, const std::string& id, const RecordSnapshot&) {
         EXPECT_EQ(note_here(d, id), "noted here");
         EXPECT_EQ(kept_notes(d, id), std::vector<std::string>{"noted on A"});
       }},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Device d("peer-b");
    const std::string key = "peer-a:paste-" + std::to_string(n++);
    const std::string id = received_item(d, key);
    // Waiting 3 ms on both sides of the mark keeps the order strict in milliseconds: edits before
    // the mark are earlier than it and those after it later, never equal.
    const auto tick = [] { std::this_thread::sleep_for(std::chrono::milliseconds(3)); };
    // A case with no edit on one side of the mark has `nullptr` there, and calling an empty
    // function object would throw.
    if (c.before_mark) c.before_mark(d, id, key);
    tick();
    const std::int64_t mark = lan_apply_now_ms();
    tick();
    if (c.after_mark) c.after_mark(d, id, key);
    d.paste = PasteLedger{};
    ASSERT_TRUE(records::lan_capture_begin(*d.store, {}).has_value());
    ApplyContext context = d.own();
    context.delivered_before_ms = mark;
    auto out = lan_apply_paste_change(d.paste, *d.store, c.group(created_text(key, "base")), context, false);
    ASSERT_TRUE(out.has_value()) << out.error().text();
    // A state that changes nothing answers an empty optional, which counts the same as no part
    // having been kept.
    EXPECT_EQ(out->has_value() && (*out)->met_away.parts.any(), c.stays);
    if (c.stays) EXPECT_TRUE(marked_changed(d, RecordKind::kPaste, id));
    // The baseline is set even where nothing was applied, as the session needs one to find later
    // edits; it is also read in the next line.
    ASSERT_TRUE(d.paste.entries.at(key).baseline);
    c.check(d, id, *d.paste.entries.at(key).baseline);
  }
}

// An agent's pin is an edit made here, but only the user's own marks bring a record into a
// marked-only selection: the agent's pin adds no selection mark, the user's does.
TEST(LanApplyPaste, AnAgentsPinCountsAsMadeHereButOnlyTheUsersPinSelectsTheRecord) {
  Device d("peer-b");
  const std::string by_agent = received_item(d, "peer-a:paste-agent");
  const std::string by_user = received_item(d, "peer-a:paste-user");
  ASSERT_TRUE(records::lan_capture_begin(*d.store, {}).has_value());
  agent_call(d, "set_record_pins", Json{{"requestId", "r1"}, {"kind", "paste"}, {"recordIds", {by_agent}},
                                        {"scope", "history"}, {"pinned", true}});
  {
    // The inner block ends the scope right after the user's pin, so the reads below run outside
    // it.
    storage::LanMarkIntentScope lan(true);
    ASSERT_TRUE(pins::record_pins_batch_apply(*d.store, "paste", "history", std::nullopt, {by_user}, true));
  }
  // The same two questions are put to both items. They agree that the pins were edited here and
  // differ in the selection marks, so neither answer can stand in for the other.
  for (const auto& [id, selected] : {std::pair{by_agent, false}, std::pair{by_user, true}}) {
    SCOPED_TRACE(id);
    auto marks = records::record_write_transaction(
        *d.store, [&](storage::Connection& conn) { return records::lan_mark_intent_markers(conn, "paste", id); });
    ASSERT_TRUE(marks.has_value()) << marks.error().display();
    EXPECT_EQ(!marks->empty(), selected);
    auto edits = records::record_write_transaction(
        *d.store, [&](storage::Connection& conn) { return storage::local_edits_read(conn, RecordKind::kPaste, id); });
    ASSERT_TRUE(edits.has_value());
    EXPECT_TRUE(edits->contains(storage::EditedPart::kPins));
  }
}

// Both devices edited the note since the baseline: the greater peer id's note is current, and
// the other stays a version of the item here.
TEST(LanApplyPaste, BothSidesEditingTheNoteKeepTheLosingNoteAsAVersion) {
  // Each device wins once, so the rule is tested for a note that stays and for one that is
  // replaced. The notes carry the peer ids, and "note of peer-b" must be current both times.
  for (const bool here_wins : {true, false}) {
    SCOPED_TRACE(here_wins ? "this device's note wins" : "the sender's note wins");
    Device d(here_wins ? "peer-b" : "peer-a"), sender(here_wins ? "peer-a" : "peer-b");
    const std::string key = sender.peer_id + ":paste-1";
    ASSERT_TRUE(lan_apply_paste_change(d.paste, *d.store, created_text(key, "base"), d.context_from(sender), false));
    const std::string id = d.paste.entries.at(key).local_id;
    write_note_here(d, id, "note of " + d.peer_id);
    SyncChange remote = with_note(text_change(key, "base"), "note of " + sender.peer_id);
    // Without its text the change is about the note alone, so a version or a conflict found
    // afterwards can come only from the notes.
    remote.text.reset();
    auto out = lan_apply_paste_change(d.paste, *d.store, remote, d.context_from(sender), false);
    ASSERT_TRUE(out.has_value()) << out.error().text();
    EXPECT_EQ(note_here(d, id), "note of peer-b");
    EXPECT_EQ(kept_notes(d, id), std::vector<std::string>{"note of peer-a"});
  }
}

TEST(LanApplyPaste, ANewTextReplacesTheOldFileWhichIsReleased) {
  Device d("peer-b");
  const std::string key = "peer-a:paste-3";
  ASSERT_TRUE(lan_apply_paste_change(d.paste, *d.store, created_text(key, "old"), d.own(), false));
  const std::string id = d.paste.entries.at(key).local_id;
  // Remembered before the apply, since afterwards the row points to the new file and the old one
  // could no longer be named.
  auto old_pk = *d.row(RecordKind::kPaste, id)->asset_file_pk;
  auto out = lan_apply_paste_change(d.paste, *d.store, text_change(key, "new"), d.own(), false);
  ASSERT_TRUE(out.has_value()) << out.error().text();
  ASSERT_TRUE(out->has_value());
  EXPECT_TRUE((*out)->content_changed);
  auto row = d.row(RecordKind::kPaste, id);
  EXPECT_EQ(row->paste->text_content, "new");
  EXPECT_NE(*row->asset_file_pk, old_pk);
  // The old file is put in the clean-up queue and not deleted within the apply. One entry shows
  // that it was released, and that this happened once.
  EXPECT_EQ(d.count("SELECT count(*) FROM asset_gc_queue WHERE asset_file_pk = " + std::to_string(old_pk)), 1);
}

TEST(LanApplyPaste, LiveTextLandsInTheTransferFolderWithBothMarks) {
  Device d("peer-b");
  PasteLedger fresh;
  const std::string key = "device-a:live-text-abc-1";
  // The `true` at the end makes this live text: the id begins with "lan-live-" and the file goes
  // to the transfer folder. It still carries the mark of a synced item beside the one of a
  // transfer.
  auto out = lan_apply_paste_change(fresh, *d.store, created_text(key, "live"), d.own(), true);
  ASSERT_TRUE(out.has_value()) << out.error().text();
  std::string id = "lan-live-" + sha256_hex(key);
  auto row = d.row(RecordKind::kPaste, id);
  ASSERT_TRUE(row);
  EXPECT_TRUE(row->asset_managed_path->starts_with("assets/paste/lan-transfer/"));
  EXPECT_EQ(row->paste->unknown_json.value("lanSyncReceived", false), true);
  EXPECT_EQ(row->paste->unknown_json.value("lanTransferReceived", false), true);
}

TEST(LanApplyPaste, AFailureAfterThePublishedFileTakesTheFileWithIt) {
  Device d("peer-b");
  SyncChange c = created_text("peer-a:paste-4", "text");
  c.organization = SyncOrganization{};
  // The name is 41 characters long, so the apply fails at the tags, when the text file is already
  // on disk. An earlier failure would not show whether the file is taken back.
  c.organization->tags = std::vector<std::string>{std::string(41, 'x')};  // past the tag-name limit
  auto out = lan_apply_paste_change(d.paste, *d.store, c, d.own(), false);
  ASSERT_FALSE(out.has_value());
  EXPECT_EQ(d.count("SELECT count(*) FROM paste_items"), 0);
  EXPECT_EQ(d.count("SELECT count(*) FROM asset_files"), 0);
  std::string folder = d.data_dir + "/assets/paste/lan-sync/" + sha256_hex(c.key);
  std::size_t files = 0;
  // Walking a folder that does not exist would throw. The folder itself may stay or go; what
  // counts is that no file is left in it.
  if (std::filesystem::exists(folder))
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(folder)) ++files;
  EXPECT_EQ(files, 0u);
  // The ledger must not remember a key whose item was rolled back, or a later attempt would be
  // taken for a change of an item that is held.
  EXPECT_TRUE(d.paste.entries.empty());
}

// Each folder of the received file's path is opened, or made, one level at a time and never
// through a link or a file: nothing lands outside the data directory, no row is written.
TEST(LanApplyPaste, ALinkOrFileInTheFolderChainIsRefused) {
  namespace fs = std::filesystem;
  struct Case {
    const char* name;
    bool record_level;  // the record's own folder, else the "lan-sync" folder above it
    enum { kLinkToFolder, kDanglingLink, kFile } what;
  };
  const Case cases[] = {{"record folder links out", true, Case::kLinkToFolder},
                        {"record folder is a dangling link", true, Case::kDanglingLink},
                        {"record folder is a file", true, Case::kFile},
                        {"lan-sync links out", false, Case::kLinkToFolder}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Device d("peer-b");
    SyncChange change = created_text("peer-a:paste-link", "text");
    // Placed beside the data directory, not in it, so that a file written through the link would
    // show up here.
    const std::string outside = d.data_dir + "-outside";
    fs::create_directories(outside);
    fs::create_directories(d.data_dir + "/assets/paste");
    std::string at = d.data_dir + "/assets/paste/lan-sync";
    // Here "lan-sync" is a real folder and the obstacle sits one level deeper. Otherwise
    // "lan-sync" itself is the link, so both levels below "assets/paste" are tried.
    if (c.record_level) {
      fs::create_directories(at);
      at += "/" + sha256_hex(change.key);
    }
    if (c.what == Case::kLinkToFolder) fs::create_directory_symlink(outside, at);
    // The target does not exist, so a simple test for existence would take this level for free.
    // Making folders through the link would create "missing" outside, which is checked for below.
    if (c.what == Case::kDanglingLink) fs::create_directory_symlink(outside + "/missing", at);
    // The stream is a temporary and closes at the end of the statement, so the file is complete
    // before the apply meets it.
    if (c.what == Case::kFile) std::ofstream(at) << "x";
    auto out = lan_apply_paste_change(d.paste, *d.store, change, d.own(), false);
    ASSERT_FALSE(out.has_value());
    EXPECT_NE(out.error().text().find("同步图片目录不能经过符号链接或文件"), std::string::npos) << out.error().text();
    EXPECT_TRUE(fs::is_empty(outside));
    EXPECT_FALSE(fs::exists(outside + "/missing"));
    EXPECT_EQ(d.count("SELECT count(*) FROM paste_items"), 0);
    // The folder lies outside the device's data directory and is used again by name in the next
    // case, so it is removed here to start that one empty.
    fs::remove_all(outside);
  }
}

TEST(LanApplyPaste, AReceivedItemIsCheckedForPrivacyAsAClipboardRecord) {
  Device d("peer-b");
  std::vector<std::optional<std::string>> sources;
  storage::privacy_written_record_hook_set(
      [&](storage::Connection&, RecordKind kind, const std::string&, const std::optional<std::string>& source,
          bool) -> storage::StorageResult<void> {
        if (kind == RecordKind::kPaste) sources.push_back(source);
        return {};
      });
  auto out = lan_apply_paste_change(d.paste, *d.store, created_text("peer-a:paste-5", "secret?"), d.own(), false);
  // Cleared before the first ASSERT. A failed one leaves the test at once, and the hook would then
  // still refer to `sources` after it is gone.
  storage::privacy_written_record_hook_set({});
  ASSERT_TRUE(out.has_value()) << out.error().text();
  ASSERT_EQ(sources.size(), 1u);
  // A received item is checked with "clipboard" as its source, whereas received OCR records are
  // checked with none.
  EXPECT_EQ(sources[0], "clipboard");
}

}  // namespace
}  // namespace tessmark::lan_sync

namespace tessmark::lan_sync {
namespace {

// Records of one transfer land in one content group the lists show, in the sender's order;
// a record whose group data tells another story is refused and leaves nothing behind.
TEST(LanApplyPaste, ATransferredGroupIsOneListedGroupAndAChangedStoryIsRefused) {
  Device d("peer-b");
  // The number goes into both the key and the text, so `id_of` with the same number finds the item
  // again. The position in the group is given separately and may differ from it.
  auto member = [](int n, TransferGroup g) {
    SyncChange c = created_text("peer-a:transfer-t1-" + std::to_string(n), "part " + std::to_string(n));
    c.group = std::move(g);
    return c;
  };
  // Position 0 of 3 in the group "Trip", created at 5. The records below copy this and change
  // single fields, so what they do not change agrees with the first two members.
  const TransferGroup trip{"g1", "source-1", "Trip", 0, 3, 5};
  auto listed = [&]() -> std::vector<content_browser::RecordGroup> {
    auto groups = content_browser::load_record_groups_in_transaction(*d.store, RecordKind::kPaste);
    EXPECT_TRUE(groups) << (groups ? "" : groups.error().display());
    return groups ? *groups : std::vector<content_browser::RecordGroup>{};
  };
  auto id_of = [](int n) { return lan_paste_local_id("peer-a:transfer-t1-" + std::to_string(n), false); };
  TransferGroup second = trip;
  second.position = 1;
  // The second member is sent first. The list must follow the positions and not the order of
  // arrival, so the expected ids below begin with member 0.
  ASSERT_TRUE(lan_apply_paste_change(d.paste, *d.store, member(1, second), d.own(), false));
  ASSERT_TRUE(lan_apply_paste_change(d.paste, *d.store, member(0, trip), d.own(), false));
  auto groups = listed();
  ASSERT_EQ(groups.size(), 1u);
  EXPECT_EQ(groups[0].name, "Trip");
  EXPECT_EQ(groups[0].created_at_ms, 5);
  EXPECT_EQ(groups[0].record_ids, (std::vector<std::string>{id_of(0), id_of(1)}));
  auto row = d.row(RecordKind::kPaste, id_of(0));
  ASSERT_TRUE(row && row->group);
  EXPECT_EQ(row->group->id, groups[0].id);
  EXPECT_FALSE(row->paste->unknown_json.contains("recordGroup"));  // the lists' form only

  struct Refusal {
    const char* name;
    TransferGroup group;
  };
  // Starts from the correct data for the free position 2 and lets the caller change one field.
  // Each refusal therefore has one cause, and with no change the result is the valid third member
  // used at the end.
  auto with = [&](auto change) {
    TransferGroup g = trip;
    g.position = 2;
    change(g);
    return g;
  };
  const Refusal refusals[] = {
      {"a position another member holds", with([](TransferGroup& g) { g.position = 1; })},
      {"another count", with([](TransferGroup& g) { g.count = 4; })},
      {"another name", with([](TransferGroup& g) { g.name = "Trip 2"; })},
      {"another creation time", with([](TransferGroup& g) { g.created_at_ms = 6; })},
  };
  for (const auto& r : refusals) {
    SCOPED_TRACE(r.name);
    auto out = lan_apply_paste_change(d.paste, *d.store, member(2, r.group), d.own(), false);
    ASSERT_FALSE(out.has_value());
    EXPECT_NE(out.error().text().find("SYNC_TRANSFER_CHANGED"), std::string::npos) << out.error().text();
    EXPECT_FALSE(d.row(RecordKind::kPaste, id_of(2)));
    // The refused record has no row, and the group still has its two members, so the refusal also
    // took back whatever joining had begun.
    EXPECT_EQ(listed()[0].record_ids.size(), 2u);
  }
  // After four refusals the true third member still gets in, which shows that they left nothing
  // behind that blocks its key or its position.
  ASSERT_TRUE(lan_apply_paste_change(d.paste, *d.store, member(2, with([](TransferGroup&) {})), d.own(), false));
  EXPECT_EQ(listed()[0].record_ids, (std::vector<std::string>{id_of(0), id_of(1), id_of(2)}));
}

TEST(LanSyncStatusOutcome, LeftOutRecordsAndConflictsReachTheStatus) {
  LanSyncState state;
  std::vector<std::pair<std::string, std::string>> left;
  for (int i = 0; i < 60; ++i) left.emplace_back("peer-a:" + std::to_string(i), "数据格式错误：同步图片超过 24 MiB 限制");
  // Of 60 warnings, numbers 10 to 59 are left: the list keeps the newest and drops from the front.
  lan_sync_note_outcome(state, left, 2);
  // A round that left nothing out clears no earlier warnings, and its conflict is added to the two
  // before, which makes three.
  lan_sync_note_outcome(state, {}, 1);
  auto status = lan_sync_status_locked_copy(state);
  ASSERT_EQ(status.warnings.size(), kLanWarningsKept);
  EXPECT_EQ(status.warnings.back(), "peer-a:59: 数据格式错误：同步图片超过 24 MiB 限制");
  EXPECT_EQ(status.warnings.front(), "peer-a:10: 数据格式错误：同步图片超过 24 MiB 限制");
  EXPECT_EQ(status.conflicts, 3u);
}

}  // namespace
}  // namespace tessmark::lan_sync
