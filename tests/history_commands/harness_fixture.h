// A harness session over a fresh HOME for the history record tests, with helpers that
// build images, set settings and read the store back directly.
#pragma once
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>

#include "testing/ipc_session.h"
#include "storage/storage_sql.h"
#include "support/json.h"
#include "support/text.h"
#include "testing/ipc_replies.h"
#include "testing/temp_dir.h"

namespace tessmark::history_commands::test {

using tessmark::testing::IpcSession;
using tessmark::testing::TempDir;

// An image with a pattern that depends on `seed`, encoded by extension (".png", ".jpg", ...).
inline std::string encode_image(int width, int height, int seed, const std::string& ext,
                                std::vector<int> params = {}) {
  cv::Mat m(height, width, CV_8UC3);
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x)
      m.at<cv::Vec3b>(y, x) = cv::Vec3b(static_cast<uchar>((x * 7 + seed) % 256), static_cast<uchar>((y * 5 + seed) % 256),
                                        static_cast<uchar>((x + y + seed * 3) % 256));
  std::vector<std::uint8_t> out;
  cv::imencode(ext, m, out, params);
  return std::string(out.begin(), out.end());
}

// A one-pixel GIF.
inline std::string tiny_gif() {
  static const unsigned char bytes[] = {0x47, 0x49, 0x46, 0x38, 0x39, 0x61, 0x01, 0x00, 0x01, 0x00, 0x80, 0x00, 0x00,
                                        0xff, 0x00, 0x00, 0x00, 0x00, 0x00, 0x2c, 0x00, 0x00, 0x00, 0x00, 0x01, 0x00,
                                        0x01, 0x00, 0x00, 0x02, 0x02, 0x44, 0x01, 0x00, 0x3b};
  return std::string(reinterpret_cast<const char*>(bytes), sizeof bytes);
}

class HistoryHarness : public ::testing::Test {
 protected:
  TempDir home;
  std::string data_dir() const { return home / ".pix_hub"; }

  // Settings files as the program keeps them, written before the harness starts.
  void write_dedup_preferences(bool screenshot_dedup, const std::string& mode) {
    std::filesystem::create_directories(data_dir());
    std::ofstream(data_dir() + "/image-dedup.json")
        << json_compact(Json{{"screenshot_dedup_enabled", screenshot_dedup}, {"image_dedup_mode", mode}});
  }
  // Changes settings through the real commands.
  void change_settings(IpcSession& ipc, const Json& changes) {
    Json loaded = ipc.request({{"id", "load-settings"}, {"cmd", "load_settings"}});
    ASSERT_TRUE(loaded.contains("ok")) << loaded;
    Json next = loaded["ok"];
    for (const auto& [k, v] : changes.items()) next[k] = v;
    Json saved = ipc.request({{"id", "save-settings"}, {"cmd", "save_settings"}, {"args", {{"settingsData", next}}}});
    ASSERT_TRUE(saved.contains("ok")) << saved;
  }

  int next_id = 100;
  Json call(IpcSession& ipc, const std::string& cmd, const Json& args) {
    return ipc.request({{"id", ++next_id}, {"cmd", cmd}, {"args", args}});
  }
  Json call_body(IpcSession& ipc, const std::string& cmd, const std::string& body, const Json& headers,
                 std::chrono::seconds timeout = std::chrono::seconds(60)) {
    return ipc.request({{"id", ++next_id}, {"cmd", cmd}, {"body_base64", base64_encode(body)}, {"headers", headers}},
                    timeout);
  }
  Json ok(const Json& reply) { return tessmark::testing::ok(reply); }
  std::string err(const Json& reply) { return tessmark::testing::err_text(reply); }
  // The stored record as the text editor sees it; null when missing.
  Json snapshot(IpcSession& ipc, const std::string& id) {
    Json r = call(ipc, "get_ocr_text_edit_snapshot", {{"recordId", id}});
    return r.contains("ok") ? r["ok"]["record"] : Json();
  }

  // Direct reads of the store file (read-only), for what no command answers.
  std::int64_t scalar(const std::string& sql) {
    auto conn = storage::Connection::open(data_dir() + "/pix_hub.sqlite3", storage::OpenMode::kReadOnly);
    EXPECT_TRUE(conn);
    auto v = conn->query_value<std::int64_t>(sql);
    EXPECT_TRUE(v) << sql;
    return v.value_or(-1);
  }
  std::size_t files_under(const std::string& rel) {
    std::size_t n = 0;
    std::error_code ec;
    for (auto it = std::filesystem::recursive_directory_iterator(data_dir() + "/" + rel, ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); ++it)
      if (it->is_regular_file()) ++n;
    return n;
  }

  static Json record(const std::string& id, const std::string& result, Json extra = Json::object()) {
    Json r{{"id", id}, {"timestamp", 1700000000000}, {"result", result}};
    for (const auto& [k, v] : extra.items()) r[k] = v;
    return r;
  }
};

}  // namespace tessmark::history_commands::test
