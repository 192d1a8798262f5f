// The loopback test bridge: lets a browser load the embedded pages and call the
// real back end over HTTP on 127.0.0.1, as the window `main`. Off unless the
// test switch TESSMARK_TEST_BRIDGE names the file that receives its port and token;
// every IPC and control call must carry that random token.
#pragma once
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "shell/ipc.h"

namespace tessmark::shell {

// What the window shell lets a test do to its real windows (all answer an envelope).
struct BridgeControl {
  std::function<Json(const std::string& label, const std::string& script)> eval;
  std::function<Json(const std::string& label, const std::string& png_path)> snapshot;
  std::function<Json(const std::string& label, const Json& emit)> open_window;
  std::function<Json()> windows;
  // A quit as the user asks for it (the tray's quit item); answers at once.
  std::function<Json()> quit;
  // Files taken as picked in the window's file chooser.
  std::function<Json(const std::vector<std::string>& paths)> choose_files;
};

// The path of the switch file, when the switch is on.
std::optional<std::string> test_bridge_switch();

class TestBridge {
 public:
  static Result<std::unique_ptr<TestBridge>> start(Router& router, EventHub& hub, app::AppContext& context,
                                                   BridgeControl control, const std::string& switch_file);
  ~TestBridge();
  int port() const;
  const std::string& token() const;

  struct Impl;

 private:
  explicit TestBridge(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace tessmark::shell
