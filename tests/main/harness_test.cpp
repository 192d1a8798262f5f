#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>

#include "storage/sql.h"
#include "support/json.h"
#include "testing/process.h"
#include "testing/temp_dir.h"

namespace tessmark {
namespace {

std::vector<Json> lines_of(const std::string& out) {
  std::vector<Json> lines;
  std::istringstream in(out);
  std::string line;
  while (std::getline(in, line)) {
    auto j = json_parse(line);
    EXPECT_TRUE(j) << line;
    if (j) lines.push_back(*j);
  }
  return lines;
}

testing::ProcessResult run_ipc(const testing::TempDir& home, const std::string& input) {
  return testing::run_process({testing::build_dir() + "/src/main/tessmark-ipc"}, input, {"HOME=" + home.path()});
}

TEST(Harness, EmptyInputCreatesTheStoreAndExitsZero) {
  testing::TempDir home;
  auto r = run_ipc(home, "");
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_TRUE(std::filesystem::exists(home / ".pix_hub/pix_hub.sqlite3"));
}

TEST(Harness, StartsAStoreAtVersionSevenAndRefusesVersionThree) {
  testing::TempDir home;
  auto r = run_ipc(home, "");
  ASSERT_EQ(r.exit_code, 0) << r.err;
  {
    auto conn = storage::Connection::open(home / ".pix_hub/pix_hub.sqlite3", storage::OpenMode::kReadOnly);
    ASSERT_TRUE(conn);
    EXPECT_EQ(conn->query_value<std::int64_t>("PRAGMA user_version").value_or(-1), 7);
  }

  testing::TempDir old_home;
  std::filesystem::create_directories(old_home / ".pix_hub");
  {
    auto conn = storage::Connection::open(old_home / ".pix_hub/pix_hub.sqlite3", storage::OpenMode::kReadWriteCreate);
    ASSERT_TRUE(conn);
    ASSERT_TRUE(conn->execute_batch("CREATE TABLE t(x); PRAGMA user_version = 3;"));
  }
  auto refused = run_ipc(old_home, "");
  EXPECT_NE(refused.exit_code, 0);
  EXPECT_NE(refused.err.find("数据库 schema 版本 3 与当前程序要求的版本 7 不匹配"), std::string::npos) << refused.err;
}

TEST(Harness, UnknownAndMalformedRequestsAreAnsweredAndServingGoesOn) {
  testing::TempDir home;
  auto r = run_ipc(home,
                   "{\"id\":1,\"cmd\":\"no_such_command\"}\n"
                   "this is not json\n"
                   "[1,2]\n"
                   "{\"id\":\"x\"}\n"
                   "\n"
                   "{\"id\":2,\"cmd\":\"load_settings\",\"window\":7}\n"
                   "{\"id\":3,\"cmd\":\"no_such_command_either\",\"args\":{}}\n");
  EXPECT_EQ(r.exit_code, 0) << r.err;
  auto lines = lines_of(r.out);
  ASSERT_EQ(lines.size(), 6u) << r.out;
  EXPECT_EQ(lines[0], (Json{{"id", 1}, {"err", "Command no_such_command not found"}}));
  for (int i = 1; i <= 4; ++i) {
    EXPECT_TRUE(lines[i].contains("err")) << lines[i];
    EXPECT_TRUE(lines[i]["err"].get<std::string>().starts_with("malformed request")) << lines[i];
  }
  EXPECT_EQ(lines[3]["id"], "x");
  EXPECT_EQ(lines[5], (Json{{"id", 3}, {"err", "Command no_such_command_either not found"}}));
}

}  // namespace
}  // namespace tessmark
