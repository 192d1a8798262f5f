// The cleanup inventory: held, unreferenced managed files that are still regular files inside
// the data directory with their recorded length, each with a token binding it to its row;
// the rest counted and (the first 50) listed with a reason. Then the identity check a listed
// file passes again, digest included, right before it is shown or removed.
#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <set>

#include "platform/file_facts.h"
#include "storage/storage_sql.h"
#include "storage_cleanup/cleanup_internal.h"
#include "support/clock.h"
#include "support/hash.h"
#include "support/text.h"

namespace tessmark::storage_cleanup {

using storage::StorageError;

namespace {

// Caps the listed entries and not the count: with 70 failed rows, unavailable reaches 70 while
// skipped stops at 50.
constexpr std::size_t kMaxSkipped = 50;
constexpr const char* kGuardLabel = "清理文件";

std::unexpected<StorageError> inventory_invalid(const char* text) { return std::unexpected(StorageError::invalid_data(text)); }

// Trailing slashes are dropped before the search, so "a/b/" gives "b". The loop stops at one
// character, so "/" stays as it is and then yields an empty name, which callers have to expect.
std::string last_component(const std::string& path) {
  std::string trimmed = path;
  while (trimmed.size() > 1 && trimmed.back() == '/') trimmed.pop_back();
  const auto slash = trimmed.rfind('/');
  return slash == std::string::npos ? trimmed : trimmed.substr(slash + 1);
}

// Purely textual, with no look at the disk: an empty path, an absolute path or any ".." component
// is refused. Names that merely begin with dots, such as "a/..b", pass because the component
// length must be 2 as well. Links are left to the later file checks.
bool inventory_path_safe(const std::string& path) {
  if (path.empty() || path.front() == '/') return false;
  std::size_t start = 0;
  // The bound is inclusive so that the last component is tested too: its end is path.size(), which
  // sets start one past the size and ends the loop.
  while (start <= path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string::npos) end = path.size();
    if (path.compare(start, end - start, "..") == 0 && end - start == 2) return false;
    start = end + 1;
  }
  return true;
}

// The character after the prefix must be a slash; without that test "/data2/x" would count as
// lying inside "/data". The directory itself counts as inside, so a caller that needs something
// below it must rule out equality separately.
bool inside(const std::string& path, const std::string& dir) {
  return path == dir || (path.size() > dir.size() && path.compare(0, dir.size(), dir) == 0 && path[dir.size()] == '/');
}

// Dereferences managed_path, byte_size and sha256, so check_candidate tests all three before this
// runs. The array keeps field boundaries apart, and the order of its elements is part of the
// token: reordering them changes the token of an unchanged row.
StorageResult<std::string> cleanup_file_token(const std::string& canonical_dir, const CleanupFileRow& row) {
  // Refused up front because the dump below replaces invalid bytes; two different paths could then
  // be written alike and end up with one token.
  if (!is_valid_utf8(*row.managed_path))
    return storage::storage_fail(StorageError::json(std::nullopt, "path contains invalid UTF-8 characters"));
  Json input = Json::array({cleanup_path_key(canonical_dir), row.asset_file_pk, *row.managed_path, *row.byte_size, *row.sha256});
  return sha256_hex(input.dump(-1, ' ', false, nlohmann::detail::error_handler_t::replace));
}

// An empty path means the stored text was refused before it could name a file; unavailable_entry
// then withholds the entry as unsafe.
struct CandidateFailure {
  StorageError error;
  std::optional<std::string> path;  // the path being checked, once there was one
  std::optional<UnavailableReason> reason;  // set where the check itself knows why
};

// Requires managed_path to be set, which cleanup_inventory ensures. The checks go from text to
// presence, then regular file, recorded identity and size. The content is not hashed here: the
// digest is compared later, for rows sharing a file and in verify_cleanup_file.
std::expected<CleanupFileItem, CandidateFailure> check_candidate(const CleanupDataDir& dir,
                                                                 const storage::GcDataDirReal& dir_real,
                                                                 const CleanupFileRow& row) {
  auto fail = [](StorageError e, std::optional<std::string> path) {
    return std::unexpected(CandidateFailure{std::move(e), std::move(path), std::nullopt});
  };
  auto refuse = [](UnavailableReason reason, const char* code, std::string path) {
    return std::unexpected(CandidateFailure{StorageError::invalid_data(code), std::move(path), reason});
  };
  if (!inventory_path_safe(*row.managed_path))
    return fail(StorageError::integrity("GC managed path 不是安全相对路径：" + *row.managed_path), std::nullopt);
  std::string file = dir.configured + "/" + *row.managed_path;
  // Looks at the entry itself without following a link, so a dangling link counts as found and
  // goes on to the regular file check instead of being reported as missing.
  if (auto looked = platform::path_facts(file, false); !looked) {
    const int e = looked.error().value();
    // ENOTDIR means that a parent is not a directory, so the file cannot exist either. Both codes
    // lead to the quarantine path; any other error says nothing about absence and fails the row.
    if (e != ENOENT && e != ENOTDIR) return fail(StorageError::io("检查资源 GC 路径", file, looked.error()), file);
    if (!row.quarantine_path) return refuse(UnavailableReason::kMissing, "CLEANUP_FILE_MISSING", file);
    if (!inventory_path_safe(*row.quarantine_path))
      return fail(StorageError::integrity("GC quarantine path 不是安全相对路径：" + *row.quarantine_path), std::nullopt);
    file = dir.configured + "/" + *row.quarantine_path;
  }
  if (auto guard = storage::gc_regular_file_check(dir.configured, dir_real, file, kGuardLabel); !guard)
    return fail(guard.error(), file);
  // A SHA-256 digest in hex is 64 characters long. This test also has to come before the size
  // comparison and the token, which dereference both fields.
  if (!row.byte_size || !row.sha256 || row.sha256->size() != 64)
    return refuse(UnavailableReason::kIdentityMissing, "CLEANUP_FILE_IDENTITY_MISSING", file);
  auto st = platform::path_facts(file, true);
  if (!st) return fail(StorageError::io("读取清理文件", file, st.error()), file);
  // The cast turns a negative recorded size into a huge one, -1 becoming 18446744073709551615, so
  // such a row ends as changed.
  if (st->size != static_cast<std::uint64_t>(*row.byte_size))
    return refuse(UnavailableReason::kChanged, "CLEANUP_FILE_CHANGED", file);
  auto token = cleanup_file_token(dir.canonical, row);
  if (!token) return fail(token.error(), file);
  CleanupFileItem item;
  item.id = row.asset_file_pk;
  item.token = *token;
  // The name comes from the managed path even when the file was found in quarantine, while path
  // tells where it really lies.
  item.name = utf8_lossy(last_component(*row.managed_path));
  item.path = utf8_lossy(file);
  item.kind = cleanup_file_kind(*row.managed_path);
  item.size = *row.byte_size;
  item.modified_at = row.modified_at_ms;
  item.retained = row.retained;
  item.retry = row.retry;
  item.sha256 = *row.sha256;
  return item;
}

// The order decides: an integrity error is unsafe whatever else is known, then comes the reason
// the check set itself, then the error code. Errors from refuse are plain invalid_data, so without
// their reason they would fall through to unreadable.
UnavailableReason reason_of(const CandidateFailure& failure) {
  using K = StorageError::Kind;
  const StorageError& e = failure.error;
  if (e.kind == K::kIntegrity) return UnavailableReason::kUnsafe;
  if (failure.reason) return *failure.reason;
  if (e.kind == K::kIo && (e.io_error == std::errc::no_such_file_or_directory || e.io_error == std::errc::not_a_directory))
    return UnavailableReason::kMissing;
  return UnavailableReason::kUnreadable;
}

// A path shown to the user must lie inside the data directory through plain directories:
// otherwise the entry is withheld (nullopt) with the reason that replaces the first one.
std::optional<UnavailableReason> disclosure_refusal(const CleanupDataDir& dir, const std::string& path) {
  // Besides refusing paths outside, this guarantees a slash after the directory prefix, which the
  // substr below relies on when it skips one character.
  if (!inside(path, dir.configured) || path == dir.configured) return UnavailableReason::kUnsafe;
  auto again = real_path(dir.configured);
  if (!again) return UnavailableReason::kUnreadable;
  // The directory is resolved again because the configured path may lead elsewhere by now than
  // when the inventory started.
  if (*again != dir.canonical) return UnavailableReason::kUnsafe;
  std::string deepest = dir.configured, so_far = dir.configured;
  std::string rest = path.substr(dir.configured.size() + 1);
  std::size_t start = 0;
  while (start <= rest.size()) {
    std::size_t end = rest.find('/', start);
    if (end == std::string::npos) end = rest.size();
    const std::string part = rest.substr(start, end - start);
    start = end + 1;
    if (part.empty()) continue;
    if (part == "." || part == "..") return UnavailableReason::kUnsafe;
    so_far += "/" + part;
    auto st = platform::path_facts(so_far, false);
    if (!st) {
      // A missing component ends the walk without a refusal, since missing files are shown as
      // well. For "/data/a/b/c.png" with b gone, deepest stays "/data/a".
      if (st.error().value() == ENOENT || st.error().value() == ENOTDIR) break;
      return UnavailableReason::kUnreadable;
    }
    if (st->type == platform::FileType::kSymlink) return UnavailableReason::kUnsafe;
    deepest = so_far;
  }
  // Resolves the deepest directory or file that was found, because the full path may have no
  // existing end to resolve.
  auto real = real_path(deepest);
  if (!real) return UnavailableReason::kUnreadable;
  if (!inside(*real, dir.canonical)) return UnavailableReason::kUnsafe;
  return std::nullopt;
}

// Starts with id and reason and adds name and path only after the disclosure check has passed. A
// token is handed out just for a missing file whose absence was proved and which is not in
// annotation_files.
CleanupUnavailableFile unavailable_entry(const CleanupDataDir& dir, const CleanupReferenceScan& scan,
                                         const CleanupFileRow& row, const CandidateFailure& failure) {
  CleanupUnavailableFile out;
  out.id = row.asset_file_pk;
  out.reason = reason_of(failure);
  if (out.reason == UnavailableReason::kUnsafe || !failure.path) {
    out.reason = UnavailableReason::kUnsafe;
    return out;
  }
  // The refusal replaces the first reason, so a changed file behind a linked directory is reported
  // as unsafe, without its path.
  if (auto refusal = disclosure_refusal(dir, *failure.path)) {
    out.reason = *refusal;
    return out;
  }
  const std::string name = last_component(*row.managed_path);
  if (!name.empty()) out.name = utf8_lossy(name);
  out.path = utf8_lossy(*failure.path);
  if (out.reason != UnavailableReason::kMissing) return out;
  auto check = check_missing_cleanup_entry(dir.configured, row);
  if (check) {
    // Absence is proved here, but an entry still in annotation_files gets a blocking reason in
    // place of the token.
    if (scan.annotation_files.contains(row.asset_file_pk))
      out.clear_blocked_reason = "linked";
    else
      out.token = check->token;
    return out;
  }
  using Failure = MissingCheckFailure::Kind;
  const Failure failed = check.error().kind;
  if (failed == Failure::kUnsafe) {
    // Builds a fresh entry because name and path are already filled in by now and must not go out
    // with an unsafe one.
    return CleanupUnavailableFile{row.asset_file_pk, std::nullopt, std::nullopt, UnavailableReason::kUnsafe,
                                  std::nullopt, std::nullopt};
  }
  // Something found at a candidate path contradicts the earlier "missing", so it counts as
  // changed. A failed look or a path that is not UTF-8 becomes unreadable.
  out.reason = failed == Failure::kPresent || failed == Failure::kChanged ? UnavailableReason::kChanged
                                                                          : UnavailableReason::kUnreadable;
  return out;
}

// Several rows can name one file: only rows whose digest is the file's stay, the first wins.
void keep_first_item_per_file(std::vector<CleanupFileItem>& items) {
  std::map<std::string, int> counts;
  std::vector<std::string> keys;
  // Keys are taken before the loop moves items away, and they stay aligned with items by index.
  for (const auto& item : items) keys.push_back(cleanup_path_key(item.path));
  for (const auto& k : keys) ++counts[k];
  std::map<std::string, std::optional<std::string>> digests;
  std::set<std::string> taken;
  std::vector<CleanupFileItem> kept;
  for (std::size_t i = 0; i < items.size(); ++i) {
    const std::string& key = keys[i];
    // Hashing reads the whole file, so it is done only where several rows share a key, and once
    // per key. A failed hash is stored as an empty optional and drops every row of that key.
    if (counts[key] > 1) {
      auto it = digests.find(key);
      if (it == digests.end()) {
        auto digest = storage::gc_file_sha256(items[i].path);
        it = digests.emplace(key, digest ? std::optional(*digest) : std::nullopt).first;
      }
      if (!it->second || !storage::sha256_text_equal(*it->second, items[i].sha256)) continue;
    }
    // The key is claimed after the digest test, so a stale row cannot take the place of a matching
    // one. With recorded digests A, B, B and a file hashing to B, the first row is dropped, the
    // second kept and the third dropped here.
    if (!taken.insert(key).second) continue;
    kept.push_back(std::move(items[i]));
  }
  items = std::move(kept);
}

}  // namespace

