// The model download against a loopback server made by the test: resume after a dropped
// connection, wrong digest and size, cancel, a link planted at the target; then the whole
// preparation into the model folder.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "morvanta_guard/model_fixture.h"
#include "privacy_model_assets/privacy_model_assets.h"

namespace tessmark::privacy_model_assets {
namespace {

using testing::FileServer;
using testing::TempDir;

// Each test gets a fresh temporary folder with a small model to serve, a scratch folder for the
// server and a target path. The target is only named, not created: the download has to make it,
// and tests that plant something there create it first.
class DownloadTest : public ::testing::Test {
 protected:
  // The model is made before its configuration, which is derived from the served files.
  void SetUp() override {
    std::filesystem::create_directories(dir_ / "scratch");
    testing::make_test_model(dir_ / "served");
    config_ = testing::model_config_for(dir_ / "served");
    target_ = dir_ / "target";
  }
  // Entry 1 of the configuration has to be the same file that sources(), part() and final_path()
  // name literally, or the tests would look at the wrong paths.
  ManifestFile data_file() const {
    const Json& f = config_["files"][1];
    return {f["name"], f["size"], f["sha256"]};
  }
  // Only n == 2 adds the second source. Mirror and endpoint are the same server, so its request
  // list shows the attempts on both in order.
  std::vector<DownloadSource> sources(const FileServer& server, int n = 1) const {
    ModelConfig c;
    c.revision = testing::kTestRevision;
    c.endpoint = server.base();
    c.mirror = server.base();
    return download_sources(c, "model_int8.onnx_data", n == 2);
  }
  std::string part() const { return target_ + "/model_int8.onnx_data.part"; }
  std::string final_path() const { return target_ + "/model_int8.onnx_data"; }

