// The screenshot road through the clipboard: trigger_screenshot starts the region selector
// that stands in for the system's snipping tool (its confirmed region lands on the clipboard
// as image/png, owned by our selection window), and wait_for_clipboard_change watches the
// clipboard until an image has settled there, the tool went away, a newer wait began or the
// time ran out. Every step goes to the capture journal under the wait's capture id.
#include <condition_variable>
#include <cstdio>
#include <future>
#include <mutex>
#include <thread>

#include "app/app_context.h"
#include "capture_diagnostics/capture_diagnostics.h"
#include "clipboard_collection/capture_journal.h"
#include "clipboard_collection/collection_internal.h"
#include "commands/commands.h"
#include "frozen_capture/frozen_capture.h"
#include "platform/processes.h"
#include "screen_capture/screen_capture.h"
#include "support/json.h"
#include "support/panic.h"
#include "support/result.h"
#include "support/thread_name.h"

namespace tessmark::clipboard_collection {

namespace {

namespace cd = capture_diagnostics;
using commands::CommandResult;
using commands::error_text;
using commands::Invocation;
using Clock = std::chrono::steady_clock;

// ---- the monitor ----

struct MonitorInputs {
  app::AppContext* app = nullptr;
  std::shared_ptr<platform::Clipboard> clipboard;
  std::string capture_id;
  Clock::time_point started_at;
  std::shared_ptr<std::atomic<std::uint64_t>> cancel_generation;
  std::uint64_t generation = 0;
  std::chrono::milliseconds timeout{0};
};

class ClipboardMonitor {
 public:
  explicit ClipboardMonitor(MonitorInputs in) : in_(std::move(in)) {
    diagnostics_ = in_.app->try_state<cd::CaptureDiagnostics>();
    tool_ = in_.app->try_state<screen_capture::ScreenClipTool>();
  }

  // Always one verdict: "changed", "cancelled" or "timeout".
  std::string run() {
    journal(journal_event(in_.capture_id, "listener_thread_started", "started", in_.generation), true);
    // The clipboard's one X11 connection and its watching window serve every wait, so the
    // class and window steps of a per-wait window always succeed here.
    setup_step("listener_class_registered", true, "listener_class_registration_failed");
    setup_step("listener_window_created", true, "listener_window_creation_failed");
    auto watch = in_.clipboard->watch([this] {
      {
        std::lock_guard lock(mutex_);
        ++changes_;
      }
      changed_.notify_all();
    });
    const bool listening = watch.has_value();
    setup_step("listener_registered", listening, "clipboard_listener_registration_failed");
    // Deadlines stand in for the timers of a message loop; they cannot fail to be set.
    setup_step("listener_timeout_timer_created", true, "timeout_timer_creation_failed", 1);
    setup_step("listener_foreground_timer_created", true, "foreground_timer_creation_failed", 2);
    setup_step("listener_cancel_timer_created", true, "cancel_timer_creation_failed", 4);
    journal(journal_event(in_.capture_id, "listener_ready", listening ? "ready" : "degraded", in_.generation), true);

    const std::string verdict = loop();
    if (watch) in_.clipboard->unwatch(*watch);
    finish(verdict);
    return verdict;
  }

 private:
  static constexpr std::chrono::milliseconds kForegroundPeriod{500}, kCancelPeriod{200}, kDebounce{100};

  std::string loop() {
    const auto deadline = in_.started_at + in_.timeout;
    // The first look at the tool comes at once: a selection cancelled within the first
    // half second must still count as the tool having been there.
    auto next_foreground = Clock::now();
    auto next_cancel = Clock::now() + kCancelPeriod;
    std::optional<Clock::time_point> debounce;
    std::uint64_t seen = 0;
    for (;;) {
      const auto now = Clock::now();
      if (now >= deadline) return "timeout";
      if (debounce && now >= *debounce) {
        debounce.reset();
        if (image_seen_) return "changed";
      }
      if (now >= next_cancel) {
        next_cancel = now + kCancelPeriod;
        if (in_.cancel_generation && in_.cancel_generation->load() != in_.generation) {
          journal(journal_event(in_.capture_id, "cancel_observed", "cancelled", in_.generation), false);
          return "cancelled";
        }
      }
      if (now >= next_foreground) {
        next_foreground = now + kForegroundPeriod;
        if (foreground_check()) return "cancelled";
      }
      auto until = std::min({deadline, next_cancel, next_foreground});
      if (debounce) until = std::min(until, *debounce);
      std::uint64_t changes;
      {
        std::unique_lock lock(mutex_);
        changed_.wait_until(lock, until, [&] { return changes_ != seen; });
        changes = changes_;
      }
      if (changes == seen) continue;
      seen = changes;
      if (clipboard_update()) debounce = Clock::now() + kDebounce;
    }
  }

