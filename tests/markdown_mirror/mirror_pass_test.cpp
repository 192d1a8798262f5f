// The markdown mirror through tessmark-ipc over a seeded store: pages as the records render,
// idle passes that touch nothing, edited pages never overwritten and resolved on request,
// links planted in the folder never followed, private records left out or redacted, and a
// harness killed in the middle of passes that leaves a folder the next pass settles.
#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/wait.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <thread>

#include "storage/schema.h"
#include "testing/ipc_session.h"
#include "testing/seed_store.h"
#include "testing/ipc_replies.h"
#include "testing/temp_dir.h"

namespace tessmark {
namespace {

namespace fs = std::filesystem;
using testing::err_text;
using testing::IpcSession;
using testing::ok;
using testing::SeedStore;
using testing::TempDir;

std::string read(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}
// The parent folder must exist: the stream is not checked, so a write into a missing folder does
// nothing and reports nothing.
void write(const fs::path& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

// A temporary file of the mirror's own (it carries the writer's process id).
bool is_mirror_temporary(const fs::path& path) {
  const std::string name = path.filename().string();
  return name.starts_with(".tessmark-mirror-") && name.ends_with(".tmp");
}

// A change made by another program while the harness holds the store.
void store_exec(const std::string& home, const std::string& sql) {
  sqlite3* db = nullptr;
  // ASSERT in a helper leaves the helper, not the test that called it, so after a failed open the
  // test runs on with the store unchanged.
  ASSERT_EQ(sqlite3_open((home + "/.pix_hub/pix_hub.sqlite3").c_str(), &db), SQLITE_OK);
  // SQLite keeps tokenizers per connection, so this one needs its own registration before a
  // statement reaches a full-text table that uses it.
  ASSERT_TRUE(storage::register_short_text_tokenizer(db).has_value());
  // The harness may hold a lock on the same database; the timeout waits up to 10 seconds for it
  // instead of failing at once with SQLITE_BUSY.
  sqlite3_busy_timeout(db, 10000);
  char* err = nullptr;
  EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &err), SQLITE_OK) << (err ? err : "");
  sqlite3_free(err);
  sqlite3_close(db);
}

// Every file below `root` with its bytes and modification time.
std::map<std::string, std::pair<std::string, fs::file_time_type>> snapshot(const fs::path& root) {
  // The modification time is part of the value so that a page rewritten with identical bytes still
  // shows up as a difference.
  std::map<std::string, std::pair<std::string, fs::file_time_type>> out;
  for (auto& e : fs::recursive_directory_iterator(root))
    if (e.is_regular_file()) out[fs::relative(e.path(), root).string()] = {read(e.path()), e.last_write_time()};
  return out;
}
// Paths come back relative to root and sorted. A page name starts with its date and kind, so for
// the three seeded records of one day index 0 is the ocr page, 1 the paste and 2 the path. A
// missing folder gives an empty list, since the iterator would throw on it.
std::vector<std::string> pages(const fs::path& root, const std::string& under) {
  std::vector<std::string> out;
  if (!fs::exists(root / under)) return out;
  for (auto& e : fs::recursive_directory_iterator(root / under))
    if (e.is_regular_file() && e.path().extension() == ".md") out.push_back(fs::relative(e.path(), root).string());
  std::sort(out.begin(), out.end());
  return out;
}

// The mirrored folder and the store share one temporary home. Saves, syncs and the conflict and
// cleanup calls carry the config revision and the storage revision of an earlier view. Pages then
// land in outputDirectory, which the view gives and which need not be the chosen folder itself.
struct Mirror {
  TempDir home;
  fs::path folder;
  Mirror() {
    folder = fs::canonical(home.path()) / "notes";
    fs::create_directories(folder);
  }
  // Saves the mirror enabled over `folder` with `changes` applied; the view after the save.
  Json enable(IpcSession& ipc, const Json& changes = Json::object()) {
    Json view = ok(ipc.call("get_markdown_mirror"));
    Json config = view["config"];
    config["enabled"] = true;
    config["directory"] = folder.string();
    config["includeHistory"] = true;
    for (auto& [k, v] : changes.items()) config[k] = v;
    return ok(ipc.call("save_markdown_mirror", {{"config", config}, {"revision", view["revision"]},
                                                {"storageRevision", view["storageRevision"]}}));
  }
  // Reads the view anew so that a save made since the last call cannot leave it with an outdated
  // revision.
  static Json sync(IpcSession& ipc) {
    Json view = ok(ipc.call("get_markdown_mirror"));
    return ok(ipc.call("sync_markdown_mirror", {{"revision", view["revision"]}, {"storageRevision", view["storageRevision"]}}));
  }
  fs::path root(const Json& view) const { return view["outputDirectory"].get<std::string>(); }
};

// One record of each kind, an hour apart: 1714560000000 ms is 2024-05-01 10:40 UTC and each step
// adds 3600000 ms, giving 11:40 and 12:40. The heading in the ocr text serves as its title, and
// the paste carries runs of three backticks to test the fence.
void seed_three(SeedStore& seed) {
  seed.ocr("o1", 1714560000000, "# Meeting notes\nSee ![chart](https://example.com/c.png) here");
  seed.paste("p1", 1714563600000, "pasted ```code``` text");
  seed.path("r1", 1714567200000, "/home/user/report.pdf");
}

TEST(MarkdownMirrorPass, WritesOnePagePerRecordAndIdlePassesChangeNothing) {
  Mirror m;
  {
    // The inner block ends the seeding store before the harness opens the same files.
    SeedStore seed(m.home.path());
    seed_three(seed);
  }
  // The zone is pinned because the month folders, the day of a note and the printed times depend
  // on it.
  IpcSession ipc(m.home.path(), {"TZ=UTC"});
  m.enable(ipc);
  Json view = Mirror::sync(ipc);
  ASSERT_TRUE(view["outputDirectory"].is_string()) << view.dump();
  EXPECT_EQ(view["status"]["scanned"], 3);
  EXPECT_EQ(view["status"]["written"], 3);
  EXPECT_EQ(view["status"]["error"], nullptr);
  const fs::path root = m.root(view);
  EXPECT_TRUE(fs::is_regular_file(root / ".tessmark-mirror.json"));
  auto files = pages(root, "notes");
  ASSERT_EQ(files.size(), 3u);
  const std::string ocr_page = read(root / files[0]);
  EXPECT_TRUE(files[0].starts_with("notes/2024/05/2024-05-01-ocr-")) << files[0];
  EXPECT_TRUE(ocr_page.starts_with("---\ntitle: \"Meeting notes\"\naliases: [\"Meeting notes\"]\ntessmark_id: \"o1\"\n"
                                   "kind: \"ocr\"\ncreated: \"2024-05-01T10:40:00+00:00\"\ntags: []\ngroups: []\n---\n\n"))
      << ocr_page;
  // Recognised text keeps its markdown, but a remote image becomes a plain link.
  EXPECT_NE(ocr_page.find("See [chart](https://example.com/c.png) here"), std::string::npos) << ocr_page;
  // Pasted text stands in a fence longer than any backtick run in it.
  EXPECT_NE(read(root / files[1]).find("````text\npasted ```code``` text\n````"), std::string::npos);
  EXPECT_NE(read(root / files[2]).find("```text\n/home/user/report.pdf\n```"), std::string::npos);

  const auto before = snapshot(root);
  for (int i = 0; i < 10; ++i) {
    Json again = Mirror::sync(ipc);
    EXPECT_EQ(again["status"]["written"], 0);
    EXPECT_EQ(again["status"]["conflicts"], 0);
  }
  EXPECT_EQ(snapshot(root), before);
}

TEST(MarkdownMirrorPass, DailyNotesGatherTheDaysRecords) {
  Mirror m;
  {
    SeedStore seed(m.home.path());
    seed_three(seed);
    seed.paste("p2", 1714694400000, "next day");  // 2024-05-03 00:00 UTC
  }
  IpcSession ipc(m.home.path(), {"TZ=UTC"});
  m.enable(ipc, {{"dailyNotes", true}});
  Json view = Mirror::sync(ipc);
  const fs::path root = m.root(view);
  // With daily notes on, the single pages go to .tessmark-records, one per record, and daily gets
  // one note per day that has records: four records give two notes, and May 2 gets none.
  EXPECT_EQ(pages(root, ".tessmark-records").size(), 4u);
  ASSERT_EQ(pages(root, "daily"), (std::vector<std::string>{"daily/2024-05-01.md", "daily/2024-05-03.md"}));
  const std::string note = read(root / "daily/2024-05-01.md");
  EXPECT_TRUE(note.starts_with("---\ndate: 2024-05-01\nsource: Tessmark\n---\n\n# 2024-05-01\n\n## 10:40 \u00b7 Meeting notes\n\n"))
      << note;
  EXPECT_NE(note.find("## 11:40 \u00b7 "), std::string::npos);
  EXPECT_NE(note.find("## 12:40 \u00b7 report.pdf"), std::string::npos);
  // The day's last record gone: its note goes to the trash.
  store_exec(m.home.path(), "DELETE FROM paste_items WHERE id='p2'");
  view = Mirror::sync(ipc);
  EXPECT_FALSE(fs::exists(root / "daily/2024-05-03.md"));
  // At least two: the record's own page and the note of the day it leaves empty.
  EXPECT_GE(view["status"]["retired"].get<int>(), 2);
}

TEST(MarkdownMirrorConflicts, EditedPagesAreReportedPreviewedAndResolved) {
  Mirror m;
  {
    SeedStore seed(m.home.path());
    seed_three(seed);
  }
  IpcSession ipc(m.home.path(), {"TZ=UTC"});
  m.enable(ipc);
  const fs::path root = m.root(Mirror::sync(ipc));
  const auto files = pages(root, "notes");
  write(root / files[0], "my own words\n");
  store_exec(m.home.path(), "UPDATE ocr_records SET result='changed in the store' WHERE id='o1'");
  Json view = Mirror::sync(ipc);
  EXPECT_EQ(view["status"]["conflicts"], 1);
  ASSERT_EQ(view["status"]["issues"].size(), 1u);
  EXPECT_EQ(view["status"]["issues"][0]["path"], files[0]);
  EXPECT_EQ(view["status"]["issues"][0]["message"], "mirror_conflict");
  EXPECT_EQ(read(root / files[0]), "my own words\n");

  // Editing a page does not change either revision, so these arguments stay valid through the
  // whole exchange; what catches the later edit is the token of the previewed item.
  const Json args{{"revision", view["revision"]}, {"storageRevision", view["storageRevision"]}};
  Json items = ok(ipc.call("preview_markdown_mirror_conflicts", args));
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0]["kind"], "ocr");
  EXPECT_EQ(items[0]["id"], "o1");
  EXPECT_EQ(items[0]["files"], Json::array({files[0]}));
  // An edit after the preview makes the token stale: nothing moves.
  write(root / files[0], "my own words, again\n");
  Json stale = args;
  stale["selections"] = Json::array({{{"day", nullptr}, {"kind", "ocr"}, {"id", "o1"}, {"token", items[0]["token"]}}});
  EXPECT_EQ(err_text(ipc.call("resolve_markdown_mirror_conflicts", stale)), "mirror_settings_changed");
  EXPECT_EQ(read(root / files[0]), "my own words, again\n");

  // A second preview is needed to get a token for the bytes now on disk; with it the user's copy
  // may be set aside and the page rewritten.
  items = ok(ipc.call("preview_markdown_mirror_conflicts", args));
  Json resolve = args;
  resolve["selections"] = Json::array({{{"day", nullptr}, {"kind", "ocr"}, {"id", "o1"}, {"token", items[0]["token"]}}});
  view = ok(ipc.call("resolve_markdown_mirror_conflicts", resolve));
  EXPECT_EQ(view["status"]["conflicts"], 0);
  EXPECT_NE(read(root / files[0]).find("changed in the store"), std::string::npos);
  // The user's copy is kept in the trash.
  bool kept = false;
  for (auto& e : fs::recursive_directory_iterator(root / ".trash"))
    kept = kept || (e.is_regular_file() && read(e.path()) == "my own words, again\n");
  EXPECT_TRUE(kept);

  // A page the user deleted is written again.
  fs::remove(root / files[1]);
  view = Mirror::sync(ipc);
  EXPECT_TRUE(fs::exists(root / files[1]));
  EXPECT_EQ(view["status"]["conflicts"], 0);
}

