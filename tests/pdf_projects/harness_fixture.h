// A tessmark-ipc session over a fresh HOME for the PDF project tests, PDF files made in
// that HOME, and direct reads of the store for what no command answers.
#pragma once
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "testing/ipc_session.h"
#include "pdf_fixtures.h"
#include "storage/storage_sql.h"
#include "support/json.h"
#include "testing/ipc_replies.h"
#include "testing/temp_dir.h"

namespace tessmark::pdf_projects::test {

using tessmark::testing::IpcSession;
using tessmark::testing::TempDir;
namespace fs = std::filesystem;
using namespace tessmark::pdf_projects::testing;

class PdfHarness : public ::testing::Test {
 protected:
  TempDir home;
  IpcSession ipc{home.path(), {}, IpcSession::XdgDirs::kInherited};
  int next_id = 100;

  std::string data_dir() const { return home / ".pix_hub"; }

  Json call(const std::string& cmd, const Json& args) { return ipc.request({{"id", ++next_id}, {"cmd", cmd}, {"args", args}}); }
  Json ok(const std::string& cmd, const Json& args) {
    SCOPED_TRACE(cmd);
    return tessmark::testing::ok(call(cmd, args));
  }
  std::string err(const std::string& cmd, const Json& args) {
    SCOPED_TRACE(cmd);
    return tessmark::testing::err_text(call(cmd, args));
  }

  std::string make_pdf(const std::string& name, const PdfSpec& spec) {
    const std::string path = home / ("files/" + name);
    fs::create_directories(fs::path(path).parent_path());
    write_pdf(path, spec);
    return path;
  }
  // Opens a PDF of `pages` text pages whose lines name their page ("page N line M").
  Json open_text_pdf(int pages, const std::string& name = "doc.pdf") {
    PdfSpec spec;
    for (int p = 0; p < pages; ++p)
      spec.pages.push_back({{"page " + std::to_string(p) + " line 1", "page " + std::to_string(p) + " line 2"}});
    return ok("pdf_open", {{"path", make_pdf(name, spec)}});
  }

  std::int64_t scalar(const std::string& sql) {
    auto conn = storage::Connection::open(data_dir() + "/pix_hub.sqlite3", storage::OpenMode::kReadOnly);
    EXPECT_TRUE(conn);
    auto v = conn->query_value<std::int64_t>(sql);
    EXPECT_TRUE(v) << sql;
    return v.value_or(-1);
  }
  std::string text_value(const std::string& sql) {
    auto conn = storage::Connection::open(data_dir() + "/pix_hub.sqlite3", storage::OpenMode::kReadOnly);
    auto v = conn->query_value<std::string>(sql);
    EXPECT_TRUE(v) << sql;
    return v.value_or("");
  }
};

}  // namespace tessmark::pdf_projects::test
