// Privacy through tessmark-ipc: records written by the real commands are judged inside their
// write, marked private and concealed; the rule test refuses bad rules with their codes and
// stays linear; the activity event reports the automatic check.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <chrono>
#include <string>
#include <thread>

#include "testing/ipc_session.h"
#include "testing/seed_store.h"
#include "testing/ipc_replies.h"
#include "testing/temp_dir.h"

namespace tessmark {
namespace {

using testing::err_text;
using testing::IpcSession;
using testing::ok;
using testing::SeedStore;
using testing::TempDir;

// One value of the store, read through a connection of the test's own ("NULL" for null).
std::string scalar(const std::string& home, const std::string& sql) {
  // The connection is read-only, so a check cannot change the store that the session is using. A
  // query that finds nothing and one that does not prepare both give "no row". The text is copied
  // into out before the statement is finalized, because SQLite's pointer is not valid after that.
  sqlite3* db = nullptr;
  sqlite3_open_v2((home + "/.pix_hub/pix_hub.sqlite3").c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
  sqlite3_stmt* st = nullptr;
  std::string out = "no row";
  if (sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr) == SQLITE_OK && sqlite3_step(st) == SQLITE_ROW)
    out = sqlite3_column_type(st, 0) == SQLITE_NULL ? "NULL" : reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
  sqlite3_finalize(st);
  sqlite3_close(db);
  return out;
}

// The whole settings object is loaded, changed in two places and sent back, so the other settings
// keep their values. The function returns void because ASSERT_TRUE needs that; a failure leaves
// this helper but does not by itself end the calling test.
void detect_everywhere(IpcSession& ipc) {
  Json next = ok(ipc.call("load_settings"));
  next["privacy_management"]["screenshot_mode"] = "detect";
  next["privacy_management"]["clipboard_mode"] = "detect";
  ASSERT_TRUE(ipc.call("save_settings", {{"settingsData", next}}).contains("ok"));
}

// Returns the raw reply, so the caller has to check for "ok" itself.
Json create_record(IpcSession& ipc, const std::string& id, const std::string& text) {
  const Json record{{"id", id}, {"timestamp", 1700000000000}, {"result", text}};
  return ipc.call("create_history_record", {{"record", record}});
}

// The current row version is read from the store just before the update and sent along with it.
// The record must already exist: for a missing one scalar gives "no row", and std::stoll throws on
// that.
Json update_record(IpcSession& ipc, const std::string& home, const std::string& id, const std::string& text) {
  const std::int64_t row_version = std::stoll(scalar(home, "SELECT row_version FROM ocr_records WHERE id='" + id + "'"));
  const Json record{{"id", id}, {"timestamp", 1700000000000}, {"result", text}, {"rowVersion", row_version}};
  return ipc.call("update_history_record", {{"record", record}, {"moveToFront", false}});
}

Json preview(IpcSession& ipc, const std::string& kind, const std::string& id) {
  return ipc.call("privacy_management_text_preview", {{"kind", kind}, {"recordId", id}});
}

// Builds the expected preview in reading order. Concealed parts carry the placeholder in place of
// the stored text.
Json segments(std::initializer_list<std::pair<const char*, bool>> parts) {
  Json out = Json::array();
  for (const auto& [text, concealed] : parts) out.push_back({{"text", text}, {"concealed", concealed}});
  return out;
}

// The same settings judge two texts, one with a number and one without, so each check on the first
// record has a counterpart that must come out the other way. Writing the record is enough; no
// separate command starts the check.
TEST(PrivacyRecords, ScreenshotTextWithAPhoneNumberBecomesPrivateAndConcealed) {
  TempDir home;
  SeedStore seed(home.path());
  IpcSession ipc(home.path());
  detect_everywhere(ipc);
  ASSERT_TRUE(create_record(ipc, "shot-phone", "call me on 138 1234 5678 tomorrow").contains("ok"));
  ASSERT_TRUE(create_record(ipc, "shot-plain", "meeting notes without numbers").contains("ok"));

  // An id that does not exist is left out of the answer instead of failing the call: three ids are
  // asked for and two states come back.
  Json states = ok(ipc.call("privacy_management_record_states",
                            {{"kind", "ocr"}, {"recordIds", {"shot-phone", "shot-plain", "missing"}}}));
  EXPECT_EQ(states.size(), 2u);
  EXPECT_EQ(states["shot-phone"]["tagIds"], Json::array({"system:private"}));
  EXPECT_EQ(states["shot-phone"]["privacyReviewPending"], false);
  EXPECT_EQ(states["shot-plain"]["tagIds"], Json::array());

  const std::string mark = "SELECT json_extract(unknown_json,'$.privacyManagement.";
  EXPECT_EQ(scalar(home.path(), mark + "reason') FROM ocr_records WHERE id='shot-phone'"), "rules");
  // json_extract returns an array as its JSON text, so the comparison is with a string that
  // includes the brackets and quotes.
  EXPECT_EQ(scalar(home.path(), mark + "categories') FROM ocr_records WHERE id='shot-phone'"), "[\"private_phone\"]");
  EXPECT_EQ(scalar(home.path(), mark + "source') FROM ocr_records WHERE id='shot-phone'"), "screenshot");
  EXPECT_EQ(scalar(home.path(), mark + "reason') FROM ocr_records WHERE id='shot-plain'"), "clear");
  // A private record also has a row in ai_private_records, which must be there once the create
  // call has returned.
  EXPECT_EQ(scalar(home.path(), "SELECT count(*) FROM ai_private_records WHERE record_id='shot-phone'"), "1");
  // The mark never counts as an edit.
  EXPECT_EQ(scalar(home.path(), "SELECT row_version FROM ocr_records WHERE id='shot-phone'"),
            scalar(home.path(), "SELECT row_version FROM ocr_records WHERE id='shot-plain'"));

  // The number is found although it is written with spaces. It takes up characters 11 to 24 of the
  // text, and those 13 characters are replaced by one placeholder segment while the spaces around
  // them stay in the neighbouring segments.
  EXPECT_EQ(ok(preview(ipc, "ocr", "shot-phone")),
            segments({{"call me on ", false}, {"[REDACTED]", true}, {" tomorrow", false}}));
  // No preview is a successful reply holding null, whereas an unknown kind is an error.
  EXPECT_TRUE(ok(preview(ipc, "ocr", "shot-plain")).is_null());
  EXPECT_EQ(err_text(preview(ipc, "image", "shot-phone")), "数据格式错误：不支持的标签记录类型：image");

  // The full text is shown only for private records.
  Json content = ok(ipc.call("privacy_management_record_content", {{"kind", "ocr"}, {"recordId", "shot-phone"}}));
  EXPECT_EQ(content, Json({{"text", "call me on 138 1234 5678 tomorrow"}}));
  EXPECT_EQ(err_text(ipc.call("privacy_management_record_content", {{"kind", "ocr"}, {"recordId", "shot-plain"}})),
            "数据格式错误：privacy_record_unavailable");

  // The stored text is unchanged, so a search by the number still finds the record, and only it.
  Json found = ok(ipc.call("query_active_history", {{"search", "1234 5678"}}));
  ASSERT_EQ(found["items"].size(), 1u) << found.dump();
  EXPECT_EQ(found["items"][0]["id"], "shot-phone");
  EXPECT_EQ(found["items"][0]["tagIds"], Json::array({"system:private"}));

  // Edited so that the ranges no longer fit: the preview gives nothing rather than wrong ranges.
  ASSERT_TRUE(update_record(ipc, home.path(), "shot-phone", "call me, number withheld").contains("ok"));
  EXPECT_TRUE(ok(preview(ipc, "ocr", "shot-phone")).is_null());
}

// Follows one record through unchecked, manual and dismissed. Detection is left as a new home has
// it, so the number in the text is not judged when the record is created.
TEST(PrivacyRecords, DetectionOffLeavesRecordsUncheckedAndTheUsersOwnTagIsKept) {
  TempDir home;
  SeedStore seed(home.path());
  IpcSession ipc(home.path());
  ASSERT_TRUE(create_record(ipc, "shot-off", "call 13812345678").contains("ok"));
  const std::string reason = "SELECT json_extract(unknown_json,'$.privacyManagement.reason') FROM ocr_records WHERE id=";
  EXPECT_EQ(scalar(home.path(), reason + "'shot-off'"), "unchecked");
  EXPECT_TRUE(ok(preview(ipc, "ocr", "shot-off")).is_null());

  // The user marks it private: a hand mark whose ranges the rules find at once.
  ASSERT_TRUE(ipc.call("set_record_tags", {{"kind", "ocr"}, {"recordId", "shot-off"}, {"tagIds", {"system:private"}}})
                  .contains("ok"));
  EXPECT_EQ(scalar(home.path(), reason + "'shot-off'"), "manual");
  EXPECT_EQ(ok(preview(ipc, "ocr", "shot-off")), segments({{"call ", false}, {"[REDACTED]", true}}));
  // The user takes it off again: dismissed, and a save of the same content does not mark it again.
  ASSERT_TRUE(ipc.call("set_record_tags", {{"kind", "ocr"}, {"recordId", "shot-off"}, {"tagIds", Json::array()}})
                  .contains("ok"));
  EXPECT_EQ(scalar(home.path(), reason + "'shot-off'"), "dismissed");
  // Detection is switched on only now, so that the save below would have a reason to mark the
  // number. The text is the same as before, and the user's dismissal has to win over the rules.
  detect_everywhere(ipc);
  ASSERT_TRUE(update_record(ipc, home.path(), "shot-off", "call 13812345678").contains("ok"));
  EXPECT_EQ(scalar(home.path(), reason + "'shot-off'"), "dismissed");
}

TEST(PrivacyRecords, PasteTextWithAnAddressBecomesPrivate) {
  TempDir home;
  SeedStore seed(home.path());
  IpcSession ipc(home.path());
  detect_everywhere(ipc);
  ASSERT_TRUE(ipc.call("save_text_snippet", {{"content", "write to bob@example.org please"}}).contains("ok"));
  // The id is looked up by the stored text, and the check after it stops the test if nothing was
  // saved, since the later calls would otherwise ask for a record named "no row".
  const std::string id = scalar(home.path(), "SELECT id FROM paste_items WHERE text_content LIKE 'write to bob%'");
  ASSERT_NE(id, "no row");
  // No WHERE is needed because the snippet is the one paste item this test saves.
  EXPECT_EQ(scalar(home.path(), "SELECT json_extract(unknown_json,'$.privacyManagement.source') FROM paste_items"),
            "clipboard");
  Json states = ok(ipc.call("privacy_management_record_states", {{"kind", "paste"}, {"recordIds", {id}}}));
  EXPECT_EQ(states[id]["tagIds"], Json::array({"system:private"}));
  EXPECT_EQ(ok(preview(ipc, "paste", id)),
            segments({{"write to ", false}, {"[REDACTED]", true}, {" please", false}}));
}

TEST(PrivacyRecords, TheAutomaticCheckIsAnnouncedAsActivity) {
  TempDir home;
  SeedStore seed(home.path());
  IpcSession ipc(home.path());
  detect_everywhere(ipc);
  ASSERT_TRUE(create_record(ipc, "shot-1", "pwd = hunter2hunter2").contains("ok"));
  // The publisher sends from its own thread; cheap calls let the session read what came.
  auto seen = [&] {
    // last_finished becomes an object once a check has ended, so an event sent while the check is
    // still running does not satisfy this.
    for (const auto& e : ipc.events())
      if (e["event"] == "privacy-management-activity-changed" && e["payload"]["last_finished"].is_object()) return true;
    return false;
  };
  // The deadline uses the steady clock, so a change of the system time cannot shorten or stretch
  // the wait. The loop ends as soon as the event is seen; 60 seconds is just the limit for a
  // failing run.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!seen() && std::chrono::steady_clock::now() < deadline) {
    ipc.call("privacy_management_activity");
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_TRUE(seen());
  Json last;
  // Later events overwrite earlier ones, so last ends up as the newest state, in which no check
  // may still be active.
  for (const auto& e : ipc.events())
    if (e["event"] == "privacy-management-activity-changed") last = e["payload"];
  EXPECT_EQ(last["active"], Json::array());
  EXPECT_EQ(last["last_finished"]["source"], "automatic");
  EXPECT_EQ(last["last_finished"]["engine"], "rules");
  EXPECT_EQ(last["last_finished"]["outcome"], "completed");
  Json now = ok(ipc.call("privacy_management_activity"));
  EXPECT_GE(now["revision"].get<std::uint64_t>(), 3u);  // begun, moved on, finished
}

// Refused rules still arrive as a successful reply with valid set to false, which is why ok() can
// wrap the call. Without overrides the argument is left out altogether, not sent as null.
Json test_rules(IpcSession& ipc, const Json& rules, const std::string& sample, const Json& overrides = nullptr) {
  Json args{{"rules", rules}, {"sample", sample}};
  if (!overrides.is_null()) args["builtinOverrides"] = overrides;
  return ok(ipc.call("privacy_management_test_regex_rules", args));
}

Json rule(const std::string& id, const std::string& pattern, bool enabled = true) {
  return {{"id", id}, {"name", "rule " + id}, {"pattern", pattern}, {"enabled", enabled}};
}

// Each bad pattern is sent after a good rule that would match "ok123". The empty matched_rule_ids
// shows that one bad rule keeps the whole set from running, and the error names only the bad one.
TEST(PrivacyRuleTest, BadRulesAreRefusedWithTheirCodes) {
  TempDir home;
  IpcSession ipc(home.path());
  struct Case {
    const char* name;
    std::string pattern;
    std::string code;
  };
  // The length case is 4097 bytes, one over the limit. "\\pL{1000}" is short as text but expands
  // into a large program, so it passes the length check and is refused for its compiled size.
  const Case cases[] = {
      {"matches the empty string", "x*", "pattern_matches_empty"},
      {"invalid pattern", "(unclosed", "pattern_invalid"},
      {"look-behind", "(?<=a)b", "pattern_invalid"},
      {"longer than 4096 bytes", std::string(4097, 'x'), "pattern_too_long"},
      {"compiled program too large", "\\pL{1000}", "pattern_too_complex"},
      {"blank", "   ", "pattern_empty"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Json reply = test_rules(ipc, Json::array({rule("r1", "ok[0-9]+"), rule("bad", c.pattern)}), "ok123");
    EXPECT_EQ(reply["valid"], false);
    EXPECT_EQ(reply["errors"], Json::array({{{"rule_id", "bad"}, {"code", c.code}}}));
    EXPECT_EQ(reply["matched_rule_ids"], Json::array());
  }
  // The sample is one byte over 131072. Its rule is broken too, yet the one error returned is
  // about the sample and has an empty rule_id, so the size is judged before the patterns.
  Json big = test_rules(ipc, Json::array({rule("bad", "(")}), std::string(131073, 'a'));
  EXPECT_EQ(big["errors"], Json::array({{{"rule_id", ""}, {"code", "sample_too_large"}}}));
}

TEST(PrivacyRuleTest, NestedRepeatsRunInLinearTimeAndOverridesReplaceBuiltIns) {
  TempDir home;
  IpcSession ipc(home.path());
  // Exponential for a backtracking engine on this sample; the answer comes at once here.
  Json nested = test_rules(ipc, Json::array({rule("nested", "(a+)+$")}), std::string(131071, 'a') + "!");
  // The sample is 131071 letters and a "!", exactly the 131072 bytes still accepted. The final "!"
  // keeps "(a+)+$" from matching, so each way of splitting the letters would have to fail.
  EXPECT_EQ(nested["valid"], true);
  EXPECT_EQ(nested["matched_rule_ids"], Json::array());

  const std::string sample = "password: hunter22 and mail me at amy@example.com";
  // The built-in rules run even when no rules are sent. The ids come in the order of the built-in
  // list, not of the text: the password stands first in the sample, but private_email is reported
  // first.
  EXPECT_EQ(test_rules(ipc, Json::array(), sample)["matched_rule_ids"],
            Json::array({"builtin:private_email", "builtin:secret"}));
  // An override is tied to a built-in rule by its id, and with enabled false it takes that rule
  // out of the run.
  Json off = test_rules(ipc, Json::array(), sample, Json::array({rule("builtin:secret", "x", false)}));
  EXPECT_EQ(off["matched_rule_ids"], Json::array({"builtin:private_email"}));
  // An array of three values is read with enabled false: validated, never run.
  Json short_form = test_rules(ipc, Json::array({Json::array({"amy", "amy rule", "amy"})}), sample,
                               Json::array({rule("builtin:private_email", "example\\.com")}));
  // The rule "amy" would match the sample, so its absence shows that it did not run. The replaced
  // email pattern still reports under the built-in id.
  EXPECT_EQ(short_form["valid"], true);
  EXPECT_EQ(short_form["matched_rule_ids"], Json::array({"builtin:private_email", "builtin:secret"}));
  Json unknown = test_rules(ipc, Json::array(), sample, Json::array({rule("builtin:nope", "x")}));
  EXPECT_EQ(unknown["errors"], Json::array({{{"rule_id", "builtin:nope"}, {"code", "unknown_builtin_id"}}}));
}

// The order matters beyond this list, because matches are reported in it. The size is asserted
// first, so the loop does not index past the reply.
TEST(PrivacyRuleTest, BuiltInRulesAreListedInTheirOrder) {
  TempDir home;
  IpcSession ipc(home.path());
  Json rules = ok(ipc.call("privacy_management_builtin_regex_rules"));
  ASSERT_EQ(rules.size(), 5u);
  const char* ids[] = {"builtin:private_email", "builtin:private_phone", "builtin:identity_number",
                       "builtin:account_number", "builtin:secret"};
  for (std::size_t i = 0; i < 5; ++i) {
    EXPECT_EQ(rules[i]["id"], ids[i]);
    // "builtin:" is eight characters long, so substr(8) leaves the bare name: "builtin:secret"
    // gives "secret".
    EXPECT_EQ(rules[i]["name"], std::string(ids[i]).substr(8));
    EXPECT_EQ(rules[i]["enabled"], true);
  }
}

}  // namespace
}  // namespace tessmark
