// Start-up storage maintenance, once per launch on the blocking pool: records the age
// rule wants archived, OCR records soft-deleted 30 days ago purged, unreferenced managed
// files queued for collection, and one collection pass. One summary line on stdout.
#include <algorithm>
#include <chrono>
#include <iterator>
#include <cstdio>
#include <limits>

#include "app/app_context.h"
#include "capture_diagnostics/app_errors.h"
#include "records/record_maintenance.h"
#include "records/records.h"
#include "settings/settings.h"
#include "settings/settings_store.h"
#include "startup/startup.h"
#include "storage/assets.h"
#include "storage/record_facets.h"
#include "storage/storage.h"
#include "storage/storage_sql.h"

namespace tessmark::startup {
namespace {

using storage::StorageError;
using storage::StorageResult;

// Records purged per write transaction.
constexpr std::int64_t kPurgeStep = 8;

// Wall-clock time rather than a steady clock, because the results are stored in the queue and
// compared with times from earlier launches.
std::int64_t clock_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// The columns through which a record, a PDF project or an annotation uses a file.
std::string referenced(const std::string& pk) {
  // `pk` is pasted into the SQL text, so it must be a column expression of the outer query, never
  // a value from outside. The result is a bare chain of ORs: a caller has to put it in parentheses
  // before joining it with AND or NOT, as both uses below do. A new table that points at
  // asset_files must be added here, or its files will look unused and be queued.
  return records::record_file_use_sql(pk) + " OR EXISTS(SELECT 1 FROM pdf_projects p WHERE p.source_asset_file_pk = " +
         pk + ") OR EXISTS(SELECT 1 FROM pdf_project_files p WHERE p.asset_file_pk = " + pk +
         ") OR EXISTS(SELECT 1 FROM annotation_documents a WHERE a.source_asset_file_pk = " + pk +
         " OR a.rendered_asset_file_pk = " + pk + ")";
}

// Only age can archive at start-up: the count limits are copied into the rules but count_enabled
// stays false. All three kinds share the same age setting.
storage::RetentionPolicy policy_of(const settings::AppSettings& s) {
  auto rule = [&](std::uint32_t count) {
    storage::RetentionRule r;
    r.count_enabled = false;
    r.max_count = count;
    r.age_enabled = s.enable_max_history_days;
    // Zero days becomes one, so that a zero in the settings does not make the age limit empty.
    r.age_days = s.history_archive_days == 0 ? 1 : s.history_archive_days;
    return r;
  };
  storage::RetentionPolicy policy;
  // Any mode other than "keep" turns the policy on, including one this code does not know.
  policy.enabled = s.history_retention_mode != "keep";
  policy.ocr = rule(s.max_history_count);
  policy.paste = rule(s.text_paste_history_limit);
  policy.path_ref = rule(s.path_ref_history_limit);
  return policy;
}

void report_failure(const std::string& text) {
  capture_diagnostics::record_app_error("storage_maintenance", text);
  std::fprintf(stderr, "storage maintenance failed: %s\n", text.c_str());
}

}  // namespace

// Runs in three stages that commit separately: purge, queue, collect. An error in a later stage
// returns no report, but what the earlier stages committed stays done.
StorageResult<storage::AssetGcReport> startup_storage_gc(storage::StorageState& store, const StorageGcOptions& o) {
  if (o.purge_after_ms < 0 || o.gc_grace_ms < 0)
    return std::unexpected(StorageError::invalid_data("GC grace period 不能为负数"));
  // Read once, so the purge cutoff, the queue times and the collection pass all refer to the same
  // instant. A caller can supply its own time instead.
  const std::int64_t now = o.now_ms.value_or(clock_ms());
  // Brings the limit into 1 to 10,000: 0 becomes 1 and 25,000 becomes 10,000. The same number caps
  // the records purged, caps the files queued and is passed to the collection pass.
  const std::uint32_t limit = o.batch_limit == 0 ? 1 : (o.batch_limit > 10'000 ? 10'000 : o.batch_limit);
  std::int64_t cutoff = 0;
  if (__builtin_sub_overflow(now, o.purge_after_ms, &cutoff))
    return std::unexpected(StorageError::invalid_data("OCR GC grace 计算溢出"));

  // A few records per transaction: at a million records one such delete costs milliseconds
  // (text indexes, tallies, list keys), and reads and writes get the store between the
  // steps. A step removes its records with their annotation documents whole or not at all.
  storage::AssetGcReport report;
  // With a limit of 20 the steps are at most 8, 8 and 4 records. `left` falls by the step size,
  // not by the number purged, which is enough because a short step ends the loop anyway.
  for (std::int64_t left = limit; left > 0;) {
    const std::int64_t step = std::min(left, kPurgeStep);
    auto purged = records::record_write_transaction(store, [&](storage::Connection& conn) {
      return records::purge_soft_deleted_ocr_records(conn, cutoff, step);
    });
    if (!purged) return std::unexpected(purged.error());
    left -= step;
    // A full step means more records may be waiting; a short one means none are left. If exactly 8
    // are due under a limit of 20, the first step is full, the second finds 0 and the loop ends.
    const bool more = left > 0 && static_cast<std::int64_t>(purged->size()) == step;
    report.ocr_purged.insert(report.ocr_purged.end(), std::make_move_iterator(purged->begin()),
                             std::make_move_iterator(purged->end()));
    if (!more) break;
    // Called after a step's transaction has returned and before the exclusive lock is taken, so
    // the callback may use the store. It does not run after the last step.
    if (o.between_purge_steps) o.between_purge_steps();
  }
  // The queueing and the collection, which moves files, keep the whole store to themselves.
  auto exclusive = storage::storage_lock_exclusive(store);
  if (!exclusive) return std::unexpected(exclusive.error());

  std::int64_t eligible = 0;
  if (__builtin_add_overflow(now, o.gc_grace_ms, &eligible))
    return std::unexpected(StorageError::invalid_data("GC grace 计算溢出"));

  // The clean-up, the search and the inserts share one transaction, so no reference can appear
  // between the check that a file is unused and its entry in the queue.
  auto enqueued = storage::storage_write_transaction(store, [&](storage::Connection& conn) -> StorageResult<std::vector<std::int64_t>> {
    // Takes back entries whose file has come into use again or been marked as retained since it
    // was queued. Entries with a quarantine path, or in a state other than pending, are left
    // alone.
    const std::string drop =
        "DELETE FROM asset_gc_queue WHERE state = 'pending' AND quarantine_path IS NULL AND (" +
        referenced("asset_gc_queue.asset_file_pk") +
        " OR EXISTS(SELECT 1 FROM asset_files f WHERE f.asset_file_pk = asset_gc_queue.asset_file_pk "
        "AND f.retained_at_ms IS NOT NULL))";
    if (auto r = conn.execute(drop); !r) return std::unexpected(r.error());
    // Skips files already in the queue in any state, so the insert below cannot add a second
    // entry. Going by key makes the choice repeatable: past the limit, the highest keys wait for a
    // later run.
    const std::string select =
        "SELECT f.asset_file_pk FROM asset_files f WHERE f.managed_path IS NOT NULL AND f.retained_at_ms IS NULL "
        "AND NOT EXISTS(SELECT 1 FROM asset_gc_queue q WHERE q.asset_file_pk = f.asset_file_pk) AND NOT (" +
        referenced("f.asset_file_pk") + ") ORDER BY f.asset_file_pk LIMIT ?1";
    auto keys = conn.query_all(select, [](const storage::Row& r) { return r.get_i64(0); }, static_cast<std::int64_t>(limit));
    if (!keys) return std::unexpected(keys.error());
    std::vector<std::int64_t> queued;
    for (std::int64_t key : *keys) {
      struct FileRow {
        std::string path;
        std::optional<std::string> sha;
        std::optional<std::int64_t> size;
      };
      auto file = conn.query_row(
          "SELECT managed_path, sha256, byte_size FROM asset_files WHERE asset_file_pk = ?1",
          [](const storage::Row& r) -> StorageResult<FileRow> {
            auto path = r.get_text(0);
            auto sha = r.get_opt_text(1);
            auto size = r.get_opt_i64(2);
            // This catches columns that could not be read. A NULL hash or size is a successful
            // read with an empty value, and is refused below with the file's key in the message.
            if (!path || !sha || !size) return std::unexpected(StorageError::sqlite("unreadable asset file row"));
            return FileRow{*path, *sha, *size};
          },
          key);
      if (!file) return std::unexpected(file.error());
      if (!*file) return std::unexpected(StorageError::sqlite("Query returned no rows"));
      const std::string pk = std::to_string(key);
      // The queue row must carry the expected hash and size, so a file without them is not queued.
      // One such row ends the whole run with an error, before the collection pass.
      if (!(*file)->sha)
        return std::unexpected(StorageError::invalid_data("managed asset_file 缺少不可变 SHA-256，拒绝自动 GC：asset_file_pk=" + pk));
      if (!(*file)->size)
        return std::unexpected(StorageError::invalid_data("managed asset_file 缺少不可变 byte_size，拒绝自动 GC：asset_file_pk=" + pk));
      // Path, hash and size are copied into the queue row as they are now. ?6 fills both
      // created_at_ms and updated_at_ms, so a new row starts with equal times.
      auto inserted = conn.execute(
          "INSERT INTO asset_gc_queue (asset_file_pk, managed_path, expected_sha256, expected_byte_size, eligible_at_ms, "
          "created_at_ms, updated_at_ms) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?6)",
          key, (*file)->path, *(*file)->sha, *(*file)->size, eligible, now);
      if (!inserted) return std::unexpected(inserted.error());
      queued.push_back(key);
    }
    return queued;
  });
  if (!enqueued) return std::unexpected(enqueued.error());
  report.files_enqueued = std::move(*enqueued);

  // Adds its results to the same report. Failures listed in the report do not stop the run; an
  // error returned by the call itself does.
  if (auto r = storage::asset_gc_run(store, now, limit, std::nullopt, report); !r) return std::unexpected(r.error());
  auto pending = storage::asset_gc_queue_count(store);
  if (!pending) return std::unexpected(pending.error());
  report.pending = *pending;
  return report;
}

void startup_storage_maintenance(app::AppContext& context) {
  auto store = context.try_state<storage::StorageState>();
  auto settings_state = context.try_state<settings::SettingsState>();
  if (!store || !settings_state) return;
  auto loaded = settings_state->store.load();
  if (!loaded) return report_failure(loaded.error());
  const storage::RetentionPolicy policy = policy_of(*loaded);

  // Covers the archiving transaction only. It is given back before startup_storage_gc, which takes
  // this lock itself and whose purge steps are meant to leave the store free between them.
  auto exclusive = storage::storage_lock_exclusive(*store);
  if (!exclusive) return report_failure("存储状态写锁已损坏");
  auto archived = records::record_write_transaction(*store, [&](storage::Connection& conn) {
    return records::archive_by_retention(conn, policy, {});
  });
  { auto release = std::move(*exclusive); }
  if (!archived) return report_failure(storage::storage_error_into_string(archived.error()));

  auto gc = startup_storage_gc(*store, StorageGcOptions{});
  storage::AssetGcReport report;
  // Archiving is already committed, so a failed collection becomes one failure entry and the
  // summary still appears. The other collection numbers then read 0, even if some purge steps had
  // committed.
  if (gc) {
    report = std::move(*gc);
  } else {
    const std::string text = storage::storage_error_into_string(gc.error());
    std::fprintf(stderr, "启动存储 GC 失败（留存事务已成功提交）：%s\n", text.c_str());
    report.failures.push_back(storage::AssetGcFailure{{}, "启动 GC 失败：" + text, 0, 0});
  }

  // The order must match the indexes used in the printf below. The pending count is left out on
  // purpose of the test: files that merely wait do not cause a summary line.
  const std::size_t counts[] = {archived->ocr.size(),         archived->paste.size(),          archived->path_ref.size(),
                                report.ocr_purged.size(),     report.files_enqueued.size(),    report.files_deleted.size(),
                                report.failures.size()};
  bool any = false;
  for (auto c : counts) any = any || c != 0;
  if (!any) return;
  // Nothing is lost by the early return above, because a single failure already makes `any` true.
  for (const auto& failure : report.failures) capture_diagnostics::record_app_error("storage_maintenance", failure.error);
  std::printf(
      "storage maintenance: archived ocr %zu, paste %zu, path_ref %zu; gc(ocr purged %zu, files enqueued %zu, files "
      "deleted %zu, pending %llu, failures %zu)\n",
      counts[0], counts[1], counts[2], counts[3], counts[4], counts[5], static_cast<unsigned long long>(report.pending),
      counts[6]);
  std::fflush(stdout);
}

}  // namespace tessmark::startup
