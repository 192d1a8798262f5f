// The asynchronous runtime: an io_context thread for timers and async work, and
// a blocking pool where command tasks, database and file work run, so the main
// (GTK) thread never waits for a command.
#pragma once
#include <asio/io_context.hpp>
#include <asio/thread_pool.hpp>
#include <asio/executor_work_guard.hpp>
#include <functional>
#include <memory>
#include <thread>

namespace tessmark::app {

class Runtime {
 public:
  Runtime();
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  // Runs `job` on the blocking pool.
  void spawn_blocking(std::function<void()> job);
  // Timers and socket work.
  asio::io_context& io() { return io_; }
  // Waits for queued jobs and stops the threads (shutdown only).
  void shutdown();

 private:
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> io_guard_;
  std::thread io_thread_;
  std::unique_ptr<asio::thread_pool> blocking_;
  bool stopped_ = false;
};

}  // namespace tessmark::app
