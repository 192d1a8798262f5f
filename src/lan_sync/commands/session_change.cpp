// The discovery frame of start, join and stop.
#include "lan_sync/commands/session_change.h"

#include "lan_sync/discovery/discovery_state.h"
#include "lan_sync/discovery/session_facts.h"
#include "lan_sync/pairing/pairing.h"
#include "lan_sync/recovery/group_recovery.h"

namespace tessmark::lan_sync {

// Takes the discovery runtime lock first, then the group operation lock, and holds both for the
// frame's life. An early return destroys the partly built frame, which releases whatever it had
// taken.
LanResult<std::unique_ptr<GroupChangeFrame>> GroupChangeFrame::enter(app::AppContext& app) {
  auto discovery = app.try_state<DiscoveryState>();
  if (!discovery || !discovery->core) return lan_fail(LanFailure::kTrustLoadFailed);
  std::unique_ptr<GroupChangeFrame> frame(new GroupChangeFrame());
  frame->core_ = discovery->core;
  frame->runtime_lock_ = std::unique_lock(frame->core_->runtime_mutex);
  if (!frame->core_->runtime) return lan_fail(LanFailure::kTrustLoadFailed);
  frame->context_ = frame->core_->runtime->context;
  frame->change_lock_ = std::unique_lock(frame->context_->group_operation);
  // Active invitations are cancelled only once both locks are held, so a failed enter leaves them
  // alone.
  cancel_active_invitations(*frame->core_->runtime->invitations);
  return frame;
}

// The session-change lock goes before the discovery lock.
GroupChangeFrame::~GroupChangeFrame() {
  // A frame dropped early in enter may own neither lock, and unlocking a unique_lock that owns
  // nothing throws, hence the tests.
  if (change_lock_.owns_lock()) change_lock_.unlock();
  if (runtime_lock_.owns_lock()) runtime_lock_.unlock();
}

// Answers with the room and this device's id only if the invitation names the room whose secret is
// in the recovery record. The recovery mutex stays held throughout because record is a reference
// into the shared state.
std::optional<std::pair<Room, std::string>> GroupChangeFrame::remembered_room(const std::string& invitation) const {
  auto room_id = room_identity(invitation);
  if (!room_id || !context_ || !context_->recovery) return std::nullopt;
  GroupRecoveryState& recovery = *context_->recovery;
  std::lock_guard lock(recovery.mutex);
  const GroupRecoveryRecord& record = recovery.record;
  if (!record.room || record.device_id.empty() || record.room->local_peer.empty() ||
      room_id_from_secret_hex(record.room->secret) != *room_id)
    return std::nullopt;
  // The record's own room serves for the match, but the caller gets the effective room worked out
  // from the whole record.
  auto room = group_recovery_effective_room(record);
  if (!room) return std::nullopt;
  return std::pair{std::move(*room), record.device_id};
}

void GroupChangeFrame::capture_group(LanSyncState& lan) {
  SessionFacts facts = session_facts(*context_);
  SessionStatusFacts capture;
  capture.state = facts.state;
  capture.invitation = facts.invitation;
  capture.local_peer_id = facts.local_peer_id;
  capture.device_name = facts.device_name;
  capture.peer_count = facts.peers.size();
  {
    std::lock_guard lock(lan.mutex);
    capture.interval_seconds = static_cast<std::uint32_t>(lan.session.interval_seconds);
    // A scope that does not parse leaves the capture's default scope in place and does not stop
    // the capture.
    if (auto scope = sync_scope_from_json(lan.session.scope)) capture.scope = *scope;
  }
  // A failed capture is noted as an outcome on the session instead of being returned, so it does
  // not undo the start or join.
  if (auto captured = group_recovery_capture_session(*context_->recovery, capture, true); !captured)
    lan_sync_note_outcome(lan, {{"lan-group-recovery.json", captured.error().text()}}, 0);
}

// Without a discovery core or runtime the frame stays empty: no lock is taken, leave_group does
// nothing and outcome reports success.
StopFrame::StopFrame(app::AppContext& app, bool plain) : plain_(plain) {
  auto discovery = app.try_state<DiscoveryState>();
  if (!discovery || !discovery->core) return;
  {
    // Held just long enough to copy the two pointers, unlike GroupChangeFrame, which keeps this
    // lock for its whole life.
    std::lock_guard runtime_lock(discovery->core->runtime_mutex);
    if (!discovery->core->runtime) return;
    context_ = discovery->core->runtime->context;
    invitations_ = discovery->core->runtime->invitations;
  }
  // A plain stop marks the group left and cancels invitations before waiting for the group
  // operation lock, so both take effect even while another change still holds it.
  if (plain_) {
    mark_left();
    cancel_active_invitations(*invitations_);
  }
  change_lock_ = std::unique_lock(context_->group_operation);
}

StopFrame::~StopFrame() = default;

// The mark is made again even for a plain stop, which already made it in the constructor; the
// invitations are cancelled here only if that has not been done.
void StopFrame::leave_group() {
  if (!context_) return;
  mark_left();
  if (!plain_) cancel_active_invitations(*invitations_);
}

void StopFrame::mark_left() {
  // Keeps the first failure; a later mark that succeeds does not clear it. The stop carries on,
  // and outcome reports it.
  if (auto left = group_recovery_mark_left(*context_->recovery); !left && !failure_) failure_ = left.error();
}

LanStatus StopFrame::outcome() const {
  if (failure_) return lan_fail(*failure_);
  return {};
}

}  // namespace tessmark::lan_sync
