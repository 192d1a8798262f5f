// The shortcut commands through the dispatcher: register first and save
// second, refusals that leave settings and registrations alone, the output
// profiles, the enable switches with PrintScreen, and the reconciliation,
// notice, status and repair that show and mend what failed.
#include "shortcuts/fixture.h"

namespace tessmark::shortcuts::test {
namespace {

using Tag = ShortcutKind::Tag;

// Each test starts from the default settings already registered, with the log of grabs and
// releases emptied. A later comparison with hotkeys->calls therefore sees only what the command
// under test did.
class SettingsChange : public ShortcutFixture {
 protected:
  void SetUp() override {
    ShortcutFixture::SetUp();
    ASSERT_TRUE(reconcile());
    hotkeys->calls.clear();
  }
  // Hands the text over untouched and returns the whole answer, {"ok": null} or {"err": text}, so
  // a test can compare it in one step.
  Json update(const std::string& command, const std::string& text) { return call(command, {{"shortcut", text}}); }
  // The call log writes ids as decimal text, as in "grab 1290", so the id is turned into a string
  // here.
  std::string id(std::string_view text) { return std::to_string(shortcut(text).id); }
};

// The order matters for a key somebody else holds: if the old shortcut were released first, a
// refused grab would leave the feature with no working key.
TEST_F(SettingsChange, NewShortcutIsRegisteredBeforeTheOldIsReleasedThenSaved) {
  EXPECT_EQ(update("update_text_paste_shortcut", " Ctrl + Alt + P "), Json({{"ok", nullptr}}));
  // The ids come from the text without spaces, so this also shows that spaces around the tokens do
  // not change which hotkey is meant. The vector fixes the order: grab, then release.
  EXPECT_EQ(hotkeys->calls, (std::vector<std::string>{"grab " + id("Ctrl+Alt+P"), "release " + id("Ctrl+Shift+V")}));
  EXPECT_EQ(stored().text_paste_shortcut, " Ctrl + Alt + P ");  // stored as sent
  EXPECT_TRUE(has_binding(bindings(), {shortcut("Ctrl+Alt+P"), ShortcutKind::of(Tag::kTextPaste)}));
  EXPECT_FALSE(has_shortcut(bindings(), shortcut("Ctrl+Shift+V")));

  // The same hotkey in other letters: nothing registered or released, saved again.
  hotkeys->calls.clear();
  // Old and new are compared as parsed hotkeys and not as text. Both spellings give one id, so
  // only the stored text changes.
  EXPECT_EQ(update("update_text_paste_shortcut", "ctrl+alt+p"), Json({{"ok", nullptr}}));
  EXPECT_TRUE(hotkeys->calls.empty());
  EXPECT_EQ(stored().text_paste_shortcut, "ctrl+alt+p");
}

TEST_F(SettingsChange, RefusalsLeaveSettingsAndRegistrationsAlone) {
  // Makes the fake refuse this chord, which the first case below needs. The other cases fail
  // before or without any grab.
  hotkeys->taken_by_others.push_back(shortcut_chord(shortcut("Ctrl+Alt+K")));
  struct Case {
    std::string command;
    Json args;
    std::string error;
  };
  // Several rows break two rules at once and so fix which check comes first. An unknown engine is
  // named before an unknown mode, a mode the engine lacks before an empty shortcut, and two equal
  // swap modes before the engine "Local" or the mode "x" is looked at. Names match exactly,
  // including case and leading spaces. In the first message the id combines the other two numbers:
  // 5 * 256 + 10 = 1290.
  const Case cases[] = {
      {"update_text_paste_shortcut", {{"shortcut", "Ctrl+Alt+K"}},
       "Failed to register shortcut control+alt+KeyK (modifiers 5, key 10, id 1290): HotKey already registered: "
       "control+alt+KeyK"},
      {"update_text_paste_shortcut", {{"shortcut", " "}}, "The pasted content shortcut is empty"},
      {"update_text_paste_shortcut", {{"shortcut", "ctrl+alt+s"}}, "Shortcut 'ctrl+alt+s' is assigned more than once"},
      {"update_global_shortcut", {{"shortcut", "Super+1"}},
       "The shortcut 'Super+1' is reserved by Windows for taskbar actions; use a number shortcut without the Win key"},
      {"update_text_paste_shortcut", {{"shortcut", "Ctrl+Alt+4"}},  // an Ollama output, inactive engine
       "Shortcut 'Ctrl+Alt+4' is assigned more than once"},
      {"toggle_shortcut_enabled", {{"key", " screenshot"}, {"enabled", true}}, "Unknown shortcut key:  screenshot"},
      {"toggle_shortcut_enabled", {{"key", "output_image"}, {"enabled", true}}, "Unknown shortcut key: output_image"},
      {"update_scroll_capture_shortcut_mode", {{"mode", "Auto"}}, "Unknown scroll capture shortcut mode: Auto"},
      {"update_screenshot_shortcut_capture_mode", {{"mode", "Region"}}, "Unknown screenshot shortcut capture mode: Region"},
      {"update_screenshot_output_shortcut", {{"engine", "llama_cpp"}, {"mode", "bogus"}, {"shortcut", "F1"}},
       "Unknown OCR engine: llama_cpp"},
      {"update_screenshot_output_shortcut", {{"engine", "local"}, {"mode", "ocr_markdown"}, {"shortcut", ""}},
       "Local PP-OCRv6 does not support Markdown output"},
      {"update_screenshot_output_shortcut", {{"engine", "ollama"}, {"mode", "Image"}, {"shortcut", "F1"}},
       "Unknown screenshot output mode: Image"},
      {"update_screenshot_output_shortcut", {{"engine", "ollama"}, {"mode", "image"}, {"shortcut", ""}},
       "The Ollama image screenshot output shortcut is empty"},
      {"swap_screenshot_output_shortcuts", {{"engine", "Local"}, {"sourceMode", "x"}, {"targetMode", "x"}},
       "Choose two different screenshot output modes"},
      {"swap_screenshot_output_shortcuts", {{"engine", "local"}, {"sourceMode", "image"}, {"targetMode", "ocr_markdown"}},
       "Local PP-OCRv6 does not support Markdown output"},
      {"swap_screenshot_output_shortcuts", {{"engine", "ollama"}, {"sourceMode", "image"}, {"targetMode", "IMAGE"}},
       "Unknown screenshot output mode: IMAGE"},
  };
  // One snapshot serves all rows, and nothing is reset between them. A row that saved something
  // would fail at once under its own trace, and the rows after it would fail too.
  const AppSettings before = stored();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command + " " + c.args.dump());
    EXPECT_EQ(call(c.command, c.args), Json({{"err", c.error}}));
    EXPECT_EQ(stored(), before);
    // The registry's bindings and the system's grabs are separate records. Both must still hold
    // the old shortcut, or a refusal would leave the key half working.
    EXPECT_TRUE(has_shortcut(bindings(), shortcut("Ctrl+Shift+V")));
    EXPECT_TRUE(hotkeys->is_grabbed(shortcut("Ctrl+Shift+V").id));
  }
  // Missing and mistyped arguments must come back as an "err" answer too. Only the part of the
  // message that names the key is compared.
  EXPECT_TRUE(call("update_text_paste_shortcut", Json::object())["err"].get<std::string>().find("missing required key shortcut") !=
              std::string::npos);
  EXPECT_TRUE(call("toggle_shortcut_enabled", {{"key", "screenshot"}, {"enabled", "yes"}})["err"].is_string());
}

