#include <gtest/gtest.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "storage/storage_sql.h"
#include "support/json.h"
#include "testing/process.h"
#include "testing/temp_dir.h"

namespace tessmark {
namespace {

// The reply lines of a run; events that background work sends in between (the
// privacy activity, for one, is published at start) are left out.
std::vector<Json> lines_of(const std::string& out) {
  std::vector<Json> lines;
  std::istringstream in(out);
  std::string line;
  while (std::getline(in, line)) {
    auto j = json_parse(line);
    EXPECT_TRUE(j) << line;
    if (j && !(j->is_object() && j->contains("event"))) lines.push_back(*j);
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

namespace tessmark {
namespace {

// The diagnostics switches are settings: a change made through the diagnostics
// commands is in settings.json for the next run.
TEST(Harness, DiagnosticsSwitchesPersistInTheSettings) {
  testing::TempDir home;
  auto set = run_ipc(home, "{\"id\":1,\"cmd\":\"set_capture_diagnostics_enabled\",\"args\":{\"enabled\":true}}\n");
  ASSERT_EQ(set.exit_code, 0) << set.err;
  auto load = run_ipc(home, "{\"id\":2,\"cmd\":\"load_settings\"}\n");
  auto lines = lines_of(load.out);
  ASSERT_EQ(lines.size(), 1u) << load.out;
  EXPECT_EQ(lines[0]["ok"]["capture_diagnostics_enabled"], true) << load.out;
  auto refused = run_ipc(home, "{\"id\":3,\"cmd\":\"set_capture_diagnostics_retention_days\",\"args\":{\"days\":400}}\n");
  EXPECT_EQ(lines_of(refused.out).at(0)["err"], "诊断日志保留天数必须在 1 到 365 天之间");
}

}  // namespace
}  // namespace tessmark

namespace tessmark {
namespace {

// Replies are written by worker threads while the main thread reads the next
// request: every id gets exactly one whole, parseable line, whatever the load.
// Requests go in small batches while earlier replies are still being written, so
// that reading and writing overlap.
TEST(Harness, ManyRequestsInFlightGetOneWholeReplyEach) {
  testing::TempDir home;
  constexpr int kRequests = 3000;
  constexpr int kBatch = 10;
  int in[2], out[2];
  ASSERT_EQ(::pipe2(in, O_CLOEXEC), 0);
  ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, in[0], 0);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  std::string program = testing::build_dir() + "/src/main/tessmark-ipc";
  std::string home_env = "HOME=" + home.path();
  char* argv[] = {program.data(), nullptr};
  char* envp[] = {home_env.data(), nullptr};
  pid_t pid = -1;
  ASSERT_EQ(::posix_spawn(&pid, program.c_str(), &fa, nullptr, argv, envp), 0);
  posix_spawn_file_actions_destroy(&fa);
  ::close(in[0]);
  ::close(out[1]);

  std::string output;
  std::size_t lines_seen = 0;
  auto read_some = [&] {
    char buf[65536];
    ssize_t n = ::read(out[0], buf, sizeof buf);
    if (n <= 0) return false;
    output.append(buf, static_cast<std::size_t>(n));
    lines_seen = static_cast<std::size_t>(std::count(output.begin(), output.end(), '\n'));
    return true;
  };
  for (int id = 0; id < kRequests; ++id) {
    std::string line = id % 2 == 0 ? "{\"id\":" + std::to_string(id) +
                                         ",\"cmd\":\"set_capture_diagnostics_enabled\",\"args\":{\"enabled\":" +
                                         (id % 4 == 0 ? "true" : "false") + "}}\n"
                                   : "{\"id\":" + std::to_string(id) + ",\"cmd\":\"get_capture_diagnostics_overview\"}\n";
    ASSERT_EQ(::write(in[1], line.data(), line.size()), static_cast<ssize_t>(line.size()));
    // Keep about one batch in flight: wait for earlier replies before sending more.
    while (id % kBatch == kBatch - 1 && lines_seen + 2 * kBatch < static_cast<std::size_t>(id) && read_some()) {
    }
  }
  ::close(in[1]);
  while (read_some()) {
  }
  ::close(out[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

  std::vector<int> replies(kRequests, 0);
  std::istringstream lines(output);
  std::string line;
  int bad_lines = 0;
  while (std::getline(lines, line)) {
    auto j = json_parse(line);
    if (j && j->is_object() && j->contains("event")) continue;
    if (!j || !j->is_object() || !j->contains("id") || !(*j)["id"].is_number_integer() || !j->contains("ok")) {
      if (++bad_lines <= 5) ADD_FAILURE() << "not one whole reply: " << line.substr(0, 200);
      continue;
    }
    const int id = (*j)["id"].get<int>();
    ASSERT_TRUE(id >= 0 && id < kRequests) << line.substr(0, 200);
    ++replies[id];
  }
  EXPECT_EQ(bad_lines, 0);
  EXPECT_EQ(std::count(replies.begin(), replies.end(), 0), 0) << "ids never answered";
  EXPECT_EQ(std::count_if(replies.begin(), replies.end(), [](int n) { return n > 1; }), 0) << "ids answered twice";
}

}  // namespace
}  // namespace tessmark

namespace tessmark {
namespace {

// Several processes opening one fresh data folder at once: one writer per folder, so
// each either finds or builds the finished schema or is turned away because another
// holds the folder; none trips over another's migration.
TEST(Harness, SimultaneousFirstOpensOfOneFolderAllSucceed) {
  constexpr int kRounds = 6;
  constexpr int kOpeners = 8;
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    testing::TempDir home;
    std::vector<testing::ProcessResult> results(kOpeners);
    std::vector<std::thread> openers;
    for (int i = 0; i < kOpeners; ++i) openers.emplace_back([&, i] { results[i] = run_ipc(home, ""); });
    for (auto& t : openers) t.join();
    int served = 0;
    for (const auto& r : results) {
      if (r.exit_code == 0) {
        ++served;
        continue;
      }
      EXPECT_NE(r.err.find("数据目录正被另一个 Tessmark 进程使用"), std::string::npos) << r.err;
    }
    EXPECT_GE(served, 1);
    auto after = run_ipc(home, "");
    EXPECT_EQ(after.exit_code, 0) << after.err;
  }
}

}  // namespace
}  // namespace tessmark

namespace tessmark {
namespace {

// A process id that no longer runs: a child that has ended and been reaped.
pid_t ended_process_id() {
  pid_t child = ::fork();
  if (child == 0) ::_exit(0);
  int status = 0;
  ::waitpid(child, &status, 0);
  return child;
}

bool exists_no_follow(const std::string& path) {
  std::error_code ec;
  return std::filesystem::exists(std::filesystem::symlink_status(path, ec));
}

// Temporary files of our own naming that a write killed midway left behind are
// removed at start-up; those of a running writer and other names stay.
TEST(Harness, StartUpRemovesTemporaryFilesOfEndedWriters) {
  testing::TempDir home;
  const std::string data = home / ".pix_hub";
  const std::string logs = home / "state/com.pix-hub.desktop/logs";
  std::filesystem::create_directories(data);
  std::filesystem::create_directories(logs);
  const std::string dead = std::to_string(ended_process_id());
  const std::string live = std::to_string(::getpid());
  struct Case {
    std::string path;
    bool removed;
  };
  const Case cases[] = {
      {data + "/.settings.json." + dead + ".0.tmp", true},
      {data + "/.settings.json." + dead + ".17.tmp", true},
      {data + "/.llama-service.json." + dead + ".2.tmp", true},
      {logs + "/.tessmark-app-log-" + dead + "-4.tmp", true},
      {data + "/.settings.json." + live + ".0.tmp", false},
      {logs + "/.tessmark-app-log-" + live + "-1.tmp", false},
      {data + "/.settings.json.tmp", false},
      {data + "/settings.json." + dead + ".0.tmp", false},
      {data + "/.settings.json." + dead + ".x.tmp", false},
      {logs + "/.other-log-" + dead + "-1.tmp", false},
  };
  for (const Case& c : cases) std::ofstream(c.path) << "{\"partial\":";
  const std::string link = data + "/.pix_hub.sqlite3." + dead + ".0.tmp";
  std::filesystem::create_symlink(data + "/pix_hub.sqlite3", link);
  auto r = testing::run_process({testing::build_dir() + "/src/main/tessmark-ipc"}, "",
                                {"HOME=" + home.path(), "XDG_STATE_HOME=" + home.path() + "/state"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  for (const Case& c : cases) EXPECT_EQ(exists_no_follow(c.path), !c.removed) << c.path;
  EXPECT_TRUE(exists_no_follow(link)) << "only regular files are removed";
}

}  // namespace
}  // namespace tessmark

namespace tessmark {
namespace {

// A database refused for being read-only keeps no WAL files from that open: once
// the user makes it writable again, the store opens.
TEST(Harness, ARefusedReadOnlyDatabaseLeavesNoWalFilesBehind) {
  testing::TempDir home;
  std::vector<std::string> argv = {testing::build_dir() + "/src/main/tessmark-ipc"};
  if (::geteuid() == 0) {
    // Permissions do not stop root: run as an unprivileged user.
    if (!std::filesystem::exists("/usr/bin/setpriv")) GTEST_SKIP() << "needs setpriv to drop root";
    ASSERT_EQ(::chown(home.path().c_str(), 65534, 65534), 0);
    argv.insert(argv.begin(), {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"});
  }
  auto run = [&] { return testing::run_process(argv, "", {"HOME=" + home.path()}); };
  auto first = run();
  ASSERT_EQ(first.exit_code, 0) << first.err;
  const std::string db = home / ".pix_hub/pix_hub.sqlite3";
  ASSERT_FALSE(std::filesystem::exists(db + "-wal"));
  std::filesystem::permissions(db, std::filesystem::perms::owner_read | std::filesystem::perms::group_read |
                                       std::filesystem::perms::others_read);
  auto refused = run();
  EXPECT_NE(refused.exit_code, 0);
  EXPECT_NE(refused.err.find("readonly"), std::string::npos) << refused.err;
  EXPECT_FALSE(std::filesystem::exists(db + "-wal"));
  EXPECT_FALSE(std::filesystem::exists(db + "-shm"));
  std::filesystem::permissions(db, std::filesystem::perms::owner_write, std::filesystem::perm_options::add);
  auto mended = run();
  EXPECT_EQ(mended.exit_code, 0) << mended.err;
}

}  // namespace
}  // namespace tessmark
