// The numbered schema layout (seven scripts, user_version 7), the ensure sequence run at
// every open, and the AI change-history schema and triggers it contains.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "storage/storage_sql.h"

namespace tessmark::storage {

inline constexpr std::int64_t kSchemaVersion = 7;
inline constexpr int kSchemaScriptCount = 7;

// Script n (1..7): base, annotations, tags, favourite pins, paste and path-reference pins,
// history and favourite pins of pastes and path references, archive pins.
std::string_view schema_script(int number);

// One object of the numbered layout as the schema check expects it.
struct LayoutObject {
  std::string type, name, normalized_sql;
};
// The indexes, triggers and key tables the scripts make, sorted by type and name, read from the
// scripts' own text (what SQLite stores for each statement).
const std::vector<LayoutObject>& numbered_layout_objects();

StorageResult<std::int64_t> read_user_version(Connection& conn);
// 0 (new), 4, 5, 6 (upgradable) and 7 (current).
bool is_migratable_version(std::int64_t version);

// The tables, triggers and repairs ensured at every open, inside the caller's transaction.
StorageResult<void> run_ensure_sequence(Connection& conn);
// Runs a batch of schema statements, leaving out each CREATE ... IF NOT EXISTS whose object the
// store already holds: it would change nothing, yet SQLite parses the whole statement.
StorageResult<void> execute_ensure_batch(Connection& conn, std::string_view sql);
// Part of that sequence: the AI change-history tables, repairs and receipt triggers.
StorageResult<void> ensure_ai_history(Connection& conn);
// The summary counts kept by triggers, created and filled when missing.
StorageResult<void> ensure_record_tallies(Connection& conn);
// The AI-tracking triggers of content groups, the sequence's last step.
StorageResult<void> ensure_content_group_ai_triggers(Connection& conn);

// Part of that sequence: the record lists' key rows and counts, built once when missing.
StorageResult<void> ensure_record_list_keys(Connection& conn);
// Part of that sequence: the one- and two-character text index of the records, filled once
// when missing.
StorageResult<void> ensure_short_text_index(Connection& conn);
// The tokenizer that index is written and read with: on every connection, as the application
// functions are.
StorageResult<void> register_short_text_tokenizer(sqlite3* db);

// The key rows recomputed from the records, as a SELECT of the key table's columns.
std::string record_list_keys_recomputed_sql();

// Current time in milliseconds as an SQL expression (needs the registered unixepoch).
inline constexpr std::string_view kNowMsSql = "CAST(round(unixepoch('subsec') * 1000) AS INTEGER)";

}  // namespace tessmark::storage
