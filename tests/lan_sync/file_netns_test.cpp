// A file from one member to another through our hub, each in its own network namespace:
// a pause with the link down, a resume, a break mid-upload resumed from the hub's offset,
// and a cancel mid-download that leaves nothing in any side's temporary roots. Needs root.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <random>

#include "lan_sync/files/file_jobs.h"
#include "lan_sync/netns_fixture.h"
#include "support/hash.h"
#include "testing/printable.h"
#include "testing/temp_dir.h"

using tessmark::testing::printable;

namespace tessmark::lan_sync {
namespace {

using namespace std::chrono_literals;
using netns::Child;
using netns::Namespaces;
using testing::TempDir;
namespace fs = std::filesystem;

constexpr std::uint64_t kChunk = 524'288;

std::string write_random(const std::string& path, std::uint64_t size, unsigned seed) {
  std::mt19937_64 gen(seed);
  std::vector<std::uint64_t> block(kChunk / 8);
  std::ofstream out(path, std::ios::binary);
  for (std::uint64_t done = 0; done < size; done += kChunk) {
    for (auto& w : block) w = gen();
    out.write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(std::min(kChunk, size - done)));
  }
  out.close();
  return sha256_file(path).value().sha256_hex;
}

// Every file below `folder` that is not a root's owner marker.
std::vector<std::string> leftovers(const std::string& folder) {
  std::vector<std::string> out;
  if (!fs::exists(folder)) return out;
  for (const auto& e : fs::recursive_directory_iterator(folder))
    if (!e.is_directory() && e.path().filename() != ".tessmark-lan-owner") out.push_back(e.path().string());
  return out;
}

class FileNetns : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "network namespaces need root";
    if (!netns::run("ip -V")) GTEST_SKIP() << "no ip command";
    net_ = std::make_unique<Namespaces>("10.72.0", 3);
    ASSERT_TRUE(net_->ok());
    hub_ = std::make_unique<Child>(
        net_->a(), std::vector<std::string>{netns::lan_driver("lan_hub_driver"), "--link-file", link_, "--interval",
                                            "3", "--lan-folder", folder("a")});
    ASSERT_TRUE(hub_->event("hosting", 60s).is_object());
    b_ = member(net_->b(), "B", b_id_);
    c_ = member(net_->c(), "C", c_id_);
  }
  std::string folder(const std::string& side) const { return tmp_ / ("lan-" + side); }
  std::unique_ptr<Child> member(const std::string& ns, const std::string& name, std::string& id) {
    auto child = std::make_unique<Child>(
        ns, std::vector<std::string>{netns::lan_driver("lan_file_member_driver"), "--link-file", link_, "--name", name,
                                     "--lan-folder", folder(std::string(1, char(std::tolower(name[0])))), "--keep",
                                     keep_, "--write-delay-ms", "100"});
    Json joined = child->event("joined", 60s);
    EXPECT_TRUE(joined.is_object());
    id = joined.value("peerId", "");
    return child;
  }
  static Json event_for(Child& child, const std::string& name, const std::string& field, const std::string& value,
                        std::chrono::milliseconds limit = 120s) {
    return child.event(name, limit, [&](const Json& j) { return j.value(field, "") == value; });
  }

  TempDir tmp_;
  std::string link_ = tmp_ / "link";
  std::string keep_ = [this] {
    fs::create_directories(tmp_ / "kept");
    return tmp_ / "kept";
  }();
  std::unique_ptr<Namespaces> net_;
  std::unique_ptr<Child> hub_, b_, c_;
  std::string b_id_, c_id_;
};

