// One sync cycle's selection: the records that changed on this device since the last cycle
// (the session tables the triggers fill), decided against the session's selection rule and
// built into changes, plus the marked-only selection state. Runs on the session worker inside
// its write transaction; the session adopts the working state only when that commits.
//
// Marked-only selection of one record (lan_selection_decide):
//
//   not selected --marker opens + record matches--> selected (new generation)
//   selected     --still matches------------------> selected (same generation)
//   selected     --no longer matches--------------> deselected (withdrawing change) -> not selected
//
// A rule change forgets every selection (no withdrawing changes); generations keep rising.
#pragma once
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "lan_sync/data/batches.h"
#include "lan_sync/data/export.h"
#include "lan_sync/lan_sync.h"  // SelectionReport
#include "support/undo_journal.h"

namespace tessmark::lan_sync {

struct SelectionState {
  SelectionRule rule = default_selection_rule();
  std::optional<SelectionReport> report;
  // (kind text, local id) -> generation.
  std::map<std::pair<std::string, std::string>, std::uint64_t> selected_records;
  std::uint64_t last_generation = 0;  // grows only; stays at 2^64-1
};

enum class SelectionOutcome : std::uint8_t { kNotSelected = 0, kSelected = 1, kDeselected = 2 };
struct SelectionDecision {
  SelectionOutcome outcome = SelectionOutcome::kNotSelected;
  bool newly_selected = false;
  std::uint64_t generation = 0;
};

// One wire key's entry of a kind's ledger: the snapshot last exchanged (none after the
// record's deletion, or for a key dropped by the applier) and the local id.
template <class Snapshot>
struct SelectionLedgerEntry {
  std::optional<Snapshot> baseline;
  std::string local_id;
};

template <class Snapshot>
struct KindExchangeState {
  JournaledMap<std::map<std::string, std::string>> key_by_id;  // local id -> wire key
  JournaledMap<std::map<std::string, SelectionLedgerEntry<Snapshot>>> ledger;
  JournaledSet<std::set<std::string>> excluded_ids;
  JournaledSet<std::set<std::string>> deferred_ids;  // OCR records only

  // Opens the undo journal of each part.
  void journal(UndoJournal& j) {
    j.watch(key_by_id);
    j.watch(ledger);
    j.watch(excluded_ids);
    j.watch(deferred_ids);
  }
};

template <class Snapshot>
struct CycleEntry {
  Snapshot baseline;  // the new baseline; its id is the local id
  std::string key;
  std::optional<SyncChange> change;  // none: refresh the baseline, send nothing
};

template <class Snapshot>
struct KindCycleChanges {
  std::vector<CycleEntry<Snapshot>> entries;  // by primary key, ascending
  std::vector<std::string> deleted_ids;
  std::vector<std::string> new_excluded_ids;
  std::vector<SyncChange> removal_changes;
};

struct CycleChanges {
  KindCycleChanges<OcrSyncSnapshot> ocr;
  std::set<std::string> next_deferred_ids;  // replaces the OCR deferred ids
  KindCycleChanges<PasteSyncSnapshot> paste;
  KindCycleChanges<PathSyncSnapshot> path;
  // Records whose change could not be built (an unreadable or oversized image, a changed
  // original, a kind change): left out of this cycle with the reason, so one record never
  // ends the cycle. The session shows them as warnings.
  std::vector<LeftOutRecord> left_out;
};

struct SelectionContext {
  SelectionState selection_state;  // the working copy
  SyncScope scope;
  std::string local_peer_id;
  const KindExchangeState<OcrSyncSnapshot>& ocr_state;
  const KindExchangeState<PasteSyncSnapshot>& paste_state;
  const KindExchangeState<PathSyncSnapshot>& path_state;
  storage::StorageState& store;
};

// One cycle; inside the caller's open write transaction on `conn` (the write connection
// that holds the session tables). Store failures end the cycle; the caller rolls back.
storage::StorageResult<CycleChanges> lan_prepare_selection(SelectionContext& context, storage::Connection& conn);

storage::StorageResult<KindCycleChanges<PasteSyncSnapshot>> lan_select_paste_changes(
    const KindExchangeState<PasteSyncSnapshot>& state, storage::Connection& conn, storage::StorageState& store,
    const std::string& local_peer_id, SyncScope scope, SelectionState& selection, std::vector<LeftOutRecord>& left_out);
storage::StorageResult<KindCycleChanges<PathSyncSnapshot>> lan_select_path_changes(
    const KindExchangeState<PathSyncSnapshot>& state, storage::Connection& conn, storage::StorageState& store,
    const std::string& local_peer_id, SyncScope scope, SelectionState& selection, std::vector<LeftOutRecord>& left_out);

storage::StorageResult<bool> lan_clipboard_scope_allows(storage::Connection& conn, storage::RecordKind kind,
                                                        const std::string& id, bool scope_takes_collected);
bool lan_force_full_send(const SelectionDecision& decision, const std::optional<std::string>& key,
                         std::string_view local_peer_id);
// Everything but content and versions (the row version stands for them).
bool ocr_snapshot_unchanged(const OcrSyncSnapshot& fresh, const OcrSyncSnapshot& baseline);
SyncChange build_path_sync_change(const PathSyncSnapshot& snapshot, const std::string& key, bool baseline_used,
                                  std::optional<bool> favorite, std::optional<SyncOrganization> organization);
std::optional<SyncChange> lan_apply_selection_marks(const SelectionDecision& decision, std::optional<SyncChange> change,
                                                    const std::string& key, SyncRecordKind kind, bool exchanged,
                                                    const SyncScope& scope);

// ---- marked-only decisions ----

// The kind's category switch of the scope; a paste item also by its stored kind ("text",
// "image"; anything else, or none, is off).
bool selection_category_on(storage::RecordKind kind, const SyncScope& scope, const std::optional<std::string>& paste_kind);

// Resets the marked-only state (and drops pending mark intents) when the scope's rule differs.
storage::StorageResult<void> lan_selection_apply_rule(SelectionState& state, storage::Connection& conn,
                                                      const SyncScope& scope);
bool selection_rule_selects_group(const SelectionRule& rule, std::string_view kind_text, std::string_view group_id);
storage::StorageResult<std::vector<std::string>> selection_rule_tag_keys(const SelectionRule& rule);
bool record_tags_match_rule(const std::vector<std::string>& tag_names, bool all_tags,
                            const std::vector<std::string>& tag_keys);
bool marker_matches_rule(const std::vector<std::string>& markers, const SelectionRule& rule, bool group_selected,
                         const std::optional<std::string>& group_id, const std::vector<std::string>& tag_keys);
storage::StorageResult<SelectionDecision> lan_selection_decide(SelectionState& state, storage::Connection& conn,
                                                               storage::RecordKind kind, const std::string& id,
                                                               const SyncScope& scope);
storage::StorageResult<void> lan_expand_group_marks(SelectionState& state, storage::Connection& conn,
                                                    const SyncScope& scope);

}  // namespace tessmark::lan_sync
