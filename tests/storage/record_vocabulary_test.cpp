// Sync identifiers, related-record orderings, record kinds, legacy groups and change marks.
#include <gtest/gtest.h>

#include "storage/related_records.h"
#include "storage/storage_sql.h"
#include "storage/sync_ids.h"

namespace tessmark::storage {
namespace {

// Pins down the small shared rules that sync and related-record code rely on: which identifiers
// are valid, how local ids are derived, how candidates are ordered, and how kinds and groups are
// written as text. Most tests call pure functions on tables of values. Only the last needs a
// database, in memory, because change marks go to a temporary table on the connection.
TEST(SyncIds, AcceptsOnlyWellFormedIdentifiers) {
  struct Case {
    std::string id;
    bool ok;
  };
  // An identifier needs text on both sides of its first colon, so "a::" passes with ":" as the
  // second part. Control characters are refused, U+0085 included, but U+00A0 is allowed. The limit
  // is 1024 bytes, not characters: the last case has 339 + 3 + 1 + 682 = 1025 bytes in only 1023
  // characters, and fails.
  const Case cases[] = {
      {"a:b", true},        {":b", false},         {"a:", false},       {"ab", false},
      {"a::", true},        {"a:b:", true},        {"", false},         {"a\t:b", false},
      {"a:b\n", false},     {"a:\x7f", false},     {"a:\xc2\x85", false}, {"a:\xc2\xa0", true},
      {"图:片", true},      {"a:\xff", false},     {std::string(1, '\0') + "a:b", false},
      {std::string(1022, 'x') + ":y", true},  // 1024 bytes
      {std::string(1023, 'x') + ":y", false},
      {std::string(339, 'x') + "图:" + std::string(682, 'y'), false},  // 1025 bytes by UTF-8
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id.substr(0, 20));
    auto r = sync_id_validate(c.id);
    EXPECT_EQ(r.has_value(), c.ok);
    if (!r) {
      EXPECT_EQ(r.error().display(), "数据格式错误：同步记录标识无效");
    }
  }
}

TEST(SyncIds, LocalIdIsStableLowerHex) {
  const std::string id = lan_local_record_id("device:record-1");
  // Four characters for "lan-" plus 64 hex digits of a SHA-256 digest.
  EXPECT_EQ(id.size(), 68u);
  EXPECT_TRUE(id.starts_with("lan-"));
  EXPECT_EQ(id.find_first_not_of("0123456789abcdef", 4), std::string::npos);
  EXPECT_EQ(id, lan_local_record_id("device:record-1"));
  // This is the well-known SHA-256 of "abc". It ties the id to the algorithm and to hashing the
  // bare input; a change to either would give existing records new local ids.
  EXPECT_EQ(lan_local_record_id("abc"), "lan-ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(RelatedRecords, RankOrder) {
  const std::vector<RelatedCandidate> table = {
      {"paste", "x", 10},  {"ocr", "x", 10},  {"path_ref", "x", 10}, {"ocr", "a2", 5},
      {"ocr", "a10", 5},   {"ocr", "a1", 5},  {"ocr", "old", -100},  {"ocr", "top", 1},
  };
  std::vector<ScoredCandidate> scored;
  // Only "top", at index 7, gets score 9, so it leads in spite of its early time. Equal scores go
  // by newest time, then by kind, then by id compared as text, which puts a10 before a2.
  for (std::size_t i = 0; i < table.size(); ++i) scored.push_back({i, i == 7 ? 9 : 1});
  related_records_sort_by_rank(table, scored);
  std::vector<std::string> ids;
  for (const auto& s : scored) ids.push_back(table[s.position].kind + "/" + table[s.position].id);
  EXPECT_EQ(ids, (std::vector<std::string>{"ocr/top", "ocr/x", "paste/x", "path_ref/x", "ocr/a1", "ocr/a10", "ocr/a2",
                                           "ocr/old"}));
}

TEST(RelatedRecords, TimeOrderIsStable) {
  const std::vector<RelatedCandidate> table = {{"ocr", "a", 5}, {"ocr", "b", -1}, {"ocr", "c", 5}, {"ocr", "d", 0}};
  std::vector<std::size_t> positions = {0, 1, 2, 3};
  related_records_sort_by_time(table, positions);
  // Times 5, -1, 5, 0 sort oldest first to positions 1, 3, 0, 2. The two fives keep their given
  // order.
  EXPECT_EQ(positions, (std::vector<std::size_t>{1, 3, 0, 2}));
  // Given as 2 before 0 with equal times, the positions must stay so: ties are not broken by
  // index.
  std::vector<std::size_t> equal = {2, 0};
  const std::vector<RelatedCandidate> same = {{"ocr", "a", 1}, {"ocr", "b", 1}, {"ocr", "c", 1}};
  related_records_sort_by_time(same, equal);
  EXPECT_EQ(equal, (std::vector<std::size_t>{2, 0}));
  std::vector<std::size_t> empty;
  related_records_sort_by_time(same, empty);
  EXPECT_TRUE(empty.empty());
}

TEST(RecordKinds, TableAndTextForms) {
  // The numeric value is fixed as well as the names, so inserting a kind before this one breaks
  // the test.
  EXPECT_EQ(static_cast<int>(RecordKind::kPathRef), 2);
  EXPECT_EQ(record_kind_text(RecordKind::kPathRef), "path_ref");
  EXPECT_EQ(record_kind_debug(RecordKind::kPathRef), "PathRef");
  EXPECT_EQ(record_kind_from_text("paste"), RecordKind::kPaste);
  // Matching is case-sensitive and gives no value for an unknown word.
  EXPECT_FALSE(record_kind_from_text("Paste"));
  const RecordKindTable& ocr = record_kind_table(RecordKind::kOcr);
  EXPECT_EQ(ocr.record_table, "ocr_records");
  EXPECT_EQ(ocr.live_condition, "deleted_at_ms IS NULL");
  EXPECT_EQ(ocr.label, "图片处理记录");
  EXPECT_EQ(record_kind_pin_table(RecordKind::kPaste, "favorites"), "paste_favorite_pins");
  EXPECT_EQ(record_kind_pin_table(RecordKind::kOcr, "history"), "history_pins");
  EXPECT_FALSE(record_kind_pin_table(RecordKind::kOcr, "other"));
}

TEST(RecordKinds, LegacyGroupTextAndEquality) {
  LegacyGroupRef plain{"g1", "组", 3, std::nullopt};
  // An absent creation time leaves its key out instead of writing null.
  EXPECT_EQ(*legacy_group_to_text(plain), "{\"id\":\"g1\",\"name\":\"组\",\"position\":3}");
  LegacyGroupRef dated = plain;
  dated.created_at_ms = 42;
  EXPECT_EQ(*legacy_group_to_text(dated), "{\"id\":\"g1\",\"name\":\"组\",\"position\":3,\"createdAtMs\":42}");
  EXPECT_NE(plain, dated);
  EXPECT_EQ(legacy_group_from_json(legacy_group_to_json(dated)), dated);
  // A lone 0xff byte is not UTF-8 and cannot be written as JSON, so the conversion returns an
  // error.
  LegacyGroupRef bad{"g", std::string("\xff"), 0, std::nullopt};
  auto text = legacy_group_to_text(bad);
  ASSERT_FALSE(text);
  EXPECT_EQ(text.error().display(), "数据格式错误：SYNC_INVALID_DATA");
  EXPECT_EQ(lan_auto_group_id("a", "b").size(), 79u);
  EXPECT_EQ(lan_auto_group_id("a", "b"), lan_auto_group_id("a", "b"));
}

TEST(RecordKinds, ChangeMarksOnlyWhenTheTableExists) {
  auto conn = Connection::open(":memory:", OpenMode::kMemory);
  ASSERT_TRUE(conn);
  // With no intent table on the connection, adding a mark succeeds and stores nothing. The query
  // further down confirms it, as no "ocr" row appears.
  EXPECT_TRUE(lan_mark_intent_add(*conn, RecordKind::kOcr, "r1", "note"));
  ASSERT_TRUE(conn->execute_batch(
      "CREATE TEMP TABLE tessmark_lan_mark_intents(kind TEXT, id TEXT, marker TEXT, PRIMARY KEY (kind, id, marker))"));
  EXPECT_TRUE(lan_mark_intent_add(*conn, RecordKind::kPathRef, "r1", "pin"));
  // Repeating a mark hits the same primary key, yet it must succeed and leave one row.
  EXPECT_TRUE(lan_mark_intent_add(*conn, RecordKind::kPathRef, "r1", "pin"));
  EXPECT_EQ(*conn->query_value<std::string>("SELECT group_concat(kind || '/' || id || '/' || marker) FROM "
                                             "temp.tessmark_lan_mark_intents"),
            "path_ref/r1/pin");
  EXPECT_FALSE(lan_mark_intent_active());
  {
    LanMarkIntentScope scope;
    EXPECT_TRUE(lan_mark_intent_active());
    {
      // Scopes nest. The inner one turns marking off and, on leaving, restores what it found, so
      // the outer scope is active again.
      LanMarkIntentScope inner(false);
      EXPECT_FALSE(lan_mark_intent_active());
    }
    EXPECT_TRUE(lan_mark_intent_active());
  }
  EXPECT_FALSE(lan_mark_intent_active());
}

}  // namespace
}  // namespace tessmark::storage
