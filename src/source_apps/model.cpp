// Source-application rows and the attribution of a record to the application it came from,
// inside the caller's write transaction; the switches and the overview of every program.
#include "app/app_context.h"
#include "source_apps/source_apps.h"
#include "storage/record_facets.h"
#include "storage/storage_sql.h"
#include "support/clock.h"

namespace tessmark::source_apps {

using storage::Connection;
using storage::RecordKind;
using storage::Row;

namespace {


// Attaches tags to the record through `select_pairs` (record key, tag_pk), returning the new tag_pks.
StorageResult<std::vector<std::int64_t>> attach_tags(Connection& conn, RecordKind kind, const std::string& select_pairs,
                                                     const std::string& record_id, const std::string& arg) {
  const auto& k = storage::record_kind_table(kind);
  const std::string sql = "INSERT OR IGNORE INTO " + std::string(k.tag_table) + " (" + std::string(k.key_column) +
                          ", tag_pk) " + select_pairs + " RETURNING tag_pk";
  return conn.query_all(sql, [](const Row& r) { return r.get_i64(0); }, record_id, arg);
}

StorageResult<void> record_in_lan_session(Connection& conn, RecordKind kind, const std::string& record_id,
                                          std::int64_t tag_pk) {
  auto table = conn.query_value<bool>(
      "SELECT EXISTS(SELECT 1 FROM sqlite_temp_master WHERE type='table' AND name='tessmark_lan_session_records')");
  if (!table) return std::unexpected(table.error());
  if (!*table) return {};
  auto member = conn.query_value<bool>("SELECT EXISTS(SELECT 1 FROM temp.tessmark_lan_session_records WHERE kind=?1 AND id=?2)",
                                       std::string(storage::record_kind_text(kind)), record_id);
  if (!member) return std::unexpected(member.error());
  if (!*member) return {};
  return storage::lan_mark_tag_intent(conn, kind, record_id, tag_pk);
}

}  // namespace

StorageResult<void> source_app_upsert(Connection& conn, const SourceAppInfo& app, bool touch) {
  auto r = conn.execute(
      "INSERT INTO source_apps(id,name,path,platform,last_seen_at) VALUES(?1,?2,?3,?4,?5) "
      "ON CONFLICT(id) DO UPDATE SET name=excluded.name, path=excluded.path, "
      "last_seen_at=COALESCE(excluded.last_seen_at,source_apps.last_seen_at)",
      app.id, app.name, app.path, app.platform, touch ? std::optional<std::int64_t>(unix_now_ms()) : std::nullopt);
  if (!r) return std::unexpected(r.error());
  return {};
}

StorageResult<SourceAppRow> source_app_load(Connection& conn, const std::string& app_id) {
  auto row = conn.query_row(
      "SELECT id,name,path,platform,last_seen_at,excluded,(allow_inferred AND inference_confirmed),row_version,"
      "last_evidence FROM source_apps WHERE id=?1",
      [](const Row& r) -> StorageResult<SourceAppRow> {
        SourceAppRow out;
        auto id = r.get_text(0); if (!id) return std::unexpected(id.error());
        auto name = r.get_text(1); if (!name) return std::unexpected(name.error());
        auto path = r.get_text(2); if (!path) return std::unexpected(path.error());
        auto platform = r.get_text(3); if (!platform) return std::unexpected(platform.error());
        auto seen = r.get_opt_i64(4); if (!seen) return std::unexpected(seen.error());
        auto excluded = r.get_bool(5); if (!excluded) return std::unexpected(excluded.error());
        auto inference = r.get_bool(6); if (!inference) return std::unexpected(inference.error());
        auto version = r.get_i64(7); if (!version) return std::unexpected(version.error());
        auto evidence = r.get_opt_text(8); if (!evidence) return std::unexpected(evidence.error());
        out.id = *id; out.name = *name; out.path = *path; out.platform = *platform; out.last_seen_at = *seen;
        out.excluded = *excluded; out.inference_allowed = *inference; out.row_version = *version;
        if (*evidence) out.last_evidence = source_app_evidence_parse(**evidence);
        return out;
      },
      app_id);
  if (!row) return std::unexpected(row.error());
  if (!*row) return storage::storage_fail(storage::StorageError::sqlite("Query returned no rows"));
  auto tags = conn.query_all(
      "SELECT t.id FROM source_app_tags a JOIN tags t ON t.tag_pk=a.tag_pk WHERE a.app_id=?1 ORDER BY t.name_key,t.id",
      [](const Row& r) { return r.get_text(0); }, app_id);
  if (!tags) return std::unexpected(tags.error());
  (*row)->tag_ids = std::move(*tags);
  return std::move(**row);
}

StorageResult<bool> source_app_attribute_record(Connection& conn, RecordKind kind, const std::string& record_id,
                                                const std::optional<SourceAppInfo>& app) {
  if (!app) return false;
  struct Switches {
    bool apps = false, tags = false;
  };
  auto switches = conn.query_row(
      "SELECT s.enabled,t.enabled FROM source_app_settings s JOIN source_app_tag_settings t "
      "ON t.singleton=s.singleton WHERE s.singleton=1",
      [](const Row& r) -> StorageResult<Switches> {
        auto a = r.get_bool(0); if (!a) return std::unexpected(a.error());
        auto t = r.get_bool(1); if (!t) return std::unexpected(t.error());
        return Switches{*a, *t};
      });
  if (!switches) return std::unexpected(switches.error());
  if (!*switches) return storage::storage_fail(storage::StorageError::sqlite("Query returned no rows"));
  if (!(*switches)->apps) return false;
  if (auto r = source_app_upsert(conn, *app, true); !r) return std::unexpected(r.error());
  const std::string evidence(source_app_evidence_text(app->evidence));
  if (auto r = conn.execute("UPDATE source_apps SET last_evidence=?2 WHERE id=?1", app->id, evidence); !r)
    return std::unexpected(r.error());
  auto linked = conn.execute("INSERT OR IGNORE INTO source_app_records VALUES(?1,?2,?3,?4)",
                             std::string(storage::record_kind_text(kind)), record_id, app->id, evidence);
  if (!linked) return std::unexpected(linked.error());
  if (*linked == 0) return false;
  auto row = source_app_load(conn, app->id);
  if (!row) return std::unexpected(row.error());
  const bool screenshot =
      app->evidence == SourceAppEvidence::kScreenshotRegion || app->evidence == SourceAppEvidence::kScreenshotForeground;
  if (!screenshot && row->excluded) return false;
  if (app->evidence == SourceAppEvidence::kForeground && !row->inference_allowed) return false;

  const auto& k = storage::record_kind_table(kind);
  StorageResult<std::vector<std::int64_t>> attached;
  bool tag_made = false;
  if ((*switches)->tags && row->tag_ids.empty()) {
    auto name = storage::normalize_tag_name(row->name);
    if (!name) return false;
    auto made = conn.execute(
        "INSERT INTO tags(id,name,name_key) VALUES('tag_' || lower(hex(randomblob(16))),?1,?2) "
        "ON CONFLICT(name_key) DO NOTHING",
        name->first, name->second);
    if (!made) return std::unexpected(made.error());
    tag_made = *made > 0;
    attached = attach_tags(conn, kind,
                           "SELECT r." + std::string(k.key_column) + ", t.tag_pk FROM " + std::string(k.record_table) +
                               " r CROSS JOIN tags t WHERE r.id = ?1 AND t.name_key = ?2",
                           record_id, name->second);
  } else {
    attached = attach_tags(conn, kind,
                           "SELECT r." + std::string(k.key_column) + ", a.tag_pk FROM " + std::string(k.record_table) +
                               " r CROSS JOIN source_app_tags a WHERE r.id = ?1 AND a.app_id = ?2",
                           record_id, app->id);
  }
  if (!attached) return std::unexpected(attached.error());
  for (std::int64_t tag_pk : *attached)
    if (auto r = record_in_lan_session(conn, kind, record_id, tag_pk); !r) return std::unexpected(r.error());
  return tag_made || !attached->empty();
}

Json source_app_row_to_json(const SourceAppRow& row) {
  Json out = Json::object();
  out["id"] = row.id;
  out["name"] = row.name;
  out["path"] = row.path;
  out["platform"] = row.platform;
  out["lastSeenAt"] = row.last_seen_at ? Json(*row.last_seen_at) : Json(nullptr);
  out["lastEvidence"] = row.last_evidence ? Json(std::string(source_app_evidence_text(*row.last_evidence))) : Json(nullptr);
  out["excluded"] = row.excluded;
  out["allowInferred"] = row.inference_allowed;
  out["tagIds"] = row.tag_ids;
  out["rowVersion"] = row.row_version;
  return out;
}

StorageResult<bool> source_apps_enabled(storage::StorageState& state) {
  auto guard = storage::storage_lock_connection(state);
  if (!guard) return std::unexpected(guard.error());
  auto enabled = guard->connection().query_row("SELECT enabled FROM source_app_settings WHERE singleton=1",
                                               [](const Row& r) { return r.get_bool(0); });
  if (!enabled) return std::unexpected(enabled.error());
  if (!*enabled) return storage::storage_fail(storage::StorageError::sqlite("Query returned no rows"));
  return **enabled;
}

bool source_tracking_enabled(app::AppContext& app) {
  auto state = app.try_state<storage::StorageState>();
  if (!state) return false;
  auto enabled = source_apps_enabled(*state);
  return enabled && *enabled;
}

StorageResult<SourceAppOverview> source_app_overview_load(storage::StorageState& state) {
  return storage::storage_read_transaction(state, [](Connection& conn) -> StorageResult<SourceAppOverview> {
    SourceAppOverview out;
    auto switches = conn.query_row(
        "SELECT s.enabled,t.enabled FROM source_app_settings s JOIN source_app_tag_settings t "
        "ON t.singleton=s.singleton WHERE s.singleton=1",
        [](const Row& r) -> StorageResult<std::pair<bool, bool>> {
          auto a = r.get_bool(0); if (!a) return std::unexpected(a.error());
          auto t = r.get_bool(1); if (!t) return std::unexpected(t.error());
          return std::pair{*a, *t};
        });
    if (!switches) return std::unexpected(switches.error());
    if (!*switches) return storage::storage_fail(storage::StorageError::sqlite("Query returned no rows"));
    out.enabled = (*switches)->first;
    out.auto_tag_enabled = (*switches)->second;
    auto ids = conn.query_all("SELECT id FROM source_apps ORDER BY name COLLATE NOCASE,id",
                              [](const Row& r) { return r.get_text(0); });
    if (!ids) return std::unexpected(ids.error());
    auto handy = conn.query_row("SELECT enabled FROM source_app_integrations WHERE id='handy'",
                                [](const Row& r) { return r.get_bool(0); });
    if (!handy) return std::unexpected(handy.error());
    if (!*handy) return storage::storage_fail(storage::StorageError::sqlite("Query returned no rows"));
    out.handy_enabled = **handy;
    for (const auto& id : *ids) {
      auto row = source_app_load(conn, id);
      if (!row) return std::unexpected(row.error());
      out.applications.push_back(std::move(*row));
    }
    return out;
  });
}

}  // namespace tessmark::source_apps
