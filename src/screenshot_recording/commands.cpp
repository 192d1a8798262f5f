// The HUD's commands: the main window publishes (update), the HUD window reads (get),
// acknowledges a rendered snapshot (show) and sends its buttons back to the main window
// (action). Update and show hold `window_lock` across their decision and window work,
// so an acknowledgement never interleaves with the next update.
#include "app/app_context.h"
#include "screenshot_recording/screenshot_recording.h"

namespace tessmark::screenshot_recording {

namespace {

using commands::CommandResult;
using commands::Invocation;

std::shared_ptr<HudWindowHost> window_host(app::AppContext& app) {
  auto slot = app.try_state<HudWindowSlot>();
  if (!slot) return nullptr;
  std::lock_guard lock(slot->mutex);
  return slot->host;
}

std::vector<RepeatedJsonKey> repeats_under(const Invocation& inv, std::string_view key) {
  std::vector<RepeatedJsonKey> out;
  for (const auto& r : inv.call().repeated_keys)
    if (!r.path.empty() && r.path[0] == key) out.push_back(r);
  return out;
}

CommandResult update_screenshot_recording_hud(Invocation& inv) {
  TRY_ARG(raw, inv.arg<Json>("snapshot"));
  auto snapshot = decode_snapshot(raw, repeats_under(inv, "snapshot"));
  if (!snapshot)
    return commands::error_text("invalid args `snapshot` for command `" + inv.command() + "`: " + snapshot.error());
  if (inv.window() != "main") return commands::error_text("Only the main window can update recording state");
  TRY_ARG(state, inv.state<RecordingHudState>("state"));
  std::lock_guard window(state->window_lock);
  if (!state->accept_snapshot(*snapshot)) return Json(nullptr);
  auto host = window_host(inv.app());
  if (auto r = apply_recording_hud_window(inv.app(), host.get(), *snapshot); !r) return commands::error_text(r.error());
  return Json(nullptr);
}

CommandResult show_screenshot_recording_hud(Invocation& inv) {
  TRY_ARG(epoch, inv.arg<std::uint64_t>("epoch"));
  TRY_ARG(revision, inv.arg<std::uint64_t>("revision"));
  if (inv.window() != kHudLabel) return commands::error_text("Only the recording window can acknowledge rendered content");
  TRY_ARG(state, inv.state<RecordingHudState>("state"));
  std::lock_guard window(state->window_lock);
  if (!state->is_rendered_revision_current(epoch, revision)) return Json(nullptr);
  auto host = window_host(inv.app());
  if (!host) return Json(nullptr);  // the headless harness has no window to show
  auto visible = host->is_visible(kHudLabel);
  if (!visible) return commands::error_text(visible.error().detail);
  if (!*visible)
    if (auto r = host->show_inactive(kHudLabel); !r) return commands::error_text(r.error().detail);
  return Json(nullptr);
}

CommandResult get_screenshot_recording_hud(Invocation& inv) {
  if (inv.window() != "main" && inv.window() != kHudLabel) return commands::error_text("Unknown recording window");
  TRY_ARG(state, inv.state<RecordingHudState>("state"));
  auto snapshot = state->current_snapshot();
  return snapshot ? encode_snapshot(*snapshot) : Json(nullptr);
}

bool is_action(std::string_view action) {
  // Recognised by length first, as the buttons send them.
  switch (action.size()) {
    case 5: return action == "clear";
    case 6: return action == "finish" || action == "expand";
    case 7: return action == "dismiss";
    case 8: return action == "settings" || action == "collapse";
    default: return false;
  }
}

CommandResult screenshot_recording_action(Invocation& inv) {
  TRY_ARG(action, inv.arg<std::string>("action"));
  TRY_ARG(session_id, inv.arg<std::string>("sessionId"));
  if (inv.window() != kHudLabel || !is_action(action)) return commands::error_text("Unknown recording action");
  Json payload = Json::object();
  payload["action"] = action;
  payload["sessionId"] = session_id;
  try {
    inv.app().emit("screenshot-recording-action", payload, "main");
  } catch (const std::exception& e) {
    return commands::error_text(std::string("emit screenshot-recording-action failed: ") + e.what());
  }
  return Json(nullptr);
}

}  // namespace

void manage_screenshot_recording(app::AppContext& context) {
  app::manage_once(context, std::make_shared<RecordingHudState>());
  app::manage_once(context, std::make_shared<HudWindowSlot>());
}

Result<void> register_screenshot_recording_commands(commands::Dispatcher& dispatcher) {
  if (auto r = commands::register_command(dispatcher, "update_screenshot_recording_hud", update_screenshot_recording_hud); !r)
    return r;
  if (auto r = commands::register_command(dispatcher, "show_screenshot_recording_hud", show_screenshot_recording_hud); !r)
    return r;
  if (auto r = commands::register_command(dispatcher, "get_screenshot_recording_hud", get_screenshot_recording_hud); !r)
    return r;
  return commands::register_command(dispatcher, "screenshot_recording_action", screenshot_recording_action);
}

}  // namespace tessmark::screenshot_recording
