// The running application's record change wiring: a record written through a real command
// marks local changes for LAN sync; a command whose write fails leaves the mark alone.
#include <gtest/gtest.h>

#include <functional>
#include <sstream>

#include "lan_sync/lan_sync.h"
#include "main/ipc_harness.h"
#include "records/records.h"
#include "testing/started_application.h"
#include "storage/storage.h"
#include "storage/storage_sql.h"
#include "support/json.h"

namespace tessmark::main {
namespace {

// Test bodies derive from this fixture and reach run and pending as protected members. The free
// helpers and the table's lambdas only get a RecordChangeWiring reference, so what they use
// through it has to be public.
class RecordChangeWiring : public test::StartedApplication {
 protected:
  // The requests through the harness loop, as tessmark-ipc reads them; the reply to each id.
  std::vector<Json> run(const std::vector<Json>& requests) {
    // One request to a line: dump without an indent writes no raw line break, since breaks inside
    // strings are escaped.
    std::string input;
    for (const auto& r : requests) input += r.dump() + "\n";
    std::istringstream in(input);
    std::ostringstream out;
    // The loop works on the fixture's own application, so records, settings and the pending flag
    // carry over from one run to the next within a test.
    EXPECT_EQ(run_ipc_harness(*application, in, out), 0);
    // Replies are placed by id, not by order of arrival, so ids must run from 0 to one less than
    // the number of requests. A request without a reply keeps a null value, which contains neither
    // "ok" nor "err", so a check for either one fails.
    std::vector<Json> replies(requests.size());
    std::istringstream lines(out.str());
    std::string line;
    while (std::getline(lines, line)) {
      auto j = json_parse(line);
      // Lines that are not JSON or carry no integer id are passed over; they belong to no request.
      if (j && j->contains("id") && (*j)["id"].is_number_integer()) {
        const auto id = (*j)["id"].get<std::size_t>();
        // The bound also drops a negative id, which turns into a huge number when read as
        // std::size_t.
        if (id < replies.size()) replies[id] = *j;
      }
    }
    return replies;
  }
  bool pending() { return application->context->state<lan_sync::LanSyncState>().local_changes_pending.load(); }

