// The frozen capture's commands: the main window's await and capture, the
// selector windows' context, preview, ready, cancel and confirm, and the
// front end's screenshot request. Capture commands check the calling window's
// label themselves; the label is stamped by the shell, never taken from the page.
#include "app/app_context.h"
#include "capture_diagnostics/capture_diagnostics.h"
#include "commands/commands.h"
#include "frozen_capture/frozen_capture.h"
#include "screen_capture/screen_capture.h"
#include "settings/settings.h"
#include "settings/settings_store.h"
#include "support/json.h"
#include "support/result.h"

namespace tessmark::commands {
// Takes a capture from the main window's request to its reply. present_frozen_selectors waits for
// the frames, claims the pending session, opens one selector window per display and then sleeps
// until an outcome is stored. The selector windows' commands find their session by the calling
// window's label and move it on. Both sides meet in the session's status, ready labels and
// outcome, which its mutex guards and its condition variable signals. A selector must have
// reported ready before its confirm is accepted. The manager behind all this is also built here,
// and its options are refreshed on each settings save.
template <>
struct Decoder<frozen_capture::FrozenRegion> {
  // A malformed region is refused while confirm_frozen_capture reads its arguments, before a
  // session is looked up or changed.
  static std::expected<frozen_capture::FrozenRegion, std::string> decode(const Json& value) {
    return frozen_capture::decode_frozen_region(value);
  }
};
}  // namespace tessmark::commands

