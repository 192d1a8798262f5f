// Received paths onto the clipboard: the one-time transfer key forms, the gathering of a
// transfer's files across steps, the per-kind settings and both scopes of the synced
// clipboard, and the whole path from received events through a real store to the writes
// and events the window gets.
#include <gtest/gtest.h>

#include <algorithm>

#include "lan_sync/apply_fixture.h"
#include "lan_sync/device/sending_rule.h"
#include "lan_sync/session/session.h"
#include "lan_sync/session/store_side.h"

namespace tessmark::lan_sync {
namespace {

// Both letter cases occur here because the key parser takes hex digits of either. The refusal
// cases below are cut from it: substr(1) is one character short, and substr(0, 35) + "g" keeps the
// length of 36 but ends in a letter that is no hex digit.
const std::string kId = "0123abcd-0123-4567-89ab-0123456789AB";  // 36 hex digits and dashes

// Turns on each flag of the default scope, so a test that then switches one flag off sees the
// effect of that flag alone.
SyncScope every_category() {
  SyncScope s = default_sync_scope();
  for (auto& f : s.flags) f = true;
  return s;
}

// What the clipboard steps did: each write's text and each event.
struct Recorder {
  settings::AppSettings settings;
  std::optional<LanSyncStatus> status;
  // Makes write() report a failure. The text is still recorded first, so `writes` holds the
  // attempts, not just the successes.
  bool fail_writes = false;
  std::vector<std::string> writes;
  std::vector<std::pair<std::string, Json>> events;

