// The sending side against a real store: snapshots of OCR records, paste items and path
// references, the changes that carry only what differs from the baseline, organisations and
// their wire keys, and the retention pass the appliers share.
#include <gtest/gtest.h>

#include <filesystem>

#include "lan_sync/data/export.h"
#include "lan_sync/wire/change_checks.h"
#include "records/record_sync.h"
#include "sync_store_fixture.h"

namespace tessmark::lan_sync {
namespace {

using testing::png_bytes;
using testing::all_on;
using testing::SyncStore;

// Plays the sending session for OCR records. Each call of next compares the stored record with the
// snapshot kept from the call before, so the calls in a test build on one another and their order
// matters. Use one instance per record, as there is a single baseline.
struct OcrExport {
  SyncStore& db;
  SyncScope scope = all_on();
  // Empty until the first successful build, which makes that first change describe the record as
  // new.
  std::optional<OcrSyncSnapshot> baseline;

  // Reads the record and builds its change against the baseline; the snapshot becomes the
  // next baseline, as the session keeps it.
  std::optional<SyncChange> next(const std::string& id) {
    auto out = db.write([&](storage::Connection& conn) -> storage::StorageResult<std::optional<SyncChange>> {
      auto row = lan_load_ocr_record_for_sync(conn, id);
      if (!row) return std::unexpected(row.error());
      // A record that is not found is a success without a change, and the baseline stays as it
      // was.
      if (!*row) return std::optional<SyncChange>();
      // The loader takes over the row and also sees the baseline; the row must not be used after
      // this line.
      auto snap = lan_load_ocr_versions(conn, db.store(), std::move(**row), baseline);
      if (!snap) return std::unexpected(snap.error());
      auto change = lan_build_ocr_change(conn, "P", db.store(), "P:" + id, *snap, baseline, scope);
      // This tests for success, not for a change: the baseline also advances when there was
      // nothing to send. The move must come after the build, which still reads the snapshot.
      if (change) baseline = std::move(*snap);
      return change;
    });
    EXPECT_TRUE(out.has_value()) << (out ? std::string() : out.error().display());
    // A storage error has been reported just above and then reads as "no change", so a test that
    // expects nothing still fails through that report.
    return out ? *out : std::nullopt;
  }
};

TEST(SyncExportOcr, AChangeCarriesOnlyWhatDiffersFromTheBaseline) {
  SyncStore db;
  const std::string png = png_bytes(4, 3, 1);
  db.ocr("r1", 1000, "hello", db.add_file("assets/r1.png", png));
  OcrExport ex{db, all_on(), std::nullopt};

  // Without a baseline every part is expected, including the ones that only say "none".
  auto first = ex.next("r1");
  ASSERT_TRUE(first);
  EXPECT_TRUE(first->created);
  EXPECT_EQ(first->timestamp, 1000);
  ASSERT_TRUE(first->content);
  EXPECT_EQ(first->content->result, "hello");
  ASSERT_TRUE(first->image);
  EXPECT_EQ(first->image->sha256, sha256_hex(png));
  EXPECT_EQ(sync_base64_decode(first->image->data), png);
  // An optional compared with false must hold a value, so a missing favourite would fail here.
  EXPECT_EQ(first->favorite, false);
  // A part has three states: absent means unchanged, present with an empty set means clear, and
  // present with a value means replace. That is why presence and set are checked separately.
  ASSERT_TRUE(first->annotation);
  EXPECT_FALSE(first->annotation->set);  // clear: a new record without annotation
  ASSERT_TRUE(first->organization);
  EXPECT_TRUE(first->organization->group && !first->organization->group->set);
  EXPECT_TRUE(check_sync_change_shape(*first).has_value());

  EXPECT_FALSE(ex.next("r1")) << "an unchanged record sends nothing";

  // A new version only: content alone.
  db.exec("INSERT INTO ocr_versions(id, record_pk, ordinal, result, timestamp_ms) SELECT 'v1', record_pk, 0, 'old', 900 "
          "FROM ocr_records WHERE id='r1'; UPDATE ocr_records SET row_version=row_version+1 WHERE id='r1'");
  // The change contains the content part again, with the current result and the one version
  // inserted above.
  auto version = ex.next("r1");
  ASSERT_TRUE(version);
  EXPECT_FALSE(version->created);
  EXPECT_FALSE(version->timestamp);
  ASSERT_TRUE(version->content);
  ASSERT_EQ(version->content->versions.size(), 1u);
  EXPECT_EQ(version->content->versions[0].id, "v1");
  EXPECT_FALSE(version->image || version->favorite || version->annotation || version->organization);

  // A favourite set and cleared again between two exchanges: nothing; a row version that rose
  // without a content change carries no content.
  db.exec("UPDATE ocr_records SET unknown_json=json_set(unknown_json,'$.favoriteAtMs',5), row_version=row_version+1 "
          "WHERE id='r1'; UPDATE ocr_records SET unknown_json=json_remove(unknown_json,'$.favoriteAtMs') WHERE id='r1'");
  // The comparison is between the states at two exchanges, not between the edits made in between:
  // row_version is one higher, but the favourite is back to what the baseline holds.
  EXPECT_FALSE(ex.next("r1"));
  db.exec("UPDATE ocr_records SET unknown_json=json_set(unknown_json,'$.favoriteAtMs',5), row_version=row_version+1 "
          "WHERE id='r1'");
  auto fav = ex.next("r1");
  ASSERT_TRUE(fav);
  EXPECT_EQ(fav->favorite, true);
  // row_version rose here as well, yet the content is equal to the baseline and stays out.
  EXPECT_FALSE(fav->content);

  // Organisation: tags (system tags never), note and a pin go as one organisation part.
  db.tag("t-b", "beta", "ocr_record_tags", "ocr_records", "record_pk", "r1");
  // Attached after beta but expected before it, so the order sent does not follow the order of
  // insertion.
  db.tag("t-a", "alpha", "ocr_record_tags", "ocr_records", "record_pk", "r1");
  db.tag("system:note", "system:note", "ocr_record_tags", "ocr_records", "record_pk", "r1");
  db.note("ocr", "r1", "a note");
  db.pin("history_pins", "ocr_records", "record_pk", "r1");
  auto org = ex.next("r1");
  // One call picks up all the edits above, because they are compared together as one organisation.
  ASSERT_TRUE(org && org->organization);
  EXPECT_EQ(org->organization->tags, (std::vector<std::string>{"alpha", "beta"}));
  EXPECT_EQ(org->organization->note, "a note");
  EXPECT_EQ(org->organization->pins, (SyncPins{true, false, false}));
  // The first exchange sent an explicit clear for the group. Now the baseline already says "no
  // group", so the part is absent.
  EXPECT_FALSE(org->organization->group) << "an ungrouped record with a base sends no group";

  // The image replaced: new image, and the annotation part again.
  const std::string png2 = png_bytes(5, 5, 9);
  // row_version is left alone on purpose of the check: a new image must be noticed by the file the
  // record points to.
  db.exec("UPDATE ocr_records SET image_asset_file_pk=" + std::to_string(db.add_file("assets/r1b.png", png2)) +
          " WHERE id='r1'");
  auto image = ex.next("r1");
  ASSERT_TRUE(image && image->image);
  EXPECT_EQ(image->image->sha256, sha256_hex(png2));
  // Annotations are stored by source image, so the new image starts without one and the receiver
  // is told to clear its own.
  EXPECT_TRUE(image->annotation && !image->annotation->set);

  // With `ocr` off a new version sends nothing; with `images` off nothing at all.
  ex.scope.flag("ocr") = false;
  db.exec("UPDATE ocr_records SET result='changed', row_version=row_version+1 WHERE id='r1'");
  EXPECT_FALSE(ex.next("r1"));
  ex.scope = all_on();
  ex.scope.flag("images") = false;
  // The favourite was set earlier, so removing it is a real difference from the baseline. Only the
  // scope keeps it from being sent.
  db.exec("UPDATE ocr_records SET unknown_json=json_remove(unknown_json,'$.favoriteAtMs') WHERE id='r1'");
  EXPECT_FALSE(ex.next("r1"));
}

TEST(SyncExportOcr, AnnotationsAreSentSetOrClearAsTheyChange) {
  SyncStore db;
  // Two files are needed: the source image the annotation belongs to and the rendered result that
  // is sent with it.
  const std::int64_t image = db.add_file("assets/a.png", png_bytes(4, 4, 2));
  const std::int64_t rendered = db.add_file("assets/annotations/a.png", png_bytes(4, 4, 3));
  db.ocr("a", 10, "t", image);
  db.exec("INSERT INTO annotation_documents(source_asset_file_pk, rendered_asset_file_pk, document_json, source_width, "
          "source_height, output_width, output_height, updated_at_ms) VALUES (" + std::to_string(image) + "," +
          std::to_string(rendered) + ", '{\"objects\":[],\"schemaVersion\":1,\"artboardWidth\":4,\"artboardHeight\":4,\"sourceLeft\":0,\"sourceTop\":0}', 4, 4, 4, 4, 7)");
  // The annotation row names only the source file, never the record, so the export has to find it
  // through the record's image.
  OcrExport ex{db, all_on(), std::nullopt};
  auto first = ex.next("a");
  ASSERT_TRUE(first && first->annotation && first->annotation->set);
  EXPECT_EQ(first->annotation->set->rendered.sha256, sha256_hex(png_bytes(4, 4, 3)));
  EXPECT_EQ(first->annotation->set->document["schemaVersion"], 1);

  // Only the output size changed: set again; documents equal in another member order: nothing.
  db.exec("UPDATE annotation_documents SET output_width=8, updated_at_ms=8");
  // Neither the document nor the rendered file changed, and row_version did not rise; the output
  // size going from 4 to 8 is enough.
  auto resized = ex.next("a");
  ASSERT_TRUE(resized && resized->annotation && resized->annotation->set);
  EXPECT_EQ(resized->annotation->set->output_width, 8u);
  db.exec("UPDATE annotation_documents SET document_json='{\"sourceTop\":0,\"sourceLeft\":0,\"artboardHeight\":4,\"artboardWidth\":4,\"schemaVersion\":1,\"objects\":[]}', updated_at_ms=9");
  // The newer updated_at_ms does not count as a difference either.
  EXPECT_FALSE(ex.next("a"));

  db.exec("DELETE FROM annotation_documents");
  // A deleted annotation must be sent as a clear. Leaving the part out would mean "unchanged" and
  // the receiver would keep its copy.
  auto removed = ex.next("a");
  ASSERT_TRUE(removed && removed->annotation);
  EXPECT_FALSE(removed->annotation->set);
}

TEST(SyncExportOcr, ContentChecksAndMissingRecords) {
  SyncStore db;
  db.ocr("many", 10, "t", db.add_file("assets/m.png", png_bytes(2, 2, 1)));
  std::string sql;
  // Builds one long batch of 129 inserts with ids v0 to v128, which is more versions than a change
  // may carry.
  for (int i = 0; i < 129; ++i)
    sql += "INSERT INTO ocr_versions(id, record_pk, ordinal, result, timestamp_ms) SELECT 'v" + std::to_string(i) +
           "', record_pk, " + std::to_string(i) + ", 'x', 1 FROM ocr_records WHERE id='many';";
  db.exec(sql);
  auto r = db.write([&](storage::Connection& conn) -> storage::StorageResult<std::optional<SyncChange>> {
    auto row = lan_load_ocr_record_for_sync(conn, "many");
    auto snap = lan_load_ocr_versions(conn, db.store(), std::move(**row), std::nullopt);
    // The refusal may come from loading the versions or from building the change; the test accepts
    // either.
    if (!snap) return std::unexpected(snap.error());
    return lan_build_ocr_change(conn, "P", db.store(), "P:many", *snap, std::nullopt, all_on());
  });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, storage::StorageError::Kind::kInvalidData);

