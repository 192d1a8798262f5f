// Small pieces the records' statements share: the largest size SQLite stores as an INTEGER,
// the candidate-row reads of the lookups (the id and one more column, under the store
// lock, in the statement's order) and the read of a one-text-column statement.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "storage/storage_sql.h"

namespace tessmark::records {

inline constexpr std::uint64_t kMaxSqliteInteger = 9'223'372'036'854'775'807ULL;

}  // namespace tessmark::records

namespace tessmark::records::detail {

template <class Second, class... Args>
storage::StorageResult<std::vector<std::pair<std::string, Second>>> id_rows_locked(storage::StorageState& state,
                                                                                   std::string_view sql,
                                                                                   const Args&... args) {
  static_assert(std::is_same_v<Second, std::string> || std::is_same_v<Second, std::optional<std::string>> ||
                std::is_same_v<Second, std::int64_t>);
  auto guard = storage::storage_lock_connection(state);
  if (!guard) return std::unexpected(guard.error());
  return guard->connection().query_all(
      sql,
      [](const storage::Row& r) -> storage::StorageResult<std::pair<std::string, Second>> {
        auto id = r.get_text(0);
        if (!id) return std::unexpected(id.error());
        auto second = [&] {
          if constexpr (std::is_same_v<Second, std::string>) return r.get_text(1);
          else if constexpr (std::is_same_v<Second, std::optional<std::string>>) return r.get_opt_text(1);
          else return r.get_i64(1);
        }();
        if (!second) return std::unexpected(second.error());
        return std::pair<std::string, Second>{std::move(*id), std::move(*second)};
      },
      args...);
}

// The first column, as text, of each row the bound statement still gives.
inline storage::StorageResult<std::vector<std::string>> text_column_rows(storage::Statement& stmt) {
  std::vector<std::string> out;
  auto walked = stmt.each_row([&](const storage::Row& r) -> StorageResult<void> {
    auto text = r.get_text(0);
    if (!text) return std::unexpected(text.error());
    out.push_back(std::move(*text));
    return {};
  });
  if (!walked) return std::unexpected(walked.error());
  return out;
}

}  // namespace tessmark::records::detail