TEST(MarkdownMirrorConflicts, APlantedLinkIsNeverFollowedOrWrittenThrough) {
  Mirror m;
  {
    SeedStore seed(m.home.path());
    seed_three(seed);
  }
  IpcSession ipc(m.home.path(), {"TZ=UTC"});
  m.enable(ipc);
  const fs::path root = m.root(Mirror::sync(ipc));
  const fs::path outside = fs::path(m.home.path()) / "outside";
  fs::create_directories(outside);
  fs::rename(root / "notes/2024", root / "moved");
  fs::create_directory_symlink(outside, root / "notes/2024");
  // Without a changed record the pass might have nothing to write and would not try the link.
  store_exec(m.home.path(), "UPDATE paste_items SET text_content='new text' WHERE id='p1'");
  Json view = Mirror::sync(ipc);
  EXPECT_GE(view["status"]["failures"].get<int>(), 1) << view.dump();
  EXPECT_TRUE(fs::is_empty(outside));
  for (const auto& issue : view["status"]["issues"]) EXPECT_EQ(issue["message"], "mirror_unsafe_path");
}

TEST(MarkdownMirrorPrivacy, PrivateRecordsAreLeftOutOrRedactedAndRetiredWhenMadePrivate) {
  Mirror m;
  IpcSession ipc(m.home.path(), {"TZ=UTC"});
  Json settings = ok(ipc.call("load_settings"));
  // Detection is switched on before the records come in through the harness. The first text holds
  // a mail address and the second does not, which is the difference the checks below rest on.
  settings["privacy_management"]["screenshot_mode"] = "detect";
  settings["privacy_management"]["clipboard_mode"] = "detect";
  ASSERT_TRUE(ipc.call("save_settings", {{"settingsData", settings}}).contains("ok"));
  ASSERT_TRUE(ipc.call("create_history_record",
                       {{"record", {{"id", "secret"}, {"timestamp", 1714560000000}, {"result", "mail me at someone@example.com now"}}}})
                  .contains("ok"));
  ASSERT_TRUE(ipc.call("create_history_record", {{"record", {{"id", "plain"}, {"timestamp", 1714560001000}, {"result", "nothing to hide"}}}})
                  .contains("ok"));
  m.enable(ipc);
  fs::path root = m.root(Mirror::sync(ipc));
  auto files = pages(root, "notes");
  ASSERT_EQ(files.size(), 1u);
  EXPECT_NE(read(root / files[0]).find("nothing to hide"), std::string::npos);

  Json view = m.enable(ipc, {{"includeRedacted", true}});
  root = m.root(Mirror::sync(ipc));
  files = pages(root, "notes");
  ASSERT_EQ(files.size(), 2u);
  // Stays empty if no page carries the marker. The checks for absent text would pass on an empty
  // string, so the search for [REDACTED] is what gives them meaning.
  std::string redacted;
  for (const auto& f : files)
    if (read(root / f).find("redacted: true") != std::string::npos) redacted = read(root / f);
  EXPECT_NE(redacted.find("[REDACTED]"), std::string::npos) << redacted;
  EXPECT_EQ(redacted.find("someone@example.com"), std::string::npos);
  EXPECT_EQ(redacted.find("\"secret\""), std::string::npos);  // the id is replaced by its digest
  EXPECT_EQ(redacted.find("title:"), std::string::npos);

  // Made private after it was mirrored, with no usable redaction: its page leaves the folder.
  store_exec(m.home.path(), "INSERT OR IGNORE INTO tags(id, name, name_key) VALUES ('system:private','Private','private')");
  // The link table uses internal keys, so the select turns the public ids of record and tag into
  // record_pk and tag_pk.
  store_exec(m.home.path(), "INSERT INTO ocr_record_tags(record_pk, tag_pk) SELECT r.record_pk, t.tag_pk FROM ocr_records r, tags t "
                            "WHERE r.id='plain' AND t.id='system:private'");
  view = Mirror::sync(ipc);
  EXPECT_EQ(pages(root, "notes").size(), 1u) << view.dump();
  EXPECT_EQ(view["status"]["retired"], 1);
}

