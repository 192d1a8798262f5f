// Sync cycles against a real store: the session's triggers note what changed on the write
// connection, each cycle selects and builds the changes and empties the tables; the session
// keeps what the cycle answers as the session worker does.
#include <gtest/gtest.h>

#include <algorithm>
#include <limits>

#include "lan_sync/data/selection.h"
#include "lan_sync/wire/change_checks.h"
#include "records/record_sync.h"
#include "sync_store_fixture.h"

namespace tessmark::lan_sync {
namespace {

using testing::png_bytes;
using testing::all_on;
using testing::SyncStore;

// Drives selection cycles by hand and checks what each one answers. A test writes to the store,
// triggers note the touched records in temporary tables, and a cycle turns those notes into
// entries, exclusions, deletions and failures. The answer is folded back into the ledgers held
// here, so the next cycle compares against what the last one produced; the order of writes and
// cycles in a test is therefore part of its meaning. Records written before the session exists
// count as already there. The last test reads the trigger tables directly, without running a
// cycle.
struct Session {
  SyncStore& db;
  SyncScope scope = all_on();
  SelectionState selection;
  KindExchangeState<OcrSyncSnapshot> ocr;
  KindExchangeState<PasteSyncSnapshot> paste;
  KindExchangeState<PathSyncSnapshot> path;

  // Temporary tables and triggers belong to one SQLite connection, so they are created through
  // db.write, the road the later writes take. Anything inserted before this constructor runs
  // leaves no note, which is how tests make a record that existed before the session.
  explicit Session(SyncStore& store) : db(store) {
    auto r = db.write([](storage::Connection& conn) { return records::create_lan_session_tables(conn); });
    EXPECT_TRUE(r) << r.error().display();
  }

  // Folds one kind's answer into its state: entries first, then deletions, then exclusions. An
  // entry's baseline is stored even when it carries no change, since a later comparison needs the
  // newest snapshot.
  template <class S>
  static void keep(KindExchangeState<S>& state, KindCycleChanges<S>& part) {
    for (auto& e : part.entries) {
      state.key_by_id[e.baseline.id] = e.key;
      state.ledger[e.key] = SelectionLedgerEntry<S>{e.baseline, e.baseline.id};
    }
    // A deleted record loses its baseline but keeps its key and ledger entry. An id that was never
    // exchanged has no key here and is passed over.
    for (const auto& id : part.deleted_ids)
      if (auto it = state.key_by_id.find(id); it != state.key_by_id.end()) state.ledger[it->second].baseline.reset();
    // Exclusions only accumulate in this struct, so a record excluded once stays so until the
    // Session ends.
    state.excluded_ids.insert(part.new_excluded_ids.begin(), part.new_excluded_ids.end());
  }

  // Runs one selection in a write and keeps its outcome. On failure it records a test failure and
  // returns an empty answer before touching the ledgers, so a test expecting failure has to call
  // lan_prepare_selection itself.
  CycleChanges cycle() {
    SelectionContext ctx{selection, scope, "PEER", ocr, paste, path, db.store()};
    auto r = db.write([&](storage::Connection& conn) { return lan_prepare_selection(ctx, conn); });
    EXPECT_TRUE(r) << r.error().display();
    if (!r) return {};
    selection = ctx.selection_state;
    keep(ocr, r->ocr);
    // Replaced rather than merged: an id that no longer waits must drop out, or it would be
    // examined again in each later cycle.
    ocr.deferred_ids = r->next_deferred_ids;
    keep(paste, r->paste);
    keep(path, r->path);
    return std::move(*r);
  }

