// What the AI access view counts: records per kind under the record filter, their local days,
// the private records shown concealed, and the path references grouped by folder.
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

#include "records/record_writers.h"
#include "records/records.h"
#include "settings/settings_store.h"
#include "storage/privacy_marks.h"
#include "storage/storage.h"
#include "storage/storage_sql.h"
#include "support/json.h"
#include "workspace_fixture.h"

namespace tessmark::automation::workspace {
namespace {

// Noon UTC of three days.
constexpr std::int64_t kDay1 = 1709294400000;  // 2024-03-01
constexpr std::int64_t kDay2 = 1709380800000;  // 2024-03-02
constexpr std::int64_t kDay3 = 1709640000000;  // 2024-03-05
constexpr std::int64_t kMidnight2 = 1709337600000, kMidnight3 = 1709596800000;

class DeviceTransferAiRecordCounts : public ::testing::Test {
 protected:
  storage::testing::StoreFixture store;
  settings::SettingsStore settings;
  AiAccess scope = testing::all_granted();

  static void SetUpTestSuite() {
    // The days are the machine's local days; the test pins the zone.
    setenv("TZ", "UTC", 1);
    tzset();
  }

  void seed() {
    const std::string d1 = std::to_string(kDay1), d2 = std::to_string(kDay2), d3 = std::to_string(kDay3);
    const std::string received = "lan-file-" + std::string(64, 'a');
    store.exec(
        "INSERT INTO ocr_records(record_pk,id,timestamp_ms,result,sort_key,created_at_ms,updated_at_ms) VALUES "
        "(1,'o1'," + d1 + ",'plain one',1,1,1),(2,'o2'," + d1 + ",'card 4111 here',2,2,2),"
        "(3,'o3'," + d2 + ",'private without concealment',3,3,3),(4,'o4'," + d3 + ",'late',4,4,4),"
        // Far past the calendar SQLite knows: counted, but on no day.
        "(5,'o5',9000000000000000000,'undated',5,5,5);"
        "INSERT INTO tags(tag_pk,id,name,name_key) VALUES (1,'system:private','Private','private');"
        "INSERT INTO ocr_record_tags(record_pk,tag_pk) VALUES (2,1),(3,1);"
        "INSERT INTO path_references(path_ref_pk,id,original_path,filename,byte_size,created_at_ms,unknown_json) VALUES "
        "(1,'f1','/home/u/docs/a.pdf','a.pdf',1," + d1 + ",'{}'),(2,'f2','/home/u/docs/b.pdf','b.pdf',1," + d2 + ",'{}'),"
        "(3,'f3','/home/u/pics/c.png','c.png',1," + d3 + ",'{}'),(4,'f4','bare.txt','bare.txt',1," + d1 + ",'{}'),"
        "(5,'" + received + "','/home/u/pics/d.png','d.png',1," + d2 + ",'{\"lanSyncReceived\":true}'),"
        "(6,'f6','/home/u/docs/secret.pdf','secret.pdf',1," + d1 + ",'{}');"
        "INSERT INTO path_reference_tags(path_ref_pk,tag_pk) VALUES (6,1);");
    auto pasted = records::add_paste_text_record(store.state(), settings, "hello paste");
    ASSERT_TRUE(pasted) << pasted.error().display();
    store.exec("UPDATE paste_items SET modified_at_ms=" + d2);
    // o2 has a current concealment of its card number; o3 has none.
    auto marked = store.write<bool>([](storage::Connection& conn) -> storage::StorageResult<bool> {
      auto hash = storage::record_privacy_content_hash(conn, storage::RecordKind::kOcr, "o2");
      if (!hash) return std::unexpected(hash.error());
      storage::PrivacyMark mark;
      mark.reason = "manual";
      mark.redaction = storage::PrivacyRedaction{hash->value_or(""), {{"card", 5, 9}}};
      if (auto r = storage::privacy_store_record_mark(conn, storage::RecordKind::kOcr, "o2", mark); !r)
        return std::unexpected(r.error());
      return true;
    });
    ASSERT_TRUE(marked) << marked.error().display();
  }

