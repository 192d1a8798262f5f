// The running application in this process (same dispatcher and handlers as
// tessmark-ipc) over a temporary HOME, with helpers to seed the store and call commands.
#pragma once
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <opencv2/imgcodecs.hpp>

#include "main/application.h"
#include "testing/test_app.h"
#include "storage/storage_sql.h"
#include "testing/ipc_replies.h"
#include "testing/temp_dir.h"

namespace tessmark::storage_commands::testing {

// The pixels and the encoder call are fixed, so one size gives the same bytes each time within a
// run. Tests rely on this: they call it again for the expected content instead of keeping a copy,
// and change a width by one to get different content.
inline std::string png_bytes(int width, int height) {
  cv::Mat image(height, width, CV_8UC3, cv::Scalar(40, 120, 200));
  std::vector<std::uint8_t> out;
  cv::imencode(".png", image, out);
  return std::string(out.begin(), out.end());
}

// Replaces the whole content in place and creates missing parent folders first. The unnamed stream
// is destroyed at the end of its statement, so the file is flushed and closed before a command
// reads it.
inline void put_file(const std::string& path, const std::string& bytes) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

// A file that cannot be opened reads as an empty string, so a missing file and an empty one look
// alike here.
inline std::string file_text(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Width and height from a PNG's IHDR.
inline std::pair<int, int> png_size(const std::string& png) {
  // Big-endian, as PNG stores its numbers: bytes 00 00 00 90 give 144. The casts to unsigned char
  // keep bytes from 0x80 up from turning negative before the shift.
  auto be32 = [&](std::size_t at) {
    return (static_cast<unsigned char>(png[at]) << 24) | (static_cast<unsigned char>(png[at + 1]) << 16) |
           (static_cast<unsigned char>(png[at + 2]) << 8) | static_cast<unsigned char>(png[at + 3]);
  };
  // This check must come before be32 reads: 8 signature bytes, 8 for the chunk's length and type,
  // then 4 each for width and height make 24. Anything else gives {-1, -1}, which matches no
  // expected size.
  if (png.size() < 24 || png.compare(0, 8, "\x89PNG\r\n\x1a\n") != 0) return {-1, -1};
  return {be32(16), be32(20)};
}

class AppFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("HOME", home.path().c_str(), 1);
    ::setenv("XDG_DATA_HOME", (home / "xdg-data").c_str(), 1);
    ::setenv("XDG_STATE_HOME", (home / "state").c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (home / "config").c_str(), 1);
    // The environment has to be set before this call, so that the application starts with the
    // temporary folders and not the user's own.
    auto started = main::start_application();
    ASSERT_TRUE(started) << started.error().text;
    application = std::move(*started);
  }
  void TearDown() override {
    // TearDown also runs after a failed SetUp, when application is still null.
    if (application) main::stop_application(*application);
  }

  storage::StorageState& store() { return application->context->state<storage::StorageState>(); }
  std::string data_dir() { return home / ".pix_hub"; }

  // The answer: {"ok": ...}, {"ok_bytes": "..."} or {"err": ...}.
  Json call(const std::string& name, Json args = Json::object()) { return start(name, std::move(args))->wait(); }
  // Returns without waiting, so a test can have several commands under way and collect each answer
  // later with wait().
  std::shared_ptr<::tessmark::testing::Recorder> start(const std::string& name, Json args) {
    auto rec = std::make_shared<::tessmark::testing::Recorder>();
    commands::Call c;
    c.command = name;
    c.payload = std::move(args);
    c.resolver = std::make_shared<commands::Resolver>(rec);
    c.app = application->context.get();
    // An unknown name gets an error recorded here, so that a caller in wait() still has an answer.
    if (!application->dispatcher.invoke(std::move(c))) rec->err(Json("Command " + name + " not found"));
    return rec;
  }

  // Copies `bytes` into the asset store as an OCR image; its asset_file_pk.
  std::int64_t add_asset(const std::string& name, const std::string& bytes) {
    const std::string source = home / ("incoming/" + name);
    put_file(source, bytes);
    auto snap = storage::asset_snapshot_create(store(), source, "ocr_image", "primary", "ocr");
    EXPECT_TRUE(snap) << (snap ? "" : snap.error().display());
    return snap ? snap->asset_file_pk : -1;
  }
  std::string asset_path(std::int64_t pk) {
    // Two levels are checked: the lookup itself may fail, or succeed without a path. Both come
    // back as an empty string.
    auto path = storage::asset_file_resolve_verified(store(), pk);
    return path && *path ? **path : std::string();
  }
  void exec(const std::string& sql) {
    // The guard lasts only for this function, so the connection is given back before the test
    // calls its next command.
    auto guard = storage::storage_lock_write_connection(store());
    ASSERT_TRUE(guard);
    auto r = guard->connection().execute_batch(sql);
    ASSERT_TRUE(r) << r.error().display();
  }
  std::int64_t query_int(const std::string& sql) {
    auto guard = storage::storage_lock_connection(store());
    EXPECT_TRUE(guard);
    // A failed query gives -1, which no count(*) can return, so it never passes for an empty
    // table.
    return guard->connection().query_value<std::int64_t>(sql).value_or(-1);
  }

  ::tessmark::testing::TempDir home;
  // Declared after home and so destroyed before it: the application object is gone by the time the
  // temporary directory is.
  std::unique_ptr<main::Application> application;
};

using ::tessmark::testing::err_text;

}  // namespace tessmark::storage_commands::testing
