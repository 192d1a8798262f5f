// Which asset files something still needs: one read of every asset file with its queue
// entry, the live and held sets from the reference tables, then both sets closed over the
// links between files (one location named by several rows, annotation source and render).
#include <cstdlib>
#include <deque>
#include <filesystem>

#include "records/record_maintenance.h"
#include "records/records.h"
#include "storage/storage.h"
#include "storage/storage_sql.h"
#include "storage_cleanup/cleanup_internal.h"

namespace tessmark::storage_cleanup {

using storage::Connection;
using storage::StorageError;

namespace {

// Age limit, in milliseconds, under which a file counts as referenced on that ground alone. With
// now_ms 100000 the cutoff is 95000: an asset created at 95001 is kept, one created at exactly
// 95000 needs another reason. The same cutoff goes to both records queries, so the whole scan
// works from one moment.
constexpr std::int64_t kScanGraceMs = 5000;

// Takes the first error from preparing or reading; the SQL must select a single integer column.
StorageResult<std::vector<std::int64_t>> ints(Connection& conn, const std::string& sql) {
  auto st = conn.prepare(sql);
  if (!st) return std::unexpected(st.error());
  return storage::collect_i64_column(*st);
}

// Column numbers follow the SELECT in cleanup_reference_scan: 0 to 14 describe the file and its
// asset, 15 to 23 the queue entry. A column added or moved there must be moved here too.
StorageResult<CleanupFileRow> read_file_row(const storage::Row& row) {
  CleanupFileRow r;
  auto pk = row.get_i64(0);
  auto managed = row.get_opt_text(1);
  auto external = row.get_opt_text(2);
  auto size = row.get_opt_i64(3);
  auto sha = row.get_opt_text(4);
  auto created = row.get_i64(5);
  auto modified = row.get_i64(6);
  auto retained = row.get_bool(7);
  auto quarantine = row.get_opt_text(8);
  auto retry = row.get_bool(9);
  auto asset = row.get_i64(10);
  auto role = row.get_text(11);
  auto present = row.get_bool(12);
  auto retained_at = row.get_opt_i64(13);
  auto reason = row.get_opt_text(14);
  if (!pk) return std::unexpected(pk.error());
  // The columns are checked in groups of one getter type, because a braced list of pointers needs
  // one common type. No value may be dereferenced before its group has passed.
  for (const auto* t : {&managed, &external, &sha, &quarantine, &reason})
    if (!*t) return std::unexpected(t->error());
  for (const auto* i : {&created, &modified, &asset})
    if (!*i) return std::unexpected(i->error());
  for (const auto* b : {&retained, &retry, &present})
    if (!*b) return std::unexpected(b->error());
  if (!size) return std::unexpected(size.error());
  if (!role) return std::unexpected(role.error());
  if (!retained_at) return std::unexpected(retained_at.error());
  r.asset_file_pk = *pk;
  r.managed_path = *managed;
  r.external_path = *external;
  // A null or negative size is not an error here; byte_size just keeps its default.
  if (*size && **size >= 0) r.byte_size = static_cast<std::uint64_t>(**size);
  r.sha256 = *sha;
  r.created_at_ms = *created;
  r.modified_at_ms = *modified;
  r.retained = *retained;
  r.quarantine_path = *quarantine;
  r.retry = *retry;
  r.asset_pk = *asset;
  r.role = *role;
  r.is_present = *present;
  r.retained_at_ms = *retained_at;
  r.retained_reason = *reason;
  // The LEFT JOIN gives nulls for a file without a queue entry, and gc_pk tells the two cases
  // apart. The getters below expect values, so they run only when there is an entry.
  if (!row.is_null(15)) {
    CleanupQueueEntry q;
    auto gc = row.get_i64(15);
    auto qm = row.get_text(16);
    auto qs = row.get_text(17);
    auto qsize = row.get_i64(18);
    auto eligible = row.get_i64(19);
    auto state = row.get_text(20);
    auto qc = row.get_i64(21);
    auto qu = row.get_i64(22);
    auto attempts = row.get_i64(23);
    for (const auto* i : {&gc, &qsize, &eligible, &qc, &qu, &attempts})
      if (!*i) return std::unexpected(i->error());
    for (const auto* t : {&qm, &qs, &state})
      if (!*t) return std::unexpected(t->error());
    // Unlike the file's own size, a negative expected size fails the row: cast to unsigned, -1
    // would become 18446744073709551615.
    if (*qsize < 0) return storage::storage_fail(StorageError::sqlite("integral value out of range: expected_byte_size"));
    q.gc_pk = *gc;
    q.managed_path = *qm;
    q.expected_sha256 = *qs;
    q.expected_byte_size = static_cast<std::uint64_t>(*qsize);
    q.eligible_at_ms = *eligible;
    q.state = *state;
    q.created_at_ms = *qc;
    q.updated_at_ms = *qu;
    q.attempts = *attempts;
    r.queue = std::move(q);
  }
  return r;
}

// Adds to the set everything reachable through the links. From {1} with links 1-2 and 2-3, 1
// brings in 2, then 2 brings in 3. The queue starts as a copy, so the set can grow while it is
// worked through.
void close_over(std::unordered_set<std::int64_t>& set,
                const std::unordered_map<std::int64_t, std::vector<std::int64_t>>& links) {
  std::deque<std::int64_t> queue(set.begin(), set.end());
  while (!queue.empty()) {
    const std::int64_t key = queue.front();
    queue.pop_front();
    auto it = links.find(key);
    if (it == links.end()) continue;
    // Only a key that was new to the set is queued, so each key is handled once and links that
    // form a circle still come to an end.
    for (std::int64_t other : it->second)
      if (set.insert(other).second) queue.push_back(other);
  }
}

}  // namespace

std::string cleanup_path_key(const std::string& path) {
  if (auto r = real_path(path)) return *r;
  const std::filesystem::path p(path);
  if (p.has_parent_path() && p.has_filename())
    if (auto parent = real_path(p.parent_path().string())) return (std::filesystem::path(*parent) / p.filename()).string();
  return path;
}

StorageResult<CleanupReferenceScan> cleanup_reference_scan(Connection& conn, const std::string& data_dir,
                                                           std::int64_t now_ms) {
  const std::int64_t cutoff = now_ms - kScanGraceMs;
  CleanupReferenceScan scan;
  {
    auto files = conn.query_all(
        "SELECT f.asset_file_pk, f.managed_path, f.external_path, f.byte_size, f.sha256, a.created_at_ms, "
        "COALESCE(f.modified_at_ms, a.created_at_ms), f.retained_at_ms IS NOT NULL, q.quarantine_path, "
        "COALESCE(q.state = 'retry', 0), f.asset_pk, f.role, f.is_present, f.retained_at_ms, f.retained_reason, "
        "q.gc_pk, q.managed_path, q.expected_sha256, q.expected_byte_size, q.eligible_at_ms, q.state, "
        "q.created_at_ms, q.updated_at_ms, q.attempts "
        "FROM asset_files f JOIN assets a ON a.asset_pk = f.asset_pk "
        "LEFT JOIN asset_gc_queue q ON q.asset_file_pk = f.asset_file_pk ORDER BY f.asset_file_pk DESC",
        read_file_row);
    if (!files) return std::unexpected(files.error());
    scan.files = std::move(*files);
  }
  // Direct references come first; the sets are closed over the links only once all of them are in.
  auto live = records::record_asset_file_references(conn, cutoff);
  if (!live) return std::unexpected(live.error());
  scan.referenced.insert(live->begin(), live->end());
  auto other_live = ints(conn,
                         "SELECT source_asset_file_pk FROM pdf_projects WHERE source_asset_file_pk IS NOT NULL "
                         "UNION SELECT asset_file_pk FROM pdf_project_files UNION SELECT asset_file_pk FROM ai_asset_refs");
  if (!other_live) return std::unexpected(other_live.error());
  scan.referenced.insert(other_live->begin(), other_live->end());

  // Held files are retained, queued or images of deleted OCR records. They stay apart from the
  // referenced ones, and a file may be in both sets.
  auto held = ints(conn,
                   "SELECT asset_file_pk FROM asset_files WHERE retained_at_ms IS NOT NULL "
                   "UNION SELECT asset_file_pk FROM asset_gc_queue");
  if (!held) return std::unexpected(held.error());
  scan.held.insert(held->begin(), held->end());
  auto deleted_images = records::deleted_ocr_image_files(conn, cutoff);
  if (!deleted_images) return std::unexpected(deleted_images.error());
  scan.held.insert(deleted_images->begin(), deleted_images->end());

  auto annotated = conn.query_all(
      "SELECT source_asset_file_pk, rendered_asset_file_pk FROM annotation_documents",
      [](const storage::Row& r) -> StorageResult<std::pair<std::int64_t, std::int64_t>> {
        auto a = r.get_i64(0);
        if (!a) return std::unexpected(a.error());
        auto b = r.get_i64(1);
        if (!b) return std::unexpected(b.error());
        return std::pair{*a, *b};
      });
  if (!annotated) return std::unexpected(annotated.error());
  const auto& pairs = *annotated;
  // These references name a path and not an asset file key, so they can be matched only after
  // by_path is built.
  auto locations = records::path_reference_locations(conn);
  if (!locations) return std::unexpected(locations.error());
  auto pdf_sources = conn.query_all("SELECT source_path FROM pdf_projects", [](const storage::Row& r) { return r.get_opt_text(0); });
  if (!pdf_sources) return std::unexpected(pdf_sources.error());
  for (auto& source : *pdf_sources)
    if (source) locations->push_back(std::move(*source));

  std::unordered_map<std::string, std::vector<std::int64_t>> by_path;
  for (const CleanupFileRow& row : scan.files) {
    std::optional<std::string> path;
    // A managed path is relative to the data directory and wins over an external one. A row with
    // neither gets no key but still goes through the test below.
    if (row.managed_path)
      path = (std::filesystem::path(data_dir) / *row.managed_path).string();
    else if (row.external_path)
      path = row.external_path;
    if (path) by_path[cleanup_path_key(*path)].push_back(row.asset_file_pk);
    // Three grounds keep a file without any record naming it: its asset is too young, it has an
    // external path, or its queue entry is not yet due. An entry due exactly at now_ms no longer
    // protects it.
    if (row.created_at_ms > cutoff || row.external_path || (row.queue && row.queue->eligible_at_ms > now_ms))
      scan.referenced.insert(row.asset_file_pk);
  }
  // Links are stored in both directions, so the closure gets across from either end.
  std::unordered_map<std::int64_t, std::vector<std::int64_t>> links;
  auto link = [&](std::int64_t a, std::int64_t b) {
    links[a].push_back(b);
    links[b].push_back(a);
  };
  // Linking each row to the first is enough to join the group: rows 9, 7 and 4 give 9-7 and 9-4,
  // and from 4 the closure reaches 9, then 7. A lone row gets no link.
  for (const auto& [key, list] : by_path)
    for (std::size_t i = 1; i < list.size(); ++i) link(list[0], list[i]);
  for (auto [source, rendered] : pairs) {
    scan.annotation_files.insert(source);
    scan.annotation_files.insert(rendered);
    link(source, rendered);
  }
  // Locations pass through the same key function as the rows, otherwise a link or another spelling
  // would miss. A match marks every row at that place.
  for (const std::string& location : *locations) {
    const std::filesystem::path p(location);
    const std::string full = p.is_absolute() ? location : (std::filesystem::path(data_dir) / p).string();
    auto it = by_path.find(cleanup_path_key(full));
    if (it != by_path.end()) scan.referenced.insert(it->second.begin(), it->second.end());
  }
  // Must stay last, since a key added later would not bring in its partners. Each set is closed on
  // its own, so being held never makes a file referenced.
  close_over(scan.referenced, links);
  close_over(scan.held, links);
  return scan;
}

}  // namespace tessmark::storage_cleanup
