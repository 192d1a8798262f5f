// The privacy model through tessmark-ipc: the status before and after a preparation that
// downloads the test's model from a loopback server, and records written by the real
// commands that the background settling hands to the model.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "testing/ipc_session.h"
#include "testing/seed_store.h"
#include "morvanta_guard/model_fixture.h"
#include "testing/ipc_replies.h"

namespace tessmark {
namespace {

using testing::IpcSession;
using testing::ok;
using testing::TempDir;

// Reads the record's privacy reason straight from the database under the session's home, not
// through a command, so the tests see what the background settling stored. The tests compare it
// with "model" for a record the model tagged and "clear" for one where nothing was found. The id
// goes into the SQL unescaped, so it must hold no quote.
std::string reason(testing::SeedStore& seed, const std::string& id) {
  return seed.value("SELECT json_extract(unknown_json,'$.privacyManagement.reason') FROM ocr_records WHERE id='" +
                          id + "'");
}

// Worker processes started by `parent` (their command line holds the worker switch).
int workers_of(pid_t parent) {
  // Walks the numeric folders of /proc. A process can end between the listing and the read; its
  // stat then reads as empty and the entry is passed over.
  int n = 0;
  for (const auto& e : std::filesystem::directory_iterator("/proc")) {
    const std::string name = e.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::string stat = testing::read_all(e.path().string() + "/stat");
    // The command name in stat stands in brackets and may itself hold spaces or brackets, so
    // parsing starts at the last ')'. In "12 (a) b) S 345 ..." the state letter sits two
    // characters after it and the parent's pid four after it, which gives 345.
    const auto close = stat.rfind(')');
    if (close == std::string::npos || std::stoi(stat.substr(close + 4)) != parent) continue;
    if (testing::read_all(e.path().string() + "/cmdline").find("--tessmark-morvanta-worker") != std::string::npos) ++n;
  }
  return n;
}

// Polls until `done` holds or two minutes pass (the settling runs once a second).
template <class F>
bool eventually(F done) {
  // 1200 rounds of 100 ms make the 120 seconds; the time spent in `done` itself comes on top. A
  // condition that holds at once returns without sleeping.
  for (int i = 0; i < 1200; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return false;
}

// Each test gets its own served model, loopback server and home. Members are destroyed in reverse
// order, so server_ goes first and stops the server before home_ and dir_, which holds its files
// and log, are removed.
class ModelIpcTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The order matters: the server writes its port and log into scratch, and the configuration
    // needs both the finished model files, for their sizes and digests, and the running server,
    // for the port inside base().
    std::filesystem::create_directories(dir_ / "scratch");
    testing::make_test_model(dir_ / "served");
    server_ = std::make_unique<testing::FileServer>(dir_ / "served", dir_ / "scratch");
    testing::write_all_to(dir_ / "config.json", testing::model_config_for(dir_ / "served", server_->base()).dump());
  }
  std::vector<std::string> env() const { return {"TESSMARK_PRIVACY_MODEL_CONFIG=" + (dir_ / "config.json")}; }

  // The command replies null and the work goes on in the background, hence the polling. Any phase
  // besides the three named ends the wait, "error" as well as "ready", so the caller has to check
  // how it ended. A failed ASSERT here returns from this helper but does not stop the calling
  // test.
  void prepare(IpcSession& ipc) {
    EXPECT_TRUE(ok(ipc.call("privacy_model_prepare", {{"provider", "morvanta_guard"}})).is_null());
    ASSERT_TRUE(eventually([&] { return ok(ipc.call("privacy_model_status"))["phase"] != "preparing" &&
                                        ok(ipc.call("privacy_model_status"))["phase"] != "downloading" &&
                                        ok(ipc.call("privacy_model_status"))["phase"] != "verifying"; }));
  }

  void set_model(IpcSession& ipc, bool enabled) {
    // Loads the whole settings object, changes three values and saves it all back, so the other
    // settings keep what they had. Both modes go to "detect" even when the model is turned off,
    // which leaves model_enabled as the difference between the two calls.
    Json next = ok(ipc.call("load_settings"));
    next["privacy_management"]["screenshot_mode"] = "detect";
    next["privacy_management"]["clipboard_mode"] = "detect";
    next["privacy_management"]["model_enabled"] = enabled;
    Json saved = ipc.call("save_settings", {{"settingsData", next}});
    ASSERT_TRUE(saved.contains("ok")) << saved.dump();
  }