  // True when the tool, once seen, has been missing at two checks in a row before any image.
  bool foreground_check() {
    const bool present = tool_ && tool_->open.load() > 0;
    if (present) {
      if (!tool_seen_) journal(journal_event(in_.capture_id, "snipping_tool_seen", "success", in_.generation), false);
      tool_seen_ = true;
      absent_ticks_ = 0;
      return false;
    }
    if (!tool_seen_ || image_seen_) return false;
    if (absent_ticks_++ == 0) {
      journal(journal_event(in_.capture_id, "snipping_tool_gone", "received", in_.generation), false);
      return false;
    }
    return true;
  }

  // One change of owner; true when it offers an image (the debounce starts again).
  bool clipboard_update() {
    auto sequence = clipboard_sequence_number(*in_.clipboard);
    auto targets = in_.clipboard->targets();
    const auto formats = targets ? clipboard_available_image_formats(*targets) : std::vector<cd::EnumIndex>{};
    const bool image = !formats.empty();
    auto event = [&](std::string_view stage, std::string_view outcome) {
      auto e = journal_event(in_.capture_id, stage, outcome, in_.generation);
      if (sequence) e.clipboard_sequence = static_cast<std::uint32_t>(*sequence);
      e.clipboard_formats = formats;
      return e;
    };
    journal(event("clipboard_update", image ? "received" : "ignored"), false);
    if (!image) return false;
    journal(event("clipboard_image_detected", "success"), false);
    image_seen_ = true;
    auto started = journal_event(in_.capture_id, "clipboard_debounce_started", "started", in_.generation);
    started.native_result = 3;
    journal(std::move(started), false);
    return true;
  }

  void setup_step(std::string_view stage, bool ok, std::string_view error_kind, std::int64_t native = 1) {
    auto e = journal_event(in_.capture_id, stage, ok ? "success" : "error", in_.generation);
    e.native_result = ok ? native : 0;
    if (!ok) e.error_kind = cd::capture_error_kind_parse(error_kind);
    journal(std::move(e), true);
  }

  void finish(const std::string& verdict) {
    std::string_view stage = "wait_finished", outcome = "unknown";
    if (verdict == "changed") stage = "wait_changed", outcome = "changed";
    if (verdict == "timeout") stage = "wait_timeout", outcome = "timeout";
    if (verdict == "cancelled") stage = "wait_cancelled", outcome = "cancelled";
    auto e = journal_event(in_.capture_id, stage, outcome, in_.generation);
    e.elapsed_ms = elapsed_ms(in_.started_at);
    journal(std::move(e), false);
    if (stage != "wait_finished") {
      auto last = journal_event(in_.capture_id, "wait_finished", outcome, in_.generation);
      last.elapsed_ms = elapsed_ms(in_.started_at);
      journal(std::move(last), false);
    }
  }

  // Set-up steps wait for the journal; the watching steps never do (a busy journal drops them).
  void journal(cd::CaptureLogEvent event, bool wait) {
    if (!diagnostics_) return;
    cd::capture_diagnostics_record_event(*diagnostics_, cd::kSourceBackend, std::move(event), std::nullopt, !wait);
  }

