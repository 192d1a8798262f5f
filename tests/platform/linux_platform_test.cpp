// The Linux backend against the real system: XDG folders, file-system kinds,
// spawning, finding a process by the socket it listens on, and unmapping unwritten file pages.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <optional>
#include <string>

#include "platform/file_systems.h"
#include "platform/folders.h"
#include "platform/memory.h"
#include "platform/processes.h"
#include "testing/temp_dir.h"

namespace tessmark::platform {
namespace {

// Unset and empty are different states, and the cases need both, so a missing value removes the
// variable instead of setting it to "". The 1 lets a value replace the one left by the case
// before.
void set_or_unset(const char* name, const std::optional<std::string>& value) {
  value ? ::setenv(name, value->c_str(), 1) : ::unsetenv(name);
}

// The environment changes between rounds within one process, so the folders have to follow its
// present state and not an answer kept from the first round.
TEST(LinuxFolders, XdgVariablesCountOnlyWhenAbsolute) {
  struct Case {
    std::optional<std::string> home, data, state, runtime;
    std::string want_data, want_state, want_runtime;
  };
  // In the last case "relative", "" and "run" are all set but not absolute. Data and state then
  // fall back to folders under /h, while the runtime folder has no fallback and comes back empty.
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
  // A path that cannot be examined gives an answer of its own, so a caller can tell "not known"
  // from "local".
  EXPECT_EQ(system_file_systems().kind_of(dir / "missing"), FileSystemKind::kUnknown);
}

TEST(LinuxProcesses, SpawnsFindsAndStopsAChild) {
  Processes& processes = system_processes();
  SpawnSpec spec;
  // A bare name without a slash, so the program has to be looked up. Thirty seconds outlasts the
  // checks, yet the child ends by itself if the test stops early.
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
  // A zero wait only asks: the child is still running, so the answer is false at once.
  EXPECT_FALSE(held->wait_ended(std::chrono::milliseconds(0)));
  held->request_stop();
  // The end is noticed before waitpid has collected the child. Once it is collected, the process
  // id is free for reuse, and holding by the old facts has to fail.
  EXPECT_TRUE(held->wait_ended(std::chrono::seconds(5)));
  ::waitpid(*pid, nullptr, 0);
  EXPECT_FALSE(processes.hold(*info)) << "an ended process cannot be held";

  // A program that cannot be started is an error of the spawn call itself, not a process id whose
  // child then dies.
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
  // The port in the zeroed address is 0, so the kernel picks a free one, and getsockname reads
  // back which.
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(fd, 1), 0);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  const auto port = ntohs(addr.sin_port);

  std::optional<std::uint64_t> inode;
  // The search has two halves joined by the inode: the socket table leads from address and port to
  // an inode, and the process's own list must contain that inode.
  for (const auto& s : system_processes().listening_sockets()) {
    if (s.port == port && s.address == "127.0.0.1") inode = s.inode;
  }
  ASSERT_TRUE(inode);
  auto mine = system_processes().socket_inodes(::getpid());
  ASSERT_TRUE(mine);
  EXPECT_NE(std::find(mine->begin(), mine->end(), *inode), mine->end());
  ::close(fd);
}

// Resident KiB of the mapping that starts at `at`, from the kernel's own account.
std::size_t resident_kib(const void* at) {
  std::ifstream smaps("/proc/self/smaps");
  std::string line;
  bool in_it = false;
  while (std::getline(smaps, line)) {
    // Mapping headers start with a lower-case hex address; field names start upper-case.
    if (!line.empty() && std::isxdigit(static_cast<unsigned char>(line[0])) &&
        !std::isupper(static_cast<unsigned char>(line[0]))) {
      // Each header sets this anew, so an Rss line counts only for the mapping it stands under.
      // Parsing stops at the dash: "7f12a000-7f13a000 r--p" gives 0x7f12a000.
      in_it = std::strtoull(line.c_str(), nullptr, 16) == reinterpret_cast<std::uintptr_t>(at);
    } else if (in_it && line.starts_with("Rss:")) {
      return std::strtoull(line.c_str() + 4, nullptr, 10);
    }
  }
  // A mapping that is not listed gives 0 too, just like one with no page in memory.
  return 0;
}

TEST(LinuxMemory, UnmapsOnlyFilePagesNeverWrittenAndEveryByteReadsTheSameAfter) {
  const long page = ::sysconf(_SC_PAGESIZE);
  constexpr int kPages = 64;
  testing::TempDir dir;
  const std::string path = dir.path() + "/pages.bin";
  std::string pattern(static_cast<std::size_t>(page) * kPages, '\0');
  // The pattern repeats every 251 bytes, which does not divide the page size, so neighbouring
  // pages differ. With 4096-byte pages, page 0 starts with 0 and page 1 with 189, and a page
  // brought back from the wrong offset would show.
  for (std::size_t i = 0; i < pattern.size(); ++i) pattern[i] = static_cast<char>(i * 131 % 251);
  std::ofstream(path, std::ios::binary) << pattern;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  const std::size_t size = pattern.size();
  // Reading one byte brings in its whole page. The volatile access keeps the compiler from
  // dropping a read whose value is unused.
  auto touch = [&](const char* p) {
    for (std::size_t i = 0; i < size; i += static_cast<std::size_t>(page)) static_cast<void>(*(volatile const char*)(p + i));
  };
  // Read-only and never written: the kind of mapping library code is.
  auto* clean = static_cast<const char*>(::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0));
  // Written once, then made read-only, as the loader leaves relocated data: its copy must stay.
  auto* written = static_cast<char*>(::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE, fd, 0));
  // A shared read-only mapping belongs to whoever else maps the file: left alone.
  auto* shared = static_cast<const char*>(::mmap(nullptr, size, PROT_READ, MAP_SHARED, fd, 0));
  ASSERT_NE(clean, MAP_FAILED);
  ASSERT_NE(written, MAP_FAILED);
  ASSERT_NE(shared, MAP_FAILED);
  ::close(fd);
  touch(clean);
  touch(written);
  touch(shared);
  // The write gives page 5 a private copy that the file does not have. Dropping that page would
  // bring back the file's byte and lose the W.
  written[5 * page + 7] = 'W';
  ASSERT_EQ(::mprotect(written, size, PROT_READ), 0);
  const std::size_t full_kib = size / 1024;
  ASSERT_EQ(resident_kib(clean), full_kib);
  ASSERT_EQ(resident_kib(written), full_kib);

  // The process's other file mappings may be dropped as well, so the mapping made here sets only a
  // lower bound.
  EXPECT_GE(unmap_unwritten_file_pages(), size);
  EXPECT_EQ(resident_kib(clean), 0u);
  EXPECT_EQ(resident_kib(written), full_kib);
  EXPECT_EQ(resident_kib(shared), full_kib);
  EXPECT_EQ(written[5 * page + 7], 'W');
  // The addresses are still mapped, so this read fetches each page from the file again, and the
  // resident size is back at its full value afterwards.
  EXPECT_EQ(std::string(clean, size), pattern);
  EXPECT_EQ(resident_kib(clean), full_kib);
  std::string expected_written = pattern;
  expected_written[static_cast<std::size_t>(5 * page + 7)] = 'W';
  EXPECT_EQ(std::string(written, size), expected_written);
  ::munmap(const_cast<char*>(clean), size);
  ::munmap(written, size);
  ::munmap(const_cast<char*>(shared), size);
}

}  // namespace
}  // namespace tessmark::platform
