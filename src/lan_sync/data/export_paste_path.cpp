// Paste items and path references read into snapshots, the paste change against its baseline,
// the file behind a path reference, the path_file change of a one-off transfer, and the test
// that a transfer group still describes the sender's content group.
#include "content_browser/content_browser.h"
#include "lan_sync/data/export.h"
#include "lan_sync/wire/change_checks.h"
#include "platform/file_facts.h"
#include "records/records.h"
#include "storage/assets.h"
#include "support/text.h"

namespace tessmark::lan_sync {

using storage::StorageError;

// Reads a paste item in one pass, digest included. A missing item is an empty success, but an
// unknown kind or a text item without text is an error, so damaged rows are reported and not
// skipped.
storage::StorageResult<std::optional<PasteSyncSnapshot>> lan_load_paste_item_for_sync(storage::Connection& conn,
                                                                                      storage::StorageState& store,
                                                                                      const std::string& id) {
  auto row = records::read_paste_sync_row(conn, id);
  if (!row) return std::unexpected(row.error());
  if (!*row) return std::optional<PasteSyncSnapshot>();
  auto& r = **row;
  PasteSyncSnapshot s;
  if (r.kind == "text") {
    if (!r.text) return std::unexpected(StorageError::invalid_data("粘贴内容记录缺少文字内容"));
    s.kind = SyncRecordKind::kPasteText;
    s.text = std::move(r.text);
  } else if (r.kind == "image") {
    s.kind = SyncRecordKind::kPasteImage;
    // Can read the whole image file when the row has no usable digest. It must run before r.asset
    // is moved into the snapshot further down.
    auto digest = lan_image_digest(store, r.asset);
    if (!digest) return std::unexpected(digest.error());
    s.image_digest = std::move(*digest);
  } else {
    return std::unexpected(StorageError::invalid_data("未知的粘贴内容记录类型"));
  }
  auto org = records::record_organization_read(conn, storage::RecordKind::kPaste, id);
  if (!org) return std::unexpected(org.error());
  s.asset = std::move(r.asset);
  s.organisation = std::move(*org);
  s.item_pk = r.item_pk;
  s.id = std::move(r.id);
  s.modified_at_ms = r.modified_at_ms;
  s.favorite = r.favorite;
  return std::optional<PasteSyncSnapshot>(std::move(s));
}

// Works like the OCR change builder: a part is set when it is in scope and differs from the
// baseline, and an empty optional means nothing to send. Text items compare their text and image
// items their digest.
storage::StorageResult<std::optional<SyncChange>> lan_build_paste_change(
    storage::Connection& conn, std::string_view group_key_prefix, storage::StorageState& store, const std::string& key,
    const PasteSyncSnapshot& current, const std::optional<PasteSyncSnapshot>& baseline, const SyncScope& scope) {
  const bool is_text = current.kind == SyncRecordKind::kPasteText;
  // Both the general switch and the one for this kind must be on; either one off ends the work
  // before a file or the database is touched.
  if (!scope.flag("paste") || !scope.flag(is_text ? "pasteText" : "pasteImages")) return std::optional<SyncChange>();
  const bool is_new = !baseline;
  SyncChange c;
  c.key = key;
  c.record_kind = current.kind;
  c.created = is_new;
  if (is_text && (is_new || baseline->text != current.text)) c.text = current.text;
  if (!is_text && (is_new || baseline->image_digest != current.image_digest)) {
    auto payload = lan_export_image_payload(store, current.asset);
    if (!payload) return std::unexpected(payload.error());
    c.image = std::move(*payload);
  }
  if (scope.flag("pasteFavorites") && (is_new || baseline->favorite != current.favorite)) c.favorite = current.favorite;
  // Passes the item's own kind, which selects the paste switches for group, pins, tags and note.
  auto org = lan_build_organization_change(conn, group_key_prefix, current.kind, current.organisation,
                                           baseline ? std::optional(baseline->organisation) : std::nullopt, scope);
  if (!org) return std::unexpected(org.error());
  c.organization = std::move(*org);
  if (!c.text && !c.image && !c.favorite && !c.organization) return std::optional<SyncChange>();
  // The modification time travels with new or altered content. A change that only touches the
  // favourite mark or the organisation goes without a timestamp.
  if (is_new || c.text || c.image) c.timestamp = current.modified_at_ms;
  c.collected = current.organisation.clipboard_collected;
  // Runs last because it judges the finished change, including timestamp and organisation; a shape
  // that fails is returned as an error and not sent.
  if (auto shape = check_sync_change_shape(c); !shape) return std::unexpected(shape.error());
  return std::optional<SyncChange>(std::move(c));
}

storage::StorageResult<std::optional<PathSyncSnapshot>> lan_load_path_reference_for_sync(storage::Connection& conn,
                                                                                        const std::string& id) {
  auto row = records::read_path_sync_row(conn, id);
  if (!row) return std::unexpected(row.error());
  if (!*row) return std::optional<PathSyncSnapshot>();
  auto org = records::record_organization_read(conn, storage::RecordKind::kPathRef, id);
  if (!org) return std::unexpected(org.error());
  PathSyncSnapshot s;
  // Assigning through the base type moves the row's fields over in one step and leaves
  // organisation alone. A field added to PathSyncRow is carried along without an edit here.
  static_cast<records::PathSyncRow&>(s) = std::move(**row);
  s.organisation = std::move(*org);
  return std::optional<PathSyncSnapshot>(std::move(s));
}

// Prefers the original file and falls back to the backup. A backup starting with "/" is returned
// as it stands, while a relative one is resolved under the data directory. The original is probed
// for existence; the backup is not, so a caller must still expect the open to fail.
storage::StorageResult<std::string> lan_choose_path_file(storage::StorageState& store, const PathSyncSnapshot& snapshot) {
  // Passing true follows links, so a link whose target is gone counts as missing and leads to the
  // backup.
  if (platform::path_facts(snapshot.original_path, true)) return snapshot.original_path;
  if (!snapshot.backup_location) return std::unexpected(StorageError::invalid_data("SYNC_FILE_UNAVAILABLE"));
  const std::string& backup = *snapshot.backup_location;
  if (backup.starts_with("/")) return backup;
  // A store without a directory on disk has nothing to resolve a relative backup against.
  auto data_dir = store.data_dir();
  if (!data_dir) return std::unexpected(StorageError::invalid_data("局域网同步需要磁盘数据目录"));
  auto managed = storage::managed_path_resolve(*data_dir, backup);
  if (!managed) return std::unexpected(managed.error());
  return *managed;
}

// Builds the change without a baseline, hence created is fixed to true. Name, size and hash must
// already be settled in the file the caller passes.
SyncChange lan_build_path_file_change(const std::string& key, std::int64_t created_at_ms, bool favorite,
                                      const SyncFile& file) {
  SyncChange c;
  c.key = key;
  c.record_kind = SyncRecordKind::kPathFile;
  c.created = true;
  c.timestamp = created_at_ms;
  c.favorite = favorite;
  c.file = file;
  return c;
}

// Confirms that the group a transfer was planned with still matches the local one, with this
// record at the stated position. On success the caller's group is returned unchanged; no group at
// all is also a success.
LanResult<std::optional<TransferGroup>> lan_resolve_local_groups(storage::StorageState& store, storage::RecordKind kind,
                                                                 const std::string& record_id,
                                                                 const std::optional<TransferGroup>& group) {
  if (!group) return std::optional<TransferGroup>();
  // The group is validated before the database is read, so malformed values stop here.
  if (auto ok = validate_transfer_group(*group); !ok) return lan_fail_described(ok.error().display());
  auto groups = records::record_read(store, [&](storage::Connection& conn) {
    return content_browser::load_record_groups_for_kind(conn, kind);
  });
  if (!groups) return lan_fail_described(groups.error().display());
  for (const auto& local : *groups) {
    if (local.id != group->source_id) continue;
    // The bounds test has to come first, as the && chain then skips the indexing. With position 2
    // and count 3, the local group must hold exactly three records and this record must be the
    // third.
    const bool matches = group->position < local.record_ids.size() && local.record_ids[group->position] == record_id &&
                         local.record_ids.size() == group->count && local.name == group->name &&
                         local.created_at_ms == group->created_at_ms;
    if (matches) return std::optional<TransferGroup>(*group);
    // The id was found but something else differs, so searching on is pointless. This ends in the
    // same kTransferChanged as a group that no longer exists.
    break;
  }
  return lan_fail(LanFailure::kTransferChanged);
}

// Writes change.group only after the check succeeded, so a failure leaves the change as it was. An
// absent group clears the field.
LanStatus attach_transfer_group(storage::StorageState& store, storage::RecordKind kind, const std::string& record_id,
                                const std::optional<TransferGroup>& group, SyncChange& change) {
  auto resolved = lan_resolve_local_groups(store, kind, record_id, group);
  if (!resolved) return std::unexpected(resolved.error());
  change.group = std::move(*resolved);
  return {};
}

LanStatus check_sync_file_path(std::string_view path) {
  // Local absolute paths only: no network shares, no URLs.
  if (!path.starts_with("/") || path.starts_with("//") || path.find("://") != std::string_view::npos)
    return lan_fail(LanFailure::kFileUnavailable);
  return {};
}

// Returns the name and size to announce for a file without reading its content. The tests run from
// the cheapest to the most specific, and each failure has its own code.
LanResult<std::pair<std::string, std::uint64_t>> describe_sync_file(const std::string& path) {
  if (auto ok = check_sync_file_path(path); !ok) return std::unexpected(ok.error());
  // Two looks are needed: following the link tells whether a file is there at all, and not
  // following it reveals that the path itself is a link.
  auto target = platform::path_facts(path, true);
  if (!target) return lan_fail(LanFailure::kFileUnavailable);
  auto link = platform::path_facts(path, false);
  if (!link) return lan_fail(LanFailure::kFileUnavailable);
  // Folders, links and special files (pipes, devices, sockets) are never sent.
  if (link->type == platform::FileType::kSymlink || !target->is_regular()) return lan_fail(LanFailure::kFileNotRegular);
  // The path check guarantees a leading slash, so one is found here. A path that ends in a slash
  // gives an empty name, refused below.
  const std::size_t slash = path.find_last_of('/');
  std::string name = path.substr(slash + 1);
  if (name.empty() || !is_valid_utf8(name)) return lan_fail(LanFailure::kFileInvalid);
  // Name and size go through the same validation as a complete SyncFile before any content is
  // read. The digest used for this is not part of the result.
  if (auto ok = validate_sync_file(SyncFile{name, link->size, std::string(64, '0')}); !ok)
    return std::unexpected(ok.error());
  return std::pair<std::string, std::uint64_t>{std::move(name), link->size};
}

}  // namespace tessmark::lan_sync
