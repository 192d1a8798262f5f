// The registry: whole sets registered with rollback in the right order, the
// recording mode with its tokens and lease, and the dispatch of presses
// (edges, recording reports, events that meet a change).
#include "shortcuts/fixture.h"
#include "support/panic.h"

namespace tessmark::shortcuts::test {
namespace {

using Tag = ShortcutKind::Tag;

ShortcutBinding bind(std::string_view text, Tag tag) { return {shortcut(text), ShortcutKind::of(tag)}; }
// These two build the lines that the fake hotkeys write to `calls`: the action and the numeric id.
// The tests compare whole logs, so order counts as much as content.
std::string grab(std::string_view text) { return "grab " + std::to_string(shortcut(text).id); }
std::string release(std::string_view text) { return "release " + std::to_string(shortcut(text).id); }

using RegisterSet = ShortcutFixture;

// Sets are compared by key, not by kind. Swapping the kinds of F1 and F2 makes no grab or release,
// but the caller's list must still take the new kinds, since the dispatch acts on them.
TEST_F(RegisterSet, SameShortcutsWithOtherKindsRegisterNothing) {
  ShortcutPlan registered = {bind("F1", Tag::kTextPaste), bind("F2", Tag::kToggleWindow)};
  ASSERT_TRUE(register_shortcut_set(*registry, registered, {}));  // drops both
  // Clears the log so that only the calls of the next step are judged.
  hotkeys->calls.clear();
  registered = {};
  ASSERT_TRUE(register_shortcut_set(*registry, registered, {bind("F1", Tag::kTextPaste), bind("F2", Tag::kToggleWindow)}));
  hotkeys->calls.clear();
  const ShortcutPlan swapped = {bind("F1", Tag::kToggleWindow), bind("F2", Tag::kTextPaste)};
  ASSERT_TRUE(register_shortcut_set(*registry, registered, swapped));
  EXPECT_TRUE(hotkeys->calls.empty());
  EXPECT_EQ(registered, swapped);
}

// F1 and F2 are grabbed before F3 is refused, so they are released in reverse, F2 and then F1. The
// list and the fake's grabs both end up empty, as they were before the call.
TEST_F(RegisterSet, AFailedAdditionUndoesTheEarlierOnesLastFirst) {
  hotkeys->taken_by_others.push_back(shortcut_chord(shortcut("F3")));
  ShortcutPlan registered;
  auto r = register_shortcut_set(*registry, registered,
                                 {bind("F1", Tag::kTextPaste), bind("F2", Tag::kTextPaste), bind("F3", Tag::kTextPaste)});
  ASSERT_FALSE(r);
  // The message starts with the registry's own text and also contains the reason given by the
  // hotkey layer; both parts are checked.
  EXPECT_TRUE(r.error().starts_with("Failed to register shortcut F3 ")) << r.error();
  EXPECT_NE(r.error().find("HotKey already registered: F3"), std::string::npos) << r.error();
  EXPECT_EQ(hotkeys->calls, (std::vector<std::string>{grab("F1"), grab("F2"), grab("F3"), release("F2"), release("F1")}));
  EXPECT_TRUE(registered.empty());
  EXPECT_TRUE(hotkeys->grabbed.empty());
}

// New keys are grabbed before old ones are released. When the release of F9 is refused, F8,
// already released, is grabbed again first, and only then are F2 and F1 undone. Here the restore
// fails as well, so the error has to tell of both failures.
TEST_F(RegisterSet, AFailedRemovalRestoresRemovalsThenUndoesAdditions) {
  ShortcutPlan registered;
  ASSERT_TRUE(register_shortcut_set(*registry, registered, {bind("F8", Tag::kTextPaste), bind("F9", Tag::kToggleWindow)}));
  hotkeys->calls.clear();
  hotkeys->refuse_release.insert(shortcut("F9").id);
  // Set only after F8 has been registered, as the first grab would otherwise be refused too.
  hotkeys->taken_by_others.push_back(shortcut_chord(shortcut("F8")));  // so the restore fails too
  auto r = register_shortcut_set(*registry, registered, {bind("F1", Tag::kTextPaste), bind("F2", Tag::kTextPaste)});
  ASSERT_FALSE(r);
  EXPECT_EQ(hotkeys->calls, (std::vector<std::string>{grab("F1"), grab("F2"), release("F8"), release("F9"), grab("F8"),
                                                      release("F2"), release("F1")}));
  EXPECT_TRUE(r.error().starts_with("Failed to unregister shortcut F9 ")) << r.error();
  EXPECT_NE(r.error().find("; rollback also failed: could not restore shortcut F8 "), std::string::npos) << r.error();
  // The list says what is really registered: F9, whose release failed.
  EXPECT_EQ(registered, (ShortcutPlan{bind("F9", Tag::kToggleWindow)}));
  // Without rollback errors the message stays as it is; otherwise they follow one shared prefix,
  // separated by semicolons.
  EXPECT_EQ(combine_rollback_errors("m", {}), "m");
  EXPECT_EQ(combine_rollback_errors("m", {"a", "b"}), "m; rollback also failed: a; b");
}

using Recording = ShortcutFixture;

// At most one recording is active. Its token is a counter written as text, and its lease ends
// kRecordingLeaseMs after the start or the last renewal. The clock is moved by hand to reach both
// sides of that limit without waiting.
TEST_F(Recording, TokensLeaseAndItsEnd) {
  auto first = begin_shortcut_recording(*registry, false);
  ASSERT_EQ(first, "1");
  EXPECT_EQ(begin_shortcut_recording(*registry, false).error(), "Another shortcut recorder is already active");
  now += kRecordingLeaseMs;  // exactly at the deadline: still live
  // The token is read as an unsigned number and a leading plus sign is accepted, so "+1" renews
  // token 1. The new deadline counts from this moment.
  EXPECT_EQ(renew_shortcut_recording(*registry, "+1"), true);
  now += kRecordingLeaseMs + 1;  // lapsed
  // The lapsed recording no longer blocks a new one. The number is 2 and not 3, since the refused
  // attempt above used none up.
  EXPECT_EQ(begin_shortcut_recording(*registry, false), "2");  // a refused begin draws no token
  // A well-formed token that is not the active one gives false, not an error, so a recorder that
  // lost its lease can tell that from a malformed token.
  EXPECT_EQ(renew_shortcut_recording(*registry, "1"), false);
  EXPECT_EQ(renew_shortcut_recording(*registry, "0"), false);
  // The last entry is 2 to the power of 64, one more than an unsigned 64-bit number can hold. The
  // others have no digits, trailing letters, a minus sign or a leading blank.
  for (const char* bad : {"", "5a", "-5", " 5", "18446744073709551616"}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(renew_shortcut_recording(*registry, bad).error(), "Invalid shortcut recording token");
    EXPECT_EQ(end_shortcut_recording(*registry, bad).error(), "Invalid shortcut recording token");
  }
  // Zero means that no recording is active, so ending it is an error, although renewing it above
  // merely gives false.
  EXPECT_EQ(end_shortcut_recording(*registry, "0").error(), "Invalid shortcut recording token");
  // A late end from the first recorder succeeds but must not stop the second, so token 2 is still
  // active afterwards.
  EXPECT_TRUE(end_shortcut_recording(*registry, "1"));  // not the active one: nothing changes
  EXPECT_EQ(registry->recording_token.load(), 2u);
  EXPECT_TRUE(end_shortcut_recording(*registry, "2"));
  EXPECT_EQ(registry->recording_token.load(), 0u);
  EXPECT_EQ(registry->recording_deadline_ms.load(), 0u);
}

// With the second argument true, a recording borrows PrintScreen if it is not yet bound, and
// ending the recording gives it back. A key that was registered before the recording must survive
// it.
TEST_F(Recording, PrintScreenHeldOnlyForTheRecording) {
  auto token = begin_shortcut_recording(*registry, true);
  ASSERT_TRUE(token) << token.error();
  EXPECT_TRUE(keyboard->grabbed());
  EXPECT_TRUE(is_shortcut_registered(*registry, print_screen_alone()));
  ASSERT_TRUE(end_shortcut_recording(*registry, *token));
  EXPECT_FALSE(keyboard->grabbed());

  // Refused by the worker: the recording is withdrawn.
  keyboard->taken_by_other = true;
  auto refused = begin_shortcut_recording(*registry, true);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().starts_with("PRINT_SCREEN_CAPTURE_UNAVAILABLE: failed to temporarily register PrintScreen: "
                                          "Failed to register PrintScreen on its background worker: "))
      << refused.error();
  // The refused grab also undoes the recording, so zero is back and a later recorder is not locked
  // out.
  EXPECT_EQ(registry->recording_token.load(), 0u);

