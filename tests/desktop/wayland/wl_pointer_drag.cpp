// Drags with the left button on the Wayland desktop in WAYLAND_DISPLAY through a virtual
// pointer of its own: press at X0 Y0, move to X1 Y1 in steps, release. Or turns the wheel
// down NOTCHES clicks at X Y, one every PAUSE_MS. Coordinates are in an output of WIDTH x HEIGHT.
//   wl_pointer_drag WIDTH HEIGHT X0 Y0 X1 Y1
//   wl_pointer_drag WIDTH HEIGHT wheel X Y NOTCHES PAUSE_MS
#include <wayland-client.h>

#include <cstdlib>
#include <cstring>
#include <thread>

#include "wlr-virtual-pointer-unstable-v1-client-protocol.h"

namespace {

struct Globals {
  wl_seat* seat = nullptr;
  zwlr_virtual_pointer_manager_v1* manager = nullptr;
};

void on_global(void* data, wl_registry* registry, std::uint32_t name, const char* interface, std::uint32_t) {
  auto* g = static_cast<Globals*>(data);
  if (std::strcmp(interface, wl_seat_interface.name) == 0 && !g->seat)
    g->seat = static_cast<wl_seat*>(wl_registry_bind(registry, name, &wl_seat_interface, 1));
  if (std::strcmp(interface, zwlr_virtual_pointer_manager_v1_interface.name) == 0)
    g->manager = static_cast<zwlr_virtual_pointer_manager_v1*>(
        wl_registry_bind(registry, name, &zwlr_virtual_pointer_manager_v1_interface, 1));
}
void on_remove(void*, wl_registry*, std::uint32_t) {}
const wl_registry_listener kListener{on_global, on_remove};

}  // namespace

int main(int argc, char** argv) {
  const bool wheel = argc == 8 && std::strcmp(argv[3], "wheel") == 0;
  if (argc != 7 && !wheel) return 2;
  const int a = wheel ? 4 : 3;
  const unsigned w = std::atoi(argv[1]), h = std::atoi(argv[2]);
  const int x0 = std::atoi(argv[a]), y0 = std::atoi(argv[a + 1]), x1 = std::atoi(argv[a + 2]), y1 = std::atoi(argv[a + 3]);
  wl_display* display = wl_display_connect(nullptr);
  if (!display) return 3;
  Globals g;
  wl_registry* registry = wl_display_get_registry(display);
  wl_registry_add_listener(registry, &kListener, &g);
  wl_display_roundtrip(display);
  if (!g.manager) return 4;
  auto* pointer = zwlr_virtual_pointer_manager_v1_create_virtual_pointer(g.manager, g.seat);
  std::uint32_t time = 1;
  auto step = [&] {
    zwlr_virtual_pointer_v1_frame(pointer);
    wl_display_roundtrip(display);
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    time += 30;
  };
  auto move = [&](int x, int y) { zwlr_virtual_pointer_v1_motion_absolute(pointer, time, x, y, w, h); };
  constexpr std::uint32_t kLeftButton = 0x110;
  // The device appears to clients a moment after it is made: a few moves first.
  for (int i = 0; i < 10; ++i) move(x0 + (i % 2), y0), step();
  move(x0, y0), step();
  if (wheel) {
    // One notch is 15 units of scroll, as a mouse wheel reports it.
    for (int i = 0; i < x1; ++i) {
      zwlr_virtual_pointer_v1_axis_source(pointer, WL_POINTER_AXIS_SOURCE_WHEEL);
      zwlr_virtual_pointer_v1_axis_discrete(pointer, time, WL_POINTER_AXIS_VERTICAL_SCROLL, wl_fixed_from_int(15), 1);
      step();
      std::this_thread::sleep_for(std::chrono::milliseconds(y1));
    }
    wl_display_disconnect(display);
    return 0;
  }
  zwlr_virtual_pointer_v1_button(pointer, time, kLeftButton, 1), step();
  for (int i = 1; i <= 12; ++i) move(x0 + (x1 - x0) * i / 12, y0 + (y1 - y0) * i / 12), step();
  zwlr_virtual_pointer_v1_button(pointer, time, kLeftButton, 0), step();
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  wl_display_disconnect(display);
  return 0;
}
