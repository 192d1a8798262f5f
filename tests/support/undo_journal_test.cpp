// Journaled maps and sets: whatever way a run of changes reaches the entries while a journal
// is open, undo gives back exactly the container from before it, and a kept run stays.
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <set>
#include <string>
#include <unordered_map>

#include "support/undo_journal.h"

namespace tessmark {
namespace {

// Runs each change twice from the same three entries, once undone and once kept. Instantiated for
// an ordered and an unordered map, since undo must not depend on the order of entries.
template <class M>
void map_cases() {
  using Map = JournaledMap<M>;
  const struct {
    const char* name;
    std::function<void(Map&)> change;
  } cases[] = {
      {"set a new entry and change an old one", [](Map& m) { m["d"] = 4, m["a"] = 9; }},
      {"change twice", [](Map& m) { m["a"] = 7, m["a"] = 8, m.erase("a"), m["a"] = 6; }},
      {"through the iterator of find", [](Map& m) { m.find("b")->second = 20; }},
      {"erase by key and by iterator", [](Map& m) { m.erase("a"), m.erase(m.find("b")); }},
      {"erase one, make it again", [](Map& m) { m.erase("c"), m.emplace("c", 30); }},
      {"insert, try_emplace, insert_or_assign",
       [](Map& m) { m.insert({"e", 5}), m.try_emplace("f", 6), m.insert_or_assign("b", 22); }},
      {"erase_if", [](Map& m) { m.erase_if([](const auto& e) { return e.second > 1; }); }},
      {"clear", [](Map& m) { m.clear(), m["z"] = 26; }},
      {"assign a whole map", [](Map& m) { m = M{{"b", 0}, {"x", 1}}; }},
      {"move another in", [](Map& m) {
         // The map moved in has no open journal. The journal of m must survive the assignment and
         // record it, or the undo would have nothing to go back to.
         Map other(M{{"q", 17}});
         m = std::move(other);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Map m(M{{"a", 1}, {"b", 2}, {"c", 3}});
    const Map before = m;
    ASSERT_TRUE(m.journal_begin());
    c.change(m);
    const Map changed = m;
    // Makes sure that the case really changes something; otherwise the undo check would pass
    // without proving anything.
    EXPECT_FALSE(m == before);
    m.journal_undo();
    EXPECT_TRUE(m == before);
    EXPECT_FALSE(m.journal_open());

    // Kept: the changes stand, and a later journal starts from them.
    ASSERT_TRUE(m.journal_begin());
    c.change(m);
    m.journal_drop();
    EXPECT_TRUE(m == changed);
    ASSERT_TRUE(m.journal_begin());
    // Overwrites "a" where the case kept it and inserts it where the case removed it. In the first
    // case it goes from 9 to 100 and back to 9, not to the 1 from before the dropped journal.
    m["a"] = 100;
    m.journal_undo();
    EXPECT_TRUE(m == changed);
  }
}

TEST(JournaledMap, UndoGivesBackTheMapWhateverWayItChanged) {
  map_cases<std::map<std::string, int>>();
  map_cases<std::unordered_map<std::string, int>>();
}

TEST(JournaledSet, UndoGivesBackTheSetWhateverWayItChanged) {
  using Set = JournaledSet<std::set<std::string>>;
  const struct {
    const char* name;
    std::function<void(Set&)> change;
  } cases[] = {
      {"insert new and present", [](Set& s) { s.insert("d"), s.insert("a"); }},
      {"erase, insert again, erase", [](Set& s) { s.erase("a"), s.insert("a"), s.erase(s.find("b")); }},
      {"insert a range", [](Set& s) {
         // "c" is in the set already, so undo must take out "x" and "y" but leave "c".
         const std::set<std::string> more{"x", "y", "c"};
         s.insert(more.begin(), more.end());
       }},
      {"erase_if and clear", [](Set& s) { s.erase_if([](const std::string& k) { return k < "c"; }), s.clear(); }},
      {"assign a whole set", [](Set& s) { s = std::set<std::string>{"c", "q"}; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Set s(std::set<std::string>{"a", "b", "c"});
    const Set before = s;
    ASSERT_TRUE(s.journal_begin());
    c.change(s);
    const Set changed = s;
    s.journal_undo();
    EXPECT_TRUE(s == before);
    ASSERT_TRUE(s.journal_begin());
    c.change(s);
    // Dropping forgets the record and leaves the entries, so the set equals the copy taken after
    // the first run.
    s.journal_drop();
    EXPECT_TRUE(s == changed);
  }
}

// A container has one journal at a time, and only the UndoJournal that opened it may undo or close
// it.
TEST(UndoJournal, ClosesOnlyTheJournalsItOpened) {
  JournaledMap<std::map<std::string, int>> outer_only(std::map<std::string, int>{{"a", 1}});
  JournaledSet<std::set<std::string>> both;
  {
    UndoJournal outer;
    outer.watch(outer_only);
    outer.watch(both);
    {
      UndoJournal inner;
      inner.watch(both);  // open already: the outer journal keeps it
      both.insert("k");
      // Inner opened nothing, so this undo leaves "k" in place and the journal of the set open.
      inner.undo();
    }
    EXPECT_TRUE(both.contains("k"));
    EXPECT_TRUE(both.journal_open());
    outer_only["a"] = 2;
    // Reverts both containers, including "k", which was inserted while inner was in scope but
    // recorded in the journal that outer opened.
    outer.undo();
  }
  EXPECT_EQ(outer_only.at("a"), 1);
  EXPECT_FALSE(both.contains("k"));

  // Without undo, going out of scope keeps the changes and closes the journals.
  {
    UndoJournal kept;
    kept.watch(outer_only);
    outer_only["b"] = 3;
  }
  // Were the journal still open, a later watch would take it for another owner's and its undo
  // would do nothing.
  EXPECT_FALSE(outer_only.journal_open());
  EXPECT_EQ(outer_only.at("b"), 3);
}

}  // namespace
}  // namespace tessmark
