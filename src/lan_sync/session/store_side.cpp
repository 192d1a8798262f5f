// The record store behind a sync session: the selection cycle turned into the session's
// collection, and received changes through the appliers, with both baselines of a record
// kept in step. After every apply the exporter's baseline is the record as stored then, so
// the writes of the apply (which the change triggers note like any other) send nothing.
#include "lan_sync/session/store_side.h"

#include <chrono>
#include <cstdio>
#include <limits>

#include "lan_sync/data/apply.h"
#include "lan_sync/data/export.h"
#include "lan_sync/data/selection.h"
#include "lan_sync/session/transfer_service.h"
#include "records/lan_capture.h"
#include "records/records.h"
#include "storage/assets.h"
#include "storage/record_rows.h"

namespace tessmark::lan_sync {

using storage::Connection;
using storage::RecordKind;
using storage::StorageError;
using storage::StorageResult;

namespace {

SyncScope collection_scope(StoreSide& side) {
  if (side.round_scope) return *side.round_scope;
  auto state = side.state.lock();
  if (!state) return default_sync_scope();
  std::lock_guard lock(state->mutex);
  if (state->session.scope.is_null()) return default_sync_scope();
  return sync_scope_from_json(state->session.scope).value_or(default_sync_scope());
}

// The device whose edit a received change carries: in a group of two, the other one;
// otherwise the record's own namespace, the best the change tells.
std::string sending_peer(StoreSide& side, const SyncChange& change) {
  std::vector<std::string> others;
  if (auto state = side.state.lock()) {
    std::lock_guard lock(state->mutex);
    for (const LanPeer& p : state->session.peers)
      if (p.id != side.local_peer_id) others.push_back(p.id);
  }
  if (others.size() == 1) return others.front();
  return change.key.substr(0, change.key.find(':'));
}

ApplyContext apply_context(StoreSide& side, const SyncChange& change) {
  ApplyContext c;
  c.local_peer_id = side.local_peer_id;
  c.remote_wins_ties = remote_wins_conflicts(side.local_peer_id, sending_peer(side, change));
  // One sync for the whole received batch (sync_applied), each change still its own
  // transaction.
  c.commit_sync = storage::CommitSync::kDeferred;
  c.delivered_before_ms = side.delivered_before_ms;
  return c;
}

void note_outcome(StoreSide& side, const std::vector<LeftOutRecord>& left_out, std::uint64_t conflicts) {
  if (left_out.empty() && conflicts == 0) return;
  auto state = side.state.lock();
  if (!state) return;
  std::vector<std::pair<std::string, std::string>> rows;
  for (const auto& r : left_out) rows.emplace_back(r.key, r.error);
  lan_sync_note_outcome(*state, rows, conflicts);
}

StorageResult<std::optional<RecordSnapshot>> applier_snapshot(Connection& conn, RecordKind kind, const std::string& id,
                                                              const std::string& key_namespace) {
  auto row = records::sync_record_row_read(conn, kind, id);
  if (!row) return std::unexpected(row.error());
  if (!*row) return std::optional<RecordSnapshot>();
  return std::optional(sync_snapshot_of(**row, key_namespace));
}

// Sent again whole after a restart: what the record holds was never agreed with the group.
template <class Snapshot>
bool sent_again_held(const KindExchangeState<Snapshot>& state, const std::string& key,
                     const std::optional<SyncChange>& change) {
  return !state.ledger.contains(key) && change && session_sent_again_after_start(*change);
}

// Parts whose group's value is unknown: the exporter's baseline takes a value no record holds
// (it was the record as stored), so the next collection sends each as it is here.
template <class Snapshot>
void resend_parts(Snapshot& sent, const UnsentParts& again) {
  static const std::string kNone = "\x1f";
  RecordOrganization& o = sent.organisation;
  if (again.favorite) sent.favorite = !sent.favorite;
  if (again.pins) o.pinned_history = !o.pinned_history;
  if (again.tags) o.tags = {kNone};
  if (again.note) o.note = kNone;
  if (again.group) o.group = o.group ? std::nullopt : std::optional(Membership{kNone, kNone, 0, std::nullopt});
  if constexpr (requires { sent.text; })
    if (again.content) sent.text = kNone;
  if constexpr (requires { sent.row_version; })
    if (again.content) {
      sent.content.result = kNone;
      sent.row_version = -1;  // no row has it: the next load reads the text
    }
}

// The exporter's baseline of a record whose group's parts yielded to edits made here: no
// earlier baseline to keep them from, so each takes what the group last had and the next
// collection sends the part made here as the later edit.
template <class Snapshot>
void sent_parts_were_groups(KindExchangeState<Snapshot>& state, const std::string& key, const PartsMetAway& met) {
  if (!met.any()) return;
  auto entry = state.ledger.find(key);
  if (entry == state.ledger.end() || !entry->second.baseline) return;
  Snapshot& sent = *entry->second.baseline;
  resend_parts(sent, met.resend);
  const RecordSnapshot& g = met.groups;
  RecordOrganization& o = sent.organisation;
  if (met.parts.favorite) sent.favorite = g.favorite;
  if (met.parts.tags) o.tags = g.tags;
  if (met.parts.note) o.note = g.note;
  if (met.parts.pins) {
    o.pinned_history = g.pins.history;
    o.pinned_favorites = g.pins.favorites;
    o.pinned_archive = g.pins.archive;
  }
  // Only compared with the record's own group, so the group's one stands under its wire key.
  if (met.parts.group)
    o.group = g.group ? std::optional(Membership{g.group->key, g.group->name, g.group->position, g.group->created_at_ms})
                      : std::nullopt;
  if constexpr (requires { sent.text; })
    if (met.parts.content) sent.text = g.text;
  if constexpr (requires { sent.row_version; })
    if (met.parts.content && g.content) {
      sent.content = *g.content;
      sent.row_version = -1;
    }
}

// One kind of the cycle as the session's collection: the entry kept under each key (the
// applier's baseline of what was sent) and the change; the exporter's state follows.
template <class Snapshot>
StorageResult<KindCollection> take_kind(StoreSide& side, Connection& conn, RecordKind kind,
                                        KindExchangeState<Snapshot>& state, UnconfirmedEntries<Snapshot>& unconfirmed,
                                        KindCycleChanges<Snapshot>& cycle,
                                        const std::function<void(const std::string& key, const std::string& id,
                                                                 const std::optional<RecordSnapshot>&,
                                                                 const Snapshot&, const std::optional<SyncChange>&)>&
                                            also) {
  KindCollection out;
  const auto before = [&](const std::string& key) {
    if (unconfirmed.contains(key)) return;
    auto e = state.ledger.find(key);
    unconfirmed.emplace(key, e == state.ledger.end() ? std::nullopt : std::optional(e->second));
  };
  for (auto& entry : cycle.entries) {
    const std::string id = entry.baseline.id;
    auto applied = applier_snapshot(conn, kind, id, side.local_peer_id);
    if (!applied) return std::unexpected(applied.error());
    if (also) also(entry.key, id, *applied, entry.baseline, entry.change);
    before(entry.key);
    state.key_by_id[id] = entry.key;
    state.ledger[entry.key] = SelectionLedgerEntry<Snapshot>{entry.baseline, id};
    CollectedItem item;
    item.entry = SessionEntry{id, SessionEntry::State::kRecorded, *applied};
    item.key = entry.key;
    item.local_id = id;
    item.change = std::move(entry.change);
    out.known_ids.push_back(id);
    out.items.push_back(std::move(item));
  }
  for (const auto& id : cycle.deleted_ids) {
    out.emptied_ids.push_back(id);
    if (auto k = state.key_by_id.find(id); k != state.key_by_id.end())
      if (auto e = state.ledger.find(k->second); e != state.ledger.end()) {
        before(k->second);
        e->second.baseline.reset();
      }
  }
  for (auto& removal : cycle.removal_changes) {
    CollectedItem item;
    item.key = removal.key;
    if (auto e = state.ledger.find(removal.key); e != state.ledger.end()) item.local_id = e->second.local_id;
    item.entry = SessionEntry{item.local_id, SessionEntry::State::kEmptied, std::nullopt};
    item.change = std::move(removal);
    out.items.push_back(std::move(item));
  }
  for (auto& id : cycle.new_excluded_ids) state.excluded_ids.insert(std::move(id));
  return out;
}

StorageResult<CollectionResult> prepare(StoreSide& side, SelectionPart& part, const SelectionRule& rule,
                                        const LanSessionData& data, Connection& conn) {
  side.local_peer_id = data.device_id;
  // The session's reset after a round already emptied the marks for this rule; the
  // collector must not empty them again, or a pin made since then is lost.
  if (part.rule == rule && side.selection.rule != rule) {
    side.selection.selected_records.clear();
    side.selection.report.reset();
    side.selection.rule = rule;
  }
  SyncScope scope = collection_scope(side);
  scope.selection = rule;
  SelectionContext context{side.selection, scope, side.local_peer_id, side.ocr, side.paste, side.path, *side.store};
  auto cycle = lan_prepare_selection(context, conn);
  if (!cycle) return std::unexpected(cycle.error());
  CollectionResult out;
  auto ocr = take_kind<OcrSyncSnapshot>(
      side, conn, RecordKind::kOcr, side.ocr, side.unconfirmed_ocr, cycle->ocr,
      [&](const std::string& key, const std::string&, const std::optional<RecordSnapshot>&, const OcrSyncSnapshot&,
          const std::optional<SyncChange>& change) {
        if (sent_again_held(side.ocr, key, change)) side.ocr_held_copies.insert(key);
      });
  if (!ocr) return std::unexpected(ocr.error());
  out.ocr = std::move(*ocr);
  auto paste = take_kind<PasteSyncSnapshot>(
      side, conn, RecordKind::kPaste, side.paste, side.unconfirmed_paste, cycle->paste,
      [&](const std::string& key, const std::string& id, const std::optional<RecordSnapshot>& applied,
          const PasteSyncSnapshot& sent, const std::optional<SyncChange>& change) {
        side.paste_ledger.entries[key] = PasteLedgerEntry{applied, id, sent.kind, sent_again_held(side.paste, key, change)};
        side.paste_ledger.key_by_id[id] = key;
      });
  if (!paste) return std::unexpected(paste.error());
  out.paste = std::move(*paste);
  auto path = take_kind<PathSyncSnapshot>(
      side, conn, RecordKind::kPathRef, side.path, side.unconfirmed_path, cycle->path,
      [&](const std::string& key, const std::string& id, const std::optional<RecordSnapshot>& applied,
          const PathSyncSnapshot& sent, const std::optional<SyncChange>& change) {
        side.path_ledger.entries[key] = PathLedgerEntry{applied, id, sent_again_held(side.path, key, change)};
        side.path_ledger.key_by_id[id] = key;
        side.path_files[id] = sent;
      });
  if (!path) return std::unexpected(path.error());
  out.path = std::move(*path);
  for (auto& item : out.path.items) item.file_name = side.path_files.count(item.local_id)
                                                          ? side.path_files.at(item.local_id).filename
                                                          : std::string();
  side.ocr.deferred_ids = std::move(cycle->next_deferred_ids);
  side.selection = std::move(context.selection_state);
  part.summary = side.selection.report;
  part.rule = rule;
  note_outcome(side, cycle->left_out, 0);
  return out;
}

// The entries a delivered round replaced, of the kind of `Snapshot`.
template <class Snapshot>
UnconfirmedEntries<Snapshot>& delivered_of(DeliveredRound& round) {
  if constexpr (std::is_same_v<Snapshot, OcrSyncSnapshot>)
    return round.ocr;
  else if constexpr (std::is_same_v<Snapshot, PasteSyncSnapshot>)
    return round.paste;
  else
    return round.path;
}

template <class Snapshot>
std::pair<UnconfirmedEntries<Snapshot>&, std::set<std::string>&> unconfirmed_of(StoreSide& side) {
  if constexpr (std::is_same_v<Snapshot, OcrSyncSnapshot>)
    return {side.unconfirmed_ocr, side.refreshed_ocr};
  else if constexpr (std::is_same_v<Snapshot, PasteSyncSnapshot>)
    return {side.unconfirmed_paste, side.refreshed_paste};
  else
    return {side.unconfirmed_path, side.refreshed_path};
}

// The exporter's baseline of a record just applied: the record as stored now.
template <class Snapshot, class Load>
void refresh_sent(StoreSide& side, KindExchangeState<Snapshot>& state, const std::string& key, const std::string& id,
                  Load load, const std::function<void(Snapshot& fresh, const Snapshot& sent)>& keep_unsent = nullptr) {
  // On the write connection (it holds the session's tables), but it only reads: its commit
  // waits for no sync, or every applied change would cost a second sync of the log.
  auto fresh = records::record_write_transaction(*side.store, storage::CommitSync::kDeferred,
                                                 [&](Connection& conn) { return load(conn); });
  // What this device sent of the record before is older than what just arrived.
  for (auto* rounds : {&side.delivered, &side.failover_rounds})
    for (DeliveredRound& round : *rounds) delivered_of<Snapshot>(round).erase(key);
  if (auto [unconfirmed, refreshed] = unconfirmed_of<Snapshot>(side); unconfirmed.contains(key)) refreshed.insert(key);
  state.key_by_id[id] = key;
  if (fresh && *fresh) {
    if (auto sent = state.ledger.find(key); keep_unsent && sent != state.ledger.end() && sent->second.baseline)
      keep_unsent(**fresh, *sent->second.baseline);
    state.ledger[key] = SelectionLedgerEntry<Snapshot>{std::move(**fresh), id};
  } else {
    // Without a baseline the next cycle would send the whole record back; an empty one
    // keeps the key known and sends nothing until the record changes here.
    if (!fresh) std::fprintf(stderr, "LAN sync could not read back an applied record: %s\n",
                             fresh.error().display().c_str());
    state.ledger[key] = SelectionLedgerEntry<Snapshot>{std::nullopt, id};
  }
}

// An edit made here and not sent yet keeps the sent value in the exporter's baseline, so the
// next round sends it.
template <class Snapshot>
void keep_unsent_organisation(Snapshot& fresh, const Snapshot& sent, const UnsentParts& unsent) {
  if (unsent.favorite) fresh.favorite = sent.favorite;
  RecordOrganization& o = fresh.organisation;
  const RecordOrganization& s = sent.organisation;
  if (unsent.group) o.group = s.group;
  if (unsent.tags) o.tags = s.tags;
  if (unsent.note) o.note = s.note;
  if (unsent.pins) {
    o.pinned_history = s.pinned_history;
    o.pinned_favorites = s.pinned_favorites;
    o.pinned_archive = s.pinned_archive;
  }
}

std::vector<std::string> archived_ids(const storage::ArchivedRecords& a) {
  std::vector<std::string> out = a.ocr;
  out.insert(out.end(), a.paste.begin(), a.paste.end());
  out.insert(out.end(), a.path_ref.begin(), a.path_ref.end());
  return out;
}

// A new record that came as a clipboard item of another device, or by a one-time transfer,
// may have its local path put on the clipboard.
bool clipboard_candidate(const SyncChange& change, bool created) {
  return created && (change.collected || change.key.find(":transfer-") != std::string::npos);
}

StorageResult<OcrApplied> apply_ocr(StoreSide& side, const std::string& local_id,
                                    const std::optional<RecordSnapshot>& prior, const SyncChange& change,
                                    std::vector<std::string>& created_files) {
  auto out = lan_apply_ocr_record_change(*side.store, local_id, prior, change, created_files,
                                         apply_context(side, change), side.ocr_held_copies.contains(change.key));
  if (!out) return std::unexpected(out.error());
  side.ocr_held_copies.erase(change.key);
  if (!out->applied) return OcrApplied{true, std::nullopt, std::nullopt};
  note_outcome(side, {}, static_cast<std::uint64_t>(out->conflicts));
  const UnsentParts unsent = out->unsent;
  refresh_sent<OcrSyncSnapshot>(
      side, side.ocr, change.key, local_id,
      [&](Connection& conn) -> StorageResult<std::optional<OcrSyncSnapshot>> {
        auto row = lan_load_ocr_record_for_sync(conn, local_id);
        if (!row || !*row) return row;
        auto full = lan_load_ocr_versions(conn, *side.store, std::move(**row), std::nullopt);
        if (!full) return std::unexpected(full.error());
        return std::optional(std::move(*full));
      },
      [&](OcrSyncSnapshot& fresh, const OcrSyncSnapshot& sent) { keep_unsent_organisation(fresh, sent, unsent); });
  sent_parts_were_groups(side.ocr, change.key, out->met_away);
  OcrApplied applied;
  applied.state = out->new_baseline;
  if (out->changed) {
    LanApplyOutcome outcome;
    outcome.created = out->record_created;
    outcome.synced_clipboard = clipboard_candidate(change, outcome.created);
    outcome.archived_ids = archived_ids(out->archived);
    outcome.lost_note = out->met_away.lost_note();
    outcome.taken = out->taken;
    applied.outcome = std::move(outcome);
  }
  return applied;
}

// The session's own entry of a paste or path key, from the applier's ledger.
template <class Ledger>
void mirror_entry(const Ledger& ledger, const std::string& key, auto& key_by_id, auto& by_key) {
  auto it = ledger.entries.find(key);
  if (it == ledger.entries.end()) return;
  const auto& e = it->second;
  key_by_id[e.local_id] = key;
  by_key[key] = SessionEntry{e.local_id, e.baseline ? SessionEntry::State::kRecorded : SessionEntry::State::kEmptied,
                             e.baseline};
}

ApplyResult paste_outcome(const LanResult<std::optional<AppliedPasteChange>>& out, std::uint8_t kind,
                          const SyncChange& change) {
  if (!out) return out.error();
  if (!*out) return {};
  LanApplyOutcome o;
  o.record_id = (*out)->local_id;
  o.created = (*out)->inserted;
  o.synced_clipboard = clipboard_candidate(change, o.created);
  o.archived_ids = archived_ids((*out)->archived);
  o.kind = kind;
  o.lost_note = (*out)->met_away.lost_note();
  o.taken = (*out)->taken;
  return o;
}

ApplyResult apply_paste(StoreSide& side, LanSessionData& data, const SyncChange& change) {
  auto out = lan_apply_paste_change(side.paste_ledger, *side.store, change, apply_context(side, change), false);
  mirror_entry(side.paste_ledger, change.key, data.paste_key_by_id, data.paste_by_key);
  if (!out || !*out) return paste_outcome(out, 1, change);
  note_outcome(side, {}, static_cast<std::uint64_t>((*out)->conflicts));
  const std::string id = (*out)->local_id;
  const UnsentParts unsent = (*out)->unsent;
  refresh_sent<PasteSyncSnapshot>(
      side, side.paste, change.key, id,
      [&](Connection& conn) { return lan_load_paste_item_for_sync(conn, *side.store, id); },
      [&](PasteSyncSnapshot& fresh, const PasteSyncSnapshot& sent) {
        if (unsent.content) {
          fresh.text = sent.text;
          fresh.image_digest = sent.image_digest;
          fresh.asset = sent.asset;
          fresh.modified_at_ms = sent.modified_at_ms;
        }
        keep_unsent_organisation(fresh, sent, unsent);
      });
  sent_parts_were_groups(side.paste, change.key, (*out)->met_away);
  return paste_outcome(out, (*out)->record_kind == SyncRecordKind::kPasteImage ? 2 : 1, change);
}

ApplyResult apply_path(StoreSide& side, LanSessionData& data, const SyncChange& change, SessionStore& files) {
  // Received files are the file transfer's; until one has stored this change's file the
  // applier finds none and the reference waits.
  StagedFileSource staged = [&files](const SyncChange& c) { return files.staged_file(c); };
  auto out = lan_apply_path_reference_change(side.path_ledger, *side.store, staged, change,
                                             apply_context(side, change));
  mirror_entry(side.path_ledger, change.key, data.path_key_by_id, data.path_by_key);
  if (!out || !*out) return paste_outcome(out, 3, change);
  note_outcome(side, {}, static_cast<std::uint64_t>((*out)->conflicts));
  const std::string id = (*out)->local_id;
  const UnsentParts unsent = (*out)->unsent;
  refresh_sent<PathSyncSnapshot>(
      side, side.path, change.key, id, [&](Connection& conn) { return lan_load_path_reference_for_sync(conn, id); },
      [&](PathSyncSnapshot& fresh, const PathSyncSnapshot& sent) { keep_unsent_organisation(fresh, sent, unsent); });
  sent_parts_were_groups(side.path, change.key, (*out)->met_away);
  return paste_outcome(out, 3, change);
}

// The local file of a record just applied, for the clipboard: a paste item's or OCR
// record's verified asset, a path reference's original path.
StorageResult<std::optional<std::string>> resolve_synced_clipboard_path(storage::StorageState& store,
                                                                         const LanApplyOutcome& o) {
  if (!o.synced_clipboard) return std::nullopt;
  if (o.kind == 1 || o.kind == 2) {
    auto item = storage::storage_get_paste_item(store, o.record_id);
    if (!item) return std::unexpected(item.error());
    if (!*item || (*item)->asset_file_pk <= 0) return std::nullopt;
    return storage::asset_file_resolve_verified(store, (*item)->asset_file_pk);
  }
  if (o.kind == 3) {
    auto ref = storage::storage_get_path_reference(store, o.record_id);
    if (!ref) return std::unexpected(ref.error());
    if (!*ref) return std::nullopt;
    return std::optional<std::string>((*ref)->original_path);
  }
  auto record = storage::storage_get_ocr_record(store, o.record_id, false);
  if (!record) return std::unexpected(record.error());
  if (!*record || !(*record)->image_asset_file_pk) return std::nullopt;
  return storage::asset_file_resolve_verified(store, *(*record)->image_asset_file_pk);
}

// Entries a collection changed that never reached the coordinator go back as they were, and
// their records are looked at again in the next cycle. One the group never had goes again as
// new: looked at as an edit, a record the ledger does not hold would be passed over for good.
template <class Snapshot>
LanStatus put_back_unconfirmed(StoreSide& side, RecordKind kind, KindExchangeState<Snapshot>& state,
                               UnconfirmedEntries<Snapshot>& unconfirmed) {
  std::vector<std::string> ids, fresh;
  for (auto& [key, prior] : unconfirmed) {
    if (auto now = state.ledger.find(key); now != state.ledger.end()) {
      (prior ? ids : fresh).push_back(now->second.local_id);
      if (auto k = state.key_by_id.find(now->second.local_id); k != state.key_by_id.end() && k->second == key)
        state.key_by_id.erase(k);
      state.ledger.erase(now);
    }
    if (prior) {
      ids.push_back(prior->local_id);
      state.key_by_id[prior->local_id] = key;
      state.ledger[key] = std::move(*prior);
    }
  }
  unconfirmed.clear();
  if (auto ok = records::lan_capture_look_again(*side.store, kind, ids); !ok) return lan_fail_described(ok.error().display());
  if (auto ok = records::lan_capture_look_again(*side.store, kind, fresh, true); !ok)
    return lan_fail_described(ok.error().display());
  return {};
}

// A session's data resumed in the same room keeps the store side of its earlier sessions:
// what they exchanged stays known, so edits of those records travel and their received
// changes apply. Only the per-session parts start again (marks, files of the last
// collection). Fresh data keeps this side from now on.
LanStatus begin_session(StoreSide& side, const std::shared_ptr<StoreSide>& self, LanSessionData& data) {
  // Before any collection: a received change of this device's own record is told by its key.
  side.local_peer_id = data.device_id;
  const bool failover = std::exchange(data.delivered_again, false);
  std::shared_ptr<StoreSide> kept = std::move(data.store_side);
  data.store_side = self;
  if (!kept || kept.get() == &side || kept->store != side.store) {
    if (!kept) side.delivered_before_ms = lan_resend_mark_for_edits(*side.store, data.device_id);
    return {};
  }
  side.delivered_before_ms = kept->delivered_before_ms;
  side.ocr = std::move(kept->ocr);
  side.paste = std::move(kept->paste);
  side.path = std::move(kept->path);
  side.paste_ledger = std::move(kept->paste_ledger);
  side.ocr_held_copies = std::move(kept->ocr_held_copies);
  side.path_ledger = std::move(kept->path_ledger);
  side.unconfirmed_ocr = std::move(kept->unconfirmed_ocr);
  side.unconfirmed_paste = std::move(kept->unconfirmed_paste);
  side.unconfirmed_path = std::move(kept->unconfirmed_path);
  side.delivered = std::move(kept->delivered);
  side.last_delivered_ms = kept->last_delivered_ms;
  side.delivered_window_ms = kept->delivered_window_ms;
  if (auto ok = put_back_unconfirmed(side, RecordKind::kOcr, side.ocr, side.unconfirmed_ocr); !ok) return ok;
  if (auto ok = put_back_unconfirmed(side, RecordKind::kPaste, side.paste, side.unconfirmed_paste); !ok) return ok;
  if (auto ok = put_back_unconfirmed(side, RecordKind::kPathRef, side.path, side.unconfirmed_path); !ok) return ok;
  // After the round that never arrived: the ledger holds what the last delivered one set.
  if (failover) return lan_put_back_delivered(side);
  return {};
}

std::uint64_t session_interval(StoreSide& side) {
  auto state = side.state.lock();
  if (!state) return 0;
  std::lock_guard lock(state->mutex);
  return state->session.interval_seconds;
}

// A key refreshed since the collection holds another device's newer value: the prior the
// round replaced would send that value back as this device's edit.
template <class Snapshot>
void drop_refreshed(StoreSide& side) {
  auto [unconfirmed, refreshed] = unconfirmed_of<Snapshot>(side);
  for (const std::string& key : refreshed) unconfirmed.erase(key);
  refreshed.clear();
}

// The round's replaced entries are kept for the window, then forgotten.
void collection_delivered(StoreSide& side) {
  const std::int64_t now = lan_steady_ms();
  side.delivered_window_ms = lan_delivered_window_ms(session_interval(side));
  side.last_delivered_ms = now;
  drop_refreshed<OcrSyncSnapshot>(side);
  drop_refreshed<PasteSyncSnapshot>(side);
  drop_refreshed<PathSyncSnapshot>(side);
  if (!side.unconfirmed_ocr.empty() || !side.unconfirmed_paste.empty() || !side.unconfirmed_path.empty())
    side.delivered.push_back(DeliveredRound{now, std::exchange(side.unconfirmed_ocr, {}),
                                            std::exchange(side.unconfirmed_paste, {}),
                                            std::exchange(side.unconfirmed_path, {})});
  while (!side.delivered.empty() && side.delivered.front().at_ms < now - side.delivered_window_ms)
    side.delivered.pop_front();
}

// Per key the entry before the oldest of `rounds` that edited it (a later round's prior is
// what the earlier one set), for the keys the ledger still holds. A round that made the
// record puts nothing back: the record itself goes again whole after the failover, and sent
// as new now it would take the edits since into a copy the holders never get.
template <class Snapshot>
LanStatus put_back_rounds_kind(StoreSide& side, RecordKind kind, KindExchangeState<Snapshot>& state,
                               std::deque<DeliveredRound>& rounds, const std::set<std::string>& waiting) {
  UnconfirmedEntries<Snapshot> oldest;
  for (DeliveredRound& round : rounds)
    for (auto& [key, prior] : delivered_of<Snapshot>(round))
      if (prior && state.ledger.contains(key) && !waiting.contains(key)) oldest.emplace(key, prior);
  return put_back_unconfirmed(side, kind, state, oldest);
}

LanStatus put_back_rounds(StoreSide& side, std::deque<DeliveredRound>& rounds, const std::set<std::string>& waiting = {}) {
  if (auto ok = put_back_rounds_kind(side, RecordKind::kOcr, side.ocr, rounds, waiting); !ok) return ok;
  if (auto ok = put_back_rounds_kind(side, RecordKind::kPaste, side.paste, rounds, waiting); !ok) return ok;
  return put_back_rounds_kind(side, RecordKind::kPathRef, side.path, rounds, waiting);
}

// The kept rounds within the window before the last one.
std::deque<DeliveredRound> rounds_of_window(StoreSide& side) {
  std::deque<DeliveredRound> out;
  for (DeliveredRound& round : side.delivered)
    if (round.at_ms >= side.last_delivered_ms - side.delivered_window_ms) out.push_back(std::move(round));
  side.delivered.clear();
  return out;
}

namespace {

template <class Snapshot>
void forget_own_baselines(KindExchangeState<Snapshot>& state, const std::string& own, const std::set<std::string>& ids) {
  state.ledger.erase_if([&](const auto& entry) { return entry.first.starts_with(own) && ids.contains(entry.second.local_id); });
}

}  // namespace

// The own records the change tables hold as new (created) lose their exporter baseline, so
// the next pass builds them whole rather than as no edit; the ones the regular pass sent new
// keep it (sent twice in a round, a new key would be refused). The hub sends a record its
// maker sends again only to the members that lack it.
StorageResult<void> forget_marked_baselines(StoreSide& side, Connection& conn, const CollectionResult& regular) {
  const std::string own = side.local_peer_id + ":";
  for (auto [kind, collected] : {std::pair{RecordKind::kOcr, &regular.ocr}, std::pair{RecordKind::kPaste, &regular.paste},
                                 std::pair{RecordKind::kPathRef, &regular.path}}) {
    std::set<std::string> sent_new;
    for (const CollectedItem& item : collected->items)
      if (item.change && item.change->created) sent_new.insert(item.local_id);
    auto rows = records::lan_change_rows(conn, kind);
    if (!rows) return std::unexpected(rows.error());
    std::set<std::string> ids;
    for (const auto& row : *rows)
      if (row.created && !sent_new.contains(row.id)) ids.insert(row.id);
    if (kind == RecordKind::kOcr) forget_own_baselines(side.ocr, own, ids);
    if (kind == RecordKind::kPaste) forget_own_baselines(side.paste, own, ids);
    if (kind == RecordKind::kPathRef && !side.hosting) forget_own_baselines(side.path, own, ids);
  }
  return {};
}

// What the appliers change in the ledgers and exchange states while a shared transaction is
// open, noted entry by entry: restore puts it back, otherwise it stands once this goes.
class SideBookkeeping final : public SessionStore::SavedBookkeeping {
 public:
  explicit SideBookkeeping(std::shared_ptr<StoreSide> side) : side_(std::move(side)) {
    side_->ocr.journal(journal_);
    side_->paste.journal(journal_);
    side_->path.journal(journal_);
    side_->paste_ledger.journal(journal_);
    journal_.watch(side_->ocr_held_copies);
    side_->path_ledger.journal(journal_);
  }

