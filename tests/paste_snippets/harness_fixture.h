// A tessmark-ipc session over a fresh HOME for the paste snippet and path reference tests,
// with direct reads of the store for what no command answers.
#pragma once
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "testing/ipc_session.h"
#include "storage/storage_sql.h"
#include "support/json.h"
#include "testing/temp_dir.h"

namespace tessmark::paste_snippets::test {

using tessmark::testing::IpcSession;
using tessmark::testing::TempDir;
namespace fs = std::filesystem;

inline void write_file(const std::string& path, const std::string& bytes) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

inline std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

class SnippetHarness : public ::testing::Test {
 protected:
  TempDir home;
  IpcSession ipc{home.path(), {}, IpcSession::XdgDirs::kInherited};
  int next_id = 100;

  std::string data_dir() const { return home / ".pix_hub"; }
  std::string file(const std::string& rel) const { return home / ("files/" + rel); }

  Json call(const std::string& cmd, const Json& args) { return ipc.request({{"id", ++next_id}, {"cmd", cmd}, {"args", args}}); }
  Json ok(const std::string& cmd, const Json& args) {
    Json r = call(cmd, args);
    EXPECT_TRUE(r.contains("ok")) << cmd << ": " << r;
    return r.value("ok", Json());
  }
  std::string err(const std::string& cmd, const Json& args) {
    Json r = call(cmd, args);
    EXPECT_TRUE(r.contains("err")) << cmd << ": " << r;
    return r.contains("err") && r["err"].is_string() ? r["err"].get<std::string>() : "";
  }
  void change_settings(const Json& changes) {
    Json next = ok("load_settings", Json::object());
    for (const auto& [k, v] : changes.items()) next[k] = v;
    ok("save_settings", {{"settingsData", next}});
  }

  // Direct access to the store file, for facts no command answers and for set-ups no
  // command makes (records received from another device).
  std::int64_t scalar(const std::string& sql) {
    auto conn = storage::Connection::open(data_dir() + "/pix_hub.sqlite3", storage::OpenMode::kReadOnly);
    EXPECT_TRUE(conn);
    auto v = conn->query_value<std::int64_t>(sql);
    EXPECT_TRUE(v) << sql;
    return v.value_or(-1);
  }
  void exec(const std::string& sql) {
    auto conn = storage::Connection::open(data_dir() + "/pix_hub.sqlite3", storage::OpenMode::kReadWriteCreate);
    ASSERT_TRUE(conn);
    conn->set_busy_timeout(5000);
    auto r = conn->execute_batch(sql);
    ASSERT_TRUE(r) << r.error().display() << "\n" << sql;
  }
};

}  // namespace tessmark::paste_snippets::test
