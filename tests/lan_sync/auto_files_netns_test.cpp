// Three real instances (tessmark-ipc, each with its own home) in three network namespaces
// on one bridge, A hosting, B and C joined by the link, with only files in the group's
// scope: a path reference made on the host or on a member reaches the others with its
// file; a member killed while its file goes up is dropped at its expiry with its
// reservation and upload, and nothing of that record reaches anyone; OCR records and
// paste texts sent by hand from the host and from a member arrive on the chosen member
// alone. Needs root.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>

#include "lan_sync/ipc_instance.h"
#include "lan_sync/device/sending_rule.h"
#include "support/hash.h"
#include "support/text.h"
#include "testing/printable.h"
#include "testing/temp_dir.h"

using tessmark::testing::printable;

namespace tessmark::lan_sync {
namespace {

using namespace std::chrono_literals;
using ipc_instance::Instance;
using ipc_instance::until;
using netns::Namespaces;
namespace fs = std::filesystem;

using netns::files_below;
std::string random_file(const std::string& path, std::uint64_t size, unsigned seed) {
  return netns::write_random_file(path, size, seed);
}

std::uint64_t bytes_below(const std::string& folder) {
  std::uint64_t n = 0;
  std::error_code ec;
  for (const std::string& f : files_below(folder)) n += fs::file_size(f, ec);
  return n;
}

class AutoFilesNetns : public ::testing::Test {
 protected:
  static constexpr int kInterval = 3;

  void SetUp() override {
    if (const std::string why = netns::peer_test_unavailable("json"); !why.empty()) GTEST_SKIP() << why;
    net_ = std::make_unique<Namespaces>("10.78.0", 3);
    ASSERT_TRUE(net_->ok());
    a_ = std::make_unique<Instance>(net_->a(), tmp_ / "a");
    b_ = std::make_unique<Instance>(net_->b(), tmp_ / "b");
    c_ = std::make_unique<Instance>(net_->c(), tmp_ / "c");
    for (Instance* i : {a_.get(), b_.get(), c_.get()}) i->enable_lan();
    // Only path references travel by sync: records sent by hand cannot arrive any other way.
    SyncScope scope = default_sync_scope();
    for (auto& f : scope.flags) f = false;
    scope.flag("files") = true;
    scope.flag("fileFavorites") = true;
    Json hosted = a_->ok("start_lan_sync", {{"deviceName", "Device A"}, {"intervalSeconds", kInterval},
                                            {"scope", sync_scope_json(scope)}});
    ASSERT_EQ(hosted["state"], "hosting") << printable(hosted);
    a_id_ = hosted["localPeerId"];
    for (auto [i, name, id] : {std::tuple{b_.get(), "Device B", &b_id_}, std::tuple{c_.get(), "Device C", &c_id_}}) {
      Json joined = i->ok("join_lan_sync", {{"invitation", hosted["invitation"]}, {"deviceName", name}});
      ASSERT_EQ(joined["state"], "connected") << printable(joined);
      *id = joined["localPeerId"];
    }
    ASSERT_TRUE(until([&] { return a_->ok("get_lan_sync_status")["peers"].size() == 3; }));
  }

  static std::string lan_folder(const Instance& i) { return i.home + "/.cache/tessmark/lan"; }
  static std::string count(const Instance& i, const std::string& sql) { return i.one("SELECT count(*) " + sql); }
  // A received synced file: below "assets/files/lan-sync" under its digest.
  static std::string received_file(const Instance& i, const std::string& sha, const std::string& name) {
    for (const std::string& f : files_below(i.home))
      if (f.find("/assets/files/lan-sync/" + sha + "/") != std::string::npos && fs::path(f).filename() == name) return f;
    return "";
  }
  // Waits until `i` has finished `rounds` more rounds with the coordinator.
  static bool rounds_pass(Instance& i, int rounds) {
    Json last = i.ok("get_lan_sync_status")["lastSyncAt"];
    for (int k = 0; k < rounds; ++k)
      if (!until([&] {
            Json now = i.ok("get_lan_sync_status")["lastSyncAt"];
            if (now == last) return false;
            last = now;
            return true;
          }))
        return false;
    return true;
  }

