// The hub of a hosted sync group: the member table, the change log that routing fills and
// members pull from their cursors, live text, and the answer to every member request.
// Bytes and sockets are not its business (wire/, net/); the hosting device's own store
// round reaches it through HubContext's seams.
//
// Flow of one change:  member exchange -> hub_route_changes (checks the whole batch, logs
// each change with its recipients) -> change_log -> hub_collect_member_changes (each member
// from its acknowledged cursor) -> hub_settle_deliveries drops what every recipient acked.
#pragma once
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "lan_sync/files/file_staging.h"
#include "lan_sync/wire/messages.h"
#include "lan_sync/wire/scope_rules.h"

namespace tessmark::lan_sync {

// Milliseconds of a clock that keeps counting through suspend; tests pass their own.
using HubClock = std::function<std::int64_t()>;
HubClock hub_boot_clock();

inline constexpr std::size_t kHubMaxBatch = 200;
inline constexpr std::size_t kHubMaxRecordKeys = 10'000;
inline constexpr std::uint64_t kHubMaxLogBytes = 100'663'296;    // 96 MiB of encoded changes
inline constexpr std::uint64_t kHubMaxRecordStateBytes = 67'108'864;  // 64 MiB of kept record states
inline constexpr std::uint64_t kHubReplyBudget = 74'448'896;     // 71 MiB per pull
inline constexpr std::size_t kHubMaxLiveText = 4'194'304;        // bytes
// Joins past this many members are refused with "SYNC_SESSION_LIMIT"; an unbounded table
// would let anyone holding the secret grow the hub without end.
inline constexpr std::size_t kHubMaxMembers = 32;
// The record keys one session takes: kHubMaxRecordKeys, or fewer when the test switch
// TESSMARK_TEST_LAN_SESSION_KEYS asks (a namespace test crosses the limit with few records).
std::size_t hub_session_key_limit();
// How long the host's round holds a pull before its store applies it: none, unless the test
// switch TESSMARK_TEST_LAN_HOST_APPLY_PAUSE_MS asks (a namespace test kills the host meanwhile).
std::chrono::milliseconds hub_test_host_apply_pause();

struct StoredReply {
  SyncScope scope;
  std::vector<PeerInfo> peers;
  std::uint64_t cursor = 0;
  std::uint32_t interval_seconds = 0;
};

struct HubMember {
  std::string name;
  SelectionRule sending_rule = default_selection_rule();
  SyncScope scope;
  std::optional<StoredReply> stored_reply;
  std::int64_t last_seen_ms = 0;
  std::unordered_set<std::string> known_keys;
  std::uint64_t acked_cursor = 0;
  std::uint64_t last_sequence = 0;
  // The last log entry its last exchange gave the host's own store: that exchange is answered
  // (a repeat too) only once the host's store applied it.
  std::uint64_t host_store_to = 0;
  std::uint64_t joined_generation = 0;
  std::uint64_t exchanged_generation = 0;
  std::string last_address;  // host part of where its last accepted request came from
  std::uint64_t live_text_cursor = 0;  // the live texts up to here reached its poll
};

struct ChangeLogEntry {
  SyncChange change;
  std::uint64_t sequence = 0;
  bool one_time = false;
  std::string origin;
  std::unordered_set<std::string> recipients;
  std::uint64_t size = 0;
};

struct LiveTextSource {
  std::uint64_t revision = 0;
  std::shared_ptr<const LiveText> text;
};

// A one-time record's key and what a repeat of it must match (its targets and written
// form), both as SHA-256: a fixed 64 bytes a record for the whole session, which is what
// answering a late repeat without queuing it again needs. Who still waits for its file is
// the delivery's business, and settled deliveries are pruned.
using TransferDigest = std::array<std::uint8_t, 32>;

inline constexpr std::size_t kHubMaxTransfers = 10'000;

struct LanSendSpool;

// ---- files passing through the hub (keys "<peer>:transfer-<id>")

struct TransferControl {
  bool paused = false;
  bool cancelled = false;  // never cleared
};
struct HubUpload {
  std::string owner;
  SyncFile file;
};
struct DeliveryTarget {
  std::optional<LanError> error;
  std::uint64_t progress = 0;  // largest offset read; the size once received
  bool received = false;
};
struct HubDelivery {
  std::string source;
  SyncFile file;
  std::map<std::string, DeliveryTarget> targets;
  bool transfer = false;
  bool collected = false;  // the record came from the clipboard, not a marker change
  bool settled = false;  // its spool reference is given up; kept for status only
  std::uint64_t settled_order = 0;
};
inline constexpr std::size_t kHubMaxFileControls = 10'000;
// Settled deliveries kept for the senders' status questions; older ones are dropped.
inline constexpr std::size_t kHubKeptSettledDeliveries = 256;

// A path reference announced before its file: kept until the owner reports the file ready
// (then logged for `recipients`) or failed, or the owner leaves the group.
struct HubReservation {
  SyncChange change;                           // as announced, without its file
  std::optional<SyncOrganization> organization;  // merged from later changes while pending
  SyncScope scope;                             // the owner's effective scope, narrowed since
  std::string origin;
  std::set<std::string> recipients;
  std::optional<std::string> ready_digest;     // set once the ready report was accepted
  bool blocked = false;
  std::optional<bool> favorite;
  // Its owner's reference sent again whole (a restart): the members that have it keep
  // getting its edits while the file goes to those that lack it.
  bool resent = false;
  // Staged by the host from its own store for returning members that lack the record
  // (`host_owed`); they learn the key only with its file. Its owner's own send replaces it.
  bool owed = false;
};

struct HubState {
  std::string host_peer_id;
  SyncScope host_scope = default_sync_scope();
  std::deque<ChangeLogEntry> change_log;
  std::map<std::string, HubMember> members;  // ordered by peer id, as the peer list is
  std::map<std::array<std::uint8_t, 16>, std::string> device_bindings;
  std::map<std::string, std::string> trusted_devices;  // device id -> peer id
  // Peer ids of devices this hub's user forgot: every request under one is refused.
  std::set<std::string> removed_peers;
  std::unordered_map<std::string, SyncRecordKind> record_kinds;
  std::unordered_set<std::string> withheld_keys;
  std::map<TransferDigest, TransferDigest> transfer_registry;  // key -> targets and content
  std::shared_ptr<LanSendSpool> spool;  // the hub's file area; none: no file is ever ready
  std::map<std::string, TransferControl> file_controls;
  std::map<std::string, HubUpload> uploads;
  std::map<std::string, HubDelivery> deliveries;
  std::map<std::string, HubReservation> auto_file_reservations;
  std::uint64_t settled_deliveries = 0;
  std::map<std::string, LiveTextSource> live_text_sources;
  std::map<std::string, std::map<std::string, std::shared_ptr<const LiveText>>> live_text_inboxes;
  std::uint64_t change_log_bytes = 0;
  // The latest state of every record routed in the session, for members that come (back)
  // into the group after its changes were settled; bounded by kHubMaxRecordStateBytes.
  std::map<std::string, SyncChange> record_states;
  std::uint64_t record_state_bytes = 0;
  std::uint64_t change_sequence = 0;
  std::uint64_t join_generation = 0;
  std::uint64_t live_text_version = 0;
  std::uint32_t interval_seconds = 5;
  std::size_t max_members = kHubMaxMembers;
  std::size_t max_record_keys = hub_session_key_limit();
  // A batch was refused for the key limit: the host starts the next session.
  bool session_full = false;
  // What the previous session of this hosting had logged for members and they had not
  // acknowledged: each gets its part when it comes back by resume_join.
  std::deque<ChangeLogEntry> owed;
  std::uint64_t owed_bytes = 0;
  // Records the host's own store knows and a returning member does not (what relayed them to
  // the host is gone): key -> those members. The host's next round sends them from its store.
  std::map<std::string, std::set<std::string>> host_owed;
  // Members of an earlier session of this hosting that have not come back yet.
  std::set<std::string> returning;
  // Every member that was in this hosting, over its sessions.
  std::set<std::string> members_here;
  // A member came back into this hosting for the first time: what the hub that relayed the
  // host's own records to it took may never have reached its store (a host killed with its
  // store behind), so the host's next round offers its own records again.
  bool host_records_again = false;
  HubClock clock = hub_boot_clock();
};

// A hub whose only member is the host (default sending rule, the hub's scope).
HubState hub_state_new(std::string host_peer_id, std::string host_name, std::uint32_t interval_seconds,
                       SyncScope scope, HubClock clock = hub_boot_clock());

// The next session of the same hosting: the host alone again, with the same peer id, name,
// scope, interval, trusted devices and file area, live-text versions that go on from the
// ended one, and what the ended one still owed its members.
HubState hub_state_next_session(HubState& ended);

// ---- members and replies

// The host's scope for the host; its categories with the member's rule for a member; with
// the default rule for anyone else.
SyncScope hub_member_scope(const HubState& hub, const std::string& peer_id);
std::vector<PeerInfo> clone_hub_peer_table(const HubState& hub);
Response hub_delivery_new(const HubState& hub, const std::string& peer_id, std::uint64_t cursor,
                          std::vector<SyncEvent> events);
void hub_insert_member(HubState& hub, const std::string& peer_id, const std::string& name);
// Drops bindings, live texts and inboxes of members that are gone, and the front of the
// change log that every remaining recipient has acknowledged.
void hub_settle_deliveries(HubState& hub);
// Removes members (never the host) silent for 3 x interval + 15 s, then settles.
void hub_expire_stale_peers(HubState& hub);
// Anyone holding the group secret can speak for any member, so a member's requests coming
// from another host is worth a log line: notes the host of `peer_address` for the member
// and answers the earlier host when it differs (nothing for a first sighting or a
// departed member).
std::optional<std::string> hub_note_member_address(HubState& hub, const std::string& peer_id,
                                                   const std::string& peer_address);
LanResult<Response> hub_join_member(HubState& hub, const std::string& name);
LanStatus hub_validate_known_keys(const HubState& hub, const std::vector<KnownRecord>& known);
LanStatus hub_bind_device(HubState& hub, const std::array<std::uint8_t, 16>& device, const std::string& peer_id);
// The user forgot the device: its member (bound to it, or under one of `peers`) goes as a
// leave would, it is no longer trusted for a resumed join, and any later request under
// those peer ids is refused with "SYNC_AUTO_CONNECT_UNTRUSTED". True when a member went.
bool hub_remove_device(HubState& hub, const std::string& device_id, std::set<std::string> peers);
// The devices trusted for a resumed join (device id -> peer id). A device paired again after
// a forget is served again under the peer id it is trusted with.
void hub_set_trusted_devices(HubState& hub, std::map<std::string, std::string> devices);
void hub_refresh_host_member(HubState& hub);

// ---- changes

struct SenderView {
  SyncScope scope;
  std::uint64_t generation = 0;
};
// The whole batch is checked before anything is logged; the first failing check decides.
LanStatus hub_route_changes(HubState& hub, const std::string& sender, std::vector<SyncChange> changes,
                            const std::optional<SenderView>& view = std::nullopt);
// A member of the room that comes back (resume_join), also after it expired, is sent what
// the session holds of every record it does not know (its own records excepted): what it
// missed while away. A new member gets only what is made after its join.
void hub_backfill_member(HubState& hub, const std::string& peer_id);
// The returning member's own records it did not name (a restart lost what it knew): each
// becomes known to it again, so later edits of others reach it, and what the session holds
// of it is sent, which carries what others changed while it was away (a path reference's
// without the file, which the member has). Only what its join named counts as known: one back
// before it expired still has its keys here, though its launch lost them.
void hub_backfill_own(HubState& hub, const std::string& peer_id, const std::vector<KnownRecord>& named);
// The record's state as it stands after `c`, kept for members that come back.
void hub_keep_record_state(HubState& hub, const SyncChange& c);
// A kept path reference's state as a device that has its file takes it back (its own device,
// or a member that took the file): the favourite and organisation as an update without the
// file; none when empty.
std::optional<SyncChange> hub_own_path_state(const SyncChange& kept);
// The kept state of one record logged for `peer_id` alone; false when the log is full.
bool hub_log_kept_state_for(HubState& hub, const std::string& peer_id, const SyncChange& change);
// The returning member's part of what the previous session owed it, logged for it now.
void hub_backfill_owed(HubState& hub, const std::string& peer_id);
// After the backfills: what the host knows and the returning member still does not (its own
// records excepted) becomes the host's to send (`host_owed`).
void hub_note_host_owed(HubState& hub, const std::string& peer_id);
// The host's records rebuilt whole from its store for `host_owed`: each logged only for the
// members it is owed to that are present and still lack it, under the host's view. With the
// log full it goes back into `host_owed`.
void hub_route_host_owed(HubState& hub, std::vector<SyncChange> changes,
                         const std::map<std::string, std::set<std::string>>& owed, const SenderView& view);
LanResult<Response> hub_collect_member_changes(const HubState& hub, const std::string& peer_id,
                                               std::uint64_t cursor,
                                               std::size_t max_events = std::numeric_limits<std::size_t>::max());
LanResult<Response> hub_handle_exchange(HubState& hub, const std::string& peer_id, std::uint64_t sequence,
                                        std::uint64_t cursor, std::vector<SyncChange> changes,
                                        std::optional<std::uint32_t> interval_seconds,
                                        const std::optional<ScopePatch>& scope);
// One record sent once to the named members, outside anybody's scope: logged as a one-time
// entry for them. The same key again with the same targets and content is a repeat.
LanResult<Response> hub_handle_transfer(HubState& hub, const std::string& sender,
                                        const std::vector<std::string>& targets, SyncChange change);
// Stores the rule and flags, then narrows what is queued under the new scope.
void hub_apply_scope_update(HubState& hub, const std::string& peer_id, const ScopePatch& update);

// ---- files (hub_files.cpp)

struct HubContext;

bool request_is_file_kind(const Request& request);
// One file request wholly under the hub lock (the in-process caller's form).
LanResult<Response> hub_handle_file_request(HubState& hub, Request request);
// The file request of a member over the network: checks and bookkeeping under the hub
// lock, the chunk's disk work outside it, then the reply under the lock again.
LanResult<Response> hub_handle_file_request_unlocked(HubContext& context, Request request);
// A transfer's file must have reached the hub's spool under the key or the sender.
LanStatus hub_transfer_file_ready(HubState& hub, const std::string& sender, const SyncChange& change);
void hub_register_delivery(HubState& hub, const std::string& source, const SyncChange& change,
                           const std::set<std::string>& targets);
// Targets of a delivery that failed and have not received: a repeat queues for them.
std::set<std::string> hub_open_delivery_targets(HubState& hub, const std::string& key);
std::vector<FileReceipt> hub_delivery_receipts(const HubState& hub, const HubDelivery& delivery);
void hub_forget_upload(HubState& hub, const std::string& key);
// The settle pass's file part: cancels departed members' uploads, releases finished and
// abandoned deliveries once, and drops the oldest settled ones past the bound.
void hub_settle_files(HubState& hub);

// The hosting device's own file to members in one hop: staged straight into the hub's
// spool (no upload to itself), then delivered as a member's is. `cancelled` ends the
// staging.
LanStatus hub_host_send_file(HubContext& context, const std::string& path, const std::string& request_id,
                             const std::vector<std::string>& targets, const std::atomic<bool>& cancelled);
// The same with the job's own gate (pause and cancel), the staging's progress and the name
// the file travels under.
LanStatus hub_host_send_file_staged(HubContext& context, const std::string& path, const std::string& name,
                                    const std::string& request_id, const std::vector<std::string>& targets,
                                    const StageGate& gate, const StageProgress& progress);

// ---- automatic files (hub_auto_files.cpp)

// The owner's announcement of new path references: all checked before any is kept. The
// host's own round passes its effective scope and generation as `view`.
LanResult<Response> hub_auto_file_reservations(HubState& hub, const std::string& sender,
                                               const std::vector<SyncChange>& changes,
                                               const std::optional<SenderView>& view = std::nullopt);
// Path references of `host_owed` rebuilt by the host (each its change without the file): each
// reserved, with the host as its source, for the members it is owed to that are present, still
// lack it and did not receive its file in this session (those are logged the group's state, or
// owed again while the log is full). Answers the keys whose file the host is to stage now.
std::set<std::string> hub_reserve_host_owed_files(HubState& hub, const std::vector<SyncChange>& changes,
                                                  const std::map<std::string, std::set<std::string>>& owed,
                                                  const SenderView& view);
// The owner's file is in the spool: the reservation becomes a delivery and a log entry.
LanResult<Response> hub_accept_auto_file_ready(HubState& hub, const std::string& peer_id, SyncChange change);
// The owner could not upload: the pending reservation is blocked and its key withheld.
LanResult<Response> hub_auto_file_failed(HubState& hub, const std::string& peer_id, const std::string& key,
                                         std::optional<std::uint64_t> selection_generation);
// Flagged blocked, or its change no longer inside its owner's current scope.
bool hub_reservation_withdrawn(const HubState& hub, const std::string& key);
// A routed change for a reserved key whose file is still pending goes into the
// reservation instead of the log; true when it was taken (never for a reference sent
// again, whose change is logged as well for the members that have it).
bool hub_merge_into_reservation(HubState& hub, const SyncChange& change, const SyncScope& sender_scope);
// Scope updates: pending reservations narrowed to their owners' new views.
void hub_narrow_reservations(HubState& hub);
// Pending reservations of members that are gone, with their uploads.
void hub_settle_reservations(HubState& hub);
// The uploads table entry of a file this hub's own device staged for a key.
void lan_hub_offer_file(HubState& hub, const std::string& transfer_key, const SyncFile& file);
void hub_remove_delivery(HubState& hub, const std::string& key);

// ---- the hosting device's own member

SyncScope hub_host_effective_scope(const HubState& hub);
// At most this many changes a host round applies: a short round starts the next session and
// sends the host's next slice sooner; the rest comes in the round right after.
inline constexpr std::size_t kHostPullEvents = 500;
LanResult<Response> hub_pull_for_host(const HubState& hub);
void hub_ack_host_cursor(HubState& hub, std::uint64_t cursor);
// The keys of the log entries addressed to the host's own member that its store has not applied.
std::set<std::string> hub_keys_waiting_for_host(const HubState& hub);
// The last log entry after `after` addressed to the host's own member, 0 when none.
std::uint64_t hub_last_entry_for_host(const HubState& hub, std::uint64_t after);
// Whether the host's own store applied the log up to `target` (or the log it was in is gone).
bool hub_host_applied_to(const HubState& hub, std::uint64_t target);
// How long a member's exchange waits for the host's store to apply what it logged for the
// host: well inside a member's request deadline (10 s). Past it the member is answered
// "SYNC_TIMEOUT", keeps its round and repeats it, so it never counts unapplied records sent.
inline constexpr std::chrono::milliseconds kHostApplyWait{5'000};

// ---- live text

LanResult<Response> hub_live_text_update(HubState& hub, const std::string& sender, std::uint64_t revision,
                                         const std::vector<std::string>& targets, std::string text);
LanResult<Response> lan_live_text_exchange(HubState& hub, const std::string& peer_id, std::uint64_t cursor);

// ---- requests

// What one request handling reaches besides the hub. The seams stand for the hosting
// session: `publish_members` puts the member list into the shared status and emits it;
// `adopt_scope` makes the host's own session take the group's scope after an exchange
// that carried one (its error goes back to the member, the exchange stays applied).
struct HubContext {
  std::mutex session_mutex;  // the hosting session; taken before the hub, only for a scope
  std::mutex hub_mutex;
  HubState hub;
  std::atomic<bool> stopped{false};
  std::function<void(const std::vector<PeerInfo>& peers, std::uint32_t interval_seconds)> publish_members;
  std::function<LanStatus(const SyncScope& scope)> adopt_scope;
  // A member's round is answered as taken only once the host's store holds what it logged for
  // the host, so what a member counts delivered survives a kill of the host. The host's round
  // is asked for at once (`wake_host`) and says each applied pull on `host_applied`.
  std::function<void()> wake_host;
  std::condition_variable host_applied;
  std::uint64_t sessions_begun = 0;  // under hub_mutex: next sessions of this hosting so far
};

// Begins the hub's next session (the key limit), the caller holding hub_mutex. A next session
// begins only once the host's store applied what the ended one logged for it, so a member's
// round still waiting for that apply is answered.
void hub_context_next_session(HubContext& context);

bool request_is_membership(const Request& request);
bool request_carries_scope(const Request& request);

LanResult<Response> hub_handle_request(HubContext& context, Request request, bool scope_flag,
                                       bool membership_flag);

}  // namespace tessmark::lan_sync
