// The history ZIP export through tessmark-ipc: a seeded store of all three kinds (tags,
// notes, an image whose file is gone) becomes an archive that unzip accepts, whose
// records.json, files/, missing-files.txt, history.md and README.txt say what the store
// holds; a large export reports progress and, cancelled, leaves no file behind.
#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <set>
#include <thread>

#include "testing/ipc_session.h"
#include "testing/seed_store.h"
#include "support/hash.h"
#include "testing/temp_dir.h"

namespace tessmark {
namespace {

using namespace std::chrono_literals;
using testing::IpcSession;
using testing::SeedStore;
using testing::TempDir;
namespace fs = std::filesystem;

// Exports a seeded history to a ZIP on disk and inspects the result with the unzip tool, so the
// archive is judged by an independent reader. The fixture writes asset files and their rows, a
// session runs export_history_zip, and run() returns what unzip prints for comparison. Other tests
// cover what the export must leave alone: private records, files of the user's own, and an
// existing archive when the export is cancelled or killed. Rows added in bulk must be committed
// before the session opens the store. Temporary archives are recognised in the destination folder
// by their name prefix.
std::string run(const std::string& command) {
  std::string out;
  FILE* p = ::popen(command.c_str(), "r");
  if (!p) return out;
  char buf[4096];
  // Bytes are appended by length, so binary entries and NULs come through whole and can be hashed.
  for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
  const int status = ::pclose(p);
  // A failed command gets its status put in front, so exact comparisons fail and show why. The
  // number is the raw wait status: on Linux, exit code 1 reads as 256.
  if (status != 0) out = "exit " + std::to_string(status) + ": " + out;
  return out;
}
void write_file(const std::string& path, const std::string& bytes) {
  fs::create_directories(fs::path(path).parent_path());
  // The temporary stream is flushed and closed at the end of the statement, so a session may read
  // the file right after the call.
  std::ofstream(path, std::ios::binary) << bytes;
}
// Every kind and scope is ticked, but includePrivate is left out, so callers get the default for
// private records.
Json all_filter() {
  return {{"kinds", {"ocr", "paste", "path_ref"}}, {"scopes", {"history", "favorites", "archive"}}};
}
std::vector<std::string> tmp_files(const std::string& dir) {
  std::vector<std::string> out;
  // Looks at this one folder without descending. The iterator throws if the folder does not exist.
  for (const auto& e : fs::directory_iterator(dir))
    if (e.path().filename().string().starts_with(".tessmark-export-")) out.push_back(e.path().string());
  return out;
}

class ExportZip : public ::testing::Test {
 protected:
  // A managed file of asset `pk` (written unless `write` is false); answers its full path.
  std::string asset(int pk, const std::string& rel, const std::string& content, bool write = true) {
    // The same number serves as asset key and file key, so records can refer to the file by pk.
    seed.exec("INSERT INTO assets(asset_pk, kind, created_at_ms) VALUES (?1, 'image', 1)", {std::int64_t{pk}});
    // Size and digest come from the content even when the file is not written, so a missing file
    // still has a complete row.
    seed.exec("INSERT INTO asset_files(asset_file_pk, asset_pk, managed_path, byte_size, sha256) VALUES (?1, ?1, ?2, ?3, ?4)",
              {std::int64_t{pk}, rel, static_cast<std::int64_t>(content.size()), sha256_hex(content)});
    const std::string full = seed.data_dir() + "/" + rel;
    if (write) write_file(full, content);
    return full;
  }
  // Pasted image "b<i>" of asset `pk`.
  void bulk_image(int i, int pk) {
    seed.exec("INSERT INTO paste_items(id, kind, asset_file_pk, filename, modified_at_ms, unknown_json) VALUES "
              "(?1, 'image', ?2, 'x.bin', ?3, '{}')",
              {"b" + std::to_string(i), std::int64_t{pk}, std::int64_t{i}});
  }
  // Exports go to a folder apart from the store, so a search for leftovers there sees just what
  // the exports and the test itself put in it.
  TempDir home, out;
  SeedStore seed{home.path()};
};

TEST_F(ExportZip, ArchiveHoldsRecordsFilesAndTheMissingList) {
  asset(20, "assets/img/shot.png", "PNG bytes of a shot");
  asset(21, "assets/img/lost.png", "never written", false);
  asset(22, "assets/paste/my photo (1).png", "pasted image");
  seed.exec("INSERT INTO ocr_records(id, timestamp_ms, result, image_asset_file_pk, sort_key, unknown_json, "
            "created_at_ms, updated_at_ms) VALUES ('o-shot', 3000, 'recognised ```` text', 20, 1, "
            "'{\"favoriteAtMs\":5}', 1, 1), ('o-lost', 2000, 'lost image', 21, 2, '{}', 1, 1)");
  seed.exec("INSERT INTO paste_items(id, kind, text_content, asset_file_pk, filename, modified_at_ms, archived_month, "
            "unknown_json) VALUES ('p-img', 'image', NULL, 22, 'my photo (1).png', 2500, '2024-01', '{}')");
  // Points at the same file as asset 20, to show that one stored copy serves two records.
  seed.path("f-ref", 1000, seed.data_dir() + "/assets/img/shot.png");
  seed.tag("tag_a", "ocr_record_tags", "ocr_records", "record_pk", "o-shot");
  seed.note("ocr", "o-shot", "a note");

  IpcSession ipc(home.path());
  // The upper-case extension is accepted as a .zip destination.
  const std::string dest = out.path() + "/History.ZIP";
  Json reply = ipc.call("export_history_zip", {{"filter", all_filter()}, {"path", dest}, {"lang", "en_US"}});
  ASSERT_TRUE(reply.contains("ok")) << reply.dump();
  // The shot is stored once for the OCR record and the path reference; the lost image is missing.
  EXPECT_EQ(reply["ok"], Json({{"records", 4}, {"files", 2}, {"missingFiles", 1}}));
  EXPECT_TRUE(tmp_files(out.path()).empty());

  const std::string test = run("unzip -t '" + dest + "'");
  EXPECT_NE(test.find("No errors detected"), std::string::npos) << test;
  const std::string listing = run("unzip -Z1 '" + dest + "'");
  // Numbers are given in record order to files actually stored, so the lost image uses none and
  // the pasted photo is 000002.
  EXPECT_EQ(listing,
            "files/000001_shot.png\nfiles/000002_my photo (1).png\nrecords.json\nREADME.txt\nhistory.md\n"
            "missing-files.txt\n");

  const Json doc = Json::parse(run("unzip -p '" + dest + "' records.json"));
  EXPECT_EQ(doc["schemaVersion"], 1);
  std::vector<std::string> ids;
  for (const auto& r : doc["records"]) ids.push_back(r["id"]);
  // Newest first across all kinds: 3000, 2500, 2000, 1000. The indexes used below rely on this
  // order.
  EXPECT_EQ(ids, (std::vector<std::string>{"o-shot", "p-img", "o-lost", "f-ref"}));
  EXPECT_EQ(doc["records"][0]["favoritedAt"], 5);
  EXPECT_EQ(doc["records"][0]["annotation"], nullptr);
  EXPECT_EQ(doc["records"][1]["archivedMonth"], "2024-01");
  EXPECT_EQ(doc["counts"], Json({{"ocr", 2}, {"paste", 1}, {"pathRef", 1}, {"total", 4}}));
  EXPECT_EQ(doc["summary"], Json({{"records", 4}, {"files", 2}, {"missingFiles", 1}}));
  // One entry per record and file, not per stored copy: four entries for two stored files, one
  // missing and one shared. ASSERT guards the indexing that follows.
  ASSERT_EQ(doc["files"].size(), 4u);
  EXPECT_EQ(doc["files"][2]["status"], "missing");
  EXPECT_EQ(doc["files"][2]["archivePath"], nullptr);
  EXPECT_EQ(doc["files"][3]["archivePath"], "files/000001_shot.png");

  // Each stored file carries the digest the store recorded.
  for (const auto& [entry, pk] : {std::pair{"files/000001_shot.png", 20}, {"files/000002_my photo (1).png", 22}})
    EXPECT_EQ(sha256_hex(run("unzip -p '" + dest + "' '" + entry + "'")),
              seed.value("SELECT sha256 FROM asset_files WHERE asset_file_pk = " + std::to_string(pk)));

  // The number is the record's place counted from 1: o-lost is third in the order above.
  EXPECT_EQ(run("unzip -p '" + dest + "' missing-files.txt"),
            "#3 / Original image: File not found\n" + seed.data_dir() + "/assets/img/lost.png\n\n");
  const std::string md = run("unzip -p '" + dest + "' history.md");
  // rfind with position 0 can match only at the start, so this is a prefix check.
  EXPECT_EQ(md.rfind("# Tessmark\n\n## #1 \u00b7 Image tools \u00b7 ", 0), 0u) << md;
  // Spaces and parentheses are percent-encoded in the link target, since a bare closing
  // parenthesis could end the link early.
  EXPECT_NE(md.find("- [Pasted file](files/000002_my%20photo%20%281%29.png)\n"), std::string::npos) << md;
  // The text holds a run of four backticks, so the fence must have five or the text would close
  // it.
  EXPECT_NE(md.find("`````text\nrecognised ```` text\n`````\n"), std::string::npos) << md;
  const std::string readme = run("unzip -p '" + dest + "' README.txt");
  EXPECT_EQ(readme.rfind("Tessmark history export\n\n4 records, 2 files, 1 file entries not included.\n", 0), 0u)
      << readme;
}

TEST_F(ExportZip, PrivateRecordsStayOutUnlessAskedForAndUserFilesStay) {
  seed.exec("INSERT INTO ocr_records(id, timestamp_ms, result, sort_key, unknown_json, created_at_ms, updated_at_ms) "
            "VALUES ('o-open', 2000, 'open text', 1, '{}', 1, 1), ('o-secret', 3000, 'secret ocr text', 2, '{}', 1, 1)");
  seed.paste("p-secret", 2500, "secret pasted text");
  seed.tag("system:private", "ocr_record_tags", "ocr_records", "record_pk", "o-secret");
  seed.tag("system:private", "paste_item_tags", "paste_items", "item_pk", "p-secret");
  // A file of the user's own that happens to carry a temporary archive's name, writer long gone.
  const std::string mine = out.path() + "/.tessmark-export-999999-1.tmp";
  write_file(mine, "mine");

  IpcSession ipc(home.path());
  EXPECT_EQ(ipc.call("preview_history_export", {{"filter", all_filter()}})["ok"]["total"], 1);
  // Leaving the flag out gives 1, o-open alone; setting it adds o-secret and p-secret to make 3.
  Json with_private = all_filter();
  with_private["includePrivate"] = true;
  EXPECT_EQ(ipc.call("preview_history_export", {{"filter", with_private}})["ok"]["total"], 3);
  Json texts = ipc.call("collect_history_export", {{"filter", all_filter()}});
  ASSERT_TRUE(texts.contains("ok")) << texts.dump();
  ASSERT_EQ(texts["ok"]["records"].size(), 1u);
  EXPECT_EQ(texts["ok"]["records"][0]["id"], "o-open");
  // The reply spells out the default, although the request did not name the field.
  EXPECT_EQ(texts["ok"]["filter"]["includePrivate"], false);

  const std::string dest = out.path() + "/plain.zip";
  Json reply = ipc.call("export_history_zip", {{"filter", all_filter()}, {"path", dest}, {"lang", "en_US"}});
  ASSERT_TRUE(reply.contains("ok")) << reply.dump();
  EXPECT_EQ(reply["ok"]["records"], 1);
  for (const std::string entry : {"records.json", "history.md"}) {
    const std::string text = run("unzip -p '" + dest + "' " + entry);
    EXPECT_NE(text.find("open text"), std::string::npos) << entry;
    // The private ids and texts both contain this word, so one search would notice either leaking
    // into the archive.
    EXPECT_EQ(text.find("secret"), std::string::npos) << entry << ": " << text;
  }
  const std::string chosen = out.path() + "/with-private.zip";
  reply = ipc.call("export_history_zip", {{"filter", with_private}, {"path", chosen}, {"lang", "en_US"}});
  EXPECT_EQ(reply["ok"]["records"], 3) << reply.dump();
  EXPECT_NE(run("unzip -p '" + chosen + "' history.md").find("secret pasted text"), std::string::npos);
  // The flag must be a real boolean; a 1 is refused, not read as true.
  EXPECT_EQ(ipc.call("preview_history_export", {{"filter", {{"kinds", {"ocr"}}, {"scopes", {"history"}}, {"includePrivate", 1}}}})["err"],
            "invalid args `filter` for command `preview_history_export`: invalid type: integer `1`, expected a boolean");
  // The first session has to end before the next one starts, so that the following check covers a
  // fresh start.
  EXPECT_EQ(ipc.finish(), 0);

  // Neither the exports nor the next start took the user's file: no note named it.
  IpcSession next(home.path());
  EXPECT_TRUE(next.call("get_config_dir").contains("ok"));
  EXPECT_TRUE(fs::exists(mine));
}

TEST_F(ExportZip, HistoryMarkdownShowsRecordTextLiterally) {
  // A NUL is dropped and bidirectional overrides are written by name; markup stays inside its
  // fence, where markdown renders nothing.
  seed.exec("INSERT INTO ocr_records(id, timestamp_ms, result, sort_key, unknown_json, created_at_ms, updated_at_ms) "
            "VALUES ('o-raw', 3000, '<script>alert(1)</script>' || char(0) || 'abc' || char(8238) || 'cba' || "
            "char(8297) || ' end', 1, '{}', 1, 1)");
  IpcSession ipc(home.path());
  const std::string dest = out.path() + "/raw.zip";
  Json reply = ipc.call("export_history_zip", {{"filter", all_filter()}, {"path", dest}, {"lang", "en_US"}});
  ASSERT_TRUE(reply.contains("ok")) << reply.dump();
  const std::string md = run("unzip -p '" + dest + "' history.md");
  EXPECT_EQ(md.find('\0'), std::string::npos);
  EXPECT_EQ(md.find("\u202E"), std::string::npos);
  EXPECT_EQ(md.find("\u2069"), std::string::npos);
  // Nothing stands between the closing script tag and abc, where the NUL was. The text has no
  // backticks, so three are enough for the fence.
  EXPECT_NE(md.find("```text\n<script>alert(1)</script>abc<U+202E>cba<U+2069> end\n```\n"), std::string::npos) << md;
}

TEST_F(ExportZip, DestinationRules) {
  asset(20, "assets/img/shot.png", "shot");
  seed.exec("INSERT INTO ocr_records(id, timestamp_ms, result, image_asset_file_pk, sort_key, unknown_json, "
            "created_at_ms, updated_at_ms) VALUES ('o', 1, '', 20, 1, '{}', 1, 1)");
  IpcSession ipc(home.path());
  auto call = [&](const std::string& path) {
    return ipc.call("export_history_zip", {{"filter", all_filter()}, {"path", path}, {"lang", "zh_CN"}});
  };
  // One path is relative, one ends in another extension, and one has the extension but no name
  // before it.
  for (const std::string& bad : {std::string("relative/out.zip"), out.path() + "/out.zip.txt", out.path() + "/.zip"})
    EXPECT_EQ(call(bad)["err"], "ZIP export requires an absolute .zip destination") << bad;
  EXPECT_TRUE(call(out.path() + "/no/such/dir/out.zip").contains("err"));
  // Never overwrite a record's own file.
  fs::rename(seed.data_dir() + "/assets/img/shot.png", seed.data_dir() + "/assets/img/shot.zip");
  // The row has to follow the rename, or the export would not recognise the destination as a
  // record's file.
  seed.exec("UPDATE asset_files SET managed_path = 'assets/img/shot.zip' WHERE asset_file_pk = 20");
  EXPECT_EQ(call(seed.data_dir() + "/assets/img/shot.zip")["err"], "history_export_source_destination");
  EXPECT_TRUE(tmp_files(seed.data_dir() + "/assets/img").empty());
  // A filter selecting nothing writes nothing, whatever the path.
  EXPECT_EQ(ipc.call("export_history_zip", {{"filter", {{"kinds", {"paste"}}, {"scopes", {"history"}}}},
                                            {"path", "relative.zip"}, {"lang", "zh_CN"}})["ok"],
            Json({{"records", 0}, {"files", 0}, {"missingFiles", 0}}));
}

TEST_F(ExportZip, LargeStoreReportsProgressAndCancelLeavesNoFile) {
  // 5,000 pasted images of 16 KiB each, hard to compress, so the export takes a while.
  std::string bytes(16384, '\0');
  // The start value must not be zero, because the shifts and XORs below would then give nothing
  // but zeros.
  std::uint64_t x = 88172645463325252ULL;
  // One transaction covers all 15,000 inserts, three per image, instead of one commit for each.
  seed.exec("BEGIN");
  for (int i = 0; i < 5000; ++i) {
    for (auto& b : bytes) {
      // The state runs on from one file to the next, so the contents differ and the export cannot
      // store two images as one copy.
      x ^= x << 13, x ^= x >> 7, x ^= x << 17;
      b = static_cast<char>(x);
    }
    const int pk = 100 + i;
    const std::string rel = "assets/bulk/" + std::to_string(i) + ".bin";
    asset(pk, rel, bytes);
    bulk_image(i, pk);
  }
  seed.exec("COMMIT");
  IpcSession ipc(home.path());
  const std::string dest = out.path() + "/bulk.zip";
  // An existing file at the destination shows later whether a cancelled export touched it.
  write_file(dest, "previous export");
  // Sent without waiting for the answer, so the cancel can go out while the export runs. Its reply
  // is fetched by id afterwards.
  const int id = ipc.send("export_history_zip", {{"filter", all_filter()}, {"path", dest}, {"lang", "zh_CN"}});
  // Cancelling waits for the first progress event, which shows that the export is under way.
  ASSERT_TRUE(ipc.wait_event("history-export-progress"));
  EXPECT_TRUE(ipc.call("cancel_history_export").contains("ok"));
  const Json reply = ipc.reply(id);
  EXPECT_EQ(reply["err"], "history_export_cancelled") << reply.dump();
  std::uint64_t last_done = 0;
  for (const auto& e : ipc.events())
    if (e["event"] == "history-export-progress") {
      EXPECT_EQ(e["payload"]["total"], 5000);
      // Strictly greater, starting from 0: the first event must report at least 1 and no value may
      // repeat.
      EXPECT_GT(e["payload"]["done"].get<std::uint64_t>(), last_done);
      last_done = e["payload"]["done"];
    }
  EXPECT_TRUE(tmp_files(out.path()).empty());
  std::ifstream in(dest);
  // The old content survives because the archive is built under a temporary name and not in the
  // destination itself.
  EXPECT_EQ(std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>()), "previous export");

