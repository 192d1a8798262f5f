// The registry of running turns and their stop channels. Lock order: the registry's lock,
// then a channel's; a channel's wakers run outside its lock (they only nudge a waiter).
#include "ai_assistant/assistant_internal.h"

namespace tessmark::ai_assistant {

// Gives each stop reason its string code. stop_reason_of finds a reason by calling this function,
// so the codes are spelled only here and must stay distinct for the way back to work.
std::string_view stop_code(TurnStopReason reason) {
  switch (reason) {
    case TurnStopReason::kUserStopped: return "AI_ASSISTANT_USER_STOPPED";
    case TurnStopReason::kAccessChanged: return "AI_ASSISTANT_ACCESS_CHANGED";
    case TurnStopReason::kAssistantDisabled: return "AI_ASSISTANT_STOP_DISABLED";
    case TurnStopReason::kInterrupted: return "AI_STREAM_INTERRUPTED";
  }
  return "AI_STREAM_INTERRUPTED";
}

// Tries each listed reason against stop_code. A reason missing from this list would still have a
// code, but that code would come back as nullopt.
std::optional<TurnStopReason> stop_reason_of(std::string_view code) {
  for (auto reason : {TurnStopReason::kUserStopped, TurnStopReason::kAccessChanged, TurnStopReason::kAssistantDisabled,
                      TurnStopReason::kInterrupted})
    if (stop_code(reason) == code) return reason;
  return std::nullopt;
}

// Ties one waker to its own lifetime: the destructor erases the entry that StopChannel::watch
// added. It holds a plain reference, so the channel must outlive it.
class StopWatch final : public net::CancelWatch {
 public:
  StopWatch(StopChannel& channel, std::uint64_t id) : channel_(channel), id_(id) {}
  ~StopWatch() override {
    std::lock_guard lock(channel_.mutex_);
    channel_.wakers_.erase(id_);
  }
  // A closed channel counts as fired even with no reason set, so a waiter also ends when its turn
  // is merely released.
  bool fired() override { return channel_.reason() || channel_.closed(); }

 private:
  StopChannel& channel_;
  std::uint64_t id_;
};

std::optional<TurnStopReason> StopChannel::reason() const {
  std::lock_guard lock(mutex_);
  return reason_;
}

bool StopChannel::closed() const {
  std::lock_guard lock(mutex_);
  return closed_;
}

namespace {
void wake_all(std::vector<std::function<void()>> wakers) {
  for (auto& wake : wakers) wake();
}
}  // namespace

// The first reason wins: after kUserStopped, a later kInterrupted returns false, changes nothing
// and wakes nobody.
bool StopChannel::set_once(TurnStopReason reason) {
  std::vector<std::function<void()>> wakers;
  {
    std::lock_guard lock(mutex_);
    if (reason_) return false;
    reason_ = reason;
    // Copied under the lock and called after it, so a waker may itself call reason() or drop its
    // watch, which both take mutex_.
    for (auto& [id, wake] : wakers_) wakers.push_back(wake);
  }
  wake_all(std::move(wakers));
  return true;
}

// Leaves reason_ untouched, so a reason set earlier can still be read after closing.
void StopChannel::close() {
  std::vector<std::function<void()>> wakers;
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
    for (auto& [id, wake] : wakers_) wakers.push_back(wake);
  }
  wake_all(std::move(wakers));
}

// A waker added after a stop is not called for that stop; fired() still reports it, so check it
// once after registering.
std::unique_ptr<net::CancelWatch> StopChannel::watch(std::function<void()> wake) {
  std::lock_guard lock(mutex_);
  const std::uint64_t id = next_waker_++;
  wakers_.emplace(id, std::move(wake));
  return std::make_unique<StopWatch>(*this, id);
}

std::expected<std::shared_ptr<StopChannel>, std::string> register_ai_assistant_turn(AiAssistantState& state,
                                                                                   const std::string& conversation_id) {
  std::lock_guard lock(state.mutex);
  if (state.poisoned) return std::unexpected("AI_ASSISTANT_STATE_UNAVAILABLE");
  // Lookup and insertion share one lock, so two starts for the same conversation cannot both
  // succeed.
  if (state.turns.contains(conversation_id)) return std::unexpected("AI_ASSISTANT_TURN_ALREADY_RUNNING");
  auto channel = std::make_shared<StopChannel>();
  state.turns.emplace(conversation_id, channel);
  return channel;
}

void release_ai_assistant_turn(AiAssistantState& state, const std::string& conversation_id) {
  std::shared_ptr<StopChannel> channel;
  {
    std::lock_guard lock(state.mutex);
    if (state.poisoned) return;
    auto it = state.turns.find(conversation_id);
    if (it == state.turns.end()) return;
    channel = std::move(it->second);
    state.turns.erase(it);
  }
  // Closed only after state.mutex is released, so these wakers run without the registry's lock.
  channel->close();
}

bool cancel_ai_assistant_turn(AiAssistantState& state, const std::string& conversation_id) {
  std::lock_guard lock(state.mutex);
  if (state.poisoned) return false;
  auto it = state.turns.find(conversation_id);
  if (it == state.turns.end()) return false;
  // The wakers run with state.mutex held here, so they must not call back into the registry. The
  // entry stays until release_ai_assistant_turn.
  it->second->set_once(TurnStopReason::kUserStopped);
  return true;
}

void stop_all_ai_assistant_turns(AiAssistantState& state, TurnStopReason reason) {
  std::lock_guard lock(state.mutex);
  if (state.poisoned) return;
  for (auto& [id, channel] : state.turns) channel->set_once(reason);
}

void shutdown_ai_assistant(AiAssistantState& state) {
  std::map<std::string, std::shared_ptr<StopChannel>> taken;
  {
    std::lock_guard lock(state.mutex);
    if (state.poisoned) return;
    // Empties the registry in one step; a later release of one of these turns finds no entry and
    // returns.
    taken.swap(state.turns);
  }
  for (auto& [id, channel] : taken) {
    // The reason comes before close(), so a waiter woken by the closing already finds one. An
    // earlier reason is kept.
    channel->set_once(TurnStopReason::kInterrupted);
    channel->close();
  }
}

}  // namespace tessmark::ai_assistant