TEST(MarkdownMirrorCommands, CleanupRemovesReplacedCopiesAndChoicesListUserTagsAndGroups) {
  Mirror m;
  {
    SeedStore seed(m.home.path());
    seed_three(seed);
    seed.group("g1", "Trip", 1, {{"paste", "p1"}});
    seed.tag("tag_a", "paste_item_tags", "paste_items", "item_pk", "p1");
    seed.tag("system:archive", "paste_item_tags", "paste_items", "item_pk", "p1");
  }
  IpcSession ipc(m.home.path(), {"TZ=UTC"});
  Json choices = ok(ipc.call("get_markdown_mirror_choices"));
  // The tag with the system: prefix is attached to the same record but is not offered as a choice,
  // nor does it show in the page's front matter further down.
  EXPECT_EQ(choices["tags"], Json::array({{{"value", "tag_a"}, {"label", "tag_a"}}})) << choices;
  EXPECT_EQ(choices["groups"], Json::array({{{"value", "g1"}, {"label", "Trip"}}})) << choices;
  m.enable(ipc, {{"groupIds", {"g1"}}});
  const fs::path root = m.root(Mirror::sync(ipc));
  ASSERT_EQ(pages(root, "notes").size(), 1u);  // only the grouped record
  EXPECT_NE(read(root / pages(root, "notes")[0]).find("tags: [\"tag_a\"]\ngroups: [\"Trip\"]"), std::string::npos);
  // Replacing the page sends its first version to the trash, which is the one copy the review
  // counts.
  store_exec(m.home.path(), "UPDATE paste_items SET text_content='second version' WHERE id='p1'");
  Json view = Mirror::sync(ipc);
  const Json args{{"revision", view["revision"]}, {"storageRevision", view["storageRevision"]}};
  Json review = ok(ipc.call("preview_markdown_mirror_cleanup", args));
  EXPECT_EQ(review["count"], 1) << review;
  Json stale = args;
  stale["review"] = review;
  stale["review"]["token"] = std::string(64, '0');
  EXPECT_EQ(err_text(ipc.call("purge_markdown_mirror_cleanup", stale)), "mirror_settings_changed");
  Json purge = args;
  purge["review"] = review;
  EXPECT_EQ(ok(ipc.call("purge_markdown_mirror_cleanup", purge)), 1);
  EXPECT_EQ(ok(ipc.call("preview_markdown_mirror_cleanup", args))["count"], 0);
  EXPECT_EQ(err_text(ipc.call("resolve_markdown_mirror_directory", {{"path", (m.folder / "missing").string()}})),
            "mirror_directory_unavailable");
  EXPECT_EQ(ok(ipc.call("resolve_markdown_mirror_directory", {{"path", m.folder.string() + "/./"}})), m.folder.string());
}

