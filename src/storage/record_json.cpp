// Facts about a record that its unknown_json and id carry (clipboard collection, LAN
// arrival), its restore time, and the plain path of an asset file row.
#include <charconv>
#include <limits>

#include "storage/assets.h"
#include "storage/facet_sql.h"
#include "storage/storage_sql.h"

namespace tessmark::storage {

namespace {

// A run of ASCII digits without a leading zero that fits `max`.
bool positive_number_at_most(std::string_view part, std::uint64_t max) {
  if (part.empty() || part[0] == '0') return false;
  for (char c : part)
    if (c < '0' || c > '9') return false;
  std::uint64_t v = 0;
  auto [p, ec] = std::from_chars(part.data(), part.data() + part.size(), v);
  return ec == std::errc() && p == part.data() + part.size() && v <= max;
}

bool is_lower_hex64(std::string_view rest) {
  if (rest.size() != 64) return false;
  for (char c : rest)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

}  // namespace

bool clipboard_collected_id_form(int mode, std::string_view text) {
  std::string_view prefix;
  if (mode == 0) prefix = "clipboard-image-";
  else if (mode == 2) prefix = "clipboard-file-";
  else return false;
  if (!text.starts_with(prefix)) return false;
  text.remove_prefix(prefix.size());
  std::vector<std::string_view> parts;
  for (std::size_t start = 0;;) {
    std::size_t dash = text.find('-', start);
    parts.push_back(text.substr(start, dash == std::string_view::npos ? std::string_view::npos : dash - start));
    if (dash == std::string_view::npos) break;
    start = dash + 1;
  }
  if (parts.size() != 3) return false;
  constexpr auto kI64 = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  return positive_number_at_most(parts[0], 4294967295ULL) && positive_number_at_most(parts[1], kI64) &&
         positive_number_at_most(parts[2], kI64);
}

bool json_clipboard_collection_flag(RecordKind kind, std::string_view id, const Json& extra) {
  if (extra.is_object()) {
    if (auto it = extra.find("clipboard_collection_manual"); it != extra.end() && *it == Json(true)) return false;
    if (auto it = extra.find("clipboard_collection"); it != extra.end() && it->is_object()) return true;
  }
  switch (kind) {
    case RecordKind::kOcr: return clipboard_collected_id_form(0, id);
    case RecordKind::kPathRef: return clipboard_collected_id_form(2, id);
    case RecordKind::kPaste: return false;
  }
  return false;
}

std::optional<std::int64_t> record_json_clipboard_collected_at(RecordKind kind, std::string_view id,
                                                               const Json& extra, std::int64_t created_at_ms) {
  if (!json_clipboard_collection_flag(kind, id, extra)) return std::nullopt;
  if (extra.is_object()) {
    auto cc = extra.find("clipboard_collection");
    if (cc != extra.end() && cc->is_object()) {
      auto at = cc->find("collected_at_ms");
      if (at != cc->end() && (at->is_number_integer() || at->is_number_unsigned())) {
        if (at->is_number_integer() && !at->is_number_unsigned()) {
          std::int64_t v = at->get<std::int64_t>();
          return v > 0 ? v : created_at_ms;
        }
        std::uint64_t u = at->get<std::uint64_t>();
        if (u > 0 && u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
          return static_cast<std::int64_t>(u);
        return created_at_ms;
      }
    }
  }
  return created_at_ms;
}

bool record_json_lan_received(RecordKind kind, std::string_view id, const Json& extra) {
  if (extra.is_object()) {
    for (const char* key : {"lanSyncReceived", "lanTransferReceived"})
      if (auto it = extra.find(key); it != extra.end() && *it == Json(true)) return true;
  }
  std::vector<std::string_view> prefixes;
  switch (kind) {
    case RecordKind::kOcr: prefixes = {"lan-"}; break;
    case RecordKind::kPaste: prefixes = {"lan-paste-", "lan-live-"}; break;
    case RecordKind::kPathRef: prefixes = {"lan-file-"}; break;
  }
  for (auto p : prefixes)
    if (id.starts_with(p)) return is_lower_hex64(id.substr(p.size()));
  return false;
}

StorageResult<std::optional<std::int64_t>> record_restored_at(Connection& conn, RecordKind kind,
                                                              const std::string& id) {
  auto row = conn.query_row("SELECT restored_at_ms FROM record_activity WHERE kind=?1 AND record_id=?2",
                            [](const Row& r) { return r.get_opt_i64(0); }, std::string(record_kind_text(kind)), id);
  if (!row) return std::unexpected(row.error());
  if (!*row) return std::optional<std::int64_t>();
  return **row;
}

StorageResult<bool> asset_file_managed_path_exists(Connection& conn, std::string_view managed_path) {
  auto n = facet_sql::query_int(conn, "SELECT EXISTS(SELECT 1 FROM asset_files WHERE managed_path = ?1)",
                                std::string(managed_path));
  if (!n) return std::unexpected(n.error());
  return *n != 0;
}

StorageResult<std::optional<std::string>> asset_file_paths_by_pk(Connection& conn,
                                                                 const std::optional<std::string>& data_dir,
                                                                 std::int64_t asset_file_pk) {
  struct Paths {
    std::optional<std::string> managed, external;
  };
  auto row = conn.query_row(
      "SELECT managed_path, external_path FROM asset_files WHERE asset_file_pk = ?1",
      [](const Row& r) -> StorageResult<Paths> {
        auto m = r.get_opt_text(0);
        if (!m) return std::unexpected(m.error());
        auto e = r.get_opt_text(1);
        if (!e) return std::unexpected(e.error());
        return Paths{std::move(*m), std::move(*e)};
      },
      asset_file_pk);
  if (!row) return std::unexpected(row.error());
  if (!*row) return std::optional<std::string>();
  if ((*row)->managed) {
    if (!data_dir) return std::optional<std::string>();
    auto resolved = managed_path_resolve(*data_dir, *(*row)->managed);
    if (!resolved) return std::optional<std::string>();
    return std::optional<std::string>(std::move(*resolved));
  }
  return std::move((*row)->external);
}

}  // namespace tessmark::storage
