// A minimal XEmbed system tray for the tray test: owns _NET_SYSTEM_TRAY_S0, announces itself
// with MANAGER, and embeds every icon that asks to dock in a socket of its own window. Writes
// "<icon window>" to argv[1] for each docked icon, and argv[1].ready once it owns the selection.
#include <gdk/gdkx.h>
#include <gtk/gtk.h>
#include <gtk/gtkx.h>

#include <cstdio>
#include <string>

namespace {

std::string g_out;
// Stays None until main interns the atom, which it does before installing on_event, so the filter
// compares message types with a real atom.
Atom g_opcode = None;
GtkWidget* g_box = nullptr;

constexpr long kRequestDock = 0;

// Sees the native events of the tray window. A dock request has opcode 0 in data.l[1] and the
// icon's window id in data.l[2]. Everything else passes on to GDK; a handled request stops here.
GdkFilterReturn on_event(GdkXEvent* native, GdkEvent*, gpointer) {
  auto* xev = static_cast<XEvent*>(native);
  if (xev->type != ClientMessage || xev->xclient.message_type != g_opcode || xev->xclient.data.l[1] != kRequestDock)
    return GDK_FILTER_CONTINUE;
  const auto icon = static_cast<Window>(xev->xclient.data.l[2]);
  GtkWidget* socket = gtk_socket_new();
  gtk_widget_set_size_request(socket, 24, 24);
  gtk_box_pack_start(GTK_BOX(g_box), socket, FALSE, FALSE, 0);
  gtk_widget_show(socket);
  // The socket must already sit inside a toplevel when it takes a foreign window, so packing and
  // showing come first.
  gtk_socket_add_id(GTK_SOCKET(socket), icon);
  if (FILE* f = std::fopen(g_out.c_str(), "a")) {
    std::fprintf(f, "%lu\n", static_cast<unsigned long>(icon));
    std::fclose(f);
  }
  return GDK_FILTER_REMOVE;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  g_out = argv[1];
  gtk_init(&argc, &argv);
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), "stand-in tray");
  gtk_window_move(GTK_WINDOW(window), 0, 0);
  g_box = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 0);
  gtk_container_add(GTK_CONTAINER(window), g_box);
  gtk_widget_show_all(window);

  // The GdkWindow exists only once the widget is realized, which gtk_widget_show_all has done by
  // now.
  GdkWindow* gdk_window = gtk_widget_get_window(window);
  Display* display = GDK_DISPLAY_XDISPLAY(gdk_window_get_display(gdk_window));
  const Window owner = GDK_WINDOW_XID(gdk_window);
  const Window root = DefaultRootWindow(display);
  const Atom selection = XInternAtom(display, "_NET_SYSTEM_TRAY_S0", False);
  g_opcode = XInternAtom(display, "_NET_SYSTEM_TRAY_OPCODE", False);
  XSetSelectionOwner(display, selection, owner, CurrentTime);
  // XSetSelectionOwner returns no verdict, so the owner is read back from the server. Exit code 3
  // means the selection was not won, 2 a missing argument.
  if (XGetSelectionOwner(display, selection) != owner) return 3;
  gdk_window_add_filter(gdk_window, on_event, nullptr);

  XClientMessageEvent manager{};
  manager.type = ClientMessage;
  manager.window = root;
  manager.message_type = XInternAtom(display, "MANAGER", False);
  manager.format = 32;
  manager.data.l[0] = CurrentTime;
  manager.data.l[1] = static_cast<long>(selection);
  manager.data.l[2] = static_cast<long>(owner);
  XSendEvent(display, root, False, StructureNotifyMask, reinterpret_cast<XEvent*>(&manager));
  XFlush(display);
  // Created last, when the selection is held, the filter is installed and MANAGER is flushed. A
  // dock request sent before gtk_main starts waits in the event queue.
  if (FILE* f = std::fopen((g_out + ".ready").c_str(), "w")) std::fclose(f);
  gtk_main();
  return 0;
}
