// A store of n records mixed over the three kinds, seeded with plain SQL: what the content
// browser benchmarks (command and browser) read.
#pragma once

#include <cstdint>
#include <string>

#include "support/seeded_store.h"

namespace tessmark::bench_store {

// Records i = 1..n round-robin over the kinds; every record holds the common word "common",
// one in 50,000 the rare word "xylophone"; one in 3 of the paste items is archived.
inline void seed_mixed_records(const std::string& home, std::int64_t n) {
  bench_store::seed_with_sql(home, [&](auto run) {
    run("BEGIN; INSERT INTO assets(asset_pk, kind, created_at_ms) VALUES (1, 'file', 1);"
        "INSERT INTO asset_files(asset_file_pk, asset_pk, external_path, is_present) VALUES (1, 1, '/none', 0);");
    const std::string series = bench_store::series(n);
    const std::string words =
        "'record ' || i || ' common words ' || (i % 997) || CASE WHEN i % 50000 = 7 THEN ' xylophone' ELSE '' END";
    run(series + "INSERT INTO ocr_records(id, timestamp_ms, result, sort_key, created_at_ms, updated_at_ms) "
                 "SELECT 'o' || i, i*1000, " + words + ", i*1000, i*1000, i*1000 FROM s WHERE i % 3 = 0;");
    run(series + "INSERT INTO paste_items(id, kind, text_content, asset_file_pk, filename, modified_at_ms, archived_month) "
                 "SELECT 'p' || i, 'text', " + words + ", 1, 'p.txt', i*1000, CASE WHEN i % 9 = 1 THEN '2024-0' || (1 + i % 9 / 2) END "
                 "FROM s WHERE i % 3 = 1;");
    run(series + "INSERT INTO path_references(id, original_path, filename, byte_size, created_at_ms) "
                 "SELECT 'f' || i, '/home/u/' || " + words + " || '.txt', 'f.txt', 1, i*1000 FROM s WHERE i % 3 = 2;");
    run("COMMIT; PRAGMA optimize;");
  });
}

}  // namespace tessmark::bench_store
