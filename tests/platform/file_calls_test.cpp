// The file and local-socket calls the store, start-up and the capture journal make through the
// platform: what each refuses, and what it leaves the file like.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "platform/anchored_files.h"
#include "platform/file_facts.h"
#include "platform/folder_entries.h"
#include "platform/local_sockets.h"
#include "testing/temp_dir.h"

namespace tessmark::platform {
namespace {

namespace fs = std::filesystem;

// The stream is a temporary, so it is flushed and closed when the statement ends, and a platform
// call on the next line finds the whole text in the file. Text already in the file is replaced.
void write_text(const std::string& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

// Opens the file by its name through a stream of its own, so it shows what is in the file whatever
// offset a descriptor held by the test stands at. A missing file reads as an empty string.
std::string read_text(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(PlatformFileCalls, NewFilesGetTheirModeAndAppendsRefuseLinksAndTakenNames) {
  testing::TempDir dir;
  // The mask is shared by the whole process and strips bits from each new file's mode. Fixing it
  // at 022 makes the expected modes independent of the shell: 0600 loses nothing, and 0666 would
  // become 0644.
  const mode_t old_mask = ::umask(022);
  const std::string log = dir / "run.jsonl";
  {
    // With true the name must be new, which is why the same call is refused further down. The
    // block ends the descriptor's life before the file is opened again.
    auto made = open_for_append(log, true, 0600);
    ASSERT_TRUE(made) << made.error().message();
    // The call returns an error value, so false means that the write went through.
    EXPECT_FALSE(write_all(made->get(), "one\n"));
  }
  EXPECT_EQ(open_for_append(log, true, 0600).error(), std::errc::file_exists);
  {
    // With false the existing file is opened and its text kept: the four bytes of "two" and its
    // newline land after the four already there.
    auto again = open_for_append(log, false, 0600);
    ASSERT_TRUE(again);
    EXPECT_FALSE(write_all(again->get(), "two\n"));
    char first = 0;
    ASSERT_EQ(read_at(again->get(), 0, std::span<char>(&first, 1)).value_or(0), 1u);  // readable as well
    EXPECT_EQ(first, 'o');
  }
  EXPECT_EQ(read_text(log), "one\ntwo\n");
  auto facts = path_facts(log, false);
  ASSERT_TRUE(facts);
  EXPECT_EQ(facts->permissions, 0600u);
  EXPECT_EQ(facts->links, 1u);
  // A second name for the same file raises its link count from 1 to 2, and the count is visible
  // through the first name too.
  ASSERT_FALSE(hard_link(log, dir / "second-name"));
  EXPECT_EQ(path_facts(log, false)->links, 2u);

  // The link leads to a regular file that has just been opened without trouble, so the refusal can
  // only come from the link itself.
  fs::create_symlink(log, dir / "link");
  EXPECT_EQ(open_for_append(dir / "link", false, 0600).error(), std::errc::too_many_symbolic_link_levels);

  auto snapshot = create_new_file(dir / "snapshot.tmp", 0600);
  ASSERT_TRUE(snapshot);
  EXPECT_EQ(path_facts(dir / "snapshot.tmp", false)->permissions, 0600u);
  // Shows that the name is free, so the file whose mode is read below is the one the next call
  // creates.
  EXPECT_EQ(path_facts(dir / "plain", false).error(), std::errc::no_such_file_or_directory);
  ASSERT_TRUE(create_new_file(dir / "plain"));
  EXPECT_EQ(path_facts(dir / "plain", false)->permissions, 0644u);
  ::umask(old_mask);
}

// Both descriptors belong to this one process and still shut each other out, so the lock goes with
// each separate opening of the file and not with the process.
TEST(PlatformFileCalls, ALockFileIsOpenedWithoutEmptyingAndSharedLocksYieldToAnExclusiveOne) {
  testing::TempDir dir;
  const std::string path = dir / "runtime.lock";
  write_text(path, "pid=1\n");
  auto holder = open_read_write(path, 0600);
  ASSERT_TRUE(holder);
  EXPECT_EQ(read_text(path), "pid=1\n");
  ASSERT_FALSE(lock_fd_no_wait(holder->get()));

  auto other = open_for_reading(path, false);
  ASSERT_TRUE(other);
  // A refused lock comes back at once as an error. If the call waited, this thread would hang,
  // since it also holds the lock that it would be waiting for.
  EXPECT_EQ(lock_fd_shared_no_wait(other->get()), std::errc::operation_would_block);
  EXPECT_EQ(lock_fd_no_wait(other->get()), std::errc::operation_would_block);

  // Emptying comes before writing because a write at offset 0 replaces only as many bytes as it
  // brings: a shorter text would otherwise keep the tail of the old one.
  ASSERT_FALSE(resize_open_file(holder->get(), 0));
  ASSERT_FALSE(write_at(holder->get(), 0, "pid=2\n"));
  EXPECT_FALSE(sync_file(holder->get()));
  EXPECT_EQ(read_text(path), "pid=2\n");
  // Closing the holder's descriptor is enough to give up the lock, and the descriptor refused
  // above can then take it.
  holder->reset();
  EXPECT_FALSE(lock_fd_shared_no_wait(other->get()));
}

TEST(PlatformFileCalls, ReadsThatNeverWaitOnAFifoAndCopiedTimes) {
  testing::TempDir dir;
  const std::string fifo = dir / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // No writer: the open returns at once, and so does the read, with the end.
  auto opened = open_never_waiting(fifo, false);
  ASSERT_TRUE(opened) << opened.error().message();
  char byte = 0;
  // An error is turned into 99, so that a failed read cannot pass for the 0 that means end of
  // file.
  EXPECT_EQ(read_some(opened->get(), std::span<char>(&byte, 1)).value_or(99), 0u);

  const std::string source = dir / "source", copy = dir / "copy";
  write_text(source, "x");
  write_text(copy, "x");
  // The access time comes first and the modification time second. The two differ, so a swap would
  // show, and the odd nanoseconds would reveal a copy that keeps whole seconds only.
  const struct timespec then[2] = {{1'000'000'000, 5}, {1'100'000'000, 123'456'789}};
  ASSERT_EQ(::utimensat(AT_FDCWD, source.c_str(), then, 0), 0);
  auto in = open_for_reading(source, true);
  auto out = open_for_append(copy, false, 0600);
  ASSERT_TRUE(in && out);
  ASSERT_FALSE(copy_file_times(in->get(), out->get()));
  auto facts = path_facts(copy, true);
  ASSERT_TRUE(facts);
  EXPECT_EQ(facts->modified_sec, 1'100'000'000);
  EXPECT_EQ(facts->modified_nsec, 123'456'789);
}

TEST(PlatformFileCalls, FoldersAreMadeWithTheirModeRemovedOnlyWhenEmptyAndWalkedWithoutLinks) {
  testing::TempDir dir;
  const mode_t old_mask = ::umask(022);
  ASSERT_FALSE(make_folder(dir / "journal", 0700));
  EXPECT_EQ(path_facts(dir / "journal", false)->permissions, 0700u);
  // A folder that is already there is reported as an error, so a caller can tell making it from
  // finding it.
  EXPECT_EQ(make_folder(dir / "journal", 0700), std::errc::file_exists);
  ::umask(old_mask);
  write_text(dir / "journal/run.jsonl", "x");
  EXPECT_EQ(remove_empty_folder(dir / "journal"), std::errc::directory_not_empty);
  ASSERT_FALSE(remove_file(dir / "journal/run.jsonl"));
  EXPECT_FALSE(remove_empty_folder(dir / "journal"));
  EXPECT_EQ(remove_empty_folder(dir / "journal"), std::errc::no_such_file_or_directory);

  fs::create_directories(dir / "assets/2026");
  write_text(dir / "assets/file", "x");
  // The link leads to a real folder that is accepted under its own name below, so it is the link
  // that gets refused.
  fs::create_directory_symlink(dir / "assets/2026", dir / "assets/linked");
  auto top = open_folder_to_walk(dir.path());
  ASSERT_TRUE(top);
  // Each step opens one name relative to the folder descriptor above it. Refusing ".." keeps such
  // a walk from climbing back out of the folder it started in.
  auto assets = open_child_folder_to_walk(top->get(), "assets");
  ASSERT_TRUE(assets);
  struct Case {
    const char* name;
    std::errc error;
  };
  for (const Case& c : {Case{"linked", std::errc::not_a_directory},
                        Case{"file", std::errc::not_a_directory}, Case{"gone", std::errc::no_such_file_or_directory},
                        Case{"..", std::errc::invalid_argument}}) {
    SCOPED_TRACE(c.name);
    auto child = open_child_folder_to_walk(assets->get(), c.name);
    ASSERT_FALSE(child);
    EXPECT_EQ(child.error(), c.error);
  }
  EXPECT_TRUE(open_child_folder_to_walk(assets->get(), "2026"));
  auto facts = entry_facts(assets->get(), "file");  // asked through a walking folder
  ASSERT_TRUE(facts);
  EXPECT_EQ(facts->type, EntryType::kFile);
  EXPECT_EQ(facts->identity.size, 1u);
}

TEST(PlatformLocalSockets, AFolderOnlyThisUserEntersAndOneByteEachWay) {
  testing::TempDir dir;
  // A runtime folder others may enter is passed over for the private fallback.
  fs::create_directory(dir / "open");
  ::chmod((dir / "open").c_str(), 0755);
  fs::create_directory(dir / "private");
  ::chmod((dir / "private").c_str(), 0700);
  fs::create_directory_symlink(dir / "private", dir / "linked");
  // The process id keeps parallel runs apart, and the call adds the user id: process 4242 of user
  // 1000 would get /tmp/tessmark-socket-test-4242-1000.
  const std::string fallback = "tessmark-socket-test-" + std::to_string(::getpid());
  const std::string fallback_dir = "/tmp/" + fallback + "-" + std::to_string(::getuid());
  EXPECT_EQ(private_socket_folder(dir / "private", fallback).value_or(""), dir / "private");
  EXPECT_EQ(private_socket_folder(dir / "open", fallback).value_or(""), fallback_dir);
  EXPECT_EQ(private_socket_folder(dir / "linked", fallback).value_or(""), fallback_dir);
  EXPECT_EQ(path_facts(fallback_dir, false)->permissions, 0700u);
  ::chmod(fallback_dir.c_str(), 0755);
  // With no runtime folder the fallback is the only choice, and it now has mode 0755. It is
  // refused with an error instead of being used as it stands.
  auto refused = private_socket_folder("", fallback);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().detail, fallback_dir + " is not a private folder of this user");
  // The fallback lies outside the temporary folder, so it has to be removed by hand.
  fs::remove(fallback_dir);

  // A Linux socket address has room for 108 path bytes, so 120 letters cannot fit even before the
  // folder is counted.
  auto too_long = listen_at_local_path(dir / std::string(120, 's'), 8);
  ASSERT_FALSE(too_long);
  EXPECT_EQ(too_long.error().code, ErrorCode::kInvalidInput);
  const std::string path = dir / "private/reopen.sock";
  EXPECT_EQ(connect_local(path).value_or(std::nullopt), std::nullopt);  // nothing listens yet

  // A dead instance's socket file at the path is replaced.
  {
    // Binding creates the socket file and closing does not remove it, which leaves a path that
    // nobody answers. A plain bind there would fail with the address in use.
    UniqueFd stale(::socket(AF_UNIX, SOCK_STREAM, 0));
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // The copy writes no terminating zero; the zeroed address supplies it.
    path.copy(addr.sun_path, path.size());
    ASSERT_EQ(::bind(stale.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  }
  auto listener = listen_at_local_path(path, 8);
  ASSERT_TRUE(listener) << listener.error().detail;
  EXPECT_EQ(path_facts(path, false)->permissions & 077, 0u);

  std::thread server([&] {
    auto peer = accept_local(listener->get());
    ASSERT_TRUE(peer);
    EXPECT_TRUE(peer_is_this_user(peer->get()));
    // Bounds the wait, so a lost byte fails the test after five seconds instead of hanging it.
    set_receive_timeout(peer->get(), std::chrono::seconds(5));
    auto got = receive_byte(peer->get());
    EXPECT_EQ(got.value_or(0), 's');
    EXPECT_TRUE(send_byte(peer->get(), '1'));
  });
  auto client = connect_local(path);
  // There are two layers to check before the descriptor is used: the outer one says the call met
  // no error, the inner one that a connection was made.
  ASSERT_TRUE(client && *client);
  const int fd = (*client)->get();
  EXPECT_TRUE(peer_is_this_user(fd));
  set_receive_timeout(fd, std::chrono::seconds(5));
  EXPECT_TRUE(send_byte(fd, 's'));
  EXPECT_EQ(receive_byte(fd).value_or(0), '1');
  // The accepted descriptor is closed when the thread's function returns, so after the join the
  // next receive meets the end of the stream and need not run into its timeout.
  server.join();
  EXPECT_EQ(receive_byte(fd), std::nullopt);  // the server closed its end
  client->reset();
  EXPECT_FALSE(send_byte(-1, 'x'));
}

}  // namespace
}  // namespace tessmark::platform
