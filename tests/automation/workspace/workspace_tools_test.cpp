// The workspace tools on a real store: the dispatcher's checks, the argument records, the
// listing and text pages under the record filter, and an agent's session of writes that the
// AI history records and undoes.
#include <gtest/gtest.h>

#include <functional>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "image_codec/image_codec.h"
#include "records/record_ai.h"
#include "records/record_writers.h"
#include "records/records.h"
#include "storage/record_facets.h"
#include "storage/storage.h"
#include "support/json.h"
#include "workspace_fixture.h"

namespace tessmark::automation::workspace {
namespace {

using storage::RecordKind;
using testing::WorkspaceFixture;

// Every test gets a new fixture object and so a new store with the same small seed; a test may
// change rows, grants or the filter without affecting the next one.
class WorkspaceTools : public WorkspaceFixture {
 protected:
  // A 2x2 PNG outside the data directory, as an agent would send it.
  std::string png_file() {
    const std::uint8_t pixels[16] = {255, 0, 0, 255, 0, 255, 0, 255, 0, 0, 255, 255, 255, 255, 255, 255};
    auto png = image_codec::encode_png_rgba(pixels, 2, 2);
    EXPECT_TRUE(png);
    const std::string path = store.tmp() + "/agent.png";
    // The unnamed stream is closed at the end of the statement, so the file is complete before its
    // path is returned. The name is fixed: a second call in the same test writes the same bytes to
    // the same path.
    std::ofstream(path, std::ios::binary) << *png;
    return path;
  }

