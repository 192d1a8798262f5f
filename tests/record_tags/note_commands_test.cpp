// Record notes through tessmark-ipc: first save, unchanged saves, a stale version refused with
// nothing lost, content rules, and the storage-revision guard.
#include <gtest/gtest.h>

#include "testing/ipc_session.h"
#include "testing/seed_store.h"
#include "testing/ipc_replies.h"
#include "testing/temp_dir.h"

namespace tessmark {
namespace {

using testing::IpcSession;
using testing::SeedStore;
using testing::TempDir;
using testing::err_text;
using testing::ok;

class RecordNotes : public ::testing::Test {
 protected:
  void SetUp() override {
    seed.ocr("o1", 1000, "text");
    seed.ocr("gone", 1000, "deleted");
    seed.exec("UPDATE ocr_records SET deleted_at_ms=5 WHERE id='gone'");
    seed.path("f1", 2000, "/home/u/f");
  }
  Json save(const std::string& kind, const std::string& id, std::int64_t expected, const std::string& content,
            std::optional<std::uint64_t> revision = std::nullopt) {
    return ipc.call("save_record_note", {{"kind", kind},
                                         {"recordId", id},
                                         {"expectedRowVersion", expected},
                                         {"storageRevision", revision.value_or(storage_revision)},
                                         {"content", content}});
  }
  TempDir home;
  SeedStore seed{home.path()};
  IpcSession ipc{home.path()};
  std::uint64_t storage_revision = 0;
};

TEST_F(RecordNotes, SaveWithVersionsAndNeverLoseAnEdit) {
  Json empty = ok(ipc.call("get_record_note", {{"kind", "ocr"}, {"recordId", "o1"}}));
  EXPECT_EQ(empty, Json({{"content", ""},
                         {"rowVersion", 0},
                         {"updatedAtMs", nullptr},
                         {"tagIds", Json::array()},
                         {"privacyReviewPending", false},
                         {"storageRevision", empty["storageRevision"]},
                         {"keptVersions", Json::array()}}));
  storage_revision = empty["storageRevision"];
  // Empty onto no note: nothing written, whatever the version (a save answers the note without
  // the versions kept from other devices).
  Json unchanged = empty;
  unchanged.erase("keptVersions");
  EXPECT_EQ(ok(save("ocr", "o1", 7, "  \n ")), unchanged);

  Json first = ok(save("ocr", "o1", 0, "hello"));
  EXPECT_EQ(first["content"], "hello");
  EXPECT_EQ(first["rowVersion"], 1);
  EXPECT_TRUE(first["updatedAtMs"].is_number_integer());
  EXPECT_EQ(first["tagIds"], Json::array({"system:note"}));
  // Same content with a stale version: no error, no new version.
  EXPECT_EQ(ok(save("ocr", "o1", 0, "hello"))["rowVersion"], 1);
  // Different content from a stale version: refused, and the stored note is unchanged.
  EXPECT_EQ(err_text(save("ocr", "o1", 0, "mine")), "note_conflict");
  EXPECT_EQ(ok(ipc.call("get_record_note", {{"kind", "ocr"}, {"recordId", "o1"}}))["content"], "hello");
  Json second = ok(save("ocr", "o1", 1, "a\r\nb\rc"));
  EXPECT_EQ(second["content"], "a\nb\nc");
  EXPECT_EQ(second["rowVersion"], 2);
  // Only white space empties the note (the row stays) and drops system:note.
  Json cleared = ok(save("ocr", "o1", 2, " \n\t "));
  EXPECT_EQ(cleared["content"], "");
  EXPECT_EQ(cleared["rowVersion"], 3);
  EXPECT_EQ(cleared["tagIds"], Json::array());
  // Another store in place: even an unchanged save is refused.
  EXPECT_EQ(err_text(save("ocr", "o1", 3, "", storage_revision + 1)), "note_storage_changed");
}

TEST_F(RecordNotes, ContentAndRecordRules) {
  storage_revision = ok(ipc.call("get_record_note", {{"kind", "path_ref"}, {"recordId", "f1"}}))["storageRevision"];
  std::string units10000(9998, 'x');
  units10000 += "\U0001F600";  // outside the BMP: two units
  struct Case {
    std::string kind, id;
    std::int64_t expected;
    std::string content, text;  // text empty: accepted
  };
  const Case cases[] = {
      {"path_ref", "f1", 0, units10000, ""},
      {"path_ref", "f1", 1, units10000 + "y", "数据格式错误：note_invalid_content"},
      {"path_ref", "f1", 1, "tab\tok", ""},
      {"path_ref", "f1", 2, "bell\a", "数据格式错误：note_invalid_content"},
      {"path_ref", "f1", 2, "nel\u0085", "数据格式错误：note_invalid_content"},
      {"path_ref", "f1", -1, "x", "数据格式错误：note_invalid_content"},
      {"path_ref", std::string(513, 'a'), 0, "x", "数据格式错误：note_invalid_record"},
      {"ocr", "gone", 0, "x", "note_missing"},
      {"paste", "none", 0, "x", "note_missing"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text + " " + c.content.substr(0, 10));
    Json reply = save(c.kind, c.id, c.expected, c.content);
    if (c.text.empty())
      EXPECT_TRUE(reply.contains("ok")) << reply.dump();
    else
      EXPECT_EQ(err_text(reply), c.text);
  }
  EXPECT_EQ(err_text(ipc.call("get_record_note", {{"kind", "ocr"}, {"recordId", "gone"}})), "note_missing");
  EXPECT_TRUE(err_text(ipc.call("get_record_note", {{"kind", "pathRef"}, {"recordId", "f1"}}))
                  .starts_with("invalid args `kind` for command `get_record_note`"));
  EXPECT_TRUE(err_text(ipc.call("save_record_note", {{"kind", "ocr"}, {"recordId", "o1"}, {"expectedRowVersion", 0},
                                                     {"storageRevision", -1}, {"content", ""}}))
                  .starts_with("invalid args `storageRevision`"));
}

}  // namespace
}  // namespace tessmark
