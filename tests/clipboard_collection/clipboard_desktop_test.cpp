// Clipboard collection on a real X server: tessmark-ipc on a private Xvfb while xclip (and a
// second owner that can mark its content secret) put text, images and file lists on the
// clipboard. Shows what is collected, what is not (duplicates, the program's own writes,
// secrets, content from before collection was on), the switches and status, and the read,
// wait and output commands.
#include <gtest/gtest.h>

#include <sqlite3.h>

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <thread>

#include "testing/ipc_session.h"
#include "testing/x_session.h"
#include "support/text.h"
#include "testing/temp_dir.h"

namespace tessmark {
namespace {

using namespace std::chrono_literals;

std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

std::string make_png(int width, int height, int seed) {
  cv::Mat image(height, width, CV_8UC3);
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x) image.at<cv::Vec3b>(y, x) = cv::Vec3b((x * 7 + seed) % 256, (y * 3) % 256, seed % 256);
  std::vector<std::uint8_t> out;
  cv::imencode(".png", image, out);
  return std::string(out.begin(), out.end());
}

class ClipboardDesktop : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(x.ok()) << "Xvfb did not start";
    std::filesystem::create_directories(data_dir());
    std::ofstream(data_dir() + "/settings.json") << settings_text;
    ipc = std::make_unique<testing::IpcSession>(home.path(), x.env());
  }
  void TearDown() override {
    owners.clear();
    ipc.reset();
  }

  void restart() {
    ipc.reset();
    ipc = std::make_unique<testing::IpcSession>(home.path(), x.env());
  }
  std::string data_dir() const { return home.path() + "/.pix_hub"; }
  std::string db_path() const { return data_dir() + "/pix_hub.sqlite3"; }
  std::string paste_id_of(const std::string& text) {
    std::string id;
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(db_path().c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
      sqlite3_stmt* stmt = nullptr;
      if (sqlite3_prepare_v2(db, "SELECT id FROM paste_items WHERE text_content=?1", -1, &stmt, nullptr) == SQLITE_OK) {
        sqlite3_bind_text(stmt, 1, text.c_str(), -1, SQLITE_TRANSIENT);
        if (sqlite3_step(stmt) == SQLITE_ROW) id = reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0));
      }
      sqlite3_finalize(stmt);
    }
    sqlite3_close(db);
    return id;
  }
  Json call(const std::string& cmd, const Json& args = Json::object()) { return ipc->call(cmd, args); }
  Json ok(const std::string& cmd, const Json& args = Json::object()) {
    const Json reply = call(cmd, args);
    EXPECT_TRUE(reply.contains("ok")) << cmd << " " << args << ": " << reply;
    return reply.contains("ok") ? reply["ok"] : Json("failed");
  }
  std::vector<Json> events(const std::string& name) {
    std::vector<Json> out;
    for (const auto& e : ipc->events())
      if (e["event"] == name) out.push_back(e["payload"]);
    return out;
  }
  // Polls (events arrive between replies) until `n` events of `name` came.
  bool wait_for_events(const std::string& name, std::size_t n, std::chrono::milliseconds limit = 8s) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
      call("get_clipboard_collection_status");
      if (events(name).size() >= n) return true;
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }
  // A listener pass that has seen the current clipboard: retry answers after one.
  void settle() {
    std::this_thread::sleep_for(150ms);
    ok("retry_clipboard_collection");
    std::this_thread::sleep_for(150ms);
    ok("retry_clipboard_collection");
  }

  // xclip as another program's clipboard; it stays the owner in the background. The call
  // returns once the harness has seen the new owner (a busy machine delays that), unless it
  // runs on a thread beside a call under way (`await_harness` false).
  void xclip_in(const std::string& target, const std::string& bytes, bool await_harness = true) {
    const std::string before = await_harness ? revision() : std::string();
    const std::string file = home / ("clip-" + std::to_string(++clip_files_));
    std::ofstream(file, std::ios::binary) << bytes;
    const auto r = testing::run_process(
        {"/bin/sh", "-c", "xclip -selection clipboard -t '" + target + "' -i '" + file + "' >/dev/null 2>&1"}, "",
        x.env());
    ASSERT_EQ(r.exit_code, 0) << r.err;
    if (!await_harness) {
      std::this_thread::sleep_for(50ms);
      return;
    }
    const auto until = std::chrono::steady_clock::now() + 10s;
    while (revision() == before) {
      ASSERT_LT(std::chrono::steady_clock::now(), until) << "the harness never saw xclip take the clipboard";
      std::this_thread::sleep_for(10ms);
    }
  }
  // The harness's change number of the clipboard.
  std::string revision() {
    const Json files = call("read_clipboard_files");
    return files.contains("ok") ? files["ok"]["revision"].get<std::string>() : std::string();
  }
  std::string xclip_out(const std::string& target) {
    return testing::run_process({"/usr/bin/xclip", "-selection", "clipboard", "-o", "-t", target}, "", x.env()).out;
  }
  // The second owner: several targets at once, optionally marked secret.
  void owner(std::vector<std::string> args) {
    args.insert(args.begin(), testing::build_dir() + "/tests/clipboard_collection/clip_owner");
    owners.push_back(std::make_unique<testing::Child>(args, x.env()));
    ASSERT_EQ(owners.back()->read_line(), "owned");
  }

  // Occurrences in every file below the data directory (or one of its folders).
  std::size_t count_occurrences(const std::string& needle, const std::string& below = "") {
    std::size_t found = 0;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(data_dir() + below)) {
      if (!entry.is_regular_file()) continue;
      const std::string bytes = slurp(entry.path().string());
      for (std::size_t at = bytes.find(needle); at != std::string::npos; at = bytes.find(needle, at + 1)) ++found;
    }
    return found;
  }

  std::string settings_text = R"({"clipboard_collection_enabled": true, "text_paste_shortcut_enabled": false,
    "path_ref_shortcut_enabled": false, "screenshot_shortcut_enabled": false})";
  testing::XSession x;
  testing::TempDir home;
  std::unique_ptr<testing::IpcSession> ipc;
  std::vector<std::unique_ptr<testing::Child>> owners;
  int clip_files_ = 0;
};