 public:
  void clear_pending() { application->context->state<lan_sync::LanSyncState>().local_changes_pending.store(false); }
  // Read at the moment of the call, so a request that quotes the revision has to be built after
  // the writes that come before it.
  std::uint64_t storage_revision() { return application->context->state<storage::StorageState>().revision.load(); }
  // One request's reply; for the reads a write needs first.
  Json ask(const Json& request) { return run({request})[0]; }
  // One text value read from the store (empty when no row).
  std::string stored(const std::string& sql) {
    // The guard lives until the function returns, so the connection is released before the caller
    // sends its next request.
    auto guard = storage::storage_lock_connection(application->context->state<storage::StorageState>());
    EXPECT_TRUE(guard);
    if (!guard) return {};
    auto value = guard->connection().query_value<std::optional<std::string>>(sql);
    EXPECT_TRUE(value) << value.error().display();
    // The outer test has to come first, as a failed query holds no value to look into. A failed
    // query and a missing value both end as an empty string, but the failure has already been
    // reported above.
    return value && *value ? **value : std::string();
  }
};

// A row version of 0 leaves the key out, as for a record about to be created. Updates name the
// version they expect: 1 for a record just created.
Json record(const std::string& id, std::int64_t row_version = 0) {
  Json r{{"id", id}, {"timestamp", 1700000000000}, {"result", "text of " + id}};
  if (row_version) r["rowVersion"] = row_version;
  return r;
}

// The failing write has to go first: nothing clears the flag in this test, so after a committed
// write it would be up whatever the failed one did.
TEST_F(RecordChangeWiring, AFailedWriteLeavesLanSyncUnmarkedAndACommittedOneMarksIt) {
  // No such record: the update fails inside its transaction.
  auto failed = run({{{"id", 0}, {"cmd", "update_history_record"}, {"args", {{"record", record("missing", 1)}, {"moveToFront", false}}}}});
  ASSERT_TRUE(failed[0].contains("err")) << failed[0].dump();
  EXPECT_FALSE(pending());

  // The same flag rises here, which shows that the wiring works and that the failure above was
  // what kept it down.
  auto created = run({{{"id", 0}, {"cmd", "create_history_record"}, {"args", {{"record", record("made-here")}}}}});
  ASSERT_TRUE(created[0].contains("ok")) << created[0].dump();
  EXPECT_TRUE(pending());
}

// Received changes are written by the sync session itself: they must not ask for the next
// round at once, or apply, echo and round would follow each other without end.
TEST_F(RecordChangeWiring, WritesOfTheSyncApplyDoNotMarkLanSync) {
  auto& store = application->context->state<storage::StorageState>();
  auto write = [&] {
    // No row is touched: the change noted inside a transaction that commits is all the flag
    // depends on here.
    return records::record_write_transaction(store, [](storage::Connection& c) -> storage::StorageResult<void> {
      records::note_record_change(c, storage::RecordKind::kOcr, {"received"}, records::RecordChange::kUpdated);
      return {};
    });
  };
  {
    // The scope object covers this block only. Its end has to come before the second write, which
    // is the same call and must mark.
    lan_sync::LanSyncApplyScope applying;
    ASSERT_TRUE(write().has_value());
  }
  EXPECT_FALSE(pending());
  // The counterpart: without it the test would also pass if this write never marked anything.
  ASSERT_TRUE(write().has_value());
  EXPECT_TRUE(pending());
}

// Paste items go through another command than history records and have to raise the same flag.
TEST_F(RecordChangeWiring, APasteTextSavedThroughItsCommandMarksLanSync) {
  auto saved = run({{{"id", 0}, {"cmd", "save_text_snippet"}, {"args", {{"content", "hello"}}}}});
  ASSERT_TRUE(saved[0].contains("ok")) << saved[0].dump();
  EXPECT_TRUE(pending());
}

// The id is the reply's place in run's result. The helpers below use 0 because their requests are
// sent one at a time; several in one run need ids of their own.
Json call(std::size_t id, const std::string& cmd, Json args) {
  return Json{{"id", id}, {"cmd", cmd}, {"args", std::move(args)}};
}

// The month equals the one month_batch names, so record and batch agree.
Json archived(const std::string& id) {
  Json r = record(id);
  r["archiveMonth"] = "2024-01";
  return r;
}

// Upserted records go into the month and removed ids come out of it; a row fills one list and
// leaves the other empty.
Json month_batch(Json remove_ids, Json upsert) {
  return Json{{"month", "2024-01"}, {"removeIds", std::move(remove_ids)}, {"restoreRecords", Json::array()},
              {"upsertRecords", std::move(upsert)}};
}

Json create(const std::string& id) { return call(0, "create_history_record", {{"record", record(id)}}); }

// The setting outlasts the row that saves it, so each row that depends on it saves the value it
// needs.
Json ocr_file_deletes(bool allowed) {
  return call(0, "save_settings", {{"settingsData", {{"delete_ocr_files_immediately", allowed}}}});
}

Json favorite(const std::string& id, bool on) {
  return call(0, "set_history_favorite", {{"recordId", id}, {"favorite", on}});
}

// Mode, switch and count are saved together, so the limit does not depend on what an earlier row
// left in the settings.
Json image_count_limit(std::uint32_t count) {
  return call(0, "save_settings", {{"settingsData", {{"history_retention_mode", "archive"},
                                                     {"enable_max_history_count", true},
                                                     {"max_history_count", count}}}});
}

Json snippet(const std::string& text) { return call(0, "save_text_snippet", {{"content", text}}); }

// The id is looked up by the snippet's text, so the snippet must be saved first and its text be
// unique in the store. The text is placed between single quotes in the statement and must not
// contain one.
Json paste_ref(RecordChangeWiring& t, const std::string& text) {
  return {{"kind", "paste"}, {"id", t.stored("SELECT id FROM paste_items WHERE text_content = '" + text + "'")}};
}

// The enforcement of a changed image count limit, as previewed (or with the OCR count off by one).
Json enforce_limit(RecordChangeWiring& t, std::uint32_t count, bool as_previewed) {
  // One candidate serves both the preview and the enforcement, so the expected counts belong to
  // the limit being enforced.
  const Json candidate = {{"key", "max_history_count"}, {"value", count}};
  Json preview = t.ask(call(0, "preview_history_retention", {{"candidate", candidate}}))["ok"];
  // With nothing to archive, the enforcement would have no write that could set the flag.
  EXPECT_GT(preview["ocr_archived"].get<int>(), 0) << preview.dump();
  // If the preview counts 3 OCR records, 3 is sent as previewed and 4 otherwise; the enforcement
  // must refuse the 4.
  const int ocr = preview["ocr_archived"].get<int>() + (as_previewed ? 0 : 1);
  return call(0, "enforce_history_retention",
              {{"candidate", candidate},
               {"expectedArchived", Json::array({ocr, preview["paste_archived"], preview["path_ref_archived"]})}});
}

// Each row: requests that make the records it needs, then one write. The flag is cleared
// between the two, so only the write itself can set it: a committed write sets it, a refused
// one leaves it clear. Every row names its own records.
TEST_F(RecordChangeWiring, EveryCommittedRecordWriteMarksLanSyncAndARefusedOneDoesNot) {
  // write is a function, not a finished request, because some requests need ids, a revision or a
  // preview that exist only once the setup has run. committed stands for two results at once: an
  // "ok" reply and a raised flag.
  struct Case {
    const char* name;
    std::vector<Json> setup;
    std::function<Json(RecordChangeWiring&)> write;
    bool committed;
  };
  // The rows share one store and run in this order. Some have no setup because they use what an
  // earlier row left, so a row cannot be moved or removed without checking those after it.
  const std::vector<Case> cases{
      {"archive a month", {},
       [](auto&) { return call(0, "mutate_history_archive", month_batch(Json::array(), Json::array({archived("a1")}))); },
       true},
      {"take a record out of its month",
       {call(0, "mutate_history_archive", month_batch(Json::array(), Json::array({archived("a2")})))},
       [](auto&) { return call(0, "mutate_history_archive", month_batch(Json::array({"a2"}), Json::array())); }, true},
      {"archive into an invalid month", {},
       [](auto&) {
         // Only the batch's month becomes invalid; the record itself still says 2024-01.
         Json args = month_batch(Json::array(), Json::array({archived("a3")}));
         args["month"] = "2024-13";
         return call(0, "mutate_history_archive", args);
       },
       false},
      {"update a record", {create("u1")},
       [](auto&) { return call(0, "update_history_record", {{"record", record("u1", 1)}, {"moveToFront", true}}); }, true},
      {"update a record at a stale row version", {create("u2")},
       [](auto&) { return call(0, "update_history_record", {{"record", record("u2", 7)}, {"moveToFront", false}}); },
       false},
      {"save a manual text revision", {create("u3")},
       [](RecordChangeWiring& t) {
         // The new record is at row version 1, and the storage revision is read here, after the
         // setup has created it.
         return call(0, "save_ocr_text_revision",
                     {{"recordId", "u3"}, {"expectedRowVersion", 1}, {"storageRevision", t.storage_revision()},
                      {"requestId", "edit-1"}, {"text", "edited by hand"}});
       },
       true},
      {"delete records", {create("d1")}, [](auto&) { return call(0, "delete_history_records", {{"ids", {"d1"}}}); },
       true},
      {"move an archived record back",
       {call(0, "mutate_history_archive", month_batch(Json::array(), Json::array({archived("d2")})))},
       [](auto&) { return call(0, "move_archived_history_to_active", {{"ids", {"d2"}}}); }, true},
      {"delete with files", {create("d3"), ocr_file_deletes(true)},
       [](auto&) { return call(0, "delete_records_with_files", {{"kind", "ocr"}, {"ids", {"d3"}}}); }, true},
      {"delete with files while the setting refuses it", {create("d4"), ocr_file_deletes(false)},
       [](auto&) { return call(0, "delete_records_with_files", {{"kind", "ocr"}, {"ids", {"d4"}}}); }, false},
      {"mark a favourite", {create("f1")}, [](auto&) { return favorite("f1", true); }, true},
      {"take a favourite mark off", {create("f2"), favorite("f2", true)}, [](auto&) { return favorite("f2", false); },
       true},
      {"mark a record that is not there", {}, [](auto&) { return favorite("nowhere", true); }, false},
      {"group two paste items", {snippet("first of a pair"), snippet("second of a pair")},
       [](RecordChangeWiring& t) {
         return call(0, "mutate_content_group",
                     {{"mutation", {{"action", "create"}, {"name", "pair"},
                                    {"members", {paste_ref(t, "first of a pair"), paste_ref(t, "second of a pair")}}}}});
       },
       true},
      {"group a single paste item", {snippet("alone")},
       [](RecordChangeWiring& t) {
         return call(0, "mutate_content_group",
                     {{"mutation", {{"action", "create"}, {"name", "one"}, {"members", {paste_ref(t, "alone")}}}}});
       },
       false},
      {"dissolve a group", {},
       [](RecordChangeWiring& t) {
         // The group comes from the row that pairs two paste items; without that row the lookup
         // would give an empty id.
         return call(0, "mutate_content_group",
                     {{"mutation", {{"action", "dissolve"}, {"groupId", t.stored("SELECT id FROM content_groups WHERE "
                                                                                  "name = 'pair'")}}}});
       },
       true},
      // Retention comes last: its limits archive what later rows would create.
      {"archive by the image count limit", {create("r1"), create("r2"), image_count_limit(1)},
       [](auto&) { return call(0, "enforce_history_count_limit", Json::object()); }, true},
      {"archive by a changed limit the store no longer matches", {image_count_limit(100), create("r3"), create("r4")},
       [](RecordChangeWiring& t) { return enforce_limit(t, 1, false); }, false},
      {"archive by a changed limit", {}, [](RecordChangeWiring& t) { return enforce_limit(t, 1, true); }, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each setup request must succeed, or the write would be judged against records that are not
    // there.
    for (const auto& request : c.setup) {
      auto reply = run({request})[0];
      ASSERT_TRUE(reply.contains("ok")) << reply.dump();
    }
    // The setup commits records too and has raised the flag by now.
    clear_pending();
    // The write is built after the clearing, so what it asks on the way, such as the retention
    // preview, must leave the flag alone as well.
    auto reply = run({c.write(*this)})[0];
    // Ends the whole table at the first wrong reply, since later rows may build on this one.
    ASSERT_EQ(reply.contains("ok"), c.committed) << reply.dump();
    EXPECT_EQ(pending(), c.committed);
  }
}

}  // namespace
}  // namespace tessmark::main
