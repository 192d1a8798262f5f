// SQL pieces shared by every record list: bound values, the tag filter predicate with the
// system pseudo tags, the history scope and the entered-at time of a record. Builders only
// ever put fixed texts into SQL; request values go to the bound-value list.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "storage/record_kind.h"
#include "storage/sql.h"
#include "storage/storage.h"

namespace tessmark::storage {

// A value bound to one "?" placeholder; builders only add integers and texts.
using SqlValue = std::variant<std::int64_t, std::string>;
using SqlValues = std::vector<SqlValue>;

// Binds values to ?1..?n in list order.
StorageResult<void> bind_sql_values(Statement& stmt, const SqlValues& values);
// "[int:5,text:\"a\"]": type and content of each value, so different lists never read alike.
std::string render_sql_values(const SqlValues& values);

// The record passes when it carries any of the tags; none for an empty list. Appends the
// values of its placeholders to `values` in placeholder order.
std::optional<std::string> record_filter_sql(RecordKind kind, std::string_view alias,
                                             const std::vector<std::string>& tag_ids, SqlValues& values);

// The kind's history list: active records plus the ones pinned in its history pin list.
std::string record_scope_sql(RecordKind kind, std::string_view alias);
// When the record entered the list it is shown in (activity time, later import), alias "r.".
std::string record_entered_at_sql(RecordKind kind);
std::string cleanup_suggestion_sql(RecordKind kind, std::string_view alias);
// The record's group id: its content group, else its legacy group "legacy:<kind>:<id>".
std::string record_group_expression(RecordKind kind, std::string_view prefix);
// The record's tag ids (own tags, then the system tags its state gives) as a JSON array
// text, for the select list of a query over the kind's table aliased r.
std::string record_tag_ids_sql(RecordKind kind);

}  // namespace tessmark::storage
