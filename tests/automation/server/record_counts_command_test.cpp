// The AI access view's counts and the device-transfer recipients choice through the real
// command road of the harness: only the main window may ask, the stored record filter decides
// (not the grants), and without a LAN session no recipients choice is taken.
#include <gtest/gtest.h>

#include "automation_server/mcp_client.h"
#include "storage/storage_sql.h"
#include "testing/ipc_replies.h"

namespace tessmark {
namespace {

using testing::IpcSession;
using testing::TempDir;

TEST(DeviceTransferAiRecordCountsCommand, CountsTheStoredFilterForTheMainWindowOnly) {
  TempDir home;
  {
    auto state = storage::open_record_store(home.path() + "/.pix_hub").value();
    auto guard = storage::storage_lock_write_connection(*state).value();
    ASSERT_TRUE(guard.connection().execute_batch(
        "INSERT INTO ocr_records(record_pk,id,timestamp_ms,result,sort_key,created_at_ms,updated_at_ms,unknown_json) "
        "VALUES (1,'o1',1709294400000,'one',1,1,1,'{}'),(2,'o2',1709380800000,'two',2,2,2,'{\"favoriteAtMs\":5}');"
        "INSERT INTO path_references(path_ref_pk,id,original_path,filename,byte_size,created_at_ms) VALUES "
        "(1,'f1','/srv/a.txt','a.txt',1,1709294400000);"));
  }
  IpcSession ipc(home.path(), {"TZ=UTC"});

  // Every grant is off by default; the counts are those of the filter alone.
  const Json first = testing::ok(ipc.call("get_device_transfer_ai_record_counts"));
  EXPECT_EQ(first.dump(),
            R"({"images":2,"paste":0,"references":1,"timeline":{"images":[{"date":"2024-03-01","count":1},)"
            R"({"date":"2024-03-02","count":1}],"paste":[],"references":[{"date":"2024-03-01","count":1}]},)"
            R"("referenceFolders":[{"path":"/srv/","count":1}]})");

  for (const char* window : {"settings", "Main", "main-2"})
    EXPECT_EQ(testing::err_text(ipc.call_as(window, "get_device_transfer_ai_record_counts")), "TRANSFER_ACCESS_DENIED")
        << window;

  // A saved filter change counts from the next call on.
  Json filter = testing::ok(ipc.call("get_device_transfer_settings"))["recordFilter"];
  filter["excludeFavorites"] = true;
  testing::ok(ipc.call("configure_device_transfer_ai", {{"enabled", false}, {"recordFilter", filter}}));
  const Json second = testing::ok(ipc.call("get_device_transfer_ai_record_counts"));
  EXPECT_EQ(second["images"], 1);
  EXPECT_EQ(second["timeline"]["images"].dump(), R"([{"date":"2024-03-01","count":1}])");
  EXPECT_EQ(ipc.finish(), 0);
}

TEST(DeviceTransferTargetsCommand, WithoutALanSessionNoChoiceIsTaken) {
  TempDir home;
  IpcSession ipc(home.path());
  const Json selected = {{"mode", "selected"}, {"deviceIds", {"peer-2"}}};
  for (const Json& target : {Json{{"mode", "all"}}, selected, Json{{"mode", "selected"}, {"deviceIds", Json::array()}}})
    EXPECT_EQ(testing::err_text(ipc.call("set_device_transfer_targets", {{"localPeerId", "peer-1"},
                                                                         {"target", target},
                                                                         {"revision", 1},
                                                                         {"automationVersion", 0}})),
              "SYNC_SESSION_EXPIRED")
        << target.dump();
  // Every argument is required; the shell's decoding names the one that is wrong.
  const struct {
    Json args;
    const char* names;
  } bad[] = {
      {{{"localPeerId", "p"}, {"revision", 1}, {"automationVersion", 0}}, "target"},
      {{{"localPeerId", "p"}, {"target", nullptr}, {"revision", 1}, {"automationVersion", 0}}, "target"},
      {{{"localPeerId", "p"}, {"target", {{"mode", "some"}}}, {"revision", 1}, {"automationVersion", 0}}, "target"},
      {{{"localPeerId", "p"}, {"target", {{"mode", "all"}}}, {"revision", -1}, {"automationVersion", 0}}, "revision"},
      {{{"localPeerId", "p"}, {"target", {{"mode", "all"}}}, {"revision", 1}}, "automationVersion"},
  };
  for (const auto& c : bad) {
    const std::string text = testing::err_text(ipc.call("set_device_transfer_targets", c.args));
    EXPECT_NE(text.find(c.names), std::string::npos) << c.args.dump() << " -> " << text;
  }
  EXPECT_EQ(ipc.finish(), 0);
}

}  // namespace
}  // namespace tessmark
