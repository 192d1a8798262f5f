// The archive form of a path reference: strict JSON reading (object or positional), writing,
// loading one archived row with its derived facts, and writing one back inside the caller's
// transaction.
#include <sys/stat.h>

#include "archive_retention/archive_retention.h"
#include "commands/commands.h"
#include "records/records.h"
#include "storage/storage.h"
#include "support/text.h"

namespace tessmark::archive_retention {
namespace {

using storage::RecordKind;
using Read = std::expected<void, std::string>;

std::unexpected<std::string> type_error(const Json& v, std::string_view expected) {
  return std::unexpected("invalid type: " + commands::json_type_name(v) + ", expected " + std::string(expected));
}

Read read_text(const Json& v, std::string& out) {
  if (!v.is_string()) return type_error(v, "a string");
  out = v.get<std::string>();
  return {};
}
Read read_opt_text(const Json& v, std::optional<std::string>& out) {
  if (v.is_null()) return out.reset(), Read{};
  std::string s;
  if (auto r = read_text(v, s); !r) return r;
  out = std::move(s);
  return {};
}
Read read_bool(const Json& v, bool& out) {
  if (!v.is_boolean()) return type_error(v, "a boolean");
  out = v.get<bool>();
  return {};
}
Read read_i64(const Json& v, std::int64_t& out) {
  if (v.is_number_unsigned()) {
    const auto u = v.get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(INT64_MAX))
      return std::unexpected("invalid value: integer `" + std::to_string(u) + "`, expected i64");
    out = static_cast<std::int64_t>(u);
    return {};
  }
  if (v.is_number_integer()) return out = v.get<std::int64_t>(), Read{};
  return type_error(v, "i64");
}
Read read_opt_i64(const Json& v, std::optional<std::int64_t>& out) {
  if (v.is_null()) return out.reset(), Read{};
  std::int64_t n = 0;
  if (auto r = read_i64(v, n); !r) return r;
  out = n;
  return {};
}
Read read_u64(const Json& v, std::uint64_t& out) {
  if (v.is_number_unsigned()) return out = v.get<std::uint64_t>(), Read{};
  if (v.is_number_integer())
    return std::unexpected("invalid value: integer `" + std::to_string(v.get<std::int64_t>()) + "`, expected u64");
  return type_error(v, "u64");
}
Read read_tags(const Json& v, std::vector<std::string>& out) {
  if (!v.is_array()) return type_error(v, "a sequence");
  out.clear();
  for (const auto& e : v) {
    std::string s;
    if (auto r = read_text(e, s); !r) return r;
    out.push_back(std::move(s));
  }
  return {};
}

// The 18 readable fields in table order; `required` ones fail when missing.
struct Field {
  std::string_view key;
  bool required;
  std::function<Read(const Json&, PathRefArchiveDto&)> read;
};

const std::vector<Field>& fields() {
  static const std::vector<Field> kFields = {
      {"restoredAt", false, [](const Json& v, PathRefArchiveDto& d) { return read_opt_i64(v, d.restored_at); }},
      {"id", true, [](const Json& v, PathRefArchiveDto& d) { return read_text(v, d.id); }},
      {"clipboardManuallySaved", false,
       [](const Json& v, PathRefArchiveDto& d) { return read_bool(v, d.clipboard_manually_saved); }},
      {"clipboardCollected", false,
       [](const Json& v, PathRefArchiveDto& d) { return read_bool(v, d.clipboard_collected); }},
      {"clipboardCollectedAt", false,
       [](const Json& v, PathRefArchiveDto& d) { return read_opt_i64(v, d.clipboard_collected_at); }},
      {"lanSyncReceived", false, [](const Json& v, PathRefArchiveDto& d) { return read_bool(v, d.lan_sync_received); }},
      {"lanTransferReceived", false,
       [](const Json& v, PathRefArchiveDto& d) { return read_bool(v, d.lan_transfer_received); }},
      {"privacyReviewPending", false,
       [](const Json& v, PathRefArchiveDto& d) { return read_bool(v, d.privacy_review_pending); }},
      {"original_path", true, [](const Json& v, PathRefArchiveDto& d) { return read_text(v, d.original_path); }},
      {"backup_path", true, [](const Json& v, PathRefArchiveDto& d) { return read_opt_text(v, d.backup_path); }},
      {"filename", true, [](const Json& v, PathRefArchiveDto& d) { return read_text(v, d.filename); }},
      {"size", true, [](const Json& v, PathRefArchiveDto& d) { return read_u64(v, d.size); }},
      {"created_at", true, [](const Json& v, PathRefArchiveDto& d) { return read_i64(v, d.created_at); }},
      {"timestamp", true, [](const Json& v, PathRefArchiveDto& d) { return read_i64(v, d.timestamp); }},
      {"exists", true, [](const Json& v, PathRefArchiveDto& d) { return read_bool(v, d.exists); }},
      {"archiveMonth", true, [](const Json& v, PathRefArchiveDto& d) { return read_text(v, d.archive_month); }},
      {"tagIds", false, [](const Json& v, PathRefArchiveDto& d) { return read_tags(v, d.tag_ids); }},
      {"favoritedAt", false, [](const Json& v, PathRefArchiveDto& d) { return read_opt_i64(v, d.favorited_at); }},
  };
  return kFields;
}

std::string resolve_under(const std::string& data_dir, const std::string& path) {
  return path.starts_with("/") ? path : data_dir + "/" + path;
}

}  // namespace

