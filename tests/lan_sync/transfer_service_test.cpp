// Transfers started by hand, in-process: the transfer table, a member's and the hosting
// device's send with its progress read from the hub's receipts, pause, busy and cancel,
// and the file descriptions the window asks for before sending.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "lan_sync/files/temp_root.h"
#include "lan_sync/session/transfer_service.h"
#include "lan_sync/files/upload_registry.h"
#include "lan_sync/hub/hub.h"
#include "sync_store_fixture.h"
#include "testing/ipc_session.h"
#include "testing/printable.h"
#include "testing/temp_dir.h"

using tessmark::testing::printable;

namespace tessmark::lan_sync {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::TempDir;
using testing::SyncStore;
// Hosting device's peer id, given to the hub state and to the host's own service, so keys built
// from it match the ones C is delivered.
constexpr const char* kHostPeer = "00000000000000000000000000000001";
// Well-formed peer id that never joins a hub here; it stands in where the tests need a target or a
// local peer that no member has.
constexpr const char* kStranger = "0123456789abcdef0123456789abcdef";

// Turns a result into one comparable string: "ok" on success, the error's text otherwise. A failed
// expectation then prints the code that came back instead of only true or false.
template <class T>
std::string code_of(const LanResult<T>& r) {
  return r ? "ok" : r.error().text();
}

// Files in a folder and below, the owner markers of temporary roots left out.
std::vector<std::string> files_below(const fs::path& dir) {
  // A folder that can't be opened sets ec and gives an empty list. Only the opening reports
  // through ec; a failure while stepping forward throws.
  std::vector<std::string> out;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::recursive_directory_iterator(); ++it)
    if (it->is_regular_file() && it->path().filename() != ".tessmark-lan-owner") out.push_back(it->path().string());
  return out;
}

// Polls every 10 ms for up to 60 s and returns as soon as the condition holds. The long limit
// costs time only when a test is about to fail.
bool wait_for(const std::function<bool()>& condition) {
  for (auto until = std::chrono::steady_clock::now() + 60s; std::chrono::steady_clock::now() < until;) {
    if (condition()) return true;
    std::this_thread::sleep_for(10ms);
  }
  // One last look after the limit, so a condition that came true during the final sleep still
  // counts.
  return condition();
}

// A hub with a file area and members B and C; C takes its deliveries in by hand.
struct Hub {
  // Declared first and so destroyed last: the folder outlives the context, the roots and the spool
  // that keep files in it.
  TempDir tmp;
  std::shared_ptr<HubContext> context = std::make_shared<HubContext>();
  std::shared_ptr<LanTempRoot> hub_root;
  std::shared_ptr<LanTempRoot> c_root;
  LanSendSpool c_spool;
  std::string b, c;
  // Counts the FileWrite requests that pass through link(). It is atomic because a test may run a
  // transfer on its own thread. The host's service is given the context instead of a link, so its
  // sends don't show here.
  std::atomic<int> file_writes{0};

