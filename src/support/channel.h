// An unbounded multi-producer, single-consumer channel with sender counting:
// the receiver learns that every sender is gone, and a send learns that the
// receiver is gone. Worker threads talk to each other through it.
#pragma once
#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>

namespace tessmark {

// Hands values from any number of Sender copies to a Receiver through one shared ChannelCore,
// whose mutex guards the queue, the sender count and the receiver flag. Each non-empty Sender
// counts as one; when the count falls to zero, a waiting pop wakes and, once the queue is drained,
// reports kClosed. In the other direction, dropping the Receiver clears the flag, so later sends
// return false.
enum class RecvStatus : unsigned char { kValue = 0, kTimeout = 1, kClosed = 2 };

template <class T>
struct RecvResult {
  // The defaults are what a Receiver without a core returns: closed, with no value.
  RecvStatus status = RecvStatus::kClosed;
  std::optional<T> value;
};

template <class T>
class ChannelCore {
 public:
  bool push(T value) {
    std::lock_guard lock(mutex_);
    // Checked under the lock that drop_receiver takes, so a value is either refused here or lies
    // in the queue that drop_receiver empties.
    if (!receiver_alive_) return false;
    items_.push_back(std::move(value));
    cv_.notify_one();
    return true;
  }
  // `deadline` none: wait until a value arrives or every sender is gone.
  RecvResult<T> pop(std::optional<std::chrono::steady_clock::time_point> deadline) {
    std::unique_lock lock(mutex_);
    // A count of zero also ends the wait, so a core that never had a sender reads as closed.
    auto ready = [&] { return !items_.empty() || senders_ == 0; };
    if (deadline) {
      // wait_until returns the predicate's final result, so a value queued by the deadline is
      // delivered even if the wait ran out.
      if (!cv_.wait_until(lock, *deadline, ready)) return {RecvStatus::kTimeout, std::nullopt};
    } else {
      cv_.wait(lock, ready);
    }
    // Tested before the sender count matters: values left by departed senders still come out
    // first.
    if (items_.empty()) return {RecvStatus::kClosed, std::nullopt};
    RecvResult<T> out{RecvStatus::kValue, std::move(items_.front())};
    items_.pop_front();
    return out;
  }
  // Gives nullopt both for an open, empty channel and for a closed one; only pop tells them apart.
  std::optional<T> try_pop() {
    std::lock_guard lock(mutex_);
    if (items_.empty()) return std::nullopt;
    T value = std::move(items_.front());
    items_.pop_front();
    return value;
  }
  void add_sender() {
    std::lock_guard lock(mutex_);
    ++senders_;
  }
  void drop_sender() {
    std::lock_guard lock(mutex_);
    if (--senders_ == 0) cv_.notify_all();
  }
  // Queued values are released with the receiver: their reply channels close.
  void drop_receiver() {
    // Declared outside the locked block so the values die after the unlock; a value holding a
    // Sender of this channel would otherwise lock the mutex twice.
    std::deque<T> dropped;
    {
      std::lock_guard lock(mutex_);
      receiver_alive_ = false;
      dropped.swap(items_);
    }
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<T> items_;
  int senders_ = 0;
  bool receiver_alive_ = true;
};

template <class T>
class Sender {
 public:
  Sender() = default;
  explicit Sender(std::shared_ptr<ChannelCore<T>> core) : core_(std::move(core)) {
    if (core_) core_->add_sender();
  }
  Sender(const Sender& other) : Sender(other.core_) {}
  // Takes over the other's count without adding one; the emptied source drops nothing.
  Sender(Sender&& other) noexcept : core_(std::move(other.core_)) {}
  // The by-value parameter leaves with the old core, and its destructor drops that sender.
  Sender& operator=(Sender other) noexcept {
    std::swap(core_, other.core_);
    return *this;
  }
  ~Sender() { reset(); }
  void reset() {
    if (core_) core_->drop_sender();
    core_.reset();
  }
  explicit operator bool() const { return core_ != nullptr; }
  // False when the receiver is gone (or this sender was reset); the value is then dropped.
  bool send(T value) const { return core_ && core_->push(std::move(value)); }

 private:
  std::shared_ptr<ChannelCore<T>> core_;
};

template <class T>
class Receiver {
 public:
  Receiver() = default;
  explicit Receiver(std::shared_ptr<ChannelCore<T>> core) : core_(std::move(core)) {}
  Receiver(const Receiver&) = delete;
  Receiver& operator=(const Receiver&) = delete;
  Receiver(Receiver&& other) noexcept : core_(std::move(other.core_)) {}
  Receiver& operator=(Receiver&& other) noexcept {
    reset();
    core_ = std::move(other.core_);
    return *this;
  }
  ~Receiver() { reset(); }
  void reset() {
    if (core_) core_->drop_receiver();
    core_.reset();
  }
  explicit operator bool() const { return core_ != nullptr; }
  RecvResult<T> recv() { return core_ ? core_->pop(std::nullopt) : RecvResult<T>{}; }
  RecvResult<T> recv_until(std::chrono::steady_clock::time_point deadline) {
    return core_ ? core_->pop(deadline) : RecvResult<T>{};
  }
  RecvResult<T> recv_for(std::chrono::milliseconds timeout) {
    return recv_until(std::chrono::steady_clock::now() + timeout);
  }
  std::optional<T> try_recv() { return core_ ? core_->try_pop() : std::nullopt; }

 private:
  std::shared_ptr<ChannelCore<T>> core_;
};

template <class T>
std::pair<Sender<T>, Receiver<T>> make_channel() {
  // The Sender is counted before the caller gets the pair, so a first recv waits instead of seeing
  // kClosed.
  auto core = std::make_shared<ChannelCore<T>>();
  return {Sender<T>(core), Receiver<T>(core)};
}

}  // namespace tessmark