TEST_F(ClipboardDesktop, CollectsTextImagesAndFilesOnceEach) {
  EXPECT_EQ(ok("get_clipboard_collection_status")["state"], "watching");

  xclip_in("UTF8_STRING", "collected from another program");
  ASSERT_TRUE(wait_for_events("clipboard-collection-saved", 1));
  EXPECT_EQ(events("clipboard-collection-saved")[0]["kind"], "paste");
  EXPECT_EQ(events("clipboard-collection-saved")[0]["count"], 1);
  EXPECT_TRUE(events("clipboard-collection-saved")[0]["eventId"].get<std::string>().ends_with("-1"));

  const std::string png = make_png(64, 40, 1);
  xclip_in("image/png", png);
  ASSERT_TRUE(wait_for_events("clipboard-collection-saved", 2));
  EXPECT_EQ(events("clipboard-collection-saved")[1]["kind"], "ocr");
  // The image event names its record, so that the main window can have it recognised.
  const Json image_ids = events("clipboard-collection-saved")[1]["recordIds"];
  ASSERT_EQ(image_ids.size(), 1u) << image_ids;
  EXPECT_EQ(ok("get_history_record", {{"recordId", image_ids[0]}})["id"], image_ids[0]);

  const std::string a = home / "report one.txt", b = home / "b.txt";
  std::ofstream(a) << "first file";
  std::ofstream(b) << "second file";
  xclip_in("text/uri-list", "file://" + home.path() + "/report%20one.txt\r\nfile://" + b + "\r\n");
  ASSERT_TRUE(wait_for_events("clipboard-collection-saved", 3));
  EXPECT_EQ(events("clipboard-collection-saved")[2]["kind"], "path_ref");
  EXPECT_EQ(events("clipboard-collection-saved")[2]["count"], 2);
  EXPECT_FALSE(events("clipboard-collection-saved")[2].contains("recordIds"));

  // Each new record also tells the main window which workspace grew.
  const auto added = events("workspace-content-added");
  ASSERT_EQ(added.size(), 3u);
  EXPECT_EQ(added[0]["workspace"], "paste");
  EXPECT_EQ(added[1]["workspace"], "image");
  EXPECT_EQ(added[2]["workspace"], "path");
  EXPECT_EQ(added[0]["source"], "background");

  // The same content again, from a new owner: one record each, no further event.
  xclip_in("UTF8_STRING", "collected from another program");
  settle();
  xclip_in("image/png", png);
  settle();
  EXPECT_EQ(events("clipboard-collection-saved").size(), 3u);
  const Json status = ok("get_clipboard_collection_status");
  EXPECT_EQ(status["savedCount"], 4) << "records created today: a text, an image, two references";
  EXPECT_EQ(status["countAvailable"], true);
  EXPECT_EQ(status["state"], "watching");
  EXPECT_TRUE(status["lastSavedAt"].is_number_integer());

  // The records: one paste text item, one image file, two path references.
  EXPECT_EQ(count_occurrences("collected from another program", "/assets"), 1u) << "one text file";
  std::size_t images = 0;
  for (const auto& e : std::filesystem::recursive_directory_iterator(data_dir() + "/assets/ocr"))
    images += e.path().filename().string().starts_with("clipboard_collection_clipboard-image-") ? 1 : 0;
  EXPECT_EQ(images, 1u);
  // The day's count is kept in the data directory.
  const Json daily = Json::parse(slurp(data_dir() + "/clipboard-collection-daily.json"));
  EXPECT_EQ(daily["count"], 4);
}

TEST_F(ClipboardDesktop, ChangesDuringASlowSaveAreAllCollectedInOrder) {
  // Another program holds the database's write lock, so the first save waits; the copies
  // made meanwhile are each collected once the lock is free, oldest first.
  EXPECT_EQ(ok("get_clipboard_collection_status")["state"], "watching");
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(db_path().c_str(), &db), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
  const std::vector<std::string> texts = {"slow save one", "slow save two", "slow save three", "slow save four"};
  for (const auto& text : texts) {
    xclip_in("UTF8_STRING", text);
    std::this_thread::sleep_for(150ms);
  }
  ASSERT_EQ(sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr), SQLITE_OK);
  EXPECT_TRUE(wait_for_events("clipboard-collection-saved", texts.size()));
  std::vector<std::string> stored;
  sqlite3_stmt* stmt = nullptr;
  ASSERT_EQ(sqlite3_prepare_v2(db, "SELECT text_content FROM paste_items WHERE kind='text' ORDER BY rowid", -1, &stmt,
                               nullptr),
            SQLITE_OK);
  while (sqlite3_step(stmt) == SQLITE_ROW) stored.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0)));
  sqlite3_finalize(stmt);
  sqlite3_close(db);
  EXPECT_EQ(stored, texts);
  EXPECT_EQ(events("clipboard-collection-saved").size(), texts.size());
}

