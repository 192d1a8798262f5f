// Request cancellation: flags, wake-ups and run termination.
#include "ocr_service/cancellation.h"


namespace tessmark::ocr_service {

// Spreads one cancel signal three ways: a flag that work can poll, the callbacks of registered
// waiters, and the terminate call of an attached run. cancel() sets the flag before it takes the
// entry's lock, while attach_run and Waiter::fired read it under that lock, so neither order of
// events loses the signal. The registry maps request ids to shared entries under a lock of its
// own.
void OcrCancellationEntry::cancel() {
  cancelled_.store(true, std::memory_order_release);
  std::shared_ptr<RunControl> run;
  {
    // Wakes run under the lock: a waiter's destructor takes it too, so a wake
    // never reaches a waiter (and its poll handle) that is already gone.
    std::lock_guard lock(mutex_);
    run = std::move(run_);
    run_.reset();
    if (waiters_.empty()) kept_wakeup_ = true;
    for (auto& [id, wake] : waiters_) wake();
  }
  // Called after the lock is released, so a terminate that leads back into attach_run or
  // detach_run cannot deadlock.
  if (run) run->terminate();
}

void OcrCancellationEntry::attach_run(const std::shared_ptr<RunControl>& run) {
  bool is_cancelled;
  {
    std::lock_guard lock(mutex_);
    run_ = run;
    // If cancel() held the lock first, it found no run, and this call must terminate it; if it
    // comes later, it finds the run in the slot.
    is_cancelled = cancelled();
  }
  if (is_cancelled && run) run->terminate();
}

void OcrCancellationEntry::detach_run(const std::shared_ptr<RunControl>& run) {
  std::lock_guard lock(mutex_);
  // A newer run may have taken the slot, and a late detach of the old one must not remove it.
  if (run_ == run) run_.reset();
}

OcrCancellationEntry::Waiter::Waiter(std::shared_ptr<OcrCancellationEntry> entry, std::function<void()> wake)
    : entry_(std::move(entry)) {
  std::lock_guard lock(entry_->mutex_);
  id_ = entry_->next_waiter_++;
  entry_->waiters_.emplace(id_, std::move(wake));
}

OcrCancellationEntry::Waiter::~Waiter() {
  std::lock_guard lock(entry_->mutex_);
  entry_->waiters_.erase(id_);
}

namespace {
class WaiterWatch final : public net::CancelWatch {
 public:
  WaiterWatch(std::shared_ptr<OcrCancellationEntry> entry, std::function<void()> wake)
      : waiter_(std::move(entry), std::move(wake)) {}
  bool fired() override { return waiter_.fired(); }

 private:
  OcrCancellationEntry::Waiter waiter_;
};
}  // namespace

std::unique_ptr<net::CancelWatch> OcrCancellationEntry::watch(std::function<void()> wake) {
  return std::make_unique<WaiterWatch>(shared_from_this(), std::move(wake));
}

bool OcrCancellationEntry::Waiter::fired() {
  // Registered before the flag is looked at, so a cancel in between is not missed.
  std::lock_guard lock(entry_->mutex_);
  entry_->kept_wakeup_ = false;
  return entry_->cancelled();
}

std::shared_ptr<OcrCancellationEntry> OcrCancellationRegistry::register_request(const std::string& request_id) {
  std::lock_guard lock(mutex_);
  auto& slot = entries_[request_id];
  if (!slot) slot = std::make_shared<OcrCancellationEntry>();
  return slot;
}

void OcrCancellationRegistry::remove(const std::string& request_id) {
  std::lock_guard lock(mutex_);
  entries_.erase(request_id);
}

bool OcrCancellationRegistry::contains(const std::string& request_id) const {
  std::lock_guard lock(mutex_);
  return entries_.count(request_id) != 0;
}

std::vector<std::shared_ptr<OcrCancellationEntry>> OcrCancellationRegistry::take_all() {
  std::lock_guard lock(mutex_);
  std::vector<std::shared_ptr<OcrCancellationEntry>> taken;
  // The entries are handed over with their flags untouched; cancelling them is up to the caller.
  for (auto& [id, entry] : entries_) taken.push_back(std::move(entry));
  entries_.clear();
  return taken;
}

}  // namespace tessmark::ocr_service
