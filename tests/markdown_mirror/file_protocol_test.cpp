// The mirror's file protocol on a real folder: safe joins refuse names and links that lead
// out, guarded writes never replace a file the mirror did not write, replaced and retired
// files go to the trash with receipts, interrupted operations settle from what is on disk,
// and the state, receipt and cache readers are strict where they must be.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "markdown_mirror/markdown_mirror.h"
#include "support/hash.h"
#include "testing/temp_dir.h"

namespace tessmark::markdown_mirror {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

// A missing file reads as an empty string, so comparing with non-empty text also proves that the
// file is there.
std::string read(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}
void write(const std::string& path, const std::string& text) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << text;
}
std::vector<std::string> temp_files(const std::string& root) {
  std::vector<std::string> out;
  for (auto& e : fs::recursive_directory_iterator(root))
    if (e.path().filename().string().starts_with(".tessmark-mirror-") && e.path().extension() == ".tmp")
      out.push_back(e.path().string());
  return out;
}

// Both paths are made canonical because the mirror refuses a base reached through a link, which a
// temporary directory may be. State sits beside root, so walks over root do not meet state files.
struct Folders {
  TempDir dir;
  std::string root, state;
  Folders() {
    root = fs::canonical(dir.path()).string() + "/root";
    state = fs::canonical(dir.path()).string() + "/state";
    fs::create_directories(root);
    fs::create_directories(state);
  }
};

