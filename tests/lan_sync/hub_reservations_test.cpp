// Automatic files at the hub in-process: what a reservation accepts, the ready report that
// turns it into a delivery for its recipients, the failure report and the owner's expiry
// that end it, and the later changes and narrowed scopes it takes in.
#include <gtest/gtest.h>

#include <filesystem>
#include <utility>

#include "lan_sync/files/upload_registry.h"
#include "lan_sync/hub/hub.h"
#include "support/hash.h"
#include "testing/temp_dir.h"

namespace tessmark::lan_sync::reservations_test {
namespace {

constexpr const char* kHost = "00000000000000000000000000000001";

SyncScope files_scope() {
  SyncScope s = default_sync_scope();
  s.flag("files") = true;
  s.flag("fileFavorites") = true;
  return s;
}

struct Hub {
  std::shared_ptr<std::int64_t> now = std::make_shared<std::int64_t>(1'000'000);
  testing::TempDir tmp;
  HubContext context;
  HubState& hub = context.hub;
  std::string b, c;

  explicit Hub(SyncScope scope = files_scope()) {
    hub = hub_state_new(kHost, "Host", 5, scope, [now = now] { return *now; });
    auto spool = std::make_shared<LanSendSpool>();
    spool->spool_dir = [dir = tmp.path()]() -> LanResult<std::string> { return dir; };
    hub.spool = std::move(spool);
    b = hub_join_member(hub, "B").value().peer_id;
    c = hub_join_member(hub, "C").value().peer_id;
  }
  LanResult<Response> request(Request r) {
    const bool scope = request_carries_scope(r);
    const bool members = request_is_membership(r);
    return hub_handle_request(context, std::move(r), scope, members);
  }
  // The whole file uploaded under `key` by `peer`, as its outgoing sender does.
  std::string upload(const std::string& peer, const std::string& key, const std::string& content, SyncFile& file,
                     std::size_t bytes = std::string::npos) {
    file = SyncFile{"notes.txt", content.size(), sha256_hex(content)};
    auto begun = request(FileBegin{peer, file, key});
    if (!begun) return begun.error().text();
    if (begun->error) return begun->error->text();
    const std::string part = content.substr(0, std::min(bytes, content.size()));
    auto wrote = request(FileWrite{peer, file.sha256, 0, key, std::vector<std::uint8_t>(part.begin(), part.end())});
    if (!wrote) return wrote.error().text();
    return wrote->error ? wrote->error->text() : "ok";
  }
  std::vector<std::string> spool_files() const {
    std::vector<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(tmp.path())) out.push_back(e.path().filename().string());
    return out;
  }
};

SyncChange path_change(const std::string& key) {
  SyncChange c;
  c.key = key;
  c.record_kind = SyncRecordKind::kPathFile;
  c.created = true;
  c.timestamp = 1'700'000'000'000;
  c.favorite = false;
  return c;
}

std::string code(const LanResult<Response>& r) {
  if (!r) return r.error().text();
  return r->error ? r->error->text() : "ok";
}

TEST(HubReservations, AnAnnouncementIsCheckedWholeBeforeAnyRecordIsReserved) {
  Hub h;
  const std::string mine = h.b + ":path-1";
  auto with = [&](auto change) {
    SyncChange c = path_change(mine);
    change(c);
    return c;
  };
  std::vector<SyncChange> two_hundred, too_many;
  for (int i = 0; i < 201; ++i) (i < 200 ? two_hundred : too_many).push_back(path_change(h.b + ":path-n" + std::to_string(i)));
  too_many.insert(too_many.begin(), two_hundred.begin(), two_hundred.end());
  struct Case {
    const char* name;
    std::vector<SyncChange> changes;
    const char* code;
  };
  const Case refused[] = {
      {"201 changes", too_many, "SYNC_TOO_MANY_CHANGES"},
      {"another member's key", {path_change(h.c + ":path-1")}, "SYNC_INVALID_RECORD_ORIGIN"},
      {"an ordinary key", {path_change(h.b + ":r1")}, "SYNC_INVALID_RECORD_ORIGIN"},
      {"nothing after the prefix", {path_change(h.b + ":path-")}, "SYNC_INVALID_DATA"},
      {"a transfer key inside", {path_change(h.b + ":path-x:transfer-1")}, "SYNC_INVALID_DATA"},
      {"its file already", {with([](SyncChange& c) { c.file = SyncFile{"a.txt", 1, std::string(64, 'a')}; })},
       "SYNC_INVALID_DATA"},
      {"not created", {with([](SyncChange& c) { c.created = false; })}, "SYNC_INVALID_DATA"},
      {"no timestamp", {with([](SyncChange& c) { c.timestamp.reset(); })}, "SYNC_INVALID_DATA"},
      {"a text record", {with([](SyncChange& c) { c.record_kind = SyncRecordKind::kPasteText; })}, "SYNC_INVALID_DATA"},
      {"a key twice", {path_change(mine), path_change(mine)}, "SYNC_INVALID_RECORD_ORIGIN"},
      {"the last one wrong", {path_change(mine), path_change(h.c + ":path-2")}, "SYNC_INVALID_RECORD_ORIGIN"},
  };
  for (const Case& k : refused) {
    SCOPED_TRACE(k.name);
    EXPECT_EQ(code(h.request(AutoFileReserve{h.b, k.changes})), k.code);
    EXPECT_TRUE(h.hub.auto_file_reservations.empty());
    EXPECT_EQ(h.hub.record_kinds.size(), 0u);
  }
  EXPECT_EQ(code(h.request(AutoFileReserve{kHost, {path_change(std::string(kHost) + ":path-1")}})),
            "SYNC_INVALID_PEER");
  EXPECT_EQ(code(h.request(AutoFileReserve{"ffffffffffffffffffffffffffffffff", {}})), "SYNC_SESSION_EXPIRED");

  EXPECT_EQ(code(h.request(AutoFileReserve{h.b, two_hundred})), "ok");
  EXPECT_EQ(h.hub.auto_file_reservations.size(), 200u);
  ASSERT_EQ(code(h.request(AutoFileReserve{h.b, {path_change(mine)}})), "ok");
  const HubReservation& held = h.hub.auto_file_reservations.at(mine);
  EXPECT_EQ(held.origin, h.b);
  EXPECT_EQ(held.recipients, (std::set<std::string>{kHost, h.c})) << "every other member, the host too";
  EXPECT_FALSE(held.blocked);
  EXPECT_TRUE(h.hub.change_log.empty()) << "a reservation logs nothing";
  // The same announcement again is taken without a second record; a different one is not.
  EXPECT_EQ(code(h.request(AutoFileReserve{h.b, {path_change(mine)}})), "ok");
  EXPECT_EQ(h.hub.record_kinds.size(), 201u);
  EXPECT_EQ(code(h.request(AutoFileReserve{h.b, {with([](SyncChange& c) { c.favorite = true; })}})),
            "SYNC_TRANSFER_CHANGED");
}

TEST(HubReservations, AReadyFileReachesItsRecipientsOnceAndTheReportsAreChecked) {
  Hub h;
  const std::string key = h.b + ":path-report";
  ASSERT_EQ(code(h.request(AutoFileReserve{h.b, {path_change(key)}})), "ok");
  const std::string content(700'000, 'r');
  SyncChange ready = path_change(key);
  ready.file = SyncFile{"notes.txt", content.size(), sha256_hex(content)};
  SyncChange other = ready;
  other.favorite = true;
  SyncChange no_file = path_change(key);
  SyncChange unknown = ready;
  unknown.key = h.b + ":path-none";
  struct Case {
    const char* name;
    std::string peer;
    SyncChange change;
    const char* code;
  };
  const Case before_upload[] = {
      {"unknown key", h.b, unknown, "SYNC_RECORD_OUTSIDE_SESSION"},
      {"not the owner", h.c, ready, "SYNC_INVALID_PEER"},
      {"another change", h.b, other, "SYNC_TRANSFER_CHANGED"},
      {"no file", h.b, no_file, "SYNC_INVALID_DATA"},  // a created reference without its file
      {"file not uploaded", h.b, ready, "SYNC_FILE_NOT_READY"},
  };
  for (const Case& k : before_upload) {
    SCOPED_TRACE(k.name);
    EXPECT_EQ(code(h.request(AutoFileReady{k.peer, k.change})), k.code);
  }
  SyncFile file;
  ASSERT_EQ(h.upload(h.b, key, content, file, 524'288), "ok");  // the first chunk only
  EXPECT_EQ(code(h.request(AutoFileReady{h.b, ready})), "SYNC_FILE_NOT_READY");
  ASSERT_EQ(code(h.request(FileWrite{h.b, ready.file->sha256, 524'288, key,
                                     std::vector<std::uint8_t>(content.begin() + 524'288, content.end())})),
            "ok");
  EXPECT_EQ(code(h.request(AutoFileReady{h.b, ready})), "ok");
  EXPECT_EQ(code(h.request(AutoFileReady{h.b, ready})), "ok") << "a repeated report";
  ASSERT_EQ(h.hub.change_log.size(), 1u) << "queued once";
  EXPECT_EQ(h.hub.change_log.front().recipients, (std::unordered_set<std::string>{kHost, h.c}));
  EXPECT_TRUE(h.hub.auto_file_reservations.at(key).ready_digest.has_value());
  ASSERT_TRUE(h.hub.deliveries.contains(key));
  EXPECT_EQ(h.hub.deliveries.at(key).targets.size(), 2u);
  // C pulls the change with its file and reads it from the hub.
  auto pulled = h.request(Exchange{h.c, 1, 0, {}, std::nullopt, std::nullopt});
  ASSERT_TRUE(pulled);
  ASSERT_EQ(pulled->events.size(), 1u);
  EXPECT_EQ(pulled->events[0].change.file, ready.file);
  EXPECT_FALSE(pulled->events[0].one_time);
  auto chunk = h.request(FileRead{h.c, key, 0});
  ASSERT_EQ(code(chunk), "ok");
  ASSERT_TRUE(chunk->file_reply->chunk);
  EXPECT_EQ(chunk->file_reply->chunk->size(), 524'288u);
}

TEST(HubReservations, AFailedUploadAndTheOwnersExpiryEndAPendingReservation) {
  Hub h;
  const std::string failed = h.b + ":path-failed", gone = h.b + ":path-gone";
  ASSERT_EQ(code(h.request(AutoFileReserve{h.b, {path_change(failed), path_change(gone)}})), "ok");
  const std::string content(600'000, 'g');
  SyncFile file;
  ASSERT_EQ(h.upload(h.b, gone, content, file, 524'288), "ok");  // unfinished

  // A failure report for another selection generation changes nothing; the right one
  // blocks the record, and its file can no longer be uploaded or reported.
  AutoFileFailed stale{h.b, failed, 7};
  EXPECT_EQ(code(h.request(stale)), "ok");
  EXPECT_FALSE(h.hub.auto_file_reservations.at(failed).blocked);
  EXPECT_EQ(code(h.request(AutoFileFailed{h.c, failed, std::nullopt})), "SYNC_INVALID_PEER");
  EXPECT_EQ(code(h.request(AutoFileFailed{h.b, failed, std::nullopt})), "ok");
  EXPECT_TRUE(h.hub.auto_file_reservations.at(failed).blocked);
  EXPECT_TRUE(h.hub.withheld_keys.contains(failed));
  SyncFile other;
  EXPECT_EQ(h.upload(h.b, failed, "x", other), "SYNC_TRANSFER_CANCELLED");
  auto state = h.request(FileState{h.b, failed});
  ASSERT_EQ(code(state), "ok");
  EXPECT_TRUE(state->file_reply->cancelled);

  // B goes silent past 3 x 5 + 15 s while C keeps talking: B's pending reservation and
  // its unfinished upload go with it, and nothing of the record is ever logged.
  *h.now += 29'000;
  ASSERT_EQ(code(h.request(Heartbeat{h.c})), "ok");
  *h.now += 2'000;
  ASSERT_EQ(code(h.request(Heartbeat{h.c})), "ok");
  EXPECT_FALSE(h.hub.members.contains(h.b));
  EXPECT_FALSE(h.hub.auto_file_reservations.contains(gone));
  EXPECT_FALSE(h.hub.auto_file_reservations.contains(failed));
  EXPECT_FALSE(h.hub.uploads.contains(gone));
  EXPECT_TRUE(h.hub.change_log.empty());
  EXPECT_TRUE(h.spool_files().empty()) << h.spool_files().front();
}

TEST(HubReservations, LaterChangesMergeIntoAPendingReservationAndANarrowedScopeWithdrawsIt) {
  Hub h;
  const std::string kept = h.b + ":path-kept", narrowed = h.b + ":path-narrowed";
  ASSERT_EQ(code(h.request(AutoFileReserve{h.b, {path_change(kept)}})), "ok");
  // A later change of a pending record goes into its reservation, not into the log.
  SyncChange favourite{};
  favourite.key = kept;
  favourite.record_kind = SyncRecordKind::kPathFile;
  favourite.favorite = true;
  ASSERT_EQ(code(h.request(Exchange{h.b, 1, 0, {favourite}, std::nullopt, std::nullopt})), "ok");
  EXPECT_TRUE(h.hub.change_log.empty());
  EXPECT_EQ(h.hub.auto_file_reservations.at(kept).favorite, true);

  // Files switched off for the group: every pending reservation counts as withdrawn, and
  // a delivered file that has not reached everyone is withdrawn too.
  const std::string sent = h.b + ":path-sent";
  ASSERT_EQ(code(h.request(AutoFileReserve{h.b, {path_change(narrowed), path_change(sent)}})), "ok");
  SyncFile sent_file;
  ASSERT_EQ(h.upload(h.b, sent, "on its way", sent_file), "ok");
  SyncChange ready = path_change(sent);
  ready.file = sent_file;
  ASSERT_EQ(code(h.request(AutoFileReady{h.b, ready})), "ok");
  ASSERT_TRUE(h.hub.deliveries.contains(sent));
  ScopePatch off;
  off.flags[static_cast<std::size_t>(sync_scope_field_id("files").value() - 1)] = false;
  hub_apply_scope_update(h.hub, kHost, off);
  EXPECT_TRUE(h.hub.auto_file_reservations.at(narrowed).blocked);
  EXPECT_TRUE(hub_reservation_withdrawn(h.hub, narrowed));
  EXPECT_FALSE(h.hub.deliveries.contains(sent));
  EXPECT_TRUE(h.hub.withheld_keys.contains(sent));
  auto asked = h.request(FileRead{h.c, sent, 0});
  EXPECT_EQ(code(asked), "SYNC_TRANSFER_CANCELLED");
  EXPECT_TRUE(h.spool_files().empty()) << h.spool_files().front();
  SyncFile file;
  EXPECT_EQ(h.upload(h.b, narrowed, "late", file), "SYNC_TRANSFER_CANCELLED");
}

TEST(HubReservations, AScopeChangeWithdrawsOnlyTheSyncedFilesItNoLongerSends) {
  const auto flag = [](const char* name, bool on) {
    ScopePatch p;
    p.flags[static_cast<std::size_t>(sync_scope_field_id(name).value() - 1)] = on;
    return p;
  };
  struct Case {
    const char* name;
    bool collected;
    bool by_owner;  // the update is the owner's own (else C's)
    ScopePatch patch;
    bool withdrawn;
  };
  ScopePatch rule;
  rule.selection = marked_only_selection_rule();
  const Case cases[] = {
      {"files off", false, false, flag("files", false), true},
      {"clipboard files off, from the clipboard", true, false, flag("fileClipboardCollected", false), true},
      {"clipboard files off, saved by hand", false, false, flag("fileClipboardCollected", false), false},
      {"the owner's rule changed", false, true, rule, true},
      {"another member's rule changed", false, false, rule, false},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    SyncScope scope = files_scope();
    scope.flag("fileClipboardCollected") = true;
    Hub h(scope);
    const std::string key = h.b + ":path-x";
    SyncChange announced = path_change(key);
    announced.collected = k.collected;
    ASSERT_EQ(code(h.request(AutoFileReserve{h.b, {announced}})), "ok");
    SyncFile file;
    ASSERT_EQ(h.upload(h.b, key, "a synced file", file), "ok");
    SyncChange ready = announced;
    ready.file = file;
    ASSERT_EQ(code(h.request(AutoFileReady{h.b, ready})), "ok");
    ASSERT_TRUE(h.hub.deliveries.contains(key));
    hub_apply_scope_update(h.hub, k.by_owner ? h.b : h.c, k.patch);
    EXPECT_EQ(!h.hub.deliveries.contains(key), k.withdrawn);
    EXPECT_EQ(h.hub.withheld_keys.contains(key), k.withdrawn);
  }
}

// B's reference reached C and C tagged it; B quits before the host has fetched the file, a
// fourth member D joins, and B, started again, comes back knowing nothing and sends the
// reference again whole. B gets the group's state without the file; D, which lacks the
// record, and the host, which lacks the file, are offered it with the group's state; an
// edit made while B's file goes up still reaches those that have the record.
TEST(HubReservations, AReferenceSentAgainByItsOwnerKeepsTheGroupsStateAndOffersItsFileToThoseThatLackIt) {
  SyncScope scope = files_scope();
  scope.flag("fileTags") = true;
  Hub h(scope);
  const std::string key = h.b + ":path-report";
  const auto tagged = [&](std::vector<std::string> tags) {
    SyncChange c;
    c.key = key;
    c.record_kind = SyncRecordKind::kPathFile;
    c.organization = SyncOrganization{};
    c.organization->tags = std::move(tags);
    return c;
  };
  const auto ready_with = [&](const std::string& content) {
    SyncFile file;
    EXPECT_EQ(h.upload(h.b, key, content, file), "ok");
    SyncChange ready = path_change(key);
    ready.file = file;
    return code(h.request(AutoFileReady{h.b, ready}));
  };
  ASSERT_EQ(code(h.request(AutoFileReserve{h.b, {path_change(key)}})), "ok");
  ASSERT_EQ(ready_with("a referenced file"), "ok");
  ASSERT_EQ(code(h.request(FileReceived{h.c, key})), "ok");
  ASSERT_EQ(code(h.request(Exchange{h.c, 1, 0, {tagged({"paid"})}, std::nullopt, std::nullopt})), "ok");
  ASSERT_TRUE(h.hub.record_states.contains(key));

  const std::string dev_b = "00112233445566778899aabbccddeeff";
  h.hub.trusted_devices = {{dev_b, h.b}};
  ASSERT_EQ(code(h.request(Leave{h.b})), "ok");
  const std::string d = hub_join_member(h.hub, "D").value().peer_id;
  auto back = h.request(ResumeJoin{"B", dev_b, h.b, {}});
  ASSERT_EQ(code(back), "ok");
  ASSERT_EQ(code(h.request(AutoFileReserve{h.b, {path_change(key)}})), "ok") << "its own reference, sent again";
  auto pulled = h.request(Exchange{h.b, 1, back->cursor, {}, std::nullopt, std::nullopt});
  ASSERT_EQ(code(pulled), "ok");
  ASSERT_EQ(pulled->events.size(), 1u) << "the state once, though both the return and the send gave it back";
  EXPECT_FALSE(pulled->events[0].change.created);
  EXPECT_FALSE(pulled->events[0].change.file);
  EXPECT_EQ(pulled->events[0].change.organization->tags, std::vector<std::string>{"paid"});
  const HubReservation& again = h.hub.auto_file_reservations.at(key);
  EXPECT_EQ(again.recipients, (std::set<std::string>{d, kHost}));

  // C tags it again while B's file goes up: B and the host have the record and get the edit.
  const std::uint64_t before = h.hub.change_sequence;
  ASSERT_EQ(code(h.request(Exchange{h.c, 2, h.hub.members.at(h.c).acked_cursor, {tagged({"paid", "sent"})},
                                    std::nullopt, std::nullopt})),
            "ok");
  ASSERT_EQ(h.hub.change_sequence, before + 1);
  EXPECT_TRUE(h.hub.change_log.back().recipients.contains(h.b));
  EXPECT_TRUE(h.hub.change_log.back().recipients.contains(kHost));

  ASSERT_EQ(ready_with("a referenced file"), "ok");
  const ChangeLogEntry& offered = h.hub.change_log.back();
  EXPECT_EQ(offered.recipients, (std::unordered_set<std::string>{d, kHost}));
  ASSERT_TRUE(offered.change.created && offered.change.file);
  EXPECT_EQ(offered.change.organization->tags, (std::vector<std::string>{"paid", "sent"}));
  ASSERT_TRUE(h.hub.deliveries.contains(key));
  EXPECT_EQ(h.hub.deliveries.at(key).targets.size(), 2u);
  EXPECT_EQ(h.hub.record_states.at(key).organization->tags, (std::vector<std::string>{"paid", "sent"}));
}

// A reference a returning member lacks and only the host's store can give (`host_owed`): the
// host stages its file and it goes, with the group's state, to the members it is owed to that
// lack it, once; one that took the file in this session is not sent it again, and a failed
// staging leaves the record with the group.
TEST(HubReservations, AReferenceOwedToReturningMembersGoesFromTheHostOnlyToThoseThatLackIt) {
  SyncScope scope = files_scope();
  scope.flag("fileTags") = true;
  Hub h(scope);
  const std::string key = h.b + ":path-owed", failing = h.b + ":path-failing";
  const std::string content = "a referenced file";
  SyncFile file;
  for (const std::string& k : {key, failing}) {
    ASSERT_EQ(code(h.request(AutoFileReserve{h.b, {path_change(k)}})), "ok");
    ASSERT_EQ(h.upload(h.b, k, content, file), "ok");
    SyncChange ready = path_change(k);
    ready.file = file;
    ASSERT_EQ(code(h.request(AutoFileReady{h.b, ready})), "ok");
  }
  ASSERT_EQ(code(h.request(FileReceived{h.c, key})), "ok");
  const std::string d = hub_join_member(h.hub, "D").value().peer_id;
  ASSERT_FALSE(h.hub.members.at(d).known_keys.contains(key));
  h.hub.members.at(h.c).known_keys.erase(key);  // as after C's restart
  const std::map<std::string, std::set<std::string>> owed{{key, {h.c, d}}, {failing, {d}}};
  SyncChange rebuilt = path_change(key);
  rebuilt.organization = SyncOrganization{};
  rebuilt.organization->tags = std::vector<std::string>{"paid"};
  const SenderView view{scope, 0};
  const std::uint64_t logged = h.hub.change_sequence;
  const std::set<std::string> staged = hub_reserve_host_owed_files(h.hub, {rebuilt, path_change(failing)}, owed, view);
  ASSERT_EQ(staged, (std::set<std::string>{key, failing}));
  EXPECT_EQ(h.hub.auto_file_reservations.at(key).recipients, std::set<std::string>{d}) << "C took its file already";
  EXPECT_TRUE(h.hub.members.at(h.c).known_keys.contains(key));
  // C is given the group's state of it without the file, which it holds.
  ASSERT_EQ(h.hub.change_sequence, logged + 1);
  const ChangeLogEntry& state = h.hub.change_log.back();
  EXPECT_EQ(state.recipients, std::unordered_set<std::string>{h.c});
  EXPECT_EQ(state.change.key, key);
  EXPECT_FALSE(state.change.created);
  EXPECT_FALSE(state.change.file);
  EXPECT_EQ(state.change.organization, hub_own_path_state(h.hub.record_states.at(key))->organization);
  EXPECT_FALSE(h.hub.members.at(d).known_keys.contains(key)) << "known only with its file";
  EXPECT_TRUE(hub_reserve_host_owed_files(h.hub, {rebuilt}, owed, view).empty()) << "staged once";
  EXPECT_EQ(h.hub.auto_file_reservations.at(key).recipients, std::set<std::string>{d});

  // The host's staging of one fails: the record stays with the group, its key not withheld.
  ASSERT_EQ(code(hub_auto_file_failed(h.hub, kHost, failing, std::nullopt)), "ok");
  EXPECT_FALSE(h.hub.auto_file_reservations.contains(failing));
  EXPECT_FALSE(h.hub.withheld_keys.contains(failing));

  // Its owner leaves before the host has staged the file: the host's staging is its own.
  ASSERT_EQ(code(h.request(Leave{h.b})), "ok");
  // The host stages the other's file into the spool under the key, as its file thread does.
  ASSERT_TRUE(lan_upload_begin(*h.hub.spool, key, file));
  ASSERT_TRUE(lan_upload_write(*h.hub.spool, key, file.sha256, 0,
                               std::vector<std::uint8_t>(content.begin(), content.end())));
  lan_hub_offer_file(h.hub, key, file);
  hub_settle_deliveries(h.hub);
  SyncChange ready = rebuilt;
  ready.file = file;
  const std::uint64_t before = h.hub.change_sequence;
  ASSERT_EQ(code(hub_accept_auto_file_ready(h.hub, kHost, ready)), "ok");
  ASSERT_EQ(h.hub.change_sequence, before + 1);
  const ChangeLogEntry& offered = h.hub.change_log.back();
  EXPECT_EQ(offered.recipients, std::unordered_set<std::string>{d});
  ASSERT_TRUE(offered.change.created && offered.change.file);
  EXPECT_EQ(offered.change.organization->tags, std::vector<std::string>{"paid"});
  EXPECT_TRUE(h.hub.members.at(d).known_keys.contains(key));
  auto chunk = h.request(FileRead{d, key, 0});
  ASSERT_EQ(code(chunk), "ok");
  ASSERT_TRUE(chunk->file_reply->chunk);
  EXPECT_EQ(chunk->file_reply->chunk->size(), content.size());
  // Owed again (a repeated round): D has it now, nothing more goes out.
  EXPECT_TRUE(hub_reserve_host_owed_files(h.hub, {rebuilt}, owed, view).empty());
  EXPECT_EQ(h.hub.change_sequence, before + 1);
}

// A returning member that holds the file is owed only the group's state of it: with the hub's
// log full it is not taken as knowing the key but stays owed, and the next round with room logs it.
TEST(HubReservations, AStateOwedWithTheLogFullStaysOwedUntilARoundHasRoom) {
  Hub h;
  const std::string key = h.b + ":path-held";
  SyncFile file;
  ASSERT_EQ(code(h.request(AutoFileReserve{h.b, {path_change(key)}})), "ok");
  ASSERT_EQ(h.upload(h.b, key, "a referenced file", file), "ok");
  SyncChange ready = path_change(key);
  ready.file = file;
  ASSERT_EQ(code(h.request(AutoFileReady{h.b, ready})), "ok");
  ASSERT_EQ(code(h.request(FileReceived{h.c, key})), "ok");
  h.hub.members.at(h.c).known_keys.erase(key);  // as after C's restart
  const SenderView view{files_scope(), 0};
  const std::uint64_t room = h.hub.change_log_bytes, logged = h.hub.change_sequence;

  h.hub.change_log_bytes = kHubMaxLogBytes;
  EXPECT_TRUE(hub_reserve_host_owed_files(h.hub, {path_change(key)}, {{key, {h.c}}}, view).empty());
  EXPECT_EQ(h.hub.change_sequence, logged);
  EXPECT_FALSE(h.hub.members.at(h.c).known_keys.contains(key)) << "nothing logged, so not known";
  EXPECT_EQ(h.hub.host_owed, (std::map<std::string, std::set<std::string>>{{key, {h.c}}}));

  h.hub.change_log_bytes = room;
  const auto owed = std::exchange(h.hub.host_owed, {});  // as the host's next round takes it
  EXPECT_TRUE(hub_reserve_host_owed_files(h.hub, {path_change(key)}, owed, view).empty());
  ASSERT_EQ(h.hub.change_sequence, logged + 1);
  EXPECT_EQ(h.hub.change_log.back().recipients, std::unordered_set<std::string>{h.c});
  EXPECT_EQ(h.hub.change_log.back().change.key, key);
  EXPECT_TRUE(h.hub.members.at(h.c).known_keys.contains(key));
  EXPECT_TRUE(h.hub.host_owed.empty());
}

}  // namespace
}  // namespace tessmark::lan_sync::reservations_test
