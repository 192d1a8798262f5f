// The legacy group marks: one read of each kind's records holding a legacy object (their
// partial index), then kept to each reader's snapshot by re-reading the records the change log
// names, merged in one pass.
#include "storage/legacy_group_marks.h"

#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <limits>
#include <string>
#include <utility>

#include "storage/key_change_log.h"
#include "storage/storage_sql.h"
#include "support/json.h"

namespace tessmark::storage {
namespace {

// Past this many changes one read of every marked record is cheaper than a look-up each.
constexpr std::int64_t kMaxMarksCatchUp = 50000;

// The kind's marked records that also meet `condition` (on ?1), by primary key.
std::string marks_sql(RecordKind kind, std::string_view condition) {
  // read_mark takes these five columns by position: primary key, record id, the object's JSON, the
  // favorite flag and the object's id. A column added or moved here must be moved there as well.
  // The table names and the condition are joined into the text, while a caller's group id travels
  // only as the bound ?1.
  const auto& t = record_kind_table(kind);
  const std::string key(t.legacy_group_key), k(t.text), pk(t.key_column);
  return "SELECT r." + pk + ",r.id,json_extract(r.unknown_json,'$." + key +
         "'),json_type(r.unknown_json,'$.favoriteAtMs')='integer' AND json_extract(r.unknown_json,'$.favoriteAtMs')>0,"
         "CASE WHEN json_type(r.unknown_json,'$." + key + ".id')='text' THEN json_extract(r.unknown_json,'$." + key +
         ".id') END FROM " + std::string(t.record_table) + " r WHERE " +
         (kind == RecordKind::kOcr ? "r.deleted_at_ms IS NULL AND " : "") + "json_type(r.unknown_json,'$." + key +
         "')='object' AND " + std::string(condition) +
         " AND NOT EXISTS(SELECT 1 FROM content_group_members m WHERE m.kind='" + k + "' AND m.record_id=r.id) ORDER BY r." + pk;
}

// With ?1 bound to NULL the first half is true and no record is filtered out. With a text bound,
// only objects whose id equals it pass.
std::string by_group_condition(RecordKind kind) {
  return "(?1 IS NULL OR json_extract(r.unknown_json,'$." + std::string(record_kind_table(kind).legacy_group_key) +
         ".id')=?1)";
}

// One row of marks_sql: its primary key and mark.
StorageResult<std::pair<std::int64_t, LegacyGroupMark>> read_mark(const Row& row) {
  auto pk = row.get_i64(0);
  auto id = row.get_text(1);
  auto json = row.get_text(2);
  // The flag is NULL, not 0, when the record has no favoriteAtMs, because json_type of a missing
  // path is NULL. It is therefore read as optional, and NULL counts as not a favorite below. The
  // group id is NULL in the same way when the object's id is missing or is not text.
  auto favorite = row.get_opt_i64(3);
  auto group_id = row.get_opt_text(4);
  if (!pk || !id || !json || !favorite || !group_id)
    return std::unexpected(StorageError::sqlite("legacy group row could not be read"));
  LegacyGroupMark mark{std::move(*id), std::move(*group_id), std::nullopt, {}, favorite->value_or(0) != 0};
  // An object that cannot be parsed or has the wrong form does not fail the read. The mark is kept
  // without a group and carries the reason, so one bad record does not hide the others.
  JsonParseError error;
  auto parsed = json_parse(*json, &error);
  if (parsed) mark.group = legacy_group_from_json(*parsed);
  if (!mark.group) mark.unreadable = parsed ? "legacy group object of the wrong form" : error.message;
  return std::pair{*pk, std::move(mark)};
}

// The counter is shared by all copies in the process and first gives 1, so the 0 a new copy starts
// with is never handed out.
std::uint64_t next_generation() {
  static std::atomic<std::uint64_t> next{0};
  return ++next;
}

// Whether merging `now` changes what `keys`/`values` hold.
bool changes_marks(const std::vector<std::uint32_t>& keys, const std::vector<LegacyGroupMark>& values,
                   const ChangedKeys<LegacyGroupMark>& now) {
  // An entry without a value says that the record gives no mark now. It is a change only if the
  // key is held: with keys {4, 9}, an empty entry for 9 returns true, while one for 7 changes
  // nothing.
  for (const auto& [key, value] : now) {
    const auto it = std::lower_bound(keys.begin(), keys.end(), key);
    const bool held = it != keys.end() && *it == key;
    if (held != value.has_value()) return true;
    // The position in `keys` is used for `values` too, so both must have the same length and
    // order.
    if (held && values[static_cast<std::size_t>(it - keys.begin())] != *value) return true;
  }
  return false;
}

// Keys are held in 32 bits: 4294967295 still fits, 4294967296 does not.
bool holdable(std::int64_t pk) { return pk >= 0 && pk <= std::numeric_limits<std::uint32_t>::max(); }

}  // namespace

StorageResult<void> read_legacy_group_marks(Connection& conn, RecordKind kind, const std::optional<std::string>& group_id,
                                            const std::function<void(LegacyGroupMark&&)>& add) {
  // Marks reach `add` one by one as the rows are read, so when a later row fails the caller has
  // already been given the earlier ones.
  auto stmt = conn.prepare(marks_sql(kind, by_group_condition(kind)));
  if (!stmt) return std::unexpected(stmt.error());
  if (auto b = stmt->bind(1, group_id); !b) return std::unexpected(b.error());
  return stmt->each_row([&](const Row& r) -> StorageResult<void> {
    auto mark = read_mark(r);
    if (!mark) return std::unexpected(mark.error());
    add(std::move(mark->second));
    return {};
  });
}

StorageResult<bool> LegacyGroupMarks::rebuild(Connection& conn, std::uint64_t revision, std::int64_t head) {
  // The flag stays false until all kinds have been read, so an error on the way out leaves a
  // half-filled copy marked as not built.
  built_ = false;
  unusable_ = false;
  revision_ = revision;
  generation_ = next_generation();
  for (KindMarks& k : kinds_) k = KindMarks{};
  for (RecordKind kind : kRecordKinds) {
    KindMarks& k = kinds_[static_cast<int>(kind)];
    // ?1 is left unbound here, which SQLite reads as NULL, so the group condition lets all marked
    // records through.
    auto stmt = conn.prepare(marks_sql(kind, by_group_condition(kind)));
    if (!stmt) return std::unexpected(stmt.error());
    bool held_all = true;
    auto walked = stmt->each_row([&](const Row& r) -> StorageResult<bool> {
      auto mark = read_mark(r);
      if (!mark) return std::unexpected(mark.error());
      // Each row overwrites this flag. It is right after the walk only because returning false
      // ends the walk at the row that cannot be held.
      held_all = holdable(mark->first);
      if (!held_all) return false;
      k.pk.push_back(static_cast<std::uint32_t>(mark->first));
      k.marks.push_back(std::move(mark->second));
      return true;
    });
    if (!walked) return std::unexpected(walked.error());
    if (!held_all) {
      unusable_ = true;
      return false;
    }
    // Held until the store closes: the growth's spare room would be as well.
    k.pk.shrink_to_fit();
    k.marks.shrink_to_fit();
  }
  built_ = true;
  applied_ = head;
  return true;
}

StorageResult<bool> LegacyGroupMarks::catch_up(Connection& conn, std::uint64_t revision) {
  // A write open on this connection may roll back, and the log's numbers be given again.
  if (sqlite3_txn_state(conn.handle(), "main") == SQLITE_TXN_WRITE) return false;
  auto step = plan_catch_up(conn, {built_, unusable_, revision == revision_, applied_}, kMaxMarksCatchUp);
  if (!step) return std::unexpected(step.error());
  if (step->kind == CatchUpStep::unanswerable) return false;
  if (step->kind == CatchUpStep::current) return true;
  const std::int64_t head = step->head;
  if (step->kind == CatchUpStep::rebuild) return rebuild(conn, revision, head);
  // One set of changes per kind, indexed by the kind's number as `kinds_` is.
  ChangedKeys<LegacyGroupMark> now[3];
  // The same query as in a rebuild, but here ?1 is a primary key and not a group id. The records
  // are read into `now` before a held mark is touched, so a failed read leaves the copy whole at
  // its old place in the log.
  auto read = reread_logged(
      conn, applied_,
      [](RecordKind kind) { return marks_sql(kind, "r." + std::string(record_kind_table(kind).key_column) + "=?1"); },
      [](const Row& row) -> StorageResult<LegacyGroupMark> {
        auto mark = read_mark(row);
        if (!mark) return std::unexpected(mark.error());
        return std::move(mark->second);
      },
      now);
  if (!read) return std::unexpected(read.error());
  if (!*read) {
    unusable_ = true;
    return false;
  }
  for (int kind = 0; kind < 3; ++kind) {
    // The comparison has to come before the merge, as afterwards the held marks would equal the
    // new ones and the generation would not move. A logged write that leaves the mark as it was
    // keeps the generation.
    if (changes_marks(kinds_[kind].pk, kinds_[kind].marks, now[kind])) generation_ = next_generation();
    merge_changed(kinds_[kind].pk, kinds_[kind].marks, now[kind]);
  }
  // Moved only once all three kinds are merged, so the number never claims changes that the copy
  // lacks.
  applied_ = head;
  return true;
}

std::size_t LegacyGroupMarks::rows() const {
  std::size_t n = 0;
  for (const KindMarks& k : kinds_) n += k.pk.size();
  return n;
}

}  // namespace tessmark::storage
