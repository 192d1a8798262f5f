// What a killed harness leaves in the data directory (temporary files deep in the asset
// folders, saved files without their rows, the staging copy of a move), and what the
// next start of the harness makes of it; and a move that must not carry temporary files.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "testing/ipc_session.h"
#include "storage/storage_sql.h"
#include "support/text.h"
#include "testing/temp_dir.h"

namespace tessmark {
namespace {

namespace fs = std::filesystem;

void put_file(const std::string& path, const std::string& bytes) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << bytes;
}

// A process id that no process holds any more: a child that ended and was reaped.
pid_t dead_pid() {
  const pid_t child = ::fork();
  if (child == 0) ::_exit(0);
  int status = 0;
  ::waitpid(child, &status, 0);
  return child;
}

// A 1x1 PNG, so that a recovered image is a real one.
std::string tiny_png() {
  return std::string(
      "\x89\x50\x4e\x47\x0d\x0a\x1a\x0a\x00\x00\x00\x0d\x49\x48\x44\x52"
      "\x00\x00\x00\x01\x00\x00\x00\x01\x08\x06\x00\x00\x00\x1f\x15\xc4"
      "\x89\x00\x00\x00\x0d\x49\x44\x41\x54\x78\x9c\x63\xf8\xcf\xc0\xf0"
      "\x1f\x00\x05\x00\x01\xff\x89\x99\x3d\x1d\x00\x00\x00\x00\x49\x45"
      "\x4e\x44\xae\x42\x60\x82",
      70);
}

std::vector<std::string> names_below(const std::string& dir, std::string_view part) {
  std::vector<std::string> out;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
    if (it->path().filename().string().find(part) != std::string::npos) out.push_back(it->path().string());
  return out;
}

bool has_staging(const std::string& parent) {
  std::error_code ec;
  for (fs::directory_iterator it(parent, ec), end; !ec && it != end; it.increment(ec))
    if (it->path().filename().string().find(".relocating-") != std::string::npos) return true;
  return false;
}

// Starts a move of the data directory, kills the harness once the staging copy exists
// beside the target, and answers whether the kill came before the move ended. A large
// sparse file keeps the digest step busy long enough without using disk space.
bool kill_during_move(const testing::TempDir& home) {
  const std::string data = home / ".pix_hub";
  {
    testing::IpcSession ipc(home.path());
    if (!ipc.call("load_settings").contains("ok")) return false;
  }
  fs::create_directories(data + "/assets");
  {
    std::ofstream big(data + "/assets/big.bin", std::ios::binary);
    big.seekp((512ll << 20) - 1);
    big.put('x');
  }
  testing::IpcSession ipc(home.path());
  ipc.send("set_config_dir", {{"path", home / "moved/place"}});
  const auto until = std::chrono::steady_clock::now() + std::chrono::minutes(2);
  while (!has_staging(home / "moved") && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  ::kill(ipc.pid(), SIGKILL);
  ipc.finish();
  fs::remove(data + "/assets/big.bin");
  return has_staging(home / "moved") && !fs::exists(data + "/config_dir.txt");
}

TEST(HarnessLeftovers, ARestartRemovesWhatAKilledWriterLeftAndFilesEveryUnrecordedSave) {
  testing::TempDir home;
  const std::string data = home / ".pix_hub";
  if (!kill_during_move(home)) GTEST_SKIP() << "the move ended before the harness was killed";

  // A burst of saves cut short by SIGKILL.
  {
    testing::IpcSession ipc(home.path());
    std::vector<int> ids;
    for (int i = 0; i < 40; ++i) {
      ids.push_back(ipc.send("save_ocr_image", {{"imageBase64", base64_encode(tiny_png())},
                                                {"filename", "burst" + std::to_string(i) + ".png"}}));
      ids.push_back(ipc.send("save_text_snippet", {{"content", "burst text " + std::to_string(i)}}));
    }
    ipc.reply(ids.front());
    ::kill(ipc.pid(), SIGKILL);
    ipc.finish();
  }

  // And what such kills leave, made certain: temporary files of a dead writer deep in the
  // asset folders, an image and a paste text written but never committed.
  const std::string dead = std::to_string(dead_pid());
  const std::string live = std::to_string(::getpid());
  const std::vector<std::string> stale = {
      data + "/assets/ocr/2024/05/.shot.png." + dead + ".17.tmp",
      data + "/assets/ocr/2024/05/.clipboard_collection." + dead + ".3.tmp",
      data + "/assets/paste/2024/05/.snapshot-" + dead + "-0.tmp",
      data + "/.settings.json." + dead + ".0.tmp",
  };
  for (const auto& p : stale) put_file(p, "partial");
  const std::string running = data + "/assets/ocr/2024/05/.other.png." + live + ".1.tmp";
  put_file(running, "a live writer's");
  put_file(data + "/assets/ocr/2024/05/1714557600000-orphan.png", tiny_png());
  put_file(data + "/assets/paste/2024/05/text_20240501_101010.txt", "never committed");

  testing::IpcSession ipc(home.path());
  Json answer = ipc.call("get_config_dir");
  ASSERT_TRUE(answer.contains("ok")) << answer.dump();
  EXPECT_EQ(answer["ok"], data);
  ASSERT_EQ(ipc.finish(), 0);

  for (const auto& p : stale) EXPECT_FALSE(fs::exists(p)) << p;
  EXPECT_TRUE(fs::exists(running)) << "a running writer's file stays";
  EXPECT_FALSE(has_staging(home / "moved")) << "the killed move's staging copy is removed";
  EXPECT_TRUE(names_below(data, ".relocation-").empty());
  // Temporary files of the killed burst are gone too (only the live one is left).
  EXPECT_EQ(names_below(data, ".tmp"), std::vector<std::string>{running});

  auto conn = storage::Connection::open(data + "/pix_hub.sqlite3", storage::OpenMode::kReadOnly);
  ASSERT_TRUE(conn);
  std::size_t images = 0, texts = 0;
  for (const auto& p : names_below(data + "/assets/ocr", ".png")) {
    if (!p.ends_with(".png")) continue;  // the live writer's temporary file
    ++images;
    const std::string managed = fs::relative(p, data).generic_string();
    EXPECT_EQ(conn->query_value<std::int64_t>(
                      "SELECT count(*) FROM ocr_records r JOIN asset_files f ON f.asset_file_pk = r.image_asset_file_pk "
                      "WHERE f.managed_path = ?1",
                      managed)
                  .value_or(-1),
              1)
        << "an image without a record is recovered: " << managed;
  }
  for (const auto& p : names_below(data + "/assets/paste", ".txt")) {
    ++texts;
    const std::string managed = fs::relative(p, data).generic_string();
    EXPECT_EQ(conn->query_value<std::int64_t>(
                      "SELECT count(*) FROM asset_files f WHERE f.managed_path = ?1 AND ("
                      "EXISTS(SELECT 1 FROM paste_items p WHERE p.asset_file_pk = f.asset_file_pk) OR "
                      "EXISTS(SELECT 1 FROM asset_gc_queue q WHERE q.asset_file_pk = f.asset_file_pk))",
                      managed)
                  .value_or(-1),
              1)
        << "a paste text has its record or is queued for collection: " << managed;
  }
  EXPECT_GE(images, 1u);
  EXPECT_GE(texts, 1u);
  EXPECT_EQ(conn->query_value<std::int64_t>(
                    "SELECT count(*) FROM asset_gc_queue WHERE managed_path = 'assets/paste/2024/05/text_20240501_101010.txt'")
                .value_or(-1),
            1);
}

TEST(HarnessLeftovers, AMoveCarriesNoTemporaryFiles) {
  testing::TempDir home;
  const std::string data = home / ".pix_hub";
  testing::IpcSession ipc(home.path());
  ASSERT_TRUE(ipc.call("load_settings").contains("ok"));
  // A writer that still runs (this test) holds these; the move copies neither.
  const std::string live = std::to_string(::getpid());
  put_file(data + "/assets/ocr/2024/05/.shot.png." + live + ".4.tmp", "partial");
  put_file(data + "/assets/.snapshot-" + live + "-2.tmp", "partial");
  put_file(data + "/assets/ocr/2024/05/kept.bin", "kept");
  Json moved = ipc.call("set_config_dir", {{"path", home / "moved"}});
  ASSERT_TRUE(moved.contains("ok")) << moved.dump();
  EXPECT_TRUE(fs::exists(home / "moved/assets/ocr/2024/05/kept.bin"));
  EXPECT_TRUE(names_below(home / "moved", ".tmp").empty());
}

}  // namespace
}  // namespace tessmark
