// Record filter predicates and the per-kind SQL expressions of the record lists.
#include "storage/storage_sql.h"


namespace tessmark::storage {
namespace {

std::string a(std::string_view alias) { return std::string(alias); }

std::string lan_transfer_received_sql(RecordKind kind, std::string_view alias) {
  std::string x = "COALESCE(json_type(" + a(alias) + ".unknown_json, '$.lanTransferReceived') = 'true', 0)";
  if (kind != RecordKind::kPaste) return x;
  return "(" + x + " OR (length(" + a(alias) + ".id) = 73 AND substr(" + a(alias) + ".id, 1, 9) = 'lan-live-' AND substr(" +
         a(alias) + ".id, 10) NOT GLOB '*[^0-9a-f]*'))";
}

std::string lan_received_sql(RecordKind kind, std::string_view alias) {
  std::vector<std::string_view> prefixes;
  switch (kind) {
    case RecordKind::kOcr: prefixes = {"lan-"}; break;
    case RecordKind::kPaste: prefixes = {"lan-paste-", "lan-live-"}; break;
    case RecordKind::kPathRef: prefixes = {"lan-file-"}; break;
  }
  std::string out = "(json_type(" + a(alias) + ".unknown_json, '$.lanSyncReceived') = 'true' OR " +
                    lan_transfer_received_sql(kind, alias);
  for (std::string_view p : prefixes) {
    const std::string al(alias);
    out += " OR (length(" + al + ".id) = " + std::to_string(p.size() + 64) + " AND substr(" + al + ".id, 1, " +
           std::to_string(p.size()) + ") = '" + std::string(p) + "' AND substr(" + al + ".id, " +
           std::to_string(p.size() + 1) + ") NOT GLOB '*[^0-9a-f]*')";
  }
  return out + ")";
}

std::string clipboard_origin_sql(RecordKind kind, std::string_view alias) {
  const std::string c = "COALESCE(json_type(" + a(alias) + ".unknown_json, '$.clipboard_collection') = 'object', 0)";
  const std::string m = "COALESCE(json_type(" + a(alias) + ".unknown_json, '$.clipboard_collection_manual') = 'true', 0)";
  if (kind == RecordKind::kPaste) return "(NOT " + m + " AND " + c + ")";
  const std::string_view prefix = kind == RecordKind::kOcr ? "clipboard-image-" : "clipboard-file-";
  const std::size_t n = prefix.size();
  const std::string t = "substr(" + a(alias) + ".id, " + std::to_string(n + 1) + ")";
  const std::string r = "substr(" + t + ", instr(" + t + ", '-') + 1)";
  const std::string p1 = "substr(" + t + ", 1, instr(" + t + ", '-') - 1)";
  const std::string p2 = "substr(" + r + ", 1, instr(" + r + ", '-') - 1)";
  const std::string p3 = "substr(" + r + ", instr(" + r + ", '-') + 1)";
  auto canonical = [](const std::string& p, std::string_view max) {
    return "(CAST(" + p + " AS INTEGER) BETWEEN 1 AND " + std::string(max) + " AND CAST(CAST(" + p +
           " AS INTEGER) AS TEXT) = " + p + ")";
  };
  return "(NOT " + m + " AND (" + c + " OR (substr(" + a(alias) + ".id, 1, " + std::to_string(n) + ") = '" +
         std::string(prefix) + "' AND " + canonical(p1, "4294967295") + " AND " + canonical(p2, "9223372036854775807") +
         " AND " + canonical(p3, "9223372036854775807") + ")))";
}

}  // namespace

StorageResult<void> bind_sql_values(Statement& stmt, const SqlValues& values) {
  int index = 0;
  for (const SqlValue& v : values) {
    ++index;
    auto r = std::holds_alternative<std::int64_t>(v) ? stmt.bind(index, std::get<std::int64_t>(v))
                                                     : stmt.bind(index, std::string_view(std::get<std::string>(v)));
    if (!r) return r;
  }
  return {};
}

std::string render_sql_values(const SqlValues& values) {
  std::string out = "[";
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (i) out += ',';
    if (std::holds_alternative<std::int64_t>(values[i])) {
      out += "int:" + std::to_string(std::get<std::int64_t>(values[i]));
    } else {
      // Length first: no text can run into the next value.
      const std::string& s = std::get<std::string>(values[i]);
      out += "text" + std::to_string(s.size()) + ":" + s;
    }
  }
  return out + "]";
}

std::string record_group_expression(RecordKind kind, std::string_view prefix) {
  const auto& t = record_kind_table(kind);
  const std::string k(t.text), g(t.legacy_group_key), p(prefix);
  return "COALESCE((SELECT m.group_id FROM content_group_members m WHERE m.kind='" + k + "' AND m.record_id=" + p +
         "id),\n        CASE WHEN json_type(" + p + "unknown_json,'$." + g + ".id')='text' THEN 'legacy:" + k +
         ":' || json_extract(" + p + "unknown_json,'$." + g + ".id') END)";
}

std::string cleanup_suggestion_sql(RecordKind kind, std::string_view alias) {
  if (kind == RecordKind::kPathRef) return "0";
  return "EXISTS(SELECT 1 FROM ai_cleanup_suggestions ac WHERE ac.kind='" + std::string(record_kind_text(kind)) +
         "' AND ac.record_id=" + a(alias) + ".id AND ac.state='suggested')";
}