// Text is parsed only for an enabled feature. While it is off, even "Ctrl+" can be saved, and the
// error comes when the switch is turned on.
TEST_F(SettingsChange, ADisabledFeatureIsSavedUncheckedAndCheckedWhenEnabled) {
  EXPECT_EQ(call("toggle_shortcut_enabled", {{"key", "text_paste"}, {"enabled", false}}), Json({{"ok", nullptr}}));
  EXPECT_FALSE(hotkeys->is_grabbed(shortcut("Ctrl+Shift+V").id));
  EXPECT_EQ(update("update_text_paste_shortcut", "Ctrl+"), Json({{"ok", nullptr}}));
  EXPECT_EQ(stored().text_paste_shortcut, "Ctrl+");
  // The plus sign at the end leaves an empty token after it, which the parser refuses. The switch
  // must then stay off in the file, or the settings would hold an enabled feature that cannot be
  // registered.
  EXPECT_EQ(call("toggle_shortcut_enabled", {{"key", "text_paste"}, {"enabled", true}}),
            Json({{"err", "Invalid pasted content shortcut 'Ctrl+': Found empty token while parsing hotkey: Ctrl+"}}));
  EXPECT_FALSE(stored().text_paste_shortcut_enabled);
}

// A swap has to be one command. Setting image to Ctrl+Alt+3 by a single update would be refused
// while ocr_markdown still holds that key, just as the first call here is refused because
// image_path holds Ctrl+Alt+2.
TEST_F(SettingsChange, OutputProfilesAreSetAndSwappedInOneStep) {
  EXPECT_EQ(call("update_screenshot_output_shortcut", {{"engine", "ollama"}, {"mode", "image"}, {"shortcut", "Ctrl+Alt+2"}}),
            Json({{"err", "Shortcut 'Ctrl+Alt+2' is assigned more than once"}}));
  const Json swapped = call("swap_screenshot_output_shortcuts", {{"engine", "ollama"}, {"sourceMode", "image"}, {"targetMode", "ocr_markdown"}});
  EXPECT_EQ(swapped, Json({{"ok",
                            {{"none", "Ctrl+Alt+0"}, {"image", "Ctrl+Alt+3"}, {"image_path", "Ctrl+Alt+2"},
                             {"ocr_markdown", "Ctrl+Alt+1"}, {"ocr_plaintext", "Ctrl+Alt+4"}}}}));
  // Position 1 is directly after the opening brace, so "none" is the first key. Sorted keys would
  // put "image" there.
  EXPECT_EQ(swapped["ok"].dump().find("\"none\""), 1u);  // keys in field order
  // The inactive profile is saved but registers nothing.
  EXPECT_TRUE(hotkeys->calls.empty());
  // The profiles are not compared with each other.
  EXPECT_EQ(call("update_screenshot_output_shortcut", {{"engine", "ollama"}, {"mode", "image"}, {"shortcut", "Ctrl+Alt+1"}}),
            Json({{"err", "Shortcut 'Ctrl+Alt+1' is assigned more than once"}}));  // its own Markdown holds it now
  // The local engine is the active one, so this change reaches the system at once, unlike the
  // Ollama changes above.
  EXPECT_EQ(call("update_screenshot_output_shortcut", {{"engine", "local"}, {"mode", "image"}, {"shortcut", "F7"}}),
            Json({{"ok", nullptr}}));
  EXPECT_TRUE(hotkeys->is_grabbed(shortcut("F7").id));
  // Ollama's Markdown output has this key in the settings now, but its profile is inactive, so
  // nothing may hold the key.
  EXPECT_FALSE(hotkeys->is_grabbed(shortcut("Ctrl+Alt+1").id));
}