  // PrintScreen already bound: nothing temporary, and ending leaves it registered.
  keyboard->taken_by_other = false;
  AppSettings s = stored();
  s.screenshot_shortcut = "PrintScreen";
  store(s);
  ASSERT_TRUE(reconcile());
  token = begin_shortcut_recording(*registry, true);
  ASSERT_TRUE(token);
  // An empty `temporary` is what tells the end of the recording to leave the key alone.
  EXPECT_FALSE(registry->temporary.shortcut.has_value());
  ASSERT_TRUE(end_shortcut_recording(*registry, *token));
  EXPECT_TRUE(keyboard->grabbed());
}

using Dispatch = ShortcutFixture;

// Screenshots act on key down, while the merge toggle and clipboard collection act on key up. The
// checks between a press and its release pin this edge down; looking only at the final lists would
// not show it.
TEST_F(Dispatch, EachKindActsOnItsEdge) {
  AppSettings s = stored();
  s.screenshot_merge_shortcut_enabled = true;
  s.screenshot_merge_shortcut = "Ctrl+Alt+X";
  s.clipboard_collection_shortcut_enabled = true;
  s.clipboard_collection_shortcut = "Ctrl+Alt+C";
  s.toggle_window_shortcut_enabled = true;
  s.toggle_window_shortcut = "Ctrl+Alt+W";
  s.ocr_engine = "ollama";
  store(s);
  ASSERT_TRUE(reconcile());

  press("Ctrl+Alt+S", true);
  press("Ctrl+Alt+S", false);
  // Still one after the release, so the key up adds no second screenshot.
  EXPECT_EQ(screenshot_count(), 1u);
  press("Ctrl+Alt+X", true);
  EXPECT_TRUE(event_names().empty());
  press("Ctrl+Alt+X", false);
  press("Ctrl+Alt+C", true);
  EXPECT_TRUE(notes.empty());
  press("Ctrl+Alt+C", false);
  press("Ctrl+Alt+W", true);
  press("Ctrl+Alt+W", false);
  press("Ctrl+Shift+V", true);
  press("Ctrl+Shift+V", false);
  // Markdown is on Ctrl+Alt+3 in the default Ollama profile, which is active because the engine
  // was changed before reconcile().
  press("Ctrl+Alt+3", true);  // the Ollama Markdown output
  press("F12", true);         // nothing bound
  EXPECT_EQ(event_names(), (std::vector<std::string>{"screenshot-recording-toggle", "text-paste-shortcut-triggered"}));
  // The target comes from the foreground_window action, which returns 4242, and capturedAt from
  // the test clock, still at its start value of 1,000,000.
  EXPECT_EQ(events[1].second, (Json{{"target", 4242}, {"capturedAt", 1'000'000}}));
  EXPECT_EQ(notes, (std::vector<std::string>{"toggle_clipboard_collection", "toggle_main_window"}));
  ASSERT_EQ(screenshot_count(), 2u);
  EXPECT_EQ(screenshots[1].capture_mode, CaptureMode::kRegion);
  EXPECT_EQ(screenshots[1].copy_mode, CopyMode::kOcrMarkdown);
  EXPECT_EQ(screenshots[1].ocr_engine, OcrEngine::kOllama);
  // A plain screenshot key sets no copy mode; only output shortcuts carry one.
  EXPECT_FALSE(screenshots[0].copy_mode.has_value());
}

// While a recording is live, both edges of a bound key are reported with the token and the
// normalized text, and the bound action does not run.
TEST_F(Dispatch, ALiveRecordingReportsInsteadOfActing) {
  ASSERT_TRUE(reconcile());
  auto token = begin_shortcut_recording(*registry, false);
  ASSERT_TRUE(token);
  press("Ctrl+Alt+S", true);
  press("Ctrl+Alt+S", false);
  EXPECT_EQ(screenshot_count(), 0u);
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].first, "shortcut-recording-captured");
  EXPECT_EQ(events[0].second.dump(), R"({"token":"1","shortcut":"control+alt+KeyS","state":"pressed"})");
  EXPECT_EQ(events[1].second["state"], "released");

  now += kRecordingLeaseMs;  // the deadline itself still reports
  press("Ctrl+Alt+S", true);
  EXPECT_EQ(events.size(), 3u);
  // One millisecond past the deadline, this press is swallowed: it is neither reported nor acted
  // on, but it starts the cleanup that resets the token to 0. Only the press after that takes a
  // screenshot again.
  now += 1;  // lapsed: cleaned up in the background, nothing reported
  press("Ctrl+Alt+S", true);
  // The cleanup runs on another thread, so the token has to be awaited before the next press.
  ASSERT_TRUE(wait_until([&] { return registry->recording_token.load() == 0; }));
  EXPECT_EQ(events.size(), 3u);
  EXPECT_EQ(screenshot_count(), 0u);
  press("Ctrl+Alt+S", true);
  EXPECT_EQ(screenshot_count(), 1u);
}

