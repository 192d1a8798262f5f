// The pure steps of the member session: request batches at their count and size bounds,
// the trim of a received change to its scope, what two scopes both cover, and the
// status's written form.
#include <gtest/gtest.h>

#include "lan_sync/session/session.h"

namespace tessmark::lan_sync {
namespace {

// `n` ends up in the key, so changes with different `n` stay distinct, but the number of digits in
// `n` also changes the written length.
SyncChange text_change(std::size_t text_bytes, int n = 0) {
  SyncChange c;
  c.key = "dev:" + std::to_string(n);
  c.record_kind = SyncRecordKind::kPasteText;
  c.created = true;
  c.text = std::string(text_bytes, 'x');
  return c;
}

// A change whose written form is exactly `bytes` long.
SyncChange change_of_length(std::uint64_t bytes, int n = 0) {
  // The overhead is measured on an empty text with the same `n`, because the key's digits count
  // too. Each 'x' is then written as one byte, so the padding lands exactly on `bytes`. `bytes`
  // must be at least the overhead, or the unsigned subtraction wraps.
  const std::uint64_t overhead = *sync_change_written_length(text_change(0, n));
  return text_change(bytes - overhead, n);
}

std::vector<std::size_t> sizes(const std::vector<std::vector<SyncChange>>& batches) {
  std::vector<std::size_t> out;
  for (const auto& b : batches) out.push_back(b.size());
  return out;
}

TEST(SessionBatches, CountBoundAndEmptyInput) {
  struct Case { std::size_t changes; std::vector<std::size_t> batches; };
  // At most 200 changes go in a batch, and the last batch takes the remainder: 450 gives 200, 200
  // and 50. Empty input still yields one batch, an empty one, rather than no batches.
  const Case cases[] = {{0, {0}}, {1, {1}}, {200, {200}}, {201, {200, 1}}, {450, {200, 200, 50}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.changes);
    std::vector<SyncChange> changes;
    // Ten-byte texts keep the total far below the size bound, so only the count can cause a split
    // here.
    for (std::size_t i = 0; i < c.changes; ++i) changes.push_back(text_change(10, static_cast<int>(i)));
    auto batches = chunk_sync_changes(std::move(changes));
    ASSERT_TRUE(batches.has_value());
    EXPECT_EQ(sizes(*batches), c.batches);
  }
}

TEST(SessionBatches, SizeBoundCountsBracketsAndCommas) {
  // Alone: 75,481,086 bytes fill the array text exactly; one more cannot be sent.
  auto one = chunk_sync_changes({change_of_length(kBatchJsonLimit - 2)});
  // The two bytes taken off the limit are the array's brackets.
  ASSERT_TRUE(one.has_value());
  EXPECT_EQ(sizes(*one), std::vector<std::size_t>{1});
  // A single change that is too long cannot be split further, so the whole call fails instead of
  // skipping it.
  EXPECT_EQ(chunk_sync_changes({change_of_length(kBatchJsonLimit - 1)}).error().text(), "SYNC_MESSAGE_TOO_LARGE");
  // Two: brackets, comma and both texts at exactly the bound stay together; a byte more splits.
  const std::uint64_t a = 1000, b = kBatchJsonLimit - 3 - a;
  // 1000 + (limit - 1003) + 2 brackets + 1 comma comes to exactly the limit.
  auto together = chunk_sync_changes({change_of_length(a, 1), change_of_length(b, 2)});
  ASSERT_TRUE(together.has_value());
  EXPECT_EQ(sizes(*together), std::vector<std::size_t>{2});
  // With 1001 the sum is one byte over, yet each change fits alone, so the result is two batches
  // and not an error.
  auto split = chunk_sync_changes({change_of_length(a + 1, 1), change_of_length(b, 2)});
  ASSERT_TRUE(split.has_value());
  EXPECT_EQ(sizes(*split), (std::vector<std::size_t>{1, 1}));
  // The count is the wire writer's: escapes count as written.
  SyncChange escaped = text_change(0);
  // The explicit length takes exactly three characters: a quote, a newline and a control byte.
  // JSON must escape all three, so a count of raw text bytes would come out too small.
  escaped.text = std::string("\"\n\x01", 3);
  EXPECT_EQ(*sync_change_written_length(escaped), serialize_sync_change(escaped).size());
}

TEST(SessionBatches, AFullLastBatchStillFitsBesideALongScopePatch) {
  ScopeChange change;
  SelectionRule rule = default_selection_rule();
  rule.all_groups = false;
  rule.groups = true;
  // Counting from 1000 keeps every suffix at four digits, so the 128 keys are distinct and 254
  // bytes each: 32,512 bytes of key text before quotes and commas.
  for (int i = 0; i < 128; ++i) rule.group_keys.push_back(std::string(250, 'k') + std::to_string(1000 + i));
  change.patch.selection = rule;
  change.interval_seconds = 10;
  const std::string peer(32, 'b');
  const std::uint64_t limit = exchange_batch_limit(peer, change);
  // If the patch did not lower the limit, the checks below would prove nothing, so the test stops
  // here.
  ASSERT_LT(limit, kBatchJsonLimit) << "the patch needs more room than the usual envelope";
  EXPECT_EQ(exchange_batch_limit(peer, std::nullopt), kBatchJsonLimit);
  // `batch_text` is the length of the whole array text, so the single change inside it is two
  // bytes shorter for the brackets.
  auto request = [&](std::uint64_t batch_text) {
    Exchange e{peer, 1, 0, {change_of_length(batch_text - 2)}, change.interval_seconds, change.patch};
    return request_json(e);
  };
  EXPECT_TRUE(request(limit).has_value()) << "a batch at the lowered bound is sent";
  EXPECT_EQ(request(kBatchJsonLimit).error().text(), "SYNC_MESSAGE_TOO_LARGE") << "the plain bound would not fit";
  // The chunker has to be given the lowered limit; the boundary is then the same as with the
  // default one, two bytes for brackets and one more byte fails.
  auto batches = chunk_sync_changes({change_of_length(limit - 2)}, limit);
  ASSERT_TRUE(batches.has_value());
  EXPECT_EQ(chunk_sync_changes({change_of_length(limit - 1)}, limit).error().text(), "SYNC_MESSAGE_TOO_LARGE");
}

// Every flag is switched on first and the named ones are set afterwards, so a case lists only its
// exceptions. The selection rule stays at its default.
SyncScope scope_with(std::initializer_list<std::pair<std::string_view, bool>> flags) {
  SyncScope s = default_sync_scope();
  for (auto& f : s.flags) f = true;
  for (const auto& [name, on] : flags) s.flag(name) = on;
  return s;
}

TEST(SessionTrim, KeepsOnlyWhatTheScopeAdmits) {
  SyncOrganization selection_only;
  selection_only.selection_generation = 4;
  selection_only.selection_rule = std::string(64, 'a');
  // The copy keeps the generation and rule as well, so the note is the only difference between the
  // two organizations.
  SyncOrganization with_note = selection_only;
  with_note.note = "n";
  struct Case {
    std::string name;
    SyncRecordKind kind;
    bool created;
    bool image, text, file, content;
    std::optional<SyncOrganization> organization;
    SyncScope scope;
    bool full;
    bool answer;
    bool organization_left;
  };
  // The values are positional: after the kind come created, image, text, file, content, the
  // organization and the scope, then `full`, the expected answer and whether the organization is
  // left. A newly created OCR record without its image is refused even though it has content,
  // while an update with the same content passes.
  const Case cases[] = {
      {"not admitted keeps nothing", SyncRecordKind::kOcr, false, true, false, false, true, with_note, scope_with({}),
       false, false, false},
      {"new ocr without image", SyncRecordKind::kOcr, true, false, false, false, true, std::nullopt, scope_with({}),
       true, false, false},
      {"ocr update with content", SyncRecordKind::kOcr, false, false, false, false, true, std::nullopt,
       scope_with({}), true, true, false},
      {"ocr content off", SyncRecordKind::kOcr, false, false, false, false, true, std::nullopt,
       scope_with({{"ocr", false}}), true, false, false},
      {"selection-only organization goes", SyncRecordKind::kPasteText, false, false, false, false, false,
       selection_only, scope_with({}), true, false, false},
      {"note kept under pasteNotes", SyncRecordKind::kPasteText, false, false, false, false, false, with_note,
       scope_with({}), true, true, true},
      {"note dropped without pasteNotes", SyncRecordKind::kPasteText, false, false, false, false, false, with_note,
       scope_with({{"pasteNotes", false}}), true, false, false},
      {"paste image without pasteImages", SyncRecordKind::kPasteImage, false, true, false, false, false,
       std::nullopt, scope_with({{"pasteImages", false}}), true, false, false},
      {"new path file without file", SyncRecordKind::kPathFile, true, false, false, false, false, std::nullopt,
       scope_with({}), true, false, false},
      {"new path file with file", SyncRecordKind::kPathFile, true, false, false, true, false, std::nullopt,
       scope_with({}), true, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SyncChange ch;
    ch.key = "dev:1";
    ch.record_kind = c.kind;
    ch.created = c.created;
    ch.timestamp = 7;
    if (c.image) ch.image = SyncImage{std::string(64, '0'), "AA=="};
    if (c.text) ch.text = "t";
    if (c.file) ch.file = SyncFile{"a.txt", 1, std::string(64, '0')};
    if (c.content) ch.content = SyncContent{};
    ch.organization = c.organization;
    // The trim edits `ch` in place and its answer says whether anything worth keeping is left, so
    // both the result and the remaining fields are checked.
    EXPECT_EQ(sync_change_trim(c.scope, ch, c.full), c.answer);
    EXPECT_EQ(ch.organization.has_value(), c.organization_left);
    EXPECT_EQ(ch.timestamp, 7) << "the timestamp always stays";
    if (!c.full) {
      // The case that is not full starts with an image and content, so this shows they are really
      // cleared.
      EXPECT_FALSE(ch.image || ch.content || ch.text || ch.file);
    }
  }
}

TEST(SessionScopes, RulesChangedKeepsOnlyWhatBothCover) {
  SyncScope old_scope = scope_with({{"files", false}});
  old_scope.selection.tag_names = {"a", "b"};
  SyncScope same = sync_scope_common(old_scope, old_scope);
  EXPECT_EQ(same, old_scope);
  SyncScope reordered = old_scope;
  // The same tags in another order already count as a changed rule; rules are compared as written
  // and not as sets.
  reordered.selection.tag_names = {"b", "a"};
  reordered.flag("files") = true;    // on only in the new one: stays off
  reordered.flag("images") = false;  // off in the new one: off
  // A flag survives only if both scopes have it on, whichever side turned it off. The selection
  // rules are not intersected: once they differ, the tag names are dropped.
  SyncScope both = sync_scope_common(old_scope, reordered);
  EXPECT_TRUE(both.selection.marked_only) << "a changed rule falls back to marked records only";
  EXPECT_TRUE(both.selection.tag_names.empty());
  EXPECT_FALSE(both.flag("files"));
  EXPECT_FALSE(both.flag("images"));
  EXPECT_TRUE(both.flag("ocr"));
}

TEST(SessionStatus, WrittenFormKeepsKeyOrderAndPresenceRules) {
  LanSyncStatus empty;
  empty.device_name = "Desk \"B\"\x01";
  empty.scope = Json::object();
  // Unset values such as the peer ids are written as null, but `incomingFiles`, `fileSession` and
  // `activeFileTransfers` are left out entirely while unset.
  EXPECT_EQ(serialize_lan_sync_status(empty),
            R"({"state":"stopped","deviceName":"Desk \"B\"\u0001","localPeerId":null,"coordinatorPeerId":null,)"
            R"("invitation":null,"intervalSeconds":5,"scope":{},"peers":[],"lastSyncAt":null,"error":null,)"
            R"("sentChanges":0,"receivedChanges":0,"fileWarnings":[],"warnings":[],"conflicts":0,"selectionReport":null})");
  LanSyncStatus full = empty;
  full.device_name = "B";
  full.incoming_files.push_back({3, "p", std::nullopt, "a.txt", 10, 4, "receiving", std::nullopt});
  full.file_session = 2;
  // Presence decides and not truth: once set, false is written too.
  full.active_file_transfers = false;
  full.selection_report = SelectionReport{1, 2, 3};
  // Only the tail is compared. It ends with the object's closing brace, so it also pins
  // `selectionReport` as the last key, after the optional ones.
  const std::string text = serialize_lan_sync_status(full);
  EXPECT_NE(text.find(R"("incomingFiles":[{"sequence":3,"peerId":"p","peerName":null,"name":"a.txt","size":10,)"
                      R"("bytes":4,"phase":"receiving","error":null}],"fileSession":2,"activeFileTransfers":false,)"
                      R"("selectionReport":{"eligible":1,"skippedExisting":2,"skippedCategory":3}})"),
            std::string::npos)
      << text;
}

}  // namespace
}  // namespace tessmark::lan_sync
