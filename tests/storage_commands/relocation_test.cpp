// Moving a populated data directory while the store is open, its target checks, and a
// failure injected at each step, which must leave the old directory in use and whole.
#include <map>

#include "settings/settings_store.h"
#include "storage_commands/app_fixture.h"
#include "storage_commands/storage_commands.h"
#include "support/hash.h"
#include "support/json.h"

namespace tessmark::storage_commands::testing {
namespace {

namespace fs = std::filesystem;

// Every entry below `dir` (files with their digest, folders as "dir"), the database's
// own files left out: its checkpoint is the one change the old directory may see.
std::map<std::string, std::string> tree(const std::string& dir) {
  std::map<std::string, std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    const std::string rel = fs::relative(e.path(), dir).string();
    if (rel.starts_with("pix_hub.sqlite3")) continue;
    out[rel] = e.is_directory() ? "dir" : sha256_file(e.path().string()).value().sha256_hex;
  }
  return out;
}

std::vector<std::string> entries(const std::string& dir) {
  std::vector<std::string> out;
  if (!fs::exists(dir)) return out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

class Relocation : public AppFixture {
 protected:
  void SetUp() override {
    AppFixture::SetUp();
    if (HasFatalFailure()) return;
    pk = add_asset("shot.png", png_bytes(40, 30));
    exec("INSERT INTO ocr_records (id, timestamp_ms, result, image_asset_file_pk, sort_key, created_at_ms, "
         "updated_at_ms) VALUES ('r1', 1, 'hello', " + std::to_string(pk) + ", 1, 1, 1)");
    settings::SettingsStore store;
    auto settings = store.load();
    ASSERT_TRUE(settings);
    settings->onboarding_pending = false;
    ASSERT_TRUE(store.save(*settings));
    ASSERT_TRUE(call("set_image_dedup_preferences",
                     {{"preferences", {{"screenshot_dedup_enabled", true}, {"image_dedup_mode", "pixels"}}}})
                    .contains("ok"));
    fs::create_directories(data_dir() + "/pdf_projects/empty");
    put_file(data_dir() + "/assets/nested/pix_hub.sqlite3", "not the database");
    put_file(data_dir() + "/CONFIG_DIR.TXT", "left out at the top level");
  }
  void TearDown() override {
    set_relocation_fault(nullptr);
    AppFixture::TearDown();
  }
  std::int64_t pk = 0;
};

TEST_F(Relocation, MovesAPopulatedDirectoryWhileTheStoreIsOpen) {
  const auto before = tree(data_dir());
  const std::string target = home / "moved/place";
  Json answer = call("set_config_dir", {{"path", target + "/"}, {"includeDetails", true}});
  ASSERT_TRUE(answer.contains("ok")) << answer.dump();
  EXPECT_EQ(answer["ok"].dump(), Json({{"current", target}, {"previous", data_dir()}, {"previousTarget", nullptr}}).dump());

  EXPECT_EQ(call("get_config_dir")["ok"], target);
  EXPECT_EQ(file_text(data_dir() + "/config_dir.txt"), target);
  EXPECT_EQ(store().revision.load(), 1u);
  EXPECT_EQ(entries(home / "moved"), std::vector<std::string>{"place"}) << "no staging folder is left";

  // The moved store answers the same records, from the new place.
  EXPECT_EQ(query_int("SELECT count(*) FROM ocr_records WHERE result = 'hello'"), 1);
  EXPECT_TRUE(asset_path(pk).starts_with(target + "/")) << asset_path(pk);
  Json bytes = call("read_image_asset_binary", {{"assetFilePk", pk}});
  EXPECT_EQ(bytes["ok_bytes"].get<std::string>(), png_bytes(40, 30));
  settings::SettingsStore store;
  auto settings = store.load();
  ASSERT_TRUE(settings);
  EXPECT_FALSE(settings->onboarding_pending);
  EXPECT_EQ(settings->image_dedup_mode, "pixels");

  auto moved = tree(target);
  EXPECT_TRUE(moved.contains("pdf_projects/empty"));
  EXPECT_TRUE(moved.contains("assets/nested/pix_hub.sqlite3"));
  EXPECT_FALSE(moved.contains("CONFIG_DIR.TXT"));
  EXPECT_EQ(tree(data_dir()), [&] {
    auto b = before;
    b["config_dir.txt"] = sha256_hex(target);
    return b;
  }()) << "the old directory keeps everything it held";

  // Writes go to the new database.
  exec("INSERT INTO tags (id, name, name_key) VALUES ('t1', 'new', 'new')");
  auto conn = storage::Connection::open(target + "/pix_hub.sqlite3", storage::OpenMode::kReadOnly);
  ASSERT_TRUE(conn);
  EXPECT_EQ(conn->query_value<std::int64_t>("SELECT count(*) FROM tags").value_or(-1), 1);

  // And back to the default place: the pointer goes.
  Json back = call("set_config_dir", {{"path", ""}});
  ASSERT_TRUE(back.contains("ok")) << back.dump();
  EXPECT_FALSE(fs::exists(data_dir() + "/config_dir.txt"));
  EXPECT_EQ(query_int("SELECT count(*) FROM tags"), 1);
}

// Other parts of the program keep replacing their small state files (atomically) and
// removing their temporary files while a move runs: the move still succeeds, with the
// file as it is now and without the removed ones.
TEST_F(Relocation, FilesReplacedOrRemovedWhileTheyAreCopiedMoveAsTheyAreNow) {
  const std::string state = data_dir() + "/lan/state.json";
  const std::string gone = data_dir() + "/lan/gone.tmp";
  const std::string target = home / "moved/again";
  put_file(state, "state before");
  put_file(gone, "a temporary file");
  for (int i = 0; i < 3; ++i) put_file(data_dir() + "/lan/temp-" + std::to_string(i) + ".tmp", "temporary");
  bool replaced = false, removed = false;
  // Runs after each file's copy: the one just copied (found in the staging tree) changes
  // under it, as a writer elsewhere would change it; the others vanish before their turn.
  set_relocation_fault([&](RelocationStep step) -> std::optional<std::string> {
    if (step != RelocationStep::kCopy) return std::nullopt;
    for (const auto& e : fs::directory_iterator(home / "moved")) {
      const fs::path copied = e.path() / "lan";
      if (!replaced && fs::exists(copied / "state.json")) {
        put_file(data_dir() + "/lan/.state.next", "state after");
        fs::rename(data_dir() + "/lan/.state.next", state);
        replaced = true;
      }
      if (!removed && fs::exists(copied / "gone.tmp")) {
        fs::remove(gone);
        removed = true;
      }
      if (fs::exists(copied))
        for (int i = 0; i < 3; ++i)
          if (!fs::exists(copied / ("temp-" + std::to_string(i) + ".tmp")))
            fs::remove(data_dir() + "/lan/temp-" + std::to_string(i) + ".tmp");
    }
    return std::nullopt;
  });
  Json answer = call("set_config_dir", {{"path", target}});
  set_relocation_fault(nullptr);
  ASSERT_TRUE(answer.contains("ok")) << answer.dump();
  EXPECT_TRUE(replaced && removed);
  EXPECT_EQ(file_text(target + "/lan/state.json"), "state after");
  EXPECT_FALSE(fs::exists(target + "/lan/gone.tmp"));
  // What is left of the temporary files moved whole; nothing that vanished came along.
  for (int i = 0; i < 3; ++i) {
    const std::string name = "/lan/temp-" + std::to_string(i) + ".tmp";
    EXPECT_EQ(fs::exists(target + name), fs::exists(data_dir() + name)) << name;
  }
  EXPECT_EQ(query_int("SELECT count(*) FROM ocr_records WHERE result = 'hello'"), 1);
}

TEST_F(Relocation, AFailureAtAnyStepLeavesTheOldDirectoryInUseAndWhole) {
  struct Case {
    RelocationStep step;
    std::string error_start;
  };
  const Case cases[] = {
      {RelocationStep::kCopy, "复制数据文件 "},
      {RelocationStep::kDigest, "搬迁文件 SHA-256 校验失败："},
      {RelocationStep::kSnapshot, "创建 SQLite 一致性快照失败："},
      {RelocationStep::kIntegrity, "搬迁后的 SQLite 副本校验失败："},
      {RelocationStep::kRename, "无法原子发布新数据目录："},
      {RelocationStep::kPointer, "提交数据目录指针失败，已回滚目录切换："},
  };
  const auto before = tree(data_dir());
  fs::create_directories(home / "targets/empty");
  for (const Case& c : cases) {
    for (const std::string name : {"fresh", "empty"}) {
      SCOPED_TRACE(c.error_start + " " + name);
      set_relocation_fault([&](RelocationStep step) -> std::optional<std::string> {
        if (step == c.step) return std::string("injected");
        return std::nullopt;
      });
      Json answer = call("set_config_dir", {{"path", home / ("targets/" + name)}});
      EXPECT_TRUE(err_text(answer).starts_with(c.error_start)) << answer.dump();
      EXPECT_EQ(call("get_config_dir")["ok"], data_dir());
      EXPECT_EQ(tree(data_dir()), before);
      EXPECT_EQ(entries(home / "targets"), std::vector<std::string>{"empty"}) << "target place as it was";
      EXPECT_TRUE(entries(home / "targets/empty").empty());
      EXPECT_FALSE(fs::exists(data_dir() + "/config_dir.txt"));
      EXPECT_EQ(store().revision.load(), 0u);
      EXPECT_EQ(query_int("SELECT count(*) FROM ocr_records"), 1);
      EXPECT_TRUE(call("read_image_asset_binary", {{"assetFilePk", pk}}).contains("ok_bytes"));
    }
  }
}

TEST_F(Relocation, TargetsAreCheckedBeforeAnythingMoves) {
  put_file(home / "a-file", "x");
  fs::create_directory_symlink(home / "elsewhere", home / "a-link");
  fs::create_directories(home / "foreign");
  put_file(home / "foreign/Report.docx", "x");
  struct Case {
    std::string path;
    std::string error;
  };
  const Case cases[] = {
      {"relative/dir", "配置目录必须为绝对路径"},
      {data_dir() + "/inner", "新旧数据目录不能互相包含"},
      {home.path(), "新旧数据目录不能互相包含"},
      {home / "a-file", "目标数据目录必须是普通目录，不能是文件或符号链接"},
      {home / "a-link", "目标数据目录必须是普通目录，不能是文件或符号链接"},
      {home / "foreign", "目标目录不是空目录，并包含非 Tessmark 文件“Report.docx”；为避免覆盖，请选择空目录"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(err_text(call("set_config_dir", {{"path", c.path}})), c.error);
    if (c.path != home / "foreign") {
      EXPECT_EQ(err_text(call("preview_config_dir", {{"path", c.path}})), c.error);
    }
  }
  EXPECT_EQ(err_text(call("open_folder", {{"path", home / "nope"}})), "路径不存在: " + (home / "nope"));
  EXPECT_EQ(call("preview_config_dir", {{"path", data_dir() + "/./"}})["ok"].dump(),
            Json({{"path", data_dir()}, {"same", true}, {"containsAppData", false}}).dump());
  // A sibling whose name merely starts with the current folder's name is no nesting.
  EXPECT_EQ(call("preview_config_dir", {{"path", data_dir() + "2/x"}})["ok"]["containsAppData"], false);

  // A target holding only program entries is set aside beside the move.
  put_file(home / "old-place/settings.json", "{}");
  fs::create_directories(home / "old-place/Images");
  EXPECT_EQ(call("preview_config_dir", {{"path", home / "old-place"}})["ok"]["containsAppData"], true);
  Json moved = call("set_config_dir", {{"path", home / "old-place"}, {"includeDetails", true}});
  ASSERT_TRUE(moved.contains("ok")) << moved.dump();
  const std::string aside = moved["ok"]["previousTarget"].get<std::string>();
  EXPECT_TRUE(fs::path(aside).filename().string().starts_with(".old-place.replaced-")) << aside;
  EXPECT_EQ(file_text(aside + "/settings.json"), "{}");
  EXPECT_EQ(query_int("SELECT count(*) FROM ocr_records"), 1);
}

}  // namespace
}  // namespace tessmark::storage_commands::testing