TEST(MarkdownMirrorPass, RelatedRecordsOfOneGroupLinkEachOther) {
  Mirror m;
  {
    SeedStore seed(m.home.path());
    seed_three(seed);
    // The ocr record stays outside the group, so its page must have no related line.
    seed.group("g1", "Trip", 1, {{"paste", "p1"}, {"path_ref", "r1"}});
  }
  IpcSession ipc(m.home.path(), {"TZ=UTC"});
  m.enable(ipc, {{"includeRelated", true}});
  fs::path root = m.root(Mirror::sync(ipc));
  const auto files = pages(root, "notes");
  ASSERT_EQ(files.size(), 3u);
  const std::string paste = read(root / files[1]), path_ref = read(root / files[2]);
  EXPECT_NE(paste.find("related: [\"" + files[2] + "\"]"), std::string::npos) << paste;
  // Front matter names the page from the mirror root, while the body link is relative to the page.
  // A page in notes/2024/05 lies three folders deep, hence three steps up before the same path.
  EXPECT_NE(paste.find("## 相关记录\n\n- [report.pdf](../../../" + files[2] + ")"), std::string::npos) << paste;
  EXPECT_NE(path_ref.find("related: [\"" + files[1] + "\"]"), std::string::npos) << path_ref;
  EXPECT_EQ(read(root / files[0]).find("related:"), std::string::npos);
  // Idle passes stay idle with related records too.
  const auto before = snapshot(root);
  EXPECT_EQ(Mirror::sync(ipc)["status"]["written"], 0);
  EXPECT_EQ(snapshot(root), before);
  // Combined by day: related records of the same day link within the note, and the front
  // matter lists no other day.
  m.enable(ipc, {{"dailyNotes", true}});
  root = m.root(Mirror::sync(ipc));
  const std::string note = read(root / "daily/2024-05-01.md");
  // Both records fall on 2024-05-01, so the link points at the note that contains it.
  EXPECT_NE(note.find("- [report.pdf](./2024-05-01.md)"), std::string::npos) << note;
  EXPECT_EQ(note.find("related:"), std::string::npos) << note;
}

