/*
 * Keeps finished stored groups in memory and serves group lists from them when the copy can be
 * matched to the reader's open snapshot. catch_up compares the heads of two change logs with the
 * entries already applied, then stands still, re-reads the named groups or rebuilds everything;
 * both kinds of read go through finish and hold, so their groups come out alike. The copy sits in
 * StorageState and is used under its lock. A StoredGroupCopyScope turns this on for its thread,
 * and a whole list read through held_stored_groups must come before append_group_json_held_first
 * can reuse held texts.
 */
#include "content_browser/stored_group_copy.h"

#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <set>
#include <string_view>
#include <tuple>

#include "records/content_groups.h"
#include "storage/legacy_group_marks.h"
#include "storage/record_facets.h"
#include "storage/storage.h"
#include "storage/storage_sql.h"

namespace tessmark::content_browser {

// Columns are taken by position, so the SELECT must keep its column order. In the last three a
// NULL is a valid value; the check below catches a failed read of them, not an absent value.
StorageResult<ContentGroup> read_content_group_row(const storage::Row& row) {
  auto id = row.get_text(0);
  auto name = row.get_text(1);
  auto created = row.get_opt_i64(2);
  auto legacy_kind = row.get_opt_text(3);
  auto legacy_id = row.get_opt_text(4);
  if (!id || !name || !created || !legacy_kind || !legacy_id)
    return std::unexpected(storage::StorageError::sqlite("content group row could not be read"));
  ContentGroup g;
  g.id = std::move(*id);
  g.name = std::move(*name);
  g.created_at_ms = *created;
  g.legacy_kind = std::move(*legacy_kind);
  g.legacy_id = std::move(*legacy_id);
  return g;
}

namespace {

using storage::StorageError;

// Past this many log entries one read of every group is cheaper than re-reading the named ones.
constexpr std::int64_t kMaxCatchUp = 20000;

// The triggers that fill the groups' change log (see storage/ensure.cpp).
constexpr std::string_view kLogTriggers =
    "'content_group_changes_insert','content_group_changes_update','content_group_changes_delete',"
    "'content_group_member_changes_insert','content_group_member_changes_update',"
    "'content_group_member_changes_delete'";
// Must equal the number of names in kLogTriggers: catch_up adds one for the key log's table and
// expects 7, and on any other sum the copy answers nothing.
constexpr std::int64_t kLogTriggerCount = 6;

// One live member while its group is assembled. The kind is kept as text beside the enum because
// the sort goes by the text, whose order need not be the enum's.
struct Member {
  std::int64_t position;
  RecordKind kind;
  std::string kind_text, id;
  std::int64_t pk;
  bool favorite;
};

// Members in position, kind, record id order (SQL's binary collation: std::string compares
// bytes unsigned, as it does), then the group finished.
void finish(ContentGroup& g, std::vector<Member>& members, std::vector<std::pair<int, std::int64_t>>& keys,
            std::uint8_t& kinds, std::shared_ptr<const StoredGroupCopy::Written>& written) {
  // The member queries here have no ORDER BY, so this sort alone fixes the order that the member
  // list, the flags and the written text share.
  std::sort(members.begin(), members.end(), [](const Member& a, const Member& b) {
    return std::tie(a.position, a.kind_text, a.id) < std::tie(b.position, b.kind_text, b.id);
  });
  g.members.clear();
  g.favorite_flags.clear();
  keys.clear();
  kinds = 0;
  for (auto& m : members) {
    g.members.push_back({m.kind, std::move(m.id)});
    g.favorite_flags.push_back(m.favorite);
    keys.emplace_back(static_cast<int>(m.kind), m.pk);
    // Kind values 0 and 2 give bits 1 and 4, so a group with members of both ends up with 5.
    kinds |= static_cast<std::uint8_t>(1u << static_cast<int>(m.kind));
  }
  // Has to come after the members and flags are filled and before the text is written, since it
  // sets the revision and favourite count copied below.
  finish_stored_group(g);
  auto w = std::make_shared<StoredGroupCopy::Written>();
  append_content_group_json(w->text, g);
  w->text.shrink_to_fit();  // held while the store is open: the appends' spare room would be too
  w->revision = g.revision;
  w->favorite_count = g.favorite_count;
  w->legacy_kind = g.legacy_kind;
  w->legacy_id = g.legacy_id;
  // Shared and const from here on: a scope may still hold this text after a later re-read has
  // replaced the group's entry.
  written = std::move(w);
}

// True while this connection has an open write transaction on the main database; a plain read
// transaction gives false.
StorageResult<bool> write_pending(storage::Connection& conn) {
  return sqlite3_txn_state(conn.handle(), "main") == SQLITE_TXN_WRITE;
}

// The innermost live scope of this thread, or null when there is none; outer scopes are reached
// through previous_.
thread_local StoredGroupCopyScope* t_scope = nullptr;

// One counter for the whole process, atomic because copies under different locks may draw from it
// together. The first number given is 1, so a generation of 0 means a copy that has never begun a
// build.
std::uint64_t next_generation() {
  static std::atomic<std::uint64_t> next{0};
  return ++next;
}

}  // namespace

// Joins in memory: the key rows are loaded into hash maps first, then the member rows are walked
// once and looked up there. An error from `add` is handed on as the result of that row.
StorageResult<void> read_live_members(
    storage::Connection& conn,
    const std::function<StorageResult<void>(std::string, std::int64_t, std::string, std::string, std::int64_t, bool)>&
        add) {
  struct Key {
    std::int64_t pk;
    bool favorite;
  };
  std::unordered_map<std::string, std::unordered_map<std::string, Key>> keyed;  // kind → id → key
  {
    // Stays valid while further kinds are added to `keyed`, because an unordered_map does not move
    // its elements when it rehashes.
    std::unordered_map<std::string, Key>* ids = nullptr;
    std::string ids_kind;
    auto stmt = conn.prepare("SELECT kind,id,favorite,pk FROM record_list_keys WHERE group_id IS NOT NULL");
    if (!stmt) return std::unexpected(stmt.error());
    auto walked = stmt->each_row([&](const storage::Row& row) -> StorageResult<void> {
      auto kind = row.get_text(0);
      auto id = row.get_text(1);
      auto favorite = row.get_bool(2);
      auto pk = row.get_i64(3);
      if (!kind || !id || !favorite || !pk) return std::unexpected(StorageError::sqlite("list key row could not be read"));
      // Rows come by group and kind: the kind's map is looked up again only when it changes.
      if (!ids || *kind != ids_kind) {
        ids = &keyed[*kind];
        if (ids->empty()) ids->reserve(4096);
        ids_kind = std::move(*kind);
      }
      // Should a kind and id come twice, the first row's key stays.
      ids->emplace(std::move(*id), Key{*pk, *favorite});
      return {};
    });
    if (!walked) return std::unexpected(walked.error());
  }
  auto stmt = conn.prepare("SELECT group_id,position,kind,record_id FROM content_group_members");
  if (!stmt) return std::unexpected(stmt.error());
  // Prepared at the first member whose key row is marked favourite and then reused, so a store
  // without such members never pays for it.
  std::optional<storage::Statement> marked;
  return stmt->each_row([&](const storage::Row& row) -> StorageResult<void> {
    auto group = row.get_text(0);
    auto position = row.get_i64(1);
    auto kind = row.get_text(2);
    auto record = row.get_text(3);
    if (!group || !position || !kind || !record)
      return std::unexpected(StorageError::sqlite("content group row could not be read"));
    const auto of_kind = keyed.find(*kind);
    // A member without a key row is not live: it is passed over as a success, so the walk goes on.
    if (of_kind == keyed.end()) return {};
    const auto key = of_kind->second.find(*record);
    if (key == of_kind->second.end()) return {};
    bool favorite = false;
    // A key row that says false is taken at its word; a true one is checked against the record's
    // stored mark.
    if (key->second.favorite) {
      if (!marked) {
        // The one-row subselect plays the part of a member row called m, which lets the shared
        // favourite expression run for a single bound kind and record id.
        auto s = conn.prepare("SELECT " + records::group_member_favorite_sql() +
                              " FROM (SELECT ?1 AS kind,?2 AS record_id) m");
        if (!s) return std::unexpected(s.error());
        marked.emplace(std::move(*s));
      }
      // SQLite refuses new bindings on a statement that has been stepped and not reset.
      marked->reset();
      if (auto b = marked->bind(1, *kind); !b) return std::unexpected(b.error());
      if (auto b = marked->bind(2, *record); !b) return std::unexpected(b.error());
      auto f = marked->read_one([](const storage::Row& row) { return row.get_bool(0); });
      if (!f) return std::unexpected(f.error());
      // A missing row counts as a failure here, not as "not a favourite".
      if (!*f) return std::unexpected(StorageError::sqlite("favourite mark could not be read"));
      favorite = **f;
    }
    const std::int64_t pk = key->second.pk;
    if (auto r = add(std::move(*group), *position, std::move(*kind), std::move(*record), pk, favorite); !r)
      return std::unexpected(r.error());
    return {};
  });
}

// Erases a pk's entry only while it still names this group. If pk 7 moves from B to A, A is
// re-read first and sets 7 to A; forgetting B's old keys afterwards must leave that entry alone.
// Call it before the group is erased from groups_, because the entries point at that map's key
// strings.
void StoredGroupCopy::forget_keys(const Held& held) {
  for (const auto& [kind, pk] : held.keys) {
    auto& of = group_of_[kind];
    if (auto it = of.find(pk); it != of.end() && *it->second == held.group.id) of.erase(it);
  }
}

// Expects no earlier entry under the same id: replacing one here would leave its old pks in
// group_of_. rebuild clears both maps first, and reread forgets and erases.
void StoredGroupCopy::hold(Held held) {
  std::string id = held.group.id;
  const auto it = groups_.insert_or_assign(std::move(id), std::move(held)).first;
  // The address of the map's own key is stored; std::map nodes do not move, so it holds until the
  // entry is erased.
  for (const auto& [kind, pk] : it->second.keys) group_of_[kind][pk] = &it->first;
}

// Reads everything in the snapshot in which catch_up took the two heads, so the rows match the log
// positions recorded at the end.
StorageResult<bool> StoredGroupCopy::rebuild(storage::Connection& conn, std::uint64_t revision, std::int64_t key_head,
                                             std::int64_t group_head) {
  // Set back to true only after the last group is held, so a read that fails halfway is never
  // taken for a whole copy.
  built_ = false;
  generation_ = next_generation();
  groups_.clear();
  // Goes with the clear above, which leaves these pointers without the strings they name.
  for (auto& of : group_of_) of.clear();
  std::map<std::string, std::pair<Held, std::vector<Member>>> read;
  {
    auto stmt = conn.prepare("SELECT id,name,created_at_ms,legacy_kind,legacy_id FROM content_groups");
    if (!stmt) return std::unexpected(stmt.error());
    auto walked = stmt->each_row([&](const storage::Row& r) -> StorageResult<void> {
      auto g = read_content_group_row(r);
      if (!g) return std::unexpected(g.error());
      const std::string id = g->id;
      read[id].first.group = std::move(*g);
      return {};
    });
    if (!walked) return std::unexpected(walked.error());
  }
  // The views and pointers refer into `read`, so no entry may be erased from it while this index
  // is in use.
  std::unordered_map<std::string_view, std::pair<Held, std::vector<Member>>*> by_id;
  by_id.reserve(read.size());
  for (auto& [id, entry] : read) by_id.emplace(id, &entry);
  auto members = read_live_members(conn, [&](std::string group, std::int64_t position, std::string kind,
                                             std::string record, std::int64_t pk, bool favorite) -> StorageResult<void> {
    const auto g = by_id.find(group);
    // Member rows whose group has no row of its own are dropped.
    if (g == by_id.end()) return {};
    auto k = storage::parse_tag_record_kind(kind);
    // One member of an unknown kind fails the whole build, unlike in catch_up's key log, where
    // such a kind is skipped.
    if (!k) return std::unexpected(k.error());
    g->second->second.push_back({position, *k, std::move(kind), std::move(record), pk, favorite});
    return {};
  });
  if (!members) return std::unexpected(members.error());
  for (auto& [id, entry] : read) {
    auto& [held, list] = entry;
    finish(held.group, list, held.keys, held.kinds, held.written);
    // Groups without live members are held too, with kinds at 0, which keeps them out of the
    // lists.
    hold(std::move(held));
  }
  built_ = true;
  revision_ = revision;
  key_applied_ = key_head;
  group_applied_ = group_head;
  ++builds_;
  return true;
}

// Drops the held group first and puts it back from its current rows, so one path serves new,
// changed and deleted groups.
StorageResult<void> StoredGroupCopy::reread(storage::Connection& conn, const std::string& id) {
  if (auto it = groups_.find(id); it != groups_.end()) {
    forget_keys(it->second);
    groups_.erase(it);
  }
  auto row = conn.prepare("SELECT name,created_at_ms,legacy_kind,legacy_id FROM content_groups WHERE id=?1");
  if (!row) return std::unexpected(row.error());
  if (auto b = row->bind(1, id); !b) return std::unexpected(b.error());
  Held held;
  auto found = row->read_one([&](const storage::Row& r) -> StorageResult<bool> {
    auto name = r.get_text(0);
    auto created = r.get_opt_i64(1);
    auto legacy_kind = r.get_opt_text(2);
    auto legacy_id = r.get_opt_text(3);
    if (!name || !created || !legacy_kind || !legacy_id)
      return std::unexpected(StorageError::sqlite("content group row could not be read"));
    held.group.id = id;
    held.group.name = std::move(*name);
    held.group.created_at_ms = *created;
    held.group.legacy_kind = std::move(*legacy_kind);
    held.group.legacy_id = std::move(*legacy_id);
    return true;
  });
  if (!found) return std::unexpected(found.error());
  // The group's row is gone: with the old entry already dropped, the deletion is complete.
  if (!*found) return {};
  // The few-groups read of the stored groups, with each member's key row pk.
  auto stmt = conn.prepare("SELECT m.position,m.kind,m.record_id,k.pk," + records::group_member_joined_favorite_sql() +
                           " FROM content_group_members m" + records::group_member_live_join_sql() +
                           " WHERE m.group_id=?1");
  if (!stmt) return std::unexpected(stmt.error());
  if (auto b = stmt->bind(1, id); !b) return std::unexpected(b.error());
  std::vector<Member> members;
  auto walked = stmt->each_row([&](const storage::Row& r) -> StorageResult<void> {
    auto position = r.get_i64(0);
    auto kind = r.get_text(1);
    auto record = r.get_text(2);
    auto pk = r.get_i64(3);
    auto favorite = r.get_bool(4);
    if (!position || !kind || !record || !pk || !favorite)
      return std::unexpected(StorageError::sqlite("content group row could not be read"));
    auto k = storage::parse_tag_record_kind(*kind);
    if (!k) return std::unexpected(k.error());
    members.push_back({*position, *k, std::move(*kind), std::move(*record), *pk, *favorite});
    return {};
  });
  if (!walked) return std::unexpected(walked.error());
  finish(held.group, members, held.keys, held.kinds, held.written);
  hold(std::move(held));
  return {};
}

// Checks run from cheap to dear, and each return of false leaves the caller to read by statements.
StorageResult<bool> StoredGroupCopy::catch_up(storage::Connection& conn, std::uint64_t revision) {
  // Rows a write on this connection has not committed may yet be rolled back.
  auto pending = write_pending(conn);
  if (!pending) return std::unexpected(pending.error());
  // The copy is left as it is, still good for other connections.
  if (*pending) return false;
  // A store opened without its ensure steps, or a group table made again without them, logs nothing.
  auto logged = conn.query_value<std::int64_t>(
      "SELECT (SELECT count(*) FROM sqlite_schema WHERE type='trigger' AND name IN (" + std::string(kLogTriggers) +
      "))+(SELECT count(*) FROM sqlite_schema WHERE type='table' AND name='record_list_key_changes')");
  if (!logged) return std::unexpected(logged.error());
  if (*logged != kLogTriggerCount + 1) {
    // Writes made while a trigger is missing leave no entry to catch up from, so the copy must be
    // built anew once logging is back.
    built_ = false;
    return false;
  }
  auto key_head = conn.query_value<std::int64_t>("SELECT COALESCE(max(seq),0) FROM record_list_key_changes");
  if (!key_head) return std::unexpected(key_head.error());
  auto group_head = conn.query_value<std::int64_t>("SELECT COALESCE(max(seq),0) FROM content_group_changes");
  if (!group_head) return std::unexpected(group_head.error());
  const std::int64_t keys = *key_head, groups = *group_head;
  if (!built_ || revision != revision_) return rebuild(conn, revision, keys, groups);
  // The copy never moves backwards. With 40 and 12 applied, a reader seeing 41 and 11 is turned
  // away, and the copy stays for later ones.
  if (keys < key_applied_ || groups < group_applied_) return false;  // an older snapshot
  if (keys == key_applied_ && groups == group_applied_) return true;
  auto key_oldest = conn.query_value<std::int64_t>("SELECT COALESCE(min(seq),0) FROM record_list_key_changes");
  if (!key_oldest) return std::unexpected(key_oldest.error());
  auto group_oldest = conn.query_value<std::int64_t>("SELECT COALESCE(min(seq),0) FROM content_group_changes");
  if (!group_oldest) return std::unexpected(group_oldest.error());
  // Entries are lost when the log no longer reaches back to the next one due: with 40 applied, an
  // oldest entry of 41 follows on, while 42 means 41 is gone. A log without new entries is not
  // tested, as nothing is needed from it.
  const bool lost = (keys > key_applied_ && *key_oldest > key_applied_ + 1) ||
                    (groups > group_applied_ && *group_oldest > group_applied_ + 1);
  // The distance is counted in sequence numbers: exactly 20000 is still caught up, 20001 rebuilds.
  if (lost || keys - key_applied_ > kMaxCatchUp || groups - group_applied_ > kMaxCatchUp)
    return rebuild(conn, revision, keys, groups);

  // A set, so a group named by both logs, or by many records, is read again once.
  std::set<std::string> changed;
  {
    auto stmt = conn.prepare("SELECT DISTINCT group_id FROM content_group_changes WHERE seq>?1");
    if (!stmt) return std::unexpected(stmt.error());
    if (auto b = stmt->bind(1, group_applied_); !b) return std::unexpected(b.error());
    auto walked = stmt->each_row([&](const storage::Row& r) -> StorageResult<void> {
      auto id = r.get_text(0);
      if (!id) return std::unexpected(id.error());
      changed.insert(std::move(*id));
      return {};
    });
    if (!walked) return std::unexpected(walked.error());
  }
  // A record's key row made, removed or rewritten: its group before (held here by pk) and now.
  {
    auto log = conn.prepare("SELECT DISTINCT kind,pk FROM record_list_key_changes WHERE seq>?1");
    if (!log) return std::unexpected(log.error());
    if (auto b = log->bind(1, key_applied_); !b) return std::unexpected(b.error());
    auto now = conn.prepare("SELECT group_id FROM record_list_keys WHERE kind=?1 AND pk=?2 AND group_id IS NOT NULL");
    if (!now) return std::unexpected(now.error());
    auto logged = log->each_row([&](const storage::Row& row) -> StorageResult<void> {
      auto kind = row.get_text(0);
      auto pk = row.get_i64(1);
      if (!kind || !pk) return std::unexpected(!kind ? kind.error() : pk.error());
      const auto k = storage::parse_tag_record_kind(*kind);
      if (!k) return {};  // a kind no group holds
      auto& of = group_of_[static_cast<int>(*k)];
      // The id is copied, since reread later erases the map key this pointer leads to. For a
      // record moved from A to B this adds A, and the query below adds B.
      if (auto it = of.find(*pk); it != of.end()) changed.insert(*it->second);
      now->reset();
      if (auto b = now->bind(1, *kind); !b) return std::unexpected(b.error());
      if (auto b = now->bind(2, *pk); !b) return std::unexpected(b.error());
      // No row comes back for a record that was removed or now has no group; then only its former
      // group is read again.
      return now->each_row([&](const storage::Row& r) -> StorageResult<void> {
        auto id = r.get_text(0);
        if (!id) return std::unexpected(id.error());
        changed.insert(std::move(*id));
        return {};
      });
    });
    if (!logged) return std::unexpected(logged.error());
  }
  // Entries that touch no group leave the generation alone, so answers built from it remain valid.
  if (!changed.empty()) generation_ = next_generation();
  for (const auto& id : changed) {
    // A legacy group's id in a key row names no stored group unless one is called so.
    if (auto r = reread(conn, id); !r) return std::unexpected(r.error());
  }
  // Moved on only after the last re-read succeeded; on an error the positions stay behind and
  // current_copy throws the copy away.
  key_applied_ = keys;
  group_applied_ = groups;
  return true;
}

// Returns copies in id order, so the result outlives the lock. A group picked by kind comes with
// all its members, not just those of that kind.
std::vector<ContentGroup> StoredGroupCopy::groups(std::optional<RecordKind> kind, Texts* texts) const {
  const std::uint8_t wanted = kind ? static_cast<std::uint8_t>(1u << static_cast<int>(*kind)) : 0xff;
  std::vector<ContentGroup> out;
  if (texts) texts->clear();
  for (const auto& [id, held] : groups_) {
    // Kind value 2 asks for bit 4: a group holding 5 passes and one holding 3 does not. Without a
    // kind, 0xff still rejects a group whose bits are 0.
    if (!(held.kinds & wanted)) continue;
    out.push_back(held.group);
    if (texts) texts->emplace(id, held.written);
  }
  return out;
}

namespace {

// The store's copy (held in `held`, under its lock) brought to the snapshot open on `conn`;
// none when it cannot answer for it. A row the copy could not read is left to the
// statements, which say so as they always did.
const StoredGroupCopy* current_copy(std::shared_ptr<void>& held, StorageState& store, storage::Connection& conn) {
  // The slot is typed void, so the cast below relies on nothing but a StoredGroupCopy being put in
  // it.
  if (!held) held = std::make_shared<StoredGroupCopy>();
  auto& copy = *static_cast<StoredGroupCopy*>(held.get());
  auto current = copy.catch_up(conn, store.revision.load());
  if (!current) {
    // An error may leave the copy half updated, so it is discarded and the next reader starts from
    // an empty one.
    held.reset();
    return nullptr;
  }
  // False keeps the copy in its slot. The pointer may be used only while the caller holds the
  // lock.
  return *current ? &copy : nullptr;
}

}  // namespace

StorageResult<std::optional<GroupListSources>> group_list_sources(StorageState& store, storage::Connection& conn) {
  using Out = std::optional<GroupListSources>;
  GroupListSources sources;
  {
    // This lock is released at the end of the block, before the marks' lock is taken, so the two
    // are not held together here.
    auto slot = store.stored_group_copy.lock();
    if (!slot) return std::unexpected(slot.error());
    const StoredGroupCopy* copy = current_copy(**slot, store, conn);
    if (!copy) return Out();
    sources.groups = copy->generation();
  }
  auto slot = store.legacy_group_marks.lock();
  if (!slot) return std::unexpected(slot.error());
  auto& marks = **slot;
  if (!marks) marks = std::make_unique<storage::LegacyGroupMarks>();
  auto current = marks->catch_up(conn, store.revision.load());
  // The read that follows meets the same error, and says so.
  if (!current || !*current) return Out();
  sources.marks = marks->generation();
  return Out(sources);
}

StoredGroupCopyScope::StoredGroupCopyScope(StorageState& store) : store_(store), previous_(t_scope) { t_scope = this; }
// Restores the outer scope, so scopes must end in reverse order and on the thread that opened
// them.
StoredGroupCopyScope::~StoredGroupCopyScope() { t_scope = previous_; }

void append_group_json_held_first(std::string& out, const ContentGroup& group) {
  if (t_scope) {
    if (auto it = t_scope->texts_.find(group.id); it != t_scope->texts_.end()) {
      const StoredGroupCopy::Written& w = *it->second;
      // An id alone is not enough: if the held text was written with 2 favourites and the group
      // now has 3, it is written afresh below.
      if (w.revision == group.revision && w.favorite_count == group.favorite_count &&
          w.legacy_kind == group.legacy_kind && w.legacy_id == group.legacy_id) {
        out += w.text;
        return;
      }
    }
  }
  append_content_group_json(out, group);
}

StorageResult<std::optional<std::vector<ContentGroup>>> held_stored_groups(storage::Connection& conn,
                                                                         std::optional<RecordKind> kind) {
  using Out = std::optional<std::vector<ContentGroup>>;
  if (!t_scope) return Out();
  StorageState& store = t_scope->store_;
  // Cleared before anything can fail, so an unanswered whole list leaves no texts from an earlier
  // one. A list of one kind leaves them untouched.
  if (!kind) t_scope->texts_.clear();
  auto slot = store.stored_group_copy.lock();
  if (!slot) return std::unexpected(slot.error());
  const StoredGroupCopy* copy = current_copy(**slot, store, conn);
  if (!copy) return Out();
  if (kind) return Out(copy->groups(kind));
  return Out(copy->groups(kind, &t_scope->texts_));
}

}  // namespace tessmark::content_browser