  Hub() {
    fs::create_directories(tmp / "hub");
    fs::create_directories(tmp / "c");
    fs::create_directories(tmp / "b");
    // The last argument returns the same number on every call, so nothing the hub derives from it
    // changes between runs.
    context->hub = hub_state_new(kHostPeer, "Host", 5, default_sync_scope(), [] { return std::int64_t{1'000'000}; });
    hub_root = LanTempRoot::create(tmp / "hub", "files").value();
    context->hub.spool = std::make_shared<LanSendSpool>();
    // The callback holds its own reference to the root, so the spool folder stays as long as
    // anything can still ask for its path.
    context->hub.spool->spool_dir = [r = hub_root]() -> LanResult<std::string> { return r->path(); };
    c_root = LanTempRoot::create(tmp / "c", "files").value();
    c_spool.spool_dir = [r = c_root]() -> LanResult<std::string> { return r->path(); };
    // Joining hands out the peer ids. They are read back here because the tests need them as
    // targets, in links and in transfer keys.
    b = hub_join_member(context->hub, "B").value().peer_id;
    c = hub_join_member(context->hub, "C").value().peer_id;
  }
  // Replaces the network by a direct call into the hub, on the caller's thread. The request keeps
  // a pointer to this Hub, so a service built on the link must not outlive it; the tests declare
  // the Hub first for that reason.
  LanFileLink link(const std::string& peer) {
    LanFileLink l;
    l.local_peer_id = peer;
    l.request = [this](const Request& r) {
      // Counted before the hub handles it, so a refused write would count as well.
      if (std::holds_alternative<FileWrite>(r)) ++file_writes;
      return hub_handle_request(*context, r, request_carries_scope(r), request_is_membership(r));
    };
    return l;
  }
  // B's spool folder is tmp/b, which is why the tests look there for copies the sender left
  // behind.
  std::shared_ptr<LanFileService> member_b() { return LanFileService::for_member(link(b), tmp / "b"); }
  std::shared_ptr<LanFileService> host() { return LanFileService::for_host(context, kHostPeer); }
  // C's deliveries with a file, from its first cursor.
  std::vector<SyncChange> delivered_to_c() {
    // The mutex guards the hub state against a service running on another thread. It is released
    // on return, with the changes copied out, so the caller can send requests to the hub
    // afterwards without holding it.
    std::lock_guard lock(context->hub_mutex);
    std::vector<SyncChange> out;
    // Asks from cursor 0 each time instead of remembering a position, so an earlier look doesn't
    // hide a delivery from a later one. A failed pull gives an empty list.
    auto pulled = hub_collect_member_changes(context->hub, c, 0);
    if (pulled)
      for (const SyncEvent& e : pulled->events)
        if (e.change.file) out.push_back(e.change);
    return out;
  }
  // Plays C's part for one transfer: finds the delivery with this key and fetches its file through
  // C's own link into C's spool. Without a call to this, C acknowledges nothing and the transfer
  // stays in "receiving".
  LanResult<std::string> c_receives(const std::string& key) {
    for (const SyncChange& change : delivered_to_c())
      if (change.key == key) return lan_receive_file(link(c), c_spool, key, *change.file);
    return lan_fail_described("not delivered");
  }
  std::string source(const std::string& name, std::size_t size) {
    const std::string path = tmp / name;
    std::string content(size, '\0');
    // The size is mixed into each byte, so files of different sizes differ from the start: a
    // 10-byte file begins 10, 17, 24, and one of 1572869 bytes begins 5, 12, 19, as 1572869 leaves
    // 5 modulo 256.
    for (std::size_t i = 0; i < size; ++i) content[i] = static_cast<char>(i * 7 + size);
    std::ofstream(path, std::ios::binary) << content;
    return path;
  }
};

