// Private to source_app_commands: the rule write, apart from the command road.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "source_apps/source_apps.h"
#include "storage/storage.h"

namespace tessmark::source_app_commands {

using storage::StorageResult;

struct RuleInput {
  std::int64_t expected_row_version = 0;  // 0: the program is not stored yet
  std::vector<std::string> tag_ids;
  bool excluded = false;
  bool allow_inferred = false;
};

StorageResult<void> source_app_rule_write(storage::StorageState& state, const source_apps::SourceAppIdentity& app,
                                          const RuleInput& rule);

}  // namespace tessmark::source_app_commands
