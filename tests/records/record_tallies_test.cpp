// The summaries read counts kept by triggers (tags, system tags, archive months, the
// statistics' quarter hours). After writes of every kind they must still answer what counting
// the records answers: the tag usage summary and archive months as the record filter counts
// them, and the statistics as each record's local day gives them, in zones east and west.
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <optional>
#include <stdexcept>

#include "testing/ipc_session.h"
#include "storage/storage_sql.h"
#include "testing/record_mix.h"
#include "testing/temp_dir.h"

namespace tessmark {
namespace {

using storage::RecordKind;

constexpr std::int64_t kRecords = 1200;
constexpr std::int64_t kDayMs = 86400000;

std::int64_t now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Runs SQL on the store as the application opens it (foreign keys, recursive triggers).
template <class F>
void with_store(const testing::TempDir& home, F&& f) {
  auto state = storage::open_record_store(home.path() + "/.pix_hub").value();
  auto guard = storage::storage_lock_write_connection(*state).value();
  f(guard.connection());
}

void run(storage::Connection& conn, const std::string& sql) {
  if (auto r = conn.execute_batch(sql); !r) throw std::runtime_error(r.error().display() + "\n" + sql);
}

void seed(const testing::TempDir& home) {
  with_store(home, [](storage::Connection& conn) {
    testing::seed_record_mix([&](const std::string& sql) { run(conn, sql); }, kRecords);
  });
}

// Writes of every kind, each touching what some count depends on.
constexpr const char* kWrites[] = {
    // edits: texts emptied and read as having none, times moved
    "UPDATE ocr_records SET result = '' WHERE record_pk % 7 = 0",
    "UPDATE ocr_records SET ocr_status = 'no_text' WHERE record_pk % 14 = 0",
    "UPDATE paste_items SET modified_at_ms = modified_at_ms + 3 * 86400000 + 7 * 60000 WHERE item_pk % 5 = 1",
    "UPDATE path_references SET created_at_ms = created_at_ms - 3600000 WHERE path_ref_pk % 3 = 0",
    // delete (OCR to the bin), restore, purge
    "UPDATE ocr_records SET deleted_at_ms = 1 WHERE record_pk % 5 = 1",
    "UPDATE ocr_records SET deleted_at_ms = NULL WHERE record_pk % 10 = 1 OR record_pk % 100 = 50",
    "DELETE FROM ocr_records WHERE record_pk % 19 = 0",
    "DELETE FROM paste_items WHERE item_pk % 8 = 3",
    "DELETE FROM path_references WHERE path_ref_pk % 7 = 2",
    // archive and restore from the archive
    "UPDATE paste_items SET archived_month = '2023-12' WHERE item_pk % 9 = 0",
    "UPDATE ocr_records SET archived_month = NULL WHERE record_pk % 11 = 0",
    "UPDATE path_references SET archived_month = '2024-02' WHERE path_ref_pk % 4 = 1",
    // tags: added, removed, moved, a tag deleted, a new tag
    "INSERT OR IGNORE INTO ocr_record_tags(record_pk, tag_pk) SELECT record_pk, 5 FROM ocr_records WHERE record_pk % 6 = 3",
    "DELETE FROM ocr_record_tags WHERE tag_pk = 23 AND record_pk % 4 = 0",
    "UPDATE OR IGNORE paste_item_tags SET tag_pk = 7 WHERE tag_pk = 19 AND item_pk % 3 = 0",
    "DELETE FROM tags WHERE id = 'tag13'",
    "INSERT INTO tags(tag_pk, id, name, name_key) VALUES (41, 'fresh', 'Fresh', 'fresh');"
    "INSERT INTO path_reference_tags(path_ref_pk, tag_pk) SELECT path_ref_pk, 41 FROM path_references "
    "WHERE path_ref_pk % 20 = 9",
    // favourites and pins
    "UPDATE ocr_records SET unknown_json = json_set(unknown_json, '$.favoriteAtMs', 1700000000000 + record_pk) "
    "WHERE record_pk % 13 = 4",
    "INSERT OR IGNORE INTO history_pins(record_pk, position, pinned_at_ms) SELECT record_pk, record_pk, 1 FROM "
    "ocr_records WHERE record_pk % 97 = 1",
    // marks the system tags read from the record row
    "UPDATE ocr_records SET unknown_json = json_set(unknown_json, '$.lanSyncReceived', json('true')) "
    "WHERE record_pk % 13 = 0",
    "UPDATE paste_items SET unknown_json = json_set(unknown_json, '$.lanTransferReceived', json('true')) "
    "WHERE item_pk % 6 = 1",
    "UPDATE paste_items SET unknown_json = json_set(unknown_json, '$.clipboard_collection', json_object('app', 'x')) "
    "WHERE item_pk % 4 = 2",
    "UPDATE path_references SET unknown_json = json_set(unknown_json, '$.lanSyncReceived', json('true'), "
    "'$.clipboard_collection', json_object('app', 'y')) WHERE path_ref_pk % 3 = 1",
    "UPDATE ocr_records SET unknown_json = json_set(unknown_json, '$.imageGroup', json_object('id', 'late')) "
    "WHERE record_pk % 17 = 2",
    "UPDATE ocr_records SET unknown_json = json_remove(unknown_json, '$.imageGroup', '$.lanSyncReceived') "
    "WHERE record_pk % 26 = 0",
    // notes, a content group and a paste text version (their own tables)
    "INSERT OR REPLACE INTO record_notes(kind, record_id, content, row_version, updated_at_ms) SELECT 'paste', id, "
    "'note', 1, 1 FROM paste_items WHERE item_pk % 30 = 6",
    "INSERT OR IGNORE INTO content_group_members(kind, record_id, group_id, position) SELECT 'ocr', id, 'g1', "
    "record_pk FROM ocr_records WHERE record_pk % 34 = 2",
    "DELETE FROM content_group_members WHERE kind = 'ocr' AND position % 3 = 0",
    "UPDATE OR IGNORE content_group_members SET record_id = 'o' || (CAST(substr(record_id, 2) AS INTEGER) + 1) "
    "WHERE kind = 'ocr' AND position % 3 = 1",
    "INSERT INTO paste_text_versions(id, item_pk, ordinal, saved_at_ms, text_content) SELECT 'v' || item_pk, item_pk, "
    "1, 1, 'old' FROM paste_items WHERE item_pk % 40 = 16",
    // new records, and one replaced under its id
    "INSERT INTO ocr_records(id, timestamp_ms, result, archived_month, sort_key, unknown_json, created_at_ms, "
    "updated_at_ms) VALUES ('new1', 1710000000000, 'new text', '2023-11', 1, '{\"lanSyncReceived\":true}', "
    "1710000000000, 1), ('new2', 1710000900000, '', NULL, 1, '{}', 1710000900000, 1)",
    "INSERT OR REPLACE INTO path_references(path_ref_pk, id, original_path, filename, byte_size, created_at_ms, "
    "archived_month, unknown_json) VALUES (9, 'f9', '/x', 'x', 1, 1690000000000, '2023-07', '{}')",
};

std::string live(RecordKind kind) { return kind == RecordKind::kOcr ? "r.deleted_at_ms IS NULL" : "1"; }

std::int64_t count(storage::Connection& conn, const std::string& sql, const storage::SqlValues& values = {}) {
  auto stmt = conn.prepare(sql).value();
  EXPECT_TRUE(storage::bind_sql_values(stmt, values).has_value());
  EXPECT_TRUE(stmt.step().value()) << sql;
  return stmt.row().get_i64(0).value();
}

// The tag usage summary as counting through the record filter gives it.
Json counted_tag_usage(storage::Connection& conn) {
  std::map<std::string, Json> out;  // the answer lists its tags in id order
  auto ids = conn.query_all("SELECT id FROM tags", [](const storage::Row& r) { return r.get_text(0); }).value();
  const char* system[] = {"system:archive",  "system:paste-versions", "system:note",  "system:ai-cleanup",
                          "system:sync",     "system:transfer",       "system:group", "system:clipboard"};
  for (const char* id : system) ids.emplace_back(id);
  for (const auto& id : ids) {
    Json counts = Json::object();
    for (RecordKind kind : storage::kRecordKinds) {
      storage::SqlValues values;
      auto filter = storage::record_filter_sql(kind, "r", {id}, values).value_or("0");
      counts[std::string(storage::record_kind_text(kind))] =
          count(conn, "SELECT count(*) FROM " + std::string(storage::record_kind_table(kind).record_table) +
                          " r WHERE " + live(kind) + " AND " + filter, values);
    }
    out[id] = counts;
  }
  out.try_emplace("system:private", Json{{"ocr", 0}, {"paste", 0}, {"path_ref", 0}});
  Json answer = Json::object();
  for (auto& [id, counts] : out) answer[id] = std::move(counts);
  return answer;
}

Json counted_archive_months(storage::Connection& conn) {
  Json out = Json::object();
  const std::pair<const char*, RecordKind> kinds[] = {
      {"ocr", RecordKind::kOcr}, {"paste", RecordKind::kPaste}, {"pathRef", RecordKind::kPathRef}};
  for (const auto& [key, kind] : kinds) {
    out[key] = Json::array();
    auto rows = conn.query_all(
        "SELECT r.archived_month, count(*) FROM " + std::string(storage::record_kind_table(kind).record_table) +
            " r WHERE r.archived_month IS NOT NULL AND " + live(kind) +
            " GROUP BY r.archived_month ORDER BY r.archived_month DESC",
        [](const storage::Row& r) -> storage::StorageResult<Json> {
          return Json{{"month", r.get_text(0).value()}, {"count", r.get_i64(1).value()}};
        });
    for (auto& row : rows.value()) out[key].push_back(row);
  }
  return out;
}

// Statistics buckets counted record by record: the period of each record's local time.
Json counted_stats(storage::Connection& conn, const std::string& granularity, std::int64_t offset,
                   std::optional<std::int64_t> window_start) {
  const std::string local = "((t - " + std::to_string(offset) + " * 60000) / 1000.0)";
  const std::string thursday = "date(" + local + ", 'unixepoch', '-3 days', 'weekday 4')";
  const std::string key =
      granularity == "week" ? "strftime('%Y', " + thursday + ") || '-W' || printf('%02d', (CAST(strftime('%j', " +
                                  thursday + ") AS INTEGER) - 1) / 7 + 1)"
                            : "strftime('" + std::string(granularity == "day" ? "%Y-%m-%d" : "%Y-%m") + "', " + local +
                                  ", 'unixepoch')";
  const std::string sql =
      "SELECT k, sum(kind = 'ocr'), sum(kind = 'paste'), sum(kind = 'path_ref') FROM (SELECT " + key +
      " AS k, kind FROM (SELECT created_at_ms AS t, 'ocr' AS kind FROM ocr_records WHERE deleted_at_ms IS NULL AND "
      "(result <> '' OR ocr_status = 'no_text') UNION ALL SELECT modified_at_ms, 'paste' FROM paste_items UNION ALL "
      "SELECT created_at_ms, 'path_ref' FROM path_references) WHERE ?1 IS NULL OR t >= ?1) WHERE k IS NOT NULL "
      "GROUP BY k ORDER BY k";
  Json buckets = Json::array();
  auto rows = conn.query_all(
      sql,
      [](const storage::Row& r) -> storage::StorageResult<Json> {
        return Json{{"key", r.get_text(0).value()},
                    {"ocr", r.get_i64(1).value()},
                    {"paste", r.get_i64(2).value()},
                    {"pathRef", r.get_i64(3).value()}};
      },
      window_start);
  for (auto& row : rows.value()) buckets.push_back(row);
  return buckets;
}

TEST(RecordsSummaryTallies, SummariesAnswerAsCountingTheRecordsAfterWritesOfEveryKind) {
  testing::TempDir home;
  seed(home);
  with_store(home, [](storage::Connection& conn) {
    for (const char* sql : kWrites) run(conn, sql);
  });
  Json expected_tags, expected_months;
  with_store(home, [&](storage::Connection& conn) {
    expected_tags = counted_tag_usage(conn);
    expected_months = counted_archive_months(conn);
  });
  // The writes reach every count that is kept: none of these is left at zero.
  for (const char* id : {"system:sync", "system:transfer", "system:clipboard", "system:group", "system:note",
                         "system:paste-versions", "fresh", "tag5"}) {
    const Json& c = expected_tags[id];
    EXPECT_GT(c["ocr"].get<std::int64_t>() + c["paste"].get<std::int64_t>() + c["path_ref"].get<std::int64_t>(), 0)
        << id;
  }
  testing::IpcSession ipc(home.path());
  EXPECT_EQ(ipc.call("get_tag_usage_summary")["ok"], expected_tags);
  EXPECT_EQ(ipc.call("list_archive_months")["ok"], expected_months);
}

// The tallies are filled from the records when a store without them opens, and answer as the
// ones the triggers kept.
TEST(RecordsSummaryTallies, AStoreWithoutTalliesFillsThemAtOpenAsTheTriggersKeptThem) {
  testing::TempDir home;
  seed(home);
  auto tallies = [&] {
    Json out = Json::object();
    with_store(home, [&](storage::Connection& conn) {
      for (const auto& [table, key] : {std::pair{"record_tag_tallies", "tag_pk"}, std::pair{"record_facet_tallies", "facet"},
                                       std::pair{"record_month_tallies", "month"},
                                       std::pair{"record_quarter_tallies", "quarter"}}) {
        auto rows = conn.query_all(std::string("SELECT kind || '|' || ") + key + " || '|' || n FROM " + table +
                                       " WHERE n <> 0 ORDER BY kind, " + key,
                                   [](const storage::Row& r) { return r.get_text(0); });
        out[table] = rows.value();
      }
    });
    return out;
  };
  with_store(home, [](storage::Connection& conn) {
    for (const char* sql : kWrites) run(conn, sql);
  });
  const Json kept = tallies();
  with_store(home, [](storage::Connection& conn) {
    run(conn, "DROP TABLE record_quarter_tallies");
  });
  const Json filled = tallies();
  EXPECT_EQ(filled, kept);
  EXPECT_FALSE(kept["record_quarter_tallies"].empty());
}

// Zones east and west of UTC, whole and part hours, and one offset no zone has (counted from
// the records); the whole history and a window starting inside a quarter hour.
TEST(RecordsSummaryTallies, StatisticsAnswerAsEachRecordsLocalDayInEveryZone) {
  testing::TempDir home;
  seed(home);
  // Records a minute apart around the start of a ten-day window, most quarter hours of it
  // holding some; five minutes on each side are left free for the time the calls take.
  const std::int64_t window_start = now_ms() - 10 * kDayMs;
  const std::vector<std::int64_t> offsets = {-720, -570, -480, -60, 0, 330, 345, 540, 765, 7};
  const std::vector<std::string> granularities = {"day", "week", "month"};
  std::map<std::string, Json> expected;
  auto name = [](std::int64_t days, const std::string& granularity, std::int64_t offset) {
    return std::to_string(days) + " days by " + granularity + " at offset " + std::to_string(offset);
  };
  with_store(home, [&](storage::Connection& conn) {
    for (const char* sql : kWrites) run(conn, sql);
    for (int k = 5; k <= 40; ++k) {
      for (int side : {-1, 1}) {
        const std::int64_t t = window_start + side * k * 60000;
        const std::string id = std::to_string(side * k);
        run(conn, "INSERT INTO ocr_records(id, timestamp_ms, result, sort_key, created_at_ms, updated_at_ms) VALUES ('w" +
                      id + "', " + std::to_string(t) + ", 'text', 1, " + std::to_string(t) + ", 1)");
        run(conn, "INSERT INTO path_references(id, original_path, filename, byte_size, created_at_ms) VALUES ('wf" + id +
                      "', '/w', 'w', 1, " + std::to_string(t + 20000) + ")");
      }
    }
    for (std::int64_t days : {10, 0})
      for (const auto& granularity : granularities)
        for (std::int64_t offset : offsets)
          expected[name(days, granularity, offset)] =
              counted_stats(conn, granularity, offset, days ? std::optional(window_start) : std::nullopt);
  });
  testing::IpcSession ipc(home.path());
  for (std::int64_t days : {10, 0}) {
    for (const auto& granularity : granularities) {
      for (std::int64_t offset : offsets) {
        SCOPED_TRACE(name(days, granularity, offset));
        Json answer = ipc.call("get_storage_stats", Json{{"granularity", granularity},
                                                         {"rangeDays", days},
                                                         {"timezoneOffsetMinutes", offset}});
        ASSERT_TRUE(answer.contains("ok")) << answer.dump();
        EXPECT_EQ(answer["ok"]["buckets"], expected[name(days, granularity, offset)]);
      }
    }
  }
}

}  // namespace
}  // namespace tessmark
