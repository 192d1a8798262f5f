// The image, file and data-directory commands through the real tessmark-ipc executable.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <opencv2/imgcodecs.hpp>

#include "testing/ipc_session.h"
#include "storage/assets.h"
#include "storage/storage_sql.h"
#include "support/text.h"
#include "testing/temp_dir.h"

namespace tessmark {
namespace {

namespace fs = std::filesystem;

std::string png_bytes(int width, int height) {
  cv::Mat image(height, width, CV_8UC3, cv::Scalar(10, 20, 30));
  std::vector<std::uint8_t> out;
  cv::imencode(".png", image, out);
  return std::string(out.begin(), out.end());
}

void put_file(const std::string& path, const std::string& bytes) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

// A reply without bytes comes back as its own text in angle brackets. It cannot equal the expected
// PNG, and the failed comparison then prints what the program answered.
std::string bytes_of(const Json& reply) {
  if (!reply.contains("ok_base64")) return "<" + reply.dump() + ">";
  return base64_decode(reply["ok_base64"].get<std::string>()).value_or("<bad base64>");
}

// The result is dumped JSON, so a string error keeps its quotation marks. Callers therefore search
// inside it and do not compare its start.
std::string err_of(const Json& reply) { return reply.contains("err") ? reply["err"].dump() : reply.dump(); }

// A data directory with one stored image that no record uses, made before the harness
// starts (kept out of "assets/ocr", whose unreferenced images start-up turns into records).
struct Seeded {
  testing::TempDir home;
  std::int64_t pk = 0;
  std::string asset_path;
  Seeded() {
    // The store is local to the constructor, so this process has let go of it before a test starts
    // the program on the same directory.
    auto store = storage::open_record_store(home / ".pix_hub");
    EXPECT_TRUE(store);
    put_file(home / "in/wide.png", png_bytes(1000, 500));
    auto snap = storage::asset_snapshot_create(**store, home / "in/wide.png", "image", "primary", "external");
    EXPECT_TRUE(snap);
    pk = snap->asset_file_pk;
    asset_path = snap->file_path;
  }
};

// Runs reads, refusals, deletion and writes in one session. The asset is read by key and by path
// before it is deleted, since nothing could be served afterwards.
TEST(StorageCommandsIpc, ImagesAreServedOnlyFromTheDataDirectoryAndDeletedThroughTheCollector) {
  Seeded s;
  const std::string dir = s.home / ".pix_hub";
  put_file(dir + "/notes.txt", "text");
  ASSERT_EQ(::symlink("/etc/passwd", (dir + "/passwd.png").c_str()), 0);
  testing::IpcSession ipc(s.home.path());

  EXPECT_EQ(bytes_of(ipc.call("read_image_asset_binary", {{"assetFilePk", s.pk}})), png_bytes(1000, 500));
  const std::string thumb = bytes_of(ipc.call("read_image_thumbnail_binary", {{"path", ""}, {"assetFilePk", s.pk}}));
  // Decoding the reply proves it is a complete image, not just a plausible header. 1000x500 scaled
  // to a width of 144 gives a height of 72.
  cv::Mat decoded = cv::imdecode(std::vector<std::uint8_t>(thumb.begin(), thumb.end()), cv::IMREAD_UNCHANGED);
  EXPECT_EQ(decoded.cols, 144);
  EXPECT_EQ(decoded.rows, 72);

  for (const std::string& path : {std::string("/etc/passwd"), dir + "/passwd.png", dir + "/notes.txt"}) {
    SCOPED_TRACE(path);
    EXPECT_NE(err_of(ipc.call("read_image_file_binary", {{"path", path}})).find("Refusing to read"), std::string::npos);
  }
  EXPECT_EQ(bytes_of(ipc.call("read_image_file_binary", {{"path", s.asset_path}})), png_bytes(1000, 500));

  // This is the original the asset was copied from. It lies in the home folder but outside
  // .pix_hub, so it must be refused here and still exist at the end.
  EXPECT_NE(err_of(ipc.call("delete_image_file", {{"path", s.home / "in/wide.png"}})).find("拒绝处理当前数据目录以外的文件"),
            std::string::npos);
  EXPECT_TRUE(ipc.call("delete_image_file", {{"path", s.asset_path}})["ok"].is_null());
  EXPECT_FALSE(fs::exists(s.asset_path));
  EXPECT_TRUE(fs::exists(s.home / "in/wide.png"));

  EXPECT_EQ(ipc.call("write_file", {{"path", dir + "/settings.json"}, {"contents", "{}"}})["err"],
            "write_file: refusing to write into the program's own data or configuration folder");
  // The same home folder as the refused write, but outside the program's own directory, so this
  // one is allowed.
  EXPECT_TRUE(ipc.call("write_file", {{"path", s.home / "export.md"}, {"contents", "# done"}})["ok"].is_null());
  EXPECT_EQ(ipc.finish(), 0);
}

// Moves the directory in one session and checks it in a second one. The asset key from before the
// move must work in both, so keys have to survive the copying of the database.
TEST(StorageCommandsIpc, AMovedDataDirectoryIsUsedAtOnceAndAfterARestart) {
  Seeded s;
  const std::string target = s.home / "moved";
  {
    // The block ends the first session before the second starts, so the new process can learn the
    // new place only from what was saved on disk.
    testing::IpcSession ipc(s.home.path());
    Json moved = ipc.call("set_config_dir", {{"path", target}});
    ASSERT_EQ(moved["ok"], target) << moved.dump();
    EXPECT_EQ(ipc.call("get_config_dir")["ok"], target);
    EXPECT_EQ(bytes_of(ipc.call("read_image_asset_binary", {{"assetFilePk", s.pk}})), png_bytes(1000, 500));
    EXPECT_EQ(ipc.finish(), 0);
  }
  testing::IpcSession again(s.home.path());
  EXPECT_EQ(again.call("get_config_dir")["ok"], target);
  EXPECT_EQ(bytes_of(again.call("read_image_asset_binary", {{"assetFilePk", s.pk}})), png_bytes(1000, 500));
  EXPECT_TRUE(fs::exists(s.asset_path)) << "the old directory is left as it was";
}

}  // namespace
}  // namespace tessmark

