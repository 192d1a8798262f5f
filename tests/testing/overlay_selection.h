// A region dragged and confirmed on a selection overlay until the overlay takes it. An overlay
// can be up, even focused and its page ready, a moment before its window takes pointer input
// (the compositor or window manager still placing it full-screen); on a loaded machine a drag
// made then is lost and the overlay stays. So the drag and its confirmation are made again
// while the overlay is still up: a drag that was taken closes it. Where the overlay moves a
// region drawn before when a press lands inside it, each drag should start outside the last.
#pragma once
#include <chrono>
#include <thread>

namespace tessmark::testing {

// `select` drags and confirms; `overlay_up` says whether the overlay is still shown. True once
// the overlay has closed; false when it stayed up for `limit`.
template <class Select, class OverlayUp>
bool select_until_overlay_closes(Select select, OverlayUp overlay_up, std::chrono::milliseconds limit = std::chrono::seconds(120),
                                 std::chrono::milliseconds each = std::chrono::seconds(15)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    select();
    for (const auto next = std::chrono::steady_clock::now() + each; std::chrono::steady_clock::now() < next;) {
      if (!overlay_up()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  }
  return !overlay_up();
}

}  // namespace tessmark::testing