// A negative `now` leaves the registry without a time. The deadline is then computed as if the
// time were 0, giving exactly kRecordingLeaseMs, and the expiry check reports a live recording.
TEST_F(Dispatch, AClockBefore1970NeverExpiresARecording) {
  ASSERT_TRUE(reconcile());
  now = -1;
  ASSERT_TRUE(begin_shortcut_recording(*registry, false));
  EXPECT_EQ(registry->recording_deadline_ms.load(), kRecordingLeaseMs);
  EXPECT_FALSE(recording_expired(*registry));
  press("Ctrl+Shift+V", true);
  EXPECT_EQ(event_names(), (std::vector<std::string>{"shortcut-recording-captured"}));
  ASSERT_TRUE(end_shortcut_recording(*registry, "1"));
  press("Ctrl+Shift+V", true);
  // The event's time also falls back to 0 when the clock has no reading.
  EXPECT_EQ(events.back().second["capturedAt"], 0);
}

// Events that meet a change wait and arrive in order after it, so a release
// whose press acted is not lost.
TEST_F(Dispatch, EventsDuringAChangeArriveAfterIt) {
  AppSettings s = stored();
  s.screenshot_merge_shortcut_enabled = true;
  s.screenshot_merge_shortcut = "Ctrl+Alt+X";
  store(s);
  ASSERT_TRUE(reconcile());
  press("Ctrl+Shift+V", true);
  {
    std::lock_guard lock(registry->operation_lock);
    ChangeBracket change(*registry);
    // The presses come from another thread while this one holds the operation lock inside an open
    // change. That join() returns shows that a press is queued without waiting for the change to
    // end.
    std::thread([this] {
      press("Ctrl+Alt+X", true);
      press("Ctrl+Alt+X", false);
      press("Ctrl+Shift+V", false);
      press("Ctrl+Shift+V", true);
    }).join();
    // Only the press made before the change has been delivered; the four queued ones have emitted
    // nothing yet.
    EXPECT_EQ(event_names(), (std::vector<std::string>{"text-paste-shortcut-triggered"}));
  }
  // Of the four queued edges two emit: the release of Ctrl+Alt+X and the second press of
  // Ctrl+Shift+V. With the earlier event that makes three. The predicate reads `events` directly
  // because wait_until already holds the mutex.
  ASSERT_TRUE(wait_until([&] { return events.size() == 3; }));
  EXPECT_EQ(event_names(), (std::vector<std::string>{"text-paste-shortcut-triggered", "screenshot-recording-toggle",
                                                      "text-paste-shortcut-triggered"}));
  // Direct delivery again once the queue is empty.
  ASSERT_TRUE(wait_until([&] {
    // The third event can be visible before the drain has finished. A press made while `draining`
    // is set could still be queued, and the direct count below would then be too early.
    std::lock_guard l(registry->deferred_lock);
    return registry->deferred.empty() && !registry->draining;
  }));
  press("Ctrl+Alt+S", true);
  EXPECT_EQ(screenshot_count(), 1u);
}