// Fills the table through entry_open alone, with no transfer running, to check the id rule and the
// limit on the number of entries.
TEST(TransferTable, RequestIdsFollowTheRuleAndTheTableStopsAtTenThousand) {
  Hub hub;
  auto service = hub.member_b();
  struct Case {
    std::string id;
    std::string result;
  };
  // The length limit is met from both sides, 64 accepted and 65 refused. Letters, digits and the
  // hyphen pass, while the underscore, the space and the empty id don't.
  const Case cases[] = {
      {std::string(64, 'a'), "ok"}, {std::string(65, 'a'), "SYNC_INVALID_DATA"}, {"", "SYNC_INVALID_DATA"},
      {"a_b", "SYNC_INVALID_DATA"}, {"a b", "SYNC_INVALID_DATA"},            {"Az-09", "ok"},
  };
  for (const Case& c : cases) EXPECT_EQ(code_of(service->entry_open(c.id)), c.result) << c.id;
  // Both calls must return the same control object, since pause and cancel act on a running
  // transfer through it. The second call adds no entry, which the count below relies on.
  EXPECT_EQ(service->entry_open("Az-09").value(), service->entry_open("Az-09").value()) << "one control per id";
  // Two ids were accepted above, the 64 letters and "Az-09". Numbers 2 to 9999 add 9998 more,
  // which makes exactly 10000.
  for (int i = 2; i < 10'000; ++i) ASSERT_TRUE(service->entry_open("n" + std::to_string(i)));
  EXPECT_EQ(code_of(service->entry_open("one-more")), "SYNC_SESSION_LIMIT");
  EXPECT_TRUE(service->entry_open("n5")) << "existing ids keep working at the limit";
  // The refused id must not have been stored on the way to the refusal.
  EXPECT_FALSE(service->entry_copy("one-more"));
}

TEST(TransferService, AMembersSendReachesItsTargetAndTheProgressEndsComplete) {
  Hub hub;
  auto service = hub.member_b();
  // Three full chunks and a tail of 5 bytes, so the last write is a short one. The total is
  // 1572869, which makes a chunk 524288 bytes.
  const std::string path = hub.source("report.bin", 3 * kSpoolChunkBytes + 5);
  const std::vector<std::string> to_c{hub.c};

  // B is the sender and also stands in its own target list. C alone is accepted below, so it is
  // B's own id that gets the list refused.
  EXPECT_EQ(code_of(service->run("job-x", path, "report.bin", "path:" + path, {hub.c, hub.b})),
            "SYNC_TRANSFER_INVALID_TARGET");
  EXPECT_FALSE(service->entry_copy("job-x")) << "a refused target list leaves no entry";

  // run returns once the hub has the whole file, not once C has it. That is why the phase right
  // after it is "receiving".
  ASSERT_TRUE(service->run("job-1", path, "report.bin", "path:" + path, to_c));
  auto seen = service->snapshot("job-1");
  ASSERT_TRUE(seen && *seen);
  EXPECT_EQ((*seen)->phase, "receiving");
  // Compares the dumped text, so the key names, their order and the explicit nulls are all fixed,
  // as the window reads them. Prepared and uploaded bytes both equal the size, while C's receipt
  // still stands at 0.
  EXPECT_EQ(lan_transfer_entry_json(**seen).dump(),
            Json::parse(R"({"phase":"receiving","name":"report.bin","size":1572869,"preparedBytes":1572869,
              "uploadedBytes":1572869,"uploadRequired":true,"receipts":[{"peerId":")" +
                        hub.c + R"(","bytes":0,"complete":false,"error":null}],"paused":false,"error":null})")
                .dump());
  const int writes = hub.file_writes.load();
  // Three full chunks and the 5-byte tail, one request each.
  EXPECT_EQ(writes, 4);

  auto got = hub.c_receives(lan_transfer_key(hub.b, "job-1"));
  ASSERT_TRUE(got) << got.error().text();
  std::ifstream a(path, std::ios::binary), b(*got, std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(a), {}), std::string(std::istreambuf_iterator<char>(b), {}));
  // The same entry, read again after C took the file in. Nothing was called on the service in
  // between, so the new phase comes from the receipts the snapshot fetched.
  seen = service->snapshot("job-1");
  ASSERT_TRUE(seen && *seen);
  EXPECT_EQ((*seen)->phase, "complete");
  ASSERT_EQ((*seen)->receipts.size(), 1u);
  EXPECT_TRUE((*seen)->receipts[0].complete);

  EXPECT_TRUE(service->run("job-1", path, "report.bin", "path:" + path, to_c)) << "a completed id answers at once";
  EXPECT_EQ(hub.file_writes.load(), writes) << "and sends nothing again";
  const std::string other = hub.source("other.bin", 10);
  // An id belongs to the file and the targets it was first used with. Another file under it, or
  // the same file with a longer target list just below, is refused instead of being taken for a
  // repeat.
  EXPECT_EQ(code_of(service->run("job-1", other, "other.bin", "path:" + other, to_c)), "SYNC_TRANSFER_CHANGED");
  EXPECT_EQ(code_of(service->run("job-1", path, "report.bin", "path:" + path, {hub.c, kStranger})),
            "SYNC_TRANSFER_CHANGED");
  EXPECT_TRUE(files_below(hub.tmp / "b").empty()) << "the sender keeps no copy once the hub has it";
}

