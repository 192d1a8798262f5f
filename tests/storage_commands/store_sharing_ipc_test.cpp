// Who may write a data directory, through the real tessmark-ipc: writes sent while the
// directory moves, a second process on a directory in use, and an emptied database.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <set>

#include <opencv2/imgcodecs.hpp>

#include "testing/ipc_session.h"
#include "storage/storage_sql.h"
#include "support/text.h"
#include "testing/process.h"
#include "testing/temp_dir.h"

namespace tessmark {
namespace {

namespace fs = std::filesystem;

std::string png_of_color(int n) {
  cv::Mat image(24 + n % 7, 32 + n % 11, CV_8UC3, cv::Scalar(n % 256, (n * 7) % 256, (n * 13) % 256));
  std::vector<std::uint8_t> out;
  cv::imencode(".png", image, out);
  return std::string(out.begin(), out.end());
}

void put_shared_file(const std::string& path, const std::string& bytes) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

// Every entry below `dir` with its size (folders as -1): what "nothing changed" compares.
std::map<std::string, std::intmax_t> listing(const std::string& dir) {
  std::map<std::string, std::intmax_t> out;
  for (const auto& e : fs::recursive_directory_iterator(dir))
    out[fs::relative(e.path(), dir).string()] = e.is_regular_file() ? static_cast<std::intmax_t>(e.file_size()) : -1;
  return out;
}

testing::ProcessResult run_ipc(const testing::TempDir& home, const std::string& input = "") {
  return testing::run_process({testing::build_dir() + "/src/main/tessmark-ipc"}, input, {"HOME=" + home.path()});
}

// Writes in flight when a move takes the store, and writes sent while it copies, wait for
// it and then land in the directory in use: every one is acknowledged, its file is where
// its row says, and no file is left in the new place without a row.
TEST(StoreSharingIpc, WritesSentDuringMovesWaitAndLandInTheDirectoryInUse) {
  testing::TempDir home;
  testing::IpcSession ipc(home.path());
  constexpr int kMoves = 8, kWritesPerMove = 40;
  std::vector<int> writes, moves;
  std::set<std::string> texts;
  int images = 0, n = 0;
  for (int m = 0; m <= kMoves; ++m) {
    for (int i = 0; i < kWritesPerMove; ++i, ++n) {
      if (n % 2 == 0) {
        writes.push_back(ipc.send("save_ocr_image", {{"imageBase64", base64_encode(png_of_color(n))},
                                                     {"filename", "shot-" + std::to_string(n) + ".png"}}));
        ++images;
      } else {
        texts.insert("note " + std::to_string(n));
        writes.push_back(ipc.send("save_text_snippet", {{"content", "note " + std::to_string(n)}}));
      }
    }
    if (m < kMoves) moves.push_back(ipc.send("set_config_dir", {{"path", home / ("place-" + std::to_string(m))}}));
  }
  int refused = 0;
  std::string first_refusal;
  for (int id : writes) {
    Json r = ipc.reply(id);
    if (!r.contains("ok")) {
      if (refused++ == 0) first_refusal = r.dump();
    }
  }
  EXPECT_EQ(refused, 0) << "first refusal: " << first_refusal;
  std::set<std::string> targets;
  for (int id : moves) {
    Json r = ipc.reply(id);
    ASSERT_TRUE(r.contains("ok")) << r.dump();
    targets.insert(r["ok"].get<std::string>());
  }
  // Moves sent together run in whatever order the workers take them: the directory in use is
  // the one the last of them chose, which the store itself names.
  Json in_use = ipc.reply(ipc.send("get_config_dir", Json::object()));
  ASSERT_TRUE(in_use.contains("ok")) << in_use.dump();
  const std::string current = in_use["ok"].get<std::string>();
  EXPECT_EQ(ipc.finish(), 0);
  ASSERT_TRUE(targets.contains(current)) << current;

  auto conn = storage::Connection::open(current + "/pix_hub.sqlite3", storage::OpenMode::kReadOnly);
  ASSERT_TRUE(conn);
  auto managed = conn->query_all("SELECT managed_path FROM asset_files WHERE managed_path IS NOT NULL",
                                 [](const storage::Row& r) { return r.get_text(0); });
  ASSERT_TRUE(managed);
  const std::set<std::string> registered(managed->begin(), managed->end());
  std::set<std::string> on_disk;
  for (const auto& e : fs::recursive_directory_iterator(current + "/assets"))
    if (e.is_regular_file()) on_disk.insert(fs::relative(e.path(), current).string());
  EXPECT_EQ(on_disk, registered) << "every file of the new place has its row, and every row its file";
  EXPECT_EQ(conn->query_value<std::int64_t>(
                    "SELECT count(*) FROM asset_files f JOIN assets a ON a.asset_pk = f.asset_pk "
                    "WHERE a.kind = 'ocr_image'")
                .value_or(-1),
            images);
  auto stored = conn->query_all("SELECT text_content FROM paste_items WHERE kind = 'text'",
                                [](const storage::Row& r) { return r.get_text(0); });
  ASSERT_TRUE(stored);
  EXPECT_EQ(std::set<std::string>(stored->begin(), stored->end()), texts) << "no text is dropped";
}

// One writer per data directory: a second harness, started while the first one serves the
// same directory, is turned away with a message naming it, and the first keeps serving.
TEST(StoreSharingIpc, ASecondProcessOnADataDirectoryInUseIsRefused) {
  testing::TempDir home;
  const std::string dir = home / ".pix_hub";
  testing::IpcSession first(home.path());
  ASSERT_TRUE(first.call("save_text_snippet", {{"content", "the first process's note"}}).contains("ok"));

  const auto before = listing(dir);
  auto second = run_ipc(home, "{\"id\":1,\"cmd\":\"save_text_snippet\",\"args\":{\"content\":\"second\"}}\n");
  EXPECT_NE(second.exit_code, 0);
  EXPECT_EQ(second.out, "") << "the refused process answers nothing";
  EXPECT_NE(second.err.find("数据目录正被另一个 Tessmark 进程使用"), std::string::npos) << second.err;
  EXPECT_NE(second.err.find(dir), std::string::npos) << second.err;
  EXPECT_EQ(listing(dir), before) << "the refused process wrote nothing";

  ASSERT_TRUE(first.call("save_text_snippet", {{"content", "still serving"}}).contains("ok"));
  EXPECT_EQ(first.finish(), 0);
  // Once the first has ended, the directory is free again.
  auto later = run_ipc(home, "{\"id\":1,\"cmd\":\"save_text_snippet\",\"args\":{\"content\":\"later\"}}\n");
  EXPECT_EQ(later.exit_code, 0) << later.err;
  EXPECT_NE(later.out.find("\"ok\""), std::string::npos) << later.out;
}

// A database emptied to 0 bytes beside record files is refused, naming the file, and the
// directory stays exactly as it was; an empty database with no record files starts.
TEST(StoreSharingIpc, AnEmptiedDatabaseBesideRecordFilesIsRefusedAndLeftAlone) {
  struct Case {
    const char* name;
    std::vector<std::string> files;  // relative to the data directory
    bool refused;
  };
  const Case cases[] = {
      {"an image record file", {"assets/ocr/2024/05/shot.png"}, true},
      {"a paste text file", {"assets/paste/2024/05/text_1.txt"}, true},
      {"only settings", {"settings.json"}, false},
      {"only a temporary file", {"assets/ocr/2024/05/.shot.png.1.0.tmp"}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir home;
    const std::string dir = home / ".pix_hub";
    put_shared_file(dir + "/pix_hub.sqlite3", "");
    for (const auto& f : c.files) put_shared_file(dir + "/" + f, f == "settings.json" ? "{}" : "content");
    const auto before = listing(dir);
    auto r = run_ipc(home);
    if (c.refused) {
      EXPECT_NE(r.exit_code, 0);
      EXPECT_NE(r.err.find("数据库文件为空"), std::string::npos) << r.err;
      EXPECT_NE(r.err.find(dir + "/pix_hub.sqlite3"), std::string::npos) << r.err;
      EXPECT_EQ(listing(dir), before) << "nothing on disk changed";
    } else {
      EXPECT_EQ(r.exit_code, 0) << r.err;
      EXPECT_GT(fs::file_size(dir + "/pix_hub.sqlite3"), 0u);
    }
  }
}

}  // namespace
}  // namespace tessmark