  // Adds up five of the temporary tables, so 0 means that each of them is empty. The table of
  // session records is left out, because it is not emptied by a cycle.
  std::int64_t pending_rows() {
    return db.value(
        "SELECT (SELECT count(*) FROM temp.tessmark_lan_records) + (SELECT count(*) FROM temp.tessmark_lan_pastes) + "
        "(SELECT count(*) FROM temp.tessmark_lan_paths) + (SELECT count(*) FROM temp.tessmark_lan_annotations) + "
        "(SELECT count(*) FROM temp.tessmark_lan_mark_intents)");
  }
};

// Keeps the order of the entries, so comparing the result with a vector checks the order as well
// as the keys.
template <class S>
std::vector<std::string> keys_of(const KindCycleChanges<S>& part) {
  std::vector<std::string> out;
  for (const auto& e : part.entries) out.push_back(e.key);
  return out;
}

TEST(SyncSelectionOrdinary, SendsWhatWasCreatedOrExchangedDuringTheSession) {
  SyncStore db;
  // Inserted ahead of the Session on purpose of the case below: its later edit fires a trigger,
  // yet the record was neither created nor exchanged in this session.
  db.ocr("old", 1, "before the session", db.add_file("assets/old.png", png_bytes(2, 2, 1)));
  Session s(db);
  EXPECT_TRUE(s.cycle().ocr.entries.empty()) << "two cycles without changes answer nothing";

  db.ocr("new", 2, "during", db.add_file("assets/new.png", png_bytes(2, 2, 2)));
  db.exec("UPDATE ocr_records SET result='edited' WHERE id='old'");
  db.ocr("flash", 3, "gone at once", std::nullopt);
  db.exec("DELETE FROM ocr_records WHERE id='flash'");
  auto first = s.cycle();
  // Three records were touched, one goes: "old" predates the session and "flash" was gone before
  // the cycle ran. An OCR key is the peer id, a colon and the record id.
  ASSERT_EQ(keys_of(first.ocr), std::vector<std::string>{"PEER:new"});
  ASSERT_TRUE(first.ocr.entries[0].change);
  EXPECT_TRUE(first.ocr.entries[0].change->created);
  EXPECT_TRUE(first.ocr.new_excluded_ids.empty()) << "a record that existed before stays out without being excluded";
  EXPECT_EQ(s.pending_rows(), 0);

  // Touched without any change of its snapshot: no entry; an annotation saved on its image: sent.
  db.exec("UPDATE ocr_records SET unknown_json=unknown_json WHERE id='new'");
  // SQLite runs update triggers even when a column is set to its own value, so the record is
  // examined; its snapshot equals the baseline kept from the first cycle and yields nothing.
  EXPECT_TRUE(s.cycle().ocr.entries.empty());
  // An annotation row points at the image asset and not at the record, so the selection has to
  // find the record through its image.
  const std::int64_t image = db.value("SELECT image_asset_file_pk FROM ocr_records WHERE id='new'");
  const std::int64_t rendered = db.add_file("assets/annotations/new.png", png_bytes(2, 2, 3));
  db.exec("INSERT INTO annotation_documents(source_asset_file_pk, rendered_asset_file_pk, document_json, source_width, "
          "source_height, output_width, output_height, updated_at_ms) VALUES (" + std::to_string(image) + "," +
          std::to_string(rendered) +
          ", '{\"objects\":[],\"schemaVersion\":1,\"artboardWidth\":2,\"artboardHeight\":2,\"sourceLeft\":0,"
          "\"sourceTop\":0}', 2, 2, 2, 2, 7)");
  auto annotated = s.cycle();
  ASSERT_EQ(annotated.ocr.entries.size(), 1u);
  ASSERT_TRUE(annotated.ocr.entries[0].change && annotated.ocr.entries[0].change->annotation);
  EXPECT_TRUE(annotated.ocr.entries[0].change->annotation->set);
  // The key was exchanged in the first cycle, so this is an update and no longer a creation.
  EXPECT_FALSE(annotated.ocr.entries[0].change->created);

  // A new record without image waits, and is examined again without any trigger.
  db.ocr("noimg", 4, "waiting", std::nullopt);
  auto waiting = s.cycle();
  EXPECT_TRUE(waiting.ocr.entries.empty());
  // The helper stores this set in the OCR state, and that alone carries "noimg" into the next
  // cycle, as its change row is already consumed.
  EXPECT_TRUE(waiting.next_deferred_ids.contains("noimg"));
  const std::int64_t late = db.add_file("assets/noimg.png", png_bytes(2, 2, 4));
  auto r = db.write([&](storage::Connection& conn) -> storage::StorageResult<void> {
    // Written on another road than the record table's triggers see: only the deferred set brings it.
    return conn.execute_batch("DROP TRIGGER temp.tessmark_lan_ocr_update; UPDATE ocr_records SET image_asset_file_pk=" +
                              std::to_string(late) + " WHERE id='noimg'");
  });
  ASSERT_TRUE(r);
  EXPECT_EQ(keys_of(s.cycle().ocr), std::vector<std::string>{"PEER:noimg"});

  // Deleted after it was exchanged: reported, no change under an ordinary rule.
  db.exec("DELETE FROM ocr_records WHERE id='new'");
  // Only the update trigger was dropped above; the delete trigger still stands and notes this row.
  auto deleted = s.cycle();
  // Deletions are reported by local record id, without the peer prefix that entry keys have.
  EXPECT_EQ(deleted.ocr.deleted_ids, std::vector<std::string>{"new"});
  EXPECT_TRUE(deleted.ocr.removal_changes.empty());
}

TEST(SyncSelectionOrdinary, CategoriesClipboardRecordsAndOtherKinds) {
  SyncStore db;
  Session s(db);
  // The scope is read anew by each cycle, so switching a flag here takes effect at the next call
  // without a new Session.
  s.scope.flag("paste") = false;
  s.scope.flag("fileClipboardCollected") = false;
  db.paste_text("p", 10, "text while paste is off");
  db.paste_text("lan-live-1", 11, "received live text");
  const std::string file = db.tmp() + "/doc.txt";
  std::ofstream(file) << "x";
  db.path("f", 12, file);
  db.path("clipboard-file-1-2-3", 13, file);
  db.exec("UPDATE path_references SET unknown_json=json_set(unknown_json,'$.favoriteAtMs',4) WHERE id='f'");
  auto first = s.cycle();
  // The comparison covers the whole list: the received live text is absent from it, and the next
  // check shows that it is not sent either. It is passed over rather than excluded.
  EXPECT_EQ(first.paste.new_excluded_ids, std::vector<std::string>{"p"});
  EXPECT_TRUE(first.paste.entries.empty());
  // Paths put "path-" before the record id and pastes put "paste-", so equal ids of different
  // kinds give different keys.
  ASSERT_EQ(keys_of(first.path), std::vector<std::string>{"PEER:path-f"}) << "a clipboard-collected file stays out";
  const SyncChange& change = *first.path.entries[0].change;
  // The insert and the later favourite update fall into one cycle and come out as a single
  // creation that already holds the favourite.
  EXPECT_TRUE(change.created);
  EXPECT_EQ(change.timestamp, 12);
  EXPECT_EQ(change.favorite, true);
  EXPECT_FALSE(change.file) << "the file part is attached when the file is staged";

  // Excluded for the rest of the session, even with the category back on.
  s.scope.flag("paste") = true;
  db.exec("UPDATE paste_items SET text_content='edited' WHERE id='p'");
  // The first cycle put "p" among the excluded ids, and that outweighs both the edit and the flag;
  // only a record made after the switch follows the new setting.
  EXPECT_TRUE(s.cycle().paste.entries.empty());
  db.paste_text("p2", 14, "now on");
  EXPECT_EQ(keys_of(s.cycle().paste), std::vector<std::string>{"PEER:paste-p2"});

  // Favourite unchanged against the baseline, nothing else: no change, baseline refreshed.
  db.exec("UPDATE path_references SET filename='renamed' WHERE id='f'");
  auto refreshed = s.cycle();
  // An entry may exist without a change. Code that walks entries has to test the change before
  // dereferencing it, while the baseline is still worth keeping.
  ASSERT_EQ(refreshed.path.entries.size(), 1u);
  EXPECT_FALSE(refreshed.path.entries[0].change);
}

TEST(SyncSelection, ARecordWhoseDataFailsIsLeftOutAndTheCycleGoesOn) {
  SyncStore db;
  Session s(db);
  // One MiB past the limit: 24 MiB + 1 MiB = 25 MiB, which is why the expected error below names
  // 24 MiB.
  const std::string huge(kSyncImageMaxBytes + 1024 * 1024, 'x');
  db.ocr("huge", 1, "25 MiB image", db.add_file("assets/huge.png", huge));
  for (int i = 0; i < 10; ++i)
    db.ocr("n" + std::to_string(i), 10 + i, "normal", db.add_file("assets/n" + std::to_string(i) + ".png", png_bytes(2, 2, i)));
  db.paste_text("kind", 30, "text first");
  auto cycle = s.cycle();
  EXPECT_EQ(cycle.ocr.entries.size(), 10u);
  ASSERT_EQ(cycle.left_out.size(), 1u);
  EXPECT_EQ(cycle.left_out[0].key, "PEER:huge");
  EXPECT_NE(cycle.left_out[0].error.find("24 MiB"), std::string::npos);
  // The failing record's note is cleared with the others, so it is not tried again until something
  // touches it.
  EXPECT_EQ(s.pending_rows(), 0);
  // Starts at 1 because each entry is compared with the one before it. Strictly rising keys also
  // rule out the same record appearing twice.
  for (std::size_t i = 1; i < cycle.ocr.entries.size(); ++i)
    EXPECT_LT(cycle.ocr.entries[i - 1].baseline.record_pk, cycle.ocr.entries[i].baseline.record_pk);

  // A paste item whose kind changed since it was exchanged: left out, the other change goes.
  const std::int64_t img = db.add_file("paste/kind.png", png_bytes(2, 2, 7));
  // The ledger holds this item as text from the first cycle, so the new kind conflicts with its
  // baseline and not with anything in the row itself.
  db.exec("UPDATE paste_items SET kind='image', asset_file_pk=" + std::to_string(img) + " WHERE id='kind'");
  db.exec("UPDATE ocr_records SET result='again', row_version=row_version+1 WHERE id='n3'");
  auto next = s.cycle();
  // Still one and not two: "huge" was not touched since its failure, so it is not reported a
  // second time.
  ASSERT_EQ(next.left_out.size(), 1u);
  EXPECT_EQ(next.left_out[0].key, "PEER:paste-kind");
  EXPECT_EQ(next.left_out[0].error, "数据格式错误：同步记录类型不能改变");
  EXPECT_EQ(keys_of(next.ocr), std::vector<std::string>{"PEER:n3"});
}

TEST(SyncSelectionMarkedOnly, MarksBringRecordsInAndTheirLossWithdrawsThem) {
  SyncStore db;
  db.ocr("pre", 1, "before", db.add_file("assets/pre.png", png_bytes(2, 2, 1)),
         R"({"favoriteAtMs":5})");
  Session s(db);
  s.scope.selection = default_selection_rule();
  s.scope.selection.marked_only = true;
  s.scope.selection.favorites = true;
  s.scope.selection.groups = false;
  s.selection.rule = s.scope.selection;  // as the session adopts a scope before the user marks
  // ASSERT_TRUE inside a lambda leaves only the lambda, so a failed mark is recorded but the test
  // body runs on.
  auto mark = [&](const std::string& kind, const std::string& id, const std::string& marker) {
    auto r = db.write([&](storage::Connection& conn) { return records::lan_mark_intent_insert(conn, kind, id, marker); });
    ASSERT_TRUE(r);
  };
  // Marked like "m" below, but the record predates the session and the rule does not ask for
  // existing ones, so the mark alone does not bring it in.
  mark("ocr", "pre", "favorite");
  db.ocr("m", 2, "marked", db.add_file("assets/m.png", png_bytes(2, 2, 2)), R"({"favoriteAtMs":6})");
  mark("ocr", "m", "favorite");
  auto first = s.cycle();
  ASSERT_EQ(keys_of(first.ocr), std::vector<std::string>{"PEER:m"}) << "an existing record needs includeExisting";
  const SyncChange& sent = *first.ocr.entries[0].change;
  // A record entering the selection carries its whole payload, because the receiving side has
  // nothing of it yet.
  EXPECT_TRUE(sent.created && sent.image && sent.timestamp);
  ASSERT_TRUE(sent.organization);
  EXPECT_EQ(sent.organization->selected, true);
  EXPECT_EQ(sent.organization->selection_generation, 1u);
  EXPECT_EQ(sent.organization->selection_rule, selection_rule_fingerprint(s.scope.selection));
  EXPECT_TRUE(check_sync_change_shape(sent));

  // Still a favourite, marker gone: stays selected under the same generation.
  db.exec("UPDATE ocr_records SET result='edited', row_version=row_version+1 WHERE id='m'");
  auto still = s.cycle();
  ASSERT_EQ(still.ocr.entries.size(), 1u);
  EXPECT_EQ(still.ocr.entries[0].change->organization->selection_generation, 1u);
  EXPECT_FALSE(still.ocr.entries[0].change->created);
  // The map is keyed by kind and id together, since ids may repeat between kinds; its value is the
  // generation the record was selected under.
  EXPECT_EQ((s.selection.selected_records.at({"ocr", "m"})), 1u);

  // No longer a favourite: withdrawn with its old generation, no payload.
  db.exec("UPDATE ocr_records SET unknown_json=json_remove(unknown_json,'$.favoriteAtMs') WHERE id='m'");
  auto gone = s.cycle();
  ASSERT_EQ(gone.ocr.entries.size(), 1u);
  const SyncChange& withdrawn = *gone.ocr.entries[0].change;
  // True only if none of the four is present: a withdrawal carries organization data and no
  // payload.
  EXPECT_FALSE(withdrawn.created || withdrawn.image || withdrawn.content || withdrawn.timestamp);
  EXPECT_EQ(withdrawn.organization->selected, false);
  EXPECT_EQ(withdrawn.organization->selection_generation, 1u);
  EXPECT_TRUE(check_sync_change_shape(withdrawn));
  EXPECT_FALSE(s.selection.selected_records.contains({"ocr", "m"}));

  // A marker the rule does not open ("favorite" with favorites off) brings nothing, even when
  // the record matches otherwise (pinned, pins on).
  s.scope.selection.favorites = false;
  // Only the scope changes here, not the rule held in the selection state, so the next cycle meets
  // a difference between the two and adopts the new rule.
  s.scope.selection.pins = true;
  EXPECT_TRUE(s.cycle().ocr.entries.empty()) << "a rule change alone sends nothing";
  db.ocr("p", 3, "pinned", db.add_file("assets/p.png", png_bytes(2, 2, 3)), R"({"favoriteAtMs":7})");
  db.pin("history_pins", "ocr_records", "record_pk", "p");
  mark("ocr", "p", "favorite");
  auto other = s.cycle();
  EXPECT_TRUE(other.ocr.entries.empty());
  // The failed mark used up no number and the rule change did not reset the count, so the next
  // selected record gets 1 + 1 = 2.
  EXPECT_EQ(s.selection.last_generation, 1u) << "a rule change keeps the generations rising";
  mark("ocr", "p", "pin");
  auto pinned = s.cycle();
  ASSERT_EQ(keys_of(pinned.ocr), std::vector<std::string>{"PEER:p"});
  EXPECT_EQ(pinned.ocr.entries[0].change->organization->selection_generation, 2u);

  // Generations stop at the largest value.
  s.selection.last_generation = std::numeric_limits<std::uint64_t>::max();
  db.ocr("top", 4, "last", db.add_file("assets/top.png", png_bytes(2, 2, 5)));
  db.pin("history_pins", "ocr_records", "record_pk", "top");
  mark("ocr", "top", "pin");
  auto top = s.cycle();
  ASSERT_EQ(top.ocr.entries.size(), 1u);
  EXPECT_EQ(top.ocr.entries[0].change->organization->selection_generation, std::numeric_limits<std::uint64_t>::max());
}

TEST(SyncSelectionMarkedOnly, AGroupMarkOnOneMemberMarksTheWholeGroup) {
  SyncStore db;
  Session s(db);
  for (const char* id : {"g1", "g2", "g3"}) db.paste_text(id, 5, id);
  // Shares the id "g1" with a paste item, so a lookup by id alone would pull it into the group.
  db.ocr("g1", 6, "same id, other kind", db.add_file("assets/g1.png", png_bytes(2, 2, 1)));
  db.group("grp", "Group", "paste", {"g1", "g2", "g3"});
  s.scope.selection = default_selection_rule();
  s.scope.selection.marked_only = true;
  s.scope.selection.groups = true;
  s.scope.selection.all_groups = false;
  // The group is spelled three ways: "paste:grp" in the rule, "group:grp" as the marker and
  // "PEER:grp" in the change that is sent.
  s.scope.selection.group_keys = {"paste:grp"};
  s.scope.selection.whole_groups = true;
  s.selection.rule = s.scope.selection;
  // "g3" is left unmarked; it can reach the answer only through its group.
  for (const char* id : {"g1", "g2"}) {
    auto r = db.write([&](storage::Connection& conn) { return records::lan_mark_intent_insert(conn, "paste", id, "group:grp"); });
    ASSERT_TRUE(r);
  }
  auto cycle = s.cycle();
  ASSERT_TRUE(s.selection.report);
  // The first figure is 3 although two records were marked. The extra parentheses keep the commas
  // inside the braces from splitting the macro's arguments.
  EXPECT_EQ(*s.selection.report, (SelectionReport{3, 0, 0}));
  EXPECT_EQ(keys_of(cycle.paste), (std::vector<std::string>{"PEER:paste-g1", "PEER:paste-g2", "PEER:paste-g3"}));
  EXPECT_TRUE(cycle.ocr.entries.empty()) << "only members of the marked record's kind";
  for (const auto& e : cycle.paste.entries) {
    ASSERT_TRUE(e.change && e.change->organization && e.change->organization->group);
    EXPECT_EQ(e.change->organization->group->set->key, "PEER:grp");
  }

  // The rule changes: every record leaves the selection without a withdrawing change.
  s.scope.selection.group_keys = {"paste:other"};
  db.exec("UPDATE paste_items SET text_content='x' WHERE id='g2'");
  // "g2" was edited as well, yet it gives no entry: it is no longer selected under the new rule.
  auto after = s.cycle();
  EXPECT_TRUE(s.selection.selected_records.empty());
  EXPECT_FALSE(s.selection.report);
  EXPECT_TRUE(after.paste.entries.empty());

  // A tag name the rule cannot hold fails the cycle as a whole (it is no record's fault), and
  // the tables stay for the next cycle.
  s.scope.selection.tags_enabled = true;
  s.scope.selection.tag_names = {"   "};
  // Sets the held rule equal to the scope's, so the cycle does not take the road of a rule change.
  s.selection.rule = s.scope.selection;
  db.exec("UPDATE paste_items SET text_content='y' WHERE id='g3'");
  // Built by hand because the cycle helper treats an error as a test failure, and here the error
  // is the wanted result.
  SelectionContext ctx{s.selection, s.scope, "PEER", s.ocr, s.paste, s.path, db.store()};
  auto failed = db.write([&](storage::Connection& conn) { return lan_prepare_selection(ctx, conn); });
  EXPECT_FALSE(failed);
  // The one row is the edit of "g3"; the note for "g2" was consumed by the cycle before.
  EXPECT_EQ(s.pending_rows(), 1);
}

}  // namespace
}  // namespace tessmark::lan_sync