Json path_ref_archive_to_json(const PathRefArchiveDto& d) {
  Json j = Json::object();
  if (d.restored_at) j["restoredAt"] = *d.restored_at;
  j["id"] = d.id;
  j["clipboardManuallySaved"] = d.clipboard_manually_saved;
  j["clipboardCollected"] = d.clipboard_collected;
  if (d.clipboard_collected_at) j["clipboardCollectedAt"] = *d.clipboard_collected_at;
  j["lanSyncReceived"] = d.lan_sync_received;
  j["lanTransferReceived"] = d.lan_transfer_received;
  j["privacyReviewPending"] = d.privacy_review_pending;
  j["original_path"] = d.original_path;
  j["backup_path"] = d.backup_path ? Json(*d.backup_path) : Json(nullptr);
  j["filename"] = d.filename;
  j["size"] = d.size;
  j["created_at"] = d.created_at;
  j["timestamp"] = d.timestamp;
  j["exists"] = d.exists;
  j["archiveMonth"] = d.archive_month;
  j["tagIds"] = d.tag_ids;
  j["favoritedAt"] = d.favorited_at ? Json(*d.favorited_at) : Json(nullptr);
  if (d.search_note_excerpt) j["searchNoteExcerpt"] = *d.search_note_excerpt;
  return j;
}

Json path_ref_archive_list_to_json(const std::vector<PathRefArchiveDto>& records) {
  Json out = Json::array();
  for (const auto& r : records) out.push_back(path_ref_archive_to_json(r));
  return out;
}

std::expected<PathRefArchiveDto, std::string> deserialize_path_ref_archive_dto(const Json& value) {
  PathRefArchiveDto d;
  const auto& table = fields();
  if (value.is_object()) {
    std::vector<bool> given(table.size(), false);
    for (auto it = value.begin(); it != value.end(); ++it) {
      for (std::size_t i = 0; i < table.size(); ++i) {
        if (it.key() != table[i].key) continue;
        if (auto r = table[i].read(it.value(), d); !r) return std::unexpected(r.error());
        given[i] = true;
      }
    }
    for (std::size_t i = 0; i < table.size(); ++i)
      if (table[i].required && !given[i]) return std::unexpected("missing field `" + std::string(table[i].key) + "`");
    return d;
  }
  if (value.is_array()) {
    const std::size_t n = value.size();
    for (std::size_t i = 0; i < table.size(); ++i) {
      if (i >= n) {
        if (table[i].required)
          return std::unexpected("invalid length " + std::to_string(n) +
                                 ", expected struct PathRefArchiveDto with 18 elements");
        continue;
      }
      if (auto r = table[i].read(value[i], d); !r) return std::unexpected(r.error());
    }
    if (n > table.size())
      return std::unexpected("invalid length " + std::to_string(n) + ", expected struct PathRefArchiveDto with 18 elements");
    return d;
  }
  return type_error(value, "struct PathRefArchiveDto");
}

std::expected<std::vector<PathRefArchiveDto>, std::string> deserialize_path_ref_archive_list(const Json& value) {
  if (!value.is_array()) return type_error(value, "a sequence");
  std::vector<PathRefArchiveDto> out;
  for (const auto& e : value) {
    auto d = deserialize_path_ref_archive_dto(e);
    if (!d) return std::unexpected(d.error());
    out.push_back(std::move(*d));
  }
  return out;
}

