// The PrintScreen worker thread and its dispatcher thread.
//
// Worker, inside one thread: queue ready (no grab, no watch) --Register-->
// grabbed and watched (fully active while the dispatcher lives); the
// maintenance tick runs while auto_recovery, registered and dispatcher_alive
// hold and renews the watch; --Unregister--> not grabbed, the watch removed
// once no taken press is held; Stop or a lost connection ends the thread with
// everything released. Everything the display connection creates is created,
// renewed and released on this thread only.
#include <poll.h>
#include <pthread.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "print_screen/print_screen.h"
#include "print_screen/worker.h"
#include "support/thread_name.h"

namespace tessmark::print_screen {
namespace {

using Clock = std::chrono::steady_clock;

std::string worker_os_error_text(int code) { return std::string(std::strerror(code)) + " (os error " + std::to_string(code) + ")"; }

// The watch the worker installed, kept by the worker thread alone.
struct HookSlot {
  std::shared_ptr<PrintScreenWorkerStatus> status;  // present while a watch is installed
  std::optional<HookContext> context;
};

class Worker {
 public:
  Worker(WorkerArgs args) : args_(std::move(args)) {}

  void run() {
    auto& status = *args_.status;
    auto [events, events_in] = make_channel<PrintScreenEvent>();
    events_ = std::move(events);
    status.dispatcher_alive = true;
    auto keyboard = args_.hooks.open_keyboard ? args_.hooks.open_keyboard()
                                              : Result<std::shared_ptr<platform::PrintScreenKeyboard>>(
                                                    fail(ErrorCode::kUnsupported, "no keyboard for PrintScreen"));
    if (!keyboard) {
      status.dispatcher_alive = false;
      args_.ready.send(std::unexpected("Failed to open the display for the PrintScreen hotkey worker: " +
                                       keyboard.error().detail));
      end();
      return;
    }
    keyboard_ = *keyboard;
    // The dispatcher polls the key on a connection of its own: a query on ours
    // from another thread could read our events into the queue unseen by poll().
    auto poll_keyboard = args_.hooks.open_keyboard();
    if (!poll_keyboard) {
      status.dispatcher_alive = false;
      args_.ready.send(std::unexpected("Failed to open the display for the PrintScreen event dispatcher: " +
                                       poll_keyboard.error().detail));
      end();
      return;
    }
    try {
      std::thread(run_dispatcher, std::move(events_in), *poll_keyboard, args_.status, args_.hooks, args_.timeouts).detach();
    } catch (const std::system_error& e) {
      status.dispatcher_alive = false;
      args_.ready.send(std::unexpected("Failed to start PrintScreen event dispatcher: " + worker_os_error_text(e.code().value())));
      end();
      return;
    }
    status.queue_ready = true;
    if (!args_.ready.send(TextResult{})) {
      end();
      return;
    }
    args_.ready.reset();
    loop();
    end();
  }

 private:
  void loop() {
    auto& status = *args_.status;
    for (;;) {
      // Replies to our own requests may have read events off the socket into
      // the connection's queue, where poll() cannot see them: drain first.
      if (!process_events()) return;
      int timeout_ms = -1;
      if (timer_next_) {
        const auto left = std::chrono::duration_cast<Millis>(*timer_next_ - Clock::now()).count();
        timeout_ms = left < 0 ? 0 : static_cast<int>(left);
      }
      pollfd fds[2] = {{args_.wake->fd(), POLLIN, 0}, {keyboard_->fd(), POLLIN, 0}};
      const int n = ::poll(fds, 2, timeout_ms);
      if (n < 0) {
        if (errno == EINTR) continue;
        std::fprintf(stderr, "PrintScreen hotkey worker message loop failed: %s\n", worker_os_error_text(errno).c_str());
        return;
      }
      if (!process_events()) return;
      if (timer_next_ && Clock::now() >= *timer_next_) {
        timer_next_ = Clock::now() + args_.timeouts.maintenance_period;
        if (*status.auto_recovery && status.registered && status.dispatcher_alive) {
          if (auto r = install_hook(false); !r) std::fprintf(stderr, "%s\n", r.error().c_str());
        } else {
          timer_next_.reset();
        }
      }
      if (fds[0].revents & POLLIN) {
        args_.wake->drain();
        if (serve_requests()) return;
        after_pass();
      }
    }
  }