// PrintScreen is grabbed through keyboard by its own worker, not through hotkeys. Recovery runs
// only while three things hold together: the setting is on, the screenshot feature is enabled, and
// its shortcut is PrintScreen. The steps below take away the second and then the third.
TEST_F(SettingsChange, PrintScreenGoesThroughItsWorkerAndDrivesRecovery) {
  AppSettings s = stored();
  s.print_screen_auto_recovery_enabled = true;
  // Writing the file alone changes nothing in the running state. The next command reads the
  // setting and applies it.
  store(s);
  EXPECT_EQ(update("update_global_shortcut", "PrintScreen"), Json({{"ok", nullptr}}));
  EXPECT_TRUE(keyboard->grabbed());
  EXPECT_TRUE(print->auto_recovery->load());
  EXPECT_TRUE(is_shortcut_registered(*registry, print_screen_alone()));

  EXPECT_EQ(call("toggle_shortcut_enabled", {{"key", "screenshot"}, {"enabled", false}}), Json({{"ok", nullptr}}));
  EXPECT_FALSE(keyboard->grabbed());
  EXPECT_FALSE(print->auto_recovery->load());
  EXPECT_EQ(call("toggle_shortcut_enabled", {{"key", "screenshot"}, {"enabled", true}}), Json({{"ok", nullptr}}));
  EXPECT_TRUE(keyboard->grabbed());
  EXPECT_TRUE(print->auto_recovery->load());

  // The capture mode changes the kind, not the registration.
  const int grabs = keyboard->grab_calls();
  // The binding is replaced by one with another kind for the same key. An unchanged grab count
  // shows that the key was not let go in between, when another client could have taken it.
  EXPECT_EQ(call("update_screenshot_shortcut_capture_mode", {{"mode", "scroll_auto"}}), Json({{"ok", nullptr}}));
  EXPECT_EQ(keyboard->grab_calls(), grabs);
  EXPECT_TRUE(has_binding(bindings(), {print_screen_alone(), ShortcutKind::of(Tag::kScrollCaptureAuto)}));

  // On toggle window, PrintScreen is registered the same way but not guarded.
  EXPECT_EQ(update("update_global_shortcut", "Ctrl+Alt+S"), Json({{"ok", nullptr}}));
  EXPECT_FALSE(print->auto_recovery->load());
  // The feature is enabled before its key is changed, since the text of a disabled feature is only
  // saved and nothing would be grabbed.
  EXPECT_EQ(call("toggle_shortcut_enabled", {{"key", "toggle_window"}, {"enabled", true}}), Json({{"ok", nullptr}}));
  EXPECT_EQ(update("update_toggle_window_shortcut", "PrintScreen"), Json({{"ok", nullptr}}));
  EXPECT_TRUE(keyboard->grabbed());
  EXPECT_FALSE(print->auto_recovery->load());
}