TEST(TransferService, APausedJobIsBusyForASecondRunAndACancelEndsItForGoodLeavingNothing) {
  Hub hub;
  auto service = hub.member_b();
  const std::string path = hub.source("big.bin", 2 * kSpoolChunkBytes);
  const std::vector<std::string> to_c{hub.c};
  // The pause comes first so that the run below can't finish on its own. It creates the entry, and
  // the run then finds the flag already set.
  ASSERT_TRUE(service->control("job-2", true, false)) << "a pause before the first run is kept";
  EXPECT_TRUE(service->entry_copy("job-2")->paused);
  LanStatus first;
  std::thread runner([&] { first = service->run("job-2", path, "big.bin", "path:" + path, to_c); });
  // Without this wait the second run could enter first and be the one that is held, and the busy
  // answer would go to the thread instead.
  ASSERT_TRUE(wait_for([&] { return service->entry_copy("job-2")->running; }));
  EXPECT_EQ(code_of(service->run("job-2", path, "big.bin", "path:" + path, to_c)), "SYNC_TRANSFER_BUSY");
  ASSERT_TRUE(service->control("job-2", false, true));
  // The thread writes first, so it may be read only after the join.
  runner.join();
  EXPECT_EQ(code_of(first), "SYNC_TRANSFER_CANCELLED");
  EXPECT_EQ(service->entry_copy("job-2")->phase, "cancelled");
  // The cancelled state outlives the run: starting the same id again neither sends nor changes the
  // phase.
  EXPECT_EQ(code_of(service->run("job-2", path, "big.bin", "path:" + path, to_c)), "SYNC_TRANSFER_CANCELLED");
  EXPECT_EQ(service->entry_copy("job-2")->phase, "cancelled");
  // A pause after a cancel is refused, but a second cancel succeeds, so a caller may repeat a
  // cancel without checking the state.
  EXPECT_EQ(code_of(service->control("job-2", true, false)), "SYNC_TRANSFER_CANCELLED");
  EXPECT_TRUE(service->control("job-2", false, true)) << "cancelling again answers null";
  EXPECT_TRUE(files_below(hub.tmp / "b").empty());
  EXPECT_TRUE(files_below(hub.tmp / "hub").empty());
  // Neither spool folder holds a file and C has nothing to fetch, so the cancel left nothing half
  // sent.
  EXPECT_TRUE(hub.delivered_to_c().empty());
}

TEST(TransferService, TheHostSendsInOneHopAndAReceiverThatFailsFailsTheTransfer) {
  Hub hub;
  auto service = hub.host();
  const std::string path = hub.source("photo.bin", kSpoolChunkBytes + 1);
  // The host's service works on the hub's own context, so there is no upload: upload_required is
  // false and only prepared_bytes counts up to the size.
  ASSERT_TRUE(service->run("h-1", path, "photo.bin", "path:" + path, {hub.c}));
  auto seen = service->snapshot("h-1");
  ASSERT_TRUE(seen && *seen);
  EXPECT_EQ((*seen)->phase, "receiving");
  EXPECT_FALSE((*seen)->upload_required);
  EXPECT_EQ((*seen)->prepared_bytes, kSpoolChunkBytes + 1);
  ASSERT_TRUE(hub.c_receives(lan_transfer_key(kHostPeer, "h-1")));
  EXPECT_EQ(service->snapshot("h-1").value()->phase, "complete");

  // A new id for the same file and target starts a transfer of its own; the completed "h-1" has no
  // effect on it.
  ASSERT_TRUE(service->run("h-2", path, "photo.bin", "path:" + path, {hub.c}));
  ASSERT_TRUE(
      hub.link(hub.c).request(FileFailed{hub.c, lan_transfer_key(kHostPeer, "h-2"), LanFailure::kFileWriteFailed}));
  seen = service->snapshot("h-2");
  ASSERT_TRUE(seen && *seen);
  EXPECT_EQ((*seen)->phase, "failed");
  EXPECT_EQ((*seen)->error, "SYNC_FILE_WRITE_FAILED");
  // Two layers are told apart: the call succeeds, and the optional inside it is empty. An unknown
  // id is therefore not an error.
  EXPECT_EQ(code_of(service->snapshot("h-3")), "ok");
  EXPECT_FALSE(*service->snapshot("h-3")) << "an unknown id has no progress";
}

