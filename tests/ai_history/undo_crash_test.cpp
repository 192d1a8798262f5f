// An undo is one transaction: a harness killed with SIGKILL at any moment leaves either the
// whole undo or none of it, and a sound database.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <random>
#include <thread>

#include "ai_history/ai_writes.h"
#include "testing/ipc_session.h"
#include "testing/temp_dir.h"

namespace tessmark {
namespace {

using testing::AiWrites;
using testing::IpcSession;
using testing::SeedStore;
using testing::TempDir;

TEST(AiHistoryUndoCrash, KilledUndoLeavesAllOrNothing) {
  constexpr int kRounds = 20;
  constexpr int kRecords = 1000;
  std::mt19937 random(std::random_device{}());
  int undone_rounds = 0;
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    TempDir home;
    const std::string op = "op" + std::to_string(round), prefix = "r" + std::to_string(round) + "-";
    SeedStore seed(home.path());
    seed.exec("BEGIN");
    for (int i = 0; i < kRecords; ++i) seed.paste(prefix + std::to_string(i), 1000 + i, "before");
    seed.exec("COMMIT");
    AiWrites(seed).operation(op, 2000 + round,
                             "UPDATE paste_items SET text_content='after' WHERE id LIKE " + SeedStore::q(prefix + "%"));
    {
      IpcSession ipc(home.path());
      ipc.call("list_ai_cleanup_suggestions", {{"offset", 0}});  // the harness has the store open
      ipc.send("resolve_ai_operation_history", {{"operationIds", {op}}, {"action", "undo"}});
      // Anywhere from before the undo begins to after it is answered.
      std::this_thread::sleep_for(std::chrono::microseconds(std::uniform_int_distribution<int>(0, 400000)(random)));
      ::kill(ipc.pid(), SIGKILL);
    }
    SeedStore& check = seed;
    EXPECT_EQ(check.value("PRAGMA integrity_check"), "ok");
    const std::string texts = check.value("SELECT group_concat(DISTINCT text_content) FROM paste_items WHERE id LIKE " +
                                          SeedStore::q(prefix + "%"));
    const std::string statuses =
        check.value("SELECT group_concat(DISTINCT status) FROM ai_changes WHERE operation_id=" + SeedStore::q(op));
    const std::string heads = check.value("SELECT count(*) FROM ai_field_heads WHERE field_key='text' AND record_id LIKE " +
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