std::string_view unavailable_reason_text(UnavailableReason reason) {
  switch (reason) {
    case UnavailableReason::kMissing: return "missing";
    case UnavailableReason::kChanged: return "changed";
    case UnavailableReason::kUnreadable: return "unreadable";
    case UnavailableReason::kIdentityMissing: return "identity_missing";
    case UnavailableReason::kUnsafe: return "unsafe";
  }
  return "unreadable";
}

std::string cleanup_file_kind(const std::string& managed_path) {
  const std::string name = last_component(managed_path);
  const auto dot = name.rfind('.');
  // A leading dot is not an extension, so ".png" is a plain file, as is "photo." with nothing
  // after the dot. Only the last dot counts: "a.tar.JPG" is looked up as "jpg".
  if (name.empty() || name == ".." || dot == std::string::npos || dot == 0 || dot + 1 == name.size()) return "file";
  const std::string ext_raw = name.substr(dot + 1);
  if (!is_valid_utf8(ext_raw)) return "file";
  const std::string ext = ascii_lower(ext_raw);
  static const std::set<std::string> kImage = {"png", "jpg", "jpeg", "gif", "bmp", "tif",
                                               "tiff", "webp", "avif", "heic", "ico", "svg"};
  static const std::set<std::string> kText = {"md",  "js",  "ts",  "rs",   "py",   "txt",  "csv",  "tsv",  "log",
                                              "xml", "css", "yml", "ini", "json", "html", "yaml", "toml", "conf"};
  if (kImage.contains(ext)) return "image";
  if (kText.contains(ext)) return "text";
  return "file";
}