  // Starts with every copy setting on and a connected session whose scope has every category, so
  // nothing is filtered until a test changes something.
  Recorder() {
    settings.lan_sync_copy_received_image_paths = true;
    settings.lan_sync_copy_received_paste_paths = true;
    settings.lan_sync_copy_received_file_paths = true;
    settings.lan_transfer_copy_received_files = true;
    LanSyncStatus s;
    s.state = "connected";
    s.scope = sync_scope_json(every_category());
    status = s;
  }
  // The closures capture `this` and read the fields when they are called. A test may therefore
  // take the seams once and change settings, status or fail_writes later, but the recorder must
  // stay alive and at its address while the seams are in use.
  ReceivedClipboardSeams seams() {
    ReceivedClipboardSeams s;
    s.settings = [this] { return std::optional(settings); };
    s.status = [this] { return status; };
    s.write = [this](const std::string& text) -> LanStatus {
      writes.push_back(text);
      if (fail_writes) return lan_fail_described("no clipboard");
      return {};
    };
    s.emit = [this](std::string_view name, const Json& payload) { events.emplace_back(std::string(name), payload); };
    return s;
  }
};

// Besides accept or refuse, this fixes the group key: the index is cut out and the count kept, so
// "-0-3", "-1-3" and "-2-3" of one transfer all give the same key ending in "-3".
TEST(ReceivedClipboard, TransferKeysNameTheirTransferCountAndPlace) {
  struct Case {
    std::string key;
    // Empty when the key has to be refused.
    std::optional<TransferFileKey> want;
  };
  const std::string files = "peer:transfer-files-" + kId;
  // The count goes into the group key as a plain number, so "+2" and "2" lead to the same group.
  // 18446744073709551616 is 2 to the power of 64, one more than an unsigned 64-bit number holds.
  const Case cases[] = {
      {"peer:transfer-" + kId, TransferFileKey{"peer:transfer-" + kId, 1, 0}},
      {files + "-1-3", TransferFileKey{files + "-3", 3, 1}},
      {files + "-+0-+2", TransferFileKey{files + "-2", 2, 0}},  // N written back plain
      {files + "-3-3", std::nullopt},                          // index not below the count
      {files + "-1-+", std::nullopt},
      {files + "--3", std::nullopt},
      {files + "-1-18446744073709551616", std::nullopt},  // beyond 64 bits
      {files + "-1-3x", std::nullopt},
      {"peer:transfer-files-" + kId.substr(1) + "-0-1", std::nullopt},  // 35 characters
      {"peer:transfer-" + kId.substr(0, 35) + "g", std::nullopt},
      {":transfer-" + kId, std::nullopt},  // no prefix
      {"peer:paste-1", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    auto got = parse_transfer_file_key(c.key);
    // Stops here on a mismatch, as the comparisons below read both values.
    ASSERT_EQ(got.has_value(), c.want.has_value());
    if (!got) continue;
    EXPECT_EQ(got->group_key, c.want->group_key);
    EXPECT_EQ(got->expected, c.want->expected);
    EXPECT_EQ(got->index, c.want->index);
  }
}

// Every step writes the whole list gathered so far, ordered by the index in the key and not by
// arrival. The group leaves the pending list once as many different places are filled as the key's
// count says.
TEST(ReceivedClipboard, TheFilesOfATransferGatherInTheirOrderAcrossSteps) {
  Recorder r;
  auto seams = r.seams();
  LanSessionData data;
  const std::string files = "peer:transfer-files-" + kId;
  // The second of three first, then the first, the same place again, and the last.
  lan_one_time_file_step(seams, data, {files + "-1-3", "/r/b.txt", "b.txt"});
  lan_one_time_file_step(seams, data, {files + "-0-3", "/r/a-old.txt", "a-old.txt"});
  // Index 0 again: the new path takes the place of a-old.txt and adds nothing to the count, so two
  // of three places are filled and the group goes on waiting.
  lan_one_time_file_step(seams, data, {files + "-0-3", "/r/a.txt", "a.txt"});
  ASSERT_EQ(data.pending_transfer_groups.size(), 1u);
  // Fills the third place of three, which completes the group.
  lan_one_time_file_step(seams, data, {files + "-2-3", "/r/c.txt", "c.txt"});
  EXPECT_TRUE(data.pending_transfer_groups.empty());
  EXPECT_EQ(r.writes, (std::vector<std::string>{"/r/b.txt", "/r/a-old.txt\n/r/b.txt", "/r/a.txt\n/r/b.txt",
                                                "/r/a.txt\n/r/b.txt\n/r/c.txt"}));
  ASSERT_EQ(r.events.size(), 4u);
  EXPECT_EQ(r.events[0].first, "lan-transfer-clipboard");
  EXPECT_EQ(r.events[0].second.dump(), R"({"kind":"files","success":true,"count":1,"name":"b.txt"})");
  // The name is that of the lowest index held, a.txt, not of c.txt that came last. In the first
  // event only index 1 was there, hence b.txt.
  EXPECT_EQ(r.events[3].second.dump(), R"({"kind":"files","success":true,"count":3,"name":"a.txt"})");

  // A single-file transfer completes at once; a key of neither form is ignored.
  lan_one_time_file_step(seams, data, {"peer:transfer-" + kId, "/r/one.png", "one \"quoted\" \\ name"});
  lan_one_time_file_step(seams, data, {"peer:paste-7", "/r/x", "x"});
  // A transfer of one file has an expected count of 1, so it never stays behind as a pending
  // group.
  EXPECT_TRUE(data.pending_transfer_groups.empty());
  EXPECT_EQ(r.writes.back(), "/r/one.png");
  EXPECT_EQ(r.events.back().second.dump(),
            R"({"kind":"files","success":true,"count":1,"name":"one \"quoted\" \\ name"})");
  // Four events from the gathered files and one from the single file; the paste key added neither
  // a write nor an event.
  EXPECT_EQ(r.events.size(), 5u);

  // A failed write is told with the same kind, count and name.
  r.fail_writes = true;
  // Thirty-six times 'f' passes as an id: the parser asks for the length and the allowed
  // characters, not for dashes at fixed places.
  lan_one_time_file_step(seams, data, {"peer:transfer-" + std::string(36, 'f'), "/r/two", "two"});
  EXPECT_EQ(r.events.back().second.dump(), R"({"kind":"files","success":false,"count":1,"name":"two"})");
}

TEST(ReceivedClipboard, AtMostThirtyTwoTransfersWaitAndTheSettingOffDropsThemAll) {
  Recorder r;
  auto seams = r.seams();
  LanSessionData data;
  // Builds the key of one file of a two-file transfer. With a count of 2, a single file always
  // leaves its group waiting.
  auto key = [](int transfer, int index) {
    // Eight hex digits plus 28 fixed characters make the 36 of an id, and one more byte holds the
    // terminating null.
    char id[37];
    std::snprintf(id, sizeof id, "%08x-0000-0000-0000-000000000000", transfer);
    return "peer:transfer-files-" + std::string(id) + "-" + std::to_string(index) + "-2";
  };
  // Transfers 0 to 32 each deliver their first file only, one group more than the list may hold.
  for (int t = 0; t < 33; ++t) lan_one_time_file_step(seams, data, {key(t, 0), "/r/" + std::to_string(t), "f"});
  ASSERT_EQ(data.pending_transfer_groups.size(), 32u);
  // The oldest went: its second file starts a group of its own again.
  EXPECT_EQ(data.pending_transfer_groups.front().group_key, key(1, 0).substr(0, key(1, 0).size() - 4) + "-2");
  lan_one_time_file_step(seams, data, {key(0, 1), "/r/0b", "f"});
  // Had transfer 0 still been waiting, this write would have been "/r/0" and "/r/0b" together; the
  // lone path shows that its first file was forgotten.
  EXPECT_EQ(r.writes.back(), "/r/0b");

  // The seams read the setting at each step, so the change counts from the next call on.
  r.settings.lan_transfer_copy_received_files = false;
  const std::size_t written = r.writes.size();
  // A well-formed key, yet with the setting off the step writes nothing and clears the groups of
  // other transfers as well.
  lan_one_time_file_step(seams, data, {key(40, 0), "/r/40", "f"});
  EXPECT_TRUE(data.pending_transfer_groups.empty());
  EXPECT_EQ(r.writes.size(), written);
}

// A path is written only if the session is connected, the setting for its kind is on, and both the
// group's scope and the call's scope have its category. One missing condition drops that path and
// leaves the others in order.
TEST(ReceivedClipboard, SyncedPathsFollowTheSettingOfTheirKindAndBothScopes) {
  // The number is the kind of the record. The cases below show how they map: the "images" flag
  // governs 0, "pasteImages" governs 2, and the paste setting covers both 1 and 2. The text path
  // stands here twice to show that it is written once.
  const std::vector<ClipboardCandidate> all{{"/r/shot.png", 0}, {"/r/text.txt", 1}, {"/r/image.png", 2},
                                            {"/r/file.pdf", 3}, {"/r/text.txt", 1}};
  struct Case {
    const char* name;
    // Changes the recorder, the call's scope or neither before the phase runs.
    std::function<void(Recorder&, SyncScope& call)> change;
    // Empty when the phase must make no write and send no event.
    std::optional<std::string> written;
  };
  const Case cases[] = {
      {"everything on: each path once, in order", [](Recorder&, SyncScope&) {},
       "/r/shot.png\n/r/text.txt\n/r/image.png\n/r/file.pdf"},
      {"the group's scope lacks pasteImages",
       [](Recorder& r, SyncScope&) {
         // The group's scope reaches the phase as JSON inside the status, so a changed flag has to
         // be serialized into it again.
         SyncScope group = every_category();
         group.flag("pasteImages") = false;
         r.status->scope = sync_scope_json(group);
       },
       "/r/shot.png\n/r/text.txt\n/r/file.pdf"},
      {"the call's scope lacks images", [](Recorder&, SyncScope& call) { call.flag("images") = false; },
       "/r/text.txt\n/r/image.png\n/r/file.pdf"},
      {"paste paths off",
       [](Recorder& r, SyncScope&) { r.settings.lan_sync_copy_received_paste_paths = false; },
       "/r/shot.png\n/r/file.pdf"},
      {"every setting off",
       [](Recorder& r, SyncScope&) {
         r.settings.lan_sync_copy_received_image_paths = false;
         r.settings.lan_sync_copy_received_paste_paths = false;
         r.settings.lan_sync_copy_received_file_paths = false;
       },
       std::nullopt},
      {"the session is not running", [](Recorder& r, SyncScope&) { r.status->state = "disconnected"; }, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new recorder for each case, so one case's changes and writes don't reach the next.
    Recorder r;
    SyncScope call = every_category();
    c.change(r, call);
    lan_synced_clipboard_phase(r.seams(), all, call);
    if (!c.written) {
      EXPECT_TRUE(r.writes.empty());
      EXPECT_TRUE(r.events.empty());
      continue;
    }
    // However many paths pass the filters, they go out in a single write with a single event;
    // separate writes would each replace the clipboard's text.
    ASSERT_EQ(r.writes.size(), 1u);
    EXPECT_EQ(r.writes[0], *c.written);
    ASSERT_EQ(r.events.size(), 1u);
    EXPECT_EQ(r.events[0].first, "lan-sync-clipboard");
    // The paths are joined by line breaks with none at the end, so four paths have three breaks
    // and the count is 3 + 1 = 4.
    const auto count = std::count(c.written->begin(), c.written->end(), '\n') + 1;
    // Unlike a transfer's event, the one for synced files leaves the name empty.
    EXPECT_EQ(r.events[0].second.dump(),
              R"({"kind":"files","success":true,"count":)" + std::to_string(count) + R"(,"name":""})");
  }
  // A failed write still sends its event, with success set to false, so the window hears of it.
  Recorder failing;
  failing.fail_writes = true;
  lan_synced_clipboard_phase(failing.seams(), all, every_category());
  ASSERT_EQ(failing.events.size(), 1u);
  EXPECT_EQ(failing.events[0].second["success"], false);
}

// Received events applied to a real store: a collected text's file goes on the clipboard,
// an uncollected one does not, and the two files of a one-time transfer gather.
TEST(ReceivedClipboard, AppliedEventsPutTheirLocalFilesOnTheClipboard) {
  apply_testing::Device d("bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb");
  // Shared with the session store below; its connected state and scope are set before any event is
  // applied.
  auto state = std::make_shared<LanSyncState>();
  state->session.state = "connected";
  state->session.scope = sync_scope_json(every_category());
  auto made = create_lan_session_tables(*d.store, d.peer_id);
  ASSERT_TRUE(made.has_value()) << made.error().text();
  LanSessionData data = std::move(made->first);
  RecordSessionStore session_store(d.store, state);
  auto recorder = std::make_shared<Recorder>();
  // These seams point into `recorder`, so what the receive does can be read from it afterwards.
  session_store.clipboard = std::make_shared<ReceivedClipboardSeams>(recorder->seams());

  const std::string peer = "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa";
  // Makes a newly created text record. `collected` decides whether a synced record goes on the
  // clipboard, as p1 and p2 show.
  auto text = [&](const std::string& key, const std::string& content, bool collected) {
    SyncChange c;
    c.key = key;
    c.record_kind = SyncRecordKind::kPasteText;
    c.created = true;
    c.collected = collected;
    c.timestamp = 1'700'000'000'000;
    c.text = content;
    return c;
  };
  const std::string files = peer + ":transfer-files-" + kId;
  // The last member is true for the files of the one-time transfer and false for synced records.
  // The transfer's second file comes first, so the order on the clipboard can't come from arrival.
  std::vector<SyncEvent> events{{1, text(peer + ":p1", "copied there", true), false},
                                {2, text(peer + ":p2", "typed there", false), false},
                                {3, text(files + "-1-2", "second file", false), true},
                                {4, text(files + "-0-2", "first file", false), true}};
  auto count = lan_handle_received_transfer(data, *d.store, d.store->database_file(), events, every_category(),
                                            nullptr, session_store);
  ASSERT_TRUE(count.has_value()) << count.error().text();
  // All four records are applied, the uncollected one too; being left off the clipboard doesn't
  // keep a record out of the count.
  EXPECT_EQ(*count, 4u);

  // Finds the local file of a received record: the item's id is "lan-paste-" plus the SHA-256 of
  // the key, and the item leads to its asset file, whose path is resolved and verified.
  auto file_of = [&](const std::string& key) {
    auto item = storage::storage_get_paste_item(*d.store, "lan-paste-" + sha256_hex(key));
    EXPECT_TRUE(item && *item);
    auto path = storage::asset_file_resolve_verified(*d.store, (*item)->asset_file_pk);
    EXPECT_TRUE(path && *path);
    return path && *path ? **path : std::string();
  };
  // One write for p1, none for p2, and one for each step of the transfer. The last holds both
  // files, index 0 first.
  ASSERT_EQ(recorder->writes.size(), 3u);
  EXPECT_EQ(recorder->writes[0], file_of(peer + ":p1"));
  EXPECT_EQ(recorder->writes[1], file_of(files + "-1-2"));
  EXPECT_EQ(recorder->writes[2], file_of(files + "-0-2") + "\n" + file_of(files + "-1-2"));
  ASSERT_EQ(recorder->events.size(), 3u);
  EXPECT_EQ(recorder->events[0].first, "lan-sync-clipboard");
  EXPECT_EQ(recorder->events[2].first, "lan-transfer-clipboard");
  EXPECT_EQ(recorder->events[2].second["count"], 2);
  // The second of two files completed the group.
  EXPECT_TRUE(data.pending_transfer_groups.empty());

  // With the receive sound on, a synced record tells the window to play it, once per batch.
  recorder->settings.lan_sync_receive_sound_enabled = true;
  recorder->events.clear();
  // Two collected records in one batch would give two sounds if the event were sent per record.
  std::vector<SyncEvent> more{{5, text(peer + ":p3", "copied later", true), false},
                              {6, text(peer + ":p4", "copied last", true), false}};
  ASSERT_TRUE(lan_handle_received_transfer(data, *d.store, d.store->database_file(), more, every_category(), nullptr,
                                           session_store).has_value());
  EXPECT_EQ(std::count_if(recorder->events.begin(), recorder->events.end(),
                          [](const auto& e) { return e.first == "lan-sync-received"; }),
            1);
  // Drops the tables made at the start of the test while the store is still open.
  ASSERT_TRUE(drop_lan_session_tables(data, *d.store).has_value());
}

}  // namespace
}  // namespace tessmark::lan_sync