// A worker that cannot be woken was answered as success; the change stands
// (saved and registered) and the command now says the wake failed.
TEST_F(SettingsChange, AFailedWakeOfThePrintScreenWorkerIsReported) {
  EXPECT_EQ(update("update_global_shortcut", "PrintScreen"), Json({{"ok", nullptr}}));
  keyboard->connection_lost = true;
  keyboard->wake();
  // The worker ends on its own thread. The connection must stay lost until it has finished, or it
  // could survive and the later wake would succeed.
  ASSERT_TRUE(wait_until([&] { return print->worker && print->worker->finished->load(); }));
  keyboard->connection_lost = false;
  // Recovery is switched on in the file; the next change turns it on and wakes the dead worker.
  AppSettings s = stored();
  s.print_screen_auto_recovery_enabled = true;
  store(s);
  // The pasted content shortcut is already enabled and registered, so this call changes no hotkey.
  // The error can then only come from waking the worker.
  const Json reported = call("toggle_shortcut_enabled", {{"key", "text_paste"}, {"enabled", true}});
  ASSERT_TRUE(reported.contains("err")) << reported;
  EXPECT_TRUE(reported["err"].get<std::string>().starts_with(
      "Shortcut settings were saved; Failed to wake PrintScreen hotkey worker: "))
      << reported;
  // The failed wake does not undo the change: the flag in memory and the setting in the file both
  // stay on.
  EXPECT_TRUE(print->auto_recovery->load());
  EXPECT_TRUE(stored().print_screen_auto_recovery_enabled);
}

