// Text snippets through the real commands: saved once, read back by path, edited with
// versions under a token, and deleted.
#include <sys/stat.h>

#include <chrono>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "harness_fixture.h"

namespace tessmark::paste_snippets::test {
namespace {

class PasteTexts : public SnippetHarness {
 protected:
  Json snapshot(const std::string& id) { return ok("get_paste_text_snapshot", {{"recordId", id}}); }
  std::string item_id() {
    auto conn = storage::Connection::open(data_dir() + "/pix_hub.sqlite3", storage::OpenMode::kReadOnly);
    return conn->query_value<std::string>("SELECT id FROM paste_items ORDER BY item_pk DESC LIMIT 1").value_or("");
  }
  Json mutation(const Json& snap, const std::string& request, const Json& action) {
    return {{"recordId", snap["record"]["id"]}, {"token", snap["token"]}, {"storageRevision", snap["storageRevision"]},
            {"requestId", request}, {"action", action}};
  }
  std::size_t text_files() {
    std::size_t n = 0;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(data_dir() + "/assets/paste", ec);
         !ec && it != fs::recursive_directory_iterator(); ++it)
      if (it->is_regular_file()) ++n;
    return n;
  }
};

TEST_F(PasteTexts, SavingTheSameTextTwiceKeepsOneItemAndReadsBack) {
  const std::string text = "两行文字\nsecond line";
  Json first = ok("save_text_snippet", {{"content", text}});
  ASSERT_TRUE(first.is_string());
  EXPECT_EQ(read_file(first), text);
  EXPECT_EQ(ok("save_text_snippet", {{"content", text}}), first);
  EXPECT_EQ(scalar("SELECT count(*) FROM paste_items"), 1);
  EXPECT_EQ(ok("read_text_snippet", {{"path", first}}), text);
  EXPECT_EQ(ipc.events("workspace-content-added").size(), 2u);

  // The file edited outside the program is what a read answers; once gone, the row's copy.
  write_file(first, "edited outside");
  EXPECT_EQ(ok("read_text_snippet", {{"path", first}}), "edited outside");
  fs::remove(first.get<std::string>());
  EXPECT_EQ(ok("read_text_snippet", {{"path", first}}), text);
}

// Saves under way together write their files side by side: each text still ends as one
// record with one file holding it, a text sent twice answers one path, and no file is left
// over from a save that found its text already stored.
TEST_F(PasteTexts, SavesUnderWayTogetherFileEachTextOnceWithItsOwnFile) {
  constexpr int kTexts = 120;
  std::vector<std::pair<int, std::string>> sent;
  // Each text twice in a row: the second is mostly under way before the first is filed.
  for (int n = 0; n < kTexts; ++n)
    for (int twice = 0; twice < 2; ++twice) {
      const std::string text = "together " + std::to_string(n) + (n % 3 ? "" : "\nwith a second line");
      sent.emplace_back(ipc.send("save_text_snippet", {{"content", text}}), text);
    }
  std::map<std::string, std::string> path_of;
  for (const auto& [id, text] : sent) {
    Json r = ipc.reply(id);
    ASSERT_TRUE(r.contains("ok") && r["ok"].is_string()) << r;
    auto [it, fresh] = path_of.emplace(text, r["ok"].get<std::string>());
    EXPECT_EQ(it->second, r["ok"].get<std::string>()) << text;
    if (fresh) EXPECT_EQ(read_file(it->second), text);
  }
  EXPECT_EQ(path_of.size(), static_cast<std::size_t>(kTexts));
  EXPECT_EQ(scalar("SELECT count(*) FROM paste_items"), kTexts);
  EXPECT_EQ(scalar("SELECT count(DISTINCT text_content) FROM paste_items"), kTexts);
  EXPECT_EQ(scalar("SELECT count(*) FROM asset_files"), kTexts);
  int files = 0;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(data_dir() + "/assets/paste", ec);
       !ec && it != fs::recursive_directory_iterator(); ++it)
    if (it->is_regular_file()) ++files;
  EXPECT_EQ(files, kTexts);
}