  Json counts() {
    auto answer = ai_record_counts(store.state(), scope);
    EXPECT_TRUE(answer) << (answer ? "" : answer.error().display());
    return answer ? *answer : Json();
  }
};

Json days(std::initializer_list<std::pair<const char*, int>> entries) {
  Json out = Json::array();
  for (const auto& [date, count] : entries) out.push_back(Json{{"date", date}, {"count", count}});
  return out;
}

TEST_F(DeviceTransferAiRecordCounts, AnEmptyStoreCountsNothing) {
  EXPECT_EQ(counts().dump(),
            R"({"images":0,"paste":0,"references":0,"timeline":{"images":[],"paste":[],"references":[]},)"
            R"("referenceFolders":[]})");
}

TEST_F(DeviceTransferAiRecordCounts, KindsFilterAndFoldersAsTheToolsSeeThem) {
  seed();
  scope.permissions.images = scope.permissions.paste = scope.permissions.references = false;  // counted all the same
  const Json all = counts();
  EXPECT_EQ(all["images"], 3);  // o1, o4 and the undated o5; the private o2 and o3 are out
  EXPECT_EQ(all["paste"], 1);
  EXPECT_EQ(all["references"], 5);  // the private f6 is out
  EXPECT_EQ(all["timeline"]["images"], days({{"2024-03-01", 1}, {"2024-03-05", 1}}));
  EXPECT_EQ(all["timeline"]["paste"], days({{"2024-03-02", 1}}));
  EXPECT_EQ(all["timeline"]["references"], days({{"2024-03-01", 2}, {"2024-03-02", 2}, {"2024-03-05", 1}}));
  // Byte order; the received reference stands under the pseudo-folder, its own folder in
  // `members` (and still as an entry, since a local reference lies there too).
  EXPECT_EQ(all["referenceFolders"].dump(),
            R"([{"path":"","count":1},{"path":"/home/u/docs/","count":2},{"path":"/home/u/pics/","count":1},)"
            R"({"path":"tessmark:received/","count":1,"members":["/home/u/pics/"]}])");
}

TEST_F(DeviceTransferAiRecordCounts, PrivateRecordsCountOnlyWhenShownConcealed) {
  seed();
  struct Case {
    const char* name;
    PrivateRecordsMode mode;
    bool read_text;
    int images;
    Json timeline;
  };
  const Case cases[] = {
      {"exclude", PrivateRecordsMode::kExclude, true, 3, days({{"2024-03-01", 1}, {"2024-03-05", 1}})},
      // o2 has a concealed text, o3 none.
      {"redact", PrivateRecordsMode::kRedact, true, 4, days({{"2024-03-01", 2}, {"2024-03-05", 1}})},
      {"redact without the text grant", PrivateRecordsMode::kRedact, false, 3,
       days({{"2024-03-01", 1}, {"2024-03-05", 1}})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    scope.record_filter.private_records = c.mode;
    scope.permissions.read_text.images = c.read_text;
    const Json got = counts();
    EXPECT_EQ(got["images"], c.images);
    EXPECT_EQ(got["timeline"]["images"], c.timeline);
    EXPECT_EQ(got["references"], 5);  // a path reference has no text to conceal
  }
}

TEST_F(DeviceTransferAiRecordCounts, TheWindowAndFolderExclusionsNarrowCountsNotTheTimelineOrFolders) {
  seed();
  const Json full = counts();
  scope.record_filter.from_ms = kMidnight2;
  scope.record_filter.to_ms = kMidnight3;  // [Mar 2, Mar 5): day 2 only
  const Json windowed = counts();
  EXPECT_EQ(windowed["images"], 0);
  EXPECT_EQ(windowed["paste"], 1);
  EXPECT_EQ(windowed["references"], 2);
  EXPECT_EQ(windowed["timeline"], full["timeline"]);
  EXPECT_EQ(windowed["referenceFolders"].dump(),
            R"([{"path":"/home/u/docs/","count":1},)"
            R"({"path":"tessmark:received/","count":1,"members":["/home/u/pics/"]}])");

  scope.record_filter.from_ms.reset();
  scope.record_filter.to_ms.reset();
  scope.record_filter.excluded_reference_folders = {"/home/u/docs/", ""};
  const Json excluded = counts();
  EXPECT_EQ(excluded["references"], 2);  // c.png and the received d.png
  EXPECT_EQ(excluded["timeline"]["references"], days({{"2024-03-02", 1}, {"2024-03-05", 1}}));
  // The excluded folders still show what they hold.
  EXPECT_EQ(excluded["referenceFolders"], full["referenceFolders"]);

  scope.record_filter.excluded_reference_folders = {"tessmark:received/"};
  EXPECT_EQ(counts()["references"], 4);
}

}  // namespace
}  // namespace tessmark::automation::workspace
