// Removing settled AI history under a preview token, and the user's side of the AI's cleanup
// suggestions: the list, keeping a record, and its text and image while the suggestion holds.
#include "records/ai_history_store.h"
#include "storage/assets.h"
#include "storage/record_facets.h"
#include "support/atomic_file.h"
#include "support/hash.h"
#include "support/text.h"

namespace tessmark::records::ai_history {

namespace {

// Deletes AI operations that match a filter, and serves cleanup suggestions for listing, viewing
// and keeping. Deletion takes two calls to one function: the first returns a count and a token,
// and the second must present that token while the matching set is still the same. For
// suggestions, the list hands out each record's current content version and the suggestion's
// creation time, and the later calls send these back to show which state the user saw. Record text
// and image go through one shared check, so both stop working once the suggestion is no longer
// open or the content has moved on. Checks and database changes that belong together run inside
// one storage transaction.
constexpr std::uint64_t kMaxSuggestionOffset = 100000;
// This is 512 MiB (512 * 1,048,576 bytes). A larger file gets its own error instead of the general
// "unavailable" one.
constexpr std::size_t kMaxImageBytes = 536'870'912;

// Loads a record only while its suggestion is open and its content matches the caller's version.
// Failed checks come back as errors, but a concealed or vanished record comes back as a successful
// answer holding just "concealed" or "exists": false, so callers must look at those keys before
// using other fields.
StorageResult<Json> cleanup_record_load(storage::StorageState& store, storage::RecordKind kind,
                                        const std::string& record_id, std::int64_t suggested_at_ms,
                                        const std::string& expected_version, std::uint64_t offset) {
  if (offset > kMaxTextOffset || expected_version.empty()) return fail("AI_HISTORY_INVALID");
  if (kind == storage::RecordKind::kPathRef) return fail("AI_CLEANUP_UNSUPPORTED_KIND");
  const std::string kind_text(storage::record_kind_text(kind));
  return storage::storage_read_transaction(store, [&](Connection& conn) -> StorageResult<Json> {
    // The creation time is part of the match, so a request made for an earlier suggestion on the
    // same record does not open a newer one.
    auto pending = conn.query_value<bool>(
        "SELECT EXISTS(SELECT 1 FROM ai_cleanup_suggestions WHERE kind=?1 AND record_id=?2 AND state='suggested' AND "
        "created_at_ms=?3)",
        kind_text, record_id, suggested_at_ms);
    if (!pending) return std::unexpected(pending.error());
    if (!*pending) return fail("AI_CLEANUP_NOT_FOUND");
    // Privacy is tested before the row and the version, so a concealed record gives the same
    // answer whether or not its content changed, and none of its content is loaded here.
    auto privacy = record_privacy_state(conn, kind_text, record_id);
    if (!privacy) return std::unexpected(privacy.error());
    if (*privacy) return Json{{"concealed", true}};
    auto row = record_row_load(conn, kind_text, record_id);
    if (!row) return std::unexpected(row.error());
    if (!*row) return Json{{"exists", false}};
    auto version = cleanup_content_version(conn, kind, record_id);
    if (!version) return std::unexpected(version.error());
    if (*version != expected_version) return fail("AI_CLEANUP_CONTENT_CHANGED");
    return record_view(**row, kind_text, offset, *version);
  });
}

StorageResult<std::int64_t> cleanup_image_asset(storage::StorageState& store, storage::RecordKind kind,
                                                const std::string& record_id, std::int64_t suggested_at_ms,
                                                const std::string& expected_version) {
  auto view = cleanup_record_load(store, kind, record_id, suggested_at_ms, expected_version, 0);
  if (!view) return std::unexpected(view.error());
  if (view->contains("concealed")) return fail("AI_CLEANUP_CONCEALED");
  if (view->value("exists", false) != true) return fail("AI_CLEANUP_NOT_FOUND");
  // A missing key reads as null here, which the integer test below turns into the "unavailable"
  // error.
  const Json& key = (*view)["imageAssetFilePk"];
  if (!key.is_number_integer()) return fail("AI_CLEANUP_IMAGE_UNAVAILABLE");
  return key.get<std::int64_t>();
}

}  // namespace

}  // namespace tessmark::records::ai_history

