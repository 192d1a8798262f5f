// Admission of connections that must send a whole first message before a worker takes them:
// open connections are counted per peer address and in all, and the ones still sending
// are kept oldest first. Past a count, the oldest still sending makes room for the new one
// (from the same address when that address is full), so idle or slow connections cannot
// keep anyone else out, while a connection being served is never cut.
// Not locked: the owner serialises the calls.
#pragma once
#include <algorithm>
#include <cstddef>
#include <list>
#include <map>
#include <string>
#include <vector>

namespace tessmark {

template <class Waiting>  // a handle, compared with ==
class AdmissionTable {
 public:
  AdmissionTable(std::size_t per_address, std::size_t most) : per_address_(per_address), most_(most) {}

  // The waiting connections to close so that one more from `address` fits, appended to
  // `dropped`; they are out of the table and no longer counted (close them without
  // `release`). False when it cannot fit because the connections counted against it are all
  // being served.
  bool make_room(const std::string& address, std::vector<Waiting>& dropped) {
    for (;;) {
      const bool address_full = count(address) >= per_address_;
      if (!address_full && open_ < most_) return true;
      auto oldest = std::ranges::find_if(waiting_, [&](const Entry& e) { return !address_full || e.address == address; });
      if (oldest == waiting_.end()) return false;
      dropped.push_back(oldest->handle);
      uncount(oldest->address);
      waiting_.erase(oldest);
    }
  }

  // Counts a new connection and puts it last in the waiting list.
  void admit(const std::string& address, Waiting handle) {
    ++counts_[address];
    ++open_;
    waiting_.push_back({address, std::move(handle)});
  }

  // A connection that sent its message leaves the waiting list (it stays counted).
  void served(const Waiting& handle) {
    waiting_.remove_if([&](const Entry& e) { return e.handle == handle; });
  }
  // A kept connection waits again for its next message.
  void waits_again(const std::string& address, Waiting handle) { waiting_.push_back({address, std::move(handle)}); }

  // A connection closed (waiting or served): it no longer counts.
  void release(const std::string& address, const Waiting& handle) {
    served(handle);
    uncount(address);
  }

  // Oldest first.
  std::vector<Waiting> waiting() const {
    std::vector<Waiting> out;
    out.reserve(waiting_.size());
    for (const Entry& e : waiting_) out.push_back(e.handle);
    return out;
  }
  std::size_t open() const { return open_; }
  std::size_t count(const std::string& address) const {
    const auto it = counts_.find(address);
    return it == counts_.end() ? 0 : it->second;
  }

 private:
  struct Entry {
    std::string address;
    Waiting handle;
  };
  void uncount(const std::string& address) {
    if (auto it = counts_.find(address); it != counts_.end() && --it->second == 0) counts_.erase(it);
    if (open_ > 0) --open_;
  }

  const std::size_t per_address_;
  const std::size_t most_;
  std::map<std::string, std::size_t> counts_;
  std::size_t open_ = 0;
  std::list<Entry> waiting_;
};

}  // namespace tessmark