// Recording with true grabs PrintScreen for the time of the recording. When the same key becomes a
// real shortcut meanwhile, the existing grab passes to the binding and the temporary slot is
// emptied.
TEST_F(SettingsChange, ATemporaryRecordingShortcutIsHandedOver) {
  auto token = begin_shortcut_recording(*registry, true);
  ASSERT_TRUE(token);
  const int grabs = keyboard->grab_calls();
  EXPECT_EQ(update("update_global_shortcut", "PrintScreen"), Json({{"ok", nullptr}}));
  EXPECT_EQ(keyboard->grab_calls(), grabs);  // not released and registered again
  EXPECT_FALSE(registry->temporary.shortcut.has_value());
  // The token is text for the caller and a number in the registry, hence the conversion.
  EXPECT_EQ(registry->recording_token.load(), std::stoull(*token));  // the recording stays open
  ASSERT_TRUE(end_shortcut_recording(*registry, *token));
  // Ending a recording releases its temporary key. The key is still held here because it belongs
  // to the binding by now.
  EXPECT_TRUE(keyboard->grabbed());
}

using Reconcile = ShortcutFixture;

// Reconciling compares the wanted shortcuts with what the system really holds. It does nothing
// when they agree, grabs what is absent, and records what it could not get in the notice and
// last_error.
TEST_F(Reconcile, RegistersWhatWasDroppedAndRecordsConflicts) {
  ASSERT_TRUE(reconcile());
  hotkeys->calls.clear();
  ASSERT_TRUE(reconcile());
  EXPECT_TRUE(hotkeys->calls.empty());
  const auto sequence = registry->change_sequence.load();
  ASSERT_TRUE(reconcile());
  EXPECT_EQ(registry->change_sequence.load(), sequence);  // nothing changed: no change bracket

  // Erases the grab behind the registry's back. The registry still lists the binding, so only a
  // check against the system can find the loss.
  hotkeys->grabbed.erase(shortcut("Ctrl+Shift+V").id);  // the system dropped it
  ASSERT_TRUE(reconcile());
  EXPECT_EQ(hotkeys->calls, (std::vector<std::string>{"grab " + std::to_string(shortcut("Ctrl+Shift+V").id)}));

  AppSettings s = stored();
  s.toggle_window_shortcut_enabled = true;
  s.toggle_window_shortcut = "Ctrl+Alt+T";
  store(s);
  hotkeys->taken_by_others.push_back(shortcut_chord(shortcut("Ctrl+Alt+T")));
  auto r = reconcile();
  ASSERT_FALSE(r);
  // Unlike the refusal of an update command, this message carries no modifier, key and id numbers.
  EXPECT_EQ(r.error(), "Failed to register shortcut control+alt+KeyT: HotKey already registered: control+alt+KeyT");
  // Comparing the dumped text also fixes the order of the keys and shows that desktopBindsKeys and
  // launchCommand are left out here. The other shortcuts stay registered, so hasActiveShortcuts
  // remains true despite the failure.
  EXPECT_EQ(notice_to_json(registry->notice).dump(),
            R"({"failures":[{"feature":"toggle_window","shortcut":"control+alt+KeyT","reason":"conflict"}],)"
            R"("hasActiveShortcuts":true,"hasOtherErrors":false})");
  EXPECT_EQ(registry->last_error, r.error());
  EXPECT_EQ(call("get_shortcut_registration_notice"), Json({{"ok", notice_to_json(registry->notice)}}));

  // An output shortcut that cannot build: the base plan still registers.
  s.local_screenshot_output_shortcuts.image = "Nope+";
  // Switching toggle window off removes the earlier conflict, so the output shortcut is the only
  // error left.
  s.toggle_window_shortcut_enabled = false;
  store(s);
  r = reconcile();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("Invalid local image screenshot output shortcut 'Nope+'")) << r.error();
  // A shortcut that cannot be parsed is not listed as a refused key. It shows only in
  // hasOtherErrors, and the failures of the previous run are gone.
  EXPECT_EQ(notice_to_json(registry->notice).dump(), R"({"failures":[],"hasActiveShortcuts":true,"hasOtherErrors":true})");
  EXPECT_TRUE(has_shortcut(bindings(), shortcut("Ctrl+Alt+S")));
  EXPECT_FALSE(has_shortcut(bindings(), shortcut("Ctrl+Alt+0")));
}

