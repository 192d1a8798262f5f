// Record notes: one free-text note per record, written with optimistic versions.
#include <chrono>

#include "storage/facet_sql.h"
#include "storage/local_edits.h"
#include "storage/privacy_marks.h"
#include "storage/record_facets.h"
#include "storage/storage_sql.h"
#include "support/text.h"

namespace tessmark::storage {

namespace {

// Decodes one UTF-8 code point; false on an invalid sequence.
bool next_code_point(std::string_view s, std::size_t& i, char32_t& cp) {
  auto b = static_cast<unsigned char>(s[i]);
  // The lead byte tells the length: 110xxxxx is 2, 1110xxxx is 3, 11110xxx is 4. A stray
  // continuation byte gives 0 and fails, as does a sequence cut off by the end of the text.
  int len = b < 0x80 ? 1 : (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xE ? 3 : (b >> 3) == 0x1E ? 4 : 0;
  if (len == 0 || i + static_cast<std::size_t>(len) > s.size()) return false;
  cp = len == 1 ? b : len == 2 ? (b & 0x1F) : len == 3 ? (b & 0x0F) : (b & 0x07);
  // Each further byte adds six bits: for C3 A9 the lead leaves 3, and 3 * 64 + 0x29 is 0xE9.
  for (int k = 1; k < len; ++k) {
    auto c = static_cast<unsigned char>(s[i + static_cast<std::size_t>(k)]);
    if ((c >> 6) != 0x2) return false;
    cp = (cp << 6) | (c & 0x3F);
  }
  // The position moves only on success, past the whole sequence. The caller must keep it below the
  // size of the text, as the first byte is read unchecked.
  i += static_cast<std::size_t>(len);
  return true;
}

// The Unicode White_Space set. Some of it, such as 0x0B and 0x85, never gets here from
// note_content_normalize, which refuses those as control characters first.
bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

StorageError invalid_content() { return StorageError::invalid_data("note_invalid_content"); }

}  // namespace

// Works in two passes: the first only judges the text, the second copies it with every line end
// made "\n". Spaces around other text are kept, and normalizing a result again gives the same
// text.
StorageResult<std::string> note_content_normalize(std::string_view text) {
  if (!is_valid_utf8(text)) return storage_fail(invalid_content());
  // Counted before line ends are folded, in UTF-16 units: "\r\n" counts as two, and so does a
  // character above U+FFFF.
  if (utf16_length(text) > 10000) return storage_fail(invalid_content());
  bool only_space = true;
  for (std::size_t i = 0; i < text.size();) {
    char32_t cp = 0;
    if (!next_code_point(text, i, cp)) return storage_fail(invalid_content());
    if ((cp < 0x20 && cp != '\t' && cp != '\n' && cp != '\r') || (cp >= 0x7F && cp <= 0x9F))
      return storage_fail(invalid_content());
    if (!is_white_space(cp)) only_space = false;
  }
  // Text without a visible character becomes the empty note; the empty text takes this way too, as
  // the loop never runs for it.
  if (only_space) return std::string();
  std::string out;
  out.reserve(text.size());
  // Going byte by byte is enough, since 0x0D cannot occur inside a multi-byte UTF-8 sequence.
  // "a\r\nb\rc" becomes "a\nb\nc".
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r') {
      out.push_back('\n');
      if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
    } else {
      out.push_back(text[i]);
    }
  }
  return out;
}

StorageResult<RecordNote> record_note_read(Connection& conn, RecordKind kind, const std::string& id) {
  // The limit is in bytes, not characters.
  if (id.empty() || id.size() > 512) return storage_fail(StorageError::invalid_data("note_invalid_record"));
  const auto& k = record_kind_table(kind);
  // The record itself is looked up first, so an id that is absent or fails its kind's live
  // condition is an error, while a record without a note is not.
  std::string sql = "SELECT unknown_json FROM " + std::string(k.record_table) + " WHERE id=?1" +
                    (k.live_condition.empty() ? std::string() : " AND " + std::string(k.live_condition));
  auto st = facet_sql::prepare_bound(conn, sql, id);
  if (!st) return std::unexpected(st.error());
  auto row = st->step();
  if (!row) return std::unexpected(row.error());
  if (!*row) return storage_fail(StorageError::not_found("备注记录", id));
  auto unknown = st->text_at(0);
  if (!unknown) return std::unexpected(unknown.error());
  // Needed for the privacy reason below; a record whose JSON does not parse fails the whole read,
  // even if its note is sound.
  auto parsed = json_parse(*unknown);
  if (!parsed) return storage_fail(StorageError::invalid_data("note_record_unreadable"));

  RecordNote note;
  auto nst = facet_sql::prepare_bound(
      conn, "SELECT content,row_version,updated_at_ms FROM record_notes WHERE kind=?1 AND record_id=?2",
      record_kind_text(kind), id);
  if (!nst) return std::unexpected(nst.error());
  auto nrow = nst->step();
  if (!nrow) return std::unexpected(nrow.error());
  // Without a row the note keeps its default fields and the read goes on to the tags.
  if (*nrow) {
    auto content = nst->text_at(0);
    auto version = nst->int_at(1);
    auto updated = nst->opt_int_at(2);
    if (!content) return std::unexpected(content.error());
    if (!version) return std::unexpected(version.error());
    if (!updated) return std::unexpected(updated.error());
    note.content = std::move(*content);
    note.row_version = *version;
    note.updated_at_ms = *updated;
  }
  auto tags = record_tag_ids(conn, kind, id);
  if (!tags) return std::unexpected(tags.error());
  note.tag_ids = std::move(*tags);
  note.automatic_privacy_reason = privacy_automatic_reason_of(*parsed);
  return note;
}

