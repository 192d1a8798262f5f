// A frozen capture end to end through its commands: freeze, present, ready,
// confirm, and every way it can end otherwise.
#include "image_codec/image_codec.h"
#include "fixture.h"

namespace tessmark::frozen_capture {
namespace {

// The PNG's pixels against the desktop pattern at (left, top).
void expect_pattern(const std::string& png, int left, int top, std::uint32_t width, std::uint32_t height) {
  // The ASSERTs return from this helper alone, so a test goes on after a mismatch, though it is
  // marked as failed.
  auto image = image_codec::decode_png_rgba(png);
  ASSERT_TRUE(image.has_value()) << image.error().text;
  ASSERT_EQ(image->width, width);
  ASSERT_EQ(image->height, height);
  for (std::uint32_t y = 0; y < height; ++y)
    for (std::uint32_t x = 0; x < width; ++x) {
      // left and top are desktop coordinates while x and y count within the image: column 0 of the
      // right display's image is compared with desktop column 64.
      const auto p = pattern(left + static_cast<int>(x), top + static_cast<int>(y));
      // Four bytes per pixel, row after row. Widening y first keeps the offset from being computed
      // in 32 bits.
      const auto* q = image->pixels.data() + (static_cast<std::size_t>(y) * width + x) * 4;
      // Stops at the first wrong pixel, so a shifted image gives one message instead of thousands.
      // The alpha value must be opaque, which the pattern itself does not cover.
      ASSERT_TRUE(q[0] == p[0] && q[1] == p[1] && q[2] == p[2] && q[3] == 255) << "pixel " << x << "," << y;
    }
}

// The full successful path in its required order: press, await the freeze, claim the capture, both
// selectors ready, confirm. The other tests leave this path at one of these points.
TEST_F(FrozenCaptureTest, ConfirmedRegionComesBackAsTheExactPixels) {
  const std::string id = press();
  {
    std::lock_guard l(events_mutex);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].first, "screenshot-shortcut-triggered");
    EXPECT_EQ(events[0].second["captureId"], id);
    EXPECT_EQ(events[0].second["frozen"], Json({{"hideMain", true}, {"hideHud", false}, {"language", "en_US"}}));
    EXPECT_FALSE(events[0].second.contains("copyMode"));
  }
  EXPECT_EQ(call("await_frozen_capture_ready", {{"captureId", id}}), Json({{"ok", true}}));
  // The main window was out of the picture for the grab and is back on screen.
  EXPECT_TRUE(host->windows["main"].visible);

