// create_history_record: one record per capture or image. A second save for a capture, a
// clipboard copy of the capture, or an image already in the history merges into the
// existing record; otherwise a new record is inserted and the retention rules applied.
#include <sys/stat.h>

#include <fstream>

#include "app/app_context.h"
#include "history_commands/command_support.h"
#include "history_commands/record_commands.h"
#include "platform/file_facts.h"
#include "records/record_edits.h"
#include "records/record_maintenance.h"
#include "records/record_writers.h"
#include "records/records.h"
#include "screen_capture/screen_capture.h"
#include "settings/settings.h"
#include "settings/settings_store.h"
#include "source_apps/source_apps.h"
#include "storage/assets.h"
#include "storage/storage.h"
#include "storage/storage_sql.h"
#include "support/hash.h"
#include "support/json.h"
#include "support/panic.h"
#include "support/text.h"

namespace tessmark::history_commands {

namespace {

namespace cc = clipboard_collection;
using records::HistoryVersionDto;
using storage::Connection;

// Saves a processed image without making a second record for a picture already kept. It looks for
// a match by capture id, then by the capture's clipboard copy, then by image content; a hit is
// merged into the old record, and a miss inserts a new one and applies retention in the same
// transaction. The clipboard registry stays locked throughout, and capture_mutex is taken briefly
// inside it. After a save with an image, the capture is remembered so that the next save for it
// finds the record directly.
constexpr std::int64_t kDedupMaxBytes = 100'663'296;

// Ignores id and timestamp on purpose: two versions holding the same text from the same settings
// count as one, whenever they were made.
bool same_version_content(const HistoryVersionDto& a, const HistoryVersionDto& b) {
  return a.result == b.result && a.prompt_name == b.prompt_name && a.prompt_text == b.prompt_text &&
         a.engine == b.engine && a.model == b.model && a.ocr_status == b.ocr_status;
}

// The record's last version is the partial text it currently shows, made by the capture.
bool is_partial_placeholder(const HistoryVersionDto& v, const std::string& current_result) {
  const std::string_view id = v.id;
  // The prefix is 12 characters long, which is what the substr below skips.
  // "partial-ocr:capture-result-r1" goes on to the final test; "partial-ocr:ai-1" and
  // "partial-ocr:manual-1" are rejected.
  if (id.size() < 12 || !id.starts_with("partial-ocr:")) return false;
  const std::string_view rest = id.substr(12);
  if (rest.size() >= 3 && rest.starts_with("ai-")) return false;
  if (rest.size() >= 7 && rest.starts_with("manual-")) return false;
  // The version must still match the visible text. If the record's text has since changed,
  // finished text must not overwrite it.
  return v.result == current_result && v.ocr_status == std::optional<std::string>("incomplete");
}

// The record as reloaded after the merge, and the ids that the promotion reported, which the
// caller announces once the transaction is over.
struct MergeOutcome {
  HistoryRecordDto record;
  std::vector<std::string> promoted;
};

// Merges `incoming` into the record `ids[0]`; with `reimport` it moves to the top.
StorageResult<MergeOutcome> history_record_merge(storage::StorageState& state, const std::vector<std::string>& ids,
                                                 const HistoryRecordDto& incoming, bool reimport) {
  auto data_dir = state.data_dir();
  if (!data_dir)
    return storage::storage_fail(StorageError::invalid_data("当前存储没有磁盘数据目录，无法解析 managed asset"));
  // The first id names the record to merge into, so an empty list has no target.
  if (ids.empty()) return storage::storage_fail(StorageError::invalid_data("截图收集记录缺少 ID"));
  return records::record_write_transaction(state, [&](Connection& conn) -> StorageResult<MergeOutcome> {
    // Loaded inside the write transaction, so the decisions below rest on the state that is about
    // to be changed.
    auto loaded = records::load_history_record_dto(conn, data_dir, ids.front());
    if (!loaded) return std::unexpected(loaded.error());
    if (!*loaded) return storage::storage_fail(StorageError::not_found("图片处理记录", ids.front()));
    HistoryRecordDto merged = std::move(**loaded);
    bool changed = false;

    const bool incoming_has_text = !trim_unicode_white_space(incoming.result).empty();
    // `take` says whether the incoming result replaces the visible one; `decided` stops the
    // empty-record rule further down from overruling that.
    bool take = false, decided = false;
    // Finished text arriving for an unfinished record. An empty or blank result does not qualify.
    if (merged.ocr_status == std::optional<std::string>("incomplete") && !incoming.ocr_status && incoming_has_text) {
      if (incoming.result == merged.result) {
        // Same text, so taking it just clears the incomplete status and refreshes the prompt and
        // engine fields.
        take = decided = true;
      } else if (!merged.versions.empty()) {
        // Replace the visible text if it is still the capture's own partial output. Record "ab"
        // whose last version is the placeholder "ab" becomes "abcd"; if the user had edited it to
        // "abX", it stays and "abcd" is added as a version.
        take = is_partial_placeholder(merged.versions.back(), merged.result);
        decided = true;
      }
    }
    // A record with neither text nor versions has nothing to lose, so a status or a non-empty
    // result is enough to fill it.
    const bool existing_empty = merged.result.empty() && merged.versions.empty();
    if (!decided && existing_empty && (incoming.ocr_status || !incoming.result.empty())) take = true;
    if (take) {
      merged.result = incoming.result;
      merged.prompt_name = incoming.prompt_name;
      merged.prompt_text = incoming.prompt_text;
      merged.engine = incoming.engine;
      merged.model = incoming.model;
      merged.ocr_status = incoming.ocr_status;
      changed = true;
    }

    // Versions are merged even when the visible result was not taken, so the new text is kept in
    // the history either way.
    std::vector<HistoryVersionDto> candidates = incoming.versions;
    // An incoming record with text but no versions gets one made from its result. Its id derives
    // from the record id, so saving the same record again yields the same id. The partial- prefix
    // is what is_partial_placeholder later recognises.
    if (candidates.empty() && !incoming.result.empty()) {
      const bool partial = incoming.ocr_status == std::optional<std::string>("incomplete");
      candidates.push_back({(partial ? "partial-ocr:" : "") + std::string("capture-result-") + incoming.id,
                            incoming.result, incoming.prompt_name, incoming.prompt_text, incoming.timestamp,
                            incoming.engine, incoming.model, incoming.ocr_status});
    }
    for (auto& v : candidates) {
      bool skip = false;
      for (const auto& e : merged.versions) {
        // An equal id is acceptable when timestamp and content also agree, as in a repeated save.
        // The same id with something else in it is refused, and this happens before the merge has
        // written anything.
        if (e.id != v.id) continue;
        if (e.timestamp == v.timestamp && same_version_content(e, v)) {
          skip = true;
          break;
        }
        return storage::storage_fail(StorageError::invalid_data("截图识别版本 ID 冲突"));
      }
      // A new id with content already present is dropped as well. The list grows as the loop runs,
      // so equal versions within the incoming record also collapse into one.
      if (!skip)
        for (const auto& e : merged.versions)
          if (same_version_content(e, v)) skip = true;
      if (skip) continue;
      merged.versions.push_back(std::move(v));
      changed = true;
    }
    // Skips the write when nothing differed. The existing record's image key is passed back, so a
    // merge does not switch it to the incoming image.
    if (changed)
      if (auto u = records::upsert_history_record_dto(conn, merged, merged.image_asset_file_pk, true); !u)
        return std::unexpected(u.error());
    // Independent of `changed`: importing an equal image again moves its record to the top even if
    // no text was added.
    if (reimport) {
      auto top = records::ocr_records_max_sort_key(conn);
      if (!top) return std::unexpected(top.error());
      const std::int64_t now = unix_now_ms();
      if (auto r = records::move_ocr_record_to_top_reimported(conn, merged.id, *top, now); !r)
        return std::unexpected(r.error());
    }
    // Covers the whole id list, not just the record that received the text.
    auto promoted = cc::clipboard_collection_promote_records(conn, storage::RecordKind::kOcr, ids);
    if (!promoted) return std::unexpected(promoted.error());
    // Read again after the edits above, so the answer shows the stored record with its final
    // position and versions.
    auto reloaded = records::load_history_record_dto(conn, data_dir, ids.front());
    if (!reloaded) return std::unexpected(reloaded.error());
    if (!*reloaded) return storage::storage_fail(StorageError::not_found("图片处理记录", ids.front()));
    return MergeOutcome{std::move(**reloaded), std::move(*promoted)};
  });
}

// The live OCR record whose image equals this one (same file, same content, or same pixels).
StorageResult<std::optional<cc::SavedItemOutcome>> content_duplicate_find(storage::StorageState& state,
                                                                          std::int64_t asset_file_pk,
                                                                          const std::string& path,
                                                                          const settings::AppSettings& settings,
                                                                          settings::SettingsStore& settings_store) {
  // Cheapest test first: records that use this very file. An error or a hit is returned as it is.
  auto same = cc::find_records_by_asset_file(state, asset_file_pk, path, true);
  if (!same || *same) return same;
  // The limit is 96 MiB (96 × 1048576 = 100663296), and a file of exactly that size is still
  // compared. A larger file, or one whose facts cannot be read, counts as having no duplicate, so
  // the save goes on.
  if (auto st = platform::path_facts(path, true); !st || st->size > static_cast<std::uint64_t>(kDedupMaxBytes))
    return std::optional<cc::SavedItemOutcome>();
  std::ifstream in(path, std::ios::binary);
  if (!in)
    return storage::storage_fail(StorageError::io("核对待保存图片", path, std::error_code(errno, std::generic_category())));
  std::string bytes((std::istreambuf_iterator<char>(in)), {});
  if (in.bad())
    return storage::storage_fail(StorageError::io("核对待保存图片", path, std::make_error_code(std::errc::io_error)));
  // Hashes the bytes just read; the query below ties the stored pixel hash to this value.
  const std::string sha = sha256_hex(bytes);
  std::optional<std::string> stored_pixel_hash;
  {
    // Scoped so that the connection lock is released before the duplicate searches, which take
    // `state` themselves.
    auto guard = storage::storage_lock_connection(state);
    if (!guard) return std::unexpected(guard.error());
    // Both the file row and the asset row must carry the hash of the bytes just read. If the file
    // no longer matches what was registered, no row comes back and the stored pixel hash is not
    // used.
    auto v = guard->connection().query_row(
        "SELECT json_extract(a.unknown_json, '$.collectionPixelHashV1') FROM asset_files f JOIN assets a "
        "ON a.asset_pk = f.asset_pk WHERE f.asset_file_pk = ?1 AND f.sha256 = ?2 AND a.content_sha256 = ?2",
        [](const storage::Row& r) { return r.get_opt_text(0); }, asset_file_pk, sha);
    if (!v) return std::unexpected(v.error());
    if (*v) stored_pixel_hash = **v;
  }
  std::optional<cc::DuplicateAssetFile> dup;
  // Outside "pixels" mode the search gets the content hash alone. In that mode a stored pixel hash
  // is passed along; if there is none, the other branch hands over the image bytes.
  if (settings.image_dedup_mode != "pixels" || stored_pixel_hash) {
    auto found = cc::clipboard_collection_find_duplicate(
        state, sha, settings.image_dedup_mode == "pixels" ? stored_pixel_hash : std::nullopt, true);
    if (!found) return std::unexpected(found.error());
    dup = std::move(*found);
  } else {
    auto check = cc::clipboard_image_dedup_check(state, settings_store, bytes, true);
    if (!check) return std::unexpected(check.error());
    dup = std::move(check->duplicate);
  }
  if (!dup) return std::optional<cc::SavedItemOutcome>();
  // A matching file need not have a record. The result is then empty and the caller goes on to
  // insert one.
  return cc::find_records_by_asset_file(state, dup->asset_file_pk, dup->path, true);
}

// Finds the application recorded for the capture. No capture id, no tracker or no match gives an
// empty result, and the record is then saved without being announced as a change of source
// applications.
std::optional<cc::SourceAppInfo> capture_source(app::AppContext& app, const std::optional<std::string>& capture_id) {
  if (!capture_id) return std::nullopt;
  auto apps = app.try_state<source_apps::SourceApps>();
  if (!apps) return std::nullopt;
  auto found = apps->sources().foreground_for(*capture_id);
  if (!found) return std::nullopt;
  return source_apps::with_evidence(found->app, found->evidence);
}

}  // namespace

// Remembers which record a capture ended in. The guard parameter requires the caller to hold the
// clipboard registry already, so that lock comes before capture_mutex.
void capture_save_register(HistoryCommandsState& state, const std::string& capture_id, const std::string& data_dir,
                           const cc::SavedItemOutcome& record, cc::ClipboardCollectionRegistry::Guard& clipboard) {
  // The marker is read here and removed at the end; removing it first would lose the clipboard
  // sequence needed for this registration.
  if (auto seq = cc::clipboard_marker_registry().get(capture_id))
    cc::clipboard_own_write_register(clipboard, data_dir, *seq, record);
  {
    std::lock_guard lock(state.capture_mutex);
    // Bounds the map by emptying it: at 128 entries the next save clears them all and stores
    // itself. Forgotten captures must then be matched through their image.
    if (state.capture_saves.size() >= 128) state.capture_saves.clear();
    state.capture_saves[capture_id] = HistoryCommandsState::CaptureSave{data_dir, record};
  }
  cc::clipboard_marker_registry().remove(capture_id);
}

std::expected<Json, std::string> create_history_record_body(app::AppContext& app, storage::StorageState& state,
                                                            HistoryCommandsState& commands_state,
                                                            const HistoryRecordDto& record,
                                                            const std::optional<std::string>& capture_id) {
  // Held until the function returns, so two creations cannot both miss the same capture or image
  // and insert it twice.
  auto clipboard = cc::clipboard_registry().lock();
  auto settings_state = app.try_state<settings::SettingsState>();
  if (!settings_state) return std::unexpected("settings are not loaded");
  auto settings = settings_state->store.load();
  if (!settings) return std::unexpected(settings.error());
  // Kept as part of the capture entry and the clipboard cache lookup, so entries belonging to
  // another data directory do not match.
  const std::string data_dir = utf8_lossy(state.data_dir().value_or(""));

  // An archived record is left out of `upserted`, the list of live changes, but the caller still
  // gets it as savedRecord.
  auto answer_merge = [&](const MergeOutcome& m) {
    Json out = Json::object();
    out["upserted"] = m.record.archive_month ? Json::array() : Json::array({records::history_record_to_json(m.record)});
    out["removedIds"] = Json::array();
    out["savedRecord"] = records::history_record_to_json(m.record);
    return out;
  };
  // Shared ending of the merge paths. The capture is remembered and the promotion announced after
  // the merge has succeeded; a failed merge does neither.
  auto finish_merge = [&](StorageResult<MergeOutcome> merged) -> std::expected<Json, std::string> {
    if (!merged) return fail_text(merged.error());
    if (capture_id) {
      cc::SavedItemOutcome ref{{merged->record.id}, {merged->record.image_path.value_or("")}, cc::SavedItemKind::kOcrImage};
      capture_save_register(commands_state, *capture_id, data_dir, ref, clipboard);
    }
    cc::emit_clipboard_collection_promoted(app, cc::SavedItemKind::kOcrImage, merged->promoted);
    return answer_merge(*merged);
  };

  // 1. A second save of the same capture.
  if (capture_id) {
    // Copied out under the mutex so that the lock is not held during the storage calls that
    // follow.
    std::optional<HistoryCommandsState::CaptureSave> entry;
    {
      std::lock_guard lock(commands_state.capture_mutex);
      if (auto it = commands_state.capture_saves.find(*capture_id); it != commands_state.capture_saves.end())
        entry = it->second;
    }
    if (entry && entry->data_dir == data_dir) {
      auto ok = cc::resolve_record_file(state, entry->record);
      if (!ok) return fail_text(ok.error());
      // An entry whose record no longer resolves is not an error; the search continues with the
      // clipboard copy and then the image.
      if (*ok) return finish_merge(history_record_merge(state, entry->record.record_ids, record, false));
    }
    // 2. The capture's own clipboard copy, already stored by clipboard collection.
    if (auto seq = cc::clipboard_marker_registry().get(*capture_id)) {
      auto cached = clipboard.file_cache_find(data_dir, *seq);
      // The cache may hold other kinds of item for this sequence, and those cannot be merged as an
      // OCR record.
      if (cached && cached->kind == cc::SavedItemKind::kOcrImage) {
        cc::SavedItemOutcome ref{cached->record_ids, cached->paths, cached->kind};
        auto ok = cc::resolve_record_file(state, ref);
        if (!ok) return fail_text(ok.error());
        // Merged without reimport, as in the first case: it is the same capture arriving again, so
        // the record keeps its place in the list.
        if (*ok) return finish_merge(history_record_merge(state, ref.record_ids, record, false));
      }
    }
  }

  // 3. The image.
  auto image_key = record_image_key(state, record.image_asset_file_pk, record.image_path);
  if (!image_key) return fail_text(image_key.error());
  const std::optional<std::int64_t> image_pk = *image_key;

  // 4. An equal image already in the history.
  if (image_pk) {
    auto path = storage::asset_file_resolve_verified(state, *image_pk);
    if (!path) return fail_text(path.error());
    // The screenshot setting governs captures alone. Without a capture id, or with a blank one,
    // the image is compared whatever the setting says.
    const bool check_on =
        !capture_id || trim_unicode_white_space(*capture_id).empty() || settings->screenshot_dedup_enabled;
    // An image whose file does not resolve cannot be compared, so it goes on to be inserted.
    if (*path && check_on) {
      auto dup = content_duplicate_find(state, *image_pk, **path, *settings, settings_state->store);
      if (!dup) return fail_text(dup.error());
      // Here reimport is true: a separate import of a known picture brings the old record to the
      // top.
      if (*dup) return finish_merge(history_record_merge(state, (*dup)->record_ids, record, true));
    }
  }

  // 5. A new record.
  auto input = ocr_record_input_from_dto(record, image_pk);
  // Looked up before the transaction opens, which then just stores the result.
  auto source = capture_source(app, capture_id);
  if (auto v = history_record_input_validate(input); !v) return fail_text(v.error());
  auto policy = cc::load_unified_retention_settings(settings_state->store);
  if (!policy) return fail_text(policy.error());
  // This command only adds OCR records: the other kinds' count rules stay off.
  policy->paste.count_enabled = policy->path_ref.count_enabled = false;
  struct Inserted {
    std::int64_t record_pk = 0;
    std::vector<std::string> removed;
  };
  // Insert, source attribution and retention share one transaction, so a failure in one of them is
  // returned as a failure of the whole save.
  auto inserted = records::record_write_transaction(state, [&](Connection& conn) -> StorageResult<Inserted> {
    auto pk = cc::insert_ocr_record(conn, input);
    if (!pk) return std::unexpected(pk.error());
    if (auto a = cc::source_app_attribute_record(conn, storage::RecordKind::kOcr, input.id, source); !a)
      return std::unexpected(a.error());
    // Applied after the insert, so the new record counts towards the limits and may itself be
    // among those moved out.
    auto moved = records::archive_by_retention(conn, *policy, {});
    if (!moved) return std::unexpected(moved.error());
    return Inserted{*pk, std::move(moved->ocr)};
  });
  if (!inserted) return fail_text(inserted.error());
  // Loaded by key whether live or not, because retention may just have archived it.
  auto row = history_record_load_tx(state, inserted->record_pk);
  if (!row) return fail_text(row.error());
  if (!*row) return fail_text(StorageError::not_found("图片处理记录", record.id));
  if (source) {
    try {
      app.emit("source-applications-changed", nullptr);
    } catch (...) {
      // The record is saved; a lost announcement only delays the views' reload.
      report_panic(std::current_exception());
    }
  }
  auto saved = records::history_records_to_dtos(state, std::move(**row));
  if (!saved) return fail_text(saved.error());
  if (capture_id) {
    // The capture entry needs an image path to resolve later. Without one the marker is simply
    // dropped, so it does not linger.
    if (saved->image_path) {
      cc::SavedItemOutcome ref{{saved->id}, {*saved->image_path}, cc::SavedItemKind::kOcrImage};
      capture_save_register(commands_state, *capture_id, data_dir, ref, clipboard);
    } else {
      cc::clipboard_marker_registry().remove(*capture_id);
    }
  }
  // If retention moved the new record itself, it appears in removedIds and must not also be listed
  // as upserted; savedRecord still carries it.
  const bool removed =
      std::find(inserted->removed.begin(), inserted->removed.end(), saved->id) != inserted->removed.end();
  Json out = Json::object();
  out["upserted"] = removed || saved->archive_month ? Json::array() : Json::array({records::history_record_to_json(*saved)});
  out["removedIds"] = inserted->removed;
  out["savedRecord"] = records::history_record_to_json(*saved);
  return out;
}

}  // namespace tessmark::history_commands
