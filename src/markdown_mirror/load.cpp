// What a page shows of one record: the record as the history export reads it, its tag and
// group names, note and source application, or for a private record only its redacted text
// (and a digest in place of its id). Records the configuration leaves out answer none.
#include "markdown_mirror/mirror_internal.h"
#include "privacy_management/privacy_management.h"
#include "records/record_lists.h"
#include "support/hash.h"

namespace tessmark::markdown_mirror {

storage::StorageResult<std::optional<PageInputs>> mirror_record_load(storage::Connection& conn, const std::string& data_dir,
                                                                     const Config& config, RecordKind kind,
                                                                     const std::string& id) {
  using None = std::optional<PageInputs>;
  if (std::find(config.kinds.begin(), config.kinds.end(), kind) == config.kinds.end()) return None{};
  auto condition = history_export::history_export_scope_condition(kind, mirror_export_filter(config));
  condition.sql += " AND r.id = ?";
  condition.values.emplace_back(id);
  std::vector<records::ExportRecordRow> rows;
  if (auto r = records::export_record_rows(conn, data_dir, kind, condition.sql, condition.values, rows); !r)
    return std::unexpected(r.error());
  if (rows.empty()) return None{};
  PageInputs inputs;
  inputs.record = std::move(rows.back());
  auto tag_ids = storage::record_tag_ids(conn, kind, id);
  if (!tag_ids) return std::unexpected(tag_ids.error());
  const bool is_private = privacy_management::tags_contain_system_private(*tag_ids);
  if (is_private && !config.include_redacted) return None{};
  if (!config.include_collected && storage::json_clipboard_collection_flag(kind, id, inputs.record.extra)) return None{};
  auto facts = records::mirror_record_facts(conn, kind, id, *tag_ids);
  if (!facts) return std::unexpected(facts.error());
  if (!config.include_received && storage::record_json_lan_received(kind, id, facts->extra)) return None{};
  if (!config.group_ids.empty() &&
      (!facts->group_id ||
       std::find(config.group_ids.begin(), config.group_ids.end(), *facts->group_id) == config.group_ids.end()))
    return None{};
  std::optional<std::string> note;
  if (config.include_notes) {
    auto read = storage::record_note_read(conn, kind, id);
    if (!read) return std::unexpected(read.error());
    note = read->content;
  }
  if (!is_private) {
    inputs.title = mirror_text_title(inputs.record);
    if (facts->group_name) inputs.groups.push_back(*facts->group_name);
    inputs.tags = std::move(facts->tag_names);
    inputs.note = std::move(note);
    inputs.source_app = std::move(facts->source_app);
    return std::optional(std::move(inputs));
  }
  // A stale, pending or unsettled redaction never shows text: the record is left out.
  auto segments = privacy_management::privacy_redacted_record_text(conn, kind, id);
  if (!segments) return std::unexpected(segments.error());
  if (!*segments) return None{};
  std::string text;
  for (const auto& s : **segments) text += s.text;
  auto& r = inputs.record;
  r.content = std::move(text);
  r.id = sha256_hex(std::string(storage::record_kind_text(kind)) + ":" + id);
  r.filename.reset();
  r.image_path.reset();
  r.file_path.reset();
  r.backup_path.reset();
  r.edited_image_path.reset();
  r.annotation.reset();
  inputs.redacted = true;
  return std::optional(std::move(inputs));
}

}  // namespace tessmark::markdown_mirror