  // Handles every event that waits; false when the connection is lost.
  bool process_events() {
    auto& status = *args_.status;
    for (;;) {
      auto events = keyboard_->take_events();
      if (!events) {
        std::fprintf(stderr, "PrintScreen hotkey worker message loop failed: %s\n", events.error().detail.c_str());
        return false;
      }
      if (events->empty()) return true;
      for (const auto& e : *events) {
        if (e.kind == platform::PrintKeyEvent::Kind::kGrabbedPress) {
          if (status.fully_active() && !events_.send({PrintScreenEvent::kHotkey, 0, e.time})) status.dispatcher_alive = false;
        } else if (slot_.context) {
          const bool wake =
              hook_key_event(*slot_.context, e, [&] { return keyboard_->key_state().print_screen_down; }, Clock::now());
          if (wake) {
            if (auto r = args_.wake->post(); !r) std::fprintf(stderr, "%s\n", r.error().c_str());
          }
        }
      }
    }
  }

  // Answers every queued request in order; true once a Stop was served.
  bool serve_requests() {
    auto& status = *args_.status;
    bool stop = false;
    while (auto request = args_.requests.try_recv()) {
      switch (request->tag) {
        case RequestTag::kQueryStatus: request->status_reply.send(status.fully_active()); break;
        case RequestTag::kRenewHook:
          if (status.registered && status.dispatcher_alive) request->reply.send(install_hook(true));
          else request->reply.send(std::unexpected(std::string("PrintScreen is not registered with a live dispatcher")));
          break;
        case RequestTag::kRegister: request->reply.send(register_key()); break;
        case RequestTag::kUnregister:
          if (status.registered) {
            if (auto r = keyboard_->ungrab(); !r) {
              request->reply.send(
                  std::unexpected("Failed to unregister PrintScreen from its background worker: " + r.error().detail));
              break;
            }
            status.registered = false;
          }
          request->reply.send(TextResult{});
          break;
        case RequestTag::kStop:
          if (status.registered.exchange(false)) report_stop_ungrab();
          request->stop_reply.send(Unit{});
          stop = true;
          break;
      }
    }
    return stop;
  }

  TextResult register_key() {
    auto& status = *args_.status;
    if (!status.dispatcher_alive) return std::unexpected(std::string("PrintScreen event dispatcher is unavailable"));
    status.key_taken = false;
    if (!status.registered) {
      if (auto r = keyboard_->grab(); !r) {
        // The keyboard layer answers a key held by another program with kInvalidInput.
        status.key_taken = r.error().code == ErrorCode::kInvalidInput;
        return std::unexpected("Failed to register PrintScreen on its background worker: " + r.error().detail);
      }
    }
    status.registered = true;
    auto hooked = install_hook(true);
    if (hooked) return {};
    auto released = keyboard_->ungrab();
    status.registered = !released.has_value();
    if (!released) return std::unexpected(hooked.error() + "; failed to release PrintScreen registration: " + released.error().detail);
    return hooked;
  }

  void after_pass() {
    auto& status = *args_.status;
    if (*status.auto_recovery && status.registered && status.dispatcher_alive) {
      if (!timer_next_) timer_next_ = Clock::now() + args_.timeouts.maintenance_period;
    } else {
      timer_next_.reset();
    }
    if (!status.registered && slot_.status) {
      // A taken press still held keeps the watch until its key-up, which wakes us.
      if (!(slot_.context && slot_.context->state == PressState::kTaken)) uninstall_hook();
    }
  }

  TextResult install_hook(bool force) {
    auto& status = *args_.status;
    const auto now = Clock::now();
    if (!slot_.status) {
      HookContext context;
      context.events = events_;
      context.last_event_at = context.last_renewed_at = now;
      context.status = args_.status;
      const auto keys = keyboard_->key_state();
      context.state = keys.print_screen_down ? PressState::kPassedOn : PressState::kIdle;
      context.modifiers = keys.modifiers;
      if (auto r = keyboard_->watch(); !r)
        return std::unexpected("Failed to install PrintScreen background hook: " + r.error().detail);
      slot_.context = std::move(context);
      slot_.status = args_.status;
      status.hook_installed = true;
      return {};
    }
    if (!force && !renewal_due(now)) return {};
    if (auto r = keyboard_->watch(); !r) {
      status.hook_installed = false;
      return std::unexpected("Failed to renew PrintScreen background hook: " + r.error().detail);
    }
    if (slot_.context) slot_.context->last_renewed_at = now;
    status.hook_installed = true;
    return {};
  }