// The store refuses some rows (a trigger stands for any row it cannot take): the batch's write
// fails as a whole, and every text is then filed alone, the refused ones answering their error.
TEST_F(PasteTexts, ABatchWhoseWriteFailsFilesEveryOtherTextAloneWithItsOwnFile) {
  ok("save_text_snippet", {{"content", "before the batch"}});
  exec("CREATE TRIGGER refuse_some BEFORE INSERT ON paste_items WHEN NEW.text_content LIKE 'refused%' "
       "BEGIN SELECT RAISE(ABORT, 'row refused'); END;");
  // Holding the store's write lock keeps the first save in its write with the clipboard lock
  // held, so that every save sent after it is queued and filed in one batch.
  auto holder = storage::Connection::open(data_dir() + "/pix_hub.sqlite3", storage::OpenMode::kReadWriteCreate);
  ASSERT_TRUE(holder);
  ASSERT_TRUE(holder->execute_batch("BEGIN IMMEDIATE"));
  const auto wait_for_files = [&](std::size_t n) {
    for (int i = 0; i < 500 && text_files() < n; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_EQ(text_files(), n);
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
  };
  std::vector<std::pair<int, std::string>> sent;
  sent.emplace_back(ipc.send("save_text_snippet", {{"content", "first, alone"}}), "first, alone");
  wait_for_files(2);
  std::set<std::string> refused;
  // Fewer than the server's request threads, so that every save is under way at once.
  for (int n = 0; n < 26; ++n) {
    const bool refuse = n == 4 || n == 17 || n == 25;
    const std::string text = (refuse ? "refused " : "batched ") + std::to_string(n);
    if (refuse) refused.insert(text);
    // One kept and one refused text twice: the second copy is filed after the batch.
    for (int copies = n == 8 || n == 17 ? 2 : 1; copies > 0; --copies)
      sent.emplace_back(ipc.send("save_text_snippet", {{"content", text}}), text);
  }
  wait_for_files(sent.size() + 1);
  ASSERT_TRUE(holder->execute_batch("COMMIT"));

  std::map<std::string, std::string> path_of;
  for (const auto& [id, text] : sent) {
    Json r = ipc.reply(id);
    if (refused.contains(text)) {
      ASSERT_TRUE(r.contains("err") && r["err"].is_string()) << text << ": " << r;
      EXPECT_NE(r["err"].get<std::string>().find("row refused"), std::string::npos) << r;
      continue;
    }
    ASSERT_TRUE(r.contains("ok") && r["ok"].is_string()) << text << ": " << r;
    auto [it, fresh] = path_of.emplace(text, r["ok"].get<std::string>());
    EXPECT_EQ(it->second, r["ok"].get<std::string>()) << text;
    if (fresh) EXPECT_EQ(read_file(it->second), text);
  }
  const std::int64_t kept = 1 + 1 + 23;
  EXPECT_EQ(static_cast<std::int64_t>(path_of.size()), kept - 1);
  EXPECT_EQ(scalar("SELECT count(*) FROM paste_items"), kept);
  EXPECT_EQ(scalar("SELECT count(DISTINCT text_content) FROM paste_items"), kept);
  EXPECT_EQ(scalar("SELECT count(*) FROM paste_items WHERE text_content LIKE 'refused%'"), 0);
  EXPECT_EQ(scalar("SELECT count(*) FROM asset_files"), kept);
  EXPECT_EQ(text_files(), static_cast<std::size_t>(kept)) << "no file without its row";
}

TEST_F(PasteTexts, ReadingRefusesWhatIsNotTextWithoutWaiting) {
  const std::string path = ok("save_text_snippet", {{"content", "abc"}});
  write_file(path, std::string("\xff\xfe\x00", 3));
  EXPECT_EQ(err("read_text_snippet", {{"path", path}}),
            "读取粘贴内容中的文本文件失败（" + path + "）：stream did not contain valid UTF-8");
  // A FIFO in the file's place would block a plain read for ever.
  fs::remove(path);
  ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
  EXPECT_TRUE(err("read_text_snippet", {{"path", path}}).starts_with("读取粘贴内容中的文本文件失败（" + path + "）："));
  EXPECT_EQ(err("read_text_snippet", {{"path", home / "nowhere.txt"}}), "未找到粘贴内容记录：" + (home / "nowhere.txt"));
  EXPECT_TRUE(err("read_text_snippet", {{"path", std::string("a\0b", 3)}}).starts_with("invalid args `path`"));
}

TEST_F(PasteTexts, TextThatIsNotUtf8IsRefusedBeforeAnythingIsWritten) {
  ipc.send_line("{\"id\":7,\"cmd\":\"save_text_snippet\",\"args\":{\"content\":\"bad \xff\"}}");
  Json reply = ipc.reply(Json(nullptr));
  ASSERT_TRUE(reply.contains("err")) << reply;
  EXPECT_TRUE(reply["err"].get<std::string>().starts_with("malformed request:"));
  EXPECT_FALSE(fs::exists(data_dir() + "/assets/paste"));
  EXPECT_EQ(scalar("SELECT count(*) FROM paste_items"), 0);
}

TEST_F(PasteTexts, DeletingByPathQueuesTheFileOnce) {
  const std::string path = ok("save_text_snippet", {{"content", "to delete"}});
  EXPECT_EQ(ok("delete_paste_snippet", {{"path", path}}), Json(nullptr));
  EXPECT_EQ(scalar("SELECT count(*) FROM paste_items"), 0);
  EXPECT_EQ(scalar("SELECT count(*) FROM asset_gc_queue"), 1);
  EXPECT_EQ(err("delete_paste_snippet", {{"path", path}}), "未找到粘贴内容记录：" + path);
}

TEST_F(PasteTexts, EditingKeepsVersionsAndRefusesStaleOrRepeatedRequests) {
  change_settings({{"text_paste_save_versions", true}});
  ok("save_text_snippet", {{"content", "one"}});
  const std::string id = item_id();
  Json snap = snapshot(id);
  EXPECT_EQ(snap["text"], "one");
  EXPECT_EQ(snap["versions"], Json::array());
  EXPECT_EQ(snap["versionHistoryEnabled"], true);

  const Json save_two = mutation(snap, "req-1", {{"kind", "save"}, {"text", "two"}});
  Json after = ok("mutate_paste_text", {{"mutation", save_two}});
  EXPECT_EQ(after["text"], "two");
  ASSERT_EQ(after["versions"].size(), 2u);
  EXPECT_EQ(after["versions"][0]["id"], "paste-edit:req-1");
  EXPECT_EQ(after["versions"][0]["ordinal"], 2);
  EXPECT_EQ(after["versions"][1]["id"], "paste-base:req-1");
  EXPECT_EQ(after["record"]["selectedVersionId"], "paste-edit:req-1");
  EXPECT_EQ(after["record"]["versionCount"], 2);
  EXPECT_NE(after["token"], snap["token"]);

  // The same request again: answered, not applied twice.
  EXPECT_EQ(ok("mutate_paste_text", {{"mutation", save_two}})["versions"].size(), 2u);
  // The same id for another action, and the old token for a new request.
  EXPECT_EQ(err("mutate_paste_text", {{"mutation", mutation(snap, "req-1", {{"kind", "save"}, {"text", "x"}})}}),
            "数据格式错误：paste_edit_request_reused");
  const std::size_t files = text_files();
  EXPECT_EQ(err("mutate_paste_text", {{"mutation", mutation(snap, "req-2", {{"kind", "save"}, {"text", "x"}})}}),
            "数据格式错误：paste_edit_conflict");
  EXPECT_EQ(text_files(), files) << "a refused save leaves no file behind";

  // Back to the first text, then the selected version cannot go.
  Json selected = ok("mutate_paste_text",
                     {{"mutation", mutation(after, "req-3", {{"kind", "select"}, {"version_id", "paste-base:req-1"}})}});
  EXPECT_EQ(selected["text"], "one");
  EXPECT_EQ(err("mutate_paste_text",
                {{"mutation", mutation(selected, "req-4", {{"kind", "delete"}, {"version_id", "paste-base:req-1"}})}}),
            "数据格式错误：paste_edit_current_version");
  Json deleted = ok("mutate_paste_text",
                    {{"mutation", mutation(selected, "req-5", {{"kind", "delete"}, {"version_id", "paste-edit:req-1"}})}});
  EXPECT_EQ(deleted["versions"].size(), 1u);
  EXPECT_EQ(ok("read_text_snippet", {{"path", deleted["record"]["path"]}}), "one");
}

TEST_F(PasteTexts, BadEditsAreRefusedAndChangeNothing) {
  ok("save_text_snippet", {{"content", "base"}});
  const std::string id = item_id();
  Json snap = snapshot(id);
  struct Case {
    std::string label;
    Json mutation;
    std::string error;
  };
  Json wrong_store = mutation(snap, "r1", {{"kind", "save"}, {"text", "x"}});
  wrong_store["storageRevision"] = snap["storageRevision"].get<std::uint64_t>() + 1;
  const Case cases[] = {
      {"blank text", mutation(snap, "r1", {{"kind", "save"}, {"text", " \t\n\u3000"}}), "数据格式错误：paste_edit_empty"},
      {"unchanged", mutation(snap, "r1", {{"kind", "save"}, {"text", "base"}}), "数据格式错误：paste_edit_unchanged"},
      {"too large", mutation(snap, "r1", {{"kind", "save"}, {"text", std::string(4'194'305, 'a')}}),
       "数据格式错误：paste_edit_too_large"},
      {"request id with _", mutation(snap, "bad_id", {{"kind", "save"}, {"text", "x"}}),
       "数据格式错误：paste_edit_invalid_request"},
      {"request id of 81", mutation(snap, std::string(81, 'a'), {{"kind", "save"}, {"text", "x"}}),
       "数据格式错误：paste_edit_invalid_request"},
      {"store switched", wrong_store, "数据格式错误：paste_edit_storage_changed"},
      {"unknown version", mutation(snap, "r1", {{"kind", "select"}, {"version_id", "nope"}}),
       "数据格式错误：paste_edit_version_missing"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(err("mutate_paste_text", {{"mutation", c.mutation}}), c.error);
  }
  EXPECT_EQ(snapshot(id)["token"], snap["token"]);
  EXPECT_EQ(scalar("SELECT count(*) FROM paste_text_edit_receipts"), 0);
  EXPECT_EQ(err("get_paste_text_snapshot", {{"recordId", "missing"}}), "数据格式错误：paste_edit_missing");
  EXPECT_TRUE(err("mutate_paste_text", {{"mutation", {{"recordId", id}}}}).starts_with("invalid args `mutation`"));
  // 4 MiB exactly is accepted.
  Json big = ok("mutate_paste_text", {{"mutation", mutation(snap, "r9", {{"kind", "save"}, {"text", std::string(4'194'304, 'a')}})}});
  EXPECT_EQ(big["record"]["size"], 4'194'304);
}

TEST_F(PasteTexts, AnOversizedOrBrokenFileStopsEveryAction) {
  const std::string path = ok("save_text_snippet", {{"content", "small"}});
  const std::string id = item_id();
  Json snap = snapshot(id);
  write_file(path, std::string(4'194'305, 'a'));
  EXPECT_EQ(err("get_paste_text_snapshot", {{"recordId", id}}), "数据格式错误：paste_edit_too_large");
  write_file(path, "bad \xc3");
  EXPECT_EQ(err("mutate_paste_text", {{"mutation", mutation(snap, "r1", {{"kind", "save"}, {"text", "new"}})}}),
            "数据格式错误：paste_edit_unreadable");
}

}  // namespace
}  // namespace tessmark::paste_snippets::test