std::optional<std::string> record_filter_sql(RecordKind kind, std::string_view alias,
                                             const std::vector<std::string>& tag_ids, SqlValues& values) {
  if (tag_ids.empty()) return std::nullopt;
  const auto& t = record_kind_table(kind);
  const std::string k(t.text);
  std::vector<std::string> conditions;
  std::vector<std::string> collected;
  for (const std::string& id : tag_ids) {
    if (id == "system:note") {
      conditions.push_back("EXISTS(SELECT 1 FROM record_notes rn WHERE rn.kind='" + k + "' AND rn.record_id=" + a(alias) +
                           ".id AND rn.content<>'')");
    } else if (id == "system:sync") {
      // Sync only: a record that came by transfer is offered under system:transfer.
      conditions.push_back("(" + lan_received_sql(kind, alias) + " AND NOT " + lan_transfer_received_sql(kind, alias) + ")");
    } else if (id == "system:group") {
      conditions.push_back("(" + record_group_expression(kind, a(alias) + ".") + " IS NOT NULL)");
    } else if (id == "system:archive") {
      conditions.push_back(a(alias) + ".archived_month IS NOT NULL");
    } else if (id == "system:transfer") {
      conditions.push_back(lan_transfer_received_sql(kind, alias));
    } else if (id == "system:clipboard") {
      conditions.push_back(clipboard_origin_sql(kind, alias));
    } else if (id == "system:ai-cleanup") {
      conditions.push_back(cleanup_suggestion_sql(kind, alias));
    } else if (id == "system:paste-versions") {
      conditions.push_back(kind == RecordKind::kPaste
                               ? "(" + a(alias) + ".kind='text' AND EXISTS(SELECT 1 FROM paste_text_versions pv WHERE pv.item_pk=" +
                                     a(alias) + ".item_pk))"
                               : std::string("0"));
    } else if (id == "system:recollected") {
      // matches through no condition of its own
    } else {
      collected.push_back(id);
    }
  }
  if (!collected.empty()) {
    std::string marks;
    for (std::size_t i = 0; i < collected.size(); ++i) marks += i ? ", ?" : "?";
    // A set of keys rather than a test per record: the links of the few tags lead the search.
    const std::string key(t.key_column);
    conditions.push_back(a(alias) + "." + key + " IN (SELECT rt." + key + " FROM " + std::string(t.tag_table) +
                         " rt JOIN tags tf ON tf.tag_pk = rt.tag_pk WHERE tf.id IN (" + marks + "))");
    for (auto& id : collected) values.emplace_back(id);
  }
  if (conditions.empty()) return std::nullopt;
  std::string out = "(";
  for (std::size_t i = 0; i < conditions.size(); ++i) out += (i ? " OR " : "") + conditions[i];
  return out + ")";
}

std::string record_scope_sql(RecordKind kind, std::string_view alias) {
  const auto& t = record_kind_table(kind);
  const std::string key(t.key_column);
  const std::string live = kind == RecordKind::kOcr ? "deleted_at_ms IS NULL" : "1";
  return a(alias) + "." + key + " IN (SELECT " + key + " FROM " + std::string(t.record_table) +
         " WHERE archived_month IS NULL AND " + live + "\n        UNION ALL SELECT " + key + " FROM " +
         std::string(t.history_pin_table) + ")";
}

std::string record_scope_row_sql(RecordKind kind, std::string_view alias) {
  const auto& t = record_kind_table(kind);
  const std::string r = a(alias) + ".";
  return "((" + r + "archived_month IS NULL" + (kind == RecordKind::kOcr ? " AND " + r + "deleted_at_ms IS NULL" : std::string()) +
         ") OR " + r + std::string(t.key_column) + " IN (SELECT " + std::string(t.key_column) + " FROM " +
         std::string(t.history_pin_table) + "))";
}

std::string record_entered_at_sql(RecordKind kind) {
  const auto& t = record_kind_table(kind);
  return "MAX(COALESCE((SELECT COALESCE(a.restored_at_ms,a.created_at_ms) FROM record_activity a WHERE a.kind='" +
         std::string(t.text) + "' AND a.record_id=r.id),r." + std::string(t.time_column) +
         "),COALESCE(CAST(json_extract(r.unknown_json,'$.lastImportedAtMs') AS INTEGER),0))";
}

std::string record_tag_ids_sql(RecordKind kind) {
  const auto& t = record_kind_table(kind);
  const std::string k(t.text), key(t.key_column);
  const std::string versions =
      kind == RecordKind::kPaste
          ? "(r.kind='text' AND EXISTS(SELECT 1 FROM paste_text_versions pv WHERE pv.item_pk=r.item_pk))"
          : "0";
  const std::string parts =
      "SELECT t.id AS id,0 AS category,t.name_key AS tag_name_key,t.tag_pk AS tag_order\n        FROM " +
      std::string(t.tag_table) + " rt JOIN tags t ON t.tag_pk=rt.tag_pk WHERE rt." + key + "=r." + key +
      " UNION ALL SELECT 'system:ai-cleanup',1,'',0 WHERE " + cleanup_suggestion_sql(kind, "r") +
      " UNION ALL SELECT 'system:note',2,'',0 WHERE EXISTS(SELECT 1 FROM record_notes rn WHERE rn.kind='" + k +
      "' AND rn.record_id=r.id AND rn.content<>'')" + " UNION ALL SELECT 'system:paste-versions',3,'',0 WHERE " +
      versions + " UNION ALL SELECT 'system:archive',4,'',0 WHERE r.archived_month IS NOT NULL";
  return "(SELECT json_group_array(id) FROM (" + parts + " ORDER BY category,tag_name_key,tag_order))";
}

}  // namespace tessmark::storage
