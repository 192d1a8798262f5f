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

template <class Map>
class JournaledMap {
 public:
  using key_type = typename Map::key_type;
  using mapped_type = typename Map::mapped_type;
  using value_type = typename Map::value_type;
  using size_type = typename Map::size_type;
  using iterator = typename Map::iterator;
  using const_iterator = typename Map::const_iterator;

  JournaledMap() = default;
  JournaledMap(std::initializer_list<value_type> init) : items_(init) {}
  JournaledMap(Map items) : items_(std::move(items)) {}
  // A copy or a move takes the entries; an open journal stays where it was opened.
  JournaledMap(const JournaledMap& other) : items_(other.items_) {}
  JournaledMap(JournaledMap&& other) : items_(other.take()) {}
  JournaledMap& operator=(const JournaledMap& other) {
    if (this != &other) replace(Map(other.items_));
    return *this;
  }
  JournaledMap& operator=(JournaledMap&& other) {
    if (this != &other) replace(other.take());
    return *this;
  }
  JournaledMap& operator=(Map items) {
    replace(std::move(items));
    return *this;
  }

  const_iterator begin() const { return items_.begin(); }
  const_iterator end() const { return items_.end(); }
  const_iterator find(const key_type& key) const { return items_.find(key); }
  bool contains(const key_type& key) const { return items_.contains(key); }
  size_type count(const key_type& key) const { return items_.count(key); }
  const mapped_type& at(const key_type& key) const { return items_.at(key); }
  size_type size() const { return items_.size(); }
  bool empty() const { return items_.empty(); }
  const Map& items() const { return items_; }
  operator const Map&() const { return items_; }
  bool operator==(const JournaledMap& other) const { return items_ == other.items_; }

  // Each of these may change the entry it reaches, so each notes it first.
  mapped_type& operator[](const key_type& key) {
    note(key);
    return items_[key];
  }
  mapped_type& at(const key_type& key) {
    note(key);
    return items_.at(key);
  }
  iterator find(const key_type& key) {
    note(key);
    return items_.find(key);
  }
  template <class... Args>
  std::pair<iterator, bool> try_emplace(const key_type& key, Args&&... args) {
    note(key);
    return items_.try_emplace(key, std::forward<Args>(args)...);
  }
  template <class K, class V>
  std::pair<iterator, bool> emplace(K&& key, V&& value) {
    key_type k(std::forward<K>(key));
    note(k);
    return items_.emplace(std::move(k), std::forward<V>(value));
  }
  template <class V>
  std::pair<iterator, bool> insert_or_assign(const key_type& key, V&& value) {
    note(key);
    return items_.insert_or_assign(key, std::forward<V>(value));
  }
  std::pair<iterator, bool> insert(value_type value) {
    note(value.first);
    return items_.insert(std::move(value));
  }
  size_type erase(const key_type& key) {
    note(key);
    return items_.erase(key);
  }
  iterator erase(const_iterator at) {
    note(at->first);
    return items_.erase(at);
  }
  iterator erase(iterator at) { return erase(const_iterator(at)); }
  template <class Pred>
  size_type erase_if(Pred pred) {
    size_type gone = 0;
    for (auto it = items_.begin(); it != items_.end();) {
      if (!pred(std::as_const(*it))) {
        ++it;
        continue;
      }
      note(it->first);
      it = items_.erase(it);
      ++gone;
    }
    return gone;
  }
  void clear() { replace(Map()); }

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
      if (before) items_.insert_or_assign(key, std::move(*before));
      else items_.erase(key);
    }
    journal_.reset();
  }
  // Keeps the changes and closes the journal.
  void journal_drop() { journal_.reset(); }
  bool journal_open() const { return journal_.has_value(); }

 private:
  void note(const key_type& key) {
    if (!journal_) return;
    auto [slot, fresh] = journal_->try_emplace(key);
    if (!fresh) return;
    if (auto it = items_.find(key); it != items_.end()) slot->second = it->second;
  }
  void replace(Map next) {
    if (journal_) {
      for (const auto& [key, value] : items_) note(key);
      for (const auto& [key, value] : next) note(key);
    }
    items_ = std::move(next);
  }
  Map take() {
    if (journal_)
      for (const auto& [key, value] : items_) note(key);
    return std::exchange(items_, Map());
  }

  Map items_;
  std::optional<std::map<key_type, std::optional<mapped_type>>> journal_;
};

template <class Set>
class JournaledSet {
 public:
  using key_type = typename Set::key_type;
  using value_type = typename Set::value_type;
  using size_type = typename Set::size_type;
  using const_iterator = typename Set::const_iterator;
  using iterator = const_iterator;

  JournaledSet() = default;
  JournaledSet(std::initializer_list<value_type> init) : items_(init) {}
  JournaledSet(Set items) : items_(std::move(items)) {}
  JournaledSet(const JournaledSet& other) : items_(other.items_) {}
  JournaledSet(JournaledSet&& other) : items_(other.take()) {}
  JournaledSet& operator=(const JournaledSet& other) {
    if (this != &other) replace(Set(other.items_));
    return *this;
  }
  JournaledSet& operator=(JournaledSet&& other) {
    if (this != &other) replace(other.take());
    return *this;
  }
  JournaledSet& operator=(Set items) {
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
  const Set& items() const { return items_; }
  operator const Set&() const { return items_; }
  bool operator==(const JournaledSet& other) const { return items_ == other.items_; }

  std::pair<const_iterator, bool> insert(const key_type& key) {
    note(key);
    return items_.insert(key);
  }
  std::pair<const_iterator, bool> insert(key_type&& key) {
    note(key);
    return items_.insert(std::move(key));
  }
  template <class It>
  void insert(It first, It last) {
    for (; first != last; ++first) insert(key_type(*first));
  }
  size_type erase(const key_type& key) {
    note(key);
    return items_.erase(key);
  }
  const_iterator erase(const_iterator at) {
    note(*at);
    return items_.erase(at);
  }
  template <class Pred>
  size_type erase_if(Pred pred) {
    size_type gone = 0;
    for (auto it = items_.begin(); it != items_.end();) {
      if (!pred(*it)) {
        ++it;
        continue;
      }
      note(*it);
      it = items_.erase(it);
      ++gone;
    }
    return gone;
  }
  void clear() { replace(Set()); }

  bool journal_begin() {
    if (journal_) return false;
    journal_.emplace();
    return true;
  }
  void journal_undo() {
    if (!journal_) return;
    for (auto& [key, was_in] : *journal_) {
      if (was_in) items_.insert(key);
      else items_.erase(key);
    }
    journal_.reset();
  }
  void journal_drop() { journal_.reset(); }
  bool journal_open() const { return journal_.has_value(); }

 private:
  void note(const key_type& key) {
    if (!journal_) return;
    if (auto [slot, fresh] = journal_->try_emplace(key, false); fresh) slot->second = items_.contains(key);
  }
  void replace(Set next) {
    if (journal_) {
      for (const auto& key : items_) note(key);
      for (const auto& key : next) note(key);
    }
    items_ = std::move(next);
  }
  Set take() {
    if (journal_)
      for (const auto& key : items_) note(key);
    return std::exchange(items_, Set());
  }

  Set items_;
  std::optional<std::map<key_type, bool>> journal_;
};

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
