// Record tag sets: stored tags plus four virtual system tags that follow from a record's
// state, and the replacement of a record's stored tag set with the rules that keep the
// read-only system tags read-only.
#include <algorithm>
#include <set>

#include "storage/facet_sql.h"
#include "storage/local_edits.h"
#include "storage/privacy_marks.h"
#include "storage/record_facets.h"
#include "storage/storage_sql.h"
#include "support/text.h"

namespace tessmark::storage {

namespace {

// Reads and replaces the tags of a record, and normalizes tag names. Reading joins the stored
// links and then appends the virtual tags computed from the record's state. Replacing goes the
// other way: virtual tags in the request are checked against that state and dropped, the rest is
// validated, resolved to row keys and compared with the current links, so that only differences
// are written. This thread-local flag, set through a scope object, lets such a replacement run
// without being noted as a local edit. No transaction is opened here, so undoing a replacement
// that fails midway is up to the caller's transaction.
thread_local bool t_reconcile_suppressed = false;

// normalize_tag_name refuses characters below 0x20, so no key it produces can begin with 0x1f and
// collide with this one.
const std::string kPrivateNameKey = std::string("\x1f") + "system:private";

// The text refers to the record table as r, so it fits only a query that uses that alias. The kind
// comes from the enum's own text and is written in as a literal, which leaves ?1 free for the
// record id.
std::string cleanup_predicate(RecordKind kind) {
  return "EXISTS(SELECT 1 FROM ai_cleanup_suggestions ac WHERE ac.kind='" + std::string(record_kind_text(kind)) +
         "' AND ac.record_id=r.id AND ac.state='suggested')";
}

// Like the three checks below, it answers false for an id that has no record, because the outer
// EXISTS finds no row.
StorageResult<bool> has_cleanup(Connection& conn, RecordKind kind, const std::string& id) {
  return facet_sql::query_bool(conn, "SELECT EXISTS(SELECT 1 FROM " + std::string(record_kind_table(kind).record_table) +
                                       " r WHERE r.id=?1 AND " + cleanup_predicate(kind) + ")",
                               id);
}
StorageResult<bool> has_note(Connection& conn, RecordKind kind, const std::string& id) {
  return facet_sql::query_bool(conn, "SELECT EXISTS(SELECT 1 FROM " + std::string(record_kind_table(kind).record_table) +
                                       " r WHERE r.id=?1 AND " + record_note_exists_sql(kind) + ")",
                               id);
}
// Only paste records of kind text can have versions. For the other record kinds the predicate is
// the constant 0, so the query still runs but is false, and record_tags_set can call this check
// for each kind.
StorageResult<bool> has_paste_versions(Connection& conn, RecordKind kind, const std::string& id) {
  std::string predicate = kind == RecordKind::kPaste
                              ? "(r.kind='text' AND EXISTS(SELECT 1 FROM paste_text_versions pv WHERE "
                                "pv.item_pk=r.item_pk))"
                              : "0";
  return facet_sql::query_bool(conn, "SELECT EXISTS(SELECT 1 FROM " + std::string(record_kind_table(kind).record_table) +
                                       " r WHERE r.id=?1 AND " + predicate + ")",
                               id);
}
StorageResult<bool> is_archived(Connection& conn, RecordKind kind, const std::string& id) {
  return facet_sql::query_bool(conn, "SELECT EXISTS(SELECT 1 FROM " + std::string(record_kind_table(kind).record_table) +
                                       " WHERE id=?1 AND archived_month IS NOT NULL)",
                               id);
}

// These four are computed on reading and not stored as links. The private tag is not among them:
// it has a row in tags and is linked like an ordinary tag.
bool is_virtual_system_tag(std::string_view id) {
  return id == kSystemTagAiCleanup || id == kSystemTagNote || id == kSystemTagPasteVersions ||
         id == kSystemTagArchive;
}

bool contains(const std::vector<std::string>& ids, std::string_view id) {
  return std::find(ids.begin(), ids.end(), id) != ids.end();
}

}  // namespace

// Saves the earlier value instead of assuming false, so scopes can nest: an inner scope ending
// inside an outer one restores true, and only the end of the outer one brings back false. Other
// threads are not affected.
PrivacyTagReconcileSuppressed::PrivacyTagReconcileSuppressed() : previous_(t_reconcile_suppressed) {
  t_reconcile_suppressed = true;
}
PrivacyTagReconcileSuppressed::~PrivacyTagReconcileSuppressed() { t_reconcile_suppressed = previous_; }
bool PrivacyTagReconcileSuppressed::active() { return t_reconcile_suppressed; }

// The match is exact and case-sensitive; any other text is an error and not a default kind.
StorageResult<RecordKind> parse_tag_record_kind(std::string_view text) {
  if (text == "ocr") return RecordKind::kOcr;
  if (text == "paste") return RecordKind::kPaste;
  if (text == "path_ref") return RecordKind::kPathRef;
  return storage_fail(StorageError::invalid_data("不支持的标签记录类型：" + std::string(text)));
}

// Returns stored tags ordered by name key, with the row key breaking ties, followed by the virtual
// tags that hold. An unknown record gives an empty list and not an error, so callers that need the
// record to exist must test that themselves.
StorageResult<std::vector<std::string>> record_tag_ids(Connection& conn, RecordKind kind, const std::string& id) {
  const auto& k = record_kind_table(kind);
  std::string sql = "SELECT t.id FROM " + std::string(k.record_table) + " r JOIN " + std::string(k.tag_table) + " rt ON rt." +
                    std::string(k.key_column) + " = r." + std::string(k.key_column) +
                    " JOIN tags t ON t.tag_pk = rt.tag_pk WHERE r.id = ?1 ORDER BY t.name_key, t.tag_pk";
  auto st = facet_sql::prepare_bound(conn, sql, id);
  if (!st) return std::unexpected(st.error());
  std::vector<std::string> out;
  auto walked = st->each_row([&](const facet_sql::Stmt&) -> StorageResult<void> {
    auto tag = st->text_at(0);
    if (!tag) return std::unexpected(tag.error());
    out.push_back(std::move(*tag));
    return {};
  });
  if (!walked) return std::unexpected(walked.error());
  // Takes the finished result of a check, so a failed query ends the listing instead of passing
  // for a tag that does not hold.
  auto add_if = [&](StorageResult<bool> holds, std::string_view tag) -> StorageResult<void> {
    if (!holds) return std::unexpected(holds.error());
    if (*holds) out.emplace_back(tag);
    return {};
  };
  // The order of these calls is the order in the answer: cleanup, note, paste versions, archive,
  // all after the stored tags.
  if (auto r = add_if(has_cleanup(conn, kind, id), kSystemTagAiCleanup); !r) return std::unexpected(r.error());
  if (auto r = add_if(has_note(conn, kind, id), kSystemTagNote); !r) return std::unexpected(r.error());
  if (kind == RecordKind::kPaste)
    if (auto r = add_if(has_paste_versions(conn, kind, id), kSystemTagPasteVersions); !r)
      return std::unexpected(r.error());
  if (auto r = add_if(is_archived(conn, kind, id), kSystemTagArchive); !r) return std::unexpected(r.error());
  return out;
}

// Refuses virtual tags outright, whatever the record's state; record_tags_set removes them before
// calling, so there these refusals do not arise. Duplicates collapse to their first occurrence, so
// a, b, a becomes a, b.
StorageResult<std::vector<std::string>> tag_ids_validate(const std::vector<std::string>& ids) {
  if (contains(ids, kSystemTagArchive)) return storage_fail(StorageError::invalid_data("Archive is a read-only system tag"));
  if (contains(ids, kSystemTagPasteVersions))
    return storage_fail(StorageError::invalid_data("Version history is a read-only system tag"));
  if (contains(ids, kSystemTagNote))
    return storage_fail(StorageError::invalid_data("Notes require the dedicated note editor"));
  if (contains(ids, kSystemTagAiCleanup))
    return storage_fail(StorageError::invalid_data(
        "AI cleanup suggestions require the dedicated AI tool; local users may keep the record or undo the operation"));
  std::vector<std::string> out;
  for (const auto& id : ids) {
    // Trimming serves only the emptiness test; the id is kept exactly as it was given.
    if (trim_unicode_white_space(id).empty()) return storage_fail(StorageError::invalid_data("标签 ID 不能为空"));
    if (!contains(out, id)) out.push_back(id);
  }
  return out;
}

// Pairs each id with its row key in input order. An unknown id is an error, except the private
// tag, which is created first when ensure_private is set and left out otherwise, so the result can
// be shorter than the input.
StorageResult<std::vector<std::pair<std::string, std::int64_t>>> tag_pks_resolve(Connection& conn,
                                                                                 const std::vector<std::string>& ids,
                                                                                 bool ensure_private) {
  std::vector<std::pair<std::string, std::int64_t>> out;
  for (const auto& id : ids) {
    if (id == kSystemTagPrivate && ensure_private) {
      // DO NOTHING keeps an existing row as it is, and the SELECT below finds the key whether the
      // row is old or new.
      auto r = facet_sql::execute(conn, "INSERT INTO tags (id, name, name_key) VALUES (?1, ?2, ?3) ON CONFLICT(id) DO NOTHING",
                                  std::string(kSystemTagPrivate), "Private", kPrivateNameKey);
      if (!r) return std::unexpected(r.error());
    }
    auto st = facet_sql::prepare_bound(conn, "SELECT tag_pk FROM tags WHERE id = ?1", id);
    if (!st) return std::unexpected(st.error());
    auto row = st->step();
    if (!row) return std::unexpected(row.error());
    if (!*row) {
      // Reached when ensure_private is false and no private row exists yet: there is nothing to
      // link, which is not an error.
      if (id == kSystemTagPrivate) continue;
      return storage_fail(StorageError::not_found("标签", id));
    }
    auto pk = st->int_at(0);
    if (!pk) return std::unexpected(pk.error());
    out.emplace_back(id, *pk);
  }
  return out;
}

// Selects by prefix, so it keeps the private tag as well as virtual ones, in input order and with
// duplicates.
std::vector<std::string> system_tag_ids_only(const std::vector<std::string>& ids) {
  std::vector<std::string> out;
  for (const auto& id : ids)
    if (id.size() >= 7 && id.starts_with("system:")) out.push_back(id);
  return out;
}

// Records the addition under the tag's name key, not its row key, as "tag:" plus that key. A tag
// key without a row is an error.
StorageResult<void> lan_mark_tag_intent(Connection& conn, RecordKind kind, const std::string& id, std::int64_t tag_pk) {
  auto st = facet_sql::prepare_bound(conn, "SELECT id,name_key FROM tags WHERE tag_pk=?1", tag_pk);
  if (!st) return std::unexpected(st.error());
  auto row = st->step();
  if (!row) return std::unexpected(row.error());
  if (!*row) return storage_fail(StorageError::sqlite("Query returned no rows"));
  auto tag_id = st->text_at(0);
  auto name_key = st->text_at(1);
  if (!tag_id) return std::unexpected(tag_id.error());
  if (!name_key) return std::unexpected(name_key.error());
  // System tags leave no intent, and the caller sees plain success.
  if (tag_id->size() >= 7 && tag_id->starts_with("system:")) return {};
  return lan_mark_intent_add(conn, kind, id, "tag:" + *name_key);
}

// Makes the stored links equal to the request and returns the tags as read back afterwards.
// Virtual tags may be present in the request only if they already hold, so a list obtained from
// record_tag_ids can be sent back with an ordinary tag added or removed.
StorageResult<RecordTagsResult> record_tags_set(Connection& conn, RecordKind kind, const std::string& id,
                                                const std::vector<std::string>& requested) {
  const auto& k = record_kind_table(kind);
  if (trim_unicode_white_space(id).empty())
    return storage_fail(StorageError::invalid_data(std::string(k.label) + " ID 不能为空"));
  struct ReadOnly {
    std::string_view tag;
    StorageResult<bool> (*holds)(Connection&, RecordKind, const std::string&);
    const char* refusal;
  };
  // Pairs each virtual tag with the check that proves it and the message used when it does not
  // hold. The order decides which refusal is reported when several apply.
  const ReadOnly checks[] = {
      {kSystemTagArchive, is_archived, "Archive is a read-only system tag"},
      {kSystemTagPasteVersions, has_paste_versions, "Version history is a read-only system tag"},
      {kSystemTagNote, has_note, "Notes require the dedicated note editor"},
      {kSystemTagAiCleanup, has_cleanup, "Only the dedicated AI tool can add cleanup suggestions"},
  };
  // With a note on the record, the request {a, note tag} passes and a goes on to be stored;
  // without one, it is refused. Leaving a virtual tag out is accepted and does not change the
  // state behind it.
  for (const auto& c : checks) {
    if (!contains(requested, c.tag)) continue;
    auto holds = c.holds(conn, kind, id);
    if (!holds) return std::unexpected(holds.error());
    if (!*holds) return storage_fail(StorageError::invalid_data(c.refusal));
  }
  std::vector<std::string> stored;
  for (const auto& t : requested)
    if (!is_virtual_system_tag(t)) stored.push_back(t);
  auto validated = tag_ids_validate(stored);
  if (!validated) return std::unexpected(validated.error());

  // The record must exist before tag_pks_resolve runs, since that call may insert the private tag;
  // an unknown id is thus refused before any write.
  auto key = [&]() -> StorageResult<std::int64_t> {
    auto st = facet_sql::prepare_bound(conn, "SELECT " + std::string(k.key_column) + " FROM " + std::string(k.record_table) +
                                               " WHERE id = ?1",
                                       id);
    if (!st) return std::unexpected(st.error());
    auto row = st->step();
    if (!row) return std::unexpected(row.error());
    if (!*row) return storage_fail(StorageError::not_found(std::string(k.label), id));
    return st->int_at(0);
  }();
  if (!key) return std::unexpected(key.error());

  auto resolved = tag_pks_resolve(conn, *validated, true);
  if (!resolved) return std::unexpected(resolved.error());
  // A set of row keys makes the comparison with the current links independent of the request's
  // order.
  std::set<std::int64_t> wanted;
  for (const auto& [tag, pk] : *resolved) wanted.insert(pk);

  // The current links are read in full before the first DELETE, so the loops below work on a fixed
  // picture of them.
  std::set<std::int64_t> current;
  {
    auto st = facet_sql::prepare_bound(conn, "SELECT tag_pk FROM " + std::string(k.tag_table) + " WHERE " +
                                               std::string(k.key_column) + "=?1",
                                       *key);
    if (!st) return std::unexpected(st.error());
    auto walked = st->each_row([&](const facet_sql::Stmt&) -> StorageResult<void> {
      auto pk = st->int_at(0);
      if (!pk) return std::unexpected(pk.error());
      current.insert(*pk);
      return {};
    });
    if (!walked) return std::unexpected(walked.error());
  }
  // Read before the links change, because the reconcile step needs to know whether the record was
  // private until now.
  auto before = record_tag_ids(conn, kind, id);
  if (!before) return std::unexpected(before.error());
  bool had_private = contains(*before, kSystemTagPrivate);

  bool links_changed = false;
  // With current links {1, 2} and wanted {2, 3}, this loop deletes 1, the next inserts 3, and 2 is
  // not touched.
  for (std::int64_t pk : current) {
    if (wanted.contains(pk)) continue;
    links_changed = true;
    auto r = facet_sql::execute(conn, "DELETE FROM " + std::string(k.tag_table) + " WHERE " + std::string(k.key_column) +
                                        "=?1 AND tag_pk=?2",
                                *key, pk);
    if (!r) return std::unexpected(r.error());
  }
  for (std::int64_t pk : wanted) {
    if (current.contains(pk)) continue;
    links_changed = true;
    auto r = facet_sql::execute(conn, "INSERT INTO " + std::string(k.tag_table) + " (" + std::string(k.key_column) +
                                        ", tag_pk) VALUES (?1, ?2)",
                                *key, pk);
    if (!r) return std::unexpected(r.error());
    // Only added links leave an intent; the removals above record none.
    if (lan_mark_intent_active())
      if (auto m = lan_mark_tag_intent(conn, kind, id, pk); !m) return std::unexpected(m.error());
  }
  // Received tags and privacy passes come quietly: those are no edit of this device.
  if (links_changed && !PrivacyTagReconcileSuppressed::active())
    if (auto r = local_edit_note(conn, kind, id, EditedPart::kTags); !r) return std::unexpected(r.error());
  // Taken from the validated request, which at this point is what the links hold.
  bool has_private = contains(*validated, kSystemTagPrivate);
  // Runs even when no link changed and also inside a suppression scope, with the old and new
  // private state as input.
  if (auto r = private_tag_reconcile(conn, kind, id, had_private, has_private); !r) return std::unexpected(r.error());
  // Read again instead of built from the request, so the answer includes virtual tags and whatever
  // the reconcile step changed.
  auto after = record_tag_ids(conn, kind, id);
  if (!after) return std::unexpected(after.error());
  return RecordTagsResult{id, std::move(*after)};
}

StorageResult<RecordTagsResult> record_tags_set_quiet(Connection& conn, RecordKind kind, const std::string& id,
                                                      const std::vector<std::string>& requested) {
  // The flag stays set until the call below has returned, and its destructor restores it on the
  // error path as well.
  PrivacyTagReconcileSuppressed quiet;
  return record_tags_set(conn, kind, id, requested);
}

}  // namespace tessmark::storage