TEST_F(ClipboardDesktop, CollectedContentNamesItsProgramAndExcludedProgramsAreSkipped) {
  EXPECT_EQ(ok("set_source_applications_enabled", {{"enabled", true}}), nullptr);
  const std::string first = home / "first.txt", second = home / "second.txt", third = home / "third.txt";
  std::ofstream(first) << "copied in the owner program";
  std::ofstream(second) << "copied once the program is excluded";
  std::ofstream(third) << "copied by another program";
  owner({"--text", first});
  ASSERT_TRUE(wait_for_events("clipboard-collection-saved", 1));
  const Json source = ok("get_record_source_application",
                         {{"kind", "paste"}, {"recordId", paste_id_of("copied in the owner program")}});
  EXPECT_EQ(source["evidence"], "clipboard_owner");
  const std::string owner_exe = std::filesystem::canonical(testing::build_dir() + "/tests/clipboard_collection/clip_owner");
  EXPECT_EQ(source["application"]["path"], owner_exe);
  EXPECT_EQ(source["application"]["name"], "clip_owner");

  // The user excludes that program: what it copies is no longer collected.
  EXPECT_EQ(ok("set_source_application_excluded", {{"appId", source["application"]["id"]},
                                                   {"excluded", true},
                                                   {"expectedRowVersion", source["application"]["rowVersion"]}}),
            nullptr);
  owner({"--text", second});
  settle();
  EXPECT_EQ(events("clipboard-collection-saved").size(), 1u);
  EXPECT_EQ(count_occurrences("copied once the program is excluded"), 0u);

  // Content whose owner cannot be told (xclip's process has forked away) is still collected.
  xclip_in("UTF8_STRING", "copied by another program");
  EXPECT_TRUE(wait_for_events("clipboard-collection-saved", 2));
}

TEST_F(ClipboardDesktop, OwnWritesAndOldContentAreNotCollected) {
  // Written by the program itself: never collected back, and readable by others.
  EXPECT_EQ(ok("write_clipboard_text", {{"text", "our own output"}}), true);
  settle();
  EXPECT_EQ(xclip_out("UTF8_STRING"), "our own output");
  EXPECT_EQ(xclip_out("x-kde-passwordManagerHint"), "");
  // A secret written by the program (a group's invitation link) carries the hint for other
  // clipboard managers and is not collected either.
  const std::string link = "tessmark-lan://10.0.0.7:40000/" + std::string(64, 'a');
  EXPECT_EQ(ok("write_clipboard_text", {{"text", link}, {"secret", true}}), true);
  settle();
  EXPECT_EQ(xclip_out("UTF8_STRING"), link);
  EXPECT_EQ(xclip_out("x-kde-passwordManagerHint"), "secret");

  const std::string png = make_png(300, 200, 7);
  const std::string path = home / "out.png";
  std::ofstream(path, std::ios::binary) << png;
  EXPECT_EQ(ok("copy_image_to_clipboard", {{"path", path}}), true);
  settle();
  EXPECT_EQ(xclip_out("image/png"), png);
  EXPECT_TRUE(events("clipboard-collection-saved").empty());

  // A large image goes out in INCR steps and comes back whole.
  const std::string big = make_png(900, 700, 3);
  ASSERT_GT(big.size(), 300'000u);
  std::ofstream(path, std::ios::binary | std::ios::trunc) << big;
  EXPECT_EQ(ok("copy_image_to_clipboard", {{"path", path}}), true);
  EXPECT_EQ(xclip_out("image/png"), big);
  settle();
  EXPECT_TRUE(events("clipboard-collection-saved").empty());

  // Content copied while collection is off stays uncollected when it is switched on again.
  EXPECT_EQ(ok("set_clipboard_collection_enabled", {{"enabled", false}}), nullptr);
  EXPECT_EQ(ok("get_clipboard_collection_status")["state"], "off");
  xclip_in("UTF8_STRING", "copied while off");
  settle();
  EXPECT_EQ(ok("set_clipboard_collection_enabled", {{"enabled", true}}), nullptr);
  settle();
  EXPECT_TRUE(events("clipboard-collection-saved").empty());
  xclip_in("UTF8_STRING", "copied while on");
  EXPECT_TRUE(wait_for_events("clipboard-collection-saved", 1));
  EXPECT_EQ(count_occurrences("copied while off"), 0u);
}

TEST_F(ClipboardDesktop, SecretContentIsNeverStored) {
  const std::string sentinel = "S3ntinel-" + std::to_string(::getpid()) + "-passw0rd";
  const std::string file = home / "secret.txt";
  std::ofstream(file) << sentinel;
  owner({"--text", file, "--secret"});
  settle();
  // A plain copy afterwards is collected, so the listener was watching all along.
  xclip_in("UTF8_STRING", "an ordinary copy");
  ASSERT_TRUE(wait_for_events("clipboard-collection-saved", 1));
  EXPECT_EQ(events("clipboard-collection-saved").size(), 1u);
  ok("retry_clipboard_collection");
  // Database, its WAL and the asset folder (the whole data directory): no byte of it.
  ASSERT_TRUE(std::filesystem::exists(data_dir() + "/pix_hub.sqlite3"));
  EXPECT_EQ(count_occurrences(sentinel), 0u);
  EXPECT_EQ(count_occurrences("an ordinary copy", "/assets"), 1u);
}

TEST_F(ClipboardDesktop, SwitchesAndStatus) {
  EXPECT_EQ(ok("set_clipboard_collection_enabled", {{"enabled", true}}), nullptr);
  // With every kind off, switching on is refused and nothing changes; switching off is not.
  std::ofstream(data_dir() + "/settings.json") << R"({"clipboard_collection_enabled": false,
    "clipboard_collection_text": false, "clipboard_collection_images": false, "clipboard_collection_files": false})";
  restart();
  EXPECT_EQ(call("set_clipboard_collection_enabled", {{"enabled", true}})["err"],
            "Select at least one clipboard content type");
  EXPECT_EQ(ok("set_clipboard_collection_enabled", {{"enabled", false}}), nullptr);
  const Json status = ok("get_clipboard_collection_status");
  EXPECT_EQ(status["state"], "off");
  EXPECT_TRUE(status["errorCode"].is_null());
  EXPECT_EQ(status["savedCount"], 0);
  EXPECT_EQ(status["countAvailable"], true);
  // Collection on with no kind: blocked with "no_types".
  std::ofstream(data_dir() + "/settings.json") << R"({"clipboard_collection_enabled": true,
    "clipboard_collection_text": false, "clipboard_collection_images": false, "clipboard_collection_files": false})";
  restart();
  EXPECT_EQ(ok("get_clipboard_collection_status")["state"], "blocked");
  EXPECT_EQ(ok("get_clipboard_collection_status")["errorCode"], "no_types");
  // A kind switched off is skipped while the others are collected.
  Json settings = ok("load_settings");
  settings["clipboard_collection_text"] = false;
  settings["clipboard_collection_files"] = true;
  ok("save_settings", {{"settingsData", settings}});
  EXPECT_EQ(ok("get_clipboard_collection_status")["state"], "watching");
  xclip_in("UTF8_STRING", "text is switched off");
  settle();
  EXPECT_TRUE(events("clipboard-collection-saved").empty());
  EXPECT_EQ(ok("retry_clipboard_collection")["state"], "watching");
}

