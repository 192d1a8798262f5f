// The process-wide data-parallel worker pool of the OCR engine: fixed size, fork-join
// over index ranges. The caller takes part in its own fork, so nested forks never block.
#pragma once
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "ocr_engine/pipeline/config.h"

namespace tessmark::ocr_engine {

class WorkerPool {
 public:
  explicit WorkerPool(std::size_t threads);  // 0 = one per logical processor
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  std::size_t thread_count() const { return workers_.size(); }

  // Calls body(i) for every i in [0, n) and returns when all are done. Indices are
  // handed out in order; each call of body must write only its own results.
  void parallel_for(std::size_t n, const std::function<void(std::size_t)>& body);

 private:
  void worker_main();

  std::vector<std::thread> workers_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> queue_;
  bool stopping_ = false;
};

// Builds the process-wide pool once; later calls leave the first pool in place and
// return false. Returns after every pool thread has started.
bool ocr_build_worker_pool(std::size_t threads);

// The process-wide pool; built with one thread per logical processor if no engine
// built it first (kernels may be used on their own).
WorkerPool& ocr_worker_pool();

}  // namespace tessmark::ocr_engine