namespace tessmark::records {

using namespace ai_history;

// With remove false this only reports; with remove true it selects the ids again and deletes them
// if their hash equals the token. If the preview covered a and b, and c matches by the time of
// removal, the hash is taken over three ids, the tokens differ and nothing is deleted.
StorageResult<Json> ai_history_cleanup(storage::StorageState& store, const AiHistoryFilter& filter,
                                       const std::optional<std::string>& preview_token, bool remove) {
  if (auto valid = history_filter_validate(filter); !valid) return std::unexpected(valid.error());
  // Pending operations may not be named in the filter, as only settled history can be removed.
  for (const std::string& s : filter.statuses)
    if (s == "pending") return fail("AI_HISTORY_INVALID");
  const std::string statuses = json_compact(string_array(filter.statuses));
  // No list and an empty list differ: no list binds NULL and sets no limit, while an empty one
  // becomes "[]" and matches no operation.
  const std::optional<std::string> operation_ids =
      filter.operation_ids ? std::optional(json_compact(string_array(*filter.operation_ids))) : std::nullopt;
  return storage::storage_write_transaction(store, [&](Connection& conn) -> StorageResult<Json> {
    // The fixed order matters because the token hashes the ids as a sequence; the same set in
    // another order would give a different token.
    auto ids = conn.query_all("SELECT id FROM ai_operations o WHERE " + history_filter_sql(true) +
                                  " AND (?4 IS NULL OR o.id IN (SELECT value FROM json_each(?4))) ORDER BY id",
                              [](const storage::Row& r) { return r.get_text(0); }, filter.from_ms, filter.to_ms,
                              statuses, operation_ids);
    if (!ids) return std::unexpected(ids.error());
    // The token stands for exactly this set of operations, nothing else: it is never stored.
    const std::string token = sha256_hex(json_compact(string_array(*ids)));
    if (!remove) {
      Json answer = Json::object();
      answer["count"] = ids->size();
      answer["token"] = token;
      return answer;
    }
    if (!preview_token || *preview_token != token) return fail("AI_HISTORY_CONFLICT");
    for (const std::string& id : *ids)
      if (auto r = conn.execute("DELETE FROM ai_operations WHERE id=?1", id); !r) return std::unexpected(r.error());
    return Json{{"removed", ids->size()}};
  });
}

StorageResult<Json> ai_cleanup_suggestions_list(storage::StorageState& store, std::uint64_t offset) {
  if (offset > kMaxSuggestionOffset) return fail("AI_CLEANUP_INVALID_PAGE");
  // The count and the page share this text so that the total describes the same rows. Each join
  // also tests the kind, so a suggestion finds its record in one table at most, and those whose
  // record is gone or deleted drop out.
  static const std::string kFrom =
      " FROM ai_cleanup_suggestions c LEFT JOIN ocr_records o ON c.kind='ocr' AND o.id=c.record_id AND "
      "o.deleted_at_ms IS NULL LEFT JOIN paste_items p ON c.kind='paste' AND p.id=c.record_id WHERE "
      "c.state='suggested' AND (o.id IS NOT NULL OR p.id IS NOT NULL)";
  return storage::storage_read_transaction(store, [&](Connection& conn) -> StorageResult<Json> {
    auto total = conn.query_value<std::int64_t>("SELECT COUNT(*)" + kFrom);
    if (!total) return std::unexpected(total.error());
    struct Item {
      std::string kind, id, reason, stored_version;
      std::int64_t created_at_ms = 0;
      std::string preview;
      std::optional<std::int64_t> record_at_ms;
    };
    // NULLIF turns empty text into NULL so the preview falls through to the next source: a paste
    // item with empty text and file name "a.png" previews as "a.png". Kind and record id break
    // ties in time, keeping page borders steady. The offset counts rows, so the second page starts
    // at 20.
    auto rows = conn.query_all(
        "SELECT c.kind,c.record_id,c.reason,c.content_version,c.created_at_ms,substr(COALESCE(NULLIF(o.result,''),"
        "NULLIF(p.text_content,''),p.filename,''),1,120),o.timestamp_ms" + kFrom +
            " ORDER BY c.created_at_ms DESC,c.kind,c.record_id LIMIT 20 OFFSET ?1",
        [](const storage::Row& r) -> StorageResult<Item> {
          Item item;
          // The pointers follow the order of the first four selected columns; change both
          // together.
          std::string* texts[] = {&item.kind, &item.id, &item.reason, &item.stored_version};
          for (int i = 0; i < 4; ++i) {
            auto v = r.get_text(i);
            if (!v) return std::unexpected(v.error());
            *texts[i] = std::move(*v);
          }
          auto created = r.get_i64(4);
          auto preview = r.get_text(5);
          auto at = r.get_opt_i64(6);
          if (!created) return std::unexpected(created.error());
          if (!preview) return std::unexpected(preview.error());
          if (!at) return std::unexpected(at.error());
          item.created_at_ms = *created;
          item.preview = std::move(*preview);
          item.record_at_ms = *at;
          return item;
        },
        static_cast<std::int64_t>(offset));
    if (!rows) return std::unexpected(rows.error());
    Json records = Json::array();
    for (const Item& item : *rows) {
      const auto tables = kind_tables(item.kind);
      if (!tables) return fail("AI_CLEANUP_UNSUPPORTED_KIND");
      auto privacy = record_privacy_state(conn, item.kind, item.id);
      if (!privacy) return std::unexpected(privacy.error());
      auto version = cleanup_content_version(conn, tables->kind, item.id);
      if (!version) return std::unexpected(version.error());
      const bool concealed = privacy->has_value();
      Json out = Json::object();
      out["kind"] = item.kind;
      out["id"] = item.id;
      // A concealed record stays in the list, and in the total, but its reason, label and time are
      // blanked.
      out["reason"] = concealed ? std::string() : item.reason;
      out["label"] = concealed ? std::string() : trim_unicode_white_space(item.preview);
      out["recordAtMs"] = !concealed && item.record_at_ms ? Json(*item.record_at_ms) : Json(nullptr);
      out["concealed"] = concealed;
      // This is the version computed now, not the one stored with the suggestion, so a record
      // flagged as changed can still be opened or kept with it.
      out["contentVersion"] = *version;
      out["contentChanged"] = *version != item.stored_version;
      out["createdAtMs"] = item.created_at_ms;
      records.push_back(std::move(out));
    }
    Json answer = Json::object();
    answer["records"] = std::move(records);
    answer["total"] = *total;
    return answer;
  });
}

StorageResult<Json> ai_cleanup_keep(storage::StorageState& store, storage::RecordKind kind, const std::string& record_id,
                                    const std::string& expected_version, std::optional<std::int64_t> suggested_at_ms,
                                    const std::vector<std::string>& approved_change_ids) {
  // Declared outside the transaction so that the manual write context covers the whole write, and
  // ends when the function returns.
  storage::AiWriteContextScope manual(storage::AiWriteContext{std::nullopt, "manual", approved_change_ids, std::nullopt});
  return storage::storage_write_transaction(store, [&](Connection& conn) -> StorageResult<Json> {
    if (kind == storage::RecordKind::kPathRef) return fail("AI_CLEANUP_UNSUPPORTED_KIND");
    auto version = cleanup_content_version(conn, kind, record_id);
    if (!version) return std::unexpected(version.error());
    if (*version != expected_version) return fail("AI_CLEANUP_CONTENT_CHANGED");
    // Keeping also stores the version the user accepted. Without a suggestion time any open
    // suggestion for the record matches; with one, only that suggestion does. A second call finds
    // no row in the suggested state and reports not found.
    auto kept = conn.execute(
        "UPDATE ai_cleanup_suggestions SET state='kept',content_version=?3 WHERE kind=?1 AND record_id=?2 AND "
        "state='suggested' AND (?4 IS NULL OR created_at_ms=?4)",
        std::string(storage::record_kind_text(kind)), record_id, expected_version, suggested_at_ms);
    if (!kept) return std::unexpected(kept.error());
    if (*kept == 0) return fail("AI_CLEANUP_NOT_FOUND");
    return Json{{"kept", true}};
  });
}

StorageResult<Json> ai_cleanup_record(storage::StorageState& store, storage::RecordKind kind,
                                      const std::string& record_id, std::int64_t suggested_at_ms,
                                      const std::string& expected_version, std::uint64_t offset) {
  return cleanup_record_load(store, kind, record_id, suggested_at_ms, expected_version, offset);
}

// The file is read outside any transaction opened here, so the suggestion is checked both before
// and after the read, and the bytes are returned only if both checks name the same asset.
StorageResult<std::string> ai_cleanup_image(storage::StorageState& store, storage::RecordKind kind,
                                            const std::string& record_id, std::int64_t suggested_at_ms,
                                            const std::string& expected_version) {
  auto key = cleanup_image_asset(store, kind, record_id, suggested_at_ms, expected_version);
  if (!key) return std::unexpected(key.error());
  auto path = storage::asset_file_resolve_verified(store, *key);
  if (!path) return std::unexpected(path.error());
  if (!*path) return fail("AI_CLEANUP_IMAGE_UNAVAILABLE");
  std::string bytes;
  if (std::error_code read = read_file(**path, bytes, kMaxImageBytes); read) {
    if (read == std::errc::file_too_large) return fail("AI_CLEANUP_IMAGE_LIMIT");
    return fail("AI_CLEANUP_IMAGE_UNAVAILABLE");
  }
  // The bytes belong to what the user reviews only while the suggestion still shows this image.
  auto again = cleanup_image_asset(store, kind, record_id, suggested_at_ms, expected_version);
  if (!again) return std::unexpected(again.error());
  if (*again != *key) return fail("AI_CLEANUP_CONTENT_CHANGED");
  return bytes;
}

}  // namespace tessmark::records
