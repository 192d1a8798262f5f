// The request path to the PrintScreen worker (start, repair, replace), the
// status query, the wake, and the orderly stop of the worker and supervisor.
#include "print_screen/print_screen.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "print_screen/worker.h"

namespace tessmark::print_screen {
namespace {

std::string os_error_text(int code) { return std::string(std::strerror(code)) + " (os error " + std::to_string(code) + ")"; }

bool thread_finished(const PrintScreenWorkerHandle& handle) { return handle.finished->load(); }

// Registration plays no part here: a worker that holds no grab is still healthy and gets the next
// request, while one whose dispatcher has ended is replaced even though its thread runs.
bool healthy(const PrintScreenWorkerHandle& handle) {
  return !thread_finished(handle) && handle.status->queue_ready && handle.status->dispatcher_alive;
}

// A thread that joins itself would deadlock, so that case detaches. Either way the thread object
// ends up not joinable, which it must be before it is destroyed or std::terminate is called.
void join_or_detach(std::thread& thread) {
  if (!thread.joinable()) return;
  if (thread.get_id() == std::this_thread::get_id()) {
    thread.detach();
  } else {
    thread.join();
  }
}

// Starts a worker and waits for its ready message; stores the handle on success.
TextResult start_worker(WindowsPrintScreenHotkey& state) {
  auto [requests, requests_in] = make_channel<PrintScreenRequest>();
  auto [ready, ready_in] = make_channel<TextResult>();
  auto status = std::make_shared<PrintScreenWorkerStatus>(state.auto_recovery);
  auto wake = std::make_shared<WakeFd>();
  auto finished = std::make_shared<std::atomic<bool>>(false);
  // The hooks are copied at this moment, so a later set_hooks reaches only workers started after
  // it.
  WorkerArgs args{std::move(requests_in), std::move(ready), status, wake, finished, state.hooks(), state.timeouts};
  std::thread thread;
  try {
    thread = std::thread(run_print_screen_worker, std::move(args));
  } catch (const std::system_error& e) {
    return std::unexpected("Failed to start PrintScreen hotkey worker: " + os_error_text(e.code().value()));
  }
  auto got = ready_in.recv_for(state.timeouts.ready);
  if (got.status == RecvStatus::kTimeout) {
    // Joining could block without limit on a worker stuck while opening its display. Left alone, a
    // late worker ends itself if its ready message can no longer be delivered.
    thread.detach();
    return std::unexpected(std::string("PrintScreen hotkey worker initialization timed out"));
  }
  if (got.status == RecvStatus::kClosed) {
    join_or_detach(thread);
    return std::unexpected(std::string("PrintScreen hotkey worker stopped before initializing its message queue"));
  }
  if (!*got.value) {
    join_or_detach(thread);
    return std::unexpected(got.value->error());
  }
  // Stored only after the ready message, so state.worker never holds a worker that is still
  // starting. The caller has already joined and cleared any earlier one.
  state.worker = PrintScreenWorkerHandle{std::move(requests), std::move(thread), finished, status, wake};
  return {};
}

// Stops an unhealthy worker whose thread still runs; the handle stays on failure.
TextResult stop_for_repair(WindowsPrintScreenHotkey& state) {
  // The caller must have checked that state.worker holds a value.
  auto& handle = *state.worker;
  auto [reply, reply_in] = make_channel<Unit>();
  PrintScreenRequest stop{RequestTag::kStop, {}, {}, std::move(reply)};
  if (!handle.requests.send(std::move(stop)))
    return std::unexpected(std::string("PrintScreen worker could not be stopped for repair"));
  if (auto posted = handle.wake->post(); !posted) return posted;
  // The worker replies before it releases its grab, watch and connection, so the thread may still
  // be running here; the caller's join waits for the rest.
  if (reply_in.recv_for(state.timeouts.reply).status != RecvStatus::kValue)
    return std::unexpected(std::string("PrintScreen worker did not stop for repair"));
  return {};
}

}  // namespace

// Non-blocking, so that drain returns at once on a zero counter instead of waiting with the mutex
// held. If creation fails, fd_ is negative and post reports an error.
WakeFd::WakeFd() : fd_(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {}

WakeFd::~WakeFd() { close(); }

TextResult WakeFd::post() {
  // The lock spans the check and the write. Otherwise close could run in between, and the write
  // could land in an unrelated file that was given the same descriptor number.
  std::lock_guard lock(mutex_);
  if (closed_ || fd_ < 0) return std::unexpected("Failed to wake PrintScreen hotkey worker: " + os_error_text(EBADF));
  // Posts add up: three before a drain leave the counter at 3, and one read sets it back to 0. One
  // wake can therefore stand for several requests, and the worker has to empty its queue each
  // time.
  const std::uint64_t one = 1;
  if (::write(fd_, &one, sizeof one) < 0) return std::unexpected("Failed to wake PrintScreen hotkey worker: " + os_error_text(errno));
  return {};
}

void WakeFd::drain() {
  std::lock_guard lock(mutex_);
  std::uint64_t n;
  // Only resets the counter: nothing waiting (EAGAIN) is the usual answer.
  if (!closed_ && fd_ >= 0) (void)!::read(fd_, &n, sizeof n);
}

// Runs twice in normal use, at the worker's end and again from the destructor; closed_ keeps the
// second call from closing a reused descriptor number.
void WakeFd::close() {
  std::lock_guard lock(mutex_);
  if (!closed_ && fd_ >= 0) ::close(fd_);
  closed_ = true;
}

WindowsPrintScreenHotkey::WindowsPrintScreenHotkey() : auto_recovery(std::make_shared<std::atomic<bool>>(false)) {}

WindowsPrintScreenHotkey::~WindowsPrintScreenHotkey() {
  shutdown_print_screen_hotkey(*this);
}

void WindowsPrintScreenHotkey::set_hooks(PrintScreenHooks hooks) {
  std::lock_guard lock(hooks_mutex_);
  hooks_ = std::move(hooks);
}

PrintScreenHooks WindowsPrintScreenHotkey::hooks() const {
  std::lock_guard lock(hooks_mutex_);
  return hooks_;
}

namespace {

// One request exchange; the caller holds the worker lock.
TextResult send_request_locked(WindowsPrintScreenHotkey& state, RequestTag tag) {
  // Checked again under the lock, because shutdown may have begun while the caller waited for it.
  // Without this, a new worker could start after shutdown had taken the old one away.
  if (state.shutting_down) return std::unexpected(std::string("PrintScreen hotkey is shutting down"));

  if (!state.worker || !healthy(*state.worker)) {
    if (state.worker && !thread_finished(*state.worker)) {
      // On failure the old handle stays in place, so the next request tries the repair again and
      // two workers never compete for the key.
      if (auto stopped = stop_for_repair(state); !stopped) return stopped;
    }
    if (state.worker) {
      join_or_detach(state.worker->thread);
      state.worker.reset();
    }
    // A new worker starts without a grab: Register takes the key, Unregister succeeds with nothing
    // to do, and RenewHook is refused.
    if (auto started = start_worker(state); !started) return started;
  }

  auto& handle = *state.worker;
  auto [reply, reply_in] = make_channel<TextResult>();
  PrintScreenRequest request{tag, {}, std::move(reply), {}};
  if (!handle.requests.send(std::move(request)))
    return std::unexpected(std::string("PrintScreen hotkey worker stopped before receiving a command"));
  // The wake must follow the send. The worker drains the wake before it reads the queue, so a wake
  // posted first could be used up while the queue was still empty.
  if (auto posted = handle.wake->post(); !posted) return posted;
  auto got = reply_in.recv_for(state.timeouts.reply);
  // A timeout says only that no reply came in time; the request stays queued and may still be
  // carried out.
  if (got.status == RecvStatus::kTimeout) return std::unexpected(std::string("PrintScreen hotkey worker did not respond in time"));
  if (got.status == RecvStatus::kClosed) return std::unexpected(std::string("PrintScreen hotkey worker stopped before replying"));
  return *got.value;
}

}  // namespace

TextResult send_print_screen_request(WindowsPrintScreenHotkey& state, RequestTag tag) {
  if (state.shutting_down) return std::unexpected(std::string("PrintScreen hotkey is shutting down"));
  std::lock_guard lock(state.worker_lock);
  return send_request_locked(state, tag);
}

std::expected<void, RegisterRefusal> register_print_screen(WindowsPrintScreenHotkey& state) {
  if (state.shutting_down) return std::unexpected(RegisterRefusal{false, "PrintScreen hotkey is shutting down"});
  std::lock_guard lock(state.worker_lock);
  auto sent = send_request_locked(state, RequestTag::kRegister);
  if (sent) return {};
  // Read under the same lock, so the flag is this request's.
  const bool taken = state.worker && state.worker->status->key_taken;
  // If no worker could be started there is no status to read, and taken is false.
  return std::unexpected(RegisterRefusal{taken, sent.error()});
}

bool print_screen_is_registered(WindowsPrintScreenHotkey& state) {
  if (state.shutting_down) return false;
  std::lock_guard lock(state.worker_lock);
  // Never starts or repairs a worker. The flags rule out an inactive one without a round trip; the
  // query then shows that its loop still answers.
  if (!state.worker || thread_finished(*state.worker) || !state.worker->status->fully_active()) return false;
  auto [reply, reply_in] = make_channel<bool>();
  PrintScreenRequest request{RequestTag::kQueryStatus, std::move(reply), {}, {}};
  if (!state.worker->requests.send(std::move(request))) return false;
  if (!state.worker->wake->post()) return false;
  auto got = reply_in.recv_for(state.timeouts.status_query);
  return got.status == RecvStatus::kValue && *got.value;
}

bool print_screen_is_held(WindowsPrintScreenHotkey& state) {
  std::lock_guard lock(state.worker_lock);
  // Stays true when the watch or the dispatcher has failed but the grab remains, where
  // print_screen_is_registered answers false.
  return state.worker && !thread_finished(*state.worker) && state.worker->status->registered;
}

TextResult wake_print_screen_worker(WindowsPrintScreenHotkey& state) {
  std::lock_guard lock(state.worker_lock);
  if (!state.worker) return {};
  return state.worker->wake->post();
}

void stop_print_screen_supervisor(std::optional<PrintScreenSupervisorHandle> handle, Millis wait) {
  if (!handle) return;
  handle->commands.send(SupervisorCommand::kStop);
  const bool acknowledged = handle->stopped.recv_for(wait).status == RecvStatus::kValue;
  if (handle->thread.joinable()) {
    // The finished flag covers a supervisor that ended without acknowledging this stop.
    if (acknowledged || handle->finished->load()) {
      join_or_detach(handle->thread);
    } else {
      std::fprintf(stderr, "PrintScreen supervisor did not stop in time\n");
      handle->thread.detach();
    }
  }
}

void shutdown_print_screen_hotkey(WindowsPrintScreenHotkey& state) {
  // Set before either lock is taken, so any request that gets the worker lock after the swap below
  // is refused.
  state.shutting_down = true;
  std::optional<PrintScreenSupervisorHandle> supervisor;
  {
    // The handle is moved out under the lock and stopped after its release, so the wait, 4 seconds
    // by default, does not hold up other users of the lock.
    std::lock_guard lock(state.supervisor_lock);
    supervisor.swap(state.supervisor);
  }
  stop_print_screen_supervisor(std::move(supervisor), state.timeouts.supervisor_stop);

  std::optional<PrintScreenWorkerHandle> worker;
  {
    std::lock_guard lock(state.worker_lock);
    worker.swap(state.worker);
  }
  if (!worker) return;
  auto [reply, reply_in] = make_channel<Unit>();
  bool acknowledged = false;
  if (worker->requests.send(PrintScreenRequest{RequestTag::kStop, {}, {}, std::move(reply)}) && worker->wake->post())
    acknowledged = reply_in.recv_for(state.timeouts.reply).status == RecvStatus::kValue;
  if (!worker->thread.joinable()) return;
  // A worker that lost its display has closed its wake, so the stop goes unacknowledged, yet
  // finished allows the join.
  if (acknowledged || worker->finished->load()) {
    join_or_detach(worker->thread);
  } else {
    std::fprintf(stderr, "PrintScreen hotkey worker did not stop cleanly\n");
    // The status, wake and finished flag are shared pointers, so the detached thread keeps them
    // alive after this handle is gone.
    worker->thread.detach();
  }
}

}  // namespace tessmark::print_screen
