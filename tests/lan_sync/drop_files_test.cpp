// The drop area: name and size rules, limits, the chunk order, finishing, discarding and the
// sweeps; and the commands' refusals while no session runs.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "lan_sync/files/drop_files.h"
#include "testing/ipc_session.h"
#include "testing/printable.h"
#include "testing/temp_dir.h"

using tessmark::testing::printable;

namespace tessmark::lan_sync {
namespace {

namespace fs = std::filesystem;
// Drops belong to this peer unless a test names another. The ownership cases below use "peer-b" as
// the stranger.
constexpr const char* kDropPeer = "peer-a";

// A missing folder gives the same empty list as an empty one, so "nothing left" holds whether the
// folder was never made or was removed again. The iteration order is unspecified, so compare only
// lists of at most one entry.
std::vector<std::string> drop_entries_of(const fs::path& dir) {
  std::vector<std::string> out;
  if (fs::exists(dir))
    for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  return out;
}

// Binary mode keeps the bytes exact. A file that cannot be opened reads as an empty string, so
// compare the result with content that is not empty.
std::string drop_read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// One drop area with its own folder and state. Member order matters: the initialiser of folder
// reads temp, so temp must be declared first.
struct DropArea {
  testing::TempDir temp;
  std::string folder = temp / "lan";
  DropFileState state;
  LanResult<std::string> begin(const std::string& name, std::uint64_t size, const std::string& peer = kDropPeer) {
    return lan_drop_begin(state, folder, peer, name, size);
  }
};

TEST(DropFiles, NamesAndSizesAreCheckedBeforeAnythingIsCreated) {
  // Each case begins one drop. A refused case must leave the folder empty, an accepted one must
  // reserve its size.
  struct Case {
    std::string name;
    std::uint64_t size;
    const char* error;  // nullptr: accepted
  };
  // Device names are refused in either case and with an extension, while names that merely start
  // like one, such as COM10 or CONSOLE, pass. The limits are tested on both sides: 240 characters
  // pass and 241 fail; 8 GiB (8 x 1'073'741'824 = 8'589'934'592 bytes) passes and one byte more
  // fails with its own code.
  const Case cases[] = {
      {"a.", 1, "SYNC_FILE_INVALID"},          {"a ", 1, "SYNC_FILE_INVALID"},
      {"COM1", 1, "SYNC_FILE_INVALID"},        {"lpt2.log", 1, "SYNC_FILE_INVALID"},
      {"CON.txt", 1, "SYNC_FILE_INVALID"},     {"conin$", 1, "SYNC_FILE_INVALID"},
      {"COM²", 1, "SYNC_FILE_INVALID"},        {"x:y", 1, "SYNC_FILE_INVALID"},
      {"a/b", 1, "SYNC_FILE_INVALID"},         {"tab\there", 1, "SYNC_FILE_INVALID"},
      {"", 1, "SYNC_FILE_INVALID"},            {std::string(241, 'n'), 1, "SYNC_FILE_INVALID"},
      {"COM", 1, nullptr},                     {"COM10", 1, nullptr},
      {"CONSOLE", 1, nullptr},                 {"aux1", 1, nullptr},
      {std::string(240, 'n'), 1, nullptr},     {"报告 v2.pdf", 0, nullptr},
      {"big.bin", 8'589'934'592ULL, nullptr},  {"big.bin", 8'589'934'593ULL, "SYNC_FILE_TOO_LARGE"},
  };
  // A fresh area for each case, so reserved_bytes can be compared with the size of this one drop.
  for (const Case& c : cases) {
    // The cut at 20 bytes keeps the 240-character names from flooding the failure output.
    SCOPED_TRACE(c.name.substr(0, 20) + " " + std::to_string(c.size));
    DropArea area;
    auto id = area.begin(c.name, c.size);
    if (c.error) {
      ASSERT_FALSE(id);
      EXPECT_EQ(id.error().text(), c.error);
      EXPECT_TRUE(drop_entries_of(area.folder).empty());
    } else {
      ASSERT_TRUE(id) << id.error().text();
      EXPECT_EQ(id->size(), 32u);
      // The whole announced size is reserved at the start, before a single chunk has arrived.
      EXPECT_EQ(area.state.reserved_bytes, c.size);
    }
  }
}

TEST(DropFiles, AtMostSixteenDropsAndSixteenGibibytesAreHeld) {
  DropArea area;
  // These use up fifteen places but only fifteen bytes, so the byte limit stays far away.
  for (int i = 0; i < 15; ++i) ASSERT_TRUE(area.begin("same.txt", 1));  // one name, a folder each
  ASSERT_TRUE(area.begin("big", 8'589'934'592ULL));
  // Size 0 adds nothing to the reserved bytes, so only the count can refuse this drop.
  auto seventeenth = area.begin("one-more", 0);
  ASSERT_FALSE(seventeenth);
  EXPECT_EQ(seventeenth.error().text(), "SYNC_FILE_SPOOL_FULL");
  EXPECT_EQ(area.state.entries.size(), 16u);

  // The byte limit needs its own area: with two drops held the count limit is out of reach, so the
  // refusal of one more byte can only come from the total.
  DropArea exact;
  ASSERT_TRUE(exact.begin("half1", 8'589'934'592ULL));
  ASSERT_TRUE(exact.begin("half2", 8'589'934'592ULL));  // exactly 16 GiB
  auto more = exact.begin("byte", 1);
  ASSERT_FALSE(more);
  EXPECT_EQ(more.error().text(), "SYNC_FILE_SPOOL_FULL");
}

TEST(DropFiles, ChunksInOrderMakeTheFileAndAnyBreakOfOrderRemovesTheDrop) {
  DropArea area;
  // 1'048'577 is 2 x 524'288 + 1, so the file takes two full chunks and a last one of a single
  // byte.
  const std::string bytes(1'048'577, 'x');
  auto id = area.begin("photo.png", bytes.size());
  ASSERT_TRUE(id);
  // Each offset equals the number of bytes already appended; the drop accepts no gap and no
  // repeat.
  for (std::uint64_t offset : {0ULL, 524'288ULL, 1'048'576ULL}) {
    // At offset 1'048'576 one byte remains, so the minimum picks 1 instead of the chunk limit.
    const auto length = std::min<std::uint64_t>(kDropMaxChunkBytes, bytes.size() - offset);
    ASSERT_TRUE(lan_drop_append(area.state, kDropPeer, *id, offset, std::string_view(bytes).substr(offset, length)));
    // While it arrives the drop is its owner's alone, in a folder that is too.
    const fs::path partial = fs::path(area.folder).string();
    for (const auto& e : fs::recursive_directory_iterator(partial)) {
      // The mask leaves just the read, write and execute bits, so a set-id or sticky bit does not
      // upset the comparison.
      const auto mode = e.status().permissions() & fs::perms::all;
      if (e.is_directory()) EXPECT_EQ(mode, fs::perms::owner_all) << e.path();
      else if (e.path().filename() == "photo.png") EXPECT_EQ(mode, fs::perms::owner_read | fs::perms::owner_write) << e.path();
    }
  }
  auto path = lan_drop_finish(area.state, kDropPeer, *id);
  ASSERT_TRUE(path) << path.error().text();
  EXPECT_EQ(fs::path(*path).filename(), "photo.png");
  EXPECT_EQ(drop_read_file(*path), bytes);
  // The fallback "" turns a failed second finish into a plain mismatch with the path.
  EXPECT_EQ(lan_drop_finish(area.state, kDropPeer, *id).value_or(""), *path);  // again: same path
  // The offset continues the file correctly, but the byte lies beyond the announced size.
  // SYNC_FILE_NOT_READY instead of SYNC_FILE_INVALID_OFFSET shows that the finished state is
  // judged before the size. The refusal also deletes the finished file, as the last check here
  // shows.
  auto late = lan_drop_append(area.state, kDropPeer, *id, bytes.size(), "y");
  ASSERT_FALSE(late);  // no chunk reopens a finished drop
  EXPECT_EQ(late.error().text(), "SYNC_FILE_NOT_READY");
  EXPECT_FALSE(fs::exists(*path));

  // Each failure names its cause and leaves nothing; a drop of another peer is not touched.
  struct Case {
    const char* what;
    std::uint64_t size;
    // Receives the id of a freshly begun drop and returns the status of the call that must fail.
    std::function<LanStatus(const std::string& id)> step;
    const char* error;
    // Whether the entry and its directory survive the failure. This holds just for calls made by
    // another peer, which must not be able to destroy a drop they do not own.
    bool kept;
  };
  // The steps capture the area by reference, so they act on the same state the loop below
  // inspects.
  const Case cases[] = {
      {"repeated offset", 8,
       [&](const std::string& i) {
         (void)lan_drop_append(area.state, kDropPeer, i, 0, "abcd");
         // The first append moved the expected offset to 4, so offset 0 no longer fits.
         return lan_drop_append(area.state, kDropPeer, i, 0, "abcd");
       },
       "SYNC_FILE_INVALID_OFFSET", false},
      {"past the size", 4, [&](const std::string& i) { return lan_drop_append(area.state, kDropPeer, i, 0, "abcde"); },
       "SYNC_FILE_INVALID_OFFSET", false},
      {"zero-byte file takes no chunk", 0,
       [&](const std::string& i) { return lan_drop_append(area.state, kDropPeer, i, 0, "a"); }, "SYNC_FILE_INVALID_OFFSET",
       false},
      {"empty chunk", 4, [&](const std::string& i) { return lan_drop_append(area.state, kDropPeer, i, 0, ""); },
       "SYNC_FILE_INVALID", false},
      {"oversized chunk", 600'000,
       [&](const std::string& i) { return lan_drop_append(area.state, kDropPeer, i, 0, std::string(524'289, 'z')); },
       "SYNC_FILE_INVALID", false},
      {"finish before the end", 4,
       [&](const std::string& i) -> LanStatus {
         // Finishing yields a path, not a status, so the error is carried over. An unexpected
         // success becomes an ok status, which the loop reports.
         auto r = lan_drop_finish(area.state, kDropPeer, i);
         return r ? LanStatus{} : lan_fail(r.error());
       },
       "SYNC_FILE_CHANGED", false},
      {"grown behind our back", 8,
       [&](const std::string& i) {
         (void)lan_drop_append(area.state, kDropPeer, i, 0, "abcd");
         // Writes two bytes past the state: 6 are on disk while 4 were received. The temporary
         // stream closes at the end of the statement, so the next append, although its offset is
         // right, meets the changed size.
         std::ofstream(area.state.entries.at(i).path, std::ios::app) << "zz";
         return lan_drop_append(area.state, kDropPeer, i, 4, "efgh");
       },
       "SYNC_FILE_CHANGED", false},
      {"another peer's drop", 4, [&](const std::string& i) { return lan_drop_append(area.state, "peer-b", i, 0, "abcd"); },
       "SYNC_SESSION_EXPIRED", true},
      {"another peer's discard", 4, [&](const std::string& i) { return lan_drop_discard(area.state, "peer-b", i); },
       "SYNC_SESSION_EXPIRED", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto drop = area.begin("part.bin", c.size);
    ASSERT_TRUE(drop);
    // Copied before the step runs, because a failure removes the entry that holds it.
    const std::string directory = area.state.entries.at(*drop).directory;
    auto r = c.step(*drop);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), c.error);
    EXPECT_EQ(area.state.entries.count(*drop), c.kept ? 1u : 0u);
    EXPECT_EQ(fs::exists(directory), c.kept);
    if (!c.kept) {
      // The removed drop stays unusable for its owner too: its id now answers as not ready.
      auto after = lan_drop_finish(area.state, kDropPeer, *drop);
      ASSERT_FALSE(after);
      EXPECT_EQ(after.error().text(), "SYNC_FILE_NOT_READY");
    }
    // Discarding succeeds for a kept drop and for one already removed, so each case ends with
    // nothing held.
    ASSERT_TRUE(lan_drop_discard(area.state, kDropPeer, *drop));
  }
  // Covers the finished photo.png as well, since it shared this state: removal gives back the
  // reservation on every path taken above.
  EXPECT_EQ(area.state.reserved_bytes, 0u);
}

TEST(DropFiles, TheRootLivesWhileDropsDoAndTheSweepsTakeTheirDrops) {
  DropArea area;
  // An unknown id counts as already discarded, unlike the id of another peer's live drop, which is
  // refused.
  EXPECT_TRUE(lan_drop_discard(area.state, kDropPeer, "unknown"));
  auto a = area.begin("a.txt", 1);
  ASSERT_TRUE(a);
  auto roots = drop_entries_of(area.folder);
  // Drops live inside one common root, so this level shows the root and not a.txt.
  ASSERT_EQ(roots.size(), 1u);
  EXPECT_TRUE(roots[0].starts_with("tessmark-lan-v1-drops-")) << roots[0];
  EXPECT_EQ(fs::status(fs::path(area.folder) / roots[0]).permissions() & fs::perms::all, fs::perms::owner_all);
  ASSERT_TRUE(lan_drop_discard(area.state, kDropPeer, *a));
  EXPECT_TRUE(drop_entries_of(area.folder).empty());  // the last drop takes the root with it
  ASSERT_TRUE(area.begin("b.txt", 1));
  auto next = drop_entries_of(area.folder);
  ASSERT_EQ(next.size(), 1u);
  // The part after the prefix differs for a new root, so a path into the old one does not lead
  // into the new one.
  EXPECT_NE(next[0], roots[0]);

  // A session that ended on its own takes its drops; another peer's stay, and so does the root.
  ASSERT_TRUE(area.begin("c.txt", 1, "peer-b"));
  lan_drop_discard_peer(area.state, kDropPeer);
  ASSERT_EQ(area.state.entries.size(), 1u);
  EXPECT_EQ(area.state.entries.begin()->second.peer, "peer-b");
  EXPECT_EQ(drop_entries_of(area.folder).size(), 1u);
  // Stopping or replacing the session takes everything, also after a holder failed.
  area.state.poisoned = true;
  // The poisoned flag alone causes this refusal; the name and size are acceptable.
  auto refused = area.begin("d.txt", 1);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "SYNC_STATE_UNAVAILABLE");
  // Runs with the flag still set: cleaning up must work even when the state accepts no new drops.
  lan_drop_discard_all(area.state);
  EXPECT_TRUE(area.state.entries.empty());
  EXPECT_TRUE(drop_entries_of(area.folder).empty());
  lan_drop_discard_all(area.state);  // nothing held: nothing happens
  EXPECT_TRUE(drop_entries_of(area.folder).empty());
}

TEST(DropCommands, WithoutASessionNothingIsSpooledAndHeadersAreChecked) {
  testing::TempDir home;
  testing::IpcSession ipc(home.path());
  auto begin = ipc.call("begin_lan_dropped_file", {{"localPeerId", "p"}, {"name", "a.txt"}, {"size", 3}});
  EXPECT_EQ(begin["err"], "SYNC_NOT_RUNNING") << printable(begin);
  // The error must be another one than for the valid request above, which shows that the size is
  // rejected before the session is looked for.
  auto negative = ipc.call("begin_lan_dropped_file", {{"localPeerId", "p"}, {"name", "a.txt"}, {"size", -1}});
  EXPECT_TRUE(negative["err"].is_string() && negative["err"] != "SYNC_NOT_RUNNING") << printable(negative);
  struct Case {
    Json headers;
    const char* error;
  };
  // The first two cases have no usable peer and fail on the headers; the third is complete and so
  // gets as far as the missing session.
  const Case cases[] = {
      {Json{{"x-drop-id", "d"}}, "SYNC_FILE_INVALID"},
      {Json{{"x-drop-id", "d"}, {"x-drop-peer", ""}}, "SYNC_FILE_INVALID"},
      {Json{{"x-drop-id", "d"}, {"x-drop-peer", "p"}, {"x-drop-offset", "0"}}, "SYNC_NOT_RUNNING"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.headers.dump());
    // Uses request instead of call because the body and headers sit beside cmd in the message. The
    // body is the same each time, so the headers decide the result.
    auto r = ipc.request({{"id", 90}, {"cmd", "append_lan_dropped_file"}, {"body_base64", "YWJj"}, {"headers", c.headers}});
    EXPECT_EQ(r["err"], c.error) << printable(r);
  }
  auto finish = ipc.call("finish_lan_dropped_file", {{"localPeerId", "p"}, {"id", "d"}});
  EXPECT_EQ(finish["err"], "SYNC_NOT_RUNNING");
  // Discarding without a session succeeds with null, whereas finishing fails: there is nothing to
  // remove, and cleanup may be requested at any time.
  auto discard = ipc.call("discard_lan_dropped_file", {{"localPeerId", "p"}, {"id", "d"}});
  EXPECT_TRUE(discard.contains("ok") && discard["ok"].is_null()) << printable(discard);
}

}  // namespace
}  // namespace tessmark::lan_sync
