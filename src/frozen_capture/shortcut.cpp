// One screenshot press, in the order the front end relies on: the new capture
// is current and installed (its freeze already running) before the event that
// announces it goes out.
#include <unistd.h>

#include "app/app_context.h"
#include "capture_diagnostics/capture_diagnostics.h"
#include "frozen_capture/frozen_capture.h"
#include "screen_capture/screen_capture.h"
#include "support/json.h"

namespace tessmark::frozen_capture {

namespace {

const char* mode_text(CaptureMode m) {
  switch (m) {
    case CaptureMode::kRegion: return "region";
    case CaptureMode::kScrollManual: return "scroll_manual";
    case CaptureMode::kScrollAuto: return "scroll_auto";
  }
  return "region";
}
const char* copy_text(CopyMode m) {
  // Indexed by the enumerator's value, so the order here must follow CopyMode; a new mode needs
  // its text at the same position. engine_text depends on OcrEngine in the same way.
  static constexpr const char* kTexts[] = {"none", "image", "image_path", "ocr_markdown", "ocr_plaintext"};
  return kTexts[static_cast<int>(m)];
}
const char* engine_text(OcrEngine e) {
  static constexpr const char* kTexts[] = {"local", "ollama", "llama_cpp"};
  return kTexts[static_cast<int>(e)];
}

// Without the diagnostics state the id keeps the registry's form.
std::pair<std::string, std::int64_t> local_capture_id() {
  // The counter separates ids made within the same millisecond, and the process id separates
  // running instances. The first id at time 1000 in process 42 is "cap-1000-42-1".
  static std::atomic<std::uint64_t> counter{0};
  const std::int64_t now = capture_diagnostics::wall_clock_ms();
  return {"cap-" + std::to_string(now) + "-" + std::to_string(::getpid()) + "-" + std::to_string(++counter), now};
}

}  // namespace

std::string handle_screenshot_press(app::AppContext& app, FrozenCaptureManager& manager, const ScreenshotPress& press) {
  // Held for the whole press, so two quick presses cannot interleave their release, install and
  // event.
  std::lock_guard gate(manager.shortcut_gate);
  std::optional<FrozenCaptureOptions> options;
  // Only region captures freeze. For the scroll modes options stays empty, so no session is
  // created and the payload has no "frozen" entry.
  if (press.mode == CaptureMode::kRegion) options = manager.options();
  // Changes this press's copy, not the manager's settings. The session and the payload below both
  // read it, so they agree.
  if (options && press.keep_main_window) options->hide_main = false;

  auto diagnostics = app.try_state<capture_diagnostics::CaptureDiagnostics>();
  auto [capture_id, pressed_at_ms] =
      diagnostics ? capture_diagnostics::register_capture_session(*diagnostics, Json()) : local_capture_id();

  auto sources = app.try_state<screen_capture::CaptureSourceRecorder>();
  if (sources) sources->note_foreground(capture_id);
  // Made current before the old session is released, so a waiter woken by that release already
  // finds its own capture no longer current.
  manager.set_current_capture(capture_id);
  if (auto intent = app.try_state<screen_capture::ScreenshotClipboardIntent>()) {
    std::lock_guard lock(intent->mutex);
    intent->pending = Json(capture_id);
  }
  // No id is given, so whichever capture is held is ended, even when this press freezes nothing
  // itself.
  frozen_capture_release(manager, std::nullopt, Outcome::replaced());

  if (options) {
    auto session = std::make_shared<FrozenCaptureSession>(capture_id, *options);
    // Installed before the work is spawned, so a lookup by id made from that work can already find
    // the session.
    manager.install(session);
    // The job shares ownership of the manager, which must itself be owned by a shared_ptr for
    // shared_from_this to work.
    manager.spawn([manager = manager.shared_from_this(), session, sources] {
      frozen_capture_blocking(*manager, session, sources);
    });
    start_frozen_capture_expiry(manager, session);
  }

  if (diagnostics) {
    capture_diagnostics::CaptureLogEvent pressed;
    pressed.stage = capture_diagnostics::capture_stage_parse("shortcut_pressed");
    pressed.capture_id = capture_id;
    pressed.outcome = capture_diagnostics::capture_outcome_parse("received");
    capture_diagnostics::record_capture_event(*diagnostics, std::move(pressed));
  }
  Json payload = Json::object();
  payload["captureId"] = capture_id;
  payload["shortcutAtMs"] = pressed_at_ms;
  payload["captureMode"] = mode_text(press.mode);
  // Unset choices are left out of the payload rather than sent as null.
  if (press.copy_mode) payload["copyMode"] = copy_text(*press.copy_mode);
  if (press.ocr_engine) payload["ocrEngine"] = engine_text(*press.ocr_engine);
  payload["annotate"] = press.annotate;
  if (press.keep_main_window) payload["keepMainWindow"] = true;
  if (options) payload["frozen"] = Json{{"hideMain", options->hide_main}, {"hideHud", options->hide_hud}, {"language", options->language}};
  // Stored before the event is emitted, so the payload is already on record if the emit throws.
  if (diagnostics) capture_diagnostics::capture_session_set_delivery_payload(*diagnostics, capture_id, payload);

  // A throwing emit does not undo the press: the session stays installed, the failure is recorded
  // and the id is still returned. If that session is still pending at the expiry, the timer ends
  // it.
  bool emitted = true;
  try {
    app.emit("screenshot-shortcut-triggered", payload);
  } catch (...) {
    emitted = false;
  }
  if (diagnostics) {
    capture_diagnostics::CaptureLogEvent event;
    event.stage = capture_diagnostics::capture_stage_parse("shortcut_event_emitted");
    event.capture_id = capture_id;
    event.outcome = capture_diagnostics::capture_outcome_parse(emitted ? "success" : "error");
    if (!emitted) event.error_kind = capture_diagnostics::capture_error_kind_parse("event_emit_failed");
    capture_diagnostics::record_capture_event(*diagnostics, std::move(event));
  }
  return capture_id;
}

}  // namespace tessmark::frozen_capture