  void restore() override { journal_.undo(); }

 private:
  std::shared_ptr<StoreSide> side_;
  UndoJournal journal_;
};

// How long after a failover the members of the gone host may take to come into this hosting.
constexpr std::int64_t kFailoverRejoinMs = 120'000;

// The host's session data over its own store: created when the hub has the host's peer
// id, its tables dropped when hosting ends.
struct HostMember {
  std::vector<HostFileItem> files;  // the last collect's new path references
  app::AppContext* app = nullptr;
  std::shared_ptr<StoreSide> side;
  std::shared_ptr<RecordSessionStore> session_store;
  std::optional<LanSessionData> data;
  std::string database_path;
  // Files members send to the host: taken in by the receiving thread, applied on
  // `files_thread`. `mutex` keeps the hub thread's round and that thread apart.
  std::mutex mutex;
  SyncScope scope = default_sync_scope();
  std::shared_ptr<LanSessionShared> shared;
  std::thread files_thread;
  // When the last collection ran: noted as delivered once the hub took that round.
  std::int64_t collected_ms = 0;
  bool history_waiting = false;  // the rule sends this device's history, once a member is there
  bool history_held = false;     // the members have not taken its last slice yet
  bool include_existing = false;  // the rule as hosting began
  bool carried_on = false;        // this hosting took up an earlier session of the room here
  // Hosting took up a member's session (a failover): until then, each member coming in gets
  // the edits of the rounds the gone host took last again (steady clock).
  std::int64_t failover_until_ms = 0;
  std::string room;