  // The times 100, 200 and 300 fix the listing order as o3, o2, o1, with the private o2 in the
  // middle so that hiding it affects paging. The text of o3 is four Unicode scalar values of 1, 2,
  // 4 and 1 bytes, which tells counting characters from counting bytes.
  void SetUp() override {
    // Three OCR records, the middle one private; one text paste; one file reference.
    store.exec(
        "INSERT INTO ocr_records(record_pk,id,timestamp_ms,result,sort_key,created_at_ms,updated_at_ms) VALUES "
        "(1,'o1',100,'Invoice March',1,100,100),(2,'o2',200,'secret invoice',2,200,200),(3,'o3',300,'a\u00e9\U0001F600b',3,300,300);"
        "INSERT INTO tags(tag_pk,id,name,name_key) VALUES (1,'system:private','Private','private');"
        "INSERT INTO ocr_record_tags(record_pk,tag_pk) VALUES (2,1);"
        "INSERT INTO path_references(path_ref_pk,id,original_path,filename,byte_size,created_at_ms) VALUES "
        "(1,'f1','/home/u/docs/report.pdf','report.pdf',5,10);");
    auto pasted = records::add_paste_text_record(store.state(), settings, "hello paste");
    ASSERT_TRUE(pasted) << pasted.error().display();
    // The paste goes through the regular writer instead of SQL, so its id is not known beforehand
    // and has to be kept for the tests that address it.
    p1 = pasted->record_ids.at(0);
  }
  std::string p1;
};

TEST_F(WorkspaceTools, DispatcherChecksAccessThenRoutes) {
  struct Case {
    std::string_view name;
    Json args;
    bool ai_enabled, assistant;
    std::string_view error;  // empty: served
  };
  // Withdrawn for the whole table; the `path_ref` row depends on it, and the other rows do not
  // touch references.
  scope.permissions.references = false;
  // The first two rows differ only in the assistant flag, which lets a call through while AI
  // access is switched off. Names are matched with case: `List_tags` is denied, whereas
  // `send_text` gets the separate unknown-tool answer. `list_tags` refuses null just as it refuses
  // a real argument, and accepts only an empty object.
  const Case cases[] = {
      {"list_tags", Json::object(), false, false, kPermissionDenied},
      {"list_tags", Json::object(), false, true, ""},
      {"List_tags", Json::object(), true, false, kPermissionDenied},
      {"send_text", Json::object(), true, false, "Unknown workspace tool"},
      {"list_records", Json{{"kind", "path_ref"}}, true, false, "AI permission denied for this record's workspace"},
      {"list_records", Json{{"kind", "image"}}, true, false,
       "Invalid arguments: unknown variant \"image\", expected one of `ocr`, `paste`, `path_ref`"},
      {"list_tags", Json{{"kind", "ocr"}}, true, false, "list_tags takes no arguments"},
      {"list_tags", nullptr, true, false, "list_tags takes no arguments"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " " + c.args.dump());
    scope.ai_enabled = c.ai_enabled;
    // Calls the dispatcher directly because the fixture's `call` always passes false for the
    // assistant flag, which varies here.
    auto answer = run_workspace_tool(WorkspaceCall{store.state(), settings, scope, c.assistant}, c.name, c.args);
    EXPECT_EQ(answer ? std::string() : answer.error().text, c.error);
  }
}

TEST_F(WorkspaceTools, ListArgsReadStrictly) {
  struct Case {
    Json args;
    std::string_view error;  // empty: read
  };
  // Null stands for an absent `limit` but not for an absent `offset`. 4294967296 is one past the
  // largest u32 and fails while being read; 4294967295 still reads and fails the page check
  // instead. In array form the values follow the order kind, search, limit, offset, and only the
  // last may be left out: three elements pass, two do not. The last row sits on all three upper
  // bounds at once, 100, 100000 and 1024, each of which is refused one higher.
  const Case cases[] = {
      {Json{{"kind", "ocr"}}, ""},
      {Json{{"kind", "ocr"}, {"limit", nullptr}}, ""},
      {Json{{"kind", "ocr"}, {"offset", nullptr}}, "Invalid arguments: invalid type: null, expected u32 for `offset`"},
      {Json{{"kind", "ocr"}, {"limit", -1}}, "Invalid arguments: invalid value: integer `-1`, expected u32 for `limit`"},
      {Json{{"kind", "ocr"}, {"limit", 2.5}}, "Invalid arguments: invalid type: floating point `2.5`, expected u32 for `limit`"},
      {Json{{"kind", "ocr"}, {"limit", 4294967296ll}},
       "Invalid arguments: invalid value: integer `4294967296`, expected u32 for `limit`"},
      {Json{{"kind", "ocr"}, {"limit", 4294967295ll}}, "Invalid record search or page"},
      {Json{{"kind", "ocr"}, {"cursor", "x"}},
       "Invalid arguments: unknown field `cursor`, expected one of `kind`, `search`, `limit`, `offset`"},
      {Json{{"search", "x"}}, "Invalid arguments: missing field `kind`"},
      {Json::array({"paste", "hello", nullptr}), ""},
      {Json::array({"paste", "hello"}), "Invalid arguments: invalid length 2, expected struct ListArgs with 4 elements"},
      {Json::array({"paste", "", nullptr, 0, 1}),
       "Invalid arguments: invalid length 5, expected struct ListArgs with 4 elements"},
      {Json{{"kind", "ocr"}, {"limit", 0}}, "Invalid record search or page"},
      {Json{{"kind", "ocr"}, {"limit", 101}}, "Invalid record search or page"},
      {Json{{"kind", "ocr"}, {"offset", 100001}}, "Invalid record search or page"},
      {Json{{"kind", "ocr"}, {"search", std::string(1025, 'a')}}, "Invalid record search or page"},
      {Json{{"kind", "ocr"}, {"limit", 100}, {"offset", 100000}, {"search", std::string(1024, 'a')}}, ""},
  };
  for (const Case& c : cases) {
    // Cut to 120 characters because two of the rows carry a search string of more than a thousand.
    SCOPED_TRACE(c.args.dump().substr(0, 120));
    auto answer = call("list_records", c.args);
    EXPECT_EQ(answer ? std::string() : answer.error().text, c.error);
  }
}

TEST_F(WorkspaceTools, ListRecordsPagesUnderTheFilterAndHidesPrivateRecords) {
  // The grant must be off for the exact entry compared below: with it on, an entry also carries
  // its content version and cleanup status.
  scope.permissions.actions.suggest_cleanup = false;  // no content versions in the entries
  Json first = ok("list_records", Json{{"kind", "ocr"}, {"limit", 1}});
  EXPECT_EQ(first["records"].size(), 1u);
  EXPECT_EQ(first["records"][0]["id"], "o3");
  EXPECT_EQ(first["total"], 2);  // o2 is private and hidden
  EXPECT_EQ(first["effectiveLimit"], 1);
  EXPECT_EQ(first["defaultLimit"], 20);
  EXPECT_EQ(first["hasMore"], true);
  // The next offset is the current offset plus the records returned, 0 + 1. On the second page 1 +
  // 1 reaches the total of 2, so there is no further page and the field is null.
  EXPECT_EQ(first["nextOffset"], 1);
  // One record returned out of the two visible ones; the hidden o2 does not enter the percentage.
  EXPECT_EQ(first["pageCoveragePercent"], 50.0);
  Json second = ok("list_records", Json{{"kind", "ocr"}, {"limit", 1}, {"offset", 1}});
  EXPECT_EQ(second["records"][0]["id"], "o1");
  EXPECT_EQ(second["hasMore"], false);
  EXPECT_TRUE(second["nextOffset"].is_null());
  EXPECT_EQ(second["records"][0].dump(),
            R"({"id":"o1","summary":"Invoice March","createdAt":100,"archiveMonth":null,"tagIds":[],"pinScopes":[],"isFavorite":false})");

  // The search ignores ASCII case; the private record's text never matches.
  Json found = ok("list_records", Json{{"kind", "ocr"}, {"search", "INVOICE"}});
  // The text of o2 contains the word too, so a single hit shows that the filter applies to
  // searches as well as to plain listings.
  ASSERT_EQ(found["records"].size(), 1u);
  EXPECT_EQ(found["records"][0]["id"], "o1");
  Json past = ok("list_records", Json{{"kind", "ocr"}, {"search", "invoice"}, {"offset", 5}});
  // An offset past the last match is a valid request here: the total still reports the one match
  // and the page is empty. `read_record_text` treats an offset beyond its text as an error.
  EXPECT_EQ(past["total"], 1);
  EXPECT_EQ(past["records"], Json::array());
  EXPECT_EQ(past["hasMore"], false);
  // A file reference is found by its file name, not its folder.
  EXPECT_EQ(ok("list_records", Json{{"kind", "path_ref"}, {"search", "report"}})["total"], 1);
  EXPECT_EQ(ok("list_records", Json{{"kind", "path_ref"}, {"search", "docs"}})["total"], 0);

  // The record filter's time window and a grant switched off.
  scope.record_filter.from_ms = 150;
  // The window starts at 150, which drops o1 (100) and keeps o3 (300); o2 lies inside it but stays
  // hidden as private.
  EXPECT_EQ(ok("list_records", Json{{"kind", "ocr"}})["total"], 1);
  scope.record_filter.from_ms.reset();
  scope.permissions.read_text = {false, false};  // not needed for listing
  EXPECT_EQ(ok("list_records", Json{{"kind", "paste"}})["total"], 1);
}

TEST_F(WorkspaceTools, TheRecordFilterHidesOnlyWhatItNames) {
  // Together with the seeded f1 there are now three references: one directly in docs, one in
  // docs/old and one whose path has no folder at all.
  store.exec("INSERT INTO path_references(path_ref_pk,id,original_path,filename,byte_size,created_at_ms) VALUES "
             "(2,'f2','/home/u/docs/old/notes.txt','notes.txt',5,20),(3,'f3','loose.txt','loose.txt',5,30)");
  struct Case {
    const char* what;
    std::function<void(automation::RecordFilter&)> set;
    storage::RecordKind kind;
    int total;
  };
  // Each folder row hides exactly one of the three references, hence 2 every time. Excluding docs
  // removes f1 but leaves f2 in docs/old, so an exclusion does not reach into subfolders, and the
  // empty key removes only loose.txt. An end of 300 drops o3, whose time is exactly 300, and
  // leaves o1.
  const std::vector<Case> cases = {
      {"no filter", [](auto&) {}, storage::RecordKind::kOcr, 2},
      {"window end is open", [](auto& f) { f.to_ms = 300; }, storage::RecordKind::kOcr, 1},
      {"favorites: none is one", [](auto& f) { f.exclude_favorites = true; }, storage::RecordKind::kOcr, 2},
      {"folder hides its direct files", [](auto& f) { f.excluded_reference_folders = {"/home/u/docs/"}; },
       storage::RecordKind::kPathRef, 2},
      {"subfolder hides its own", [](auto& f) { f.excluded_reference_folders = {"/home/u/docs/old/"}; },
       storage::RecordKind::kPathRef, 2},
      {"empty folder key hides paths without a folder", [](auto& f) { f.excluded_reference_folders = {""}; },
       storage::RecordKind::kPathRef, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Back to the default filter before each row; without this an exclusion or window set by one
    // row would still narrow the next.
    scope.record_filter = {};
    c.set(scope.record_filter);
    EXPECT_EQ(ok("list_records", Json{{"kind", std::string(storage::record_kind_text(c.kind))}})["total"], c.total);
  }
}

TEST_F(WorkspaceTools, ReadRecordTextPagesByScalarValuesAndVersion) {
  // A limit of 2 returns the letter a and the accented e, three bytes in UTF-8. A limit counted in
  // bytes would have cut the second character in half.
  Json page = ok("read_record_text", Json{{"kind", "ocr"}, {"recordId", "o3"}, {"limit", 2}});
  EXPECT_EQ(page["text"], "a\u00e9");
  EXPECT_EQ(page["totalChars"], 4);
  EXPECT_EQ(page["nextOffset"], 2);
  EXPECT_EQ(page["status"], "ok");
  const std::string version = page["version"];
  // The 7 characters of `sha256:` followed by 64 hexadecimal digits.
  EXPECT_EQ(version.size(), 71u);
  Json next = ok("read_record_text", Json{{"kind", "ocr"}, {"recordId", "o3"}, {"offset", 2}, {"limit", 1}, {"version", version}});
  EXPECT_EQ(next["text"], "\U0001F600");
  // Offset 2 plus the one emoji read makes 3 of 4 characters, so the final b is still to come.
  EXPECT_EQ(next["hasMore"], true);

  struct Case {
    Json args;
    std::string_view error;
  };
  std::string upper = version;
  // Starts at 7 to leave the prefix alone. Digits in upper case still pass the format check but do
  // not equal the stored version, so the answer is that the text changed, not that the version is
  // malformed.
  for (std::size_t i = 7; i < upper.size(); ++i) upper[i] = static_cast<char>(std::toupper(upper[i]));
  // Any offset above 0 needs the version of the first page, so that pages of two different texts
  // are never joined. The private o2 and the unknown id get the same answer, which keeps the agent
  // from learning that o2 exists. Offset 5 is one past the end of a text of 4, and limit 8193 one
  // above the largest allowed.
  const Case cases[] = {
      {Json{{"kind", "ocr"}, {"recordId", "o3"}, {"offset", 1}}, "AI_TEXT_VERSION_REQUIRED: Continue with the version returned by the first page"},
      {Json{{"kind", "ocr"}, {"recordId", "o3"}, {"version", "sha256:abc"}}, "AI_TEXT_INVALID_VERSION: Use the exact version returned by the first page"},
      {Json{{"kind", "ocr"}, {"recordId", "o3"}, {"version", upper}}, "AI_TEXT_CHANGED: Saved text changed; discard prior pages and restart at offset 0 without version"},
      {Json{{"kind", "ocr"}, {"recordId", "o3"}, {"offset", 5}, {"version", version}}, "AI_TEXT_INVALID_RANGE: offset is beyond the end of the saved text"},
      {Json{{"kind", "ocr"}, {"recordId", "o3"}, {"limit", 8193}}, "AI_TEXT_INVALID_RANGE: limit must be 1\u20138192 and offset must be within the saved text; both count Unicode scalar values"},
      {Json{{"kind", "ocr"}, {"recordId", "o2"}}, "AI_TEXT_NOT_FOUND: The record is unavailable or deleted"},
      {Json{{"kind", "ocr"}, {"recordId", "nope"}}, "AI_TEXT_NOT_FOUND: The record is unavailable or deleted"},
      {Json{{"kind", "path_ref"}, {"recordId", "f1"}}, "AI_TEXT_UNSUPPORTED_KIND: Only saved OCR and pasted text are supported"},
      {Json{{"kind", "ocr"}, {"recordId", std::string(1025, 'x')}}, "AI_TEXT_INVALID_RECORD_ID: Provide a record ID returned by list_records"},
      {Json{{"kind", "ocr"}, {"id", "o3"}}, "AI_TEXT_INVALID_ARGUMENTS: unknown field `id`, expected one of `kind`, `recordId`, `offset`, `limit`, `version`"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.dump().substr(0, 120));
    EXPECT_EQ(error("read_record_text", c.args), c.error);
  }
  // The end of the text is a valid, empty page.
  Json end = ok("read_record_text", Json{{"kind", "ocr"}, {"recordId", "o3"}, {"offset", 4}, {"version", version}});
  EXPECT_EQ(end["text"], "");
  EXPECT_EQ(end["hasMore"], false);
}

TEST_F(WorkspaceTools, RecordsOutsideTheScopeAreUnavailableAndUnchanged) {
  const std::string before = dump();
  // Refusals from inside a store transaction carry the store's invalid-data display text.
  const std::string unavailable = "数据格式错误：" + std::string(kRecordUnavailable);
  EXPECT_EQ(error("add_favorite", Json{{"requestId", "r1"}, {"kind", "ocr"}, {"recordId", "o2"}}, "op-a"), unavailable);
  // One unavailable id refuses the whole list: o1 on its own could be pinned, yet the comparison
  // at the end of the test shows that it was not.
  EXPECT_EQ(error("set_record_pins", Json{{"requestId", "r2"}, {"kind", "ocr"}, {"recordIds", {"o1", "o2"}},
                                          {"scope", "history"}, {"pinned", true}}, "op-b"),
            unavailable);
  EXPECT_EQ(error("update_record_text", Json{{"requestId", "r3"}, {"kind", "ocr"}, {"recordId", "missing"},
                                             {"text", "x"}, {"expectedText", ""}}, "op-c"),
            unavailable);
  EXPECT_EQ(error("add_record_tags", Json{{"requestId", "r4"}, {"kind", "ocr"}, {"recordIds", Json::array()},
                                          {"tagIds", {"tag_x"}}}, "op-d"),
            "数据格式错误：Choose 1 to 200 record IDs");
  // This refusal comes without the store's prefix, so the privacy tag is turned down before a
  // transaction is opened; the empty record list just above is turned down inside one.
  EXPECT_EQ(error("add_record_tags", Json{{"requestId", "r5"}, {"kind", "ocr"}, {"recordIds", {"o1"}},
                                          {"tagIds", {"system:private"}}}, "op-e"),
            "AI cannot change privacy; choose 1 to 32 ordinary tags");
  // The dump leaves out the operation and change tables, to which the fixture adds a row for each
  // attempt, so only records and what hangs on them are compared.
  EXPECT_EQ(dump(), before);
}

TEST_F(WorkspaceTools, AnswersNameOnlyWhatTheAgentMayStillSee) {
  // With favourites excluded, the agent's own successful call makes o1 disappear from its view,
  // which is the situation the filtering of answers has to handle.
  scope.record_filter.exclude_favorites = true;
  const Json args = {{"requestId", "f1"}, {"kind", "ocr"}, {"recordId", "o1"}};
  Json answer = ok("add_favorite", args, "op-f");
  const WorkspaceCall now{store.state(), settings, scope, false};
  // The call itself moved o1 out of the scope: the answer names nothing.
  auto fresh = scope_filter_tool_result(now, "add_favorite", args, answer, false);
  ASSERT_TRUE(fresh);
  // The last argument separates a first delivery from a repeated one. On first delivery the write
  // has just happened, so its success is still reported, only without the record. Repeating the
  // same answer later is refused outright, as o1 is no longer available.
  EXPECT_EQ(fresh->dump(), R"({"requestId":"f1","status":"added"})");
  auto replay = scope_filter_tool_result(now, "add_favorite", args, answer, true);
  ASSERT_FALSE(replay);
  EXPECT_EQ(replay.error(), "数据格式错误：" + std::string(kRecordUnavailable));
  // Tag answers are read again from the store.
  const std::string tag = ok("create_tag", Json{{"requestId", "t1"}, {"name", "Later"}}, "op-t")["tag"]["id"];
  const Json tag_args = {{"requestId", "t2"}, {"kind", "ocr"}, {"recordIds", {"o3"}}, {"tagIds", {tag}}};
  Json tagged = ok("add_record_tags", tag_args, "op-t2");
  // Removes the tag behind the agent's back. The saved answer in `tagged` still lists it, so the
  // empty `tagIds` below can only come from a new look at the store.
  store.exec("DELETE FROM ocr_record_tags WHERE record_pk = 3");
  auto again = scope_filter_tool_result(now, "add_record_tags", tag_args, tagged, true);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->dump(), R"({"requestId":"t2","status":"added","records":[{"id":"o3","tagIds":[]}]})");
}

TEST_F(WorkspaceTools, AWriteOutsideTheCallsWriteScopeIsDeniedAndChangesNothing) {
  // o1 passes the record filter, so the refusal must come from the narrower scope installed with
  // the write context and not from the visibility check of the earlier tests.
  const std::string before = dump();
  // The executor's scope names o3 only; the call changes o1, which the filter shows.
  auto answer = call("add_favorite", Json{{"requestId", "r1"}, {"kind", "ocr"}, {"recordId", "o1"}}, "op-s",
                     std::vector<std::pair<RecordKind, std::string>>{{RecordKind::kOcr, "o3"}});
  ASSERT_FALSE(answer);
  EXPECT_NE(answer.error().text.find("AI_SCOPE_SIDE_EFFECT_DENIED"), std::string::npos) << answer.error();
  EXPECT_EQ(dump(), before);
  // The refused write leaves no change recorded under its operation either, so there is nothing in
  // the history to confirm or undo.
  EXPECT_EQ(store.query_int("SELECT count(*) FROM ai_changes WHERE operation_id='op-s'"), 0);
}

// The user's own write, as every writer of the store runs it under the manual context.
storage::StorageResult<void> user_writes(storage::StorageState& state, const std::string& sql) {
  // The context stays installed until the function returns and therefore covers the whole
  // transaction below. Source `manual` without an operation id marks the write as the user's; the
  // store's review check depends on this.
  storage::AiWriteContextScope manual(storage::AiWriteContext{.operation_id = std::nullopt, .source = "manual", .approved = {}, .scope = std::nullopt});
  return storage::storage_write_transaction(state, [&](storage::Connection& conn) { return conn.execute_batch(sql); });
}

// Two conflicts are played through, one in each direction: the user writing over an agent's change
// not yet reviewed, and the agent writing over a change of the user's that it has not read.
TEST_F(WorkspaceTools, AgentAndUserWritesInterleavedKeepBothOrRefuseOne) {
  ok("update_record_text", Json{{"requestId", "a1"}, {"kind", "ocr"}, {"recordId", "o1"}, {"text", "Invoice April"},
                                {"expectedText", "Invoice March"}}, "op1");
  // An unrelated record the user changes meanwhile is the user's.
  ASSERT_TRUE(user_writes(store.state(), "UPDATE ocr_records SET result='mine' WHERE id='o3'"));
  // The user's write over the agent's unreviewed change is refused, and the agent's text stays.
  auto refused = user_writes(store.state(), "UPDATE ocr_records SET result='overwritten' WHERE id='o1'");
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().display().find("AI_REVIEW_REQUIRED"), std::string::npos) << refused.error().display();
  // The agent's write over what it read before the user's change is refused too.
  EXPECT_EQ(error("update_record_text", Json{{"requestId", "a2"}, {"kind", "ocr"}, {"recordId", "o3"}, {"text", "agent"},
                                             {"expectedText", "a\u00e9\U0001F600b"}}, "op2"),
            "数据格式错误：AI_TEXT_CHANGED");
  // Neither refused write left a trace: o1 keeps the agent's text and o3 the user's.
  EXPECT_EQ(store.query_text("SELECT result FROM ocr_records WHERE id='o1'"), "Invoice April");
  EXPECT_EQ(store.query_text("SELECT result FROM ocr_records WHERE id='o3'"), "mine");
  // Once the user has reviewed the change, their write goes through.
  const std::string change = store.query_text("SELECT id FROM ai_changes WHERE operation_id='op1' AND field='text'");
  // Confirming addresses a single change by its id in the third argument, while the undo calls in
  // other tests leave that empty and name whole operations in the fourth. The query picks the text
  // change of op1.
  ASSERT_TRUE(records::ai_history_resolve(store.state(), "confirm", {change}, {}, 6000));
  // The same statement that was refused above; only the confirmation in between has changed.
  ASSERT_TRUE(user_writes(store.state(), "UPDATE ocr_records SET result='overwritten' WHERE id='o1'"));
}

TEST_F(WorkspaceTools, NotesTagChoicesAndCleanupGuardsFollowTheStore) {
  // o2 supplies the hidden side of each check: it has a note and is the only carrier of
  // `tag_hidden`. `tag_unused` is on no record at all.
  store.exec(
      "INSERT INTO record_notes(kind,record_id,content,row_version,updated_at_ms) VALUES "
      "('ocr','o1','call the bank',1,4200),('ocr','o2','private note',1,4300);"
      "INSERT INTO tags(tag_pk,id,name,name_key) VALUES (2,'tag_hidden','Hidden','hidden'),(3,'tag_unused','Unused','unused');"
      "INSERT INTO ocr_record_tags(record_pk,tag_pk) VALUES (2,2);");
  // Notes: the text and its time, an empty answer without one, none for a hidden record.
  Json note = ok("read_record_note", Json{{"kind", "ocr"}, {"recordId", "o1"}});
  EXPECT_EQ(note.dump(), R"({"kind":"ocr","recordId":"o1","note":"call the bank","status":"ok","updatedAt":4200})");
  // A visible record without a note is a normal answer with status `empty`. The hidden o2 below
  // has a note and is refused, so the two cases cannot be confused.
  EXPECT_EQ(ok("read_record_note", Json{{"kind", "ocr"}, {"recordId", "o3"}})["status"], "empty");
  EXPECT_EQ(error("read_record_note", Json{{"kind", "ocr"}, {"recordId", "o2"}}), std::string(kRecordUnavailable));

  // Tags: one only a hidden record carries is neither listed nor usable; a tag no record
  // carries yet may be put on a record; an unknown one may not.
  EXPECT_EQ(ok("list_tags", Json::object())["tags"], Json::array());
  const std::string before = dump();
  // A tag that exists only on a hidden record and one that does not exist are answered alike, so
  // the wording does not reveal the first.
  for (const char* tag : {"tag_hidden", "tag_missing"}) {
    SCOPED_TRACE(tag);
    EXPECT_EQ(error("add_record_tags", Json{{"requestId", std::string("t-") + tag}, {"kind", "ocr"},
                                            {"recordIds", {"o1"}}, {"tagIds", {tag}}}, std::string("op-") + tag),
              "数据格式错误：AI_TAG_UNAVAILABLE: The tag is unavailable in the user's AI access scope");
  }
  EXPECT_EQ(dump(), before);
  ok("add_record_tags", Json{{"requestId", "t-u"}, {"kind", "ocr"}, {"recordIds", {"o1"}}, {"tagIds", {"tag_unused"}}},
     "op-u");
  // The tag was absent from the listing while no record carried it and appears once the visible o1
  // does.
  EXPECT_EQ(ok("list_tags", Json::object())["tags"], Json::array({Json{{"id", "tag_unused"}, {"name", "Unused"}}}));

  // Cleanup: the listing carries the content version and the state of a suggestion made for
  // that version only; favourites, empty texts and kept suggestions are refused.
  store.exec("UPDATE ocr_records SET unknown_json='{\"favoriteAtMs\":5}' WHERE id='o3';"
             "INSERT INTO ocr_records(record_pk,id,timestamp_ms,result,sort_key,created_at_ms,updated_at_ms) VALUES "
             "(4,'o4',50,'   ',4,50,50),(5,'o5',40,'kept text',5,40,40);");
  // Asks again on every call, so it reflects the store at that moment. The default page of 20 is
  // enough for the four visible records; an id that is not listed gives a null value.
  const auto listed = [&](const std::string& id) {
    const Json page = ok("list_records", Json{{"kind", "ocr"}});
    for (const Json& r : page["records"])
      if (r["id"] == id) return r;
    return Json();
  };
  // The version has to come from the listing, because the suggestion inserted next counts only if
  // it names the current version of o5 exactly.
  const std::string v5 = listed("o5")["contentVersion"];
  store.exec("INSERT INTO ai_cleanup_suggestions(kind,record_id,reason,content_version,state,created_at_ms) VALUES "
             "('ocr','o5','old','" + v5 + "','kept',1),('ocr','o1','stale','sha256:old','suggested',1)");
  EXPECT_EQ(listed("o5")["cleanupStatus"], "kept");
  EXPECT_EQ(listed("o1")["cleanupStatus"], nullptr);  // made for another version
  EXPECT_EQ(listed("o3")["isFavorite"], true);
  struct Case {
    const char* id;
    const char* basis;
    const char* refusal;
  };
  // Each record is blocked for a different reason: o3 is a favourite, o4 holds only spaces and the
  // user kept o5. The call sends the version just listed, so none of them can fail for outdated
  // content instead.
  for (const Case& c : {Case{"o3", "text", "AI_CLEANUP_PROTECTED"}, Case{"o4", "text", "AI_CLEANUP_NO_TEXT_EVIDENCE"},
                        Case{"o5", "text", "AI_CLEANUP_KEPT_BY_USER"}}) {
    SCOPED_TRACE(c.id);
    // Taken anew for every row so that a stray change is reported under the record that caused it.
    const std::string cleanup_before = dump();
    EXPECT_EQ(error("suggest_cleanup", Json{{"requestId", std::string("c-") + c.id}, {"kind", "ocr"}, {"recordId", c.id},
                                            {"expectedVersion", listed(c.id)["contentVersion"]}, {"basis", c.basis}},
                    std::string("op-c-") + c.id),
              std::string("数据格式错误：") + c.refusal);
    EXPECT_EQ(dump(), cleanup_before);
  }
  // A suggestion for the record's current version replaces the stale one.
  const Json fresh = listed("o1");
  EXPECT_EQ(ok("suggest_cleanup", Json{{"requestId", "c-o1"}, {"kind", "ocr"}, {"recordId", "o1"},
                                       {"expectedVersion", fresh["contentVersion"]}, {"reason", "duplicate"},
                                       {"basis", "text"}}, "op-c-o1")["status"],
            "suggested");
  EXPECT_EQ(listed("o1")["cleanupStatus"], "suggested");
  // The row for o1 now carries the reason sent with the call and the listed version in place of
  // `stale` and `sha256:old`.
  EXPECT_EQ(store.query_text("SELECT reason || ' ' || content_version FROM ai_cleanup_suggestions WHERE record_id='o1'"),
            "duplicate " + fresh["contentVersion"].get<std::string>());
}

TEST_F(WorkspaceTools, AddingToolsRefuseBadInputBeforeTheStore) {
  const std::string before = dump();
  struct Case {
    std::string_view tool;
    Json args;
    std::string error;
  };
  const std::string dir = store.tmp() + "/folder";
  std::filesystem::create_directories(dir);
  const std::string not_image = store.tmp() + "/plain.png";
  // The name ends in .png but the content is plain text, so the refusal below shows that the
  // format is judged by the bytes.
  std::ofstream(not_image) << "not an image";
  // 4194305 is one byte over 4 MiB, and a text of blanks alone counts as empty. The database file
  // exists and is an ordinary file, so only its place in the data directory can refuse it. The
  // basis is matched with case, which is why `Text` is not accepted. A path reference has no saved
  // text, so it fails at the permission check, before the record is looked up.
  const Case cases[] = {
      {"add_paste_text", Json{{"requestId", "r"}, {"text", " \t\n "}}, "Provide non-empty text, at most 4 MiB"},
      {"add_paste_text", Json{{"requestId", "r"}, {"text", std::string(4194305, 'a')}}, "Provide non-empty text, at most 4 MiB"},
      {"add_paste_text", Json{{"requestId", "r"}}, "Invalid arguments: missing field `text`"},
      {"add_file_reference", Json{{"requestId", "r"}, {"path", dir}}, "Choose an individual file"},
      {"add_file_reference", Json{{"requestId", "r"}, {"path", "relative.txt"}},
       "Use an absolute path on the computer running Tessmark"},
      {"add_file_reference", Json{{"requestId", "r"}, {"path", store.data_dir() + "/pix_hub.sqlite3"}},
       "Tessmark internal data files are not accessible through MCP"},
      {"add_image", Json{{"requestId", "r"}, {"path", not_image}}, "Unsupported image format"},
      {"add_image", Json{{"requestId", "r"}, {"path", dir}}, "Choose an image file up to 64 MiB"},
      {"update_record_text", Json{{"requestId", "r"}, {"kind", "path_ref"}, {"recordId", "f1"}, {"text", ""},
                                  {"expectedText", ""}}, "Saved text permission is required for this workspace"},
      {"create_group", Json{{"requestId", "r"}, {"kind", "ocr"}, {"recordIds", {"o1"}}, {"name", "x"}},
       "Choose at least two records"},
      {"suggest_cleanup", Json{{"requestId", "r"}, {"kind", "ocr"}, {"recordId", "o1"}, {"expectedVersion", "v"},
                               {"basis", "Text"}}, "AI cleanup requires authorized text or image evidence"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.tool) + " " + c.args.dump().substr(0, 100));
    // The distance of the row from the start of the table gives every attempt its own operation
    // id, since the request ids are all the same.
    EXPECT_EQ(error(c.tool, c.args, "op-" + std::to_string(&c - cases)), c.error);
  }
  // A text of exactly 4 MiB is taken, leading blanks kept.
  const std::string big = "  " + std::string(4194302, 'b');
  // Two blanks and 4194302 letters make exactly 4194304 bytes, the largest size accepted. Reading
  // three characters back gives both blanks and the first letter.
  Json pasted = ok("add_paste_text", Json{{"requestId", "r"}, {"text", big}}, "op-big");
  EXPECT_EQ(ok("read_record_text", Json{{"kind", "paste"}, {"recordId", pasted["recordId"]}, {"limit", 3}})["text"], "  b");
  EXPECT_NE(dump(), before);
}