#include <utf8proc.h>

namespace tessmark::storage {

// Returns the display name and the lower-case key used to compare names. Spaces at the ends are
// dropped and inner runs of Unicode spaces become one plain space: two spaces, "Big", three
// spaces, "Cat" gives the name "Big Cat" and the key "big cat".
StorageResult<std::pair<std::string, std::string>> normalize_tag_name(std::string_view raw) {
  std::vector<utf8proc_int32_t> cps;
  for (std::size_t i = 0; i < raw.size();) {
    utf8proc_int32_t cp = 0;
    // Yields the number of bytes read, or a negative value for malformed UTF-8, which is refused
    // with the length message.
    auto n = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(raw.data() + i),
                              static_cast<utf8proc_ssize_t>(raw.size() - i), &cp);
    if (n <= 0) return storage_fail(StorageError::invalid_data("标签名称必须为 1 至 40 个 Unicode 字符"));
    // Comes before the space handling, so a tab or line break is refused and not folded into a
    // space.
    if (cp < 0x20 || (cp >= 0x7f && cp <= 0x9f))
      return storage_fail(StorageError::invalid_data("标签名称不能包含控制字符"));
    cps.push_back(cp);
    i += static_cast<std::size_t>(n);
  }
  auto is_space = [](utf8proc_int32_t cp) {
    return cp == 0x20 || cp == 0x85 || cp == 0xa0 || cp == 0x1680 || (cp >= 0x2000 && cp <= 0x200a) ||
           cp == 0x2028 || cp == 0x2029 || cp == 0x202f || cp == 0x205f || cp == 0x3000;
  };
  std::vector<utf8proc_int32_t> joined;
  bool pending_space = false;
  for (auto cp : cps) {
    if (is_space(cp)) {
      // A space is only remembered here and written when another character follows; that drops
      // trailing ones, and the test for an empty result drops leading ones.
      pending_space = !joined.empty();
      continue;
    }
    if (pending_space) joined.push_back(0x20);
    pending_space = false;
    joined.push_back(cp);
  }
  // Counts code points after the spaces are folded, not bytes: 40 three-byte characters (120
  // bytes) pass and 41 do not.
  if (joined.empty() || joined.size() > 40)
    return storage_fail(StorageError::invalid_data("标签名称必须为 1 至 40 个 Unicode 字符"));
  std::string name, key;
  for (auto cp : joined) {
    // Four bytes hold any UTF-8 character. The buffer can serve both strings because the name's
    // bytes are appended before the key's overwrite them.
    utf8proc_uint8_t buf[4];
    name.append(reinterpret_cast<char*>(buf), static_cast<std::size_t>(utf8proc_encode_char(cp, buf)));
    key.append(reinterpret_cast<char*>(buf),
               static_cast<std::size_t>(utf8proc_encode_char(utf8proc_tolower(cp), buf)));
  }
  return std::pair{std::move(name), std::move(key)};
}

}  // namespace tessmark::storage
