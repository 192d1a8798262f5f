// One sync cycle: the changed records of the three kinds, decided against the session's rule
// and scope, built into changes against their baselines; then the session tables are emptied.
#include <algorithm>
#include <unordered_set>

#include "lan_sync/data/selection.h"

namespace tessmark::lan_sync {

using storage::RecordKind;
using storage::StorageError;

namespace {

// Failures of one record's own data (its image, its text, its kind) leave that record out;
// anything else (the store itself failing) ends the cycle.
bool record_failure(const StorageError& e) {
  return e.kind == StorageError::Kind::kInvalidData || e.kind == StorageError::Kind::kIo ||
         e.kind == StorageError::Kind::kJson;
}

bool scope_takes_collected(RecordKind kind, const SyncScope& scope) {
  switch (kind) {
    case RecordKind::kOcr: return scope.flag("images") && scope.flag("clipboardCollected");
    case RecordKind::kPaste: return scope.flag("paste") && scope.flag("pasteClipboardCollected");
    case RecordKind::kPathRef: return scope.flag("files") && scope.flag("fileClipboardCollected");
  }
  return false;
}

std::string minted_key(RecordKind kind, const std::string& peer, const std::string& id) {
  switch (kind) {
    case RecordKind::kOcr: return peer + ":" + id;
    case RecordKind::kPaste: return peer + ":paste-" + id;
    case RecordKind::kPathRef: return peer + ":path-" + id;
  }
  return peer + ":" + id;
}

// What the shared steps of the record flow found out about one record.
template <class Snapshot>
struct Examined {
  std::optional<std::string> key;  // the wire key when exchanged
  SelectionDecision decision;
  bool allowed = false;
  std::optional<Snapshot> baseline;
};

enum class Flow { kGoOn, kSkip };

// Steps 1 to 7 of the record flow.
template <class Snapshot>
storage::StorageResult<Flow> examine(RecordKind kind, const std::string& id, bool created, bool filter_uncreated,
                                     const KindExchangeState<Snapshot>& state, SelectionState& selection,
                                     storage::Connection& conn, const SyncScope& scope,
                                     KindCycleChanges<Snapshot>& out, Examined<Snapshot>& found, bool& rule_failed) {
  const bool marked_only = scope.selection.marked_only;
  if (auto it = state.key_by_id.find(id); it != state.key_by_id.end()) found.key = it->second;
  const bool exchanged = found.key.has_value();
  if (state.excluded_ids.contains(id) && !(marked_only && !id.starts_with("lan-"))) return Flow::kSkip;
  if (filter_uncreated && !created && !exchanged && !marked_only) return Flow::kSkip;
  auto decision = lan_selection_decide(selection, conn, kind, id, scope);
  if (!decision) {
    rule_failed = true;  // the rule itself (a tag name it refuses), not this record
    return std::unexpected(decision.error());
  }
  found.decision = *decision;
  if (decision->outcome == SelectionOutcome::kNotSelected) return Flow::kSkip;
  if (marked_only) {
    found.allowed = true;
  } else {
    auto allowed = lan_clipboard_scope_allows(conn, kind, id, scope_takes_collected(kind, scope));
    if (!allowed) return std::unexpected(allowed.error());
    found.allowed = *allowed;
    if (!exchanged && !found.allowed) return Flow::kSkip;
  }
  if (!exchanged) {
    std::optional<std::string> paste_kind;
    if (kind == RecordKind::kPaste) {
      auto row = records::lan_read_favorite_and_kind(conn, kind, id);
      if (!row) return std::unexpected(row.error());
      if (*row) paste_kind = (*row)->paste_kind;
    }
    if (!selection_category_on(kind, scope, paste_kind)) {
      out.new_excluded_ids.push_back(id);
      return Flow::kSkip;
    }
  }
  if (exchanged) {
    if (auto entry = state.ledger.find(*found.key); entry != state.ledger.end()) {
      if (!entry->second.baseline) return Flow::kSkip;
      found.baseline = entry->second.baseline;
    }
  }
  return Flow::kGoOn;
}

// Row "9, missing": an exchanged record is gone from the store.
template <class Snapshot>
void record_missing(const Examined<Snapshot>& found, const std::string& id, SyncRecordKind kind, const SyncScope& scope,
                    KindCycleChanges<Snapshot>& out) {
  if (auto removal = lan_apply_selection_marks(found.decision, std::nullopt, *found.key, kind, true, scope))
    out.removal_changes.push_back(std::move(*removal));
  out.deleted_ids.push_back(id);
}

template <class Snapshot, class Key>
void sort_entries(KindCycleChanges<Snapshot>& out, Key key) {
  std::stable_sort(out.entries.begin(), out.entries.end(),
                   [&](const auto& a, const auto& b) { return key(a.baseline) < key(b.baseline); });
}

// Runs one record's flow; a failure of the record's own data becomes a warning. The flow is
// handed a flag to raise when the failure is not the record's (the selection rule's).
template <class F>
storage::StorageResult<void> guarded(const std::string& what, std::vector<LeftOutRecord>& left_out, F&& flow) {
  bool rule_failed = false;
  auto r = flow(rule_failed);
  if (r) return {};
  if (rule_failed || !record_failure(r.error())) return r;
  left_out.push_back(LeftOutRecord{what, r.error().display()});
  return {};
}

storage::StorageResult<void> select_ocr(SelectionContext& ctx, storage::Connection& conn, CycleChanges& out) {
  const auto& state = ctx.ocr_state;
  const bool marked_only = ctx.scope.selection.marked_only;
  std::vector<std::string> candidates;
  std::unordered_set<std::string> seen;
  auto add = [&](const std::string& id) {
    if (seen.insert(id).second) candidates.push_back(id);
  };
  for (const auto& id : state.deferred_ids) add(id);
  auto rows = records::lan_change_rows(conn, RecordKind::kOcr);
  if (!rows) return std::unexpected(rows.error());
  for (const auto& row : *rows)
    if (row.created || state.key_by_id.contains(row.id) || marked_only) add(row.id);
  auto sources = records::lan_changed_annotation_sources(conn);
  if (!sources) return std::unexpected(sources.error());
  const std::unordered_set<std::int64_t> changed_annotations(sources->begin(), sources->end());
  if (!changed_annotations.empty())
    for (const auto& [key, entry] : state.ledger)
      if (entry.baseline && entry.baseline->image && changed_annotations.contains(entry.baseline->image->asset_file_pk))
        add(entry.local_id);

  for (const std::string& id : candidates) {
    const std::string shown = state.key_by_id.contains(id) ? state.key_by_id.at(id) : minted_key(RecordKind::kOcr, ctx.local_peer_id, id);
    auto r = guarded(shown, out.left_out, [&](bool& rule_failed) -> storage::StorageResult<void> {
      Examined<OcrSyncSnapshot> found;
      auto flow = examine(RecordKind::kOcr, id, true, false, state, ctx.selection_state, conn, ctx.scope, out.ocr, found, rule_failed);
      if (!flow) return std::unexpected(flow.error());
      if (*flow == Flow::kSkip) return {};
      const bool exchanged = found.key.has_value();
      auto row = lan_load_ocr_record_for_sync(conn, id);
      if (!row) return std::unexpected(row.error());
      if (!*row) {
        if (exchanged) record_missing(found, id, SyncRecordKind::kOcr, ctx.scope, out.ocr);
        return {};
      }
      if (!(*row)->image) {
        if (!exchanged) out.next_deferred_ids.insert(id);
        return {};
      }
      if (lan_force_full_send(found.decision, found.key, ctx.local_peer_id)) found.baseline.reset();
      const bool annotation_changed = changed_annotations.contains((*row)->image->asset_file_pk);
      if (found.baseline && !annotation_changed && ocr_snapshot_unchanged(**row, *found.baseline)) return {};
      auto snapshot = lan_load_ocr_versions(conn, ctx.store, std::move(**row),
                                            annotation_changed ? std::nullopt : found.baseline);
      if (!snapshot) return std::unexpected(snapshot.error());
      const std::string key = found.key ? *found.key : minted_key(RecordKind::kOcr, ctx.local_peer_id, id);
      std::optional<SyncChange> change;
      if (found.allowed) {
        auto built = lan_build_ocr_change(conn, ctx.local_peer_id, ctx.store, key, *snapshot, found.baseline, ctx.scope);
        if (!built) return std::unexpected(built.error());
        change = std::move(*built);
      }
      change = lan_apply_selection_marks(found.decision, std::move(change), key, SyncRecordKind::kOcr, exchanged, ctx.scope);
      out.ocr.entries.push_back({std::move(*snapshot), key, std::move(change)});
      return {};
    });
    if (!r) return r;
  }
  sort_entries(out.ocr, [](const OcrSyncSnapshot& s) { return s.record_pk; });
  return {};
}

}  // namespace

storage::StorageResult<bool> lan_clipboard_scope_allows(storage::Connection& conn, RecordKind kind, const std::string& id,
                                                        bool scope_takes_collected) {
  if (scope_takes_collected) return true;
  return records::lan_record_not_clipboard_collected(conn, kind, id);
}

bool lan_force_full_send(const SelectionDecision& decision, const std::optional<std::string>& key,
                         std::string_view local_peer_id) {
  if (decision.outcome != SelectionOutcome::kSelected || !decision.newly_selected) return false;
  return !key || key->starts_with(std::string(local_peer_id) + ":");
}

bool ocr_snapshot_unchanged(const OcrSyncSnapshot& fresh, const OcrSyncSnapshot& baseline) {
  return fresh.record_pk == baseline.record_pk && fresh.row_version == baseline.row_version &&
         fresh.favorite == baseline.favorite &&
         fresh.organisation.clipboard_collected == baseline.organisation.clipboard_collected && fresh.id == baseline.id &&
         records::organization_equal(fresh.organisation, baseline.organisation) && fresh.image == baseline.image &&
         fresh.rendered == baseline.rendered && fresh.annotation_meta == baseline.annotation_meta;
}

SyncChange build_path_sync_change(const PathSyncSnapshot& snapshot, const std::string& key, bool baseline_used,
                                  std::optional<bool> favorite, std::optional<SyncOrganization> organization) {
  SyncChange c;
  c.key = key;
  c.record_kind = SyncRecordKind::kPathFile;
  c.created = !baseline_used;
  if (!baseline_used) c.timestamp = snapshot.created_at_ms;
  c.favorite = favorite;
  c.collected = snapshot.organisation.clipboard_collected;
  c.organization = std::move(organization);
  return c;
}

std::optional<SyncChange> lan_apply_selection_marks(const SelectionDecision& decision, std::optional<SyncChange> change,
                                                    const std::string& key, SyncRecordKind kind, bool exchanged,
                                                    const SyncScope& scope) {
  if (!scope.selection.marked_only) return change;
  if (decision.outcome == SelectionOutcome::kDeselected) {
    if (!exchanged) return std::nullopt;
    if (!change) {
      change = SyncChange{};
      change->key = key;
      change->record_kind = kind;
      change->organization = SyncOrganization{};
    } else {
      change->timestamp.reset();
      change->content.reset();
      change->text.reset();
      change->image.reset();
      change->annotation.reset();
      change->file.reset();
    }
    change->created = false;
    if (!change->organization) change->organization = SyncOrganization{};
    change->organization->selected = false;
  } else {
    if (!change) return std::nullopt;
    if (exchanged && !decision.newly_selected) {
      change->created = false;
      change->timestamp.reset();
    }
    if (!change->organization) change->organization = SyncOrganization{};
    change->organization->selected = true;
  }
  change->organization->selection_rule = selection_rule_fingerprint(scope.selection);
  if (decision.outcome == SelectionOutcome::kSelected || decision.outcome == SelectionOutcome::kDeselected)
    change->organization->selection_generation = decision.generation;
  else
    change->organization->selection_generation.reset();
  return change;
}

storage::StorageResult<KindCycleChanges<PasteSyncSnapshot>> lan_select_paste_changes(
    const KindExchangeState<PasteSyncSnapshot>& state, storage::Connection& conn, storage::StorageState& store,
    const std::string& local_peer_id, SyncScope scope, SelectionState& selection, std::vector<LeftOutRecord>& left_out) {
  KindCycleChanges<PasteSyncSnapshot> out;
  auto rows = records::lan_change_rows(conn, RecordKind::kPaste);
  if (!rows) return std::unexpected(rows.error());
  for (const auto& row : *rows) {
    const std::string& id = row.id;
    if (id.starts_with("lan-live-")) continue;
    const std::string shown =
        state.key_by_id.contains(id) ? state.key_by_id.at(id) : minted_key(RecordKind::kPaste, local_peer_id, id);
    auto r = guarded(shown, left_out, [&](bool& rule_failed) -> storage::StorageResult<void> {
      Examined<PasteSyncSnapshot> found;
      auto flow = examine(RecordKind::kPaste, id, row.created, true, state, selection, conn, scope, out, found, rule_failed);
      if (!flow) return std::unexpected(flow.error());
      if (*flow == Flow::kSkip) return {};
      const bool exchanged = found.key.has_value();
      auto snapshot = lan_load_paste_item_for_sync(conn, store, id);
      if (!snapshot) return std::unexpected(snapshot.error());
      if (!*snapshot) {
        if (exchanged && found.baseline) record_missing(found, id, found.baseline->kind, scope, out);
        return {};
      }
      if (found.baseline && found.baseline->kind != (*snapshot)->kind)
        return std::unexpected(StorageError::invalid_data("同步记录类型不能改变"));
      if (lan_force_full_send(found.decision, found.key, local_peer_id)) found.baseline.reset();
      const std::string key = found.key ? *found.key : minted_key(RecordKind::kPaste, local_peer_id, id);
      std::optional<SyncChange> change;
      if (found.allowed) {
        auto built = lan_build_paste_change(conn, local_peer_id, store, key, **snapshot, found.baseline, scope);
        if (!built) return std::unexpected(built.error());
        change = std::move(*built);
      }
      change = lan_apply_selection_marks(found.decision, std::move(change), key, (*snapshot)->kind, exchanged, scope);
      out.entries.push_back({std::move(**snapshot), key, std::move(change)});
      return {};
    });
    if (!r) return std::unexpected(r.error());
  }
  sort_entries(out, [](const PasteSyncSnapshot& s) { return s.item_pk; });
  if (auto r = records::lan_clear_change_rows(conn, RecordKind::kPaste); !r) return std::unexpected(r.error());
  return out;
}

storage::StorageResult<KindCycleChanges<PathSyncSnapshot>> lan_select_path_changes(
    const KindExchangeState<PathSyncSnapshot>& state, storage::Connection& conn, storage::StorageState& /*store*/,
    const std::string& local_peer_id, SyncScope scope, SelectionState& selection, std::vector<LeftOutRecord>& left_out) {
  KindCycleChanges<PathSyncSnapshot> out;
  auto rows = records::lan_change_rows(conn, RecordKind::kPathRef);
  if (!rows) return std::unexpected(rows.error());
  for (const auto& row : *rows) {
    const std::string& id = row.id;
    const std::string shown =
        state.key_by_id.contains(id) ? state.key_by_id.at(id) : minted_key(RecordKind::kPathRef, local_peer_id, id);
    auto r = guarded(shown, left_out, [&](bool& rule_failed) -> storage::StorageResult<void> {
      Examined<PathSyncSnapshot> found;
      auto flow = examine(RecordKind::kPathRef, id, row.created, true, state, selection, conn, scope, out, found, rule_failed);
      if (!flow) return std::unexpected(flow.error());
      if (*flow == Flow::kSkip) return {};
      const bool exchanged = found.key.has_value();
      auto snapshot = lan_load_path_reference_for_sync(conn, id);
      if (!snapshot) return std::unexpected(snapshot.error());
      if (!*snapshot) {
        if (exchanged) record_missing(found, id, SyncRecordKind::kPathFile, scope, out);
        return {};
      }
      if (lan_force_full_send(found.decision, found.key, local_peer_id)) found.baseline.reset();
      const std::string key = found.key ? *found.key : minted_key(RecordKind::kPathRef, local_peer_id, id);
      std::optional<SyncChange> change;
      if (found.allowed) {
        const bool with_base = found.baseline.has_value();
        std::optional<bool> favorite;
        if (scope.flag("files") && scope.flag("fileFavorites") &&
            (!with_base || found.baseline->favorite != (*snapshot)->favorite))
          favorite = (*snapshot)->favorite;
        auto org = lan_build_organization_change(conn, local_peer_id, SyncRecordKind::kPathFile,
                                                 (*snapshot)->organisation,
                                                 with_base ? std::optional(found.baseline->organisation) : std::nullopt,
                                                 scope);
        if (!org) return std::unexpected(org.error());
        if (!(with_base && !favorite && !*org))
          change = build_path_sync_change(**snapshot, key, with_base, favorite, std::move(*org));
      }
      change = lan_apply_selection_marks(found.decision, std::move(change), key, SyncRecordKind::kPathFile, exchanged, scope);
      out.entries.push_back({std::move(**snapshot), key, std::move(change)});
      return {};
    });
    if (!r) return std::unexpected(r.error());
  }
  sort_entries(out, [](const PathSyncSnapshot& s) { return s.path_ref_pk; });
  if (auto r = records::lan_clear_change_rows(conn, RecordKind::kPathRef); !r) return std::unexpected(r.error());
  return out;
}

storage::StorageResult<CycleChanges> lan_prepare_selection(SelectionContext& ctx, storage::Connection& conn) {
  if (auto r = lan_selection_apply_rule(ctx.selection_state, conn, ctx.scope); !r) return std::unexpected(r.error());
  if (ctx.scope.selection.marked_only)
    if (auto r = lan_expand_group_marks(ctx.selection_state, conn, ctx.scope); !r) return std::unexpected(r.error());
  CycleChanges out;
  if (auto r = select_ocr(ctx, conn, out); !r) return std::unexpected(r.error());
  auto paste = lan_select_paste_changes(ctx.paste_state, conn, ctx.store, ctx.local_peer_id, ctx.scope,
                                        ctx.selection_state, out.left_out);
  if (!paste) return std::unexpected(paste.error());
  out.paste = std::move(*paste);
  auto path = lan_select_path_changes(ctx.path_state, conn, ctx.store, ctx.local_peer_id, ctx.scope,
                                      ctx.selection_state, out.left_out);
  if (!path) return std::unexpected(path.error());
  out.path = std::move(*path);
  if (auto r = records::lan_clear_change_rows(conn, RecordKind::kOcr); !r) return std::unexpected(r.error());
  if (auto r = records::lan_clear_changed_annotations(conn); !r) return std::unexpected(r.error());
  if (auto r = records::lan_clear_mark_intents(conn); !r) return std::unexpected(r.error());
  return out;
}

}  // namespace tessmark::lan_sync
