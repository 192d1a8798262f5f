// Annotation documents of record images: one document per source image file, pointing at
// its rendered PNG; the collection queue gives back images a new document needs, and
// receives rendered images a document stops using.
#include <limits>

#include "storage/storage_sql.h"
#include "history_commands/command_support.h"
#include "history_commands/record_commands.h"
#include "support/text.h"

namespace tessmark::history_commands {

using storage::Connection;

namespace {

// Keeps one annotation document for a source image file and hands it back with the path of its
// rendered picture. Reads load a row under the connection lock, then turn it into the reply after
// the lock is released. Saves and deletes run in a write transaction that also adjusts
// asset_gc_queue, so the reference and the queue change together. A save first takes both files
// out of the queue, then writes the row, then offers the replaced rendering to the queue; that
// last step must see the table as it stands without the old reference.
struct AnnotationRow {
  std::int64_t source = 0, rendered = 0;
  Json document;
  std::int64_t source_width = 0, source_height = 0, output_width = 0, output_height = 0, updated_at_ms = 0;
};

// The lambda reads columns by position, so the SELECT list and the indexes below must change
// together. A source with no document gives an empty optional, which callers keep apart from a
// storage error.
StorageResult<std::optional<AnnotationRow>> annotation_document_load(Connection& conn, std::int64_t source) {
  return conn.query_row(
      "SELECT source_asset_file_pk, rendered_asset_file_pk, document_json, source_width, source_height, "
      "output_width, output_height, updated_at_ms FROM annotation_documents WHERE source_asset_file_pk = ?1",
      [](const storage::Row& r) -> StorageResult<AnnotationRow> {
        AnnotationRow a;
        // The two keys sit in columns 0 and 1, ahead of the JSON in column 2, hence the separate
        // pointer array for the integers that follow it.
        std::int64_t* ints[] = {&a.source, &a.rendered};
        for (int i = 0; i < 2; ++i) {
          auto v = r.get_i64(i);
          if (!v) return std::unexpected(v.error());
          *ints[i] = *v;
        }
        auto doc = r.get_json(2);
        if (!doc) return std::unexpected(doc.error());
        a.document = std::move(*doc);
        // Filled from column 3 on: i = 0 reads source_width from column 3 and i = 4 reads
        // updated_at_ms from column 7.
        std::int64_t* rest[] = {&a.source_width, &a.source_height, &a.output_width, &a.output_height, &a.updated_at_ms};
        for (int i = 0; i < 5; ++i) {
          auto v = r.get_i64(3 + i);
          if (!v) return std::unexpected(v.error());
          *rest[i] = *v;
        }
        return a;
      },
      source);
}

// Reads just the rendered key. Save and delete call it before they change the row, because
// afterwards the old key can no longer be found here.
StorageResult<std::optional<std::int64_t>> annotation_rendered_asset_pk_load(Connection& conn, std::int64_t source) {
  return conn.query_row("SELECT rendered_asset_file_pk FROM annotation_documents WHERE source_asset_file_pk = ?1",
                        [](const storage::Row& r) { return r.get_i64(0); }, source);
}

// Withdraws a file from the collection queue so that a document may refer to it. Runs on the
// caller's connection, inside the save transaction.
StorageResult<void> annotation_asset_gc_rescue(Connection& conn, std::int64_t pk) {
  struct Entry {
    std::string state;
    std::optional<std::string> quarantine;
  };
  auto entry = conn.query_row(
      "SELECT state, quarantine_path FROM asset_gc_queue WHERE asset_file_pk = ?1",
      [](const storage::Row& r) -> StorageResult<Entry> {
        auto s = r.get_text(0); if (!s) return std::unexpected(s.error());
        auto q = r.get_opt_text(1); if (!q) return std::unexpected(q.error());
        return Entry{*s, *q};
      },
      pk);
  if (!entry) return std::unexpected(entry.error());
  // Not queued, so there is nothing to withdraw.
  if (!*entry) return {};
  // A pending entry without a quarantine path can be cancelled by deleting its row. In a different
  // state, or with a path set, deleting the row would not undo the work already begun on the file,
  // so the save is refused.
  if ((*entry)->state == "pending" && !(*entry)->quarantine) {
    if (auto d = conn.execute("DELETE FROM asset_gc_queue WHERE asset_file_pk = ?1", pk); !d)
      return std::unexpected(d.error());
    return {};
  }
  return storage::storage_fail(
      StorageError::invalid_data("资源已进入 GC 物理阶段，不能建立标注引用：asset_file_pk=" + std::to_string(pk)));
}

// Builds the reply from a stored row. The rendered file must resolve: a document whose picture
// cannot be found is reported as an integrity error rather than returned without a path.
StorageResult<Json> annotation_document_to_dto(storage::StorageState& state, const AnnotationRow& row) {
  auto path = storage::asset_file_resolve_verified(state, row.rendered);
  if (!path) return std::unexpected(path.error());
  if (!*path)
    return storage::storage_fail(
        StorageError::integrity("标注文档渲染图不可解析：asset_file_pk=" + std::to_string(row.rendered)));
  // The columns are 64-bit while the front end sends 32-bit sizes, so stored values are
  // range-checked again: 4294967295 passes, 4294967296 and -1 fail. Zero passes here, although a
  // save refuses it.
  const std::pair<const char*, std::int64_t> sizes[] = {{"source_width", row.source_width},
                                                        {"source_height", row.source_height},
                                                        {"output_width", row.output_width},
                                                        {"output_height", row.output_height}};
  for (const auto& [name, value] : sizes)
    if (value < 0 || value > std::numeric_limits<std::uint32_t>::max())
      return storage::storage_fail(StorageError::integrity(std::string("标注文档 ") + name + " 超出 u32 范围：" +
                                                           std::to_string(value)));
  Json out = Json::object();
  out["sourceAssetFilePk"] = row.source;
  out["renderedAssetFilePk"] = row.rendered;
  // JSON strings must be valid UTF-8, which a file system path need not be.
  out["renderedPath"] = utf8_lossy(**path);
  out["documentJson"] = row.document;
  out["sourceWidth"] = row.source_width;
  out["sourceHeight"] = row.source_height;
  out["outputWidth"] = row.output_width;
  out["outputHeight"] = row.output_height;
  out["updatedAtMs"] = row.updated_at_ms;
  return out;
}

}  // namespace

std::expected<Json, std::string> get_image_annotation_document_body(storage::StorageState& state,
                                                                    std::int64_t source) {
  if (source <= 0) return fail_text(StorageError::invalid_data("标注原图 asset_file_pk 必须为正整数"));
  // Declared outside the block so that the row outlives the guard; the connection lock is released
  // before the reply resolves the file through `state`.
  std::optional<AnnotationRow> row;
  {
    auto guard = storage::storage_lock_connection(state);
    if (!guard) return fail_text(guard.error());
    auto loaded = annotation_document_load(guard->connection(), source);
    if (!loaded) return fail_text(loaded.error());
    row = std::move(*loaded);
  }
  // No document is a normal answer, sent as JSON null, not an error.
  if (!row) return Json(nullptr);
  auto dto = annotation_document_to_dto(state, *row);
  if (!dto) return fail_text(dto.error());
  return *dto;
}

// Expects the seven fields to be present with decodable numbers, which the command wrapper checks
// first; `at` and `get` throw otherwise. The checks that need no database come before the
// transaction, so bad input is turned away without opening one.
std::expected<Json, std::string> upsert_image_annotation_document_body(storage::StorageState& state, const Json& input) {
  const std::int64_t source = input.at("sourceAssetFilePk").get<std::int64_t>();
  const std::int64_t rendered = input.at("renderedAssetFilePk").get<std::int64_t>();
  const Json& document = input.at("documentJson");
  const std::uint32_t sizes[] = {input.at("sourceWidth").get<std::uint32_t>(), input.at("sourceHeight").get<std::uint32_t>(),
                                 input.at("outputWidth").get<std::uint32_t>(), input.at("outputHeight").get<std::uint32_t>()};
  if (source <= 0 || rendered <= 0)
    return fail_text(StorageError::invalid_data("标注 source/rendered asset_file_pk 必须为正整数"));
  if (source == rendered) return fail_text(StorageError::invalid_data("标注渲染图必须是独立于原图的资源 occurrence"));
  for (auto s : sizes)
    if (s == 0) return fail_text(StorageError::invalid_data("标注 source/output 尺寸必须大于 0"));
  if (!document.is_object()) return fail_text(StorageError::invalid_data("标注文档 documentJson 必须是 JSON 对象"));
  // The same compact text is measured here and bound to the INSERT, so the limit applies to what
  // is stored, counted in bytes. Exactly 33554432 bytes is accepted, one more is refused.
  const std::string text = json_compact(document);
  if (text.size() > 33'554'432) return fail_text(StorageError::invalid_data("标注文档 documentJson 超过 32 MiB 限制"));
  // One time value serves both the document's updated_at_ms and the queue entry of a replaced
  // rendering.
  const std::int64_t now = unix_now_ms();
  auto row = storage::storage_write_transaction(state, [&](Connection& conn) -> StorageResult<AnnotationRow> {
    auto present = conn.query_row("SELECT is_present FROM asset_files WHERE asset_file_pk = ?1",
                                  [](const storage::Row& r) { return r.get_bool(0); }, source);
    if (!present) return std::unexpected(present.error());
    // Two separate outcomes: an empty optional means that the row does not exist, while a false
    // value below means that the file is known but not present.
    if (!*present) return storage::storage_fail(StorageError::not_found("标注原图资源", std::to_string(source)));
    if (!**present)
      return storage::storage_fail(StorageError::invalid_data("标注原图资源当前不可用：asset_file_pk=" + std::to_string(source)));
    struct RenderedRow {
      std::optional<std::string> managed;
      std::string role;
      bool present = false;
    };
    auto r = conn.query_row(
        "SELECT managed_path, role, is_present FROM asset_files WHERE asset_file_pk = ?1",
        [](const storage::Row& row) -> StorageResult<RenderedRow> {
          auto m = row.get_opt_text(0); if (!m) return std::unexpected(m.error());
          auto role = row.get_text(1); if (!role) return std::unexpected(role.error());
          auto p = row.get_bool(2); if (!p) return std::unexpected(p.error());
          return RenderedRow{*m, *role, *p};
        },
        rendered);
    if (!r) return std::unexpected(r.error());
    if (!*r) return storage::storage_fail(StorageError::not_found("标注渲染图资源", std::to_string(rendered)));
    const auto& rr = **r;
    // The rendering must have the right role, be present, and be a managed file under the
    // annotations folder. With role rendered_png, "assets/annotations/a.png" qualifies; the same
    // name in another folder, or a null managed_path, does not.
    const bool available = rr.role == "rendered_png" && rr.present && rr.managed &&
                           rr.managed->starts_with("assets/annotations/") && rr.managed->ends_with(".png");
    if (!available)
      return storage::storage_fail(StorageError::invalid_data(
          "renderedAssetFilePk 必须引用可用的 annotations/rendered_png PNG：asset_file_pk=" + std::to_string(rendered)));
    // Both files are withdrawn from the queue before the row refers to them. If either is past the
    // pending stage, the lambda returns before the document is written.
    if (auto g = annotation_asset_gc_rescue(conn, source); !g) return std::unexpected(g.error());
    if (auto g = annotation_asset_gc_rescue(conn, rendered); !g) return std::unexpected(g.error());
    // Has to be read before the upsert, which overwrites this key.
    auto earlier = annotation_rendered_asset_pk_load(conn, source);
    if (!earlier) return std::unexpected(earlier.error());
    // The conflict target is the source key, so a second save for an image replaces its document
    // in place instead of adding another.
    auto up = conn.execute(
        "INSERT INTO annotation_documents (source_asset_file_pk, rendered_asset_file_pk, document_json, source_width, "
        "source_height, output_width, output_height, updated_at_ms) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8) "
        "ON CONFLICT(source_asset_file_pk) DO UPDATE SET rendered_asset_file_pk = excluded.rendered_asset_file_pk, "
        "document_json = excluded.document_json, source_width = excluded.source_width, "
        "source_height = excluded.source_height, output_width = excluded.output_width, "
        "output_height = excluded.output_height, updated_at_ms = excluded.updated_at_ms",
        source, rendered, text, std::int64_t{sizes[0]}, std::int64_t{sizes[1]}, std::int64_t{sizes[2]},
        std::int64_t{sizes[3]}, now);
    if (!up) return std::unexpected(up.error());
    // Must follow the upsert, since the queue call tests whether the file is still referenced. If
    // source 7 moves from rendering 20 to 21, file 20 is offered to the queue; saving again with
    // 20 leaves it alone.
    if (*earlier && **earlier != rendered)
      if (auto rel = storage::asset_gc_enqueue_if_unreferenced(conn, **earlier, now); !rel)
        return std::unexpected(rel.error());
    // The reply is built from the row as stored, read inside the same transaction, not from the
    // input.
    auto back = annotation_document_load(conn, source);
    if (!back) return std::unexpected(back.error());
    if (!*back) return storage::storage_fail(StorageError::sqlite("Query returned no rows"));
    return std::move(**back);
  });
  if (!row) return fail_text(row.error());
  auto dto = annotation_document_to_dto(state, *row);
  if (!dto) return fail_text(dto.error());
  return *dto;
}

// Answers true when a document was removed and false when there was none, so repeating a delete is
// not an error.
std::expected<Json, std::string> delete_image_annotation_document_body(storage::StorageState& state,
                                                                       std::int64_t source) {
  if (source <= 0) return fail_text(StorageError::invalid_data("标注原图 asset_file_pk 必须为正整数"));
  const std::int64_t now = unix_now_ms();
  auto deleted = storage::storage_write_transaction(state, [&](Connection& conn) -> StorageResult<bool> {
    // The rendered key is fetched first because the DELETE below discards it.
    auto rendered = annotation_rendered_asset_pk_load(conn, source);
    if (!rendered) return std::unexpected(rendered.error());
    if (!*rendered) return false;
    if (auto d = conn.execute("DELETE FROM annotation_documents WHERE source_asset_file_pk = ?1", source); !d)
      return std::unexpected(d.error());
    // Runs after the DELETE so that this document no longer counts as a reference to the
    // rendering. The source image is not offered to the queue.
    if (auto rel = storage::asset_gc_enqueue_if_unreferenced(conn, **rendered, now); !rel)
      return std::unexpected(rel.error());
    return true;
  });
  if (!deleted) return fail_text(deleted.error());
  return Json(*deleted);
}

}  // namespace tessmark::history_commands
