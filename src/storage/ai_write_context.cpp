// Installing and clearing the AI write context rows inside a write transaction.

#include "storage/record_facets.h"
#include "storage/storage_sql.h"

namespace tessmark::storage {
namespace {
thread_local std::optional<AiWriteContext> t_context;

// The head of the scope insert for one kind; the predicate and ")" follow.
std::string record_scope_insert_sql(RecordKind kind) {
  const std::string_view table = kind == RecordKind::kOcr     ? "ocr_records"
                                 : kind == RecordKind::kPaste ? "paste_items"
                                                              : "path_references";
  return "INSERT OR IGNORE INTO ai_write_scope(kind, record_id) SELECT '" + std::string(record_kind_text(kind)) +
         "', r.id FROM " + std::string(table) + " r WHERE (";
}
}  // namespace

const std::optional<AiWriteContext>& current_ai_write_context() { return t_context; }

AiWriteContextScope::AiWriteContextScope(std::optional<AiWriteContext> context) : previous_(std::move(t_context)) {
  t_context = std::move(context);
}
AiWriteContextScope::~AiWriteContextScope() { t_context = std::move(previous_); }

StorageResult<void> ai_write_context_begin(Connection& conn) {
  if (auto r = conn.execute_batch("DELETE FROM ai_write_context; DELETE FROM ai_write_scope;"); !r) return r;
  // A thread that installed nothing still writes its row, with the empty source, so writers
  // inside the transaction (privacy marks) always find one; the triggers read it as 'system'.
  static const AiWriteContext kNone{std::nullopt, "", {}, std::nullopt, {}};
  const AiWriteContext& ctx = t_context ? *t_context : kNone;
  Json approved = Json::array();
  for (const auto& id : ctx.approved) approved.push_back(id);
  auto inserted = conn.execute(
      "INSERT INTO ai_write_context(singleton, operation_id, source, approved_json, sequence_start) "
      "VALUES (1, ?1, ?2, ?3, (SELECT COALESCE(MAX(sequence), 0) FROM ai_changes))",
      ctx.operation_id, ctx.source, json_compact(approved));
  if (!inserted) return std::unexpected(inserted.error());
  for (const AiScopePredicate& predicate : ctx.scope_predicates) {
    // Private records stay out of every AI operation's reach, whatever its filter says.
    SqlValues values(predicate.values.begin(), predicate.values.end());
    const auto is_private = record_filter_sql(predicate.kind, "r", {std::string(kSystemTagPrivate)}, values);
    auto stmt = conn.prepare(record_scope_insert_sql(predicate.kind) + predicate.sql + ")" +
                             (is_private ? " AND NOT (" + *is_private + ")" : std::string()));
    if (!stmt) return std::unexpected(stmt.error());
    if (auto b = bind_sql_values(*stmt, values); !b) return b;
    if (auto r = stmt->run(); !r) return std::unexpected(r.error());
  }
  if (ctx.scope) {
    for (const auto& [kind, record_id] : *ctx.scope) {
      auto r = conn.execute("INSERT OR IGNORE INTO ai_write_scope(kind, record_id) VALUES (?1, ?2)",
                            record_kind_text(kind), record_id);
      if (!r) return std::unexpected(r.error());
    }
  }
  return {};
}

StorageResult<void> ai_write_context_finish(Connection& conn) {
  // Changes of this operation since the context began, to records outside its scope
  // that it did not create itself, are side effects it was not allowed.
  auto denied = conn.query_value<std::int64_t>(
      "SELECT EXISTS (SELECT 1 FROM ai_write_context w JOIN ai_changes c ON c.operation_id = w.operation_id "
      "WHERE w.singleton = 1 AND w.operation_id IS NOT NULL AND c.sequence > w.sequence_start AND c.kind <> 'tag' "
      "AND NOT EXISTS (SELECT 1 FROM ai_write_scope s WHERE s.kind = c.kind AND s.record_id = c.record_id) "
      "AND NOT EXISTS (SELECT 1 FROM ai_changes k WHERE k.operation_id = c.operation_id AND k.kind = c.kind "
      "AND k.record_id = c.record_id AND k.field = 'record' AND k.before_json = 'null'))");
  if (!denied) return std::unexpected(denied.error());
  if (*denied) {
    (void)conn.execute_batch("DELETE FROM ai_write_context; DELETE FROM ai_write_scope;");  // the denial below is the answer; the connection drops the scope when it rolls back
    return storage_fail(StorageError::invalid_data("AI_SCOPE_SIDE_EFFECT_DENIED"));
  }
  return conn.execute_batch("DELETE FROM ai_write_context; DELETE FROM ai_write_scope;");
}

}  // namespace tessmark::storage
