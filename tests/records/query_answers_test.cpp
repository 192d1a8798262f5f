// The record queries answer exactly what they answered before they were made fast: every
// list, search, count and summary command over a seeded mix of records (all kinds, groups,
// tags, pins, favorites, archive months, deleted records) is compared, as JSON, with the
// answers recorded in query_answers.json. TESSMARK_RECORD_QUERY_ANSWERS=1 rewrites the file.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "testing/ipc_session.h"
#include "storage/schema.h"
#include "storage/storage_sql.h"
#include "testing/record_mix_store.h"
#include "testing/temp_dir.h"

namespace tessmark {
namespace {

// The count goes to the seeding helper and shapes the recorded answers, so changing it means
// recording them again. The table below also leans on it: cases ask for ids as high as o2995 and
// search for id text such as P29, and these would find less in a smaller store.
constexpr std::int64_t kRecords = 3000;

// One request to send, and the key its reply is stored under. Names must be unique: two rows with
// one name would share a key in the recorded object, leaving it smaller than the table and failing
// the size check. Table order matters too, because a continued page takes its cursor from a reply
// gathered earlier in the same run.
struct Case {
  const char* name;
  const char* cmd;
  // A continued page repeats the filters and limit of the case it follows, since only the cursor
  // is added to these arguments at run time. Text that does not parse makes parse() throw and ends
  // the test.
  const char* args;              // JSON
  // Empty means a first page. Otherwise it must name a case higher up in the table. Chains work as
  // well: active_pinned_favorites_page3 continues page2, which continues
  // active_pinned_favorites_short, so with a limit of 7 the three cases walk on through one list.
  const char* next_page_of = "";  // the case whose nextCursor this one continues
};

// The content list puts its cursor inside "query"; the other lists take it at top level.
const Case kCases[] = {
    {"content_history", "query_content_records", R"({"query":{"scope":"history","limit":50}})"},
    {"content_history_page2", "query_content_records", R"({"query":{"scope":"history","limit":50}})", "content_history"},
    {"content_all", "query_content_records", R"({"query":{"scope":"all","limit":40}})"},
    {"content_archive", "query_content_records", R"({"query":{"scope":"archive","limit":40}})"},
    {"content_archive_page2", "query_content_records", R"({"query":{"scope":"archive","limit":40}})", "content_archive"},
    {"content_favorites", "query_content_records", R"({"query":{"scope":"favorites","limit":40}})"},
    {"content_month", "query_content_records", R"({"query":{"scope":"archive","month":"2024-01","limit":30}})"},
    {"content_ocr", "query_content_records", R"({"query":{"scope":"history","kind":"ocr","limit":30}})"},
    {"content_paste", "query_content_records", R"({"query":{"scope":"history","kind":"paste","limit":30}})"},
    {"content_path_ref", "query_content_records", R"({"query":{"scope":"history","kind":"path_ref","limit":30}})"},
    {"content_common", "query_content_records", R"({"query":{"scope":"all","search":"common","limit":30}})"},
    {"content_rare", "query_content_records", R"({"query":{"scope":"all","search":"xylophone"}})"},
    {"content_two_chars", "query_content_records", R"({"query":{"scope":"history","search":"ab","limit":30}})"},
    {"content_cjk", "query_content_records", R"({"query":{"scope":"history","search":"会议纪要","limit":30}})"},
    {"content_cjk_rare", "query_content_records", R"({"query":{"scope":"all","search":"量子纠缠"}})"},
    {"content_note", "query_content_records", R"({"query":{"scope":"all","search":"quokka","limit":30}})"},
    {"content_group_name", "query_content_records", R"({"query":{"scope":"all","search":"group 3","limit":30}})"},
    {"content_tags", "query_content_records", R"({"query":{"scope":"all","tagIds":["tag3","tag9"],"limit":30}})"},
    {"content_system_and_tag", "query_content_records",
     R"({"query":{"scope":"all","tagIds":["system:note","tag5"],"limit":30}})"},
    {"content_group_two_chars", "query_content_records", R"({"query":{"scope":"all","search":"up","limit":30}})"},
    {"content_favorites_page2", "query_content_records", R"({"query":{"scope":"favorites","limit":40}})",
     "content_favorites"},
    {"content_groups_only", "query_content_records", R"({"query":{"scope":"history","groupsOnly":true,"limit":30}})"},
    {"content_ungrouped", "query_content_records", R"({"query":{"scope":"history","ungroupedOnly":true,"limit":30}})"},
    {"content_only_favorites", "query_content_records",
     R"({"query":{"scope":"all","onlyFavorites":true,"limit":30}})"},
    {"content_time_range", "query_content_records",
     R"({"query":{"scope":"all","startTimestamp":1710000000000,"endTimestamp":1715000000000,"limit":30}})"},
    {"content_month_page2", "query_content_records", R"({"query":{"scope":"archive","month":"2024-01","limit":30}})",
     "content_month"},
    {"content_month_all", "query_content_records", R"({"query":{"scope":"all","month":"2023-12","limit":30}})"},
    {"content_month_history", "query_content_records", R"({"query":{"scope":"history","month":"2024-02","limit":30}})"},
    {"content_month_paste", "query_content_records",
     R"({"query":{"scope":"archive","month":"2024-03","kind":"paste","limit":20}})"},
    {"content_month_favorites", "query_content_records", R"({"query":{"scope":"favorites","month":"2024-01","limit":20}})"},
    {"content_month_unknown", "query_content_records", R"({"query":{"scope":"archive","month":"2031-13","limit":20}})"},
    {"content_common_page2", "query_content_records", R"({"query":{"scope":"all","search":"common","limit":30}})",
     "content_common"},
    {"content_two_chars_all", "query_content_records", R"({"query":{"scope":"all","search":"AB","limit":30}})"},
    {"content_two_chars_page2", "query_content_records", R"({"query":{"scope":"all","search":"AB","limit":30}})",
     "content_two_chars_all"},
    {"content_file_name_chars", "query_content_records", R"({"query":{"scope":"all","search":"tx","limit":30}})"},
    {"content_path_chars", "query_content_records", R"({"query":{"scope":"archive","search":"pd","limit":30}})"},
    {"content_one_char", "query_content_records", R"({"query":{"scope":"all","search":"9","limit":30}})"},
    {"content_underscore", "query_content_records", R"({"query":{"scope":"all","search":"_","limit":30}})"},
    {"content_percent", "query_content_records", R"({"query":{"scope":"all","search":"%","limit":30}})"},
    {"content_cjk_char", "query_content_records", R"({"query":{"scope":"all","search":"会议","limit":30}})"},
    {"content_favorites_search", "query_content_records", R"({"query":{"scope":"favorites","search":"report","limit":20}})"},
    {"content_tags_search", "query_content_records",
     R"({"query":{"scope":"history","search":"invoice","tagIds":["tag3","tag11"],"limit":20}})"},
    {"content_favorite_groups_search", "query_content_records",
     R"({"query":{"scope":"all","search":"common","groupsOnly":true,"onlyFavorites":true,"limit":20}})"},
    {"content_favorites_since", "query_content_records",
     R"({"query":{"scope":"favorites","search":"common","startTimestamp":1710000000000,"endTimestamp":1716000000000,"limit":20}})"},
    {"content_month_two_chars", "query_content_records",
     R"({"query":{"scope":"archive","month":"2024-01","search":"ab","limit":20}})"},
    {"content_groups_search", "query_content_records",
     R"({"query":{"scope":"history","search":"common","groupsOnly":true,"limit":20}})"},
    {"content_month_search", "query_content_records",
     R"({"query":{"scope":"archive","month":"2024-01","search":"invoice","limit":20}})"},
    {"content_search_range", "query_content_records",
     R"({"query":{"scope":"all","search":"meeting","startTimestamp":1705000000000,"endTimestamp":1715000000000,"limit":20}})"},
    {"content_favorite_one_char", "query_content_records",
     R"({"query":{"scope":"all","search":"9","onlyFavorites":true,"limit":20}})"},
    {"content_paste_file_chars", "query_content_records",
     R"({"query":{"scope":"all","kind":"paste","search":"tx","limit":20}})"},
    {"content_tag_search", "query_content_records",
     R"({"query":{"scope":"all","tagIds":["tag3","tag9"],"search":"common","limit":20}})"},
    {"content_tag_two_chars", "query_content_records",
     R"({"query":{"scope":"history","tagIds":["system:note","tag5"],"search":"9","limit":20}})"},
    {"content_tag_month", "query_content_records",
     R"({"query":{"scope":"archive","month":"2024-01","tagIds":["tag9"],"limit":20}})"},
    {"content_tags_page2", "query_content_records", R"({"query":{"scope":"all","tagIds":["tag3","tag9"],"limit":30}})",
     "content_tags"},
    {"active", "query_active_history", R"({"limit":50})"},
    {"active_page2", "query_active_history", R"({"limit":50})", "active"},
    {"active_pinned", "query_active_history", R"({"limit":50,"pinnedFirst":true})"},
    {"active_pinned_page2", "query_active_history", R"({"limit":50,"pinnedFirst":true})", "active_pinned"},
    {"active_archived", "query_active_history", R"({"limit":40,"includeArchived":true})"},
    {"active_common", "query_active_history", R"({"limit":40,"search":"common"})"},
    {"active_rare", "query_active_history", R"({"search":"xylophone"})"},
    {"active_two_chars", "query_active_history", R"({"limit":40,"search":"ab"})"},
    {"active_cjk", "query_active_history", R"({"limit":40,"search":"会议纪要","pinnedFirst":true})"},
    {"active_tags", "query_active_history", R"({"limit":40,"tagIds":["tag3"]})"},
    {"active_system_and_tag", "query_active_history", R"({"limit":40,"tagIds":["system:note","tag5"]})"},
    {"active_favorites", "query_active_history", R"({"limit":40,"onlyFavorites":true,"pinnedFirst":true})"},
    {"active_groups", "query_active_history", R"({"limit":40,"groupsOnly":true})"},
    {"active_only_favorites", "query_active_history", R"({"limit":40,"onlyFavorites":true})"},
    {"active_archived_favorites", "query_active_history", R"({"limit":40,"onlyFavorites":true,"includeArchived":true})"},
    {"active_common_page2", "query_active_history", R"({"limit":40,"search":"common"})", "active_common"},
    {"active_note_word", "query_active_history", R"({"limit":40,"search":"quokka"})"},
    {"active_tags_search", "query_active_history", R"({"limit":40,"search":"common","tagIds":["tag3","tag9"]})"},
    {"active_archived_search", "query_active_history", R"({"limit":40,"search":"report","includeArchived":true})"},
    {"active_groups_two_chars", "query_active_history", R"({"limit":40,"search":"ab","groupsOnly":true})"},
    {"active_archived_tags", "query_active_history",
     R"({"limit":40,"tagIds":["tag3","tag14"],"includeArchived":true})"},
    {"active_archived_groups_search", "query_active_history",
     R"({"limit":40,"search":"common","includeArchived":true,"groupsOnly":true})"},
    {"active_pinned_search", "query_active_history", R"({"limit":40,"pinnedFirst":true,"search":"common"})"},
    {"active_pinned_search_page2", "query_active_history", R"({"limit":40,"pinnedFirst":true,"search":"common"})",
     "active_pinned_search"},
    {"active_pinned_two_chars", "query_active_history", R"({"limit":40,"pinnedFirst":true,"search":"ab"})"},
    {"active_pinned_groups", "query_active_history", R"({"limit":40,"pinnedFirst":true,"groupsOnly":true})"},
    {"active_pinned_tags", "query_active_history", R"({"limit":40,"pinnedFirst":true,"tagIds":["tag3"]})"},
    {"active_pinned_archived", "query_active_history",
     R"({"limit":40,"pinnedFirst":true,"includeArchived":true,"search":"report"})"},
    {"active_pinned_favorites_short", "query_active_history", R"({"limit":7,"onlyFavorites":true,"pinnedFirst":true})"},
    {"active_pinned_favorites_page2", "query_active_history", R"({"limit":7,"onlyFavorites":true,"pinnedFirst":true})",
     "active_pinned_favorites_short"},
    {"active_pinned_favorites_page3", "query_active_history", R"({"limit":7,"onlyFavorites":true,"pinnedFirst":true})",
     "active_pinned_favorites_page2"},
    {"active_pinned_favorites_search", "query_active_history",
     R"({"limit":30,"onlyFavorites":true,"pinnedFirst":true,"search":"report"})"},
    {"active_pinned_favorites_one_char", "query_active_history",
     R"({"limit":30,"onlyFavorites":true,"pinnedFirst":true,"search":"9"})"},
    {"active_pinned_favorites_tags", "query_active_history",
     R"({"limit":30,"onlyFavorites":true,"pinnedFirst":true,"tagIds":["tag1","tag2","tag4","tag5","tag6","tag7"]})"},
    {"active_pinned_favorites_search_tags", "query_active_history",
     R"({"limit":30,"onlyFavorites":true,"pinnedFirst":true,"search":"common","tagIds":["tag1","tag2","tag4","tag5","tag6","tag7"]})"},
    {"active_pinned_favorites_archived", "query_active_history",
     R"({"limit":40,"onlyFavorites":true,"pinnedFirst":true,"includeArchived":true,"search":"common"})"},
    {"paste_pinned_search", "query_active_paste_snippets", R"({"limit":40,"pinnedFirst":true,"search":"invoice"})"},
    {"path_pinned_search", "query_active_path_references", R"({"limit":40,"pinnedFirst":true,"search":"meeting"})"},
    {"path_pinned_groups", "query_active_path_references", R"({"limit":40,"pinnedFirst":true,"groupsOnly":true})"},
    {"indices", "query_history_display_indices",
     R"({"recordIds":["o1","o2","o3","o4","o5","o10","o21","o1500","o2990","o2995","o2994","o1200","nope"]})"},
    {"indices_archived", "query_history_display_indices",
     R"({"recordIds":["o1","o2","o3","o4","o5","o10","o21","o1500","o2990"],"includeArchived":true,"search":"common"})"},
    {"indices_tags", "query_history_display_indices", R"({"recordIds":["o52","o2412","o2492","o2972","o2401"],"tagIds":["tag13"]})"},
    {"active_pinned_tags_search", "query_active_history",
     R"({"limit":30,"pinnedFirst":true,"search":"common","tagIds":["tag3","tag9"]})"},
    {"active_pinned_tags_archived", "query_active_history",
     R"({"limit":30,"pinnedFirst":true,"includeArchived":true,"tagIds":["tag3","tag14"]})"},
    {"active_pinned_tags_page2", "query_active_history", R"({"limit":40,"pinnedFirst":true,"tagIds":["tag3"]})",
     "active_pinned_tags"},
    {"active_pinned_note_tag", "query_active_history", R"({"limit":30,"pinnedFirst":true,"tagIds":["system:note"]})"},
    {"active_pinned_two_chars_archived", "query_active_history",
     R"({"limit":30,"pinnedFirst":true,"includeArchived":true,"search":"ab"})"},
    {"indices_search", "query_history_display_indices",
     R"({"recordIds":["o2503","o4","o1003","o1004","o1203","o2903","o7","nope"],"search":"ab"})"},
    {"indices_tags_archived", "query_history_display_indices",
     R"({"recordIds":["o2962","o922","o1442","o1522","o3","o1003"],"tagIds":["tag3"],"includeArchived":true})"},
    {"paste_active", "query_active_paste_snippets", R"({"limit":40})"},
    {"paste_active_pinned", "query_active_paste_snippets", R"({"limit":40,"pinnedFirst":true})"},
    {"paste_active_search", "query_active_paste_snippets", R"({"limit":40,"search":"invoice"})"},
    {"paste_active_two_chars", "query_active_paste_snippets", R"({"limit":40,"search":"ab"})"},
    {"path_active", "query_active_path_references", R"({"limit":40,"pinnedFirst":true})"},
    {"path_active_search", "query_active_path_references", R"({"limit":40,"search":"meeting"})"},
    {"favorite_history", "query_favorite_history", R"({"limit":20})"},
    {"favorite_history_page2", "query_favorite_history", R"({"limit":20})", "favorite_history"},
    {"favorite_history_search", "query_favorite_history", R"({"limit":20,"search":"report"})"},
    {"favorite_history_tags", "query_favorite_history", R"({"limit":20,"tagIds":["tag2"]})"},
    {"favorite_history_page3", "query_favorite_history", R"({"limit":20})", "favorite_history_page2"},
    {"favorite_pinned", "query_pinned_favorite_history", R"({})"},
    {"favorite_paste", "query_favorite_paste_snippets", R"({"limit":20,"pinnedFirst":true})"},
    {"favorite_path", "query_favorite_path_references", R"({"limit":20,"includeArchived":true})"},
    {"ocr_archive", "query_ocr_archive", R"({"limit":30})"},
    {"ocr_archive_month", "query_ocr_archive", R"({"month":"2024-01","limit":30,"pinnedFirst":true})"},
    {"ocr_archive_search", "query_ocr_archive", R"({"search":"invoice","limit":30})"},
    {"paste_archive", "query_paste_archive", R"({"limit":30,"pinnedFirst":true})"},
    {"path_archive", "query_path_ref_archive", R"({"limit":30,"search":"do"})"},
    {"paste_active_page2", "query_active_paste_snippets", R"({"limit":40})", "paste_active"},
    {"paste_id_text", "query_active_paste_snippets", R"({"limit":20,"search":"P29"})"},
    {"paste_id_chars", "query_active_paste_snippets", R"({"limit":20,"search":"p2"})"},
    {"paste_archived_search", "query_active_paste_snippets", R"({"limit":30,"search":"invoice","includeArchived":true})"},
    {"paste_archived_search_page2", "query_active_paste_snippets",
     R"({"limit":30,"search":"invoice","includeArchived":true})", "paste_archived_search"},
    {"paste_file_name_search", "query_active_paste_snippets", R"({"limit":20,"search":"paste12"})"},
    {"paste_groups", "query_active_paste_snippets", R"({"limit":30,"groupsOnly":true,"includeArchived":true})"},
    {"paste_tags_search", "query_active_paste_snippets", R"({"limit":30,"tagIds":["tag9","tag19"],"search":"common"})"},
    {"paste_system_tag", "query_active_paste_snippets", R"({"limit":30,"tagIds":["system:note"]})"},
    {"paste_note_word", "query_active_paste_snippets", R"({"limit":30,"search":"quokka","includeArchived":true})"},
    {"path_active_plain", "query_active_path_references", R"({"limit":30})"},
    {"path_active_plain_page2", "query_active_path_references", R"({"limit":30})", "path_active_plain"},
    {"path_two_chars", "query_active_path_references", R"({"limit":30,"search":"do"})"},
    {"path_id_text", "query_active_path_references", R"({"limit":20,"search":"f29","includeArchived":true})"},
    {"path_id_chars", "query_active_path_references", R"({"limit":20,"search":"F2"})"},
    {"path_archived_groups", "query_active_path_references", R"({"limit":30,"groupsOnly":true,"includeArchived":true})"},
    {"path_tags", "query_active_path_references", R"({"limit":30,"tagIds":["tag9","tag19"],"includeArchived":true})"},
    {"path_favorites_plain", "query_favorite_path_references", R"({"limit":20})"},
    {"favorite_history_search_page2", "query_favorite_history", R"({"limit":20,"search":"report"})",
     "favorite_history_search"},
    {"favorite_history_search_since", "query_favorite_history",
     R"({"limit":20,"search":"common","startTimestamp":1705000000000,"endTimestamp":1720000000000})"},
    {"favorite_history_note_word", "query_favorite_history", R"({"limit":20,"search":"quokka"})"},
    {"ocr_archive_search_page2", "query_ocr_archive", R"({"search":"invoice","limit":30})", "ocr_archive_search"},
    {"ocr_archive_month_search", "query_ocr_archive", R"({"month":"2024-01","search":"meeting","limit":20})"},
    {"ocr_archive_note_word", "query_ocr_archive", R"({"search":"quokka","limit":20})"},
    {"paste_archive_search", "query_paste_archive", R"({"search":"invoice","limit":30})"},
    {"paste_archive_search_page2", "query_paste_archive", R"({"search":"invoice","limit":30})", "paste_archive_search"},
    {"paste_archive_id_text", "query_paste_archive", R"({"search":"p1","limit":20,"pinnedFirst":true})"},
    {"paste_archive_id_word", "query_paste_archive", R"({"search":"P11","limit":20})"},
    {"paste_archive_two_chars", "query_paste_archive", R"({"search":"ab","limit":20})"},
    {"paste_archive_file_chars", "query_paste_archive", R"({"search":"E1","month":"2024-01","limit":20})"},
    {"tag_usage", "get_tag_usage_summary", R"({})"},
    {"filter_tags_active", "get_available_filter_tags", R"({"kind":"ocr","scope":"active"})"},
    {"filter_tags_archive", "get_available_filter_tags", R"({"kind":"paste","scope":"archive"})"},
    {"filter_tags_archive_ocr", "get_available_filter_tags", R"({"kind":"ocr","scope":"archive"})"},
    {"filter_tags_all_path", "get_available_filter_tags", R"({"kind":"path_ref","scope":"all"})"},
    {"filter_tags_favorites_ocr", "get_available_filter_tags", R"({"kind":"ocr","scope":"favorites"})"},
    {"filter_tags_favorites_path", "get_available_filter_tags", R"({"kind":"path_ref","scope":"favorites"})"},
    {"filter_tags_active_favorites_ocr", "get_available_filter_tags", R"({"kind":"ocr","scope":"active_favorites"})"},
    {"filter_tags_active_favorites_paste", "get_available_filter_tags",
     R"({"kind":"paste","scope":"active_favorites"})"},
    {"ocr_archive_two_chars", "query_ocr_archive", R"({"search":"ab","limit":10})"},
    {"ocr_archive_two_chars_page2", "query_ocr_archive", R"({"search":"ab","limit":10})", "ocr_archive_two_chars"},
    {"ocr_archive_id_chars", "query_ocr_archive", R"({"search":"O7","limit":20})"},
    {"ocr_archive_id_word", "query_ocr_archive", R"({"search":"O12","limit":20})"},
    {"ocr_archive_month_chars", "query_ocr_archive", R"({"search":"ab","month":"2024-02","limit":20})"},
    {"ocr_archive_tag_search", "query_ocr_archive", R"({"search":"common","tagIds":["tag3","tag13"],"limit":20})"},
    {"paste_archive_tag_search", "query_paste_archive", R"({"search":"common","tagIds":["tag9"],"limit":20})"},
    {"path_archive_word", "query_path_ref_archive", R"({"search":"docs","limit":20})"},
    {"path_archive_word_page2", "query_path_ref_archive", R"({"search":"docs","limit":20})", "path_archive_word"},
    {"archive_months", "list_archive_months", R"({})"},
    {"scope_summary", "get_history_scope_summary", R"({})"},
    {"storage_week", "get_storage_stats", R"({"granularity":"week","rangeDays":0,"timezoneOffsetMinutes":-480})"},
    {"storage_day", "get_storage_stats", R"({"granularity":"day","rangeDays":0,"timezoneOffsetMinutes":0})"},
    {"storage_month", "get_storage_stats", R"({"granularity":"month","rangeDays":0,"timezoneOffsetMinutes":330})"},
    {"groups", "query_content_groups", R"({})"},
    {"record_groups_paste", "query_record_groups", R"({"kind":"paste"})"},
    {"record_groups_ocr", "query_record_groups", R"({"kind":"ocr"})"},
    {"record_groups_path_ref", "query_record_groups", R"({"kind":"path_ref"})"},
    {"image_groups", "query_image_groups", R"({})"},
    {"group_records", "get_content_group_records", R"({"groupId":"g2"})"},
    {"pins_ocr", "query_record_pins", R"({"kind":"ocr"})"},
    {"pins_paste_favorites", "query_record_pins", R"({"kind":"paste","scope":"favorites"})"},
};

// The path lies in the source directory and not in the test's temporary home, so a recording run
// updates the file that later runs read.
std::string fixture_path() { return testing::source_dir() + "/tests/records/query_answers.json"; }

// Throwing, instead of handing back a null value, lets this be used inside functions that return
// Json, where gtest's ASSERT macros cannot be used. The exception fails the running test and
// carries the offending text.
Json parse(const std::string& text) {
  auto j = json_parse(text);
  if (!j) throw std::runtime_error("bad JSON: " + text);
  return *j;
}

// The second test opens this file directly to take the store apart and to look at it afterwards,
// while the IPC session is given only the home directory.
std::string answers_database(const testing::TempDir& home) { return testing::record_mix_database(home); }

// Seeds the mix, then reshapes some rows by arithmetic on their keys, so the same rows change in
// each run. In the first statement below, record_pk 1 gives 1 % 200 = 1 and joins group g2 (1 + 1
// % 3) at position 100001, while record_pk 201 joins g1 (1 + 201 % 3). Rows that already belong to
// a group are left out. The function returns void because ASSERT_TRUE requires it.
void answers_seed(const testing::TempDir& home) {
  // The store is opened through the storage code first, so the statements below find their tables.
  // This handle and the write guard last until the function returns, which means both are gone
  // before a caller starts an IPC session or opens the file itself.
  auto state = storage::open_record_store(home.path() + "/.pix_hub").value();
  // Declared after the store handle it is taken from, so it is destroyed first. The seeding and
  // the later updates run through this one guarded connection.
  auto guard = storage::storage_lock_write_connection(*state).value();
  // Worked values for the later updates: record_pk 3 gets legacy group lo3, dated 900000000 ms
  // after the record, and record_pk 153 gets lo10 with the text 'soon' as its time. path_ref_pk 19
  // is imported again 20 days after its creation. An activity row whose id number is 5 is restored
  // 6 days after creation with restore order 2, and number 42 after 43 days with order 3. Groups
  // g2 and g5 both end at 1740000000002, since each id is two characters long.
  testing::seed_record_mix(
      [&](const std::string& sql) {
        // An ASSERT here would leave only the lambda and let the seeding carry on with a
        // half-filled store. The exception stops the whole helper and shows the statement that
        // failed next to the error.
        if (auto r = guard.connection().execute_batch(sql); !r) throw std::runtime_error(r.error().display() + sql);
      },
      kRecords);
  // Some favorites in groups, so favorite lists fold group members into one display unit.
  ASSERT_TRUE(guard.connection()
                  .execute_batch("INSERT INTO content_group_members(kind, record_id, group_id, position) SELECT 'ocr', "
                                 "id, 'g' || (1 + record_pk % 3), 100000 + record_pk FROM ocr_records WHERE record_pk % "
                                 "200 IN (1, 49) AND NOT EXISTS(SELECT 1 FROM content_group_members m WHERE m.kind = "
                                 "'ocr' AND m.record_id = ocr_records.id)")
                  .has_value());
  // Legacy image groups (the mix has them for paste items only) and legacy file groups, with
  // creation times before and after their records' and some invalid ones; restored records with
  // restore orders; file references imported again later; groups newer than their members.
  ASSERT_TRUE(guard.connection()
                  .execute_batch(
                      "UPDATE ocr_records SET unknown_json = json_set(unknown_json, '$.imageGroup', json_object('id', "
                      "'lo' || (record_pk % 11), 'name', 'old album ' || (record_pk % 11), 'createdAtMs', CASE "
                      "record_pk % 4 WHEN 0 THEN 1700000000000 + ((record_pk * 7919) % 3000) * 10512000 WHEN 1 THEN "
                      "'soon' WHEN 2 THEN 0 ELSE timestamp_ms + 900000000 END)) WHERE (record_pk % 150 = 3 OR record_pk % 300 = 27) AND NOT "
                      "EXISTS(SELECT 1 FROM content_group_members m WHERE m.kind = 'ocr' AND m.record_id = "
                      "ocr_records.id);"
                      "UPDATE path_references SET unknown_json = json_set(unknown_json, '$.recordGroup', json_object('id', "
                      "'lf' || (path_ref_pk % 5), 'name', 'old folder ' || (path_ref_pk % 5), 'createdAtMs', "
                      "created_at_ms + 400000000 * (path_ref_pk % 3))) WHERE path_ref_pk % 170 = 9 AND NOT EXISTS(SELECT "
                      "1 FROM content_group_members m WHERE m.kind = 'path_ref' AND m.record_id = path_references.id);"
                      "UPDATE path_references SET unknown_json = json_set(unknown_json, '$.lastImportedAtMs', "
                      "created_at_ms + 86400000 * (1 + path_ref_pk % 60)) WHERE path_ref_pk % 30 = 19;"
                      "UPDATE record_activity SET restored_at_ms = created_at_ms + 86400000 * (1 + CAST(substr(record_id, 2) "
                      "AS INTEGER) % 200), restore_order = 1 + CAST(substr(record_id, 2) AS INTEGER) % 4 WHERE "
                      "CAST(substr(record_id, 2) AS INTEGER) % 37 = 5;"
                      // Groups made after all their members: the members tie on the group's time.
                      "UPDATE content_groups SET created_at_ms = 1740000000000 + length(id) WHERE id IN ('g2', 'g5');")
                  .has_value());
}

// The indexes the lists use beyond the numbered layout (the last two on the lists' key rows).
constexpr const char* kQueryIndexes[] = {"idx_ocr_favorite_time", "idx_paste_favorite_time",
                                         "idx_path_refs_favorite_time", "idx_ocr_image_file", "idx_paste_file", "idx_path_ref_backup_file",
                                         "idx_ocr_favorite_live", "idx_ocr_created_live", "idx_assets_pixel_hash",
                                         "idx_paste_filename", "idx_ocr_legacy_group_name",
                                         "idx_paste_legacy_group_name", "idx_path_ref_legacy_group_name",
                                         "idx_ocr_agent_order", "idx_paste_agent_order", "idx_path_refs_agent_order",
                                         "idx_ocr_origin_marks", "idx_paste_origin_marks", "idx_path_ref_origin_marks", "idx_ocr_prompt_named",
                                         "idx_ocr_legacy_group", "idx_paste_legacy_group", "idx_path_ref_legacy_group",
                                         "idx_list_keys_month", "idx_list_keys_search",
                                         "idx_list_keys_own_activity"};
// The counts the summaries read, kept by triggers named record_tally_*.
constexpr const char* kTallyTables[] = {"record_tag_tallies", "record_facet_tallies", "record_month_tallies",
                                        "record_quarter_tallies"};

// Declared ahead because the helper below calls it, while the definition follows further down.
Json answers(const testing::TempDir& home);

// Seeding must be finished, with its write guard released, before the session inside answers()
// opens the same home. The second test calls the two steps separately, since it changes the store
// between them.
Json answers_of_seeded_store(const testing::TempDir& home) {
  answers_seed(home);
  return answers(home);
}

// Reads the file anew on each call, so a test sees what is on disk at that moment. A missing file
// throws with its path, which tells it apart from a file that exists but holds bad JSON.
Json recorded_answers() {
  std::ifstream in(fixture_path());
  if (!in) throw std::runtime_error("missing " + fixture_path());
  std::stringstream text;
  text << in.rdbuf();
  return parse(text.str());
}

// Every case's reply ("ok" or "err" alike), keyed by case name.
Json answers(const testing::TempDir& home) {
  // One session serves the whole table, and starting it on this home is also what opens the store.
  // The second test depends on that: the parts it dropped have to be back once this function
  // returns. The session ends on return, before the caller opens its own connection.
  testing::IpcSession ipc(home.path());
  // Starts as an object and not as null, and doubles as the memory for paging: a reply stored here
  // is where a later case finds its cursor.
  Json answers = Json::object();
  for (const Case& c : kCases) {
    // Parsed afresh for each case, so a cursor added below stays with this request and the table
    // itself is never altered.
    Json args = parse(c.args);
    // Tests the first character of the name, which is the terminating zero for the empty default.
    if (*c.next_page_of) {
      // Looks under "ok" because the stored value is the whole reply, not just its result. The
      // named case must already have run, or there is no page here to continue.
      const Json& before = answers[c.next_page_of]["ok"];
      // When the earlier reply has no nextCursor, the request still goes out, with an explicit
      // null cursor.
      Json cursor = before.contains("nextCursor") ? before["nextCursor"] : Json();
      // The shape of the arguments decides where the cursor goes, not the command name.
      // content_history_page2 sends {"query":{"scope":"history","limit":50,"cursor":...}}, while
      // active_page2 sends {"limit":50,"cursor":...}. A new command that wraps its arguments in
      // "query" would therefore get its cursor inside that object.
      if (args.contains("query")) args["query"]["cursor"] = cursor;
      else args["cursor"] = cursor;
    }
    // A failed command is not treated specially here: its reply is kept like the others, and the
    // first test checks for "ok" later. One failing case thus does not keep the rest from being
    // gathered.
    Json reply = ipc.call(c.cmd, args);
    // Removes only the id at the top level of the reply, so that it plays no part in the
    // comparison. Ids inside the returned records stay, since they are part of the answer.
    reply.erase("id");
    // Paths name the test's own temporary home: compare them relative to it.
    std::string text = reply.dump();
    // Works on the serialized text, so a path is found at whatever depth it sits. With a home of
    // /tmp/t1, "/tmp/t1/a.txt" becomes "$HOME/a.txt". The search resumes where the replacement
    // begins, which is sound because "$HOME" does not contain the home path, and it needs no JSON
    // escaping, so the result still parses.
    for (auto at = text.find(home.path()); at != std::string::npos; at = text.find(home.path(), at))
      text.replace(at, home.path().size(), "$HOME");
    // Going through text and back puts these values on the same footing as the recorded ones,
    // which are also parsed from a dump. A later page takes its cursor from this rewritten copy,
    // so a cursor must not contain the home path, or it would be sent back altered.
    answers[c.name] = parse(text);
  }
  return answers;
}

// Runs in one of two modes over a freshly seeded store: it either writes the gathered replies to
// the fixture and skips, or compares them with the fixture case by case. Both modes gather the
// replies in the same way, so a recorded file matches its own code by construction, and a changed
// recording has to be read as a change in behaviour.
TEST(QueryAnswers, EveryListSearchAndSummaryAnswersAsRecorded) {
  testing::TempDir home;
  const Json answers = answers_of_seeded_store(home);
  // Only the presence of the variable counts, not its value: setting it to 0 also rewrites the
  // file. Unset it to get a comparison.
  if (std::getenv("TESSMARK_RECORD_QUERY_ANSWERS")) {
    // The stream is a temporary, so the file is flushed and closed at the end of this statement.
    // The indent of 1 spreads the JSON over many lines, which keeps the difference between two
    // recordings readable. The skip that follows leaves the test, so a recording run is not
    // reported as a passed comparison.
    std::ofstream(fixture_path()) << answers.dump(1) << "\n";
    GTEST_SKIP() << "answers recorded in " << fixture_path();
  }
  const Json recorded = recorded_answers();
  // The loop below walks the table and would not notice an answer in the file whose case has been
  // removed or renamed. Comparing the sizes catches that, as well as a case added without
  // recording.
  ASSERT_EQ(recorded.size(), std::size(kCases));
  for (const Case& c : kCases) {
    // The same few checks serve the whole table, so a failure needs the case name beside it to be
    // of use.
    SCOPED_TRACE(c.name);
    // Stops the test before a name the file lacks is looked up in the const object. The checks
    // after it are EXPECTs, so one run reports all the differing cases and not just the first.
    ASSERT_TRUE(recorded.contains(c.name));
    // Every case must show something: an error answer would compare equal to itself.
    EXPECT_TRUE(answers[c.name].contains("ok")) << answers[c.name].dump();
    // Compares the complete reply, so the order of the records, the cursor and the counts must
    // match too, not only which records were found.
    EXPECT_EQ(answers[c.name], recorded[c.name]);
  }
}

// A store from before the list indexes, key rows and summary tallies (the same layout version)
// gains them when it is opened, and answers as before.
TEST(QueryAnswers, AStoreWithoutTheListIndexesKeysAndTalliesGainsThemAtOpenAndAnswersTheSame) {
  // Seeds a complete store, strips the derived parts from its file, confirms that they are gone,
  // and then lets an ordinary session open it. Afterwards it checks the rebuilt parts directly and
  // compares the replies with the same recorded file as the first test, so neither test needs the
  // other's results.
  testing::TempDir home;
  answers_seed(home);
  // Opens its own connection for each count and closes it on return, so it sees the file as it is
  // at that moment and holds nothing open while a session works on it. An index name is unique
  // within a SQLite database, so each name adds 0 or 1 and a complete store gives 26.
  auto index_count = [&] {
    auto conn = storage::Connection::open(answers_database(home), storage::OpenMode::kReadWriteCreate).value();
    std::int64_t n = 0;
    // The name is bound as a parameter, one query for each index, so the total says how many of
    // the listed names exist whatever other indexes the store has.
    for (const char* name : kQueryIndexes)
      n += conn.query_value<std::int64_t>("SELECT count(*) FROM sqlite_schema WHERE type = 'index' AND name = ?1", name)
               .value();
    return n;
  };
  {
    // Lives only in this block, so the connection is closed before the count below and before the
    // session opens the store.
    auto conn = storage::Connection::open(answers_database(home), storage::OpenMode::kReadWriteCreate).value();
    // Without IF EXISTS, a listed index that the seeded store does not have fails here under its
    // own name, which keeps the list honest. The drops must come before the key table goes: SQLite
    // removes a table's indexes along with it, and dropping idx_list_keys_month after that would
    // be an error.
    for (const char* name : kQueryIndexes)
      ASSERT_TRUE(conn.execute_batch(std::string("DROP INDEX ") + name).has_value()) << name;
    // The names are read from the schema, so a newly added tally trigger is picked up without a
    // change here as long as it keeps the prefix. They are collected in full before the first one
    // is dropped.
    auto triggers = conn.query_all("SELECT name FROM sqlite_schema WHERE type = 'trigger' AND name LIKE 'record_tally%'",
                                   [](const storage::Row& r) { return r.get_text(0); });
    // If the triggers were renamed, the pattern would match nothing and the test would go on with
    // them still in place. Requiring at least one match makes that visible.
    ASSERT_FALSE(triggers.value().empty());
    // Dropping a table removes only the triggers attached to that table. A trigger on another
    // table that writes to a tally would stay behind and make later writes fail, so the triggers
    // go before the tally tables.
    for (const auto& name : *triggers) ASSERT_TRUE(conn.execute_batch("DROP TRIGGER " + name).has_value()) << name;
    // Also without IF EXISTS, so a table name that no longer matches the store fails here and is
    // not passed over silently.
    for (const char* name : kTallyTables)
      ASSERT_TRUE(conn.execute_batch(std::string("DROP TABLE ") + name).has_value()) << name;
    // Nor had it the lists' key rows, their counts or the triggers that keep them.
    std::string drop = "DROP TABLE record_list_keys; DROP TABLE record_list_counts;";
    // In GLOB the underscore is an ordinary character and matching is case-sensitive, while in
    // LIKE an underscore stands for any single character. The names are gathered while the key
    // tables still exist, so triggers attached to those tables are among them.
    const auto key_triggers = conn.query_all(
        "SELECT name FROM sqlite_schema WHERE type = 'trigger' AND (name GLOB 'list_keys_*' OR name GLOB 'list_counts_*')",
        [](const storage::Row& r) { return r.get_text(0); });
    ASSERT_TRUE(key_triggers.has_value());
    // IF EXISTS is needed because the batch begins with the two table drops, which already take
    // along the triggers attached to those tables. A plain DROP TRIGGER would fail on such a name.
    for (const auto& name : *key_triggers) drop += "DROP TRIGGER IF EXISTS " + name + ";";
    // Runs the table drops and the trigger drops as one batch, in the order they were joined.
    ASSERT_TRUE(conn.execute_batch(drop).has_value());
  }
  // Without this check, the count after the session could be right simply because nothing had been
  // removed.
  ASSERT_EQ(index_count(), 0);
  // This call opens the stripped store through a session, and the replies come from that same
  // session. They therefore show what a user of an older store gets on the first start, without a
  // second opening.
  const Json now = answers(home);
  // The count went from 0 to the full list with only the session in between, so the session put
  // the indexes back. The cast makes both sides signed 64-bit values for the comparison.
  EXPECT_EQ(index_count(), static_cast<std::int64_t>(std::size(kQueryIndexes)));
  // Opened only after answers() has returned and its session has ended. The connections used
  // earlier were local to their blocks and are already closed.
  auto conn = storage::Connection::open(answers_database(home), storage::OpenMode::kReadWriteCreate).value();
  // The drops do not touch this number, so it cannot show whether a store has the list indexes,
  // key rows and tallies. A new layout version has to be entered here as well.
  EXPECT_EQ(conn.query_value<std::int64_t>("PRAGMA user_version").value(), 7);  // the layout version is unchanged
  // The key rows built at open are those the records give.
  const std::string fresh = "SELECT * FROM (" + storage::record_list_keys_recomputed_sql() + ")";
  // EXCEPT keeps the rows of the left side that the right side lacks, so both directions are
  // needed. If the table held rows 1 and 2 and the recomputation gave 1, 2 and 3, the first query
  // would count 0 and the second 1. Columns are matched by position, so the recomputing SQL must
  // yield them in the table's order. EXCEPT also merges equal rows, so a repeated row does not
  // show up here.
  for (const auto& [a, b] : {std::pair<std::string, std::string>{"SELECT * FROM record_list_keys", fresh},
                             {fresh, "SELECT * FROM record_list_keys"}})
    EXPECT_EQ(conn.query_value<std::int64_t>("SELECT count(*) FROM (" + a + " EXCEPT " + b + ")").value(), 0);
  // This test ignores the recording variable and compares even in a run that rewrites the file. In
  // gtest's default order the rewriting test comes first, so the new answers are the ones read
  // here.
  const Json recorded = recorded_answers();
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // A mismatch here for a case that passes in the first test points to the rebuild at opening,
    // since the seeded records and the requests are the same in both.
    EXPECT_EQ(now[c.name], recorded[c.name]);
  }
}

}  // namespace
}  // namespace tessmark