// A listener that fails must not end the dispatch: the failure goes to the panic
// hook, and the next press acts again.
TEST_F(Dispatch, AFailingEventDeliveryIsReportedAndTheNextPressStillActs) {
  AppSettings s = stored();
  s.screenshot_merge_shortcut_enabled = true;
  s.screenshot_merge_shortcut = "Ctrl+Alt+X";
  store(s);
  ASSERT_TRUE(reconcile());
  std::vector<std::string> reports;
  std::mutex reports_mutex;
  PanicHook previous = take_panic_hook();
  // The hook refers to locals of this test, so the previous one must be put back before the body
  // ends.
  set_panic_hook([&](const PanicLocation*, std::string_view message) {
    std::lock_guard l(reports_mutex);
    reports.emplace_back(message);
  });
  std::atomic<bool> failing = true;
  // Added after the fixture's own sink, which records each event before this one throws.
  app.add_event_sink([&](std::string_view, const Json&, std::string_view) {
    if (failing) throw std::runtime_error("listener gone");
  });

  press("Ctrl+Shift+V", true);  // the target event
  // Key down of the merge shortcut emits nothing, so it adds no report; its release does.
  press("Ctrl+Alt+X", true);
  press("Ctrl+Alt+X", false);  // the recording toggle
  auto token = begin_shortcut_recording(*registry, false);
  ASSERT_TRUE(token);
  press("Ctrl+Alt+S", true);  // the recording report
  ASSERT_TRUE(end_shortcut_recording(*registry, *token));
  failing = false;
  press("Ctrl+Shift+V", true);
  set_panic_hook(previous);

  // Three deliveries threw: the paste event, the toggle and the recording report. The fourth event
  // came after `failing` was cleared, so it is in the event list but not among the reports.
  EXPECT_EQ(reports, (std::vector<std::string>(3, "listener gone")));
  EXPECT_EQ(event_names(), (std::vector<std::string>{"text-paste-shortcut-triggered", "screenshot-recording-toggle",
                                                      "shortcut-recording-captured", "text-paste-shortcut-triggered"}));
}

}  // namespace
}  // namespace tessmark::shortcuts::test

