// Fixed-size fork-join pool; see worker_pool.h for the nesting rule.
#include "ocr_engine/pipeline/worker_pool.h"

#include <sched.h>

#include <atomic>
#include <latch>

namespace tessmark::ocr_engine {

namespace {

// Shares index ranges between a calling thread and a fixed set of pool threads. parallel_for
// queues drain jobs that all pull from one atomic counter, drains on the calling thread as well,
// and then sleeps until the done count reaches n. Pool threads loop in worker_main, popping jobs
// under the pool mutex and running them with it released. The process-wide pool sits behind a
// once-flag, so the first build fixes its size.
struct ForkGroup {
  std::size_t n = 0;
  const std::function<void(std::size_t)>* body = nullptr;
  std::atomic<std::size_t> next{0};
  std::atomic<std::size_t> done{0};
  std::mutex mutex;
  std::condition_variable finished;

  // Takes indices until none are left; whoever finishes the last one wakes the caller.
  void drain() {
    for (;;) {
      const std::size_t i = next.fetch_add(1, std::memory_order_relaxed);
      if (i >= n) return;
      (*body)(i);
      if (done.fetch_add(1, std::memory_order_acq_rel) + 1 == n) {
        // The caller tests done under this mutex, so taking it here keeps the notification from
        // falling between that test and the sleep, where it would be lost.
        std::lock_guard lock(mutex);
        finished.notify_all();
      }
    }
  }
};

}  // namespace

WorkerPool::WorkerPool(std::size_t threads) {
  if (threads == 0) threads = ocr_usable_processors();
  std::latch started(static_cast<std::ptrdiff_t>(threads));
  workers_.reserve(threads);
  for (std::size_t i = 0; i < threads; ++i) {
    workers_.emplace_back([this, &started] {
      started.count_down();
      worker_main();
    });
  }
  // The latch is a local captured by reference, so the constructor must not return before the
  // threads have counted down.
  started.wait();
}

WorkerPool::~WorkerPool() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  for (auto& t : workers_) t.join();
}

void WorkerPool::worker_main() {
  for (;;) {
    std::function<void()> job;
    {
      std::unique_lock lock(mutex_);
      wake_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
      // Testing the queue rather than stopping_ lets jobs queued before shutdown still run.
      if (queue_.empty()) return;
      job = std::move(queue_.front());
      queue_.pop_front();
    }
    job();
  }
}

void WorkerPool::parallel_for(std::size_t n, const std::function<void(std::size_t)>& body) {
  if (n == 0) return;
  if (n == 1 || workers_.size() <= 1) {
    for (std::size_t i = 0; i < n; ++i) body(i);
    return;
  }
  // Helpers hold the group by shared pointer: one may wake after the caller returned.
  auto group = std::make_shared<ForkGroup>();
  group->n = n;
  // A borrowed pointer suffices: a helper that wakes late finds next at or past n and returns
  // without touching body.
  group->body = &body;
  // The caller takes one share itself: n = 3 on eight threads queues two helpers.
  const std::size_t helpers = std::min(n - 1, workers_.size());
  {
    std::lock_guard lock(mutex_);
    for (std::size_t i = 0; i < helpers; ++i) queue_.emplace_back([group] { group->drain(); });
  }
  if (helpers == 1) {
    wake_.notify_one();
  } else {
    wake_.notify_all();
  }
  group->drain();
  std::unique_lock lock(group->mutex);
  group->finished.wait(lock, [&] { return group->done.load(std::memory_order_acquire) == n; });
}

std::size_t ocr_usable_processors() {
  cpu_set_t set;
  CPU_ZERO(&set);
  // The affinity mask counts only the processors this thread may run on, which can be fewer than
  // the machine has.
  if (sched_getaffinity(0, sizeof(set), &set) == 0) {
    const int count = CPU_COUNT(&set);
    if (count > 0) return static_cast<std::size_t>(count);
  }
  return std::max<std::size_t>(1, std::thread::hardware_concurrency());
}

std::size_t ocr_bounded_threads(std::size_t configured) {
  return std::max<std::size_t>(1, std::min(configured, ocr_usable_processors()));
}

namespace {
std::once_flag g_pool_once;
std::unique_ptr<WorkerPool> g_pool;  // lives until the process ends
}  // namespace

bool ocr_build_worker_pool(std::size_t threads) {
  bool built = false;
  std::call_once(g_pool_once, [&] {
    g_pool = std::make_unique<WorkerPool>(threads);
    built = true;
  });
  return built;
}

WorkerPool& ocr_worker_pool() {
  ocr_build_worker_pool(0);
  return *g_pool;
}

}  // namespace tessmark::ocr_engine
