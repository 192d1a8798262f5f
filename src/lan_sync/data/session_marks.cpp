// The marked-only selection: which records the user's marks (favourite, pin, note, tag, group)
// bring into a session's selection, the generations they carry, and the group pass that marks
// whole groups and counts the report.
#include <algorithm>
#include <limits>
#include <set>

#include "lan_sync/data/selection.h"
#include "storage/record_facets.h"

namespace tessmark::lan_sync {

using storage::RecordKind;

namespace {

// Decides, record by record, what a marked-only cycle takes, from the mark intents stored on the
// connection, the scope's rule and the selection held in SelectionState. A rule change has to go
// through lan_selection_apply_rule first, because the later steps read the scope's rule and never
// compare it with the state's. The group pass writes intents for group members, and
// lan_selection_decide then finds those intents as markers, so members join in the same cycle only
// if the pass ran before. Storage errors are handed straight back to the caller.
std::optional<RecordKind> kind_from_text(std::string_view text) { return storage::record_kind_from_text(text); }

}  // namespace

bool selection_category_on(RecordKind kind, const SyncScope& scope, const std::optional<std::string>& paste_kind) {
  switch (kind) {
    case RecordKind::kOcr: return scope.flag("images");
    case RecordKind::kPathRef: return scope.flag("files");
    case RecordKind::kPaste:
      // Paste needs two switches: with "paste" on and "pasteImages" off, a stored "image" is still
      // off.
      if (!scope.flag("paste") || !paste_kind) return false;
      if (*paste_kind == "text") return scope.flag("pasteText");
      if (*paste_kind == "image") return scope.flag("pasteImages");
      return false;
  }
  return false;
}


storage::StorageResult<void> lan_selection_apply_rule(SelectionState& state, storage::Connection& conn,
                                                      const SyncScope& scope) {
  if (state.rule == scope.selection) return {};
  // The intents are cleared before the state changes, so a storage failure leaves the old rule in
  // place and the next call tries again.
  if (auto r = records::lan_clear_mark_intents(conn); !r) return r;
  state.selected_records.clear();
  state.report.reset();
  state.rule = scope.selection;
  return {};
}

bool selection_rule_selects_group(const SelectionRule& rule, std::string_view kind_text, std::string_view group_id) {
  if (!rule.groups) return false;
  if (rule.all_groups) return true;
  // Keys carry the kind, so group g7 chosen for one kind does not select a group g7 of another.
  const std::string wanted = std::string(kind_text) + ":" + std::string(group_id);
  return std::find(rule.group_keys.begin(), rule.group_keys.end(), wanted) != rule.group_keys.end();
}

storage::StorageResult<std::vector<std::string>> selection_rule_tag_keys(const SelectionRule& rule) {
  std::vector<std::string> keys;
  for (const auto& name : rule.tag_names) {
    auto normal = storage::normalize_tag_name(name);
    // One rule name that cannot be normalized fails the whole list, whereas a record's own tag of
    // that sort is merely skipped in record_tags_match_rule.
    if (!normal) return std::unexpected(normal.error());
    keys.push_back(std::move(normal->second));
  }
  return keys;
}

bool record_tags_match_rule(const std::vector<std::string>& tag_names, bool all_tags,
                            const std::vector<std::string>& tag_keys) {
  for (const auto& name : tag_names) {
    auto normal = storage::normalize_tag_name(name);
    if (!normal) continue;
    // "All tags" still asks for at least one tag that normalizes; a record without tags does not
    // match.
    if (all_tags) return true;
    if (std::find(tag_keys.begin(), tag_keys.end(), normal->second) != tag_keys.end()) return true;
  }
  return false;
}

// One fitting marker is enough. A group marker counts only while the record is still in that
// group: a marker "group:g7" on a record now in g8 brings in nothing.
bool marker_matches_rule(const std::vector<std::string>& markers, const SelectionRule& rule, bool group_selected,
                         const std::optional<std::string>& group_id, const std::vector<std::string>& tag_keys) {
  for (const std::string& m : markers) {
    if (m == "favorite" && rule.favorites) return true;
    if (m == "pin" && rule.pins) return true;
    if (m == "note" && rule.notes) return true;
    if (m.starts_with("tag:") && rule.tags_enabled &&
        (rule.all_tags || std::find(tag_keys.begin(), tag_keys.end(), m.substr(4)) != tag_keys.end()))
      return true;
    const bool own_group = group_selected && group_id;
    if (m.starts_with("group:") && own_group && m.substr(6) == *group_id) return true;
    if (m.starts_with("group-expanded:") && rule.whole_groups && own_group && m.substr(15) == *group_id) return true;
  }
  return false;
}

// A new record must pass two tests, a fitting marker and then its present state; a selected one is
// held to its present state alone. Example with last_generation 4: a newly marked favourite gets
// 5, keeps 5 in later cycles, is deselected with 5 once unfavourited, and gets 6 if marked again.
storage::StorageResult<SelectionDecision> lan_selection_decide(SelectionState& state, storage::Connection& conn,
                                                               RecordKind kind, const std::string& id,
                                                               const SyncScope& scope) {
  const SelectionRule& rule = scope.selection;
  // Without marked-only every record is selected with generation 0, and the state is not touched.
  if (!rule.marked_only) return SelectionDecision{SelectionOutcome::kSelected, false, 0};
  const std::string kind_text(storage::record_kind_text(kind));
  const auto k = std::make_pair(kind_text, id);
  const auto before = state.selected_records.find(k);
  const bool was_selected = before != state.selected_records.end();
  // Records already selected skip this test, so they stay selectable even when the session tables
  // do not list them.
  if (!was_selected && !rule.include_existing) {
    auto exists = records::lan_session_record_exists(conn, kind_text, id);
    if (!exists) return std::unexpected(exists.error());
    if (!*exists) return SelectionDecision{};
  }
  auto markers = records::lan_mark_intent_markers(conn, kind_text, id);
  if (!markers) return std::unexpected(markers.error());
  auto tag_keys = selection_rule_tag_keys(rule);
  if (!tag_keys) return std::unexpected(tag_keys.error());
  auto org = records::record_organization_read(conn, kind, id);
  if (!org) return std::unexpected(org.error());
  const std::optional<std::string> group_id = org->group ? std::optional(org->group->id) : std::nullopt;
  const bool group_selected = group_id && selection_rule_selects_group(rule, kind_text, *group_id);
  if (!was_selected && !marker_matches_rule(*markers, rule, group_selected, group_id, *tag_keys))
    return SelectionDecision{};
  auto row = records::lan_read_favorite_and_kind(conn, kind, id);
  if (!row) return std::unexpected(row.error());
  bool matches = false;
  // A missing row or a category switched off leaves `matches` false, so a selected record is
  // withdrawn below.
  if (*row && selection_category_on(kind, scope, (*row)->paste_kind)) {
    const bool pinned = org->pinned_history || org->pinned_favorites || org->pinned_archive;
    matches = ((*row)->favorite && rule.favorites) || (rule.notes && !org->note.empty()) || group_selected ||
              (rule.pins && pinned) || (rule.tags_enabled && record_tags_match_rule(org->tags, rule.all_tags, *tag_keys));
  }
  if (matches) {
    std::uint64_t g = 0;
    if (was_selected) {
      g = before->second;
    } else {
      if (state.last_generation < std::numeric_limits<std::uint64_t>::max()) ++state.last_generation;
      g = state.last_generation;
    }
    state.selected_records[k] = g;
    return SelectionDecision{SelectionOutcome::kSelected, !was_selected, g};
  }
  if (was_selected) {
    // The generation is read first, because erasing the entry invalidates the iterator.
    const std::uint64_t g = before->second;
    state.selected_records.erase(before);
    return SelectionDecision{SelectionOutcome::kDeselected, false, g};
  }
  return SelectionDecision{};
}

storage::StorageResult<void> lan_expand_group_marks(SelectionState& state, storage::Connection& conn,
                                                    const SyncScope& scope) {
  const SelectionRule& rule = scope.selection;
  auto intents = records::lan_group_mark_intents(conn);
  if (!intents) return std::unexpected(intents.error());
  std::set<std::pair<std::string, std::string>> marked;
  std::set<std::pair<std::string, std::string>> expanded;
  for (const auto& intent : *intents) {
    // Expects markers of the form "group:" plus the id; "group:g7" yields "g7".
    const std::string group_id = intent.marker.substr(6);
    const auto kind = kind_from_text(intent.kind);
    // Unknown kind texts stop here, which is why the counting loop below may dereference
    // kind_from_text unchecked.
    if (!kind || !selection_rule_selects_group(rule, intent.kind, group_id)) continue;
    auto org = records::record_organization_read(conn, *kind, intent.id);
    if (!org) return std::unexpected(org.error());
    if (!org->group || org->group->id != group_id) continue;
    marked.emplace(intent.kind, intent.id);
    // The insert succeeds once per kind and group, so ten marked records of one group read its
    // members a single time.
    if (rule.whole_groups && expanded.emplace(intent.kind, group_id).second) {
      auto members = records::lan_group_member_ids(conn, *kind, group_id);
      if (!members) return std::unexpected(members.error());
      for (const auto& member : *members) {
        if (auto r = records::lan_mark_intent_insert(conn, intent.kind, member, "group-expanded:" + group_id); !r)
          return r;
        marked.emplace(intent.kind, member);
      }
    }
  }
  // With nothing marked, the earlier report stays as it was.
  if (!marked.empty()) {
    SelectionReport report;
    for (const auto& [kind_text, id] : marked) {
      const RecordKind kind = *kind_from_text(kind_text);
      bool on = false;
      // Only paste items need their row here, since their category depends on the stored kind; a
      // missing row counts as switched off.
      if (kind == RecordKind::kPaste) {
        auto row = records::lan_read_favorite_and_kind(conn, kind, id);
        if (!row) return std::unexpected(row.error());
        on = *row && selection_category_on(kind, scope, (*row)->paste_kind);
      } else {
        on = selection_category_on(kind, scope, std::nullopt);
      }
      if (!on) {
        ++report.skipped_category;
        continue;
      }
      bool eligible = rule.include_existing || state.selected_records.contains({kind_text, id});
      if (!eligible) {
        auto exists = records::lan_session_record_exists(conn, kind_text, id);
        if (!exists) return std::unexpected(exists.error());
        eligible = *exists;
      }
      // Each marked record lands in exactly one of the three counters, and the set keeps one that
      // is both marked and a group member from counting twice.
      ++(eligible ? report.eligible : report.skipped_existing);
    }
    state.report = report;
  }
  // Runs last so that the member intents inserted above are copied too, and runs even when no
  // group was marked.
  return records::lan_copy_mark_intents_to_changes(conn);
}

}  // namespace tessmark::lan_sync