TEST(TransferService, APauseThatMeetsTheEndOfItsTransferAnswersAndLeavesItComplete) {
  Hub hub;
  auto service = hub.host();
  const std::string path = hub.source("clip.bin", kSpoolChunkBytes + 3);
  ASSERT_TRUE(service->run("h-4", path, "clip.bin", "path:" + path, {hub.c}));
  ASSERT_TRUE(hub.c_receives(lan_transfer_key(kHostPeer, "h-4")));
  // The pause waits on a chunk still under way while the progress read sees the end.
  auto control = service->entry_open("h-4").value();
  // Set by hand to imitate a chunk still being sent. The pause below has to wait until this count
  // returns to zero, which leaves time for the snapshot in between.
  control->flags.in_flight = 1;
  LanStatus paused;
  std::thread pauser([&] { paused = service->control("h-4", true, false); });
  // holding shows that the pause has begun and is now waiting. Reading the progress earlier would
  // test the plain order, end first and pause second.
  ASSERT_TRUE(wait_for([&] { return control->flags.holding.load(); }));
  EXPECT_EQ(service->snapshot("h-4").value()->phase, "complete");
  // Lets the waiting pause go on. It now finds a transfer that has completed since it started, and
  // must answer without marking it paused.
  control->flags.in_flight = 0;
  pauser.join();
  EXPECT_EQ(code_of(paused), "ok");
  // The first value() unwraps the result, the second the optional entry inside it.
  const LanTransferEntry after = service->snapshot("h-4").value().value();
  EXPECT_EQ(after.phase, "complete");
  EXPECT_FALSE(after.paused) << "an ended transfer is never shown paused";
  EXPECT_EQ(code_of(service->control("h-4", true, false)), "ok") << "a pause after the end answers at once";
  EXPECT_FALSE(service->entry_copy("h-4")->paused);
}