  // start instead of call, because the command answers only after a selector has decided, and this
  // thread plays the selectors.
  auto capture = start("capture_frozen_screenshot", {{"captureId", id}, {"rendererInstanceId", "renderer-1"}});
  ASSERT_TRUE(selectors_open(id));
  {
    // The lock is held while the spec is read, because the capture command is still at work and
    // may change the windows from another thread.
    std::lock_guard l(host->mutex);
    const auto& right = host->windows[frozen_window_label(id, 1)].spec;
    // The window takes the display's place on the desktop, so the right one begins at x = 64,
    // directly after the left display's 64 columns.
    EXPECT_EQ(std::tie(right.x, right.y, right.width, right.height), std::make_tuple(kLeftW, 0, 40u, 32u));
    EXPECT_EQ(right.title, "Tessmark · Frozen capture");
    // The shell paints the frozen image itself, so the window shows it from its first frame.
    ASSERT_TRUE(right.background);
    expect_pattern(*right.background, kLeftW, 0, kRightW, kRightH);
    EXPECT_EQ(right.init_script, "window.__TESSMARK_SCROLL_CAPTURE_SELECTOR_PREWARM__ = true;");
  }
  // Each selector sees its own display and image.
  const Json context = call("get_frozen_capture_context", Json::object(), frozen_window_label(id, 1));
  // Comparing the text instead of the values also fixes the order of the keys and the form of the
  // scale factor, "1.0" and not "1".
  EXPECT_EQ(context["ok"].dump(),
            R"({"captureId":")" + id +
                R"(","display":{"id":"x11:right","originX":64,"originY":0,"width":40,"height":32,"scaleFactor":1.0,"name":"RIGHT","primary":false},"language":"en_US","nativePreview":true,"frozen":true})");
  expect_pattern(bytes_of(call("read_frozen_capture_preview", Json::object(), frozen_window_label(id, 0))), 0, 0, kLeftW, kLeftH);
  expect_pattern(bytes_of(call("read_frozen_capture_preview", Json::object(), frozen_window_label(id, 1))), kLeftW, 0, kRightW, kRightH);

  ready_both(id);
  // Once ready: main hidden the ordinary way, selectors interactive, the primary display's focused.
  for (int i = 0; i < 500 && !host->windows[frozen_window_label(id, 0)].focused; ++i) std::this_thread::sleep_for(5ms);
  {
    std::lock_guard l(host->mutex);
    EXPECT_FALSE(host->windows["main"].visible);
    EXPECT_TRUE(host->windows[frozen_window_label(id, 0)].focused);
    EXPECT_TRUE(host->windows[frozen_window_label(id, 1)].interactive);
  }
  // The main window was hidden and not sent to the background, since the request did not ask for
  // backgroundMain.
  EXPECT_EQ(manager->held_session()->main_backgrounded, false);

  // A region of the right display that ends on its edges: exactly those pixels.
  EXPECT_EQ(call("confirm_frozen_capture", {{"region", {{"x", 25}, {"y", 20}, {"width", 15}, {"height", 12}}}},
                 frozen_window_label(id, 1)),
            Json({{"ok", nullptr}}));
  ASSERT_EQ(capture.wait_for(10s), std::future_status::ready);
  const std::string body = bytes_of(capture.get());
  // Checked before the first byte is read: an answer without an image consists of the status byte
  // alone.
  ASSERT_GT(body.size(), 1u);
  EXPECT_EQ(body[0], '\x01');
  // The region counts from the right display's own corner, so x = 25 is desktop column 64 + 25 =
  // 89. It ends exactly on the edges, 25 + 15 = 40 and 20 + 12 = 32, which must still be allowed.
  // The first byte is the status and not part of the PNG.
  expect_pattern(body.substr(1), kLeftW + 25, 20, 15, 12);
  // When the answer arrives the selectors are already closed and the session is released, so the
  // next press finds nothing left over.
  EXPECT_EQ(host->count_prefix("frozen-capture-"), 0u);
  EXPECT_EQ(manager->held_session(), nullptr);
}

// The selector's confirm answers ok even for a bad region; the refusal reaches the main window as
// the error of its waiting capture command.
TEST_F(FrozenCaptureTest, RegionsOutsideTheSelectorsDisplayAreRefused) {
  struct Case {
    Json region;
    const char* answer;  // the capture's error, or the argument decoder's
  };
  // The border row reaches 30 + 20 = 50 on a display 40 wide. In the row with 4294967295 the sum x
  // + width is 4294967296, which wraps to 0 in 32 bits and would then look as if it fitted. The
  // last row gives the region as an array in the order x, y, width, height, a form the decoder
  // accepts too.
  const Case cases[] = {
      {{{"x", 0}, {"y", 0}, {"width", 0}, {"height", 5}}, kInvalidRegion},
      {{{"x", 0}, {"y", 0}, {"width", kRightW + 1}, {"height", kRightH}}, kInvalidRegion},   // one pixel wider
      {{{"x", 30}, {"y", 0}, {"width", 20}, {"height", 5}}, kInvalidRegion},                  // over the border
      {{{"x", 4294967295u}, {"y", 0}, {"width", 1}, {"height", 1}}, kInvalidRegion},
      {Json::array({0, 0, kRightW, kRightH}), nullptr},                                        // the whole display
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.region.dump());
    // Each case needs its own press, because a confirmation ends the capture whether or not the
    // region was good.
    const std::string id = press();
    auto capture = start("capture_frozen_screenshot", {{"captureId", id}, {"rendererInstanceId", "renderer-1"}});
    ASSERT_TRUE(selectors_open(id));
    ready_both(id);
    EXPECT_EQ(call("confirm_frozen_capture", {{"region", c.region}}, frozen_window_label(id, 1)), Json({{"ok", nullptr}}));
    ASSERT_EQ(capture.wait_for(10s), std::future_status::ready);
    const Json answer = capture.get();
    if (c.answer) {
      EXPECT_EQ(answer, Json({{"err", c.answer}}));
    } else {
      // The first byte is the status; the PNG begins after it.
      expect_pattern(bytes_of(answer).substr(1), kLeftW, 0, kRightW, kRightH);
    }
  }
}

