// Cursors of the record pages and the archive query they are bound to.
#include <algorithm>
#include <cstring>

#include "pinned_record_page/pinned_record_page.h"
#include "records/record_lists.h"
#include "support/hash.h"
#include "support/text.h"

namespace tessmark::pinned_record_page {
namespace {

// Checks an archive request and encodes and decodes the cursors that continue it.
// archive_cursor_decode normalises the filters, hashes them, and only then reads a cursor, because
// the cursor must carry that same hash. Pinned-first pages use a second cursor, bound to a query
// text that archive_pin_query builds from the hash. Both forms are base64url over JSON and are
// read through read_cursor_fields and json_i64, so a malformed or mismatched cursor becomes an
// invalid_data error.
StorageError cursor_invalid(std::string text) { return StorageError::invalid_data(std::move(text)); }

// Writes the lowest byte first by shifting, so the hash input does not depend on the machine's
// byte order: 258 becomes 02 01 and six zero bytes.
void put_cursor_u64(std::string& out, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}
// The length in front keeps neighbouring texts apart: "ab","c" and "a","bc" would otherwise give
// the same bytes.
void put_text(std::string& out, std::string_view text) {
  put_cursor_u64(out, text.size());
  out.append(text);
}

bool is_month(std::string_view m) {
  auto digit = [](char c) { return c >= '0' && c <= '9'; };
  // The size test comes first, so the fixed positions exist when they are read. "2024-12" passes;
  // "2024-13" and "2024-1" do not.
  return m.size() == 7 && digit(m[0]) && digit(m[1]) && digit(m[2]) && digit(m[3]) && m[4] == '-' && digit(m[5]) &&
         digit(m[6]) && (m[5] - '0') * 10 + (m[6] - '0') >= 1 && (m[5] - '0') * 10 + (m[6] - '0') <= 12;
}

}  // namespace

// The JSON type keeps signed and unsigned integers apart, so both are handled. A value above
// INT64_MAX gives none instead of wrapping to a negative, and so does a fraction such as 1.0.
std::optional<std::int64_t> json_i64(const Json& value) {
  if (value.is_number_integer() && !value.is_number_unsigned()) return value.get<std::int64_t>();
  if (value.is_number_unsigned()) {
    const auto u = value.get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;
    return static_cast<std::int64_t>(u);
  }
  return std::nullopt;
}

// Accepts an array by position or an object by name, and returns the values in the order of keys,
// so callers can use fixed indexes. With the sizes equal and each key found, an object cannot hold
// an extra field.
std::optional<std::vector<Json>> read_cursor_fields(std::string_view json, const std::vector<std::string_view>& keys) {
  auto parsed = parse_json_strict(json);
  if (!parsed) return std::nullopt;
  std::vector<Json> fields;
  if (parsed->is_array()) {
    if (parsed->size() != keys.size()) return std::nullopt;
    for (auto& v : *parsed) fields.push_back(v);
    return fields;
  }
  if (!parsed->is_object() || parsed->size() != keys.size()) return std::nullopt;
  for (std::string_view key : keys) {
    auto it = parsed->find(std::string(key));
    if (it == parsed->end()) return std::nullopt;
    fields.push_back(*it);
  }
  return fields;
}

// Equal tag sets must hash alike, so ids are trimmed, sorted and made unique: " b", "a", "b"
// becomes "a", "b". The limit of 32 is counted before duplicates are removed.
StorageResult<std::vector<std::string>> normalize_tag_filter_ids(const std::optional<std::vector<std::string>>& ids) {
  std::vector<std::string> out;
  if (!ids) return out;
  if (ids->size() > 32) return std::unexpected(cursor_invalid("标签筛选一次最多包含 32 个标签"));
  for (const auto& id : *ids) {
    std::string t = trim_search(id);
    if (t.empty()) return std::unexpected(cursor_invalid("标签筛选不能包含空 id"));
    out.push_back(std::move(t));
  }
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

namespace {
std::string archive_fingerprint(const ArchivePageQuery& q) {
  // The length is given by hand and has to match the literal. A changed prefix changes each hash,
  // and cursors already handed out are then refused.
  std::string bytes("tessmark-archive-query-v2", 25);
  bytes.push_back('\0');
  bytes.push_back('\x01');
  put_text(bytes, q.kind);
  auto optional_text = [&](const std::optional<std::string>& t) {
    // A presence byte separates an absent value from an empty one.
    if (!t) {
      bytes.push_back('\0');
      return;
    }
    bytes.push_back('\x01');
    put_text(bytes, *t);
  };
  optional_text(q.month);
  optional_text(q.search);
  for (const auto& ts : {q.start_timestamp, q.end_timestamp}) {
    if (!ts) {
      bytes.push_back('\0');
    } else {
      bytes.push_back('\x01');
      // The cast keeps the bits, so a negative timestamp is hashed without loss.
      put_cursor_u64(bytes, static_cast<std::uint64_t>(*ts));
    }
  }
  // No tag count is needed: each id carries its length and nothing follows the list.
  for (const auto& id : q.tag_ids) put_text(bytes, id);
  return sha256_hex(bytes);
}
}  // namespace

StorageResult<ArchivePageQuery> archive_cursor_decode(std::string_view kind, const std::optional<std::string>& month,
                                                      std::optional<std::int64_t> start_timestamp,
                                                      std::optional<std::int64_t> end_timestamp,
                                                      const std::optional<std::string>& search,
                                                      const std::optional<std::vector<std::string>>& tag_ids,
                                                      const std::optional<std::string>& cursor,
                                                      std::optional<std::uint32_t> limit) {
  ArchivePageQuery q;
  q.kind = std::string(kind);
  if (month) {
    if (!is_month(*month)) return std::unexpected(cursor_invalid("无效的归档月份：" + *month));
    q.month = *month;
  }
  if (start_timestamp && end_timestamp && *start_timestamp > *end_timestamp)
    return std::unexpected(cursor_invalid("startTimestamp 不能晚于 endTimestamp"));
  q.start_timestamp = start_timestamp;
  q.end_timestamp = end_timestamp;
  if (search) {
    std::string t = trim_search(*search);
    if (t.size() > 4096) return std::unexpected(cursor_invalid("archive search 超过 4096 字节"));
    // A blank search is stored as none, so it hashes like a request without a search.
    if (!t.empty()) q.search = std::move(t);
  }
  auto tags = normalize_tag_filter_ids(tag_ids);
  if (!tags) return std::unexpected(tags.error());
  q.tag_ids = std::move(*tags);
  // The filters must be final by now. The limit is not hashed, so a following page may use a
  // different one with the same cursor.
  q.query_sha256 = archive_fingerprint(q);
  const std::uint32_t wanted = limit.value_or(50);
  // An absent limit gives 50, 0 becomes 1 and 1000 becomes 200.
  q.limit = std::clamp<std::uint32_t>(wanted, 1, 200);
  if (cursor) {
    if (cursor->size() > 1024) return std::unexpected(cursor_invalid("archive cursor 超过长度限制"));
    auto bytes = base64url_decode(*cursor);
    if (!bytes) return std::unexpected(cursor_invalid("无效的 archive cursor 编码"));
    // 1024 encoded characters can hold 768 bytes, so the decoded size needs its own bound.
    if (bytes->size() > 512) return std::unexpected(cursor_invalid("archive cursor 内容超过长度限制"));
    auto f = read_cursor_fields(*bytes, {"version", "kind", "querySha256", "timestampMs", "primaryKey"});
    std::optional<std::int64_t> version, ts, pk;
    if (f) {
      version = json_i64((*f)[0]);
      ts = json_i64((*f)[3]);
      pk = json_i64((*f)[4]);
    }
    // Tests form alone, leaving the match with the query to the next check: version 300 fails
    // here, version 3 fails there.
    if (!f || !version || *version < 0 || *version > 255 || !(*f)[1].is_string() || !(*f)[2].is_string() || !ts || !pk)
      return std::unexpected(cursor_invalid("无效的 archive cursor 内容"));
    if (*version != 2 || (*f)[1].get<std::string>() != q.kind || (*f)[2].get<std::string>() != q.query_sha256 || *pk <= 0)
      return std::unexpected(cursor_invalid("archive cursor 与当前查询不匹配"));
    q.cursor = ArchiveCursor{2, q.kind, q.query_sha256, *ts, *pk};
  }
  return q;
}

// The five names must stay equal to the list in pin_cursor_decode, which refuses any other set.
std::string pin_cursor_encode(const PinCursor& c) {
  Json j = Json::object();
  j["query"] = c.query;
  j["position"] = c.position;
  j["timestamp"] = c.timestamp;
  j["restoration"] = c.restoration;
  j["pk"] = c.pk;
  return base64url_encode(json_compact(j));
}

StorageResult<PinCursor> pin_cursor_decode(std::string_view text, std::string_view pin_query) {
  if (text.size() > 4096) return std::unexpected(cursor_invalid("置顶分页游标过长"));
  auto bytes = base64url_decode(text);
  std::optional<std::vector<Json>> f;
  // Failed base64 leaves the fields empty and ends in the same error as bad JSON.
  if (bytes) f = read_cursor_fields(*bytes, {"query", "position", "timestamp", "restoration", "pk"});
  std::optional<std::int64_t> position, ts, restoration, pk;
  if (f) {
    position = json_i64((*f)[1]);
    ts = json_i64((*f)[2]);
    restoration = json_i64((*f)[3]);
    pk = json_i64((*f)[4]);
  }
  if (!f || !(*f)[0].is_string() || !position || !ts || !restoration || !pk)
    return std::unexpected(cursor_invalid("无效的置顶分页游标"));
  PinCursor c{(*f)[0].get<std::string>(), *position, *ts, *restoration, *pk};
  // The query text must match exactly, so changed filters ask for a reload. Negative positions are
  // accepted down to -1000000.
  if (c.query != pin_query || c.position < -1000000 || c.pk <= 0)
    return std::unexpected(cursor_invalid("置顶分页筛选已变化，请重新加载"));
  return c;
}

// The hash already covers kind, month, search, time range and tags, so nothing else of the query
// is added.
std::string archive_pin_query(const ArchivePageQuery& query) { return "pins-v4:archive:archive:" + query.query_sha256; }

}  // namespace tessmark::pinned_record_page
