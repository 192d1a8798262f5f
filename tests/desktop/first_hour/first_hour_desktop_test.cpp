// A new user's first hour in the running application, at 900 × 550 in both languages
// (frontend/tests/browser/first_hour_page.mjs): restored records keep their time, a private
// record takes no other record's text into the preview, tags with room show, counts take the
// plural ("1 line"), the export leaves private records out, a delete's undo lasts, the archive's
// search box keeps its width, the year's calendar shows, no administrator choice, no "Running"
// journal switched off, no maker link or code without a configured address, a refusal over
// unreviewed AI changes in a sentence, opaque option lists naming system tags in the language, a
// private card's time on one line, a group browser whose members sit in one row, files
// imported together numbered as their group without a reload; and all the while,
// with LAN sync never configured, nothing is announced on the network.
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include "testing/running_app.h"

namespace tessmark {
namespace {

// The UDP sockets of the application's own process bound to `port` (IPv4 or IPv6).
int udp_sockets_on(const RunningApp& app, int port) {
  const auto pids = app.group_processes("tessmark");
  int found = 0;
  for (pid_t pid : pids) {
    const std::string proc = "/proc/" + std::to_string(pid);
    std::set<std::string> inodes;
    std::error_code ec;
    for (const auto& fd : std::filesystem::directory_iterator(proc + "/fd", ec)) {
      const std::string target = std::filesystem::read_symlink(fd.path(), ec).string();
      if (target.starts_with("socket:[")) inodes.insert(target.substr(8, target.size() - 9));
    }
    for (const char* table : {"/net/udp", "/net/udp6"}) {
      std::istringstream lines(slurp(proc + table));
      std::string line;
      std::getline(lines, line);
      while (std::getline(lines, line)) {
        std::istringstream fields(line);
        std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
        fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode;
        const auto colon = local.rfind(':');
        if (colon != std::string::npos && std::stoi(local.substr(colon + 1), nullptr, 16) == port && inodes.count(inode)) ++found;
      }
    }
  }
  return found;
}

TEST(FirstHour, RecordListsAndExportKeepFactsAndPrivacyAndNothingIsAnnounced) {
  testing::TempDir home;
  AppDisplay display;
  display.lan_unset = true;
  RunningApp app(home, display);
  ASSERT_TRUE(app.connect()) << app.log();
  ASSERT_TRUE(app.wait_for([&] { return app.window("main")["ready"] == true; })) << app.log();
  const std::string shots = home / "shots";
  std::filesystem::create_directories(shots);
  auto browser = run_browser_page(app, "first_hour_page.mjs", {shots});
  expect_page_plan(browser, 34);
  if (const char* keep = std::getenv("TESSMARK_SCREENSHOT_DIR"))
    for (const auto& shot : std::filesystem::directory_iterator(shots))
      std::filesystem::copy_file(shot.path(), std::filesystem::path(keep) / shot.path().filename(),
                                 std::filesystem::copy_options::overwrite_existing);

  // The lists, the settings and the export were used, the LAN drawer never opened: LAN sync
  // stays unconfigured and no mDNS socket is open.
  EXPECT_FALSE(std::filesystem::exists(home / ".pix_hub/lan-network-settings.json"))
      << slurp(home / ".pix_hub/lan-network-settings.json");
  EXPECT_FALSE(app.group_processes("tessmark").empty());
  EXPECT_EQ(udp_sockets_on(app, 5353), 0);
}

}  // namespace
}  // namespace tessmark
