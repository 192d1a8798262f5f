// The statement's row helpers: rows in order, an early stop that leaves the rest unread, and
// the first failure (a step's own or a reader's) ending the walk with that error.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "storage/storage_sql.h"

namespace tessmark::storage {
namespace {

// Rows 1..5; `fail_at` makes that row fail: "step" in SQLite itself (an integer overflow while
// stepping), "null" as a NULL the reader refuses.
std::string numbers_sql(int fail_at, const std::string& how) {
  // Made of x, so that SQLite cannot work it out once before the first row.
  const std::string failing = how == "step" ? "abs(x - 9223372036854775807 - " + std::to_string(fail_at + 1) + ")" : "NULL";
  return "WITH RECURSIVE n(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM n WHERE x < 5) SELECT CASE WHEN x = " +
         std::to_string(fail_at) + " THEN " + failing + " ELSE x END FROM n";
}

Connection memory() {
  auto conn = Connection::open(":memory:", OpenMode::kMemory);
  EXPECT_TRUE(conn.has_value());
  return std::move(*conn);
}

TEST(StatementRows, EachRowVisitsInOrderAndStopsWhenTold) {
  Connection conn = memory();
  struct Case {
    int stop_after;  // 0: never
    std::vector<std::int64_t> seen;
  } cases[] = {{0, {1, 2, 3, 4, 5}}, {1, {1}}, {3, {1, 2, 3}}, {5, {1, 2, 3, 4, 5}}};
  for (const Case& c : cases) {
    auto stmt = conn.prepare(numbers_sql(0, "null"));
    ASSERT_TRUE(stmt.has_value());
    std::vector<std::int64_t> seen;
    auto walked = stmt->each_row([&](const Row& r) -> StorageResult<bool> {
      auto v = r.get_i64(0);
      if (!v) return std::unexpected(v.error());
      seen.push_back(*v);
      return c.stop_after == 0 || static_cast<int>(seen.size()) < c.stop_after;
    });
    ASSERT_TRUE(walked.has_value()) << walked.error().message;
    EXPECT_EQ(seen, c.seen) << "stop after " << c.stop_after;
    if (c.stop_after == 0) continue;
    // An early stop leaves the rest to the next step.
    auto next = stmt->read_one([](const Row& r) { return r.get_i64(0); });
    ASSERT_TRUE(next.has_value());
    if (c.seen.size() < 5)
      EXPECT_EQ(next->value_or(-1), static_cast<std::int64_t>(c.seen.size()) + 1);
    else
      EXPECT_FALSE(next->has_value());
  }
}

TEST(StatementRows, NoRowsGiveEmptyAnswers) {
  Connection conn = memory();
  const std::string none = "SELECT 1 WHERE 0";
  auto a = conn.prepare(none);
  int visits = 0;
  EXPECT_TRUE(a->each_row([&](const Row&) -> StorageResult<void> {
    ++visits;
    return {};
  }));
  EXPECT_EQ(visits, 0);
  auto b = conn.prepare(none);
  auto all = b->read_all([](const Row& r) { return r.get_i64(0); });
  ASSERT_TRUE(all.has_value());
  EXPECT_TRUE(all->empty());
  auto c = conn.prepare(none);
  auto one = c->read_one([](const Row& r) { return r.get_i64(0); });
  ASSERT_TRUE(one.has_value());
  EXPECT_FALSE(one->has_value());
}

TEST(StatementRows, FirstFailureEndsTheWalkWithItsError) {
  Connection conn = memory();
  struct Case {
    std::string how;
    std::string error_part;
  } cases[] = {{"step", "integer overflow"}, {"null", "invalid column type Null"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.how);
    auto stmt = conn.prepare(numbers_sql(3, c.how));
    std::vector<std::int64_t> seen;
    auto walked = stmt->each_row([&](const Row& r) -> StorageResult<void> {
      auto v = r.get_i64(0);
      if (!v) return std::unexpected(v.error());
      seen.push_back(*v);
      return {};
    });
    ASSERT_FALSE(walked.has_value());
    EXPECT_NE(walked.error().message.find(c.error_part), std::string::npos) << walked.error().message;
    EXPECT_EQ(seen, (std::vector<std::int64_t>{1, 2}));

    auto again = conn.prepare(numbers_sql(3, c.how));
    auto all = again->read_all([](const Row& r) { return r.get_i64(0); });
    ASSERT_FALSE(all.has_value());
    EXPECT_NE(all.error().message.find(c.error_part), std::string::npos) << all.error().message;

    // The rows before the failure are read without meeting it.
    auto first = conn.prepare(numbers_sql(3, c.how));
    auto one = first->read_one([](const Row& r) { return r.get_i64(0); });
    ASSERT_TRUE(one.has_value());
    EXPECT_EQ(one->value_or(-1), 1);
  }
}

}  // namespace
}  // namespace tessmark::storage
