// Capture ids: their form, which ids a request may name, and who may take a session up.
#include <gtest/gtest.h>

#include <regex>

#include "capture_diagnostics/capture_diagnostics.h"
#include "support/json.h"

namespace tessmark::capture_diagnostics {
namespace {

// The last number counts the registrations of one state, which is why two calls end in 1 and 2.
// The two numbers before it are positive and have no leading zero. regex_match compares the whole
// id, so extra characters fail.
TEST(CaptureIds, RegisteredIdsHaveTheirFormAndDiffer) {
  CaptureDiagnostics state;
  auto [a, a_ms] = register_capture_session(state, Json());
  auto [b, b_ms] = register_capture_session(state, Json());
  EXPECT_TRUE(std::regex_match(a, std::regex("cap-[1-9][0-9]*-[1-9][0-9]*-1"))) << a;
  EXPECT_TRUE(std::regex_match(b, std::regex("cap-[1-9][0-9]*-[1-9][0-9]*-2"))) << b;
  EXPECT_NE(a, b);
  EXPECT_GT(a_ms, 0);
}

// An id that is absent or breaks the form falls back to the latest session. A well-formed id that
// is not registered gives "unknown-session" instead of being replaced by another session.
TEST(CaptureIds, WhatARequestNames) {
  CaptureDiagnostics state;
  // A fresh start without an id registers one; the next call finds it.
  const std::string first = capture_diagnostics_session_for(&state, std::nullopt);
  EXPECT_EQ(capture_diagnostics_session_for(&state, std::nullopt), first);
  // With a second session registered, the first and the latest id differ, so the table can tell
  // "found by its id" from "fell back to the latest".
  const std::string latest = register_capture_session(state, Json()).first;

  struct Case {
    const char* what;
    std::optional<std::string> id;
    std::string expected;
  };
  // The length limit lies between two rows: 96 letters are well formed and merely unknown, 97
  // break the form and fall back.
  const Case cases[] = {
      {"valid and known", first, first},
      {"valid, never registered", "cap-1-2-3", "unknown-session"},
      {"97 characters", std::string(97, 'a'), latest},
      {"96 characters, unknown", std::string(96, 'a'), "unknown-session"},
      {"non-ASCII", "cap-\xC3\xA9-1", latest},
      {"underscore", "cap_1", latest},
      {"space", "cap 1", latest},
      {"empty", "", latest},
      {"absent", std::nullopt, latest},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(capture_diagnostics_session_for(&state, c.id), c.expected);
  }
  // Without a state even an id that was registered above is unknown.
  EXPECT_EQ(capture_diagnostics_session_for(nullptr, first), "unknown-session");
}

// The steps share one session and depend on their order: the refused attempts come first and must
// leave it free for renderer-1.
TEST(CaptureIds, TakingASessionUp) {
  CaptureDiagnostics state;
  const std::string id = register_capture_session(state, Json()).first;
  EXPECT_EQ(capture_session_begin(state, std::string(97, 'r'), id), SessionBegin::kRejected);
  EXPECT_EQ(capture_session_begin(state, "", id), SessionBegin::kRejected);
  EXPECT_EQ(capture_session_begin(state, "renderer-1", "cap-\xC3\xA9"), SessionBegin::kRejected);
  EXPECT_EQ(capture_session_begin(state, "renderer-1", id), SessionBegin::kAccepted);
  // The holder asking again renews its hold, while another renderer is refused as long as
  // renderer-1 has the session.
  EXPECT_EQ(capture_session_begin(state, "renderer-1", id), SessionBegin::kRenewed);
  EXPECT_EQ(capture_session_begin(state, "renderer-2", id), SessionBegin::kRejected);
  EXPECT_EQ(capture_session_begin(state, "renderer-1", "cap-1-2-3"), SessionBegin::kRejected);
  // A completed session can never be taken up again.
  EXPECT_EQ(capture_session_finish(state, "renderer-1", id), std::optional<bool>(true));
  EXPECT_EQ(capture_session_begin(state, "renderer-1", id), SessionBegin::kRejected);
}

// None of these sessions is taken up, so all stay pending: the first plus 512 more make 513, one
// above what is kept, and the oldest goes.
TEST(CaptureIds, The513thPendingSessionPushesOutTheFirst) {
  CaptureDiagnostics state;
  const std::string first = register_capture_session(state, Json()).first;
  for (int i = 0; i < 512; ++i) register_capture_session(state, Json());
  EXPECT_EQ(capture_session_begin(state, "renderer-1", first), SessionBegin::kRejected);
}

}  // namespace
}  // namespace tessmark::capture_diagnostics
