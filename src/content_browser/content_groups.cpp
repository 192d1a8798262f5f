// Content group views: stored groups (content_groups with their live members) and groups still
// held in the legacy form inside the records' unknown_json, their revision digest, the group
// list of one kind, and the browser preferences.
#include <algorithm>
#include <functional>
#include <map>
#include <set>
#include <string_view>
#include <optional>
#include <tuple>
#include <unordered_map>
#include <variant>

#include "content_browser/content_browser.h"
#include "content_browser/legacy_marks_scope.h"
#include "content_browser/stored_group_copy.h"
#include "records/content_groups.h"
#include "records/records.h"
#include "storage/legacy_group_marks.h"
#include "storage/record_facets.h"
#include "storage/storage.h"
#include "storage/storage_sql.h"
#include "support/hash.h"
#include "support/json.h"
#include "support/text.h"

namespace tessmark::content_browser {
namespace {

using storage::StorageError;

// The revision is the SHA-256 hex of a compact JSON array: id, name, members in their current
// order, creation time. Members must already be in final order, since swapping two of them changes
// the digest. For id "a", name "N", no members and no time, the hashed text is ["a","N",[],null].
// Favorite flags stay out of the text, so marking a favorite leaves the revision as it was.
void finish_group(ContentGroup& g) {
  std::string text = "[";
  append_json_string(text, g.id);
  text += ",";
  append_json_string(text, g.name);
  text += ",[";
  for (std::size_t i = 0; i < g.members.size(); ++i) {
    if (i) text += ",";
    text += "{\"kind\":";
    append_json_string(text, storage::record_kind_text(g.members[i].kind));
    text += ",\"id\":";
    append_json_string(text, g.members[i].id);
    text += "}";
  }
  text += "],";
  // An absent time is hashed as null, so a group without a time and one with time 0 get different
  // revisions.
  text += g.created_at_ms ? std::to_string(*g.created_at_ms) : "null";
  text += "]";
  g.revision = sha256_hex(text);
  // The count starts from zero here, so finishing a group again after its flags changed gives the
  // new count instead of adding to the old one.
  g.favorite_count = 0;
  for (bool f : g.favorite_flags) g.favorite_count += f ? 1 : 0;
}

// The stored groups of one kind's list: those with a member of the kind.
constexpr const char* kGroupsWithMemberOfKind = "g.id IN (SELECT group_id FROM content_group_members WHERE kind=?1)";

// Stored groups with at least one live member, by id, members in position order. The group
// rows and the member rows are read apart and joined here: 25,000 members joined and sorted in
// SQL cost twice the time.
StorageResult<std::vector<ContentGroup>> stored_groups(storage::Connection& conn, const std::string& filter,
                                                       const storage::SqlValues& values) {
  // The whole lists, when read for a kept answer, come from the copy kept through writes.
  if (filter == "1" || filter == kGroupsWithMemberOfKind) {
    // An empty kind stands for the list of all stored groups. For the list of one kind, the kind
    // is parsed back from the value bound to ?1, which must therefore be a string at index 0.
    std::optional<RecordKind> kind;
    if (filter != "1") {
      auto k = storage::parse_tag_record_kind(std::get<std::string>(values.at(0)));
      if (!k) return std::unexpected(k.error());
      kind = *k;
    }
    // An empty answer is no error: it means the kept copy does not serve this read, and the
    // queries below run instead.
    auto held = held_stored_groups(conn, kind);
    if (!held) return std::unexpected(held.error());
    if (*held) return std::move(**held);
  }
  struct Member {
    std::int64_t position;
    RecordKind kind;
    std::string kind_text, id;
    bool favorite;
  };
  // The map keeps the groups ordered by the bytes of their ids, which gives the result its order
  // without an ORDER BY.
  std::map<std::string, std::pair<ContentGroup, std::vector<Member>>> groups;
  {
    // The filter becomes part of the SQL text and may only refer to g and to the numbered
    // parameters. Anything that comes from a caller goes into values and is bound.
    auto stmt = conn.prepare("SELECT g.id,g.name,g.created_at_ms,g.legacy_kind,g.legacy_id FROM content_groups g WHERE " + filter);
    if (!stmt) return std::unexpected(stmt.error());
    if (auto b = storage::bind_sql_values(*stmt, values); !b) return std::unexpected(b.error());
    auto walked = stmt->each_row([&](const storage::Row& r) -> StorageResult<void> {
      auto g = read_content_group_row(r);
      if (!g) return std::unexpected(g.error());
      // The id is copied first because the next statement moves the whole group into the map.
      const std::string id = g->id;
      groups[id].first = std::move(*g);
      return {};
    });
    if (!walked) return std::unexpected(walked.error());
  }
  if (groups.empty()) return std::vector<ContentGroup>{};
  // Looked up by hash: a look-up in the ordered map for each of 25,000 members cost more than
  // reading them.
  using Entry = std::pair<ContentGroup, std::vector<Member>>;
  // The keys are views of the map's own strings, and the pointers lead to its nodes. Both stay
  // valid because nothing is inserted into or erased from groups after this point.
  std::unordered_map<std::string_view, Entry*> by_id;
  by_id.reserve(groups.size());
  for (auto& [id, entry] : groups) by_id.emplace(id, &entry);
  // Members of a group the filter did not select are skipped without error; the bulk read below
  // hands over such rows. A kind text that cannot be parsed fails the whole read, so no group is
  // returned with a member silently lost.
  auto add_member = [&](std::string group, std::int64_t position, std::string kind, std::string record,
                        bool favorite) -> StorageResult<void> {
    const auto g = by_id.find(group);
    if (g == by_id.end()) return {};
    auto k = storage::parse_tag_record_kind(kind);
    if (!k) return std::unexpected(k.error());
    // The kind text is kept beside the parsed kind because the sort below compares the text, not
    // the enum's order.
    g->second->second.push_back({position, *k, std::move(kind), std::move(record), favorite});
    return {};
  };
  // A few groups' members are sought by group with their key rows. Past that the member rows
  // and the grouped key rows (one partial index) are read apart and matched here: seeking
  // 25,000 key rows costs several times more, and twice that again after a commit.
  if (groups.size() > 100) {
    auto read = read_live_members(conn, [&](std::string group, std::int64_t position, std::string kind,
                                            std::string record, std::int64_t, bool favorite) {
      return add_member(std::move(group), position, std::move(kind), std::move(record), favorite);
    });
    if (!read) return std::unexpected(read.error());
  } else {
    // One prepared statement serves each group in turn, so this branch runs it 100 times at the
    // most.
    auto stmt = conn.prepare("SELECT m.group_id,m.position,m.kind,m.record_id," +
                             records::group_member_joined_favorite_sql() + " FROM content_group_members m" +
                             records::group_member_live_join_sql() + " WHERE m.group_id=?1");
    if (!stmt) return std::unexpected(stmt.error());
    for (const auto& [id, entry] : groups) {
      // SQLite refuses to bind a parameter on a statement that has been stepped and not reset, so
      // the reset comes before the bind.
      stmt->reset();
      if (auto b = stmt->bind(1, id); !b) return std::unexpected(b.error());
      auto walked = stmt->each_row([&](const storage::Row& row) -> StorageResult<void> {
        auto group = row.get_text(0);
        auto position = row.get_i64(1);
        auto kind = row.get_text(2);
        auto record = row.get_text(3);
        auto favorite = row.get_bool(4);
        if (!group || !position || !kind || !record || !favorite)
          return std::unexpected(StorageError::sqlite("content group row could not be read"));
        if (auto r = add_member(std::move(*group), *position, std::move(*kind), std::move(*record), *favorite); !r)
          return std::unexpected(r.error());
        return {};
      });
      if (!walked) return std::unexpected(walked.error());
    }
  }
  // Groups by id (the map's order), members by position, kind, record id, as SQL's binary
  // collation orders them (std::string compares bytes unsigned, as it does).
  std::vector<ContentGroup> out;
  for (auto& [id, entry] : groups) {
    auto& [g, members] = entry;
    // A group whose members are all gone still has its row in content_groups, but it is left out
    // of the result here.
    if (members.empty()) continue;
    std::sort(members.begin(), members.end(), [](const Member& a, const Member& b) {
      return std::tie(a.position, a.kind_text, a.id) < std::tie(b.position, b.kind_text, b.id);
    });
    // Members and favorite flags are filled in step: flag i belongs to member i.
    // load_record_groups_for_kind relies on this when it counts the favorites of one kind.
    for (auto& m : members) {
      g.members.push_back({m.kind, std::move(m.id)});
      g.favorite_flags.push_back(m.favorite);
    }
    // This has to follow the sort, because the revision depends on the order of the members.
    finish_group(g);
    out.push_back(std::move(g));
  }
  return out;
}

// The collector of the innermost UnreadableLegacyGroups scope on this thread. While it is null,
// notes about unreadable groups are dropped.
thread_local UnreadableLegacyGroups* t_unreadable = nullptr;
// The store whose copy of the marks may be used on this thread, set by LegacyMarksFromCopy. While
// it is null, the marks are read from the records.
thread_local StorageState* t_marks_store = nullptr;

// Each legacy mark of one kind (only `legacy_id`'s when given): from the store's copy when the
// kept lists opened their scope on this thread and the copy answers this snapshot, else from
// the records.
StorageResult<void> visit_legacy_marks(storage::Connection& conn, RecordKind kind,
                                       const std::optional<std::string>& legacy_id,
                                       const std::function<void(const storage::LegacyGroupMark&)>& visit) {
  if (t_marks_store) {
    // The slot is held until this block ends, so visit runs while it is locked and should stay
    // short and not ask for the marks again.
    auto slot = t_marks_store->legacy_group_marks.lock();
    if (!slot) return std::unexpected(slot.error());
    auto& marks = **slot;
    if (!marks) marks = std::make_unique<storage::LegacyGroupMarks>();
    // A false answer means the copy cannot serve this connection's snapshot. That is no failure:
    // control leaves the block, which gives up the slot, and the records are read directly.
    auto current = marks->catch_up(conn, t_marks_store->revision.load());
    if (!current) return std::unexpected(current.error());
    if (*current) {
      // A mark may carry no group id. Such a mark is visited when the whole kind is wanted and
      // passed over when one id is sought.
      for (const auto& m : marks->marks(kind))
        if (!legacy_id || m.group_id == legacy_id) visit(m);
      return {};
    }
  }
  return storage::read_legacy_group_marks(conn, kind, legacy_id, visit);
}

// Groups of one kind still held in the records' unknown_json; only `legacy_id` when given.
// A group with an object that cannot be read is left out whole and noted.
StorageResult<std::vector<ContentGroup>> legacy_groups(storage::Connection& conn, RecordKind kind,
                                                       const std::optional<std::string>& legacy_id) {
  const std::string k(storage::record_kind_text(kind));
  struct Member {
    std::uint64_t position;
    std::string id;
    bool favorite;
  };
  std::map<std::string, std::pair<storage::LegacyGroupRef, std::vector<Member>>> groups;
  // Bad ids are gathered during the walk and removed after it, because an unreadable mark may come
  // before or after the readable ones of the same group.
  std::set<std::string> unreadable;
  auto read = visit_legacy_marks(conn, kind, legacy_id, [&](const storage::LegacyGroupMark& m) {
    if (!m.group) {
      // The note is made even when the group id is unknown. In that case no group can be left out
      // for it, and the note is the sole trace.
      note_unreadable_legacy_group({kind, m.record_id, m.unreadable});
      if (m.group_id) unreadable.insert(*m.group_id);
      return;
    }
    const storage::LegacyGroupRef& ref = *m.group;
    // The first mark seen for an id supplies the group's name; later marks add a member and may
    // lower the creation time, but their names are ignored.
    auto [it, fresh] = groups.try_emplace(ref.id, ref, std::vector<Member>{});
    auto& group = it->second.first;
    // The group's creation time is the earliest positive one among its records.
    if (fresh) group.created_at_ms.reset();
    // With times 0, 500 and 300 on three records, 0 is passed over, 500 is taken and 300 then
    // replaces it. If no record has a positive time, the group has none.
    if (ref.created_at_ms && *ref.created_at_ms > 0 && (!group.created_at_ms || *ref.created_at_ms < *group.created_at_ms))
      group.created_at_ms = ref.created_at_ms;
    it->second.second.push_back({ref.position, m.record_id, m.favorite});
  });
  if (!read) return std::unexpected(read.error());
  for (const auto& bad : unreadable) groups.erase(bad);
  std::vector<ContentGroup> out;
  for (auto& [legacy, entry] : groups) {
    auto& [ref, members] = entry;
    // Records that claim the same position are ordered by id, so the revision does not depend on
    // the order in which the marks were visited.
    std::sort(members.begin(), members.end(),
              [](const Member& a, const Member& b) { return std::tie(a.position, a.id) < std::tie(b.position, b.id); });
    ContentGroup g;
    // The kind is part of the id because the same legacy id may occur under several kinds.
    // content_group_fetch takes this form apart again, so the prefix must stay the same in both
    // places.
    g.id = "legacy:" + k + ":" + legacy;
    g.name = ref.name;
    g.created_at_ms = ref.created_at_ms;
    g.legacy_kind = k;
    g.legacy_id = legacy;
    for (const auto& m : members) {
      g.members.push_back({kind, m.id});
      g.favorite_flags.push_back(m.favorite);
    }
    finish_group(g);
    out.push_back(std::move(g));
  }
  return out;
}

}  // namespace

// Gives code outside this file the same revision and count as the groups read here. The members
// must be in final order and the flags filled before the call.
void finish_stored_group(ContentGroup& group) { finish_group(group); }

// An absent time, legacy kind or legacy id is written as null, so the keys are the same for each
// group. append_content_group_json writes the same keys, and a field added to one is needed in the
// other.
Json content_group_to_json(const ContentGroup& g) {
  Json j = Json::object();
  j["id"] = g.id;
  j["name"] = g.name;
  j["members"] = Json::array();
  for (const auto& m : g.members) j["members"].push_back(record_ref_to_json(m));
  j["createdAtMs"] = g.created_at_ms ? Json(*g.created_at_ms) : Json(nullptr);
  j["favoriteCount"] = g.favorite_count;
  j["revision"] = g.revision;
  j["legacyKind"] = g.legacy_kind ? Json(*g.legacy_kind) : Json(nullptr);
  j["legacyId"] = g.legacy_id ? Json(*g.legacy_id) : Json(nullptr);
  return j;
}

namespace {

// A string as json_compact writes it; text that is not UTF-8 takes its way, which replaces.
void append_string(std::string& out, std::string_view text) {
  if (is_valid_utf8(text)) {
    append_json_string(out, text);
  } else {
    out += json_compact(Json(std::string(text)));
  }
}

void append_optional(std::string& out, const std::optional<std::string>& text) {
  if (text) {
    append_string(out, *text);
  } else {
    out += "null";
  }
}

}  // namespace

// Writes the object straight into the output text without building a Json tree. The commas and
// braces are placed by hand, so a new field must bring its own leading comma.
void append_content_group_json(std::string& out, const ContentGroup& g) {
  out += "{\"id\":";
  append_string(out, g.id);
  out += ",\"name\":";
  append_string(out, g.name);
  out += ",\"members\":[";
  for (std::size_t i = 0; i < g.members.size(); ++i) {
    if (i) out += ',';
    out += "{\"kind\":";
    append_string(out, storage::record_kind_text(g.members[i].kind));
    out += ",\"id\":";
    append_string(out, g.members[i].id);
    out += '}';
  }
  out += "],\"createdAtMs\":";
  out += g.created_at_ms ? std::to_string(*g.created_at_ms) : "null";
  out += ",\"favoriteCount\":";
  out += std::to_string(g.favorite_count);
  out += ",\"revision\":";
  append_string(out, g.revision);
  out += ",\"legacyKind\":";
  append_optional(out, g.legacy_kind);
  out += ",\"legacyId\":";
  append_optional(out, g.legacy_id);
  out += '}';
}

// createdAtMs comes last and is left out when absent, as in record_group_to_json; the content
// group form writes null instead.
void append_record_group_json(std::string& out, const RecordGroup& g) {
  out += "{\"id\":";
  append_string(out, g.id);
  out += ",\"name\":";
  append_string(out, g.name);
  out += ",\"recordIds\":[";
  for (std::size_t i = 0; i < g.record_ids.size(); ++i) {
    if (i) out += ',';
    append_string(out, g.record_ids[i]);
  }
  out += "],\"favoriteCount\":";
  out += std::to_string(g.favorite_count);
  if (g.created_at_ms) {
    out += ",\"createdAtMs\":";
    out += std::to_string(*g.created_at_ms);
  }
  out += '}';
}

// Stored groups are tried before legacy ones. With a kind given, id may also be the bare legacy id
// that the group lists of that kind report. Finding nothing gives an empty optional, not an error.
StorageResult<std::optional<ContentGroup>> content_group_fetch(storage::Connection& conn, const std::string& id,
                                                               std::optional<RecordKind> kind) {
  storage::SqlValues values{id};
  std::string filter = "g.id=?1";
  if (kind) {
    // ?1 appears twice but is bound once; the kind text added below becomes ?2.
    filter = "(g.id=?1 OR (g.legacy_kind=?2 AND g.legacy_id=?1))";
    values.emplace_back(std::string(storage::record_kind_text(*kind)));
  }
  auto stored = stored_groups(conn, filter, values);
  if (!stored) return std::unexpected(stored.error());
  // The filter can match one group by its own id and another by its legacy origin. The exact id
  // wins, and only without one is the first origin match returned.
  for (auto& g : *stored)
    if (g.id == id) return std::optional<ContentGroup>(std::move(g));
  if (!stored->empty()) return std::optional<ContentGroup>(std::move(stored->front()));
  for (RecordKind k : storage::kRecordKinds) {
    const std::string prefix = "legacy:" + std::string(storage::record_kind_text(k)) + ":";
    std::optional<std::string> legacy;
    // A full id "legacy:K:7" yields "7" for kind K whatever kind the caller gave. A bare "7" is
    // looked up only in the kind given, and without a kind it matches no legacy group.
    if (id.rfind(prefix, 0) == 0) legacy = id.substr(prefix.size());
    else if (kind == k) legacy = id;
    if (!legacy) continue;
    auto found = legacy_groups(conn, k, legacy);
    if (!found) return std::unexpected(found.error());
    if (!found->empty()) return std::optional<ContentGroup>(std::move(found->front()));
  }
  return std::optional<ContentGroup>();
}

StorageResult<std::vector<ContentGroup>> content_groups_list_all(storage::Connection& conn) {
  // The filter text "1" is a condition that is true for each row and also the exact text by which
  // stored_groups recognises the whole list, so it cannot be reworded alone.
  auto all = stored_groups(conn, "1", {});
  if (!all) return std::unexpected(all.error());
  for (RecordKind k : storage::kRecordKinds) {
    auto legacy = legacy_groups(conn, k, std::nullopt);
    if (!legacy) return std::unexpected(legacy.error());
    for (auto& g : *legacy) all->push_back(std::move(g));
  }
  // Groups with a time come first, newest first, then those without one; ties go by id. Times 300,
  // none and 500 come out as 500, 300, none.
  std::stable_sort(all->begin(), all->end(), [](const ContentGroup& a, const ContentGroup& b) {
    if (a.created_at_ms.has_value() != b.created_at_ms.has_value()) return a.created_at_ms.has_value();
    if (a.created_at_ms && *a.created_at_ms != *b.created_at_ms) return *a.created_at_ms > *b.created_at_ms;
    return a.id < b.id;
  });
  return all;
}

Json record_group_to_json(const RecordGroup& g) {
  Json j = Json::object();
  j["id"] = g.id;
  j["name"] = g.name;
  j["recordIds"] = g.record_ids;
  j["favoriteCount"] = g.favorite_count;
  if (g.created_at_ms) j["createdAtMs"] = *g.created_at_ms;
  return j;
}

StorageResult<std::vector<RecordGroup>> load_record_groups_in_transaction(storage::StorageState& state, RecordKind kind) {
  return records::record_read(state, [&](storage::Connection& conn) { return load_record_groups_for_kind(conn, kind); });
}

// Legacy groups come first, then the stored ones, each part ordered by id. The groups are cut down
// to the members of this kind.
StorageResult<std::vector<RecordGroup>> load_record_groups_for_kind(storage::Connection& conn, RecordKind kind) {
  std::vector<RecordGroup> out;
  // The favorites are counted again because g.favorite_count covers all kinds. With a favorite of
  // this kind, a favorite of another kind and a plain one of this kind, the result holds two ids
  // and a count of 1.
  auto add = [&](const ContentGroup& g, const std::string& id) {
    RecordGroup r{id, g.name, {}, 0, g.created_at_ms};
    for (std::size_t i = 0; i < g.members.size(); ++i) {
      if (g.members[i].kind != kind) continue;
      r.record_ids.push_back(g.members[i].id);
      r.favorite_count += g.favorite_flags[i] ? 1 : 0;
    }
    out.push_back(std::move(r));
  };
  auto legacy = legacy_groups(conn, kind, std::nullopt);
  if (!legacy) return std::unexpected(legacy.error());
  // The legacy id can be read unchecked, since legacy_groups sets it on each group it returns.
  for (const auto& g : *legacy) add(g, *g.legacy_id);
  const std::string k(storage::record_kind_text(kind));
  // Only groups with a member of the kind (the check below keeps those with a live one).
  auto stored = stored_groups(conn, kGroupsWithMemberOfKind, {k});
  if (!stored) return std::unexpected(stored.error());
  for (const auto& g : *stored) {
    // The SQL filter looks at member rows whether or not their records are live, while g.members
    // holds live ones only. Without this check a group could be listed with no record ids.
    const bool has_kind = std::any_of(g.members.begin(), g.members.end(), [&](const RecordRef& r) { return r.kind == kind; });
    if (!has_kind) continue;
    // A stored group that came from this kind's legacy form is reported under its old bare id, the
    // same id it had before it was stored. Others, including those from another kind's legacy
    // form, keep their own id.
    add(g, g.legacy_kind == k && g.legacy_id ? *g.legacy_id : g.id);
  }
  return out;
}

StorageResult<Json> record_groups_json(storage::Connection& conn, RecordKind kind) {
  auto groups = load_record_groups_for_kind(conn, kind);
  if (!groups) return std::unexpected(groups.error());
  Json out = Json::array();
  for (const auto& g : *groups) out.push_back(record_group_to_json(g));
  return out;
}

// The earlier pointer is put back on destruction, so scopes may nest. Each must end on the thread
// that opened it, in reverse order, and the store must outlive it.
LegacyMarksFromCopy::LegacyMarksFromCopy(StorageState& store) : previous_(t_marks_store) { t_marks_store = &store; }
LegacyMarksFromCopy::~LegacyMarksFromCopy() { t_marks_store = previous_; }

// The thread keeps this object's address, so the object has to stay in place until its destructor
// restores the outer collector. Notes made in an inner scope do not reach the outer one.
UnreadableLegacyGroups::UnreadableLegacyGroups() : previous_(t_unreadable) { t_unreadable = this; }
UnreadableLegacyGroups::~UnreadableLegacyGroups() { t_unreadable = previous_; }

std::string UnreadableLegacyGroups::describe(const UnreadableLegacyGroup& e) {
  return "malformed legacy group object in " + std::string(storage::record_kind_text(e.kind)) + " record " +
         e.record_id + " left out: " + e.cause;
}

void note_unreadable_legacy_group(UnreadableLegacyGroup entry) {
  if (!t_unreadable) return;
  // A record is noted once per kind in a scope; a second cause for the same record is dropped. The
  // record id is copied into the set, so entry is still whole for the move below.
  if (!t_unreadable->noted_.emplace(entry.kind, entry.record_id).second) return;
  t_unreadable->found_.push_back(std::move(entry));
}

}  // namespace tessmark::content_browser
