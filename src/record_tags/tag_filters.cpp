// Which tags a list can filter by (per kind and list scope) and how many live records of
// each kind carry or satisfy each tag. Both read inside one transaction; the system tags'
// predicates are the record filter's own, so offered filters always match something.
#include <algorithm>
#include <array>
#include <functional>
#include <map>
#include <unordered_map>

#include "commands/commands.h"
#include "record_tags/record_tags_internal.h"
#include "records/record_lists.h"
#include "records/records.h"
#include "storage/list_key_mirror.h"
#include "storage/record_facets.h"
#include "storage/storage.h"
#include "storage/storage_sql.h"
#include "support/json.h"
#include "support/result.h"

namespace tessmark::record_tags {
namespace {

using commands::CommandResult;
using commands::Invocation;

// The virtual system tags in the order they are offered and counted.
constexpr std::array<std::string_view, 8> kVirtualTags = {
    "system:archive", "system:paste-versions", "system:note",  "system:ai-cleanup",
    "system:sync",    "system:transfer",       "system:group", "system:clipboard"};
// The ids the usage summary reports even when they have no row: the eight virtual tags and the
// privacy tag. The privacy tag is counted from its links, the others by their predicates.
constexpr std::array<std::string_view, 9> kSummaryTags = {
    "system:private",  "system:archive", "system:ai-cleanup", "system:note",     "system:paste-versions",
    "system:sync",     "system:transfer", "system:group",     "system:clipboard"};

// Only OCR records are tested for a deletion time. The other kinds get a condition that is true
// for each row, so callers can append " AND ..." without a special case. The record table must
// have the alias `r`.
std::string live_condition(RecordKind kind) { return kind == RecordKind::kOcr ? "r.deleted_at_ms IS NULL" : "1 = 1"; }

// The record filter's own SQL for one system tag. Bound values are dropped, so this suits only
// tags whose SQL has no parameters. If the filter gives no SQL for this kind, "0" makes the
// predicate false for each row.
std::string virtual_predicate(RecordKind kind, std::string_view id) {
  storage::SqlValues unused;
  return storage::record_filter_sql(kind, "r", {std::string(id)}, unused).value_or("0");
}

// The SQL form of a scope, for a record table aliased `r`. scope_holds tests the same scopes in
// memory; the two must agree, because either may answer the same command.
std::string scope_condition(RecordKind kind, FilterTagScope scope) {
  // The type test keeps out missing, text and fractional values, and the second test keeps out 0
  // and negative times. A value of 0 is therefore not a favourite, and neither is the text "5".
  const std::string favorite =
      "json_type(r.unknown_json, '$.favoriteAtMs') = 'integer' AND json_extract(r.unknown_json, '$.favoriteAtMs') > 0";
  std::string c = live_condition(kind);
  switch (scope) {
    case FilterTagScope::kActive: return c + " AND " + storage::record_scope_sql(kind, "r");
    case FilterTagScope::kAll: return c;
    case FilterTagScope::kFavorites: return c + " AND " + favorite;
    case FilterTagScope::kActiveFavorites: return c + " AND " + storage::record_scope_sql(kind, "r") + " AND " + favorite;
    case FilterTagScope::kArchive: return c + " AND r.archived_month IS NOT NULL";
  }
  return c;
}

// Which records a scope holds, for the offers below: a test by key, and whether any record of
// the scope is archived or grouped.
struct ScopeTest {
  // Says whether the record with this integer key belongs to the scope. It may refer to data of
  // the function that set it, so it must not be called after that data is gone.
  std::function<bool(std::int64_t)> held;
  // Filled in by the caller, which can learn both from the key rows without another pass over the
  // records.
  bool any_archived = false, any_grouped = false;
  // The few keys of a favourites scope (rising): their tags are read by key.
  std::optional<std::vector<std::int64_t>> listed;
};

// The offers of a scope from `scope`'s tests: the tag links and the few notes, suggestions and
// versions are read by key, and the marks kept only in the records' own columns in one pass
// that stops once each is found.
StorageResult<std::vector<std::string>> offers_in_scope(Connection& conn, RecordKind kind, const ScopeTest& scope) {
  // Builds the same answer as available_filter_tags: stored tag ids in id order, then the virtual
  // tags in the order of kVirtualTags. Each part stops reading as soon as its question is settled.
  const auto& held = scope.held;
  const auto& t = storage::record_kind_table(kind);
  const std::string table(t.record_table), key(t.key_column), k(t.text);
  std::vector<std::string> out;
  {
    // Ordered by id here so that the answer needs no sort later; `used` runs parallel to this
    // list.
    auto tags = conn.query_all("SELECT tag_pk, id FROM tags ORDER BY id",
                               [](const storage::Row& r) -> StorageResult<std::pair<std::int64_t, std::string>> {
                                 auto tag = r.get_i64(0);
                                 if (!tag) return std::unexpected(tag.error());
                                 auto id = r.get_text(1);
                                 if (!id) return std::unexpected(id.error());
                                 return std::pair{*tag, std::move(*id)};
                               });
    if (!tags) return std::unexpected(tags.error());
    auto& all = *tags;
    std::vector<bool> used(all.size(), false);
    if (scope.listed) {
      // A few records: their own links (the link table's key), until every tag is seen.
      std::unordered_map<std::int64_t, std::size_t> at;
      // Maps a tag's integer key to its place in `all`, so each link costs one lookup.
      for (std::size_t i = 0; i < all.size(); ++i) at.emplace(all[i].first, i);
      auto links = conn.prepare("SELECT tag_pk FROM " + std::string(t.tag_table) + " WHERE " + key + " = ?1");
      if (!links) return std::unexpected(links.error());
      // Tags not yet seen on any listed record. At 0 the remaining records are skipped, and with
      // no tags in the catalogue the loop does not start.
      std::size_t left = all.size();
      for (std::size_t i = 0; i < scope.listed->size() && left > 0; ++i) {
        // The prepared statement is reused for each record, and SQLite refuses a new binding until
        // the statement is reset.
        links->reset();
        if (auto bound = links->bind(1, (*scope.listed)[i]); !bound) return std::unexpected(bound.error());
        auto walked = links->each_row([&](const storage::Row& r) -> StorageResult<void> {
          auto tag = r.get_i64(0);
          if (!tag) return std::unexpected(tag.error());
          auto found = at.find(*tag);
          // Counts a tag only on its first sighting. Two records sharing one tag would otherwise
          // lower `left` twice and end the loop before other tags were seen.
          if (found != at.end() && !used[found->second]) {
            used[found->second] = true;
            --left;
          }
          return {};
        });
        if (!walked) return std::unexpected(walked.error());
      }
    } else {
      // Per tag, its links (through the link table's tag index) until one is in scope.
      auto links = conn.prepare("SELECT " + key + " FROM " + std::string(t.tag_table) + " WHERE tag_pk = ?1");
      if (!links) return std::unexpected(links.error());
      for (std::size_t i = 0; i < all.size(); ++i) {
        links->reset();
        if (auto bound = links->bind(1, all[i].first); !bound) return std::unexpected(bound.error());
        if (used[i]) continue;
        // Returning false ends the walk, so a tag costs only the links up to its first record in
        // scope. A tag whose links all lie outside the scope is read to the end.
        auto walked = links->each_row([&](const storage::Row& row) -> StorageResult<bool> {
          auto pk = row.get_i64(0);
          if (!pk) return std::unexpected(pk.error());
          used[i] = held(*pk);
          return !used[i];
        });
        if (!walked) return std::unexpected(walked.error());
      }
    }
    for (std::size_t i = 0; i < all.size(); ++i)
      if (used[i]) out.push_back(std::move(all[i].second));
  }

  // Whether any key `sql` yields is in scope.
  auto any_held = [&](const std::string& sql) -> StorageResult<bool> {
    // Stops at the first key in scope, so the last value assigned to `any` is the answer; a query
    // without rows leaves it false.
    auto keys = conn.prepare(sql);
    if (!keys) return std::unexpected(keys.error());
    bool any = false;
    auto walked = keys->each_row([&](const storage::Row& row) -> StorageResult<bool> {
      auto pk = row.get_i64(0);
      if (!pk) return std::unexpected(pk.error());
      any = held(*pk);
      return !any;
    });
    if (!walked) return std::unexpected(walked.error());
    return any;
  };
  // Needs an entry for each of the eight virtual tags by the end, because the final loop uses
  // `at`, which throws on a missing key. That is why tags a kind cannot have are set to false
  // instead of being left out.
  std::map<std::string_view, bool> found;
  found["system:archive"] = scope.any_archived;
  found["system:group"] = scope.any_grouped;
  auto by_keys = [&](std::string_view id, const std::string& sql) -> StorageResult<void> {
    auto any = any_held(sql);
    if (!any) return std::unexpected(any.error());
    found[id] = *any;
    return {};
  };
  // A note row with empty content does not count as a note. The kind text comes from the kind
  // table, not from the caller, so it can stand in the SQL as a literal.
  if (auto r = by_keys("system:note", "SELECT r." + key + " FROM record_notes rn JOIN " + table +
                                          " r ON rn.record_id = r.id WHERE rn.kind = '" + k + "' AND rn.content <> ''");
      !r)
    return std::unexpected(r.error());
  if (kind == RecordKind::kPathRef) {
    // No suggestions are looked up for path references; the entry exists only so that the final
    // lookup succeeds.
    found["system:ai-cleanup"] = false;
  } else if (auto r = by_keys("system:ai-cleanup", "SELECT r." + key + " FROM ai_cleanup_suggestions ac JOIN " + table +
                                                      " r ON ac.record_id = r.id WHERE ac.kind = '" + k +
                                                      "' AND ac.state = 'suggested'");
             !r) {
    return std::unexpected(r.error());
  }
  // The versions lead: the planner would otherwise read every paste item to find the few.
  if (kind != RecordKind::kPaste) {
    found["system:paste-versions"] = false;
  } else if (auto r = by_keys("system:paste-versions",
                              "SELECT r." + key + " FROM paste_text_versions pv CROSS JOIN " + table + " r ON pv.item_pk = r." +
                                  key + " WHERE r.kind = 'text'");
             !r) {
    return std::unexpected(r.error());
  }
  // The marks held in the records' own columns: only the records with an origin mark or a
  // received or collected id can match (kOriginMarksSql).
  constexpr std::array<std::string_view, 3> kScanned = {"system:sync", "system:transfer", "system:clipboard"};
  // `columns` gets one 0 or 1 column per scanned tag, and `any` a test that at least one of them
  // holds. A predicate that yields NULL falls to the ELSE branch and reads as 0.
  std::string columns, any;
  for (std::string_view id : kScanned) {
    const std::string p = virtual_predicate(kind, id);
    columns += ", CASE WHEN (" + p + ") THEN 1 ELSE 0 END";
    // Leaves the last bracket open on purpose. Three predicates give "(p1) OR (p2) OR (p3", and
    // the query below wraps this in " AND (" and "))", which closes p3 and then the whole group.
    any += (any.empty() ? "(" : ") OR (") + p;
    found[id] = false;
  }
  // INDEXED BY makes the statement fail to prepare if SQLite cannot use the named index, so these
  // names must change together with the schema.
  const std::string origin_index = kind == RecordKind::kOcr     ? "idx_ocr_origin_marks"
                                   : kind == RecordKind::kPaste ? "idx_paste_origin_marks"
                                                                : "idx_path_ref_origin_marks";
  // Three narrow sources instead of the whole table. The id ranges are prefix tests: "." is the
  // byte after "-", so from 'lan-' up to but not including 'lan.' lie exactly the ids that start
  // with "lan-" under binary comparison. A record may turn up in more than one source, which does
  // no harm.
  const std::array<std::string, 3> candidates = {
      "FROM " + table + " AS r INDEXED BY " + origin_index + " WHERE (" + std::string(storage::kOriginMarksSql) + ")",
      "FROM " + table + " AS r WHERE r.id >= 'lan-' AND r.id < 'lan.'",
      "FROM " + table + " AS r WHERE r.id >= 'clipboard-' AND r.id < 'clipboard.'"};
  // Scanned tags still to be found. If one of them cannot match for this kind, this stays above 0
  // and all three sources are read to the end.
  std::size_t left = kScanned.size();
  for (const std::string& from : candidates) {
    if (!left) break;
    auto scan = conn.prepare("SELECT r." + key + columns + " " + from + " AND " + live_condition(kind) + " AND (" + any + "))");
    if (!scan) return std::unexpected(scan.error());
    auto walked = scan->each_row([&](const storage::Row& row) -> StorageResult<bool> {
      auto pk = row.get_i64(0);
      if (!pk) return std::unexpected(pk.error());
      // A record outside the scope proves nothing, so the scan goes on to the next row.
      if (!held(*pk)) return true;
      for (std::size_t i = 0; i < kScanned.size(); ++i) {
        // Column 0 is the record key, so the mark of kScanned[i] is in column i + 1; the order of
        // kScanned ties the two together.
        auto on = row.get_i64(static_cast<int>(i) + 1);
        if (!on) return std::unexpected(on.error());
        // Lowered once per tag, since a second record with the same mark must not count as another
        // tag found.
        if (*on && !found[kScanned[i]]) {
          found[kScanned[i]] = true;
          --left;
        }
      }
      return left > 0;
    });
    if (!walked) return std::unexpected(walked.error());
  }
  // Walks the fixed list rather than the map, whose order would be alphabetical.
  for (std::string_view id : kVirtualTags)
    if (found.at(id)) out.emplace_back(id);
  return out;
}

// Does not test whether the record is a favourite: for the favourites scopes the caller passes
// only keys it already took from the favourites statement. In the active scopes an archived record
// counts only if it is history pinned, so archived and unpinned gives false, while archived and
// pinned gives true.
bool scope_holds(FilterTagScope scope, const storage::ListKeyValues& k) {
  switch (scope) {
    case FilterTagScope::kAll:
    case FilterTagScope::kFavorites: return true;
    case FilterTagScope::kArchive: return k.archived;
    case FilterTagScope::kActive:
    case FilterTagScope::kActiveFavorites: return !k.archived || k.history_pinned;
  }
  return false;
}

// The live records the favourites statement holds (an integer time above zero), from the
// favourite-time index, which holds only the records with an integer time.
StorageResult<std::vector<std::int64_t>> favorite_keys(Connection& conn, RecordKind kind) {
  const auto& t = storage::record_kind_table(kind);
  // The cast alone would accept the text "5" as 5, so the json_type test in the WHERE clause is
  // needed as well. INDEXED BY also ties this condition to the index: if SQLite cannot use it for
  // the query, preparing fails.
  const std::string time = "CAST(json_extract(unknown_json, '$.favoriteAtMs') AS INTEGER)";
  records::SqlStatement keys;
  keys.sql = "SELECT " + std::string(t.key_column) + " FROM " + std::string(t.record_table) + " INDEXED BY " +
             (kind == RecordKind::kOcr ? "idx_ocr_favorite_live"
              : kind == RecordKind::kPaste ? "idx_paste_favorite_time"
                                           : "idx_path_refs_favorite_time") +
             " WHERE json_type(unknown_json, '$.favoriteAtMs') = 'integer' AND " + time + " > 0" +
             (kind == RecordKind::kOcr ? " AND deleted_at_ms IS NULL" : "");
  return records::statement_keys(conn, keys);
}

// Every scope from the key rows' in-memory copy (which holds the live records with their
// archive, history pin and group marks); the favourites scopes list their records from the
// favourite-time index first. Absent when the copy cannot serve.
StorageResult<std::optional<std::vector<std::string>>> filter_tags_in_memory(StorageState& store, Connection& conn,
                                                                             RecordKind kind, FilterTagScope scope) {
  using Found = std::optional<std::vector<std::string>>;
  // Favourites are few, so their keys are listed and checked one by one; the other scopes test a
  // key only when a link or mark leads to it.
  const bool favorites = scope == FilterTagScope::kFavorites || scope == FilterTagScope::kActiveFavorites;
  std::vector<std::int64_t> listed;
  if (favorites) {
    auto keys = favorite_keys(conn, kind);
    if (!keys) return std::unexpected(keys.error());
    listed = std::move(*keys);
  }
  const std::string k(storage::record_kind_text(kind));
  ScopeTest test;
  if (!favorites) {
    // Whether any key row of the scope is archived, or grouped: from the key rows' counts and
    // their group index rather than a pass over every row.
    const std::string archived = scope == FilterTagScope::kActive ? " AND history_pinned = 1" : "";
    // The same rule as scope_holds, written for the key rows. In the active scope the archive tag
    // can be offered only through records that are archived and history pinned, which is why
    // `archived` adds the pin test there.
    const std::string in = scope == FilterTagScope::kAll       ? ""
                           : scope == FilterTagScope::kArchive ? " AND archived = 1"
                                                               : " AND (archived = 0 OR history_pinned = 1)";
    // Reads the counts table instead of the records; `n > 0` passes over count rows that stand at
    // zero.
    auto a = conn.query_value<std::int64_t>(
        "SELECT EXISTS(SELECT 1 FROM record_list_counts WHERE kind = ?1 AND archived = 1 AND n > 0" + archived + ")", k);
    if (!a) return std::unexpected(a.error());
    // Rows without a group are left out first, then one grouped row inside the scope is enough.
    auto g = conn.query_value<std::int64_t>("SELECT EXISTS(SELECT 1 FROM record_list_keys INDEXED BY idx_list_keys_group "
                                            "WHERE group_id IS NOT NULL AND kind = ?1" + in + ")",
                                            k);
    if (!g) return std::unexpected(g.error());
    test.any_archived = *a != 0;
    test.any_grouped = *g != 0;
  }
  // Stays empty if the callback does not run or gives up early, which is different from holding a
  // failure or an empty list of offers.
  std::optional<StorageResult<std::vector<std::string>>> offers;
  auto served = records::with_list_key_mirror(store, conn, [&](const storage::ListKeyMirror& mirror) {
    auto walk = mirror.walk(kind);
    if (favorites) {
      std::vector<std::int64_t> kept;
      for (std::int64_t pk : listed) {
        auto v = walk.find(pk);
        if (!v) return;  // a live favourite without its key row: the statements answer
        if (!scope_holds(scope, *v)) continue;
        kept.push_back(pk);
        // Only records that passed the scope test contribute, so an archived favourite left out of
        // the active favourites does not cause the archive tag to be offered.
        test.any_archived = test.any_archived || v->archived;
        test.any_grouped = test.any_grouped || v->group_id != nullptr;
      }
      listed = std::move(kept);
      // binary_search needs rising keys; the filter above keeps the order in which favorite_keys
      // delivered them. The test refers to `listed` itself, so that vector must not change while
      // the offers are gathered.
      test.held = [&](std::int64_t pk) { return std::binary_search(listed.begin(), listed.end(), pk); };
      test.listed = listed;
    } else {
      // A key without a key row is out of scope, so a link to a record the copy does not hold
      // offers nothing. The lambda refers to `walk`, which ends with this callback.
      test.held = [&](std::int64_t pk) {
        auto v = walk.find(pk);
        return v && scope_holds(scope, *v);
      };
    }
    // Has to run inside the callback, while `walk` and the copy behind it are still valid.
    offers = offers_in_scope(conn, kind, test);
  });
  if (!served) return std::unexpected(served.error());
  // An empty result is not an error: it tells the command to answer with the SQL statements
  // instead. A real failure of the offers is passed on below.
  if (!*served || !offers) return Found();
  if (!*offers) return std::unexpected(offers->error());
  return Found(std::move(**offers));
}

// These keys must match the texts record_kind_text yields, since tag_usage_summary writes its
// counts under those texts; a differing text would add a key and leave the zero in place.
Json zero_counts() { return {{"ocr", 0}, {"paste", 0}, {"path_ref", 0}}; }

CommandResult get_available_filter_tags(Invocation& inv) {
  TRY_ARG(store, inv.state<StorageState>("storage"));
  TRY_ARG(kind, inv.arg<RecordKind>("kind"));
  TRY_ARG(scope_text, inv.arg<std::string>("scope"));
  // Decoded by hand after the text argument was read. An unknown scope is answered in the form of
  // an argument error and never reaches the storage body, so it is not journaled as a storage
  // failure.
  auto scope = filter_tag_scope_from_text(scope_text);
  if (!scope)
    return commands::error_text("invalid args `scope` for command `" + inv.command() + "`: unknown variant `" +
                                scope_text +
                                "`, expected one of `active`, `all`, `favorites`, `active_favorites`, `archive`");
  return answer_store(inv, "history_load", [&]() -> StorageResult<Json> {
    // The in-memory way and the statements both run in this one read transaction, so falling back
    // does not move to a newer state halfway.
    return storage::storage_read_transaction(*store, [&](Connection& conn) -> StorageResult<Json> {
      auto held = filter_tags_in_memory(*store, conn, kind, *scope);
      if (!held) return std::unexpected(held.error());
      // A present list is used even when it is empty, since no offers is a valid answer; only an
      // absent one leads to the statements.
      auto ids = *held ? StorageResult<std::vector<std::string>>(std::move(**held)) : available_filter_tags(conn, kind, *scope);
      if (!ids) return std::unexpected(ids.error());
      Json out = Json::array();
      for (const auto& id : *ids) out.push_back(id);
      return out;
    });
  });
}

CommandResult get_tag_usage_summary(Invocation& inv) {
  TRY_ARG(store, inv.state<StorageState>("storage"));
  return answer_store(inv, "history_load", [&]() -> StorageResult<Json> {
    // One transaction around the whole summary, so the counts of all kinds describe the same
    // state.
    return storage::storage_read_transaction(*store, [](Connection& conn) { return tag_usage_summary(conn); });
  });
}

}  // namespace

// Matches exactly, including case: "Active" gives no scope. The error text of
// get_available_filter_tags lists the same five names and has to follow any change here.
std::optional<FilterTagScope> filter_tag_scope_from_text(std::string_view text) {
  if (text == "active") return FilterTagScope::kActive;
  if (text == "all") return FilterTagScope::kAll;
  if (text == "favorites") return FilterTagScope::kFavorites;
  if (text == "active_favorites") return FilterTagScope::kActiveFavorites;
  if (text == "archive") return FilterTagScope::kArchive;
  return std::nullopt;
}

// Answers from SQL alone, without the in-memory copy, and runs several statements. The caller
// should hold a read transaction if they are to see one state.
StorageResult<std::vector<std::string>> available_filter_tags(Connection& conn, RecordKind kind, FilterTagScope scope) {
  const auto& t = storage::record_kind_table(kind);
  const std::string table(t.record_table), key(t.key_column), condition = scope_condition(kind, scope);
  // Per tag, the first linked record in scope decides (through the link table's tag index),
  // instead of visiting every record of the scope.
  auto stored = conn.query_all("SELECT t.id FROM tags t WHERE EXISTS(SELECT 1 FROM " + std::string(t.tag_table) +
                                   " rt JOIN " + table + " r ON r." + key + " = rt." + key +
                                   " WHERE rt.tag_pk = t.tag_pk AND " + condition + ") ORDER BY t.id",
                               [](const storage::Row& r) { return r.get_text(0); });
  if (!stored) return std::unexpected(stored.error());
  std::vector<std::string> out = std::move(*stored);
  for (std::string_view id : kVirtualTags) {
    // One existence query per virtual tag, each stopping at its first match. A tag the kind cannot
    // have gets the predicate "0" and is never offered.
    auto any = conn.query_value<std::int64_t>("SELECT EXISTS(SELECT 1 FROM " + table + " r WHERE " + condition +
                                              " AND (" + virtual_predicate(kind, id) + "))");
    if (!any) return std::unexpected(any.error());
    if (*any) out.emplace_back(id);
  }
  return out;
}

// Starts each tag at zero for each kind and then fills in the counts, so an unused tag is reported
// with zeros instead of being absent. A failed query fails the whole summary.
StorageResult<Json> tag_usage_summary(Connection& conn) {
  std::map<std::string, Json> summary;
  auto ids = conn.query_all("SELECT id FROM tags", [](const storage::Row& r) { return r.get_text(0); });
  if (!ids) return std::unexpected(ids.error());
  for (auto& id : *ids) summary.emplace(std::move(id), zero_counts());
  // try_emplace adds just the system ids that have no row; an id already present keeps its entry.
  for (std::string_view id : kSummaryTags) summary.try_emplace(std::string(id), zero_counts());
  for (RecordKind kind : storage::kRecordKinds) {
    const std::string kind_key(storage::record_kind_text(kind));
    auto stored = records::tagged_record_counts(conn, kind);
    if (!stored) return std::unexpected(stored.error());
    for (const auto& row : *stored) {
      // Creates the entry if the id is not there yet. The count is assigned, not added, so this
      // relies on one row per tag and kind.
      auto [it, fresh] = summary.try_emplace(row.tag_id, zero_counts());
      it->second[kind_key] = static_cast<std::uint64_t>(std::max<std::int64_t>(row.count, 0));
    }
    for (std::string_view id : kSummaryTags) {
      // The privacy tag's count comes from the links read just above, so it is left as it stands.
      if (id == storage::kSystemTagPrivate) continue;
      auto n = records::system_tag_record_count(conn, kind, id);
      if (!n) return std::unexpected(n.error());
      // Runs after the stored counts on purpose: should a system id also have links, the
      // predicate's count replaces the link count.
      summary[std::string(id)][kind_key] = static_cast<std::uint64_t>(std::max<std::int64_t>(*n, 0));
    }
  }
  Json out = Json::object();
  for (auto& [id, counts] : summary) out[id] = std::move(counts);
  return out;
}

Result<void> register_filter_tag_commands(commands::Dispatcher& dispatcher) {
  const commands::CommandOptions storage_task{true};
  if (auto r = commands::register_command(dispatcher, "get_available_filter_tags", get_available_filter_tags,
                                          storage_task);
      !r)
    return r;
  return commands::register_command(dispatcher, "get_tag_usage_summary", get_tag_usage_summary, storage_task);
}

}  // namespace tessmark::record_tags