  ~HostMember() {
    // The applying thread goes first: a download still waiting for it then learns that
    // nothing will apply its file (its reply channel closes with the queue).
    if (shared) shared->stop_flag->store(true);
    if (files_thread.joinable()) files_thread.join();
    if (shared) {
      std::vector<std::thread> handles;
      {
        std::lock_guard lock(shared->handles_mutex);
        handles = std::move(shared->worker_handles);
      }
      for (auto& t : handles)
        if (t.joinable()) t.join();
    }
    if (!data || !lan_session_check_store(*side->store, database_path)) return;
    if (auto dropped = drop_lan_session_tables(*data, *side->store); !dropped) {
      std::fprintf(stderr, "LAN sync could not drop the hosting session's tables: %s\n", dropped.error().text().c_str());
      return;
    }
    // Kept like a member's, for this device's next session in the room (as host or member).
    if (auto state = side->state.lock()) {
      auto paused = std::make_shared<PausedLanSession>();
      paused->resume_key = room;
      paused->database_path = database_path;
      paused->data = std::move(*data);
      std::lock_guard lock(state->paused_mutex);
      state->paused = std::move(paused);
    }
  }
};

// The records under `keys` as this store holds them now, each built whole (as new); a path
// reference as its change without the file and the local file to stage, which travels through
// a reservation. A record whose change or file cannot be had is left out, as a collection
// leaves it out.
LanResult<HostRebuilt> rebuild_whole(StoreSide& side, const std::vector<std::string>& keys, const SyncScope& scope) {
  HostRebuilt out;
  // A marked-only rule sends what its marks select, which a whole record does not say.
  if (scope.selection.marked_only) return out;
  const auto left_out = [](const std::string& key, const StorageError& e) {
    std::fprintf(stderr, "LAN sync left a record out of a member's catch-up (%s): %s\n", key.c_str(), e.display().c_str());
  };
  auto done = records::record_write_transaction(
      *side.store, storage::CommitSync::kDeferred, [&](Connection& conn) -> StorageResult<void> {
        for (const std::string& key : keys) {
          std::optional<SyncChange> change;
          if (auto e = side.paste.ledger.find(key); e != side.paste.ledger.end() && e->second.baseline) {
            auto snapshot = lan_load_paste_item_for_sync(conn, *side.store, e->second.local_id);
            if (!snapshot) return std::unexpected(snapshot.error());
            if (!*snapshot) continue;
            auto built = lan_build_paste_change(conn, side.local_peer_id, *side.store, key, **snapshot, std::nullopt, scope);
            if (!built) {
              left_out(key, built.error());
              continue;
            }
            change = std::move(*built);
          } else if (auto o = side.ocr.ledger.find(key); o != side.ocr.ledger.end() && o->second.baseline) {
            auto row = lan_load_ocr_record_for_sync(conn, o->second.local_id);
            if (!row) return std::unexpected(row.error());
            if (!*row || !(*row)->image) continue;
            auto full = lan_load_ocr_versions(conn, *side.store, std::move(**row), std::nullopt);
            if (!full) {
              left_out(key, full.error());
              continue;
            }
            auto built = lan_build_ocr_change(conn, side.local_peer_id, *side.store, key, *full, std::nullopt, scope);
            if (!built) {
              left_out(key, built.error());
              continue;
            }
            change = std::move(*built);
          } else if (auto p = side.path.ledger.find(key);
                     p != side.path.ledger.end() && p->second.baseline && scope.flag("files")) {
            auto snapshot = lan_load_path_reference_for_sync(conn, p->second.local_id);
            if (!snapshot) return std::unexpected(snapshot.error());
            if (!*snapshot) continue;
            auto file = lan_choose_path_file(*side.store, **snapshot);
            if (!file) {
              left_out(key, file.error());
              continue;
            }
            auto org = lan_build_organization_change(conn, side.local_peer_id, SyncRecordKind::kPathFile,
                                                     (*snapshot)->organisation, std::nullopt, scope);
            if (!org) {
              left_out(key, org.error());
              continue;
            }
            std::optional<bool> favorite;
            if (scope.flag("fileFavorites")) favorite = (*snapshot)->favorite;
            out.files.push_back(HostFileItem{build_path_sync_change(**snapshot, key, false, favorite, std::move(*org)),
                                             std::move(*file), (*snapshot)->filename});
          }
          if (change) out.changes.push_back(std::move(*change));
        }
        return {};
      });
  if (!done) return lan_fail(lan_bookkeeping_failure(done.error()));
  return out;
}

// The host's session data: the one this device kept of the same room under the same peer id
// (it was a member or the host there before a failover or a restart of hosting), else new.
LanResult<std::pair<LanSessionData, std::string>> host_session_data(HostMember& member, const std::string& peer_id,
                                                                     const std::string& room) {
  storage::StorageState& store = *member.side->store;
  std::shared_ptr<PausedLanSession> paused;
  if (auto state = member.side->state.lock()) {
    std::lock_guard lock(state->paused_mutex);
    if (state->paused && state->paused->resume_key == room && state->paused->data.device_id == peer_id &&
        !state->paused->database_path.empty() && state->paused->database_path == store.database_file())
      paused = std::move(state->paused);
  }
  member.carried_on = paused != nullptr;
  member.failover_until_ms = 0;
  if (!paused) return create_lan_session_tables(store, peer_id);
  // A member whose host's session had reached the key limit: its history goes on with its progress.
  if (paused->next_session_since) return lan_next_session_tables(store, paused->data, *paused->next_session_since);
  // A member of the gone host: what that hub took of it last may never have reached the others.
  if (!paused->coordinator_peer_id.empty()) member.failover_until_ms = lan_steady_ms() + kFailoverRejoinMs;
  if (auto ok = resume_lan_session_tables(paused->data, store); !ok) return std::unexpected(ok.error());
  return std::pair{std::move(paused->data), paused->database_path};
}

std::vector<PeerInfo> host_peers(HostMember& member) {
  std::vector<PeerInfo> out;
  if (auto state = member.side->state.lock()) {
    std::lock_guard lock(state->mutex);
    for (const LanPeer& p : state->session.peers) out.push_back(PeerInfo{p.id, p.name});
  }
  return out;
}

// The hosting device receives like a member: a delivered file is taken from the hub's
// spool through the receive ledger, its change applied here, and the hub told
// "file_received" in-process once the registration has committed.
void host_take_files(const std::shared_ptr<HostMember>& member, const std::string& host_peer_id) {
  auto state = member->side->state.lock();
  auto data_dir = member->side->store->data_dir();
  if (!state || !data_dir) return;
  auto shared = lan_session_shared_new();
  shared->stop_flag = std::make_shared<std::atomic<bool>>(false);
  shared->store = member->side->store;
  shared->database_path = member->database_path;
  auto [sender, receiver] = make_channel<SessionEvent>();
  shared->commands = sender;
  member->shared = shared;
  lan_wire_member_files(*member->session_store, shared, state, host_peer_id, *data_dir);
  HostMember* self = member.get();
  member->files_thread = std::thread([self, commands = std::move(receiver)]() mutable {
    while (!self->shared->stop_flag->load()) {
      auto next = commands.recv_for(std::chrono::milliseconds(100));
      if (next.status == RecvStatus::kClosed) return;
      if (!next.value || !next.value->ready_file_key) continue;
      LanStatus applied;
      {
        std::lock_guard lock(self->mutex);
        LanSyncApplyScope applying;
        if (!self->data) {
          applied = lan_fail(LanFailure::kStopped);
        } else if (auto count = session_process_inbound_queue(*self->shared, *next.value->ready_file_key, *self->data,
                                                              self->app, self->scope,
                                                              *self->session_store);
                   !count) {
          applied = std::unexpected(count.error());
        }
      }
      next.value->reply.send(applied);
    }
  });
  std::lock_guard lock(state->mutex);
  state->incoming_files = lan_incoming_files_reader(shared);
}

}  // namespace

std::int64_t lan_delivered_window_ms(std::uint64_t interval_seconds) {
  const std::uint64_t interval = interval_seconds == 0 ? 10 : interval_seconds;
  return static_cast<std::int64_t>(3 * interval + 20) * 1000;
}

std::int64_t lan_steady_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

LanStatus lan_put_back_delivered(StoreSide& side) {
  std::deque<DeliveredRound> rounds = rounds_of_window(side);
  return put_back_rounds(side, rounds);
}

void lan_keep_failover_rounds(StoreSide& side) { side.failover_rounds = rounds_of_window(side); }

LanStatus lan_put_back_failover(StoreSide& side, const std::set<std::string>& waiting) {
  return put_back_rounds(side, side.failover_rounds, waiting);
}

// Over the record store: the selection cycle collects, the appliers keep both baselines.
RecordSessionStore::RecordSessionStore(const std::shared_ptr<storage::StorageState>& store,
                                       const std::shared_ptr<LanSyncState>& state)
    : side_(std::make_shared<StoreSide>()) {
  side_->store = store;
  side_->state = state;
}

RecordSessionStore::RecordSessionStore(std::shared_ptr<StoreSide> side) : side_(std::move(side)) {}

StorageResult<CollectionResult> RecordSessionStore::prepare_selection(SelectionPart& selection,
                                                                      const SelectionRule& rule,
                                                                      const LanSessionData& data, Connection& conn) {
  return prepare(*side_, selection, rule, data, conn);
}

StorageResult<std::pair<std::string, bool>> RecordSessionStore::read_path_file(storage::StorageState& store,
                                                                               const CollectedItem& item) {
  auto it = side_->path_files.find(item.local_id);
  if (it == side_->path_files.end()) return std::unexpected(StorageError::invalid_data("SYNC_FILE_UNAVAILABLE"));
  auto path = lan_choose_path_file(store, it->second);
  if (!path) return std::unexpected(path.error());
  const bool backup = *path != it->second.original_path;
  side_->path_files.erase(it);
  return std::pair{std::move(*path), backup};
}

StorageResult<void> RecordSessionStore::check_paste_text_limit(const SyncChange&) { return {}; }

bool RecordSessionStore::holds_received_path(const std::string& key) {
  auto held = records::record_read(*side_->store, [&](Connection& conn) {
    return records::sync_record_id_exists(conn, RecordKind::kPathRef, lan_path_local_id(key));
  });
  return held && *held;
}

StorageResult<OcrApplied> RecordSessionStore::apply_ocr(storage::StorageState&, const std::string& local_id,
                                                        const std::optional<RecordSnapshot>& prior,
                                                        const SyncChange& change,
                                                        std::vector<std::string>& created_files) {
  return lan_sync::apply_ocr(*side_, local_id, prior, change, created_files);
}

ApplyResult RecordSessionStore::apply_paste(LanSessionData& data, storage::StorageState&, const SyncChange& change) {
  return lan_sync::apply_paste(*side_, data, change);
}

ApplyResult RecordSessionStore::apply_path(LanSessionData& data, storage::StorageState&, const SyncChange& change) {
  return lan_sync::apply_path(*side_, data, change, *this);
}

std::unique_ptr<SessionStore::SavedBookkeeping> RecordSessionStore::remember_bookkeeping() {
  return std::make_unique<SideBookkeeping>(side_);
}

LanStatus RecordSessionStore::begin_session(LanSessionData& data) {
  return lan_sync::begin_session(*side_, side_, data);
}

void RecordSessionStore::collection_delivered() { lan_sync::collection_delivered(*side_); }

StorageResult<void> RecordSessionStore::forget_marked_baselines(Connection& conn, const CollectionResult& regular) {
  return lan_sync::forget_marked_baselines(*side_, conn, regular);
}

LanStatus RecordSessionStore::sync_applied(storage::StorageState& store) { return lan_apply_sync_batch(store); }

StorageResult<std::optional<std::string>> RecordSessionStore::resolve_clipboard_path(storage::StorageState& store,
                                                                                     const LanApplyOutcome& outcome) {
  return resolve_synced_clipboard_path(store, outcome);
}

namespace {

// The host's own member over its record store, for the hub's rounds.
class RecordHostRoundStore final : public HostRoundStore {
 public:
  explicit RecordHostRoundStore(std::shared_ptr<HostMember> member) : member_(std::move(member)) {}

