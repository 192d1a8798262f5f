// Bounds the bytes of the requests that commands hold at once, for every transport
// (the harness's input, the window's pages, the test bridge). A request starts when
// it fits under the budget, or when nothing else runs (one oversized request then
// runs alone); later ones wait in arrival order until answers make room. Small
// requests have a reserve above the budget, so a status or cancel call does not
// wait for the large work it may be meant to end.
#pragma once
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>

#include "commands/call.h"

namespace tessmark::commands {

class RequestBudget {
 public:
  // A request holds about ten times its size while it runs (parsed copies, indexes).
  static constexpr std::size_t kDefaultBudgetBytes = 16u << 20;
  static constexpr std::size_t kSmallRequestBytes = 64u << 10;
  static constexpr std::size_t kSmallReserveBytes = 8u << 20;
  using Start = std::function<void()>;
  // Runs a start that had to wait; given the thread its transport dispatches on.
  using Post = std::function<void(Start)>;

  explicit RequestBudget(std::size_t budget_bytes = kDefaultBudgetBytes, Post post = nullptr)
      : budget_bytes_(budget_bytes), post_(std::move(post)) {}

  // Counts the request and starts it now when it fits (on this thread); otherwise it
  // waits and starts through `post` once room is made. Never blocks.
  void submit(std::size_t bytes, Start start);
  // Blocks until a request of `bytes` fits, then counts it: back pressure for a
  // transport that can stop reading (the harness's standard input).
  void acquire(std::size_t bytes);
  // The request's answer is out: its bytes no longer count.
  void release(std::size_t bytes);
  std::size_t in_flight_bytes() const;

 private:
  bool fits(std::size_t bytes) const;
  struct Waiting {
    std::size_t bytes;
    Start start;
  };
  const std::size_t budget_bytes_;
  const Post post_;
  mutable std::mutex mutex_;
  std::condition_variable room_;
  std::size_t in_flight_ = 0;
  std::deque<Waiting> waiting_;
};

// Passes answers on to `inner` and gives the request's bytes back to the budget with
// its final answer (or when the call is dropped unanswered).
class BudgetedResponder final : public Responder {
 public:
  BudgetedResponder(std::shared_ptr<Responder> inner, std::shared_ptr<RequestBudget> budget, std::size_t bytes)
      : inner_(std::move(inner)), budget_(std::move(budget)), bytes_(bytes) {}
  ~BudgetedResponder() override { give_back(); }
  void ok(const Json& value) override;
  void ok_bytes(const std::string& bytes) override;
  void err(const Json& error) override;
  void channel_message(std::string_view channel_key, const Json& message) override;

 private:
  void give_back();
  std::shared_ptr<Responder> inner_;
  std::shared_ptr<RequestBudget> budget_;
  std::size_t bytes_;
  std::once_flag given_back_;
};

}  // namespace tessmark::commands
