// Background settling through tessmark-ipc: a blank record's "unreadable" mark is cleared,
// records waiting for the model are settled one per pass (marks without a time first) as
// the model-less build must settle them, and a settled mark is not taken up again until the
// configuration changes.
#include <chrono>
#include <thread>

#include "privacy_management/batch_fixture.h"
#include "support/hash.h"

namespace tessmark {
namespace {

using namespace privacy_test;

std::string reason_of(SeedStore& seed, const std::string& table, const std::string& id) {
  return seed.value("SELECT json_extract(unknown_json,'$.privacyManagement.reason') FROM " + table + " WHERE id=" +
                    SeedStore::q(id));
}

// Asks the harness something until `done` holds, so that its events are read meanwhile.
template <class Done>
bool wait_until(IpcSession& ipc, Done&& done) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    ok(ipc.call("privacy_management_overview"));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ok(ipc.call("privacy_management_overview"));
  return true;
}

std::vector<std::string> changed_ids(const IpcSession& ipc) {
  std::vector<std::string> out;
  for (const Json& e : ipc.events())
    if (e["event"] == "privacy-management-changed" && e["payload"].contains("id"))
      out.push_back(e["payload"]["kind"].get<std::string>() + ":" + e["payload"]["id"].get<std::string>());
  return out;
}

TEST(PrivacyMaintenance, ClearsBlankUnreadableRecords) {
  TempDir home;
  SeedStore seed(home.path());
  const std::string unreadable = R"({"privacyManagement":{"automatic":true,"reason":"unreadable","marked_at_ms":5}})";
  seed.ocr("o-blank", kDay0, " \t\r\n ", "", unreadable);
  seed.ocr("o-text", kDay0, "still unreadable text", "", unreadable);
  for (const char* id : {"o-blank", "o-text"}) seed.tag("system:private", "ocr_record_tags", "ocr_records", "record_pk", id);
  IpcSession ipc(home.path(), kZone);
  ASSERT_TRUE(wait_until(ipc, [&] { return reason_of(seed, "ocr_records", "o-blank") != "unreadable"; }));
  EXPECT_EQ(reason_of(seed, "ocr_records", "o-blank"), "unchecked");
  EXPECT_EQ(private_ids(seed), (std::set<std::string>{"ocr:o-text"}));
  EXPECT_EQ(reason_of(seed, "ocr_records", "o-text"), "unreadable");
  const auto changed = changed_ids(ipc);
  ASSERT_FALSE(changed.empty());
  EXPECT_EQ(changed.front(), "ocr:o-blank");
}

TEST(PrivacyMaintenance, SettlesWaitingRecordsOldestFirstWithoutAModel) {
  TempDir home;
  SeedStore seed(home.path());
  auto waiting = [](const std::string& at, const std::string& hash) {
    return R"({"privacyManagement":{"automatic":true,"reason":"model_pending","source":"screenshot")" +
           (at.empty() ? std::string() : ",\"marked_at_ms\":" + at) +
           (hash.empty() ? std::string() : ",\"content_hash\":\"" + hash + "\"") + "}}";
  };
  seed.ocr("o-later", kDay0, "call 13800138000", "", waiting("20", sha256_hex("call 13800138000")));
  seed.paste("p-untimed", kDay0, "write to a@example.com", "", waiting("", ""));
  seed.ocr("o-earlier", kDay0, "plain words", "", waiting("10", ""));
  seed.tag("system:private", "ocr_record_tags", "ocr_records", "record_pk", "o-later");
  seed.tag("system:private", "paste_item_tags", "paste_items", "item_pk", "p-untimed");
  seed.tag("system:private", "ocr_record_tags", "ocr_records", "record_pk", "o-earlier");
  IpcSession ipc(home.path(), kZone);
  const Json before = ok(ipc.call("privacy_management_overview"));
  EXPECT_EQ(before["pending_count"], 3);
  ASSERT_TRUE(wait_until(ipc, [&] {
    return reason_of(seed, "ocr_records", "o-later") == "review_required" &&
           reason_of(seed, "ocr_records", "o-earlier") == "review_required" &&
           reason_of(seed, "paste_items", "p-untimed") == "review_required";
  }));
  // One record per pass, a mark without a time first, then by mark time.
  EXPECT_EQ(changed_ids(ipc), (std::vector<std::string>{"paste:p-untimed", "ocr:o-earlier", "ocr:o-later"}));
  // Settled marks keep the tag, name the configuration and the text they judged.
  EXPECT_EQ(private_ids(seed).size(), 3u);
  EXPECT_EQ(seed.value("SELECT json_extract(unknown_json,'$.privacyManagement.content_hash') FROM ocr_records WHERE "
                       "id='o-earlier'"),
            sha256_hex("plain words"));
  EXPECT_NE(seed.value("SELECT json_extract(unknown_json,'$.privacyManagement.config_hash') FROM ocr_records WHERE "
                       "id='o-earlier'"),
            "NULL");
  EXPECT_EQ(ok(ipc.call("privacy_management_overview"))["pending_count"], 3);
  // Nothing more to settle under this configuration; a retry needs the model switched on.
  const std::size_t settled = changed_ids(ipc).size();
  EXPECT_EQ(err_text(ipc.call("privacy_management_retry_model_checks")), "privacy_model_disabled");
  for (int i = 0; i < 3; ++i) ok(ipc.call("privacy_management_records", {{"offset", 0}, {"limit", 1}}));
  EXPECT_EQ(changed_ids(ipc).size(), settled);
}

}  // namespace
}  // namespace tessmark
