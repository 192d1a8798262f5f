// An agent's edit of a record on a device of the apply tests: one workspace tool, called as
// an agent's task calls it (every grant on, under its operation's write context).
#pragma once
#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "automation/workspace/workspace_fixture.h"
#include "lan_sync/apply_fixture.h"
#include "settings/settings_store.h"

namespace tessmark::lan_sync::apply_testing {

// The operation of the last call, for the AI history's undo of it.
inline std::string last_agent_operation;

inline Json agent_call(Device& d, std::string_view tool, const Json& args) {
  static int operations = 0;
  const std::string op = "agent-op-" + std::to_string(++operations);
  last_agent_operation = op;
  auto begun = records::record_write_transaction(*d.store, [&](storage::Connection& conn) -> storage::StorageResult<void> {
    auto r = conn.execute(
        "INSERT INTO ai_operations(id,task_id,task_name,tool,fingerprint,created_at_ms,state) "
        "VALUES(?1,'task','Tidy up',?2,'f',1,'running')",
        op, std::string(tool));
    if (!r) return std::unexpected(r.error());
    return {};
  });
  EXPECT_TRUE(begun.has_value()) << begun.error().display();
  settings::SettingsStore settings;
  const auto scope = automation::workspace::testing::all_granted();
  storage::AiWriteContextScope context(storage::AiWriteContext{.operation_id = op, .source = "ai"});
  auto answer = automation::workspace::run_workspace_tool({*d.store, settings, scope, false}, tool, args);
  EXPECT_TRUE(answer.has_value()) << tool << ": " << (answer ? "" : answer.error().text);
  auto ended = records::record_write_transaction(*d.store, [&](storage::Connection& conn) -> storage::StorageResult<void> {
    auto r = conn.execute("UPDATE ai_operations SET state='completed', ended_at_ms=created_at_ms WHERE id=?1", op);
    if (!r) return std::unexpected(r.error());
    return {};
  });
  EXPECT_TRUE(ended.has_value()) << ended.error().display();
  return answer ? *answer : Json();
}

}  // namespace tessmark::lan_sync::apply_testing