  // Run to its end, the same export replaces the previous file and reaches 5000 of 5000.
  const Json done = ipc.call("export_history_zip", {{"filter", all_filter()}, {"path", dest}, {"lang", "zh_CN"}});
  EXPECT_EQ(done["ok"], Json({{"records", 5000}, {"files", 5000}, {"missingFiles", 0}})) << done.dump();
  Json last = nullptr;
  // The list may still hold events of the cancelled run, so just the last one is kept; it belongs
  // to the finished export.
  for (const auto& e : ipc.events())
    if (e["event"] == "history-export-progress") last = e["payload"];
  EXPECT_EQ(last, Json({{"done", 5000}, {"total", 5000}}));
  EXPECT_NE(run("unzip -tq '" + dest + "'").find("No errors detected"), std::string::npos);
}

TEST_F(ExportZip, KilledExportsLeaveNoTemporaryFileAfterTheNextStartOrExport) {
  std::string bytes(16384, '\0');
  std::uint64_t x = 2463534242ULL;
  seed.exec("BEGIN");
  // 2,000 files of 16 KiB are about 33 MB of noise, so there is time to kill the process in the
  // middle of writing.
  for (int i = 0; i < 2000; ++i) {
    for (auto& b : bytes) {
      x ^= x << 13, x ^= x >> 7, x ^= x << 17;
      b = static_cast<char>(x);
    }
    const int pk = 100 + i;
    asset(pk, "assets/bulk/" + std::to_string(i) + ".bin", bytes);
    bulk_image(i, pk);
  }
  seed.exec("COMMIT");
  // A user's own file whose name looks like ours but names no writer stays.
  write_file(out.path() + "/.tessmark-export-notes.tmp", "mine");
  // Lists leftover archives without the user's lookalike file, which must not make a folder look
  // dirty.
  const auto ours = [&] {
    std::vector<std::string> left;
    for (const auto& f : tmp_files(out.path()))
      if (fs::path(f).filename() != ".tessmark-export-notes.tmp") left.push_back(f);
    return left;
  };
  const std::string dest = out.path() + "/killed.zip";
  for (int run = 0; run < 20; ++run) {
    SCOPED_TRACE(run);
    IpcSession ipc(home.path());
    ipc.send("export_history_zip", {{"filter", all_filter()}, {"path", dest}, {"lang", "en_US"}});
    // Killed once its own temporary archive is being written.
    const std::string mine = ".tessmark-export-" + std::to_string(ipc.pid()) + "-";
    bool started = false;
    // Polls every 2 ms for at most 120 seconds, so an export that never begins fails the test
    // instead of hanging it.
    for (auto until = std::chrono::steady_clock::now() + 120s; !started && std::chrono::steady_clock::now() < until;) {
      for (const auto& f : ours()) started = started || fs::path(f).filename().string().starts_with(mine);
      if (!started) std::this_thread::sleep_for(2ms);
    }
    ASSERT_TRUE(started);
    ::kill(ipc.pid(), SIGKILL);
    // Waits for the killed process to be gone. The result is ignored, as it cannot be a normal
    // exit.
    ipc.finish();
    // Checked once, after the tenth kill. The later kills leave new files for the check of a start
    // without any export.
    if (run == 9) {
      // The next start removes what the dead writer noted, before another export into the folder.
      ASSERT_FALSE(ours().empty());
      IpcSession other(home.path());
      const Json done = other.call("export_history_zip", {{"filter", all_filter()}, {"path", out.path() + "/other.zip"}, {"lang", "en_US"}});
      EXPECT_TRUE(done.contains("ok")) << done.dump();
      // Covers both the dead writer's file and the temporary archive of the export that has just
      // finished.
      EXPECT_TRUE(ours().empty());
    }
  }
  // No session has started since the last kill, so its file must still be here; without it the
  // check below would prove nothing.
  ASSERT_FALSE(ours().empty()) << "the kills came while the archive was being written";
  {
    IpcSession next(home.path());
    // An answered call shows that startup has got far enough to serve commands before the folder
    // is inspected.
    EXPECT_TRUE(next.call("get_config_dir").contains("ok"));
    // The streamed message is evaluated only when the check fails, so front() is not called on an
    // empty list.
    EXPECT_TRUE(ours().empty()) << ours().front();
    EXPECT_EQ(next.finish(), 0);
  }
  EXPECT_TRUE(fs::exists(out.path() + "/.tessmark-export-notes.tmp"));
  // No killed run got as far as the final name, so a broken archive never appears under it.
  EXPECT_FALSE(fs::exists(dest));
  // The store's own folder must hold no .export- entries either, once the cleanup is done and the
  // session has ended.
  for (const auto& e : fs::directory_iterator(home.path() + "/.pix_hub"))
    EXPECT_FALSE(e.path().filename().string().starts_with(".export-")) << e.path();
}

}  // namespace
}  // namespace tessmark
