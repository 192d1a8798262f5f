// The application's side of the worker: one process kept for reuse while healthy and its
// files unchanged, one request at a time under the worker lock, replies checked strictly.
// Any failure stops the worker so the next request starts a fresh one.
#include <algorithm>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "morvanta_guard/morvanta_guard.h"
#include "platform/child_process.h"
#include "support/text.h"

namespace tessmark::morvanta_guard {
namespace {

namespace pa = privacy_model_assets;
using Clock = std::chrono::steady_clock;

// Runs classifications through one worker process, exchanging a line per request and reply over
// pipes. worker_classify takes the worker lock, checks the files, reuses or spawns the worker in
// g_slot and runs session, which writes the request and validates the answer. A new worker has to
// announce itself ready before it gets a request. g_worker_lock guards g_slot, while g_process
// refers to the newest worker under a lock of its own, so worker_stop_global can kill it in the
// middle of a classification. A raised g_generation then makes that request report cancellation.
struct WorkerState {
  std::shared_ptr<platform::ChildProcess> process;
  WorkerLaunch launch;
  Clock::time_point last_used;
  std::uint64_t next_id = 1;
  std::uint64_t generation = 0;
  std::string pending;  // bytes read past the last line
};

// A request keeps the value it began with, and any difference from the current one counts as
// cancelled.
std::atomic<std::uint64_t> g_generation{1};
std::mutex g_worker_lock;  // held for a whole classification
std::optional<WorkerState> g_slot;
std::mutex g_process_lock;
std::shared_ptr<platform::ChildProcess> g_process;  // the newest worker, for stopping without the worker lock
std::mutex g_timeouts_lock;
WorkerTimeouts g_timeouts;

WorkerTimeouts timeouts() {
  std::lock_guard lock(g_timeouts_lock);
  return g_timeouts;
}

bool cancelled(const CancelFlag& cancel, std::uint64_t generation) {
  return (cancel && cancel->load()) || g_generation.load() != generation;
}

// Clears g_process only if it still refers to this worker, so a reference to a newer one is not
// dropped.
void stop(WorkerState& state) {
  if (state.process) state.process->kill_and_wait();
  std::lock_guard lock(g_process_lock);
  if (g_process == state.process) g_process.reset();
}

// A failure under a request, as its code; `lost` when the worker's pipes ended or broke, so
// a kept worker may have died since its last answer.
struct WorkerFailure {
  ClassifyFailure fault;
  bool lost = false;
};

std::unexpected<WorkerFailure> failure(ClassifyFailure fault) {
  return std::unexpected(WorkerFailure{std::move(fault)});
}
std::unexpected<WorkerFailure> worker_lost() {
  return std::unexpected(WorkerFailure{"privacy_model_unavailable", true});
}

// The next line of the worker, parsed.
std::expected<WorkerMessage, WorkerFailure> read_message(WorkerState& state, std::chrono::milliseconds limit,
                                                         const CancelFlag& cancel) {
  // One deadline covers the whole line, so a worker that trickles bytes cannot extend it.
  const auto deadline = Clock::now() + limit;
  for (;;) {
    auto lf = state.pending.find('\n');
    if (lf != std::string::npos) {
      // The limit includes the newline. With a limit of 100, 99 bytes and a newline pass, while
      // 100 bytes without a newline are refused below.
      if (lf + 1 > kReplyLineLimit) return worker_lost();
      std::string line = state.pending.substr(0, lf + 1);
      state.pending.erase(0, lf + 1);
      if (cancelled(cancel, state.generation)) return failure(classify_cancelled());
      auto message = parse_worker_message(line);
      if (!message) return failure(std::move(message.error()));
      return std::move(*message);
    }
    if (state.pending.size() >= kReplyLineLimit) return worker_lost();
    if (cancelled(cancel, state.generation)) return failure(classify_cancelled());
    auto now = Clock::now();
    if (now >= deadline) return failure("privacy_model_timeout");
    // With a cancel flag the wait is cut into slices of 25 ms so that the flag is noticed. Without
    // one it lasts to the deadline, and a global stop ends it by killing the process, which closes
    // the pipe.
    auto until = cancel ? std::min(deadline, now + std::chrono::milliseconds(25)) : deadline;
    switch (state.process->read_some(state.pending, kReplyLineLimit + 1 - state.pending.size(), until)) {
      case platform::PipeRead::kData:
      case platform::PipeRead::kTimeout: break;
      case platform::PipeRead::kEnd:
        // A global stop also shows up as the end of the pipe, so cancellation is checked before
        // the worker is called lost.
        if (cancelled(cancel, state.generation)) return failure(classify_cancelled());
        return worker_lost();
    }
  }
}

// Passes on only the listed codes, so arbitrary text from the worker never becomes a fault code.
std::string error_filter(const std::string& code) {
  for (const char* known : {"privacy_model_no_text", "privacy_model_load_failed", "privacy_model_invalid_request",
                            "privacy_model_input_too_large", "privacy_model_inference_failed"})
    if (code == known) return code;
  return "privacy_model_invalid_response";
}

// Starts a worker and returns it only after its ready message. Once the process is published in
// g_process, every failure goes through fail, which stops it.
std::expected<WorkerState, ClassifyFailure> spawn(const WorkerLaunch& launch, std::uint64_t generation,
                                              const CancelFlag& cancel) {
  if (cancelled(cancel, generation)) return std::unexpected(classify_cancelled());
  platform::PipedChildSpec spec;
  spec.program = launch.executable.string();
  spec.args = {std::string(kWorkerSwitch), launch.model.string(), launch.runtime.string()};
  spec.env = {{"TOKENIZERS_PARALLELISM", "false"}};
  // The model configuration is a setting the worker needs to check the same files.
  if (const char* c = std::getenv(pa::kConfigVariable)) spec.env.push_back({pa::kConfigVariable, c});
  auto child = platform::spawn_piped(spec);
  if (!child) return std::unexpected("privacy_model_unavailable");
  WorkerState state{std::shared_ptr<platform::ChildProcess>(std::move(*child)), launch, Clock::now(), 1, generation, {}};
  {
    std::lock_guard lock(g_process_lock);
    // worker_stop_global raises the generation before it takes this lock. So either it finds the
    // new process in g_process, or this check sees the raised value and kills the process here.
    if (g_generation.load() != generation) {
      state.process->kill_and_wait();
      return std::unexpected(classify_cancelled());
    }
    g_process = state.process;
  }
  auto first = read_message(state, timeouts().ready, cancel);
  auto fail = [&](ClassifyFailure fault) {
    stop(state);
    return std::unexpected(std::move(fault));
  };
  if (!first) return fail(first.error().fault);
  if (first->type == WorkerMessage::Type::kReady && first->protocol == 1) {
    if (cancelled(cancel, generation)) return fail(classify_cancelled());
    return state;
  }
  // An error without an id concerns start-up. One with an id would answer a request that was never
  // sent, so it counts as an invalid response.
  if (first->type == WorkerMessage::Type::kError && !first->id) return fail(error_filter(first->error));
  return fail("privacy_model_invalid_response");
}

// Tells whether a byte offset falls between UTF-8 characters, whose continuation bytes have the
// form 10xxxxxx. In "aéb" the offsets 1 and 3 are boundaries and 2 is not.
bool on_boundary(std::string_view text, std::uint64_t at) {
  return at == 0 || at == text.size() || (at < text.size() && (static_cast<unsigned char>(text[at]) & 0xC0) != 0x80);
}

// Accepts a result only if the categories are known and strictly ascending, and the spans are
// non-empty, inside the text and on character boundaries. Spans may overlap or come in any order.
std::expected<Classification, std::string> result_check(Classification result, std::string_view text) {
  const std::string bad = "privacy_model_invalid_response";
  if (result.categories.size() > std::size(kCategories) || result.spans.size() > kMaxSpans) return std::unexpected(bad);
  for (const auto& c : result.categories)
    if (!is_model_category(c)) return std::unexpected(bad);
  // Strict order also rules out duplicates, and the binary search below depends on it.
  for (std::size_t i = 1; i < result.categories.size(); ++i)
    if (result.categories[i - 1] >= result.categories[i]) return std::unexpected(bad);
  for (const auto& s : result.spans) {
    if (s.start >= s.end || s.end > text.size() || !on_boundary(text, s.start) || !on_boundary(text, s.end) ||
        !std::ranges::binary_search(result.categories, s.category))
      return std::unexpected(bad);
  }
  // Together with the search above, this makes the category list exactly the set of categories
  // found in the spans.
  for (const auto& c : result.categories)
    if (std::ranges::none_of(result.spans, [&](const Span& s) { return s.category == c; })) return std::unexpected(bad);
  return result;
}

// Sends one request and reads one reply. It leaves the worker running on failure; the caller has
// to stop it.
std::expected<Classification, WorkerFailure> session(WorkerState& state, std::string_view text,
                                                     const CancelFlag& cancel, const StageCallback& stage) {
  const std::uint64_t id = state.next_id++;
  if (!state.process->write_all(worker_request_line({id, std::string(text)}))) return worker_lost();
  if (stage) stage(1);
  auto reply = read_message(state, timeouts().reply, cancel);
  if (!reply) return std::unexpected(reply.error());
  // A reply with another id, or none, does not belong to this request.
  if (reply->id != id || reply->type == WorkerMessage::Type::kReady) return failure("privacy_model_invalid_response");
  if (reply->type == WorkerMessage::Type::kError) return failure(error_filter(reply->error));
  auto checked = result_check(std::move(reply->result), text);
  if (!checked) return failure(std::move(checked.error()));
  return std::move(*checked);
}

}  // namespace

void set_worker_timeouts(WorkerTimeouts t) {
  std::lock_guard lock(g_timeouts_lock);
  g_timeouts = t;
}

std::uint64_t worker_generation() { return g_generation.load(); }

// Raises the generation first, so that a classification whose pipe breaks from the kill reports
// cancellation instead of a lost worker.
void worker_stop_global() {
  g_generation.fetch_add(1);
  std::shared_ptr<platform::ChildProcess> process;
  {
    std::lock_guard lock(g_process_lock);
    process = std::move(g_process);
  }
  if (process) process->kill_and_wait();
  // Must not block here: a running classification holds the lock and clears the slot itself when
  // it fails. If it still succeeds, the next request discards the slot by its old generation.
  std::unique_lock lock(g_worker_lock, std::try_to_lock);
  if (lock.owns_lock() && g_slot) {
    stop(*g_slot);
    g_slot.reset();
  }
}

// A busy lock means the worker is in use, so nothing is stopped. Idle time runs from the last
// successful answer, or from the spawn if there was none.
void worker_stop_if_idle(std::chrono::seconds idle) {
  std::unique_lock lock(g_worker_lock, std::try_to_lock);
  if (!lock.owns_lock() || !g_slot) return;
  if (Clock::now() - g_slot->last_used >= idle) {
    stop(*g_slot);
    g_slot.reset();
  }
}

int worker_pid() {
  std::lock_guard lock(g_process_lock);
  return g_process ? g_process->pid() : 0;
}

// Compares each snapshot in the launch with the file's present state, and also fails while the
// model is being prepared.
bool worker_files_current(const WorkerLaunch& launch) {
  if (pa::privacy_model_preparing()) return false;
  auto exe = pa::privacy_worker_executable_snapshot(launch.executable);
  if (!exe || *exe != launch.executable_snapshot) return false;
  auto model = pa::file_snapshot(launch.model);
  if (!model || *model != launch.model_snapshot) return false;
  for (const auto& other : launch.others) {
    // The runtime is snapshotted with the same flag as in prepare, so that the two values are
    // comparable.
    auto s = pa::file_snapshot(other.path, other.path == launch.runtime);
    if (!s || *s != other) return false;
  }
  return true;
}

// Holds the worker lock to the end, so requests run one after another. The text checks are
// repeated here for callers that do not come through privacy_model_classify_text.
std::expected<Classification, ClassifyFailure> worker_classify(const WorkerLaunch& launch, std::string_view text,
                                                               std::uint64_t generation, const CancelFlag& cancel,
                                                               const StageCallback& stage) {
  if (text.size() > kModelTextLimit) return std::unexpected("privacy_model_input_too_large");
  if (trim_unicode_white_space(text).empty()) return std::unexpected("privacy_model_no_text");
  std::unique_lock lock(g_worker_lock, std::defer_lock);
  // Polling lets a request with a cancel flag give up while it waits behind another; without a
  // flag it simply blocks.
  if (cancel) {
    while (!lock.try_lock()) {
      if (cancel->load()) return std::unexpected(classify_cancelled());
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
  } else {
    lock.lock();
  }
  // The wait for the lock may have been long, so a cancel or global stop is looked for again.
  if (cancelled(cancel, generation)) return std::unexpected(classify_cancelled());
  if (!worker_files_current(launch)) {
    if (g_slot) stop(*g_slot), g_slot.reset();
    return std::unexpected("privacy_model_not_ready");
  }
  // Reuse only a live worker of the same files and generation.
  if (g_slot && (!(g_slot->launch == launch) || g_slot->generation != g_generation.load() ||
                 !g_slot->process->running())) {
    stop(*g_slot);
    g_slot.reset();
  }
  // A kept worker that died since its last answer (its exit not yet seen) gets one
  // fresh successor for this request.
  for (bool reused = g_slot.has_value();; reused = false) {
    if (!g_slot) {
      auto started = spawn(launch, generation, cancel);
      if (!started) return std::unexpected(started.error());
      g_slot = std::move(*started);
    }
    auto result = session(*g_slot, text, cancel, stage);
    if (result) {
      g_slot->last_used = Clock::now();
      return std::move(*result);
    }
    // Stops the worker after any failure, since a late reply left in its pipe would be read as the
    // answer to the next request.
    stop(*g_slot);
    g_slot.reset();
    if (!reused || !result.error().lost) return std::unexpected(std::move(result.error().fault));
  }
}

}  // namespace tessmark::morvanta_guard
