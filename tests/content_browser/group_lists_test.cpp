// The group lists and the history scope summary answer as the statements they replaced through
// every kind of write: stored groups' live members and favourite flags as the member
// conditions on the records give them, legacy groups as a scan of every record finds them, and
// the scope summary's favourite facts as the scope statements answer them.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "content_browser/content_browser.h"
#include "content_browser/stored_group_copy.h"
#include "records/content_groups.h"
#include "records/record_lists.h"
#include "storage/record_facets.h"
#include "storage/schema.h"
#include "storage/storage_sql.h"
#include "testing/ipc_session.h"
#include "testing/record_mix_store.h"
#include "testing/temp_dir.h"
#include "support/text.h"

namespace tessmark {
namespace {

using storage::RecordKind;

// Writes that change which members are live, which records are favourites (the stored mark is
// a whole positive number; other values only look like one), the scope, and the legacy groups.
const std::pair<const char*, const char*> kWrites[] = {
    {"favourite marks of every form",
     "UPDATE ocr_records SET unknown_json = json_set(unknown_json, '$.favoriteAtMs', CASE record_pk % 5 WHEN 0 THEN 5 "
     "WHEN 1 THEN 5.5 WHEN 2 THEN '7' WHEN 3 THEN 0 ELSE -1 END) WHERE id IN (SELECT record_id FROM "
     "content_group_members WHERE kind = 'ocr' LIMIT 10);"
     "UPDATE paste_items SET unknown_json = json_set(unknown_json, '$.favoriteAtMs', json('true')) WHERE item_pk % 50 = 7"},
    {"favourites only archived",
     "UPDATE path_references SET unknown_json = json_remove(unknown_json, '$.favoriteAtMs') WHERE archived_month IS NULL;"
     "UPDATE path_references SET unknown_json = json_set(unknown_json, '$.favoriteAtMs', '9') WHERE archived_month IS "
     "NULL AND path_ref_pk % 7 = 0"},
    {"an archived favourite pinned to the history",
     "INSERT OR IGNORE INTO path_reference_pins(path_ref_pk, position, pinned_at_ms) SELECT path_ref_pk, 900, 1 FROM "
     "path_references WHERE archived_month IS NOT NULL AND json_type(unknown_json, '$.favoriteAtMs') = 'integer' LIMIT 1"},
    {"no favourite left in the history scope",
     "UPDATE path_references SET unknown_json = json_remove(unknown_json, '$.favoriteAtMs') WHERE path_ref_pk IN (SELECT "
     "path_ref_pk FROM path_reference_pins)"},
    {"members deleted, restored and removed",
     "UPDATE ocr_records SET deleted_at_ms = 7 WHERE id IN (SELECT record_id FROM content_group_members WHERE kind = "
     "'ocr' AND position % 3 = 0);"
     "UPDATE ocr_records SET deleted_at_ms = NULL WHERE id IN (SELECT record_id FROM content_group_members WHERE kind = "
     "'ocr' AND position % 6 = 0);"
     "DELETE FROM paste_items WHERE id IN (SELECT record_id FROM content_group_members WHERE kind = 'paste' LIMIT 2)"},
    {"a group whose every member is deleted",
     "UPDATE ocr_records SET deleted_at_ms = 9 WHERE id IN (SELECT record_id FROM content_group_members WHERE group_id "
     "= 'g1')"},
    {"groups made, moved into and deleted",
     "INSERT INTO content_groups(id, name, created_at_ms) VALUES ('late', 'late group', 2100000000000), ('mixed', "
     "'mixed', NULL);"
     "INSERT INTO content_group_members(kind, record_id, group_id, position) SELECT 'paste', id, 'late', item_pk FROM "
     "paste_items WHERE item_pk % 30 = 16 AND NOT EXISTS(SELECT 1 FROM content_group_members m WHERE m.kind = 'paste' "
     "AND m.record_id = paste_items.id);"
     "INSERT INTO content_group_members(kind, record_id, group_id, position) SELECT 'path_ref', id, 'mixed', 0 FROM "
     "path_references WHERE path_ref_pk % 20 = 9 AND NOT EXISTS(SELECT 1 FROM content_group_members m WHERE m.kind = "
     "'path_ref' AND m.record_id = path_references.id);"
     "UPDATE content_group_members SET group_id = 'mixed' WHERE kind = 'ocr' AND group_id = 'g3' AND position % 2 = 0;"
     "DELETE FROM content_groups WHERE id = 'g4'"},
    // Past a hundred groups the members are read all at once instead of group by group.
    {"a hundred and twenty groups more",
     "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 120) INSERT INTO content_groups(id, "
     "name, created_at_ms) SELECT 'many' || i, 'many ' || i, 1800000000000 + i FROM n;"
     "INSERT INTO content_group_members(kind, record_id, group_id, position) SELECT 'ocr', id, 'many' || (ROW_NUMBER() "
     "OVER (ORDER BY record_pk) % 120 + 1), record_pk % 3 FROM ocr_records WHERE record_pk % 10 IN (1, 2) AND NOT EXISTS(SELECT 1 FROM "
     "content_group_members m WHERE m.kind = 'ocr' AND m.record_id = ocr_records.id)"},
    {"legacy groups: valid, without a name, unreadable, in a stored group",
     "UPDATE ocr_records SET unknown_json = json_set(unknown_json, '$.imageGroup', json_object('id', 'old', 'name', "
     "'old group', 'position', record_pk % 3, 'createdAtMs', 2200000000000)) WHERE record_pk % 97 = 1;"
     "UPDATE ocr_records SET unknown_json = json_set(unknown_json, '$.imageGroup', json_object('id', 'nameless')) "
     "WHERE record_pk % 89 = 2;"
     "UPDATE path_references SET unknown_json = json_set(unknown_json, '$.recordGroup', json_object('id', 'bad', "
     "'name', 7)) WHERE path_ref_pk % 30 = 19;"
     "UPDATE path_references SET unknown_json = json_set(unknown_json, '$.recordGroup', json_object('id', 'folder', "
     "'name', 'folder', 'position', 0)) WHERE path_ref_pk % 30 = 29;"
     "UPDATE paste_items SET unknown_json = json_set(unknown_json, '$.recordGroup', json_object('id', 'lg1', 'name', "
     "'taken')) WHERE id IN (SELECT record_id FROM content_group_members WHERE kind = 'paste' LIMIT 1)"},
    {"legacy marks of other forms and cleared",
     "UPDATE ocr_records SET unknown_json = json_set(unknown_json, '$.imageGroup', 'just text') WHERE record_pk % 83 = 5;"
     "UPDATE paste_items SET unknown_json = json_remove(unknown_json, '$.recordGroup') WHERE item_pk % 2 = 0;"
     "UPDATE ocr_records SET deleted_at_ms = 11 WHERE record_pk % 97 = 1 AND record_pk % 2 = 0"},
    {"archive, restore and pins",
     "UPDATE ocr_records SET archived_month = '2024-03' WHERE record_pk % 13 = 0;"
     "UPDATE paste_items SET archived_month = NULL WHERE archived_month IS NOT NULL AND item_pk % 4 = 0;"
     "INSERT OR IGNORE INTO history_pins(record_pk, position, pinned_at_ms) SELECT record_pk, 700 + record_pk, 1 FROM "
     "ocr_records WHERE archived_month IS NOT NULL LIMIT 5"},
    {"records renamed and replaced",
     "UPDATE ocr_records SET id = 'renamed-' || id WHERE id IN (SELECT record_id FROM content_group_members WHERE kind "
     "= 'ocr' LIMIT 3);"
     "INSERT OR REPLACE INTO paste_items(item_pk, id, kind, text_content, asset_file_pk, filename, modified_at_ms, "
     "unknown_json) SELECT 90002, record_id, 'text', 'again', 2, 'a.txt', 1800000000001, '{\"favoriteAtMs\":3}' FROM "
     "content_group_members WHERE kind = 'paste' LIMIT 1"},
};

// The stored groups' live members with their favourite flags, by the member conditions on the
// records themselves.
std::vector<std::tuple<std::string, std::string, std::string, bool>> stored_members(storage::Connection& conn) {
  // The rows are sorted by group id and then by position, kind and record id. listed_members sorts
  // its groups the same way and keeps their member order, so the two vectors can be compared
  // directly.
  return conn
      .query_all("SELECT g.id, m.kind, m.record_id, " + records::group_member_favorite_sql() +
                     " FROM content_groups g JOIN content_group_members m ON m.group_id = g.id WHERE " +
                     records::group_member_live_sql() + " ORDER BY g.id, m.position, m.kind, m.record_id",
                 [](const storage::Row& r) -> storage::StorageResult<std::tuple<std::string, std::string, std::string, bool>> {
                   return std::tuple{r.get_text(0).value(), r.get_text(1).value(), r.get_text(2).value(),
                                     r.get_bool(3).value()};
                 })
      .value();
}

// Flattens the listed groups into the same tuples that stored_members reads. Legacy groups are
// skipped because they have no rows in content_groups. They are told apart by their id's prefix,
// so this works only while no stored group has an id that begins with it.
std::vector<std::tuple<std::string, std::string, std::string, bool>> listed_members(
    const std::vector<content_browser::ContentGroup>& groups) {
  std::vector<std::tuple<std::string, std::string, std::string, bool>> out;
  std::vector<const content_browser::ContentGroup*> stored;
  for (const auto& g : groups)
    if (!g.id.starts_with("legacy:")) stored.push_back(&g);
  // The list comes in an order of its own, which is not under test here, so the groups are put in
  // id order first. Only pointers are moved and the list itself stays as it was.
  std::sort(stored.begin(), stored.end(), [](auto* a, auto* b) { return a->id < b->id; });
  // The favourite flags run parallel to the members, one flag at the same index for each.
  for (const auto* g : stored)
    for (std::size_t i = 0; i < g->members.size(); ++i)
      out.emplace_back(g->id, std::string(storage::record_kind_text(g->members[i].kind)), g->members[i].id,
                       g->favorite_flags[i]);
  return out;
}

// The group list and each kind's groups as JSON.
Json group_answers(storage::Connection& conn) {
  // Gathers the list of all groups and one list per kind in a single object, so two ways of
  // reading can be compared with one equality. The caller should have a transaction open, so that
  // all the lists see the same snapshot.
  Json out = Json::object();
  auto all = content_browser::content_groups_list_all(conn);
  EXPECT_TRUE(all.has_value());
  out["all"] = Json::array();
  for (const auto& g : all.value()) out["all"].push_back(content_browser::content_group_to_json(g));
  for (RecordKind kind : storage::kRecordKinds) {
    auto groups = content_browser::load_record_groups_for_kind(conn, kind);
    EXPECT_TRUE(groups.has_value());
    Json& list = out[std::string(storage::record_kind_text(kind))] = Json::array();
    for (const auto& g : groups.value()) list.push_back(content_browser::record_group_to_json(g));
  }
  return out;
}

// The per-kind scope facts as the statements over every record answered them.
std::tuple<std::int64_t, bool, bool> scope_by_statement(storage::Connection& conn, RecordKind kind) {
  // Gives three facts for one kind: how many records are archived, whether the history scope holds
  // a favourite, and whether the archive holds one.
  const auto& t = storage::record_kind_table(kind);
  // Of the three kinds only OCR records are marked as deleted in their row. For the others the
  // condition becomes the constant 1, so the same statement fits every table.
  const std::string live = kind == RecordKind::kOcr ? "r.deleted_at_ms IS NULL" : "1";
  // Only a JSON integer above zero counts. Of the marks written by the first entry of kWrites, 5
  // passes, while 5.5, the text '7', 0 and -1 do not, and neither does true.
  const std::string favorite =
      "json_type(unknown_json, '$.favoriteAtMs') = 'integer' AND json_extract(unknown_json, '$.favoriteAtMs') > 0";
  const std::string table(t.record_table);
  // The archive count is summed from the monthly tallies, and COALESCE turns the null that sum
  // gives over no rows into zero. The two favourite facts are looked up in the record table
  // itself.
  return conn
      .query_row("SELECT (SELECT COALESCE(sum(n), 0) FROM record_month_tallies WHERE kind = '" + std::string(t.text) +
                     "'), EXISTS(SELECT 1 FROM " + table + " r WHERE " + live + " AND " +
                     storage::record_scope_sql(kind, "r") + " AND " + favorite + "), EXISTS(SELECT 1 FROM " + table +
                     " r WHERE " + live + " AND archived_month IS NOT NULL AND " + favorite + ")",
                 [](const storage::Row& r) -> storage::StorageResult<std::tuple<std::int64_t, bool, bool>> {
                   return std::tuple{r.get_i64(0).value(), r.get_bool(1).value(), r.get_bool(2).value()};
                 })
      .value()
      .value();
}

// Compares the scope row with the statements for every kind. Both have to read through the same
// connection, since facts from two different snapshots could differ without either being wrong.
void expect_scope_as_statements(storage::StorageState& store, storage::Connection& conn) {
  for (RecordKind kind : storage::kRecordKinds) {
    SCOPED_TRACE(std::string(storage::record_kind_text(kind)));
    auto row = records::archive_scope_row(store, conn, kind);
    ASSERT_TRUE(row.has_value()) << row.error().display();
    EXPECT_EQ(std::tuple(row->archive_count, row->active_favorites, row->archived_favorites),
              scope_by_statement(conn, kind));
  }
}

// Checks one state of the store in three ways: the stored members, the scope facts, and the group
// lists with and without their indexes.
void expect_as_statements(storage::StorageState& store, storage::Connection& conn) {
  // The transaction keeps all the reads on one snapshot, and it also lets the indexes dropped
  // below be taken back at the end.
  ASSERT_TRUE(conn.execute_batch("BEGIN").has_value());
  auto groups = content_browser::content_groups_list_all(conn);
  ASSERT_TRUE(groups.has_value()) << groups.error().display();
  EXPECT_EQ(listed_members(*groups), stored_members(conn));
  expect_scope_as_statements(store, conn);
  // Has to be read before the indexes are dropped, so that the second reading has something to be
  // compared with.
  const Json indexed = group_answers(conn);
  // Without the legacy group indexes every record is scanned, as before them.
  ASSERT_TRUE(conn.execute_batch("DROP INDEX idx_ocr_legacy_group; DROP INDEX idx_paste_legacy_group;"
                                 "DROP INDEX idx_path_ref_legacy_group")
                  .has_value());
  EXPECT_EQ(indexed, group_answers(conn));
  // Undoes the dropping of the indexes, so the next round begins with them in place again.
  ASSERT_TRUE(conn.execute_batch("ROLLBACK").has_value());
}

TEST(GroupLists, GroupsAndScopeFactsAnswerAsTheStatementsTheyReplaceThroughEveryWrite) {
  testing::TempDir home;
  testing::seed_record_mix_store(home, 900);
  auto store = storage::open_record_store(home.path() + "/.pix_hub").value();
  // The write connection is held for the whole test, and both the writes and the checks go through
  // it.
  auto guard = storage::storage_lock_write_connection(*store).value();
  storage::Connection& conn = guard.connection();
  ASSERT_TRUE(conn.execute_batch("PRAGMA foreign_keys = ON").has_value());
  {
    SCOPED_TRACE("as seeded");
    expect_as_statements(*store, conn);
  }
  // The writes build on each other and are not undone, so their order matters. One step pins an
  // archived favourite to the history, for instance, and the next removes the marks of all pinned
  // path records, that one included.
  for (const auto& [name, sql] : kWrites) {
    SCOPED_TRACE(name);
    auto done = conn.execute_batch(sql);
    ASSERT_TRUE(done.has_value()) << done.error().display();
    expect_as_statements(*store, conn);
  }
  // The lists show what the writes made: favourites of a looser form are not counted, the
  // group of deleted members is gone, legacy groups of every kind are there.
  ASSERT_TRUE(conn.execute_batch("BEGIN").has_value());
  // Read once more after the last write, to make sure the writes had their effect. Without this
  // the equalities above could hold over lists in which nothing interesting happened.
  const Json answers = group_answers(conn);
  ASSERT_TRUE(conn.execute_batch("COMMIT").has_value());
  std::vector<std::string> ids;
  for (const auto& g : answers["all"]) ids.push_back(g["id"].get<std::string>());
  // Every image in g1 was marked as deleted, so the group has no live member and must not be
  // listed.
  EXPECT_EQ(std::count(ids.begin(), ids.end(), "g1"), 0);
  // Two stored groups made by the writes, and one legacy group each for images and paths. Each has
  // to be there exactly once. The old legacy group survives because only its records with an even
  // key were deleted.
  for (const char* id : {"late", "mixed", "legacy:ocr:old", "legacy:path_ref:folder"})
    EXPECT_EQ(std::count(ids.begin(), ids.end(), id), 1) << id;
  // The marks with the id "bad" carry the number 7 as their name. Such a mark cannot be read as a
  // group, so it makes none.
  EXPECT_EQ(std::count(ids.begin(), ids.end(), "legacy:path_ref:bad"), 0);
  EXPECT_FALSE(answers["paste"].empty());
}

// The group lists as their commands answer them (the answer's text, byte for byte), with the
// unreadable marks each answer noted.
struct ListAnswers {
  // The answers are keyed by "all" or by a kind's text. The unreadable marks are kept beside them
  // as pairs of that key and a text made of kind, record id and cause, so the default comparison
  // covers both.
  std::map<std::string, std::string> lists;
  std::vector<std::pair<std::string, std::string>> unreadable;
  bool operator==(const ListAnswers&) const = default;
};

// Runs one way of reading over the four lists. Kept and fresh answers both pass through here, so
// they differ only in the function handed in.
ListAnswers answers_of(const std::function<storage::StorageResult<std::string>(const std::string&)>& read) {
  ListAnswers out;
  // The keys are visited in a fixed order, because the unreadable marks are appended to one vector
  // and compared in sequence.
  for (std::string key : {"all", "ocr", "paste", "path_ref"}) {
    // A new collector for each list, created before the read. It is not passed to the read, which
    // notes marks in it while it is in scope. Sharing one over the loop would make it impossible
    // to say which list a mark came from.
    content_browser::UnreadableLegacyGroups noted;
    auto answer = read(key);
    EXPECT_TRUE(answer.has_value()) << key << ": " << answer.error().display();
    if (answer) out.lists[key] = std::move(*answer);
    for (const auto& e : noted.found())
      out.unreadable.emplace_back(key, std::string(storage::record_kind_text(e.kind)) + ":" + e.record_id + ":" + e.cause);
  }
  return out;
}

ListAnswers kept_answers(storage::StorageState& store) {
  // Fetches each list through the store's own answer functions, which may hand out a text they
  // already hold.
  return answers_of([&](const std::string& key) -> storage::StorageResult<std::string> {
    auto text = key == "all" ? content_browser::content_groups_answer(store)
                             : content_browser::record_groups_answer(store, storage::parse_tag_record_kind(key).value());
    if (!text) return std::unexpected(text.error());
    // The first dereference opens the result and the second follows the pointer to the shared
    // text, which is copied so that the comparison owns its strings.
    return **text;
  });
}

// A fresh read built as JSON values and written by json_compact, as the commands once answered.
ListAnswers read_answers(storage::StorageState& store) {
  return answers_of([&](const std::string& key) -> storage::StorageResult<std::string> {
    // Each list is read in a read transaction of its own. The four agree with one another only
    // because no test writes while they are being read.
    auto json = storage::storage_read_transaction(store, [&](storage::Connection& conn) -> storage::StorageResult<Json> {
      if (key != "all") return content_browser::record_groups_json(conn, storage::parse_tag_record_kind(key).value());
      auto groups = content_browser::content_groups_list_all(conn);
      if (!groups) return std::unexpected(groups.error());
      Json out = Json::array();
      for (const auto& g : *groups) out.push_back(content_browser::content_group_to_json(g));
      return out;
    });
    if (!json) return std::unexpected(json.error());
    return json_compact(*json);
  });
}

// The kept answers equal a fresh read after every kind of write (renames and member changes of
// groups too, through the statements and through the group writes), are read again once after
// each, and are served while nothing is written, noting the same unreadable marks.
TEST(GroupLists, KeptGroupListsAnswerAsAFreshReadAfterEveryWrite) {
  testing::TempDir home;
  testing::seed_record_mix_store(home, 900);
  auto store = storage::open_record_store(home.path() + "/.pix_hub").value();
  // The counter tells whether a list was read or served. The first round after a write must add
  // four, one for each list. The second round must add none and still give the same texts and the
  // same unreadable marks. The fresh read in between does not count, as the total is still four
  // above the start at the end.
  auto expect_kept_as_read = [&] {
    const auto before = content_browser::group_list_evaluations(*store);
    const ListAnswers kept = kept_answers(*store);
    EXPECT_EQ(content_browser::group_list_evaluations(*store), before + 4);
    const ListAnswers read = read_answers(*store);
    EXPECT_EQ(kept, read);
    EXPECT_EQ(kept_answers(*store), read);
    EXPECT_EQ(content_browser::group_list_evaluations(*store), before + 4);
  };
  // Takes the write lock for one text of statements and gives it back on return, so the lists are
  // read afterwards with no writer holding it.
  auto sql = [&](const char* text) {
    auto guard = storage::storage_lock_write_connection(*store).value();
    auto done = guard.connection().execute_batch(text);
    ASSERT_TRUE(done.has_value()) << done.error().display();
  };
  {
    SCOPED_TRACE("as seeded");
    expect_kept_as_read();
  }
  for (const auto& [name, text] : kWrites) {
    SCOPED_TRACE(name);
    sql(text);
    expect_kept_as_read();
  }
  // A stored group of two members or more takes the group writes.
  auto stored_group = [&]() -> Json {
    const Json all = json_parse(*content_browser::content_groups_answer(*store).value()).value();
    for (const auto& g : all)
      if (!g["id"].get<std::string>().starts_with("legacy:") && g["members"].size() >= 2) return g;
    return nullptr;
  };
  // Chosen after all of kWrites has run, since those statements delete groups and empty others.
  const Json target = stored_group();
  ASSERT_FALSE(target.is_null());
  const std::string id = target["id"].get<std::string>();
  // Subtracting each position from 100000 turns the order of the members round while keeping their
  // positions distinct. The member taken out belongs to some other group, so the target keeps the
  // two members it needs further down. The stored group that takes the legacy id is filled with
  // live images that are in no group and carry no mark.
  const std::pair<const char*, std::string> group_writes[] = {
      {"a group renamed", "UPDATE content_groups SET name = 'renamed' WHERE id = '" + id + "'"},
      {"members moved within a group",
       "UPDATE content_group_members SET position = 100000 - position WHERE group_id = '" + id + "'"},
      {"a member taken out",
       "DELETE FROM content_group_members WHERE rowid = (SELECT min(rowid) FROM content_group_members WHERE group_id "
       "<> '" + id + "')"},
      {"a legacy group renamed",
       "UPDATE ocr_records SET unknown_json = json_set(unknown_json, '$.imageGroup.name', 'old renamed') WHERE "
       "json_extract(unknown_json, '$.imageGroup.id') = 'old'"},
      // Both are listed under one id: each is written as itself.
      {"a stored group with a legacy group's id",
       "INSERT INTO content_groups(id, name, created_at_ms) VALUES ('legacy:ocr:old', 'stored twin', 3);"
       "INSERT INTO content_group_members(kind, record_id, group_id, position) SELECT 'ocr', id, 'legacy:ocr:old', 0 "
       "FROM ocr_records WHERE deleted_at_ms IS NULL AND json_type(unknown_json, '$.imageGroup') IS NULL AND NOT "
       "EXISTS(SELECT 1 FROM content_group_members m WHERE m.kind = 'ocr' AND m.record_id = ocr_records.id) LIMIT 2"},
  };
  for (const auto& [name, text] : group_writes) {
    SCOPED_TRACE(name);
    sql(text.c_str());
    expect_kept_as_read();
  }
  {
    const Json all = json_parse(*content_browser::content_groups_answer(*store).value()).value();
    // One of the two is the legacy group and the other is the stored twin. Neither may hide or
    // replace the other.
    EXPECT_EQ(std::count_if(all.begin(), all.end(), [](const Json& g) { return g["id"] == "legacy:ocr:old"; }), 2);
  }
  const Json renamed = stored_group();
  // The group found now has to be the one chosen before. The writes below use its id together with
  // the members read here, and a mix of two groups would test something else.
  ASSERT_EQ(renamed["id"], id);
  EXPECT_EQ(renamed["name"], "renamed");
  std::vector<std::pair<RecordKind, std::string>> members;
  for (const auto& m : renamed["members"])
    members.emplace_back(storage::parse_tag_record_kind(m["kind"].get<std::string>()).value(), m["id"].get<std::string>());
  // Two members are required because one is taken off next, and the group should still have at
  // least one to be listed with.
  ASSERT_GE(members.size(), 2u);
  {
    SCOPED_TRACE("renamed and shortened by the group write");
    members.pop_back();
    // The same kind of change made through the program's own group write instead of plain SQL. The
    // kept lists must notice both.
    auto done = records::record_write_transaction(*store, [&](storage::Connection& conn) {
      return records::write_content_group(conn, {id, "written", std::nullopt, std::nullopt, std::nullopt}, members);
    });
    ASSERT_TRUE(done.has_value()) << done.error().display();
    expect_kept_as_read();
  }
  {
    SCOPED_TRACE("deleted by the group write");
    auto done = records::record_write_transaction(
        *store, [&](storage::Connection& conn) { return records::delete_content_group(conn, id); });
    ASSERT_TRUE(done.has_value()) << done.error().display();
    expect_kept_as_read();
  }
  // Confirms that unreadable marks were really present, so their equality in the rounds above was
  // not a comparison of two empty lists.
  EXPECT_FALSE(kept_answers(*store).unreadable.empty());
}

// Past a write that leaves every group and legacy mark alone the kept answers are handed on as
// they were (not written again); past one that touches a group they change, and every answer
// is the one a fresh read gives.
TEST(GroupLists, KeptGroupListsOutliveOnlyTheWritesThatLeaveTheGroupsAlone) {
  testing::TempDir home;
  testing::seed_record_mix_store(home, 900);
  auto store = storage::open_record_store(home.path() + "/.pix_hub").value();
  auto sql = [&](const std::string& text) {
    auto guard = storage::storage_lock_write_connection(*store).value();
    auto done = guard.connection().execute_batch(text);
    ASSERT_TRUE(done.has_value()) << done.error().display();
  };
  auto whole_list = [&] { return content_browser::content_groups_answer(*store).value(); };
  // Picks images that are in no stored group and carry no legacy mark. Only for such records does
  // a write leave every group list as it was.
  const std::string ungrouped_image =
      "NOT EXISTS(SELECT 1 FROM content_group_members m WHERE m.kind = 'ocr' AND m.record_id = ocr_records.id) AND "
      "json_type(unknown_json, '$.imageGroup') IS NULL";
  const std::string ungrouped_paste =
      "NOT EXISTS(SELECT 1 FROM content_group_members m WHERE m.kind = 'paste' AND m.record_id = paste_items.id) AND "
      "json_type(unknown_json, '$.recordGroup') IS NULL";
  // The first live image member by row order. It is a subquery inside each statement, so it is
  // worked out again for every write and may name another record once one has been deleted.
  const std::string live_image_member =
      "(SELECT m.record_id FROM content_group_members m JOIN ocr_records r ON r.id = m.record_id WHERE m.kind = 'ocr' "
      "AND r.deleted_at_ms IS NULL ORDER BY m.rowid LIMIT 1)";
  // Each of these touches records that no group lists. Even marking them as favourites or deleting
  // them must leave the lists alone, because a group counts only its own members.
  const std::pair<const char*, std::string> unrelated[] = {
      {"a new paste item",
       "INSERT INTO paste_items(item_pk, id, kind, text_content, asset_file_pk, filename, modified_at_ms, unknown_json) "
       "VALUES (90100, 'fresh-paste', 'text', 'new', 2, 'n.txt', 1900000000000, '{}')"},
      {"an image pinned",
       "INSERT OR IGNORE INTO history_pins(record_pk, position, pinned_at_ms) SELECT record_pk, 800, 1 FROM ocr_records "
       "WHERE " + ungrouped_image + " LIMIT 1"},
      {"images archived",
       "UPDATE ocr_records SET archived_month = '2024-05' WHERE " + ungrouped_image + " AND record_pk % 11 = 0"},
      {"paste items made favourites and deleted",
       "UPDATE paste_items SET unknown_json = json_set(unknown_json, '$.favoriteAtMs', 9) WHERE " + ungrouped_paste +
           " AND item_pk % 5 = 1;"
           "DELETE FROM paste_items WHERE " + ungrouped_paste + " AND item_pk % 7 = 3"},
  };
  // The favourite is switched, removed if present and set if not, so the write changes the list
  // whichever state the seed left. The restoring write picks the first image member whether live
  // or not, because the subquery for live members would pass over the one just deleted.
  const std::pair<const char*, std::string> grouped[] = {
      {"a member made a favourite or not",
       "UPDATE ocr_records SET unknown_json = CASE WHEN json_extract(unknown_json, '$.favoriteAtMs') > 0 THEN "
       "json_remove(unknown_json, '$.favoriteAtMs') ELSE json_set(unknown_json, '$.favoriteAtMs', 9) END WHERE id = " +
           live_image_member},
      {"a member deleted", "UPDATE ocr_records SET deleted_at_ms = 5 WHERE id = " + live_image_member},
      {"the member restored",
       "UPDATE ocr_records SET deleted_at_ms = NULL WHERE id = (SELECT record_id FROM content_group_members WHERE kind "
       "= 'ocr' ORDER BY rowid LIMIT 1)"},
      {"a group renamed",
       "UPDATE content_groups SET name = name || ' again' WHERE id = (SELECT group_id FROM content_group_members "
       "ORDER BY rowid LIMIT 1)"},
  };
  // Holding this pointer keeps the old text alive, so an equal address later really means the same
  // text and not a new one placed in freed memory.
  auto before = whole_list();
  // Reads all four lists once before the writes begin, so each of them has a kept answer that a
  // write could make wrong.
  ASSERT_EQ(kept_answers(*store), read_answers(*store));
  for (const auto& [name, text] : unrelated) {
    SCOPED_TRACE(name);
    sql(text);
    const auto after = whole_list();
    // Compares the pointers, not the texts. An equal text built again would fail here, which is
    // the point of the check.
    EXPECT_EQ(after.get(), before.get());
    EXPECT_EQ(kept_answers(*store), read_answers(*store));
  }
  for (const auto& [name, text] : grouped) {
    SCOPED_TRACE(name);
    sql(text);
    const auto after = whole_list();
    // Here the texts themselves are compared, since a new pointer to the same content would not
    // show that the write was noticed.
    EXPECT_NE(*after, *before);
    EXPECT_EQ(kept_answers(*store), read_answers(*store));
    // Moves on to the newest answer, so the next write has to change the list again and not merely
    // differ from the first state.
    before = after;
  }
}

// The list read at start on the start's own reader is the first call's answer, served without
// reading again, and the writes after it are followed as from any other read.
TEST(GroupLists, TheGroupListWarmedOnAReaderOfItsOwnIsTheFirstCallsAnswer) {
  testing::TempDir home;
  testing::seed_record_mix_store(home, 900);
  auto store = storage::open_record_store(home.path() + "/.pix_hub").value();
  // The warming borrows a reader from this pool, so an empty pool would make the rest of the test
  // meaningless.
  ASSERT_FALSE(store->read_pool.empty());
  auto warmed = storage::storage_read_aside(
      *store, [&](storage::Connection& reader) { content_browser::warm_content_groups(*store, reader); });
  // A read that could not be made and one that did not take place both come out as false here, so
  // from this point on the warming is known to have run.
  ASSERT_TRUE(warmed.value_or(false));
  // Warming counts as one evaluation. The first call below must leave the counter at one, which
  // shows that it served the warmed list.
  EXPECT_EQ(content_browser::group_list_evaluations(*store), 1u);
  const ListAnswers read = read_answers(*store);
  EXPECT_EQ(*content_browser::content_groups_answer(*store).value(), read.lists.at("all"));
  EXPECT_EQ(content_browser::group_list_evaluations(*store), 1u);
  auto sql = [&](const std::string& text) {
    auto guard = storage::storage_lock_write_connection(*store).value();
    auto done = guard.connection().execute_batch(text);
    ASSERT_TRUE(done.has_value()) << done.error().display();
  };
  // The first write leaves the groups alone and the other two change them, so a warmed list is
  // followed through both cases.
  const std::pair<const char*, const char*> writes[] = {
      {"a new paste item",
       "INSERT INTO paste_items(item_pk, id, kind, text_content, asset_file_pk, filename, modified_at_ms, unknown_json) "
       "VALUES (90100, 'fresh-paste', 'text', 'new', 2, 'n.txt', 1900000000000, '{}')"},
      {"a member deleted",
       "UPDATE ocr_records SET deleted_at_ms = 5 WHERE id = (SELECT record_id FROM content_group_members WHERE kind = "
       "'ocr' ORDER BY rowid LIMIT 1)"},
      {"a group renamed",
       "UPDATE content_groups SET name = name || ' again' WHERE id = (SELECT group_id FROM content_group_members "
       "ORDER BY rowid DESC LIMIT 1)"},
  };
  for (const auto& [name, text] : writes) {
    SCOPED_TRACE(name);
    sql(text);
    EXPECT_EQ(kept_answers(*store), read_answers(*store));
  }
  // The lists must have moved away from the warmed ones by now. Otherwise the comparisons in the
  // loop could pass with writes that changed nothing.
  EXPECT_NE(kept_answers(*store), read);
}

// Groups written straight as text read as json_compact writes their values: escapes, text
// beyond ASCII, bytes that are not UTF-8 (replaced), absent times and legacy fields.
TEST(GroupLists, GroupsWrittenAsTextAreTheBytesOfTheirValues) {
  // The lengths are given where a text holds control bytes or a NUL, because a plain literal would
  // end at the NUL. The length 13 also takes in the literal's closing zero, so that text has one
  // NUL in the middle and one at the end. The last three are not valid UTF-8: bytes that never
  // occur in it, a character cut short, and a continuation byte with nothing before it.
  const std::string odd[] = {"",
                             "plain",
                             "quote \" back\\slash / slash",
                             std::string("\x01\b\t\n\f\r\x1f\x7f", 8),
                             std::string("nul \0 inside", 13),
                             "名前 ✓ 😀",
                             "bad \xff\xfe end",
                             "cut \xe5\x90",
                             "lone \x80 continuation"};
  for (const std::string& text : odd) {
    // The label is made valid UTF-8 first, so a failing case can be named even when its text is
    // broken.
    SCOPED_TRACE(json_compact(Json(utf8_lossy(text))));
    // Each odd text goes through every text field: id, name, member id, revision, legacy kind and
    // legacy id. The numbers cover an absent, a negative and an ordinary time, and
    // 18446744073709551615 is the largest value of 64 unsigned bits, which a signed conversion
    // would turn into -1. The second group has no members, which checks the empty list.
    const content_browser::ContentGroup groups[] = {
        {text, text, {{RecordKind::kOcr, text}, {RecordKind::kPathRef, "p1"}}, {true, false}, std::nullopt, 0, text,
         std::nullopt, std::nullopt},
        {"g", "n", {}, {}, -5, 18446744073709551615ull, "", text, text},
        {"legacy:paste:" + text, text, {{RecordKind::kPaste, text}}, {false}, 1700000000000, 1, "r", "paste", text},
    };
    for (const auto& g : groups) {
      std::string out;
      content_browser::append_content_group_json(out, g);
      // The text writer builds no JSON values, so the order of its fields, its escapes and its
      // nulls are a second version of what content_group_to_json gives. A field added to one of
      // them has to be added to the other.
      EXPECT_EQ(out, json_compact(content_browser::content_group_to_json(g)));
    }
    // The same comparison for the groups of one kind, with an empty id among the members, no
    // members at all, and times that are absent, zero and negative.
    const content_browser::RecordGroup records[] = {
        {text, text, {text, "o2", ""}, 2, std::nullopt},
        {"g", "", {}, 0, 0},
        {text, "n", {"x"}, 18446744073709551615ull, -1},
    };
    for (const auto& g : records) {
      std::string out;
      content_browser::append_record_group_json(out, g);
      EXPECT_EQ(out, json_compact(content_browser::record_group_to_json(g)));
    }
  }
}

// Through the real harness the group list commands send the bytes a fresh read's values
// would have been written as: the first answer, the kept one, the first after a write that
// changes nothing, and after a rename.
TEST(GroupLists, TheHarnessSendsTheListsAsTheirValuesWouldBeWritten) {
  testing::TempDir home;
  testing::seed_record_mix_store(home, 900);
  std::map<std::string, std::string> expected;
  {
    // Opened in a block of its own, so this store is closed again before the harness opens the
    // same directory.
    auto store = storage::open_record_store(home.path() + "/.pix_hub").value();
    expected = read_answers(*store).lists;
  }
  // The image groups command is expected to send the same text as the record groups command for
  // OCR records, so both are checked against one entry.
  const std::pair<std::string, std::pair<const char*, Json>> calls[] = {
      {"all", {"query_content_groups", Json::object()}},
      {"ocr", {"query_record_groups", {{"kind", "ocr"}}}},
      {"paste", {"query_record_groups", {{"kind", "paste"}}}},
      {"path_ref", {"query_record_groups", {{"kind", "path_ref"}}}},
      {"ocr", {"query_image_groups", Json::object()}},
  };
  testing::IpcSession ipc(home.path());
  // Takes the raw line, because parsing it would hide differences in spacing, escaping and field
  // order. The line has to equal its own compact form and also be the id followed by the expected
  // list, byte for byte.
  auto expect_sent = [&](const std::string& line, const std::string& answer) {
    const auto value = json_parse(line);
    ASSERT_TRUE(value.has_value()) << line.substr(0, 200);
    EXPECT_EQ(line, json_compact(*value)) << "the line json_compact would write of it";
    EXPECT_EQ(line, "{\"id\":" + json_compact((*value)["id"]) + ",\"ok\":" + answer + "}");
  };
  // The first round has nothing kept yet and the second may be served from what the first left.
  // The third follows a save without any fields, after which the lists must still be the same
  // bytes.
  for (const char* round : {"first", "kept", "after a write that changes nothing"}) {
    SCOPED_TRACE(round);
    if (std::string(round) == "after a write that changes nothing")
      ASSERT_TRUE(ipc.call("save_content_preferences", Json::object()).contains("ok"));
    for (const auto& [key, call] : calls) {
      SCOPED_TRACE(call.first + (" " + key));
      expect_sent(ipc.call_text(call.first, call.second), expected.at(key));
    }
  }
  const Json all = json_parse(expected.at("all")).value();
  // Ends on the last group without a legacy kind, a stored one that can be renamed. It points into
  // the list above, which therefore has to outlive it.
  const Json* stored = nullptr;
  for (const auto& g : all)
    if (g["legacyKind"].is_null()) stored = &g;
  ASSERT_NE(stored, nullptr);
  // The revision comes from the list read before the harness was started. That the rename is
  // accepted shows the revision still describes the group. The new name has quotes and a character
  // outside ASCII, so the sent line needs escaping.
  const Json renamed = ipc.call("mutate_content_group", {{"mutation",
                                                          {{"action", "rename"},
                                                           {"groupId", (*stored)["id"]},
                                                           {"name", "renamed \"group\" ✓"},
                                                           {"revision", (*stored)["revision"]}}}});
  ASSERT_TRUE(renamed.contains("ok")) << renamed.dump();
  const std::string line = ipc.call_text("query_content_groups");
  const Json after = json_parse(line).value();
  EXPECT_EQ(line, json_compact(after));
  // The list is searched by id, since the place of the group in it is not part of this check.
  bool seen = false;
  for (const auto& g : after["ok"])
    if (g["id"] == (*stored)["id"]) seen = g["name"] == "renamed \"group\" ✓";
  EXPECT_TRUE(seen);
  // The session has to end with exit code zero as well, so a harness that answered correctly but
  // failed while closing is noticed.
  EXPECT_EQ(ipc.finish(), 0);
}

// The stored groups held in memory, brought to `conn`'s snapshot, give the lists the
// statements give on that snapshot; `answered`: whether the copy may answer for it at all.
void expect_copy_as_statements(storage::StorageState& store, storage::Connection& conn, bool answered = true) {
  // Autocommit is on only while no transaction is open. A transaction of the caller, such as one
  // holding an older snapshot or an uncommitted write, is used as it stands and neither begun nor
  // committed here.
  const bool own_transaction = sqlite3_get_autocommit(conn.handle()) != 0;
  if (own_transaction) ASSERT_TRUE(conn.execute_batch("BEGIN").has_value());
  // Read before the scope below exists, so this answer comes from the tables and not from the
  // copy.
  const Json by_statements = group_answers(conn);
  {
    content_browser::StoredGroupCopyScope scope(store);
    // The result has two layers: an error, which is always a failure, and an empty value, which
    // means that the copy declines to answer for this snapshot.
    auto held = content_browser::held_stored_groups(conn, std::nullopt);
    ASSERT_TRUE(held.has_value()) << held.error().display();
    EXPECT_EQ(held->has_value(), answered);
    // Holds in both cases. The lists come from the copy where it may answer and from the
    // statements where it may not, and a caller must not see a difference.
    EXPECT_EQ(group_answers(conn), by_statements);
  }
  if (own_transaction) ASSERT_TRUE(conn.execute_batch("COMMIT").has_value());
}

std::uint64_t copy_builds(storage::StorageState& store) {
  // The copy is looked at under its lock. The slot is empty until the first use, which counts as
  // zero builds, and it holds the copy without its type, so the cast has to name the class that
  // was put in.
  auto slot = store.stored_group_copy.lock();
  const auto& held = **slot;
  return held ? static_cast<content_browser::StoredGroupCopy*>(held.get())->builds() : 0;
}

// The copy follows every kind of write by re-reading only the groups the logs name (one build
// for the whole table), and gives way to the statements or reads everything again where it
// cannot follow.
TEST(GroupLists, StoredGroupsHeldInMemoryAnswerAsTheStatementsThroughEveryWrite) {
  testing::TempDir home;
  testing::seed_record_mix_store(home, 900);
  auto store = storage::open_record_store(home.path() + "/.pix_hub").value();
  // The writes go through a connection of their own and not through the store, so the copy can
  // learn of them only from what the database itself records.
  auto conn = storage::Connection::open(testing::record_mix_database(home), storage::OpenMode::kReadWriteCreate).value();
  ASSERT_TRUE(conn.execute_batch("PRAGMA foreign_keys = ON").has_value());
  auto write = [&](const std::string& sql) {
    auto done = conn.execute_batch(sql);
    ASSERT_TRUE(done.has_value()) << done.error().display();
  };
  {
    SCOPED_TRACE("as seeded");
    expect_copy_as_statements(*store, conn);
  }
  auto stored_ids = [&] {
    return conn.query_all("SELECT id FROM content_groups ORDER BY id", [](const storage::Row& r) { return r.get_text(0); })
        .value();
  };
  for (const auto& [name, sql] : kWrites) {
    SCOPED_TRACE(name);
    write(sql);
    expect_copy_as_statements(*store, conn);
  }
  // Taken after kWrites, so the ids name groups that exist at this point, including those the
  // writes made.
  const std::vector<std::string> ids = stored_ids();
  // Four are needed: three for the writes below and the fourth for the deletion through the group
  // write.
  ASSERT_GE(ids.size(), 4u);
  // These names stay fixed while the groups change. After the second write b no longer names a
  // group, and after the last one neither does c, so later steps use a.
  const std::string &a = ids[0], &b = ids[1], &c = ids[2];
  // A member can be listed before its record exists: "later" joins group a first, gets its record
  // two steps on, already marked as a favourite, and is then replaced by a row with another key
  // and no mark. The prefix "away-" has five characters, so substr from position 6 gives back the
  // old id. Each write relies on those before it.
  const std::pair<const char*, std::string> more_writes[] = {
      {"a group renamed and given a time", "UPDATE content_groups SET name = 'renamed ✓', created_at_ms = 5 WHERE id = '" + a + "'"},
      {"a group's id changed", "UPDATE content_groups SET id = 'moved-' || id WHERE id = '" + b + "'"},
      {"members moved within and between groups",
       "UPDATE content_group_members SET position = 100000 - position WHERE group_id = '" + a + "';"
       "UPDATE content_group_members SET group_id = '" + a + "' WHERE group_id = '" + c + "' AND position % 2 = 1"},
      {"members taken out", "DELETE FROM content_group_members WHERE rowid IN (SELECT rowid FROM content_group_members "
                            "WHERE group_id <> '" + a + "' LIMIT 3)"},
      {"a member's record renamed, and one renamed back into its group",
       "UPDATE paste_items SET id = 'away-' || id WHERE id IN (SELECT record_id FROM content_group_members WHERE kind = "
       "'paste' LIMIT 2);"
       "UPDATE content_group_members SET record_id = 'away-' || record_id WHERE record_id IN (SELECT substr(id, 6) FROM "
       "paste_items WHERE id LIKE 'away-%' LIMIT 1)"},
      {"a member whose record is not there yet",
       "INSERT INTO content_group_members(kind, record_id, group_id, position) VALUES ('paste', 'later', '" + a + "', 1)"},
      {"deleted members' records restored",
       "UPDATE ocr_records SET deleted_at_ms = NULL WHERE deleted_at_ms IS NOT NULL AND id IN (SELECT record_id FROM "
       "content_group_members WHERE kind = 'ocr')"},
      {"the member's record made",
       "INSERT INTO paste_items(item_pk, id, kind, text_content, asset_file_pk, filename, modified_at_ms, unknown_json) "
       "VALUES (95001, 'later', 'text', 'late', 2, 'l.txt', 1800000000002, '{\"favoriteAtMs\":4}')"},
      {"members' records replaced, re-marked and deleted",
       "INSERT OR REPLACE INTO paste_items(item_pk, id, kind, text_content, asset_file_pk, filename, modified_at_ms, "
       "unknown_json) VALUES (95002, 'later', 'text', 'again', 2, 'l.txt', 1800000000003, '{}');"
       "UPDATE ocr_records SET unknown_json = json_set(unknown_json, '$.favoriteAtMs', 8) WHERE id IN (SELECT record_id "
       "FROM content_group_members WHERE kind = 'ocr' AND group_id = '" + a + "');"
       "DELETE FROM path_references WHERE id IN (SELECT record_id FROM content_group_members WHERE kind = 'path_ref' LIMIT 2)"},
      {"a group deleted with its members", "DELETE FROM content_groups WHERE id = '" + c + "'"},
  };
  for (const auto& [name, sql] : more_writes) {
    SCOPED_TRACE(name);
    write(sql);
    expect_copy_as_statements(*store, conn);
  }
  EXPECT_EQ(copy_builds(*store), 1u) << "every write above is followed, not read whole";
  {
    SCOPED_TRACE("the group writes of the records home");
    // Takes the first two members, so the write that follows both renames the group and leaves out
    // the rest of its members.
    auto members = conn.query_all("SELECT kind, record_id FROM content_group_members WHERE group_id = '" + a +
                                      "' ORDER BY position LIMIT 2",
                                  [](const storage::Row& r) -> storage::StorageResult<std::pair<RecordKind, std::string>> {
                                    return std::pair{storage::parse_tag_record_kind(r.get_text(0).value()).value(),
                                                     r.get_text(1).value()};
                                  })
                       .value();
    ASSERT_FALSE(members.empty());
    ASSERT_TRUE(records::write_content_group(conn, {a, "written", 9, std::nullopt, std::nullopt}, members).has_value());
    expect_copy_as_statements(*store, conn);
    ASSERT_TRUE(records::delete_content_group(conn, ids[3]).has_value());
    expect_copy_as_statements(*store, conn);
  }
  {
    SCOPED_TRACE("an uncommitted write, rolled back");
    // The BEGIN stays open after this call, so the check below runs inside the same transaction
    // and sees the uncommitted rows.
    write("BEGIN; UPDATE content_groups SET name = 'never' WHERE id = '" + a + "';"
          "DELETE FROM ocr_records WHERE id IN (SELECT record_id FROM content_group_members WHERE kind = 'ocr')");
    // The copy must decline here. If it took in these rows, it would keep a name and deletions
    // that the rollback then takes back.
    expect_copy_as_statements(*store, conn, false);
    write("ROLLBACK");
    // After the rollback the copy answers again, with the name and members from before the
    // transaction.
    expect_copy_as_statements(*store, conn);
  }
  {
    SCOPED_TRACE("a reader on an older snapshot");
    auto reader = storage::Connection::open(testing::record_mix_database(home), storage::OpenMode::kReadWriteCreate).value();
    ASSERT_TRUE(reader.execute_batch("BEGIN").has_value());
    // In SQLite a plain BEGIN takes no snapshot yet, the first read does. So this read has to come
    // before the write, or the reader would see the new name as well.
    const Json before = group_answers(reader);
    write("UPDATE content_groups SET name = 'newer' WHERE id = '" + a + "'");
    // Brings the copy to the newer state first. Only then is the reader behind it, which is the
    // case the next check needs.
    expect_copy_as_statements(*store, conn);
    expect_copy_as_statements(*store, reader, false);
    EXPECT_EQ(group_answers(reader), before);
    ASSERT_TRUE(reader.execute_batch("COMMIT").has_value());
  }
  // Declining for a moment costs nothing: neither the rollback nor the older reader made the copy
  // read the whole table again.
  EXPECT_EQ(copy_builds(*store), 1u);
  // Both cases make a change and then delete all but the newest entry of a log. The copy can no
  // longer tell what happened since it was last brought up to date, so it has to read everything
  // again instead of following the one entry left.
  const std::pair<const char*, std::string> losses[] = {
      {"a group log that lost changes the copy lacks",
       "UPDATE content_groups SET name = name || '+' WHERE id IN (SELECT id FROM content_groups LIMIT 3);"
       "DELETE FROM content_group_changes WHERE seq < (SELECT max(seq) FROM content_group_changes)"},
      {"a key log that lost changes the copy lacks",
       "DELETE FROM ocr_records WHERE deleted_at_ms IS NULL AND id IN (SELECT record_id FROM content_group_members "
       "WHERE kind = 'ocr') AND record_pk % 3 = 0;"
       "DELETE FROM record_list_key_changes WHERE seq < (SELECT max(seq) FROM record_list_key_changes)"},
  };
  for (std::size_t i = 0; i < std::size(losses); ++i) {
    SCOPED_TRACE(losses[i].first);
    write(losses[i].second);
    expect_copy_as_statements(*store, conn);
    // The count was 1 before the loop, so the first loss makes it 2 and the second makes it 3.
    EXPECT_EQ(copy_builds(*store), 2u + i);
  }
  {
    SCOPED_TRACE("another store in place");
    write("DELETE FROM content_group_members WHERE rowid % 4 = 0");
    // A changed revision tells the copy that it may be facing a different store, so it may not
    // trust its place in the logs. The fourth build is the result.
    store->revision.fetch_add(1);
    expect_copy_as_statements(*store, conn);
    EXPECT_EQ(copy_builds(*store), 4u);
  }
  {
    SCOPED_TRACE("a store whose group changes are not all logged");
    // Without one of the triggers a change could pass without being logged. The copy has to notice
    // the missing trigger itself and decline, even though this particular update is not a change
    // of members.
    write("DROP TRIGGER content_group_member_changes_update; UPDATE content_groups SET name = 'unlogged' WHERE id = '" +
          a + "'");
    expect_copy_as_statements(*store, conn, false);
  }
}

// A reader whose snapshot is older than the key copy reads the facts from the statements.
TEST(GroupLists, ScopeFactsOfAnOlderSnapshotComeFromTheStatements) {
  testing::TempDir home;
  testing::seed_record_mix_store(home, 600);
  auto store = storage::open_record_store(home.path() + "/.pix_hub").value();
  auto reader = storage::Connection::open(testing::record_mix_database(home), storage::OpenMode::kReadWriteCreate).value();
  ASSERT_TRUE(reader.execute_batch("BEGIN").has_value());
  // This read also fixes the reader's snapshot, which a plain BEGIN does not do, so it has to come
  // before the write.
  const auto before = scope_by_statement(reader, RecordKind::kPathRef);
  {
    auto guard = storage::storage_lock_write_connection(*store).value();
    // Removes the mark from every path record, so both favourite facts turn false in the new state
    // and differ from the older one.
    ASSERT_TRUE(guard.connection()
                    .execute_batch("UPDATE path_references SET unknown_json = json_remove(unknown_json, '$.favoriteAtMs')")
                    .has_value());
    ASSERT_TRUE(guard.connection().execute_batch("BEGIN").has_value());
    // Reading the facts on the newer state moves the store's key copy ahead of the reader, which
    // sets up the case under test.
    expect_scope_as_statements(*store, guard.connection());
    ASSERT_TRUE(guard.connection().execute_batch("COMMIT").has_value());
  }
  // At least one of the facts has to have been true before. Otherwise the old and the new answers
  // would be equal, and the next check could not tell them apart.
  ASSERT_TRUE(std::get<1>(before) || std::get<2>(before));
  expect_scope_as_statements(*store, reader);
  // Confirms that the reader was still on its old snapshot during the comparison.
  EXPECT_EQ(scope_by_statement(reader, RecordKind::kPathRef), before);
  ASSERT_TRUE(reader.execute_batch("COMMIT").has_value());
}

}  // namespace
}  // namespace tessmark
