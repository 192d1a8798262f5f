// An undo is one transaction: a harness killed with SIGKILL at any moment leaves either the
// whole undo or none of it, and a sound database.
#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>

#include <chrono>
#include <filesystem>
#include <random>
#include <thread>

#include "ai_history/ai_writes.h"
#include "storage/schema.h"
#include "testing/ipc_session.h"
#include "testing/temp_dir.h"

namespace tessmark {
namespace {

using testing::AiWrites;
using testing::IpcSession;
using testing::SeedStore;
using testing::TempDir;

// Column 0 of the first row of `sql` on the store under `home`, as text.
std::string store_value(const std::string& home, const std::string& sql) {
  sqlite3* db = nullptr;
  std::string out = "no row";
  if (sqlite3_open((home + "/.pix_hub/pix_hub.sqlite3").c_str(), &db) != SQLITE_OK ||
      !storage::register_short_text_tokenizer(db))
    out = "open failed";
  sqlite3_busy_timeout(db, 5000);
  sqlite3_stmt* st = nullptr;
  if (db && sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr) != SQLITE_OK) out = sqlite3_errmsg(db);
  if (st && sqlite3_step(st) == SQLITE_ROW)
    out = sqlite3_column_type(st, 0) == SQLITE_NULL ? "NULL" : reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
  sqlite3_finalize(st);
  sqlite3_close(db);
  return out;
}

TEST(AiHistoryUndoCrash, KilledUndoLeavesAllOrNothing) {
  constexpr int kRounds = 20;
  constexpr int kRecords = 1000;
  const std::string op = "op", prefix = "r-";
  // Every round starts from its own copy of one store seeded once: the records and the
  // finished operation that changed them all.
  TempDir seeded;
  {
    SeedStore seed(seeded.path());
    seed.exec("BEGIN");
    for (int i = 0; i < kRecords; ++i) seed.paste(prefix + std::to_string(i), 1000 + i, "before");
    seed.exec("COMMIT");
    AiWrites(seed).operation(op, 2000, "UPDATE paste_items SET text_content='after' WHERE id LIKE " + SeedStore::q(prefix + "%"));
  }
  std::mt19937 random(std::random_device{}());
  int undone_rounds = 0;
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    TempDir home;
    std::filesystem::copy(seeded.path() + "/.pix_hub", home.path() + "/.pix_hub", std::filesystem::copy_options::recursive);
    {
      IpcSession ipc(home.path());
      ipc.call("list_ai_cleanup_suggestions", {{"offset", 0}});  // the harness has the store open
      ipc.send("resolve_ai_operation_history", {{"operationIds", {op}}, {"action", "undo"}});
      // Anywhere from before the undo begins to after it is answered.
      std::this_thread::sleep_for(std::chrono::microseconds(std::uniform_int_distribution<int>(0, 400000)(random)));
      ::kill(ipc.pid(), SIGKILL);
    }
    auto value = [&](const std::string& sql) { return store_value(home.path(), sql); };
    EXPECT_EQ(value("PRAGMA integrity_check"), "ok");
    const std::string texts =
        value("SELECT group_concat(DISTINCT text_content) FROM paste_items WHERE id LIKE " + SeedStore::q(prefix + "%"));
    const std::string statuses =
        value("SELECT group_concat(DISTINCT status) FROM ai_changes WHERE operation_id=" + SeedStore::q(op));
    const std::string heads = value("SELECT count(*) FROM ai_field_heads WHERE field_key='text' AND record_id LIKE " +
                                    SeedStore::q(prefix + "%"));
    if (texts == "before") {
      ++undone_rounds;
      EXPECT_EQ(statuses + "|" + heads, "undone|0");
    } else {
      EXPECT_EQ(texts + "|" + statuses + "|" + heads, "after|pending|" + std::to_string(kRecords));
    }
  }
  RecordProperty("undone_rounds", undone_rounds);
}

}  // namespace
}  // namespace tessmark