  testing::TempDir tmp_;
  std::unique_ptr<Namespaces> net_;
  std::unique_ptr<Instance> a_, b_, c_;
  std::string a_id_, b_id_, c_id_;
};

// The hosting device is among every reservation's recipients: it takes in the file too.
TEST_F(AutoFilesNetns, AReferencedFileReachesTheOtherMembersWithItsFile) {
  const std::string small = tmp_ / "report.bin";
  const std::string sha = random_file(small, 3 * 524'288 + 17, 3);
  ASSERT_TRUE(b_->call("import_path_reference_files", {{"paths", {small}}}).contains("ok"));
  // B reserves it with its round, uploads it to A and reports it ready; A and C store it.
  for (Instance* i : {c_.get(), a_.get()}) {
    std::string found;
    ASSERT_TRUE(until([&] { return !(found = received_file(*i, sha, "report.bin")).empty(); }, 120s))
        << i->home << "\nA: " << printable(a_->ok("get_lan_sync_status")) << "\nB: " << printable(b_->ok("get_lan_sync_status"));
    EXPECT_EQ(sha256_file(found).value().sha256_hex, sha);
    EXPECT_TRUE(until([&] { return count(*i, "FROM path_references WHERE filename = 'report.bin'") == "1"; }));
  }
  EXPECT_EQ(a_->ok("get_lan_sync_status")["state"], "hosting");
  EXPECT_EQ(b_->ok("get_lan_sync_status")["state"], "connected");
}

TEST_F(AutoFilesNetns, TheHostsReferencedFileReachesBothMembersWithItsFile) {
  const std::string file = tmp_ / "plan.bin";
  const std::string sha = random_file(file, 2 * 524'288 + 5, 5);
  ASSERT_TRUE(a_->call("import_path_reference_files", {{"paths", {file}}}).contains("ok"));
  // The host reserves it in its own round and stages it straight into its hub's spool.
  for (Instance* i : {b_.get(), c_.get()}) {
    std::string found;
    ASSERT_TRUE(until([&] { return !(found = received_file(*i, sha, "plan.bin")).empty(); }, 120s))
        << i->home << "\nA: " << printable(a_->ok("get_lan_sync_status"));
    EXPECT_EQ(sha256_file(found).value().sha256_hex, sha);
    EXPECT_TRUE(until([&] { return count(*i, "FROM path_references WHERE filename = 'plan.bin'") == "1"; }));
    EXPECT_EQ(i->ok("get_lan_sync_status")["state"], "connected");
  }
  // Once both have confirmed, the hub lets its copy go.
  EXPECT_TRUE(until([&] { return files_below(lan_folder(*a_)).empty(); }, 60s)) << files_below(lan_folder(*a_)).front();
}

TEST_F(AutoFilesNetns, AMemberKilledWhileItsFileGoesUpIsDroppedWithItsReservationAndUploadAtItsExpiry) {
  const std::string big = tmp_ / "big.bin";
  random_file(big, 300ull * 1024 * 1024, 4);
  ASSERT_TRUE(c_->call("import_path_reference_files", {{"paths", {big}}}).contains("ok"));
  ASSERT_TRUE(until([&] { return bytes_below(lan_folder(*a_)) > 0; }, 120s))
      << "the upload reached the hub\nC: " << printable(c_->ok("get_lan_sync_status"));
  c_->kill_now();
  // Silent for 3 x 3 + 15 s: C leaves the group, and its reservation and half upload go
  // with it; nobody hears of the record and the group goes on.
  EXPECT_TRUE(until([&] { return a_->ok("get_lan_sync_status")["peers"].size() == 2; }, 90s)) << "C expired";
  EXPECT_TRUE(until([&] { return files_below(lan_folder(*a_)).empty(); }, 30s)) << files_below(lan_folder(*a_)).front();
  ASSERT_TRUE(rounds_pass(*b_, 2));
  for (Instance* i : {a_.get(), b_.get()}) EXPECT_EQ(count(*i, "FROM path_references WHERE filename = 'big.bin'"), "0");
  EXPECT_EQ(b_->ok("get_lan_sync_status")["state"], "connected");
  EXPECT_EQ(a_->ok("get_lan_sync_status")["state"], "hosting");
}

TEST_F(AutoFilesNetns, OcrRecordsAndPasteTextsSentByHandArriveOnTheChosenMemberAlone) {
  struct Sent {
    Instance* from;
    std::string peer_id, tag;
    std::string image_sha;
  };
  std::vector<Sent> sent = {{a_.get(), a_id_, "host", ""}, {c_.get(), c_id_, "member", ""}};
  for (std::size_t k = 0; k < sent.size(); ++k) {
    Sent& s = sent[k];
    const std::string text = "text sent by hand from the " + s.tag;
    s.from->ok("save_text_snippet", {{"content", text}});
    const std::string paste_id = s.from->one("SELECT id FROM paste_items WHERE text_content = '" + text + "'");
    Json saved = s.from->ok("save_ocr_image", {{"imageBase64", base64_encode(ipc_instance::png(static_cast<std::uint8_t>(60 + k)))},
                                               {"filename", "shot.png"}});
    const std::string ocr_id = "shot-" + s.tag;
    s.from->ok("create_history_record", {{"record", {{"id", ocr_id}, {"timestamp", 1700000000000 + k},
                                                     {"result", "recognised on the " + s.tag},
                                                     {"imageAssetFilePk", saved["assetFilePk"]}}}});
    s.image_sha = s.from->one("SELECT sha256 FROM asset_files WHERE asset_file_pk = " + saved["assetFilePk"].dump());
    for (auto [kind, id] : {std::pair{"paste", paste_id}, std::pair{"ocr", ocr_id}}) {
      Json answer = s.from->call("transfer_lan_record", {{"localPeerId", s.peer_id}, {"record", {{"kind", kind}, {"id", id}}},
                                                         {"targets", {b_id_}}, {"requestId", s.tag + "-" + kind}});
      EXPECT_TRUE(answer.contains("ok") && answer["ok"].is_null()) << kind << " from the " << s.tag << ": " << printable(answer);
    }
  }
  // A group the record is not in here (or no group at all) stops the send before anything goes.
  const std::string host_paste = a_->one("SELECT id FROM paste_items WHERE text_content = 'text sent by hand from the host'");
  const std::pair<Json, std::string> groups[] = {
      {Json::array({"grp-1", "no-such-group", "Trip", 0, 1}), "SYNC_TRANSFER_CHANGED"},
      {Json::array({"grp-1", "no-such-group"}), "SYNC_INVALID_DATA"},
  };
  for (const auto& [group, refused] : groups) {
    Json answer = a_->call("transfer_lan_record", {{"localPeerId", a_id_},
                                                   {"record", {{"kind", "paste"}, {"id", host_paste}, {"group", group}}},
                                                   {"targets", {b_id_}}, {"requestId", "grouped"}});
    EXPECT_EQ(answer.value("err", ""), refused) << printable(answer);
  }
  for (const Sent& s : sent) {
    SCOPED_TRACE(s.tag);
    EXPECT_TRUE(until([&] {
      return count(*b_, "FROM paste_items WHERE text_content = 'text sent by hand from the " + s.tag + "'") == "1";
    })) << printable(b_->ok("get_lan_sync_status"));
    EXPECT_TRUE(until([&] {
      return count(*b_, "FROM ocr_records r JOIN asset_files f ON f.asset_file_pk = r.image_asset_file_pk WHERE r.result = "
                        "'recognised on the " + s.tag + "' AND f.sha256 = '" + s.image_sha + "'") == "1";
    })) << b_->rows("SELECT result FROM ocr_records").size();
  }
  // The same request again is answered without a second copy; the other two devices got
  // nothing of each other's records.
  Json again = a_->call("transfer_lan_record", {{"localPeerId", a_id_}, {"record", {{"kind", "paste"}, {"id",
      a_->one("SELECT id FROM paste_items WHERE text_content = 'text sent by hand from the host'")}}},
      {"targets", {b_id_}}, {"requestId", "host-paste"}});
  EXPECT_TRUE(again.contains("ok")) << printable(again);
  ASSERT_TRUE(rounds_pass(*b_, 2));
  EXPECT_EQ(count(*b_, "FROM paste_items WHERE text_content LIKE 'text sent by hand%'"), "2");
  EXPECT_EQ(count(*b_, "FROM ocr_records"), "2");
  EXPECT_EQ(count(*c_, "FROM paste_items WHERE text_content = 'text sent by hand from the host'"), "0");
  EXPECT_EQ(count(*a_, "FROM paste_items WHERE text_content = 'text sent by hand from the member'"), "0");
  EXPECT_EQ(count(*a_, "FROM ocr_records WHERE result = 'recognised on the member'"), "0");
}

}  // namespace
}  // namespace tessmark::lan_sync
