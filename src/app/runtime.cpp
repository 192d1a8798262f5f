#include "app/runtime.h"

#include <asio/post.hpp>

#include "support/panic.h"
#include "support/thread_name.h"

namespace tessmark::app {

namespace {
// Command tasks block on database and file work; a generous pool keeps slow
// commands from starving quick ones.
constexpr std::size_t kBlockingThreads = 32;
}  // namespace

Runtime::Runtime()
    : io_guard_(asio::make_work_guard(io_)), blocking_(std::make_unique<asio::thread_pool>(kBlockingThreads)) {
  io_thread_ = std::thread([this] {
    set_thread_name("tm-runtime-io");
    io_.run();
  });
}

Runtime::~Runtime() { shutdown(); }

void Runtime::spawn_blocking(std::function<void()> job) {
  // A job that escapes with a failure must not take the pool (and the process) down.
  asio::post(*blocking_, [job = std::move(job)] {
    try {
      job();
    } catch (...) {
      report_panic(std::current_exception());
    }
  });
}

void Runtime::shutdown() {
  if (stopped_) return;
  stopped_ = true;
  blocking_->join();
  io_guard_.reset();
  io_.stop();
  if (io_thread_.joinable()) io_thread_.join();
}

}  // namespace tessmark::app
