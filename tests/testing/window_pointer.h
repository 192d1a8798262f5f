// Real pointer input on the main window, as a user gives it: a page point becomes a display
// point through the window's place on the display (xdotool), and openbox started on the
// display beforehand gives the window manager that moves and sizes windows.
#pragma once
#include <sstream>
#include <string>
#include <vector>

#include "testing/app_page_test.h"
#include "testing/process.h"

namespace tessmark {

// A shell command for AppPageTest::start's `before_app`: openbox on the display, waited for.
inline const char* kWithOpenbox =
    " && (openbox >/dev/null 2>&1 &) && for i in $(seq 400); do xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null"
    " | grep -q 'window id' && break; sleep 0.05; done";

struct WindowPlace {
  std::string id;
  int x = 0, y = 0, width = 0, height = 0;
};

// The main window's place on the display; an empty id when it is not shown.
inline WindowPlace main_window_place(const std::vector<std::string>& x_env) {
  WindowPlace place;
  const auto found = testing::run_process({"/usr/bin/xdotool", "search", "--onlyvisible", "--name", "^Tessmark$"}, "", x_env);
  if (found.exit_code != 0) return place;
  place.id = found.out.substr(0, found.out.find('\n'));
  std::istringstream geometry(testing::run_process({"/usr/bin/xdotool", "getwindowgeometry", "--shell", place.id}, "", x_env).out);
  for (std::string line; std::getline(geometry, line);) {
    const auto eq = line.find('=');
    if (eq == std::string::npos) continue;
    const std::string name = line.substr(0, eq);
    const int value = std::atoi(line.c_str() + eq + 1);
    if (name == "X") place.x = value;
    if (name == "Y") place.y = value;
    if (name == "WIDTH") place.width = value;
    if (name == "HEIGHT") place.height = value;
  }
  return place;
}

// The centre of the first element `selector` matches, in page pixels ({"x","y"}), or null.
inline std::string centre_of_script(const std::string& selector) {
  return "const el = document.querySelector(" + json_compact(Json(selector)) + R"();
    if (!el) return null;
    const r = el.getBoundingClientRect();
    return {x: Math.round(r.left + r.width / 2), y: Math.round(r.top + r.height / 2)};)";
}

}  // namespace tessmark
