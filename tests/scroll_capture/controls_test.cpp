// Pause, resume, finish and cancel of a scroll capture: which phases accept them, the
// revision rule shared by every window, and the snapshot they answer and publish.
#include "scroll_capture/session_fixture.h"
#include "scroll_capture/session_state.h"

namespace tessmark::scroll_capture {
namespace {

using P = ScrollCapturePhase;

TEST_F(ScrollSessionTest, ControlsAcceptOnlyTheirPhases) {
  struct Case {
    const char* command;
    P phase;
    std::uint32_t frames;
    const char* want_phase;  // null: refused with `refusal`
    const char* refusal;
  };
  // Finishing depends on the phase and on the frames: capturing with no frame is refused, and so
  // is ready with three frames. Pausing needs a running capture and resuming a paused one.
  const Case cases[] = {
      {"scroll_capture_pause", P::kCapturing, 1, "paused", nullptr},
      {"scroll_capture_pause", P::kPaused, 1, nullptr, "当前状态不能暂停"},
      {"scroll_capture_pause", P::kReady, 0, nullptr, "当前状态不能暂停"},
      {"scroll_capture_resume", P::kPaused, 1, "capturing", nullptr},
      {"scroll_capture_resume", P::kCapturing, 1, nullptr, "当前状态不能继续"},
      {"scroll_capture_finish", P::kCapturing, 3, "finalizing", nullptr},
      {"scroll_capture_finish", P::kPaused, 3, "finalizing", nullptr},
      {"scroll_capture_finish", P::kCapturing, 0, nullptr, "当前没有可完成的滚动截图"},
      {"scroll_capture_finish", P::kReady, 3, nullptr, "当前没有可完成的滚动截图"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.command) + " in phase " + std::to_string(int(c.phase)));
    install(c.phase, 7, c.frames);
    // Events pile up over the cases, so each case counts from where it began.
    const std::size_t before = event_count();
    // Revision 0 is behind the session's 7 and is still accepted; a window that has not yet seen
    // the latest state can use the controls.
    const Json answer = call(c.command, control(0));
    if (c.want_phase) {
      ASSERT_TRUE(answer.contains("ok")) << answer.dump();
      EXPECT_EQ(answer["ok"]["phase"], c.want_phase);
      EXPECT_EQ(answer["ok"]["revision"], 8);
      // An accepted control raises the revision once, from 7 to 8, and publishes exactly one
      // event, equal to the answer. The ASSERT also keeps events.back() from reading an empty
      // list.
      ASSERT_EQ(event_count(), before + 1);
      EXPECT_EQ(events.back(), answer["ok"]);
    } else {
      EXPECT_EQ(answer, error_of("invalid_state", c.refusal, true));
      // A refusal leaves no trace: the revision stays at 7 and no window is notified.
      EXPECT_EQ(session().revision, 7u);
      EXPECT_EQ(event_count(), before);
    }
  }
}

// A refusal speaks the session's language; a message that ends in the system's reason keeps
// the reason after its translated lead.
TEST_F(ScrollSessionTest, RefusalsInTheSessionsLanguage) {
  struct Case {
    const char* language;
    const char* want;
  };
  // Both "en" and "en_US" select English; an empty language gives the Chinese text, as "zh_CN"
  // does.
  for (const Case& c : {Case{"en_US", "The capture cannot be paused now"}, Case{"en", "The capture cannot be paused now"},
                        Case{"zh_CN", "当前状态不能暂停"}, Case{"", "当前状态不能暂停"}}) {
    SCOPED_TRACE(c.language);
    install(P::kPaused, 7, 1);
    {
      // The mutex guards the session, and the inner block releases it before the command runs.
      std::lock_guard l(manager->mutex);
      manager->session->language = c.language;
    }
    EXPECT_EQ(call("scroll_capture_pause", control(0)), error_of("invalid_state", c.want, true));
  }
  // Only the part before the reason is translated; "no display" is carried over as it is. A text
  // without a translation, like the last one below, comes back unchanged.
  EXPECT_EQ(scroll_capture_text("en_US", "隐藏主窗口失败：no display"), "Could not hide the main window: no display");
  EXPECT_EQ(scroll_capture_text("zh_CN", "隐藏主窗口失败：no display"), "隐藏主窗口失败：no display");
  EXPECT_EQ(scroll_capture_text("en_US", "window shell is not running"), "window shell is not running");
}

TEST_F(ScrollSessionTest, RevisionRuleAndSessionIdentity) {
  install(P::kCapturing, 7, 1);
  // A revision above the session's 7 cannot come from its current state and is refused. The two
  // refused calls change nothing, which is why the third, with 7, is still accepted and answers 8.
  EXPECT_EQ(call("scroll_capture_pause", control(8)), error_of("invalid_state", "滚动截图窗口状态超前，请重新打开", true));
  EXPECT_EQ(call("scroll_capture_pause", control(7, "scroll-2-2")),
            error_of("invalid_session", "滚动截图会话已结束或已被替换", false));
  EXPECT_EQ(call("scroll_capture_pause", control(7))["ok"]["revision"], 8);
  // The revision saturates.
  install(P::kCapturing, std::numeric_limits<std::uint64_t>::max(), 1);
  // Adding one to the largest value would wrap to 0, and windows holding the old revision would
  // then count as ahead and be refused.
  EXPECT_EQ(call("scroll_capture_pause", control(0))["ok"]["revision"], std::numeric_limits<std::uint64_t>::max());
  // No session at all.
  {
    std::lock_guard l(manager->mutex);
    manager->session.reset();
  }
  // A missing session gives the same error as a wrong session id, so a caller handles both in one
  // way.
  EXPECT_EQ(call("scroll_capture_resume", control(0)), error_of("invalid_session", "滚动截图会话已结束或已被替换", false));
}

TEST_F(ScrollSessionTest, SnapshotShape) {
  install(P::kPaused, 3, 2);
  const Json snapshot = call("scroll_capture_resume", control(3))["ok"];
  std::vector<std::string> keys;
  for (auto& [k, v] : snapshot.items()) keys.push_back(k);
  // The order of the keys is checked too. Empty values are written as null, but "alignment" is
  // left out entirely when the capture is not realigning; the next test shows it present.
  EXPECT_EQ(keys, (std::vector<std::string>{"captureId", "revision", "phase", "keyboardControls", "regionMoving",
                                            "frameCount", "capturedHeight", "result", "error"}));
  EXPECT_TRUE(snapshot["capturedHeight"].is_null());
  EXPECT_TRUE(snapshot["result"].is_null());
  EXPECT_TRUE(snapshot["error"].is_null());
}

// While the capture waits to find its place again, a resume is accepted but only noted: the phase
// stays "paused" and resumeRequested becomes true. The reference frame, 5, is the frame count
// installed here.
TEST_F(ScrollSessionTest, ResumeWhileRealigningStaysPaused) {
  install(P::kPaused, 4, 5);
  {
    std::lock_guard l(manager->mutex);
    manager->session->signals->awaiting_recovery = true;
  }
  const Json s = call("scroll_capture_resume", control(4))["ok"];
  EXPECT_EQ(s["phase"], "paused");
  EXPECT_EQ(s["alignment"], Json({{"kind", "seeking_overlap"}, {"referenceFrame", 5}, {"overlapPercent", nullptr},
                                  {"distancePx", nullptr}, {"resumeRequested", true}}));
  // While a region move is replayed neither resume nor finish is taken.
  install(P::kPaused, 4, 5);
  {
    std::lock_guard l(manager->mutex);
    manager->session->region_moving = true;
  }
  EXPECT_EQ(call("scroll_capture_resume", control(4)), error_of("invalid_state", "当前状态不能继续", true));
  // Paused with five frames would otherwise be enough to finish, so the refusal comes from
  // region_moving alone.
  EXPECT_EQ(call("scroll_capture_finish", control(4)), error_of("invalid_state", "当前没有可完成的滚动截图", true));
}

TEST_F(ScrollSessionTest, Cancel) {
  auto cancel = [&](std::uint64_t revision, Json source = "hud") {
    Json args = control(revision);
    args["source"] = std::move(source);
    return call("scroll_capture_cancel", args);
  };
  install(P::kSaving, 2, 4);
  // Once the image is being saved, cancelling is refused, not queued.
  EXPECT_EQ(cancel(2), error_of("invalid_state", "正在生成图片，暂时不能取消", true));
  install(P::kCompleted, 9, 4);
  // Cancelling a completed capture succeeds without doing anything: the revision stays at 9.
  EXPECT_EQ(cancel(9)["ok"]["revision"], 9);
  // Without a running loop the capture ends at once; nothing of it is kept.
  install(P::kPaused, 2, 4);
  const Json s = cancel(2, "frame")["ok"];
  EXPECT_EQ(s["phase"], "cancelled");
  EXPECT_EQ(s["revision"], 3);
  EXPECT_FALSE(s["keyboardControls"].get<bool>());
  // The window naming itself is part of the arguments.
  install(P::kPaused, 2, 4);
  // An unaccepted source and a missing one both fail before the session is touched, so it is still
  // paused at the end.
  EXPECT_TRUE(cancel(2, "window").contains("err"));
  Json no_source = control(2);
  EXPECT_TRUE(call("scroll_capture_cancel", no_source).contains("err"));
  EXPECT_EQ(session().phase, P::kPaused);
}

// The answer tells whether a live capture was cancelled: false without a session or for a
// completed one, true for a running one. A capture that is finalizing is an error instead, so its
// image is not lost to the replacement.
TEST_F(ScrollSessionTest, ReplacementBeforeARegionScreenshot) {
  EXPECT_EQ(call("cancel_active_scroll_capture_for_replacement"), Json({{"ok", false}}));
  install(P::kFinalizing, 2, 4);
  EXPECT_EQ(call("cancel_active_scroll_capture_for_replacement"),
            error_of("invalid_state", "滚动截图正在生成图片，请稍后再开始局部截图", true));
  install(P::kCompleted, 2, 4);
  const std::size_t before = event_count();
  EXPECT_EQ(call("cancel_active_scroll_capture_for_replacement"), Json({{"ok", false}}));
  // A completed session is removed silently, since nothing was cancelled that the windows would
  // need to hear of.
  EXPECT_EQ(event_count(), before);
  EXPECT_FALSE(manager->session.has_value());
  install(P::kCapturing, 2, 4);
  EXPECT_EQ(call("cancel_active_scroll_capture_for_replacement"), Json({{"ok", true}}));
  // The session is already gone after the call, so the cancelled phase can be seen only in the
  // published event.
  EXPECT_EQ(events.back()["phase"], "cancelled");
  EXPECT_FALSE(manager->session.has_value());
}

TEST_F(ScrollSessionTest, Permissions) {
  EXPECT_EQ(call("get_scroll_capture_permission_state"), Json({{"ok", "granted"}}));
  EXPECT_EQ(call("request_scroll_capture_permission"), Json({{"ok", "granted"}}));
  // The kind of failure decides the state: kUnsupported reads as "unsupported", while the kIo
  // failure below reads as "restricted". Asking for the state turns a failure into an answer;
  // requesting the permission passes it on as an error.
  screen->failure = Error{ErrorCode::kUnsupported, "cannot open the X display"};
  EXPECT_EQ(call("get_scroll_capture_permission_state"), Json({{"ok", "unsupported"}}));
  screen->failure = Error{ErrorCode::kIo, "display query failed"};
  EXPECT_EQ(call("get_scroll_capture_permission_state"), Json({{"ok", "restricted"}}));
  EXPECT_EQ(call("request_scroll_capture_permission"), error_of("capture_failed", "display query failed", true));
  EXPECT_EQ(call("open_scroll_capture_permission_settings")["err"]["kind"], "platform_unavailable");
  // This error is a plain string, unlike the one above, which is an object with a "kind".
  EXPECT_EQ(call("open_scroll_capture_input_permission_settings"),
            Json({{"err", "unsupported platform capability: Accessibility settings"}}));
}

}  // namespace
}  // namespace tessmark::scroll_capture