// Returns both spellings of the directory: the configured one builds file paths, the canonical one
// is what later resolutions are compared with and what goes into the tokens.
StorageResult<CleanupDataDir> cleanup_data_dir(storage::StorageState& state) {
  auto dir = state.data_dir();
  if (!dir || dir->empty()) return inventory_invalid("CLEANUP_STORAGE_UNAVAILABLE");
  auto real = platform::canonical_path(*dir);
  if (!real) return storage::storage_fail(StorageError::io("解析资源 GC 数据目录", *dir, real.error()));
  return CleanupDataDir{*dir, *real};
}

StorageResult<CleanupInventory> cleanup_inventory(storage::StorageState& state) {
  auto dir = cleanup_data_dir(state);
  if (!dir) return std::unexpected(dir.error());
  // The transaction covers the row scan alone; the disk checks run after it. Rows and files can
  // therefore change before the result is used, which is why verify_cleanup_file looks again.
  auto scan = storage::storage_read_transaction(state, [&](storage::Connection& conn) {
    return cleanup_reference_scan(conn, dir->configured, unix_now_ms());
  });
  if (!scan) return std::unexpected(scan.error());
  auto dir_real = storage::gc_data_dir_real(dir->configured, "解析资源 GC 数据目录");
  if (!dir_real) return std::unexpected(dir_real.error());
  CleanupInventory out;
  for (const CleanupFileRow& row : scan->files) {
    // Rows filtered out here are not failures and do not enter the unavailable count. The
    // managed_path test is also what allows check_candidate to dereference it.
    if (scan->referenced.contains(row.asset_file_pk) || !scan->held.contains(row.asset_file_pk) || !row.managed_path)
      continue;
    auto item = check_candidate(*dir, *dir_real, row);
    if (item) {
      out.items.push_back(std::move(*item));
      continue;
    }
    ++out.unavailable;
    if (out.skipped.size() < kMaxSkipped) out.skipped.push_back(unavailable_entry(*dir, *scan, row, item.error()));
  }
  // Needs the complete list, since a file shared by several rows is recognised by counting keys.
  // Rows dropped here are not added to unavailable.
  keep_first_item_per_file(out.items);
  return out;
}

