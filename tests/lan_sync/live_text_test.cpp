// Live text on the receiving device: the slot, the revision stamps, blank texts, and the
// poll loop's checks of the coordinator's answers.
#include <gtest/gtest.h>

#include <deque>

#include "lan_sync/live/live_text.h"

namespace tessmark::lan_sync {
namespace {

// Drives the live text code without a network. The slot and the version function are called
// directly, while the poll loop runs to its end against ScriptedCoordinator, which hands out one
// queued answer per poll and records what the loop asks for and reports. The live cursor ties the
// polls together: each poll sends it, a good answer moves it on, and the next answer is judged
// against it. kMe is the polling device; kOther stands for the device a text comes from.
const std::string kMe = "0123456789abcdef0123456789abcdef";
const std::string kOther = "fedcba9876543210fedcba9876543210";

TEST(LiveTextSlot, KeepsOnlyHigherVersionsAndWritesThePayloadInOrder) {
  LiveTextSlot slot;
  EXPECT_FALSE(slot.get());
  ASSERT_TRUE(slot.store({7, "seven", kOther, "Other"}, true));
  // An equal version is refused like a lower one, so a text delivered twice is stored once.
  EXPECT_FALSE(slot.store({7, "again", kOther, "Other"}, false));
  EXPECT_FALSE(slot.store({5, "older", kOther, "Other"}, false));
  auto newer = slot.store({9, "nine", kOther, "Other"}, false);
  ASSERT_TRUE(newer);
  const std::string json = serialize_live_text_payload(*newer).dump();
  // Compares the serialized string because the order of the keys matters. It stops at receivedAt,
  // whose value changes from run to run.
  EXPECT_TRUE(json.starts_with(R"({"version":9,"text":"nine","sourcePeerId":")" + kOther +
                               R"(","sourceName":"Other","historySaved":false,"receivedAt":)"))
      << json;
}

TEST(LiveTextVersions, NeverRepeatNorGoBack) {
  // Each call yields the larger of the clock and last + 1, and keeps it in last. After 1001, a
  // clock of 940 therefore gives 1002, and 5000 is taken as it is.
  std::uint64_t last = 0;
  EXPECT_EQ(next_live_text_version(last, 1000), 1000u);
  EXPECT_EQ(next_live_text_version(last, 1000), 1001u);  // same millisecond
  EXPECT_EQ(next_live_text_version(last, 940), 1002u);   // clock set back
  EXPECT_EQ(next_live_text_version(last, 5000), 5000u);
  // A clock before 1970 is negative and must not wrap into a huge unsigned version. Counting
  // starts at 1, since an entry with version 0 is refused on receipt.
  std::uint64_t before_epoch = 0;
  EXPECT_EQ(next_live_text_version(before_epoch, -20), 1u);
  EXPECT_EQ(next_live_text_version(before_epoch, -20), 2u);
  // U+200B alone is not blank here, although trim_text_for_history reduces it to nothing.
  for (auto [text, blank] : {std::pair{"", true}, {"  \t\n", true}, {"\u3000", true}, {"\u200b", false}, {" a ", false}})
    EXPECT_EQ(live_text_is_blank(text), blank) << text;
}

// Answers given one per poll; the loop's stop flag goes up when they run out.
struct ScriptedCoordinator {
  std::deque<LanResult<Response>> answers;
  std::vector<std::uint64_t> cursors_sent;
  StopFlag stop = std::make_shared<std::atomic<bool>>(false);
  std::vector<std::string> failures, shown;
  int sync_nows = 0, touches = 0;

  void run() {
    LiveTextSlot slot;
    LivePollSeams seams;
    seams.poll = [this](std::uint64_t cursor) -> LanResult<Response> {
      // Recorded before the check for an empty queue, so the last, unanswered poll is listed too:
      // three answers give four cursors.
      cursors_sent.push_back(cursor);
      if (answers.empty()) {
        stop->store(true);
        // A stopped poll has to end the loop without a call to fail; the good run below expects no
        // failures.
        return lan_fail(LanFailure::kStopped);
      }
      auto next = std::move(answers.front());
      answers.pop_front();
      return next;
    };
    seams.changed = [this](const StoredLiveText& p) { shown.push_back(p.entry.text); };
    seams.touch_status = [this](std::size_t, const std::vector<PeerInfo>&) { ++touches; };
    seams.sync_now = [this] { ++sync_nows; };
    seams.fail = [this](const LanError& e) {
      failures.push_back(e.text());
      stop->store(true);
    };
    lan_live_text_poll_loop(kMe, slot, stop, seams);
  }
};

// The default peer is the polling device, which the loop demands of an answer.
Response answer(std::uint64_t live_cursor, std::vector<LiveText> texts, std::uint64_t change_cursor = 0,
                std::string peer = kMe) {
  Response r;
  r.peer_id = std::move(peer);
  r.live_cursor = live_cursor;
  r.live_texts = std::move(texts);
  r.cursor = change_cursor;
  return r;
}

TEST(LiveTextPollLoop, AppliesTheLastTextAndEndsOnABadAnswer) {
  ScriptedCoordinator c;
  c.answers.push_back(answer(0, {}, 4));
  c.answers.push_back(answer(3, {{1, "one", kOther, "O"}, {2, "two", kOther, "O"}, {3, "three", kOther, "O"}}, 4));
  c.answers.push_back(answer(3, {}, 5));
  c.run();
  EXPECT_TRUE(c.failures.empty());
  EXPECT_EQ(c.shown, std::vector<std::string>{"three"});  // only the last of an answer is shown
  // The first answer leaves the cursor at 0, the second moves it to 3 and the third keeps it
  // there.
  EXPECT_EQ(c.cursors_sent, (std::vector<std::uint64_t>{0, 0, 3, 3}));
  EXPECT_EQ(c.sync_nows, 2);  // change cursor 4, then 5
  EXPECT_EQ(c.touches, 2);    // the first answer and the one with texts; quiet polls emit nothing

  struct Case {
    const char* name;
    Response bad;
  };
  // The good answer sent first leaves the cursor at 2. A version must then be above 2 and not
  // above the answer's own live cursor. With that cursor at 4, version 2 is too old and 5 too
  // high, while 3 fits and is refused for its source.
  const Case cases[] = {
      {"no live cursor", [] { Response r = answer(0, {}); r.live_cursor.reset(); return r; }()},
      {"another peer", answer(1, {}, 0, kOther)},
      {"cursor went back", answer(0, {})},
      {"version at the cursor", answer(4, {{2, "x", kOther, "O"}})},
      {"version above the live cursor", answer(4, {{5, "x", kOther, "O"}})},
      {"own text", answer(4, {{3, "x", kMe, "Me"}})},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    ScriptedCoordinator d;
    d.answers.push_back(answer(2, {{1, "first", kOther, "O"}, {2, "second", kOther, "O"}}));
    d.answers.push_back(k.bad);
    d.run();
    // Comparing the whole list also proves that the failure is reported exactly once.
    EXPECT_EQ(d.failures, std::vector<std::string>{"SYNC_INVALID_RESPONSE"});
  }
  ScriptedCoordinator refused;
  // Well formed apart from its error, so the coordinator's own code must come through instead of
  // SYNC_INVALID_RESPONSE.
  Response expired = answer(0, {});
  expired.error = LanError(LanFailure::kSessionExpired);
  refused.answers.push_back(expired);
  refused.run();
  EXPECT_EQ(refused.failures, std::vector<std::string>{"SYNC_SESSION_EXPIRED"});
}

}  // namespace
}  // namespace tessmark::lan_sync
