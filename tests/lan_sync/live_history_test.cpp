// Received live text against a real store: what is taken, what becomes a paste item, when
// an earlier item is reused, and the errors that end a session.
#include "lan_sync/apply_fixture.h"
#include "lan_sync/session/live_history.h"
#include "settings/settings.h"
#include "storage/record_rows.h"

namespace tessmark::lan_sync {
namespace {

using namespace apply_testing;

// Feeds live texts into the apply functions and reads back results, errors and stored rows. The
// first test works on the version book alone. The fixture tests use a device's store: deliver
// carries entries in, item reads a row back, and sql damages one between deliveries. The book
// links the calls of a test: a version not above the last one taken from its source is skipped, so
// deliveries have to count upwards. The last test needs no store and checks how settings turn into
// limits.
const std::string kSource = "0123456789abcdef0123456789abcdef";

LiveText live(std::uint64_t version, std::string text, std::string source = kSource) {
  return {version, std::move(text), std::move(source), "Sender"};
}

TEST(LiveTextHistory, EntryChecksStaleVersionsAndBlankTexts) {
  LiveTextBookkeeping book;
  struct Case {
    const char* name;
    LiveText entry;
  };
  // Each entry breaks one rule and is otherwise well formed, so each limit is tested by itself.
  const Case refused[] = {
      {"version 0", live(0, "x")},
      {"empty source", live(1, "x", "")},
      {"source of 129 bytes", live(1, "x", std::string(129, 'a'))},
      {"source with a colon", live(1, "x", "a:b")},
      {"4 MiB and one byte", live(1, std::string(4'194'305, 'x'))},
  };
  for (const Case& c : refused) {
    SCOPED_TRACE(c.name);
    auto out = lan_apply_live_text(book, c.entry, nullptr, {});
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().text(), "SYNC_INVALID_DATA");
  }
  EXPECT_TRUE(book.last_versions.empty()) << "a refused entry leaves no version behind";
  // Both sizes sit exactly on their limits: 4 * 1024 * 1024 = 4,194,304 bytes of text and 128
  // bytes of source. The source differs from kSource, so this version has no effect on the ones
  // below.
  EXPECT_TRUE(lan_apply_live_text(book, live(1, std::string(4'194'304, 'x'), std::string(128, 'a')), nullptr, {}));
  ASSERT_TRUE(lan_apply_live_text(book, live(5, "five"), nullptr, {}));
  EXPECT_EQ(book.last_versions[kSource], 5u);
  // Equal and lower versions succeed instead of failing, and the book stays at 5 rather than
  // following version 3 down.
  ASSERT_TRUE(lan_apply_live_text(book, live(5, "again"), nullptr, {}));
  ASSERT_TRUE(lan_apply_live_text(book, live(3, "older"), nullptr, {}));
  EXPECT_EQ(book.last_versions[kSource], 5u);
  // Zero-width spaces, the byte order mark and the ideographic space are trimmed along with
  // ordinary white space. Only the ends are touched: the space between a and b stays.
  for (const char* blank : {" \t\n", "\u200b\u200b", "\ufeff", "\u3000\u200b "})
    EXPECT_EQ(trim_text_for_history(blank), "") << blank;
  EXPECT_EQ(trim_text_for_history(" \u200b a b\ufeff\n"), "a b");
}

class LiveTextHistoryStore : public ::testing::Test {
 protected:
  // Passes the store's own database path, so the check for a changed database succeeds. On failure
  // the outcome is dropped and only the error comes back.
  LanResult<LiveRecordOutcome> deliver(std::vector<LiveText> entries) {
    LiveRecordOutcome outcome;
    auto done = lan_apply_live_texts_with_history(*device_.store, device_.store->database_file(), {}, stop_, book_,
                                                  entries, outcome);
    if (!done) return std::unexpected(done.error());
    return outcome;
  }
  // Empty when no such row exists. A failed lookup gives empty too, but marks the test as failed,
  // so the two can be told apart.
  std::optional<storage::PasteItemRow> item(const std::string& id) {
    auto row = storage::storage_get_paste_item(*device_.store, id);
    EXPECT_TRUE(row.has_value());
    return row ? *row : std::nullopt;
  }
  // The id is bound as ?1. A failed assertion here leaves only this helper; the calling test goes
  // on.
  void sql(const std::string& statement, const std::string& id) {
    auto done = records::record_write_transaction(*device_.store, [&](storage::Connection& conn) {
      return conn.execute(statement, id);
    });
    ASSERT_TRUE(done.has_value());
  }