TEST_F(WorkspaceTools, TypedGroupsSpanKindsAndStayInsideTheScope) {
  // Image records join groups only with their image.
  store.exec("INSERT INTO assets(asset_pk, kind, created_at_ms) VALUES (10, 'image', 1);"
             "INSERT INTO asset_files(asset_file_pk, asset_pk, managed_path, sha256) VALUES (10, 10, 'a.png', NULL), "
             "(11, 10, 'b.png', NULL);"
             "UPDATE ocr_records SET image_asset_file_pk = 10 WHERE id = 'o1';"
             "UPDATE ocr_records SET image_asset_file_pk = 11 WHERE id = 'o3';");
  // Taken after the images are attached, so that undoing the group operations has to come back to
  // records that already have them.
  const std::string before = dump();
  const Json o1 = {{"kind", "ocr"}, {"id", "o1"}}, o3 = {{"kind", "ocr"}, {"id", "o3"}}, paste = {{"kind", "paste"}, {"id", p1}};
  EXPECT_EQ(error("create_group", Json{{"requestId", "g0"}, {"name", "Mixed"}, {"members", {o1, {{"kind", "ocr"}, {"id", "o2"}}}}}, "op-g0"),
            "数据格式错误：" + std::string(kRecordUnavailable));
  // Both entries are o1, and a repeated member does not count towards the minimum of two. Like the
  // refusal of `members` in a rename below, even as an empty list, this comes without the store's
  // prefix.
  EXPECT_EQ(error("create_group", Json{{"requestId", "g0"}, {"name", "Mixed"}, {"members", {o1, o1}}}, "op-g00"),
            "Choose 2 to 1000 distinct typed members");
  EXPECT_EQ(error("rename_group", Json{{"requestId", "g0"}, {"groupId", "x"}, {"members", Json::array()}}, "op-g01"),
            "This operation does not take members");
  Json created = ok("create_group", Json{{"requestId", "g1"}, {"name", "Mixed"}, {"members", {o1, paste}}}, "op-g1");
  EXPECT_EQ(created["status"], "added");
  EXPECT_EQ(created["group"]["members"], Json::array({o1, paste}));
  EXPECT_EQ(created["affectedMembers"], Json::array({o1, paste}));
  const std::string id = created["group"]["id"];
  Json listed = ok("list_groups", Json::object());
  ASSERT_EQ(listed["groups"].size(), 1u);
  EXPECT_EQ(listed["groups"][0]["name"], "Mixed");

  Json added = ok("add_group_members", Json{{"requestId", "g2"}, {"groupId", id}, {"members", {o3}}}, "op-g2");
  // New members go to the end and the existing order is kept, across kinds.
  EXPECT_EQ(added["group"]["members"], Json::array({o1, paste, o3}));
  EXPECT_EQ(error("rename_group", Json{{"requestId", "g3"}, {"groupId", id}, {"name", "New"}, {"revision", "stale"}}, "op-g3"),
            "数据格式错误：image_group_members_changed");
  // The revision comes from the answer to the last change of the group; an outdated one is
  // refused, as the attempt before this shows. It is optional: the other group calls in this test
  // send none.
  Json renamed = ok("rename_group", Json{{"requestId", "g4"}, {"groupId", id}, {"name", "New"},
                                         {"revision", added["group"]["revision"]}}, "op-g4");
  EXPECT_EQ(renamed["group"]["name"], "New");
  Json removed = ok("remove_group_members", Json{{"requestId", "g5"}, {"groupId", id}, {"members", {o3}}}, "op-g5");
  EXPECT_EQ(removed["group"]["members"], Json::array({o1, paste}));

  // Once one member leaves the scope the group is gone for the agent.
  scope.record_filter.from_ms = 150;
  // Starting the window at 150 hides only o1 (100). The group is withheld as a whole instead of
  // being listed with the members that remain, and it cannot be dissolved in that state either.
  EXPECT_EQ(ok("list_groups", Json::object())["groups"].size(), 0u);
  EXPECT_EQ(error("dissolve_group", Json{{"requestId", "g6"}, {"groupId", id}}, "op-g6"),
            "数据格式错误：" + std::string(kRecordUnavailable));
  scope.record_filter.from_ms.reset();
  Json dissolved = ok("dissolve_group", Json{{"requestId", "g7"}, {"groupId", id}}, "op-g7");
  EXPECT_TRUE(dissolved["group"].is_null());

  // What the agent is handed is checked again under the settings in force when it is delivered.
  const Json create_args = {{"requestId", "g1"}, {"name", "Mixed"}, {"members", {o1, paste}}};
  // Built once and used both before and after the filter changes below; the checks that follow
  // expect the later filter to be applied through it.
  const WorkspaceCall now{store.state(), settings, scope, false};
  auto fresh = scope_filter_tool_result(now, "dissolve_group", Json{{"requestId", "g7"}, {"groupId", id}}, dissolved, false);
  ASSERT_TRUE(fresh);
  EXPECT_EQ(fresh->dump(), R"({"requestId":"g7","status":"updated"})");
  scope.record_filter.from_ms = 150;  // o1 leaves the scope
  auto cut = scope_filter_tool_result(now, "create_group", create_args, created, false);
  ASSERT_TRUE(cut);
  // The creation itself succeeded, so a first delivery still says `added`, but the group is
  // dropped because it would name o1. A repeat of the same answer is refused.
  EXPECT_EQ(cut->dump(), R"({"requestId":"g1","status":"added"})");
  auto replay = scope_filter_tool_result(now, "create_group", create_args, created, true);
  ASSERT_FALSE(replay);
  EXPECT_EQ(replay.error(), "数据格式错误：" + std::string(kRecordUnavailable));
  scope.record_filter.from_ms.reset();

  // Only the operations that succeeded, newest first. Undoing the dissolve brings the group back,
  // which the undo of the removal, the rename and the addition then need; the creation goes last.
  for (const char* op : {"op-g7", "op-g5", "op-g4", "op-g2", "op-g1"}) {
    SCOPED_TRACE(op);
    auto undone = records::ai_history_resolve(store.state(), "undo", {}, {op}, 5000);
    ASSERT_TRUE(undone) << undone.error().display();
  }
  EXPECT_EQ(dump(), before);
}

