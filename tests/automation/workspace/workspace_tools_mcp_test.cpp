// An agent's session with the workspace tools through the published MCP client library
// against the running back end: listing and reading a seeded store under the grants and the
// record filter, adding and organising records, each step in the AI history, and undoing
// them all newest first back to the store it started from.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

#include "automation_server/mcp_client.h"
#include "image_codec/image_codec.h"
#include "storage/storage_sql.h"
#include "testing/ipc_replies.h"

namespace tessmark {
namespace {

using testing::IpcSession;
using testing::TempDir;

// Reads the database file with the sqlite3 command line, apart from the back end's own connection,
// so it sees what has really been committed. The statement stands between double quotes on that
// command line; a query passed here must hold no double quote, and the ones in `dump` hold none.
std::string sqlite(const std::string& home, const std::string& sql) {
  return testing::run_command("sqlite3 " + home + "/.pix_hub/pix_hub.sqlite3 \"" + sql + "\"");
}

// The rows a user could tell apart, live records only (an undone new image waits in the bin).
std::string dump(const std::string& home) {
  std::string out;
  // Each query orders its rows, since the results are compared as plain strings and an unordered
  // one could differ between two equal stores. The image file key is among the columns, so an
  // image left attached to or missing from a live record shows up.
  for (const char* q : {"SELECT id, result, image_asset_file_pk FROM ocr_records WHERE deleted_at_ms IS NULL ORDER BY id",
                        "SELECT id, kind, text_content, unknown_json FROM paste_items ORDER BY id",
                        "SELECT id, original_path, unknown_json FROM path_references ORDER BY id",
                        "SELECT id, name FROM tags ORDER BY id", "SELECT * FROM ocr_record_tags ORDER BY 1, 2",
                        "SELECT * FROM history_pins ORDER BY 1", "SELECT * FROM content_groups ORDER BY 1",
                        "SELECT * FROM ai_cleanup_suggestions ORDER BY 1, 2"})
    out += sqlite(home, q) + "--\n";
  return out;
}

Json structured(const Json& result) { return result.value("structuredContent", Json()); }
// Looks at the first content item only, which is where the refusals below carry their code and
// wording; an item without text gives an empty string.
std::string text_of(const Json& result) { return result["content"][0].value("text", ""); }

// The calls go out in four batches because later ones need values from earlier answers: the new
// image's and tag's ids come from the second batch, and the content versions for the cleanup
// suggestions from the third.
TEST(WorkspaceToolsOverMcp, AnAgentsSessionIsListedReadWrittenAndUndone) {
  TempDir home;
  {
    // The inner block ends the life of the write guard and then of the store before the back end
    // is started on the same home folder, so the seeding connection is gone by then.
    auto state = storage::open_record_store(home.path() + "/.pix_hub").value();
    auto guard = storage::storage_lock_write_connection(*state).value();
    ASSERT_TRUE(guard.connection().execute_batch(
        "INSERT INTO ocr_records(record_pk,id,timestamp_ms,result,sort_key,created_at_ms,updated_at_ms) VALUES "
        "(1,'o1',100,'Invoice March',1,100,100),(2,'o2',200,'secret invoice',2,200,200),(3,'o3',300,'third',3,300,300);"
        "INSERT INTO tags(tag_pk,id,name,name_key) VALUES (1,'system:private','Private','private');"
        "INSERT INTO ocr_record_tags(record_pk,tag_pk) VALUES (2,1);"));
  }
  IpcSession ipc(home.path());
  const std::uint16_t port = testing::free_port();
  const std::string token = testing::switch_on(ipc, port);
  testing::set_ai_access(ipc, port,
                         {{"images", true}, {"paste", true}, {"references", true}, {"tags", true}, {"favorites", true},
                          {"groups", true}, {"readText", {{"images", true}, {"paste", true}}},
                          {"imagePaths", {{"images", true}, {"paste", true}}},
                          {"actions", {{"createRecords", true}, {"editText", true}, {"managePins", true},
                                       {"suggestCleanup", true}, {"removeFavorites", true}}}},
                         Json::array({home.path()}));
  // Taken after seeding and granting but before the first agent call, so whatever differs from it
  // at the end comes from the session.
  const std::string before = dump(home.path());

  const std::string file = home.path() + "/notes.txt", png = home.path() + "/shot.png";
  std::ofstream(file) << "some notes";
  // Four RGBA pixels of four bytes each: red, green, blue and white, 2 x 2 x 4 = 16 bytes.
  const std::uint8_t pixels[16] = {255, 0, 0, 255, 0, 255, 0, 255, 0, 0, 255, 255, 255, 255, 255, 255};
  std::ofstream(png, std::ios::binary) << image_codec::encode_png_rgba(pixels, 2, 2).value();

  auto call = [](const char* name, Json arguments) { return Json{{"name", name}, {"arguments", std::move(arguments)}}; };
  const Json first = testing::run_sdk_agent(port, token, "2025-11-25", Json::array({
      call("list_records", {{"kind", "ocr"}, {"limit", 1}}),
      call("list_records", {{"kind", "ocr"}, {"limit", 1}, {"offset", 1}}),
      call("read_record_text", {{"kind", "ocr"}, {"recordId", "o1"}, {"limit", 7}}),
      call("read_record_text", {{"kind", "ocr"}, {"recordId", "o2"}}),
      call("add_favorite", {{"requestId", "w-0"}, {"kind", "ocr"}, {"recordId", "o2"}}),
      call("get_record_image_path", {{"kind", "ocr"}, {"recordId", "o1"}}),
  }));
  // A batch reports its own breakdown under `failure`; a tool that refuses does so inside its
  // entry of `calls`, which is why the refusals in this batch still pass here.
  ASSERT_FALSE(first.contains("failure")) << first.dump();
  const Json& c = first["calls"];
  // Newest first, o3 (300) leads. The private o2 (200) takes up no place in the paging, so offset
  // 1 lands on o1 (100).
  EXPECT_EQ(structured(c[0])["records"][0]["id"], "o3");
  EXPECT_EQ(structured(c[0])["total"], 2);  // the private o2 is hidden
  EXPECT_EQ(structured(c[1])["records"][0]["id"], "o1");
  EXPECT_EQ(structured(c[2])["text"], "Invoice");
  EXPECT_EQ(text_of(c[3]), "AI_TEXT_NOT_FOUND: The record is unavailable or deleted");
  EXPECT_NE(text_of(c[4]).find("AI_RECORD_UNAVAILABLE"), std::string::npos) << c[4].dump();
  // Searching backwards from position 0 is a prefix test. The seed gives o1 no image file, so
  // there is no path to hand out.
  EXPECT_EQ(text_of(c[5]).rfind("AI_IMAGE_UNAVAILABLE", 0), 0u) << c[5].dump();

  // The order of these calls matters further down: the answers are picked by index, 0 for the new
  // image and 3 for the new tag. Pinning o1 here is also what makes its cleanup suggestion fail in
  // the fourth batch.
  const Json second = testing::run_sdk_agent(port, token, "2025-11-25", Json::array({
      call("add_image", {{"requestId", "w-1"}, {"path", png}}),
      call("add_paste_text", {{"requestId", "w-2"}, {"text", "agent text"}}),
      call("add_file_reference", {{"requestId", "w-3"}, {"path", file}}),
      call("create_tag", {{"requestId", "w-4"}, {"name", "Work"}}),
      call("add_favorite", {{"requestId", "w-5"}, {"kind", "ocr"}, {"recordId", "o3"}}),
      call("set_record_pins", {{"requestId", "w-6"}, {"kind", "ocr"}, {"recordIds", {"o1"}}, {"scope", "history"},
                               {"pinned", true}}),
      call("update_record_text", {{"requestId", "w-7"}, {"kind", "ocr"}, {"recordId", "o1"}, {"text", "Invoice April"},
                                  {"expectedText", "Invoice March"}}),
  }));
  ASSERT_FALSE(second.contains("failure")) << second.dump();
  for (const Json& r : second["calls"]) EXPECT_EQ(r["isError"], false) << r.dump();
  // Each new record reaches its history list as content added in the background, once.
  testing::ok(ipc.call("get_device_transfer_settings"));  // the events printed before it are read with it
  std::vector<std::string> added;
  for (const Json& e : ipc.events())
    if (e["event"] == "workspace-content-added") added.push_back(e["payload"].dump());
  // Three of the seven writes create a record, and their events come in call order: image, paste,
  // path. The tag, favourite, pin and text writes add none.
  EXPECT_EQ(added, (std::vector<std::string>{R"({"workspace":"image","source":"background"})",
                                             R"({"workspace":"paste","source":"background"})",
                                             R"({"workspace":"path","source":"background"})"}));
  const std::string tag = structured(second["calls"][3])["tag"]["id"];
  const std::string image = structured(second["calls"][0])["recordId"];
  const Json third = testing::run_sdk_agent(port, token, "2025-11-25", Json::array({
      call("add_record_tags", {{"requestId", "w-8"}, {"kind", "ocr"}, {"recordIds", {"o1", image}}, {"tagIds", {tag}}}),
      call("get_record_image_path", {{"kind", "ocr"}, {"recordId", image}}),
      call("list_records", {{"kind", "ocr"}, {"search", "april"}}),
      call("list_records", {{"kind", "ocr"}, {"limit", 1}}),
  }));
  ASSERT_FALSE(third.contains("failure")) << third.dump();
  EXPECT_EQ(third["calls"][0]["isError"], false) << third["calls"][0].dump();
  EXPECT_EQ(structured(third["calls"][1])["mimeType"], "image/png");
  const Json pinned = structured(third["calls"][2])["records"][0];
  // The image was added during the run, so its time lies far past the seeded 300 and a page of one
  // record returns it.
  const Json newest = structured(third["calls"][3])["records"][0];
  EXPECT_EQ(pinned["id"], "o1");
  EXPECT_EQ(newest["id"], image);
  const Json fourth = testing::run_sdk_agent(port, token, "2025-11-25", Json::array({
      call("suggest_cleanup", {{"requestId", "w-9"}, {"kind", "ocr"}, {"recordId", image},
                               {"expectedVersion", newest["contentVersion"]}, {"basis", "image"}}),
      call("suggest_cleanup", {{"requestId", "w-10"}, {"kind", "ocr"}, {"recordId", "o1"},
                               {"expectedVersion", pinned["contentVersion"]}, {"basis", "text"}}),
  }));
  EXPECT_EQ(structured(fourth["calls"][0])["status"], "suggested") << fourth["calls"].dump();
  EXPECT_EQ(text_of(fourth["calls"][1]), "数据格式错误：AI_CLEANUP_PROTECTED");  // a pinned record stays

  // Every write is an operation of the AI history; undone newest first, the store is as before.
  const Json history = testing::ok(ipc.call("list_ai_operation_history", {{"filter", {{"limit", 50}}}}));
  std::vector<std::string> ids;
  for (const Json& item : history["items"])  // the writes that changed something, newest first
    if (item["category"] == "write" && item["changeCount"] > 0) ids.push_back(item["id"]);
  // Nine are w-1 to w-7, w-8 and w-9. The refused w-0 and w-10 changed nothing, and the limit of
  // 50 is well above the 19 calls of the session.
  EXPECT_EQ(ids.size(), 9u) << history.dump();
  // Undoing must start at the newest end because later writes rest on earlier ones: w-8 puts the
  // tag from w-4 on the image from w-1, and w-9 made a suggestion for that image.
  for (const auto& id : ids) {  // newest first
    SCOPED_TRACE(id);
    testing::ok(ipc.call("resolve_ai_operation_history", {{"action", "undo"}, {"operationIds", {id}}}));
  }
  EXPECT_EQ(dump(home.path()), before);
}

}  // namespace
}  // namespace tessmark
