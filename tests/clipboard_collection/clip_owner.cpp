// Another program's clipboard for the desktop tests: puts what its arguments name on the
// CLIPBOARD selection (--text FILE, --png FILE, --file PATH..., --secret marks it the way
// password managers do), prints "owned", and serves it until its standard input closes.
// With --window it is instead a focused window that copies that content on Ctrl+C, as an
// editor copies its selection; it prints its window id first.
#include <poll.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>

#include "platform/clipboard.h"

namespace {

int run_window(const tessmark::platform::ClipboardContent& content) {
  int number = 0;
  xcb_connection_t* c = xcb_connect(nullptr, &number);
  if (!c || xcb_connection_has_error(c)) return 1;
  xcb_screen_iterator_t it = xcb_setup_roots_iterator(xcb_get_setup(c));
  for (int i = 0; i < number && it.rem; ++i) xcb_screen_next(&it);
  const xcb_window_t window = xcb_generate_id(c);
  const std::uint32_t values[] = {it.data->white_pixel, XCB_EVENT_MASK_KEY_PRESS};
  xcb_create_window(c, XCB_COPY_FROM_PARENT, window, it.data->root, 10, 10, 200, 100, 0, XCB_WINDOW_CLASS_INPUT_OUTPUT,
                    it.data->root_visual, XCB_CW_BACK_PIXEL | XCB_CW_EVENT_MASK, values);
  xcb_map_window(c, window);
  xcb_flush(c);
  usleep(100000);
  xcb_set_input_focus(c, XCB_INPUT_FOCUS_POINTER_ROOT, window, XCB_CURRENT_TIME);
  xcb_flush(c);
  std::printf("%u\n", window);
  std::fflush(stdout);
  auto clipboard = tessmark::platform::system_clipboard();
  pollfd fds[2] = {{xcb_get_file_descriptor(c), POLLIN, 0}, {0, POLLIN, 0}};
  for (;;) {
    while (xcb_generic_event_t* event = xcb_poll_for_event(c)) {
      if ((event->response_type & 0x7f) == XCB_KEY_PRESS) {
        auto* key = reinterpret_cast<xcb_key_press_event_t*>(event);
        // Keycode 54 is C on the server's default keymap; Control is state bit 4.
        if ((key->state & XCB_MOD_MASK_CONTROL) && key->detail == 54) (void)clipboard->write(content);
      }
      std::free(event);
    }
    if (xcb_connection_has_error(c)) return 1;
    ::poll(fds, 2, -1);
    if (fds[1].revents) {
      char buf[64];
      if (::read(0, buf, sizeof buf) <= 0) return 0;
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  tessmark::platform::ClipboardContent content;
  bool window = false;
  auto slurp = [](const char* path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  };
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--text" && i + 1 < argc) content.text = slurp(argv[++i]);
    else if (arg == "--png" && i + 1 < argc) content.png = slurp(argv[++i]);
    else if (arg == "--file" && i + 1 < argc) content.file_paths.push_back(argv[++i]);
    else if (arg == "--secret") content.is_concealed = true;
    else if (arg == "--window") window = true;
  }
  if (window) return run_window(content);
  auto clipboard = tessmark::platform::system_clipboard();
  if (auto written = clipboard->write(content); !written) {
    std::printf("failed %s\n", written.error().detail.c_str());
    return 1;
  }
  std::printf("owned\n");
  std::fflush(stdout);
  std::string line;
  while (std::getline(std::cin, line)) {
  }
  return 0;
}
