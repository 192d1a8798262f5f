// The front end's typed command names are generated from the back end's command table by
// reading its source; this compares that reading with the table the back end is built with.
#include <gtest/gtest.h>

#include <string>

#include "commands/command_table.h"
#include "support/json.h"
#include "testing/process.h"
#include "testing/temp_dir.h"

namespace tessmark {
namespace {

TEST(FrontendCommandNames, GeneratorReadsTheCompiledTable) {
  const std::string generator = testing::source_dir() + "/frontend/scripts/generate-types.mjs";
  auto run = testing::run_process({"/usr/bin/node", generator, "--print-commands"}, "", {});
  ASSERT_EQ(run.exit_code, 0) << run.err;
  auto read = json_parse(run.out);
  ASSERT_TRUE(read.has_value()) << run.out;

  Json compiled = Json::array();
  for (const auto& spec : commands::command_table()) {
    compiled.push_back({{"name", std::string(spec.name)},
                        {"mode", spec.mode == commands::Mode::kSync ? "sync" : "async"}});
  }
  ASSERT_EQ(compiled.size(), 362u);
  EXPECT_EQ(*read, compiled);
}

}  // namespace
}  // namespace tessmark
