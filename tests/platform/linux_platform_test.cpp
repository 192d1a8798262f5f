// The Linux backend against the real system: XDG folders, file-system kinds,
// spawning, and finding a process by the socket it listens on.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <optional>
#include <string>

#include "platform/file_systems.h"
#include "platform/folders.h"
#include "platform/processes.h"
#include "testing/temp_dir.h"

namespace tessmark::platform {
namespace {

void set_or_unset(const char* name, const std::optional<std::string>& value) {
  value ? ::setenv(name, value->c_str(), 1) : ::unsetenv(name);
}

TEST(LinuxFolders, XdgVariablesCountOnlyWhenAbsolute) {
  struct Case {
    std::optional<std::string> home, data, state, runtime;
    std::string want_data, want_state, want_runtime;
  };
  const Case cases[] = {
      {"/h", std::nullopt, std::nullopt, std::nullopt, "/h/.local/share", "/h/.local/state", ""},
      {"/h", "/d", "/s", "/r", "/d", "/s", "/r"},
      {"/h", "relative", "", "run", "/h/.local/share", "/h/.local/state", ""},
  };
  for (const Case& c : cases) {
    set_or_unset("HOME", c.home);
    set_or_unset("XDG_DATA_HOME", c.data);
    set_or_unset("XDG_STATE_HOME", c.state);
    set_or_unset("XDG_RUNTIME_DIR", c.runtime);
    const Folders& f = system_folders();
    EXPECT_EQ(f.home(), *c.home);
    EXPECT_EQ(f.data_home(), c.want_data);
    EXPECT_EQ(f.state_home(), c.want_state);
    EXPECT_EQ(f.runtime_dir(), c.want_runtime);
  }
  ::unsetenv("HOME");
  EXPECT_FALSE(system_folders().home().empty()) << "the password database stands in for $HOME";
}

TEST(LinuxFileSystems, KnowsLocalFoldersAndSaysWhenItCannotTell) {
  testing::TempDir dir;
  EXPECT_EQ(system_file_systems().kind_of(dir.path()), FileSystemKind::kLocal);
  EXPECT_EQ(system_file_systems().kind_of(dir / "missing"), FileSystemKind::kUnknown);
}

TEST(LinuxProcesses, SpawnsFindsAndStopsAChild) {
  Processes& processes = system_processes();
  SpawnSpec spec;
  spec.program = "sleep";
  spec.args = {"30"};
  auto pid = processes.spawn(spec);
  ASSERT_TRUE(pid) << pid.error().message();
  auto info = processes.process(*pid);
  ASSERT_TRUE(info);
  EXPECT_EQ(info->ppid, ::getpid());
  EXPECT_EQ(info->uid, processes.current_uid());
  auto held = processes.hold(*info);
  ASSERT_TRUE(held);
  EXPECT_FALSE(held->wait_ended(std::chrono::milliseconds(0)));
  held->request_stop();
  EXPECT_TRUE(held->wait_ended(std::chrono::seconds(5)));
  ::waitpid(*pid, nullptr, 0);
  EXPECT_FALSE(processes.hold(*info)) << "an ended process cannot be held";

  spec.program = "/nonexistent/program";
  EXPECT_FALSE(processes.spawn(spec));
  EXPECT_FALSE(processes.self_executable().empty());
}

TEST(LinuxProcesses, FindsTheProcessThatListensOnAPort) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(fd, 1), 0);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  const auto port = ntohs(addr.sin_port);

  std::optional<std::uint64_t> inode;
  for (const auto& s : system_processes().listening_sockets()) {
    if (s.port == port && s.address == "127.0.0.1") inode = s.inode;
  }
  ASSERT_TRUE(inode);
  auto mine = system_processes().socket_inodes(::getpid());
  ASSERT_TRUE(mine);
  EXPECT_NE(std::find(mine->begin(), mine->end(), *inode), mine->end());
  ::close(fd);
}

}  // namespace
}  // namespace tessmark::platform