TEST_F(FileNetns, AFileCrossesTheHubThroughAPauseABreakAndACancelLeavesNothing) {
  const std::string source = tmp_ / "source.bin";
  const std::uint64_t size = 48 * kChunk;
  const std::string digest = write_random(source, size, 72);

  // Paused once it is under way, with B's link down meanwhile; then resumed.
  b_->send("send job-1 " + c_id_ + " " + source);
  ASSERT_TRUE(b_->event("sending", 120s, [](const Json& j) { return j.value("bytes", 0ull) >= 8 * kChunk; }).is_object());
  b_->send("pause job-1");
  ASSERT_EQ(event_for(*b_, "pause", "requestId", "job-1").value("outcome", ""), "ok");
  ASSERT_TRUE(net_->set_link(1, false));
  std::this_thread::sleep_for(2s);  // the break itself, not a wait for anything
  ASSERT_TRUE(net_->set_link(1, true));
  b_->send("resume job-1");
  ASSERT_EQ(event_for(*b_, "resume", "requestId", "job-1").value("outcome", ""), "ok");

  // A break mid-upload ends the run; the next run goes on from the hub's offset.
  ASSERT_TRUE(b_->event("sending", 120s, [](const Json& j) { return j.value("bytes", 0ull) >= 16 * kChunk; }).is_object());
  ASSERT_TRUE(net_->set_link(1, false));
  Json broken = event_for(*b_, "sent", "requestId", "job-1");
  ASSERT_TRUE(net_->set_link(1, true));
  ASSERT_TRUE(broken.is_object());
  // Chunks go at most ten a second, so the link is down long before the last one.
  ASSERT_NE(broken.value("outcome", ""), "ok");
  std::vector<std::uint64_t> writes = broken["writes"].get<std::vector<std::uint64_t>>();
  EXPECT_LT(writes.size(), 48u);
  b_->send("send job-1 " + c_id_ + " " + source);
  Json again = event_for(*b_, "sent", "requestId", "job-1");
  ASSERT_EQ(again.value("outcome", ""), "ok");
  for (auto w : again["writes"]) writes.push_back(w.get<std::uint64_t>());
  std::map<std::uint64_t, int> counts;
  for (auto w : writes) ++counts[w];
  int repeated = 0;
  for (auto [end, n] : counts) repeated += n - 1;
  // A chunk the hub took whose answer was lost at the break is not sent again (the next run
  // starts from the hub's offset), so it is missing from the sender's successful writes: at
  // most the chunks under way at once.
  EXPECT_GE(counts.size(), 48u - kLanChunksInFlight);
  EXPECT_EQ(counts.rbegin()->first, size);
  EXPECT_LE(repeated, 1) << "at most the chunk in flight at the break goes twice";

  Json received = event_for(*c_, "received", "key", b_id_ + ":transfer-job-1");
  ASSERT_EQ(received.value("sha256", ""), digest);
  // The received bytes, hashed by a tool of the system's own.
  const std::string check = tmp_ / "check.txt";
  ASSERT_TRUE(netns::run("sha256sum " + keep_ + "/" + digest + " > " + check + " 2>&1; true"));
  EXPECT_EQ(netns::read_text(check).substr(0, 64), digest);
  b_->send("status job-1");
  Json status = event_for(*b_, "status", "requestId", "job-1");
  ASSERT_EQ(status["receipts"].size(), 1u) << printable(status);
  EXPECT_TRUE(status["receipts"][0].value("complete", false));

  // A pause at the hub while C is downloading, for 2 s, then a resume: the hub sends every
  // chunk once (a paused answer carries none), though several are asked for at a time.
  const std::string third = tmp_ / "third.bin";
  const std::string third_digest = write_random(third, 24 * kChunk, 74);
  c_->send("hold-after " + std::to_string(6 * kChunk));
  b_->send("send job-3 " + c_id_ + " " + third);
  ASSERT_EQ(event_for(*b_, "sent", "requestId", "job-3").value("outcome", ""), "ok");
  ASSERT_TRUE(event_for(*c_, "holding", "key", b_id_ + ":transfer-job-3").is_object());
  b_->send("pause job-3");
  ASSERT_EQ(event_for(*b_, "pause", "requestId", "job-3").value("outcome", ""), "ok");
  c_->send("release");
  std::this_thread::sleep_for(2s);  // the pause itself, not a wait for anything
  b_->send("resume job-3");
  ASSERT_EQ(event_for(*b_, "resume", "requestId", "job-3").value("outcome", ""), "ok");
  Json third_in = event_for(*c_, "received", "key", b_id_ + ":transfer-job-3");
  ASSERT_EQ(third_in.value("sha256", ""), third_digest);
  std::vector<std::uint64_t> reads = third_in["reads"].get<std::vector<std::uint64_t>>();
  std::map<std::uint64_t, int> read_counts;
  for (auto at : reads) ++read_counts[at];
  int read_twice = 0;
  for (auto [at, n] : read_counts) read_twice += n - 1;
  EXPECT_EQ(read_counts.size(), 24u);
  EXPECT_LE(read_twice, 1) << "at most one chunk goes twice across the pause";

  // A cancel while C holds a partial download.
  const std::string second = tmp_ / "second.bin";
  write_random(second, 16 * kChunk, 73);
  c_->send("hold-after " + std::to_string(4 * kChunk));
  b_->send("send job-2 " + c_id_ + " " + second);
  ASSERT_EQ(event_for(*b_, "sent", "requestId", "job-2").value("outcome", ""), "ok");
  ASSERT_TRUE(event_for(*c_, "holding", "key", b_id_ + ":transfer-job-2").is_object());
  EXPECT_FALSE(leftovers(folder("c")).empty()) << "the partial download is there before the cancel";
  b_->send("cancel job-2");
  ASSERT_EQ(event_for(*b_, "cancel", "requestId", "job-2").value("outcome", ""), "ok");
  c_->send("release");
  EXPECT_EQ(event_for(*c_, "received", "key", b_id_ + ":transfer-job-2").value("error", ""), "SYNC_TRANSFER_CANCELLED");
  for (const char* side : {"a", "b", "c"}) EXPECT_EQ(leftovers(folder(side)), std::vector<std::string>{}) << side;

  // Ending every side removes its roots.
  for (auto* child : {b_.get(), c_.get()}) {
    child->send("quit");
    EXPECT_TRUE(child->event("left", 60s).is_object());
  }
  hub_->send("quit");
  EXPECT_TRUE(hub_->event("stopped", 60s).is_object());
  for (const char* side : {"a", "b", "c"})
    EXPECT_TRUE(fs::is_empty(folder(side))) << side;
}

}  // namespace
}  // namespace tessmark::lan_sync
