// Another X client holding a key: grabs KEYSYM with the modifiers named after
// it ("ctrl", "alt", "shift", "super") on the root window, says "grabbed" or
// "refused" on standard output, and keeps the grab until standard input closes.
#include <X11/XKBlib.h>
#include <X11/Xlib.h>

#include <cstdio>
#include <cstring>
#include <unistd.h>

namespace {
bool refused = false;
int on_error(Display*, XErrorEvent* e) {
  if (e->error_code == BadAccess) refused = true;
  return 0;
}
}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  Display* display = XOpenDisplay(nullptr);
  if (!display) return 3;
  XSetErrorHandler(on_error);
  const KeySym sym = XStringToKeysym(argv[1]);
  const KeyCode code = XKeysymToKeycode(display, sym);
  if (!code) return 4;
  unsigned mods = 0;
  for (int i = 2; i < argc; ++i) {
    if (!std::strcmp(argv[i], "ctrl")) mods |= ControlMask;
    if (!std::strcmp(argv[i], "shift")) mods |= ShiftMask;
    if (!std::strcmp(argv[i], "alt")) mods |= Mod1Mask;
    if (!std::strcmp(argv[i], "super")) mods |= Mod4Mask;
  }
  XGrabKey(display, code, mods, DefaultRootWindow(display), True, GrabModeAsync, GrabModeAsync);
  XSync(display, False);
  std::printf(refused ? "refused\n" : "grabbed\n");
  std::fflush(stdout);
  char buf[64];
  while (read(0, buf, sizeof buf) > 0) {
  }
  XCloseDisplay(display);
  return 0;
}
