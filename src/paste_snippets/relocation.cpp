// Pointing a path reference at the new place of its moved file: the file checks (the old
// path really gone and outside the data directory, the replacement a stable regular file
// outside it) and the two commands, prepare (inspect, keep under a one-time token) and
// relocate (check that nothing moved meanwhile, then rewrite path and name).
#include <filesystem>

#include "paste_snippets/paste_snippets_internal.h"
#include "platform/file_systems.h"
#include "records/record_edits.h"
#include "records/records.h"
#include "storage/assets.h"
#include "storage/record_facets.h"
#include "storage/record_rows.h"
#include "storage/storage.h"
#include "support/hash.h"
#include "support/json.h"
#include "support/text.h"

namespace tessmark::paste_snippets {

using storage::Connection;
namespace fs = std::filesystem;

namespace {

// The code itself is the error text. The command bodies wrap this in fail_text, while the checks
// that return a StorageResult use refuse().
StorageError relocation_error(std::string_view code) { return StorageError::invalid_data(std::string(code)); }
std::unexpected<StorageError> refuse(std::string_view code) { return std::unexpected(relocation_error(code)); }

// The directory itself counts as inside, not only what lies below it.
bool inside(const std::string& dir, const std::string& path) {
  return path == dir || storage::path_strip_prefix(dir, path).has_value();
}

// Canonical because it is compared as text with canonical paths; a data directory reached through
// a link would otherwise not match its own files.
StorageResult<std::string> relocation_data_dir(StorageState& state) {
  auto dir = state.data_dir();
  if (!dir || dir->empty()) return storage::storage_fail(no_data_dir_error());
  auto real = platform::canonical_path(*dir);
  if (!real) return refuse("PATH_RELOCATION_STORAGE_CHANGED");
  return std::move(*real);
}

// Prepare keeps this path and relocate compares it, so a token cannot be used after switching to
// another database file.
StorageResult<std::string> relocation_database_path(StorageState& state) {
  const std::string db = state.database_file();
  if (db.empty()) return refuse("PATH_RELOCATION_STORAGE_CHANGED");
  auto real = platform::canonical_path(db);
  if (!real) return refuse("PATH_RELOCATION_STORAGE_CHANGED");
  return std::move(*real);
}

// The data directory is resolved by the caller (`dir`), before any connection is held: the
// store's gate is not taken twice on one thread.
using DataDir = StorageResult<std::string>;

// Links are resolved before the directory test, so a link elsewhere that leads into the data
// directory is refused too. A failure to find that directory is reported only after the path's own
// problems.
StorageResult<std::string> relocation_target_resolve(const DataDir& dir, const std::string& path) {
  auto real = platform::canonical_path(path);
  if (!real) return refuse("PATH_RELOCATION_TARGET_UNREADABLE");
  if (!is_valid_utf8(*real)) return refuse("PATH_RELOCATION_UNSAFE_PATH");
  if (!dir) return std::unexpected(dir.error());
  if (inside(*dir, *real)) return refuse("PATH_RELOCATION_UNSUPPORTED");
  return std::move(*real);
}

// Only a regular file can stand in for a referenced file; a folder, a FIFO or a device cannot.
StorageResult<platform::FileFacts> relocation_file_identity(int fd) {
  // Asks the open descriptor, not the path, so the facts belong to the very file that is read even
  // if the path is replaced meanwhile.
  auto facts = platform::open_file_facts(fd);
  if (!facts) return refuse("PATH_RELOCATION_TARGET_UNREADABLE");
  // A file the kernel makes up (/proc, /sys, devices) is no file a reference can move to.
  if (!facts->is_regular() || platform::system_file_systems().holds_kernel_files(fd)) return refuse("PATH_RELOCATION_TARGET_NOT_FILE");
  return *facts;
}

// Compares the whole row, so an edit to any of these fields between two reads counts as a change.
// The extra JSON is parsed again into sorted objects, which makes the order of its keys
// irrelevant.
bool rows_equal(const storage::PathReferenceRow& a, const storage::PathReferenceRow& b) {
  return a.path_ref_pk == b.path_ref_pk && a.byte_size == b.byte_size && a.created_at_ms == b.created_at_ms &&
         a.id == b.id && a.original_path == b.original_path && a.filename == b.filename &&
         a.backup_asset_file_pk == b.backup_asset_file_pk && a.backup_path == b.backup_path &&
         a.archived_month == b.archived_month &&
         nlohmann::json::parse(a.unknown_json.dump()) == nlohmann::json::parse(b.unknown_json.dump());
}

// Last component of the canonical target, as the record's new file name.
StorageResult<std::string> target_file_name(const std::string& canonical) {
  // The root "/" has no last component and is refused here.
  const std::string name = fs::path(canonical).filename().string();
  if (name.empty() || !is_valid_utf8(name)) return refuse("PATH_RELOCATION_UNSAFE_PATH");
  return name;
}

// Passes only if the recorded file is really gone and its old place, with links resolved, lay
// outside the data directory. The checks on the record and the path's text come first, then
// presence, then the walk to the nearest existing ancestor.
StorageResult<void> source_check(const DataDir& dir, const storage::PathReferenceRow& row) {
  if (storage::record_json_lan_received(storage::RecordKind::kPathRef, row.id, row.unknown_json))
    return refuse("PATH_RELOCATION_UNSUPPORTED");
  const fs::path original(row.original_path);
  // Judged before the file system is asked anything: a relative path would be read
  // against the working directory.
  if (!original.is_absolute() || row.original_path.find('\0') != std::string::npos) return refuse("PATH_RELOCATION_UNSAFE_PATH");
  // Missing components are appended as plain text below, where a ".." would stay unresolved and
  // could hide the real location.
  for (const auto& part : original)
    if (part == "..") return refuse("PATH_RELOCATION_UNSAFE_PATH");
  auto present = platform::path_facts(row.original_path, false);
  if (present) return refuse("PATH_RELOCATION_SOURCE_PRESENT");
  // Only "no such file" proves absence; a denied or failed lookup may hide a file that still
  // exists.
  if (present.error() != std::errc::no_such_file_or_directory) return refuse("PATH_RELOCATION_SOURCE_UNREADABLE");
  // Climbs until an ancestor resolves, collecting the missing names from the end, then appends
  // them in reverse. For /mnt/a/b.txt where only /mnt exists, as a link to /data, `missing` is
  // b.txt, a and the result is /data/a/b.txt.
  fs::path current = original;
  std::vector<std::string> missing;
  std::string canonical_source;
  for (;;) {
    auto real = platform::canonical_path(current.string());
    if (real) {
      fs::path joined(*real);
      for (auto it = missing.rbegin(); it != missing.rend(); ++it) joined /= *it;
      canonical_source = joined.string();
      break;
    }
    if (real.error() != std::errc::no_such_file_or_directory) return refuse("PATH_RELOCATION_SOURCE_UNREADABLE");
    auto there = platform::path_facts(current.string(), false);
    // Something has this name and yet it does not resolve, as with a link to a missing target, so
    // where the path leads cannot be known.
    if (there) return refuse("PATH_RELOCATION_UNSAFE_PATH");
    if (there.error() != std::errc::no_such_file_or_directory) return refuse("PATH_RELOCATION_SOURCE_UNREADABLE");
    const std::string name = current.filename().string();
    const fs::path parent = current.parent_path();
    // Ends the climb at the root, where the parent equals the path, and also refuses a path ending
    // in a slash, whose last name is empty.
    if (name.empty() || parent.empty() || parent == current) return refuse("PATH_RELOCATION_UNSAFE_PATH");
    missing.push_back(name);
    current = parent;
  }
  if (!dir) return std::unexpected(dir.error());
  // Tested on the resolved path, so a link in the old path cannot hide that the file belonged to
  // the data directory.
  if (inside(*dir, canonical_source)) return refuse("PATH_RELOCATION_UNSUPPORTED");
  return {};
}

// Confirms that the path still resolves to itself, that the file held open is unchanged in
// identity, and that opening the path again reaches the same file. The content is not hashed
// again.
StorageResult<void> target_verify(const DataDir& dir, const RelocationTargetSnapshot& snapshot) {
  auto real = relocation_target_resolve(dir, snapshot.canonical_path);
  if (!real) return std::unexpected(real.error());
  if (*real != snapshot.canonical_path) return refuse("PATH_RELOCATION_TARGET_CHANGED");
  auto held = relocation_file_identity(snapshot.file.get());
  if (!held) return std::unexpected(held.error());
  if (!held->same_identity(snapshot.identity)) return refuse("PATH_RELOCATION_TARGET_CHANGED");
  // The held descriptor stays with the old file when another is renamed over it, so only a new
  // open shows what the path names now.
  auto fresh = platform::open_for_reading(*real, true);
  if (!fresh) return refuse("PATH_RELOCATION_TARGET_CHANGED");
  auto again = relocation_file_identity(fresh->get());
  if (!again) return std::unexpected(again.error());
  if (!again->same_identity(snapshot.identity)) return refuse("PATH_RELOCATION_TARGET_CHANGED");
  return {};
}

}  // namespace

// Resolves the data directory itself, so it is for callers that hold no connection; inside a
// transaction source_check is called with a directory resolved beforehand.
StorageResult<void> relocation_source_check(StorageState& state, const storage::PathReferenceRow& row) {
  return source_check(relocation_data_dir(state), row);
}

// The same division as above: target_verify is the form for use inside a transaction.
StorageResult<void> relocation_target_verify(StorageState& state, const RelocationTargetSnapshot& snapshot) {
  return target_verify(relocation_data_dir(state), snapshot);
}

// Resolves, opens and hashes the replacement, then verifies it once more. The snapshot keeps the
// descriptor open, so later checks can compare the path with the very file that was hashed.
StorageResult<RelocationTargetSnapshot> relocation_target_inspect(StorageState& state, const std::string& path) {
  const DataDir dir = relocation_data_dir(state);
  auto real = relocation_target_resolve(dir, path);
  if (!real) return std::unexpected(real.error());
  auto fd = platform::open_for_reading(*real, true);
  if (!fd) return refuse("PATH_RELOCATION_TARGET_UNREADABLE");
  auto identity = relocation_file_identity(fd->get());
  if (!identity) return std::unexpected(identity.error());
  Sha256 hash;
  std::uint64_t total = 0;
  std::vector<char> buf(65536);
  for (;;) {
    auto n = platform::read_some(fd->get(), std::span<char>(buf));
    if (!n) {
      // A broken pipe is treated as the end of the data; the size comparison after the loop still
      // decides whether everything was read.
      if (n.error() == std::errc::broken_pipe) break;
      return refuse("PATH_RELOCATION_TARGET_UNREADABLE");
    }
    if (*n == 0) break;
    // The size was taken before reading. Stopping at the first excess byte keeps a file that grows
    // without end from being read forever.
    if (total + *n > identity->size) return refuse("PATH_RELOCATION_TARGET_CHANGED");
    total += *n;
    hash.update(std::string_view(buf.data(), *n));
  }
  // Catches a file that became shorter while it was being read.
  if (total != identity->size) return refuse("PATH_RELOCATION_TARGET_CHANGED");
  // `real` and `fd` are moved from here, so the snapshot has to be used from now on.
  RelocationTargetSnapshot snapshot{std::move(*real), to_hex(hash.finish()), std::move(*fd), *identity};
  // Run after the hashing, so a path that was redirected during a long read is noticed before the
  // digest is trusted.
  if (auto v = target_verify(dir, snapshot); !v) return std::unexpected(v.error());
  return snapshot;
}

// Expired entries go first; if the registry is still full, the oldest one gives way to the new.
// Removed entries take their target snapshots with them.
void PendingRelocations::insert(const std::string& token, PendingPathRelocation entry,
                                std::chrono::steady_clock::time_point now) {
  std::lock_guard lock(mutex_);
  std::erase_if(entries_, [&](const auto& e) { return now - e.second.created >= kLifetime; });
  if (entries_.size() >= kLimit) {
    auto oldest = entries_.begin();
    for (auto it = entries_.begin(); it != entries_.end(); ++it)
      if (it->second.created < oldest->second.created) oldest = it;
    entries_.erase(oldest);
  }
  entries_.insert_or_assign(token, std::move(entry));
}

// Taking removes the entry under the lock, so of two calls with one token only the first gets it.
// The age is not tested here; the caller does that.
std::optional<PendingPathRelocation> PendingRelocations::take(const std::string& token) {
  std::lock_guard lock(mutex_);
  auto it = entries_.find(token);
  if (it == entries_.end()) return std::nullopt;
  PendingPathRelocation entry = std::move(it->second);
  entries_.erase(it);
  return entry;
}

// Changes no record: it inspects both sides and keeps the result under a token for relocate. The
// row and the source are checked before and after the target is hashed, because that can take long
// for a large file.
BodyResult prepare_path_reference_relocation_body(StorageState& state, PendingRelocations& registry,
                                                  const std::string& id, const std::string& path) {
  // Read before the row, so a revision change at any time during the inspection leaves an outdated
  // number in the entry, and relocate then refuses it.
  const std::uint64_t generation = state.revision.load();
  auto first = storage::storage_get_path_reference(state, id);
  if (!first) return fail_text(first.error());
  if (!*first) return fail_text(relocation_error("PATH_RELOCATION_RECORD_CHANGED"));
  const storage::PathReferenceRow& row = **first;
  if (auto c = relocation_source_check(state, row); !c) return fail_text(c.error());
  auto target = relocation_target_inspect(state, path);
  if (!target) return fail_text(target.error());
  // Compares the target with the backup's digest, and stays "unverified" without one. This only
  // informs: "different" stops neither this command nor relocate.
  std::string identity = "unverified";
  if (row.backup_asset_file_pk) {
    auto asset = storage::storage_get_asset_file(state, *row.backup_asset_file_pk);
    if (!asset) return fail_text(asset.error());
    if (*asset && (*asset)->sha256)
      identity = storage::sha256_text_equal(*(*asset)->sha256, target->sha256) ? "matched" : "different";
  }
  auto filename = target_file_name(target->canonical_path);
  if (!filename) return fail_text(filename.error());
  auto second = storage::storage_get_path_reference(state, id);
  if (!second) return fail_text(second.error());
  // The row may have been edited or deleted during the hashing.
  if (!*second || !rows_equal(row, **second)) return fail_text(relocation_error("PATH_RELOCATION_RECORD_CHANGED"));
  // The old file may have reappeared in the meantime, and then there is nothing to relocate.
  if (auto c = relocation_source_check(state, row); !c) return fail_text(c.error());
  std::array<std::uint8_t, 24> random{};
  // A truthy result means failure. The 24 bytes become a token of 48 hex digits.
  if (platform::random_bytes(random)) return fail_text(relocation_error("PATH_RELOCATION_FAILED"));
  const std::string token = to_hex(random);
  auto database = relocation_database_path(state);
  if (!database) return fail_text(database.error());
  // Built before `target` is moved into the registry, since it reads from it.
  Json answer{{"token", token},
              {"originalPath", row.original_path},
              {"replacementPath", target->canonical_path},
              {"filename", *filename},
              {"size", target->identity.size},
              {"identity", identity}};
  const auto now = std::chrono::steady_clock::now();
  registry.insert(token, PendingPathRelocation{row, std::move(*database), std::move(*target), now, generation}, now);
  return answer;
}

// Repeats the checks of prepare against the stored entry, then rewrites the row in one
// transaction. The token is spent as soon as it is taken, so after any later refusal a new prepare
// is needed.
BodyResult relocate_path_reference_body(StorageState& state, PendingRelocations& registry, const std::string& token) {
  const std::uint64_t generation = state.revision.load();
  auto entry = registry.take(token);
  if (!entry) return fail_text(relocation_error("PATH_RELOCATION_EXPIRED"));
  // An entry can outlive its time in the registry until the next insert, so the age is tested
  // here, with the same boundary as the cleanup there.
  if (std::chrono::steady_clock::now() - entry->created >= PendingRelocations::kLifetime)
    return fail_text(relocation_error("PATH_RELOCATION_EXPIRED"));
  // Any change of the revision since prepare began is enough to refuse.
  if (generation != entry->generation) return fail_text(relocation_error("PATH_RELOCATION_STORAGE_CHANGED"));
  auto database = relocation_database_path(state);
  if (!database || *database != entry->database_path) return fail_text(relocation_error("PATH_RELOCATION_STORAGE_CHANGED"));
  // Reads and hashes the whole target again, outside the transaction so that the write is not held
  // up by a large file.
  auto fresh = relocation_target_inspect(state, entry->target.canonical_path);
  if (!fresh) return fail_text(fresh.error());
  // Both must agree: the same file as before, with the same content.
  if (!fresh->identity.same_identity(entry->target.identity) || fresh->sha256 != entry->target.sha256)
    return fail_text(relocation_error("PATH_RELOCATION_TARGET_CHANGED"));
  // Looked up for the answer only. It uses the stored row, which the transaction proves equal to
  // the current one before anything is written.
  auto backup = storage::path_reference_backup_file(state, entry->row);
  if (!backup) return fail_text(backup.error());
  const DataDir dir = relocation_data_dir(state);
  auto committed = records::record_write_transaction(state, [&](Connection& conn) -> StorageResult<Json> {
    auto row = storage::storage_query_path_reference(conn, entry->row.id);
    if (!row) return std::unexpected(row.error());
    // Read again on the transaction's own connection, so the row that gets rewritten is the one
    // prepare reported on.
    if (!*row || !rows_equal(**row, entry->row)) return refuse("PATH_RELOCATION_RECORD_CHANGED");
    // Repeated right before the write, with the directory resolved earlier, since the old file
    // could have come back while the target was hashed.
    if (auto c = source_check(dir, **row); !c) return std::unexpected(c.error());
    if (auto v = target_verify(dir, *fresh); !v) return std::unexpected(v.error());
    auto name = target_file_name(entry->target.canonical_path);
    if (!name) return std::unexpected(name.error());
    // The target was accepted only as valid UTF-8, so the lossy conversion leaves the path as it
    // is.
    auto updated = records::relocate_path_reference_row(conn, (*row)->path_ref_pk, entry->row.id,
                                                        utf8_lossy(entry->target.canonical_path), *name);
    if (!updated) return std::unexpected(updated.error());
    // Verified once more after the update, so that a target replaced during the write turns the
    // transaction into an error instead of a new path.
    if (auto v = target_verify(dir, *fresh); !v) return std::unexpected(v.error());
    // The answer is built from the row as it now stands in the database, not from the values that
    // were meant to be written.
    auto after = storage::storage_query_path_reference(conn, entry->row.id);
    if (!after) return std::unexpected(after.error());
    if (!*after) return refuse("PATH_RELOCATION_RECORD_CHANGED");
    auto tags = storage::record_tag_ids(conn, storage::RecordKind::kPathRef, entry->row.id);
    if (!tags) return std::unexpected(tags.error());
    return path_reference_dto_from_row(**after, *tags, *backup);
  });
  if (!committed) return fail_text(committed.error());
  return std::move(*committed);
}

}  // namespace tessmark::paste_snippets