StorageResult<std::optional<PathRefArchiveDto>> load_path_ref_archive_dto(storage::Connection& conn,
                                                                          const std::string& data_dir,
                                                                          const std::string& id) {
  struct Raw {
    std::string id, original, filename, month;
    std::optional<std::int64_t> backup_pk, favorite;
    std::optional<std::string> backup_col;
    std::int64_t size = 0, created = 0;
    Json extra;
  };
  auto raw = conn.query_row(
      "SELECT id, original_path, backup_asset_file_pk, backup_path, filename, byte_size, created_at_ms, "
      "archived_month, CASE WHEN json_type(unknown_json, '$.favoriteAtMs') = 'integer' THEN "
      "json_extract(unknown_json, '$.favoriteAtMs') END, unknown_json FROM path_references WHERE id = ?1 AND "
      "archived_month IS NOT NULL",
      [](const storage::Row& r) -> StorageResult<Raw> {
        Raw x;
        auto id = r.get_text(0);
        auto original = r.get_text(1);
        auto backup_pk = r.get_opt_i64(2);
        auto backup_col = r.get_opt_text(3);
        auto filename = r.get_text(4);
        auto size = r.get_i64(5);
        auto created = r.get_i64(6);
        auto month = r.get_text(7);
        auto favorite = r.get_opt_i64(8);
        auto extra = r.get_json(9);
        if (!id) return std::unexpected(id.error());
        if (!original) return std::unexpected(original.error());
        if (!backup_pk) return std::unexpected(backup_pk.error());
        if (!backup_col) return std::unexpected(backup_col.error());
        if (!filename) return std::unexpected(filename.error());
        if (!size) return std::unexpected(size.error());
        if (!created) return std::unexpected(created.error());
        if (!month) return std::unexpected(month.error());
        if (!favorite) return std::unexpected(favorite.error());
        if (!extra) return std::unexpected(extra.error());
        x.id = std::move(*id);
        x.original = std::move(*original);
        x.backup_pk = *backup_pk;
        x.backup_col = std::move(*backup_col);
        x.filename = std::move(*filename);
        x.size = *size;
        x.created = *created;
        x.month = std::move(*month);
        x.favorite = *favorite;
        x.extra = std::move(*extra);
        return x;
      },
      id);
  if (!raw) return std::unexpected(raw.error());
  if (!*raw) return std::optional<PathRefArchiveDto>();
  Raw& row = **raw;
  PathRefArchiveDto d;
  d.id = std::move(row.id);
  d.original_path = std::move(row.original);
  d.filename = std::move(row.filename);
  d.size = static_cast<std::uint64_t>(std::max<std::int64_t>(row.size, 0));
  d.created_at = d.timestamp = row.created;
  d.archive_month = std::move(row.month);
  d.favorited_at = row.favorite;
  const Json& x = row.extra;
  d.clipboard_manually_saved = x.is_object() && x.contains("clipboard_collection_manual") &&
                               x["clipboard_collection_manual"].is_boolean() &&
                               x["clipboard_collection_manual"].get<bool>();
  d.clipboard_collected = storage::json_clipboard_collection_flag(RecordKind::kPathRef, d.id, x);
  d.clipboard_collected_at = storage::record_json_clipboard_collected_at(RecordKind::kPathRef, d.id, x, row.created);
  d.lan_sync_received = storage::record_json_lan_received(RecordKind::kPathRef, d.id, x);
  d.lan_transfer_received = x.is_object() && x.contains("lanTransferReceived") &&
                            x["lanTransferReceived"].is_boolean() && x["lanTransferReceived"].get<bool>();
  d.privacy_review_pending = storage::privacy_automatic_reason_of(x).has_value();
  auto tags = storage::record_tag_ids(conn, RecordKind::kPathRef, d.id);
  if (!tags) return std::unexpected(tags.error());
  d.tag_ids = std::move(*tags);
  auto restored = storage::record_restored_at(conn, RecordKind::kPathRef, d.id);
  if (!restored) return std::unexpected(restored.error());
  d.restored_at = *restored;
  std::optional<std::string> backup;
  if (row.backup_pk) {
    auto p = storage::asset_file_paths_by_pk(conn, data_dir, *row.backup_pk);
    if (!p) return std::unexpected(p.error());
    backup = *p;
  }
  if (!backup && row.backup_col) backup = resolve_under(data_dir, *row.backup_col);
  if (backup) d.backup_path = utf8_lossy(*backup);
  const std::string& probe = d.backup_path && d.lan_sync_received ? *backup : d.original_path;
  struct stat sb {};
  d.exists = ::stat(probe.c_str(), &sb) == 0;
  return std::optional<PathRefArchiveDto>(std::move(d));
}