TEST(MarkdownMirrorCrash, KilledPassesLeaveAFolderTheNextPassSettles) {
  Mirror m;
  {
    SeedStore seed(m.home.path());
    // One minute apart from 10:40 UTC, the last of the 400 falls at 17:19, so all share one day
    // and month folder.
    for (int i = 0; i < 400; ++i) seed.paste("p" + std::to_string(1000 + i), 1714560000000 + i * 60000, "text " + std::to_string(i));
  }
  std::map<std::string, std::string> edits;  // page -> the user's bytes
  // The fixed seed repeats the draws from run to run; where in a pass the kill lands still depends
  // on the machine.
  std::mt19937 random(53);
  fs::path root;
  {
    IpcSession ipc(m.home.path(), {"TZ=UTC"});
    m.enable(ipc);
    root = m.root(Mirror::sync(ipc));
  }
  constexpr int rounds = 20;
  for (int round = 0; round < rounds; ++round) {
    SCOPED_TRACE(round);
    // Each round appends its number to all texts, so the coming pass has hundreds of pages to
    // rewrite and the kill is likely to land among the writes.
    store_exec(m.home.path(), "UPDATE paste_items SET text_content = text_content || ' r" + std::to_string(round) + "'");
    auto all = pages(root, "notes");
    // Picks among the pages now on disk, as a kill between the move to the trash and the new file
    // can leave one absent. A page drawn twice keeps one entry in edits, so edits may be smaller
    // than the number of rounds.
    const std::string edited = all[random() % all.size()];
    edits[edited] = "user edit " + std::to_string(round) + "\n";
    write(root / edited, edits[edited]);
    IpcSession ipc(m.home.path(), {"TZ=UTC"});
    Json view = ok(ipc.call("get_markdown_mirror"));
    // The reply is not awaited, so the kill comes some 50 to 449 ms after the request, while the
    // pass may still be running.
    ipc.send("sync_markdown_mirror", {{"revision", view["revision"]}, {"storageRevision", view["storageRevision"]}});
    std::this_thread::sleep_for(std::chrono::milliseconds(50 + random() % 400));
    ::kill(ipc.pid(), SIGKILL);
  }
  IpcSession ipc(m.home.path(), {"TZ=UTC"});
  Json view = Mirror::sync(ipc);
  EXPECT_EQ(view["status"]["error"], nullptr);
  EXPECT_EQ(view["status"]["conflicts"].get<std::size_t>(), edits.size()) << view.dump();
  for (const auto& [page, text] : edits) EXPECT_EQ(read(root / page), text) << page;
  for (auto& e : fs::recursive_directory_iterator(root)) EXPECT_FALSE(is_mirror_temporary(e.path())) << e.path();
  const fs::path state = fs::path(m.home.path()) / ".pix_hub/markdown-mirror-state" / view["config"]["mirrorId"].get<std::string>();
  for (auto& e : fs::directory_iterator(state)) {
    if (e.path().extension() != ".json") continue;
    for (auto& e2 : fs::recursive_directory_iterator(state))
      EXPECT_FALSE(is_mirror_temporary(e2.path())) << e2.path();
    // Relies on the writer's fixed form: a null pending means no interrupted operation is left in
    // that entry.
    EXPECT_NE(read(e.path()).find("\"pending\": null"), std::string::npos) << e.path();
  }
  // Every record not edited by the user carries the last round's text.
  std::size_t current = 0;
  // The last round is 19, and the newline after r19 ties the match to the end of the text.
  for (const auto& page : pages(root, "notes"))
    if (!edits.contains(page) && read(root / page).find(" r" + std::to_string(rounds - 1) + "\n") != std::string::npos) ++current;
  EXPECT_EQ(current, 400 - edits.size());
}

