// What the watcher does with one key event, and how the dispatcher turns the
// two roads (the grab's press and the watcher's press and release) into one
// press and one release per physical press, recognising a press by its time.
#include "print_screen/print_screen.h"

namespace tessmark::print_screen {

namespace {
constexpr std::size_t kRecentLimit = 64;
}

bool hook_key_event(HookContext& context, const platform::PrintKeyEvent& event,
                    const std::function<bool()>& print_screen_down, std::chrono::steady_clock::time_point now) {
  context.last_event_at = now;
  auto send = [&](PrintScreenEvent e) {
    if (context.events.send(e)) return true;
    context.status->dispatcher_alive = false;
    return false;
  };
  // The modifiers come from the ordered stream of key events, never from a
  // fresh query: the server answers a query with the state after later
  // releases, which would make Ctrl+PrintScreen look like a bare press.
  if (event.is_print_screen && event.pressed && !print_screen_down()) context.state = PressState::kIdle;
  if (event.modifier_bit) {
    if (event.pressed) context.modifiers |= event.modifier_bit;
    else context.modifiers &= static_cast<std::uint8_t>(~event.modifier_bit);
    return false;
  }
  if (!event.is_print_screen) return false;

  if (event.pressed) {
    if (context.state != PressState::kIdle) return false;
    if (!context.status->fully_active()) {
      context.state = PressState::kPassedOn;
      send({PrintScreenEvent::kBypass, 1, 0});
      return false;
    }
    if (context.modifiers != 0) {
      context.state = PressState::kPassedOn;
      send({PrintScreenEvent::kBypass, 0, 0});
      return false;
    }
    context.state = send({PrintScreenEvent::kHookKey, 0, event.time}) ? PressState::kTaken : PressState::kPassedOn;
    return false;
  }
  const PressState old = context.state;
  context.state = PressState::kIdle;
  if (old != PressState::kTaken) return false;
  send({PrintScreenEvent::kHookKey, 1, event.time});
  // Unregistered while the key was held: the worker may remove the watch now.
  return !context.status->registered;
}

void PrintScreenPressTracker::finish_active(std::uint32_t time, std::vector<bool>& out) {
  if (!active_) return;
  const Active a = *active_;
  active_.reset();
  if (a.announced) out.push_back(false);
  recent_.push_back({a.pressed_at, time, a.polled && !a.hooked});
  if (recent_.size() > kRecentLimit) recent_.erase(recent_.begin());
}

bool PrintScreenPressTracker::recent_covers(std::uint32_t time) const {
  for (const auto& f : recent_) {
    if (f.from_hotkey) {
      if (f.pressed_at == time) return true;
      continue;
    }
    const auto span = static_cast<std::int32_t>(f.released_at - f.pressed_at);
    if (span >= 0 && time - f.pressed_at <= static_cast<std::uint32_t>(span)) return true;
  }
  return false;
}

std::vector<bool> PrintScreenPressTracker::on_event(const PrintScreenEvent& event) {
  std::vector<bool> out;
  const std::uint32_t t = event.time;
  switch (event.kind) {
    case PrintScreenEvent::kHookKey:
      if (event.flag == 1) {
        finish_active(t, out);
        break;
      }
      if (active_ && active_->pressed_at == t) {
        // The hook owns the press the grab already announced; its key-up (or the polled one) ends it.
        active_->hooked = true;
        break;
      }
      finish_active(t, out);
      {
        bool delivered = false;
        for (const auto& f : recent_) {
          if (f.from_hotkey && f.pressed_at == t) delivered = true;
        }
        active_ = Active{t, true, !delivered, true};
        if (!delivered) out.push_back(true);
      }
      break;
    case PrintScreenEvent::kHotkey:
      if (active_ && (active_->hooked || active_->pressed_at == t)) break;
      if (recent_covers(t)) break;
      finish_active(t, out);
      active_ = Active{t, true, true};
      out.push_back(true);
      break;
    default: break;
  }
  return out;
}

std::vector<bool> PrintScreenPressTracker::on_key_up_polled() {
  std::vector<bool> out;
  if (active_ && active_->polled) finish_active(active_->pressed_at, out);
  return out;
}

}  // namespace tessmark::print_screen