namespace tessmark::frozen_capture {

namespace {

using commands::CommandResult;
using commands::error_text;
using commands::Invocation;

// What a wait for the frames came to: kReady when the images are stored, kEnded when the session
// closed without an error, kFailed when `text` holds the reason. `superseded` is kept apart so
// that callers can answer a replaced capture quietly instead of with an error.
struct WaitAnswer {
  enum class Kind { kReady, kEnded, kFailed } kind;
  std::string text;
  bool superseded = false;
};

// No limit of its own: a pending session ends at the latest with the 30 s expiry.
WaitAnswer wait_frames_ready(FrozenCaptureSession& session) {
  std::unique_lock lock(session.mutex);
  WaitAnswer answer{WaitAnswer::Kind::kEnded, {}};
  // The predicate fills `answer` under the mutex, so the result matches the state that ended the
  // wait. The outcome is tested before frames_ready, because a session can have its frames and
  // still be ended afterwards. It is read, not taken: present_frozen_selectors is the one that
  // moves it out.
  session.waiters.wait(lock, [&] {
    if (session.outcome) {
      answer = session.outcome->failed
                   ? WaitAnswer{WaitAnswer::Kind::kFailed, session.outcome->value, session.outcome->superseded}
                   : WaitAnswer{WaitAnswer::Kind::kEnded, {}};
      return true;
    }
    // Once the outcome has been moved out, the status alone still tells that the session ended;
    // frames_ready stays set and would otherwise answer a late waiter with kReady.
    if (session.status == SessionStatus::kFinished) return answer = {WaitAnswer::Kind::kEnded, {}}, true;
    if (session.frames_ready) return answer = {WaitAnswer::Kind::kReady, {}}, true;
    return false;
  });
  return answer;
}

CommandResult await_frozen_capture_ready(Invocation& inv) {
  TRY_ARG(capture_id, inv.arg<std::string>("captureId"));
  TRY_ARG(manager, inv.state<FrozenCaptureManager>("manager"));
  if (inv.window() != "main") return error_text(kRequiresMain);
  if (!manager->is_current_capture(capture_id)) return Json(false);
  auto session = manager->held_session_for(capture_id);
  // A session that is no longer held becomes a failed answer, so it passes through the same second
  // check as a real wait.
  WaitAnswer answer = session ? wait_frames_ready(**session) : WaitAnswer{WaitAnswer::Kind::kFailed, session.error()};
  // A newer capture may have taken over during the wait; a failure of the old one then answers
  // false instead of an error.
  if (!manager->is_current_capture(capture_id)) return Json(false);
  switch (answer.kind) {
    case WaitAnswer::Kind::kReady: return Json(true);
    case WaitAnswer::Kind::kEnded: return Json(false);
    case WaitAnswer::Kind::kFailed: break;
  }
  if (answer.superseded) return Json(false);
  return error_text(answer.text);
}

// The window's title names the kind of capture: a frozen screen, or a plain region capture.
std::string selector_title(const std::string& language, bool frozen) {
  // Matched as a prefix in two spellings: "zh-CN" gets the Chinese title, "Zh" the English one.
  const bool zh = language.starts_with("zh") || language.starts_with("ZH");
  if (frozen) return zh ? "Tessmark · 冻结截图" : "Tessmark · Frozen capture";
  return zh ? "Tessmark · 普通截图" : "Tessmark · Region capture";
}

// Creates one passive selector window per display. Earlier windows stay open on
// failure: the caller closes all of the capture's windows.
std::expected<void, std::string> prewarm_capture_selectors(FrozenCaptureManager& manager, FrozenCaptureSession& session,
                                                           const std::vector<FrozenDisplay>& displays) {
  auto host = manager.window_host();
  if (!host) return std::unexpected("window shell is not running");
  // Asked again around each window call, since another thread can end the session while a window
  // is being made or shown.
  auto presenting = [&] { return session.current_status() == SessionStatus::kPresenting; };
  // Unfrozen, the selectors show the live screen where a compositor can draw it through
  // them; an X server without one cannot show a transparent window, so they paint the
  // display's image as it was grabbed.
  const bool live = !session.frozen && host->is_composited();
  for (const auto& d : displays) {
    if (!presenting()) return std::unexpected(kExpired);
    SelectorWindowSpec spec;
    spec.label = d.window_label;
    spec.title = selector_title(session.language, session.frozen);
    if (!live) spec.background = d.preview;
    spec.init_script = "window.__TESSMARK_SCROLL_CAPTURE_SELECTOR_PREWARM__ = true;";
    spec.x = d.display.origin_x;
    spec.y = d.display.origin_y;
    spec.width = d.display.width;
    spec.height = d.display.height;
    spec.scale_factor = d.display.scale_factor;
    if (auto created = host->create_selector_window(spec); !created) return std::unexpected(created.error().detail);
    // The session may have ended during the create call, so the new window is destroyed before it
    // is ever shown. destroy returns nothing; the comma makes the error the returned value.
    if (!presenting()) return host->destroy(spec.label), std::unexpected(kExpired);
    if (auto shown = host->show_passive(spec.label, spec.x, spec.y, spec.width, spec.height); !shown)
      return host->destroy(spec.label), std::unexpected(shown.error().detail);
    if (!presenting()) return host->destroy(spec.label), std::unexpected(kExpired);
  }
  return {};
}

// Gets the main window out of the way, then makes the selectors usable. A failure text ends the capture.
std::optional<std::string> present_selectors(FrozenCaptureManager& manager, FrozenCaptureSession& session,
                                             const std::vector<FrozenDisplay>& displays, bool background_main) {
  auto host = manager.window_host();
  if (!host) return std::string("window shell is not running");
  auto presenting = [&] { return session.current_status() == SessionStatus::kPresenting; };
  // The main window is touched only if the session asks for it and the window exists, is visible
  // and is not minimized. A query that fails ends the capture.
  if (presenting() && session.hide_main && host->has_window("main")) {
    auto visible = host->is_visible("main");
    if (!visible) return visible.error().detail;
    auto minimized = host->is_minimized("main");
    if (!minimized) return minimized.error().detail;
    if (*visible && !*minimized) {
      auto hidden = background_main ? host->show_no_activate("main", false) : host->hide("main");
      if (!hidden) return hidden.error().detail;
      std::lock_guard lock(session.mutex);
      // Set only after the window has really gone, so an empty value means it was left alone,
      // false that it was hidden and true that it was backgrounded.
      session.main_backgrounded = background_main;
    }
  }
  for (const auto& d : displays) {
    // A session that is no longer presenting was answered or ended elsewhere. No failure is
    // reported, so the caller goes on to collect that outcome.
    if (!presenting()) return std::nullopt;
    if (!host->has_window(d.window_label)) return std::string(kExpired);
    if (auto r = host->make_interactive(d.window_label); !r) return r.error().detail;
  }
  // The primary display gets the focus, or the first one when none is marked primary. front()
  // needs a non-empty list, which holds because frozen_capture_blocking refuses an empty set of
  // displays.
  const FrozenDisplay* target = &displays.front();
  for (const auto& d : displays) {
    if (d.display.primary) {
      target = &d;
      break;
    }
  }
  if (presenting() && host->has_window(target->window_label)) {
    if (auto r = host->focus(target->window_label); !r) return r.error().detail;
  }
  return std::nullopt;
}

}  // namespace

// Blocks the calling thread until the capture is over. Returns before the claim leave the session
// as it is and open no window. After the claim, a setup failure is stored through finish and read
// back below, so one path closes the windows and releases the session for success, cancel and
// failure.
Outcome present_frozen_selectors(FrozenCaptureManager& manager, const SessionPtr& session,
                                 const std::optional<std::string>& renderer_id, bool background_main) {
  const std::string capture_id = session->capture_id;
  WaitAnswer ready = wait_frames_ready(*session);
  if (ready.kind == WaitAnswer::Kind::kFailed)
    return ready.superseded ? Outcome::replaced() : Outcome::failure(ready.text);
  if (ready.kind == WaitAnswer::Kind::kEnded) return Outcome::completed();

  std::vector<FrozenDisplay> displays;
  {
    std::lock_guard lock(session->mutex);
    // Test and change happen under one lock, so a single caller can claim the session; a second
    // one finds kPresenting and gets kExpired.
    if (session->status != SessionStatus::kPending) return Outcome::failure(kExpired);
    session->status = SessionStatus::kPresenting;
    session->renderer_instance_id = renderer_id;
    // A copy, so that the window calls below run without the mutex. The previews are shared
    // pointers, so the PNG bytes are not duplicated.
    displays = session->displays;
  }

  std::optional<std::string> failure;
  try {
    if (auto made = prewarm_capture_selectors(manager, *session, displays); !made) failure = made.error();
  } catch (const std::exception& e) {
    failure = std::string("selector windows task failed: ") + e.what();
  }
  if (!failure) {
    std::unique_lock lock(session->mutex);
    const bool all_ready = session->wait_for(lock, manager.clock(), kSelectorReadyLimit, [&] {
      // Leaving kPresenting ends the wait too, so a cancel while the pages load does not sit out
      // the 15 s limit. present_selectors then finds the session no longer presenting and does
      // nothing.
      if (session->status != SessionStatus::kPresenting) return true;
      std::size_t ready_count = 0;
      for (const auto& d : displays) ready_count += session->ready_windows.contains(d.window_label) ? 1 : 0;
      return ready_count == displays.size();
    });
    if (!all_ready) failure = kSelectorTimeout;
  }
  if (!failure) failure = present_selectors(manager, *session, displays, background_main);
  // With keep_confirmed, a confirm that arrived during the setup keeps the session, and its crop
  // decides the outcome instead of this failure.
  if (failure) session->finish(Outcome::failure(*failure), /*keep_confirmed=*/true);
  // Lets go of the images before a wait of up to ten minutes; otherwise they would stay in memory
  // even after a confirm has cleared the session's own list.
  displays.clear();

  Outcome outcome = Outcome::failure(kExpired);
  {
    std::unique_lock lock(session->mutex);
    if (session->wait_for(lock, manager.clock(), kOutcomeLimit, [&] { return session->outcome.has_value(); })) {
      // Moved out, so the outcome is delivered once. If the limit passes without one, the kExpired
      // set above is returned.
      outcome = std::move(*session->outcome);
      session->outcome.reset();
    }
  }
  frozen_capture_close_windows(manager, capture_id);
  frozen_capture_release(manager, capture_id, Outcome::completed());
  return outcome;
}

namespace {

CommandResult capture_frozen_screenshot(Invocation& inv) {
  TRY_ARG(capture_id, inv.arg<std::string>("captureId"));
  TRY_ARG(renderer_id, inv.arg<std::string>("rendererInstanceId"));
  TRY_ARG(background_main, inv.optional_arg<bool>("backgroundMain"));
  TRY_ARG(manager, inv.state<FrozenCaptureManager>("manager"));
  if (inv.window() != "main") return error_text(kRequiresMain);
  // Currency is looked up when the reply is built, so an image finished after a newer press is
  // marked as belonging to an old capture.
  auto reply = [&](const Outcome& outcome) -> CommandResult {
    auto encoded = encode_frozen_reply(outcome, manager->is_current_capture(capture_id));
    if (!encoded) return error_text(encoded.error());
    return commands::Reply(commands::Bytes{std::move(*encoded)});
  };
  if (!manager->is_current_capture(capture_id)) return commands::Reply(commands::Bytes{std::string(1, '\x03')});
  auto held = manager->held_session_for(capture_id);
  if (!held) return reply(Outcome::failure(held.error()));
  SessionPtr session = *held;
  if (auto diagnostics = inv.app().try_state<capture_diagnostics::CaptureDiagnostics>()) {
    // Runs before the session is claimed: a refused begin opens no window. Without a diagnostics
    // state the check is skipped.
    if (capture_diagnostics::capture_session_begin(*diagnostics, renderer_id, capture_id) !=
        capture_diagnostics::SessionBegin::kAccepted)
      return reply(Outcome::failure(kExpired));
  }
  return reply(present_frozen_selectors(*manager, session, renderer_id, background_main.value_or(false)));
}

// Claims the session under the mutex, then crops without it, and ends with finish, which wakes
// present_frozen_selectors. Closing the windows first takes the selectors off the screen before
// the slower decoding and encoding.
CommandResult confirm_frozen_capture(Invocation& inv) {
  TRY_ARG(region, inv.arg<FrozenRegion>("region"));
  TRY_ARG(manager, inv.state<FrozenCaptureManager>("manager"));
  auto found = frozen_capture_find_for_window(*manager, inv.window());
  if (!found) return error_text(found.error());
  SessionPtr session = found->session;
  {
    std::lock_guard lock(session->mutex);
    // Of two confirms from different displays the first wins; the second finds kConfirmed and gets
    // kExpired.
    if (session->status != SessionStatus::kPresenting || !session->ready_windows.contains(inv.window()))
      return error_text(kExpired);
    session->status = SessionStatus::kConfirmed;
    session->displays.clear();  // the confirming display's image lives on in `found`
  }
  frozen_capture_close_windows(*manager, session->capture_id);
  // Errors and standard exceptions become an Outcome here, because a confirmed session without one
  // would leave present_frozen_selectors waiting until its limit.
  Outcome outcome = [&] {
    try {
      auto now = screen_capture::list_capture_displays(manager->screen());
      if (!now) return Outcome::failure(now.error().text());
      if (std::find(now->begin(), now->end(), found->display.display) == now->end()) return Outcome::failure(kDisplayChanged);
      auto png = crop_frozen_display(found->display, region);
      if (!png) return Outcome::failure(png.error());
      if (auto sources = inv.app().try_state<screen_capture::CaptureSourceRecorder>()) {
        std::optional<screen_capture::ScreenRect> rect;
        // The crop has already applied the same bounds to the same display, so a rectangle is
        // found here.
        if (auto r = region_on_screen(found->display.display, region)) rect = screen_capture::ScreenRect{r->x, r->y, r->width, r->height};
        sources->attribute_region(session->capture_id, rect);
      }
      return Outcome::completed(std::move(*png));
    } catch (const std::exception& e) {
      return Outcome::failure(std::string("crop task failed: ") + e.what());
    }
  }();
  // The session is kConfirmed by now, so keep_confirmed must be false or finish would leave it
  // without an outcome. A failed crop still answers null to the selector; its text travels in the
  // outcome.
  session->finish(std::move(outcome), /*keep_confirmed=*/false);
  return Json(nullptr);
}

CommandResult get_frozen_capture_context(Invocation& inv) {
  TRY_ARG(manager, inv.state<FrozenCaptureManager>("manager"));
  auto found = frozen_capture_find_for_window(*manager, inv.window());
  if (!found) return error_text(found.error());
  Json j = Json::object();
  j["captureId"] = found->session->capture_id;
  j["display"] = screen_capture::display_json(found->display.display);
  j["language"] = found->session->language;
  // The shell paints the display's image under the page (or the live screen shows through).
  j["nativePreview"] = true;
  j["frozen"] = found->session->frozen;
  return j;
}

CommandResult read_frozen_capture_preview(Invocation& inv) {
  TRY_ARG(manager, inv.state<FrozenCaptureManager>("manager"));
  auto found = frozen_capture_find_for_window(*manager, inv.window());
  if (!found) return error_text(found.error());
  // Relies on `preview` being set, which capture_frozen_display does for each display it returns.
  return commands::Reply(commands::Bytes{*found->display.preview});
}

CommandResult frozen_capture_selector_ready(Invocation& inv) {
  TRY_ARG(manager, inv.state<FrozenCaptureManager>("manager"));
  auto found = frozen_capture_find_for_window(*manager, inv.window());
  if (!found) return error_text(found.error());
  // Counts towards the wait in present_frozen_selectors and unlocks confirm for this window.
  // Labels are kept in a set, so a repeated report counts once.
  found->session->mark_window_ready(inv.window());
  return Json(nullptr);
}

CommandResult cancel_frozen_capture(Invocation& inv) {
  TRY_ARG(manager, inv.state<FrozenCaptureManager>("manager"));
  TRY_ARG(failed, inv.optional_arg<bool>("failed"));
  auto found = frozen_capture_find_for_window(*manager, inv.window());
  if (!found) return error_text(found.error());
  // A plain cancel is a completed outcome without an image, which a current capture reports as
  // byte 0x00. keep_confirmed lets a confirm already under way win over a cancel from another
  // selector.
  found->session->finish(failed.value_or(false) ? Outcome::failure(kPreviewFailed) : Outcome::completed(),
                         /*keep_confirmed=*/true);
  frozen_capture_close_windows(*manager, found->session->capture_id);
  return Json(nullptr);
}

CommandResult request_screenshot_capture(Invocation& inv) {
  TRY_ARG(manager, inv.state<FrozenCaptureManager>("manager"));
  TRY_ARG(keep, inv.optional_arg<bool>("keepMainWindow"));
  ScreenshotPress press;
  press.keep_main_window = keep.value_or(false);
  handle_screenshot_press(inv.app(), *manager, press);
  return Json(nullptr);
}

}  // namespace

// The first byte is 0x00 for no image, 0x01 for an image of the current capture, 0x02 for an image
// of an older one and 0x03 for an older or replaced capture with nothing to give. A 500-byte PNG
// that is still current makes a 501-byte reply starting with 0x01.
std::expected<std::string, std::string> encode_frozen_reply(const Outcome& outcome, bool is_current) {
  if (!outcome.failed) {
    if (outcome.value.empty()) return std::string(1, is_current ? '\x00' : '\x03');
    std::string body;
    body.reserve(outcome.value.size() + 1);
    body.push_back(is_current ? '\x01' : '\x02');
    body += outcome.value;
    return body;
  }
  // A failure is passed on as an error only while its capture is current, so the page gets no
  // error for one already replaced.
  if (outcome.superseded || !is_current) return std::string(1, '\x03');
  return std::unexpected(outcome.value);
}

// cancel_screenshot_wait, in capture_window_commands.cpp.
Result<void> register_capture_window_commands(commands::Dispatcher& d);

Result<void> register_frozen_capture_commands(commands::Dispatcher& d) {
  for (auto [name, body] : std::initializer_list<std::pair<const char*, commands::Body>>{
           {"await_frozen_capture_ready", await_frozen_capture_ready},
           {"capture_frozen_screenshot", capture_frozen_screenshot},
           {"confirm_frozen_capture", confirm_frozen_capture},
           {"get_frozen_capture_context", get_frozen_capture_context},
           {"read_frozen_capture_preview", read_frozen_capture_preview},
           {"frozen_capture_selector_ready", frozen_capture_selector_ready},
           {"cancel_frozen_capture", cancel_frozen_capture},
           {"request_screenshot_capture", request_screenshot_capture}}) {
    if (auto r = commands::register_command(d, name, body); !r) return r;
  }
  return register_capture_window_commands(d);
}

std::shared_ptr<FrozenCaptureManager> manage_frozen_capture(app::AppContext& context,
                                                            std::shared_ptr<platform::Screen> screen,
                                                            const FreezeSettings& settings) {
  // The spawn function keeps a plain reference to the context, so the context must outlive the
  // manager's use of it.
  auto manager = std::make_shared<FrozenCaptureManager>(
      std::move(screen), make_runtime_clock(context.runtime()),
      [&context](std::function<void()> job) { context.runtime().spawn_blocking(std::move(job)); });
  // Applied before the manager is put into the context, so a command that finds it there also
  // finds its options set.
  manager->apply_settings(settings);
  context.manage(manager);
  return manager;
}

namespace {
FreezeSettings freeze_settings(const settings::AppSettings& s) {
  // Filled by position: the order must follow the fields of FreezeSettings, and swapping the last
  // two, both bool, would still compile.
  return {s.freeze_on_screenshot, s.language, s.hide_on_screenshot, s.recording_hud_hide_on_capture};
}
}  // namespace

void manage_frozen_capture(app::AppContext& context) {
  auto state = context.try_state<settings::SettingsState>();
  std::expected<settings::AppSettings, std::string> loaded = std::unexpected(std::string("no settings state"));
  if (state) loaded = state->store.load();
  // Missing or unreadable settings fall back to the defaults, so the commands still get a manager.
  const auto options = loaded ? freeze_settings(*loaded) : freeze_settings(settings::AppSettings{});
  auto manager = manage_frozen_capture(context, platform::system_screen(), options);
  if (!state) return;
  state->subscribe({{settings::SettingsEvent::kSaved}, "Frozen capture settings",
                    [manager](const settings::AppSettings& s) -> std::optional<std::string> {
                      manager->apply_settings(freeze_settings(s));
                      return std::nullopt;
                    }});
}

}  // namespace tessmark::frozen_capture