  LanResult<std::vector<KnownRecord>> attach(const std::string& host_peer_id, const std::string& room) override {
    bool include_existing = false;
    if (auto state = member_->side->state.lock()) {
      std::lock_guard lock(state->mutex);
      if (auto rule = selection_rule_from_json(state->session.sending_selection)) include_existing = rule->include_existing;
    }
    auto made = host_session_data(*member_, host_peer_id, room);
    if (!made) return std::unexpected(made.error());
    // An earlier session's history under way goes on with its progress; otherwise the host,
    // alone, has nobody to send its history to and waits for the first member.
    const bool carried = made->first.history_before_ms != 0;
    member_->history_waiting = !carried && include_existing && !lan_resend_since(*member_->side->store, host_peer_id);
    member_->include_existing = include_existing;
    if (!carried)
      if (auto state = member_->side->state.lock()) {
        std::lock_guard lock(state->mutex);
        state->session.history = {};
      }
    member_->data = std::move(made->first);
    member_->database_path = std::move(made->second);
    member_->room = room;
    member_->side->local_peer_id = host_peer_id;
    if (auto ok = member_->session_store->begin_session(*member_->data); !ok) return std::unexpected(ok.error());
    if (member_->failover_until_ms != 0) lan_keep_failover_rounds(*member_->side);
    member_->collected_ms = now_unix_ms();
    host_take_files(member_, host_peer_id);
    return lan_session_known_records(*member_->data);
  }