  bool renewal_due(Clock::time_point now) const {
    const auto& status = *args_.status;
    if (!slot_.context) return !status.hook_installed;
    auto since = [&](Clock::time_point t) { return t > now ? Clock::duration::zero() : now - t; };
    const auto latest = std::max(slot_.context->last_event_at, slot_.context->last_renewed_at);
    if (since(latest) >= args_.timeouts.idle_renewal) return true;
    if (since(slot_.context->last_renewed_at) >= args_.timeouts.max_hook_age) return true;
    return !status.hook_installed;
  }

  void uninstall_hook() {
    args_.status->hook_installed = false;
    if (keyboard_) keyboard_->stop_watching();
    slot_.context.reset();
    slot_.status.reset();
  }

  // Stopping goes on either way; a grab that stays is only reported.
  void report_stop_ungrab() {
    if (auto r = keyboard_->ungrab(); !r)
      std::fprintf(stderr, "Failed to unregister PrintScreen while stopping: %s\n", r.error().detail.c_str());
  }

  void end() {
    auto& status = *args_.status;
    if (status.registered.exchange(false) && keyboard_) report_stop_ungrab();
    if (slot_.status) uninstall_hook();
    timer_next_.reset();
    events_.reset();  // the dispatcher's loop then ends and clears dispatcher_alive
    status.registered = false;
    status.hook_installed = false;
    status.queue_ready = false;
    keyboard_.reset();
    args_.wake->close();
    args_.ready.reset();
    args_.requests.reset();  // queued requests go unanswered: their reply channels close
    args_.finished->store(true);
  }

  static void run_dispatcher(Receiver<PrintScreenEvent> events, std::shared_ptr<platform::PrintScreenKeyboard> keyboard,
                             std::shared_ptr<PrintScreenWorkerStatus> status, PrintScreenHooks hooks, Timeouts timeouts) {
    set_thread_name("tessmark-print-screen-dispatch");
    try {
      PrintScreenPressTracker tracker;
      auto deliver = [&](const std::vector<bool>& states) {
        for (bool pressed : states) {
          if (hooks.on_press) hooks.on_press(pressed);
        }
      };
      for (;;) {
        auto got = tracker.polling() ? events.recv_for(timeouts.key_poll) : events.recv();
        if (got.status == RecvStatus::kClosed) break;
        if (got.status == RecvStatus::kValue) {
          const PrintScreenEvent& e = *got.value;
          if (hooks.journal) {
            switch (e.kind) {
              case PrintScreenEvent::kHookKey:
                hooks.journal(e.flag ? "print_screen_hook_released" : "print_screen_hook_pressed", "received");
                break;
              case PrintScreenEvent::kHotkey: hooks.journal("print_screen_hotkey_received", "received"); break;
              default: hooks.journal("print_screen_hook_bypassed", e.flag ? "skipped" : "ignored"); break;
            }
          }
          deliver(tracker.on_event(e));
        }
        if (tracker.polling() && !keyboard->key_state().print_screen_down) deliver(tracker.on_key_up_polled());
      }
    } catch (...) {
      std::fprintf(stderr, "PrintScreen event dispatcher panicked\n");
    }
    status->dispatcher_alive = false;
  }

  WorkerArgs args_;
  Sender<PrintScreenEvent> events_;
  std::shared_ptr<platform::PrintScreenKeyboard> keyboard_;
  HookSlot slot_;
  std::optional<Clock::time_point> timer_next_;
};

}  // namespace

void run_print_screen_worker(WorkerArgs args) {
  set_thread_name("tessmark-print-screen-hotkey");
  Worker(std::move(args)).run();
}

}  // namespace tessmark::print_screen