  void create(IpcSession& ipc, const std::string& id, const std::string& text) {
    // The timestamp is fixed, so records differ by id and text alone.
    const Json record{{"id", id}, {"timestamp", 1700000000000}, {"result", text}};
    ASSERT_TRUE(ipc.call("create_history_record", {{"record", record}}).contains("ok"));
  }

  TempDir dir_;
  TempDir home_;
  std::unique_ptr<testing::FileServer> server_;
};

TEST_F(ModelIpcTest, PreparationDownloadsVerifiesAndReportsEachStep) {
  testing::SeedStore seed(home_.path());
  IpcSession ipc(home_.path(), env());
  Json before = ok(ipc.call("privacy_model_status"));
  EXPECT_EQ(before["phase"], "not_installed");
  EXPECT_EQ(before["downloaded_bytes"], 0);
  EXPECT_TRUE(before["error"].is_null());
  EXPECT_TRUE(before["download_source"].is_null());
  // The provider name is matched with its case: a capital M is enough to be refused.
  EXPECT_EQ(testing::err_text(ipc.call("privacy_model_status", {{"provider", "Morvanta_guard"}})),
            "privacy_model_invalid_provider");

  prepare(ipc);
  Json after = ok(ipc.call("privacy_model_status"));
  EXPECT_EQ(after["phase"], "ready") << after.dump();
  EXPECT_EQ(after["downloaded_bytes"], after["total_bytes"]);
  // The installed files lie in a folder named after the revision, and installation.json holds the
  // bare revision text, not a JSON object.
  const std::string folder = home_.path() + "/data/Tessmark/morvanta-guard/" + testing::kTestRevision;
  EXPECT_EQ(testing::read_all(folder + "/installation.json"), testing::kTestRevision);
  // Polling could miss a short phase, so the steps are taken from the events the session received.
  // The first must be "preparing" and the last "ready", with "verifying" somewhere in the list;
  // other phases may stand between them.
  std::vector<std::string> phases;
  for (const Json& e : ipc.events())
    if (e.value("event", "") == "privacy-model-status") phases.push_back(e["payload"]["phase"]);
  ASSERT_FALSE(phases.empty());
  EXPECT_EQ(phases.front(), "preparing");
  EXPECT_EQ(phases.back(), "ready");
  EXPECT_NE(std::find(phases.begin(), phases.end(), "verifying"), phases.end());
}

// A preparation that fails ends on its code, and tells whether the runtime is at fault.
TEST_F(ModelIpcTest, AFailedPreparationEndsOnItsCodeAndSaysWhetherTheRuntimeIsAtFault) {
  testing::SeedStore seed(home_.path());
  IpcSession ipc(home_.path(), env());
  // `key` is the part of the configuration to spoil. Wrong runtime bytes must report the runtime
  // as unavailable, while a wrong model file must leave it available.
  const struct {
    const char* what;
    const char* key;
    const char* code;
    bool runtime_available;
  } cases[] = {{"a runtime of other bytes", "runtime_sha256", "runtime_failed", false},
               {"a model file of other bytes", "files", "verification_failed", true}};
  for (const auto& c : cases) {
    Json config = testing::model_config_for(dir_ / "served", server_->base());
    // A file's digest sits inside the files array, so that case edits the first entry.
    // runtime_sha256 is absent from what model_config_for builds and is added at the top level.
    if (std::string(c.key) == "files") config["files"][0]["sha256"] = std::string(64, '0');
    else config[c.key] = std::string(64, '0');
    // The session is already running when the file is rewritten, and each round expects its own
    // error, so the test relies on the configuration being read again after start. Each round
    // begins from a fresh correct configuration, which keeps the first fault out of the second
    // case.
    testing::write_all_to(dir_ / "config.json", config.dump());
    prepare(ipc);
    Json last;
    // Each match overwrites `last`, so what remains is the newest status event, even if events of
    // the round before are still in the list.
    for (const Json& e : ipc.events())
      if (e.value("event", "") == "privacy-model-status") last = e["payload"];
    EXPECT_EQ(last["phase"], "error") << c.what << ": " << last.dump();
    EXPECT_EQ(last["error"], c.code) << c.what;
    EXPECT_EQ(last["runtime_available"], c.runtime_available) << c.what;
  }
}

TEST_F(ModelIpcTest, SettlingMarksTheRecordTheModelTagsOnlyWhileTheModelIsOn) {
  testing::SeedStore seed(home_.path());
  IpcSession ipc(home_.path(), env());
  // The model is installed before it is switched on, and both come before the records, so it is
  // ready when settling reaches them.
  prepare(ipc);
  set_model(ipc, true);
  create(ipc, "shot-name", "lunch with Alice Smith at noon");
  create(ipc, "shot-plain", "lunch at noon");
  // Both records are awaited together because settling runs in the background and nothing fixes
  // which is done first. The streamed reasons show on a failure which one was stuck.
  ASSERT_TRUE(eventually([&] {
    return reason(seed, "shot-name") == "model" && reason(seed, "shot-plain") == "clear";
  })) << reason(seed, "shot-name") << " / " << reason(seed, "shot-plain");
  Json states = ok(ipc.call("privacy_management_record_states",
                            {{"kind", "ocr"}, {"recordIds", {"shot-name", "shot-plain"}}}));
  EXPECT_EQ(states["shot-name"]["tagIds"], Json::array({"system:private"}));
  EXPECT_EQ(states["shot-plain"]["tagIds"], Json::array());
  // The preview must hide the name as well as show the marker, so both are checked: a marker
  // beside a name left in place would pass the first check alone.
  Json preview = ok(ipc.call("privacy_management_text_preview", {{"kind", "ocr"}, {"recordId", "shot-name"}}));
  EXPECT_NE(preview.dump().find("[REDACTED]"), std::string::npos) << preview.dump();
  EXPECT_EQ(preview.dump().find("Alice"), std::string::npos) << preview.dump();

  EXPECT_EQ(workers_of(ipc.pid()), 1);  // kept for the next record
  set_model(ipc, false);
  // Switching the model off also ends the idle worker. The exit is not tied to the reply of
  // save_settings, so it is polled for.
  EXPECT_TRUE(eventually([&] { return workers_of(ipc.pid()) == 0; }));
  create(ipc, "shot-off", "dinner with Alice Smith");
  // No wait here: with the model off, the reason is expected as soon as the create command has
  // replied. The text holds the same name that was tagged before, so "clear" shows that the model
  // was not asked.
  EXPECT_EQ(reason(seed, "shot-off"), "clear");
}

TEST_F(ModelIpcTest, BatchCheckWithTheModelMarksWhatTheModelFinds) {
  testing::SeedStore seed(home_.path());
  IpcSession ipc(home_.path(), env());
  // Both records are created before the model is switched on, so the marks checked at the end have
  // to come from the batch.
  create(ipc, "b-name", "meeting with Bob and Alice Smith");
  create(ipc, "b-plain", "meeting at noon");
  const Json both = {{"filter", {{"kinds", {"ocr", "paste"}}}}};
  set_model(ipc, true);
  // Not installed yet: refused before it starts.
  EXPECT_EQ(testing::err_text(ipc.call("privacy_management_batch_start", both)), "privacy_batch_model_not_ready");
  prepare(ipc);
  ASSERT_TRUE(ipc.call("privacy_management_batch_start", both).contains("ok"));
  // Declared outside the lambda so that the last status polled is still there for the checks
  // below. The wait ends on failure and cancelling too, which reports a broken batch at once
  // instead of after two minutes.
  Json done;
  ASSERT_TRUE(eventually([&] {
    done = ok(ipc.call("privacy_management_batch_status"));
    const std::string phase = done.value("phase", "");
    return phase == "completed" || phase == "failed" || phase == "cancelled";
  }));
  EXPECT_EQ(done["phase"], "completed") << done.dump();
  EXPECT_EQ(reason(seed, "b-name"), "model");
  // The text names two people, yet the category is stored once. The comparison is on the extracted
  // JSON text, so spacing counts.
  EXPECT_EQ(seed.value("SELECT json_extract(unknown_json,'$.privacyManagement.categories') FROM ocr_records "
                                 "WHERE id='b-name'"),
            "[\"private_person\"]");
  Json states = ok(ipc.call("privacy_management_record_states",
                            {{"kind", "ocr"}, {"recordIds", {"b-name", "b-plain"}}}));
  EXPECT_EQ(states["b-name"]["tagIds"], Json::array({"system:private"}));
  EXPECT_EQ(states["b-plain"]["tagIds"], Json::array());
}

TEST_F(ModelIpcTest, TestCommandUsesTheGivenSettingsAndNeedsTheEmailFound) {
  testing::SeedStore seed(home_.path());
  IpcSession ipc(home_.path(), env());
  // This is a local copy that is passed with each call and not saved, so the answers below follow
  // from the argument and not from the stored settings.
  Json config = ok(ipc.call("load_settings"))["privacy_management"];
  config["model_enabled"] = true;
  EXPECT_EQ(testing::err_text(ipc.call("privacy_management_test_model", {{"config", config}})),
            "privacy_model_not_ready");
  prepare(ipc);
  // The test's model knows names, not addresses.
  EXPECT_EQ(testing::err_text(ipc.call("privacy_management_test_model", {{"config", config}})),
            "privacy_model_sample_not_detected");
  config["model_enabled"] = false;
  EXPECT_EQ(testing::err_text(ipc.call("privacy_management_test_model", {{"config", config}})),
            "privacy_model_disabled");
  // Switched on again so that the provider is the one thing wrong; left off, the "disabled" answer
  // could hide the provider check.
  config["model_enabled"] = true;
  config["model_provider"] = "other";
  EXPECT_EQ(testing::err_text(ipc.call("privacy_management_test_model", {{"config", config}})),
            "privacy_model_invalid_provider");
  // Without a config argument the command fails; it does not fall back to the saved settings.
  EXPECT_FALSE(ipc.call("privacy_management_test_model").contains("ok"));
}

TEST_F(ModelIpcTest, RetiredCachesAreListedAndRemovedOnlyAsListed) {
  testing::SeedStore seed(home_.path());
  const std::string root = home_.path() + "/data/Tessmark";
  std::filesystem::create_directories(root + "/privacy-filter-v1/sub");
  // 1000 bytes in a subfolder and 3 beside it make the 1003 expected below, so the count has to
  // descend into folders. Following the link would add the 4 bytes of "keep" and give 1007.
  testing::write_all_to(root + "/privacy-filter-v1/sub/weights.bin", std::string(1000, 'x'));
  testing::write_all_to(root + "/privacy-filter-v1/a.txt", "abc");
  testing::write_all_to(home_.path() + "/outside.txt", "keep");
  std::filesystem::create_symlink(home_.path() + "/outside.txt", root + "/privacy-filter-v1/link");
  IpcSession ipc(home_.path(), env());
  Json list = ok(ipc.call("privacy_retired_model_caches"));
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0]["id"], "legacy");
  EXPECT_EQ(list[0]["bytes"], 1003);  // the link is not counted
  const std::string token = list[0]["token"];
  EXPECT_EQ(token.size(), 64u);

  // A change after listing: refused, nothing removed.
  testing::write_all_to(root + "/privacy-filter-v1/a.txt", "abcd");
  EXPECT_EQ(testing::err_text(ipc.call("privacy_remove_retired_model", {{"id", "legacy"}, {"token", token}})),
            "privacy_cleanup_changed");
  EXPECT_TRUE(std::filesystem::exists(root + "/privacy-filter-v1/a.txt"));
  // The id is matched with its case, and an unknown one gets a code different from that of a stale
  // token.
  EXPECT_EQ(testing::err_text(ipc.call("privacy_remove_retired_model", {{"id", "Legacy"}, {"token", token}})),
            "privacy_cleanup_invalid");

  // The token changes with the folder's contents, so after the edit a new listing is needed before
  // removal can succeed.
  const std::string fresh = ok(ipc.call("privacy_retired_model_caches"))[0]["token"];
  EXPECT_NE(fresh, token);
  EXPECT_TRUE(ok(ipc.call("privacy_remove_retired_model", {{"id", "legacy"}, {"token", fresh}})).is_null());
  EXPECT_FALSE(std::filesystem::exists(root + "/privacy-filter-v1"));
  // The link goes with the folder but its target stays: removal must not follow links out of the
  // cache.
  EXPECT_EQ(testing::read_all(home_.path() + "/outside.txt"), "keep");
  EXPECT_EQ(ok(ipc.call("privacy_retired_model_caches")), Json::array());
}

}  // namespace
}  // namespace tessmark
