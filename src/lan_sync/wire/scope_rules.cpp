// Scope tests and the change trim.
#include "lan_sync/wire/scope_rules.h"

namespace tessmark::lan_sync {

namespace {

// Decides how much of a change a sync scope lets through. One function reduces two scopes to what
// both allow, one answers yes or no for a whole change, and the trim takes such a verdict in
// `allowed` and removes the fields whose flags are off. The flag names for a record kind come from
// kind_flags, so the same organisation tests serve images, pastes and files. No state is kept
// between calls, and only the trim alters its argument.
struct KindFlags {
  std::string_view group, pins, tags, notes, favourite, collected;
};

// The names must match kScopeFlagNames exactly, because SyncScope::flag throws on an unknown one.
// Path files leave the switch and take the last return.
KindFlags kind_flags(SyncRecordKind kind) {
  switch (kind) {
    case SyncRecordKind::kOcr:
      return {"groups", "pins", "tags", "notes", "favorites", "clipboardCollected"};
    case SyncRecordKind::kPasteText:
    case SyncRecordKind::kPasteImage:
      return {"pasteGroups", "pastePins", "pasteTags", "pasteNotes", "pasteFavorites", "pasteClipboardCollected"};
    case SyncRecordKind::kPathFile:
      break;
  }
  return {"fileGroups", "filePins", "fileTags", "fileNotes", "fileFavorites", "fileClipboardCollected"};
}

// The presence of `selected` is what counts, not the value it holds.
bool has_marker(const SyncChange& change) { return change.organization && change.organization->selected.has_value(); }

// A switched-on category with nothing in it does not count: groups on, all_groups off and no
// group_keys selects nothing by itself.
bool rule_selects_something(const SelectionRule& r) {
  return r.favorites || r.notes || r.pins || (r.groups && (r.all_groups || !r.group_keys.empty())) ||
         (r.tags_enabled && (r.all_tags || !r.tag_names.empty()));
}

}  // namespace

SelectionRule marked_only_selection_rule() {
  SelectionRule rule = default_selection_rule();
  rule.marked_only = true;
  return rule;
}

SyncScope sync_scope_common(const SyncScope& a, const SyncScope& b) {
  SyncScope out;
  for (std::size_t i = 0; i < kScopeFlagCount; ++i) out.flags[i] = a.flags[i] && b.flags[i];
  out.selection = a.selection == b.selection ? a.selection : marked_only_selection_rule();
  return out;
}

bool sync_scope_admits_kind(const SyncScope& scope, SyncRecordKind kind) {
  switch (kind) {
    case SyncRecordKind::kOcr: return scope.flag("images");
    case SyncRecordKind::kPasteText: return scope.flag("paste") && scope.flag("pasteText");
    case SyncRecordKind::kPasteImage: return scope.flag("paste") && scope.flag("pasteImages");
    case SyncRecordKind::kPathFile: return scope.flag("files");
  }
  return false;
}

bool sync_scope_allows_change(const SyncScope& scope, const SyncChange& change) {
  if (!sync_scope_admits_kind(scope, change.record_kind)) return false;
  const SelectionRule& rule = scope.selection;
  if (!rule.marked_only) {
    // A marker belongs to a marked-only rule, so under another rule a marked change is refused.
    if (has_marker(change)) return false;
  } else {
    if (!sync_selection_is_valid(rule) || !rule_selects_something(rule)) return false;
    // The fingerprint ties the marker to this exact rule. A marker made under a rule with one more
    // tag name has another hash and is refused.
    if (!has_marker(change) || !change.organization->selection_rule ||
        *change.organization->selection_rule != selection_rule_fingerprint(rule))
      return false;
  }
  if (!change.collected) return true;
  // A marked change has already matched the rule by here, so the clipboard flag is not asked for
  // it.
  if (rule.marked_only) return true;
  return scope.flag(kind_flags(change.record_kind).collected);
}

bool sync_change_trim(const SyncScope& scope, SyncChange& change, bool allowed) {
  if (!allowed) {
    change.content.reset();
    change.text.reset();
    change.image.reset();
    change.favorite.reset();
    change.annotation.reset();
    change.file.reset();
    change.organization.reset();
    return false;
  }
  const bool admitted = sync_scope_admits_kind(scope, change.record_kind);
  const KindFlags f = kind_flags(change.record_kind);
  if (change.organization) {
    SyncOrganization& o = *change.organization;
    if (!admitted || !scope.flag(f.group)) o.group.reset();
    if (!admitted || !scope.flag(f.pins)) o.pins.reset();
    if (!admitted || !scope.flag(f.tags)) o.tags.reset();
    if (!admitted || !scope.flag(f.notes)) o.note.reset();
    // Drops an organisation emptied by the cuts above, so that it does not count as content below.
    // A marker alone is enough to keep it.
    if (!o.group && !o.pins && !o.tags && !o.note && !o.selected) change.organization.reset();
  }
  const bool organised = change.organization.has_value();
  switch (change.record_kind) {
    case SyncRecordKind::kOcr:
      if (!admitted) {
        change.image.reset();
        change.content.reset();
        change.favorite.reset();
        change.annotation.reset();
        return false;
      }
      if (!scope.flag("ocr")) change.content.reset();
      if (!scope.flag("favorites")) change.favorite.reset();
      if (!scope.flag("annotations")) change.annotation.reset();
      // A new image record must bring its image. With only content left, a created change gives
      // false, while the same fields on an existing record give true.
      if (change.created && !change.image) return false;
      return change.image || change.content || change.favorite || change.annotation || organised;
    case SyncRecordKind::kPasteText:
    case SyncRecordKind::kPasteImage: {
      // Paste records do not use these two fields, so they are cleared whatever the flags say and
      // cannot keep the change alive.
      change.content.reset();
      change.annotation.reset();
      if (!scope.flag("pasteFavorites")) change.favorite.reset();
      if (!admitted) {
        change.image.reset();
        change.text.reset();
        change.favorite.reset();
        return false;
      }
      // The payload has to fit the kind: a created paste text that holds just an image is refused.
      const bool payload = change.record_kind == SyncRecordKind::kPasteText ? change.text.has_value()
                                                                           : change.image.has_value();
      if (change.created && !payload) return false;
      return change.text || change.image || change.favorite || organised;
    }
    case SyncRecordKind::kPathFile:
      if (!admitted) {
        change.file.reset();
        change.favorite.reset();
        return false;
      }
      if (!scope.flag("fileFavorites")) change.favorite.reset();
      if (change.created && !change.file) return false;
      return change.file || change.favorite || organised;
  }
  return false;
}

}  // namespace tessmark::lan_sync
