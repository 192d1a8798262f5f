// platform/fake/fake_sockets.h: real sockets with faults a test plants on chosen
// connections: cut (reset or closed by the peer) or stalled after so many bytes in one
// direction, so the code above meets a broken connection exactly where the test wants it.
#pragma once
#include <cerrno>
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "platform/sockets.h"

namespace tessmark::platform::fake {

struct SocketFault {
  enum class Kind {
    kReset,   // the peer reset the connection: ECONNRESET
    kClosed,  // the peer closed its end: reads see the end, writes EPIPE
    kStall,   // nothing more moves: blocking calls wait out their time-out
  };
  Kind kind = Kind::kReset;
  bool on_send = false;   // the fault meets sending; otherwise receiving
  std::size_t after = 0;  // bytes that pass in that direction before it
};

// Forwards to `real`; a connection made (connect) or taken (accept) while a fault waits in
// its list gets that fault, the lists drawn in order.
class FakeSockets final : public Sockets {
 public:
  explicit FakeSockets(Sockets& real) : real_(real) {}

  // The next connection made or accepted gets `fault` (nullopt: none); one entry each.
  void fault_next_connect(std::optional<SocketFault> fault) {
    std::lock_guard lock(mutex_);
    connect_faults_.push_back(fault);
  }
  void fault_next_accept(std::optional<SocketFault> fault) {
    std::lock_guard lock(mutex_);
    accept_faults_.push_back(fault);
  }
  int connects() const {
    std::lock_guard lock(mutex_);
    return connects_;
  }
  int accepts() const {
    std::lock_guard lock(mutex_);
    return accepts_;
  }

  std::expected<int, std::error_code> open_stream(int family) override { return real_.open_stream(family); }
  std::error_code connect_within(int fd, const sockaddr* peer, std::chrono::milliseconds timeout) override {
    std::error_code failed = real_.connect_within(fd, peer, timeout);
    if (!failed) track(fd, connect_faults_, connects_);
    return failed;
  }
  std::expected<int, std::error_code> listen_on(const sockaddr* address, int backlog) override {
    return real_.listen_on(address, backlog);
  }
  std::expected<std::optional<AcceptedSocket>, std::error_code> accept_waiting(int listener) override {
    auto accepted = real_.accept_waiting(listener);
    if (accepted && *accepted) track((*accepted)->fd, accept_faults_, accepts_);
    return accepted;
  }

  std::error_code set_io_timeout(int fd, bool for_write, std::chrono::nanoseconds timeout) override {
    if (auto c = find(fd)) {
      std::lock_guard lock(mutex_);
      (for_write ? c->write_timeout : c->read_timeout) = timeout;
    }
    return real_.set_io_timeout(fd, for_write, timeout);
  }

  std::expected<std::size_t, std::error_code> receive(int fd, std::span<std::uint8_t> buffer) override {
    const auto c = find(fd);
    std::size_t allowed = buffer.size();
    if (c) {
      if (auto met = meet(*c, false, allowed, true)) return *met;
    }
    auto got = real_.receive(fd, buffer.first(allowed));
    if (c && got) count(*c, false, *got);
    return got;
  }
  std::expected<std::size_t, std::error_code> send(int fd, std::span<const std::uint8_t> bytes) override {
    const auto c = find(fd);
    std::size_t allowed = bytes.size();
    if (c) {
      if (auto met = meet(*c, true, allowed, true)) return *met;
    }
    auto sent = real_.send(fd, bytes.first(allowed));
    if (c && sent) count(*c, true, *sent);
    return sent;
  }
  std::expected<std::optional<std::size_t>, std::error_code> receive_some(int fd, std::span<char> buffer) override {
    const auto c = find(fd);
    std::size_t allowed = buffer.size();
    if (c) {
      if (auto met = meet(*c, false, allowed, false)) {
        if (!*met) return std::unexpected(met->error());
        if (stalled(*c, false)) return std::nullopt;
        return **met;
      }
    }
    auto got = real_.receive_some(fd, buffer.first(allowed));
    if (c && got && *got) count(*c, false, **got);
    return got;
  }
  std::expected<std::size_t, std::error_code> send_some(int fd, std::string_view bytes) override {
    const auto c = find(fd);
    std::size_t allowed = bytes.size();
    if (c) {
      if (auto met = meet(*c, true, allowed, false)) return *met;
    }
    auto sent = real_.send_some(fd, bytes.substr(0, allowed));
    if (c && sent) count(*c, true, *sent);
    return sent;
  }
  // A stalled connection never turns readable; a cut one is at once, as a real one is.
  std::error_code wait_readable(std::span<SocketWatch> watches, std::chrono::milliseconds timeout) override {
    std::vector<SocketWatch> polled(watches.begin(), watches.end());
    std::vector<bool> cut(watches.size(), false);
    bool any_cut = false;
    for (std::size_t i = 0; i < polled.size(); ++i) {
      const auto c = find(polled[i].fd);
      if (!c || !reached(*c, false)) continue;
      if (stalled(*c, false)) polled[i].fd = -1;
      else cut[i] = any_cut = true;
    }
    std::error_code failed = real_.wait_readable(polled, any_cut ? std::chrono::milliseconds(0) : timeout);
    for (std::size_t i = 0; i < watches.size(); ++i) watches[i].ready = cut[i] || (polled[i].fd >= 0 && polled[i].ready);
    return failed;
  }

