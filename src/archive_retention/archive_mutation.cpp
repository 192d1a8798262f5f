// Changing one month of the archive in one write transaction: removing records of the month
// (OCR records are soft-deleted under one batch id, path references deleted), putting back
// removed ones, and writing records into the month. Files named by the records are
// registered before the transaction, each on its own.
#include <unistd.h>

#include <map>
#include <set>

#include "archive_retention/archive_retention.h"
#include "history_commands/history_commands.h"
#include "ocr_images/ocr_images.h"
#include "records/record_archive.h"
#include "support/clock.h"
#include "support/text.h"

namespace tessmark::archive_retention {
namespace {

using records::HistoryRecordDto;

// Applies a batch of removals, put-backs and writes to one archive month, for OCR records and for
// path references. Both mutate functions validate the month, the record ids and the data directory
// first, then resolve the file keys of the records into a map by record id, and only then open the
// write transaction that uses the map. The order matters: asset registration must not run while a
// connection is held. It also means that a later failure does not undo registrations already made.
std::unexpected<StorageError> invalid(std::string text) { return std::unexpected(StorageError::invalid_data(std::move(text))); }

// Ids of the records to write: none blank, none twice (untrimmed), restore list first.
template <class Record>
StorageResult<void> check_record_ids(const std::vector<Record>& restore, const std::vector<Record>& upsert) {
  // One set serves both lists, so an id present in restore and again in upsert is refused as well.
  // The key maps built later hold one entry per id, and a duplicate would overwrite the first
  // record's key.
  std::set<std::string> seen;
  for (const auto* list : {&restore, &upsert}) {
    for (const auto& r : *list) {
      // Trimming serves only the blank test. The stored id keeps its spaces, so "a" and "a " count
      // as two different ids.
      if (trim_unicode_white_space(r.id).empty()) return invalid("archive mutation 记录 id 不能为空");
      if (!seen.insert(r.id).second) return invalid("archive mutation 包含重复 id：" + r.id);
    }
  }
  return {};
}

// A missing and an empty directory fail alike, since relative paths could not be resolved against
// either.
StorageResult<std::string> data_directory_of(StorageState& store) {
  auto dir = store.data_dir();
  if (!dir || dir->empty()) return invalid("当前存储没有磁盘数据目录，无法解析 managed asset");
  return *dir;
}

}  // namespace

StorageResult<std::int64_t> register_path_asset(StorageState& store, const std::string& path, const std::string& role) {
  auto dir = data_directory_of(store);
  if (!dir) return std::unexpected(dir.error());
  // With the data directory "/data", "files/a.png" becomes "/data/files/a.png", while "/tmp/a.png"
  // is used as it is.
  const std::string full = path.starts_with("/") ? path : *dir + "/" + path;
  return ocr_images::register_ocr_image_asset(store, full, role);
}

StorageResult<std::vector<HistoryRecordDto>> mutate_history_archive(StorageState& store, const std::string& month,
                                                                    const std::vector<std::string>& remove_ids,
                                                                    std::vector<HistoryRecordDto> restore,
                                                                    std::vector<HistoryRecordDto> upsert) {
  if (auto m = records::validate_archive_month(month); !m) return std::unexpected(m.error());
  if (auto c = check_record_ids(restore, upsert); !c) return std::unexpected(c.error());
  auto dir = data_directory_of(store);
  if (!dir) return std::unexpected(dir.error());
  // Gets an entry for each record of both lists; an empty optional means that the record has no
  // image key.
  std::map<std::string, std::optional<std::int64_t>> images;
  for (const auto* list : {&restore, &upsert}) {
    for (const auto& r : *list) {
      auto key = history_commands::record_image_key(store, r.image_asset_file_pk, r.image_path);
      if (!key) return std::unexpected(key.error());
      images[r.id] = *key;
    }
  }
  // One id is shared by the whole call. Process 4242 at 1700000000000 ms gives
  // "archive-mutation-4242-1700000000000".
  const std::string batch_id = "archive-mutation-" + std::to_string(::getpid()) + "-" + std::to_string(unix_now_ms());
  return records::record_write_transaction(store, [&](storage::Connection& conn) {
    return records::write_history_archive_month(conn, *dir, month, batch_id, remove_ids, restore, upsert, images);
  });
}

StorageResult<std::vector<PathRefArchiveDto>> mutate_path_ref_archive(StorageState& store, const std::string& month,
                                                                      const std::vector<std::string>& remove_ids,
                                                                      std::vector<PathRefArchiveDto> restore,
                                                                      std::vector<PathRefArchiveDto> upsert) {
  if (auto m = records::validate_archive_month(month); !m) return std::unexpected(m.error());
  if (auto c = check_record_ids(restore, upsert); !c) return std::unexpected(c.error());
  auto dir = data_directory_of(store);
  if (!dir) return std::unexpected(dir.error());
  std::map<std::string, std::optional<std::int64_t>> backups;
  for (const auto* list : {&restore, &upsert}) {
    for (const auto& r : *list) {
      std::optional<std::int64_t> key;
      // A record without a backup path registers nothing but still gets its map entry, with an
      // empty key.
      if (r.backup_path) {
        auto k = register_path_asset(store, *r.backup_path, "path_reference_backup");
        if (!k) return std::unexpected(k.error());
        key = *k;
      }
      backups[r.id] = key;
    }
  }
  // No batch id is passed here, because path references are deleted rather than soft-deleted under
  // a batch.
  return records::record_write_transaction(store, [&](storage::Connection& conn) {
    return records::write_path_ref_archive_month(conn, *dir, month, remove_ids, restore, upsert, backups);
  });
}

}  // namespace tessmark::archive_retention