  db.exec("UPDATE ocr_records SET deleted_at_ms=5 WHERE id='many'");
  auto gone = db.write([&](storage::Connection& conn) { return lan_load_ocr_record_for_sync(conn, "many"); });
  // Two levels: the query itself must succeed, and only the optional inside it is empty.
  ASSERT_TRUE(gone);
  EXPECT_FALSE(*gone) << "a soft-deleted record is not found";
}

TEST(SyncOrganization, ReadsGroupsTagsNotesAndPinsAndSharesWireKeys) {
  struct Case {
    const char* text;
    std::optional<records::Membership> want;
  };
  // A group is read from an object or from an array in the order id, name, position, creation
  // time. Extra members such as transferCount are ignored. A missing position, a position given as
  // text, or anything after the JSON value makes the whole text invalid.
  const Case cases[] = {
      {R"({"id":"g","name":"G","position":2})", records::Membership{"g", "G", 2, std::nullopt}},
      {R"(["g","G",2,null])", records::Membership{"g", "G", 2, std::nullopt}},
      {R"({"id":"g","name":"G","position":1,"createdAtMs":9,"transferCount":3})", records::Membership{"g", "G", 1, 9}},
      {R"({"id":"g","name":"G"})", std::nullopt},
      {R"({"id":"g","name":"G","position":"1"})", std::nullopt},
      {R"({"id":"g","name":"G","position":1} x)", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(records::membership_from_text(c.text), c.want);
  }

  SyncStore db;
  // This record carries its group in its own JSON, not in the stored groups that db.group fills;
  // both forms must read as the same type.
  db.ocr("legacy", 1, "t", std::nullopt, R"({"imageGroup":{"id":"lg","name":"Old","position":0}})");
  db.ocr("s1", 2, "t", std::nullopt);
  db.ocr("s2", 3, "t", std::nullopt);
  db.group("sg", "Stored", "ocr", {"s1", "s2"});
  db.pin("favorite_pins", "ocr_records", "record_pk", "s2");
  auto read = [&](const std::string& id) {
    auto r = db.write([&](storage::Connection& conn) {
      return records::record_organization_read(conn, storage::RecordKind::kOcr, id);
    });
    EXPECT_TRUE(r);
    return *r;
  };
  EXPECT_EQ(read("legacy").group, (records::Membership{"lg", "Old", 0, std::nullopt}));
  // s2 is the second id passed to db.group, and positions count from 0, hence 1.
  EXPECT_EQ(read("s2").group, (records::Membership{"sg", "Stored", 1, 5}));
  EXPECT_TRUE(read("s2").pinned_favorites);
  // An unknown id is not an error: it reads as an empty organisation.
  const auto none = read("no-such-id");
  EXPECT_FALSE(none.group);
  EXPECT_TRUE(none.tags.empty() && none.note.empty() && !none.pinned_history);

  // Two records of one group in one session carry one wire key: the namespace, ":" and the id.
  auto keys = db.write([&](storage::Connection& conn) -> storage::StorageResult<std::vector<std::string>> {
    // The tables are created before the first build and dropped at the end of the same write, so
    // both records are exported within one session.
    if (auto r = records::create_lan_session_tables(conn); !r) return std::unexpected(r.error());
    std::vector<std::string> out;
    for (const char* id : {"s1", "s2"}) {
      auto org = records::record_organization_read(conn, storage::RecordKind::kOcr, id);
      // Without a baseline the group part has to be present, which the chained access to the key
      // below relies on.
      auto change = lan_build_organization_change(conn, "P", SyncRecordKind::kOcr, *org, std::nullopt, all_on());
      if (!change) return std::unexpected(change.error());
      out.push_back((*change)->group->set->key);
    }
    // Changing only the collected mark sends nothing.
    auto org = records::record_organization_read(conn, storage::RecordKind::kOcr, "s1");
    // Copied before the mark is flipped, so that the mark is the sole difference between the two.
    auto base = *org;
    org->clipboard_collected = !org->clipboard_collected;
    auto quiet = lan_build_organization_change(conn, "P", SyncRecordKind::kOcr, *org, base, all_on());
    if (!quiet) return std::unexpected(quiet.error());
    // An unwanted change shows up as a third entry and fails the comparison at the end.
    if (*quiet) out.push_back("unexpected");
    if (auto r = records::drop_lan_session_tables(conn); !r) return std::unexpected(r.error());
    return out;
  });
  ASSERT_TRUE(keys) << keys.error().display();
  EXPECT_EQ(*keys, (std::vector<std::string>{"P:sg", "P:sg"}));
}

TEST(SyncOrganization, KeepsLocalEditsMadeSinceTheBaseline) {
  // Three states play together: baseline is what was last exchanged, before is the local state
  // ahead of an apply, and fresh is the state after it, which is to become the next baseline.
  records::RecordOrganization baseline;
  baseline.pinned_history = true;
  baseline.note = "base";
  records::RecordOrganization before = baseline;
  before.pinned_history = false;  // unpinned here since the baseline
  // Holds the local unpin together with the received note, as the store would after the apply.
  records::RecordOrganization fresh = before;
  fresh.note = "received";
  // A part where before differs from baseline was edited locally, so fresh gets the old baseline
  // value back. Here the pin returns to true while the store says false, and the next comparison
  // still finds the unpin to send. Keeping false would lose it.
  keep_local_organisation_changes(fresh, before, baseline);
  EXPECT_TRUE(fresh.pinned_history) << "the local edit still differs from the new baseline";
  // The note is "base" in both before and baseline, so there is no local edit and the received
  // text stands.
  EXPECT_EQ(fresh.note, "received") << "an untouched part takes what the apply wrote";
  records::RecordOrganization untouched = fresh;
  // Without a before state no local edit can be recognised, so the note is left alone.
  keep_local_organisation_changes(untouched, std::nullopt, baseline);
  EXPECT_EQ(untouched.note, fresh.note);
}

TEST(SyncExportPaste, TextAndImageItemsFollowTheirScopeFlags) {
  SyncStore db;
  db.paste_text("p1", 50, "pasted");
  db.paste_image("p2", 60, db.add_file("paste/p2.png", png_bytes(3, 3, 4)));
  // Unlike OcrExport this keeps no baseline: the caller passes one in and may take the snapshot
  // out for the next call.
  auto build = [&](const std::string& id, const std::optional<PasteSyncSnapshot>& base, const SyncScope& scope,
                   std::optional<PasteSyncSnapshot>* snap_out = nullptr) {
    auto r = db.write([&](storage::Connection& conn) -> storage::StorageResult<std::optional<SyncChange>> {
      auto snap = lan_load_paste_item_for_sync(conn, db.store(), id);
      if (!snap) return std::unexpected(snap.error());
      // Copied before the build, so the caller has the snapshot even if building fails.
      if (snap_out) *snap_out = **snap;
      return lan_build_paste_change(conn, "P", db.store(), "P:paste-" + id, **snap, base, scope);
    });
    EXPECT_TRUE(r) << r.error().display();
    return *r;
  };
  std::optional<PasteSyncSnapshot> base;
  // The baseline argument is empty while base only receives the snapshot, so this is still a first
  // export.
  auto first = build("p1", std::nullopt, all_on(), &base);
  ASSERT_TRUE(first);
  EXPECT_TRUE(first->created);
  EXPECT_EQ(first->record_kind, SyncRecordKind::kPasteText);
  EXPECT_EQ(first->text, "pasted");
  EXPECT_EQ(first->timestamp, 50);

  db.exec("UPDATE paste_items SET unknown_json=json_set(unknown_json,'$.favoriteAtMs',3) WHERE id='p1'");
  auto fav = build("p1", base, all_on());
  ASSERT_TRUE(fav);
  EXPECT_EQ(fav->favorite, true);
  // The text and the time equal those in the snapshot taken above, so the favourite travels alone.
  EXPECT_FALSE(fav->text || fav->timestamp);

  SyncScope no_images = all_on();
  no_images.flag("pasteImages") = false;
  // The item is new and would be sent; the flag for paste images alone holds it back. The next
  // call with all flags on proves that.
  EXPECT_FALSE(build("p2", std::nullopt, no_images));
  auto image = build("p2", std::nullopt, all_on());
  ASSERT_TRUE(image && image->image);
  EXPECT_EQ(image->record_kind, SyncRecordKind::kPasteImage);

}

TEST(SyncExportPath, ChoosesTheFileAndDescribesIt) {
  SyncStore db;
  const std::string original = db.tmp() + "/doc.txt";
  // The temporary stream closes at the end of the statement, so the 7 bytes are on disk before
  // anything reads the file.
  std::ofstream(original) << "content";
  db.path("f1", 70, original);
  db.path("gone", 71, db.tmp() + "/missing.txt");
  // The original is missing but a backup is recorded, relative to the data folder.
  db.path("backed", 72, db.tmp() + "/missing2.txt", "files/backup.txt");
  // Joins both steps in one result, so a failed load and a refused file both arrive as a storage
  // error, with the sync code in its message.
  auto choose = [&](const std::string& id) {
    return db.write([&](storage::Connection& conn) -> storage::StorageResult<std::string> {
      auto snap = lan_load_path_reference_for_sync(conn, id);
      if (!snap) return std::unexpected(snap.error());
      return lan_choose_path_file(db.store(), **snap);
    });
  };
  EXPECT_EQ(choose("f1"), original);
  auto gone = choose("gone");
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().message, "SYNC_FILE_UNAVAILABLE");
  // The original path wins when its file exists, as for f1; otherwise the backup is used, resolved
  // against the data folder.
  EXPECT_EQ(choose("backed"), db.data_dir() + "/files/backup.txt");

  std::filesystem::create_directories(db.tmp() + "/dir");
  // The link leads to a perfectly acceptable file, so a refusal must be due to the link itself and
  // not its target.
  std::filesystem::create_symlink(original, db.tmp() + "/link.txt");
  // An existing regular file, so its reserved name is the one reason to refuse it.
  std::ofstream(db.tmp() + "/CON.txt") << "x";
  struct Case {
    std::string path;
    std::string error;  // empty: described
  };
  // Paths that are not local and absolute are reported as unavailable, just like a missing file.
  // Something that exists but is a folder or a link gets a different code.
  const Case cases[] = {
      {original, ""},
      {"relative/doc.txt", "SYNC_FILE_UNAVAILABLE"},
      {"//server/share/doc.txt", "SYNC_FILE_UNAVAILABLE"},
      {"file:///tmp/doc.txt", "SYNC_FILE_UNAVAILABLE"},
      {db.tmp() + "/dir", "SYNC_FILE_NOT_REGULAR"},
      {db.tmp() + "/link.txt", "SYNC_FILE_NOT_REGULAR"},
      {db.tmp() + "/CON.txt", "SYNC_FILE_INVALID"},
      {db.tmp() + "/nothing", "SYNC_FILE_UNAVAILABLE"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    auto d = describe_sync_file(c.path);
    // Success is mapped to the empty string, so one comparison serves both outcomes.
    EXPECT_EQ(d ? "" : d.error().text(), c.error);
    if (d) {
      EXPECT_EQ(*d, (std::pair<std::string, std::uint64_t>{"doc.txt", 7}));
    }
  }
  const SyncChange change = lan_build_path_file_change("K:transfer-1", 70, false, SyncFile{"doc.txt", 7, std::string(64, 'a')});
  EXPECT_TRUE(check_sync_change_shape(change));
  // The favourite is sent as an explicit false; an empty optional would not equal it.
  EXPECT_EQ(change.favorite, false);
}

TEST(SyncExportTransferGroup, MatchesOnlyTheSendersCurrentGroup) {
  SyncStore db;
  for (const char* id : {"a", "b", "c"}) db.ocr(id, 1, "t", std::nullopt);
  db.group("g", "Trip", "ocr", {"a", "b"});
  // Describes b as stored: the second of two members, so position 1 and count 2, with the creation
  // time 5 that db.group writes.
  const TransferGroup good{"t1", "g", "Trip", 1, 2, 5};
  struct Case {
    const char* what;
    TransferGroup group;
    std::string record;
    bool ok;
  };
  // Copies the matching group and lets the caller alter the copy, so each failing case differs
  // from a valid one in a single field.
  auto with = [&](auto edit) {
    TransferGroup g = good;
    edit(g);
    return g;
  };
  // One accepted case, then one for each field that must agree with the sender's store. Even a
  // missing creation time is a mismatch.
  const Case cases[] = {
      {"matching", good, "b", true},
      {"other name", with([](TransferGroup& g) { g.name = "Other"; }), "b", false},
      {"other count", with([](TransferGroup& g) { g.count = 3; }), "b", false},
      {"other position", with([](TransferGroup& g) { g.position = 0; }), "b", false},
      {"other created", with([](TransferGroup& g) { g.created_at_ms.reset(); }), "b", false},
      {"unknown group", with([](TransferGroup& g) { g.source_id = "nope"; }), "b", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A new change each time, so a group attached by one case cannot be mistaken for the result of
    // the next.
    SyncChange change;
    auto r = attach_transfer_group(db.store(), storage::RecordKind::kOcr, c.record, c.group, change);
    EXPECT_EQ(r.has_value(), c.ok) << (r ? "" : r.error().text());
    if (c.ok) {
      EXPECT_EQ(change.group, c.group);
    } else {
      // Every mismatch gives the same code, an unknown group included: the group is no longer what
      // the transfer was started with.
      EXPECT_EQ(r.error().text(), "SYNC_TRANSFER_CHANGED");
    }
  }
  // Record a does belong to a stored group, but no transfer group is passed in, so the result is a
  // success without one.
  EXPECT_EQ(lan_resolve_local_groups(db.store(), storage::RecordKind::kOcr, "a", std::nullopt),
            LanResult<std::optional<TransferGroup>>(std::nullopt));
}

TEST(SyncRetentionPass, ArchivesByRuleAndKeepsOnlyTheSameKind) {
  SyncStore db;
  // The same id is used for an OCR record and a paste item, so that a keep list matching on the id
  // alone would be caught.
  db.ocr("same", 1000, "t", std::nullopt);
  db.paste_text("same", 1000, "x");
  records::RetentionArchiveSettings settings;
  // The clock is set to 400 days after the epoch. With an age of one day the limit lies at day
  // 399, and items stamped 1000 ms are far older.
  settings.fixed_now_ms = 400LL * 86'400'000;
  settings.ocr.age_enabled = true;
  settings.ocr.age_days = 0;  // counts as one day
  // A copy, so the age rule must be complete before this line for both kinds to share it.
  settings.paste = settings.ocr;
  const std::vector<std::pair<storage::RecordKind, std::string>> keep = {{storage::RecordKind::kOcr, "same"}};
  // The age rules are already on; the general archiving switch is still at its default and must
  // stop the pass by itself.
  auto off = db.write([&](storage::Connection& conn) { return records::run_retention_archive_pass(conn, settings, keep); });
  ASSERT_TRUE(off);
  EXPECT_TRUE(off->ocr.empty() && off->paste.empty()) << "archiving disabled changes nothing";
  settings.archiving_enabled = true;
  // Read before the pass, to show afterwards that the kept record was not written at all.
  const std::int64_t version = db.value("SELECT row_version FROM ocr_records WHERE id='same'");
  auto on = db.write([&](storage::Connection& conn) { return records::run_retention_archive_pass(conn, settings, keep); });
  ASSERT_TRUE(on) << on.error().display();
  EXPECT_TRUE(on->ocr.empty());
  EXPECT_EQ(on->paste, std::vector<std::string>{"same"});
  EXPECT_EQ(on->paste_count, 1u);
  EXPECT_EQ(db.value("SELECT row_version FROM ocr_records WHERE id='same'"), version);

  // With an empty keep list the OCR record is no longer protected and is archived as well.
  auto ocr = db.write([&](storage::Connection& conn) { return records::run_retention_archive_pass(conn, settings, {}); });
  ASSERT_TRUE(ocr);
  EXPECT_EQ(ocr->ocr, std::vector<std::string>{"same"});
  EXPECT_EQ(db.value("SELECT row_version FROM ocr_records WHERE id='same'"), version + 1);
  // The time written is the fixed clock of the settings, not the real time, which keeps the pass
  // repeatable.
  EXPECT_EQ(db.value("SELECT updated_at_ms FROM ocr_records WHERE id='same'"), *settings.fixed_now_ms);

  auto marks = db.write([&](storage::Connection& conn) -> storage::StorageResult<std::int64_t> {
    // Marks one existing and one missing record. Neither may fail: marking a missing id has to
    // pass without an error.
    if (auto r = records::mark_lan_sync_clipboard_collected(conn, storage::RecordKind::kOcr, "same", true); !r)
      return std::unexpected(r.error());
    if (auto r = records::mark_lan_sync_clipboard_collected(conn, storage::RecordKind::kOcr, "missing", true); !r)
      return std::unexpected(r.error());
    return records::next_ocr_sort_key(conn);
  });
  ASSERT_TRUE(marks);
  // The only OCR record was added with 1000, and the next key lies one above it.
  EXPECT_EQ(*marks, 1001);
  // Checks that the mark is stored as a JSON boolean, since json_type would name a number
  // differently. Without a WHERE this works because the table holds a single record.
  EXPECT_EQ(db.value("SELECT json_type(unknown_json,'$.lanSyncClipboardCollected')='true' FROM ocr_records"), 1);
}

}  // namespace
}  // namespace tessmark::lan_sync
