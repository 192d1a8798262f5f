// Test helper run on a fresh Xvfb: splits the root window into RandR monitors
// ("WxH+X+Y" each, the first primary) and paints a known pattern as the root
// window's background, which the server repaints itself when windows move away.
// Start Xvfb with -noreset: the monitors vanish when the last client leaves otherwise.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/Xrandr.h>

#include <cstdio>
#include <cstdlib>
#include <vector>

#include "frozen_capture/test_pattern.h"

int main(int argc, char** argv) {
  Display* d = XOpenDisplay(nullptr);
  if (!d) {
    std::fprintf(stderr, "x_test_screen: no display\n");
    return 1;
  }
  Window root = DefaultRootWindow(d);
  XRRScreenResources* res = XRRGetScreenResources(d, root);
  for (int i = 1; i < argc; ++i) {
    unsigned w = 0, h = 0;
    int x = 0, y = 0;
    if (std::sscanf(argv[i], "%ux%u+%d+%d", &w, &h, &x, &y) != 4) return 2;
    // The first monitor takes the server's output, which retires its automatic monitor.
    XRRMonitorInfo* m = XRRAllocateMonitor(d, i == 1 && res && res->noutput > 0 ? 1 : 0);
    char name[16];
    std::snprintf(name, sizeof name, "TEST-%d", i - 1);
    m->name = XInternAtom(d, name, False);
    m->x = x;
    m->y = y;
    m->width = static_cast<int>(w);
    m->height = static_cast<int>(h);
    m->mwidth = static_cast<int>(w * 254 / 960);  // 96 DPI
    m->mheight = static_cast<int>(h * 254 / 960);
    m->primary = i == 1;
    if (m->noutput) m->outputs[0] = res->outputs[0];
    XRRSetMonitor(d, root, m);
    XRRFreeMonitors(m);
  }
  const int sw = DisplayWidth(d, DefaultScreen(d)), sh = DisplayHeight(d, DefaultScreen(d));
  std::vector<char> data(static_cast<std::size_t>(sw) * sh * 4);
  for (int y = 0; y < sh; ++y)
    for (int x = 0; x < sw; ++x) {
      const auto p = tessmark::test_pattern(x, y);
      char* q = data.data() + (static_cast<std::size_t>(y) * sw + x) * 4;
      q[0] = static_cast<char>(p[2]);
      q[1] = static_cast<char>(p[1]);
      q[2] = static_cast<char>(p[0]);
      q[3] = 0;
    }
  XImage* image = XCreateImage(d, DefaultVisual(d, DefaultScreen(d)), DefaultDepth(d, DefaultScreen(d)), ZPixmap, 0,
                               data.data(), sw, sh, 32, sw * 4);
  Pixmap pixmap = XCreatePixmap(d, root, sw, sh, DefaultDepth(d, DefaultScreen(d)));
  GC gc = XCreateGC(d, pixmap, 0, nullptr);
  XPutImage(d, pixmap, gc, image, 0, 0, 0, 0, sw, sh);
  XSetWindowBackgroundPixmap(d, root, pixmap);
  XClearWindow(d, root);
  XFreeGC(d, gc);
  XFreePixmap(d, pixmap);
  image->data = nullptr;
  XDestroyImage(image);
  XSync(d, False);
  XCloseDisplay(d);
  return 0;
}
