// Automatic files at the hub: a member announces its new path references before their
// files (a reservation fixes who receives each), uploads each file under the record's own
// key and reports it ready; the report turns the reservation into a delivery and a log
// entry. A failed upload, a narrowed scope or the owner leaving the group ends a pending
// reservation without anything reaching the recipients.
//
//   reserved --ready report--> accepted (digest kept; a repeat is answered, a change refused)
//      |--failed report / unmarked / out of scope--> blocked (key withheld)
//      \--owner gone--> dropped, with its upload
#include <limits>

#include "lan_sync/files/upload_registry.h"
#include "lan_sync/hub/hub.h"
#include "lan_sync/wire/change_checks.h"
#include "support/hash.h"

namespace tessmark::lan_sync {

namespace {

std::optional<std::uint64_t> selection_generation(const SyncChange& c) {
  return c.organization ? c.organization->selection_generation : std::nullopt;
}

// A change that marks the record again under a newer selection than the stored one.
bool newer_mark(const SyncChange& change, const SyncChange& stored) {
  if (!change.organization || change.organization->selected != true) return false;
  const auto fresh = change.organization->selection_generation;
  if (!fresh) return false;
  const auto held = selection_generation(stored);
  return !held || *held < *fresh;
}

bool marked_again(const SyncChange& c) { return c.organization && c.organization->selected == true; }

// The sender's own reference of this session announced again whole and unmarked (a restart
// lost what it had exchanged), with no file of its own still pending (one the host stages for
// returning members gives way to it).
bool sent_again(const HubState& hub, const SyncChange& c) {
  auto kind = hub.record_kinds.find(c.key);
  if (kind == hub.record_kinds.end() || kind->second != SyncRecordKind::kPathFile || marked_again(c)) return false;
  auto held = hub.auto_file_reservations.find(c.key);
  return held == hub.auto_file_reservations.end() || held->second.ready_digest.has_value() || held->second.owed;
}

std::uint64_t reserve_add_saturating(std::uint64_t a, std::uint64_t b) {
  return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

// The organisation that remains of `organization` on a copy of `change` under `scope`.
std::optional<SyncOrganization> trimmed_organization(const SyncChange& change,
                                                     const std::optional<SyncOrganization>& organization,
                                                     const SyncScope& scope) {
  SyncChange copy = change;
  copy.organization = organization;
  (void)sync_change_trim(scope, copy, sync_scope_allows_change(scope, copy));
  return copy.organization;
}

bool spool_holds_complete(LanSendSpool& spool, const SyncFile& file) {
  std::lock_guard lock(spool.mutex);
  auto held = spool.files.find(file.sha256);
  return held != spool.files.end() && held->second.size == file.size;
}

Response member_reply(const HubState& hub, const std::string& peer_id) {
  auto m = hub.members.find(peer_id);
  return hub_delivery_new(hub, peer_id, m == hub.members.end() ? 0 : m->second.acked_cursor, {});
}

LanStatus check_announced(const HubState& hub, const HubMember& from, const std::string& sender,
                          const SyncChange& c, std::unordered_set<std::string>& fresh) {
  const std::string prefix = sender + ":path-";
  if (!c.key.starts_with(prefix)) return lan_fail(LanFailure::kInvalidRecordOrigin);
  if (c.key.size() == prefix.size() || c.key.find(":transfer-") != std::string::npos || !c.created ||
      c.record_kind != SyncRecordKind::kPathFile || !c.timestamp || c.file || c.content || c.text || c.image ||
      c.annotation)
    return lan_fail(LanFailure::kInvalidData);
  // The size and shape checks ask a created reference for its file, which only follows later.
  SyncChange measured = c;
  measured.created = false;
  if (auto ok = validate_sync_change_size(measured); !ok) return ok;
  if (auto ok = validate_sync_event(measured); !ok) return ok;
  if (sent_again(hub, c)) return {};
  if (auto held = hub.auto_file_reservations.find(c.key); held != hub.auto_file_reservations.end()) {
    if (held->second.origin != sender) return lan_fail(LanFailure::kTransferChanged);
    if (!newer_mark(c, held->second.change) && !sync_change_eq(c, held->second.change))
      return lan_fail(LanFailure::kTransferChanged);
    return {};
  }
  if (auto kind = hub.record_kinds.find(c.key); kind != hub.record_kinds.end()) {
    if (kind->second != SyncRecordKind::kPathFile || !from.known_keys.contains(c.key) || !marked_again(c))
      return lan_fail(LanFailure::kInvalidRecordOrigin);
    return {};
  }
  if (!fresh.insert(c.key).second) return lan_fail(LanFailure::kInvalidRecordOrigin);
  return {};
}

// A reference its owner sends again whole: the state the group holds stays and is what goes
// out. The owner, if it lacks the key, gets that state without the file it has; the members
// that lack it take the file through a reservation as for a new reference.
void reserve_sent_again(HubState& hub, const std::string& sender, const SyncChange& c, const SyncScope& scope) {
  std::set<std::string> lacking;
  bool sender_lacks = false;
  for (auto& [id, member] : hub.members) {
    if (!member.known_keys.insert(c.key).second) continue;
    if (id == sender)
      sender_lacks = true;
    else
      lacking.insert(id);
  }
  // Those whose fetch of the first delivery did not finish (the owner left meanwhile) lack the file.
  if (auto first = hub.deliveries.find(c.key); first != hub.deliveries.end())
    for (const auto& [id, target] : first->second.targets)
      if (!target.received && id != sender && hub.members.contains(id)) lacking.insert(id);
  hub.file_controls.erase(c.key);  // a cancel from when the owner left ends no new upload
  auto kept = hub.record_states.find(c.key);
  if (sender_lacks && kept != hub.record_states.end())
    if (auto state = hub_own_path_state(kept->second)) (void)hub_log_kept_state_for(hub, sender, *state);
  HubReservation r;
  r.change = c;
  const SyncChange& state = kept != hub.record_states.end() ? kept->second : c;
  r.organization = trimmed_organization(c, state.organization, scope);
  r.scope = scope;
  r.origin = sender;
  r.recipients = std::move(lacking);
  r.resent = true;
  if (scope.flag("fileFavorites")) r.favorite = state.favorite;
  hub.auto_file_reservations.insert_or_assign(c.key, std::move(r));
}

}  // namespace

LanResult<Response> hub_auto_file_reservations(HubState& hub, const std::string& sender,
                                               const std::vector<SyncChange>& changes,
                                               const std::optional<SenderView>& override_view) {
  hub_expire_stale_peers(hub);
  auto from_it = hub.members.find(sender);
  if (from_it == hub.members.end()) return lan_fail(LanFailure::kSessionExpired);
  if (changes.size() > kHubMaxBatch) return lan_fail(LanFailure::kTooManyChanges);
  const HubMember& from = from_it->second;
  SenderView view{sync_scope_common(hub_member_scope(hub, sender), from.scope), from.exchanged_generation};
  if (override_view) view = {sync_scope_common(override_view->scope, view.scope), override_view->generation};

  std::unordered_set<std::string> fresh;
  for (const SyncChange& c : changes)
    if (auto ok = check_announced(hub, from, sender, c, fresh); !ok) return std::unexpected(ok.error());
  if (hub.record_kinds.size() + fresh.size() > hub.max_record_keys) {
    hub.session_full = true;
    return lan_fail(LanFailure::kSessionLimit);
  }

  // Every present member takes a new key, also one that joined after the sender's last
  // exchange, as routing does: a reference announced in between would else never reach it.
  std::set<std::string> present;
  for (const auto& [id, member] : hub.members) present.insert(id);
  for (const SyncChange& c : changes) {
    const bool allowed = sync_scope_allows_change(view.scope, c);
    // Outside the sender's scope now, or withheld, it is left as the session has it.
    if (sent_again(hub, c)) {
      if (allowed && !hub.withheld_keys.contains(c.key)) reserve_sent_again(hub, sender, c, view.scope);
      continue;
    }
    auto held = hub.auto_file_reservations.find(c.key);
    const bool in_session = hub.record_kinds.contains(c.key);
    if (held != hub.auto_file_reservations.end() && !(newer_mark(c, held->second.change) && allowed)) continue;
    if (held == hub.auto_file_reservations.end() && in_session && !allowed) continue;
    std::set<std::string> recipients;
    if (held != hub.auto_file_reservations.end()) {
      recipients = held->second.recipients;
    } else if (in_session) {
      for (const auto& [id, member] : hub.members)
        if (id != sender && member.known_keys.contains(c.key)) recipients.insert(id);
    } else {
      recipients = present;
      recipients.erase(sender);
    }
    if (in_session) {
      hub.withheld_keys.erase(c.key);
      hub.file_controls.erase(c.key);
    }
    hub.record_kinds.emplace(c.key, SyncRecordKind::kPathFile);
    if (!in_session) {
      hub.members.at(sender).known_keys.insert(c.key);
      for (const std::string& id : present) hub.members.at(id).known_keys.insert(c.key);
    }
    if (!allowed) hub.withheld_keys.insert(c.key);
    HubReservation r;
    r.change = c;
    r.organization = trimmed_organization(c, c.organization, view.scope);
    r.scope = view.scope;
    r.origin = sender;
    r.recipients = std::move(recipients);
    r.blocked = !allowed;
    if (view.scope.flag("fileFavorites")) r.favorite = c.favorite;
    hub.auto_file_reservations.insert_or_assign(c.key, std::move(r));
  }
  hub.members.at(sender).last_seen_ms = hub.clock();
  return member_reply(hub, sender);
}

std::set<std::string> hub_reserve_host_owed_files(HubState& hub, const std::vector<SyncChange>& changes,
                                                  const std::map<std::string, std::set<std::string>>& owed,
                                                  const SenderView& view) {
  std::set<std::string> staged;
  for (const SyncChange& c : changes) {
    auto to = owed.find(c.key);
    auto kind = hub.record_kinds.find(c.key);
    if (to == owed.end() || kind == hub.record_kinds.end() || kind->second != SyncRecordKind::kPathFile ||
        c.record_kind != SyncRecordKind::kPathFile || !c.created || c.file || !c.timestamp ||
        hub.withheld_keys.contains(c.key) || !sync_scope_allows_change(view.scope, c))
      continue;
    SyncChange measured = c;
    measured.created = false;
    if (!validate_sync_change_size(measured) || !validate_sync_event(measured)) continue;
    const auto first = hub.deliveries.find(c.key);
    std::set<std::string> lacking;
    for (const std::string& id : to->second) {
      auto m = hub.members.find(id);
      if (m == hub.members.end() || id == hub.host_peer_id || m->second.known_keys.contains(c.key)) continue;
      // A member that took its file in this session has it (a restart lost only the key): it
      // gets the group's state without the file, which may have changed while it was away.
      if (first != hub.deliveries.end())
        if (auto t = first->second.targets.find(id); t != first->second.targets.end() && t->second.received) {
          auto kept = hub.record_states.find(c.key);
          auto state = hub_own_path_state(kept != hub.record_states.end() ? kept->second : c);
          // With the log full it stays unknown and owed, so the next round logs the state.
          if (state && !hub_log_kept_state_for(hub, id, *state)) {
            hub.host_owed[c.key].insert(id);
            continue;
          }
          m->second.known_keys.insert(c.key);
          continue;
        }
      lacking.insert(id);
    }
    if (lacking.empty()) continue;
    if (auto held = hub.auto_file_reservations.find(c.key);
        held != hub.auto_file_reservations.end() && !held->second.ready_digest) {
      // Its file is on its way already: they take it with the others.
      held->second.recipients.insert(lacking.begin(), lacking.end());
      if (!held->second.owed)
        for (const std::string& id : lacking) hub.members.at(id).known_keys.insert(c.key);
      continue;
    }
    HubReservation r;
    r.change = c;
    r.organization = trimmed_organization(c, c.organization, view.scope);
    r.scope = view.scope;
    r.origin = hub.host_peer_id;
    r.recipients = std::move(lacking);
    r.resent = true;  // the members that have it go on getting its edits meanwhile
    r.owed = true;
    if (view.scope.flag("fileFavorites")) r.favorite = c.favorite;
    hub.file_controls.erase(c.key);  // a cancel from when its owner left ends no new delivery
    hub.auto_file_reservations.insert_or_assign(c.key, std::move(r));
    staged.insert(c.key);
  }
  return staged;
}

LanResult<Response> hub_accept_auto_file_ready(HubState& hub, const std::string& peer_id, SyncChange change) {
  hub_expire_stale_peers(hub);
  if (!hub.members.contains(peer_id)) return lan_fail(LanFailure::kSessionExpired);
  if (auto ok = validate_sync_change_size(change); !ok) return std::unexpected(ok.error());
  if (auto ok = validate_sync_event(change); !ok) return std::unexpected(ok.error());
  const std::string key = change.key;
  auto held = hub.auto_file_reservations.find(key);
  if (held == hub.auto_file_reservations.end()) return lan_fail(LanFailure::kRecordOutsideSession);
  HubReservation& r = held->second;
  if (r.origin != peer_id) return lan_fail(LanFailure::kInvalidPeer);
  // The report carries the file; the reservation never does.
  SyncChange without_file = change;
  without_file.file.reset();
  if (!sync_change_eq(without_file, r.change)) {
    const auto reported = selection_generation(change), reserved = selection_generation(r.change);
    const bool stale = reserved && (!reported || *reported < *reserved);
    if (stale) return member_reply(hub, peer_id);
    return lan_fail(LanFailure::kTransferChanged);
  }
  const std::string encoded = serialize_sync_change(change);
  if (encoded.empty()) return lan_fail(LanFailure::kInvalidData);
  const std::string digest = sha256_hex(encoded);
  if (r.ready_digest) {
    if (*r.ready_digest == digest) return member_reply(hub, peer_id);
    return lan_fail(LanFailure::kTransferChanged);
  }
  if (r.blocked || hub.withheld_keys.contains(key)) {
    hub_forget_upload(hub, key);
    return member_reply(hub, peer_id);
  }
  if (!change.file) return lan_fail(LanFailure::kFileNotReady);
  if (auto ok = validate_sync_file(*change.file); !ok) return std::unexpected(ok.error());
  const std::string owner = peer_id == hub.host_peer_id ? std::string("local") : peer_id;
  if (!hub.spool || !spool_holds_complete(*hub.spool, *change.file) ||
      !(lan_upload_holds(*hub.spool, key, change.file->sha256) || lan_upload_holds(*hub.spool, owner, change.file->sha256)))
    return lan_fail(LanFailure::kFileNotReady);

  SyncChange deliver = change;
  deliver.organization = r.organization;
  deliver.favorite = r.favorite;
  const SyncScope scope = sync_scope_common(r.scope, hub_member_scope(hub, peer_id));
  if (!sync_change_trim(scope, deliver, sync_scope_allows_change(scope, deliver)) || !deliver.file)
    return member_reply(hub, peer_id);
  // Kept for members that come back; a reference sent again keeps the group's state.
  if (!hub.record_states.contains(key)) hub_keep_record_state(hub, deliver);
  std::set<std::string> targets;
  for (const std::string& id : r.recipients)
    if (auto m = hub.members.find(id); m != hub.members.end() && !(r.owed && m->second.known_keys.contains(key)))
      targets.insert(id);
  if (targets.empty()) {
    r.ready_digest = digest;
    hub_forget_upload(hub, key);
    hub.members.at(peer_id).last_seen_ms = hub.clock();
    return member_reply(hub, peer_id);
  }
  const std::string written = serialize_sync_change(deliver);
  if (written.empty()) return lan_fail(LanFailure::kInvalidData);
  hub_settle_deliveries(hub);
  if (reserve_add_saturating(hub.change_log_bytes, written.size()) > kHubMaxLogBytes) return lan_fail(LanFailure::kQueueFull);
  // The settle pass may have ended the owner's membership bookkeeping; the reservation
  // and the member were found under this same lock and stay.
  // Sent again while the first delivery of the same file is still being taken: the new
  // targets join it, so those still fetching keep their place.
  auto open = hub.deliveries.find(key);
  if (hub.auto_file_reservations.at(key).resent && open != hub.deliveries.end() && !open->second.settled &&
      open->second.file == *deliver.file) {
    for (const std::string& id : targets) open->second.targets.try_emplace(id);
    hub_forget_upload(hub, key);
  } else {
    hub_register_delivery(hub, peer_id, deliver, targets);
  }
  // Those it was owed to learn the key with its file, so its later edits follow it; a cancel
  // from its owner leaving meanwhile is not this delivery's.
  if (hub.auto_file_reservations.at(key).owed) {
    hub.file_controls.erase(key);
    for (const std::string& id : targets)
      if (auto m = hub.members.find(id); m != hub.members.end()) m->second.known_keys.insert(key);
  }
  hub.change_log_bytes += written.size();
  ChangeLogEntry entry;
  entry.sequence = ++hub.change_sequence;
  entry.origin = peer_id;
  entry.recipients.insert(targets.begin(), targets.end());
  entry.size = written.size();
  entry.change = std::move(deliver);
  hub.change_log.push_back(std::move(entry));
  hub.auto_file_reservations.at(key).ready_digest = digest;
  hub.members.at(peer_id).last_seen_ms = hub.clock();
  return member_reply(hub, peer_id);
}

LanResult<Response> hub_auto_file_failed(HubState& hub, const std::string& peer_id, const std::string& key,
                                         std::optional<std::uint64_t> generation) {
  hub_expire_stale_peers(hub);
  if (!hub.members.contains(peer_id)) return lan_fail(LanFailure::kSessionExpired);
  auto held = hub.auto_file_reservations.find(key);
  if (held == hub.auto_file_reservations.end()) return lan_fail(LanFailure::kRecordOutsideSession);
  if (held->second.origin != peer_id) return lan_fail(LanFailure::kInvalidPeer);
  if (held->second.owed) {
    // The group has the record: only the returning members go without it, nothing is withheld.
    if (!held->second.ready_digest) {
      hub.auto_file_reservations.erase(held);
      hub_forget_upload(hub, key);
    }
    return member_reply(hub, peer_id);
  }
  if (selection_generation(held->second.change) == generation && !held->second.ready_digest) {
    held->second.blocked = true;
    hub.withheld_keys.insert(key);
    hub_remove_delivery(hub, key);
    hub_forget_upload(hub, key);
  }
  return member_reply(hub, peer_id);
}

bool hub_reservation_withdrawn(const HubState& hub, const std::string& key) {
  auto held = hub.auto_file_reservations.find(key);
  if (held == hub.auto_file_reservations.end()) return false;
  if (held->second.blocked) return true;
  return !sync_scope_allows_change(hub_member_scope(hub, held->second.origin), held->second.change);
}

bool hub_merge_into_reservation(HubState& hub, const SyncChange& change, const SyncScope& sender_scope) {
  auto held = hub.auto_file_reservations.find(change.key);
  if (held == hub.auto_file_reservations.end() || held->second.ready_digest) return false;
  HubReservation& r = held->second;
  r.scope = sync_scope_common(r.scope, sender_scope);
  if (!sync_scope_allows_change(r.scope, r.change)) {
    r.blocked = true;
    hub.withheld_keys.insert(change.key);
  }
  if (!r.scope.flag("fileFavorites"))
    r.favorite.reset();
  else if (change.favorite)
    r.favorite = change.favorite;
  if (change.organization) {
    if (!r.organization) r.organization = SyncOrganization{};
    if (change.organization->group) r.organization->group = change.organization->group;
    if (change.organization->pins) r.organization->pins = change.organization->pins;
    if (change.organization->tags) r.organization->tags = change.organization->tags;
    if (change.organization->note) r.organization->note = change.organization->note;
  }
  r.organization = trimmed_organization(r.change, r.organization, r.scope);
  if (r.blocked) hub_remove_delivery(hub, change.key);
  return !r.resent;
}

void hub_narrow_reservations(HubState& hub) {
  std::vector<std::string> noted;
  for (auto& [key, r] : hub.auto_file_reservations) {
    if (r.ready_digest) continue;
    r.scope = sync_scope_common(r.scope, hub_member_scope(hub, r.origin));
    if (!r.scope.flag("fileFavorites")) r.favorite.reset();
    r.organization = trimmed_organization(r.change, r.organization, r.scope);
    if (!sync_scope_allows_change(r.scope, r.change)) {
      r.blocked = true;
      hub.withheld_keys.insert(key);
      noted.push_back(key);
    }
  }
  for (const std::string& key : noted) hub_remove_delivery(hub, key);
}

void hub_settle_reservations(HubState& hub) {
  // A pending reservation of a member that is gone can never be completed: nobody would
  // upload its file, and its recipients would wait for it for the whole session.
  std::vector<std::string> gone;
  for (const auto& [key, r] : hub.auto_file_reservations)
    if (!r.ready_digest && !hub.members.contains(r.origin)) gone.push_back(key);
  for (const std::string& key : gone) {
    hub.auto_file_reservations.erase(key);
    hub.withheld_keys.insert(key);
    hub_forget_upload(hub, key);
  }
}

void lan_hub_offer_file(HubState& hub, const std::string& transfer_key, const SyncFile& file) {
  hub.uploads.insert_or_assign(transfer_key, HubUpload{transfer_key, file});
}

void hub_remove_delivery(HubState& hub, const std::string& key) {
  auto d = hub.deliveries.find(key);
  if (d == hub.deliveries.end()) return;
  if (!d->second.settled && hub.spool) (void)lan_upload_release(*hub.spool, "delivery:" + key, d->second.file);
  hub.deliveries.erase(d);
  // Nothing delivers the file any more: the owner's upload goes as well.
  hub_forget_upload(hub, key);
}

}  // namespace tessmark::lan_sync
