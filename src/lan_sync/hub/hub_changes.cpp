// Changes through the hub: routing a member's batch into the change log, the pull from a
// member's cursor, the exchange round trip with its repeat rule, and scope updates that
// narrow what is still queued. A synced path reference brings its file through an
// automatic reservation (hub_auto_files.cpp), never inside an exchange.
#include <algorithm>
#include <limits>
#include <map>

#include "lan_sync/hub/hub.h"
#include "lan_sync/wire/change_checks.h"
#include "support/hash.h"

namespace tessmark::lan_sync {

namespace {

// The selected field is optional, so this and is_unmarked are not opposites: a change without an
// organization, or with one that leaves selected unset, is neither. An edit that only touches tags
// therefore never runs the readmit or withdraw steps in hub_route_changes.
bool is_marked(const SyncChange& c) { return c.organization && c.organization->selected == true; }
bool is_unmarked(const SyncChange& c) { return c.organization && c.organization->selected == false; }

// Clamps at the maximum instead of wrapping, because the sums are compared with a size limit and a
// wrapped sum would look small and pass. With a two below the maximum and b = 5, a is above max -
// 5, so the result is the maximum.
std::uint64_t add_saturating(std::uint64_t a, std::uint64_t b) {
  return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

std::string_view collected_flag(SyncRecordKind kind) {
  switch (kind) {
    case SyncRecordKind::kOcr: return "clipboardCollected";
    case SyncRecordKind::kPasteText:
    case SyncRecordKind::kPasteImage: return "pasteClipboardCollected";
    case SyncRecordKind::kPathFile: break;
  }
  return "fileClipboardCollected";
}

// Whether a queued change keeps its content when it goes out under `scope`.
bool delivery_keeps_content(const SyncScope& scope, const SyncChange& change) {
  // The kind test comes first, so a kind the scope does not admit loses its content whatever else
  // it carries. After that a collected change needs the flag for its kind, unless it states a
  // selection; either value, true or false, is enough there.
  if (!sync_scope_admits_kind(scope, change.record_kind)) return false;
  if (!change.collected || scope.flag(collected_flag(change.record_kind))) return true;
  return change.organization && change.organization->selected.has_value();
}

// Which parts a change carries. A trim only ever removes parts, so an unchanged shape
// means an unchanged written form and the logged size still holds.
std::uint32_t change_shape(const SyncChange& c) {
  // The bits are only compared before and after a trim. Favorite plus tags sets bits 3, 6 and 9,
  // giving 8 + 64 + 512 = 584; without the tags it is 72, so the size is measured again. A part
  // that a trim can remove needs its own bit here, or the logged size would go stale.
  std::uint32_t bits = 0;
  const auto put = [&bits](int at, bool on) { bits |= on ? 1u << at : 0u; };
  put(0, c.content.has_value());
  put(1, c.text.has_value());
  put(2, c.image.has_value());
  put(3, c.favorite.has_value());
  put(4, c.annotation.has_value());
  put(5, c.file.has_value());
  put(6, c.organization.has_value());
  if (c.organization) {
    put(7, c.organization->group.has_value());
    put(8, c.organization->pins.has_value());
    put(9, c.organization->tags.has_value());
    put(10, c.organization->note.has_value());
  }
  return bits;
}

}  // namespace

namespace {

// An absent field means the later change said nothing about it, not that it was cleared. A present
// field replaces the kept one whole: a change with only a note leaves the tags as they were, while
// one with tags replaces the entire earlier value.
void merge_organization(SyncOrganization& kept, const SyncOrganization& later) {
  if (later.selection_generation) kept.selection_generation = later.selection_generation;
  if (later.selection_rule) kept.selection_rule = later.selection_rule;
  if (later.selected) kept.selected = later.selected;
  if (later.group) kept.group = later.group;
  if (later.pins) kept.pins = later.pins;
  if (later.tags) kept.tags = later.tags;
  if (later.note) kept.note = later.note;
}

// Gives back the bytes the state was counted with, so the size has to be measured before the
// erase. The min keeps the unsigned total from wrapping below zero. An unknown key changes
// nothing.
void hub_forget_record_state(HubState& hub, const std::string& key) {
  if (auto it = hub.record_states.find(key); it != hub.record_states.end()) {
    hub.record_state_bytes -= std::min(hub.record_state_bytes, serialize_sync_change(it->second).size());
    hub.record_states.erase(it);
  }
}

}  // namespace

// The record's state as it stands after `c`: a created change is kept whole, a later one
// laid over it part by part. Past the bound new records are not kept.
void hub_keep_record_state(HubState& hub, const SyncChange& c) {
  auto it = hub.record_states.find(c.key);
  if (it == hub.record_states.end()) {
    // An update to a record without a kept state is ignored, since a state built from a partial
    // edit would be handed to a newcomer as if it were the whole record.
    if (!c.created) return;
    const std::uint64_t size = serialize_sync_change(c).size();
    if (hub.record_state_bytes + size > kHubMaxRecordStateBytes) return;
    hub.record_states.emplace(c.key, c);
    hub.record_state_bytes += size;
    return;
  }
  // The merge works on a copy, so the stored state stays intact until its old size has been
  // measured for the byte total further down.
  SyncChange next = c.created ? c : it->second;
  if (!c.created) {
    if (c.organization) {
      if (!next.organization) next.organization = SyncOrganization{};
      merge_organization(*next.organization, *c.organization);
    }
    if (c.favorite) next.favorite = c.favorite;
    if (c.content) next.content = c.content;
    if (c.text) next.text = c.text;
    if (c.image) next.image = c.image;
    if (c.annotation) next.annotation = c.annotation;
    if (c.timestamp) next.timestamp = c.timestamp;
    // Once collected, a record stays collected: a later edit that lacks the flag does not clear
    // it, so the scope's collected flags keep applying to the record.
    next.collected = c.collected || next.collected;
  }
  // The kept state stands for the whole record, and members that have never seen the key receive
  // it as its creation, so it stays marked as created even after an update is merged in.
  next.created = true;
  const std::uint64_t before = serialize_sync_change(it->second).size(), after = serialize_sync_change(next).size();
  // Swaps the old size for the new one in the running total: with 1000 bytes held, a state growing
  // from 200 to 260 gives 1060. Both sizes are taken before the state is overwritten.
  hub.record_state_bytes = hub.record_state_bytes - std::min(hub.record_state_bytes, before) + after;
  it->second = std::move(next);
}

// A created path reference's state without its file, as an update, for a device that has the
// file: its owner, or a member that took it.
std::optional<SyncChange> hub_own_path_state(const SyncChange& kept) {
  SyncChange own;
  own.key = kept.key;
  own.record_kind = kept.record_kind;
  own.collected = kept.collected;
  own.favorite = kept.favorite;
  own.organization = kept.organization;
  // With neither a favorite nor an organization there is nothing to tell the device, so no change
  // is made and hub_backfill_own merely marks the key as known.
  if (!own.favorite && !own.organization) return std::nullopt;
  return own;
}

// Queues one kept state for a single member. The limit is tested before anything is touched, so on
// false neither the sequence nor the log has moved and the caller can leave the record for later.
bool hub_log_kept_state_for(HubState& hub, const std::string& peer_id, const SyncChange& change) {
  const std::string encoded = serialize_sync_change(change);
  if (add_saturating(hub.change_log_bytes, encoded.size()) > kHubMaxLogBytes) return false;
  ChangeLogEntry entry;
  entry.change = change;
  entry.sequence = ++hub.change_sequence;
  // There is no sending member here, so the origin comes from the key: everything before the first
  // colon, as in "abc" for "abc:12". hub_apply_scope_update later looks up the scope to trim by
  // under this origin.
  entry.origin = change.key.substr(0, change.key.find(':'));
  entry.recipients.insert(peer_id);
  entry.size = encoded.size();
  hub.change_log_bytes += entry.size;
  hub.change_log.push_back(std::move(entry));
  return true;
}

// Brings a member the kept records of others that it does not know yet. The host is left out, as
// are the member's own records, withheld ones and path references.
void hub_backfill_member(HubState& hub, const std::string& peer_id) {
  auto m = hub.members.find(peer_id);
  if (m == hub.members.end() || peer_id == hub.host_peer_id) return;
  const std::string own = peer_id + ":";
  for (const auto& [key, change] : hub.record_states) {
    // Another device's path reference would name a file no delivery offers this member.
    if (key.starts_with(own) || change.record_kind == SyncRecordKind::kPathFile || hub.withheld_keys.contains(key) ||
        m->second.known_keys.contains(key))
      continue;
    // A key becomes known only after its entry is in the log. When the log is full the loop stops,
    // and the remaining keys stay unknown, so a later call can pick them up where this one ended.
    if (!hub_log_kept_state_for(hub, peer_id, change)) break;
    m->second.known_keys.insert(key);
  }
}

// Returns to a member those of its own records that it did not name as still having. Keys in the
// list that belong to other devices are ignored, and records made for a transfer are passed over.
void hub_backfill_own(HubState& hub, const std::string& peer_id, const std::vector<KnownRecord>& named) {
  auto m = hub.members.find(peer_id);
  if (m == hub.members.end() || peer_id == hub.host_peer_id) return;
  const std::string own = peer_id + ":";
  std::unordered_set<std::string> said;
  for (const KnownRecord& k : named)
    if (k.key.starts_with(own)) said.insert(k.key);
  // Once one state does not fit, room stays false and no further state is tried, even a smaller
  // one. Records without a kept state need no log space, so they are still marked as known after
  // that point.
  bool room = true;
  for (const auto& [key, kind] : hub.record_kinds) {
    // Each applier finds the record by its own key.
    if (!key.starts_with(own) || key.find(":transfer-") != std::string::npos || hub.withheld_keys.contains(key) ||
        said.contains(key))
      continue;
    // Without a kept state it is only known again: later edits still reach it.
    if (auto kept = hub.record_states.find(key); kept != hub.record_states.end()) {
      const std::optional<SyncChange> state =
          kind == SyncRecordKind::kPathFile ? hub_own_path_state(kept->second) : kept->second;
      if (state) room = room && hub_log_kept_state_for(hub, peer_id, *state);
      if (!room) continue;  // left to its own send again, which then brings the state back
    }
    m->second.known_keys.insert(key);
  }
}

void hub_backfill_owed(HubState& hub, const std::string& peer_id) {
  if (!hub.members.contains(peer_id)) return;
  // Moves what was held for a returning member into the live log. The entry is copied rather than
  // moved, because other absent members may still be waiting for the same one.
  hub.returning.erase(peer_id);
  // Its own records it has; a fresh session there would take them for another device's.
  const std::string own = peer_id + ":";
  for (ChangeLogEntry& owed : hub.owed) {
    if (!owed.recipients.erase(peer_id) || owed.change.key.starts_with(own)) continue;
    if (add_saturating(hub.change_log_bytes, owed.size) > kHubMaxLogBytes) break;
    // The entry takes a new sequence instead of its old one: the log must stay sorted by sequence
    // for the search in hub_collect_member_changes, and an old number could lie below the member's
    // cursor and be skipped.
    ChangeLogEntry entry{owed.change, ++hub.change_sequence, owed.one_time, owed.origin, {peer_id}, owed.size};
    hub.change_log_bytes += entry.size;
    hub.change_log.push_back(std::move(entry));
  }
  // An owed entry is dropped once nobody waits for it any longer, and its bytes leave the total.
  // Entries with other recipients left stay for them.
  std::erase_if(hub.owed, [&](const ChangeLogEntry& e) {
    if (!e.recipients.empty()) return false;
    hub.owed_bytes -= std::min(hub.owed_bytes, e.size);
    return true;
  });
}

// Notes which records the host knows and this member lacks, leaving out the member's own, transfer
// records and withheld ones. Nothing is queued here, since the changes themselves have to be
// rebuilt first; hub_route_host_owed then sends them.
void hub_note_host_owed(HubState& hub, const std::string& peer_id) {
  auto m = hub.members.find(peer_id);
  auto me = hub.members.find(hub.host_peer_id);
  if (m == hub.members.end() || me == hub.members.end() || peer_id == hub.host_peer_id) return;
  const std::string own = peer_id + ":";
  for (const std::string& key : me->second.known_keys)
    if (!key.starts_with(own) && key.find(":transfer-") == std::string::npos && !hub.withheld_keys.contains(key) &&
        !m->second.known_keys.contains(key))
      hub.host_owed[key].insert(peer_id);
}

// Each change stands alone: one that is unknown, of another kind, withheld or malformed is skipped
// and the rest go on, unlike hub_route_changes, where one bad change refuses the batch.
void hub_route_host_owed(HubState& hub, std::vector<SyncChange> changes,
                         const std::map<std::string, std::set<std::string>>& owed, const SenderView& view) {
  for (SyncChange& c : changes) {
    auto to = owed.find(c.key);
    auto kind = hub.record_kinds.find(c.key);
    if (to == owed.end() || kind == hub.record_kinds.end() || kind->second != c.record_kind || c.file || c.group ||
        hub.withheld_keys.contains(c.key) || !validate_sync_change_size(c) || !validate_sync_event(c))
      continue;
    if (!sync_change_trim(view.scope, c, sync_scope_allows_change(view.scope, c))) continue;
    const std::string encoded = serialize_sync_change(c);
    if (encoded.empty()) continue;
    if (add_saturating(hub.change_log_bytes, encoded.size()) > kHubMaxLogBytes) {
      // Still owed: the next round rebuilds it once the log has room.
      for (const std::string& id : to->second)
        if (auto m = hub.members.find(id); m != hub.members.end() && !m->second.known_keys.contains(c.key))
          hub.host_owed[c.key].insert(id);
      continue;
    }
    ChangeLogEntry entry;
    // The insert both tests and marks: it succeeds only for a member that did not know the key. A
    // member that got the record by another path since it was noted is thereby not served twice.
    for (const std::string& id : to->second)
      if (auto m = hub.members.find(id); m != hub.members.end() && id != hub.host_peer_id &&
                                         m->second.known_keys.insert(c.key).second)
        entry.recipients.insert(id);
    // Tested before the state is kept and a sequence is drawn, so a change nobody needs any more
    // leaves no trace in the log.
    if (entry.recipients.empty()) continue;
    hub_keep_record_state(hub, c);
    entry.sequence = ++hub.change_sequence;
    entry.origin = c.key.substr(0, c.key.find(':'));
    entry.size = encoded.size();
    entry.change = std::move(c);
    hub.change_log_bytes += entry.size;
    hub.change_log.push_back(std::move(entry));
  }
}

LanStatus hub_route_changes(HubState& hub, const std::string& sender, std::vector<SyncChange> changes,
                            const std::optional<SenderView>& given_view) {
  auto sender_it = hub.members.find(sender);
  if (sender_it == hub.members.end()) return lan_fail(LanFailure::kSessionExpired);
  const HubMember& from = sender_it->second;
  // A given view wins. Otherwise the host is judged by its own scope, and another member by what
  // its present scope shares with the one stored at its last exchange, so a scope widened in
  // between does not yet apply to this batch.
  SenderView view;
  if (given_view)
    view = *given_view;
  else if (sender == hub.host_peer_id)
    view = {hub.host_scope, hub.join_generation};
  else
    view = {sync_scope_common(hub_member_scope(hub, sender), from.scope), from.exchanged_generation};
  if (changes.size() > kHubMaxBatch) return lan_fail(LanFailure::kTooManyChanges);

  const std::string prefix = sender + ":";
  // Holds the keys this batch creates, so that later changes in it may refer to them. Creating
  // "a:1" and then editing it passes; the edit placed first is refused, because the key is then
  // neither known to the sender nor in this map.
  std::unordered_map<std::string, SyncRecordKind> batch_keys;
  std::uint64_t batch_bytes = 0;
  for (const SyncChange& c : changes) {
    if (auto ok = validate_sync_change_size(c); !ok) return ok;
    if (c.key.find(":transfer-") != std::string::npos) return lan_fail(LanFailure::kRecordOutsideSession);
    auto known_kind = hub.record_kinds.find(c.key);
    if (c.created) {
      // A key that already exists may be created again in two ways only: marked, by a sender that
      // knows it, or not marked, as a plain resend. Both need the same kind; otherwise the
      // creation is refused as a wrong origin.
      const bool reannounced = known_kind != hub.record_kinds.end() && known_kind->second == c.record_kind &&
                               from.known_keys.contains(c.key) && is_marked(c);
      if (!c.key.starts_with(prefix)) return lan_fail(LanFailure::kInvalidRecordOrigin);
      // Its own record sent again (after a restart, an outage or a failover) by the device
      // that made it: it goes to the members that lack it.
      const bool resent = known_kind != hub.record_kinds.end() && known_kind->second == c.record_kind && !is_marked(c);
      if (!reannounced && !resent) {
        if (known_kind != hub.record_kinds.end()) return lan_fail(LanFailure::kInvalidRecordOrigin);
        if (!batch_keys.emplace(c.key, c.record_kind).second) return lan_fail(LanFailure::kInvalidRecordOrigin);
      }
    } else if (!from.known_keys.contains(c.key) && !batch_keys.contains(c.key)) {
      return lan_fail(LanFailure::kRecordOutsideSession);
    }
    SyncRecordKind kind{};
    if (known_kind != hub.record_kinds.end()) {
      kind = known_kind->second;
    } else if (auto b = batch_keys.find(c.key); b != batch_keys.end()) {
      kind = b->second;
    } else {
      return lan_fail(LanFailure::kInvalidData);
    }
    if (kind != c.record_kind) return lan_fail(LanFailure::kInvalidData);
    if (auto ok = validate_sync_event(c); !ok) return ok;
    if (c.group) return lan_fail(LanFailure::kInvalidData);
    // A synced change brings its file through a reservation, never inside an exchange.
    if (c.file) return lan_fail(LanFailure::kFileNotReady);
    batch_bytes = add_saturating(batch_bytes, serialize_sync_change(c).size());
  }
  // Only keys new to the hub are in batch_keys, so resent records do not use up the limit. With a
  // limit of 1000 and 998 keys held, two new ones fit and three refuse the whole batch and set the
  // full flag.
  if (batch_keys.size() + hub.record_kinds.size() > hub.max_record_keys) {
    hub.session_full = true;
    return lan_fail(LanFailure::kSessionLimit);
  }
  hub_settle_deliveries(hub);
  // Tested once for the whole batch, before its first change is applied, so a full log refuses the
  // batch instead of taking part of it.
  if (add_saturating(batch_bytes, hub.change_log_bytes) > kHubMaxLogBytes) return lan_fail(LanFailure::kQueueFull);

  for (SyncChange& c : changes) {
    const bool allowed = sync_scope_allows_change(view.scope, c);
    std::optional<std::unordered_set<std::string>> lacking;  // a record sent again goes only to these
    if (c.created) {
      auto known_kind = hub.record_kinds.find(c.key);
      // A marked record announced again that the scope does not allow is passed over entirely, so
      // neither its withheld state nor anything queued for it changes.
      if (known_kind != hub.record_kinds.end() && is_marked(c) && !allowed) continue;
      const bool fresh = hub.record_kinds.emplace(c.key, c.record_kind).second;
      if (!fresh && !is_marked(c)) {
        // Collects the members for which the key is new and marks it known to them in the same
        // step. If A resends after losing its known keys, B has the record and C does not, then A
        // and C are listed, and B gets nothing twice.
        lacking.emplace();
        for (auto& [id, member] : hub.members)
          if (member.known_keys.insert(c.key).second) lacking->insert(id);
        // Sent again by a device that lost what it had exchanged (a restart): the state the
        // group holds may carry later edits of others, so it stays, and is what goes out.
        if (auto kept = hub.record_states.find(c.key); kept != hub.record_states.end()) c = kept->second;
      }
      if (is_marked(c) && allowed) hub.withheld_keys.erase(c.key);
      // The key was still entered in the record kinds and is made known to the members, so later
      // edits to it pass the checks above and are then dropped quietly further down. A marked
      // announcement that is allowed lifts this again.
      if (!allowed) hub.withheld_keys.insert(c.key);
      // Every present member gets a new key, also one that joined after the sender's last
      // exchange: a record made between that join and the sender's next round would else
      // never reach it (nothing sends it again later). A fresh key is in nobody's set yet,
      // so nothing arrives twice, and the sender stays among its own recipients.
      if (fresh)
        for (auto& [id, member] : hub.members) member.known_keys.insert(c.key);
    }
    // Unmarking withdraws the record: its state is forgotten so no newcomer is given it, and
    // entries still queued lose their recipients. This has to run before the unmarking change gets
    // its own entry, or that entry would be emptied too and members would not hear of it.
    if (is_unmarked(c) && allowed) {
      hub_forget_record_state(hub, c.key);
      for (ChangeLogEntry& entry : hub.change_log)
        if (entry.change.key == c.key) entry.recipients.clear();
      if (auto r = hub.auto_file_reservations.find(c.key); r != hub.auto_file_reservations.end()) r->second.blocked = true;
      if (auto d = hub.deliveries.find(c.key); d != hub.deliveries.end() && !d->second.transfer) {
        hub.file_controls[c.key].cancelled = true;
        hub_remove_delivery(hub, c.key);
      }
    }
    // A record whose file is not at the hub yet takes its later changes into its reservation.
    if (hub_merge_into_reservation(hub, c, view.scope)) continue;
    if (hub.withheld_keys.contains(c.key)) continue;
    if (!sync_change_trim(view.scope, c, allowed)) continue;
    // Kept after the trim, so a backfill cannot hand out parts that the sender's scope took away.
    // It also comes before the test for an empty lacking set, so the state is brought up to date
    // even when no member needs an entry.
    hub_keep_record_state(hub, c);
    if (lacking && lacking->empty()) continue;
    ChangeLogEntry entry;
    if (lacking)
      entry.recipients = std::move(*lacking);
    else
      for (const auto& [id, member] : hub.members)
        if (member.known_keys.contains(c.key)) entry.recipients.insert(id);
    ++hub.change_sequence;
    std::string encoded = serialize_sync_change(c);
    if (encoded.empty()) return lan_fail(LanFailure::kInvalidData);
    entry.size = encoded.size();
    entry.sequence = hub.change_sequence;
    entry.origin = sender;
    entry.change = std::move(c);
    hub.change_log_bytes += entry.size;
    hub.change_log.push_back(std::move(entry));
  }
  return {};
}

LanResult<Response> hub_collect_member_changes(const HubState& hub, const std::string& peer_id,
                                               std::uint64_t cursor, std::size_t max_events) {
  auto member = hub.members.find(peer_id);
  // A cursor below the acknowledged one is refused, since the member has already confirmed those
  // entries and the log need not hold them any longer.
  if (member == hub.members.end() || cursor < member->second.acked_cursor) return lan_fail(LanFailure::kSessionExpired);
  std::vector<SyncEvent> events;
  std::uint64_t reached = cursor;
  std::uint64_t total = 0;
  // Entries at or below the cursor sit at the front; skip them without a walk.
  auto first = std::partition_point(hub.change_log.begin(), hub.change_log.end(),
                                    [cursor](const ChangeLogEntry& e) { return e.sequence <= cursor; });
  for (auto it = first; it != hub.change_log.end(); ++it) {
    const ChangeLogEntry& entry = *it;
    if (!entry.recipients.contains(peer_id)) {
      // Entries meant for others still move the cursor on, so the member does not walk over them
      // again at its next pull.
      reached = entry.sequence;
      continue;
    }
    total = add_saturating(total, entry.size);
    // Stops before the cursor moves past this entry, so it comes with the next pull. With two
    // events allowed and entries 5, 7 and 8 for this member and 6 for another, the reply holds 5
    // and 7 with cursor 7, and the next pull begins at 8.
    if (total > kHubReplyBudget || events.size() >= max_events) break;
    SyncChange copy = entry.change;
    bool kept = true;
    // Trims a copy, because the logged entry is shared with other recipients. An entry with
    // nothing left is not sent, yet the cursor passes it. One-time entries were sent by hand and
    // skip the scope.
    if (!entry.one_time) kept = sync_change_trim(hub.host_scope, copy, delivery_keeps_content(hub.host_scope, copy));
    if (kept) events.push_back({entry.sequence, std::move(copy), entry.one_time});
    reached = entry.sequence;
  }
  return hub_delivery_new(hub, peer_id, reached, std::move(events));
}

LanResult<Response> hub_handle_exchange(HubState& hub, const std::string& peer_id, std::uint64_t sequence,
                                        std::uint64_t cursor, std::vector<SyncChange> changes,
                                        std::optional<std::uint32_t> interval_seconds,
                                        const std::optional<ScopePatch>& scope) {
  hub_expire_stale_peers(hub);
  auto it = hub.members.find(peer_id);
  if (it == hub.members.end()) return lan_fail(LanFailure::kSessionExpired);
  // Zero never counts as a repeat and goes on to the sequence check below. For a real repeat, the
  // changes, cursor, interval and scope in the request are all ignored, as they were taken the
  // first time.
  if (sequence != 0 && sequence == it->second.last_sequence) {
    // A repeat of the last accepted exchange: its answer again, nothing taken twice.
    const HubMember& m = it->second;
    if (!m.stored_reply) return lan_fail(LanFailure::kInvalidSequence);
    // The stored reply holds no events, so they are gathered again from the acknowledged cursor
    // and cut at the stored one. If the first answer ended at 40 and the log now reaches 43,
    // entries 41 to 43 are removed here and come with the next exchange.
    auto reply = hub_collect_member_changes(hub, peer_id, m.acked_cursor);
    if (!reply) return reply;
    const StoredReply& stored = *m.stored_reply;
    std::erase_if(reply->events, [&](const SyncEvent& e) { return e.sequence > stored.cursor; });
    reply->cursor = stored.cursor;
    reply->interval_seconds = stored.interval_seconds;
    // The scope may have been narrowed since the first answer, so the repeat uses what both scopes
    // share and trims its events once more to match.
    reply->scope = sync_scope_common(reply->scope, stored.scope);
    reply->peers = stored.peers;
    std::erase_if(reply->events, [&](SyncEvent& e) {
      if (e.one_time) return false;
      return !sync_change_trim(reply->scope, e.change, delivery_keeps_content(reply->scope, e.change));
    });
    return reply;
  }
  // Sequences advance by exactly one: after 7, another 7 was answered above as a repeat, 8 is
  // accepted, and 6 or 9 is refused.
  if (sequence != it->second.last_sequence + 1) return lan_fail(LanFailure::kInvalidSequence);
  if (cursor < it->second.acked_cursor || cursor > hub.change_sequence) return lan_fail(LanFailure::kInvalidSequence);
  if (interval_seconds && *interval_seconds != 3 && *interval_seconds != 5 && *interval_seconds != 10)
    return lan_fail(LanFailure::kInvalidInterval);
  if (scope && scope->selection && !sync_selection_is_valid(*scope->selection)) return lan_fail(LanFailure::kInvalidData);
  // The batch is routed before the new scope and interval take effect, so it is judged by the
  // scope in force until now. If routing fails, last_sequence has not moved and the member may use
  // the same number again.
  if (auto routed = hub_route_changes(hub, peer_id, std::move(changes)); !routed)
    return std::unexpected(routed.error());
  if (interval_seconds) hub.interval_seconds = *interval_seconds;
  if (scope) hub_apply_scope_update(hub, peer_id, *scope);
  // Looked up again because the calls in between can change the hub, and an iterator from before
  // them must not be relied on.
  it = hub.members.find(peer_id);
  if (it == hub.members.end()) return lan_fail(LanFailure::kSessionExpired);
  HubMember& m = it->second;
  m.scope = hub_member_scope(hub, peer_id);
  // Set together with the sequence, since a repeat of this exchange rebuilds its answer from this
  // cursor. Collecting with the same value below is allowed, because only a lower cursor is
  // refused.
  m.acked_cursor = cursor;
  m.last_seen_ms = hub.clock();
  m.last_sequence = sequence;
  m.exchanged_generation = hub.join_generation;
  auto reply = hub_collect_member_changes(hub, peer_id, cursor);
  if (!reply) return reply;
  m.stored_reply = StoredReply{reply->scope, reply->peers, reply->cursor, reply->interval_seconds};
  hub_settle_deliveries(hub);
  return reply;
}

LanResult<Response> hub_handle_transfer(HubState& hub, const std::string& sender,
                                        const std::vector<std::string>& targets, SyncChange change) {
  hub_expire_stale_peers(hub);
  auto from = hub.members.find(sender);
  if (from == hub.members.end()) return lan_fail(LanFailure::kSessionExpired);
  const std::set<std::string> distinct(targets.begin(), targets.end());
  // The set drops duplicates, so a smaller size reveals them: b, c, b gives 2 against 3 and is
  // refused, as are an empty list and a transfer to oneself.
  if (distinct.empty() || distinct.size() < targets.size() || distinct.contains(sender))
    return lan_fail(LanFailure::kTransferInvalidTarget);
  if (auto ok = validate_sync_change_size(change); !ok) return std::unexpected(ok.error());
  if (!change.created || !change.key.starts_with(sender + ":transfer-")) return lan_fail(LanFailure::kInvalidRecordOrigin);
  if (auto ok = validate_sync_event(change); !ok) return std::unexpected(ok.error());
  std::string encoded = serialize_sync_change(change);
  if (encoded.empty()) return lan_fail(LanFailure::kInvalidData);
  std::string shape = sha256_hex(encoded);
  // The targets come from a sorted set, so the same transfer sent to b, c or to c, b has one
  // fingerprint. Reusing the key with other content or other targets gives a different one and is
  // refused below.
  for (const std::string& target : distinct) shape += "\n" + target;
  const TransferDigest key_digest = sha256_digest(change.key);
  const TransferDigest fingerprint = sha256_digest(shape);
  if (auto held = hub.transfer_registry.find(key_digest); held != hub.transfer_registry.end()) {
    if (held->second != fingerprint) return lan_fail(LanFailure::kTransferChanged);
    // A repeat queues again only for targets whose file delivery failed.
    from->second.last_seen_ms = hub.clock();
    const std::set<std::string> open = hub_open_delivery_targets(hub, change.key);
    // With no target left to serve, the repeat is answered as a success and nothing is queued, so
    // a sender that missed the first answer can ask again without harm.
    if (open.empty()) return hub_delivery_new(hub, sender, from->second.acked_cursor, {});
    for (const std::string& target : open)
      if (!hub.members.contains(target)) return lan_fail(LanFailure::kTransferTargetLeft);
    hub_settle_deliveries(hub);
    if (add_saturating(hub.change_log_bytes, encoded.size()) > kHubMaxLogBytes) return lan_fail(LanFailure::kQueueFull);
    // The old errors are cleared so the new attempt starts fresh. The at calls throw for a missing
    // entry, so this relies on the open targets coming from this very delivery.
    for (const std::string& target : open) hub.deliveries.at(change.key).targets.at(target).error.reset();
    ChangeLogEntry again;
    again.sequence = ++hub.change_sequence;
    again.one_time = true;
    again.origin = sender;
    again.recipients.insert(open.begin(), open.end());
    again.size = encoded.size();
    again.change = std::move(change);
    hub.change_log_bytes += again.size;
    hub.change_log.push_back(std::move(again));
    return hub_delivery_new(hub, sender, from->second.acked_cursor, {});
  }
  if (auto ready = hub_transfer_file_ready(hub, sender, change); !ready) return std::unexpected(ready.error());
  for (const std::string& target : distinct)
    if (!hub.members.contains(target)) return lan_fail(LanFailure::kTransferTargetLeft);
  if (hub.transfer_registry.size() >= kHubMaxTransfers) return lan_fail(LanFailure::kSessionLimit);
  hub_settle_deliveries(hub);
  if (add_saturating(hub.change_log_bytes, encoded.size()) > kHubMaxLogBytes) return lan_fail(LanFailure::kQueueFull);
  // Registered only after the checks have passed, so a transfer refused for a missing target or a
  // full log can be tried again under the same key.
  hub.transfer_registry.emplace(key_digest, fingerprint);
  from->second.last_seen_ms = hub.clock();
  ChangeLogEntry entry;
  entry.sequence = ++hub.change_sequence;
  entry.one_time = true;
  entry.origin = sender;
  entry.recipients.insert(distinct.begin(), distinct.end());
  entry.size = encoded.size();
  // Must run before the change is moved into the entry, as it still reads it.
  hub_register_delivery(hub, sender, change, distinct);
  entry.change = std::move(change);
  hub.change_log_bytes += entry.size;
  hub.change_log.push_back(std::move(entry));
  return hub_delivery_new(hub, sender, from->second.acked_cursor, {});
}

void hub_apply_scope_update(HubState& hub, const std::string& peer_id, const ScopePatch& update) {
  bool rule_changed = false;
  if (update.selection) {
    // Compared before the new rule is stored, as afterwards the two would match. The host's rule
    // lives in the hub's scope, any other member's in its own sending_rule.
    rule_changed = *update.selection != hub_member_scope(hub, peer_id).selection;
    if (peer_id == hub.host_peer_id)
      hub.host_scope.selection = *update.selection;
    else if (auto m = hub.members.find(peer_id); m != hub.members.end())
      m->second.sending_rule = *update.selection;
  }
  ScopePatch flags_only = update;
  // The flags are shared by the whole group while a selection belongs to one member, so it is
  // removed here; otherwise a member's rule would overwrite the host's.
  flags_only.selection.reset();
  hub.host_scope = scope_patch_apply(hub.host_scope, flags_only);
  hub_narrow_reservations(hub);
  // Synced files still on their way that the new scope no longer sends are withdrawn;
  // files sent by hand go whatever the scope.
  std::vector<std::string> withdrawn;
  for (const auto& [key, delivery] : hub.deliveries) {
    if (delivery.transfer || delivery.settled) continue;
    const bool open = std::any_of(delivery.targets.begin(), delivery.targets.end(),
                                  [](const auto& t) { return !t.second.received; });
    const bool out_of_scope = !hub.host_scope.flag("files") ||
                              (delivery.collected && !hub.host_scope.flag("fileClipboardCollected"));
    // A changed rule only withdraws files that come from the member who changed it, while a flag
    // turned off withdraws matching files from all sources. Keys are gathered first because
    // removing a delivery while walking the map could break the loop.
    if (open && ((rule_changed && delivery.source == peer_id) || out_of_scope)) withdrawn.push_back(key);
  }
  for (const std::string& key : withdrawn) {
    hub.file_controls[key].cancelled = true;
    hub.withheld_keys.insert(key);
    hub_remove_delivery(hub, key);
  }
  for (auto& [id, member] : hub.members) {
    const SyncScope view = hub_member_scope(hub, id);
    if (id == peer_id && rule_changed) member.scope.selection = view.selection;
    // Scopes are only narrowed here, apart from the changed selection above. A wider scope reaches
    // a member at its next exchange, which sets its scope afresh.
    member.scope = sync_scope_common(member.scope, view);
  }
  // Under the hub lock with the log near 96 MiB: only entries the trim changed are written
  // again, so a scope change does not stall every member for a full re-encoding.
  hub.change_log_bytes = 0;
  // Many entries share an origin, so each origin's scope is worked out once and reused for the
  // rest of the log.
  std::map<std::string, SyncScope> views;
  for (ChangeLogEntry& entry : hub.change_log) {
    if (!entry.one_time) {
      auto view = views.find(entry.origin);
      if (view == views.end()) view = views.emplace(entry.origin, hub_member_scope(hub, entry.origin)).first;
      const std::uint32_t before = change_shape(entry.change);
      // An entry trimmed to nothing loses its recipients but stays in place, which keeps the log's
      // order; members pulling past it simply step over it.
      if (!sync_change_trim(view->second, entry.change, sync_scope_allows_change(view->second, entry.change)))
        entry.recipients.clear();
      if (change_shape(entry.change) != before) entry.size = serialize_sync_change(entry.change).size();
    }
    // The total is rebuilt from zero, so one-time entries and emptied ones have to be counted as
    // well, since they still sit in the log.
    hub.change_log_bytes += entry.size;
  }
}

}  // namespace tessmark::lan_sync