// These regions fail while the argument is decoded, unlike those of the test above, which decode
// well and are refused against the display. Refused here are a float even with a whole value, a
// negative number, 4294967296 as one above the 32-bit range, a missing height and an array of
// three.
TEST_F(FrozenCaptureTest, RegionArgumentsAreStrictIntegers) {
  for (const Json& region : {Json{{"x", 10.0}, {"y", 0}, {"width", 1}, {"height", 1}},
                             Json{{"x", -1}, {"y", 0}, {"width", 1}, {"height", 1}},
                             Json{{"x", 4294967296}, {"y", 0}, {"width", 1}, {"height", 1}},
                             Json{{"x", 0}, {"y", 0}, {"width", 1}}, Json::array({1, 2, 3})}) {
    SCOPED_TRACE(region.dump());
    EXPECT_FALSE(decode_frozen_region(region).has_value());
    // No capture exists for this window label, yet the answer has to be about the region and not
    // about an expired capture: decoding comes before the session is looked up.
    const Json answer = call("confirm_frozen_capture", {{"region", region}}, "frozen-capture-x-0");
    ASSERT_TRUE(answer.contains("err"));
    EXPECT_NE(answer["err"].get<std::string>().find("region"), std::string::npos) << answer;
  }
}

// The layout at confirmation must equal the one at the freeze in scale as well. Size and position
// stay the same here, so a comparison of the geometry alone would let the old image through.
TEST_F(FrozenCaptureTest, DisplayChangedBetweenFreezeAndConfirm) {
  const std::string id = press();
  auto capture = start("capture_frozen_screenshot", {{"captureId", id}, {"rendererInstanceId", "renderer-1"}});
  ASSERT_TRUE(selectors_open(id));
  ready_both(id);
  screen->set_displays(two_monitors(/*right_scale=*/1.5));  // same size, another scale factor
  // The selector gets its ok all the same; the change is reported by the capture command.
  EXPECT_EQ(call("confirm_frozen_capture", {{"region", {0, 0, 5, 5}}}, frozen_window_label(id, 1)), Json({{"ok", nullptr}}));
  ASSERT_EQ(capture.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(capture.get(), Json({{"err", kDisplayChanged}}));
}

TEST_F(FrozenCaptureTest, DisplayChangedDuringTheFreeze) {
  // The hook changes the layout in the middle of the grab, so the displays listed before it no
  // longer match those after it. The freeze runs inline, so the failure is already stored when
  // press returns.
  screen->on_grab([this] { screen->set_displays(two_monitors(1.5)); });
  const std::string id = press();
  EXPECT_EQ(call("await_frozen_capture_ready", {{"captureId", id}}), Json({{"err", kDisplayChanged}}));
}

// The two steps add up to exactly 30000 ms: one millisecond earlier the capture is still pending
// and can be claimed.
TEST_F(FrozenCaptureTest, UnclaimedCaptureExpiresAfterThirtySeconds) {
  const std::string id = press();
  clock->advance(29'999ms);
  EXPECT_EQ(manager->held_session()->current_status(), SessionStatus::kPending);
  clock->advance(1ms);
  EXPECT_EQ(manager->held_session()->current_status(), SessionStatus::kFinished);
  // The finished session stays held so that later commands can be told it expired, but its
  // displays with their images are let go.
  EXPECT_TRUE(manager->held_session()->displays.empty());
  EXPECT_EQ(call("await_frozen_capture_ready", {{"captureId", id}}), Json({{"err", kExpired}}));
  // Claiming an expired capture is answered at once and opens no wait for a selector.
  EXPECT_EQ(call("capture_frozen_screenshot", {{"captureId", id}, {"rendererInstanceId", "renderer-1"}}),
            Json({{"err", kExpired}}));
}

// The job scheduled by the press stays on the clock after the claim, so it must look at the
// session's status before it ends anything.
TEST_F(FrozenCaptureTest, ClaimedAt29SecondsIsNotTouchedByTheExpiry) {
  const std::string id = press();
  clock->advance(29'000ms);
  auto capture = start("capture_frozen_screenshot", {{"captureId", id}, {"rendererInstanceId", "renderer-1"}});
  ASSERT_TRUE(selectors_open(id));
  // One second reaches the 30 s mark but stays well short of the 15 s limit for the selectors to
  // report ready, which starts with the claim, so the expiry is the only limit tried here.
  clock->advance(1'000ms);  // the expiry fires and finds the session presenting
  EXPECT_EQ(manager->held_session()->current_status(), SessionStatus::kPresenting);
  ready_both(id);
  EXPECT_EQ(call("cancel_frozen_capture", Json::object(), frozen_window_label(id, 0)), Json({{"ok", nullptr}}));
  ASSERT_EQ(capture.wait_for(10s), std::future_status::ready);
  // A cancel is answered with a single zero byte. The string is built with a length because the
  // literal "\x00" would make an empty one.
  EXPECT_EQ(bytes_of(capture.get()), std::string(1, '\x00'));
}

// The new press ends the older capture even though its selectors are open: its waiting command is
// answered with status 3 and its windows are closed.
TEST_F(FrozenCaptureTest, ASecondPressSupersedesTheFirst) {
  const std::string first = press();
  auto capture = start("capture_frozen_screenshot", {{"captureId", first}, {"rendererInstanceId", "renderer-1"}});
  ASSERT_TRUE(selectors_open(first));
  const std::string second = press();
  ASSERT_EQ(capture.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(bytes_of(capture.get()), std::string(1, '\x03'));
  EXPECT_EQ(host->count_prefix("frozen-capture-" + first + "-"), 0u);
  // Being superseded is no error: the answer is false, where a failed or expired freeze gives
  // "err".
  EXPECT_EQ(call("await_frozen_capture_ready", {{"captureId", first}}), Json({{"ok", false}}));
  // A late claim of the old capture gets status 3 straight away and leaves the second capture
  // alone.
  EXPECT_EQ(bytes_of(call("capture_frozen_screenshot", {{"captureId", first}, {"rendererInstanceId", "renderer-1"}})),
            std::string(1, '\x03'));
  EXPECT_EQ(call("await_frozen_capture_ready", {{"captureId", second}}), Json({{"ok", true}}));
  EXPECT_EQ(manager->held_session()->capture_id, second);
}

// The renderer id given with the claim names the owner of the capture. Registering ends a capture
// that belongs to another id and leaves the renderer's own in place.
TEST_F(FrozenCaptureTest, ARendererRegisteringEndsTheCaptureAnotherRendererPresents) {
  const std::string id = press();
  auto capture = start("capture_frozen_screenshot", {{"captureId", id}, {"rendererInstanceId", "renderer-1"}});
  ASSERT_TRUE(selectors_open(id));
  // The presenting renderer registering again keeps its capture.
  frozen_capture_abandon_foreign(app, *manager, "renderer-1");
  EXPECT_EQ(host->count_prefix("frozen-capture-" + id + "-"), 2u);
  ASSERT_NE(manager->held_session(), nullptr);
  // No selector has reported ready, so the capture has not hidden the main window for them yet.
  // The test hides it to see that abandoning brings it back.
  host->windows["main"].visible = false;
  // Another renderer (the page was loaded again): nobody is left to finish the capture.
  frozen_capture_abandon_foreign(app, *manager, "renderer-2");
  EXPECT_EQ(manager->held_session(), nullptr);
  ASSERT_EQ(capture.wait_for(10s), std::future_status::ready);
  // value gives null when there is no "err", so an unexpected answer fails the comparison instead
  // of throwing.
  EXPECT_EQ(capture.get().value("err", Json()), kExpired);
  EXPECT_EQ(host->count_prefix("frozen-capture-" + id + "-"), 0u);
  EXPECT_TRUE(host->windows["main"].visible);
  // Without a held capture a registration changes nothing.
  frozen_capture_abandon_foreign(app, *manager, "renderer-3");
  EXPECT_TRUE(host->windows["main"].visible);
}

// One ready selector is not enough: the capture waits for all of its windows, so the right one
// staying silent must end it.
TEST_F(FrozenCaptureTest, SelectorsThatNeverReportReadyTimeOut) {
  const std::string id = press();
  auto capture = start("capture_frozen_screenshot", {{"captureId", id}, {"rendererInstanceId", "renderer-1"}});
  ASSERT_TRUE(selectors_open(id));
  ASSERT_EQ(call("frozen_capture_selector_ready", Json::object(), frozen_window_label(id, 0)), Json({{"ok", nullptr}}));
  // Only one of two is ready; 15 s pass.
  for (int i = 0; i < 200 && clock->pending() < 2; ++i) std::this_thread::sleep_for(5ms);
  // The wait above makes sure two jobs are scheduled, the expiry from the press and the ready
  // limit from the capture. At 15 s the expiry at 30 s is not yet due, so the error comes from the
  // ready limit.
  clock->advance(15'000ms);
  ASSERT_EQ(capture.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(capture.get(), Json({{"err", kSelectorTimeout}}));
  EXPECT_EQ(host->count_prefix("frozen-capture-"), 0u);
}

// Once the selectors are ready, the user has ten minutes to decide. Without this limit a forgotten
// selector would keep the command open and the screen covered.
TEST_F(FrozenCaptureTest, NoDecisionWithinTenMinutesExpires) {
  const std::string id = press();
  auto capture = start("capture_frozen_screenshot", {{"captureId", id}, {"rendererInstanceId", "renderer-1"}});
  ASSERT_TRUE(selectors_open(id));
  ready_both(id);
  for (int i = 0; i < 200 && clock->pending() < 3; ++i) std::this_thread::sleep_for(5ms);  // expiry, ready limit, outcome limit
  // A single step makes all three jobs due, and they run in order of time: the ready limit and the
  // expiry must find their stage already over, and the outcome limit then ends the capture.
  clock->advance(600'000ms);
  ASSERT_EQ(capture.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(capture.get(), Json({{"err", kExpired}}));
  EXPECT_EQ(host->count_prefix("frozen-capture-"), 0u);
}

TEST_F(FrozenCaptureTest, CancelFromASelector) {
  // The second pass uses the same manager, so it also shows that a cancelled capture leaves
  // nothing behind that would stop the next press.
  for (const bool failed : {false, true}) {
    const std::string id = press();
    auto capture = start("capture_frozen_screenshot", {{"captureId", id}, {"rendererInstanceId", "renderer-1"}});
    ASSERT_TRUE(selectors_open(id));
    ready_both(id);
    Json args = Json::object();
    // The flag separates a selector that could not show its image from a user who cancelled: the
    // first gives an error, the second the plain zero byte.
    if (failed) args["failed"] = true;
    EXPECT_EQ(call("cancel_frozen_capture", args, frozen_window_label(id, 1)), Json({{"ok", nullptr}}));
    ASSERT_EQ(capture.wait_for(10s), std::future_status::ready);
    if (failed) EXPECT_EQ(capture.get(), Json({{"err", kPreviewFailed}}));
    else EXPECT_EQ(bytes_of(capture.get()), std::string(1, '\x00'));
    EXPECT_EQ(host->count_prefix("frozen-capture-"), 0u);
    // The closed windows' capture is over for them.
    EXPECT_EQ(call("get_frozen_capture_context", Json::object(), frozen_window_label(id, 1)), Json({{"err", kExpired}}));
  }
}

// A command is accepted by the window that sends it and by the stage the capture has reached. The
// refused calls come between the valid ones, so each also shows that a refusal leaves the capture
// as it was.
TEST_F(FrozenCaptureTest, CommandsCheckTheCallingWindow) {
  const std::string id = press();
  const std::string selector = frozen_window_label(id, 0);
  EXPECT_EQ(call("await_frozen_capture_ready", {{"captureId", id}}, selector), Json({{"err", kRequiresMain}}));
  EXPECT_EQ(call("capture_frozen_screenshot", {{"captureId", id}, {"rendererInstanceId", "r"}}, selector),
            Json({{"err", kRequiresMain}}));
  // Still pending: no selector may act yet.
  EXPECT_EQ(call("get_frozen_capture_context", Json::object(), selector), Json({{"err", kExpired}}));
  EXPECT_EQ(manager->held_session()->current_status(), SessionStatus::kPending);

  auto capture = start("capture_frozen_screenshot", {{"captureId", id}, {"rendererInstanceId", "renderer-1"}});
  ASSERT_TRUE(selectors_open(id));
  // A second claim of the same capture does not disturb the first.
  EXPECT_EQ(call("capture_frozen_screenshot", {{"captureId", id}, {"rendererInstanceId", "renderer-1"}}), Json({{"err", kExpired}}));
  // Confirming before the selector reported ready, from main, or from a window of another capture.
  EXPECT_EQ(call("confirm_frozen_capture", {{"region", {0, 0, 1, 1}}}, selector), Json({{"err", kExpired}}));
  ready_both(id);
  EXPECT_EQ(call("confirm_frozen_capture", {{"region", {0, 0, 1, 1}}}, "main"), Json({{"err", kExpired}}));
  // The id with a 9 added starts with the real one, so the caller's label must match the whole
  // capture id and not merely its beginning.
  EXPECT_EQ(call("confirm_frozen_capture", {{"region", {0, 0, 1, 1}}}, frozen_window_label(id + "9", 0)), Json({{"err", kExpired}}));
  // The first valid confirmation decides the capture; whatever a selector sends after it is
  // expired.
  EXPECT_EQ(call("confirm_frozen_capture", {{"region", {0, 0, 1, 1}}}, selector), Json({{"ok", nullptr}}));
  // A second confirmation, from the other display, is too late.
  EXPECT_EQ(call("confirm_frozen_capture", {{"region", {0, 0, 1, 1}}}, frozen_window_label(id, 1)), Json({{"err", kExpired}}));
  ASSERT_EQ(capture.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(bytes_of(capture.get())[0], '\x01');
}

// press returns an id in each case and the reason comes from awaiting it. The changes to the fake
// screen last until they are undone, so each part restores them before the next begins.
TEST_F(FrozenCaptureTest, FreezeFailures) {
  // More than eight displays.
  std::vector<platform::Display> nine;
  // Nine displays of 10x10 side by side, one more than the limit of eight, with the first as
  // primary.
  for (int i = 0; i < 9; ++i) nine.push_back({"x11:m" + std::to_string(i), i * 10, 0, 10, 10, 1.0, "M", i == 0});
  screen->set_displays(nine);
  EXPECT_EQ(call("await_frozen_capture_ready", {{"captureId", press()}}), Json({{"err", kDisplayLimit}}));
  screen->set_displays(two_monitors());

  // A grab that fails gives the capture error's text.
  screen->fail_grabs(Error{ErrorCode::kIo, "ShmGetImage failed (X error 8)"});
  // The text of the failed grab is passed on with a prefix naming the step, so the main window can
  // show the cause.
  EXPECT_EQ(call("await_frozen_capture_ready", {{"captureId", press()}}),
            Json({{"err", "grab X11 root window failed: ShmGetImage failed (X error 8)"}}));
  screen->fail_grabs(std::nullopt);

  // No display server.
  screen->set_connected(false);
  EXPECT_EQ(call("await_frozen_capture_ready", {{"captureId", press()}}), Json({{"err", kPermissionDenied}}));
  screen->set_connected(true);

  // A window that cannot be hidden for the grab, and the windows hidden before it come back.
  host->windows["frozen-capture-old-0"].visible = true;
  // Hiding now reports success while the window stays visible, so the freeze has to ask for
  // visibility afterwards; otherwise the application's own windows would be in the picture.
  host->hides_take = false;
  EXPECT_EQ(call("await_frozen_capture_ready", {{"captureId", press()}}), Json({{"err", kExclusionUnsupported}}));
  host->hides_take = true;
  // Windows hidden for the grab have to come back when the freeze fails as well, or the
  // application would stay off the screen.
  EXPECT_TRUE(host->windows["main"].visible);
}

TEST_F(FrozenCaptureTest, FreezeOffOrScrollPressStartsNoSession) {
  manager->apply_settings(FreezeSettings{false, "en_US", true, false});
  const std::string id = press();
  // The press still gives an id and sends its event, but no session stands behind it, so awaiting
  // the id answers expired instead of waiting.
  EXPECT_EQ(manager->held_session(), nullptr);
  EXPECT_EQ(call("await_frozen_capture_ready", {{"captureId", id}}), Json({{"err", kExpired}}));
  std::lock_guard l(events_mutex);
  EXPECT_FALSE(events.back().second.contains("frozen"));
}

// With hiding turned off in the settings, the main window is left alone even though the request
// asks for backgroundMain.
TEST_F(FrozenCaptureTest, WithoutHideMainTheMainWindowStays) {
  manager->apply_settings(FreezeSettings{true, "zh_CN", false, false});
  const std::string id = press();
  auto capture = start("capture_frozen_screenshot", {{"captureId", id}, {"rendererInstanceId", "renderer-1"}, {"backgroundMain", true}});
  ASSERT_TRUE(selectors_open(id));
  EXPECT_EQ(host->windows[frozen_window_label(id, 0)].spec.title, "Tessmark · 冻结截图");
  ready_both(id);
  EXPECT_EQ(call("cancel_frozen_capture", Json::object(), frozen_window_label(id, 0)), Json({{"ok", nullptr}}));
  ASSERT_EQ(capture.wait_for(10s), std::future_status::ready);
  std::lock_guard l(host->mutex);
  // Entries have the form "operation label", so a search for " main" with its space finds any
  // operation on the main window, including a hide for the grab or a show after it.
  for (const auto& entry : host->log) EXPECT_EQ(entry.find(" main"), std::string::npos) << entry;
}

// The clipboard road's selector does not freeze: its title and page say so, and it shows
// the display's grabbed image unless a compositor can show the live screen through it.
TEST_F(FrozenCaptureTest, UnfrozenSelectorIsTitledForARegionCaptureAndClearOnlyOverACompositor) {
  for (const bool composited : {false, true}) {
    SCOPED_TRACE(composited ? "compositor" : "no compositor");
    host->composited = composited;
    const std::string id = composited ? "clip-2" : "clip-1";
    std::promise<Outcome> delivered;
    // The call returns once the selector has decided, so it runs on its own thread. `running` is
    // declared after `delivered` and its destructor waits for that thread, so the callback's
    // reference stays valid even when an ASSERT leaves the test early.
    auto running = std::async(std::launch::async, [&] {
      return start_clipboard_selector(app, *manager, id, [&](const Outcome& o) { delivered.set_value(o); });
    });
    ASSERT_TRUE(selectors_open(id));
    {
      std::lock_guard l(host->mutex);
      const auto& spec = host->windows[frozen_window_label(id, 1)].spec;
      EXPECT_EQ(spec.title, "Tessmark · Region capture");
      // A background image is given exactly when no compositor runs; with one, the live screen
      // shows through and an image would cover it.
      EXPECT_EQ(static_cast<bool>(spec.background), !composited);
      if (spec.background) expect_pattern(*spec.background, kLeftW, 0, kRightW, kRightH);
    }
    const Json context = call("get_frozen_capture_context", Json::object(), frozen_window_label(id, 0));
    EXPECT_EQ(context["ok"]["frozen"], false);
    // This stays true in both passes, so with a compositor it does not mean that the window was
    // given a background image.
    EXPECT_EQ(context["ok"]["nativePreview"], true);
    ready_both(id);
    EXPECT_EQ(call("cancel_frozen_capture", Json::object(), frozen_window_label(id, 0)), Json({{"ok", nullptr}}));
    ASSERT_EQ(running.wait_for(10s), std::future_status::ready);
    EXPECT_TRUE(running.get().has_value());
    auto outcome = delivered.get_future().get();
    // A cancel is a completed outcome with an empty value and not a failure, so the receiver has
    // to check for emptiness before using the value as an image.
    EXPECT_FALSE(outcome.failed);
    EXPECT_TRUE(outcome.value.empty());
  }
}

// With true the status is 1 for an image and 0 for a cancel; with false it is 2 and 3. A replaced
// capture gives 3 even with true.
TEST(FrozenReply, StatusBytes) {
  EXPECT_EQ(encode_frozen_reply(Outcome::completed("PNG"), true).value(), std::string("\x01PNG"));
  EXPECT_EQ(encode_frozen_reply(Outcome::completed("PNG"), false).value(), std::string("\x02PNG"));
  EXPECT_EQ(encode_frozen_reply(Outcome::completed(), true).value(), std::string(1, '\x00'));
  EXPECT_EQ(encode_frozen_reply(Outcome::completed(), false).value(), std::string(1, '\x03'));
  EXPECT_EQ(encode_frozen_reply(Outcome::replaced(), true).value(), std::string(1, '\x03'));
  // A failure has no status byte and travels as the error. With false it turns into status 3
  // instead, so a failed capture that no longer counts raises no error.
  EXPECT_EQ(encode_frozen_reply(Outcome::failure(kInvalidRegion), true).error(), kInvalidRegion);
  EXPECT_EQ(encode_frozen_reply(Outcome::failure(kInvalidRegion), false).value(), std::string(1, '\x03'));
}

// "frozen-capture-cap-1" is also the beginning of "frozen-capture-cap-12-0", so the dash after the
// id has to be part of the comparison.
TEST(CloseWindows, AnIdThatPrefixesAnotherLeavesItsWindowsOpen) {
  auto host = std::make_shared<FakeHost>();
  // The bare subscript is enough to create each window in the fake host's map.
  for (auto label : {"frozen-capture-cap-1-0", "frozen-capture-cap-12-0", "frozen-capture-cap-1-1"}) host->windows[label];
  // No screen is given, since closing windows needs just the host.
  auto manager = std::make_shared<FrozenCaptureManager>(nullptr, std::make_shared<ManualClock>(), [](auto job) { job(); });
  manager->set_window_host(host);
  frozen_capture_close_windows(*manager, "cap-1");
  EXPECT_EQ(host->window_labels(), std::vector<std::string>{"frozen-capture-cap-12-0"});
}

}  // namespace
}  // namespace tessmark::frozen_capture
