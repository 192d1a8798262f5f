// A store of n records in the proportions a year of use leaves (six OCR records, three paste
// items and one path reference in ten; groups, tags, pins, favorites, archive months, deleted
// records), seeded with plain SQL batches. The same mix serves the answer-comparison test (a few
// thousand records) and the scale benchmarks (100,000 and 1,000,000).
#pragma once

#include <cstdint>
#include <string>
#include <tuple>

namespace tessmark::testing {

// Raise when the mix changes: cached benchmark stores are keyed by it.
inline constexpr int kRecordMixVersion = 2;

// Records i = 1..n spread evenly over a year (1,000,000 records: one every 31.5 s); the
// oldest 40% fall in archive months. Words: every text holds one of eight common words; "ab"
// (two characters) three in 100; the rare "xylophone" one in 50,000 (and record 7); the CJK word
// "会议纪要" one in 20, the rare "量子纠缠" one in 40,000 (and record 11).
// `run` executes one SQL batch and must stop the seeding on failure.
template <class Run>
void seed_record_mix(Run&& run, std::int64_t n) {
  const std::string s = "WITH RECURSIVE s(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM s WHERE i<" + std::to_string(n) + ") ";
  const std::string ts = "(1700000000000 + i*" + std::to_string(31536000000 / n) + ")";
  const std::string archived_from = std::to_string(n * 4 / 10);
  const std::string month = "CASE WHEN i <= " + archived_from + " THEN strftime('%Y-%m', " + ts +
                            "/1000, 'unixepoch') END";
  const std::string words =
      "'window ' || i || ' ' || (CASE i % 8 WHEN 0 THEN 'common' WHEN 1 THEN 'report' WHEN 2 THEN 'invoice' WHEN 3 "
      "THEN 'meeting' WHEN 4 THEN 'screen' WHEN 5 THEN 'Common' WHEN 6 THEN 'draft' ELSE 'summary' END) || "
      "' common text ' || (i % 997) || CASE WHEN i % 100 IN (3, 36, 59) THEN ' ab' ELSE '' END || CASE WHEN i % 50000 = 7 THEN "
      "' xylophone' ELSE '' END || CASE WHEN i % 20 = 5 THEN ' 会议纪要' ELSE '' END || CASE WHEN i % 40000 = 11 THEN "
      "' 量子纠缠' ELSE '' END";
  // Favorites: three in 100 (one of each kind); a legacy group in unknown_json: one in 200.
  const std::string ocr_json =
      "json_patch(CASE WHEN i % 100 IN (1, 27, 49) THEN json_object('favoriteAtMs', " + ts +
      " + 5) ELSE '{}' END, CASE WHEN i % 200 = 17 THEN json_object('imageGroup', json_object('id', 'lg' || (i % 37), "
      "'name', 'legacy group ' || (i % 37))) ELSE '{}' END)";
  const std::string other_json =
      "json_patch(CASE WHEN i % 100 IN (1, 27, 49) THEN json_object('favoriteAtMs', " + ts +
      " + 5) ELSE '{}' END, CASE WHEN i % 200 = 17 THEN json_object('recordGroup', json_object('id', 'lg' || (i % 37), "
      "'name', 'legacy group ' || (i % 37))) ELSE '{}' END)";
  run("BEGIN; INSERT INTO assets(asset_pk, kind, created_at_ms) VALUES (1, 'file', 1);"
      "INSERT INTO asset_files(asset_file_pk, asset_pk, external_path, is_present) VALUES (1, 1, '/none.png', 0);"
      "INSERT INTO asset_files(asset_file_pk, asset_pk, managed_path, is_present) VALUES (2, 1, 'paste/none.txt', 0);");
  // Kinds by i % 10: 0..5 OCR (six in seven with an image), 6..8 paste (text: an image paste
  // item needs its file on disk), 9 path reference. One OCR record in 100 deleted.
  run(s + "INSERT INTO ocr_records(record_pk, id, timestamp_ms, result, image_asset_file_pk, archived_month, sort_key, "
          "deleted_at_ms, unknown_json, created_at_ms, updated_at_ms) SELECT i, 'o' || i, " + ts + ", " + words +
          ", CASE WHEN i % 7 <> 0 THEN 1 END, " + month + ", " + ts + ", CASE WHEN i % 100 = 50 THEN " + ts +
          " + 1 END, " + ocr_json + ", " + ts + ", " + ts + " FROM s WHERE i % 10 < 6;");
  run(s + "INSERT INTO paste_items(item_pk, id, kind, text_content, asset_file_pk, filename, byte_size, modified_at_ms, "
          "archived_month, unknown_json) SELECT i, 'p' || i, 'text', " + words + ", 2, 'paste' || (i % 13) || '.txt', 10 + i % 100, " +
          ts + ", " + month + ", " + other_json + " FROM s WHERE i % 10 IN (6, 7, 8);");
  run(s + "INSERT INTO path_references(path_ref_pk, id, original_path, filename, byte_size, created_at_ms, "
          "archived_month, unknown_json) SELECT i, 'f' || i, '/home/u/docs/' || " + words + " || '.pdf', 'doc' || "
          "(i % 17) || '.pdf', 100 + i % 1000, " + ts + ", " + month + ", " + other_json +
          " FROM s WHERE i % 10 = 9;");
  // 40 tags; one record in 10 carries tag (i % 40), one in 50 a second one.
  run("WITH RECURSIVE t(j) AS (SELECT 1 UNION ALL SELECT j+1 FROM t WHERE j<40) INSERT INTO tags(tag_pk, id, name, "
      "name_key) SELECT j, 'tag' || j, 'Tag ' || j, 'tag ' || j FROM t;");
  for (const auto& [table, key, source, kind] :
       {std::tuple{"ocr_record_tags", "record_pk", "ocr_records", "record_pk"},
        std::tuple{"paste_item_tags", "item_pk", "paste_items", "item_pk"},
        std::tuple{"path_reference_tags", "path_ref_pk", "path_references", "path_ref_pk"}}) {
    run(std::string("INSERT INTO ") + table + "(" + key + ", tag_pk) SELECT " + kind + ", 1 + " + kind + " % 40 FROM " +
        source + " WHERE " + kind + " % 10 = " + (std::string(table) == "ocr_record_tags" ? "2" : "8") + " OR " + kind +
        " % 50 = 9 OR " + kind + " % 300 = 1;");
    run(std::string("INSERT OR IGNORE INTO ") + table + "(" + key + ", tag_pk) SELECT " + kind + ", 1 + (" + kind +
        " / 7) % 40 FROM " + source + " WHERE " + kind + " % 50 = 9;");
  }
  // Groups: one record in 40 belongs to one of n/400 + 3 groups.
  run("WITH RECURSIVE g(j) AS (SELECT 1 UNION ALL SELECT j+1 FROM g WHERE j<" + std::to_string(n / 400 + 3) +
      ") INSERT INTO content_groups(id, name, created_at_ms) SELECT 'g' || j, 'group ' || j, 1700000000000 + j FROM g;");
  const std::string groups = std::to_string(n / 400 + 3);
  for (const auto& [kind, source, key] : {std::tuple{"ocr", "ocr_records", "record_pk"},
                                          std::tuple{"paste", "paste_items", "item_pk"},
                                          std::tuple{"path_ref", "path_references", "path_ref_pk"}}) {
    run(std::string("INSERT INTO content_group_members(kind, record_id, group_id, position) SELECT '") + kind +
        "', id, 'g' || (1 + " + key + " % " + groups + "), " + key + " FROM " + source + " WHERE " + key +
        " % 40 = 13;");
  }
  // Pins: about 60 history pins per kind (some archived records among them), 20 favorite
  // pins, 20 archive pins.
  for (const auto& [pins, favorites, archive, source, key] :
       {std::tuple{"history_pins", "favorite_pins", "ocr_archive_pins", "ocr_records", "record_pk"},
        std::tuple{"paste_pins", "paste_favorite_pins", "paste_archive_pins", "paste_items", "item_pk"},
        std::tuple{"path_reference_pins", "path_reference_favorite_pins", "path_reference_archive_pins",
                   "path_references", "path_ref_pk"}}) {
    const std::string stride = std::to_string(n / 60 + 1);
    const std::string k(key);
    run(std::string("INSERT INTO ") + pins + "(" + k + ", position, pinned_at_ms) SELECT " + k + ", ROW_NUMBER() OVER "
        "(ORDER BY " + k + ") - 1, 1700000000000 + " + k + " FROM " + source + " WHERE " + k + " % " + stride +
        " = 4 OR " + k + " IN (SELECT " + k + " FROM " + source + " ORDER BY " + k + " DESC LIMIT 3);");
    run(std::string("INSERT INTO ") + favorites + "(" + k + ", position, pinned_at_ms) SELECT " + k +
        ", ROW_NUMBER() OVER (ORDER BY " + k + " DESC) - 1, 1700000000000 + " + k + " FROM " + source + " WHERE " +
        k + " % 100 IN (1, 27, 49) ORDER BY " + k + " DESC LIMIT 20;");
    run(std::string("INSERT INTO ") + archive + "(" + k + ", position, pinned_at_ms) SELECT " + k +
        ", ROW_NUMBER() OVER (ORDER BY " + k + ") - 1, 1700000000000 + " + k + " FROM " + source + " WHERE "
        "archived_month IS NOT NULL AND " + k + " % 97 = 5 LIMIT 20;");
  }
  // Notes on one record in 500.
  run(s + "INSERT INTO record_notes(kind, record_id, content, row_version, updated_at_ms) SELECT 'ocr', 'o' || i, "
          "'note about quokka ' || i, 1, 1 FROM s WHERE i % 500 = 4;");
  // No ANALYZE: the application never runs one, so its stores plan without statistics.
  run("COMMIT;");
}

}  // namespace tessmark::testing