namespace tessmark::lan_sync {
namespace {

TEST(SyncSessionTables, TriggersNoteEveryChangeMadeOnTheWriteConnection) {
  SyncStore db;
  db.ocr("o", 1, "t", std::nullopt);
  db.paste_text("p", 1, "t");
  db.path("f", 1, "/tmp/f.txt");
  db.exec("INSERT INTO tags(id, name, name_key) VALUES ('t1','one','one')");
  Session s(db);
  // Reads and clears one kind's rows in the same write, so each case sees its own notes. A row
  // noted for another kind stays and would show up when that kind is next read.
  auto rows = [&](storage::RecordKind kind) {
    auto r = db.write([&](storage::Connection& conn) -> storage::StorageResult<std::vector<records::LanChangeRow>> {
      auto out = records::lan_change_rows(conn, kind);
      if (auto c = records::lan_clear_change_rows(conn, kind); !c) return std::unexpected(c.error());
      return out;
    });
    EXPECT_TRUE(r);
    std::vector<std::pair<std::string, bool>> out;
    for (const auto& row : *r) out.emplace_back(row.id, row.created);
    return out;
  };
  using Rows = std::vector<std::pair<std::string, bool>>;
  struct Case {
    const char* what;
    std::string sql;
    storage::RecordKind kind;
    Rows want;
  };
  // The order matters. The rename reaches "p" only through the link made just before it, that link
  // assumes "t1" has key 1, and "f" is deleted last because the pin and note cases need it. A true
  // second value marks a row as created, which the hand-kept paste gets from an update.
  const Case cases[] = {
      {"insert", "INSERT INTO ocr_records(id, timestamp_ms, sort_key, created_at_ms, updated_at_ms) VALUES ('n',1,1,1,1)",
       storage::RecordKind::kOcr, {{"n", true}}},
      {"update", "UPDATE ocr_records SET result='x' WHERE id='o'", storage::RecordKind::kOcr, {{"o", false}}},
      {"kept by hand", "UPDATE paste_items SET unknown_json='{\"clipboard_collection_manual\":true}' WHERE id='p'",
       storage::RecordKind::kPaste, {{"p", true}}},
      {"pin", "INSERT INTO path_reference_pins(path_ref_pk, position, pinned_at_ms) SELECT path_ref_pk, 0, 1 FROM "
              "path_references WHERE id='f'", storage::RecordKind::kPathRef, {{"f", false}}},
      {"tag link", "INSERT INTO paste_item_tags(item_pk, tag_pk) SELECT item_pk, 1 FROM paste_items WHERE id='p'",
       storage::RecordKind::kPaste, {{"p", false}}},
      {"tag rename", "UPDATE tags SET name='uno' WHERE id='t1'", storage::RecordKind::kPaste, {{"p", false}}},
      {"note", "INSERT INTO record_notes(kind, record_id, content, row_version, updated_at_ms) VALUES ('path_ref','f','n',1,1)",
       storage::RecordKind::kPathRef, {{"f", false}}},
      {"group member", "INSERT INTO content_groups(id, name) VALUES ('g','G'); INSERT INTO content_group_members(kind, "
                       "record_id, group_id, position) VALUES ('ocr','o','g',0)", storage::RecordKind::kOcr, {{"o", false}}},
      {"delete", "DELETE FROM path_references WHERE id='f'", storage::RecordKind::kPathRef, {{"f", false}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    db.exec(c.sql);
    EXPECT_EQ(rows(c.kind), c.want);
  }
  // Clearing the change rows after each case leaves this table alone, so it still holds a row at
  // the end.
  EXPECT_EQ(db.value("SELECT count(*) FROM temp.tessmark_lan_session_records"), 1);

  // Ended: tables and triggers are gone, writes go on.
  auto dropped = db.write([](storage::Connection& conn) { return records::drop_lan_session_tables(conn); });
  ASSERT_TRUE(dropped);
  EXPECT_EQ(db.value("SELECT count(*) FROM sqlite_temp_master WHERE name LIKE 'tessmark_lan_%'"), 0);
  // A trigger left behind would now name a missing table and make this update fail.
  db.exec("UPDATE ocr_records SET result='after' WHERE id='o'");
}

}  // namespace
}  // namespace tessmark::lan_sync
