/*
 * Pins down the JSON form of a history record: which keys are written and in what order, what the
 * reader accepts, and the small rules that derive status, favourite time, archive month and extra
 * JSON. The form tests pass records through the writer and the reader, using both the object form
 * and the positional array form. The remaining cases feed single values to the reader or to a rule
 * function and compare the result or the error text. The tests share no state, only two small
 * helpers.
 */
#include <gtest/gtest.h>

#include "records/record_lists.h"
#include "records/records.h"
#include "support/json.h"

namespace tessmark::records {
namespace {

// Json::parse throws on malformed text, so the inputs must be valid JSON and the errors checked
// below come from the record reader.
Json parse(std::string_view text) { return Json::parse(text); }

std::string write(const HistoryRecordDto& r) {
  std::string out;
  serialize_history_record_dto(r, out);
  return out;
}

// The input has its keys out of order, one key in the wrong case and an excerpt. The output
// follows the writer's own order, drops the last two, and leaves out unset optional fields instead
// of writing null.
TEST(HistoryRecordForm, MinimalRecordWritesTheElevenKeysInOrder) {
  auto r = deserialize_history_record_dto(parse(R"({"timestamp":5,"id":"a","searchNoteExcerpt":"x","ImagePath":"/p"})"));
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(write(*r),
            R"({"id":"a","clipboardManuallySaved":false,"clipboardCollected":false,"lanSyncReceived":false,)"
            R"("lanTransferReceived":false,"privacyReviewPending":false,"timestamp":5,"result":"","hasAnnotation":false,)"
            R"("versions":[],"tagIds":[]})");
}

TEST(HistoryRecordForm, FullRecordRoundTripsWithKeysInTableOrderAndRawUtf8) {
  HistoryRecordDto r;
  r.restored_at = 9;
  r.id = "x";
  r.clipboard_collected_at = 3;
  // A negative time is legal and must survive the round trip.
  r.timestamp = -4;
  r.result = "中文\nline";
  r.image_path = "/i.png";
  r.image_asset_file_pk = 7;
  r.ocr_status = "incomplete";
  // The two empty places are optional fields, and they are missing from the version text expected
  // below.
  r.versions = {{"v1", "t", "pn", std::nullopt, 2, "e", std::nullopt, "incomplete"}};
  r.version_count = 1;
  r.latest_version_id = "v1";
  r.sort_key = 11;
  r.row_version = 2;
  r.archive_month = "2024-01";
  r.favorited_at = 8;
  r.tag_ids = {"t1"};
  r.search_note_excerpt = "ex";
  std::string text = write(r);
  // Non-ASCII text is written as it is, while the line break is still escaped.
  EXPECT_NE(text.find("中文\\nline"), std::string::npos) << text;
  EXPECT_TRUE(text.starts_with(R"({"restoredAt":9,"id":"x",)"));
  EXPECT_TRUE(text.ends_with(R"("favoritedAt":8,"tagIds":["t1"],"searchNoteExcerpt":"ex"})")) << text;
  EXPECT_NE(text.find(R"({"id":"v1","result":"t","promptName":"pn","timestamp":2,"engine":"e","ocrStatus":"incomplete"})"),
            std::string::npos);
  auto back = deserialize_history_record_dto(parse(text));
  ASSERT_TRUE(back) << back.error();
  r.search_note_excerpt.reset();  // never read
  EXPECT_EQ(*back, r);

  // The positional form of the same record, built from the object form's values.
  Json positional = Json::array();
  Json obj = parse(text);
  // Position alone identifies a field here, so a key the object form left out must be filled with
  // null or the later values would shift. The list has 26 keys and omits the search excerpt.
  for (const char* key : {"restoredAt", "id", "clipboardManuallySaved", "clipboardCollected", "clipboardCollectedAt",
                          "lanSyncReceived", "lanTransferReceived", "privacyReviewPending", "timestamp", "result",
                          "imagePath", "imageAssetFilePk", "hasAnnotation", "ocrStatus", "promptName", "promptText",
                          "versions", "versionCount", "latestVersionId", "engine", "model", "sortKey", "rowVersion",
                          "archiveMonth", "favoritedAt", "tagIds"})
    positional.push_back(obj.contains(key) ? obj[key] : Json(nullptr));
  auto pos = deserialize_history_record_dto(positional);
  ASSERT_TRUE(pos) << pos.error();
  EXPECT_EQ(*pos, r);
  // A 27th value is refused, not ignored.
  positional.push_back(1);
  EXPECT_FALSE(deserialize_history_record_dto(positional));
}

TEST(HistoryRecordForm, ReaderRefusesWhatBreaksTheValueRules) {
  struct Case {
    const char* json;
    const char* error_part;  // empty: accepted
  };
  // Null is accepted for the optional imagePath but not for lists, flags or the result. Integers
  // must be written as such, so 1e3 fails although it is whole, and 9223372036854775808 is one
  // above the signed 64-bit maximum. A wrong type is reported before a missing id, as the second
  // case shows. A version may be a short array, with its time in fifth place.
  const Case cases[] = {
      {R"({})", "missing field `id`"},
      {R"({"timestamp":"x"})", "invalid type: string \"x\""},
      {R"({"id":"a"})", "missing field `timestamp`"},
      {R"({"id":"a","timestamp":1,"imagePath":null})", ""},
      {R"({"id":"a","timestamp":-1})", ""},
      {R"({"id":"a","timestamp":1,"result":null})", "invalid type: null"},
      {R"({"id":"a","timestamp":1,"hasAnnotation":null})", "invalid type: null"},
      {R"({"id":"a","timestamp":1,"versions":null})", "invalid type: null"},
      {R"({"id":"a","timestamp":1,"tagIds":null})", "invalid type: null"},
      {R"({"id":"a","timestamp":1700000000000.0})", "floating point"},
      {R"({"id":"a","timestamp":1e3})", "floating point"},
      {R"({"id":"a","timestamp":1,"rowVersion":9223372036854775808})", "i64"},
      {R"({"id":"a","timestamp":1,"versionCount":-1})", "u64"},
      {R"({"id":"a","timestamp":1,"tagIds":[1]})", "invalid type: integer"},
      {R"({"id":"a","timestamp":1,"versions":[null]})", "invalid type: null"},
      {R"({"id":"a","timestamp":1,"versions":[{"id":"v"}]})", "missing field `timestamp`"},
      {R"({"id":"a","timestamp":1,"versions":[["v","r",null,null,3]]})", ""},
      {R"({"ID":"a","timestamp":1})", "missing field `id`"},
      {R"([])", "invalid length"},
      {R"("text")", "invalid type"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    auto r = deserialize_history_record_dto(parse(c.json));
    if (std::string_view(c.error_part).empty()) {
      EXPECT_TRUE(r) << r.error();
    } else {
      // Must stop on an accepted record, because error() may only be read when there is one.
      ASSERT_FALSE(r);
      EXPECT_NE(r.error().find(c.error_part), std::string::npos) << r.error();
    }
  }
  // A single record is not taken as a list of one.
  EXPECT_FALSE(deserialize_history_record_list(parse(R"({"id":"a","timestamp":1})")));
}

TEST(HistoryRecordRules, StatusFavoriteMonthAndExtraJson) {
  const Json empty = Json::object();
  // The partial-ocr: prefix counts alone or behind one of the other two prefixes, but not behind
  // both, and case matters.
  for (auto [id, incomplete] : std::initializer_list<std::pair<const char*, bool>>{
           {"partial-ocr:3", true}, {"ai-edit:partial-ocr:3", true}, {"manual-base:partial-ocr:3", true},
           {"ai-edit:manual-base:partial-ocr:3", false}, {"Partial-ocr:3", false}}) {
    SCOPED_TRACE(id);
    EXPECT_EQ(record_json_ocr_status(id, empty).has_value(), incomplete);
  }
  // An ordinary id can still be incomplete through the stored status, which must match exactly.
  EXPECT_TRUE(record_json_ocr_status("v", Json{{"ocrStatus", "incomplete"}}));
  EXPECT_FALSE(record_json_ocr_status("v", Json{{"ocrStatus", "Incomplete"}}));

  // Only a positive integer that fits in signed 64 bits is a favourite time; 1 is the smallest
  // accepted.
  for (const char* v : {R"({"favoriteAtMs":0})", R"({"favoriteAtMs":-5})", R"({"favoriteAtMs":1.5})",
                        R"({"favoriteAtMs":"1"})", R"({"favoriteAtMs":9223372036854775808})"})
    EXPECT_FALSE(record_json_favorite_at(parse(v))) << v;
  EXPECT_EQ(record_json_favorite_at(parse(R"({"favoriteAtMs":1})")), 1);

  // The month must be 01 to 12 in ASCII digits, while the year may be 0000. Having no month is
  // also valid.
  for (const char* ok : {"2024-01", "0000-12"}) EXPECT_TRUE(validate_archive_month(std::string(ok))) << ok;
  EXPECT_TRUE(validate_archive_month(std::nullopt));
  for (const char* bad : {"2024-00", "2024-13", "2024-1", "2024/01", " 2024-01", "２０２４-01"}) {
    auto r = validate_archive_month(std::string(bad));
    ASSERT_FALSE(r) << bad;
    // The refused text is repeated unchanged, with its leading space kept.
    EXPECT_EQ(r.error().display(), std::string("数据格式错误：无效的归档月份：") + bad);
  }

  // The collection time of 0 falls back to the timestamp, 77, and a favourite time of 0 is left
  // out. A transferred record is also written as synced, although the sync flag was never set.
  HistoryRecordDto r;
  r.timestamp = 77;
  r.clipboard_collected = true;
  r.clipboard_collected_at = 0;
  r.favorited_at = 0;
  r.lan_transfer_received = true;
  EXPECT_EQ(json_compact(history_record_extra_json(r)),
            R"({"clipboard_collection":{"collected_at_ms":77},"lanTransferReceived":true,"lanSyncReceived":true})");
  // A manual save replaces the collection object even though the collected flag is still set, and
  // clearing the transfer flag removes both lan keys.
  r.clipboard_manually_saved = true;
  r.favorited_at = 5;
  r.lan_transfer_received = false;
  EXPECT_EQ(json_compact(history_record_extra_json(r)), R"({"clipboard_collection_manual":true,"favoriteAtMs":5})");
}

}  // namespace
}  // namespace tessmark::records
