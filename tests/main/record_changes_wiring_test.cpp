// The running application's record change wiring: a record written through a real command
// marks local changes for LAN sync; a command whose write fails leaves the mark alone.
#include <gtest/gtest.h>

#include <sstream>

#include "lan_sync/lan_sync.h"
#include "main/ipc_harness.h"
#include "main/started_application.h"

namespace tessmark::main {
namespace {

class RecordChangeWiring : public test::StartedApplication {
 protected:
  // The requests through the harness loop, as tessmark-ipc reads them; the reply to each id.
  std::vector<Json> run(const std::vector<Json>& requests) {
    std::string input;
    for (const auto& r : requests) input += r.dump() + "\n";
    std::istringstream in(input);
    std::ostringstream out;
    EXPECT_EQ(run_ipc_harness(*application, in, out), 0);
    std::vector<Json> replies(requests.size());
    std::istringstream lines(out.str());
    std::string line;
    while (std::getline(lines, line)) {
      auto j = json_parse(line);
      if (j && j->contains("id") && (*j)["id"].is_number_integer()) {
        const auto id = (*j)["id"].get<std::size_t>();
        if (id < replies.size()) replies[id] = *j;
      }
    }
    return replies;
  }
  bool pending() { return application->context->state<lan_sync::LanSyncState>().local_changes_pending.load(); }
};

Json record(const std::string& id, std::int64_t row_version = 0) {
  Json r{{"id", id}, {"timestamp", 1700000000000}, {"result", "text of " + id}};
  if (row_version) r["rowVersion"] = row_version;
  return r;
}

TEST_F(RecordChangeWiring, AFailedWriteLeavesLanSyncUnmarkedAndACommittedOneMarksIt) {
  // No such record: the update fails inside its transaction.
  auto failed = run({{{"id", 0}, {"cmd", "update_history_record"}, {"args", {{"record", record("missing", 1)}, {"moveToFront", false}}}}});
  ASSERT_TRUE(failed[0].contains("err")) << failed[0].dump();
  EXPECT_FALSE(pending());

  auto created = run({{{"id", 0}, {"cmd", "create_history_record"}, {"args", {{"record", record("made-here")}}}}});
  ASSERT_TRUE(created[0].contains("ok")) << created[0].dump();
  EXPECT_TRUE(pending());
}

TEST_F(RecordChangeWiring, APasteTextSavedThroughItsCommandMarksLanSync) {
  auto saved = run({{{"id", 0}, {"cmd", "save_text_snippet"}, {"args", {{"content", "hello"}}}}});
  ASSERT_TRUE(saved[0].contains("ok")) << saved[0].dump();
  EXPECT_TRUE(pending());
}

}  // namespace
}  // namespace tessmark::main
