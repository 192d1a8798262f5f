// The paste and path-reference archive pages through tessmark-ipc.
#include <gtest/gtest.h>

#include "testing/ipc_session.h"
#include "testing/seed_store.h"
#include "testing/temp_dir.h"

namespace tessmark {
namespace {

using testing::IpcSession;
using testing::SeedStore;
using testing::TempDir;

// The ids in page order, so the comparisons below check the sorting too.
std::vector<std::string> archive_ids(const Json& page) {
  std::vector<std::string> out;
  for (const auto& item : page["items"]) out.push_back(item["id"]);
  return out;
}

// The pin is on m1, the oldest record of May, so the plain and pinned-first orders differ and
// cannot be mistaken for each other. "live" has no month and must not appear in either.
TEST(ArchivePages, PastePlainAndPinnedFirstByMonth) {
  TempDir home;
  SeedStore seed(home.path());
  seed.paste("m1", 100, "may one", "2024-05");
  seed.paste("m2", 200, "may two", "2024-05");
  seed.paste("m3", 300, "may three", "2024-05");
  seed.paste("j1", 400, "june one", "2024-06");
  seed.paste("live", 500, "not archived");
  seed.pin("paste_archive_pins", "paste_items", "item_pk", "m1", 3);
  IpcSession ipc(home.path());
  Json first = ipc.call("query_paste_archive", {{"month", "2024-05"}, {"limit", 2}})["ok"];
  EXPECT_EQ(archive_ids(first), (std::vector<std::string>{"m3", "m2"}));
  EXPECT_EQ(first["total"], 3);
  // Display numbers belong to pinned-first replies only; a plain page leaves the member out.
  EXPECT_FALSE(first.contains("displayIndices"));
  EXPECT_EQ(first["items"][0]["archiveMonth"], "2024-05");
  EXPECT_EQ(first["items"][0]["fileStatus"], "missing");
  // The limit goes from 2 to 50 between the pages and the cursor still holds.
  Json second = ipc.call("query_paste_archive", {{"month", "2024-05"}, {"limit", 50}, {"cursor", first["nextCursor"]}})["ok"];
  EXPECT_EQ(archive_ids(second), (std::vector<std::string>{"m1"}));
  EXPECT_TRUE(second["nextCursor"].is_null());
  // The month is part of what the cursor is bound to, so changing it is refused instead of
  // continuing in another list.
  EXPECT_EQ(ipc.call("query_paste_archive", {{"month", "2024-06"}, {"cursor", first["nextCursor"]}})["err"],
            "数据格式错误：archive cursor 与当前查询不匹配");
  // The cursor is otherwise genuine; the added padding character alone makes its encoding invalid.
  EXPECT_EQ(ipc.call("query_paste_archive", {{"cursor", first["nextCursor"] .get<std::string>() + "="}})["err"],
            "数据格式错误：无效的 archive cursor 编码");

  Json pinned = ipc.call("query_paste_archive", {{"pinnedFirst", true}, {"limit", 2}})["ok"];
  EXPECT_EQ(archive_ids(pinned), (std::vector<std::string>{"m1", "j1"}));
  EXPECT_EQ(pinned["total"], 4);
  // m1 is the only pin, so it is 1. The other three count down from the newest, which makes j1 3,
  // m3 2 and m2 1.
  EXPECT_EQ(pinned["displayIndices"], Json::parse(R"({"j1":3,"m1":1})"));
  Json rest = ipc.call("query_paste_archive", {{"pinnedFirst", true}, {"limit", 2}, {"cursor", pinned["nextCursor"]}})["ok"];
  EXPECT_EQ(archive_ids(rest), (std::vector<std::string>{"m3", "m2"}));
  EXPECT_TRUE(rest["nextCursor"].is_null());
  // A plain page's cursor is not a pin cursor, and a pin cursor belongs to its query.
  EXPECT_EQ(ipc.call("query_paste_archive", {{"pinnedFirst", true}, {"cursor", first["nextCursor"]}})["err"],
            "数据格式错误：无效的置顶分页游标");
  EXPECT_EQ(ipc.call("query_paste_archive", {{"pinnedFirst", true}, {"search", "may"}, {"cursor", pinned["nextCursor"]}})["err"],
            "数据格式错误：置顶分页筛选已变化，请重新加载");
  // A reversed range is an error and not an empty page.
  EXPECT_EQ(ipc.call("query_paste_archive", {{"startTimestamp", 5}, {"endTimestamp", 4}})["err"],
            "数据格式错误：startTimestamp 不能晚于 endTimestamp");
}

// p1 matches in its text and p2 only in its note, which shows how each kind of match is presented.
// The two path records separate a long search from a two-character one.
TEST(ArchivePages, SearchUsesTrigramsAndSubstringsWithExcerpts) {
  TempDir home;
  SeedStore seed(home.path());
  seed.paste("p1", 100, std::string(80, 'x') + " the Quokka smiles", "2024-05");
  seed.paste("p2", 200, "plain", "2024-05");
  seed.note("paste", "p2", "remember the quokka");
  seed.path("f1", 300, "/srv/quokka/file.txt", "2024-05");
  seed.path("f2", 400, "/srv/other/qk.txt", "2024-05");
  IpcSession ipc(home.path());
  Json page = ipc.call("query_paste_archive", {{"search", "quokka"}})["ok"];
  // Fatal on a mismatch, since the lines below index into both items. The match ignores case, as
  // p1 has "Quokka".
  ASSERT_EQ(archive_ids(page), (std::vector<std::string>{"p2", "p1"}));
  EXPECT_EQ(page["items"][0]["preview"], "plain");
  EXPECT_EQ(page["items"][0]["searchNoteExcerpt"], "remember the quokka");
  // The match in p1 comes after 80 filler characters, so its preview must begin with an ellipsis.
  // rfind from position 0 returns 0 only when the text starts with it.
  EXPECT_EQ(page["items"][1]["preview"].get<std::string>().rfind("…", 0), 0u);
  EXPECT_FALSE(page["items"][1].contains("searchNoteExcerpt"));
  EXPECT_EQ(archive_ids(ipc.call("query_path_ref_archive", {{"search", "quokka"}})["ok"]), (std::vector<std::string>{"f1"}));
  // "qk" is too short for a trigram and is found as a substring. The path of f1 has "quokka" but
  // never "qk", so only f2 answers.
  EXPECT_EQ(archive_ids(ipc.call("query_path_ref_archive", {{"search", "qk"}})["ok"]), (std::vector<std::string>{"f2"}));
  Json refs = ipc.call("query_path_ref_archive", {{"month", "2024-05"}})["ok"];
  // The newest record, f2, is first. A missing backup is sent as null, while a favourite time that
  // was never set is left out altogether.
  EXPECT_EQ(refs["items"][0]["exists"], false);
  EXPECT_TRUE(refs["items"][0]["backup_path"].is_null());
  EXPECT_FALSE(refs["items"][0].contains("favoritedAt"));
}

}  // namespace
}  // namespace tessmark
