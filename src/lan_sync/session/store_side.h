// The running application's record store as one member of a sync group: the collector
// (the selection cycle and the exporters of lan_sync/data) and the three appliers, behind
// the store interface the member session and the hosting device's own round call. Both sides keep
// one baseline per exchanged record for each direction: the exporter's (what was last sent
// or applied, so an applied change never goes back out) and the applier's (the three-way
// base of the next received change).
#pragma once
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include "lan_sync/data/apply.h"
#include "lan_sync/data/export.h"
#include "lan_sync/data/selection.h"
#include "lan_sync/hub/hub_host.h"
#include "lan_sync/session/session.h"

namespace tessmark::lan_sync {

// What a collection changed in the exporter's ledger, until the coordinator took it: the
// entry before (none: the key was new). A session that ends first leaves these for the next
// one to put back, so what never arrived is built and sent again.
template <class Snapshot>
using UnconfirmedEntries = std::map<std::string, std::optional<SelectionLedgerEntry<Snapshot>>>;

// A round the coordinator took, kept for a short while: what its collection replaced in the
// exporter's ledger. A hub killed before the others read it may have taken it alone.
struct DeliveredRound {
  std::int64_t at_ms = 0;  // steady clock (lan_steady_ms)
  UnconfirmedEntries<OcrSyncSnapshot> ocr;
  UnconfirmedEntries<PasteSyncSnapshot> paste;
  UnconfirmedEntries<PathSyncSnapshot> path;
};

struct StoreSide {
  std::shared_ptr<storage::StorageState> store;
  std::weak_ptr<LanSyncState> state;
  std::string local_peer_id;
  // The host's round gives its scope; a member collects under its session's scope.
  std::optional<SyncScope> round_scope;
  SelectionState selection;
  KindExchangeState<OcrSyncSnapshot> ocr;
  KindExchangeState<PasteSyncSnapshot> paste;
  KindExchangeState<PathSyncSnapshot> path;
  std::map<std::string, PathSyncSnapshot> path_files;  // collected new references, by local id
  PasteLedger paste_ledger;
  PathLedger path_ledger;
  // OCR keys whose applier baseline is the copy held here, sent again after a restart, until
  // their first received change (PasteLedgerEntry::held_copy).
  JournaledSet<std::set<std::string>> ocr_held_copies;
  UnconfirmedEntries<OcrSyncSnapshot> unconfirmed_ocr;
  UnconfirmedEntries<PasteSyncSnapshot> unconfirmed_paste;
  UnconfirmedEntries<PathSyncSnapshot> unconfirmed_path;
  // Keys of the round not taken yet that an applied change refreshed after its collection (the
  // same answer, or an earlier batch's): the round keeps no entry of them once taken.
  std::set<std::string> refreshed_ocr, refreshed_paste, refreshed_path;
  // The rounds taken within `delivered_window_ms` of the last one, oldest first. A key an
  // applied change refreshed since leaves them: another device's value is newer there.
  std::deque<DeliveredRound> delivered;
  std::int64_t last_delivered_ms = 0;  // the coordinator's last answer that took a round, steady clock
  std::int64_t delivered_window_ms = 0;
  // On the hosting device after a failover: the rounds the gone host took last, put back for
  // each member that comes into this hosting (lan_put_back_failover).
  std::deque<DeliveredRound> failover_rounds;
  // The delivered mark as this store side's first session found it: what an earlier launch
  // left (ApplyContext::delivered_before_ms).
  std::optional<std::int64_t> delivered_before_ms;
  // The hosting device's own member: its path references sent again keep their baseline (a
  // whole one would upload its file again).
  bool hosting = false;
};

// A member session's store side over `store`. `state` gives the scope the collection runs
// under, the peers (whose edit wins a conflict) and the status that counts warnings.
class RecordSessionStore final : public SessionStore {
 public:
  RecordSessionStore(const std::shared_ptr<storage::StorageState>& store, const std::shared_ptr<LanSyncState>& state);
  // Over a store side the caller keeps too (the hosting device's own member).
  explicit RecordSessionStore(std::shared_ptr<StoreSide> side);

  storage::StorageResult<CollectionResult> prepare_selection(SelectionPart& selection, const SelectionRule& rule,
                                                             const LanSessionData& data,
                                                             storage::Connection& conn) override;
  storage::StorageResult<std::pair<std::string, bool>> read_path_file(storage::StorageState& store,
                                                                      const CollectedItem& item) override;
  storage::StorageResult<void> check_paste_text_limit(const SyncChange& change) override;
  storage::StorageResult<OcrApplied> apply_ocr(storage::StorageState& store, const std::string& local_id,
                                               const std::optional<RecordSnapshot>& prior, const SyncChange& change,
                                               std::vector<std::string>& created_files) override;
  ApplyResult apply_paste(LanSessionData& data, storage::StorageState& store, const SyncChange& change) override;
  ApplyResult apply_path(LanSessionData& data, storage::StorageState& store, const SyncChange& change) override;
  bool holds_received_path(const std::string& key) override;
  std::unique_ptr<SavedBookkeeping> remember_bookkeeping() override;
  LanStatus begin_session(LanSessionData& data) override;
  void collection_delivered() override;
  storage::StorageResult<void> forget_marked_baselines(storage::Connection& conn,
                                                       const CollectionResult& regular) override;
  LanStatus sync_applied(storage::StorageState& store) override;
  storage::StorageResult<std::optional<std::string>> resolve_clipboard_path(storage::StorageState& store,
                                                                            const LanApplyOutcome& outcome) override;

 private:
  std::shared_ptr<StoreSide> side_;
};

// How long the others may take to read a round the coordinator took: a member whose link is
// down stays in the session for three intervals and 15 s and then reads the log from where it
// left off, and 5 s more cover its connection and apply.
std::int64_t lan_delivered_window_ms(std::uint64_t interval_seconds);
// Milliseconds on the steady clock: the kept rounds' window, untouched by a wall-clock step.
std::int64_t lan_steady_ms();

// After a failover: the entries the rounds taken last (within the window before the last
// one) replaced go back, and their records are looked at again, so their edits go out again
// against the older baseline, to every holder. Not a key an applied change refreshed since,
// nor a record made in those rounds (it goes again whole).
LanStatus lan_put_back_delivered(StoreSide& side);
// The hosting device's side of it: the rounds of the window are kept when hosting takes up a
// member's session, and put back each time a member comes in, so each gets the edits.
void lan_keep_failover_rounds(StoreSide& side);
// Not the keys in `waiting` (a member's newer change of them waits in the log for this store):
// they stay kept, and leave once that change is applied.
LanStatus lan_put_back_failover(StoreSide& side, const std::set<std::string>& waiting);

// The hosting device's own member: its session tables exist from `attach` (when the hub
// has made the host's peer id) until the hub lets go of it.
std::shared_ptr<HostRoundStore> record_host_round_store(app::AppContext* app,
                                                        const std::shared_ptr<storage::StorageState>& store,
                                                        const std::shared_ptr<LanSyncState>& state);

}  // namespace tessmark::lan_sync
