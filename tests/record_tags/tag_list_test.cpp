// The tag list kept between calls answers as a fresh read after every kind of write that moves
// a count or a name, is read again exactly once after each, and is kept through a rollback.
#include <gtest/gtest.h>

#include <string>

#include "record_tags/record_tags.h"
#include "storage/storage_sql.h"
#include "testing/ipc_replies.h"
#include "testing/ipc_session.h"
#include "testing/record_mix_store.h"
#include "testing/temp_dir.h"

namespace tessmark {
namespace {

// Goes through tag_to_json, so a comparison covers whatever the written form holds as well as the
// order of the tags.
Json as_json(const std::vector<record_tags::TagDto>& tags) {
  Json out = Json::array();
  for (const auto& t : tags) out.push_back(record_tags::tag_to_json(t));
  return out;
}

// A failed read is recorded as a test failure and returned as null, so the caller carries on and
// its comparison fails too. The message is streamed only when the check fails, so error() is not
// read on success.
Json kept_list(storage::StorageState& store) {
  auto tags = record_tags::tag_choice_list_kept(store);
  EXPECT_TRUE(tags.has_value()) << tags.error().display();
  return tags ? as_json(*tags) : Json();
}

// A fresh read in one snapshot; the version history's, the notes' and each user tag's counts
// checked against the statements they replaced.
Json read_list(storage::StorageState& store) {
  // The list and the statements that check it must share this transaction, otherwise a write
  // between them could make correct counts differ. The return type is spelled out because the
  // lambda returns both errors and Json.
  auto out = storage::storage_read_transaction(store, [](storage::Connection& conn) -> storage::StorageResult<Json> {
    auto tags = record_tags::tag_choice_list(conn);
    if (!tags) return std::unexpected(tags.error());
    // Counts text items with at least one version, not versions. An item given two versions, as
    // one of the writes above does, still adds one.
    auto probed = conn.query_value<std::int64_t>(
        "SELECT count(*) FROM paste_items p WHERE p.kind = 'text' AND EXISTS(SELECT 1 FROM paste_text_versions pv "
        "WHERE pv.item_pk = p.item_pk)");
    if (!probed) return std::unexpected(probed.error());
    for (const auto& t : *tags) {
      if (t.id == "system:paste-versions") {
        EXPECT_EQ(t.usage_count, static_cast<std::uint64_t>(*probed));
      }
      if (t.id == "system:note") {
        // Emptied notes do not count, and the joins drop notes whose record no longer exists. Only
        // the ocr part has a deletion time to test.
        auto noted = conn.query_value<std::int64_t>(
            "SELECT (SELECT count(*) FROM record_notes rn JOIN ocr_records r ON r.id = rn.record_id WHERE rn.kind = 'ocr' "
            "AND rn.content <> '' AND r.deleted_at_ms IS NULL) + (SELECT count(*) FROM record_notes rn JOIN paste_items r "
            "ON r.id = rn.record_id WHERE rn.kind = 'paste' AND rn.content <> '') + (SELECT count(*) FROM record_notes rn "
            "JOIN path_references r ON r.id = rn.record_id WHERE rn.kind = 'path_ref' AND rn.content <> '')");
        if (!noted) return std::unexpected(noted.error());
        EXPECT_EQ(t.usage_count, static_cast<std::uint64_t>(*noted));
      }
      // The remaining system marks are not rows linked to records, so the link count does not
      // apply to them. The privacy tag is let through because it is stored and linked like a user
      // tag; until it is stored its link count is 0.
      if (t.id.starts_with("system:") && t.id != "system:private") continue;
      // A user tag counts every link row, deleted images' too.
      auto links = conn.query_value<std::int64_t>(
          "SELECT (SELECT count(*) FROM ocr_record_tags l JOIN tags t ON t.tag_pk = l.tag_pk WHERE t.id = ?1) + "
          "(SELECT count(*) FROM paste_item_tags l JOIN tags t ON t.tag_pk = l.tag_pk WHERE t.id = ?1) + "
          "(SELECT count(*) FROM path_reference_tags l JOIN tags t ON t.tag_pk = l.tag_pk WHERE t.id = ?1)",
          t.id);
      if (!links) return std::unexpected(links.error());
      EXPECT_EQ(t.usage_count, static_cast<std::uint64_t>(*links)) << t.id;
    }
    return as_json(*tags);
  });
  EXPECT_TRUE(out.has_value()) << out.error().display();
  return out ? *out : Json();
}

// Each write changes the list, so a kept answer not dropped shows.
const std::pair<const char*, const char*> kWrites[] = {
    {"a tag made", "INSERT INTO tags(id, name, name_key) VALUES ('fresh', 'Aardvark', 'aardvark')"},
    {"a tag renamed (its place moves)", "UPDATE tags SET name = 'Zebra', name_key = 'zebra' WHERE id = 'tag3'"},
    {"tags added to records",
     "INSERT OR IGNORE INTO ocr_record_tags(record_pk, tag_pk) SELECT record_pk, (SELECT tag_pk FROM tags WHERE id = "
     "'fresh') FROM ocr_records WHERE record_pk % 30 = 1"},
    {"tags taken off records", "DELETE FROM paste_item_tags WHERE item_pk % 20 = 8"},
    {"a tag deleted", "DELETE FROM tags WHERE id = 'tag5'"},
    {"the privacy tag stored", "INSERT INTO tags(id, name, name_key) VALUES ('system:private', 'secret', 'secret');"
                               "INSERT INTO path_reference_tags(path_ref_pk, tag_pk) SELECT path_ref_pk, (SELECT tag_pk "
                               "FROM tags WHERE id = 'system:private') FROM path_references LIMIT 3"},
    {"notes written and emptied",
     "INSERT INTO record_notes(kind, record_id, content, row_version, updated_at_ms) SELECT 'paste', id, 'n', 1, 1 FROM "
     "paste_items WHERE item_pk % 40 = 6;"
     "UPDATE record_notes SET content = '' WHERE kind = 'ocr' AND record_id IN ('o4', 'o504')"},
    {"paste versions saved",
     "INSERT INTO paste_text_versions(id, item_pk, ordinal, saved_at_ms, text_content) SELECT 'v' || item_pk || '-' || "
     "o.n, item_pk, o.n, 1, 'old' FROM paste_items, (SELECT 1 AS n UNION ALL SELECT 2) o WHERE item_pk % 70 = 6"},
    {"paste versions removed", "DELETE FROM paste_text_versions WHERE item_pk % 140 = 6"},
    {"records archived", "UPDATE ocr_records SET archived_month = '2024-03' WHERE archived_month IS NULL AND record_pk % 9 = 0"},
    {"records restored", "UPDATE paste_items SET archived_month = NULL WHERE archived_month IS NOT NULL AND item_pk % 3 = 0"},
    {"cleanup suggested",
     "INSERT INTO ai_cleanup_suggestions(kind, record_id, reason, content_version, state, created_at_ms) SELECT 'ocr', "
     "id, 'dup', 'v1', 'suggested', 1 FROM ocr_records WHERE record_pk % 45 = 3;"
     "INSERT INTO ai_cleanup_suggestions(kind, record_id, reason, content_version, state, created_at_ms) SELECT 'paste', "
     "id, 'dup', 'v1', CASE WHEN item_pk % 2 = 0 THEN 'kept' ELSE 'suggested' END, 1 FROM paste_items WHERE item_pk % 25 = 7"},
    {"cleanup kept", "UPDATE ai_cleanup_suggestions SET state = 'kept' WHERE kind = 'ocr' AND record_id IN (SELECT id "
                     "FROM ocr_records WHERE record_pk % 90 = 3)"},
    {"records deleted",
     "UPDATE ocr_records SET deleted_at_ms = 5 WHERE record_pk IN (SELECT record_pk FROM ocr_records WHERE record_pk % "
     "45 = 3 LIMIT 4) OR id = 'o1004';"
     "DELETE FROM paste_items WHERE item_pk % 70 = 16 OR item_pk IN (SELECT item_pk FROM paste_items WHERE item_pk % 70 = 6 LIMIT 1)"},
    {"deleted images tagged",
     "INSERT OR IGNORE INTO ocr_record_tags(record_pk, tag_pk) SELECT record_pk, (SELECT tag_pk FROM tags WHERE id = "
     "'fresh') FROM ocr_records WHERE deleted_at_ms IS NOT NULL"},
    {"a deleted image restored",
     "UPDATE ocr_records SET deleted_at_ms = NULL WHERE id = 'o1004'; DELETE FROM paste_item_tags WHERE item_pk % 20 = 9"},
    {"deleted images purged", "DELETE FROM ocr_records WHERE deleted_at_ms IS NOT NULL"},
};

// Runs the writes in turn on one store and, after each, checks the kept list against a fresh read
// and counts the evaluations. The later blocks depend on the list left by the writes before them.
TEST(TagList, KeptListAnswersAsAFreshReadAfterEveryWrite) {
  testing::TempDir home;
  testing::seed_record_mix_store(home, 1200);
  auto store = storage::open_record_store(home.path() + "/.pix_hub").value();
  // Starts as null, so the check that the list has changed passes on the first round, when there
  // is nothing earlier to compare with.
  Json previous;
  // Expects exactly one evaluation for two requests: the first after a write reads the list again
  // and the second reuses it. The fresh read in between must not move the counter, since the total
  // is still one higher at the end.
  auto expect_kept_as_read = [&] {
    const auto before = record_tags::tag_list_evaluations(*store);
    const Json kept = kept_list(*store);
    EXPECT_EQ(record_tags::tag_list_evaluations(*store), before + 1);
    const Json read = read_list(*store);
    EXPECT_EQ(kept, read);
    // If a write left the list unchanged, a stale kept answer would equal the fresh one and the
    // round would prove nothing.
    EXPECT_NE(read, previous) << "the write left the list as it was";
    EXPECT_EQ(kept_list(*store), read);
    EXPECT_EQ(record_tags::tag_list_evaluations(*store), before + 1);
    previous = read;
  };
  // The guard is released when the lambda returns, so the list can be read afterwards. A
  // transaction begun in one call stays open on the connection for the next, which the rollback
  // block relies on.
  auto sql = [&](const char* text) {
    auto guard = storage::storage_lock_write_connection(*store).value();
    auto done = guard.connection().execute_batch(text);
    ASSERT_TRUE(done.has_value()) << done.error().display();
  };
  // SQLite keeps this setting per connection and ignores it inside a transaction, so it is sent on
  // its own before the writes.
  sql("PRAGMA foreign_keys = ON");
  {
    SCOPED_TRACE("as seeded");
    expect_kept_as_read();
  }
  // The order of the table matters. The tag 'fresh' must exist before records are linked to it,
  // versions must be saved before some are removed, and o1004 must be deleted before it can be
  // restored. The purge comes last because it removes the deleted images that earlier entries use.
  for (const auto& [name, text] : kWrites) {
    SCOPED_TRACE(name);
    sql(text);
    expect_kept_as_read();
  }
  {
    SCOPED_TRACE("a tag made through the catalogue");
    // This write goes through the library instead of raw SQL, and it must also cause exactly one
    // new read.
    ASSERT_TRUE(record_tags::tag_create(*store, "Made here").has_value());
    expect_kept_as_read();
  }
  {
    SCOPED_TRACE("a write rolled back");
    const auto before = record_tags::tag_list_evaluations(*store);
    // Leaves the transaction open on purpose. The deletions are not committed, so the next request
    // must still give the previous list.
    sql("BEGIN; DELETE FROM ocr_record_tags; DELETE FROM record_month_tallies");
    EXPECT_EQ(kept_list(*store), previous);
    sql("ROLLBACK");
    // The fresh read shows that the rollback restored the data, so keeping the old answer was
    // right and not merely cheap.
    EXPECT_EQ(kept_list(*store), read_list(*store));
    EXPECT_EQ(kept_list(*store), previous);
    // Nothing was committed, so neither the open transaction nor its rollback may cost an
    // evaluation.
    EXPECT_EQ(record_tags::tag_list_evaluations(*store), before);
  }
  {
    SCOPED_TRACE("the store replaced");
    testing::TempDir other;
    // 300 records instead of 1200 give a different list, which the check for a change needs.
    testing::seed_record_mix_store(other, 300);
    auto fresh = storage::open_record_store(other.path() + "/.pix_hub").value();
    {
      // The exclusive hold ends with this block. It has to be released before the list is
      // requested from the same store again.
      auto held = storage::storage_lock_exclusive(*store);
      ASSERT_TRUE(held.has_value());
      ASSERT_TRUE(storage::storage_replace(*held, *fresh).has_value());
    }
    // The second handle is dropped first, so the check that follows works through the original
    // store alone.
    fresh.reset();
    expect_kept_as_read();
  }
}

// The command answers the kept list as the catalogue reads it.
TEST(TagList, TheCommandAnswersTheListInItsOrder) {
  // Asks through the session instead of the library, and checks the fixed ends of the list: the
  // cleanup mark first, then three system marks at the tail.
  testing::TempDir home;
  testing::seed_record_mix_store(home, 300);
  testing::IpcSession ipc(home.path());
  const Json tags = testing::ok(ipc.call("list_tags"));
  // This has to stop the test on failure, because the tail indexes subtract 3 from an unsigned
  // size and would wrap on a shorter list.
  ASSERT_GE(tags.size(), 45u);
  EXPECT_EQ(tags[0]["id"], "system:ai-cleanup");
  const std::string tail[] = {"system:note", "system:paste-versions", "system:archive"};
  for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(tags[tags.size() - 3 + i]["id"], tail[i]);
  // A repeated request must give the same tags in the same order.
  EXPECT_EQ(testing::ok(ipc.call("list_tags")), tags);
}

}  // namespace
}  // namespace tessmark
