// The reference the archive tests compare pinned-first pages with: the ordering statement itself.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "pinned_record_page/pinned_record_page.h"
#include "records/record_lists.h"
#include "storage/storage.h"

namespace tessmark::testing {

// The pinned-first order of an archive query as its filter statement gives it: (id, display
// index) of every row.
inline std::vector<std::pair<std::string, std::int64_t>> archive_pinned_by_statement(storage::Connection& conn,
                                                                                     std::string_view kind,
                                                                                     const nlohmann::json& args) {
  // A filter missing from args stays nullopt, meaning no restriction. Only "limit" must be
  // present, as it is read below without a check.
  std::optional<std::int64_t> start, end;
  if (args.contains("startTimestamp")) start = args["startTimestamp"].get<std::int64_t>();
  if (args.contains("endTimestamp")) end = args["endTimestamp"].get<std::int64_t>();
  std::optional<std::string> month;
  if (args.contains("month")) month = args["month"].get<std::string>();
  std::optional<std::vector<std::string>> tags;
  if (args.contains("tagIds")) tags = args["tagIds"].get<std::vector<std::string>>();
  std::optional<std::string> search;
  if (args.contains("search")) search = args["search"].get<std::string>();
  // No cursor is passed, so the result is the whole order and a caller cuts its own pages from it.
  auto q = pinned_record_page::archive_cursor_decode(kind, month, start, end, search, tags,
                                                     std::nullopt, args["limit"].get<std::uint32_t>())
               .value();
  auto filter = records::archive_page_sql(q, records::ListForm::kPinned).value();
  // The time column that sorts each kind. The prefixes r and p are table aliases in the filter
  // statement, so this text must change whenever those aliases do.
  const std::string stamp = kind == "ocr" ? "r.sort_key" : kind == "paste" ? "p.modified_at_ms" : "p.created_at_ms";
  // filter.values fill the placeholders in filter.sql, so the two must come from the same
  // archive_page_sql call.
  auto rows = pinned_record_page::pinned_order_rows(conn, kind, "archive", filter.sql, stamp, filter.values).value();
  std::vector<std::pair<std::string, std::int64_t>> out;
  // Rows stay in statement order, so a position in the result is also the position in the
  // pinned-first list.
  for (const auto& r : rows) out.emplace_back(r.id, r.display_index);
  return out;
}

}  // namespace tessmark::testing
