// The Handy import against a history file the test makes: the baseline at switch-on, one
// import per new transcription (post-processed text first), nothing twice, a replaced file
// and a changed schema, and the switch that turns it all off.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "app/app_context.h"
#include "clipboard_collection/collection_internal.h"
#include "settings/settings_store.h"
#include "testing/asset_store_fixture.h"

namespace tessmark::clipboard_collection {
namespace {

using storage::testing::StoreFixture;

void sql(const std::string& path, const std::string& text) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
  char* error = nullptr;
  EXPECT_EQ(sqlite3_exec(db, text.c_str(), nullptr, nullptr, &error), SQLITE_OK) << (error ? error : "");
  sqlite3_free(error);
  sqlite3_close(db);
}

std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

class HandyImport : public ::testing::Test {
 protected:
  void SetUp() override {
    // Handy's executable on the PATH and its history under the data home.
    const std::string bin = store.tmp() + "/bin";
    std::filesystem::create_directories(bin);
    std::ofstream(bin + "/handy") << "#!/bin/sh\n";
    std::filesystem::permissions(bin + "/handy", std::filesystem::perms::owner_all);
    old_path = std::getenv("PATH") ? std::getenv("PATH") : "";
    ::setenv("PATH", (bin + ":" + old_path).c_str(), 1);
    const char* xdg = std::getenv("XDG_DATA_HOME");
    if (xdg) old_xdg = xdg;
    ::setenv("XDG_DATA_HOME", (store.tmp() + "/share").c_str(), 1);
    history = source_apps::handy_history_path();
    std::filesystem::create_directories(std::filesystem::path(history).parent_path());
    sql(history, "CREATE TABLE transcription_history(id INTEGER PRIMARY KEY, transcription_text TEXT, "
                 "post_processed_text TEXT); INSERT INTO transcription_history(transcription_text) "
                 "VALUES ('old one'),('old two');");
    store.exec("UPDATE source_app_integrations SET enabled=1 WHERE id='handy'");
    app.add_event_sink([this](std::string_view name, const Json& payload, std::string_view) {
      if (name == "clipboard-collection-saved") saved.push_back(payload);
      if (name == "source-applications-changed") ++changes;
    });
  }
  void TearDown() override {
    ::setenv("PATH", old_path.c_str(), 1);
    if (old_xdg) ::setenv("XDG_DATA_HOME", old_xdg->c_str(), 1);
    else ::unsetenv("XDG_DATA_HOME");
  }
  // One forced pass, as after a clipboard text.
  void pass() {
    handy_collection_import(app, collector, store.state(), settings, handy, true, 1, true);
  }
  std::optional<std::string> problem() {
    return handy_import_problem(store.data_dir(), store.query_int("SELECT revision FROM source_app_integrations WHERE id='handy'"));
  }
  std::int64_t texts() { return store.query_int("SELECT COUNT(*) FROM paste_items WHERE kind='text'"); }

  StoreFixture store;
  app::AppContext app;
  ClipboardCollectionState collector{nullptr};
  settings::SettingsStore settings;
  HandyImportState handy;
  std::string history, old_path;
  std::optional<std::string> old_xdg;
  std::vector<Json> saved;
  int changes = 0;  // source-applications-changed
};

TEST_F(HandyImport, ImportsNewTranscriptionsOnce) {
  pass();  // the baseline: nothing older is taken
  EXPECT_EQ(texts(), 0);
  EXPECT_EQ(problem(), std::nullopt);
  EXPECT_EQ(changes, 0) << "a pass without a problem has nothing to announce";

  sql(history, "INSERT INTO transcription_history(transcription_text, post_processed_text) VALUES "
               "('raw words', 'Processed words.'), ('only raw', NULL), ('   ', NULL), (NULL, NULL)");
  pass();
  EXPECT_EQ(texts(), 2);
  EXPECT_EQ(store.query_int("SELECT COUNT(*) FROM paste_items WHERE text_content='Processed words.'"), 1);
  EXPECT_EQ(store.query_int("SELECT COUNT(*) FROM paste_items WHERE text_content='raw words'"), 0);
  ASSERT_EQ(saved.size(), 2u);
  EXPECT_EQ(saved[0]["kind"], "paste");
  // Attributed to Handy as the source application.
  EXPECT_EQ(store.query_int("SELECT COUNT(*) FROM source_app_records r JOIN source_apps a ON a.id=r.app_id WHERE a.name='handy'"), 2);
  EXPECT_TRUE(handy_recent_text_seen(handy, "  only raw \n", std::chrono::steady_clock::now()));

  // Passed entries are not read again; an equal new transcription makes no second record.
  pass();
  sql(history, "INSERT INTO transcription_history(transcription_text) VALUES ('only raw')");
  const std::string handy_bytes = slurp(history);
  pass();
  EXPECT_EQ(texts(), 2);
  EXPECT_EQ(saved.size(), 2u);
  // Handy's file is only read: its bytes stay as Handy wrote them, and nothing appears beside it.
  EXPECT_EQ(slurp(history), handy_bytes);
  std::vector<std::string> beside;
  for (const auto& e : std::filesystem::directory_iterator(std::filesystem::path(history).parent_path()))
    beside.push_back(e.path().filename().string());
  EXPECT_EQ(beside, std::vector<std::string>{"history.db"});

  // A fresh state (a restart) takes a new baseline: old entries stay unimported.
  handy = HandyImportState{};
  pass();
  EXPECT_EQ(texts(), 2);
}

TEST_F(HandyImport, ChangedSchemaMissingFileAndSwitchOff) {
  pass();
  sql(history, "ALTER TABLE transcription_history RENAME COLUMN transcription_text TO words");
  pass();
  EXPECT_EQ(problem(), "schema_changed");
  // The list is told once of a new problem, not again while it stays the same.
  EXPECT_EQ(changes, 1);
  pass();
  EXPECT_EQ(changes, 1);

  std::filesystem::remove(history);
  handy = HandyImportState{};
  pass();
  EXPECT_EQ(problem(), "not_found");

  // A new file is a new baseline, not an import of its old entries.
  sql(history, "CREATE TABLE transcription_history(id INTEGER PRIMARY KEY, transcription_text TEXT);"
               "INSERT INTO transcription_history(transcription_text) VALUES ('was there before')");
  handy.retry_after.reset();
  pass();
  EXPECT_EQ(problem(), std::nullopt);
  EXPECT_EQ(texts(), 0);
  EXPECT_EQ(changes, 3) << "schema_changed, not_found, cleared";

  store.exec("UPDATE source_app_integrations SET enabled=0 WHERE id='handy'");
  sql(history, "INSERT INTO transcription_history(transcription_text) VALUES ('while off')");
  pass();
  EXPECT_EQ(texts(), 0);
  EXPECT_EQ(handy.phase, HandyImportState::Phase::kNoDatabase);
}

}  // namespace
}  // namespace tessmark::clipboard_collection