// Where the desktop binds keys itself, nothing is grabbed and the notice lists no shortcut as
// refused: it names the command the desktop's key bindings run instead.
TEST_F(Reconcile, ADesktopThatBindsKeysGetsTheCommandInsteadOfFailures) {
  hotkeys->binds_keys = true;
  hotkeys->calls.clear();
  AppSettings s = stored();
  s.toggle_window_shortcut_enabled = true;
  s.toggle_window_shortcut = "Ctrl+Alt+T";
  store(s);
  // Registering nothing counts as success here; an error would show the user a fault that no other
  // choice of key could mend.
  ASSERT_TRUE(reconcile());
  EXPECT_TRUE(hotkeys->calls.empty());
  const Json notice = notice_to_json(registry->notice);
  EXPECT_EQ(notice["failures"], Json::array());
  EXPECT_EQ(notice["desktopBindsKeys"], true);
  EXPECT_FALSE(notice["launchCommand"].get<std::string>().empty());
  EXPECT_EQ(call("get_shortcut_registration_notice"), Json({{"ok", notice}}));
  // The title bar's screenshot shortcut shows no refusal either.
  const Json status = call("get_screenshot_shortcut_registration_status")["ok"];
  // The status must carry the flag too, because "registered" is false here as it is after a real
  // refusal, and only the flag tells the two apart.
  EXPECT_EQ(status["desktopBindsKeys"], true) << status.dump();
  EXPECT_EQ(status["registered"], false);
}

TEST_F(Reconcile, LeavingPrintScreenAloneSendsTheWorkerNothing) {
  AppSettings s = stored();
  s.screenshot_shortcut = "PrintScreen";
  store(s);
  ASSERT_TRUE(reconcile());
  ASSERT_EQ(bindings().front().shortcut, print_screen_alone());
  const int grabs = keyboard->grab_calls();
  // From here on a new grab of PrintScreen would be refused, so releasing and grabbing it again
  // could not go unnoticed.
  keyboard->taken_by_other = true;
  s.text_paste_shortcut = "F6";
  store(s);
  {
    // The function is called directly to pass true, which keeps PrintScreen as it is while other
    // shortcuts still change. The call is made under operation_lock, and the braces free the lock
    // before the checks.
    std::lock_guard lock(registry->operation_lock);
    ASSERT_TRUE(reconcile_shortcut_registrations(*registry, stored(), true));
  }
  EXPECT_EQ(keyboard->grab_calls(), grabs);
  EXPECT_EQ(bindings().front().shortcut, print_screen_alone());
  EXPECT_TRUE(has_shortcut(bindings(), shortcut("F6")));
}

using Status = ShortcutFixture;