TEST_F(WorkspaceTools, AnAgentsSessionIsRecordedAndUndoneNewestFirst) {
  const std::string before = dump();
  const std::string file = store.tmp() + "/notes.txt";
  std::ofstream(file) << "some notes";

  Json pasted = ok("add_paste_text", Json{{"requestId", "q1"}, {"text", "  agent text"}}, "op1");
  EXPECT_EQ(pasted["status"], "added");
  EXPECT_EQ(pasted["kind"], "paste");
  const std::string paste_id = pasted["recordId"];
  Json referenced = ok("add_file_reference", Json{{"requestId", "q2"}, {"path", file}}, "op2");
  const std::string ref_id = referenced["recordId"];
  // The three characters of `ai-` and 32 more.
  EXPECT_EQ(ref_id.size(), 35u);
  EXPECT_TRUE(ref_id.starts_with("ai-"));
  Json tag = ok("create_tag", Json{{"requestId", "q3"}, {"name", "Work"}}, "op3");
  const std::string tag_id = tag["tag"]["id"];
  Json tagged = ok("add_record_tags", Json{{"requestId", "q4"}, {"kind", "ocr"}, {"recordIds", {"o1", "o3"}},
                                           {"tagIds", {tag_id}}}, "op4");
  // The answer lists the records in the order they were requested, so index 1 is o3.
  EXPECT_EQ(tagged["records"][1].dump(), Json({{"id", "o3"}, {"tagIds", {tag_id}}}).dump());
  ok("add_favorite", Json{{"requestId", "q5"}, {"kind", "paste"}, {"recordId", p1}}, "op5");
  Json pins = ok("set_record_pins", Json{{"requestId", "q6"}, {"kind", "ocr"}, {"recordIds", {"o1"}},
                                         {"scope", "history"}, {"pinned", true}}, "op6");
  EXPECT_EQ(pins.dump(), R"({"requestId":"q6","status":"updated","kind":"ocr","scope":"history","pinned":true})");
  // The staged copy of the agent's image lives in $TMPDIR only while the call runs.
  const std::string staging = store.tmp() + "/staging";
  std::filesystem::create_directories(staging);
  const char* old_tmpdir = std::getenv("TMPDIR");
  // The value is copied at once because setenv may invalidate the pointer that getenv returned.
  const std::string kept_tmpdir = old_tmpdir ? old_tmpdir : "";
  ::setenv("TMPDIR", staging.c_str(), 1);
  Json image = ok("add_image", Json{{"requestId", "q10"}, {"path", png_file()}}, "op10");
  // An unset variable is removed again, not set to an empty string, since the two are not the same
  // to whoever reads it next.
  if (old_tmpdir) ::setenv("TMPDIR", kept_tmpdir.c_str(), 1);
  else ::unsetenv("TMPDIR");
  EXPECT_TRUE(std::filesystem::is_empty(staging));
  const std::string image_id = image["recordId"];
  EXPECT_EQ(image_id.size(), 35u);
  Json image_path = ok("get_record_image_path", Json{{"kind", "ocr"}, {"recordId", image_id}});
  EXPECT_EQ(image_path["mimeType"], "image/png");
  // The path handed out lies in the data directory: the record has its own managed file and does
  // not point at the one the agent supplied.
  EXPECT_TRUE(std::string(image_path["path"]).starts_with(store.data_dir())) << image_path.dump();
  Json pasted_image = ok("add_paste_image", Json{{"requestId", "q11"}, {"path", png_file()}}, "op11");
  EXPECT_EQ(ok("get_record_image_path", Json{{"kind", "paste"}, {"recordId", pasted_image["recordId"]}})["mimeType"],
            "image/png");
  // Sends the same PNG bytes again and still gets a record of its own, which the group below needs
  // as its second member.
  const std::string image2_id = ok("add_image", Json{{"requestId", "q16"}, {"path", png_file()}}, "op16")["recordId"];
  Json group = ok("create_group", Json{{"requestId", "q12"}, {"kind", "ocr"}, {"recordIds", {image2_id, image_id}},
                                       {"name", "Pair"}}, "op12");
  // Members keep the order of the request, here the newer image first.
  EXPECT_EQ(group["group"]["recordIds"], Json::array({image2_id, image_id}));
  EXPECT_EQ(ok("list_groups", Json{{"kind", "ocr"}})["groups"].size(), 1u);
  // Has to come before the cleanup suggestion, because a favourite is protected and the suggestion
  // would be refused.
  ok("remove_favorite", Json{{"requestId", "q14"}, {"kind", "paste"}, {"recordId", p1}}, "op14");
  const std::string version = ok("list_records", Json{{"kind", "paste"}, {"search", "hello"}})["records"][0]["contentVersion"];
  Json suggested = ok("suggest_cleanup", Json{{"requestId", "q13"}, {"kind", "paste"}, {"recordId", p1},
                                              {"expectedVersion", version}, {"basis", "text"}}, "op13");
  EXPECT_EQ(suggested["status"], "suggested");
  ok("update_record_text", Json{{"requestId", "q7"}, {"kind", "ocr"}, {"recordId", "o1"}, {"text", "Invoice April"},
                                {"expectedText", "Invoice March"}}, "op7");
  ok("update_record_text", Json{{"requestId", "q8"}, {"kind", "paste"}, {"recordId", p1}, {"text", "hello there"},
                                {"expectedText", "hello paste"}}, "op8");
  // `version` was read before op8 changed the text, so the suggestion no longer matches what is
  // saved. The next call fails for the same reason, with the old text as its expected one.
  EXPECT_EQ(error("suggest_cleanup", Json{{"requestId", "q15"}, {"kind", "paste"}, {"recordId", p1},
                                          {"expectedVersion", version}, {"basis", "text"}}, "op15"),
            "数据格式错误：AI_CLEANUP_CONTENT_CHANGED");
  EXPECT_EQ(error("update_record_text", Json{{"requestId", "q9"}, {"kind", "paste"}, {"recordId", p1},
                                             {"text", "again"}, {"expectedText", "hello paste"}}, "op9"),
            "数据格式错误：AI_TEXT_CHANGED");

  // What the agent sees afterwards.
  Json o1 = ok("list_records", Json{{"kind", "ocr"}, {"search", "april"}})["records"][0];
  // The text of o1 was replaced after it was pinned and tagged; both are still on it.
  EXPECT_EQ(o1["pinScopes"], Json::array({"history"}));
  EXPECT_EQ(o1["tagIds"], Json::array({tag_id}));
  EXPECT_EQ(ok("read_record_text", Json{{"kind", "paste"}, {"recordId", p1}})["text"], "hello there");
  EXPECT_EQ(ok("read_record_text", Json{{"kind", "paste"}, {"recordId", paste_id}})["text"], "  agent text");
  EXPECT_EQ(ok("list_tags", Json::object())["tags"], Json::array({Json{{"id", tag_id}, {"name", "Work"}}}));

  // Every write appears in the AI history; undoing them newest first restores the store.
  const std::vector<std::string> writes = {"op1", "op2", "op3", "op4", "op5", "op6", "op10", "op11",
                                           "op16", "op12", "op14", "op13", "op7", "op8"};
  // The list follows the order in which the writes were made, not their numbers, and omits the
  // refused op15 and op9. A new write must be put at its place in time, or the reverse walk below
  // would undo it out of turn.
  for (const auto& op : writes) {
    SCOPED_TRACE(op);
    EXPECT_GT(store.query_int("SELECT count(*) FROM ai_changes WHERE operation_id='" + op + "'"), 0);
  }
  // Going backwards removes what depends on a write before the write itself: the group of op12
  // goes before the images of op16 and op10, and the tags set by op4 before the tag made by op3.
  for (auto op = writes.rbegin(); op != writes.rend(); ++op) {
    SCOPED_TRACE(*op);
    auto undone = records::ai_history_resolve(store.state(), "undo", {}, {*op}, 5000);
    ASSERT_TRUE(undone) << undone.error().display();
  }
  EXPECT_EQ(dump(), before);
}

}  // namespace
}  // namespace tessmark::automation::workspace
