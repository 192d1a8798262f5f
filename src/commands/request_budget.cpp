/*
 * Admits requests by their byte size and queues those that do not fit. Bytes are counted under the
 * mutex before a request starts, and its responder returns them once, after the final answer or on
 * destruction. Releasing bytes starts waiting requests from the front of the queue.
 */
#include "commands/commands.h"

#include <vector>

namespace tessmark::commands {

// The caller must hold mutex_. With the defaults and 16 MiB in flight, a 1 KiB request is measured
// against 24 MiB and fits, while a 1 MiB one does not.
bool RequestBudget::fits(std::size_t bytes) const {
  if (in_flight_ == 0) return true;
  const std::size_t limit = bytes <= kSmallRequestBytes ? budget_bytes_ + kSmallReserveBytes : budget_bytes_;
  // An oversized request running alone can exceed the limit; the first test keeps the unsigned
  // subtraction from wrapping.
  return in_flight_ <= limit && bytes <= limit - in_flight_;
}

void RequestBudget::submit(std::size_t bytes, Start start) {
  {
    std::lock_guard lock(mutex_);
    if (!waiting_.empty() || !fits(bytes)) {
      waiting_.push_back({bytes, std::move(start)});
      return;
    }
    in_flight_ += bytes;
  }
  // Runs after the lock is dropped, because a start that answers at once calls release, which
  // takes the same mutex.
  start();
}

void RequestBudget::acquire(std::size_t bytes) {
  std::unique_lock lock(mutex_);
  room_.wait(lock, [&] { return waiting_.empty() && fits(bytes); });
  in_flight_ += bytes;
}

void RequestBudget::release(std::size_t bytes) {
  std::vector<Start> ready;
  {
    std::lock_guard lock(mutex_);
    in_flight_ -= std::min(bytes, in_flight_);
    while (!waiting_.empty() && fits(waiting_.front().bytes)) {
      in_flight_ += waiting_.front().bytes;
      ready.push_back(std::move(waiting_.front().start));
      waiting_.pop_front();
    }
  }
  room_.notify_all();
  // Started outside the lock: a start may answer at once and release again.
  for (auto& start : ready) {
    if (post_) {
      post_(std::move(start));
    } else {
      start();
    }
  }
}

std::size_t RequestBudget::in_flight_bytes() const {
  std::lock_guard lock(mutex_);
  return in_flight_;
}

void BudgetedResponder::give_back() {
  // The final answer and the destructor both come here; a second release would free bytes that
  // other requests still hold.
  std::call_once(given_back_, [&] { budget_->release(bytes_); });
}

void BudgetedResponder::ok(const Json& value) {
  inner_->ok(value);
  give_back();
}

void BudgetedResponder::ok_bytes(const std::string& bytes) {
  inner_->ok_bytes(bytes);
  give_back();
}

void BudgetedResponder::ok_json_text(const std::string& text) {
  inner_->ok_json_text(text);
  give_back();
}

void BudgetedResponder::err(const Json& error) {
  inner_->err(error);
  give_back();
}

void BudgetedResponder::channel_message(std::string_view channel_key, const Json& message) {
  inner_->channel_message(channel_key, message);
}

}  // namespace tessmark::commands
