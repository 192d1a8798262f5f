// One synchronisation: the run entry (one run at a time, the timer's fast path while nothing
// changed), the pass over every entry with a state file and then every selected record, the
// per-entry step that renders and writes only what differs, and the view the panel polls.
#include "markdown_mirror/mirror_internal.h"
#include "platform/folder_entries.h"
#include "records/record_lists.h"
#include "support/clock.h"
#include "support/hash.h"

namespace tessmark::markdown_mirror {

namespace {

// Copies the whole status under its lock, so a reader sees one consistent snapshot while the pass
// keeps changing its own copy. If the lock can't be had, this update is dropped.
void publish(Runtime& runtime, const MirrorStatus& status) {
  if (auto guard = runtime.status.lock()) **guard = status;
}

// Common exit for an entry that can't be finished. Forgetting the key in the seen cache makes the
// next pass look at the entry again instead of skipping it. A cancelled entry is not an issue, so
// it leaves `failed` alone; any other text marks the pass as not clean.
void end_entry(PassContext& context, const Entry& entry, const std::string& key, const std::string& text) {
  mirror_seen_forget(*context.cache, key);
  if (text == kCancelled) return;
  context.failed = true;
  mirror_issue_record(*context.status, entry, text);
}

std::optional<std::string> source_file(const PageInputs& inputs) { return mirror_image_source(inputs); }

}  // namespace

// Brings one record's files in line with the record. Nothing is returned: the result lands in the
// context (status counts, `confirmed`, `mirrored`, `link_cache`) and in `entry`, and an error ends
// this entry without stopping the pass.
void mirror_entry_sync(PassContext& context, Entry& entry) {
  MirrorStatus& status = *context.status;
  ++status.scanned;
  const std::string key = mirror_entry_key(entry.identity());
  // Must come first: the steps below rely on `entry.files`, which a pending operation may still
  // affect.
  if (auto ok = mirror_pending_settle(context.root, context.state_dir, entry); !ok)
    return end_entry(context, entry, key, ok.error());
  std::optional<PageInputs> first;
  // The record and its related records are read in one transaction, so both come from the same
  // state of the store.
  auto read = records::record_read_transaction(*context.store, [&](storage::Connection& conn) -> storage::StorageResult<void> {
    auto loaded = mirror_record_load(conn, context.data_dir, context.config, entry.kind, entry.id);
    if (!loaded) return std::unexpected(loaded.error());
    first = std::move(*loaded);
    if (first) return mirror_related_fill(context, conn, *first, entry.kind, entry.id, false);
    return {};
  });
  if (!read) return end_entry(context, entry, key, read.error().display());
  // The record is gone or the configuration now leaves it out, so its files are retired and then
  // its state file is removed.
  if (!first) {
    std::optional<std::string> error;
    std::vector<std::string> paths;
    // The paths are copied first because retiring a file can change `entry.files`, which would
    // upset a loop running over it.
    for (const auto& [path, digest] : entry.files) paths.push_back(path);
    for (const auto& path : paths) {
      auto moved = mirror_file_retire(context.root, context.state_dir, entry, path, std::nullopt);
      if (!moved) {
        error = moved.error();
        // One file's failure doesn't keep the others from being retired, unless it leaves an
        // operation pending in the entry. When several fail, the last error is the one reported.
        if (entry.pending) break;
        continue;
      }
      if (*moved) ++status.retired;
    }
    if (error) return end_entry(context, entry, key, *error);
    // The state file goes last, and only once no file and no pending operation is left, since it
    // is what leads a later pass back to them.
    if (entry.files.empty() && !entry.pending) {
      auto file = mirror_safe_join(context.state_dir, key + ".json", false);
      if (!file) return end_entry(context, entry, key, file.error());
      // An entry built from a selected id may have no state file yet, for instance when its record
      // vanished after the ids were listed.
      if (path_exists_no_follow(*file))
        if (auto e = platform::remove_file(*file)) return end_entry(context, entry, key, os_text(e));
    }
    return;
  }
  // Keys missing from this set are dropped from the seen cache when a pass completes.
  context.confirmed.insert(key);
  auto links = mirror_related_links(context, *first);
  if (!links) return end_entry(context, entry, key, links.error());
  auto fingerprint = mirror_page_fingerprint(context, *first, *links);
  if (!fingerprint) return end_entry(context, entry, key, fingerprint.error());
  const auto source = source_file(*first);
  // Entered early with an empty fingerprint, so a record that already has files still counts as
  // mirrored if its update fails below. Success replaces this with the real fingerprint.
  if (!entry.files.empty()) context.mirrored[key] = {entry, first->record.timestamp, ""};
  // The fast path needs all of these: no full verification, nothing pending, an unchanged
  // fingerprint, and files that match the seen cache. Such an entry counts as scanned but not as
  // verified.
  if (!context.full_verification && !entry.pending && entry.projection == *fingerprint &&
      mirror_seen_matches(*context.cache, key, *fingerprint, context.root, entry.files, source)) {
    context.mirrored[key] = {entry, first->record.timestamp, *fingerprint};
    return;
  }
  ++status.verified;
  // Compares the files on disk with the digests in the entry. A file with no digest to read
  // passes, as it can be written again; one with a different digest is a conflict, so an edit made
  // in the folder is not overwritten. It runs before rendering and again under the write lock,
  // because rendering leaves time for edits.
  auto intact = [&]() -> MirrorResult<void> {
    for (const auto& [path, digest] : entry.files) {
      auto target = mirror_safe_join(context.root, path, false);
      if (!target) return mirror_fail(target.error());
      auto current = mirror_file_digest(*target);
      if (!current) return mirror_fail(current.error());
      if (*current && **current != digest) return mirror_fail(kConflict);
    }
    return {};
  };
  if (auto ok = intact(); !ok) return end_entry(context, entry, key, ok.error());
  auto outputs = mirror_record_render(context, entry, *first, *links);
  if (!outputs) return end_entry(context, entry, key, outputs.error());
  // Last point where a cancel stops this entry; from here on its files are written and retired
  // without another check.
  if (context.cancelled()) return end_entry(context, entry, key, kCancelled);
  bool wrote = false;
  {
    // The write connection is held until the files are on disk, so no record write can slip
    // between the second read and the write.
    auto guard = storage::storage_lock_write_connection(*context.store);
    if (!guard) return end_entry(context, entry, key, guard.error().display());
    auto second = mirror_record_load(guard->connection(), context.data_dir, context.config, entry.kind, entry.id);
    if (!second) return end_entry(context, entry, key, second.error().display());
    PageInputs unrelated = *first;  // the second read leaves related records out
    unrelated.related.clear();
    // Both reads are compared as compact JSON text. The `replace` handler turns invalid UTF-8 into
    // a replacement character, where the default handler would throw.
    const std::string before = mirror_page_inputs_json(unrelated).dump(-1, ' ', false, nlohmann::detail::error_handler_t::replace);
    // A record that has vanished since the first read becomes "null", which differs from the
    // earlier text and ends the entry as changed.
    const std::string after =
        *second ? mirror_page_inputs_json(**second).dump(-1, ' ', false, nlohmann::detail::error_handler_t::replace) : "null";
    if (before != after) return end_entry(context, entry, key, kRecordChanged);
    if (auto ok = intact(); !ok) return end_entry(context, entry, key, ok.error());
    std::set<std::string> produced;
    // A `kKeep` output is not written, but its path still enters `produced`, so the stale check
    // below spares it. `release()` hands the staged file over, so the `TempFile` destructor no
    // longer removes it.
    for (auto& out : *outputs) {
      produced.insert(out.path);
      MirrorResult<WriteOutcome> placed = WriteOutcome{};
      if (out.kind == RecordOutput::Kind::kPage)
        placed = mirror_file_write_guarded(context.root, context.state_dir, entry, out.path, out.text);
      else if (out.kind == RecordOutput::Kind::kStaged)
        placed = mirror_staged_place(context.root, context.state_dir, entry, out.path, out.staged->release(), out.digest);
      // Files placed so far stay. The new fingerprint has not been stored and the key is
      // forgotten, so the next pass renders the entry again.
      if (!placed) return end_entry(context, entry, key, placed.error());
      wrote = wrote || placed->written;
    }
    // Old paths are retired after the new ones are in place. If the entry held a/x.md and the
    // outputs now name b/x.md, then b/x.md is written first and a/x.md is stale.
    std::vector<std::string> stale;
    for (const auto& [path, digest] : entry.files)
      if (!produced.contains(path)) stale.push_back(path);
    for (const auto& path : stale) {
      auto moved = mirror_file_retire(context.root, context.state_dir, entry, path, std::nullopt);
      if (!moved) return end_entry(context, entry, key, moved.error());
      if (*moved) ++status.retired;
    }
  }
  if (wrote) ++status.written;
  // Stored only after every file is in place. Stopping earlier keeps the old fingerprint, which no
  // longer matches and so forces another render.
  if (entry.projection != *fingerprint) {
    entry.projection = *fingerprint;
    if (auto ok = mirror_state_entry_write(context.state_dir, entry); !ok) return end_entry(context, entry, key, ok.error());
  }
  mirror_seen_update(*context.cache, key, *fingerprint, context.root, entry.files, source);
  context.mirrored[key] = {entry, first->record.timestamp, *fingerprint};
  // The first ".md" path in the entry becomes the link target for this record.
  for (const auto& [path, digest] : entry.files)
    if (path.size() >= 3 && path.ends_with(".md")) {
      context.link_cache[key] = path;
      break;
    }
}

namespace {

// `completed` means the pass was not cancelled; `clean` means no entry failed. A cancelled pass
// can still be clean, so the caller checks both.
struct PassOutcome {
  bool completed = false, clean = false;
};

// Runs one whole pass. Errors of single entries are collected in the status, while an error in a
// shared step (folders, listing, daily notes, trash, cache) ends the pass. The caller must hold
// the run lock and the locks on the cache and the last clean run.
MirrorResult<PassOutcome> sync_pass(storage::StorageState& store, const std::string& data_dir, const Config& config,
                                    Runtime& runtime, MirrorStatus& status, Cache& cache, const std::string& language,
                                    bool force) {
  auto folders = mirror_directory_verify(data_dir, config);
  if (!folders) return mirror_fail(folders.error());
  // Sweeping comes before this pass creates any temporary file, so it can't remove one still in
  // use.
  mirror_sweep_temporaries(folders->root);
  mirror_sweep_temporaries(folders->state_dir);
  mirror_seen_cache_load(cache, folders->state_dir);
  const std::int64_t start = unix_now_ms();
  // A full verification is due after 86400000 ms, one day. The subtraction is unsigned: if the
  // clock was set back and `start` is below `verified_at`, the result wraps to a huge number and
  // the verification is due at once.
  const bool due = static_cast<std::uint64_t>(start) - static_cast<std::uint64_t>(cache.verified_at) >= 86400000ull;
  PassContext context;
  context.root = folders->root;
  context.state_dir = folders->state_dir;
  context.data_dir = data_dir;
  context.config = config;
  context.config_revision = mirror_config_revision(config);
  context.language = language;
  context.full_verification = force || due;
  context.cancel = &runtime.cancel_requested;
  context.cache = &cache;
  context.store = &store;
  context.runtime = &runtime;
  context.status = &status;
  if (config.include_related)
    if (auto ok = mirror_relation_index_load(context); !ok) return mirror_fail(ok.error());
  // Holds the keys already handled from state files, so the selection loop below doesn't sync them
  // twice.
  std::unordered_set<std::string> visited;
  std::map<std::string, Entry> daily;
  bool stopped = false;
  // Entries with a state file come first, because the selection below would not return records
  // that were deleted or are no longer selected, and their files must be retired.
  auto listed = mirror_state_entries(context.state_dir, true, [&](Entry& entry) -> MirrorResult<bool> {
    if (context.cancelled()) {
      stopped = true;
      return false;
    }
    if (entry.day) {
      if (!day_text_valid(*entry.day)) return mirror_fail(kInvalidState);
      // `std::move` is only a cast here, so the day is read as the key before the assignment
      // empties the entry.
      daily[*entry.day] = std::move(entry);
      return true;
    }
    visited.insert(mirror_entry_key(entry.identity()));
    mirror_entry_sync(context, entry);
    publish(runtime, status);
    return true;
  });
  if (!listed) return mirror_fail(listed.error());
  for (auto kind : config.kinds) {
    if (stopped) break;
    std::string cursor;
    // Pages through the selected ids: the last id of one page is the cursor for the next, and an
    // empty page ends the kind. Each read transaction is over before the entries of its page are
    // synced.
    for (;;) {
      if (context.cancelled()) {
        stopped = true;
        break;
      }
      const auto filter = mirror_export_filter(config);
      if (auto v = history_export::history_export_validate_filter(filter); !v) return mirror_fail(v.error().display());
      const auto condition = history_export::history_export_scope_condition(kind, filter);
      std::vector<std::string> ids;
      auto page = records::record_read_transaction(store, [&](storage::Connection& conn) -> storage::StorageResult<void> {
        auto got = records::mirror_selected_ids(conn, kind, condition.sql, condition.values, cursor);
        if (!got) return std::unexpected(got.error());
        ids = std::move(*got);
        return {};
      });
      if (!page) return mirror_fail(page.error().display());
      if (ids.empty()) break;
      cursor = ids.back();
      for (const auto& id : ids) {
        if (context.cancelled()) {
          stopped = true;
          break;
        }
        Entry entry;
        entry.kind = kind;
        entry.id = id;
        const std::string key = mirror_entry_key(entry.identity());
        if (!visited.insert(key).second) continue;
        mirror_entry_sync(context, entry);
        publish(runtime, status);
      }
      if (stopped) break;
    }
  }
  // Daily notes follow the records because they draw on what the entry steps left in the context.
  if (config.daily_notes && !context.cancelled())
    if (auto ok = mirror_daily_notes_write(context, daily); !ok) return mirror_fail(ok.error());
  if (config.trash_retention_days && !context.cancelled()) {
    // The cast to 64 bits comes before the multiplication: 30 days are 2592000000 ms, more than a
    // 32-bit int holds. The test above asks whether a value is set, so a retention of 0 days gives
    // a cutoff of now.
    const std::int64_t cutoff = unix_now_ms() - static_cast<std::int64_t>(*config.trash_retention_days) * 86400000;
    auto review = mirror_cleanup_preview(context.root, context.state_dir, cutoff);
    if (!review) return mirror_fail(review.error());
    if (auto purged = mirror_cleanup_purge(context.root, context.state_dir, *review); !purged) return mirror_fail(purged.error());
  }
  const bool completed = !context.cancelled();
  // A cancelled pass has confirmed only some of the records, so pruning by `confirmed` would throw
  // out good cache entries.
  if (completed) {
    const auto before = cache.records.size();
    std::erase_if(cache.records, [&](const auto& item) { return !context.confirmed.contains(item.first); });
    if (cache.records.size() != before) cache.dirty = true;
    if (context.full_verification) {
      cache.verified_at = start;
      cache.dirty = true;
    }
  }
  // Also reached after a cancel, so the entries finished by then can be skipped next time.
  if (auto ok = mirror_seen_cache_save(cache); !ok) return mirror_fail(ok.error());
  return PassOutcome{completed, !context.failed};
}

// `a` is the earlier run. The match lasts just under an hour: taken at 1000, it holds up to
// 3600999 and fails at 3601000. A clock set back wraps the unsigned difference and fails too.
bool fingerprints_match(const MirrorRunFingerprint& a, const MirrorRunFingerprint& b) {
  return static_cast<std::uint64_t>(b.taken_at_ms) - static_cast<std::uint64_t>(a.taken_at_ms) <= 3599999ull &&
         a.storage_revision == b.storage_revision && same_path(a.data_directory, b.data_directory) &&
         a.config_revision == b.config_revision && a.language == b.language && a.settings_digest == b.settings_digest &&
         a.total_changes == b.total_changes && a.data_version == b.data_version;
}

// Checks the marker file and the stamp of each cached file without reading the pages. A file that
// was removed or whose stamp changed sends the run through a full pass over the entries.
bool folder_intact(const std::string& root, const Cache& cache) {
  auto marker = platform::path_facts(root + "/.tessmark-mirror.json", false);
  if (!marker || !marker->is_regular()) return false;
  for (const auto& [key, seen] : cache.records)
    for (const auto& [path, stamp] : seen.files)
      if (mirror_file_stamp(root + "/" + path) != std::optional(stamp)) return false;
  return true;
}

}  // namespace

// Without a source, or when loading fails, the previous snapshot stays in use.
void refresh_mirror_settings_snapshot(Runtime& runtime) {
  if (!runtime.settings_source) return;
  auto loaded = runtime.settings_source();
  if (!loaded) return;
  if (auto guard = runtime.settings.lock()) **guard = SettingsSnapshot{loaded->first, loaded->second};
}

// Runs one synchronisation. With `expected` the caller states which settings it saw, and the run
// verifies every entry; without it, an unchanged mirror is left alone.
MirrorResult<void> run_markdown_mirror(storage::StorageState& store, Runtime& runtime,
                                       const std::optional<RunExpected>& expected) {
  // Doesn't wait: a second run is told the mirror is busy.
  auto run = runtime.run_lock.try_lock();
  if (!run || !*run) return mirror_fail(kBusy);
  if (runtime.stopped.load()) return mirror_fail(kDisabled);
  // Cleared only once the run lock is held, so a refused call can't undo the cancel of the run in
  // progress.
  runtime.cancel_requested.store(false);
  // The store stays in this data directory for the whole run: a relocation waits for it.
  auto held_store = storage::storage_begin_write(store);
  auto data_dir = mirror_data_directory(store);
  if (!data_dir) return mirror_fail(data_dir.error());
  auto config = mirror_config_load(*data_dir);
  if (!config) return mirror_fail(config.error());
  const std::string revision = mirror_config_revision(*config);
  const std::uint64_t storage_revision = store.revision.load();
  if (expected && (expected->revision != revision || expected->storage_revision != storage_revision))
    return mirror_fail(kSettingsChanged);
  if (!config->enabled) return mirror_fail(kDisabled);
  // Copied in its own block so the settings lock is free again before the pass starts.
  SettingsSnapshot settings;
  {
    auto guard = runtime.settings.lock();
    if (!guard) return mirror_fail(kBusy);
    settings = **guard;
  }
  // Commits through the write connection raise the store's write generation; commits of any
  // other connection move the write connection's data_version.
  auto version = storage::storage_write_connection_data_version(store);
  if (!version) return mirror_fail(version.error().display());
  const std::int64_t data_version = *version;
  // Taken before the pass, so a commit that lands during it makes the next comparison fail and is
  // picked up then.
  MirrorRunFingerprint fingerprint{*data_dir, revision, settings.language, settings.digest, storage_revision,
                                   static_cast<std::int64_t>(store.write_generation.load()), data_version, unix_now_ms()};
  auto cache = runtime.seen_cache.lock();
  if (!cache) return mirror_fail(kBusy);
  auto last = runtime.last_clean_run.lock();
  if (!last) return mirror_fail(kBusy);
  // `last_clean_run` keeps its original time on this path, so skipped runs don't extend the hour.
  if (!expected && **last && fingerprints_match(***last, fingerprint) &&
      same_path((*cache)->directory, mirror_state_directory(*data_dir, *config))) {
    if (auto root = mirror_output_root(*config); root && folder_intact(*root, **cache)) {
      if (auto status = runtime.status.lock(); status && (*status)->revision == revision) {
        (*status)->verified = (*status)->written = (*status)->retired = 0;
        (*status)->last_sync_at = fingerprint.taken_at_ms;
      }
      return {};
    }
  }
  (*last)->reset();
  MirrorStatus status;
  status.running = true;
  status.revision = revision;
  publish(runtime, status);
  auto outcome = sync_pass(store, *data_dir, *config, runtime, status, **cache, settings.language, expected.has_value());
  status.running = false;
  if (!outcome) {
    status.error = outcome.error();
  } else if (outcome->completed) {
    status.last_sync_at = unix_now_ms();
    if (outcome->clean && status.failures == 0 && status.conflicts == 0) **last = fingerprint;
  }
  publish(runtime, status);
  // A failed pass also returns success; its error is in the published status.
  return {};
}

// Doesn't take the run lock, so it can be polled while a pass is running.
MirrorResult<MirrorView> load_markdown_mirror_view(storage::StorageState& store, Runtime& runtime) {
  auto data_dir = mirror_data_directory(store);
  if (!data_dir) return mirror_fail(data_dir.error());
  auto config = mirror_config_load(*data_dir);
  if (!config) return mirror_fail(config.error());
  MirrorView view;
  view.revision = mirror_config_revision(*config);
  {
    auto guard = runtime.status.lock();
    if (!guard) return mirror_fail(kBusy);
    // A status left from another configuration is not shown; the view then keeps its default
    // status.
    if ((*guard)->revision == view.revision) view.status = **guard;
  }
  // The folder is reported only if it exists as a directory and its path is already canonical, so
  // one reached through a link is left out.
  if (auto root = mirror_output_root(*config)) {
    auto canonical = platform::canonical_path(*root);
    auto facts = platform::path_facts(*root, false);
    if (canonical && same_path(*canonical, *root) && facts && facts->type == platform::FileType::kDirectory)
      view.output_directory = *root;
  }
  view.storage_revision = store.revision.load();
  // Moved last, since the revision and the output root above are worked out from it.
  view.config = std::move(*config);
  return view;
}

// Optional values that are absent become JSON null, so the panel finds the same keys in each
// reply.
Json mirror_view_json(const MirrorView& view) {
  Json issues = Json::array();
  for (const auto& i : view.status.issues)
    issues.push_back(Json{{"daily", i.daily},
                          {"kind", std::string(storage::record_kind_text(i.kind))},
                          {"id", i.id},
                          {"path", i.path ? Json(*i.path) : Json(nullptr)},
                          {"message", i.message}});
  const auto& s = view.status;
  Json status{{"revision", s.revision}, {"running", s.running}, {"scanned", s.scanned}, {"verified", s.verified},
              {"written", s.written},   {"retired", s.retired}, {"conflicts", s.conflicts}, {"failures", s.failures},
              {"issues", issues},
              {"lastSyncAt", s.last_sync_at ? Json(*s.last_sync_at) : Json(nullptr)},
              {"error", s.error ? Json(*s.error) : Json(nullptr)}};
  return Json{{"config", mirror_config_reply_json(view.config)},
              {"revision", view.revision},
              {"storageRevision", view.storage_revision},
              {"status", status},
              {"outputDirectory", view.output_directory ? Json(*view.output_directory) : Json(nullptr)}};
}

}  // namespace tessmark::markdown_mirror
