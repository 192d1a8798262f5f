// Prints the window that owns the CLIPBOARD selection on $DISPLAY, in decimal (0 when none).
#include <X11/Xlib.h>

#include <cstdio>

int main() {
  Display* display = XOpenDisplay(nullptr);
  if (!display) return 2;
  const Window owner = XGetSelectionOwner(display, XInternAtom(display, "CLIPBOARD", False));
  std::printf("%lu\n", static_cast<unsigned long>(owner));
  XCloseDisplay(display);
  return 0;
}