namespace tessmark {
namespace {

// A path holding a NUL would end early at the system call and name another file:
// every path argument refuses it before any.
TEST(StorageCommandsIpc, PathsHoldingNulAreRefused) {
  testing::TempDir home;
  put_file(home / "src/in.png", png_bytes(40, 30));
  testing::IpcSession ipc(home.path());
  const std::string dir = home / "x";
  fs::create_directories(dir);
  // Built by count, because a "\0" literal would be read as an empty C string and the paths would
  // hold no NUL at all.
  const std::string nul = std::string(1, '\0');
  // Cut at the NUL, this names the existing src/in.png. Taken whole and normalized, the two ".."
  // steps lead to the folder x instead. A check on one form and a read of the other would thus
  // concern different files.
  const std::string shortened = home / ("src/in.png" + nul + "/../../x");
  struct Case {
    std::string cmd, key;
    Json args;
  };
  // The key is the argument the error must name. For create_history_record the bad path is nested
  // in imagePath, yet the error names the outer argument, record.
  const Case cases[] = {
      {"read_image_file", "path", {{"path", dir + "/a" + nul + "b.png"}}},
      {"read_image_file_binary", "path", {{"path", dir + "/a" + nul + "b.png"}}},
      {"read_image_thumbnail_binary", "path", {{"path", shortened}}},
      {"copy_image_to_clipboard", "path", {{"path", shortened}}},
      {"delete_image_file", "path", {{"path", dir + "/a" + nul + "b.png"}}},
      {"write_file", "path", {{"path", dir + "/a" + nul + "b.txt"}, {"contents", "x"}}},
      {"preview_config_dir", "path", {{"path", dir + nul + "y"}}},
      {"open_folder", "path", {{"path", dir + nul + "y"}}},
      {"set_config_dir", "path", {{"path", dir + nul + "y"}}},
      {"save_ocr_image", "filename", {{"imageBase64", base64_encode(png_bytes(4, 4))}, {"filename", "shot" + nul + "evil.png"}}},
      {"create_history_record", "record",
       {{"record", {{"id", "nul-record"}, {"timestamp", 1}, {"result", ""}, {"imagePath", shortened}}}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cmd);
    EXPECT_EQ(ipc.call(c.cmd, c.args)["err"],
              "invalid args `" + c.key + "` for command `" + c.cmd + "`: path contains a null character");
  }
  // The commands that write or create were given paths starting with this folder, so a file made
  // under a shortened name such as "a" would show up here.
  EXPECT_TRUE(fs::is_empty(dir));
  // Nothing was stored under the shortened names either.
  EXPECT_FALSE(fs::exists(home / ".pix_hub/assets/ocr"));
  // Opened read-only while the session is still running, so the check itself cannot alter the
  // store. A failed query gives -1 and does not pass for zero rows.
  auto conn = storage::Connection::open(home / ".pix_hub/pix_hub.sqlite3", storage::OpenMode::kReadOnly);
  ASSERT_TRUE(conn);
  EXPECT_EQ(conn->query_value<std::int64_t>("SELECT count(*) FROM ocr_records").value_or(-1), 0);
  EXPECT_EQ(ipc.finish(), 0);
}

// The clipboard's image is read through the checked reader: only a regular file, checked
// on the opened file, never more than the store takes. A FIFO, a device, a folder or a
// kernel file each answer at once with the read error instead of hanging or filling memory.
TEST(StorageCommandsIpc, CopyImageToClipboardReadsOnlyRegularFilesWithinTheLimit) {
  testing::TempDir home;
  const std::string fifo = home / "pipe.png";
  // Opening a FIFO for reading normally blocks until a writer appears, and there is none here. The
  // .png name keeps the extension from being the reason for the refusal.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::string folder = home / "folder.png";
  fs::create_directories(folder);
  const std::string large = home / "large.png";
  {
    // The inner block closes the stream before the file is resized, so no buffered bytes are
    // written afterwards.
    std::ofstream(large, std::ios::binary) << "\x89PNG";
  }
  // 96 * 1024 * 1024 is 100,663,296, and one more byte must be refused.
  fs::resize_file(large, 100'663'297);  // one byte over the store's image limit, sparse
  testing::IpcSession ipc(home.path());
  // /proc/self/mem passes as a regular file, but reading at its start fails, hence an input/output
  // error and not the "not a regular file" text. /dev/zero would never reach an end.
  const std::pair<std::string, std::string> cases[] = {
      {fifo, "Failed to read image: not a regular file"},
      {"/dev/zero", "Failed to read image: not a regular file"},
      {folder, "Failed to read image: Is a directory"},
      {"/proc/self/mem", "Failed to read image: Input/output error"},
      {large, "Failed to read image: File too large"},
  };
  for (const auto& [path, text] : cases) {
    SCOPED_TRACE(path);
    EXPECT_EQ(ipc.call("copy_image_to_clipboard", {{"path", path}})["err"], text);
  }
  EXPECT_EQ(ipc.finish(), 0);
}

// Whatever the umask, every folder of the data directory (an image's month folders too) is the
// owner's alone, and so is the assistant's settings file, which holds the providers' keys.
TEST(StorageCommandsIpc, TheDataDirectoryStaysTheOwnersAlone) {
  testing::TempDir home;
  // The umask belongs to the whole process and is inherited by the program it starts, so it is set
  // before the session and put back after it. With 022, a folder created with mode 0777 would end
  // up as 0755, which the checks below would catch.
  const mode_t previous = ::umask(022);
  {
    testing::IpcSession ipc(home.path());
    // Sent with request() because this command takes its image as a body and its name as a header,
    // not as arguments.
    Json saved = ipc.request({{"id", 5}, {"cmd", "save_ocr_image_binary"}, {"body_base64", base64_encode(png_bytes(8, 8))},
                              {"headers", {{"x-ocr-filename", "shot.png"}}}});
    EXPECT_TRUE(saved.contains("ok")) << saved.dump();
    EXPECT_TRUE(ipc.call("update_ai_assistant_settings", {{"patch", {{"allowSettingsDiagnosis", true}}}}).contains("ok"));
    EXPECT_TRUE(ipc.call("save_settings", {{"settingsData", ipc.call("load_settings")["ok"]}}).contains("ok"));
    EXPECT_EQ(ipc.finish(), 0);
  }
  ::umask(previous);
  const fs::path data = home / ".pix_hub";
  // These two must exist first; without them the loop below could pass with hardly anything to
  // look at.
  ASSERT_TRUE(fs::exists(data / "ai-assistant-settings.json"));
  ASSERT_TRUE(fs::exists(data / "assets"));
  // lstat reports on the entry itself and does not follow a link. On failure the result is 01000,
  // a bit outside the 0777 mask, so it can equal no expected mode.
  const auto mode = [](const fs::path& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 ? st.st_mode & 0777 : 01000;
  };
  EXPECT_EQ(mode(data / "ai-assistant-settings.json"), 0600u);
  // Goes through all depths, so the folders made for the saved image are covered as well. Files
  // are passed over here.
  for (const auto& entry : fs::recursive_directory_iterator(data))
    if (entry.is_directory()) EXPECT_EQ(mode(entry.path()), 0700u) << entry.path();
}

}  // namespace
}  // namespace tessmark
