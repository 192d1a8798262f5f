// Journal file sets and start-up retention (see journal_files.h).
#include "capture_diagnostics/journal_files.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <limits>

#include "platform/folder_entries.h"
#include "support/text.h"

namespace tessmark::capture_diagnostics {

// Finds the journal files in a directory, decides which are too old or too many, and removes them.
// Names are judged by shape alone; entry_stat then tells what stands at the path without following
// a link. capture_startup_retention drives the rest: journal_files_by_date supplies candidates,
// journal_files_over_budget picks the oldest, and rebuild leftovers go through
// remove_journal_path. Nothing is cached between calls, so several steps accept that an entry has
// vanished since it was listed.
IoError os_error(int errnum) { return IoError{errnum, std::strerror(errnum)}; }
IoError io_error(std::string message) { return IoError{0, std::move(message)}; }

std::expected<platform::FileFacts, int> entry_stat(const std::string& path) {
  auto st = platform::path_facts(path, false);
  if (!st) return std::unexpected(st.error().value());
  return *st;
}

std::string join_path(const std::string& dir, std::string_view name) {
  if (dir.empty() || dir.back() == '/') return dir + std::string(name);
  return dir + "/" + std::string(name);
}

// Tries the prefix before each slash, then the whole path: "/a/b" gives an empty prefix, which is
// skipped, then "/a" and "/a/b". Folders made before a failure stay in place.
int make_directories(const std::string& path) {
  if (path.empty()) return ENOENT;
  std::string partial;
  std::size_t pos = 0;
  while (pos <= path.size()) {
    auto next = path.find('/', pos);
    if (next == std::string::npos) next = path.size();
    partial = path.substr(0, next);
    pos = next + 1;
    if (partial.empty()) continue;
    // EEXIST covers parents already there and a folder another process made first. A plain file
    // holding the name gives it too, which is why the path is looked at again after the loop.
    if (auto ec = platform::make_folder(partial, 0700); ec && ec.value() != EEXIST) return ec.value();
  }
  auto st = platform::path_facts(path, true);
  if (!st) return st.error().value();
  if (!is_plain_dir(*st)) return ENOTDIR;
  return 0;
}

namespace {

bool digits(std::string_view s, std::size_t min, std::size_t max) {
  if (s.size() < min || s.size() > max) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

// No overflow check: callers pass at most four characters that digits has already accepted.
int num(std::string_view s) {
  int v = 0;
  for (char c : s) v = v * 10 + (c - '0');
  return v;
}

// Hours, minutes and seconds need no lower bound because num cannot yield a negative from digits.
// February has 29 days in 2024 and 2000 but 28 in 1900, and a leap second of 60 is refused.
bool valid_civil(int y, int mo, int d, int h, int mi, int s) {
  static const int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (mo < 1 || mo > 12 || d < 1 || h > 23 || mi > 59 || s > 59) return false;
  bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
  int dim = kDays[mo - 1] + (mo == 2 && leap ? 1 : 0);
  return d <= dim;
}

// "%Y-%m-%d_%H-%M-%S%.3f" (23) or "%Y%m%dT%H%M%S%.3fZ" (20), reading back identically.
bool is_name_timestamp(std::string_view t) {
  auto at = [&](std::size_t pos, std::size_t len) { return t.substr(pos, len); };
  if (t.size() == 23) {
    if (t[4] != '-' || t[7] != '-' || t[10] != '_' || t[13] != '-' || t[16] != '-' || t[19] != '.') return false;
    for (auto [p, l] : {std::pair{0, 4}, {5, 2}, {8, 2}, {11, 2}, {14, 2}, {17, 2}, {20, 3}})
      if (!digits(at(p, l), l, l)) return false;
    return valid_civil(num(at(0, 4)), num(at(5, 2)), num(at(8, 2)), num(at(11, 2)), num(at(14, 2)), num(at(17, 2)));
  }
  if (t.size() == 20) {
    if (t[8] != 'T' || t[15] != '.' || t[19] != 'Z') return false;
    for (auto [p, l] : {std::pair{0, 8}, {9, 6}, {16, 3}})
      if (!digits(at(p, l), l, l)) return false;
    return valid_civil(num(at(0, 4)), num(at(4, 2)), num(at(6, 2)), num(at(9, 2)), num(at(11, 2)), num(at(13, 2)));
  }
  return false;
}

}  // namespace

bool is_run_file_name(std::string_view name, std::string_view prefix) {
  if (!name.starts_with(prefix) || !name.ends_with(".jsonl")) return false;
  // 6 is the length of ".jsonl". If the prefix reaches into that suffix, the subtraction wraps and
  // substr returns a tail of ".jsonl", which the test for a leading dash refuses.
  std::string_view rest = name.substr(prefix.size(), name.size() - prefix.size() - 6);
  if (!rest.starts_with("-")) return false;
  rest.remove_prefix(1);
  // Cut from the right, since a dashed timestamp has dashes of its own:
  // "20240131T235959.123Z-42-7" gives up 7, then 42, and leaves the 20-character timestamp.
  auto d2 = rest.rfind('-');
  if (d2 == std::string_view::npos || !digits(rest.substr(d2 + 1), 1, 20)) return false;
  rest = rest.substr(0, d2);
  auto d1 = rest.rfind('-');
  if (d1 == std::string_view::npos || !digits(rest.substr(d1 + 1), 1, 20)) return false;
  rest = rest.substr(0, d1);
  if (rest.empty()) return false;
  // `rest` is the timestamp (it may itself contain '-').
  return is_name_timestamp(rest);
}

bool is_rebuild_leftover_name(std::string_view name) {
  constexpr std::string_view kHead = ".screenshot-capture.rebuild-";
  if (!name.starts_with(kHead) || !name.ends_with(".tmp")) return false;
  std::string_view mid = name.substr(kHead.size(), name.size() - kHead.size() - 4);
  // A further dash lands in the second part and fails the digit test, so "12-3" passes and
  // "12-3-4" does not.
  auto dash = mid.find('-');
  if (dash == std::string_view::npos) return false;
  return digits(mid.substr(0, dash), 1, std::numeric_limits<std::size_t>::max()) &&
         digits(mid.substr(dash + 1), 1, std::numeric_limits<std::size_t>::max());
}

namespace {

// Entry names of a directory; a missing directory gives an empty list.
IoResult<std::vector<std::string>> read_names(const std::string& dir) {
  std::vector<std::string> names;
  auto listed = platform::folder_names(dir);
  if (!listed) {
    if (listed.error().value() == ENOENT) return names;
    return std::unexpected(os_error(listed.error().value()));
  }
  // Names that are not valid UTF-8 are dropped here, so no later step lists or removes them.
  for (std::string& n : *listed)
    if (is_valid_utf8(n)) names.push_back(std::move(n));
  return names;
}

std::int64_t mtime_ns(const platform::FileFacts& st) { return st.modified_sec * 1'000'000'000 + st.modified_nsec; }

std::int64_t now_ns() {
  timespec ts{};
  ::clock_gettime(CLOCK_REALTIME, &ts);
  return static_cast<std::int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

}  // namespace

IoResult<std::vector<std::string>> journal_files_by_date(const std::string& dir, std::string_view prefix,
                                                         const std::vector<std::string>& fixed_names) {
  auto names = read_names(dir);
  if (!names) return std::unexpected(names.error());
  std::vector<std::string> out;
  // read_names reports a missing directory as an empty list, so it has to be asked about
  // separately; otherwise the fixed names would be returned for a directory that does not exist.
  if (auto probe = platform::path_facts(dir, true); !probe && probe.error().value() == ENOENT)
    return out;  // no directory: no fixed names either
  for (const auto& f : fixed_names) out.push_back(join_path(dir, f));
  std::vector<std::string> runs;
  for (const auto& n : *names)
    if (is_run_file_name(n, prefix)) runs.push_back(join_path(dir, n));
  // This is text order, so an ending of "-10" sorts before "-9"; journal_files_over_budget sorts
  // again by modification time.
  std::sort(runs.begin(), runs.end());
  out.insert(out.end(), runs.begin(), runs.end());
  return out;
}

IoResult<std::vector<std::string>> journal_files_over_budget(const std::vector<std::string>& paths,
                                                             std::uint64_t budget) {
  struct Entry {
    std::string path;
    std::int64_t mtime;
    std::uint64_t size;
  };
  std::vector<Entry> files;
  for (const auto& p : paths) {
    auto st = entry_stat(p);
    if (!st) {
      if (st.error() == ENOENT) continue;
      return std::unexpected(os_error(st.error()));
    }
    // Links and directories neither count towards the budget nor get chosen for removal.
    if (!is_plain_file(*st)) continue;
    files.push_back({p, mtime_ns(*st), st->size});
  }
  // Oldest first; the path settles equal times, so the choice does not depend on input order.
  std::sort(files.begin(), files.end(), [](const Entry& a, const Entry& b) {
    return a.mtime != b.mtime ? a.mtime < b.mtime : a.path < b.path;
  });
  std::uint64_t total = 0;
  // The sum stops at UINT64_MAX instead of wrapping to a small total that would look within
  // budget.
  for (const auto& f : files) total = total > UINT64_MAX - f.size ? UINT64_MAX : total + f.size;
  std::uint64_t count = files.size();
  std::vector<std::string> out;
  for (const auto& f : files) {
    // Both limits must hold before the loop stops. With a budget of 10 and sizes 6, 5 and 4, the
    // total of 15 falls to 9 once the oldest goes, and the other two stay; with 256 tiny files one
    // is chosen, leaving 255.
    if (total <= budget && count < 256) break;
    out.push_back(f.path);
    total = total > f.size ? total - f.size : 0;
    --count;
  }
  return out;
}

IoResult<void> remove_journal_path(const std::string& path) {
  const std::error_code file_err = platform::remove_file(path);
  if (!file_err || file_err.value() == ENOENT) return {};
  if (auto ec = platform::remove_empty_folder(path); !ec || ec.value() == ENOENT) return {};
  // The first error is reported, because trying to remove a plain file as a folder fails for a
  // reason that would hide the real cause.
  return std::unexpected(os_error(file_err.value()));
}

IoResult<std::vector<std::string>> capture_rebuild_leftovers(const std::string& dir) {
  auto names = read_names(dir);
  if (!names) return std::unexpected(names.error());
  std::vector<std::string> out;
  for (const auto& n : *names) {
    if (!is_rebuild_leftover_name(n)) continue;
    std::string p = join_path(dir, n);
    auto st = entry_stat(p);
    if (!st) {
      if (st.error() == ENOENT) continue;
      return std::unexpected(os_error(st.error()));
    }
    if (is_plain_dir(*st)) continue;
    out.push_back(std::move(p));
  }
  std::sort(out.begin(), out.end());
  return out;
}

// Each phase is a lambda whose first error adds one to failures and ends that phase alone, so the
// later phases still run.
int capture_startup_retention(const std::string& dir, std::uint64_t retention_seconds) {
  int failures = 0;
  const std::vector<std::string> fixed = {std::string(kCaptureFixedName)};
  // Phase 1: age, then the size and count budget.
  [&] {
    std::int64_t now = now_ns();
    auto listed = journal_files_by_date(dir, kCapturePrefix, fixed);
    if (!listed) return ++failures, void();
    // Above 9223372036 seconds the product would pass INT64_MAX, so the limit becomes UINT64_MAX
    // and no file counts as too old.
    const std::uint64_t limit_ns =
        retention_seconds > static_cast<std::uint64_t>(INT64_MAX) / 1'000'000'000 ? UINT64_MAX
                                                                                  : retention_seconds * 1'000'000'000;
    for (const auto& p : *listed) {
      auto st = entry_stat(p);
      if (!st) {
        if (st.error() == ENOENT) continue;
        return ++failures, void();
      }
      if (!is_plain_file(*st)) continue;
      std::int64_t written = mtime_ns(*st);
      // A time in the future must be skipped before the age test: the negative age would turn into
      // a huge unsigned number and the file would be deleted.
      if (written > now) continue;
      if (static_cast<std::uint64_t>(now - written) > limit_ns) {
        if (auto ec = platform::remove_file(p); ec && ec.value() != ENOENT) return ++failures, void();
      }
    }
    auto again = journal_files_by_date(dir, kCapturePrefix, fixed);
    if (!again) return ++failures, void();
    auto over = journal_files_over_budget(*again, kCaptureBudgetBytes);
    if (!over) return ++failures, void();
    for (const auto& p : *over) {
      auto st = entry_stat(p);
      if (!st) return ++failures, void();
      if (is_plain_file(*st)) {
        if (auto ec = platform::remove_file(p); ec && ec.value() != ENOENT) return ++failures, void();
      }
    }
  }();
  // Phase 2: the older layout's fixed files.
  [&] {
    // is_run_file_name refuses these names, because ".1" after the prefix does not begin with a
    // dash, so phase 1 does not pick them up.
    for (const char* n : {"screenshot-capture.1.jsonl", "screenshot-capture.2.jsonl", "screenshot-capture.3.jsonl"}) {
      std::string p = join_path(dir, n);
      auto st = entry_stat(p);
      if (!st) {
        if (st.error() == ENOENT) continue;
        return ++failures, void();
      }
      if (is_plain_dir(*st)) continue;
      if (!remove_journal_path(p)) return ++failures, void();
    }
  }();
  // Phase 3: rebuild files a crash left behind.
  [&] {
    auto leftovers = capture_rebuild_leftovers(dir);
    if (!leftovers) return ++failures, void();
    for (const auto& p : *leftovers)
      if (!remove_journal_path(p)) return ++failures, void();
  }();
  return failures;
}

}  // namespace tessmark::capture_diagnostics