  MonitorInputs in_;
  std::shared_ptr<cd::CaptureDiagnostics> diagnostics_;
  std::shared_ptr<screen_capture::ScreenClipTool> tool_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::uint64_t changes_ = 0;  // guarded by mutex_
  bool tool_seen_ = false, image_seen_ = false;
  unsigned absent_ticks_ = 0;
};

CommandResult wait_for_clipboard_change(Invocation& inv) {
  TRY_ARG(timeout_ms, inv.arg<std::uint32_t>("timeoutMs"));
  TRY_ARG(capture_id, inv.optional_arg<std::string>("captureId"));
  TRY_ARG(baseline_fingerprint, inv.optional_arg<std::string>("baselineFingerprint"));
  TRY_ARG(baseline_reliable, inv.optional_arg<bool>("baselineReliable"));
  (void)baseline_fingerprint;  // accepted for the page's sake; the wait watches the clipboard itself
  (void)baseline_reliable;
  auto diagnostics = inv.app().try_state<cd::CaptureDiagnostics>();
  const std::string resolved = cd::capture_diagnostics_session_for(diagnostics.get(), capture_id);
  const auto started = Clock::now();
  std::shared_ptr<std::atomic<std::uint64_t>> counter;
  if (auto gen = inv.app().try_state<screen_capture::ScreenshotCancelGen>()) counter = gen->generation;
  const std::uint64_t generation = counter ? counter->fetch_add(1) + 1 : 0;
  auto record = [&](cd::CaptureLogEvent e) {
    if (diagnostics) cd::record_capture_event(*diagnostics, std::move(e));
  };
  auto requested = journal_event(resolved, "wait_requested", "requested", generation);
  requested.timeout_ms = timeout_ms;
  record(std::move(requested));

  MonitorInputs in{&inv.app(), platform::system_clipboard(), resolved, started, counter, generation,
                   std::chrono::milliseconds(timeout_ms)};
  auto reply = std::make_shared<std::promise<std::string>>();
  auto future = reply->get_future();
  try {
    std::thread([in = std::move(in), reply]() mutable {
      set_thread_name("screenshot-clipboard-monitor");
      try {
        reply->set_value(ClipboardMonitor(std::move(in)).run());
      } catch (...) {
        // The promise breaks: the command answers "timeout" with monitor_channel_closed.
        report_panic(std::current_exception());
      }
    }).detach();
  } catch (const std::system_error&) {
    auto failed = journal_event(resolved, "listener_thread_started", "error", generation);
    failed.error_kind = cd::capture_error_kind_parse("unknown");
    record(std::move(failed));
    return Json("timeout");
  }
  std::string verdict = "timeout";
  std::string_view outcome = "error";
  std::optional<std::string_view> error_kind;
  try {
    verdict = future.get();
    outcome = verdict == "changed" || verdict == "cancelled" || verdict == "timeout" ? std::string_view(verdict) : "unknown";
  } catch (const std::future_error&) {
    error_kind = "monitor_channel_closed";
  }
  auto completed = journal_event(resolved, "clipboard_wait_completed", outcome, generation);
  if (error_kind) completed.error_kind = cd::capture_error_kind_parse(*error_kind);
  completed.elapsed_ms = elapsed_ms(started);
  completed.timeout_ms = timeout_ms;
  record(std::move(completed));
  return Json(verdict);
}

// ---- the trigger ----

// The region the user confirmed goes on the clipboard, as the system's tool would put it
// there, unless a newer capture took over meanwhile.
void deliver_clipboard_selection(app::AppContext& app, const std::string& capture_id,
                                 const frozen_capture::Outcome& outcome) {
  if (outcome.failed) {
    if (!outcome.superseded)
      std::fprintf(stderr, "screenshot selector: capture %s failed: %s\n", capture_id.c_str(), outcome.value.c_str());
    return;
  }
  if (outcome.value.empty()) return;  // cancelled: the clipboard stays as it was
  auto guard = clipboard_registry().lock();
  if (auto intent = app.try_state<screen_capture::ScreenshotClipboardIntent>()) {
    std::lock_guard lock(intent->mutex);
    if (!intent->pending || *intent->pending != Json(capture_id)) return;
  }
  platform::ClipboardContent content;
  content.png = outcome.value;
  if (auto written = platform::system_clipboard()->write(content); !written)
    std::fprintf(stderr, "screenshot selector: clipboard write failed: %s\n", written.error().detail.c_str());
}

// With the main window out of sight, the program in front at the trigger is the program
// itself (its hidden window still holds the focus): that is no source of the capture.
void drop_own_foreground(app::AppContext& app, const std::string& capture_id) {
  auto sources = app.try_state<source_apps::SourceApps>();
  if (!sources || !source_apps::source_tracking_enabled(app)) return;
  sources->note_foreground(capture_id);
  bool main_in_sight = false;
  if (auto manager = app.try_state<frozen_capture::FrozenCaptureManager>())
    if (auto host = manager->window_host(); host && host->has_window("main")) {
      auto visible = host->is_visible("main");
      auto minimized = host->is_minimized("main");
      main_in_sight = visible && *visible && minimized && !*minimized;
    }
  if (main_in_sight) return;
  auto entry = sources->sources().entry(capture_id);
  if (!entry || !entry->foreground || entry->foreground->evidence != source_apps::SourceAppEvidence::kScreenshotForeground)
    return;
  const std::string self = platform::system_processes().self_executable();
  if (self.empty() || entry->foreground->app != source_apps::source_app_identity_from_path(self)) return;
  sources->sources().record(capture_id, entry->windows, std::nullopt, /*replace=*/true);
}

CommandResult trigger_screenshot(Invocation& inv) {
  TRY_ARG(capture_id, inv.optional_arg<std::string>("captureId"));
  TRY_ARG(renderer_id, inv.optional_arg<std::string>("rendererInstanceId"));
  auto diagnostics = inv.app().try_state<cd::CaptureDiagnostics>();
  const std::string resolved = cd::capture_diagnostics_session_for(diagnostics.get(), capture_id);
  auto record = [&](cd::CaptureLogEvent e) {
    if (diagnostics) cd::record_capture_event(*diagnostics, std::move(e));
  };
  if (renderer_id && diagnostics) {
    switch (cd::capture_session_begin(*diagnostics, *renderer_id, resolved)) {
      case cd::SessionBegin::kRejected: return error_text("capture request is no longer owned by this window");
      case cd::SessionBegin::kRenewed:
        record(journal_event(resolved, "screenclip_launched", "skipped"));
        return Json(nullptr);
      case cd::SessionBegin::kAccepted: break;
    }
  }
  drop_own_foreground(inv.app(), resolved);
  clipboard_marker_registry().set_trigger(resolved);
  record(journal_event(resolved, "screenclip_launch_requested", "requested"));

  // The selector works under the page's capture id: its windows and the clipboard intent carry it.
  const std::string selector_id = capture_id.value_or(resolved);
  std::expected<void, std::string> launched = std::unexpected(std::string("frozen capture unavailable"));
  if (auto manager = inv.app().try_state<frozen_capture::FrozenCaptureManager>()) {
    app::AppContext* app = &inv.app();
    launched = frozen_capture::start_clipboard_selector(
        *app, *manager, selector_id, [app, selector_id](const frozen_capture::Outcome& outcome) {
          try {
            deliver_clipboard_selection(*app, selector_id, outcome);
          } catch (const std::exception& e) {
            std::fprintf(stderr, "screenshot selector: delivery failed: %s\n", e.what());
          }
        });
  }
  if (!launched) {
    if (renderer_id && diagnostics) cd::capture_session_unclaim(*diagnostics, *renderer_id, resolved);
    auto failed = journal_event(resolved, "screenclip_launch_requested", "error");
    failed.error_kind = cd::capture_error_kind_parse("screenclip_launch_failed");
    record(std::move(failed));
    clipboard_marker_registry().remove(resolved);
    return error_text("Failed to launch screenshot tool: " + launched.error());
  }
  record(journal_event(resolved, "screenclip_launched", "success"));
  return Json(nullptr);
}

}  // namespace

Result<void> register_screenshot_wait_commands(commands::Dispatcher& dispatcher) {
  if (auto r = commands::register_command(dispatcher, "wait_for_clipboard_change", wait_for_clipboard_change); !r) return r;
  return commands::register_command(dispatcher, "trigger_screenshot", trigger_screenshot);
}

}  // namespace tessmark::clipboard_collection
