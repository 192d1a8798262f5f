// The history export's collection and archive pieces shared by its files.
#pragma once
#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "history_export/history_export.h"
#include "history_export/zip_writer.h"
#include "records/record_maintenance.h"
#include "records/records.h"
#include "storage/storage.h"
#include "support/json.h"

namespace tessmark::history_export {

struct ExportCounts {
  std::uint64_t ocr = 0, paste = 0, path_ref = 0, total = 0;
};

struct ExportCollection {
  ExportFilter filter;
  std::vector<records::ExportRecordRow> records;
  std::int64_t exported_at = 0;
  ExportCounts counts;
};

struct ExportFileEntry {
  std::uint64_t record_index = 0;
  std::string role, status;
  std::optional<std::string> source_path, archive_path;
};

struct ExportSummary {
  std::uint64_t records = 0, files = 0, missing_files = 0;
};

StorageResult<ExportCollection> history_export_collect(storage::StorageState& state, const ExportFilter& filter);
Json export_filter_json(const ExportFilter& filter);
// The (role, path) pairs of one record, its own file first.
std::vector<std::pair<std::string, std::optional<std::string>>> export_record_file_roles(
    const records::ExportRecordRow& record);
std::string export_archive_name_sanitize(std::string_view text, std::size_t max_chars);

// records.json, README.txt, history.md and (when something is missing) missing-files.txt.
std::error_code history_export_write_zip(ZipWriter& zip, const ExportCollection& collection,
                                         const std::vector<ExportFileEntry>& entries, const ExportSummary& summary,
                                         const std::string& lang);

// Progress after each record's files; a true `cancelled` ends the run and removes its file.
struct ExportProgress {
  std::function<void(std::uint64_t done, std::uint64_t total)> report;
  const std::atomic<bool>* cancelled = nullptr;
};
std::expected<ExportSummary, std::string> history_export_run(storage::StorageState& state, const ExportFilter& filter,
                                                             const std::string& path, const std::string& lang,
                                                             const ExportProgress& progress);

}  // namespace tessmark::history_export