namespace {

// The note row written one version past `stored_version`.
StorageResult<void> note_row_write(Connection& conn, RecordKind kind, const std::string& id,
                                   const std::string& normalized, std::int64_t stored_version) {
  // Adding one to INT64_MAX would overflow, which is undefined for signed integers.
  if (stored_version == INT64_MAX) return storage_fail(StorageError::invalid_data("note_version_limit"));
  std::int64_t now = std::chrono::duration_cast<std::chrono::milliseconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
  // The statement does not compare versions itself. The caller's read and this write must share
  // one write transaction, or a note written in between would be replaced unseen.
  auto r = facet_sql::execute(conn,
                              "INSERT INTO record_notes (kind,record_id,content,row_version,updated_at_ms)\n"
                              "VALUES (?1,?2,?3,?4,?5) ON CONFLICT(kind,record_id) DO UPDATE SET\n"
                              "content=excluded.content,row_version=excluded.row_version,"
                              "updated_at_ms=excluded.updated_at_ms",
                              record_kind_text(kind), id, normalized, stored_version + 1, now);
  if (!r) return std::unexpected(r.error());
  // Clearing a note adds no mark.
  if (!normalized.empty() && lan_mark_intent_active())
    if (auto m = lan_mark_intent_add(conn, kind, id, "note"); !m) return std::unexpected(m.error());
  return {};
}

}  // namespace

StorageResult<RecordNote> record_note_write(Connection& conn, RecordKind kind, const std::string& id,
                                            std::int64_t expected_row_version, std::string_view content) {
  if (expected_row_version < 0) return storage_fail(invalid_content());
  auto normalized = note_content_normalize(content);
  if (!normalized) return std::unexpected(normalized.error());
  auto current = record_note_read(conn, kind, id);
  if (!current) return current;
  // Tested before the version, so repeating a write that already went through succeeds: with "a"
  // stored at version 3, writing "a" with expected version 2 returns version 3 and changes
  // nothing.
  if (*normalized == current->content) return current;
  // Two editors may both have read version 4: the first write makes it 5, and the second, still
  // expecting 4, gets the conflict.
  if (expected_row_version != current->row_version)
    return storage_fail(StorageError::conflict("备注", id, expected_row_version, current->row_version));
  if (auto w = note_row_write(conn, kind, id, *normalized, expected_row_version); !w) return std::unexpected(w.error());
  // Reached only after a real change, so an unchanged note does not count as edited here.
  if (auto e = local_edit_note(conn, kind, id, EditedPart::kNote); !e) return std::unexpected(e.error());
  // Read again so that the caller gets the new version and time for its next write.
  return record_note_read(conn, kind, id);
}

// Overwrites whatever version is stored and answers whether the text changed. Unlike
// record_note_write it neither looks up the record nor notes a local edit, so both are left to the
// caller.
StorageResult<bool> record_note_replace(Connection& conn, RecordKind kind, const std::string& id,
                                        std::string_view content) {
  auto normalized = note_content_normalize(content);
  if (!normalized) return std::unexpected(normalized.error());
  auto st = facet_sql::prepare_bound(conn, "SELECT content,row_version FROM record_notes WHERE kind=?1 AND record_id=?2",
                                     record_kind_text(kind), id);
  if (!st) return std::unexpected(st.error());
  auto row = st->step();
  if (!row) return std::unexpected(row.error());
  // A missing row counts as empty text at version 0: the first note gets version 1, and replacing
  // nothing with empty text writes no row.
  std::string stored;
  std::int64_t version = 0;
  if (*row) {
    auto c = st->text_at(0);
    auto v = st->int_at(1);
    if (!c) return std::unexpected(c.error());
    if (!v) return std::unexpected(v.error());
    stored = std::move(*c);
    version = *v;
  }
  if (*normalized == stored) return false;
  if (auto w = note_row_write(conn, kind, id, *normalized, version); !w) return std::unexpected(w.error());
  return true;
}

}  // namespace tessmark::storage