StorageResult<void> verify_cleanup_file(storage::StorageState& state, const CleanupFileItem& item,
                                        const std::string& token) {
  // Compares the caller's token with the one in the item; it is not computed again from the
  // database row. A mismatch ends the call before any disk access.
  if (token != item.token) return inventory_invalid("CLEANUP_FILE_CHANGED");
  auto dir = cleanup_data_dir(state);
  if (!dir) return std::unexpected(dir.error());
  auto dir_real = storage::gc_data_dir_real(dir->configured, "解析资源 GC 数据目录");
  if (!dir_real) return std::unexpected(dir_real.error());
  // Two separate resolutions of the data directory must agree, otherwise the path no longer leads
  // to the place the first one found.
  if (dir_real->path != dir->canonical) return inventory_invalid("CLEANUP_FILE_CHANGED");
  if (auto guard = storage::gc_regular_file_check(dir->configured, *dir_real, item.path, kGuardLabel); !guard)
    return guard;
  // Comes after the regular file check, so nothing is read from a path that check refuses. The
  // digest also catches new content of the same length, which the size test in the inventory
  // cannot see.
  auto digest = storage::gc_file_sha256(item.path);
  if (!digest) return std::unexpected(digest.error());
  if (!storage::sha256_text_equal(*digest, item.sha256)) return inventory_invalid("CLEANUP_FILE_CHANGED");
  return {};
}

StorageResult<storage::AssetGcReport> collect_asset_files_now(storage::StorageState& state,
                                                              const std::vector<std::int64_t>& ids) {
  storage::AssetGcReport report;
  // An empty selection returns an empty report without starting a collection run.
  if (ids.empty()) return report;
  // On failure the error is returned alone, and whatever the run had written into report is
  // dropped.
  if (auto r = storage::asset_gc_run(state, unix_now_ms(), static_cast<std::uint32_t>(ids.size()), ids, report); !r)
    return std::unexpected(r.error());
  return report;
}

}  // namespace tessmark::storage_cleanup
