// Related records of a mirrored page: one index of every record's relation keys per pass,
// then per record up to four picks for each reason (group, tags, application within ten
// minutes, file) among the first 64 ranked candidates, at most sixteen in all.
#include "content_browser/content_browser.h"
#include "markdown_mirror/mirror_internal.h"

namespace tessmark::markdown_mirror {

namespace {

// Reads a JSON array as text: strings as they are, numbers in their JSON form (42 becomes "42"),
// other elements dropped. Missing, unparsable or non-array text gives an empty list.
std::vector<std::string> json_strings(const std::optional<std::string>& text) {
  std::vector<std::string> out;
  if (!text) return out;
  auto parsed = json_parse(*text);
  if (!parsed || !parsed->is_array()) return out;
  for (const auto& v : *parsed) {
    if (v.is_string()) out.push_back(v.get<std::string>());
    else if (v.is_number()) out.push_back(v.dump());
  }
  return out;
}

using Ranked = std::vector<std::pair<std::size_t, std::uint64_t>>;

// Sorts by position first so that unique can drop repeats, keeping the score added first. The
// final order is score, newest time, kind text, then id, which settles ties the same way on each
// pass.
void rank(const RelationIndex& index, Ranked& list) {
  std::stable_sort(list.begin(), list.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  list.erase(std::unique(list.begin(), list.end(), [](const auto& a, const auto& b) { return a.first == b.first; }), list.end());
  std::sort(list.begin(), list.end(), [&](const auto& a, const auto& b) {
    if (a.second != b.second) return a.second > b.second;
    const auto& ra = index.rows[a.first];
    const auto& rb = index.rows[b.first];
    if (ra.at != rb.at) return ra.at > rb.at;
    const auto ka = storage::record_kind_text(ra.kind), kb = storage::record_kind_text(rb.kind);
    if (ka != kb) return ka < kb;
    return ra.id < rb.id;
  });
}

Ranked collect(const std::vector<std::size_t>* a, const std::vector<std::size_t>* b = nullptr) {
  Ranked out;
  for (const auto* list : {a, b})
    if (list)
      for (auto p : *list) out.emplace_back(p, 1);
  return out;
}

}  // namespace

MirrorResult<void> mirror_relation_index_load(PassContext& context) {
  // Built in a local and moved into the context only after the whole read succeeds, so a failed
  // load leaves `context.relations` as it was.
  RelationIndex index;
  auto read = records::record_read_transaction(*context.store, [&](storage::Connection& conn) -> storage::StorageResult<void> {
    auto rows = content_browser::related_candidate_rows(conn);
    if (!rows) return std::unexpected(rows.error());
    for (auto& row : *rows) {
      auto kind = storage::parse_tag_record_kind(row.kind);
      if (!kind) return std::unexpected(kind.error());
      RelationIndex::Row r{*kind, row.id.value_or(""), row.group_id, row.app, row.path, 0, {}, json_strings(row.pdf)};
      if (row.at) r.at = *row.at;
      for (auto& tag : json_strings(row.tags))
        if (!(tag.size() >= 7 && tag.starts_with("system:"))) r.tags.push_back(std::move(tag));
      // The sorted vector is the key of `tag_lists`, so equal tag sets must look alike; a repeated
      // tag would also count twice in the overlap score.
      std::sort(r.tags.begin(), r.tags.end());
      r.tags.erase(std::unique(r.tags.begin(), r.tags.end()), r.tags.end());
      // The position this row gets from the push_back below. The lookup lists store positions, so
      // rows must not be reordered or removed later.
      const std::size_t at = index.rows.size();
      index.positions[{static_cast<int>(r.kind), r.id}] = at;
      if (r.group) index.by_group[*r.group].push_back(at);
      for (const auto& tag : r.tags) index.by_tag[tag].push_back(at);
      if (r.app) index.by_app[*r.app].push_back(at);
      if (r.path) index.by_path[*r.path].push_back(at);
      for (const auto& p : r.pdf) index.by_pdf[p].push_back(at);
      index.rows.push_back(std::move(r));
    }
    return {};
  });
  if (!read) return mirror_fail(read.error().display());
  for (auto& [app, list] : index.by_app)
    std::stable_sort(list.begin(), list.end(), [&](auto a, auto b) { return index.rows[a].at < index.rows[b].at; });
  context.relations = std::move(index);
  return {};
}

storage::StorageResult<void> mirror_related_fill(PassContext& context, storage::Connection& conn, PageInputs& inputs,
                                                 RecordKind kind, const std::string& id, bool refresh) {
  if (inputs.redacted || !context.relations) return {};
  RelationIndex& index = *context.relations;
  auto found = index.positions.find({static_cast<int>(kind), id});
  if (found == index.positions.end()) return {};
  const std::size_t self = found->second;
  const RelationIndex::Row& e = index.rows[self];
  // Slots 0 to 3 are group, tags, application and file; their order decides which related record
  // is listed first.
  std::vector<Ranked> reasons(4);
  if (e.group)
    if (auto it = index.by_group.find(*e.group); it != index.by_group.end()) reasons[0] = collect(&it->second);
  if (!e.tags.empty()) {
    // Records with the same tag set share one ranked list, scored by the number of tags in common:
    // for tags a and b, a record that has both scores 2.
    auto cached = index.tag_lists.find(e.tags);
    if (cached == index.tag_lists.end()) {
      std::map<std::size_t, std::uint64_t> counts;
      for (const auto& tag : e.tags)
        for (auto p : index.by_tag[tag]) ++counts[p];
      Ranked list(counts.begin(), counts.end());
      rank(index, list);
      // One more than the 64 examined below, since the shared list can include the record itself,
      // which is skipped there.
      if (list.size() > 65) list.resize(65);
      cached = index.tag_lists.emplace(e.tags, std::move(list)).first;
    }
    reasons[1] = cached->second;
  }
  if (e.app)
    if (auto it = index.by_app.find(*e.app); it != index.by_app.end())
      for (auto p : it->second) {
        const std::int64_t gap = index.rows[p].at - e.at;
        // Nearer in time scores higher: a gap of 60000 ms gives 540000, and a gap of exactly
        // 600000 ms gives 0 but is still a candidate.
        if (gap >= -600000 && gap <= 600000) reasons[2].emplace_back(p, static_cast<std::uint64_t>(600000 - (gap < 0 ? -gap : gap)));
      }
  if (e.path)
    if (auto it = index.by_path.find(*e.path); it != index.by_path.end()) reasons[3] = collect(&it->second);
  // Path and pdf matches share one slot; rank drops the repeat when a record is found by both.
  for (const auto& pdf : e.pdf)
    if (auto it = index.by_pdf.find(pdf); it != index.by_pdf.end())
      for (auto p : it->second) reasons[3].emplace_back(p, 1);
  std::vector<std::pair<int, std::string>> picks;
  for (std::size_t r = 0; r < reasons.size(); ++r) {
    if (r != 1) rank(index, reasons[r]);
    int examined = 0, picked = 0;
    for (const auto& [position, score] : reasons[r]) {
      if (position == self) continue;
      if (examined >= 64 || picked >= 4) break;
      // Candidates that turn out missing or redacted count here too, which bounds the record loads
      // for a reason that yields few picks.
      ++examined;
      const auto& row = index.rows[position];
      const std::pair<int, std::string> ref{static_cast<int>(row.kind), row.id};
      auto cached = context.related_titles.find(ref);
      if (refresh || cached == context.related_titles.end()) {
        auto loaded = mirror_record_load(conn, context.data_dir, context.config, row.kind, row.id);
        if (!loaded) return std::unexpected(loaded.error());
        // An empty value means missing or redacted. It is cached as well, so such a record is not
        // loaded again unless `refresh` asks for it.
        std::optional<std::pair<std::int64_t, std::string>> value;
        if (*loaded && !(*loaded)->redacted) {
          auto title = mirror_record_title(context.language, **loaded);
          if (!title) return storage::storage_fail(storage::StorageError::invalid_data(title.error()));
          value = std::pair((*loaded)->record.timestamp, title->value_or(""));
        }
        cached = context.related_titles.insert_or_assign(ref, std::move(value)).first;
      }
      if (!cached->second) continue;
      ++picked;
      picks.push_back(ref);
    }
  }
  std::set<std::pair<int, std::string>> taken;
  for (const auto& ref : picks) {
    // A record picked for several reasons used up a pick in each, but is listed once, at its first
    // place.
    if (!taken.insert(ref).second) continue;
    // Read back from the cache, because under `refresh` a later reason may have replaced the value
    // since the pick.
    const auto& value = context.related_titles[ref];
    if (value) inputs.related.push_back({static_cast<RecordKind>(ref.first), ref.second, value->second, value->first});
  }
  return {};
}

// Returns one link per related record in the same order, because mirror_links_render pairs titles
// and links by index. With daily notes, two records of one day give the same link twice.
MirrorResult<std::vector<std::string>> mirror_related_links(PassContext& context, const PageInputs& inputs) {
  std::vector<std::string> out;
  for (const auto& r : inputs.related) {
    if (context.config.daily_notes) {
      auto day = mirror_local_day(r.timestamp);
      if (!day) return mirror_fail(day.error());
      out.push_back("daily/" + *day + ".md");
      continue;
    }
    Entry entry;
    entry.kind = r.kind;
    entry.id = r.id;
    const std::string key = mirror_entry_key(entry.identity());
    if (auto it = context.link_cache.find(key); it != context.link_cache.end()) {
      out.push_back(it->second);
      continue;
    }
    auto file = mirror_safe_join(context.state_dir, key + ".json", false);
    if (!file) return mirror_fail(file.error());
    auto stored = mirror_state_deserialize(*file);
    if (!stored) return mirror_fail(stored.error());
    // A stored entry with a page gives that page's path. Otherwise the path is derived from kind,
    // id and time, just as mirror_record_render names pages, so a link to a page not yet written
    // still matches.
    auto path = mirror_record_path(false, *stored ? **stored : entry, r.timestamp);
    if (!path) return mirror_fail(path.error());
    context.link_cache[key] = *path;
    out.push_back(*path);
  }
  return out;
}

}  // namespace tessmark::markdown_mirror