TEST_F(Status, ReportsRegistrationRecordingAndAPrintScreenConflict) {
  // Nothing has been reconciled yet in this test, so the shortcut is enabled but not registered.
  // That alone is no conflict.
  EXPECT_EQ(call("get_screenshot_shortcut_registration_status"),
            Json({{"ok", {{"enabled", true}, {"shortcut", "Ctrl+Alt+S"}, {"registered", false}, {"recording", false},
                          {"repairing", false}, {"conflict", false}}}}));
  EXPECT_EQ(call("repair_screenshot_shortcut")["ok"]["registered"], true);
  // A null "automatic" is accepted like an absent one, while text in its place is an error.
  EXPECT_EQ(call("retry_shortcut_registration", {{"automatic", nullptr}}), Json({{"ok", nullptr}}));
  EXPECT_TRUE(call("retry_shortcut_registration", {{"automatic", "yes"}})["err"].is_string());

  // Another client holds PrintScreen: registration fails, the probe says conflict.
  AppSettings s = stored();
  s.screenshot_shortcut = "PrintScreen";
  store(s);
  // The key is marked as taken on both fakes, because the PrintScreen worker grabs through
  // keyboard while hotkeys keeps its own list of chords.
  keyboard->taken_by_other = true;
  hotkeys->taken_by_others.push_back(shortcut_chord(print_screen_alone()));
  const Json repaired = call("repair_screenshot_shortcut");
  ASSERT_TRUE(repaired.contains("err")) << repaired;
  EXPECT_TRUE(repaired["err"].get<std::string>().starts_with(
      "Failed to register shortcut PrintScreen: Failed to register PrintScreen on its background worker: "))
      << repaired;
  EXPECT_EQ(call("get_screenshot_shortcut_registration_status")["ok"]["conflict"], true);
  EXPECT_EQ(call("get_shortcut_registration_notice")["ok"]["failures"][0],
            Json({{"feature", "screenshot"}, {"shortcut", "PrintScreen"}, {"reason", "conflict"}}));

  // While recording, the repair changes nothing and the status says so.
  ASSERT_TRUE(begin_shortcut_recording(*registry, false));
  const Json during = call("repair_screenshot_shortcut");
  EXPECT_EQ(during["ok"]["recording"], true) << during;
  // The other client still holds the key, yet no conflict is reported as long as the recording is
  // open.
  EXPECT_EQ(during["ok"]["conflict"], false);
  // A lapsed recording is ended by the next repair.
  now += kRecordingLeaseMs + 1;
  keyboard->taken_by_other = false;
  hotkeys->taken_by_others.clear();
  EXPECT_EQ(call("repair_screenshot_shortcut")["ok"]["registered"], true);
  // Zero means that no recording is open. The repair has to end the lapsed one first, since an
  // open recording would keep it from registering.
  EXPECT_EQ(registry->recording_token.load(), 0u);
  EXPECT_EQ(call("get_shortcut_registration_notice"), Json({{"ok", nullptr}}));

  // Only the file is changed, and the test reconciles nothing after it. The status must answer
  // registered false from the disabled switch, although the repair above had grabbed the key.
  s.screenshot_shortcut_enabled = false;
  store(s);
  EXPECT_EQ(call("get_screenshot_shortcut_registration_status")["ok"],
            Json({{"enabled", false}, {"shortcut", "PrintScreen"}, {"registered", false}, {"recording", false},
                  {"repairing", false}, {"conflict", false}}));
}

// An automatic retry may grab PrintScreen only when recovery is switched on; a retry the user asks
// for always tries. The reason is "unavailable" and not "conflict", because no other client holds
// the key.
TEST_F(Status, AnAutomaticRetryLeavesPrintScreenAloneWithoutRecovery) {
  AppSettings s = stored();
  s.screenshot_shortcut = "PrintScreen";
  store(s);
  // PrintScreen is neither registered nor released; the notice shows it missing.
  EXPECT_EQ(call("retry_shortcut_registration", {{"automatic", true}})["ok"]["failures"][0],
            Json({{"feature", "screenshot"}, {"shortcut", "PrintScreen"}, {"reason", "unavailable"}}));
  EXPECT_FALSE(keyboard->grabbed());
  EXPECT_EQ(call("retry_shortcut_registration"), Json({{"ok", nullptr}}));
  EXPECT_TRUE(keyboard->grabbed());
}

}  // namespace
}  // namespace tessmark::shortcuts::test
