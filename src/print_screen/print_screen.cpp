// The supervisor's byte channel and its stop.
#include "print_screen/print_screen.h"

#include <cstdio>

namespace tessmark::print_screen {

bool ByteChannel::send(char byte) {
  std::lock_guard lock(mutex_);
  if (closed_) return false;
  bytes_.push_back(byte);
  cv_.notify_all();
  return true;
}

std::optional<char> ByteChannel::receive(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  cv_.wait_for(lock, timeout, [&] { return !bytes_.empty() || closed_; });
  if (bytes_.empty()) return std::nullopt;
  const char b = bytes_.front();
  bytes_.pop_front();
  return b;
}

void ByteChannel::close() {
  std::lock_guard lock(mutex_);
  closed_ = true;
  cv_.notify_all();
}

void stop_print_screen_supervisor(std::optional<PrintScreenSupervisor> handle) {
  if (!handle) return;
  if (handle->stop) handle->stop->send(1);
  const bool acknowledged = handle->ack && handle->ack->receive(std::chrono::seconds(4)).has_value();
  if (handle->thread && handle->thread->joinable()) {
    if (acknowledged || handle->finished->load()) {
      handle->thread->join();
    } else {
      std::fprintf(stderr, "PrintScreen supervisor did not stop in time\n");
      handle->thread->detach();
    }
  }
  if (handle->stop) handle->stop->close();
  if (handle->ack) handle->ack->close();
}

}  // namespace tessmark::print_screen