TEST_F(ClipboardDesktop, ReadCommands) {
  xclip_in("UTF8_STRING", "read me back ✓");
  EXPECT_EQ(ok("read_clipboard_text"), "read me back ✓");
  Json files = ok("read_clipboard_files");
  EXPECT_EQ(files["paths"], Json::array());
  const std::string revision = files["revision"];
  EXPECT_FALSE(revision.empty());
  EXPECT_EQ(ok("read_clipboard_image"), nullptr);
  EXPECT_EQ(call("read_clipboard_image_binary")["err"], "clipboard contains no image");

  xclip_in("text/uri-list", "file:///tmp/a%20b.txt\nhttp://example.invalid/x\nfile:///tmp/c.txt\n");
  files = ok("read_clipboard_files");
  EXPECT_EQ(files["paths"], Json::array({"/tmp/a b.txt", "/tmp/c.txt"}));
  EXPECT_NE(files["revision"], revision);

  const std::string png = make_png(50, 30, 9);
  xclip_in("image/png", png);
  EXPECT_EQ(ok("read_clipboard_image"), base64_encode(png));
  const Json binary = call("read_clipboard_image_binary");
  ASSERT_TRUE(binary.contains("ok_base64")) << binary;
  EXPECT_EQ(binary["ok_base64"], base64_encode(png));
  // A baseline at the current change: nothing new.
  const std::uint32_t now = std::stoul(ok("read_clipboard_files")["revision"].get<std::string>());
  EXPECT_EQ(call("read_clipboard_image_binary", {{"baselineSequence", now}})["err"], "clipboard contains no image");
  // An expected change that is not the current one.
  EXPECT_TRUE(call("read_clipboard_image_binary", {{"expectedSequence", now + 5}})["err"].get<std::string>().starts_with(
      "Clipboard content changed from sequence"));
  // Other image types come back as PNG.
  std::vector<std::uint8_t> bmp;
  cv::imencode(".bmp", cv::Mat(20, 10, CV_8UC3, cv::Scalar(10, 20, 30)), bmp);
  xclip_in("image/bmp", std::string(bmp.begin(), bmp.end()));
  auto decoded = base64_decode(ok("read_clipboard_image").get<std::string>());
  ASSERT_TRUE(decoded);
  cv::Mat back = cv::imdecode(std::vector<std::uint8_t>(decoded->begin(), decoded->end()), cv::IMREAD_UNCHANGED);
  EXPECT_EQ(back.cols, 10);
  EXPECT_EQ(back.rows, 20);
}

TEST_F(ClipboardDesktop, WaitForClipboardChange) {
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(ok("wait_for_clipboard_change", {{"timeoutMs", 300}}), "timeout");
  EXPECT_GE(std::chrono::steady_clock::now() - start, 290ms);
  EXPECT_TRUE(call("wait_for_clipboard_change", Json::object()).contains("err"));
  EXPECT_TRUE(call("wait_for_clipboard_change", {{"timeoutMs", 100}, {"baselineFingerprint", 5}}).contains("err"));

  // A text copy is no image; an image ends the wait.
  std::thread copier([&] {
    std::this_thread::sleep_for(300ms);
    xclip_in("UTF8_STRING", "only text", false);
    std::this_thread::sleep_for(300ms);
    xclip_in("image/png", make_png(20, 20, 4), false);
  });
  EXPECT_EQ(ok("wait_for_clipboard_change", {{"timeoutMs", 5000}}), "changed");
  copier.join();
}