TEST(MirrorSafeJoin, RefusesNamesAndLinksThatLeaveTheBase) {
  Folders f;
  fs::create_directories(f.root + "/a");
  write(f.root + "/file", "x");
  fs::create_directories(f.root + "/a/folder.md");
  fs::create_directories(f.dir / "outside");
  fs::create_symlink(f.dir / "outside", f.root + "/link");
  struct Case {
    const char* name;
    bool ok;
  };
  // A dot segment is accepted inside a name but not at its start. The last four names fail because
  // of what is on disk: a regular file used as a folder, a link as parent, a link as target, and a
  // folder where the file would go.
  const Case cases[] = {{"a/b.md", true},     {"a/./b.md", true},  {"a\\b.md", false}, {"a:b.md", false},
                        {"../b.md", false},   {"./b.md", false},   {"/b.md", false},   {"", false},
                        {"file/b.md", false}, {"link/b.md", false}, {"link", false},   {"a/folder.md", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto joined = mirror_safe_join(f.root, c.name, false);
    EXPECT_EQ(joined.has_value(), c.ok) << (joined ? *joined : joined.error());
    if (!c.ok && joined.error() != "mirror_unsafe_path") ADD_FAILURE() << joined.error();
  }
  EXPECT_EQ(*mirror_safe_join(f.root, "a/./b.md", false), f.root + "/a/b.md");
  // A base that is not canonical (through a link) refuses every name.
  EXPECT_EQ(mirror_safe_join(f.root + "/link", "x.md", false).error(), "mirror_unsafe_path");
  // The last argument decides whether missing parents are made: with false the join just names
  // x/y/z.md and leaves the disk alone, with true x/y exists afterwards.
  EXPECT_EQ(mirror_safe_join(f.root, "x/y/z.md", false).value(), f.root + "/x/y/z.md");
  EXPECT_FALSE(fs::exists(f.root + "/x"));
  EXPECT_TRUE(mirror_safe_join(f.root, "x/y/z.md", true).has_value());
  EXPECT_TRUE(fs::is_directory(f.root + "/x/y"));
  // A day takes over the whole key, and kind and id do not enter it. Without a day the key is the
  // hash of kind, colon and id.
  EXPECT_EQ(mirror_entry_key({RecordKind::kOcr, "", "2024-05-01"}), sha256_hex("daily:2024-05-01"));
  EXPECT_EQ(mirror_entry_key({RecordKind::kPaste, "abc", std::nullopt}), sha256_hex("paste:abc"));
}

TEST(MirrorGuardedWrite, WritesOnlyOverTheMirrorsOwnFileAndTrashesTheOldVersion) {
  Folders f;
  // The braces fill two empty optionals, then kind, id, files and pending; files maps a path
  // relative to root to the digest of the bytes last written there.
  Entry entry{std::nullopt, std::nullopt, RecordKind::kPaste, "p1", {}, std::nullopt};
  const std::string page = "notes/2024/05/page.md";
  auto first = mirror_file_write_guarded(f.root, f.state, entry, page, "one\n");
  ASSERT_TRUE(first && first->written && !first->trash) << (first ? "" : first.error());
  EXPECT_EQ(entry.files.at(page), sha256_hex("one\n"));
  EXPECT_FALSE(entry.pending);
  // Same content: nothing written, nothing saved.
  const auto state_file = f.state + "/" + mirror_entry_key(entry.identity()) + ".json";
  const auto before = fs::last_write_time(state_file);
  auto same = mirror_file_write_guarded(f.root, f.state, entry, page, "one\n");
  ASSERT_TRUE(same && !same->written);
  EXPECT_EQ(fs::last_write_time(state_file), before);
  // New content: the old version is in the trash with a receipt holding its digest.
  auto second = mirror_file_write_guarded(f.root, f.state, entry, page, "two\n");
  ASSERT_TRUE(second && second->written && second->trash);
  EXPECT_EQ(read(f.root + "/" + page), "two\n");
  EXPECT_EQ(read(f.root + "/" + *second->trash), "one\n");
  // The trash path is relative to root and ends in the page's own path. Its receipt is found by
  // hashing that whole string, so the two must agree byte for byte.
  EXPECT_TRUE(second->trash->starts_with(".trash/") && second->trash->ends_with("/" + page));
  auto receipt = mirror_trash_receipt_read(f.state + "/trash/" + sha256_hex(*second->trash) + ".json");
  ASSERT_TRUE(receipt && *receipt);
  EXPECT_EQ((*receipt)->digest, sha256_hex("one\n"));
  // A user's edit is never overwritten, and a file the mirror never wrote is not taken over.
  write(f.root + "/" + page, "mine\n");
  // The entry still records the digest of the second version while the disk holds other bytes;
  // that mismatch is what marks the file as the user's.
  EXPECT_EQ(mirror_file_write_guarded(f.root, f.state, entry, page, "three\n").error(), "mirror_conflict");
  EXPECT_EQ(read(f.root + "/" + page), "mine\n");
  write(f.root + "/notes/stray.md", "stray");
  EXPECT_EQ(mirror_file_write_guarded(f.root, f.state, entry, "notes/stray.md", "x").error(), "mirror_conflict");
  // A user's deletion: written again, without a trash copy.
  fs::remove(f.root + "/" + page);
  auto again = mirror_file_write_guarded(f.root, f.state, entry, page, "four\n");
  ASSERT_TRUE(again && again->written && !again->trash);
  // A folder at the target is refused.
  fs::create_directories(f.root + "/notes/dir.md");
  EXPECT_EQ(mirror_file_write_guarded(f.root, f.state, entry, "notes/dir.md", "x").error(), "mirror_unsafe_path");
  EXPECT_TRUE(temp_files(f.root).empty());
}

TEST(MirrorRetire, MovesOnlyUnchangedFilesAndResolutionsLeaveNoReceipt) {
  Folders f;
  Entry entry{std::nullopt, std::nullopt, RecordKind::kOcr, "o1", {}, std::nullopt};
  ASSERT_TRUE(mirror_file_write_guarded(f.root, f.state, entry, "a.md", "a"));
  ASSERT_TRUE(mirror_file_write_guarded(f.root, f.state, entry, "b.md", "b"));
  write(f.root + "/b.md", "edited");
  EXPECT_EQ(mirror_file_retire(f.root, f.state, entry, "b.md", std::nullopt).error(), "mirror_conflict");
  EXPECT_EQ(read(f.root + "/b.md"), "edited");
  auto moved = mirror_file_retire(f.root, f.state, entry, "a.md", std::nullopt);
  ASSERT_TRUE(moved && *moved);
  EXPECT_FALSE(fs::exists(f.root + "/a.md"));
  EXPECT_FALSE(entry.files.contains("a.md"));
  // With the digest the conflict snapshot found, the edited copy goes aside without a receipt.
  auto snap = mirror_entry_conflicts(f.root, entry, "rev");
  ASSERT_TRUE(snap);
  ASSERT_EQ(snap->changed.size(), 1u);
  // directory_iterator throws on a missing folder, so this count relies on the retirement of a.md
  // having already put a receipt in the state's trash folder.
  const auto receipts_before = std::distance(fs::directory_iterator(f.state + "/trash"), {});
  ASSERT_TRUE(mirror_file_retire(f.root, f.state, entry, "b.md", snap->changed.at("b.md")).value());
  EXPECT_EQ(std::distance(fs::directory_iterator(f.state + "/trash"), {}), receipts_before);
  // Already gone: only forgotten.
  entry.files["gone.md"] = sha256_hex("x");
  EXPECT_FALSE(mirror_file_retire(f.root, f.state, entry, "gone.md", std::nullopt).value());
  EXPECT_FALSE(entry.files.contains("gone.md"));
}

TEST(MirrorPendingSettle, FinishesOrUndoesInterruptedOperationsFromWhatIsOnDisk) {
  struct Case {
    const char* name;
    bool write_new, move_old;  // what happened on disk before the "crash"
    bool retirement;
    std::optional<std::string> file_after;  // content expected at the path after settling
    bool recorded_after;
  };
  const Case cases[] = {
      {"write interrupted after the move to the trash", false, true, false, "old", true},
      {"write interrupted after the new file was in place", true, true, false, "new", true},
      {"write interrupted before anything moved", false, false, false, "old", true},
      {"retirement interrupted after the move", false, true, true, std::nullopt, false},
      {"retirement interrupted before the move", false, false, true, "old", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Folders f;
    Entry entry{std::nullopt, std::nullopt, RecordKind::kOcr, "x", {}, std::nullopt};
    ASSERT_TRUE(mirror_file_write_guarded(f.root, f.state, entry, "p.md", "old"));
    const std::string trash = ".trash/0123456789abcdef0123456789abcdef/p.md";
    // The journal holds the path, the old digest, the new digest and the trash path; a missing new
    // digest marks a retirement. If p.md is gone and a new file was due, settling brings the old
    // one back from the trash. If p.md already matches the new digest, the write counts as done.
    entry.pending = Pending{"p.md", sha256_hex("old"), c.retirement ? std::nullopt : std::optional(sha256_hex("new")), trash};
    if (c.move_old) {
      fs::create_directories(f.root + "/.trash/0123456789abcdef0123456789abcdef");
      // The move has to come before the new file is written, or the rename would carry the new
      // bytes to the trash.
      fs::rename(f.root + "/p.md", f.root + "/" + trash);
    }
    if (c.write_new) write(f.root + "/p.md", "new");
    ASSERT_TRUE(mirror_pending_settle(f.root, f.state, entry));
    EXPECT_FALSE(entry.pending);
    if (c.file_after) {
      EXPECT_EQ(read(f.root + "/p.md"), *c.file_after);
    } else {
      EXPECT_FALSE(fs::exists(f.root + "/p.md"));
    }
    EXPECT_EQ(entry.files.contains("p.md"), c.recorded_after);
    if (c.recorded_after) {
      EXPECT_EQ(entry.files.at("p.md"), sha256_hex(*c.file_after));
    }
    // Settling must reach the state file too: the reloaded entry has to equal the one in memory,
    // or a later start would find the old journal again.
    auto saved = mirror_state_deserialize(f.state + "/" + mirror_entry_key(entry.identity()) + ".json");
    ASSERT_TRUE(saved && *saved);
    EXPECT_EQ(**saved, entry);
  }
  // A journal without a trash path whose file now holds the user's content stays and conflicts.
  Folders f;
  // The user's bytes match neither the absent old digest nor the new one, so the settle can
  // neither finish nor undo the write.
  Entry entry{std::nullopt, std::nullopt, RecordKind::kOcr, "y", {}, Pending{"q.md", std::nullopt, sha256_hex("n"), std::nullopt}};
  write(f.root + "/q.md", "user");
  EXPECT_EQ(mirror_pending_settle(f.root, f.state, entry).error(), "mirror_conflict");
  EXPECT_TRUE(entry.pending);
}

TEST(MirrorCleanup, DeletesOnlyRegisteredUnchangedCopiesAndRefusesAStaleReview) {
  Folders f;
  Entry entry{std::nullopt, std::nullopt, RecordKind::kOcr, "z", {}, std::nullopt};
  // Three writes to one path leave two trash copies: writing 2 moves 1 away and writing 3 moves 2.
  // The live 3 is not counted, which gives the 2 copies and 2 bytes below.
  for (const char* v : {"1", "2", "3"}) ASSERT_TRUE(mirror_file_write_guarded(f.root, f.state, entry, "p.md", v));
  auto review = mirror_cleanup_preview(f.root, f.state, INT64_MAX);
  ASSERT_TRUE(review) << review.error();
  EXPECT_EQ(review->count, 2u);
  EXPECT_EQ(review->bytes, 2u);
  // An old copy edited in the trash is never listed.
  std::string edited;
  for (auto& e : fs::recursive_directory_iterator(f.root + "/.trash"))
    if (e.is_regular_file() && read(e.path()) == "1") edited = e.path();
  write(edited, "changed");
  // The review was taken before the edit, so the purge refuses as a whole. The fresh count of 1
  // then shows that the untouched copy was not deleted by the refused call.
  EXPECT_EQ(mirror_cleanup_purge(f.root, f.state, *review).error(), "mirror_settings_changed");
  auto fresh = mirror_cleanup_preview(f.root, f.state, INT64_MAX);
  ASSERT_TRUE(fresh);
  EXPECT_EQ(fresh->count, 1u);
  EXPECT_EQ(mirror_cleanup_purge(f.root, f.state, *fresh).value(), 1u);
  EXPECT_EQ(read(edited), "changed");
  // While an entry has a pending write nothing is offered.
  entry.pending = Pending{"p.md", std::nullopt, std::nullopt, std::nullopt};
  // The preview is given folders and no entry, so the journal has to be saved for it to be seen.
  ASSERT_TRUE(mirror_state_entry_write(f.state, entry));
  EXPECT_EQ(mirror_cleanup_preview(f.root, f.state, INT64_MAX)->count, 0u);
}

TEST(MirrorStateFiles, EntryReaderIsStrictAndWriterFormIsStable) {
  Folders f;
  Entry entry{std::nullopt, std::nullopt, RecordKind::kPaste, "p", {}, std::nullopt};
  // Empty fields are written as null instead of being left out, and the crash test of the mirror
  // passes searches the saved files for this exact pending text.
  EXPECT_EQ(mirror_entry_text(entry),
            "{\n  \"day\": null,\n  \"projection\": null,\n  \"kind\": \"paste\",\n  \"id\": \"p\",\n  \"files\": {},\n"
            "  \"pending\": null\n}");
  struct Case {
    const char* text;
    bool ok;
  };
  // The files map is required, while day, projection and pending may be missing. An unknown key, a
  // repeated key, a byte order mark and text after the object are each refused, since a misread
  // entry could make a user's file look like the mirror's own.
  const Case cases[] = {
      {R"({"kind":"ocr","id":"a","files":{}})", true},
      {R"({"kind":"ocr","id":"a"})", false},
      {R"({"kind":"ocr","id":"a","files":{},"extra":1})", false},
      {R"({"kind":"ocr","id":"a","id":"b","files":{}})", false},
      {"\xEF\xBB\xBF{\"kind\":\"ocr\",\"id\":\"a\",\"files\":{}}", false},
      {R"({"kind":"ocr","id":"a","files":{},"pending":{"path":"p"}})", true},
      {R"({"kind":"ocr","id":"a","files":{}} x)", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    write(f.state + "/e.json", c.text);
    auto read_back = mirror_state_deserialize(f.state + "/e.json");
    EXPECT_EQ(read_back.has_value(), c.ok);
    if (!c.ok) {
      EXPECT_EQ(read_back.error(), "mirror_invalid_state");
    }
  }
  fs::create_directories(f.state + "/dir.json");
  EXPECT_EQ(mirror_state_deserialize(f.state + "/dir.json").error(), "mirror_invalid_state");
  // The seen cache: damaged files read as empty, a repeated record key keeps the later record.
  EXPECT_FALSE(mirror_seen_cache_parse(R"({"verifiedAt":1,"verifiedAt":2})"));
  // One negative number spoils the whole cache rather than a single record.
  EXPECT_FALSE(mirror_seen_cache_parse(R"({"records":{"k":{"files":{"a":[1,-2]}}}})"));
  // A record may be an object or an array whose first element is the fingerprint. Unlike in the
  // entry reader, an unknown top-level key is ignored here.
  auto cache = mirror_seen_cache_parse(R"({"records":{"k":{"fingerprint":"a"},"k":["b"]},"later":true})");
  ASSERT_TRUE(cache);
  EXPECT_EQ(cache->records.at("k").fingerprint, "b");
  EXPECT_EQ(mirror_seen_cache_parse("[]")->verified_at, 0);
}

TEST(MirrorConfig, LoadRefusesDamagedFilesAndIgnoresOnesFromAnotherDataDirectory) {
  TempDir dir;
  const std::string data = fs::canonical(dir.path()).string();
  auto config = mirror_config_load(data);
  ASSERT_TRUE(config);
  EXPECT_FALSE(config->enabled);
  EXPECT_EQ(config->source, mirror_source_digest(data));
  EXPECT_EQ(mirror_config_revision(*config), mirror_config_revision(*mirror_config_load(data)));
  const std::string file = data + "/markdown-mirror.json";
  // Its source digest is not that of this data directory, so the file is passed over and the
  // mirror stays off, where a damaged file would be an error.
  Config foreign;
  foreign.enabled = true;
  foreign.directory = "/tmp";
  foreign.mirror_id = std::string(32, 'a');
  foreign.source = std::string(64, '0');
  write(file, mirror_config_file_json(foreign).dump(2));
  EXPECT_FALSE(mirror_config_load(data)->enabled);
  const std::string digest = mirror_source_digest(data);
  // The first four texts carry the right source, so each fails on its own value: a size of 0, a
  // retention of 3651 days, a malformed mirror id, and enabled without a directory. The unknown
  // key is refused though no source is given, so that check does not wait for a matching source.
  // An empty file counts as damaged, unlike a missing one, which loads as defaults.
  for (const std::string& text : {std::string("{\"maxImageMib\":0,\"source\":\"") + digest + "\"}",
                                 std::string("{\"trashRetentionDays\":3651,\"source\":\"") + digest + "\"}",
                                 std::string("{\"mirrorId\":\"abc\",\"source\":\"") + digest + "\"}",
                                 std::string("{\"enabled\":true,\"source\":\"") + digest + "\"}",
                                 std::string("{\"unknown\":1}"), std::string("{} {}"), std::string("")}) {
    SCOPED_TRACE(text);
    write(file, text);
    EXPECT_EQ(mirror_config_load(data).error(), "mirror_invalid_state");
  }
  // Saving: a folder inside the data directory is refused; a missing one is unavailable.
  fs::remove(file);
  // The empty file left by the loop had to go first, or this load would give an error instead of
  // the defaults.
  auto fresh = mirror_config_load(data);
  Config next = *fresh;
  next.directory = data + "/inside";
  fs::create_directories(next.directory);
  EXPECT_EQ(mirror_config_write(data, next, mirror_config_revision(*fresh)).error(), "mirror_unsafe_path");
  next.directory = data + "-missing";
  EXPECT_EQ(mirror_config_write(data, next, mirror_config_revision(*fresh)).error(), "mirror_directory_unavailable");
  // The folder is still missing here, yet the stale revision is what gets reported, so the
  // revision check comes first.
  EXPECT_EQ(mirror_config_write(data, next, "stale").error(), "mirror_settings_changed");
}

}  // namespace
}  // namespace tessmark::markdown_mirror
