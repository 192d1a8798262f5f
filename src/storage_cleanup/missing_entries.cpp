// Proof that an asset file is gone: its managed path, its place in the asset trash and its
// quarantine path are walked from the data directory with lstat, never through a link, and
// every directory on the way is opened and identified by device and inode. The token binds
// the row and those identities, so a second proof made later can be compared with it.
#include <cerrno>
#include <cstdlib>
#include <set>

#include "platform/anchored_files.h"
#include "platform/file_facts.h"
#include "storage_cleanup/cleanup_internal.h"
#include "support/hash.h"
#include "support/text.h"

namespace tessmark::storage_cleanup {

using storage::StorageError;

namespace {

using Failure = MissingCheckFailure::Kind;
constexpr Failure kUnsafe = Failure::kUnsafe;
constexpr Failure kChanged = Failure::kChanged;
constexpr Failure kPresent = Failure::kPresent;
constexpr Failure kFailed = Failure::kFailed;

// The failure with the code a command answers for it.
std::unexpected<MissingCheckFailure> code(Failure kind) {
  const char* text = kind == kUnsafe    ? "CLEANUP_MISSING_PATH_UNSAFE"
                     : kind == kChanged ? "CLEANUP_MISSING_ENTRY_CHANGED"
                     : kind == kPresent ? "CLEANUP_MISSING_FILE_PRESENT"
                                        : "CLEANUP_MISSING_CHECK_FAILED";
  return std::unexpected(MissingCheckFailure{kind, StorageError::invalid_data(text)});
}

// Uses its own kind, so a caller that sorts failures by kind does not take an encoding problem for
// a path or presence problem.
std::unexpected<MissingCheckFailure> not_utf8() {
  return std::unexpected(
      MissingCheckFailure{Failure::kOther, StorageError::json(std::nullopt, "path contains invalid UTF-8 characters")});
}

// Split on "/": empty parts (doubled separators) vanish; "." and ".." stay, so the walk can
// refuse them. Nothing for an absolute path.
std::optional<std::vector<std::string>> relative_parts(std::string_view path) {
  // Absolute and empty paths give nothing, while "a//b/" gives the parts "a" and "b".
  if (path.empty() || path.front() == '/') return std::nullopt;
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    if (end > start) out.emplace_back(path.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

// The store's own rule for a stored relative path: plain names and "." only.
bool missing_path_safe(std::string_view path) {
  auto parts = relative_parts(path);
  if (!parts) return false;
  for (const auto& p : *parts)
    if (p == "..") return false;
  return true;
}

// The root directory needs its own case: with dir "/" the general test would look for a second
// slash at index 1, where "/srv" has an "s".
bool starts_with_dir(const std::string& path, const std::string& dir) {
  if (path == dir) return true;
  if (dir == "/") return path.size() > 1 && path[0] == '/';
  return path.size() > dir.size() && path.compare(0, dir.size(), dir) == 0 && path[dir.size()] == '/';
}

bool is_not_found(int e) { return e == ENOENT || e == ENOTDIR; }

Json missing_optional_text(const std::optional<std::string>& v) { return v ? Json(*v) : Json(nullptr); }

}  // namespace

// Looks at the path, opens it without following a link, then reads type, device and inode from the
// open descriptor. The identity thus belongs to what was really opened, even if the name was
// swapped after the first look. The caller owns the descriptor, and while it is open the inode
// number cannot be reused.
MissingCheckResult<DirectoryIdentity> open_directory_identity(const std::string& path) {
  auto st = platform::path_facts(path, false);
  if (!st) return code(kFailed);
  if (st->type != platform::FileType::kDirectory) return code(kUnsafe);
  auto fd = platform::open_folder_no_follow(path);
  // These two codes mean that the entry became a link or something other than a directory after
  // the look above, so they count as unsafe and not as a failed check.
  if (!fd) return code(fd.error().value() == ELOOP || fd.error().value() == ENOTDIR ? kUnsafe : kFailed);
  auto opened = platform::open_file_facts(fd->get());
  if (!opened) return code(kFailed);
  if (opened->type != platform::FileType::kDirectory) return code(kUnsafe);
  DirectoryIdentity id;
  id.dev = opened->device;
  id.ino = opened->inode;
  id.fd = std::move(*fd);
  return id;
}

// Succeeds only if every candidate path is absent. Candidates are gathered from the row, each is
// walked from the data directory, the directory is checked again at the end, and row, candidates
// and directory identities are hashed together. The result keeps the opened directories in
// handles, so they stay open as long as it lives.
MissingCheckResult<MissingCleanupCheck> check_missing_cleanup_entry(const std::string& data_dir,
                                                                    const CleanupFileRow& row) {
  if (!row.managed_path || !missing_path_safe(*row.managed_path) || row.external_path) return code(kUnsafe);
  std::vector<std::string> candidates{*row.managed_path};
  if (auto parts = relative_parts(*row.managed_path); !parts || parts->empty()) return code(kUnsafe);
  if (row.queue) {
    if (!missing_path_safe(row.queue->managed_path)) return code(kUnsafe);
    // Paths are compared by parts, so "a//b" matches "a/b". Size and digest must agree with the
    // queue entry too; otherwise the two describe different files and the trash name would prove
    // nothing about this row.
    if (relative_parts(row.queue->managed_path) != relative_parts(*row.managed_path) || !row.byte_size ||
        *row.byte_size != row.queue->expected_byte_size || !row.sha256 ||
        !storage::sha256_text_equal(*row.sha256, row.queue->expected_sha256))
      return code(kChanged);
    const auto parts = relative_parts(*row.managed_path);
    std::string last = parts->empty() || !is_valid_utf8(parts->back()) ? "asset" : parts->back();
    // For gc_pk 42 and "img/cat.png" this is ".asset-trash/42-cat.png".
    candidates.push_back(".asset-trash/" + std::to_string(row.queue->gc_pk) + "-" + last);
  }
  if (row.quarantine_path) {
    if (!missing_path_safe(*row.quarantine_path)) return code(kUnsafe);
    candidates.push_back(*row.quarantine_path);
  }

  auto canonical = real_path(data_dir);
  if (!canonical) return code(kFailed);
  auto root = open_directory_identity(data_dir);
  if (!root) return std::unexpected(root.error());
  MissingCleanupCheck check;
  Json identities = Json::array();
  // The data directory itself is recorded under the empty relative name, so replacing it by
  // another directory changes the token as well.
  identities.push_back(Json::array({"", Json::array({root->dev, root->ino})}));
  const std::uint64_t root_dev = root->dev, root_ino = root->ino;
  check.handles.push_back(std::move(root->fd));
  std::set<std::string> visited;

  for (const std::string& candidate : candidates) {
    const auto parts = relative_parts(candidate);
    if (!parts) return code(kUnsafe);
    std::string so_far = data_dir;
    std::string relative;
    bool absent = false;
    for (std::size_t i = 0; i < parts->size(); ++i) {
      const std::string& part = (*parts)[i];
      if (part == "." || part == "..") return code(kUnsafe);
      so_far += "/" + part;
      relative += (relative.empty() ? "" : "/") + part;
      auto st = platform::path_facts(so_far, false);
      if (!st) {
        if (is_not_found(st.error().value())) {
          // Nothing can exist below a missing part, so the walk stops and the directories passed
          // so far stand as evidence.
          absent = true;
          break;
        }
        return code(kFailed);
      }
      // Tested before the last-part case, so a link in the file's own place is unsafe and not
      // merely present.
      if (st->type == platform::FileType::kSymlink) return code(kUnsafe);
      // Whatever else sits at the final name, a directory included, disproves the absence.
      if (i + 1 == parts->size()) return code(kPresent);
      if (st->type != platform::FileType::kDirectory) return code(kUnsafe);
      // Candidates may share parents: "img/a.png" and "img/b.png" open and record "img" once. Its
      // type and link tests above still run for each of them.
      if (!visited.insert(relative).second) continue;
      auto dir = open_directory_identity(so_far);
      if (!dir) return std::unexpected(dir.error());
      auto dir_real = real_path(so_far);
      if (!dir_real) return code(kFailed);
      // Compares resolved paths, which catches a directory that now leads out of the data
      // directory although its own last part is no link.
      if (!starts_with_dir(*dir_real, *canonical)) return code(kUnsafe);
      identities.push_back(Json::array({relative, Json::array({dir->dev, dir->ino})}));
      check.handles.push_back(std::move(dir->fd));
    }
    if (parts->empty()) return code(kUnsafe);
    // The final look: what the walk reached, or the whole candidate when it ran to its end.
    const std::string whole = data_dir + "/" + candidate;
    // A second look at the full path notices a file that appeared while the walk was under way.
    auto st = platform::path_facts(whole, false);
    if (st) return code(kPresent);
    if (!is_not_found(st.error().value())) return code(kFailed);
    (void)absent;
  }

  // The walk used path names, so the root is resolved and opened once more afterwards. If it was
  // exchanged meanwhile, the absences seen may belong to another directory.
  auto again = real_path(data_dir);
  if (!again) return code(kFailed);
  if (*again != *canonical) return code(kChanged);
  auto root_again = open_directory_identity(data_dir);
  if (!root_again) return std::unexpected(root_again.error());
  // Catches a directory replaced under the same name, which the path comparison above cannot see.
  if (root_again->dev != root_dev || root_again->ino != root_ino) return code(kChanged);

  // Has to precede the dump, whose replacement of invalid bytes could make different paths hash
  // alike.
  for (const auto& c : candidates)
    if (!is_valid_utf8(c)) return not_utf8();
  for (const auto& id : identities)
    if (!is_valid_utf8(id[0].get<std::string>()))
      return not_utf8();
  // Every field put in here binds the token: a new retained state or one more queue attempt makes
  // a later proof differ. Absent values are written as null, which keeps them apart from empty
  // text.
  Json file = Json::object();
  file["id"] = row.asset_file_pk;
  file["asset_id"] = row.asset_pk;
  file["role"] = row.role;
  file["managed"] = missing_optional_text(row.managed_path);
  file["external"] = missing_optional_text(row.external_path);
  file["size"] = row.byte_size ? Json(*row.byte_size) : Json(nullptr);
  file["sha256"] = missing_optional_text(row.sha256);
  file["created_at"] = row.created_at_ms;
  file["modified_at"] = row.modified_at_ms;
  file["retained"] = row.retained;
  file["retained_at"] = row.retained_at_ms ? Json(*row.retained_at_ms) : Json(nullptr);
  file["retained_reason"] = missing_optional_text(row.retained_reason);
  file["is_present"] = row.is_present;
  file["quarantine"] = missing_optional_text(row.quarantine_path);
  file["retry"] = row.retry;
  if (row.queue) {
    const auto& q = *row.queue;
    file["queue"] = Json{{"id", q.gc_pk},           {"managed", q.managed_path}, {"sha256", q.expected_sha256},
                         {"size", q.expected_byte_size}, {"eligible_at", q.eligible_at_ms}, {"state", q.state},
                         {"created_at", q.created_at_ms}, {"updated_at", q.updated_at_ms}, {"attempts", q.attempts}};
  } else {
    file["queue"] = nullptr;
  }
  // Candidates and identities enter in the order they were gathered, so a later proof matches only
  // if it takes the same steps over the same directories.
  Json input = Json::array({"missing-cleanup-v1", cleanup_path_key(*canonical), file, candidates, identities});
  check.token = sha256_hex(input.dump(-1, ' ', false, nlohmann::detail::error_handler_t::replace));
  return check;
}

}  // namespace tessmark::storage_cleanup