TEST_F(ClipboardDesktop, ANewerWaitOrACancelEndsTheWaitUnderWay) {
  // Each wait journals "wait_requested" once it holds its generation: only then is it under way.
  EXPECT_EQ(ok("set_capture_diagnostics_enabled", {{"enabled", true}}), nullptr);
  const std::string log_path = ok("get_capture_log_path").get<std::string>();
  auto under_way = [&](std::size_t waits) {
    const auto until = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < until) {
      std::size_t seen = 0;
      std::ifstream in(log_path);
      for (std::string line; std::getline(in, line);) seen += line.find("\"wait_requested\"") != std::string::npos;
      if (seen >= waits) return true;
      std::this_thread::sleep_for(20ms);
    }
    return false;
  };
  // The first wait would run 60 s and nothing else cancels it: the second one, sent while it
  // runs, ends it as cancelled, and itself runs its course to its time-out.
  const int first = ipc->send("wait_for_clipboard_change", {{"timeoutMs", 60'000}});
  ASSERT_TRUE(under_way(1));
  const int second = ipc->send("wait_for_clipboard_change", {{"timeoutMs", 2'000}});
  EXPECT_EQ(ipc->reply(first), (Json{{"id", first}, {"ok", "cancelled"}}));
  EXPECT_EQ(ipc->reply(second), (Json{{"id", second}, {"ok", "timeout"}}));
  // A wait the page gives up on ends the same way.
  const int third = ipc->send("wait_for_clipboard_change", {{"timeoutMs", 60'000}});
  ASSERT_TRUE(under_way(3));
  EXPECT_TRUE(ok("cancel_screenshot_wait").is_null());
  EXPECT_EQ(ipc->reply(third), (Json{{"id", third}, {"ok", "cancelled"}}));
}

TEST_F(ClipboardDesktop, CapturedReadsAndWaitsAreJournalled) {
  EXPECT_EQ(ok("set_capture_diagnostics_enabled", {{"enabled", true}}), nullptr);
  const std::string log_path = ok("get_capture_log_path").get<std::string>();
  EXPECT_EQ(ok("wait_for_clipboard_change", {{"timeoutMs", 100}, {"captureId", "cap-1-1-1"}}), "timeout");
  // No screenshot of that capture is pending: the read is superseded, and journalled so.
  xclip_in("image/png", make_png(20, 20, 6));
  EXPECT_EQ(call("read_clipboard_image_binary", {{"captureId", "cap-1-1-1"}})["err"], "SCREENSHOT_CAPTURE_SUPERSEDED");
  // Without a capture id nothing is journalled.
  EXPECT_FALSE(call("read_clipboard_image_binary", Json::object()).contains("err"));

  std::map<std::string, Json> lines;
  const auto until = std::chrono::steady_clock::now() + 10s;
  while (!lines.contains("clipboard_read_finished") && std::chrono::steady_clock::now() < until) {
    lines.clear();
    std::ifstream in(log_path);
    for (std::string line; std::getline(in, line);) {
      auto j = Json::parse(line, nullptr, false);
      if (j.is_object() && j.contains("stage") && j["captureId"] == "unknown-session") lines[j["stage"]] = j;
    }
    std::this_thread::sleep_for(50ms);
  }
  ASSERT_TRUE(lines.contains("wait_requested"));
  EXPECT_EQ(lines["wait_requested"]["outcome"], "requested");
  EXPECT_EQ(lines["wait_requested"]["timeoutMs"], 100);
  ASSERT_TRUE(lines.contains("clipboard_wait_completed"));
  EXPECT_EQ(lines["clipboard_wait_completed"]["outcome"], "timeout");
  EXPECT_GE(lines["clipboard_wait_completed"]["elapsedMs"].get<int>(), 90);
  EXPECT_EQ(lines["clipboard_wait_completed"]["sessionGeneration"], lines["wait_requested"]["sessionGeneration"]);
  ASSERT_TRUE(lines.contains("clipboard_read_started"));
  EXPECT_EQ(lines["clipboard_read_started"]["clipboardFormats"], Json::array({"png"}));
  ASSERT_TRUE(lines.contains("clipboard_read_finished"));
  EXPECT_EQ(lines["clipboard_read_finished"]["outcome"], "superseded");
  // What the read saw before it gave up: its attempt, the change and the offered formats.
  EXPECT_EQ(lines["clipboard_read_finished"]["nativeResult"], 1);
  EXPECT_TRUE(lines["clipboard_read_finished"]["clipboardSequence"].is_number_unsigned());
  EXPECT_EQ(lines["clipboard_read_finished"]["clipboardFormats"], Json::array({"png"}));
  EXPECT_EQ(lines.count("clipboard_read_succeeded"), 0u);
}

TEST_F(ClipboardDesktop, SequenceNumberFollowsOwnerChangesAndIsJournalledOnlyUnderACapture) {
  EXPECT_EQ(ok("set_capture_diagnostics_enabled", {{"enabled", true}}), nullptr);
  const std::string log_path = ok("get_capture_log_path").get<std::string>();
  xclip_in("UTF8_STRING", "before the first reading");
  const Json first = ok("get_clipboard_sequence_number");
  ASSERT_TRUE(first.is_number_unsigned()) << first;
  EXPECT_GT(first.get<std::uint64_t>(), 0u);
  // No change in between: the same number; a null capture id is no capture id.
  EXPECT_EQ(ok("get_clipboard_sequence_number", {{"captureId", nullptr}}), first);
  xclip_in("UTF8_STRING", "after the first reading");
  const Json second = ok("get_clipboard_sequence_number");
  EXPECT_NE(second, first);
  EXPECT_EQ(revision(), std::to_string(second.get<std::uint64_t>()));  // the counter the other reads use
  // Under a capture the journal has no session for, the reading goes to the session it resolves.
  EXPECT_EQ(ok("get_clipboard_sequence_number", {{"captureId", "cap-9-9-9"}}), second);
  std::vector<Json> checked;
  const auto until = std::chrono::steady_clock::now() + 10s;
  while (checked.empty() && std::chrono::steady_clock::now() < until) {
    std::ifstream in(log_path);
    for (std::string line; std::getline(in, line);) {
      auto j = Json::parse(line, nullptr, false);
      if (j.is_object() && j.value("stage", "") == "clipboard_sequence_checked") checked.push_back(j);
    }
    if (checked.empty()) std::this_thread::sleep_for(50ms);
  }
  ASSERT_EQ(checked.size(), 1u);  // the readings without a capture wrote nothing
  EXPECT_EQ(checked[0]["captureId"], "unknown-session");
  EXPECT_EQ(checked[0]["source"], "backend");
  EXPECT_EQ(checked[0]["outcome"], "success");
  EXPECT_EQ(checked[0]["clipboardSequence"], second);
}

TEST_F(ClipboardDesktop, MonitorStepsAndACapturedReadAreJournalledUnderTheirCapture) {
  EXPECT_EQ(ok("set_capture_diagnostics_enabled", {{"enabled", true}}), nullptr);
  const std::string log_path = ok("get_capture_log_path").get<std::string>();
  // A screenshot press opens a capture the journal knows, whose image the clipboard road awaits.
  EXPECT_EQ(ok("request_screenshot_capture"), nullptr);
  ASSERT_TRUE(wait_for_events("screenshot-shortcut-triggered", 1));
  const std::string id = events("screenshot-shortcut-triggered").back()["captureId"];
  const std::string png = make_png(30, 20, 8);
  xclip_in("image/png", png);
  const std::string revision = ok("read_clipboard_files")["revision"];
  EXPECT_EQ(ok("wait_for_clipboard_change", {{"timeoutMs", 150}, {"captureId", id}}), "timeout");
  const Json read = call("read_clipboard_image_binary", {{"captureId", id}});
  ASSERT_TRUE(read.contains("ok_base64")) << read;
  EXPECT_EQ(read["ok_base64"], base64_encode(png));

  std::vector<Json> lines;
  auto stage = [&](std::string_view name) -> Json {
    for (const auto& j : lines)
      if (j["stage"] == name) return j;
    return Json();
  };
  const auto until = std::chrono::steady_clock::now() + 10s;
  do {
    lines.clear();
    std::ifstream in(log_path);
    for (std::string line; std::getline(in, line);) {
      auto j = Json::parse(line, nullptr, false);
      if (j.is_object() && j.value("captureId", "") == id && j.contains("stage")) lines.push_back(j);
    }
    if (!stage("clipboard_read_succeeded").is_null() && !stage("clipboard_wait_completed").is_null()) break;
    std::this_thread::sleep_for(50ms);
  } while (std::chrono::steady_clock::now() < until);

  // The monitor's set-up steps, in order, all under the wait's generation.
  const Json requested = stage("wait_requested");
  ASSERT_FALSE(requested.is_null());
  std::vector<std::string> setup;
  for (const auto& j : lines)
    if (j.value("sessionGeneration", Json()) == requested["sessionGeneration"] && j["stage"] != "wait_requested" &&
        j["stage"].get<std::string>().starts_with("listener_"))
      setup.push_back(j["stage"].get<std::string>() + ":" + j["outcome"].get<std::string>());
  EXPECT_EQ(setup, (std::vector<std::string>{"listener_thread_started:started", "listener_class_registered:success",
                                             "listener_window_created:success", "listener_registered:success",
                                             "listener_timeout_timer_created:success",
                                             "listener_foreground_timer_created:success",
                                             "listener_cancel_timer_created:success", "listener_ready:ready"}));
  EXPECT_EQ(stage("clipboard_wait_completed")["outcome"], "timeout");

  // The read: started with the offered formats, succeeded with what it took.
  EXPECT_EQ(stage("clipboard_read_started")["clipboardFormats"], Json::array({"png"}));
  const Json done = stage("clipboard_read_succeeded");
  ASSERT_FALSE(done.is_null());
  EXPECT_EQ(done["outcome"], "success");
  EXPECT_EQ(done["byteLength"], png.size());
  EXPECT_EQ(done["nativeResult"], 1) << "answered at the first attempt";
  EXPECT_EQ(std::to_string(done["clipboardSequence"].get<std::uint64_t>()), revision);
  EXPECT_EQ(done["clipboardFormats"], Json::array({"png"}));
  EXPECT_TRUE(done["elapsedMs"].is_number_unsigned());
  EXPECT_FALSE(done.contains("errorKind"));
}

TEST_F(ClipboardDesktop, TextPasteShortcutFilesTheSelection) {
  // A shortcut context older than 2 s is refused, so the first press must not wait for the
  // harness to open its store: it answers once it has started.
  EXPECT_EQ(ok("get_clipboard_collection_status")["state"], "watching");
  const std::string file = home / "selection.txt";
  std::ofstream(file) << "words selected in an editor";
  std::vector<std::string> args = {testing::build_dir() + "/tests/clipboard_collection/clip_owner", "--window", "--text", file};
  owners.push_back(std::make_unique<testing::Child>(args, x.env()));
  const std::string window = owners.back()->read_line();
  ASSERT_FALSE(window.empty());
  // The window's focus request reaches the server in its own time (slow on a busy machine).
  for (int i = 0; i < 150; ++i) {
    if (testing::run_process({"/usr/bin/xdotool", "getwindowfocus"}, "", x.env()).out.starts_with(window)) break;
    std::this_thread::sleep_for(20ms);
  }
  auto context = [&](std::int64_t age_ms = 0) {
    const auto now = std::chrono::duration_cast<std::chrono::milliseconds>(
                         std::chrono::system_clock::now().time_since_epoch()).count();
    return Json{{"target", std::stoull(window)}, {"capturedAt", now - age_ms}};
  };

  // The selection is copied by a synthetic Ctrl+C and filed as a paste text item.
  const Json first = ok("handle_text_paste_shortcut", {{"shortcutContext", context()}});
  EXPECT_EQ(first["kind"], "text");
  EXPECT_EQ(first["reused"], false);
  EXPECT_EQ(first["count"], 1);
  EXPECT_EQ(first["history_kind"], "paste");
  EXPECT_TRUE(first["ocr_record_id"].is_null());
  EXPECT_EQ(slurp(first["primary_path"]), "words selected in an editor");
  ASSERT_FALSE(events("workspace-content-added").empty());
  EXPECT_EQ(events("workspace-content-added").back()["source"], "manual");

  // Pressed again on the same selection: the same record, answered again.
  const Json again = ok("handle_text_paste_shortcut", {{"shortcutContext", context()}});
  EXPECT_EQ(again["reused"], true);
  EXPECT_EQ(again["primary_path"], first["primary_path"]);
  // Without a context the clipboard is used as it is.
  EXPECT_EQ(ok("handle_text_paste_shortcut")["reused"], true);
  // A press older than 2 s, or a window no longer in front.
  EXPECT_EQ(call("handle_text_paste_shortcut", {{"shortcutContext", context(2500)}})["err"], "__SELECTION_FOCUS_CHANGED__");
  EXPECT_EQ(call("handle_text_paste_shortcut", {{"shortcutContext", Json{{"target", 0}, {"capturedAt", 1}}}})["err"],
            "__SELECTION_FOCUS_CHANGED__");
  EXPECT_TRUE(call("handle_text_paste_shortcut", {{"shortcutContext", "window"}}).contains("err"));

  // An image on the clipboard becomes a paste image item; the collector files nothing twice.
  // (Image collection is off here: with it on, the collector may file the copy first, and
  // the shortcut then answers that record.)
  Json settings = ok("load_settings");
  settings["clipboard_collection_images"] = false;
  ok("save_settings", {{"settingsData", settings}});
  const std::string png = make_png(40, 30, 5);
  xclip_in("image/png", png);
  const Json image = ok("handle_text_paste_shortcut");
  EXPECT_EQ(image["kind"], "image");
  EXPECT_EQ(image["history_kind"], "paste");
  EXPECT_EQ(slurp(image["primary_path"]), png);
  EXPECT_EQ(ok("handle_text_paste_shortcut")["reused"], true);
  // With pasted images sent to recognition, the next one becomes an OCR record instead.
  settings["text_paste_images_to_ocr"] = true;
  ok("save_settings", {{"settingsData", settings}});
  xclip_in("image/png", make_png(36, 24, 11));
  const Json ocr = ok("handle_text_paste_shortcut");
  EXPECT_EQ(ocr["kind"], "image");
  EXPECT_EQ(ocr["history_kind"], "ocr");
  EXPECT_TRUE(ocr["ocr_record_id"].is_string()) << ocr;
  EXPECT_TRUE(ocr["primary_path"].get<std::string>().starts_with(data_dir() + "/assets/ocr/")) << ocr;
  EXPECT_EQ(events("workspace-content-added").back()["workspace"], "image");
  settle();
  EXPECT_EQ(count_occurrences("words selected in an editor", "/assets"), 1u);
  EXPECT_TRUE(events("clipboard-collection-saved").empty()) << "filed by the shortcut, not collected again";

  // Blank text only: nothing to file.
  xclip_in("UTF8_STRING", "  \n\t ");
  EXPECT_EQ(ok("handle_text_paste_shortcut")["kind"], "empty");
}

TEST_F(ClipboardDesktop, TextSavedByHandReusesWhatTheCollectorJustFiled) {
  settle();
  xclip_in("UTF8_STRING", "copied, then pasted into the program");
  ASSERT_TRUE(wait_for_events("clipboard-collection-saved", 1));
  // Pasted into the program moments later: the collected record is kept, not written again.
  const Json path = ok("save_text_snippet", {{"content", "copied, then pasted into the program"}});
  ASSERT_TRUE(path.is_string()) << path;
  EXPECT_EQ(slurp(path), "copied, then pasted into the program");
  const auto promoted = events("clipboard-collection-promoted");
  ASSERT_EQ(promoted.size(), 1u);
  EXPECT_EQ(promoted[0]["ids"].size(), 1u);
  EXPECT_EQ(ok("save_text_snippet", {{"content", "copied, then pasted into the program"}}), path);
  EXPECT_EQ(count_occurrences("copied, then pasted into the program", "/assets"), 1u);
  // Another text is a new item of its own.
  const Json other = ok("save_text_snippet", {{"content", "typed by hand"}});
  EXPECT_NE(other, path);
  EXPECT_EQ(slurp(other), "typed by hand");
}

}  // namespace
}  // namespace tessmark

namespace tessmark {
namespace {

// Backups on, at most 1 MiB each; collection off until a test switches it on.
class PathReferenceDesktop : public ClipboardDesktop {
 protected:
  PathReferenceDesktop() {
    settings_text = R"({"clipboard_collection_enabled": false, "text_paste_shortcut_enabled": false,
      "path_ref_shortcut_enabled": false, "screenshot_shortcut_enabled": false,
      "path_ref_also_backup": true, "path_ref_max_backup_mb": 1})";
  }
  std::string file(const std::string& name, const std::string& bytes) {
    const std::string path = home / name;
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream(path, std::ios::binary) << bytes;
    return path;
  }
  std::size_t backups() {
    std::size_t n = 0;
    if (!std::filesystem::exists(data_dir() + "/assets/path")) return 0;
    for (const auto& e : std::filesystem::recursive_directory_iterator(data_dir() + "/assets/path"))
      n += e.is_regular_file() ? 1 : 0;
    return n;
  }
};

TEST_F(PathReferenceDesktop, SelectedFilesBecomeReferencesWithVerifiedBackups) {
  const std::string small = file("docs/notes.txt", "notes kept by reference");
  const std::string exact = file("docs/exact.bin", std::string(1'048'576, 'e'));
  // An editor-like window holding three entries, two of them the same file.
  std::vector<std::string> args = {testing::build_dir() + "/tests/clipboard_collection/clip_owner", "--window",
                                   "--file", small, "--file", home / "docs/../docs/notes.txt", "--file", exact};
  owners.push_back(std::make_unique<testing::Child>(args, x.env()));
  const std::string window = owners.back()->read_line();
  ASSERT_FALSE(window.empty());
  ASSERT_EQ(testing::run_process({"/usr/bin/xdotool", "windowfocus", "--sync", window}, "", x.env()).exit_code, 0);
  ASSERT_EQ(testing::run_process({"/usr/bin/xdotool", "getwindowfocus"}, "", x.env()).out, window + "\n");
  auto context = [&](std::int64_t age_ms = 0) {
    const auto now = std::chrono::duration_cast<std::chrono::milliseconds>(
                         std::chrono::system_clock::now().time_since_epoch()).count();
    return Json{{"target", std::stoull(window)}, {"capturedAt", now - age_ms}};
  };
  // The collector watches too: what the shortcut files it must not file again.
  ok("set_clipboard_collection_enabled", {{"enabled", true}});

  // The selection is copied (Ctrl+C into the window), each file referenced once, backed up.
  const Json first = ok("handle_path_reference_shortcut", {{"shortcutContext", context()}});
  ASSERT_EQ(first["kind"], "path") << first;
  EXPECT_EQ(first["count"], 2);
  EXPECT_EQ(first["reused"], false);
  EXPECT_EQ(first["has_backup"], true);
  ASSERT_EQ(first["paths"].size(), 2u);
  ASSERT_EQ(first["record_ids"].size(), 2u);
  EXPECT_TRUE(first["record_ids"][0].get<std::string>().starts_with("path-"));
  // The answer names the backups, which hold the files' bytes (a file of exactly the limit too).
  EXPECT_TRUE(first["paths"][0].get<std::string>().starts_with(data_dir() + "/assets/path/")) << first;
  EXPECT_TRUE(first["paths"][0].get<std::string>().ends_with("_notes.txt")) << first;
  EXPECT_EQ(slurp(first["paths"][0]), slurp(small));
  EXPECT_EQ(slurp(first["paths"][1]), slurp(exact));
  EXPECT_EQ(backups(), 2u);
  ASSERT_FALSE(events("workspace-content-added").empty());
  EXPECT_EQ(events("workspace-content-added").back(), (Json{{"workspace", "path"}, {"source", "manual"}}));
  Json listed = ok("query_active_path_references");
  EXPECT_EQ(listed["total"], 2);

  // Pressed again on the same selection: the copy bumps the clipboard, the content is the same.
  const Json again = ok("handle_path_reference_shortcut", {{"shortcutContext", context()}});
  EXPECT_EQ(again["reused"], true);
  EXPECT_EQ(again["record_ids"], first["record_ids"]);
  EXPECT_EQ(again["paths"], first["paths"]);
  // The collector files none of it a second time.
  settle();
  EXPECT_EQ(ok("query_active_path_references")["total"], 2);
  EXPECT_EQ(backups(), 2u);

  // The press must be recent and land in a window.
  EXPECT_EQ(call("handle_path_reference_shortcut", {{"shortcutContext", context(2500)}})["err"], "__SELECTION_FOCUS_CHANGED__");
  EXPECT_EQ(call("handle_path_reference_shortcut", {{"shortcutContext", Json{{"target", 0}, {"capturedAt", 1}}}})["err"],
            "__SELECTION_FOCUS_CHANGED__");
  EXPECT_TRUE(call("handle_path_reference_shortcut", {{"shortcutContext", Json::array({1})}}).contains("err"));
}

TEST_F(PathReferenceDesktop, RefusalsWriteNothing) {
  // One byte over the backup limit: refused before anything is copied or stored.
  const std::string big = file("big.bin", std::string(1'048'577, 'b'));
  const std::string fine = file("fine.txt", "fine");
  owner({"--file", fine, "--file", big});
  EXPECT_EQ(call("handle_path_reference_shortcut")["err"], "__OVER_SIZE__");
  // A file that is gone fails the whole list with the system's text.
  owner({"--file", fine, "--file", home / "missing.txt"});
  const Json missing = call("handle_path_reference_shortcut");
  EXPECT_EQ(missing["err"], "No such file or directory") << missing;
  EXPECT_EQ(backups(), 0u);
  EXPECT_EQ(ok("query_active_path_references")["total"], 0);
  // No files on the clipboard at all.
  xclip_in("UTF8_STRING", "just words");
  EXPECT_EQ(ok("handle_path_reference_shortcut"),
            (Json{{"kind", "empty"}, {"paths", Json::array()}, {"count", 0}, {"has_backup", false}, {"reused", false},
                  {"record_ids", Json::array()}}));
  EXPECT_TRUE(events("workspace-content-added").empty());
}


TEST_F(ClipboardDesktop, CollectedTextIsJudgedForPrivacyInItsOwnWrite) {
  Json settings = ok("load_settings");
  settings["privacy_management"]["clipboard_mode"] = "detect";
  ok("save_settings", {{"settingsData", settings}});
  xclip_in("UTF8_STRING", "reach me at eve@example.net today");
  ASSERT_TRUE(wait_for_events("clipboard-collection-saved", 1));
  xclip_in("UTF8_STRING", "an ordinary note");
  ASSERT_TRUE(wait_for_events("clipboard-collection-saved", 2));

  const std::string secret = paste_id_of("reach me at eve@example.net today");
  const std::string plain = paste_id_of("an ordinary note");
  ASSERT_FALSE(secret.empty());
  ASSERT_FALSE(plain.empty());
  const Json states = ok("privacy_management_record_states", {{"kind", "paste"}, {"recordIds", {secret, plain}}});
  EXPECT_EQ(states[secret]["tagIds"], Json::array({"system:private"}));
  EXPECT_EQ(states[plain]["tagIds"], Json::array());
  const Json concealed = Json::array({{{"text", "reach me at "}, {"concealed", false}},
                                      {{"text", "[REDACTED]"}, {"concealed", true}},
                                      {{"text", " today"}, {"concealed", false}}});
  EXPECT_EQ(ok("privacy_management_text_preview", {{"kind", "paste"}, {"recordId", secret}}), concealed);
  EXPECT_TRUE(ok("privacy_management_text_preview", {{"kind", "paste"}, {"recordId", plain}}).is_null());
}

}  // namespace
}  // namespace tessmark
