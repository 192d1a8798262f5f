// Keyboard controls of a running scroll capture: Space pauses or resumes, Escape or Enter finishes.
// The keys are grabbed without modifiers only, so Ctrl+Space and the like still reach the
// scrolled application; a grab also keeps the keys from it, repeats included.
#include <cstdio>
#include <utility>

#include "scroll_capture/session_state.h"

namespace tessmark::scroll_capture {
namespace {

constexpr std::uint32_t kSpaceId = 1;
constexpr std::uint32_t kEscapeId = 2;
constexpr std::uint32_t kEnterId = 3;

}  // namespace

struct KeyboardControls::Shared {
  app::AppContext& app;
  std::shared_ptr<ScrollCaptureManager> manager;
  std::string id;
  std::shared_ptr<ScrollCaptureSignals> signals;
  std::mutex mutex;
  bool armed = false;

  // Refused actions change nothing and say nothing.
  void act(std::uint32_t key) {
    {
      std::lock_guard l(mutex);
      if (!armed) return;
    }
    ScrollCaptureSession snapshot;
    {
      std::lock_guard lock(manager->mutex);
      if (!manager->session || manager->session->capture_id != id) return;
      ScrollCaptureSession& s = *manager->session;
      {
        std::lock_guard flags(signals->mutex);
        if (s.signals != signals || !signals->running || signals->cancelled) return;
      }
      if (s.region_moving) return;
      if (key == kSpaceId && s.phase == ScrollCapturePhase::kCapturing) {
        if (!apply_pause(s)) return;
      } else if (key == kSpaceId && s.phase == ScrollCapturePhase::kPaused) {
        if (!apply_resume(s)) return;
      } else if ((key == kEscapeId || key == kEnterId) &&
                 (s.phase == ScrollCapturePhase::kCapturing || s.phase == ScrollCapturePhase::kPaused)) {
        apply_finish(s);
      } else {
        return;
      }
      snapshot = s;
    }
    emit_scroll_capture_state(app, snapshot);
  }
};

KeyboardControls::KeyboardControls(app::AppContext& app, std::shared_ptr<ScrollCaptureManager> manager, std::string id,
                                   std::shared_ptr<ScrollCaptureSignals> signals)
    : shared_(std::make_shared<Shared>(app, std::move(manager), std::move(id), std::move(signals))) {}

KeyboardControls::~KeyboardControls() { stop(); }

Result<void> KeyboardControls::start() {
  auto keys = shared_->manager->keys;
  if (!keys) return fail(ErrorCode::kUnsupported, "no keyboard");
  // The handler holds the controls' state weakly: a late key after stop() finds nothing.
  keys->set_handler([weak = std::weak_ptr(shared_)](std::uint32_t id, bool pressed) {
    if (auto held = weak.lock(); held && pressed) held->act(id);
  });
  if (auto r = keys->grab(kSpaceId, {0, "Space"}); !r) return r;
  if (auto r = keys->grab(kEscapeId, {0, "Escape"}); !r) {
    (void)keys->release(kSpaceId);
    return r;
  }
  // Enter finishes as in the selector; a key another program holds leaves Escape to do it.
  enter_grabbed_ = keys->grab(kEnterId, {0, "Enter"}).has_value();
  grabbed_ = true;
  return {};
}

void KeyboardControls::arm() {
  std::lock_guard l(shared_->mutex);
  shared_->armed = true;
}

void KeyboardControls::stop() {
  {
    std::lock_guard l(shared_->mutex);
    shared_->armed = false;
  }
  if (!grabbed_) return;
  grabbed_ = false;
  auto keys = shared_->manager->keys;
  for (std::uint32_t id : {kSpaceId, kEscapeId, kEnterId}) {
    if (id == kEnterId && !std::exchange(enter_grabbed_, false)) continue;
    if (auto r = keys->release(id); !r) std::fprintf(stderr, "scroll capture keys: %s\n", r.error().detail.c_str());
  }
}

}  // namespace tessmark::scroll_capture
