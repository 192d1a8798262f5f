// The store's record of parts edited here (storage/local_edits.h): one row per record and
// part, a row of kind '' holding since when edits are kept.
#include "storage/local_edits.h"

#include <array>

#include "storage/storage_sql.h"
#include "support/clock.h"

namespace tessmark::storage {

namespace {

// Keeps one timestamp per record and part in record_local_edits: noting an edit stamps the part
// with the current time, a read turns one record's rows into a map, and forgetting deletes rows up
// to a given time. The enum value indexes this array on the way in and a search over it gives the
// value back, so the names must stay in the order of EditedPart.
constexpr std::array<std::string_view, 6> kPartNames = {"text", "favorite", "group", "tags", "note", "pins"};

std::string_view part_name(EditedPart part) { return kPartNames[static_cast<std::size_t>(part)]; }

std::optional<EditedPart> part_from_name(std::string_view name) {
  // The index found is the enum value: "tags" is at index 3, which is kTags.
  for (std::size_t i = 0; i < kPartNames.size(); ++i)
    if (kPartNames[i] == name) return static_cast<EditedPart>(i);
  return std::nullopt;
}

}  // namespace

StorageResult<void> local_edit_note(Connection& conn, RecordKind kind, std::string_view id, EditedPart part) {
  // Noting the same part twice moves the time on its one row, so a part edited again after a
  // delivery outlives the forgetting of that delivery.
  auto r = conn.execute(
      "INSERT INTO record_local_edits(kind, record_id, part, edited_at_ms) VALUES (?1, ?2, ?3, ?4) "
      "ON CONFLICT(kind, record_id, part) DO UPDATE SET edited_at_ms = excluded.edited_at_ms",
      std::string(record_kind_text(kind)), std::string(id), std::string(part_name(part)), unix_now_ms());
  if (!r) return std::unexpected(r.error());
  return {};
}

StorageResult<std::map<EditedPart, std::int64_t>> local_edits_read(Connection& conn, RecordKind kind,
                                                                   std::string_view id) {
  std::map<EditedPart, std::int64_t> out;
  auto rows = conn.query_all(
      "SELECT part, edited_at_ms FROM record_local_edits WHERE kind = ?1 AND record_id = ?2",
      [](const Row& r) -> StorageResult<std::pair<std::string, std::int64_t>> {
        auto part = r.get_text(0);
        auto at = r.get_i64(1);
        if (!part) return std::unexpected(part.error());
        if (!at) return std::unexpected(at.error());
        return std::pair{std::move(*part), *at};
      },
      std::string(record_kind_text(kind)), std::string(id));
  if (!rows) return std::unexpected(rows.error());
  for (const auto& [name, at] : *rows)
    if (auto part = part_from_name(name)) out[*part] = at;  // a part a later version added is unknown here
  return out;
}

StorageResult<std::optional<std::int64_t>> local_edits_kept_since(Connection& conn) {
  auto since = conn.query_row("SELECT edited_at_ms FROM record_local_edits WHERE kind = '' AND part = 'since'",
                              [](const Row& r) { return r.get_i64(0); });
  if (!since) return std::unexpected(since.error());
  return *since;
}

StorageResult<std::int64_t> local_edits_forget_until(Connection& conn, std::int64_t delivered_ms) {
  // The row of kind '' is spared because it tells since when edits are kept, whatever its time.
  // The bound is inclusive: with delivered_ms 1000, an edit at 1000 goes and one at 1001 stays.
  return conn.execute("DELETE FROM record_local_edits WHERE kind <> '' AND edited_at_ms <= ?1", delivered_ms);
}

}  // namespace tessmark::storage