  LanResult<std::vector<SyncChange>> collect(const SenderView& view) override {
    if (!member_->data) return std::vector<SyncChange>{};
    std::lock_guard lock(member_->mutex);
    if (auto ok = lan_session_check_store(*member_->side->store, member_->database_path); !ok)
      return std::unexpected(ok.error());
    member_->side->round_scope = view.scope;
    if (member_->history_waiting && host_peers(*member_).size() > 1) {
      member_->history_waiting = false;
      member_->data->history_before_ms = now_unix_ms();
      member_->data->history_new = true;
    }
    auto state = member_->side->state.lock();
    LanHistoryProgress progress;
    if (state) {
      std::lock_guard lock(state->mutex);
      progress = state->session.history;
    }
    const bool first_of_history = member_->data->history_before_ms != 0 && !member_->data->history_counted;
    if (auto ok = lan_history_begin(*member_->side->store, *member_->data, progress); !ok) return std::unexpected(ok.error());
    // Alone (between two sessions, or its members gone) the host keeps its history for them:
    // sent to nobody, it would fill the session's keys by itself.
    LanResult<std::uint64_t> marked = 0;
    const bool sending = !member_->history_held && host_peers(*member_).size() > 1;
    if (sending && !member_->data->history_again_whole)
      marked = lan_history_mark_next(*member_->side->store, *member_->data);
    if (!marked) return std::unexpected(marked.error());
    const std::int64_t collected_at = now_unix_ms();
    // A history sent again: its slice marked inside the collection, after the edits waiting.
    auto collected =
        collect_local_sync_changes_tx(*member_->data, *member_->side->store, view.scope.selection,
                                      *member_->session_store,
                                      WholeAgain{std::nullopt, sending && member_->data->history_again_whole});
    if (!collected) return lan_fail(lan_bookkeeping_failure(collected.error()));
    member_->collected_ms = collected_at;
    *marked += collected->history_marked;
    if (!lan_history_more(*member_->data)) member_->data->history_again_whole = false;
    lan_history_collected(*member_->data, *collected, *marked, progress);
    if (state && (first_of_history || *marked > 0)) {
      std::lock_guard lock(state->mutex);
      state->session.history = progress;
    }
    // Routed before this round's pull: every change it brings is older than these.
    session_note_sent_changes(*member_->data, collected->changes, UINT64_MAX);
    for (FileItem& f : collected->files)
      member_->files.push_back(HostFileItem{std::move(f.change), std::move(f.source_path), std::move(f.file_name)});
    return std::move(collected->changes);
  }