  TempDir dir_;
  Json config_;
  std::string target_;
};

// The first source is cut off after 1000000 bytes. The second must ask for "bytes=1000000-" and
// not start over, and the joined file must still match the served one.
TEST_F(DownloadTest, DroppedConnectionIsResumedWithOneRangeRequest) {
  FileServer server(dir_ / "served", dir_ / "scratch", {"--drop-after", "1000000"});
  std::uint64_t last = 0;
  bool monotonic = true;
  DownloadProgress progress;
  progress.on_bytes = [&](std::uint64_t n, const std::string&) {
    // The count is a running total for the file, not for one connection, so it must not fall back
    // when the second source takes over. It ends at the full size.
    monotonic = monotonic && n >= last;
    last = n;
  };
  // Mirror first, the hosting endpoint second: the second source resumes what the first left.
  auto r = privacy_model_download(sources(server, 2), target_, data_file(), nullptr, progress);
  ASSERT_TRUE(r) << r.error().code;
  EXPECT_EQ(testing::read_all(final_path()), testing::read_all(dir_ / "served/model_int8.onnx_data"));
  EXPECT_FALSE(std::filesystem::exists(part()));
  // A "-" after the name is a request without a range. Exactly two entries mean one full attempt
  // and one resume.
  EXPECT_EQ(server.requests(),
            (std::vector<std::string>{"model_int8.onnx_data -", "model_int8.onnx_data bytes=1000000-"}));
  EXPECT_EQ(last, data_file().size);

  // Present and valid: nothing is fetched again.
  ASSERT_TRUE(privacy_model_download(sources(server), target_, data_file(), nullptr, {}));
  EXPECT_EQ(server.requests().size(), 2u);
}

TEST_F(DownloadTest, WrongDigestOrSizeNeverReachesTheFinalName) {
  FileServer server(dir_ / "served", dir_ / "scratch");
  ManifestFile wrong_digest = data_file();
  // Well formed at 64 hex digits and with the right size, so the mismatch shows only after the
  // whole file has arrived. The partial copy is then deleted, as resuming from bad content could
  // never succeed.
  wrong_digest.sha256 = std::string(64, '0');
  auto wrong = privacy_model_download(sources(server), target_, wrong_digest, nullptr, {});
  EXPECT_EQ(wrong.error().kind, ModelFault::Kind::kVerificationFailed);
  EXPECT_EQ(wrong.error().code, "verification_failed");
  EXPECT_FALSE(std::filesystem::exists(part()));
  EXPECT_FALSE(std::filesystem::exists(final_path()));

  // The server has more than the manifest says: refused before a byte is written.
  ManifestFile smaller = data_file();
  smaller.size -= 1;
  EXPECT_EQ(privacy_model_download(sources(server), target_, smaller, nullptr, {}).error().code, "download_failed");
  EXPECT_FALSE(std::filesystem::exists(final_path()));
  // Less than the manifest says: the copy stays to be resumed, never moved into place.
  ManifestFile larger = data_file();
  larger.size += 1;
  EXPECT_EQ(privacy_model_download(sources(server), target_, larger, nullptr, {}).error().code, "download_failed");
  EXPECT_FALSE(std::filesystem::exists(final_path()));
  // All served bytes were kept, one fewer than the manifest asks for.
  EXPECT_EQ(std::filesystem::file_size(part()), data_file().size);
}

TEST_F(DownloadTest, CancelLeavesAResumablePart) {
  // Slows the transfer, so the flag can be raised while bytes are still outstanding.
  FileServer server(dir_ / "served", dir_ / "scratch", {"--throttle"});
  auto cancel = std::make_shared<std::atomic<bool>>(false);
  DownloadProgress progress;
  progress.on_bytes = [&](std::uint64_t n, const std::string&) {
    // Cancelling from the progress callback, after more than 100000 bytes, fixes the bounds
    // checked below: the part is larger than that and smaller than the whole file.
    if (n > 100000) cancel->store(true);
  };
  const auto started = std::chrono::steady_clock::now();
  auto stopped = privacy_model_download(sources(server), target_, data_file(), cancel, progress);
  EXPECT_EQ(stopped.error().kind, ModelFault::Kind::kCancelled);
  EXPECT_EQ(stopped.error().code, "cancelled");
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(30));
  ASSERT_TRUE(std::filesystem::exists(part()));
  const auto kept = std::filesystem::file_size(part());
  EXPECT_GT(kept, 100000u);
  EXPECT_LT(kept, data_file().size);
  EXPECT_FALSE(std::filesystem::exists(final_path()));
}

TEST_F(DownloadTest, LinkPlantedAtTheTargetIsNotFollowed) {
  FileServer server(dir_ / "served", dir_ / "scratch");
  std::filesystem::create_directories(target_);
  testing::write_all_to(dir_ / "victim", "keep me");
  // Both names are tried one at a time, since the download writes to the part and later moves it
  // to the final name.
  for (const std::string& planted : {part(), final_path()}) {
    std::filesystem::create_symlink(dir_ / "victim", planted);
    EXPECT_EQ(privacy_model_download(sources(server), target_, data_file(), nullptr, {}).error().code,
              "storage_unavailable");
    EXPECT_EQ(testing::read_all(dir_ / "victim"), "keep me");
    // Removes the link itself, not the file it points to, so the second name is tested alone.
    std::filesystem::remove(planted);
  }
  // Both attempts were refused before the server was contacted.
  EXPECT_TRUE(server.requests().empty());
}

TEST_F(DownloadTest, AnExistingPartIsResumedFromItsLength) {
  FileServer server(dir_ / "served", dir_ / "scratch");
  std::filesystem::create_directories(target_);
  const std::string data = testing::read_all(dir_ / "served/model_int8.onnx_data");
  // A true prefix of the file, because the digest covers the whole result. With 1000 bytes
  // present, the request starts at offset 1000.
  testing::write_all_to(part(), data.substr(0, 1000));
  ASSERT_TRUE(privacy_model_download(sources(server), target_, data_file(), nullptr, {}));
  EXPECT_EQ(server.requests(), (std::vector<std::string>{"model_int8.onnx_data bytes=1000-"}));
  // An empty source list is an ordinary download failure, as there is nothing to try.
  EXPECT_TRUE(privacy_model_download({}, target_, {"x", 1, std::string(64, 'a')}, nullptr, {}).error().code ==
              "download_failed");
}

}  // namespace
}  // namespace tessmark::privacy_model_assets
