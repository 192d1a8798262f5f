// The live-text parts of a member's session, the same whichever road led into the session
// (link, invitation, rejoin, recovery, resumed join): the member's own text goes to the
// coordinator, and a poll fetches what the coordinator holds for this device.
#include <thread>

#include "lan_sync/live/live_text.h"
#include "lan_sync/session/session.h"

namespace tessmark::lan_sync {

namespace {

// A coordinator whose machine refuses the connection has lost its program: the poll, four
// times a second, ends the session at once. Any other failed poll (no answer, no route: a
// link that may come back) is tried again a second later, and the worker's rounds decide
// about the group.
std::thread member_live_text_poll(app::AppContext* app, const SessionLink& link, const std::weak_ptr<LanSyncState>& weak,
                                  const std::shared_ptr<LiveTextSlot>& received,
                                  const std::shared_ptr<LanSessionShared>& shared) {
  return std::thread([app, link, weak, received, shared] {
    LiveTextSlot& slot = *received;
    LivePollSeams seams;
    ExchangeFailure failure = ExchangeFailure::kNone;
    seams.poll = [&link, &failure, &shared](std::uint64_t cursor) {
      ExchangeOptions options = link.options();
      options.failure = &failure;
      auto answer = lan_request_exchange(reinterpret_cast<const sockaddr*>(&link.coordinator), link.secret,
                                         LiveTextPoll{link.local_peer_id, cursor}, options);
      // The worker's next round comes at once when the coordinator's log moved (a file sent
      // here waits for it), not only at the interval: the worker is woken, not left to its
      // next look.
      if (answer && !answer->error && shared && shared->coordinator_cursor.exchange(answer->cursor) < answer->cursor) {
        SessionEvent moved;
        moved.cursor_moved = true;
        (void)shared->commands.send(std::move(moved));
      }
      return answer;
    };
    seams.fail = [&](const LanError& error) {
      if (error.is(LanFailure::kAutoConnectUntrusted)) {
        if (auto state = weak.lock()) end_removed_session(app, state, link, error);
        return;
      }
      if (failure != ExchangeFailure::kRefused) return;
      if (auto state = weak.lock()) end_failed_session(app, state, link.stop, "disconnected", error.text());
    };
    // Recorded and handed on as the hosting device does with its own.
    const LiveTextKeepers keepers = lan_live_text_keepers(*app);
    seams.record = [&keepers, &link](const std::vector<LiveText>& entries) { return keepers.record(entries, link.stop); };
    seams.history_changed = keepers.history_changed;
    seams.changed = keepers.changed;
    while (!link.stop->load()) {
      lan_live_text_poll_loop(link.local_peer_id, slot, link.stop, seams);
      for (int i = 0; i < 20 && !link.stop->load(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  });
}

}  // namespace

MemberExtraThreads lan_member_live_text_parts(app::AppContext* app, const std::weak_ptr<LanSyncState>& weak) {
  return [app, weak](const SessionLink& link, const std::shared_ptr<LanSessionShared>& shared) {
    auto received = std::make_shared<LiveTextSlot>();
    if (auto held = weak.lock()) {
      std::lock_guard lock(held->mutex);
      held->member_live_text = [link](std::uint64_t revision, const std::vector<std::string>& targets,
                                      const std::string& text)
          -> LanResult<std::pair<std::string, std::uint64_t>> {
        if (link.stop->load()) return lan_fail(LanFailure::kStopped);
        auto answer = lan_request_exchange(reinterpret_cast<const sockaddr*>(&link.coordinator), link.secret,
                                           LiveTextUpdate{link.local_peer_id, revision, targets, text}, link.options());
        if (!answer) return std::unexpected(answer.error());
        if (answer->error) return std::unexpected(*answer->error);
        if (answer->live_texts.empty()) return lan_fail(LanFailure::kInvalidResponse);
        return std::pair(answer->live_texts.front().source_peer_id, answer->live_texts.front().version);
      };
      held->member_live_text_read = [received]() -> Json {
        auto latest = received->get();
        return latest ? serialize_live_text_payload(*latest) : Json();
      };
    }
    std::vector<std::thread> threads;
    threads.push_back(member_live_text_poll(app, link, weak, received, shared));
    return threads;
  };
}

}  // namespace tessmark::lan_sync