  LanResult<std::uint64_t> apply(std::vector<SyncChange> changes, const SyncScope& scope) override {
    if (!member_->data) return 0;
    std::lock_guard lock(member_->mutex);
    member_->scope = scope;
    std::vector<SyncEvent> events;
    events.reserve(changes.size());
    // The hub queues a key of the transfer form only as a one-time change.
    for (auto& c : changes) {
      const bool one_time = c.key.find(":transfer-") != std::string::npos;
      events.push_back(SyncEvent{0, std::move(c), one_time});
    }
    if (member_->shared) {
      // A change whose file is not here yet waits in the incoming table for it.
      auto waiting = session_filter_delivered_events(*member_->shared, events, scope, host_peers(*member_),
                                                     *member_->session_store);
      if (!waiting) return std::unexpected(waiting.error());
      events = std::move(*waiting);
    }
    LanSyncApplyScope applying;
    auto applied = lan_handle_received_transfer(*member_->data, *member_->side->store, member_->database_path, events,
                                                scope, member_->app, *member_->session_store);
    // The pull is acknowledged: the next one brings only changes logged after these sends.
    if (applied) session_forget_sent_changes(*member_->data, UINT64_MAX);
    // The hub took the whole round before this pull.
    if (auto state = member_->side->state.lock()) {
      std::lock_guard lock(state->mutex);
      member_->data->history_unsent = state->session.history.synced < state->session.history.total;
    }
    lan_resend_note_delivered(*member_->side->store, *member_->data, member_->collected_ms);
    member_->session_store->collection_delivered();
    return applied;
  }

