// Maps and sets that can put back a run of changes at a cost in proportion to the entries the
// run touched, not to their size: while a journal is open, the first change of an entry notes
// what it was. Every way to change an entry goes through the container (reads are as on the
// standard ones, iteration gives only const entries), so no writer can slip past the journal.
#pragma once
#include <functional>
#include <initializer_list>
#include <map>
#include <optional>
#include <utility>
#include <vector>

namespace tessmark {

namespace journal_detail {
// What the journal keeps of a key before its first change.
template <class C>
struct Before {
  using type = bool;  // a set's key: was it in
};
template <class C>
  requires requires { typename C::mapped_type; }
struct Before<C> {
  using type = std::optional<typename C::mapped_type>;  // a map's entry: none when absent
};
}  // namespace journal_detail

// A standard map or set under a journal. Maps (those with a mapped type) also offer the
// keyed writes of a map; iterators reach entries only as const.
template <class Container>
class Journaled {
  static constexpr bool kMap = requires { typename Container::mapped_type; };

 public:
  using key_type = typename Container::key_type;
  using value_type = typename Container::value_type;
  using size_type = typename Container::size_type;
  using iterator = typename Container::iterator;
  using const_iterator = typename Container::const_iterator;

  Journaled() = default;
  Journaled(std::initializer_list<value_type> init) : items_(init) {}
  Journaled(Container items) : items_(std::move(items)) {}
  // A copy or a move takes the entries; an open journal stays where it was opened.
  Journaled(const Journaled& other) : items_(other.items_) {}
  Journaled(Journaled&& other) : items_(other.take()) {}
  Journaled& operator=(const Journaled& other) {
    if (this != &other) replace(Container(other.items_));
    return *this;
  }
  Journaled& operator=(Journaled&& other) {
    if (this != &other) replace(other.take());
    return *this;
  }
  Journaled& operator=(Container items) {
    replace(std::move(items));
    return *this;
  }

  const_iterator begin() const { return items_.begin(); }
  const_iterator end() const { return items_.end(); }
  const_iterator find(const key_type& key) const { return items_.find(key); }
  bool contains(const key_type& key) const { return items_.contains(key); }
  size_type count(const key_type& key) const { return items_.count(key); }
  size_type size() const { return items_.size(); }
  bool empty() const { return items_.empty(); }
  const Container& items() const { return items_; }
  operator const Container&() const { return items_; }
  bool operator==(const Journaled& other) const { return items_ == other.items_; }
  const auto& at(const key_type& key) const
    requires kMap
  {
    return items_.at(key);
  }

  // Each of these may change the entry it reaches, so each notes it first.
  auto& operator[](const key_type& key)
    requires kMap
  {
    note(key);
    return items_[key];
  }
  auto& at(const key_type& key)
    requires kMap
  {
    note(key);
    return items_.at(key);
  }
  iterator find(const key_type& key)
    requires kMap
  {
    note(key);
    return items_.find(key);
  }
  template <class... Args>
  std::pair<iterator, bool> try_emplace(const key_type& key, Args&&... args)
    requires kMap
  {
    note(key);
    return items_.try_emplace(key, std::forward<Args>(args)...);
  }
  template <class K, class V>
  std::pair<iterator, bool> emplace(K&& key, V&& value)
    requires kMap
  {
    key_type k(std::forward<K>(key));
    note(k);
    return items_.emplace(std::move(k), std::forward<V>(value));
  }
  template <class V>
  std::pair<iterator, bool> insert_or_assign(const key_type& key, V&& value)
    requires kMap
  {
    note(key);
    return items_.insert_or_assign(key, std::forward<V>(value));
  }
  std::pair<iterator, bool> insert(value_type value) {
    note(key_of(value));
    return items_.insert(std::move(value));
  }
  template <class It>
  void insert(It first, It last) {
    for (; first != last; ++first) insert(value_type(*first));
  }
  size_type erase(const key_type& key) {
    note(key);
    return items_.erase(key);
  }
  iterator erase(const_iterator at) {
    note(key_of(*at));
    return items_.erase(at);
  }
  iterator erase(iterator at)
    requires kMap
  {
    return erase(const_iterator(at));
  }
  template <class Pred>
  size_type erase_if(Pred pred) {
    size_type gone = 0;
    for (auto it = items_.begin(); it != items_.end();) {
      if (!pred(std::as_const(*it))) {
        ++it;
        continue;
      }
      note(key_of(*it));
      it = items_.erase(it);
      ++gone;
    }
    return gone;
  }
  void clear() { replace(Container()); }

  // Opens the journal; false when one is open already (its opener closes it).
  bool journal_begin() {
    if (journal_) return false;
    journal_.emplace();
    return true;
  }
  // Puts every entry changed since the journal opened back as it was, and closes it.
  void journal_undo() {
    if (!journal_) return;
    for (auto& [key, before] : *journal_) {
      if constexpr (kMap) {
        if (before) items_.insert_or_assign(key, std::move(*before));
        else items_.erase(key);
      } else {
        if (before) items_.insert(key);
        else items_.erase(key);
      }
    }
    journal_.reset();
  }
  // Keeps the changes and closes the journal.
  void journal_drop() { journal_.reset(); }
  bool journal_open() const { return journal_.has_value(); }

 private:
  static const key_type& key_of(const value_type& v) {
    if constexpr (kMap) return v.first;
    else return v;
  }
  void note(const key_type& key) {
    if (!journal_) return;
    auto [slot, fresh] = journal_->try_emplace(key);
    if (!fresh) return;
    if (auto it = items_.find(key); it != items_.end()) {
      if constexpr (kMap) slot->second = it->second;
      else slot->second = true;
    }
  }
  void replace(Container next) {
    if (journal_) {
      for (const auto& v : items_) note(key_of(v));
      for (const auto& v : next) note(key_of(v));
    }
    items_ = std::move(next);
  }
  Container take() {
    if (journal_)
      for (const auto& v : items_) note(key_of(v));
    return std::exchange(items_, Container());
  }

  Container items_;
  std::optional<std::map<key_type, typename journal_detail::Before<Container>::type>> journal_;
};

template <class Map>
using JournaledMap = Journaled<Map>;
template <class Set>
using JournaledSet = Journaled<Set>;

// The journals of a set of containers, opened together: `undo` puts them all back; otherwise
// they keep their changes when it goes. A container whose journal was open already is left to
// the one that opened it.
class UndoJournal {
 public:
  UndoJournal() = default;
  UndoJournal(const UndoJournal&) = delete;
  UndoJournal& operator=(const UndoJournal&) = delete;
  ~UndoJournal() { close(false); }

  template <class Container>
  void watch(Container& c) {
    if (c.journal_begin()) closers_.push_back([&c](bool undo) { undo ? c.journal_undo() : c.journal_drop(); });
  }
  void undo() { close(true); }

 private:
  void close(bool undo) {
    for (auto& f : closers_) f(undo);
    closers_.clear();
  }
  std::vector<std::function<void(bool)>> closers_;
};

}  // namespace tessmark
