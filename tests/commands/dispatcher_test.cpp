/*
 * Checks the shape of the command table and how a call gets from its name to an answer. A
 * Dispatcher accepts wrappers only for names in the table; dispatch_call then hands a call to the
 * wrapper of exactly that name or rejects it through the call's Resolver. The Resolver passes its
 * first answer to the Responder behind it and drops later ones, which Captured makes visible by
 * recording what arrives.
 */
#include <gtest/gtest.h>

#include <map>
#include <set>

#include "commands/command_table.h"
#include "commands/commands.h"

namespace tessmark::commands {
namespace {

// Captures what a call was answered with.
struct Captured final : Responder {
  // Lists rather than single slots, so that a second answer would show up as a second entry.
  std::vector<Json> oks, errs;
  void ok(const Json& v) override { oks.push_back(v); }
  // Byte answers share the list with JSON ones and are told apart by the prefix.
  void ok_bytes(const std::string& b) override { oks.push_back(Json("bytes:" + b)); }
  void err(const Json& e) override { errs.push_back(e); }
  void channel_message(std::string_view, const Json&) override {}
};

// The numbers pin the table as a whole, so adding, removing or renaming a command, or changing its
// mode, may require updating them.
TEST(CommandTable, HasTheFixedShape) {
  auto table = command_table();
  ASSERT_EQ(table.size(), 362u);
  std::set<std::string_view> names;
  std::map<std::size_t, int> by_length;
  int sync = 0;
  for (const auto& spec : table) {
    EXPECT_TRUE(names.insert(spec.name).second) << "duplicate " << spec.name;
    for (char c : spec.name) EXPECT_TRUE((c >= 'a' && c <= 'z') || c == '_') << spec.name;
    ++by_length[spec.name.size()];
    if (spec.mode == Mode::kSync) ++sync;
  }
  EXPECT_EQ(sync, 68);
  // The map is ordered by length, so its first and last keys are the shortest and longest names.
  EXPECT_EQ(by_length.begin()->first, 8u);
  EXPECT_EQ(by_length.rbegin()->first, 45u);
  for (std::size_t len : {34u, 40u, 41u, 42u}) EXPECT_EQ(by_length.count(len), 0u) << len;
  int most = 0;
  for (auto& [len, n] : by_length) most = std::max(most, n);
  EXPECT_EQ(most, 28);
  EXPECT_EQ(by_length[20], 28);
}

TEST(Dispatcher, MatchesOnlyExactNames) {
  Dispatcher d;
  int calls = 0;
  // pdf_open has 8 letters and the two long names have 45 each, so both ends of the table's length
  // range are covered, the upper one by two names of equal length.
  ASSERT_TRUE(d.register_wrapper("list_tags", [&](Call&&) { ++calls; }));
  ASSERT_TRUE(d.register_wrapper("pdf_open", [&](Call&&) { ++calls; }));
  ASSERT_TRUE(d.register_wrapper("get_clipboard_collection_cleanup_availability", [&](Call&&) { ++calls; }));
  ASSERT_TRUE(d.register_wrapper("open_scroll_capture_input_permission_settings", [&](Call&&) { ++calls; }));
  const std::pair<std::string, bool> cases[] = {
      {"list_tags", true},
      {"pdf_open", true},
      {"get_clipboard_collection_cleanup_availability", true},
      {"open_scroll_capture_input_permission_settings", true},
      {"list_tag", false},
      {"list_tagss", false},
      {"List_tags", false},
      {"list_Tags", false},
      {" list_tags", false},
      {"list_tags ", false},
      {"", false},
      {"load_settings", false},  // in the table, no wrapper yet
      {std::string(46, 'a'), false},
  };
  for (const auto& [name, handled] : cases) {
    SCOPED_TRACE(name);
    auto cap = std::make_shared<Captured>();
    Call call;
    call.command = name;
    call.resolver = std::make_shared<Resolver>(cap);
    // The checks follow without waiting, so the wrapper's run or the refusal has to happen before
    // dispatch_call returns.
    dispatch_call(d, std::move(call));
    if (handled) {
      EXPECT_TRUE(cap->errs.empty());
    } else {
      ASSERT_EQ(cap->errs.size(), 1u);
      EXPECT_EQ(cap->errs[0], "Command " + name + " not found");
    }
  }
  // The counting wrappers give no answer themselves, so this total shows that the four exact
  // names, and none of the nine others, reached one.
  EXPECT_EQ(calls, 4);
}

// A refused registration is reported by the return value. The mode comes from the table, so
// cancel_ocr has one without being registered here.
TEST(Dispatcher, RefusesUnknownAndDoubleRegistration) {
  Dispatcher d;
  EXPECT_FALSE(d.register_wrapper("no_such_command", [](Call&&) {}));
  EXPECT_TRUE(d.register_wrapper("load_settings", [](Call&&) {}));
  EXPECT_FALSE(d.register_wrapper("load_settings", [](Call&&) {}));
  EXPECT_EQ(Dispatcher::mode_of("cancel_ocr"), Mode::kSync);
  EXPECT_EQ(Dispatcher::mode_of("load_settings"), Mode::kAsync);
}

// The first answer settles the call: a later rejection is dropped just like a later success.
TEST(Resolver, AnswersOnce) {
  auto cap = std::make_shared<Captured>();
  Resolver r(cap);
  r.resolve(Json(1));
  r.reject_text("late");
  r.resolve(Json(2));
  EXPECT_EQ(cap->oks.size(), 1u);
  EXPECT_TRUE(cap->errs.empty());
}

}  // namespace
}  // namespace tessmark::commands