  LanStatus adopt_scope(const SyncScope& scope) override {
    std::lock_guard lock(member_->mutex);
    member_->side->round_scope = scope;
    if (!member_->data || member_->data->selection.rule == scope.selection) return {};
    if (auto ok = session_reset_mark_intents_tx(*member_->data, *member_->side->store, scope.selection); !ok)
      return lan_fail(lan_bookkeeping_failure(ok.error()));
    return {};
  }

  std::vector<HostFileItem> collect_files() override { return std::exchange(member_->files, {}); }

  // The status shows it with the hub's next status.
  void routed(std::span<const SyncChange> changes) override {
    std::uint64_t taken = 0;
    {
      std::lock_guard lock(member_->mutex);
      if (member_->data) taken = lan_history_fresh(*member_->data, lan_history_count(*member_->data, changes));
    }
    if (taken == 0) return;
    if (auto state = member_->side->state.lock()) {
      std::lock_guard lock(state->mutex);
      lan_history_taken(state->session.history, taken);
    }
  }

  bool history_more() override {
    std::lock_guard lock(member_->mutex);
    return member_->data && lan_history_more(*member_->data);
  }

  void history_hold(bool hold) override {
    std::lock_guard lock(member_->mutex);
    member_->history_held = hold;
  }

  // After a failover the old host may come back without what its hub took from this device
  // (its store was behind when it was killed), and this store cannot name those records; so
  // they go again whole, oldest first, a slice a round and across the key limit's sessions as a
  // history does. A member holding one takes it as the copy it has. The progress counts none
  // of them twice (`lan_history_begin` counts a carried history's records sent again). Texts
  // and OCR records this session sent already lose their exporter baseline as their slice is
  // marked, after the collection's edits, so they go whole too; path references keep theirs
  // (a whole one uploads its file again).
  void history_again(const std::set<std::string>& waiting) override {
    std::lock_guard lock(member_->mutex);
    // The edits the gone hub took of this device last go to the member too, as edits.
    if (member_->data && lan_steady_ms() < member_->failover_until_ms)
      if (auto ok = lan_put_back_failover(*member_->side, waiting); !ok)
        std::fprintf(stderr, "LAN sync could not send the edits the gone host took again: %s\n", ok.error().text().c_str());
    if (!member_->data || !member_->include_existing || !member_->carried_on || member_->history_waiting) return;
    lan_history_again(*member_->data);
    member_->data->history_again_whole = true;
  }

  LanResult<HostRebuilt> rebuild(const std::vector<std::string>& keys, const SenderView& view) override {
    if (!member_->data) return HostRebuilt{};
    std::lock_guard lock(member_->mutex);
    if (auto ok = lan_session_check_store(*member_->side->store, member_->database_path); !ok)
      return std::unexpected(ok.error());
    return rebuild_whole(*member_->side, keys, view.scope);
  }

 private:
  std::shared_ptr<HostMember> member_;
};

}  // namespace

std::shared_ptr<HostRoundStore> record_host_round_store(app::AppContext* app,
                                                        const std::shared_ptr<storage::StorageState>& store,
                                                        const std::shared_ptr<LanSyncState>& state) {
  auto member = std::make_shared<HostMember>();
  member->app = app;
  member->side = std::make_shared<StoreSide>();
  member->side->store = store;
  member->side->state = state;
  member->side->hosting = true;
  member->session_store = std::make_shared<RecordSessionStore>(member->side);
  return std::make_shared<RecordHostRoundStore>(std::move(member));
}

}  // namespace tessmark::lan_sync