StorageResult<void> upsert_path_ref_archive_dto(storage::Connection& conn, const PathRefArchiveDto& d,
                                                std::optional<std::int64_t> backup_asset_file_pk, bool overwrite) {
  if (trim_unicode_white_space(d.id).empty() || trim_unicode_white_space(d.original_path).empty())
    return storage::storage_fail(StorageError::invalid_data("文件引用 id/original_path 不能为空"));
  if (auto m = records::validate_archive_month(d.archive_month); !m) return m;
  if (d.size > static_cast<std::uint64_t>(INT64_MAX))
    return storage::storage_fail(StorageError::invalid_data("文件引用 size 超出 SQLite INTEGER"));
  const std::optional<std::string> backup_path = backup_asset_file_pk ? std::nullopt : d.backup_path;
  const auto size = static_cast<std::int64_t>(d.size);
  auto found = conn.query_row(
      "SELECT path_ref_pk FROM path_references WHERE id = ?1", [](const storage::Row& r) { return r.get_i64(0); },
      d.id);
  if (!found) return std::unexpected(found.error());
  const std::optional<std::int64_t> key = *found;
  if (key && !overwrite) return {};
  auto run = [&](std::string_view sql, const auto&... args) -> StorageResult<void> {
    auto r = conn.execute(sql, args...);
    if (!r) return std::unexpected(r.error());
    return {};
  };
  if (key) {
    if (auto r = run("UPDATE path_references SET original_path = ?2, backup_asset_file_pk = ?3, backup_path = ?4, "
                     "filename = ?5, byte_size = ?6, created_at_ms = ?7, archived_month = ?8 WHERE path_ref_pk = ?1",
                     *key, d.original_path, backup_asset_file_pk, backup_path, d.filename, size, d.created_at,
                     d.archive_month);
        !r)
      return r;
  } else {
    if (auto r = run("INSERT INTO path_references (id, original_path, backup_asset_file_pk, backup_path, filename, "
                     "byte_size, created_at_ms, archived_month, unknown_json) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, "
                     "'{}')",
                     d.id, d.original_path, backup_asset_file_pk, backup_path, d.filename, size, d.created_at,
                     d.archive_month);
        !r)
      return r;
    if (d.clipboard_manually_saved) {
      if (auto r = run("UPDATE path_references SET unknown_json = json_set(unknown_json, "
                       "'$.clipboard_collection_manual', json('true')) WHERE id = ?1",
                       d.id);
          !r)
        return r;
    } else if (d.clipboard_collected) {
      Json at = Json::object();
      at["collected_at_ms"] =
          d.clipboard_collected_at && *d.clipboard_collected_at > 0 ? *d.clipboard_collected_at : d.created_at;
      if (auto r = run("UPDATE path_references SET unknown_json = json_set(unknown_json, '$.clipboard_collection', "
                       "json(?2)) WHERE id = ?1",
                       d.id, json_compact(at));
          !r)
        return r;
    }
  }
  // LAN marks are only ever added here.
  if (d.lan_transfer_received) {
    if (auto r = run("UPDATE path_references SET unknown_json = json_set(unknown_json, '$.lanSyncReceived', "
                     "json('true'), '$.lanTransferReceived', json('true')) WHERE id = ?1",
                     d.id);
        !r)
      return r;
  } else if (d.lan_sync_received) {
    if (auto r = run("UPDATE path_references SET unknown_json = json_set(unknown_json, '$.lanSyncReceived', "
                     "json('true')) WHERE id = ?1",
                     d.id);
        !r)
      return r;
  }
  auto fav = d.favorited_at && *d.favorited_at > 0
                 ? run("UPDATE path_references SET unknown_json = json_set(unknown_json, '$.favoriteAtMs', ?2) "
                       "WHERE id = ?1",
                       d.id, *d.favorited_at)
                 : run("UPDATE path_references SET unknown_json = json_remove(unknown_json, '$.favoriteAtMs') "
                       "WHERE id = ?1",
                       d.id);
  if (!fav) return fav;
  if (!key) {
    auto tags = storage::record_tags_set(conn, RecordKind::kPathRef, d.id, d.tag_ids);
    if (!tags) return std::unexpected(tags.error());
  }
  return {};
}

}  // namespace tessmark::archive_retention
