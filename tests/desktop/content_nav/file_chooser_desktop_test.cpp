// Files picked with the content input's "choose files" in the application's own window: the
// page's file input opens the window's file dialog, the user types the path there, and the file
// becomes the newest file reference; names and sizes the user did not pick are refused.
#include <algorithm>
#include <sstream>
#include <string>
#include <vector>

#include "testing/running_app.h"

namespace tessmark {
namespace {

// The page's answer to a command, or the text it was refused with.
const char* kCall = R"(
  const call = (cmd, args) => window.__TESSMARK_IPC__.invoke(cmd, args).then(
      (answer) => ({answer}), (e) => ({error: String(e?.message ?? e)}));
)";

TEST(ContentNav, FileChosenInTheWindowsDialogBecomesTheNewestFileReference) {
  testing::TempDir home;
  const std::string chosen = home / "inputs/chosen-report.txt";
  std::filesystem::create_directories(home / "inputs");
  std::ofstream(chosen) << "picked in the dialog\n";
  const auto size = std::filesystem::file_size(chosen);

  RunningApp app(home);
  ASSERT_TRUE(app.connect()) << app.log();
  ASSERT_TRUE(app.wait_for([&] { return app.window("main")["ready"] == true; })) << app.log();
  const std::vector<std::string> x_env = {"DISPLAY=" + app.app_environment("DISPLAY"), "XAUTHORITY=" + app.app_environment("XAUTHORITY")};
  auto xdotool = [&](std::vector<std::string> args) {
    args.insert(args.begin(), "/usr/bin/xdotool");
    return testing::run_process(args, "", x_env);
  };

  // Not picked: the page cannot learn the path of any file by its name and size.
  const std::string unpicked = std::string(kCall) + "return await call('resolve_dropped_file_paths', {files: [{name: 'chosen-report.txt', size: " +
                               std::to_string(size) + "}]}).then((r) => r.error ?? JSON.stringify(r.answer));";
  EXPECT_EQ(app.eval("main", unpicked)["ok"], "path_drop_unavailable");

  // The dialog is the one visible window that was not there before the click.
  auto visible = [&] {
    std::vector<std::string> ids;
    std::istringstream lines(xdotool({"search", "--onlyvisible", "--name", ""}).out);
    for (std::string id; std::getline(lines, id);) ids.push_back(id);
    return ids;
  };
  const auto before = visible();
  Json opened = app.eval("main", R"(
    const until = async (find) => { for (let i = 0; i < 200; i++) { const found = find(); if (found) return found; await new Promise((r) => setTimeout(r, 50)); } return null; };
    (await until(() => document.querySelector('[data-workspace-option="paste"]')))?.click();
    const area = await until(() => document.querySelector(".content-input-draft"));
    const button = [...document.querySelectorAll(".content-input-actions button")].find((b) => !b.classList.contains("ant-btn-primary"));
    if (!area || !button) return "no choose button";
    button.click();
    return "clicked";
  )");
  ASSERT_EQ(opened["ok"], "clicked") << opened;

  std::string window;
  ASSERT_TRUE(app.wait_for([&] {
    for (const auto& id : visible())
      if (std::find(before.begin(), before.end(), id) == before.end()) window = id;
    return !window.empty();
  }, 20s)) << app.log();
  // The dialog can be mapped before its location field takes keys (long under load): type the
  // path again, over what an earlier try left, until the dialog closes.
  const auto dialog_closed = [&] {
    const auto now = visible();
    return std::find(now.begin(), now.end(), window) == now.end();
  };
  ASSERT_TRUE(app.wait_for([&] {
    xdotool({"windowfocus", "--sync", window});
    xdotool({"key", "--window", window, "ctrl+l"});
    std::this_thread::sleep_for(300ms);
    xdotool({"key", "ctrl+a"});
    xdotool({"type", "--delay", "20", chosen});
    std::this_thread::sleep_for(300ms);
    xdotool({"key", "Return"});
    return app.wait_for(dialog_closed, 15s);
  }, 90s)) << app.log();

  const std::string newest = std::string(kCall) + R"(
    const r = await call("query_content_records", {query: {kind: null, scope: "history", search: "", tagIds: [], groupsOnly: false,
                                                          onlyFavorites: false, limit: 1, cursor: null}});
    const item = r.answer?.items?.[0]?.record;
    return item ? {kind: item.reference.kind, path: item.record.original_path ?? null} : r;
  )";
  Json top;
  const bool referenced = app.wait_for([&] {
    top = app.eval("main", newest)["ok"];
    return top.is_object() && top.value("path", Json()) == chosen;
  }, 30s);
  EXPECT_TRUE(referenced) << top << "\n" << app.log();
  EXPECT_EQ(top["kind"], "path_ref") << top;

  // The picked file was handed out once; asking again by its name and size is refused.
  EXPECT_EQ(app.eval("main", unpicked)["ok"], "path_drop_unavailable");
}

}  // namespace
}  // namespace tessmark
