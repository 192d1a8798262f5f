// Permanent deletion with files holds the store's gate exclusively: a gate left broken by an
// earlier holder refuses the deletion before any row goes, while plain reads still answer.
#include <gtest/gtest.h>

#include <sstream>

#include "main/ipc_harness.h"
#include "testing/started_application.h"
#include "settings/settings_store.h"
#include "storage/storage.h"
#include "support/json.h"

namespace tessmark::main {
namespace {

// Drives the application through complete harness runs held in string streams, all in the test's
// own process, so the test can also reach into the same application's state between commands. The
// helpers turn a command into one request line and dig its reply out of the output, and the
// snippet list is read through the same road. The test stores a snippet, breaks the gate flag by
// hand, tries the deletion, then mends the flag and repeats it.
class DeleteWithFilesLock : public test::StartedApplication {
 protected:
  Json run(const std::string& cmd, const Json& args) {
    std::istringstream in(Json{{"id", 1}, {"cmd", cmd}, {"args", args}}.dump() + "\n");
    std::ostringstream out;
    EXPECT_EQ(run_ipc_harness(*application, in, out), 0);
    std::istringstream lines(out.str());
    // Lines that do not parse or carry no id are passed over; a null Json means that no reply
    // came.
    for (std::string line; std::getline(lines, line);) {
      auto j = json_parse(line);
      if (j && j->contains("id")) return *j;
    }
    return Json();
  }
  std::vector<std::string> snippet_ids() {
    const Json r = run("query_active_paste_snippets", Json::object());
    EXPECT_TRUE(r.contains("ok")) << r;
    std::vector<std::string> ids;
    for (const auto& item : r.value("ok", Json::object()).value("items", Json::array())) ids.push_back(item.value("id", ""));
    return ids;
  }
  std::size_t snippet_count() { return snippet_ids().size(); }
};

TEST_F(DeleteWithFilesLock, ABrokenStoreGateRefusesTheDeletionAndKeepsTheRecord) {
  auto& settings = application->context->state<settings::SettingsState>().store;
  auto current = settings.load();
  ASSERT_TRUE(current) << current.error();
  current->delete_paste_files_immediately = true;
  ASSERT_TRUE(settings.save(*current));
  const Json saved = run("save_text_snippet", {{"content", "a snippet with its own file"}});
  ASSERT_TRUE(saved.contains("ok")) << saved;
  ASSERT_EQ(snippet_count(), 1u);
  const std::string id = snippet_ids().front();

  auto& store = application->context->state<storage::StorageState>();
  store.access_gate_poisoned = true;
  // The exact text matters: another refusal would not show that the gate was the cause.
  EXPECT_EQ(run("delete_records_with_files", {{"kind", "paste"}, {"ids", {id}}}).value("err", Json()), "存储状态写锁已损坏");
  EXPECT_EQ(snippet_count(), 1u);  // readers share the gate and are not refused

  store.access_gate_poisoned = false;
  // The same request now succeeds, so the refused attempt left both the row and its file in place.
  const Json removed = run("delete_records_with_files", {{"kind", "paste"}, {"ids", {id}}});
  ASSERT_TRUE(removed.contains("ok")) << removed;
  EXPECT_EQ(removed["ok"]["removedIds"], Json::array({id}));
  EXPECT_EQ(removed["ok"]["deletedFiles"], 1);
  EXPECT_EQ(snippet_count(), 0u);
}

}  // namespace
}  // namespace tessmark::main
