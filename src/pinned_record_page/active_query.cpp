// The active lists' query: validation and fingerprint, the ActiveCursor bound to it, the cut
// of a fetched page, and the list SQL of the three kinds in page, count and pinned forms.
#include <algorithm>

#include "pinned_record_page/pinned_record_page.h"
#include "records/record_lists.h"
#include "records/records.h"
#include "storage/storage.h"
#include "storage/storage_sql.h"
#include "support/hash.h"
#include "support/json.h"
#include "support/text.h"

namespace tessmark::pinned_record_page {
namespace {

StorageError invalid(std::string text) { return StorageError::invalid_data(std::move(text)); }

// Always eight bytes, lowest first, whatever the machine's byte order: 258 becomes 02 01 and six
// zero bytes. Fingerprints therefore do not depend on the platform.
void put_u64(std::string& out, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

// A marker byte comes first, so a missing time (one 0 byte) hashes differently from time 0 (a 1
// byte and eight zero bytes).
void put_time(std::string& out, std::optional<std::int64_t> t) {
  if (!t) {
    out.push_back('\0');
    return;
  }
  out.push_back('\x01');
  put_u64(out, static_cast<std::uint64_t>(*t));
}

// Hashes the label together with the earlier fingerprint, so the result still depends on
// everything that went into the first one.
std::string extend(std::string_view label, const std::string& fingerprint) {
  std::string bytes(label);
  bytes.push_back('\0');
  bytes += fingerprint;
  return sha256_hex(bytes);
}

}  // namespace

// Any change to this byte layout changes the fingerprints, and cursors already handed out stop
// matching. A missing search and an empty one hash alike, which is harmless for
// active_query_fingerprint because it drops empty searches first. Tags are hashed in the order
// given.
std::string active_query_fingerprint_hex(std::string_view list_name, const std::optional<std::string>& search,
                                         std::optional<std::int64_t> start, std::optional<std::int64_t> end,
                                         const std::vector<std::string>& tag_ids) {
  std::string bytes("tessmark-active-query-v3");
  bytes.push_back('\0');
  bytes += list_name;
  bytes.push_back('\0');
  if (search) bytes += *search;
  bytes.push_back('\0');
  put_time(bytes, start);
  put_time(bytes, end);
  for (const auto& id : tag_ids) {
    // The length keeps tag boundaries apart: "ab","c" and "a","bc" would otherwise give the same
    // bytes.
    put_u64(bytes, id.size());
    bytes += id;
  }
  return sha256_hex(bytes);
}

// Cleans the inputs first, hashes the cleaned values, and only then decodes the cursor, which can
// be checked only against the finished fingerprint.
StorageResult<ActiveQuery> active_query_fingerprint(std::string_view list_name, const std::optional<std::string>& search,
                                                    std::optional<std::int64_t> start, std::optional<std::int64_t> end,
                                                    const std::optional<std::vector<std::string>>& tag_ids,
                                                    const std::optional<std::string>& cursor,
                                                    std::optional<std::uint32_t> limit) {
  ActiveQuery q;
  q.list_name = std::string(list_name);
  // Equal bounds are allowed; only a start later than the end is refused.
  if (start && end && *start > *end) return std::unexpected(invalid("startTimestamp 不能晚于 endTimestamp"));
  q.start_time = start;
  q.end_time = end;
  if (search) {
    std::string t = trim_search(*search);
    // Measured in bytes after trimming, so text outside ASCII reaches the limit with fewer
    // characters.
    if (t.size() > 4096) return std::unexpected(invalid("active search 超过 4096 字节"));
    if (!t.empty()) q.search = std::move(t);
  }
  auto tags = normalize_tag_filter_ids(tag_ids);
  if (!tags) return std::unexpected(tags.error());
  q.tag_ids = std::move(*tags);
  q.fingerprint = active_query_fingerprint_hex(q.list_name, q.search, q.start_time, q.end_time, q.tag_ids);
  if (cursor) {
    auto c = active_cursor_decode(*cursor, q.list_name, q.fingerprint);
    if (!c) return std::unexpected(c.error());
    q.cursor = std::move(*c);
  }
  // A limit of 0 becomes 1, 500 becomes 200, and none means 100. The lower bound of 1 is what lets
  // page cuts read their last row.
  q.limit = limit ? std::clamp<std::uint32_t>(*limit, 1, 200) : 100;
  return q;
}

// The cursor is not passed to the inner call: it was issued under a fingerprint that includes the
// two flags, so it can be checked only after they are mixed in.
StorageResult<ActiveQuery> active_page_prepare(std::string_view list_name, const std::optional<std::string>& search,
                                               const std::optional<std::vector<std::string>>& tag_ids,
                                               bool only_favorites, bool groups_only,
                                               const std::optional<std::string>& cursor,
                                               std::optional<std::uint32_t> limit) {
  auto q = active_query_fingerprint(list_name, search, std::nullopt, std::nullopt, tag_ids, std::nullopt, limit);
  if (!q) return q;
  // The order is part of the result: with both flags set, favourites are hashed in first and
  // groups over that. Swapping the two lines would invalidate such cursors.
  if (only_favorites) q->fingerprint = extend("tessmark-history-only-favorites", q->fingerprint);
  if (groups_only) q->fingerprint = extend("tessmark-history-groups-only", q->fingerprint);
  q->only_favorites = only_favorites;
  q->groups_only = groups_only;
  if (cursor) {
    auto c = active_cursor_decode(*cursor, q->list_name, q->fingerprint);
    if (!c) return std::unexpected(c.error());
    q->cursor = std::move(*c);
  }
  return q;
}

std::string active_cursor_encode(const ActiveCursor& c) {
  Json j = Json::object();
  j["version"] = c.version;
  j["kind"] = c.kind;
  j["querySha256"] = c.query_sha256;
  j["sortValue"] = c.sort_value;
  j["primaryKey"] = c.primary_key;
  return base64url_encode(json_compact(j));
}

// Checks run from cheap to specific: size, encoding, shape, then whether the cursor belongs to
// this very list and query.
StorageResult<ActiveCursor> active_cursor_decode(std::string_view text, std::string_view list_name,
                                                 std::string_view fingerprint) {
  if (text.size() > 1024) return std::unexpected(invalid("active cursor 超过长度限制"));
  auto bytes = base64url_decode(text);
  if (!bytes) return std::unexpected(invalid("无效的 active cursor 编码"));
  // Needed besides the first limit, since 1024 base64url characters can still decode to 768 bytes.
  if (bytes->size() > 512) return std::unexpected(invalid("active cursor 内容超过长度限制"));
  // The order of these names sets the indices used below, and the names must stay the same as
  // those written by active_cursor_encode.
  auto f = read_cursor_fields(*bytes, {"version", "kind", "querySha256", "sortValue", "primaryKey"});
  std::optional<std::int64_t> version, sort_value, pk;
  if (f) {
    version = json_i64((*f)[0]);
    sort_value = json_i64((*f)[3]);
    pk = json_i64((*f)[4]);
  }
  // The version's range is checked before it is narrowed to eight bits; otherwise 257 would become
  // 1 and pass as the current version.
  if (!f || !version || *version < 0 || *version > 255 || !(*f)[1].is_string() || !(*f)[2].is_string() ||
      !sort_value || !pk)
    return std::unexpected(invalid("无效的 active cursor 内容"));
  ActiveCursor c{static_cast<std::uint8_t>(*version), (*f)[1].get<std::string>(), (*f)[2].get<std::string>(),
                 *sort_value, *pk};
  // Primary keys must be positive, while the sort value may be any integer.
  if (c.version != 1 || c.kind != list_name || c.query_sha256 != fingerprint || c.primary_key <= 0)
    return std::unexpected(invalid("active cursor 与当前查询不匹配"));
  return c;
}

// Expects rows fetched with at least one beyond the limit whenever more exist; a list that merely
// fills the page yields no cursor and counts as the last.
StorageResult<std::optional<std::string>> record_page_truncate_with_cursor(std::vector<PageRow>& rows,
                                                                           const ActiveQuery& q) {
  if (rows.size() <= q.limit) return std::optional<std::string>();
  rows.resize(q.limit);
  // Reachable only with a limit of 0, where reading the last row would be undefined.
  if (rows.empty()) return std::unexpected(StorageError::integrity("active page 截断后意外为空"));
  const PageRow& last = rows.back();
  return std::optional<std::string>(active_cursor_encode({1, q.list_name, q.fingerprint, last.time, last.pk}));
}

// Runs two statements on the caller's connection. The caller should hold a transaction around
// both, as filtered_ocr does, so that the total and the rows agree. The label appears only in the
// error text.
StorageResult<CountedRows> active_count_rows(Connection& conn, const SqlStatement& count, const SqlStatement& page,
                                             std::string_view label) {
  auto n = conn.prepare(count.sql);
  if (!n) return std::unexpected(n.error());
  if (auto b = storage::bind_sql_values(*n, count.values); !b) return std::unexpected(b.error());
  auto value = n->read_one([](const storage::Row& row) { return row.get_i64(0); });
  if (!value) return std::unexpected(value.error());
  // A count query that returns no row is treated as a failure, not as zero matches.
  if (!*value) return std::unexpected(StorageError::sqlite("Query returned no rows"));
  if (**value < 0)
    return std::unexpected(StorageError::integrity(std::string(label) + " 不是有效的非负计数：" + std::to_string(**value)));
  return active_rows(conn, static_cast<std::uint64_t>(**value), page);
}

// The total is passed through unchecked against the rows, which may number one more than the page.
// The page statement must select id, time and primary key in that order, since columns are read by
// position.
StorageResult<CountedRows> active_rows(Connection& conn, std::uint64_t total, const SqlStatement& page) {
  CountedRows out;
  auto rows = conn.prepare(page.sql);
  if (!rows) return std::unexpected(rows.error());
  if (auto b = storage::bind_sql_values(*rows, page.values); !b) return std::unexpected(b.error());
  auto walked = rows->each_row([&](const storage::Row& row) -> StorageResult<void> {
    auto id = row.get_text(0);
    auto t = row.get_i64(1);
    auto pk = row.get_i64(2);
    // Reports the error of the first failing column, from left to right.
    if (!id || !t || !pk) return std::unexpected(!id ? id.error() : !t ? t.error() : pk.error());
    out.rows.push_back({std::move(*id), *t, *pk});
    return {};
  });
  if (!walked) return std::unexpected(walked.error());
  out.total = total;
  return out;
}

}  // namespace tessmark::pinned_record_page
