// Cancellation of OCR requests: one shared entry per request id, a flag that is
// never cleared, a wake-up for tasks waiting on a server, and the slot for the
// run control of a local recognition in progress.
#pragma once
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "net/net.h"

namespace tessmark::ocr_service {

// The part of a running model session that a cancellation can stop
// (ONNX Runtime's run options with their terminate switch).
class RunControl {
 public:
  virtual ~RunControl() = default;
  // Asks the running session to stop early; failures are ignored by callers.
  virtual void terminate() = 0;
};

class OcrCancellationEntry final : public net::Cancellation,
                                   public std::enable_shared_from_this<OcrCancellationEntry> {
 public:
  bool cancelled() const { return cancelled_.load(std::memory_order_acquire); }

  // Sets the flag, wakes every waiter (a wake-up given with no waiter is kept
  // for the next one) and terminates the attached run, if any.
  void cancel();

  // Puts a run's control into the slot; terminates it at once when the request
  // was cancelled already (the flag is read under the entry's lock).
  void attach_run(const std::shared_ptr<RunControl>& run);
  // Empties the slot when it still holds this same run.
  void detach_run(const std::shared_ptr<RunControl>& run);

  // Lets the HTTP client wait on this entry; entries live in shared_ptrs.
  std::unique_ptr<net::CancelWatch> watch(std::function<void()> wake) override;

  // A waiter registered for the wake-up. The callback runs on the cancelling
  // thread and must only nudge the waiter (e.g. wake a poll loop).
  class Waiter {
   public:
    Waiter(std::shared_ptr<OcrCancellationEntry> entry, std::function<void()> wake);
    ~Waiter();
    Waiter(const Waiter&) = delete;
    Waiter& operator=(const Waiter&) = delete;
    // True once cancelled; consumes a kept wake-up.
    bool fired();

   private:
    std::shared_ptr<OcrCancellationEntry> entry_;
    std::uint64_t id_ = 0;
  };

 private:
  std::atomic<bool> cancelled_{false};
  std::mutex mutex_;
  std::shared_ptr<RunControl> run_;
  std::map<std::uint64_t, std::function<void()>> waiters_;
  std::uint64_t next_waiter_ = 1;
  bool kept_wakeup_ = false;
};

// Managed state: request id -> shared entry.
class OcrCancellationRegistry {
 public:
  // The entry of `request_id`, created (not cancelled) when new.
  std::shared_ptr<OcrCancellationEntry> register_request(const std::string& request_id);
  // Drops the entry; tasks still running keep their own reference.
  void remove(const std::string& request_id);
  bool contains(const std::string& request_id) const;
  // Empties the registry (shutdown), handing back what it held.
  std::vector<std::shared_ptr<OcrCancellationEntry>> take_all();

 private:
  mutable std::mutex mutex_;
  std::unordered_map<std::string, std::shared_ptr<OcrCancellationEntry>> entries_;
};

}  // namespace tessmark::ocr_service