TEST(MarkdownMirrorPass, SweepsOnlyItsOwnDeadWritersTemporaries) {
  Mirror m;
  {
    SeedStore seed(m.home.path());
    seed_three(seed);
  }
  IpcSession ipc(m.home.path(), {"TZ=UTC"});
  m.enable(ipc);
  const fs::path root = m.root(Mirror::sync(ipc));
  // A process that has ended: its pid names no running process now.
  const pid_t gone = ::fork();
  // _exit ends the child at once, so it neither runs the parent's exit handlers nor goes on into
  // the rest of the test. The parent then has to reap it: until waitpid returns, the dead process
  // still holds its pid and could look alive.
  if (gone == 0) ::_exit(0);
  ::waitpid(gone, nullptr, 0);
  fs::create_directories(root / "notes");
  // The flag says whether the file must survive. The two names to be swept have the prefix, the
  // pid of an ended process and six characters before .tmp; abc12 has five, and x is not a pid.
  const std::vector<std::pair<std::string, bool>> files = {
      {".tmpNotes1", true},       // a user's file with the old temporary form
      {".tmpabcdef", true},
      {"notes/.tmpXYZ123", true},
      {".tessmark-mirror-" + std::to_string(gone) + "-abc123.tmp", false},        // a dead writer's
      {"notes/.tessmark-mirror-" + std::to_string(gone) + "-Zz9Zz9.tmp", false},
      {".tessmark-mirror-" + std::to_string(::getpid()) + "-abc123.tmp", true},  // a live writer's
      {".tessmark-mirror-" + std::to_string(gone) + "-abc12.tmp", true},         // not our form
      {".tessmark-mirror-x-abc123.tmp", true},
  };
  for (const auto& [name, kept] : files) write(root / name, "mine");
  Json view = Mirror::sync(ipc);
  EXPECT_EQ(view["status"]["error"], nullptr) << view.dump();
  for (const auto& [name, kept] : files) EXPECT_EQ(fs::exists(root / name), kept) << name;
  EXPECT_EQ(read(root / ".tmpNotes1"), "mine");
}

TEST(MarkdownMirrorPass, RefusesTheRootKernelFoldersAndTheHomeFolder) {
  TempDir home;
  IpcSession ipc(home.path(), {"TZ=UTC"});
  // The last folder is the home itself in canonical form; a folder inside it, as the other tests
  // use, is accepted.
  for (const std::string& folder : std::vector<std::string>{"/", "/proc", "/sys", "/dev", fs::canonical(home.path()).string()}) {
    SCOPED_TRACE(folder);
    // Read afresh for each folder, so outdated revisions cannot be the cause of a refusal.
    Json view = ok(ipc.call("get_markdown_mirror"));
    Json config = view["config"];
    config["enabled"] = true;
    config["directory"] = folder;
    EXPECT_EQ(err_text(ipc.call("save_markdown_mirror", {{"config", config}, {"revision", view["revision"]},
                                                          {"storageRevision", view["storageRevision"]}})),
              "mirror_unsafe_path");
  }
}

}  // namespace
}  // namespace tessmark
