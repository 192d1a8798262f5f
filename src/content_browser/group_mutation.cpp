// Content group changes: the Mutation forms, the checks and row work of each action on stored
// groups and on groups still held in the legacy form, and the command that runs one mutation
// in one write transaction under the user's write context.
#include <algorithm>
#include <chrono>
#include <set>

#include <openssl/rand.h>

#include "commands/commands.h"
#include "content_browser/content_browser.h"
#include "records/content_groups.h"
#include "records/record_edits.h"
#include "records/records.h"
#include "settings/settings.h"
#include "storage/record_facets.h"
#include "storage/storage.h"
#include "storage/storage_sql.h"
#include "support/hash.h"
#include "support/json.h"
#include "support/result.h"
#include "support/text.h"

namespace tessmark::content_browser {
namespace {

using storage::Connection;
using storage::StorageError;

// Applies to one request's list of records and to a whole group; content_group_save and the legacy
// add test the combined size again.
constexpr std::size_t kMaxMembers = 1000;
// The limit for each of the two tag lists of one request, not for both together.
constexpr std::size_t kMaxTagIds = 33;

// Gives the bare error value, which converts to any StorageResult, so functions with different
// results can return it directly.
std::unexpected<StorageError> code(std::string_view c) {
  return std::unexpected(StorageError::invalid_data(std::string(c)));
}

std::int64_t now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// ---- decoding ----

struct FieldSpec {
  // The JSON name of the field. It also selects the target member where one type serves two
  // fields, as with name and groupId.
  std::string_view key;
  enum Type { kText, kRefs, kRef, kBool, kTexts } type;
};

// The order of the fields is their order in the array form of a mutation. Where an action has a
// revision it must come last, because mutation_from_json looks for it at the end of the list. The
// table is static, so the returned pointer stays valid; an unknown action gives null.
const std::vector<FieldSpec>* fields_of(std::string_view action) {
  using F = FieldSpec;
  static const std::vector<std::pair<std::string_view, std::vector<F>>> kVariants = {
      {"create", {{"name", F::kText}, {"members", F::kRefs}}},
      {"add", {{"groupId", F::kText}, {"members", F::kRefs}, {"revision", F::kText}}},
      {"rename", {{"groupId", F::kText}, {"name", F::kText}, {"revision", F::kText}}},
      {"remove", {{"groupId", F::kText}, {"member", F::kRef}, {"revision", F::kText}}},
      {"reorder", {{"groupId", F::kText}, {"members", F::kRefs}, {"revision", F::kText}}},
      {"dissolve", {{"groupId", F::kText}, {"revision", F::kText}}},
      {"favorite", {{"groupId", F::kText}, {"favorite", F::kBool}, {"revision", F::kText}}},
      {"tags",
       {{"groupId", F::kText}, {"addTagIds", F::kTexts}, {"removeTagIds", F::kTexts}, {"revision", F::kText}}},
  };
  for (const auto& [name, fields] : kVariants)
    if (name == action) return &fields;
  return nullptr;
}

std::expected<void, std::string> read_mutation_field(Mutation& m, const FieldSpec& f, const Json& v) {
  auto fail = [](const std::string& e) { return std::unexpected(e); };
  // The revision is handled ahead of the type switch because it alone may be null, which leaves it
  // unset and makes apply_to_existing skip its comparison.
  if (f.key == "revision") {
    if (v.is_null()) return {};
    auto t = commands::decode_json<std::string>(v);
    if (!t) return fail(t.error());
    m.revision = *t;
    return {};
  }
  switch (f.type) {
    case FieldSpec::kText: {
      auto t = commands::decode_json<std::string>(v);
      if (!t) return fail(t.error());
      (f.key == "name" ? m.name : m.group_id) = *t;
      return {};
    }
    case FieldSpec::kRefs: {
      auto r = commands::decode_json<std::vector<RecordRef>>(v);
      if (!r) return fail(r.error());
      m.members = std::move(*r);
      return {};
    }
    case FieldSpec::kRef: {
      auto r = record_ref_from_json(v);
      if (!r) return fail(r.error());
      m.member = std::move(*r);
      return {};
    }
    case FieldSpec::kBool: {
      auto b = commands::decode_json<bool>(v);
      if (!b) return fail(b.error());
      m.favorite = *b;
      return {};
    }
    case FieldSpec::kTexts: {
      auto t = commands::decode_json<std::vector<std::string>>(v);
      if (!t) return fail(t.error());
      (f.key == "addTagIds" ? m.add_tag_ids : m.remove_tag_ids) = std::move(*t);
      return {};
    }
  }
  return {};
}

// Used just in error texts; it has to be kept in step with the actions in fields_of by hand.
const char* kVariantList = "`create`, `add`, `rename`, `remove`, `reorder`, `dissolve`, `favorite`, `tags`";

// ---- row work ----

struct KindNames {
  std::string table, key, legacy_key, kind;
};
// Table, column and key names are joined into the SQL text below because SQLite cannot bind
// identifiers; ids and other values from the request are bound as parameters.
KindNames names(storage::RecordKind kind) {
  const auto& t = storage::record_kind_table(kind);
  return {std::string(t.record_table), std::string(t.key_column), std::string(t.legacy_group_key),
          std::string(t.text)};
}

StorageResult<bool> query_bool(Connection& conn, const std::string& sql, const std::string& a,
                               const std::optional<std::string>& b = std::nullopt) {
  auto v = b ? conn.query_value<std::int64_t>(sql, a, *b) : conn.query_value<std::int64_t>(sql, a);
  if (!v) return std::unexpected(v.error());
  return *v != 0;
}

// Creating a group asks for at least 2 records, adding and reordering for 1. Reordering passes
// false for check_grouped, since its records are expected to be in a group already.
StorageResult<void> group_member_check(Connection& conn, const std::vector<RecordRef>& refs, std::size_t min,
                                       bool check_grouped) {
  if (refs.size() < min || refs.size() > kMaxMembers) return code("image_group_invalid_members");
  // Kind and id together identify a record, so the same id under two kinds is not a duplicate.
  std::set<std::pair<int, std::string>> seen;
  for (const auto& r : refs) {
    if (trim_unicode_white_space(r.id).empty()) return code("image_group_invalid_members");
    if (!seen.emplace(static_cast<int>(r.kind), r.id).second) return code("image_group_invalid_members");
  }
  // The list as a whole has passed the checks that need no query before the first lookup runs.
  for (const auto& r : refs) {
    const KindNames n = names(r.kind);
    // A kOcr record must also be undeleted and have an image asset file; for the other kinds a row
    // with the id is enough.
    const std::string live = r.kind == storage::RecordKind::kOcr
                                 ? " AND deleted_at_ms IS NULL AND image_asset_file_pk IS NOT NULL"
                                 : "";
    auto exists = query_bool(conn, "SELECT EXISTS(SELECT 1 FROM " + n.table + " WHERE id=?1" + live + ")", r.id);
    if (!exists) return std::unexpected(exists.error());
    if (!*exists) return code("image_group_record_unavailable");
    if (!check_grouped) continue;
    // A record counts as grouped if it has a member row or if its own unknown_json holds a legacy
    // group object with a text id. Testing just one of them would let a record end up in two
    // groups.
    auto grouped = query_bool(conn,
                              "SELECT EXISTS(SELECT 1 FROM content_group_members WHERE kind=?2 AND record_id=?1) OR "
                              "EXISTS(SELECT 1 FROM " + n.table + " WHERE id=?1 AND json_type(unknown_json,'$." +
                                  n.legacy_key + ".id')='text')",
                              r.id, n.kind);
    if (!grouped) return std::unexpected(grouped.error());
    if (*grouped) return code("image_group_already_grouped");
  }
  return {};
}

// Settles the AI changes recorded for these records' group before the group is altered. The source
// in ai_write_context decides: "undo" and "ai" leave the changes alone, "manual" first requires
// approval of pending ones, and any other source, or no row, closes them without asking.
StorageResult<void> ai_group_changes_supersede(Connection& conn, const std::vector<RecordRef>& refs) {
  auto source = conn.query_row("SELECT source FROM ai_write_context WHERE singleton=1",
                                [](const storage::Row& r) { return r.get_text(0); });
  if (!source) return std::unexpected(source.error());
  if (*source && (**source == "undo" || **source == "ai")) return {};
  const bool manual = *source && **source == "manual";
  const std::string pending =
      "FROM ai_changes WHERE kind=?1 AND record_id=?2 AND field IN ('group','content_group','record') AND "
      "status='pending'";
  for (const auto& r : refs) {
    const std::string kind(storage::record_kind_text(r.kind));
    // A pending change whose id is not in approved_json stops the whole mutation with
    // AI_REVIEW_REQUIRED. The approved ids are those the caller sent as changeIds in aiReview.
    if (manual) {
      auto blocked = conn.query_value<std::int64_t>(
          "SELECT EXISTS(SELECT 1 " + pending +
              " AND id NOT IN (SELECT value FROM json_each((SELECT approved_json FROM ai_write_context WHERE "
              "singleton=1))))",
          kind, r.id);
      if (!blocked) return std::unexpected(blocked.error());
      if (*blocked != 0) return code("AI_REVIEW_REQUIRED");
    }
    // Pending rows become superseded. Rows already settled but still kept for undo retain their
    // status and just lose undo_retained, so an undo cannot later put back a grouping that the
    // user has since changed.
    auto done = conn.execute(
        "UPDATE ai_changes SET status = CASE WHEN status = 'pending' THEN 'superseded' ELSE status END, "
        "undo_retained = 0, reason = 'manual', resolved_at_ms = ?3 WHERE kind=?1 AND record_id=?2 AND field IN "
        "('group','content_group','record') AND (status='pending' OR undo_retained=1)",
        kind, r.id, now_ms());
    if (!done) return std::unexpected(done.error());
  }
  return {};
}

StorageResult<void> lan_group_marks(Connection& conn, const std::vector<RecordRef>& refs, const std::string& group_id) {
  // Without an active mark intent there is nothing to record, and this counts as success.
  // mutate_content_group opens such an intent before its transaction.
  if (!storage::lan_mark_intent_active()) return {};
  for (const auto& r : refs)
    if (auto m = storage::lan_mark_intent_add(conn, r.kind, r.id, "group:" + group_id); !m) return m;
  return {};
}

// Returns the trimmed name. It decodes UTF-8 itself because the limit counts characters and
// because the control characters 0x80 to 0x9F take two bytes. The bytes C3 A9 give (3 << 6) | 0x29
// = 0xE9 and pass; C2 85 gives 0x85 and is refused.
StorageResult<std::string> checked_name(std::string_view raw) {
  const std::string name(trim_unicode_white_space(raw));
  std::size_t chars = 0;
  for (std::size_t i = 0; i < name.size();) {
    const unsigned char c = static_cast<unsigned char>(name[i]);
    std::uint32_t cp = c;
    std::size_t len = 1;
    // The lead byte tells the length of the sequence, and the mask keeps its payload bits. The
    // following bytes add six bits each, and the loop stops at the end of the name if the sequence
    // is cut short.
    if (c >= 0xF0) len = 4, cp = c & 0x07;
    else if (c >= 0xE0) len = 3, cp = c & 0x0F;
    else if (c >= 0xC0) len = 2, cp = c & 0x1F;
    for (std::size_t k = 1; k < len && i + k < name.size(); ++k) cp = (cp << 6) | (name[i + k] & 0x3F);
    if (cp <= 0x1F || (cp >= 0x7F && cp <= 0x9F)) return code("image_group_invalid_name");
    i += len;
    ++chars;
  }
  // Counted after trimming, so a name of white space alone is refused as empty.
  if (chars == 0 || chars > 120) return code("image_group_invalid_name");
  return name;
}

StorageResult<void> content_group_save(Connection& conn, const ContentGroup& g) {
  // group_member_check bounds just the request's own list. Adding 20 records to a group of 990
  // passes there and is stopped here, before anything is written.
  if (g.members.size() > kMaxMembers) return code("image_group_invalid_members");
  std::vector<std::pair<storage::RecordKind, std::string>> members;
  for (const auto& m : g.members) members.emplace_back(m.kind, m.id);
  return records::write_content_group(conn, {g.id, g.name, g.created_at_ms, g.legacy_kind, g.legacy_id}, members);
}

// The flag is set on each member record, not on the group, so records added later do not take it
// over. The first failure ends the loop.
StorageResult<void> favorite_members(Connection& conn, const ContentGroup& g, bool favorite) {
  for (const auto& m : g.members)
    if (auto r = records::set_record_favorite(conn, m.kind, m.id, favorite); !r) return std::unexpected(r.error());
  return {};
}

StorageResult<void> tag_members(Connection& conn, const ContentGroup& g, const Mutation& mut) {
  if (mut.add_tag_ids.size() > kMaxTagIds || mut.remove_tag_ids.size() > kMaxTagIds) return code("image_group_save_failed");
  // An id in both lists is refused, because the result would depend on which list was applied
  // first.
  for (const auto& id : mut.add_tag_ids)
    if (std::find(mut.remove_tag_ids.begin(), mut.remove_tag_ids.end(), id) != mut.remove_tag_ids.end())
      return code("image_group_save_failed");
  for (const auto& m : g.members) {
    auto present = storage::record_tag_ids(conn, m.kind, m.id);
    if (!present) return std::unexpected(present.error());
    // Builds each record's full new tag list: present tags in their order without the removed
    // ones, then the added ones not yet there. Tags a, b, c with b removed and c and d added
    // become a, c, d.
    std::vector<std::string> next;
    for (auto& t : *present)
      if (std::find(mut.remove_tag_ids.begin(), mut.remove_tag_ids.end(), t) == mut.remove_tag_ids.end())
        next.push_back(std::move(t));
    for (const auto& t : mut.add_tag_ids)
      if (std::find(next.begin(), next.end(), t) == next.end()) next.push_back(t);
    if (auto r = storage::record_tags_set(conn, m.kind, m.id, next); !r) return std::unexpected(r.error());
  }
  return {};
}

// The legacy record-group operation: the group lives in its records' unknown_json.
StorageResult<void> legacy_group_run(Connection& conn, const ContentGroup& g, const Mutation& mut) {
  const storage::RecordKind kind = *storage::record_kind_from_text(*g.legacy_kind);
  const KindNames n = names(kind);
  // Needs both legacy_kind and legacy_id in the group; apply_to_existing refuses a group without a
  // stored row that lacks either.
  const std::string path = "'$." + n.legacy_key + "'";
  // Selects the records that carry this legacy group's id, which is bound as ?1. Rename and
  // dissolve use it to change the whole group in one statement.
  const std::string of_group =
      " WHERE json_type(unknown_json,'$." + n.legacy_key + ".id')='text' AND json_extract(unknown_json,'$." +
      n.legacy_key + ".id')=?1";
  // Writes the legacy group object of `refs` at positions 0.. in list order.
  auto place = [&](const std::vector<RecordRef>& refs, const std::string& name) -> StorageResult<void> {
    // The group object is repeated in each record; the position is the one value that differs
    // between them.
    storage::LegacyGroupRef ref{*g.legacy_id, name, 0, g.created_at_ms};
    for (std::size_t i = 0; i < refs.size(); ++i) {
      ref.position = i;
      auto text = storage::legacy_group_to_text(ref);
      if (!text) return std::unexpected(text.error());
      // json(?2) makes SQLite store the text as an object. Without it json_set would store a plain
      // string, and the tests for a text id inside the object would no longer find the group.
      if (auto r = conn.execute("UPDATE " + n.table + " SET unknown_json=json_set(unknown_json," + path +
                                    ",json(?2)) WHERE id=?1",
                                refs[i].id, *text);
          !r)
        return std::unexpected(r.error());
    }
    return {};
  };
  if (mut.action == "rename") {
    auto name = checked_name(mut.name);
    if (!name) return std::unexpected(name.error());
    // Just the name inside each object changes, so positions and the other values stay as they
    // are.
    auto r = conn.execute("UPDATE " + n.table + " SET unknown_json=json_set(unknown_json,'$." + n.legacy_key +
                              ".name',?2)" + of_group,
                          *g.legacy_id, *name);
    if (!r) return std::unexpected(r.error());
    return {};
  }
  if (mut.action == "dissolve") {
    auto r = conn.execute("UPDATE " + n.table + " SET unknown_json=json_remove(unknown_json," + path + ")" + of_group,
                          *g.legacy_id);
    if (!r) return std::unexpected(r.error());
    return {};
  }
  if (mut.action == "favorite") return favorite_members(conn, g, mut.favorite);
  if (mut.action == "tags") return tag_members(conn, g, mut);
  if (mut.action == "add") {
    if (auto c = group_member_check(conn, mut.members, 1, true); !c) return c;
    if (auto m = lan_group_marks(conn, mut.members, g.id); !m) return m;
    // Existing members come first, so they keep their order and the new records take the positions
    // after them.
    std::vector<RecordRef> all = g.members;
    all.insert(all.end(), mut.members.begin(), mut.members.end());
    if (all.size() > kMaxMembers) return code("image_group_invalid_members");
    return place(all, g.name);
  }
  if (mut.action == "remove") {
    if (std::find(g.members.begin(), g.members.end(), *mut.member) == g.members.end())
      return code("image_group_members_changed");
    // Removing the last member would leave a group without records; dissolve is the action that
    // ends a group.
    if (g.members.size() < 2) return code("image_group_last_member");
    auto r = conn.execute("UPDATE " + n.table + " SET unknown_json=json_remove(unknown_json," + path + ") WHERE id=?1",
                          mut.member->id);
    if (!r) return std::unexpected(r.error());
    // The remaining members are written again from position 0, so no gap is left: with a, b, c at
    // 0, 1, 2, removing b puts c at 1.
    std::vector<RecordRef> rest;
    for (const auto& m : g.members)
      if (!(m == *mut.member)) rest.push_back(m);
    return place(rest, g.name);
  }
  // reorder
  if (auto c = group_member_check(conn, mut.members, 1, false); !c) return c;
  // The check above has ruled out duplicates, so equal sets mean that the request is a pure
  // rearrangement. A record left out or brought in is refused, not silently dropped or added.
  std::set<std::pair<int, std::string>> listed, current;
  for (const auto& m : mut.members) listed.emplace(static_cast<int>(m.kind), m.id);
  for (const auto& m : g.members) current.emplace(static_cast<int>(m.kind), m.id);
  if (listed != current) return code("image_group_members_changed");
  return place(mut.members, g.name);
}

// Runs every action but create. It loads the group, compares the revision, decides between the
// legacy and the stored form, settles AI changes, and then does the work. The id returned is that
// of the loaded group.
StorageResult<std::string> apply_to_existing(Connection& conn, const Mutation& mut) {
  auto loaded = content_group_fetch(conn, mut.group_id, std::nullopt);
  if (!loaded) return std::unexpected(loaded.error());
  if (!*loaded) return code("image_group_not_found");
  ContentGroup g = std::move(**loaded);
  // A revision other than the group's current one means that the caller decided on an outdated
  // view. A request without a revision is not compared.
  if (mut.revision && *mut.revision != g.revision) return code("image_group_members_changed");
  auto stored = query_bool(conn, "SELECT EXISTS(SELECT 1 FROM content_groups WHERE id=?1)", g.id);
  if (!stored) return std::unexpected(stored.error());
  bool legacy_run = false;
  // The group was loaded but has no row in content_groups, so it must be one still held in its
  // records.
  if (!*stored) {
    if (!g.legacy_kind || !g.legacy_id) return code("image_group_not_found");
    legacy_run = true;
    const auto legacy_kind = storage::record_kind_from_text(*g.legacy_kind);
    std::vector<RecordRef> named = mut.members;
    if (mut.member) named.push_back(*mut.member);
    // The legacy form keeps a group within one kind's table, so it can be used only while each
    // record named in the request has that kind. Adding a kPaste record to a group of kOcr records
    // turns legacy_run off, and content_group_save then writes the group in stored form. A request
    // that names no records keeps the legacy path.
    for (const auto& r : named) legacy_run = legacy_run && legacy_kind && r.kind == *legacy_kind;
  }
  // Favorite and tags are absent because they alter the member records and leave the group's name,
  // members and order alone.
  static const std::set<std::string_view> kReviewed = {"add", "rename", "remove", "reorder", "dissolve"};
  if (kReviewed.count(mut.action)) {
    // The whole group is included, not just the records named, since renaming or reordering
    // concerns each member's group. For add, the new records are appended as well.
    std::vector<RecordRef> touched = g.members;
    if (mut.action == "add") touched.insert(touched.end(), mut.members.begin(), mut.members.end());
    if (auto r = ai_group_changes_supersede(conn, touched); !r) return std::unexpected(r.error());
  }
  if (legacy_run) {
    if (auto r = legacy_group_run(conn, g, mut); !r) return std::unexpected(r.error());
    return g.id;
  }
  // Add, rename, remove and reorder just change g in memory and share the save at the end.
  // Dissolve, favorite and tags write on their own and return early, so a dissolved group is not
  // written back.
  if (mut.action == "add") {
    if (auto c = group_member_check(conn, mut.members, 1, true); !c) return std::unexpected(c.error());
    if (auto m = lan_group_marks(conn, mut.members, g.id); !m) return std::unexpected(m.error());
    g.members.insert(g.members.end(), mut.members.begin(), mut.members.end());
  } else if (mut.action == "rename") {
    auto name = checked_name(mut.name);
    if (!name) return std::unexpected(name.error());
    g.name = *name;
  } else if (mut.action == "remove") {
    // The erased member leaves the others in their order, which the save takes from the list.
    auto it = std::find(g.members.begin(), g.members.end(), *mut.member);
    if (it == g.members.end()) return code("image_group_members_changed");
    if (g.members.size() < 2) return code("image_group_last_member");
    g.members.erase(it);
  } else if (mut.action == "reorder") {
    if (auto c = group_member_check(conn, mut.members, 1, false); !c) return std::unexpected(c.error());
    std::set<std::pair<int, std::string>> listed, current;
    for (const auto& m : mut.members) listed.emplace(static_cast<int>(m.kind), m.id);
    for (const auto& m : g.members) current.emplace(static_cast<int>(m.kind), m.id);
    // As in the legacy path, the request must list exactly the current members before its order
    // replaces theirs.
    if (listed != current) return code("image_group_members_changed");
    g.members = mut.members;
  } else if (mut.action == "dissolve") {
    if (auto r = records::delete_content_group(conn, g.id); !r) return std::unexpected(r.error());
    return g.id;
  } else if (mut.action == "favorite") {
    if (auto r = favorite_members(conn, g, mut.favorite); !r) return std::unexpected(r.error());
    return g.id;
  } else if (mut.action == "tags") {
    if (auto r = tag_members(conn, g, mut); !r) return std::unexpected(r.error());
    return g.id;
  }
  if (auto r = content_group_save(conn, g); !r) return std::unexpected(r.error());
  return g.id;
}

// Needs at least two records that belong to no group yet. legacy_kind and legacy_id stay unset, so
// the new group exists in stored form alone.
StorageResult<std::string> apply_create(Connection& conn, const Mutation& mut) {
  if (auto c = group_member_check(conn, mut.members, 2, true); !c) return std::unexpected(c.error());
  unsigned char bytes[16];
  // RAND_bytes reports success with 1; on any other result the creation fails, because the id
  // would not be random.
  if (RAND_bytes(bytes, sizeof bytes) != 1) return code("image_group_save_failed");
  ContentGroup g;
  g.id = "content:" + to_hex(std::span<const std::uint8_t>(bytes, sizeof bytes));
  auto name = checked_name(mut.name);
  if (!name) return std::unexpected(name.error());
  g.name = *name;
  g.created_at_ms = now_ms();
  g.members = mut.members;
  // Runs before the save so that an unapproved pending AI change stops the creation before any
  // group row is written.
  if (auto r = ai_group_changes_supersede(conn, g.members); !r) return std::unexpected(r.error());
  if (auto r = content_group_save(conn, g); !r) return std::unexpected(r.error());
  if (auto m = lan_group_marks(conn, g.members, g.id); !m) return std::unexpected(m.error());
  return g.id;
}

// `aiReview`: an object whose only key is `changeIds`.
std::expected<std::vector<std::string>, Json> ai_review_arg(commands::Invocation& inv) {
  auto fail = [&](const std::string& cause) {
    return std::unexpected(
        Json("invalid args `aiReview` for command `" + inv.command() + "`: " + cause));
  };
  auto raw = inv.optional_arg<Json>("aiReview");
  if (!raw) return std::unexpected(raw.error());
  // A missing argument means that nothing was approved. The mutation still goes ahead if its
  // records have no pending AI changes.
  if (!*raw) return std::vector<std::string>{};
  if (!(*raw)->is_object()) return fail("invalid type: expected struct ManualReview");
  // A parsed object holds one value for each key, so a key given twice can be noticed only through
  // the invocation.
  if (auto repeated = inv.repeated_field("aiReview")) return fail(*repeated);
  for (auto it = (*raw)->begin(); it != (*raw)->end(); ++it)
    if (it.key() != "changeIds") return fail("unknown field `" + it.key() + "`, expected `changeIds`");
  // An empty object is valid and also approves nothing.
  auto ids = commands::decode_json<std::vector<std::string>>((*raw)->value("changeIds", Json::array()));
  if (!ids) return fail(ids.error());
  return *ids;
}

commands::CommandResult mutate_content_group(commands::Invocation& inv) {
  TRY_ARG(store, inv.state<StorageState>("storage"));
  TRY_ARG(raw, inv.arg<Json>("mutation"));
  if (auto repeated = inv.repeated_field("mutation"))
    return commands::error_text("invalid args `mutation` for command `" + inv.command() + "`: " + *repeated);
  auto decoded = mutation_from_json(raw);
  if (!decoded)
    return commands::error_text("invalid args `mutation` for command `" + inv.command() + "`: " + decoded.error());
  // Arguments are decoded completely before the transaction starts, so a malformed call does not
  // touch the store.
  TRY_ARG(approved, ai_review_arg(inv));
  const auto started = std::chrono::steady_clock::now();
  // Both scopes have to be open before the transaction and outlive it: lan_group_marks tests for
  // the active intent, and ai_group_changes_supersede reads the source and approved ids while the
  // mutation runs.
  storage::LanMarkIntentScope lan(true);
  storage::AiWriteContextScope context(storage::AiWriteContext{std::nullopt, "manual", approved, std::nullopt});
  UnreadableLegacyGroups unreadable;
  auto result = records::record_write_transaction(*store, [&](Connection& conn) -> StorageResult<Json> {
    auto id = content_group_apply_mutation(conn, *decoded);
    if (!id) return std::unexpected(id.error());
    // The list is read in the same transaction, after the mutation, so the reply shows the groups
    // with the change applied.
    auto groups = content_groups_list_all(conn);
    if (!groups) return std::unexpected(groups.error());
    Json out = Json::object();
    out["groupId"] = *id;
    out["groups"] = Json::array();
    for (const auto& g : *groups) out["groups"].push_back(content_group_to_json(g));
    return out;
  });
  // The page state may be absent; the command then works the same but reports nothing to it.
  auto pages = inv.app().try_state<pinned_record_page::RecordPagesState>();
  if (pages)
    for (const auto& e : unreadable.found())
      pinned_record_page::report_read_failure(*pages, UnreadableLegacyGroups::describe(e), started);
  if (!result) {
    std::string text = storage::storage_error_into_string(result.error());
    // The text is reported first, because the return below moves it away.
    if (pages) pinned_record_page::report_failure(*pages, "history_write", text, started);
    return commands::error_text(std::move(text));
  }
  return commands::Reply(std::move(*result));
}

}  // namespace

// Create is split off because it has no group to load and no revision to compare. Opening the
// transaction is left to the caller.
StorageResult<std::string> content_group_apply_mutation(Connection& conn, const Mutation& mutation) {
  return mutation.action == "create" ? apply_create(conn, mutation) : apply_to_existing(conn, mutation);
}

std::expected<Mutation, std::string> mutation_from_json(const Json& value) {
  Mutation m;
  if (value.is_array()) {
    if (value.empty()) return std::unexpected("invalid length 0, expected a mutation");
    auto action = commands::decode_json<std::string>(value[0]);
    if (!action) return std::unexpected(action.error());
    const auto* fields = fields_of(*action);
    if (!fields) return std::unexpected("unknown variant `" + *action + "`, expected one of " + kVariantList);
    m.action = *action;
    // The first element is the action, so the fields are counted without it.
    const std::size_t given = value.size() - 1;
    const bool has_revision = fields->back().key == "revision";
    // Only a trailing revision may be left out. For ["rename", "g1", "New"] two fields are given
    // and two needed, so it passes without a revision; a fourth field would exceed the three of
    // the variant and is refused.
    const std::size_t needed = fields->size() - (has_revision ? 1 : 0);
    if (given < needed || given > fields->size())
      return std::unexpected("invalid length " + std::to_string(given) + ", expected " + std::to_string(fields->size()) +
                             " fields of variant " + m.action);
    for (std::size_t i = 0; i < given; ++i)
      if (auto r = read_mutation_field(m, (*fields)[i], value[i + 1]); !r) return std::unexpected(r.error());
    return m;
  }
  if (!value.is_object()) return std::unexpected("invalid type: " + commands::json_type_name(value) + ", expected a mutation");
  auto a = value.find("action");
  if (a == value.end()) return std::unexpected("missing field `action`");
  auto action = commands::decode_json<std::string>(*a);
  if (!action) return std::unexpected(action.error());
  const auto* fields = fields_of(*action);
  if (!fields) return std::unexpected("unknown variant `" + *action + "`, expected one of " + kVariantList);
  m.action = *action;
  // Goes by the variant's own list, so keys that do not belong to the action are ignored, and the
  // first field missing in declared order is the one named in the error. A missing revision is
  // passed over.
  for (const auto& f : *fields) {
    auto it = value.find(std::string(f.key));
    if (it == value.end()) {
      if (f.key == "revision") continue;
      return std::unexpected("missing field `" + std::string(f.key) + "`");
    }
    if (auto r = read_mutation_field(m, f, *it); !r) return std::unexpected(r.error());
  }
  return m;
}

Result<void> register_group_mutation_command(commands::Dispatcher& dispatcher) {
  return commands::register_command(dispatcher, "mutate_content_group", mutate_content_group,
                                    commands::CommandOptions{true});
}

}  // namespace tessmark::content_browser