  std::error_code set_blocking(int fd, bool blocking) override { return real_.set_blocking(fd, blocking); }
  std::error_code set_no_delay(int fd) override { return real_.set_no_delay(fd); }
  std::expected<int, std::error_code> duplicate(int fd) override {
    auto second = real_.duplicate(fd);
    if (second) {
      std::lock_guard lock(mutex_);
      if (auto it = connections_.find(fd); it != connections_.end()) connections_[*second] = it->second;
    }
    return second;
  }
  void shut_down(int fd) override {
    if (auto c = find(fd)) {
      std::lock_guard lock(mutex_);
      c->shut = true;
      woken_.notify_all();
    }
    real_.shut_down(fd);
  }
  void close(int fd) override {
    {
      std::lock_guard lock(mutex_);
      connections_.erase(fd);
    }
    real_.close(fd);
  }
  // A reset connection has no peer any more, as the system tells of a real one.
  std::expected<sockaddr_storage, std::error_code> peer_address(int fd) override {
    if (auto c = find(fd)) {
      std::lock_guard lock(mutex_);
      if (c->reset) return std::unexpected(std::error_code(ENOTCONN, std::generic_category()));
    }
    return real_.peer_address(fd);
  }
  std::expected<sockaddr_storage, std::error_code> local_address(int fd) override {
    return real_.local_address(fd);
  }

 private:
  struct Connection {
    std::optional<SocketFault> fault;
    std::size_t sent = 0, received = 0;
    std::chrono::nanoseconds read_timeout{0}, write_timeout{0};
    bool shut = false;
    bool reset = false;
  };
  using ConnectionRef = std::shared_ptr<Connection>;

  void track(int fd, std::deque<std::optional<SocketFault>>& faults, int& made) {
    std::lock_guard lock(mutex_);
    ++made;
    auto c = std::make_shared<Connection>();
    if (!faults.empty()) {
      c->fault = faults.front();
      faults.pop_front();
    }
    connections_[fd] = std::move(c);
  }

  ConnectionRef find(int fd) const {
    std::lock_guard lock(mutex_);
    auto it = connections_.find(fd);
    return it == connections_.end() ? nullptr : it->second;
  }

  // True once the bytes before a fault in that direction have passed.
  bool reached(const Connection& c, bool sending) const {
    std::lock_guard lock(mutex_);
    if (!c.fault || c.fault->on_send != sending) return false;
    return (sending ? c.sent : c.received) >= c.fault->after;
  }
  bool stalled(const Connection& c, bool sending) const {
    std::lock_guard lock(mutex_);
    return c.fault && c.fault->on_send == sending && c.fault->kind == SocketFault::Kind::kStall;
  }

  void count(Connection& c, bool sending, std::size_t bytes) {
    std::lock_guard lock(mutex_);
    (sending ? c.sent : c.received) += bytes;
  }

  // What a call meets at the fault, or nullopt to go on with at most `allowed` bytes. A
  // blocking stall waits out its time-out (or a shutdown); a non-blocking one moves nothing.
  std::optional<std::expected<std::size_t, std::error_code>> meet(Connection& c, bool sending, std::size_t& allowed,
                                                                  bool blocking) {
    std::unique_lock lock(mutex_);
    if (!c.fault || c.fault->on_send != sending) return std::nullopt;
    const std::size_t done = sending ? c.sent : c.received;
    if (done < c.fault->after) {
      allowed = std::min(allowed, c.fault->after - done);
      return std::nullopt;
    }
    const auto fail = [](int error) { return std::unexpected(std::error_code(error, std::generic_category())); };
    switch (c.fault->kind) {
      case SocketFault::Kind::kReset:
        c.reset = true;
        lock.unlock();
        cut_through(c);
        return fail(ECONNRESET);
      case SocketFault::Kind::kClosed:
        lock.unlock();
        cut_through(c);
        if (sending) return fail(EPIPE);
        return std::size_t{0};
      case SocketFault::Kind::kStall:
        if (!blocking) return std::size_t{0};
        woken_.wait_for(lock, sending ? c.write_timeout : c.read_timeout, [&] { return c.shut; });
        if (!c.shut) return fail(EAGAIN);
        if (sending) return fail(EPIPE);
        return std::size_t{0};
    }
    return std::nullopt;
  }

  // The peer sees the cut too: every descriptor of the connection is shut down once.
  void cut_through(Connection& c) {
    std::vector<int> fds;
    {
      std::lock_guard lock(mutex_);
      if (c.shut) return;
      c.shut = true;
      for (const auto& [fd, other] : connections_)
        if (other.get() == &c) fds.push_back(fd);
    }
    for (int fd : fds) real_.shut_down(fd);
  }

  Sockets& real_;
  mutable std::mutex mutex_;
  std::condition_variable woken_;
  std::map<int, ConnectionRef> connections_;
  std::deque<std::optional<SocketFault>> connect_faults_, accept_faults_;
  int connects_ = 0, accepts_ = 0;
};

}  // namespace tessmark::platform::fake
