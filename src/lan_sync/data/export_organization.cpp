// The organisation part of an outgoing change (group, pins, tags, note), and the merge of the
// new baseline's organisation after an apply.
#include "lan_sync/data/export.h"

namespace tessmark::lan_sync {

namespace {

// The defaults double as the answer for a record whose category is switched off.
struct OrgFlags {
  bool group = false, pins = false, tags = false, note = false;
};

// Maps a record kind to its own scope names, then lets the category switch overrule them. Pasted
// text needs both "paste" and "pasteText" before "pastePins" or "pasteTags" is even looked at.
OrgFlags organisation_flags(SyncRecordKind kind, const SyncScope& s) {
  bool category = false;
  const char *group = "", *pins = "", *tags = "", *note = "";
  switch (kind) {
    case SyncRecordKind::kOcr:
      category = s.flag("images");
      group = "groups", pins = "pins", tags = "tags", note = "notes";
      break;
    case SyncRecordKind::kPasteText:
    case SyncRecordKind::kPasteImage:
      category = s.flag("paste") && s.flag(kind == SyncRecordKind::kPasteText ? "pasteText" : "pasteImages");
      group = "pasteGroups", pins = "pastePins", tags = "pasteTags", note = "pasteNotes";
      break;
    case SyncRecordKind::kPathFile:
      category = s.flag("files");
      group = "fileGroups", pins = "filePins", tags = "fileTags", note = "fileNotes";
      break;
  }
  if (!category) return {};
  return {s.flag(group), s.flag(pins), s.flag(tags), s.flag(note)};
}

// Both paste kinds share one name, so a group that holds text and images resolves to a single wire
// key.
std::string_view table_kind_text(SyncRecordKind kind) {
  switch (kind) {
    case SyncRecordKind::kOcr: return "ocr";
    case SyncRecordKind::kPasteText:
    case SyncRecordKind::kPasteImage: return "paste";
    case SyncRecordKind::kPathFile: return "path_ref";
  }
  // Reached only by a value that no case above names.
  return "ocr";
}

}  // namespace

// Compares the four parts one by one and sets those that are in scope and differ; without a base
// they all count as different. It can also write, because a group's first use stores its wire key
// through conn.
storage::StorageResult<std::optional<SyncOrganization>> lan_build_organization_change(
    storage::Connection& conn, std::string_view key_namespace, SyncRecordKind kind, const RecordOrganization& current,
    const std::optional<RecordOrganization>& base, const SyncScope& scope) {
  const OrgFlags f = organisation_flags(kind, scope);
  SyncOrganization out;
  bool any = false;
  if (f.group) {
    const bool differs = !base || base->group != current.group;
    if (differs && !current.group) {
      if (!base || base->group) {
        // An empty GroupChange says the record is in no group, and a new ungrouped record sends it
        // too.
        out.group = GroupChange{};
        any = true;
      }
    } else if (differs) {
      const Membership& m = *current.group;
      const std::string_view kind_text = table_kind_text(kind);
      // The key is looked up by kind and local id, so a renamed or moved group keeps the key it
      // was first given.
      auto known = records::lan_group_wire_key(conn, kind_text, m.id);
      if (!known) return std::unexpected(known.error());
      std::string wire_key;
      if (*known) {
        wire_key = std::move(**known);
      } else {
        // With prefix "p" and group id "7" the key is "p:7". It is stored before it is used, so
        // later changes find the same one.
        wire_key = std::string(key_namespace) + ":" + m.id;
        if (auto r = records::lan_group_wire_key_insert(conn, kind_text, m.id, wire_key); !r)
          return std::unexpected(r.error());
      }
      out.group = GroupChange{SyncGroup{wire_key, m.name, m.position, m.created_at_ms}};
      any = true;
    }
  }
  // One differing pin sends all three, as SyncPins carries them as a set.
  if (f.pins && (!base || base->pinned_history != current.pinned_history ||
                 base->pinned_favorites != current.pinned_favorites || base->pinned_archive != current.pinned_archive)) {
    out.pins = SyncPins{current.pinned_history, current.pinned_favorites, current.pinned_archive};
    any = true;
  }
  if (f.tags && (!base || base->tags != current.tags)) {
    out.tags = current.tags;
    any = true;
  }
  if (f.note && (!base || base->note != current.note)) {
    out.note = current.note;
    any = true;
  }
  if (!any) return std::optional<SyncOrganization>();
  return std::optional<SyncOrganization>(std::move(out));
}

// Keeps unsent local edits visible after an apply. If the baseline note was "a" and the local note
// before the apply was "b", fresh gets "a" back, so the next comparison against "b" still finds a
// difference.
void keep_local_organisation_changes(RecordOrganization& fresh, const std::optional<RecordOrganization>& before,
                                     const std::optional<RecordOrganization>& baseline) {
  // Without both older states a local edit cannot be told apart, so fresh stays as it was read.
  if (!before || !baseline) return;
  if (before->group != baseline->group) fresh.group = baseline->group;
  if (before->tags != baseline->tags) fresh.tags = baseline->tags;
  if (before->note != baseline->note) fresh.note = baseline->note;
  // Pins are restored singly, unlike in the outgoing change, so an edit to one does not hold back
  // the other two.
  if (before->pinned_history != baseline->pinned_history) fresh.pinned_history = baseline->pinned_history;
  if (before->pinned_favorites != baseline->pinned_favorites) fresh.pinned_favorites = baseline->pinned_favorites;
  if (before->pinned_archive != baseline->pinned_archive) fresh.pinned_archive = baseline->pinned_archive;
}

}  // namespace tessmark::lan_sync
