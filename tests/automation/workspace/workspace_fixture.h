// A fresh store with every AI grant on, and calls of the workspace tools as the executor makes
// them: a write tool runs under an AI operation's write context, a read tool under none.
#pragma once
#include <gtest/gtest.h>

#include <string>

#include "automation/workspace/workspace.h"
#include "settings/settings_store.h"
#include "testing/asset_store_fixture.h"
#include "storage/record_facets.h"
#include "support/json.h"

namespace tessmark::automation::workspace::testing {

inline AiAccess all_granted() {
  AiAccess s;
  s.ai_enabled = true;
  s.restrict_file_access = false;  // the tests stage their files in temporary folders
  Permissions& p = s.permissions;
  p.images = p.paste = p.references = p.transfer = p.groups = p.tags = p.favorites = p.read_notes = true;
  p.read_text = {true, true};
  p.image_paths = {true, true};
  p.actions = {true, true, true, true, true, true, true};
  return s;
}

class WorkspaceFixture : public ::testing::Test {
 protected:
  storage::testing::StoreFixture store;
  settings::SettingsStore settings;
  AiAccess scope = all_granted();

  // A read tool, or a write tool under operation `op` (recorded as the executor records it).
  ToolAnswer call(std::string_view name, const Json& args, const std::string& op = "",
                  std::optional<std::vector<std::pair<storage::RecordKind, std::string>>> write_scope = std::nullopt) {
    std::optional<storage::AiWriteContext> context;
    if (!op.empty()) {
      store.exec("INSERT INTO ai_operations(id,task_id,task_name,tool,fingerprint,created_at_ms,state) VALUES('" + op +
                 "','task','Tidy up','" + std::string(name) + "','f'," + std::to_string(++clock_ms_) + ",'running')");
      context = storage::AiWriteContext{.operation_id = op, .source = "ai", .approved = {}, .scope = write_scope};
    }
    ToolAnswer answer = [&] {
      storage::AiWriteContextScope installed(context);
      return run_workspace_tool(WorkspaceCall{store.state(), settings, scope, false}, name, args);
    }();
    if (!op.empty())
      store.exec("UPDATE ai_operations SET state='" + std::string(answer ? "completed" : "failed") +
                 "', ended_at_ms=created_at_ms WHERE id='" + op + "'");
    return answer;
  }

  Json ok(std::string_view name, const Json& args, const std::string& op = "") {
    auto answer = call(name, args, op);
    EXPECT_TRUE(answer) << name << ": " << (answer ? "" : answer.error());
    return answer ? *answer : Json();
  }

  std::string error(std::string_view name, const Json& args, const std::string& op = "") {
    auto answer = call(name, args, op);
    EXPECT_FALSE(answer) << name << " answered " << (answer ? answer->dump() : "");
    return answer ? std::string() : answer.error().text;
  }

  // Every row of every table that holds records, their tags, pins, groups and notes. Two
  // things an undo keeps by design are left out: an undone new image record waits in the
  // recycle bin, and a text change, undone, leaves its versions and bumps the row's version.
  std::string dump() {
    std::string out = "## live ocr_records\n";
    out += store.query_text(
        "SELECT COALESCE(group_concat(j, char(10)), '') FROM (SELECT json_array(record_pk, id, timestamp_ms, result, "
        "ocr_status, prompt_name, prompt_text, engine, model, image_asset_file_pk, archived_month, sort_key, "
        "unknown_json) AS j FROM ocr_records WHERE deleted_at_ms IS NULL ORDER BY j)");
    out += "\n";
    for (const char* table : {"paste_items", "paste_text_versions", "path_references",
                              "tags", "ocr_record_tags", "paste_item_tags", "path_reference_tags", "history_pins",
                              "favorite_pins", "ocr_archive_pins", "paste_pins", "paste_favorite_pins",
                              "paste_archive_pins", "path_reference_pins", "path_reference_favorite_pins",
                              "path_reference_archive_pins", "content_groups", "content_group_members",
                              "record_notes", "ai_cleanup_suggestions"}) {
      out += std::string("## ") + table + "\n";
      const std::string columns =
          store.query_text(std::string("SELECT group_concat(name, ',') FROM pragma_table_info('") + table + "')");
      out += store.query_text("SELECT COALESCE(group_concat(j, char(10)), '') FROM (SELECT json_array(" + columns +
                              ") AS j FROM " + table + " ORDER BY j)");
      out += "\n";
    }
    return out;
  }

 private:
  std::int64_t clock_ms_ = 1000;
};

}  // namespace tessmark::automation::workspace::testing
