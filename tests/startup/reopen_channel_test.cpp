// The reopen channel between a later launch and the running instance.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "startup/startup.h"
#include "support/hash.h"
#include "testing/temp_dir.h"

namespace tessmark::startup {
namespace {

// Checks how a later launch hands a request to the running instance. Both sides derive the channel
// from the path of the run lock, so the sender needs only that path. The endpoint puts accepted
// requests into a shared queue, from which a consumer takes them with wait until the queue is
// closed and empty. Each test gets its own private runtime folder through XDG_RUNTIME_DIR, which
// keeps its sockets apart from those of a real session.
class ReopenChannel : public ::testing::Test {
 protected:
  void SetUp() override {
    ::mkdir((dir_ / "rt").c_str(), 0700);
    ::setenv("XDG_RUNTIME_DIR", (dir_ / "rt").c_str(), 1);
    // Only the folder is made, not the lock file, so the channel id has to be computable before
    // that file exists.
    std::filesystem::create_directories(dir_ / "data/com.pix-hub.desktop");
    lock_path_ = dir_ / "data/com.pix-hub.desktop/runtime.lock";
  }
  // The environment belongs to the whole process, so the setting must not outlive the temporary
  // folder it names.
  void TearDown() override { ::unsetenv("XDG_RUNTIME_DIR"); }
  testing::TempDir dir_;
  std::string lock_path_;
};

TEST_F(ReopenChannel, ChannelIdHashesTheCanonicalPathAsUtf16) {
  const std::string id = reopen_channel_id(lock_path_);
  // 18 characters of prefix plus 64 hex digits of SHA-256 make 82.
  EXPECT_EQ(id.size(), 82u);
  EXPECT_TRUE(id.starts_with("Tessmark.Reopen.1."));
  // Another spelling of the same folder names the same channel.
  EXPECT_EQ(reopen_channel_id(dir_ / "data/com.pix-hub.desktop/../com.pix-hub.desktop/runtime.lock"), id);
  std::string utf16;
  // The temporary folder may itself be reached through a link, so it is resolved first, as the
  // channel id is expected to do.
  const std::string canonical = std::filesystem::canonical(dir_.path()).string() + "/data/com.pix-hub.desktop/runtime.lock";
  // Little-endian UTF-16 built by hand: each byte is followed by a zero, so '/' becomes 2F 00.
  // This holds for ASCII paths only.
  for (char c : canonical) {
    utf16.push_back(c);
    utf16.push_back('\0');
  }
  EXPECT_EQ(id, "Tessmark.Reopen.1." + sha256_hex(utf16));
}

TEST_F(ReopenChannel, RequestsReachTheQueueAndABurstCollapsesIntoOne) {
  auto queue = std::make_shared<ReopenQueue>();
  auto endpoint = ReopenEndpoint::create(lock_path_, queue);
  ASSERT_TRUE(endpoint) << endpoint.error().detail;
  struct stat st{};
  ASSERT_EQ(::stat((*endpoint)->socket_path().c_str(), &st), 0);
  // No permission bit for group or others may be set on the socket.
  EXPECT_EQ(st.st_mode & 077, 0u);
  // Each of the three is reported as delivered, including those that merge with a request still
  // waiting.
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(send_reopen_request(lock_path_, std::chrono::seconds(2)));
  EXPECT_TRUE(queue->wait());
  // Closed before the second wait, which would otherwise block on an empty queue. False then
  // proves that the burst left a single request.
  queue->close();
  EXPECT_FALSE(queue->wait());  // one pending request only, then closed
  // The receiver is gone: the request is refused.
  EXPECT_FALSE(send_reopen_request(lock_path_, std::chrono::seconds(2)));
}

// What a later launch's option asks (`tessmark --capture`, ...) arrives as that action, each
// kind once while it waits, in the order asked; a byte that names no action is refused.
TEST_F(ReopenChannel, ActionsArriveInOrderEachKindOnceAndUnknownBytesAreRefused) {
  auto queue = std::make_shared<ReopenQueue>();
  auto endpoint = ReopenEndpoint::create(lock_path_, queue);
  ASSERT_TRUE(endpoint) << endpoint.error().detail;
  // Five sends but four kinds: the second capture is accepted and merges with the first, which
  // keeps its place at the front.
  for (LaunchAction a : {LaunchAction::kCapture, LaunchAction::kShow, LaunchAction::kCapture, LaunchAction::kQuit,
                         LaunchAction::kScrollCapture})
    EXPECT_TRUE(send_reopen_request(lock_path_, std::chrono::seconds(2), a));
  EXPECT_FALSE(send_reopen_request(lock_path_, std::chrono::seconds(2), static_cast<LaunchAction>('x')));
  std::vector<LaunchAction> got;
  // Closing does not drop what is waiting: the loop below still takes the four actions and then
  // ends on false.
  queue->close();
  for (LaunchAction a{}; queue->wait(&a);) got.push_back(a);
  EXPECT_EQ(got, (std::vector<LaunchAction>{LaunchAction::kCapture, LaunchAction::kShow, LaunchAction::kQuit,
                                            LaunchAction::kScrollCapture}));
  // The bytes are case-sensitive: R is an action here, while r is refused below.
  for (char byte : std::string("RCSQ")) EXPECT_EQ(launch_action_of(byte).has_value(), true) << byte;
  for (char byte : std::string("rx\0")) EXPECT_FALSE(launch_action_of(byte).has_value()) << int(byte);
}

TEST_F(ReopenChannel, NoRunningEndpointFailsAfterTheDeadline) {
  const auto started = std::chrono::steady_clock::now();
  EXPECT_FALSE(send_reopen_request(lock_path_, std::chrono::milliseconds(300)));
  // The sender must keep trying until the deadline, not give up at the first failed connection;
  // otherwise an instance that is still starting would be missed.
  EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(300));
}

TEST_F(ReopenChannel, AnEndpointStartedDuringTheWaitIsFound) {
  auto queue = std::make_shared<ReopenQueue>();
  std::unique_ptr<ReopenEndpoint> endpoint;
  std::thread later([&] {
    // The sender starts while nothing is listening and has to find the endpoint on a later try,
    // well within its 8 seconds.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    endpoint = std::move(*ReopenEndpoint::create(lock_path_, queue));
  });
  EXPECT_TRUE(send_reopen_request(lock_path_, std::chrono::seconds(8)));
  // The thread writes endpoint and uses the queue, both locals of this test, and destroying a
  // thread that was not joined ends the program.
  later.join();
  EXPECT_TRUE(queue->wait());
}

TEST_F(ReopenChannel, ARuntimeFolderOthersCanReadIsNotUsed) {
  ::chmod((dir_ / "rt").c_str(), 0755);
  auto dir = reopen_socket_dir();
  ASSERT_TRUE(dir);
  // Too open a folder is passed over, not treated as an error: the call succeeds with some other
  // folder.
  EXPECT_NE(*dir, dir_ / "rt");
}

}  // namespace
}  // namespace tessmark::startup
