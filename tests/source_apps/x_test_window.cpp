// A plain X client for the desktop tests: one top-level window of the size (and, without
// a window manager, at the place) asked for,
// with WM_CLASS and _NET_WM_PID set as ordinary toolkits set them (a sixth argument "nopid"
// leaves _NET_WM_PID out, as some programs do). Prints "mapped" once it is on screen and lives
// until its standard input closes.
#include <unistd.h>
#include <xcb/xcb.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {
xcb_atom_t atom(xcb_connection_t* c, const char* name) {
  auto* r = xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, static_cast<std::uint16_t>(std::strlen(name)), name), nullptr);
  const xcb_atom_t a = r ? r->atom : XCB_NONE;
  std::free(r);
  return a;
}
}  // namespace

int main(int argc, char** argv) {
  const std::string name = argc > 1 ? argv[1] : "testwindow";
  const std::uint16_t width = static_cast<std::uint16_t>(argc > 2 ? std::atoi(argv[2]) : 400);
  const std::uint16_t height = static_cast<std::uint16_t>(argc > 3 ? std::atoi(argv[3]) : 300);
  const std::int16_t x = static_cast<std::int16_t>(argc > 4 ? std::atoi(argv[4]) : 0);
  const std::int16_t y = static_cast<std::int16_t>(argc > 5 ? std::atoi(argv[5]) : 0);
  xcb_connection_t* c = xcb_connect(nullptr, nullptr);
  if (xcb_connection_has_error(c)) return 1;
  xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
  const xcb_window_t w = xcb_generate_id(c);
  const std::uint32_t values[] = {screen->white_pixel, XCB_EVENT_MASK_EXPOSURE | XCB_EVENT_MASK_STRUCTURE_NOTIFY};
  xcb_create_window(c, XCB_COPY_FROM_PARENT, w, screen->root, x, y, width, height, 0, XCB_WINDOW_CLASS_INPUT_OUTPUT,
                    screen->root_visual, XCB_CW_BACK_PIXEL | XCB_CW_EVENT_MASK, values);
  const std::string wm_class = name + '\0' + name + '\0';
  xcb_change_property(c, XCB_PROP_MODE_REPLACE, w, XCB_ATOM_WM_CLASS, XCB_ATOM_STRING, 8,
                      static_cast<std::uint32_t>(wm_class.size()), wm_class.data());
  xcb_change_property(c, XCB_PROP_MODE_REPLACE, w, XCB_ATOM_WM_NAME, XCB_ATOM_STRING, 8,
                      static_cast<std::uint32_t>(name.size()), name.data());
  const std::uint32_t pid = static_cast<std::uint32_t>(::getpid());
  if (!(argc > 6 && std::string(argv[6]) == "nopid"))
    xcb_change_property(c, XCB_PROP_MODE_REPLACE, w, atom(c, "_NET_WM_PID"), XCB_ATOM_CARDINAL, 32, 1, &pid);
  xcb_map_window(c, w);
  xcb_flush(c);
  while (xcb_generic_event_t* e = xcb_wait_for_event(c)) {
    const bool mapped = (e->response_type & 0x7f) == XCB_MAP_NOTIFY;
    std::free(e);
    if (mapped) break;
  }
  std::printf("mapped\n");
  std::fflush(stdout);
  char buf[64];
  while (::read(0, buf, sizeof buf) > 0) {
  }
  xcb_disconnect(c);
  return 0;
}
