// The settings diagnosis inside the running application: what the model reads of it during a
// turn (every section, the conflicts, nothing secret), and its arguments, sections, gate and
// conflicts through the shared executor, as outside agents call it.
#include <gtest/gtest.h>

#include <fstream>

#include "ai_assistant/assistant_in_app.h"
#include "automation/automation.h"
#include "lan_sync/lan_sync.h"
#include "settings/settings.h"
#include "settings/settings_store.h"
#include "support/json.h"

namespace tessmark::ai_assistant {
namespace {

// Checks the settings diagnosis along two paths: a full assistant turn, where a scripted model
// calls the tool and the test reads what was sent back to it, and direct calls to the executor
// through diagnose. The fixture prepares state by saving application settings through their store
// and by filling the LAN session in place. The tests then compare section names, values, conflict
// texts and refusals. The conflict and refusal texts here are compared whole, so a change of
// wording in the application has to be made here as well.
constexpr const char* kCopyModeIssue = "screenshot_copy_mode expects OCR text, but ocr_enabled is currently false.";
constexpr const char* kClipboardIssue =
    "clipboard_collection_enabled is false: regular system copies will not be auto-collected unless triggered via shortcut "
    "or manual paste.";
constexpr const char* kNotificationIssue =
    "notification_system_enabled is false: individual event notification switches are muted by the master system "
    "notification toggle.";
constexpr const char* kRefusal =
    "AI permission denied for settings diagnosis. Enable 'Settings state diagnosis' in Tessmark > AI access.";

// Keeps the object's own order. The expected lists are not alphabetical, so comparing with them
// checks the order of the keys as well as which ones are present.
std::vector<std::string> keys_of(const Json& object) {
  std::vector<std::string> keys;
  for (const auto& [key, value] : object.items()) keys.push_back(key);
  return keys;
}

class SettingsDiagnosis : public test::AssistantInApp {
 protected:
  // Loads, changes and stores, so fields the callback leaves alone keep their values and
  // successive calls build on one another. A failed ASSERT leaves only this helper, not the test
  // that called it.
  void save(const std::function<void(settings::AppSettings&)>& change) {
    auto& store = application->context->state<settings::SettingsState>().store;
    auto current = store.load();
    ASSERT_TRUE(current) << current.error();
    change(*current);
    auto saved = store.save(*current);
    ASSERT_TRUE(saved) << saved.error();
  }
  // Puts the session into a connected state directly, without any network. The first of the three
  // peers is this device itself when its id is passed, so the expected count is then 2, and 3 when
  // no id is given.
  void join_group(std::optional<std::string> local_peer_id) {
    auto& lan = application->context->state<lan_sync::LanSyncState>();
    // The application's own threads share this state, so it is changed only under its mutex.
    std::lock_guard lock(lan.mutex);
    lan.session.state = "connected";
    lan.session.interval_seconds = 12;
    lan.session.local_peer_id = std::move(local_peer_id);
    lan.session.peers = {{"peer-local-7f", "Study Laptop"}, {"peer-a1", "Desk Tower"}, {"peer-b2", "Pocket Phone"}};
    // Holds more than the diagnosis may report, such as annotations and fileFavorites, and leaves
    // out selection switches such as pins. The comparison in the first test thus shows both that
    // extras are dropped and that absent switches read as false.
    lan.session.scope = Json::parse(R"({"selection":{"markedOnly":true,"notes":true},"images":true,"ocr":false,
        "favorites":true,"annotations":true,"paste":true,"pasteText":false,"pasteImages":true,"pasteFavorites":false,
        "files":true,"fileFavorites":false})");
  }
  // One call through the executor that the MCP server and the assistant share.
  automation::ToolOutcome diagnose(const Json& arguments) {
    return automation::execute_automation_tool(*application->context, "get_settings_diagnosis", arguments,
                                                         /*from_assistant=*/true);
  }
  // Tests check that this file is absent, or overwrite it, to reach the default and unreadable
  // cases.
  std::filesystem::path assistant_file() { return home / ".pix_hub/ai-assistant-settings.json"; }
};

// Sets up settings, LAN session and AI access first, then runs one turn and takes the answers from
// the request the provider received, which is exactly what the model gets to read.
TEST_F(SettingsDiagnosis, TheModelReadsEverySectionAndTheConflictsButNothingSecret) {
  testing::ProviderStub stub;
  use_provider(stub);
  listen();
  // Chosen to raise all three conflicts at once: an OCR copy mode with OCR off, collection off,
  // and the master notification switch off while the screenshot notice is on.
  save([](settings::AppSettings& s) {
    s.ocr_enabled = false;
    s.screenshot_copy_mode = "ocr_plaintext";
    s.clipboard_collection_enabled = false;
    s.notification_system_enabled = false;
    s.notify_screenshot = true;
    // One model name is blank and the other empty; the ocr section is expected to count neither as
    // a selected model.
    s.selected_model = "   ";
    s.llama_cpp_model = "";
    s.screenshot_shortcut_enabled = true;
    s.pdf_default_dpi = 300;
  });
  join_group("peer-local-7f");
  // A saved AI-access configuration carries the agents' token; private records are redacted.
  const Json access = call("configure_device_transfer_ai",
                           {{"enabled", false}, {"permissions", {{"paste", true}}}, {"recordFilter", {{"privateRecords", "redact"}}}});
  ASSERT_TRUE(access.contains("ok")) << access;
  // The real token is read back from disk so that the search for secrets below looks for the value
  // actually in use.
  std::ifstream automation_file(home / ".pix_hub/device-transfer-ai-settings.json");
  const Json automation = Json::parse(automation_file);
  const std::string token = automation.value("token", "");
  // The length check makes sure a complete token was read; without one the later search would
  // prove nothing.
  ASSERT_EQ(token.size(), 64u) << automation;

  testing::StubReply asks;
  // Two calls in one reply, so a single turn covers both the full answer and a single section.
  asks.pieces = {testing::tool("c1", "get_settings_diagnosis", "{}"),
                 testing::tool("c2", "get_settings_diagnosis", R"({"category":"privacy"})")};
  // Only one reply is scripted. The request that returns the tool results finds the queue empty
  // and gets the stub's plain "ok", which ends the turn.
  stub.push(asks);
  const Json sent = call("send_ai_assistant_message", {{"input", {{"prompt", "Why is nothing collected?"}}}});
  ASSERT_TRUE(sent.contains("ok")) << sent;
  // The turn has to be over before the bodies are counted, or the second request might not have
  // arrived yet.
  ASSERT_EQ(completed(sent["ok"]["turnId"]), "completed");
  // The first request carries the prompt, the second the results of both calls.
  ASSERT_EQ(stub.bodies().size(), 2u);

  const Json second = stub.bodies()[1];
  std::map<std::string, Json> answers;
  // Each result is JSON inside a string, hence the inner parse. Keying by call id makes the test
  // independent of the order in which the results are listed.
  for (const Json& m : second["messages"])
    if (m["role"] == "tool") answers[m["tool_call_id"].get<std::string>()] = Json::parse(m["content"].get<std::string>());
  ASSERT_EQ(answers.size(), 2u) << second;
  const Json& full = answers["c1"];
  EXPECT_EQ(keys_of(full), (std::vector<std::string>{"status", "redacted", "note", "potentialIssues", "switches"}));
  EXPECT_EQ(full["redacted"], true);
  // An array comparison, so the order of the conflicts is fixed too: copy mode, clipboard,
  // notifications.
  EXPECT_EQ(full["potentialIssues"], Json::array({kCopyModeIssue, kClipboardIssue, kNotificationIssue}));
  const Json& sw = full["switches"];
  // Ten sections. The categories shortcuts and tags_and_rules have none of their own and are
  // answered by screenshot and collection.
  EXPECT_EQ(keys_of(sw), (std::vector<std::string>{"general", "screenshot", "ocr", "collection", "lan_sync", "privacy",
                                                   "ai_access", "notifications", "data", "pdf"}));
  EXPECT_EQ(keys_of(sw["general"]),
            (std::vector<std::string>{"language", "theme", "startupPage", "launchAtStartup", "hideToTrayOnStartup",
                                      "autoSwitchWorkspace", "autoSwitchWorkspaceBackground", "showTooltips"}));
  EXPECT_EQ(sw["screenshot"]["screenshotCopyMode"], "ocr_plaintext");
  EXPECT_EQ(sw["screenshot"]["screenshotShortcutEnabled"], true);
  EXPECT_EQ(keys_of(sw["screenshot"]["recordingSources"]),
            (std::vector<std::string>{"screenshot", "paste", "pathReference", "clipboard"}));
  EXPECT_EQ(sw["ocr"]["ocrEnabled"], false);
  EXPECT_EQ(sw["ocr"]["hasRemoteModelSelected"], false) << "a model name of spaces is no model";
  EXPECT_EQ(sw["ocr"]["localReadingOrder"], "single_column");
  EXPECT_EQ(sw["collection"]["clipboardAutoCollectEnabled"], false);
  // A copy, because the nested preferences are removed before the rest is compared.
  Json lan = sw["lan_sync"];
  EXPECT_EQ(keys_of(lan["receivePreferences"]),
            (std::vector<std::string>{"copyReceivedImagePaths", "copyReceivedPastePaths", "copyReceivedFilePaths",
                                      "receiveSoundEnabled", "keepReceivedBadges"}));
  lan.erase("receivePreferences");
  // Compared as a whole, so any added field, such as a peer's name, fails the test. The count is 2
  // because the local device is left out of the three peers.
  EXPECT_EQ(lan, Json::parse(R"({"connectionState":"connected","connectedPeerCount":2,"intervalSeconds":12,
      "sharedWorkspaces":{"images":true,"ocr":false,"paste":true,"pasteText":false,"pasteImages":true,"files":true},
      "sendSelection":{"markedOnly":true,"includeExisting":false,"favorites":false,"pins":false,"groups":false,
                       "tagsEnabled":false,"notes":true}})"));
  // Comes from the recordFilter saved at the start of the test.
  EXPECT_EQ(sw["privacy"]["aiPrivateRecordAccess"], "redact");
  const Json& ai = sw["ai_access"];
  EXPECT_EQ(keys_of(ai), (std::vector<std::string>{"externalMcpEnabled", "externalMcpRunning", "builtinProvider",
                                                   "builtinHasApiKey", "builtinModel", "builtinEnabled",
                                                   "builtinThinkingEnabled", "permissions", "restrictFileAccess"}));
  EXPECT_EQ(ai["externalMcpEnabled"], false);
  EXPECT_EQ(ai["externalMcpRunning"], false);
  EXPECT_EQ(ai["builtinProvider"], "deepseek");
  EXPECT_EQ(ai["builtinHasApiKey"], true);
  EXPECT_EQ(ai["builtinThinkingEnabled"], false);
  // Only paste was granted in the saved permissions, so images must read as false.
  EXPECT_EQ(ai["permissions"]["paste"], true);
  EXPECT_EQ(ai["permissions"]["images"], false);
  EXPECT_EQ(sw["notifications"]["systemNotificationsEnabled"], false);
  EXPECT_EQ(sw["pdf"]["defaultDpi"], 300);

  // One section asked for; the conflicts still cover every area.
  const Json& privacy = answers["c2"];
  // The section filter narrows the switches only; the conflicts are compared separately on the
  // next line.
  EXPECT_EQ(keys_of(privacy["switches"]), std::vector<std::string>{"privacy"});
  EXPECT_EQ(privacy["potentialIssues"], full["potentialIssues"]);

  // Neither the key (nor its tail), the token, peer ids, device names, the home folder nor a
  // shortcut combination reaches the model.
  const std::string told = full.dump() + privacy.dump();
  // The list includes the key's last four characters, because even the tail that a settings hint
  // may show must stay out of the answer. The stub's base address stands for the configured
  // provider address.
  for (const std::string& secret : {std::string("sk-abcdef123456"), std::string("3456"), token, std::string("peer-a1"),
                                    std::string("peer-local-7f"), std::string("Desk Tower"), home.path(),
                                    std::string("Alt+Super"), stub.base()})
    EXPECT_EQ(told.find(secret), std::string::npos) << secret;

  const Json messages = call("get_ai_assistant_conversation", {{"conversationId", sent["ok"]["conversationId"]}})["ok"]["messages"];
  ASSERT_GE(messages.size(), 2u);
  // Message 0 is the user's prompt and message 1 the assistant's reply, which carries one trace
  // for each tool call.
  ASSERT_EQ(messages[1]["toolTraces"].size(), 2u) << messages[1];
  EXPECT_EQ(messages[1]["toolTraces"][0]["summary"], "已读取脱敏功能开关状态");
}

// Runs a table of arguments through the executor. A row with sections must succeed with exactly
// those, and a row without must fail with a message that begins with its error text.
TEST_F(SettingsDiagnosis, ArgumentsAndCategoriesChooseTheSections) {
  struct Case {
    Json arguments;
    std::vector<std::string> sections;  // empty: the call fails with `error`
    std::string error;
  };
  // Twelve accepted names against the ten sections below; the two extra ones are aliases. The
  // refusal lists them in this order, so a new category has to be added here in its right place.
  const std::string names =
      "general, screenshot, ocr, collection, lan_sync, privacy, ai_access, shortcuts, data, pdf, tags_and_rules, notifications";
  const std::vector<std::string> all{"general", "screenshot", "ocr",      "collection",    "lan_sync",
                                     "privacy", "ai_access",  "notifications", "data", "pdf"};
  // Missing arguments, an empty object and a null category all mean every section. Names are
  // case-sensitive, and a wrong type, an unknown key or an array in place of an object is refused.
  const Case cases[] = {
      {Json(), all, ""},
      {Json::object(), all, ""},
      {{{"category", nullptr}}, all, ""},
      {{{"category", "shortcuts"}}, {"screenshot"}, ""},
      {{{"category", "tags_and_rules"}}, {"collection"}, ""},
      {{{"category", "lan_sync"}}, {"lan_sync"}, ""},
      {{{"category", "notifications"}}, {"notifications"}, ""},
      {{{"category", "Screenshot"}}, {}, "Invalid category 'Screenshot'. Expected one of: " + names},
      {{{"category", 5}}, {}, "Invalid arguments: "},
      {{{"category", "ocr"}, {"verbose", true}}, {}, "Invalid arguments: "},
      {Json::array({"ocr"}), {}, "Invalid arguments: "},
  };
  for (const Case& c : cases) {
    const auto got = diagnose(c.arguments);
    if (c.sections.empty()) {
      // The message is evaluated only when the assertion fails, and got holds a value exactly
      // then, so reading it there is valid.
      ASSERT_FALSE(got) << c.arguments << " " << got->dump();
      // rfind from position 0 tests for a prefix. The "Invalid arguments: " rows give only the
      // start because the rest depends on the argument parser.
      EXPECT_EQ(got.error().text.rfind(c.error, 0), 0u) << c.arguments << " " << got.error();
      continue;
    }
    ASSERT_TRUE(got) << c.arguments << " " << got.error();
    EXPECT_EQ(keys_of((*got)["switches"]), c.sections) << c.arguments;
  }
}

// Covers an installation that has not saved any assistant settings, together with a LAN session
// that does not know its own id.
TEST_F(SettingsDiagnosis, AFreshInstallAnswersTheDefaultsAndPeersCountWithoutALocalId) {
  // Makes sure the values below come from the built-in defaults and not from a file left by the
  // fixture.
  ASSERT_FALSE(std::filesystem::exists(assistant_file()));
  join_group(std::nullopt);
  const auto got = diagnose(Json::object());
  ASSERT_TRUE(got) << got.error();
  const Json& ai = (*got)["switches"]["ai_access"];
  EXPECT_EQ(ai["builtinProvider"], "deepseek");
  EXPECT_EQ(ai["builtinEnabled"], false);
  EXPECT_EQ(ai["builtinHasApiKey"], false);
  EXPECT_EQ(ai["builtinModel"], "deepseek-flash");
  EXPECT_EQ(ai["builtinThinkingEnabled"], true);
  // Exclude is the default; the first test sees redact only because it saved that choice.
  EXPECT_EQ((*got)["switches"]["privacy"]["aiPrivateRecordAccess"], "exclude");
  EXPECT_EQ((*got)["switches"]["lan_sync"]["connectedPeerCount"], 3) << "every peer counts without a local id";
}

TEST_F(SettingsDiagnosis, TheAssistantsSwitchOrAnUnreadableFileRefusesEveryCall) {
  // Goes through the application's own command, so the switch is stored the same way as when a
  // user changes it.
  const Json off = call("update_ai_assistant_settings", {{"patch", {{"allowSettingsDiagnosis", false}}}});
  ASSERT_TRUE(off.contains("ok")) << off;
  // Asks for everything and then for one section, to show that naming a category does not get
  // round the switch.
  for (const Json& arguments : {Json::object(), Json{{"category", "privacy"}}}) {
    const auto got = diagnose(arguments);
    ASSERT_FALSE(got) << arguments;
    EXPECT_EQ(got.error(), kRefusal) << arguments;
    EXPECT_EQ(got.error().kind, automation::ToolFailure::kAccessDenied) << "the assistant links it to the AI access page";
  }
  // The temporary stream closes at the end of the statement, so the broken text is on disk before
  // the next call reads it.
  std::ofstream(assistant_file()) << "{ not json";
  EXPECT_EQ(diagnose(Json::object()).error(), "AI_ASSISTANT_SETTINGS_INVALID");
  // An unreadable file still refuses the call, but as a plain failure and not as denied access,
  // since changing a permission would not help.
  EXPECT_EQ(diagnose(Json::object()).error().kind, automation::ToolFailure::kFailed);
  // Arguments are checked before the file is read.
  EXPECT_EQ(diagnose({{"category", "Screenshot"}}).error().text.rfind("Invalid category 'Screenshot'", 0), 0u);
}

// Each row sets every switch the conflicts depend on and names the exact conflicts expected, in
// order.
TEST_F(SettingsDiagnosis, ConflictsFollowTheirConditions) {
  struct Case {
    const char* name;
    // The rows fill these by position: OCR, collection, the master notification switch, then the
    // four single notices.
    bool ocr, clipboard, notifications, notify_screenshot, notify_ocr, notify_paste, notify_path;
    const char* copy_mode;
    std::vector<std::string> issues;
  };
  // The muted rows show which notices count. With only the path notice on there is no conflict,
  // while adding the OCR notice raises it. The last row has collection off and the screenshot
  // notice muted, and so expects two.
  const Case cases[] = {
      {"plain-text copy without OCR", false, true, true, true, true, true, true, "ocr_plaintext", {kCopyModeIssue}},
      {"markdown copy without OCR", false, true, true, true, true, true, true, "ocr_markdown", {kCopyModeIssue}},
      {"image copy without OCR", false, true, true, true, true, true, true, "image_path", {}},
      {"OCR copy with OCR on", true, true, true, true, true, true, true, "ocr_markdown", {}},
      {"muted, only the path notice", true, true, false, false, false, false, true, "image_path", {}},
      {"muted with the OCR notice", true, true, false, false, true, false, true, "image_path", {kNotificationIssue}},
      {"no collection and muted", true, false, false, true, false, false, false, "image_path",
       {kClipboardIssue, kNotificationIssue}},
  };
  for (const Case& c : cases) {
    // All eight fields are written each time because save starts from the stored settings; one
    // left out would carry over from the previous row.
    save([&](settings::AppSettings& s) {
      s.ocr_enabled = c.ocr;
      s.clipboard_collection_enabled = c.clipboard;
      s.notification_system_enabled = c.notifications;
      s.notify_screenshot = c.notify_screenshot;
      s.notify_ocr_done = c.notify_ocr;
      s.notify_text_paste = c.notify_paste;
      s.notify_path_ref = c.notify_path;
      s.screenshot_copy_mode = c.copy_mode;
    });
    // No conflict concerns the pdf section, so asking for it shows that the conflicts are worked
    // out whatever section is chosen.
    const auto got = diagnose({{"category", "pdf"}});
    ASSERT_TRUE(got) << c.name << " " << got.error();
    // An empty list converts to an empty array, not null, so the field must be present even when
    // nothing conflicts.
    EXPECT_EQ((*got)["potentialIssues"], Json(c.issues)) << c.name;
  }
}

}  // namespace
}  // namespace tessmark::ai_assistant
