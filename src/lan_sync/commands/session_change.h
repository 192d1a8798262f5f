// The frame every change of this device's sync group runs in: start, join and stop take
// LAN discovery's run and its session-change lock, so two changes never interleave and
// pairing invitations still open are cancelled first; a started or joined group becomes
// the one recovery restores, and a stop marks it left.
#pragma once
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "app/app_context.h"
#include "lan_sync/lan_sync.h"
#include "lan_sync/pairing/recovery_file.h"
#include "lan_sync/wire/strict_json.h"

namespace tessmark::lan_sync {

struct DiscoveryCore;
struct LanServiceContext;
struct LanInvitationTable;

// Start and join: held from before the group routine until its answer.
class GroupChangeFrame {
 public:
  // Takes the discovery lock and the run's session-change lock and cancels the open
  // invitations; "SYNC_TRUST_LOAD_FAILED" while LAN discovery does not run.
  static LanResult<std::unique_ptr<GroupChangeFrame>> enter(app::AppContext& app);
  ~GroupChangeFrame();
  GroupChangeFrame(const GroupChangeFrame&) = delete;
  GroupChangeFrame& operator=(const GroupChangeFrame&) = delete;

  // After a successful start or join: the running group goes into the recovery record (its
  // left mark cleared). A failed write does not undo the group; it shows among the
  // status's warnings.
  void capture_group(LanSyncState& lan);
  // The remembered room and this device's id when `invitation` leads into that room: a join
  // by its link goes back in as the same member, so what was made here meanwhile, and the
  // records it already exchanged, still count as this member's.
  std::optional<std::pair<Room, std::string>> remembered_room(const std::string& invitation) const;

 private:
  GroupChangeFrame() = default;
  std::shared_ptr<DiscoveryCore> core_;
  std::unique_lock<std::mutex> runtime_lock_;
  std::shared_ptr<LanServiceContext> context_;
  std::unique_lock<std::mutex> change_lock_;
};

// Stop: the group is marked left (before and again under the session-change lock, so a
// recovery capture in between is overwritten) and open invitations are cancelled. Without
// a discovery run nothing of this happens and only the session stops.
class StopFrame {
 public:
  // Takes the run's handles; a plain stop marks the group left and cancels the invitations
  // before it waits for the session-change lock, which it then holds.
  StopFrame(app::AppContext& app, bool plain);
  ~StopFrame();
  StopFrame(const StopFrame&) = delete;
  StopFrame& operator=(const StopFrame&) = delete;

  // Marks the group left (again) and, for a member stop, cancels the invitations.
  void leave_group();
  // The first failure of the markings, which the stop answers although it stopped.
  LanStatus outcome() const;

 private:
  void mark_left();
  std::shared_ptr<LanServiceContext> context_;
  std::shared_ptr<LanInvitationTable> invitations_;
  std::unique_lock<std::mutex> change_lock_;
  bool plain_ = true;
  std::optional<LanError> failure_;
};

}  // namespace tessmark::lan_sync
