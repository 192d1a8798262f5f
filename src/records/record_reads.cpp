// Reading OCR history records into their transfer form: the pure builder from a row, the
// loader by id, and the list item whose image is checked on disk before it is offered.
#include <cstdio>
#include <limits>

#include "records/records.h"
#include "storage/assets.h"
#include "storage/privacy_marks.h"
#include "storage/record_facets.h"
#include "storage/record_rows.h"
#include "storage/storage.h"
#include "storage/storage_sql.h"
#include "support/json.h"
#include "support/text.h"

namespace tessmark::records {

using storage::Connection;
using storage::RecordKind;
using storage::Row;
using storage::StorageError;

namespace {

// Strict on purpose of type: a missing key, a non-object `extra`, the number 1 or the string
// "true" all read as false; just a JSON boolean true counts.
bool json_bool_true(const Json& extra, const char* key) {
  if (!extra.is_object()) return false;
  auto it = extra.find(key);
  return it != extra.end() && it->is_boolean() && it->get<bool>();
}

// A version's status is worked out from its id prefix and leftover JSON, unlike the record's own
// status, which record_extra_flags takes from the row.
HistoryVersionDto version_dto(storage::OcrVersionRow v) {
  HistoryVersionDto out;
  // Must come before the next line, which moves `v.id` away; the prefix test would otherwise see a
  // moved-from string.
  out.ocr_status = record_json_ocr_status(v.id, v.unknown_json);
  out.id = std::move(v.id);
  out.result = std::move(v.result);
  out.prompt_name = std::move(v.prompt_name);
  out.prompt_text = std::move(v.prompt_text);
  out.timestamp = v.timestamp_ms;
  out.engine = std::move(v.engine);
  out.model = std::move(v.model);
  return out;
}

// Annotations hang on the image file, not on the record, so records that share an image give the
// same answer.
StorageResult<bool> annotation_exists(Connection& conn, std::int64_t asset_file_pk) {
  return conn.query_value<bool>("SELECT EXISTS(SELECT 1 FROM annotation_documents WHERE source_asset_file_pk = ?1)",
                                asset_file_pk);
}

}  // namespace

// Just "incomplete" is written down. Any other status, or none, gives an empty object, which
// record_json_ocr_status reads back as no status unless the id says otherwise.
Json ocr_status_extra_json(const std::optional<std::string>& status) {
  if (status && *status == "incomplete") return Json{{"ocrStatus", "incomplete"}};
  return Json::object();
}

// Writes the flags of a record under the keys that record_extra_flags looks at when it builds the
// record again. False flags leave no key, so absence means false.
Json history_record_extra_json(const HistoryRecordDto& r) {
  Json out = Json::object();
  // A manual save wins over collection: when both flags are set, the collection time is not
  // written.
  if (r.clipboard_manually_saved) {
    out["clipboard_collection_manual"] = true;
  } else if (r.clipboard_collected) {
    // A missing, zero or negative collection time falls back to the record's own time: with
    // collected_at 0 and timestamp 5000, 5000 is stored.
    std::int64_t at = r.clipboard_collected_at && *r.clipboard_collected_at > 0 ? *r.clipboard_collected_at : r.timestamp;
    out["clipboard_collection"] = Json{{"collected_at_ms", at}};
  }
  if (r.favorited_at && *r.favorited_at > 0) out["favoriteAtMs"] = *r.favorited_at;
  // A transfer also counts as a sync, so both keys are written even when `lan_sync_received` is
  // false.
  if (r.lan_transfer_received) {
    out["lanTransferReceived"] = true;
    out["lanSyncReceived"] = true;
  } else if (r.lan_sync_received) {
    out["lanSyncReceived"] = true;
  }
  return out;
}

// The id decides first, then the JSON. One leading marker is stripped before the test:
// "ai-base:partial-ocr:7" loses 8 characters, leaves "partial-ocr:7" and so reads as incomplete.
// An id with two stacked markers is not unwrapped further. Any `ocrStatus` other than "incomplete"
// reads as none.
std::optional<std::string> record_json_ocr_status(std::string_view id, const Json& extra) {
  std::string_view rest = id;
  if (rest.starts_with("ai-base:") || rest.starts_with("ai-edit:")) rest.remove_prefix(8);
  else if (rest.starts_with("manual-base:")) rest.remove_prefix(12);
  if (rest.starts_with("partial-ocr:")) return "incomplete";
  if (extra.is_object()) {
    auto it = extra.find("ocrStatus");
    if (it != extra.end() && it->is_string() && it->get<std::string>() == "incomplete") return "incomplete";
  }
  return std::nullopt;
}

// Answers a time above zero or none; zero, negatives, fractions, strings and a missing key all
// mean not a favorite.
std::optional<std::int64_t> record_json_favorite_at(const Json& extra) {
  if (!extra.is_object()) return std::nullopt;
  auto it = extra.find("favoriteAtMs");
  if (it == extra.end()) return std::nullopt;
  // Unsigned values are tested first because is_number_integer also holds for them, and reading
  // one above the int64 maximum as signed would turn it into a wrong number. Such a value is
  // answered as none.
  if (it->is_number_unsigned()) {
    auto u = it->get<std::uint64_t>();
    if (u == 0 || u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
    return static_cast<std::int64_t>(u);
  }
  if (it->is_number_integer()) {
    auto v = it->get<std::int64_t>();
    return v > 0 ? std::optional<std::int64_t>(v) : std::nullopt;
  }
  return std::nullopt;
}

// No month is valid and means not archived. Otherwise the text must be four digits, a dash and a
// month from 01 to 12: "2024-13" has the right shape but gives mm = 13 and fails, as does "2024-1"
// by its length.
StorageResult<void> validate_archive_month(const std::optional<std::string>& month) {
  if (!month) return {};
  const std::string& m = *month;
  auto digit = [&](std::size_t i) { return m[i] >= '0' && m[i] <= '9'; };
  // The length test has to stay first: it short-circuits the indexed reads that follow, which a
  // shorter text could not satisfy.
  bool ok = m.size() == 7 && digit(0) && digit(1) && digit(2) && digit(3) && m[4] == '-' && digit(5) && digit(6);
  if (ok) {
    int mm = (m[5] - '0') * 10 + (m[6] - '0');
    ok = mm >= 1 && mm <= 12;
  }
  if (!ok) return storage::storage_fail(StorageError::invalid_data("无效的归档月份：" + m));
  return {};
}

// Hands back the same key once its row is known to exist, so a caller can chain on the result. A
// key below 1 is invalid data and is refused before storage is asked; a positive key without a row
// is a not-found error.
StorageResult<std::int64_t> ocr_image_asset_pk_check(storage::StorageState& state, std::int64_t asset_file_pk) {
  if (asset_file_pk < 1)
    return storage::storage_fail(
        StorageError::invalid_data("OCR 图片 assetFilePk 必须为正整数：" + std::to_string(asset_file_pk)));
  auto row = storage::storage_get_asset_file(state, asset_file_pk);
  if (!row) return std::unexpected(row.error());
  if (!*row) return storage::storage_fail(StorageError::not_found("OCR 图片资源文件", std::to_string(asset_file_pk)));
  return asset_file_pk;
}

// Reads no database itself: tags, path, annotation flag and restore time come from the caller, and
// `row.versions` must already be filled, since the versions are taken from there. `row` is owned
// here and emptied field by field into the result.
HistoryRecordDto record_extra_flags(storage::OcrRecordRow row, std::vector<std::string> tag_ids,
                                    std::optional<std::string> image_path, bool has_annotation,
                                    std::optional<std::int64_t> restored_at) {
  HistoryRecordDto out;
  // A reference into `row`, so `unknown_json` must not be moved while the flags below are read.
  // They also need `row.id`, which is why the id is moved only after them.
  const Json& extra = row.unknown_json;
  out.restored_at = restored_at;
  out.clipboard_manually_saved = json_bool_true(extra, "clipboard_collection_manual");
  out.clipboard_collected = storage::json_clipboard_collection_flag(RecordKind::kOcr, row.id, extra);
  out.clipboard_collected_at =
      storage::record_json_clipboard_collected_at(RecordKind::kOcr, row.id, extra, row.timestamp_ms);
  out.lan_sync_received = storage::record_json_lan_received(RecordKind::kOcr, row.id, extra);
  out.lan_transfer_received = json_bool_true(extra, "lanTransferReceived");
  out.privacy_review_pending = storage::privacy_automatic_reason_of(extra).has_value();
  out.favorited_at = record_json_favorite_at(extra);
  out.id = std::move(row.id);
  out.timestamp = row.timestamp_ms;
  out.result = std::move(row.result);
  out.image_path = std::move(image_path);
  out.image_asset_file_pk = row.image_asset_file_pk;
  out.has_annotation = has_annotation;
  out.ocr_status = std::move(row.ocr_status);
  out.prompt_name = std::move(row.prompt_name);
  out.prompt_text = std::move(row.prompt_text);
  out.versions.reserve(row.versions.size());
  for (auto& v : row.versions) out.versions.push_back(version_dto(std::move(v)));
  out.engine = std::move(row.engine);
  out.model = std::move(row.model);
  out.sort_key = row.sort_key;
  out.row_version = row.row_version;
  out.archive_month = std::move(row.archived_month);
  out.tag_ids = std::move(tag_ids);
  return out;
}

// Several separate queries on the caller's connection; they see one state of the database only if
// the caller holds a transaction around them. An unknown id is an empty optional, not an error,
// while a failure in any step ends the load.
StorageResult<std::optional<HistoryRecordDto>> load_history_record_dto(Connection& conn,
                                                                       const std::optional<std::string>& data_dir,
                                                                       const std::string& id) {
  // ?2 switches soft-deleted rows on when it is 1; it is bound to 0 here, so a deleted record is
  // answered like an unknown one.
  auto row = conn.query_row("SELECT " + std::string(storage::kOcrRecordColumns) +
                                " FROM ocr_records WHERE id = ?1 AND (?2 = 1 OR deleted_at_ms IS NULL)",
                            [](const Row& r) { return storage::ocr_record_from_row(r); }, id, std::int64_t{0});
  if (!row) return std::unexpected(row.error());
  if (!*row) return std::optional<HistoryRecordDto>();
  storage::OcrRecordRow rec = std::move(**row);

  auto tags = storage::record_tag_ids(conn, RecordKind::kOcr, rec.id);
  if (!tags) return std::unexpected(tags.error());
  auto restored = storage::record_restored_at(conn, RecordKind::kOcr, rec.id);
  if (!restored) return std::unexpected(restored.error());
  bool has_annotation = false;
  std::optional<std::string> image_path;
  if (rec.image_asset_file_pk) {
    auto a = annotation_exists(conn, *rec.image_asset_file_pk);
    if (!a) return std::unexpected(a.error());
    has_annotation = *a;
    auto p = storage::asset_file_paths_by_pk(conn, data_dir, *rec.image_asset_file_pk);
    if (!p) return std::unexpected(p.error());
    if (*p) image_path = utf8_lossy(**p);
  }
  // `version_pk` settles ties between equal ordinals, which keeps the order of versions stable
  // from one load to the next.
  auto versions = conn.query_all("SELECT " + std::string(storage::kOcrVersionColumns) +
                                     " FROM ocr_versions WHERE record_pk = ?1 ORDER BY ordinal, version_pk",
                                 [](const Row& r) { return storage::ocr_version_from_row(r); }, rec.record_pk);
  if (!versions) return std::unexpected(versions.error());
  rec.versions = std::move(*versions);
  return std::optional<HistoryRecordDto>(
      record_extra_flags(std::move(rec), std::move(*tags), std::move(image_path), has_annotation, *restored));
}

// The keys travel as one JSON array in a single placeholder, so the statement text is the same for
// any number of keys. Rows come back in no promised order, missing keys are skipped and a repeated
// key gives one row: {7, 7, 9} without a row 9 yields just row 7. Match results by key, not by
// position.
StorageResult<std::vector<storage::AssetFileRow>> asset_file_rows_by_pks(Connection& conn,
                                                                         const std::vector<std::int64_t>& keys) {
  if (keys.empty()) return std::vector<storage::AssetFileRow>{};
  Json list = Json::array();
  for (auto k : keys) list.push_back(k);
  return conn.query_all("SELECT " + std::string(storage::kAssetFileColumns) +
                            " FROM asset_files WHERE asset_file_pk IN (SELECT value FROM json_each(?1))",
                        [](const Row& r) { return storage::asset_file_from_row(r); }, json_compact(list));
}

// Works in two phases: one read transaction collects all database facts, then the image is checked
// after it has ended, so the check does not prolong the transaction. Versions are not loaded here;
// the result has those `row` arrived with. The lambda reads `row` by reference, so it is moved
// from only at the end.
StorageResult<HistoryRecordDto> history_records_to_dtos(storage::StorageState& state, storage::OcrRecordRow row) {
  struct ReadPhase {
    std::vector<std::string> tags;
    std::optional<storage::AssetFileRow> image;
    std::int64_t uses = 0;
    bool has_annotation = false;
    std::optional<std::int64_t> restored_at;
  };
  const std::optional<std::int64_t> key = row.image_asset_file_pk;
  auto read = storage::storage_read_transaction(state, [&](Connection& conn) -> StorageResult<ReadPhase> {
    ReadPhase out;
    auto tags = storage::record_tag_ids(conn, RecordKind::kOcr, row.id);
    if (!tags) return std::unexpected(tags.error());
    out.tags = std::move(*tags);
    if (key) {
      auto rows = asset_file_rows_by_pks(conn, {*key});
      if (!rows) return std::unexpected(rows.error());
      // A file row that is missing or not marked present leaves `image` empty, which skips the
      // check below and shows the record without an image. The annotation is still looked up.
      if (!rows->empty() && rows->front().is_present) {
        // Counted in the same transaction as the file row, so the count and the row handed to the
        // later check belong to one state.
        auto uses = storage::asset_file_path_use_count(conn, rows->front());
        if (!uses) return std::unexpected(uses.error());
        out.uses = *uses;
        out.image = std::move(rows->front());
      }
    }
    if (key && *key > 0) {
      auto a = annotation_exists(conn, *key);
      if (!a) return std::unexpected(a.error());
      out.has_annotation = *a;
    }
    auto restored = storage::record_restored_at(conn, RecordKind::kOcr, row.id);
    if (!restored) return std::unexpected(restored.error());
    out.restored_at = *restored;
    return out;
  });
  if (!read) return std::unexpected(read.error());

  std::optional<std::string> image_path;
  if (read->image) {
    // Three outcomes: a path is offered, an empty answer means no image, and an integrity error is
    // logged and also shown as no image, so one bad picture does not take the record out of the
    // list. Any other error fails the call.
    auto checked = storage::asset_file_check_occurrence(state.data_dir(), *read->image, read->uses);
    if (checked) {
      if (*checked) image_path = utf8_lossy(**checked);
    } else if (checked.error().kind == StorageError::Kind::kIntegrity) {
      std::fprintf(stderr, "历史记录原图校验失败，列表中按无图显示：%s\n", checked.error().message.c_str());
    } else {
      return std::unexpected(checked.error());
    }
  }
  return record_extra_flags(std::move(row), std::move(read->tags), std::move(image_path), read->has_annotation,
                            read->restored_at);
}

}  // namespace tessmark::records
