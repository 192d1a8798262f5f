// One group change of one kind inside the caller's write transaction. A group with a
// content group row is changed through the content browser's executor; any other group is
// the kind's legacy group, kept as an object in each member's unknown_json.
#include <algorithm>
#include <chrono>
#include <set>

#include <openssl/rand.h>

#include "record_groups/record_groups.h"
#include "records/content_groups.h"
#include "records/record_edits.h"
#include "records/records.h"
#include "storage/record_facets.h"
#include "storage/storage.h"
#include "storage/storage_sql.h"
#include "support/hash.h"
#include "support/json.h"
#include "support/text.h"

namespace tessmark::record_groups {
namespace {

using Action = GroupMutation::Action;
using content_browser::Mutation;
using content_browser::RecordRef;

// Runs one GroupMutation on the groups of one record kind and answers with the kind's groups as
// read back afterwards. A lookup in content_groups picks the route: a match goes to the content
// route, while a create or an unmatched id goes to the legacy route, which loads the groups,
// checks the request and writes the member records. Tags and favourites are written record by
// record on both routes. An error can return after some records are written, so undoing a partial
// change rests on the caller's transaction.
constexpr std::size_t kMaxMembers = 1000;
constexpr std::size_t kMaxTagIds = 33;
constexpr std::size_t kMaxLegacyUserTagIds = 32;
constexpr std::size_t kMaxLegacyNameChars = 80;

std::unexpected<StorageError> code(std::string_view c) {
  return std::unexpected(StorageError::invalid_data(std::string(c)));
}

std::int64_t now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

struct KindSql {
  std::string table, key, usable, live;
};
// Table names and conditions cannot be bound as SQL parameters, so they are supplied as text to
// paste into a query. The constant `1` keeps that query valid for kinds that have no condition of
// their own.
KindSql kind_sql(RecordKind kind) {
  const auto& t = storage::record_kind_table(kind);
  const bool ocr = kind == RecordKind::kOcr;
  return {std::string(t.record_table), std::string(t.legacy_group_key), ocr ? "image_asset_file_pk IS NOT NULL" : "1",
          ocr ? "deleted_at_ms IS NULL" : "1"};
}

// Order and repeats are ignored: [a, b, b] equals [b, a]. A caller that needs an exact permutation
// must also compare sizes or rule out repeats.
bool same_set(const std::vector<std::string>& a, const std::vector<std::string>& b) {
  return std::set<std::string>(a.begin(), a.end()) == std::set<std::string>(b.begin(), b.end());
}

// At most 1000, at least `min`, none blank, none twice.
StorageResult<void> legacy_group_ids_check(const std::vector<std::string>& ids, std::size_t min) {
  if (ids.size() > kMaxMembers || ids.size() < min) return code("image_group_invalid_members");
  std::set<std::string> seen;
  for (const auto& id : ids)
    if (trim_unicode_white_space(id).empty() || !seen.insert(id).second) return code("image_group_invalid_members");
  return {};
}

// Trimmed; 1 to 80 characters. Control characters are allowed in this older form.
StorageResult<std::string> legacy_group_name(std::string_view raw) {
  std::string name = trim_unicode_white_space(raw);
  // Characters are scalar values: count the bytes that start one.
  const auto chars = static_cast<std::size_t>(
      std::count_if(name.begin(), name.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
  // Counted this way, `é` (bytes C3 A9) is one character, because A9 masked with C0 gives 80 and
  // is skipped. A name of 80 such letters passes although it takes 160 bytes.
  if (chars == 0 || chars > kMaxLegacyNameChars) return code("image_group_invalid_name");
  return name;
}

// Usable for a legacy group and in no group of the kind yet.
StorageResult<void> legacy_member_check(Connection& conn, RecordKind kind, const std::vector<std::string>& ids,
                                        const std::vector<RecordGroup>& groups) {
  if (auto c = legacy_group_ids_check(ids, 1); !c) return c;
  const KindSql k = kind_sql(kind);
  // Members of every loaded group are collected, including the group being added to, so adding a
  // record to the group it is already in is refused as well.
  std::set<std::string> grouped;
  for (const auto& g : groups) grouped.insert(g.record_ids.begin(), g.record_ids.end());
  for (const auto& id : ids) {
    auto usable = conn.query_row("SELECT " + k.usable + " AND json_type(unknown_json) = 'object' FROM " + k.table +
                                     " WHERE id = ?1 AND " + k.live,
                                 [](const storage::Row& r) { return r.get_bool(0); }, id);
    if (!usable) return std::unexpected(usable.error());
    // The outer value is empty when no live row has this id; the inner one is false when the row
    // fails the kind's condition or its unknown_json is some other JSON type. Both give the same
    // code.
    if (!*usable || !**usable) return code("image_group_record_unavailable");
    if (grouped.contains(id)) return code("image_group_already_grouped");
  }
  return {};
}

// Writes the group object into each member, positions in member order.
StorageResult<void> legacy_group_write(Connection& conn, RecordKind kind, const RecordGroup& group) {
  // Needed beside the check on the request, which bounds only the incoming ids: adding 500 records
  // to a group of 600 passes there and stops here at 1100.
  if (group.record_ids.size() > kMaxMembers) return code("image_group_invalid_members");
  return records::write_legacy_group(conn, kind, group.id, group.name, group.created_at_ms, group.record_ids);
}

// Does nothing unless a mark intent is active. The mark contains the group's id, so a create can
// call this only once it has generated one.
StorageResult<void> lan_group_marks(Connection& conn, RecordKind kind, const std::vector<std::string>& ids,
                                    const std::string& group_id) {
  if (!storage::lan_mark_intent_active()) return {};
  for (const auto& id : ids)
    if (auto r = storage::lan_mark_intent_add(conn, kind, id, "group:" + group_id); !r) return r;
  return {};
}

std::vector<std::string> tag_ids_without(const std::vector<std::string>& ids, const std::vector<std::string>& drop) {
  std::vector<std::string> out;
  for (const auto& id : ids)
    if (std::find(drop.begin(), drop.end(), id) == drop.end()) out.push_back(id);
  return out;
}

// The record's tags less `remove`, then each of `add` it lacks, through the store's writer.
StorageResult<void> group_tag_update(Connection& conn, RecordKind kind, const std::string& id,
                                     const GroupMutation& m) {
  auto present = storage::record_tag_ids(conn, kind, id);
  if (!present) return std::unexpected(present.error());
  // The full new list is built and written, not a difference: tags [a, b] with remove [b] and add
  // [c, a] become [a], then [a, c]. Searching `next` before each push also drops repeats within
  // the add list.
  std::vector<std::string> next = tag_ids_without(*present, m.remove_tag_ids);
  for (const auto& t : m.add_tag_ids)
    if (std::find(next.begin(), next.end(), t) == next.end()) next.push_back(t);
  if (auto r = storage::record_tags_set(conn, kind, id, next); !r) return std::unexpected(r.error());
  return {};
}

StorageResult<void> tag_lists_check(const GroupMutation& m, bool legacy) {
  if (m.add_tag_ids.size() > kMaxTagIds || m.remove_tag_ids.size() > kMaxTagIds) return code("image_group_save_failed");
  if (legacy) {
    // The private system tag is left out of this tighter limit, so a legacy list of 33 passes when
    // 32 are other tags and one is the private tag, but fails with 33 others.
    auto users = [](const std::vector<std::string>& ids) {
      return static_cast<std::size_t>(std::count_if(ids.begin(), ids.end(), [](const std::string& id) {
        return id != storage::kSystemTagPrivate;
      }));
    };
    if (users(m.add_tag_ids) > kMaxLegacyUserTagIds || users(m.remove_tag_ids) > kMaxLegacyUserTagIds)
      return code("image_group_save_failed");
  }
  // A tag in both lists is refused because the update removes first and adds second, which would
  // leave the tag on the record.
  for (const auto& id : m.add_tag_ids)
    if (std::find(m.remove_tag_ids.begin(), m.remove_tag_ids.end(), id) != m.remove_tag_ids.end())
      return code("image_group_save_failed");
  return {};
}

StorageResult<void> favorite_all(Connection& conn, RecordKind kind, const std::vector<std::string>& ids, bool favorite) {
  for (const auto& id : ids)
    if (auto r = records::set_record_favorite(conn, kind, id, favorite); !r) return std::unexpected(r.error());
  return {};
}

// The content route: the group has a row in content_groups.
StorageResult<void> content_route(Connection& conn, RecordKind kind, const GroupMutation& m, const std::string& found) {
  auto all = content_browser::content_groups_list_all(conn);
  if (!all) return std::unexpected(all.error());
  // The search uses `found`, the content group's own id, since m.group_id may be the legacy id
  // that the lookup also accepts.
  auto it = std::find_if(all->begin(), all->end(), [&](const auto& g) { return g.id == found; });
  if (it == all->end()) return code("image_group_not_found");
  const content_browser::ContentGroup& g = *it;
  // A content group can mix kinds. Only the members of this kind are compared with the request,
  // favourited or tagged.
  std::vector<std::string> own;
  for (const auto& r : g.members)
    if (r.kind == kind) own.push_back(r.id);
  Mutation c;
  c.group_id = g.id;
  c.revision = g.revision;
  auto refs = [&](const std::vector<std::string>& ids) {
    std::vector<RecordRef> out;
    for (const auto& id : ids) out.push_back({kind, id});
    return out;
  };
  switch (m.action) {
    case Action::kAdd:
      c.action = "add";
      c.members = refs(m.record_ids);
      break;
    case Action::kRename:
      c.action = "rename";
      c.name = m.name;
      break;
    case Action::kRemove:
      c.action = "remove";
      c.member = RecordRef{kind, m.record_id};
      break;
    case Action::kDissolve: c.action = "dissolve"; break;
    case Action::kReorder: {
      // With distinct members, equal size and equal set make the request a permutation. The size
      // test also keeps `next` within record_ids in the loop below.
      if (own.size() != m.record_ids.size() || !same_set(own, m.record_ids)) return code("image_group_members_changed");
      c.action = "reorder";
      std::size_t next = 0;
      // Members of other kinds keep their places: with A of this kind and P of another, [A1, P1,
      // A2] and the request [A2, A1] give [A2, P1, A1].
      for (const auto& r : g.members) c.members.push_back(r.kind == kind ? RecordRef{kind, m.record_ids[next++]} : r);
      break;
    }
    // Favourites and tags belong to the records, so these two cases return here and never reach
    // the group mutation after the switch.
    case Action::kFavorite: return favorite_all(conn, kind, own, m.favorite);
    case Action::kTags: {
      if (!same_set(m.expected_record_ids, own)) return code("image_group_members_changed");
      if (auto r = tag_lists_check(m, false); !r) return r;
      for (const auto& id : own)
        if (auto r = group_tag_update(conn, kind, id, m); !r) return r;
      return {};
    }
    // Not reached through group_mutation_run, which looks up a content group only for the other
    // actions.
    case Action::kCreate: return code("image_group_not_found");
  }
  auto applied = content_browser::content_group_apply_mutation(conn, c);
  if (!applied) return std::unexpected(applied.error());
  return {};
}

StorageResult<std::optional<std::uint64_t>> deferred_count(Connection& conn, RecordKind kind, Action action,
                                                           const storage::RetentionPolicy& retention) {
  // Only actions that change which records are grouped can yield a count; the rest answer empty
  // without a query.
  if (action != Action::kCreate && action != Action::kAdd && action != Action::kRemove && action != Action::kDissolve)
    return std::optional<std::uint64_t>();
  const storage::RetentionRule& rule =
      kind == RecordKind::kOcr ? retention.ocr : kind == RecordKind::kPaste ? retention.paste : retention.path_ref;
  if (!retention.enabled || !rule.count_enabled) return std::optional<std::uint64_t>();
  auto active = storage::retention_candidates_query(conn, kind, {}, now_ms(), {});
  if (!active) return std::unexpected(active.error());
  // The answer is the whole remaining count, not the excess: with max_count 100, 103 remaining
  // gives 103, while exactly 100 gives an empty value.
  if (active->remaining > rule.max_count) return std::optional<std::uint64_t>(active->remaining);
  return std::optional<std::uint64_t>();
}

// The legacy route: the group lives in its members' unknown_json.
StorageResult<void> legacy_route(Connection& conn, RecordKind kind, const GroupMutation& m) {
  auto groups = content_browser::load_record_groups_for_kind(conn, kind);
  if (!groups) return std::unexpected(groups.error());
  if (m.action == Action::kCreate) {
    // The minimum of two is enforced here because legacy_member_check, shared with add, accepts a
    // single id.
    if (auto c = legacy_group_ids_check(m.record_ids, 2); !c) return c;
    if (auto c = legacy_member_check(conn, kind, m.record_ids, *groups); !c) return c;
    unsigned char bytes[16];
    // RAND_bytes answers 1 only on success; on any other result the buffer must not become a group
    // id.
    if (RAND_bytes(bytes, sizeof bytes) != 1) return code("image_group_save_failed");
    auto name = legacy_group_name(m.name);
    if (!name) return std::unexpected(name.error());
    RecordGroup g{to_hex(std::span<const std::uint8_t>(bytes, sizeof bytes)), *name, m.record_ids, 0, now_ms()};
    if (auto r = legacy_group_write(conn, kind, g); !r) return r;
    return lan_group_marks(conn, kind, g.record_ids, g.id);
  }
  auto found = std::find_if(groups->begin(), groups->end(), [&](const RecordGroup& g) { return g.id == m.group_id; });
  if (found == groups->end()) return code("image_group_not_found");
  // A copy is edited, so `groups` keeps the state that was loaded and nothing changes in storage
  // until the write.
  RecordGroup g = *found;
  switch (m.action) {
    case Action::kAdd: {
      if (auto c = legacy_member_check(conn, kind, m.record_ids, *groups); !c) return c;
      if (auto r = lan_group_marks(conn, kind, m.record_ids, g.id); !r) return r;
      // New members go at the end, which leaves the positions of the existing ones as they were.
      g.record_ids.insert(g.record_ids.end(), m.record_ids.begin(), m.record_ids.end());
      return legacy_group_write(conn, kind, g);
    }
    // The name is stored in each member, so a rename rewrites the whole group.
    case Action::kRename: {
      auto name = legacy_group_name(m.name);
      if (!name) return std::unexpected(name.error());
      g.name = *name;
      return legacy_group_write(conn, kind, g);
    }
    case Action::kRemove: {
      auto at = std::find(g.record_ids.begin(), g.record_ids.end(), m.record_id);
      if (at == g.record_ids.end()) return code("image_group_members_changed");
      if (g.record_ids.size() < 2) return code("image_group_last_member");
      // The removed record is cleared on its own because the write below covers only the ids still
      // listed. Rewriting the others closes the gap: after removing b from [a, b, c], c moves from
      // third to second place.
      if (auto r = records::clear_legacy_group_member(conn, kind, m.record_id); !r) return r;
      g.record_ids.erase(at);
      return legacy_group_write(conn, kind, g);
    }
    case Action::kReorder: {
      // Ruling out repeats first makes the set comparison exact; otherwise [a, a, b] would match a
      // group of a and b and be stored with a twice.
      if (auto c = legacy_group_ids_check(m.record_ids, 1); !c) return c;
      if (!same_set(m.record_ids, g.record_ids)) return code("image_group_members_changed");
      g.record_ids = m.record_ids;
      return legacy_group_write(conn, kind, g);
    }
    case Action::kDissolve: {
      // Also clears the group from records in the recycle bin.
      return records::clear_legacy_group(conn, kind, g.id);
    }
    case Action::kFavorite: return favorite_all(conn, kind, g.record_ids, m.favorite);
    case Action::kTags: {
      // The caller sends the members it believes the group has, so a request based on an outdated
      // list is refused before any tag is written.
      if (!same_set(m.expected_record_ids, g.record_ids)) return code("image_group_members_changed");
      if (auto r = tag_lists_check(m, true); !r) return r;
      for (const auto& id : g.record_ids)
        if (auto r = group_tag_update(conn, kind, id, m); !r) return r;
      return {};
    }
    case Action::kCreate: break;
  }
  return {};
}

}  // namespace

Json record_groups_dto_to_json(const RecordGroupsDto& dto) {
  Json j = Json::object();
  j["groups"] = Json::array();
  for (const auto& g : dto.groups) j["groups"].push_back(content_browser::record_group_to_json(g));
  // The key is present either way; null stands for no count.
  j["deferredImageCount"] = dto.deferred_image_count ? Json(*dto.deferred_image_count) : Json(nullptr);
  return j;
}

StorageResult<RecordGroupsDto> group_mutation_run(Connection& conn, RecordKind kind, const GroupMutation& m,
                                                  const storage::RetentionPolicy& retention) {
  std::optional<std::string> content_id;
  if (m.action != Action::kCreate) {
    // An id matches either the content group itself or, within this kind only, the legacy group
    // recorded on its row, so a request still using the legacy id takes the content route.
    auto row = conn.query_row("SELECT id FROM content_groups WHERE id=?1 OR (legacy_kind=?2 AND legacy_id=?1)",
                              [](const storage::Row& r) { return r.get_text(0); }, m.group_id,
                              std::string(storage::record_kind_text(kind)));
    if (!row) return std::unexpected(row.error());
    content_id = *row;
  }
  RecordGroupsDto out;
  if (content_id) {
    if (auto r = content_route(conn, kind, m, *content_id); !r) return std::unexpected(r.error());
  } else {
    if (auto r = legacy_route(conn, kind, m); !r) return std::unexpected(r.error());
    // Counted after the change so that it reflects the new grouping. The content route leaves the
    // field empty.
    auto deferred = deferred_count(conn, kind, m.action, retention);
    if (!deferred) return std::unexpected(deferred.error());
    out.deferred_image_count = *deferred;
  }
  auto groups = content_browser::load_record_groups_for_kind(conn, kind);
  if (!groups) return std::unexpected(groups.error());
  out.groups = std::move(*groups);
  return out;
}

}  // namespace tessmark::record_groups
