// Content item loading: one SELECT per kind for all requested ids, one read of their asset
// rows and (full mode) of the OCR versions, then each record in the JSON form of its kind.
#include <filesystem>
#include <map>
#include <unordered_map>

#include "content_browser/content_browser.h"
#include "storage/assets.h"
#include "storage/storage_sql.h"
#include "support/text.h"

namespace tessmark::content_browser {
namespace {

using pinned_record_page::RecordFlags;
using pinned_record_page::truncate_with_ellipsis;
using storage::StorageError;

// One of ocr, paste and path is set, the one that fits kind, and the builders below read it
// without a check. annotated belongs to OCR records; last_edited, selected_version and
// version_count belong to paste items.
struct ContentRow {
  RecordKind kind;
  std::optional<storage::OcrRecordRow> ocr;
  std::optional<storage::PasteItemRow> paste;
  std::optional<storage::PathReferenceRow> path;
  bool annotated = false;
  std::optional<std::int64_t> last_edited;
  std::optional<std::string> selected_version;
  std::int64_t version_count = 0;
  std::string id;
  std::int64_t created = 0;
  std::optional<std::int64_t> restored;
  std::optional<std::string> group;
  std::vector<std::string> tags;
  // The names of the lists that hold the record, in the fixed order history, favorites, archive.
  std::vector<std::string> pins;
};

// The ids travel as one JSON array bound to one parameter and unpacked by json_each. The SQL text
// is thus the same for one id or a thousand, so the cached statement can be reused and no limit on
// parameters applies.
std::string ids_json(const std::vector<RecordRef>& refs, RecordKind kind) {
  Json a = Json::array();
  for (const auto& r : refs)
    if (r.kind == kind) a.push_back(r.id);
  return json_compact(a);
}

// The text depends on kind and summary alone; the ids are bound as ?1. Each kind's column list
// must keep the record's id as its second column, because content_row_from_row reads it at index
// 1. The other shared columns are found by their aliases.
std::string kind_select(RecordKind kind, bool summary) {
  const auto& t = storage::record_kind_table(kind);
  const std::string k(t.text), key(t.key_column);
  std::string columns, join;
  switch (kind) {
    case RecordKind::kOcr:
      // A summary fetches 301 characters though 300 are shown: the extra one tells ocr_object that
      // the text goes on and needs an ellipsis. Text with a NUL character is fetched whole,
      // because SQLite's substr cannot be relied on past it.
      columns = std::string("r.record_pk,r.id,r.timestamp_ms,") +
                (summary ? "CASE WHEN instr(r.result,char(0))>0 THEN r.result ELSE substr(r.result,1,301) END"
                         : "r.result") +
                " AS result,r.ocr_status,r.prompt_name,r.prompt_text,r.engine,r.model,\n                "
                "r.image_asset_file_pk,r.archived_month,r.sort_key,r.row_version,r.deleted_at_ms,r.delete_batch_id,r."
                "unknown_json,r.created_at_ms,r.updated_at_ms,\n                EXISTS(SELECT 1 FROM annotation_documents d "
                "WHERE d.source_asset_file_pk=r.image_asset_file_pk) AS annotated";
      break;
    case RecordKind::kPaste:
      // The text is cut to 201 characters in both modes, because paste_object shows no more than
      // 200 and needs one more to notice a longer text. An item without an edit row reports 0
      // versions.
      columns = "r.item_pk,r.id,r.kind,CASE WHEN instr(r.text_content,char(0))>0 THEN r.text_content ELSE "
                "substr(r.text_content,1,201) END,r.asset_file_pk,r.filename,r.byte_size,r.line_count,r.modified_at_ms,"
                "r.archived_month,r.unknown_json,\n                e.last_edited_at_ms,e.selected_version_id,\n         "
                "       CASE WHEN e.item_pk IS NULL THEN 0 ELSE (SELECT count(*) FROM paste_text_versions v WHERE "
                "v.item_pk=r.item_pk) END AS version_count";
      // A left join keeps the items that were never edited; an inner join would drop them from the
      // result.
      join = "LEFT JOIN paste_text_edits e ON e.item_pk=r.item_pk";
      break;
    case RecordKind::kPathRef:
      columns = "r.path_ref_pk,r.id,r.original_path,r.backup_asset_file_pk,r.backup_path,r.filename,r.byte_size,"
                "r.created_at_ms,r.archived_month,r.unknown_json";
      break;
  }
  std::string pins;
  // These names also form the pin_ aliases that content_row_from_row looks up, so both lists must
  // change together.
  for (const char* list : {"history", "favorites", "archive"}) {
    auto p = storage::record_kind_pin_table(kind, list);
    if (!pins.empty()) pins += ",";
    pins += "EXISTS(SELECT 1 FROM " + std::string(*p) + " p WHERE p." + key + "=r." + key + ") AS pin_" + list;
  }
  // The creation time comes from record_activity when there is a row for the record, else from the
  // record's own time column. Deleted OCR records are left out; for other kinds the literal 1
  // merely completes the condition. The rows come in no set order, and an id given twice matches
  // its row once. content_items_load restores the order asked for.
  return "SELECT " + columns + ",COALESCE(a.created_at_ms,r." + std::string(t.time_column) +
         ") AS content_created,a.restored_at_ms AS content_restored,\n            " +
         storage::record_group_expression(kind, "r.") + " AS content_group," + storage::record_tag_ids_sql(kind) +
         " AS content_tags," + pins + " FROM " + std::string(t.record_table) +
         " r\n            LEFT JOIN record_activity a ON a.kind='" + k + "' AND a.record_id=r.id " + join +
         "\n            WHERE r.id IN (SELECT value FROM json_each(?1)) AND " +
         (kind == RecordKind::kOcr ? "r.deleted_at_ms IS NULL" : "1");
}

// The shared columns follow a list whose length differs by kind, so they are found by name rather
// than by a fixed index. A missing name gives -1.
int column_index(const storage::Row& row, std::string_view name) {
  for (int i = 0; i < row.column_count(); ++i)
    if (row.column_name(i) == name) return i;
  return -1;
}

// Reads what kind_select produced for the same kind. One value that cannot be read fails the whole
// row, and through it the whole load.
StorageResult<ContentRow> content_row_from_row(const storage::Row& row, RecordKind kind) {
  ContentRow c;
  c.kind = kind;
  auto fail = [](const StorageError& e) { return std::unexpected(e); };
  switch (kind) {
    case RecordKind::kOcr: {
      auto r = storage::ocr_record_from_row(row);
      if (!r) return fail(r.error());
      c.ocr = std::move(*r);
      auto a = row.get_bool(column_index(row, "annotated"));
      if (!a) return fail(a.error());
      c.annotated = *a;
      break;
    }
    case RecordKind::kPaste: {
      auto r = storage::paste_item_from_row(row);
      if (!r) return fail(r.error());
      c.paste = std::move(*r);
      auto le = row.get_opt_i64(column_index(row, "last_edited_at_ms"));
      auto sv = row.get_opt_text(column_index(row, "selected_version_id"));
      auto vc = row.get_i64(column_index(row, "version_count"));
      if (!le) return fail(le.error());
      if (!sv) return fail(sv.error());
      if (!vc) return fail(vc.error());
      c.last_edited = *le;
      c.selected_version = *sv;
      // A negative count is reported as 0.
      c.version_count = std::max<std::int64_t>(*vc, 0);
      break;
    }
    case RecordKind::kPathRef: {
      auto r = storage::path_reference_from_row(row);
      if (!r) return fail(r.error());
      c.path = std::move(*r);
      break;
    }
  }
  // The result keeps the order of this list, so a record in the archive and the history gets
  // ["history","archive"].
  for (const char* list : {"history", "favorites", "archive"}) {
    auto b = row.get_bool(column_index(row, std::string("pin_") + list));
    if (!b) return fail(b.error());
    if (*b) c.pins.push_back(list);
  }
  const int tags_col = column_index(row, "content_tags");
  auto tags = row.get_text(tags_col);
  if (!tags) return fail(tags.error());
  // The tag ids arrive as the text of a JSON array. ["t1","t2"] is accepted, while ["t1",2] fails
  // the row rather than losing a tag unnoticed.
  auto parsed = json_parse(*tags);
  if (!parsed || !parsed->is_array()) return fail(row.conversion_error(tags_col, "not a JSON array of strings"));
  for (const auto& t : *parsed) {
    if (!t.is_string()) return fail(row.conversion_error(tags_col, "not a JSON array of strings"));
    c.tags.push_back(t.get<std::string>());
  }
  auto id = row.get_text(1);
  auto created = row.get_i64(column_index(row, "content_created"));
  auto restored = row.get_opt_i64(column_index(row, "content_restored"));
  auto group = row.get_opt_text(column_index(row, "content_group"));
  if (!id) return fail(id.error());
  if (!created) return fail(created.error());
  if (!restored) return fail(restored.error());
  if (!group) return fail(group.error());
  c.id = std::move(*id);
  c.created = *created;
  c.restored = *restored;
  c.group = std::move(*group);
  return c;
}

// A managed path through the data directory, else the external path; none when neither.
StorageResult<std::optional<std::string>> asset_path(const std::string& data_dir, const storage::AssetFileRow& a) {
  // When both paths are set the managed one wins, and if it cannot be resolved the error is
  // returned without trying the external path.
  if (a.managed_path) {
    auto p = storage::managed_path_resolve(data_dir, *a.managed_path);
    if (!p) return std::unexpected(p.error());
    return std::optional<std::string>(*p);
  }
  if (a.external_path) return std::optional<std::string>(*a.external_path);
  return std::optional<std::string>();
}

// Absent fields are left out rather than written as null.
Json version_object(const storage::OcrVersionRow& v) {
  Json j = Json::object();
  j["id"] = v.id;
  j["result"] = v.result;
  if (v.prompt_name) j["promptName"] = *v.prompt_name;
  if (v.prompt_text) j["promptText"] = *v.prompt_text;
  j["timestamp"] = v.timestamp_ms;
  if (v.engine) j["engine"] = *v.engine;
  if (v.model) j["model"] = *v.model;
  // The status of a version has no column of its own in this row and is taken from the unknown
  // fields, and only when it is a string there.
  if (v.unknown_json.is_object()) {
    auto s = v.unknown_json.find("ocrStatus");
    if (s != v.unknown_json.end() && s->is_string()) j["ocrStatus"] = *s;
  }
  return j;
}

// c.ocr must be set. versions is null in summary mode or when the record has none, and both cases
// give an empty array. Optional fields are left out when absent.
Json ocr_object(const ContentRow& c, const std::optional<std::string>& image_path, bool summary,
                const std::vector<storage::OcrVersionRow>* versions) {
  const auto& r = *c.ocr;
  const RecordFlags f = pinned_record_page::record_flags(RecordKind::kOcr, r.id, r.unknown_json, r.timestamp_ms);
  Json j = Json::object();
  if (c.restored) j["restoredAt"] = *c.restored;
  j["id"] = r.id;
  j["clipboardManuallySaved"] = f.clipboard_manually_saved;
  j["clipboardCollected"] = f.clipboard_collected;
  if (f.clipboard_collected_at) j["clipboardCollectedAt"] = *f.clipboard_collected_at;
  j["lanSyncReceived"] = f.lan_sync_received;
  j["lanTransferReceived"] = f.lan_transfer_received;
  j["privacyReviewPending"] = f.privacy_review_pending;
  j["timestamp"] = r.timestamp_ms;
  // The summary query already cut the text to 301 characters. A text of exactly 300 is shown
  // unchanged, and one of 301 or more is shortened here.
  j["result"] = summary ? truncate_with_ellipsis(r.result, 300) : r.result;
  // A path on disk may hold bytes that are not UTF-8, which a JSON string cannot carry, so such
  // bytes are replaced. The written path may then differ from the real one.
  if (image_path) j["imagePath"] = utf8_lossy(*image_path);
  if (r.image_asset_file_pk) j["imageAssetFilePk"] = *r.image_asset_file_pk;
  j["hasAnnotation"] = c.annotated;
  if (r.ocr_status) j["ocrStatus"] = *r.ocr_status;
  if (r.prompt_name) j["promptName"] = *r.prompt_name;
  if (r.prompt_text) j["promptText"] = *r.prompt_text;
  j["versions"] = Json::array();
  if (versions)
    for (const auto& v : *versions) j["versions"].push_back(version_object(v));
  if (r.engine) j["engine"] = *r.engine;
  if (r.model) j["model"] = *r.model;
  j["sortKey"] = r.sort_key;
  j["rowVersion"] = r.row_version;
  if (r.archived_month) j["archiveMonth"] = *r.archived_month;
  if (f.favorited_at) j["favoritedAt"] = *f.favorited_at;
  j["tagIds"] = c.tags;
  return j;
}

// c.paste must be set. path and status are the outcome of the file check in content_items_load;
// nothing is looked up on disk here.
Json paste_object(const ContentRow& c, const std::string& path, const std::string& status) {
  const auto& r = *c.paste;
  const RecordFlags f = pinned_record_page::record_flags(RecordKind::kPaste, r.id, r.unknown_json, r.modified_at_ms);
  Json j = Json::object();
  j["createdAt"] = c.created;
  if (c.restored) j["restoredAt"] = *c.restored;
  // This key and selectedVersionId are written as null when absent, unlike favoritedAt and
  // archiveMonth, which are left out.
  j["lastEditedAt"] = c.last_edited ? Json(*c.last_edited) : Json(nullptr);
  j["versionCount"] = c.version_count;
  j["selectedVersionId"] = c.selected_version ? Json(*c.selected_version) : Json(nullptr);
  j["id"] = r.id;
  j["clipboardCollected"] = f.clipboard_collected;
  j["lanSyncReceived"] = f.lan_sync_received;
  j["lanTransferReceived"] = f.lan_transfer_received;
  j["privacyReviewPending"] = f.privacy_review_pending;
  j["path"] = utf8_lossy(path);
  j["filename"] = r.filename;
  const bool text = r.kind == storage::PasteItemKind::kText;
  j["kind"] = text ? "text" : "image";
  // An image has no text to show and gets a fixed label. A text item without stored text gets an
  // empty preview.
  j["preview"] = text ? truncate_with_ellipsis(r.text_content.value_or(""), 200) : std::string("[图片]");
  j["size"] = r.byte_size;
  j["line_count"] = r.line_count;
  j["modified"] = std::max<std::int64_t>(r.modified_at_ms, 0);
  if (f.favorited_at) j["favoritedAt"] = *f.favorited_at;
  if (r.archived_month) j["archiveMonth"] = *r.archived_month;
  j["fileStatus"] = status;
  j["tagIds"] = c.tags;
  return j;
}

// c.path must be set. Here favoritedAt is written as null when absent, whereas the OCR and paste
// forms leave the key out.
Json path_object(const ContentRow& c, const std::optional<std::string>& backup) {
  const auto& r = *c.path;
  const RecordFlags f = pinned_record_page::record_flags(RecordKind::kPathRef, r.id, r.unknown_json, r.created_at_ms);
  Json j = Json::object();
  j["id"] = r.id;
  j["clipboardCollected"] = f.clipboard_collected;
  j["lanSyncReceived"] = f.lan_sync_received;
  j["lanTransferReceived"] = f.lan_transfer_received;
  j["privacyReviewPending"] = f.privacy_review_pending;
  j["original_path"] = r.original_path;
  j["backup_path"] = backup ? Json(utf8_lossy(*backup)) : Json(nullptr);
  j["filename"] = r.filename;
  j["size"] = r.byte_size;
  j["created_at"] = r.created_at_ms;
  j["tagIds"] = c.tags;
  j["favoritedAt"] = f.favorited_at ? Json(*f.favorited_at) : Json(nullptr);
  if (r.archived_month) j["archiveMonth"] = *r.archived_month;
  return j;
}

// The outcome of checking a paste item's file. Status is "ready", "missing" or "changed" for a
// text item; an image is either "ready" or fails the load.
struct PasteCheck {
  std::string path;
  std::string status;
};

}  // namespace

// All rows are gathered first, then the assets and versions they need, and only then are the
// records built, so the number of these queries does not grow with the number of refs. They are
// separate statements and describe one state of the database only if conn stays in one transaction
// meanwhile. The result follows the order of refs.
StorageResult<std::vector<Json>> content_items_load(storage::Connection& conn, const std::string& data_dir,
                                                    const std::vector<RecordRef>& refs, bool summary) {
  std::vector<ContentRow> rows;
  for (RecordKind kind : storage::kRecordKinds) {
    bool any = false;
    // A kind nobody asked for costs no query.
    for (const auto& r : refs) any = any || r.kind == kind;
    if (!any) continue;
    auto stmt = conn.prepare_cached(kind_select(kind, summary));
    if (!stmt) return std::unexpected(stmt.error());
    if (auto b = stmt->bind_all(ids_json(refs, kind)); !b) return std::unexpected(b.error());
    auto walked = stmt->each_row([&](const storage::Row& r) -> StorageResult<void> {
      auto row = content_row_from_row(r, kind);
      if (!row) return std::unexpected(row.error());
      rows.push_back(std::move(*row));
      return {};
    });
    if (!walked) return std::unexpected(walked.error());
  }
  // Asset rows of every loaded record, by key.
  std::vector<std::int64_t> pks;
  for (const auto& c : rows) {
    // A paste item always names an asset, while the other two kinds may have none. Several records
    // can share one asset, so each key is collected once.
    std::optional<std::int64_t> pk = c.ocr    ? c.ocr->image_asset_file_pk
                                     : c.paste ? std::optional(c.paste->asset_file_pk)
                                               : c.path->backup_asset_file_pk;
    if (pk && std::find(pks.begin(), pks.end(), *pk) == pks.end()) pks.push_back(*pk);
  }
  std::unordered_map<std::int64_t, storage::AssetFileRow> assets;
  if (!pks.empty()) {
    auto found = conn.query_all(
        "SELECT " + std::string(storage::kAssetFileColumns) +
            " FROM asset_files WHERE asset_file_pk IN (SELECT value FROM json_each(?1))",
        [](const storage::Row& r) { return storage::asset_file_from_row(r); }, json_compact(Json(pks)));
    if (!found) return std::unexpected(found.error());
    for (auto& a : *found) assets.emplace(a.asset_file_pk, std::move(a));
  }
  std::unordered_map<std::int64_t, std::vector<storage::OcrVersionRow>> versions;
  // A summary never reads the versions, and ocr_object then writes an empty list.
  if (!summary) {
    Json ocr_pks = Json::array();
    for (const auto& c : rows)
      if (c.ocr) ocr_pks.push_back(c.ocr->record_pk);
    if (!ocr_pks.empty()) {
      // The ordering by ordinal within a record means that appending the rows below keeps each
      // record's versions in order.
      auto stmt = conn.prepare_cached(
          "SELECT version_pk,id,ordinal,result,prompt_name,prompt_text,engine,model,timestamp_ms,unknown_json,record_pk\n"
          "                FROM ocr_versions WHERE record_pk IN (SELECT value FROM json_each(?1)) ORDER BY "
          "record_pk,ordinal,version_pk");
      if (!stmt) return std::unexpected(stmt.error());
      if (auto b = stmt->bind_all(json_compact(ocr_pks)); !b) return std::unexpected(b.error());
      auto walked = stmt->each_row([&](const storage::Row& r) -> StorageResult<void> {
        auto v = storage::ocr_version_from_row(r);
        if (!v) return std::unexpected(v.error());
        // record_pk is the last column of the SELECT, index 10 counted from 0. A column added
        // before it shifts this index.
        auto owner = r.get_i64(10);
        if (!owner) return std::unexpected(owner.error());
        versions[*owner].push_back(std::move(*v));
        return {};
      });
      if (!walked) return std::unexpected(walked.error());
    }
  }
  // Checking a file touches the disk, so the outcome is kept for items that share an asset.
  // Whether the item is text is part of the key because the same absent file gives "missing" for a
  // text and an error for an image.
  std::map<std::pair<std::int64_t, bool>, PasteCheck> checks;
  // The kind is part of the key because records of different kinds may have the same id.
  std::map<std::pair<int, std::string>, Json> built;
  for (const ContentRow& c : rows) {
    Json record;
    if (c.ocr) {
      std::optional<std::string> image;
      if (c.ocr->image_asset_file_pk) {
        auto a = assets.find(*c.ocr->image_asset_file_pk);
        // An OCR record is still shown when its asset row is absent, just without imagePath. A
        // paste item in the same position fails the load.
        if (a != assets.end()) {
          auto p = asset_path(data_dir, a->second);
          if (p) image = *p;  // a refused path only leaves the image out
        }
      }
      auto v = versions.find(c.ocr->record_pk);
      record = ocr_object(c, image, summary, v == versions.end() ? nullptr : &v->second);
    } else if (c.paste) {
      const auto& p = *c.paste;
      const bool text = p.kind == storage::PasteItemKind::kText;
      const auto cache_key = std::pair{p.asset_file_pk, text};
      auto cached = checks.find(cache_key);
      if (cached == checks.end()) {
        auto a = assets.find(p.asset_file_pk);
        if (a == assets.end()) return std::unexpected(StorageError::integrity("paste item " + p.id + " 缺少资源记录"));
        // Starts as a success without a path. An asset that is not marked present skips the check
        // and keeps this value, which becomes "missing" for a text item and an error for an image.
        StorageResult<std::optional<std::string>> verified = std::optional<std::string>();
        if (a->second.is_present) {
          auto uses = storage::asset_file_path_use_count(conn, a->second);
          if (!uses) return std::unexpected(uses.error());
          verified = storage::asset_file_check_occurrence(data_dir, a->second, *uses);
        }
        PasteCheck check;
        // An image is nothing without its file, so a failed check or an absent file fails the
        // whole load, not just this item.
        if (!text) {
          if (!verified) return std::unexpected(verified.error());
          if (!*verified) return std::unexpected(StorageError::integrity("paste item " + p.id + " 没有关联的文件路径"));
          check = {**verified, "ready"};
        } else {
          // A text item has its content in the database and can be shown without its file. Its
          // path is therefore taken from the asset row alone, and the check decides only the
          // status.
          auto path = asset_path(data_dir, a->second);
          if (!path) return std::unexpected(path.error());
          if (!*path)
            return std::unexpected(StorageError::integrity("资源文件既没有 managed_path 也没有 external_path：asset_file_pk=" +
                                                           std::to_string(p.asset_file_pk)));
          // A check that found the file gives "ready", one that found none gives "missing", and an
          // integrity error gives "changed". Errors of another kind, such as a failed read, are
          // passed on, because they say nothing about the file's state.
          if (verified) {
            check = {**path, *verified ? "ready" : "missing"};
          } else if (verified.error().kind == StorageError::Kind::kIntegrity) {
            check = {**path, "changed"};
          } else {
            return std::unexpected(verified.error());
          }
        }
        cached = checks.emplace(cache_key, std::move(check)).first;
      }
      record = paste_object(c, cached->second.path, cached->second.status);
    } else {
      const auto& r = *c.path;
      std::optional<std::string> backup;
      std::optional<storage::AssetFileRow> asset;
      if (r.backup_asset_file_pk) {
        if (auto a = assets.find(*r.backup_asset_file_pk); a != assets.end()) asset = a->second;
      }
      // The asset row takes precedence over the path stored in the record. An asset path that
      // cannot be resolved fails the load here, unlike the image of an OCR record. The stored path
      // is used when there is no key or no row for it.
      if (asset) {
        auto p = asset_path(data_dir, *asset);
        if (!p) return std::unexpected(p.error());
        if (!*p)
          return std::unexpected(StorageError::integrity("资源文件既没有 managed_path 也没有 external_path：asset_file_pk=" +
                                                         std::to_string(asset->asset_file_pk)));
        backup = *p;
      } else if (r.backup_path) {
        // An absolute path is used as it stands, and a relative one is placed under the data
        // directory: "b/x.txt" with "/d" gives "/d/b/x.txt". Whether the file exists is not
        // checked.
        backup = !r.backup_path->empty() && (*r.backup_path)[0] == '/'
                     ? *r.backup_path
                     : (std::filesystem::path(data_dir) / *r.backup_path).string();
      }
      record = path_object(c, backup);
    }
    // Set after the builders so that each kind carries both keys with the same meaning. This
    // overwrites the values some builders wrote, and restoredAt becomes null where a builder had
    // left it out.
    record["createdAt"] = c.created;
    record["restoredAt"] = c.restored ? Json(*c.restored) : Json(nullptr);
    Json item = Json::object();
    item["reference"] = record_ref_to_json({c.kind, c.id});
    item["record"] = std::move(record);
    item["createdAt"] = c.created;
    item["restoredAt"] = c.restored ? Json(*c.restored) : Json(nullptr);
    item["groupId"] = c.group ? Json(*c.group) : Json(nullptr);
    item["pins"] = c.pins;
    built.emplace(std::pair{static_cast<int>(c.kind), c.id}, std::move(item));
  }
  std::vector<Json> out;
  for (const auto& ref : refs) {
    // A ref without a loaded row, such as an unknown id or a deleted OCR record, is skipped
    // without error. The result can be shorter than refs, so items are to be matched by their
    // reference and not by index.
    auto it = built.find({static_cast<int>(ref.kind), ref.id});
    if (it == built.end()) continue;
    out.push_back(std::move(it->second));
    // The item has been moved out, so it is erased to keep a repeated ref from returning an empty
    // shell. Refs A, B, A with B deleted give just one item, A.
    built.erase(it);
  }
  return out;
}

}  // namespace tessmark::content_browser
