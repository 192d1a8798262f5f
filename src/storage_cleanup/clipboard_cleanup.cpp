// The clipboard-collection cleanup: a preview chooses the clipboard-collected records of some
// kinds in a time window (protected ones left out unless asked), plans which of their files
// go, and leaves the result under a random token for 600 s; the execution takes the token back,
// checks every record and file again in one write transaction, removes what still qualifies
// and keeps (retains) the files it must not delete. Availability counts the records per kind.

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <map>
#include <mutex>
#include <set>

#include "commands/commands.h"
#include "platform/file_facts.h"
#include "record_tags/record_tags.h"
#include "records/record_maintenance.h"
#include "records/records.h"
#include "settings/settings_store.h"
#include "storage/assets.h"
#include "storage/storage.h"
#include "storage/storage_sql.h"
#include "storage_cleanup/cleanup_internal.h"
#include "storage_cleanup/storage_cleanup.h"
#include "support/clock.h"
#include "support/hash.h"
#include "support/json.h"
#include "support/result.h"

namespace tessmark::storage_cleanup {

namespace {

using commands::CommandResult;
using commands::Invocation;
using records::ClipboardCleanupCandidate;
using storage::RecordKind;
using storage::StorageError;
using Clock = std::chrono::steady_clock;

// A preview aged exactly 600 s is already expired, since both tests use `>=`. The `expiresAt` sent
// to the caller adds 600000 ms by hand, so the two values must change together.
constexpr auto kPreviewLife = std::chrono::seconds(600);
constexpr std::size_t kMaxPreviews = 16;
// Tested after each insertion: 10000 records pass, and the 10001st makes the whole preview fail
// instead of shortening the list.
constexpr std::size_t kMaxIncluded = 10000;
constexpr const char* kKeepReason = "clipboard_cleanup_keep_file";

std::unexpected<StorageError> clipboard_invalid(const char* text) { return std::unexpected(StorageError::invalid_data(text)); }

// The monotonic clock of the previews. Tests move it forward through a file named by
// TESSMARK_TEST_CLOCK_FILE holding seconds to add; unset, it is the steady clock itself.
Clock::time_point preview_now() {
  const Clock::time_point now = Clock::now();
  const char* file = std::getenv("TESSMARK_TEST_CLOCK_FILE");
  if (!file || !*file) return now;
  // Read again at each call, so a running process follows edits to the file. If it cannot be
  // opened or does not begin with a number, the real clock is used.
  std::ifstream in(file);
  long long seconds = 0;
  if (in >> seconds) return now + std::chrono::seconds(seconds);
  return now;
}

using Triple = std::array<bool, 3>;

// `from` must be below `before` when both are set. The three flags default to false, so a
// protected record is left out unless the caller asks for its kind of protection.
struct Request {
  std::vector<RecordKind> kinds;
  std::optional<std::int64_t> from, before;
  bool favorites = false, pinned = false, archived = false;
};

// What the execution compares the present state with: the database path, the settings, the chosen
// records with their fingerprints, and in `identities` the row text of only those files planned
// for deletion.
struct PreviewEntry {
  Request request;
  std::string database_path;
  std::vector<ClipboardCleanupCandidate> included;
  Clock::time_point created;
  std::map<std::int64_t, std::string> identities;
  Triple settings{};
};

// `mutex` guards `entries`; it must be held for each lookup, insertion and erasure, and for as
// long as a reference into the map is in use.
struct PreviewStore {
  std::mutex mutex;
  std::map<std::string, PreviewEntry> entries;
};
PreviewStore& preview_store() {
  static PreviewStore store;
  return store;
}

// `keep` and `remove` are disjoint subsets of `managed`. A file can be in neither, for example one
// that is deletable but already retained or still used by a record outside the selection.
struct FilePlan {
  std::set<std::int64_t> managed, keep, remove;
};

// The index into each three-element array here, so the kinds must have the values 0 to 2 in the
// order OCR, paste, path reference. `settings_triple`, `counts_json` and `ids_json` rely on that
// order.
std::size_t kind_index(RecordKind k) { return static_cast<std::size_t>(k); }

// Resolves links, so preview and execution compare the same text for the same database. The result
// contains a slash and is not just "/", which `parent_of` needs.
StorageResult<std::string> canonical_database(storage::StorageState& state) {
  const std::string db = state.database_file();
  if (db.empty()) return clipboard_invalid("CLIPBOARD_CLEANUP_STORAGE_CHANGED");
  auto real = platform::canonical_path(db);
  if (!real) return storage::storage_fail(StorageError::io("核对剪贴板清理数据目录", db, real.error()));
  std::string out = *real;
  if (out.find('/') == std::string::npos || out.rfind('/') == 0 && out.size() == 1) return clipboard_invalid("CLIPBOARD_CLEANUP_STORAGE_CHANGED");
  return out;
}

// "/data/app.db" gives "/data". For "/app.db" the slash is at position 0, and the minimum length
// of 1 keeps the root "/" instead of an empty string.
std::string parent_of(const std::string& path) { return path.substr(0, std::max<std::size_t>(1, path.rfind('/'))); }

// Packs six columns into one JSON text, where NULL stays distinct from an empty string. Comparing
// two such texts shows a change in any of them; the file on disk is not read.
StorageResult<std::string> asset_identity(storage::Connection& conn, std::int64_t pk) {
  return conn.query_value<std::string>(
      "SELECT json_array(managed_path, external_path, sha256, byte_size, is_present, retained_at_ms) FROM asset_files "
      "WHERE asset_file_pk = ?1",
      pk);
}

// Files of the chosen records: deleted when every record using them is chosen, their kind's
// delete-at-once setting is on, they are not retained and no chosen path reference names
// them; otherwise kept. An annotated image is used by its annotation too, so it is kept.
StorageResult<FilePlan> plan_files(storage::Connection& conn, const std::string& data_dir,
                                   const std::vector<ClipboardCleanupCandidate>& rows, const Triple& settings) {
  // Keys instead of raw paths, so a path reference that reaches a managed file through a link
  // still matches it below.
  std::set<std::string> originals;
  for (const auto& r : rows)
    if (r.original_path) originals.insert(cleanup_path_key(*r.original_path));
  // How many chosen records use each file, compared later with the number of all its references.
  std::map<std::int64_t, std::int64_t> selected;
  std::map<std::int64_t, bool> flag;
  for (const auto& r : rows) {
    if (!r.asset_file) continue;
    ++selected[*r.asset_file];
    // `emplace` leaves an existing entry alone, so the flag is the AND over all chosen records of
    // the file: an image shared by an OCR record with the setting on and a paste record with it
    // off is not deletable.
    auto [it, fresh] = flag.emplace(*r.asset_file, true);
    it->second = it->second && settings[kind_index(r.kind)];
  }
  FilePlan plan;
  for (const auto& [pk, deletable] : flag) {
    auto file = conn.query_row(
        "SELECT managed_path, retained_at_ms IS NOT NULL FROM asset_files WHERE asset_file_pk = ?1",
        [](const storage::Row& r) -> StorageResult<std::pair<std::optional<std::string>, bool>> {
          auto managed = r.get_opt_text(0);
          if (!managed) return std::unexpected(managed.error());
          auto retained = r.get_bool(1);
          if (!retained) return std::unexpected(retained.error());
          return std::pair{std::move(*managed), *retained};
        },
        pk);
    if (!file) return std::unexpected(file.error());
    // A chosen record pointing to a file row that does not exist fails the whole plan; nothing is
    // skipped silently.
    if (!*file) return storage::storage_fail(StorageError::sqlite("query returned no rows"));
    const auto& [managed, retained] = **file;
    // Files without a managed path enter no set, so they are neither deleted, retained nor
    // counted.
    if (!managed) continue;
    plan.managed.insert(pk);
    const bool named = originals.contains(cleanup_path_key(data_dir + "/" + *managed));
    if (named || !deletable) plan.keep.insert(pk);
    auto refs = storage::asset_file_reference_count(conn, pk);
    if (!refs) return std::unexpected(refs.error());
    // With three references and two chosen records, 3 != 2 and the file stays, because something
    // outside the selection still uses it.
    if (deletable && !retained && !named && *refs == selected[pk]) plan.remove.insert(pk);
  }
  return plan;
}

Json counts_json(const std::array<std::uint64_t, 3>& c) { return Json{{"ocr", c[0]}, {"paste", c[1]}, {"pathRef", c[2]}}; }
Json ids_json(const std::array<Json, 3>& ids) { return Json{{"ocr", ids[0]}, {"paste", ids[1]}, {"pathRef", ids[2]}}; }

// The order of the fields must match `kind_index`; a swap would apply one kind's setting to
// another kind's files.
std::expected<Triple, std::string> settings_triple(settings::SettingsStore& store) {
  auto s = store.load();
  if (!s) return std::unexpected(s.error());
  return Triple{s->delete_ocr_files_immediately, s->delete_paste_files_immediately, s->delete_path_files_immediately};
}

// Unknown fields are refused before `kinds` is looked for, so a misspelled option cannot pass
// unnoticed. Whether `kinds` is empty or too long is left to `clipboard_preview`.
std::expected<Request, std::string> decode_request(const Json& v) {
  if (!v.is_object()) return std::unexpected("invalid type: " + commands::json_type_name(v) + ", expected struct ClipboardCleanupRequest");
  static const std::set<std::string> kKeys = {"kinds", "fromTimestamp", "beforeTimestamp", "includeFavorites",
                                              "includePinned", "includeArchived"};
  for (auto it = v.begin(); it != v.end(); ++it)
    if (!kKeys.contains(it.key())) return std::unexpected("unknown field `" + it.key() + "`");
  Request r;
  auto kinds = v.find("kinds");
  if (kinds == v.end()) return std::unexpected("missing field `kinds`");
  auto k = commands::decode_json<std::vector<RecordKind>>(*kinds);
  if (!k) return std::unexpected(k.error());
  r.kinds = *k;
  for (auto [key, target] : {std::pair{"fromTimestamp", &r.from}, {"beforeTimestamp", &r.before}}) {
    auto it = v.find(key);
    // For the timestamps null means the same as absent. The flags below have no such exception: a
    // null goes to the bool decoder.
    if (it == v.end() || it->is_null()) continue;
    auto n = commands::decode_json<std::int64_t>(*it);
    if (!n) return std::unexpected(n.error());
    *target = *n;
  }
  for (auto [key, target] : {std::pair{"includeFavorites", &r.favorites}, {"includePinned", &r.pinned},
                             {"includeArchived", &r.archived}}) {
    auto it = v.find(key);
    if (it == v.end()) continue;
    auto b = commands::decode_json<bool>(*it);
    if (!b) return std::unexpected(b.error());
    *target = *b;
  }
  return r;
}

// Each protection needs its own permission: a record that is both favorite and pinned stays
// protected when only `favorites` is set.
bool protected_row(const ClipboardCleanupCandidate& c, const Request& r) {
  return (c.favorite && !r.favorites) || (c.pinned && !r.pinned) || (c.archived && !r.archived);
}

StorageResult<Json> clipboard_preview(storage::StorageState& state, const Triple& settings, const Request& request) {
  if (request.kinds.empty() || request.kinds.size() > 3) return clipboard_invalid("请选择要清理的记录类型");
  // Equal bounds are refused too: 1000 to 1000 is an error, not an empty result.
  if (request.from && request.before && *request.from >= *request.before)
    return clipboard_invalid("清理时间范围无效：结束时间必须晚于开始时间");
  auto db = canonical_database(state);
  if (!db) return std::unexpected(db.error());
  const std::string data_dir = parent_of(*db);
  PreviewEntry entry;
  entry.request = request;
  entry.database_path = *db;
  entry.settings = settings;
  std::array<std::uint64_t, 3> counts{};
  std::uint64_t protected_count = 0, favorites = 0, pinned = 0, archived = 0;
  FilePlan plan;
  // Candidates, file plan and file identities are read in one transaction, so they describe the
  // same state of the database.
  auto read = storage::storage_read_transaction(state, [&](storage::Connection& conn) -> StorageResult<void> {
    // Walking the fixed list of kinds instead of the request means a kind named twice is still
    // read and counted once.
    for (RecordKind kind : storage::kRecordKinds) {
      if (std::find(request.kinds.begin(), request.kinds.end(), kind) == request.kinds.end()) continue;
      auto rows = records::clipboard_cleanup_candidates(conn, kind, request.from, request.before, std::nullopt);
      if (!rows) return std::unexpected(rows.error());
      for (auto& row : *rows) {
        if (protected_row(row, request)) {
          ++protected_count;
          continue;
        }
        ++counts[kind_index(kind)];
        favorites += row.favorite;
        pinned += row.pinned;
        archived += row.archived;
        entry.included.push_back(std::move(row));
        if (entry.included.size() > kMaxIncluded) return clipboard_invalid("CLIPBOARD_CLEANUP_TOO_MANY_RECORDS");
      }
    }
    auto p = plan_files(conn, data_dir, entry.included, settings);
    if (!p) return std::unexpected(p.error());
    plan = std::move(*p);
    // Only these files get an identity, and the execution deletes no file without one. A file that
    // becomes deletable after the preview is therefore kept.
    for (std::int64_t pk : plan.remove) {
      auto identity = asset_identity(conn, pk);
      if (!identity) return std::unexpected(identity.error());
      entry.identities.emplace(pk, *identity);
    }
    return {};
  });
  if (!read) return std::unexpected(read.error());
  std::uint8_t random[24];
  // A true result means failure. On success the 24 bytes become a token of 48 hex characters.
  if (platform::random_bytes(std::span<std::uint8_t>(random, sizeof random))) return clipboard_invalid("生成清理预览标识失败");
  const std::string token = to_hex(std::span<const std::uint8_t>(random, sizeof random));
  std::array<Json, 3> ids{Json::array(), Json::array(), Json::array()};
  // Must come before the entry is moved into the store, which leaves `entry.included` unusable.
  for (const auto& c : entry.included) ids[kind_index(c.kind)].push_back(c.id);
  std::int64_t expires_at = 0;
  {
    std::lock_guard hold(preview_store().mutex);
    auto& entries = preview_store().entries;
    const Clock::time_point now = preview_now();
    // The first comparison keeps entries whose creation lies ahead of `now`, which can happen when
    // the test clock is set back.
    std::erase_if(entries, [&](const auto& e) { return now >= e.second.created && now - e.second.created >= kPreviewLife; });
    // Still 16 after the expired ones are gone: the oldest makes room, so its token stops working
    // before its 600 s are over.
    if (entries.size() >= kMaxPreviews) {
      auto oldest = std::min_element(entries.begin(), entries.end(),
                                     [](const auto& a, const auto& b) { return a.second.created < b.second.created; });
      entries.erase(oldest);
    }
    // The life starts here, after the queries, so a slow preview does not shorten it. It is
    // measured on the steady clock, so changing the system time does not move it; `expires_at` is
    // wall time for the caller.
    entry.created = now;
    entries[token] = std::move(entry);
    expires_at = unix_now_ms() + 600000;
  }
  // `keepCount` is all managed files less the deletable ones, not the size of `plan.keep`: 5
  // managed and 2 to delete give 3, including files in neither set.
  return Json{{"token", token},
              {"expiresAt", expires_at},
              {"counts", counts_json(counts)},
              {"protectedCount", protected_count},
              {"included", Json{{"favorites", favorites}, {"pinned", pinned}, {"archived", archived}}},
              {"recordIds", ids_json(ids)},
              {"files", Json{{"deleteCount", plan.remove.size()}, {"keepCount", plan.managed.size() - plan.remove.size()}}}};
}

StorageResult<Json> execute(storage::StorageState& state, const Triple& settings, const std::string& token) {
  // Held until the transaction has ended, because `entry` points into the map. A second execution
  // with the same token waits here and then finds it gone. Errors before the erase leave the
  // preview stored, so the token can be tried again until it expires.
  std::unique_lock store_hold(preview_store().mutex);
  auto& entries = preview_store().entries;
  auto it = entries.find(token);
  if (it == entries.end() || preview_now() - it->second.created >= kPreviewLife) return clipboard_invalid("CLIPBOARD_CLEANUP_PREVIEW_EXPIRED");
  const PreviewEntry& entry = it->second;
  auto db = canonical_database(state);
  if (!db) return std::unexpected(db.error());
  if (*db != entry.database_path) return clipboard_invalid("CLIPBOARD_CLEANUP_STORAGE_CHANGED");
  // The user agreed to a file plan made under the old settings, so any change to the three asks
  // for a new preview.
  if (settings != entry.settings) return clipboard_invalid("CLIPBOARD_CLEANUP_SETTINGS_CHANGED");
  const std::string data_dir = parent_of(*db);
  std::array<std::uint64_t, 3> counts{};
  std::array<Json, 3> removed{Json::array(), Json::array(), Json::array()};
  std::vector<std::int64_t> queued;
  std::uint64_t confirmed_count = 0, managed_count = 0;
  auto run = records::record_write_transaction(state, [&](storage::Connection& conn) -> StorageResult<void> {
    // Cleared at the start of the body, so a repeated run would not add to the results of an
    // earlier one.
    counts = {};
    removed = {Json::array(), Json::array(), Json::array()};
    queued.clear();
    std::vector<ClipboardCleanupCandidate> confirmed;
    for (const auto& c : entry.included) {
      // Asks for this one record within the original time window; an empty answer means it no
      // longer qualifies. Records added since the preview are never considered, as the loop
      // follows only the stored list.
      auto fresh = records::clipboard_cleanup_candidates(conn, c.kind, entry.request.from, entry.request.before, c.id);
      if (!fresh) return std::unexpected(fresh.error());
      if (fresh->empty()) continue;
      const auto& r = fresh->back();
      // Skips a record that was changed, or that became protected, since the preview.
      if (r.fingerprint != c.fingerprint || protected_row(r, entry.request)) continue;
      confirmed.push_back(r);
    }
    confirmed_count = confirmed.size();
    // Planned again from the confirmed records. If a file had two chosen records and one was
    // skipped above, its references are 2 against 1 chosen, and it is no longer removed.
    auto plan = plan_files(conn, data_dir, confirmed, settings);
    if (!plan) return std::unexpected(plan.error());
    std::set<std::int64_t> verified;
    for (std::int64_t pk : plan->remove) {
      auto known = entry.identities.find(pk);
      auto now_identity = asset_identity(conn, pk);
      // Deletion needs three things: the new plan allows it, the preview announced it, and the
      // file's row is unchanged since then.
      if (known != entry.identities.end() && now_identity && *now_identity == known->second) verified.insert(pk);
    }
    // Each managed file that failed the check joins `keep`, as do those that the plan put in
    // neither set, so the next loop retains them all.
    for (std::int64_t pk : plan->managed)
      if (!verified.contains(pk)) plan->keep.insert(pk);
    const std::int64_t now = unix_now_ms();
    // In the same transaction as the record deletions, so the records cannot be committed as gone
    // while their kept files lack the mark.
    for (std::int64_t pk : plan->keep)
      if (auto r = storage::retain_asset_file(conn, pk, kKeepReason, now); !r) return r;
    for (const auto& r : confirmed) {
      if (auto d = records::delete_record_row(conn, r.kind, r.id); !d) return d;
      ++counts[kind_index(r.kind)];
      removed[kind_index(r.kind)].push_back(r.id);
    }
    for (std::int64_t pk : verified) {
      // Counted after the record deletions, when the chosen records no longer add to it. A
      // reference that remains leaves the file out of the queue, and it is reported as kept.
      auto refs = storage::asset_file_reference_count(conn, pk);
      if (!refs) return std::unexpected(refs.error());
      if (*refs != 0) continue;
      auto q = storage::asset_gc_enqueue(conn, pk, now, now);
      if (!q) return std::unexpected(q.error());
      if (*q) queued.push_back(pk);
    }
    managed_count = plan->managed.size();
    return {};
  });
  if (!run) return std::unexpected(run.error());
  const std::uint64_t skipped = entry.included.size() - confirmed_count;
  // Makes the token single use. `entry` refers to the erased element, so `skipped` has to be
  // computed first and nothing below may read it.
  entries.erase(it);
  // Released before the files are collected, so disk work does not block other previews and
  // executions.
  store_hold.unlock();
  std::uint64_t kept = managed_count - queued.size(), deleted = 0;
  Json errors = Json::array();
  if (!queued.empty()) {
    auto report = collect_asset_files_now(state, queued);
    // The records are already deleted at this point, so a failed collection is reported in
    // `fileErrors` and the command still answers with its counts.
    if (!report) {
      errors.push_back(report.error().display());
    } else {
      deleted = report->files_deleted.size();
      for (const auto& f : report->failures) errors.push_back(f.error);
      // Queued files neither deleted nor failed count as kept. With 5 managed, 3 queued, 1 deleted
      // and 1 failed, `kept` goes from 2 to 3, and the failed one appears only among the errors.
      // Signed, so that a negative difference does not wrap.
      const std::int64_t rest = std::int64_t(queued.size()) - std::int64_t(deleted) - std::int64_t(report->failures.size());
      if (rest > 0) kept += static_cast<std::uint64_t>(rest);
    }
  }
  return Json{{"counts", counts_json(counts)}, {"removedIds", ids_json(removed)}, {"skippedCount", skipped},
              {"deletedFiles", deleted},      {"keptFiles", kept},                {"fileErrors", errors}};
}

// Takes no time window and applies no protection, so `total` includes favorites, pinned and
// archived records. One record can count in several of the three.
StorageResult<Json> availability(storage::StorageState& state) {
  return storage::storage_read_transaction(state, [&](storage::Connection& conn) -> StorageResult<Json> {
    Json out = Json::object();
    for (RecordKind kind : storage::kRecordKinds) {
      auto rows = records::clipboard_cleanup_candidates(conn, kind, std::nullopt, std::nullopt, std::nullopt);
      if (!rows) return std::unexpected(rows.error());
      std::uint64_t fav = 0, pin = 0, arch = 0;
      for (const auto& r : *rows) fav += r.favorite, pin += r.pinned, arch += r.archived;
      // Path references get the spelling "pathRef" used in the other answers; the other kinds use
      // their stored text as the key.
      out[kind == RecordKind::kPathRef ? "pathRef" : std::string(storage::record_kind_text(kind))] =
          Json{{"total", rows->size()}, {"favorites", fav}, {"pinned", pin}, {"archived", arch}};
    }
    return out;
  });
}

CommandResult preview_command(Invocation& inv) {
  TRY_ARG(store, inv.state<storage::StorageState>("storage"));
  TRY_ARG(settings_state, inv.state<settings::SettingsState>("settings"));
  TRY_ARG(raw, inv.arg<Json>("request"));
  // Decoded before `answer_storage`, so a malformed request is answered as an argument error
  // without loading settings or touching storage.
  auto request = decode_request(raw);
  if (!request) return std::unexpected(Json("invalid args `request` for command `" + inv.command() + "`: " + request.error()));
  return record_tags::answer_storage(inv, "cleanup_clipboard_preview", [&]() -> std::expected<Json, std::string> {
    auto triple = settings_triple(settings_state->store);
    if (!triple) return std::unexpected(triple.error());
    auto r = clipboard_preview(*store, *triple, *request);
    if (!r) return std::unexpected(r.error().display());
    return *r;
  });
}

CommandResult execute_command(Invocation& inv) {
  TRY_ARG(store, inv.state<storage::StorageState>("storage"));
  TRY_ARG(settings_state, inv.state<settings::SettingsState>("settings"));
  TRY_ARG(token, inv.arg<std::string>("token"));
  return record_tags::answer_storage(inv, "cleanup_clipboard_execute", [&]() -> std::expected<Json, std::string> {
    // Loaded afresh for each call; `execute` compares them with the settings saved in the preview.
    auto triple = settings_triple(settings_state->store);
    if (!triple) return std::unexpected(triple.error());
    auto r = execute(*store, *triple, token);
    if (!r) return std::unexpected(r.error().display());
    return *r;
  });
}

CommandResult availability_command(Invocation& inv) {
  TRY_ARG(store, inv.state<storage::StorageState>("storage"));
  return record_tags::answer_store(inv, "cleanup_clipboard_availability", [&] { return availability(*store); });
}

}  // namespace

// Stops at the first registration that fails and returns its error; commands registered before it
// are not taken back here.
Result<void> register_clipboard_cleanup_commands(commands::Dispatcher& dispatcher) {
  const commands::CommandOptions storage_task{true};
  if (auto r = commands::register_command(dispatcher, "preview_clipboard_collection_cleanup", preview_command, storage_task); !r)
    return r;
  if (auto r = commands::register_command(dispatcher, "execute_clipboard_collection_cleanup", execute_command, storage_task); !r)
    return r;
  return commands::register_command(dispatcher, "get_clipboard_collection_cleanup_availability", availability_command,
                                    storage_task);
}

}  // namespace tessmark::storage_cleanup
