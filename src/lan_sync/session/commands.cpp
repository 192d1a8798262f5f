// join_lan_sync: joining a group by its link as a member (status and stop are the sync
// commands'). The answer is the status in its one written form.
#include <thread>

#include "commands/commands.h"
#include "lan_sync/live/live_text.h"
#include "lan_sync/session/session.h"
#include "lan_sync/session/store_side.h"
#include "lan_sync/session_change.h"
#include "support/text.h"

namespace tessmark::lan_sync {

namespace {

using commands::CommandResult;
using commands::Invocation;

Json status_answer(const LanSyncStatus& status) { return json_parse(serialize_lan_sync_status(status)).value_or(Json()); }

// A member's live text: the texts the coordinator holds for this device, fetched as the
// host fetches its own, and told to the window. A coordinator whose machine refuses the
// connection has lost its program: the poll, four times a second, ends the session at
// once. Any other failed poll (no answer, no route: a link that may come back) is tried
// again a second later, and the worker's rounds decide about the group.
std::vector<std::thread> member_live_text(app::AppContext* app, const SessionLink& link,
                                          const std::weak_ptr<LanSyncState>& weak,
                                          const std::shared_ptr<LiveTextSlot>& received) {
  std::vector<std::thread> threads;
  threads.emplace_back([app, link, weak, received] {
    LiveTextSlot& slot = *received;
    LivePollSeams seams;
    ExchangeFailure failure = ExchangeFailure::kNone;
    seams.poll = [&link, &failure](std::uint64_t cursor) {
      ExchangeOptions options = link.options();
      options.failure = &failure;
      return lan_request_exchange(reinterpret_cast<const sockaddr*>(&link.coordinator), link.secret,
                                  LiveTextPoll{link.local_peer_id, cursor}, options);
    };
    seams.fail = [&](const std::string& error) {
      if (failure != ExchangeFailure::kRefused) return;
      if (auto state = weak.lock()) end_failed_session(app, state, link.stop, "disconnected", error);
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
  return threads;
}

CommandResult join_lan_sync(Invocation& inv) {
  TRY_ARG(invitation, inv.arg<std::string>("invitation"));
  TRY_ARG(device_name, inv.arg<std::string>("deviceName"));
  TRY_ARG(state, inv.state<LanSyncState>("state"));
  TRY_ARG(store, inv.state<storage::StorageState>("storage"));
  auto frame = GroupChangeFrame::enter(inv.app());
  if (!frame) return commands::error_text(frame.error());
  // The group sees the name, and the link is read, without white space around them.
  JoinOptions options;
  options.seams = store_session_seams(store, state);
  options.extra_threads = [app = &inv.app(), weak = std::weak_ptr(state)](const SessionLink& link,
                                                                          const std::shared_ptr<LanSessionShared>&) {
    if (auto held = weak.lock()) {
      std::lock_guard lock(held->mutex);
      held->member_live_text = [link](std::uint64_t revision, const std::vector<std::string>& targets,
                                      const std::string& text)
          -> std::expected<std::pair<std::string, std::uint64_t>, std::string> {
        if (link.stop->load()) return std::unexpected(std::string("SYNC_STOPPED"));
        auto answer = lan_request_exchange(reinterpret_cast<const sockaddr*>(&link.coordinator), link.secret,
                                           LiveTextUpdate{link.local_peer_id, revision, targets, text}, link.options());
        if (!answer) return std::unexpected(answer.error());
        if (answer->error) return std::unexpected(*answer->error);
        if (answer->live_texts.empty()) return std::unexpected(std::string("SYNC_INVALID_RESPONSE"));
        return std::pair(answer->live_texts.front().source_peer_id, answer->live_texts.front().version);
      };
    }
    auto received = std::make_shared<LiveTextSlot>();
    if (auto held = weak.lock()) {
      std::lock_guard lock(held->mutex);
      held->member_live_text_read = [received]() -> Json {
        auto latest = received->get();
        return latest ? serialize_live_text_payload(*latest) : Json();
      };
    }
    return member_live_text(app, link, weak, received);
  };
  auto joined = lan_sync_join_group(&inv.app(), state, store, trim_unicode_white_space(device_name),
                                    trim_unicode_white_space(invitation), std::move(options));
  if (!joined) return commands::error_text(joined.error());
  (*frame)->capture_group(*state);
  return status_answer(*joined);
}

}  // namespace

Result<void> register_lan_session_commands(commands::Dispatcher& dispatcher) {
  return commands::register_command(dispatcher, "join_lan_sync", join_lan_sync);
}

void lan_sync_shutdown(LanSyncState& state) {
  std::shared_ptr<SessionRuntime> runtime;
  {
    std::lock_guard lock(state.mutex);
    runtime = std::move(state.runtime);
  }
  lan_sync_runtime_shutdown(std::move(runtime));
}

}  // namespace tessmark::lan_sync