TEST(LanFileDescriptions, EachPathIsDescribedOnItsOwnAndSpecialFilesAreRefused) {
  TempDir tmp;
  std::ofstream(tmp / "doc.txt") << "1234567";
  // CON is a device name reserved on Windows, with or without an extension. The file exists and is
  // regular here, so only its name can be the reason for the refusal.
  std::ofstream(tmp / "CON.txt") << "x";
  fs::create_directories(tmp / "dir");
  fs::create_symlink(tmp / "doc.txt", tmp / "link.txt");
  fs::create_symlink(tmp / "nothing", tmp / "dangling");
  // A blocking open of a pipe that has no writer would wait for one, so describing it has to end
  // without that.
  ASSERT_EQ(::mkfifo((tmp / "pipe").c_str(), 0600), 0);
  const int sock = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string sock_path = tmp / "sock";
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", sock_path.c_str());
  // Binding creates the socket's node in the folder, which gives the test a real special file at
  // that path.
  ASSERT_EQ(::bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  struct Case {
    std::string path;
    std::string name;
    std::string error;  // empty: described with size 7
  };
  // A link to an existing file is "not regular", while one whose target is missing is
  // "unavailable", the same code as a missing file. Relative paths, network-style paths and URLs
  // are turned down as unavailable too.
  const Case cases[] = {
      {tmp / "doc.txt", "doc.txt", ""},
      {"relative/doc.txt", "doc.txt", "SYNC_FILE_UNAVAILABLE"},
      {"//server/share/doc.txt", "doc.txt", "SYNC_FILE_UNAVAILABLE"},
      {"file:///tmp/doc.txt", "doc.txt", "SYNC_FILE_UNAVAILABLE"},
      {tmp / "dir", "dir", "SYNC_FILE_NOT_REGULAR"},
      {tmp / "link.txt", "link.txt", "SYNC_FILE_NOT_REGULAR"},
      {tmp / "dangling", "dangling", "SYNC_FILE_UNAVAILABLE"},
      {tmp / "pipe", "pipe", "SYNC_FILE_NOT_REGULAR"},
      {sock_path, "sock", "SYNC_FILE_NOT_REGULAR"},
      {"/dev/null", "null", "SYNC_FILE_NOT_REGULAR"},
      {tmp / "CON.txt", "CON.txt", "SYNC_FILE_INVALID"},
      {tmp / "missing", "missing", "SYNC_FILE_UNAVAILABLE"},
  };
  std::vector<std::string> paths;
  for (const Case& c : cases) paths.push_back(c.path);
  // The first path again at the end, so the first and last descriptions can be compared.
  paths.push_back(tmp / "doc.txt");
  auto described = lan_describe_paths(paths);
  ::close(sock);
  ASSERT_TRUE(described);
  // One description for each path, in the order given and with repeats kept; the loop below
  // matches them by index.
  ASSERT_EQ(described->size(), paths.size());
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const auto& d = (*described)[i];
    SCOPED_TRACE(cases[i].path);
    EXPECT_EQ(d.id, cases[i].path);
    EXPECT_EQ(d.name, cases[i].name);
    EXPECT_EQ(d.error.value_or(""), cases[i].error);
    // 7 is the length of "1234567" in doc.txt. A refused path has no size at all, not a size of 0.
    EXPECT_EQ(d.size, cases[i].error.empty() ? std::optional<std::uint64_t>(7) : std::nullopt);
  }
  EXPECT_EQ(lan_file_descriptions_json({described->front()}), lan_file_descriptions_json({described->back()}))
      << "the same path twice is described twice alike";
  // Each of these paths is unavailable, yet the call succeeds, because errors belong to the single
  // description. Only the length of the list can refuse the call: 10000 passes and 10001 doesn't.
  EXPECT_EQ(code_of(lan_describe_paths(std::vector<std::string>(10'000, "relative"))), "ok");
  EXPECT_EQ(code_of(lan_describe_paths(std::vector<std::string>(10'001, "relative"))), "SYNC_INVALID_DATA");
  EXPECT_EQ(lan_file_descriptions_json(lan_describe_paths({}).value()).dump(), "[]");
}

TEST(LanFileDescriptions, PathReferencesAreDescribedByTheirRecordedNameAndFallBackToTheBackup) {
  SyncStore db;
  // Three records with different files left: the original present with 3 bytes, only a backup with
  // 7 bytes, and neither. The differing sizes show which file was measured.
  const std::string original = db.tmp() + "/kept.txt";
  std::ofstream(original) << "abc";
  db.path("here", 1, original);
  std::ofstream(db.tmp() + "/backup.txt") << "backup!";
  db.path("backed", 2, db.tmp() + "/deleted.txt", db.tmp() + "/backup.txt");
  db.path("gone", 3, db.tmp() + "/also-deleted.txt");
  auto described = lan_describe_path_references(db.store(), {"here", "backed", "gone", "unknown"});
  ASSERT_TRUE(described);
  const Json got = lan_file_descriptions_json(*described);
  EXPECT_EQ(got[0]["size"], 3);
  EXPECT_EQ(got[1]["size"], 7) << "the backup stands in for a deleted original";
  EXPECT_TRUE(got[2]["size"].is_null());
  EXPECT_TRUE(got[2]["error"].get<std::string>().find("SYNC_FILE_UNAVAILABLE") != std::string::npos) << printable(got);
  // An id without a record still gets its own entry, with the id as its name, and doesn't spoil
  // the other descriptions.
  EXPECT_EQ(got[3], Json::parse(R"({"id":"unknown","name":"unknown","size":null,
                                   "error":"数据格式错误：SYNC_TRANSFER_RECORD_MISSING"})"));
  EXPECT_EQ(got[1]["name"], "deleted.txt") << "the recorded name, not the backup's";
  EXPECT_EQ(got[2]["name"], "also-deleted.txt");
}

TEST(TransferCommands, WithoutASessionTheChecksAnswerInTheirOrderAndRecordsAreReadStrictly) {
  TempDir home;
  testing::IpcSession ipc(home.path());
  const Json path_args = {{"localPeerId", kStranger}, {"path", "/etc/hostname"}, {"targets", {kHostPeer}}};
  // Takes the arguments by value, so the shared base object stays unchanged from one call to the
  // next.
  auto with = [](Json args, const char* key, Json value) {
    args[key] = std::move(value);
    return args;
  };
  // No session is running in this test. An answer other than SYNC_NOT_RUNNING therefore shows that
  // a check was made before the session was looked for.
  EXPECT_EQ(ipc.call("transfer_lan_path", with(path_args, "requestId", "a_b"))["err"], "SYNC_INVALID_DATA")
      << "the request id is checked before the session";
  EXPECT_EQ(ipc.call("transfer_lan_path", with(path_args, "requestId", "a-b"))["err"], "SYNC_NOT_RUNNING");
  const Json id_args = {{"localPeerId", kStranger}, {"requestId", "a-b"}};
  EXPECT_EQ(ipc.call("get_lan_file_transfer_progress", id_args)["err"], "SYNC_NOT_RUNNING");
  EXPECT_EQ(ipc.call("cancel_lan_file_transfer", id_args)["err"], "SYNC_NOT_RUNNING");
  EXPECT_EQ(ipc.call("set_lan_file_transfer_paused", with(id_args, "paused", true))["err"], "SYNC_NOT_RUNNING");

  const Json record_args = {{"localPeerId", kStranger}, {"targets", {kHostPeer}}, {"requestId", "r-1"}};
  struct Case {
    Json record;
    std::string said;  // part of the refusal; empty: accepted as far as the session check
  };
  // A record may come as an object or as an array in field order. The third field may be left out
  // or null, so ["paste","x"] passes, while one element is too few and four are too many.
  const Case cases[] = {
      {{{"kind", "path_ref"}, {"id", "x"}}, "unknown variant `path_ref`"},
      {{{"kind", "path"}, {"id", "x"}, {"name", "y"}}, "unknown field `name`"},
      {{{"id", "x"}}, "missing field `kind`"},
      {Json::array({"paste"}), "expected struct TransferRecord with 3 elements"},
      {Json::array({"paste", "x", nullptr, 1}), "fewer elements in array"},
      {"paste", "expected struct TransferRecord"},
      {Json::array({"paste", "x"}), ""},
      {{{"kind", "path"}, {"id", "x"}, {"group", nullptr}}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.record.dump());
    const Json answer = ipc.call("transfer_lan_record", with(record_args, "record", c.record));
    // When err is not a string the whole answer is used, so a failed expectation shows what came
    // back.
    const std::string error = answer["err"].is_string() ? answer["err"].get<std::string>() : answer.dump();
    if (c.said.empty()) {
      EXPECT_EQ(error, "SYNC_NOT_RUNNING");
    } else {
      EXPECT_NE(error.find(c.said), std::string::npos) << error;
      EXPECT_NE(error.find("record"), std::string::npos) << "the refusal names the key: " << error;
    }
  }
  const std::string fifo = home / "pipe";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // Describing paths needs no session, so this answers under "ok" even though the transfer
  // commands above were refused.
  const Json described = ipc.call("describe_lan_paths", {{"paths", {fifo}}});
  EXPECT_EQ(described["ok"], Json::parse(R"([{"id":")" + fifo + R"(","name":"pipe","size":null,"error":"SYNC_FILE_NOT_REGULAR"}])"))
      << printable(described);
}

}  // namespace
}  // namespace tessmark::lan_sync
