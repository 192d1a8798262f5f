// A received OCR record whose text is still to come stays unchecked, remembering that text, and
// is first judged once its text changes.
#include <gtest/gtest.h>

#include "privacy_management/privacy_management.h"
#include "storage/storage_sql.h"
#include "testing/temp_dir.h"

namespace tessmark::privacy_management {
namespace {

using storage::RecordKind;

TEST(ReceivedOcr, AnAwaitedTextIsLeftUncheckedUntilTheTextChanges) {
  testing::TempDir dir;
  auto opened = storage::open_record_store(dir.path(), {});
  ASSERT_TRUE(opened) << opened.error().display();
  auto& state = **opened;
  auto settings = std::make_shared<settings::PrivacyManagementSettings>();
  settings->screenshot_mode = "detect";
  const PrivacySnapshot snapshot{settings, settings::privacy_regex_rules_compile({}, {})};
  const auto write = [&](const std::string& sql, bool received) {
    auto r = storage::storage_write_transaction(state, [&](storage::Connection& conn) -> storage::StorageResult<void> {
      if (auto e = conn.execute_batch(sql); !e) return std::unexpected(e.error());
      return received ? privacy_evaluate_received_ocr(conn, "o1", snapshot)
                      : privacy_evaluate_automatically(conn, RecordKind::kOcr, "o1", std::nullopt, snapshot, false);
    });
    ASSERT_TRUE(r) << r.error().display();
  };
  const auto mark = [&] {
    auto guard = storage::storage_lock_write_connection(state);
    EXPECT_TRUE(guard);
    auto m = storage::record_privacy_mark_read(guard->connection(), RecordKind::kOcr, "o1");
    EXPECT_TRUE(m);
    return m ? *m : storage::PrivacyMark{};
  };

  write("INSERT INTO ocr_records(id, timestamp_ms, result, sort_key, unknown_json, created_at_ms, updated_at_ms) "
        "VALUES ('o1', 1, 'call me on 13800138000', 1, '{}', 1, 1)", true);
  auto m = mark();
  EXPECT_EQ(m.reason, "unchecked");
  EXPECT_TRUE(m.awaiting_text_hash.has_value());
  // The same text written again is still the one awaited.
  write("UPDATE ocr_records SET updated_at_ms = 2 WHERE id = 'o1'", false);
  EXPECT_EQ(mark().reason, "unchecked");
  EXPECT_EQ(mark().awaiting_text_hash, m.awaiting_text_hash);
  // The recognised text arrives: now the rules judge it.
  write("UPDATE ocr_records SET result = 'call me on 13800138001' WHERE id = 'o1'", false);
  m = mark();
  EXPECT_EQ(m.reason, "rules");
  EXPECT_TRUE(m.automatic);
  EXPECT_FALSE(m.awaiting_text_hash.has_value());
}

}  // namespace
}  // namespace tessmark::privacy_management
