// The words held in memory answer a search exactly as the trigram index's phrase match does:
// for case, Unicode folding, CJK, invalid UTF-8 and NULs in the texts, and after every kind of
// write to the texts between searches.
#include <gtest/gtest.h>

#include <algorithm>
#include <iterator>
#include <string>
#include <vector>

#include "storage/record_text_index.h"
#include "storage/storage_sql.h"
#include "support/text.h"
#include "testing/record_mix_store.h"
#include "testing/temp_dir.h"

namespace tessmark {
namespace {

using storage::RecordKind;

// Records whose texts test the folding: SQL expressions, so NULs and invalid UTF-8 can be made.
constexpr std::string_view kOddTexts[] = {
    "'Straße ÉCOLE école'",
    "'ΣΊΣΥΦΟΣ σίσυφος ΟΔΟΣ'",
    "'İstanbul IRMAK ırmak'",
    "'会议纪要：量子纠缠实验'",
    "'ＩＮＶＯＩＣＥ fullwidth'",
    "'e' || char(769) || 'cole combining'",
    "'📄invoice📄 emoji'",
    "'tab' || char(9) || 'INVOICE' || char(10) || 'next line'",
    "'before NUL' || char(0) || 'invoice after'",
    "CAST(x'696e76c3' AS TEXT) || 'oice broken' || CAST(x'ff80' AS TEXT) || 'invoice'",
    "'in'",
    "''",
};

// Search texts: those with white space only the trigram index answers.
const std::vector<std::string> kTerms = {
    "invoice", "INVOICE", "Invoice", "nvoic", "école", "ÉCOLE", "straße", "STRASSE", "σίσυφος", "ΣΊΣΥΦΟΣ", "οδος",
    "ΟΔΟΣ", "istanbul", "İstan", "irmak", "IRMAK", "会议纪要", "量子纠缠", "议纪要：量", "ｉｎｖｏｉｃｅ", "ＩＮＶ",
    "e\xcc\x81" "co", "📄inv", "after", "before", "fore", "oice", "nv\xc3" "o", "\xff\x80inv", "window", "common",
    "xylophone", "zzz", "pdf", "docs/", "ÉTÉ.pdf", "rapport", "abc", "voice com", "in\tvoice"};

// The searched value must already be a quoted phrase. For file references it is appended to a
// column filter, so words found only in another indexed column such as the id do not count. The
// ascending order matters, since callers compare whole vectors.
std::string hits_sql(RecordKind kind) {
  switch (kind) {
    case RecordKind::kOcr: return "SELECT rowid FROM ocr_records_fts WHERE ocr_records_fts MATCH ?1 ORDER BY 1";
    case RecordKind::kPaste: return "SELECT rowid FROM paste_items_fts WHERE paste_items_fts MATCH ?1 ORDER BY 1";
    case RecordKind::kPathRef:
      return "SELECT rowid FROM path_references_fts WHERE path_references_fts MATCH '{original_path filename} : ' || ?1 "
             "ORDER BY 1";
  }
  return "";
}

// Makes the term one FTS5 string, doubling inner quotes, so that characters such as the slash in
// "docs/" are matched as text and not parsed as query syntax. A term a"b becomes "a""b" with its
// outer quotes.
std::string phrase(const std::string& term) {
  std::string out = "\"";
  for (char c : term) out += c == '"' ? std::string("\"\"") : std::string(1, c);
  return out + "\"";
}

// The reference answer: what the trigram index itself returns for the term as a phrase, as
// ascending keys.
std::vector<std::int64_t> trigram_hits(storage::Connection& conn, RecordKind kind, const std::string& term) {
  return conn
      .query_all(hits_sql(kind), [](const storage::Row& r) { return r.get_i64(0); }, phrase(term))
      .value();
}

// Binds the values in order, the first to ?1 and the second to ?2, and sorts the keys itself
// because most of its statements carry no ORDER BY. Comparing and merging the results below relies
// on that order.
std::vector<std::int64_t> keys_of(storage::Connection& conn, const std::string& sql, const storage::SqlValues& values) {
  auto stmt = conn.prepare(sql).value();
  EXPECT_TRUE(storage::bind_sql_values(stmt, values).has_value());
  std::vector<std::int64_t> out;
  while (stmt.step().value()) out.push_back(stmt.row().get_i64(0).value());
  std::sort(out.begin(), out.end());
  return out;
}

// The file-reference search's text test as its statement writes it (a LIKE that lets through
// what it cannot judge, then instr of lower()), on `scope`'s records; ?1 is the term (no
// LIKE pattern character in the table's terms).
std::vector<std::int64_t> path_statement_hits(storage::Connection& conn, const std::string& term, const std::string& scope,
                                              const std::string& scope_value) {
  // One clause for each of the three columns, joined by OR. The instr test decides in each; the
  // LIKE before it only narrows, and a text holding a NUL is let past it.
  std::string test;
  for (const char* column : {"p.original_path", "p.filename", "p.id"})
    test += std::string(test.empty() ? "" : " OR ") + "((" + column + " LIKE '%' || ?1 || '%' OR instr(" + column +
            ", char(0)) > 0) AND instr(lower(" + column + "), lower(?1)) > 0)";
  // The parentheses around the test are needed because AND binds tighter than OR: without them the
  // scope would limit the path clause alone, and names and ids would match in records outside it.
  return keys_of(conn, "SELECT p.path_ref_pk FROM path_references p WHERE " + scope + " AND (" + test + ")",
                 {term, scope_value});
}

// The file references' answer from memory against the statement's: the trigram index's
// candidates over path, name and id that pass the instr(lower()) test of those three.
void expect_path_hits_exact(storage::RecordTextIndex& index, storage::Connection& conn, int& served) {
  for (const std::string& term : kTerms) {
    // Matches in the id are looked up in SQL first and handed to the index, which combines them
    // with what it holds for paths and names.
    SCOPED_TRACE("file references '" + term + "'");
    const auto ids = keys_of(conn, "SELECT path_ref_pk FROM path_references WHERE instr(lower(id), lower(?1)) > 0",
                             {term});
    auto found = index.path_reference_hits(conn, term, ids);
    ASSERT_TRUE(found.has_value()) << found.error().display();
    // Terms lower() folds otherwise than the tokenizer, or with white space: the statement's.
    const bool folds_apart = term.find_first_of(" \t") != std::string::npos ||
                             storage::trigram_folded(conn, term).value() != ascii_lower(term);
    // "ÉCOLE" is such a term: the tokenizer folds it to "école", while ascii_lower leaves the É as
    // it is. The index must then give no answer at all, not a partial one.
    if (folds_apart) EXPECT_FALSE(found->has_value());
    const bool ascii = std::all_of(term.begin(), term.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
    // A plain ASCII term without white space must be answered from memory, or the comparison below
    // could be skipped for every term unnoticed. For other terms that fold alike, either outcome
    // is accepted.
    if (ascii && !folds_apart) EXPECT_TRUE(found->has_value());
    if (!*found) continue;
    // The MATCH here has no column filter, unlike the one in hits_sql, so a record whose id alone
    // holds the term is a candidate too. ?1 is the bare term and ?2 its phrase.
    const auto expected = path_statement_hits(
        conn, term, "p.path_ref_pk IN (SELECT rowid FROM path_references_fts WHERE path_references_fts MATCH ?2)",
        phrase(term));
    // The keys travel as one JSON array in a single bound value. A length above 1 means a key
    // already follows the bracket, so 12 and 15 give "[12" and then ",15". With no keys the list
    // is "[]", and json_each yields no rows.
    std::string list = "[";
    for (std::int64_t pk : (*found)->to_test) list += (list.size() > 1 ? "," : "") + std::to_string(pk);
    // Keys the index could not decide count only if they pass the statement's own test, just as a
    // caller of the index would have to check them.
    const auto tested =
        path_statement_hits(conn, term, "p.path_ref_pk IN (SELECT value FROM json_each(?2))", list + "]");
    std::vector<std::int64_t> got;
    // Needs both inputs ascending: keys_of sorts the tested keys, and the index must deliver its
    // matched keys in order. A key in both lists is kept once.
    std::set_union((*found)->matched.begin(), (*found)->matched.end(), tested.begin(), tested.end(),
                   std::back_inserter(got));
    EXPECT_EQ(got, expected);
    // Only the records whose texts fold apart are left to the statement.
    EXPECT_LE((*found)->to_test.size(), 16u);
    // Counts the terms that were answered from memory and had something to find. The caller
    // demands a minimum, so the test cannot pass on empty answers alone.
    served += expected.empty() ? 0 : 1;
  }
}

// Brings the index to the connection's snapshot and compares every term on every kind.
void expect_index_exact(storage::RecordTextIndex& index, storage::Connection& conn, std::uint64_t revision = 0) {
  // One transaction spans the catch-up and all the queries after it, so the index and the SQL it
  // is compared with see the same state of the store.
  ASSERT_TRUE(conn.execute_batch("BEGIN").has_value());
  auto current = index.catch_up(conn, revision);
  ASSERT_TRUE(current.has_value()) << current.error().display();
  // True means the index now stands for this connection's snapshot. False is a regular outcome as
  // well, which a reader on an older snapshot gets at the end of the test below.
  ASSERT_TRUE(*current);
  int served = 0;
  std::size_t legacy = 0;
  for (RecordKind kind : storage::kRecordKinds) {
    for (const std::string& term : kTerms) {
      SCOPED_TRACE(std::string(storage::record_kind_text(kind)) + " '" + term + "'");
      auto found = index.matches(conn, kind, term);
      ASSERT_TRUE(found.has_value()) << found.error().display();
      const bool spaced = term.find_first_of(" \t") != std::string::npos;
      // The index must decline such a term with an empty optional. An empty list of keys would be
      // wrong, as it claims that nothing matches.
      if (spaced) {
        EXPECT_FALSE(*found) << "a term with white space is left to the trigram index";
        continue;
      }
      ASSERT_TRUE(*found);
      // Compares the order as well as the content, so matches() has to return ascending keys
      // without duplicates.
      EXPECT_EQ(**found, trigram_hits(conn, kind, term));
      served += (*found)->empty() ? 0 : 1;
      // The legacy group names: every record the exact test takes, and beyond those only the
      // names a byte search cannot judge.
      const auto& t = storage::record_kind_table(kind);
      // The JSON path differs by kind, for example $.recordGroup.name for pasted items. Records
      // without such a name yield NULL and are dropped by the IS NOT NULL test.
      const std::string name = "json_extract(unknown_json, '$." + std::string(t.legacy_group_key) + ".name')";
      const auto exact = conn.query_all("SELECT " + std::string(t.key_column) + " FROM " + std::string(t.record_table) +
                                            " WHERE " + name + " IS NOT NULL AND instr(lower(" + name + "), lower(?1)) > 0 "
                                            "ORDER BY 1",
                                        [](const storage::Row& r) { return r.get_i64(0); }, term)
                             .value();
      const auto candidates = index.legacy_group_candidates(kind, term);
      // std::includes needs both ranges ascending: the SQL orders its keys, and the candidates
      // must arrive sorted. Every exact match has to be among them, while extra candidates are
      // judged one by one next.
      EXPECT_TRUE(std::includes(candidates.begin(), candidates.end(), exact.begin(), exact.end()));
      // The extras allowed are the records that odd_records_sql gives a group name with a NUL
      // (50002) and one that is not valid UTF-8 (50003). Changing the keys there means changing
      // them here.
      for (std::int64_t pk : candidates)
        if (!std::binary_search(exact.begin(), exact.end(), pk)) EXPECT_TRUE(pk == 50002 || pk == 50003) << pk;
      legacy += exact.size();
    }
  }
  EXPECT_GT(served, 20);  // the table finds something in most texts
  // Guards against a comparison of empty lists only, as would happen if the JSON path or the
  // seeded names stopped fitting each other.
  EXPECT_GT(legacy, 3u);
  int path_served = 0;
  expect_path_hits_exact(index, conn, path_served);
  EXPECT_GT(path_served, 8);
  // Ends the read transaction before the caller writes again. SQLite refuses a BEGIN inside an
  // open transaction, so the rollback step of the test would otherwise fail.
  ASSERT_TRUE(conn.execute_batch("COMMIT").has_value());
}

// Writes one record of each kind for every entry of kOddTexts, all three under the same key. The
// key is raised before use, so the twelve entries get 50001 to 50012. The later writes address
// these records by key, so reordering the table changes which texts they hit.
std::string odd_records_sql() {
  std::string sql;
  std::int64_t pk = 50000;
  for (std::string_view text : kOddTexts) {
    const std::string t(text), n = std::to_string(++pk);
    sql += "INSERT INTO ocr_records(record_pk, id, timestamp_ms, sort_key, result, unknown_json, created_at_ms, "
           "updated_at_ms) VALUES (" + n + ", 'odd-o" + n + "', 1700000000000, 1700000000000, " + t + ", '{}', 1, 1);";
    sql += "INSERT INTO paste_items(item_pk, id, kind, text_content, asset_file_pk, filename, modified_at_ms) VALUES (" +
           n + ", 'odd-p" + n + "', 'text', " + t + ", 2, 'Rapport.TXT', 1700000000000);";
    // Legacy group names: a plain one, one with a NUL and one not valid UTF-8.
    const std::string legacy = pk == 50001 ? "'Invoice ÉCOLE group'" : pk == 50002 ? "'a' || char(0) || 'invoice'"
                             : pk == 50003 ? "CAST(x'ff' AS TEXT) || 'INVOICE'" : "";
    // Only the first three keys get a group name; the others keep an empty string here and no
    // update is written for them.
    if (!legacy.empty()) {
      // The same group object is stored under imageGroup for images and recordGroup for pasted
      // items, which lets one set of names exercise both keys.
      const std::string json = "json_object('id', 'lg" + n + "', 'name', " + legacy + ")";
      sql += "UPDATE ocr_records SET unknown_json = json_object('imageGroup', " + json + ") WHERE record_pk = " + n + ";";
      sql += "UPDATE paste_items SET unknown_json = json_object('recordGroup', " + json + ") WHERE item_pk = " + n + ";";
    }
    // The odd text sits in the middle of the path, so for the text with a NUL the "/ÉTÉ.pdf" tail
    // lies beyond the point where the tokenizer stops. COALESCE keeps a NULL text from turning the
    // whole path into NULL.
    sql += "INSERT INTO path_references(path_ref_pk, id, original_path, filename, byte_size, created_at_ms) VALUES (" +
           n + ", 'odd-f" + n + "', '/Docs/' || COALESCE(" + t + ", '') || '/ÉTÉ.pdf', 'Rapport.PDF', 1, 1700000000000);";
  }
  return sql;
}

// Writes of the searched texts, each followed by a search: the held words follow them.
const std::pair<const char*, const char*> kTextWrites[] = {
    {"insert one of each kind",
     "INSERT INTO ocr_records(record_pk, id, timestamp_ms, sort_key, result, unknown_json, created_at_ms, updated_at_ms) "
     "VALUES (90001, 'new-o', 1800000000000, 1800000000000, 'fresh INVOICE école', '{}', 1, 1);"
     "INSERT INTO paste_items(item_pk, id, kind, text_content, asset_file_pk, filename, modified_at_ms) "
     "VALUES (90002, 'new-p', 'text', 'Invoice pasted 会议纪要', 2, 'a.txt', 1800000000001);"
     "INSERT INTO path_references(path_ref_pk, id, original_path, filename, byte_size, created_at_ms) "
     "VALUES (90003, 'new-f', '/tmp/Invoices', 'xylophone.pdf', 1, 1800000000002)"},
    {"edit the texts",
     "UPDATE ocr_records SET result = 'no longer matching' WHERE record_pk IN (2, 50001);"
     "UPDATE ocr_records SET result = result || ' straße' WHERE record_pk = 10;"
     "UPDATE paste_items SET text_content = '' WHERE item_pk = 16;"
     "UPDATE paste_items SET text_content = 'now an INVOICE' WHERE item_pk = 50012;"
     "UPDATE path_references SET filename = 'ÉTÉ.pdf' WHERE path_ref_pk = 19;"
     "UPDATE path_references SET original_path = '/x' WHERE path_ref_pk = 50001"},
    {"legacy group names renamed and removed",
     "UPDATE paste_items SET unknown_json = json_set(unknown_json, '$.recordGroup.name', 'Straße folk') WHERE item_pk = 50001;"
     "UPDATE ocr_records SET unknown_json = '{}' WHERE record_pk = 50001;"
     "UPDATE path_references SET unknown_json = json_object('recordGroup', json_object('id', 'z', 'name', 'common ground')) "
     "WHERE path_ref_pk = 39"},
    {"soft delete and undelete", "UPDATE ocr_records SET deleted_at_ms = 7 WHERE record_pk IN (3, 4);"
                                 "UPDATE ocr_records SET deleted_at_ms = NULL WHERE record_pk = 50"},
    {"an image inserted deleted, then one of those removed",
     "INSERT INTO ocr_records(record_pk, id, timestamp_ms, sort_key, result, unknown_json, created_at_ms, updated_at_ms, "
     "deleted_at_ms) VALUES (90004, 'gone-o', 1, 1, 'deleted invoice', '{}', 1, 1, 5);"
     "DELETE FROM ocr_records WHERE record_pk = 50"},
    {"a deleted image's text edited and one removed",
     "UPDATE ocr_records SET result = 'common again' WHERE record_pk = 90004;"
     "DELETE FROM ocr_records WHERE record_pk = 3"},
    {"file reference ids written: folded apart, holding a term, with a NUL",
     "UPDATE path_references SET id = 'ÉTÉ-invoice-' || path_ref_pk WHERE path_ref_pk IN (49, 50004);"
     "UPDATE path_references SET id = 'INVOICE-only-id', original_path = '/plain', filename = 'plain' "
     "WHERE path_ref_pk = 59;"
     "UPDATE path_references SET id = 'odd' || char(0) || 'invoice', original_path = '/p/plain' WHERE path_ref_pk = 69;"
     "UPDATE path_references SET filename = 'ÉCOLE-only.pdf' WHERE path_ref_pk = 89;"
     "UPDATE path_references SET id = 'Straße-' || path_ref_pk WHERE path_ref_pk = 79;"
     "UPDATE path_references SET id = 'plain-again-' || path_ref_pk, original_path = '/ok' WHERE path_ref_pk = 50002"},
    {"hard delete", "DELETE FROM paste_items WHERE item_pk IN (17, 50002); DELETE FROM path_references WHERE path_ref_pk = 9"},
    {"replaced in place", "INSERT OR REPLACE INTO paste_items(item_pk, id, kind, text_content, asset_file_pk, filename, "
                          "modified_at_ms) VALUES (18, 'p18', 'text', 'replaced ΟΔΟΣ', 2, 'b.txt', 5)"},
};

TEST(RecordTextIndex, WordsInMemoryAnswerAsTheTrigramIndexThroughEveryTextWrite) {
  testing::TempDir home;
  testing::seed_record_mix_store(home, 400);
  auto conn = storage::Connection::open(testing::record_mix_database(home), storage::OpenMode::kReadWriteCreate).value();
  // As the store's own connections: a replacing insert runs the delete triggers.
  ASSERT_TRUE(conn.execute_batch("PRAGMA recursive_triggers = ON").has_value());
  auto odd = conn.execute_batch(odd_records_sql());
  ASSERT_TRUE(odd.has_value()) << odd.error().display();
  // One index lives through all the steps, so each check starts from what the previous catch-up
  // left in memory. A fresh index per step would not test following the changes.
  storage::RecordTextIndex index;
  expect_index_exact(index, conn);
  const auto log_size = [&] {
    return conn.query_value<std::int64_t>("SELECT count(*) FROM record_list_key_changes").value();
  };
  for (const auto& [name, sql] : kTextWrites) {
    SCOPED_TRACE(name);
    // Each write must add rows to the change log, which is how an index already in memory can
    // learn of it. A write that logs nothing fails here, before the comparison.
    const std::int64_t before = log_size();
    auto done = conn.execute_batch(sql);
    ASSERT_TRUE(done.has_value()) << done.error().display();
    EXPECT_GT(log_size(), before);
    expect_index_exact(index, conn);
  }
  {
    SCOPED_TRACE("rolled back");
    // The rollback takes back the log rows together with the texts, so the answers must be the
    // same as before.
    ASSERT_TRUE(conn.execute_batch("BEGIN; UPDATE ocr_records SET result = 'invoice' WHERE record_pk < 100; ROLLBACK").has_value());
    expect_index_exact(index, conn);
  }
  {
    SCOPED_TRACE("a log that lost the oldest changes the index lacks");
    // Keeps only the entries from the highest seq minus 10 upward: with a last seq of 100, those
    // from 90 to 100 stay. The index cannot replay what was removed and must still end up exact.
    ASSERT_TRUE(conn.execute_batch("UPDATE paste_items SET text_content = 'lost ' || item_pk WHERE item_pk % 9 = 0;"
                                   "DELETE FROM record_list_key_changes WHERE seq < (SELECT max(seq) - 10 FROM "
                                   "record_list_key_changes)")
                    .has_value());
    expect_index_exact(index, conn);
  }
  {
    SCOPED_TRACE("another store revision");
    ASSERT_TRUE(conn.execute_batch("DELETE FROM path_references WHERE path_ref_pk % 3 = 0").has_value());
    // The same log under a different revision number. The index is at revision 1 from here on,
    // which is why the remaining calls pass 1 too.
    expect_index_exact(index, conn, 1);
  }
  {
    SCOPED_TRACE("a reader on an older snapshot");
    auto reader = storage::Connection::open(testing::record_mix_database(home), storage::OpenMode::kReadWriteCreate).value();
    ASSERT_TRUE(reader.execute_batch("BEGIN").has_value());
    // A plain BEGIN takes no snapshot in SQLite; the first read does. This count fixes the
    // reader's view before the write on the other connection.
    ASSERT_GT(reader.query_value<std::int64_t>("SELECT count(*) FROM ocr_records").value(), 0);
    ASSERT_TRUE(conn.execute_batch("UPDATE ocr_records SET result = 'invoice' WHERE record_pk % 11 = 0").has_value());
    expect_index_exact(index, conn, 1);
    // The check above moved the index past the reader's snapshot. Asking for the older state must
    // succeed with false, not fail and not pretend to be current.
    auto older = index.catch_up(reader, 1);
    ASSERT_TRUE(older.has_value());
    EXPECT_FALSE(*older);
    ASSERT_TRUE(reader.execute_batch("COMMIT").has_value());
  }
}

// The folding is the trigram tokenizer's own: what it folds alike, and where it stops.
TEST(RecordTextIndex, TextsFoldAsTheTrigramTokenizerFoldsThem) {
  auto conn = storage::Connection::open(":memory:", storage::OpenMode::kMemory).value();
  // The length 7 is given because a string built from the literal alone would end at its NUL. "ab"
  // folds to nothing since a trigram needs three characters, and those are counted as characters,
  // not bytes, as the Chinese text shows.
  const std::pair<std::string, std::string> cases[] = {
      {"INVOICE Report", "invoice report"},
      {"ÉCOLE", "école"},
      {std::string("abc\0def", 7), "abc"},
      {"ab", ""},
      {"会议纪要", "会议纪要"},
  };
  for (const auto& [text, folded] : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(storage::trigram_folded(conn, text).value(), folded);
  }
}

}  // namespace
}  // namespace tessmark
