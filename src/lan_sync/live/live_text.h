// Live text on this device: the latest-live-text slot and its payload, the versions this
// device stamps its own texts with, and the poll loop that fetches texts addressed to this
// device from the coordinator (in process on the host, over the LAN on a member).
#pragma once
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include "lan_sync/net/connection.h"
#include "lan_sync/wire/messages.h"

namespace tessmark::lan_sync {

struct StoredLiveText {
  LiveText entry;
  std::int64_t received_at_ms = 0;
  bool history_saved = false;
  bool newly_saved = false;  // its history item was made by this answer (not in the payload)
};

// What recording one answer's texts left: whether a history item holds the last of them
// (and whether this answer made it), and the paste items made and archived.
struct LiveRecordOutcome {
  bool item_present = false;
  bool newly_saved = false;
  std::vector<std::string> received_paste_ids;
  std::vector<std::string> archived_ids;
  bool auxiliary_changed = false;
};

// Starts empty with each session and only moves to higher versions.
class LiveTextSlot {
 public:
  // The new payload, or nullopt when the slot already holds this version or a newer one.
  std::optional<StoredLiveText> store(const LiveText& entry, bool history_saved);
  std::optional<StoredLiveText> get() const;

 private:
  mutable std::mutex mutex_;
  std::optional<StoredLiveText> held_;
};

// {"version","text","sourcePeerId","sourceName","historySaved","receivedAt"}.
Json serialize_live_text_payload(const StoredLiveText& payload);

// A Unix-millisecond stamp that never repeats and never goes back within a run: the larger
// of now (at least 1) and `last` + 1; stored back into `last`.
std::uint64_t next_live_text_version(std::uint64_t& last, std::int64_t now_unix_ms);

// Empty after trimming Unicode white space at both ends (zero-width space is content).
bool live_text_is_blank(std::string_view text);

struct LivePollSeams {
  // One poll with the live cursor; the coordinator's answer.
  std::function<LanResult<Response>(std::uint64_t cursor)> poll;
  // Every text of an answer, in order, before the last is shown (absent: nothing recorded).
  std::function<LanResult<LiveRecordOutcome>(const std::vector<LiveText>& entries)> record;
  // The answer saved paste items (after `changed`).
  std::function<void(const LiveRecordOutcome& outcome)> history_changed;
  // A new latest text (after the slot took it): clipboard hand-off, "lan-live-text-changed".
  std::function<void(const StoredLiveText& payload)> changed;
  // The answer's peer list differs from what the status shows, or texts arrived.
  std::function<void(std::size_t received, const std::vector<PeerInfo>& peers)> touch_status;
  // The coordinator has newer changes than this loop saw before.
  std::function<void()> sync_now;
  // A failed poll ends the session as "disconnected" with this text.
  std::function<void(const LanError& error)> fail;
};

inline constexpr std::chrono::milliseconds kLivePollPause{250};

// Runs until the stop flag is raised or a poll fails (then `fail` runs once).
void lan_live_text_poll_loop(const std::string& local_peer_id, LiveTextSlot& slot, const StopFlag& stop,
                             const LivePollSeams& seams);

}  // namespace tessmark::lan_sync
