// The front end's typed command names and failure codes are generated from the back end's tables
// by reading their sources; this compares those readings with the tables the back end is built
// with, and checks that every failure code the front end reads is one the back end sends.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>

#include "commands/command_table.h"
#include "commands/error_code_table.h"
#include "support/json.h"
#include "testing/process.h"
#include "testing/temp_dir.h"

namespace tessmark {
namespace {

// What the generator reads of a table (`flag`: --print-commands, --print-error-codes).
Json generator_reading(const char* flag) {
  const std::string generator = testing::source_dir() + "/frontend/scripts/generate-types.mjs";
  auto run = testing::run_process({"/usr/bin/node", generator, flag}, "", {});
  EXPECT_EQ(run.exit_code, 0) << run.err;
  auto read = json_parse(run.out);
  EXPECT_TRUE(read.has_value()) << run.out;
  return read ? *read : Json();
}

TEST(FrontendCommandNames, GeneratorReadsTheCompiledTable) {
  const Json read = generator_reading("--print-commands");

  Json compiled = Json::array();
  for (const auto& spec : commands::command_table()) {
    compiled.push_back({{"name", std::string(spec.name)},
                        {"mode", spec.mode == commands::Mode::kSync ? "sync" : "async"}});
  }
  ASSERT_EQ(compiled.size(), 362u);
  EXPECT_EQ(read, compiled);
}

TEST(FrontendErrorCodes, GeneratorReadsTheCompiledTable) {
  Json compiled = Json::array();
  for (std::string_view code : commands::front_end_error_codes()) compiled.push_back(std::string(code));
  EXPECT_EQ(generator_reading("--print-error-codes"), compiled);
}

// A code the back end no longer sends would leave the front end's branch dead without a word.
TEST(FrontendErrorCodes, EveryCodeIsSentByTheBackEnd) {
  std::string sources;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(testing::source_dir() + "/src")) {
    const auto ext = entry.path().extension();
    if (!entry.is_regular_file() || (ext != ".cpp" && ext != ".h" && ext != ".inc")) continue;
    if (entry.path().filename() == "error_code_table.cpp") continue;
    std::ifstream in(entry.path());
    std::ostringstream text;
    text << in.rdbuf();
    sources += text.str();
  }
  for (std::string_view code : commands::front_end_error_codes()) {
    // In a string literal, as a word of its own ("CODE", "CODE: detail").
    const std::regex sent("\"" + std::string(code) + "(\"|[^A-Za-z0-9_\"])");
    EXPECT_TRUE(std::regex_search(sources, sent)) << code;
  }
}

}  // namespace
}  // namespace tessmark
