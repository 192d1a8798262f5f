// Path references through the real commands: import and drop resolution, favourites,
// existence and modification checks, deletion with and without backups, relocation of a
// moved file, and previews.
#include <sys/stat.h>

#include "harness_fixture.h"

namespace tessmark::paste_snippets::test {
namespace {

// Imports real files from the test's home as path references, then changes the disk or the store
// beneath them and checks what the commands answer. Many tests write a file, import it for its
// record id, move, rewrite or remove the file, and ask again by that id. Where a test needs a
// backup, the setting is changed before the import, as the copy is made then. Relocation takes two
// commands in order: prepare answers a token with its finding about the replacement, and relocate
// uses that token up. Direct queries count the rows and queued files behind the answers.
class PathRefs : public SnippetHarness {
 protected:
  // Imports one file and answers its record id.
  std::string import_one(const std::string& path) {
    Json r = ok("import_path_reference_files", {{"paths", Json::array({path})}});
    // An import answers ok even when it refused the file, so a failure shows only in this list.
    EXPECT_EQ(r["failed"], Json::array()) << r;
    // A refused import has no id to read; the empty string lets the test run on with the failure
    // already noted above.
    return r["record_ids"].empty() ? std::string() : r["record_ids"][0].get<std::string>();
  }
  // Marks a record as received from another device, which no command here can make.
  void mark_received(const std::string& id) {
    // json_set keeps the other keys of the column. json('true') stores a boolean, where a bare
    // 'true' would become a string. The id is pasted into the SQL as it is, so it must hold no
    // quote.
    exec("UPDATE path_references SET unknown_json = json_set(unknown_json, '$.lanSyncReceived', json('true')) "
         "WHERE id = '" + id + "'");
  }
};

TEST_F(PathRefs, ImportKeepsOneReferencePerFileAndListsFailuresByPath) {
  write_file(file("a.txt"), "alpha");
  write_file(file("b.txt"), "beta");
  fs::create_directories(file("folder"));
  // Five paths go in: a.txt twice, a folder, a missing file and b.txt. The repeat adds neither a
  // reference nor a failure, so two are kept and two fail, each list in the order asked.
  Json r = ok("import_path_reference_files",
              {{"paths", Json::array({file("a.txt"), file("a.txt"), file("folder"), file("missing"), file("b.txt")})}});
  EXPECT_EQ(r["kind"], "path");
  EXPECT_EQ(r["count"], 2);
  EXPECT_EQ(r["reused"], false);
  EXPECT_EQ(r["paths"], Json::array({file("a.txt"), file("b.txt")}));
  ASSERT_EQ(r["failed"].size(), 2u);
  EXPECT_EQ(r["failed"][0]["path"], file("folder"));
  EXPECT_EQ(r["failed"][0]["error"], "数据格式错误：剪贴板引用不是普通文件：" + file("folder"));
  EXPECT_TRUE(r["failed"][1]["error"].get<std::string>().starts_with("解析自动收集文件路径失败（" + file("missing") + "）："));
  EXPECT_EQ(scalar("SELECT count(*) FROM path_references"), 2);
  // Imported references are kept ones, never clipboard-collected.
  EXPECT_EQ(scalar("SELECT count(*) FROM path_references WHERE json_extract(unknown_json,'$.clipboard_collection_manual')"), 2);

  Json again = ok("import_path_reference_files", {{"paths", Json::array({file("a.txt")})}});
  // A path that already has a reference answers the old record's id, and reused tells the caller
  // that nothing new was stored.
  EXPECT_EQ(again["reused"], true);
  EXPECT_EQ(again["record_ids"][0], r["record_ids"][0]);
  EXPECT_EQ(ipc.events("workspace-content-added").size(), 2u);

  EXPECT_EQ(err("import_path_reference_files", {{"paths", Json::array()}}), "path_drop_limit");
  Json many = Json::array();
  // The list is counted as sent: 101 copies of one path are refused, although they would make a
  // single reference.
  for (int i = 0; i < 101; ++i) many.push_back(file("a.txt"));
  EXPECT_EQ(err("import_path_reference_files", {{"paths", many}}), "path_drop_limit");
  // The length 6 is needed to carry the NUL and the x after it; without it the string would end at
  // /tmp.
  EXPECT_TRUE(err("import_path_reference_files", {{"paths", Json::array({std::string("/tmp\0x", 6)})}})
                  .starts_with("invalid args `paths`"));
  EXPECT_EQ(scalar("SELECT count(*) FROM path_references"), 2);
}

TEST_F(PathRefs, ImportBacksUpFilesWithinTheLimitOnly) {
  change_settings({{"path_ref_also_backup", true}, {"path_ref_max_backup_mb", 1}});
  // The setting of 1 means 1,048,576 bytes: this file has exactly that many and is copied, the
  // next has one more and is not.
  write_file(file("fits.bin"), std::string(1'048'576, 'f'));
  write_file(file("over.bin"), std::string(1'048'577, 'o'));
  Json r = ok("import_path_reference_files", {{"paths", Json::array({file("fits.bin"), file("over.bin")})}});
  ASSERT_EQ(r["record_ids"].size(), 1u);
  // With a backup made, paths names the copy in the data directory, not the source file as in an
  // import without backups.
  EXPECT_TRUE(r["paths"][0].get<std::string>().starts_with(data_dir() + "/assets/path/"));
  ASSERT_EQ(r["failed"].size(), 1u);
  EXPECT_EQ(r["failed"][0]["error"], "数据格式错误：__OVER_SIZE__");
  // The over-size file's reference stays, without a backup.
  EXPECT_EQ(scalar("SELECT count(*) FROM path_references WHERE backup_asset_file_pk IS NULL"), 1);
}

// Files the kernel makes up are no user's files: with backups on, importing one would copy
// the process's environment (or memory) into the data directory. They are refused as
// sources, by the file system the opened file lies on, also when reached through a link.
TEST_F(PathRefs, KernelMadeFilesAreRefusedAsSources) {
  change_settings({{"path_ref_also_backup", true}});
  // create_symlink does not make missing folders, so the link's own folder has to be there first.
  fs::create_directories(file(""));
  fs::create_symlink("/proc/self/environ", file("environ-link"));
  const std::string refused[] = {"/proc/self/environ", "/proc/self/mem", "/proc/version", "/sys/kernel/uevent_seqnum",
                                 file("environ-link")};
  for (const std::string& path : refused) {
    SCOPED_TRACE(path);
    Json r = ok("import_path_reference_files", {{"paths", Json::array({path})}});
    EXPECT_EQ(r["count"], 0) << r;
    ASSERT_EQ(r["failed"].size(), 1u) << r;
    // The path in the error is only checked to be absolute. /proc/self is itself a link to a
    // folder named by the process number, so a resolved path could not be written down here.
    EXPECT_TRUE(r["failed"][0]["error"].get<std::string>().starts_with("数据格式错误：剪贴板引用不是普通文件：/"))
        << r["failed"][0];
  }
  EXPECT_EQ(scalar("SELECT count(*) FROM path_references"), 0);
  // The refusal comes before the backup folder is made, so not even an empty one is left.
  EXPECT_FALSE(fs::exists(data_dir() + "/assets/path"));
  // An ordinary file beside them is still taken, with its backup.
  write_file(file("a.txt"), "a");
  Json r = ok("import_path_reference_files", {{"paths", Json::array({file("a.txt")})}});
  EXPECT_EQ(r["failed"], Json::array()) << r;
  EXPECT_EQ(scalar("SELECT count(*) FROM path_references WHERE backup_asset_file_pk IS NOT NULL"), 1);
}

TEST_F(PathRefs, BackupFolderLinkedOutOfTheDataDirectoryIsRefusedUntouched) {
  change_settings({{"path_ref_also_backup", true}});
  const std::string outside = home / "elsewhere";
  fs::create_directories(outside);
  fs::create_directories(data_dir() + "/assets");
  // The link takes the place of the backup folder before the first import. Followed blindly, it
  // would let the copy land in elsewhere, which is under the home but outside the data directory.
  fs::create_directory_symlink(outside, data_dir() + "/assets/path");
  write_file(file("a.txt"), "a");
  Json r = ok("import_path_reference_files", {{"paths", Json::array({file("a.txt")})}});
  ASSERT_EQ(r["failed"].size(), 1u);
  EXPECT_EQ(r["failed"][0]["error"], "数据完整性检查失败：收集资源目录通过符号链接逃逸当前数据目录");
  // The check of the folder has to come before the copy: a file written first and refused
  // afterwards would be found here.
  EXPECT_TRUE(fs::is_empty(outside));
}

TEST_F(PathRefs, DroppedFilesPairWithTheirUrlsByNameAndSize) {
  write_file(file("dir one/a b.txt"), "12345");
  write_file(file("two/a b.txt"), "123");
  write_file(file("c.txt"), "x");
  // One url has its spaces percent-encoded and no host, the other has a bare space and names
  // localhost; both forms must resolve.
  const std::string url1 = "file://" + file("dir%20one/a%20b.txt");
  const std::string url2 = "file://localhost" + file("two/a b.txt");
  // The urls come in another order than the files. Size 3 picks two/a b.txt and size 5 picks dir
  // one/a b.txt, as the names are the same, and the answer follows the order of the files. An
  // entry may be an object or a pair of name and size.
  Json paths = ok("resolve_dropped_file_paths",
                  {{"files", Json::array({{{"name", "a b.txt"}, {"size", 3}}, Json::array({"a b.txt", 5})})},
                   {"uris", Json::array({url1, url2})}});
  EXPECT_EQ(paths, Json::array({file("two/a b.txt"), file("dir one/a b.txt")}));
  struct Case {
    std::string label;
    Json files, uris;
  };
  // This entry matches c.txt on disk in name and size, so the cases that use it can fail only by
  // their urls.
  const Json one = Json::array({{{"name", "c.txt"}, {"size", 1}}});
  // Each case spoils one thing. In the last, the counts agree, but two files of one name and size
  // come with the same url twice, so no pairing is the only one.
  const Case refused[] = {
      {"no urls", one, nullptr},
      {"count differs", one, Json::array({"file://" + file("c.txt"), "file://" + file("c.txt")})},
      {"another host", one, Json::array({"file://server" + file("c.txt")})},
      {"web address", one, Json::array({"https://example.com/c.txt"})},
      {"NUL inside", one, Json::array({"file://" + file("c.txt") + "%00.png"})},
      {"case differs", Json::array({{{"name", "C.txt"}, {"size", 1}}}), Json::array({"file://" + file("c.txt")})},
      {"a folder", Json::array({{{"name", "two"}, {"size", 4096}}}), Json::array({"file://" + file("two")})},
      {"ambiguous", Json::array({{{"name", "a b.txt"}, {"size", 3}}, {{"name", "a b.txt"}, {"size", 3}}}),
       Json::array({url2, url2})},
  };
  for (const Case& c : refused) {
    // All cases must give the same error, so the label is what tells a failing one from the rest.
    SCOPED_TRACE(c.label);
    Json args{{"files", c.files}};
    // For the case without urls the argument is left out altogether, not sent as null.
    if (!c.uris.is_null()) args["uris"] = c.uris;
    EXPECT_EQ(err("resolve_dropped_file_paths", args), "path_drop_unavailable");
  }
}

TEST_F(PathRefs, FavoritesKeepTheirTimeAndUnknownIdsAreNotFound) {
  write_file(file("f.txt"), "f");
  const std::string id = import_one(file("f.txt"));
  Json fav = ok("set_path_reference_favorite", {{"recordId", id}, {"favorite", true}});
  ASSERT_TRUE(fav["favoritedAt"].is_number_integer());
  EXPECT_EQ(fav["original_path"], file("f.txt"));
  // Marking a favourite again keeps the first time instead of taking a new one.
  EXPECT_EQ(ok("set_path_reference_favorite", {{"recordId", id}, {"favorite", true}})["favoritedAt"], fav["favoritedAt"]);
  // Clearing the mark clears its time too, so a later mark cannot bring back the old one from this
  // answer.
  EXPECT_EQ(ok("set_path_reference_favorite", {{"recordId", id}, {"favorite", false}, {"aiReview", Json::array()}})["favoritedAt"],
            Json(nullptr));
  EXPECT_EQ(err("set_path_reference_favorite", {{"recordId", "nope"}, {"favorite", true}}), "未找到文件引用：nope");
  EXPECT_TRUE(err("set_path_reference_favorite", {{"recordId", id}, {"favorite", true}, {"aiReview", {{"changeIds", Json::array()}, {"x", 1}}}})
                  .starts_with("invalid args `aiReview`"));
}

TEST_F(PathRefs, ModificationFollowsSizeThenTimeAndFallsBackToTheBackup) {
  write_file(file("m.txt"), "same");
  const std::string id = import_one(file("m.txt"));
  EXPECT_EQ(ok("check_path_exists", {{"path", file("m.txt")}}), true);
  // A folder counts as existing, although it could not be imported as a reference.
  EXPECT_EQ(ok("check_path_exists", {{"path", file("")}}), true);
  EXPECT_EQ(ok("check_path_exists", {{"path", file("gone")}}), false);
  EXPECT_EQ(ok("check_path_exists", {{"path", ""}}), false);
  EXPECT_EQ(ok("check_path_reference_modified", {{"id", id}}), false);
  // The file grows from 4 bytes to 11, so the size alone shows the change, however close together
  // the two writes fall.
  write_file(file("m.txt"), "longer text");
  EXPECT_EQ(ok("check_path_reference_modified", {{"id", id}}), true);
  fs::remove(file("m.txt"));
  // Null stands for "cannot tell", apart from true and false: the file is gone and has no backup.
  // An unknown id gets the same answer, not an error.
  EXPECT_EQ(ok("check_path_reference_modified", {{"id", id}}), Json(nullptr));
  EXPECT_EQ(ok("check_path_reference_modified", {{"id", "unknown"}}), Json(nullptr));

  // The setting works on later imports only: m.txt went in without a copy, b.txt gets one.
  change_settings({{"path_ref_also_backup", true}});
  write_file(file("b.txt"), "backed up");
  const std::string backed = import_one(file("b.txt"));
  fs::remove(file("b.txt"));
  // With the source gone the backup answers for it, so the result is false where m.txt gave null.
  EXPECT_EQ(ok("check_path_reference_modified", {{"id", backed}}), false);
}

TEST_F(PathRefs, DeletionRetainsOrQueuesTheBackup) {
  change_settings({{"path_ref_also_backup", true}});
  write_file(file("keep.txt"), "keep");
  write_file(file("drop.txt"), "drop");
  const std::string keep = import_one(file("keep.txt"));
  const std::string drop = import_one(file("drop.txt"));
  EXPECT_EQ(ok("delete_path_reference", {{"id", keep}, {"deleteBackup", false}}), Json(nullptr));
  // The record is deleted but its copy stays, and the reason on the asset row says why a file
  // without a reference is kept.
  EXPECT_EQ(scalar("SELECT count(*) FROM asset_files WHERE retained_reason = 'path_reference_delete_without_backup'"), 1);
  EXPECT_EQ(ok("delete_path_reference", {{"id", drop}, {"deleteBackup", true}}), Json(nullptr));
  // One queued file, that of drop.txt, shows that the retained copy was not queued with it.
  EXPECT_EQ(scalar("SELECT count(*) FROM asset_gc_queue"), 1);
  EXPECT_EQ(scalar("SELECT count(*) FROM path_references"), 0);
  EXPECT_EQ(err("delete_path_reference", {{"id", drop}, {"deleteBackup", true}}), "未找到文件引用：" + drop);
  // An id of spaces counts as empty and is refused as such, not looked up and reported as not
  // found.
  EXPECT_EQ(err("delete_path_reference", {{"id", "  "}, {"deleteBackup", true}}), "数据格式错误：文件引用 id 不能为空");
}

TEST_F(PathRefs, AMovedFileIsFoundAgainAndAChangedOneRefused) {
  write_file(file("old/report.txt"), "report body");
  const std::string id = import_one(file("old/report.txt"));
  // As long as the recorded file is still in its place there is nothing to relocate, even when the
  // path offered is that same file.
  EXPECT_EQ(err("prepare_path_reference_relocation", {{"id", id}, {"path", file("old/report.txt")}}),
            "数据格式错误：PATH_RELOCATION_SOURCE_PRESENT");
  fs::create_directories(file("new"));
  fs::rename(file("old/report.txt"), file("new/report v2.txt"));
  // The emptied folder goes as well, so the recorded path has lost its parent too.
  fs::remove(file("old"));

  Json prepared = ok("prepare_path_reference_relocation", {{"id", id}, {"path", file("new/report v2.txt")}});
  EXPECT_EQ(prepared["replacementPath"], file("new/report v2.txt"));
  EXPECT_EQ(prepared["filename"], "report v2.txt");
  // This import made no backup, so there is no copy to compare the found file with.
  EXPECT_EQ(prepared["identity"], "unverified");
  EXPECT_EQ(prepared["token"].get<std::string>().size(), 48u);
  Json moved = ok("relocate_path_reference", {{"token", prepared["token"]}});
  EXPECT_EQ(moved["original_path"], file("new/report v2.txt"));
  EXPECT_EQ(moved["filename"], "report v2.txt");
  // A token works once; the relocation that succeeded has used it up.
  EXPECT_EQ(err("relocate_path_reference", {{"token", prepared["token"]}}), "数据格式错误：PATH_RELOCATION_EXPIRED");

  // The replacement rewritten between the two commands.
  write_file(file("again/report.txt"), "report body");
  const std::string other = import_one(file("again/report.txt"));
  fs::rename(file("again/report.txt"), file("again/renamed.txt"));
  Json second = ok("prepare_path_reference_relocation", {{"id", other}, {"path", file("again/renamed.txt")}});
  // The new content is also 11 bytes long, so comparing sizes alone would miss the change.
  write_file(file("again/renamed.txt"), "report BODY");
  EXPECT_EQ(err("relocate_path_reference", {{"token", second["token"]}}), "数据格式错误：PATH_RELOCATION_TARGET_CHANGED");
  // The refused relocation left the record on its old path, where there is no file now.
  EXPECT_EQ(ok("read_path_reference_preview", {{"id", other}})["kind"], "missing");
}

TEST_F(PathRefs, RelocationComparesTheReplacementWithTheBackupCopy) {
  change_settings({{"path_ref_also_backup", true}});
  write_file(file("a/kept.txt"), "kept content");
  const std::string id = import_one(file("a/kept.txt"));
  fs::rename(file("a/kept.txt"), file("a/same.txt"));
  write_file(file("a/other.txt"), "other content");
  // Preparing does not move the record: the same id is prepared again below with another file.
  EXPECT_EQ(ok("prepare_path_reference_relocation", {{"id", id}, {"path", file("a/same.txt")}})["identity"], "matched");
  Json different = ok("prepare_path_reference_relocation", {{"id", id}, {"path", file("a/other.txt")}});
  EXPECT_EQ(different["identity"], "different");
  // A different file still relocates; the record keeps its backup.
  Json moved = ok("relocate_path_reference", {{"token", different["token"]}});
  EXPECT_EQ(moved["original_path"], file("a/other.txt"));
  EXPECT_TRUE(moved["backup_path"].is_string());
}

TEST_F(PathRefs, RelocationRefusesUnsafeTargetsAndForeignRecords) {
  write_file(file("x/gone.txt"), "x");
  const std::string id = import_one(file("x/gone.txt"));
  // The source has to be gone first, or every prepare below would stop at the source still being
  // present.
  fs::remove(file("x/gone.txt"));
  write_file(file("target.txt"), "t");
  // Opening a FIFO for reading normally waits for a writer, so this target must be refused without
  // such a wait.
  ASSERT_EQ(::mkfifo(file("pipe").c_str(), 0600), 0);
  fs::create_directories(data_dir() + "/inside");
  write_file(data_dir() + "/inside/copy.txt", "t");
  struct Case {
    std::string target, code;
  };
  // x is the folder left behind by the removed file. The last target is an ordinary file, refused
  // because it lies in the data directory.
  for (const Case& c : {Case{file("nowhere.txt"), "TARGET_UNREADABLE"}, Case{file("x"), "TARGET_NOT_FILE"},
                        Case{file("pipe"), "TARGET_NOT_FILE"}, Case{data_dir() + "/inside/copy.txt", "UNSUPPORTED"}}) {
    SCOPED_TRACE(c.target);
    EXPECT_EQ(err("prepare_path_reference_relocation", {{"id", id}, {"path", c.target}}),
              "数据格式错误：PATH_RELOCATION_" + c.code);
  }
  // An unknown id gets the same code as a record that changed, not a "not found" error.
  EXPECT_EQ(err("prepare_path_reference_relocation", {{"id", "nope"}, {"path", file("target.txt")}}),
            "数据格式错误：PATH_RELOCATION_RECORD_CHANGED");
  // The mark comes last, since it makes the record unfit for relocation. target.txt is an ordinary
  // file outside the data directory, so the refusal below is due to the record.
  mark_received(id);
  EXPECT_EQ(err("prepare_path_reference_relocation", {{"id", id}, {"path", file("target.txt")}}),
            "数据格式错误：PATH_RELOCATION_UNSUPPORTED");
}

TEST_F(PathRefs, PreviewShowsTextImagesAndKindsByName) {
  struct Case {
    std::string name;
    std::string bytes;
    std::string kind;
    Json text;
  };
  // Strings with a NUL inside give their length, or they would be cut at it. utf16.txt is a
  // two-byte mark and two characters of two bytes, 6 in all; odd16.txt lacks the last byte and
  // falls back to a plain file. photo.PNG holds no image data, so its kind comes from the name,
  // whatever the case of the extension.
  const Case cases[] = {
      {"notes.md", "# title\n\tbody\r\n", "text", "# title\n\tbody\r\n"},
      {"empty.txt", "", "text", ""},
      {"bom.txt", "\xEF\xBB\xBFhi", "text", "hi"},
      {"utf16.txt", std::string("\xFF\xFEh\0i\0", 6), "text", "hi"},
      {"odd16.txt", std::string("\xFF\xFEh\0i", 5), "file", nullptr},
      {"README", "plain", "text", "plain"},
      {"nul.txt", std::string("a\0b", 3), "file", nullptr},
      {"vt.txt", "a\vb", "file", nullptr},
      {"latin1.txt", "caf\xe9", "file", nullptr},
      {"photo.PNG", "not really a png", "image", nullptr},
      {"archive.tar.gz", "zz", "file", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    write_file(file("p/" + c.name), c.bytes);
    const std::string id = import_one(file("p/" + c.name));
    Json p = ok("read_path_reference_preview", {{"id", id}});
    EXPECT_EQ(p["kind"], c.kind);
    EXPECT_EQ(p["text"], c.text);
    // The size is that of the file on disk, not of the text shown: bom.txt has 5 bytes, though its
    // text is the 2 of "hi".
    EXPECT_EQ(p["size"], c.bytes.size());
    EXPECT_EQ(p["fromBackup"], false);
    // The source is still in its place, so no relocation is offered.
    EXPECT_EQ(p["canRelocate"], false);
    EXPECT_EQ(p.contains("imageVersion"), c.kind == "image");
  }
  // Cut at 256 KiB inside a three-byte character: the partial character goes.
  write_file(file("p/long.txt"), std::string(262'143, 'a') + "\xe4\xb8\xad" + "tail");
  Json longer = ok("read_path_reference_preview", {{"id", import_one(file("p/long.txt"))}});
  EXPECT_EQ(longer["kind"], "text");
  EXPECT_EQ(longer["truncated"], true);
  // The cut at 262,144 bytes keeps 262,143 letters and the first byte of the character; dropping
  // that lone byte leaves valid UTF-8 of 262,143.
  EXPECT_EQ(longer["text"].get<std::string>().size(), 262'143u);
  EXPECT_EQ(err("read_path_reference_preview", {{"id", "nope"}}), "未找到文件引用：nope");
}

TEST_F(PathRefs, PreviewAndChecksNeverReadThePathOfAReceivedRecord) {
  change_settings({{"path_ref_also_backup", true}});
  write_file(file("shared.txt"), "local copy");
  const std::string id = import_one(file("shared.txt"));
  // Marked only after the import, so that the backup was taken while the record still counted as
  // local.
  mark_received(id);
  // The named path now holds something else; only the backup copy may be shown.
  write_file(file("shared.txt"), "secret of this machine");
  Json p = ok("read_path_reference_preview", {{"id", id}});
  EXPECT_EQ(p["fromBackup"], true);
  EXPECT_EQ(p["text"], "local copy");
  EXPECT_EQ(p["canRelocate"], false);
  // The file at the path grew from 10 bytes to 22, so looking at it would answer true; false shows
  // that the backup was checked instead.
  EXPECT_EQ(ok("check_path_reference_modified", {{"id", id}}), false);
}

}  // namespace
}  // namespace tessmark::paste_snippets::test
