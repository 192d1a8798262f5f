// Giving memory back to the system: heap settings, free heap pages, unwritten file pages.
// glibc raises its mmap threshold after each large free (up to 32 MiB), after which
// large blocks come from per-thread arenas that are rarely trimmed; a fixed threshold
// keeps every block of 1 MiB or more mapped on its own and unmapped when freed.
// Fixing it also pins the trim threshold at 128 KiB, so an arena gave back the free top of
// its heap after nearly every buffer of a few hundred KiB and faulted fresh zeroed pages
// in for the next (a third of a file transfer's CPU went there); up to 4 MiB stay.
#include "platform/memory.h"

#include <fcntl.h>
#include <malloc.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

namespace tessmark::platform {

void return_large_blocks_on_free() {
  ::mallopt(M_MMAP_THRESHOLD, 1 << 20);
  ::mallopt(M_TRIM_THRESHOLD, 4 << 20);
}

void return_free_heap_memory() { ::malloc_trim(0); }

namespace {

std::string read_whole(const char* path) {
  std::string text;
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return text;
  char buffer[1 << 16];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return text;
}

// One mapping of /proc/self/smaps, with the fields the decision needs.
struct Mapping {
  std::uintptr_t start = 0, end = 0;
  bool is_candidate = false;  // read-only private mapping of a file that still exists
  std::size_t rss_kib = 0, anonymous_kib = 0;
  bool is_locked = false;
};

std::size_t field_kib(std::string_view line) {
  const auto colon = line.find(':');
  return colon == std::string_view::npos ? 0 : std::strtoull(std::string(line.substr(colon + 1)).c_str(), nullptr, 10);
}

// "start-end perms offset dev inode path": only a private, unwritable mapping of a named file
// whose pages the kernel can read again.
bool parse_header(std::string_view line, Mapping& m) {
  const auto dash = line.find('-');
  const auto space = line.find(' ');
  if (dash == std::string_view::npos || space == std::string_view::npos || dash > space) return false;
  m.start = std::strtoull(std::string(line.substr(0, dash)).c_str(), nullptr, 16);
  m.end = std::strtoull(std::string(line.substr(dash + 1, space - dash - 1)).c_str(), nullptr, 16);
  const std::string_view perms = line.substr(space + 1, 4);
  const auto path = line.find(" /");
  m.is_candidate = perms.size() == 4 && perms[0] == 'r' && perms[1] == '-' && perms[3] == 'p' &&
                   path != std::string_view::npos && !line.ends_with(" (deleted)");
  return true;
}

}  // namespace

std::size_t unmap_unwritten_file_pages() {
  const std::string smaps = read_whole("/proc/self/smaps");
  std::size_t dropped_kib = 0;
  Mapping current;
  bool have = false;
  auto finish = [&] {
    // A page once written (relocations, a debugger's breakpoint) is the process's own copy,
    // counted as anonymous; dropping it would lose the write, so such a mapping stays whole.
    if (!have || !current.is_candidate || current.rss_kib == 0 || current.anonymous_kib != 0 || current.is_locked) return;
    if (::madvise(reinterpret_cast<void*>(current.start), current.end - current.start, MADV_DONTNEED) == 0)
      dropped_kib += current.rss_kib;
  };
  std::size_t at = 0;
  while (at < smaps.size()) {
    auto nl = smaps.find('\n', at);
    if (nl == std::string::npos) nl = smaps.size();
    const std::string_view line(smaps.data() + at, nl - at);
    at = nl + 1;
    if (line.empty()) continue;
    const char c = line.front();
    const bool is_header = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
    if (is_header && line.find('-') < line.find(' ')) {
      finish();
      current = Mapping{};
      have = parse_header(line, current);
    } else if (line.starts_with("Rss:")) {
      current.rss_kib = field_kib(line);
    } else if (line.starts_with("Anonymous:")) {
      current.anonymous_kib = field_kib(line);
    } else if (line.starts_with("VmFlags:")) {
      current.is_locked = line.find(" lo") != std::string_view::npos;
    }
  }
  finish();
  return dropped_kib * 1024;
}

}  // namespace tessmark::platform