  Device device_{"peer-b"};
  // Shared by the deliveries of one test and new for the next, since googletest builds a fresh
  // fixture for each test.
  LiveTextBookkeeping book_;
  StopFlag stop_ = std::make_shared<std::atomic<bool>>(false);
};

TEST_F(LiveTextHistoryStore, TheSameTextAgainReusesItsItemWhileItIsIntact) {
  auto first = deliver({live(1, "  hello \n")});
  ASSERT_TRUE(first) << first.error().text();
  ASSERT_EQ(first->received_paste_ids.size(), 1u);
  EXPECT_TRUE(first->item_present && first->newly_saved && first->auxiliary_changed);
  const std::string id = first->received_paste_ids[0];
  auto row = item(id);
  ASSERT_TRUE(row);
  EXPECT_EQ(row->text_content, "  hello \n") << "the item keeps the text as received";

  // The same text (other white space around it) under a higher version: present, not new.
  auto again = deliver({live(2, "hello\u200b")});
  ASSERT_TRUE(again) << again.error().text();
  EXPECT_TRUE(again->item_present);
  EXPECT_FALSE(again->newly_saved);
  EXPECT_TRUE(again->received_paste_ids.empty());

  // Archived, deleted or its file gone: the next delivery makes a new item with a new id.
  struct Case {
    const char* name;
    std::function<void(const std::string&)> spoil;
  };
  // The cases are chained: each one spoils the item that the delivery before it created, which is
  // why current moves on at the end of the loop.
  const Case cases[] = {
      {"archived", [&](const std::string& i) { sql("UPDATE paste_items SET archived_month='2020-01' WHERE id=?1", i); }},
      {"deleted", [&](const std::string& i) { sql("DELETE FROM paste_items WHERE id=?1", i); }},
      {"file gone",
       [&](const std::string& i) {
         // The path must be looked up while the row and its file still exist. The lookup can
         // succeed without a path, hence both checks before the double dereference.
         auto path = storage::asset_file_resolve_verified(*device_.store, item(i)->asset_file_pk);
         ASSERT_TRUE(path && *path);
         std::filesystem::remove(**path);
       }},
  };
  std::string current = id;
  // Versions 1 and 2 are used up above. A repeated version would be skipped as stale and give no
  // id, whatever state the item is in.
  std::uint64_t version = 3;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.spoil(current);
    auto next = deliver({live(version++, "hello")});
    ASSERT_TRUE(next) << next.error().text();
    ASSERT_EQ(next->received_paste_ids.size(), 1u);
    EXPECT_NE(next->received_paste_ids[0], current);
    EXPECT_TRUE(next->newly_saved);
    current = next->received_paste_ids[0];
  }
}

TEST_F(LiveTextHistoryStore, BlankTextsForgetTheRecordAndSeveralEntriesReportTheLast) {
  auto first = deliver({live(1, "note")});
  ASSERT_TRUE(first) << first.error().text();
  // A blank text makes no item and forgets the record: the same text after it is a new item.
  auto mixed = deliver({live(2, " \u200b "), live(3, "note"), live(4, "other")});
  ASSERT_TRUE(mixed) << mixed.error().text();
  // Three entries give two ids, as the blank one adds none.
  ASSERT_EQ(mixed->received_paste_ids.size(), 2u);
  // Without the blank text in between, version 3 would match the intact first item and reuse it,
  // as in the test above.
  EXPECT_NE(mixed->received_paste_ids[0], first->received_paste_ids[0]);
  EXPECT_TRUE(mixed->item_present && mixed->newly_saved);
  // A stale or repeated version in the same answer changes nothing.
  auto stale = deliver({live(4, "other"), live(2, "late")});
  // The book stands at 4 by now, so 4 is a repeat and 2 comes late; neither is an error.
  ASSERT_TRUE(stale) << stale.error().text();
  EXPECT_TRUE(stale->received_paste_ids.empty());
}

TEST_F(LiveTextHistoryStore, AnotherDatabaseOrAStopEndsTheAnswerAsADataFormatError) {
  LiveRecordOutcome outcome;
  // Called directly, because deliver would pass the store's real path.
  auto moved = lan_apply_live_texts_with_history(*device_.store, "/elsewhere/records.db", {}, stop_, book_,
                                                 {live(1, "x")}, outcome);
  ASSERT_FALSE(moved);
  // The Chinese prefix means "data format error" and is part of the compared text, as is the code
  // after it.
  EXPECT_EQ(moved.error().text(), "数据格式错误：SYNC_STORAGE_CHANGED");
  stop_->store(true);
  auto stopped = deliver({live(1, "x")});
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error().text(), "数据格式错误：SYNC_STOPPED");
  // Both attempts ended before version 1 was recorded, so the book would not treat a later
  // delivery of it as stale.
  EXPECT_TRUE(book_.last_versions.empty());
}

TEST(LiveTextHistory, KeepingFollowsTheSettings) {
  settings::AppSettings s;
  s.lan_transfer_save_received_text = true;
  s.history_retention_mode = "archive";
  s.enable_max_history_days = true;
  // Zero lies below the smallest allowed age; the limit checked below comes out as 1.
  s.history_archive_days = 0;
  s.enable_text_paste_history_limit = true;
  s.text_paste_history_limit = 7;
  LiveTextKeeping k = live_text_keeping(s);
  EXPECT_TRUE(k.save_received_text);
  EXPECT_TRUE(k.limits.enabled);
  EXPECT_TRUE(k.limits.paste.count_enabled);
  EXPECT_EQ(k.limits.paste.max_count, 7u);
  EXPECT_TRUE(k.limits.ocr.age_enabled && k.limits.path_ref.age_enabled);
  EXPECT_EQ(k.limits.paste.age_days, 1u) << "at least one day";
  // The age and count switches in s are still on; the mode alone overrides them.
  s.history_retention_mode = "keep";
  k = live_text_keeping(s);
  EXPECT_FALSE(k.limits.enabled);
  EXPECT_FALSE(k.limits.paste.count_enabled || k.limits.paste.age_enabled);
}

}  // namespace
}  // namespace tessmark::lan_sync
