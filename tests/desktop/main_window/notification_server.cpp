// A stand-in desktop notification service for the capture-result test: owns the notification
// name on the session bus, offers actions, and writes each notification as one line
// "<id>\t<summary>\t<body>\t<action ids, comma-separated>" to argv[1]. On SIGUSR1 it answers
// the last notification as if the user had picked its "open" action.
#include <gio/gio.h>
#include <glib-unix.h>
#include <unistd.h>

#include <cstdio>
#include <string>

namespace {

// GDBus checks incoming arguments and replies against these signatures, so a change here must go
// together with the child indexes and reply formats in on_call. Notify's fourth, fifth and sixth
// inputs are read there as children 3, 4 and 5.
const char* kIntrospection = R"(<node>
  <interface name="org.freedesktop.Notifications">
    <method name="GetCapabilities"><arg type="as" direction="out"/></method>
    <method name="Notify">
      <arg type="s" direction="in"/><arg type="u" direction="in"/><arg type="s" direction="in"/>
      <arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="as" direction="in"/>
      <arg type="a{sv}" direction="in"/><arg type="i" direction="in"/><arg type="u" direction="out"/>
    </method>
    <method name="CloseNotification"><arg type="u" direction="in"/></method>
    <method name="GetServerInformation">
      <arg type="s" direction="out"/><arg type="s" direction="out"/><arg type="s" direction="out"/><arg type="s" direction="out"/>
    </method>
    <signal name="NotificationClosed"><arg type="u"/><arg type="u"/></signal>
    <signal name="ActionInvoked"><arg type="u"/><arg type="s"/></signal>
  </interface>
</node>)";

// Also the stem of two side files: with "/tmp/n" as argv[1], main writes "/tmp/n.pid" and
// "/tmp/n.ready".
std::string g_out;
GDBusConnection* g_bus = nullptr;
GDBusNodeInfo* g_info = nullptr;
// Zero means nothing was notified yet; the first notification gets id 1, and on_usr1 does nothing
// before that.
guint32 g_last = 0;
std::string g_last_sender;

// Each branch answers the invocation exactly once, which hands it back to GDBus; it must not be
// touched afterwards.
void on_call(GDBusConnection*, const gchar* sender, const gchar*, const gchar*, const gchar* method, GVariant* params,
             GDBusMethodInvocation* invocation, gpointer) {
  if (g_strcmp0(method, "GetCapabilities") == 0) {
    const gchar* caps[] = {"actions", "body", nullptr};
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(^as)", caps));
  } else if (g_strcmp0(method, "GetServerInformation") == 0) {
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(ssss)", "stand-in", "tests", "1", "1.2"));
  } else if (g_strcmp0(method, "Notify") == 0) {
    const gchar *summary = nullptr, *body = nullptr;
    // This child is a new reference and needs the unref below, while the "&s" strings only point
    // into their container and must not be freed.
    GVariant* actions = g_variant_get_child_value(params, 5);
    g_variant_get_child(params, 3, "&s", &summary);
    g_variant_get_child(params, 4, "&s", &body);
    // ["open", "Open", "later", "Later"] becomes "open,later"; an id left without a label at the
    // end is skipped.
    std::string ids;
    // Actions come as id, label pairs.
    for (gsize i = 0; i + 1 < g_variant_n_children(actions); i += 2) {
      const gchar* id = nullptr;
      g_variant_get_child(actions, i, "&s", &id);
      ids += (ids.empty() ? "" : ",") + std::string(id);
    }
    g_variant_unref(actions);
    g_last += 1;
    g_last_sender = sender;
    // Opened and closed for each notification, so the line is written out before the caller
    // receives its id.
    if (FILE* f = std::fopen(g_out.c_str(), "a")) {
      std::fprintf(f, "%u\t%s\t%s\t%s\n", g_last, summary, body, ids.c_str());
      std::fclose(f);
    }
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(u)", g_last));
  } else {
    g_dbus_method_invocation_return_value(invocation, nullptr);
  }
}

// Runs from the main loop rather than inside the raw signal handler, so it can make D-Bus calls
// and read the globals without locking.
gboolean on_usr1(gpointer) {
  if (g_bus && g_last > 0) {
    // Addressed to the last caller's bus name, not broadcast, so other clients don't see it.
    g_dbus_connection_emit_signal(g_bus, g_last_sender.c_str(), "/org/freedesktop/Notifications", "org.freedesktop.Notifications",
                                  "ActionInvoked", g_variant_new("(us)", g_last, "open"), nullptr);
    g_dbus_connection_emit_signal(g_bus, g_last_sender.c_str(), "/org/freedesktop/Notifications", "org.freedesktop.Notifications",
                                  "NotificationClosed", g_variant_new("(uu)", g_last, 2u), nullptr);
    g_dbus_connection_flush_sync(g_bus, nullptr, nullptr);
  }
  // Keeps the source installed, so a later SIGUSR1 is answered too.
  return G_SOURCE_CONTINUE;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  g_out = argv[1];
  if (FILE* f = std::fopen((g_out + ".pid").c_str(), "w")) {
    std::fprintf(f, "%d\n", static_cast<int>(::getpid()));
    std::fclose(f);
  }
  g_info = g_dbus_node_info_new_for_xml(kIntrospection, nullptr);
  GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
  g_unix_signal_add(SIGUSR1, on_usr1, nullptr);
  g_bus_own_name(
      G_BUS_TYPE_SESSION, "org.freedesktop.Notifications", G_BUS_NAME_OWNER_FLAGS_NONE,
      [](GDBusConnection* bus, const gchar*, gpointer) {
        g_bus = bus;
        static const GDBusInterfaceVTable vtable = {on_call, nullptr, nullptr, {}};
        g_dbus_connection_register_object(bus, "/org/freedesktop/Notifications", g_info->interfaces[0], &vtable, nullptr,
                                          nullptr, nullptr);
      },
      [](GDBusConnection*, const gchar*, gpointer) {
        // Written once the name is owned, after the signal source and the object are in place. The
        // pid file comes earlier, when SIGUSR1 would still end the process, so wait for this one
        // before signalling.
        if (FILE* f = std::fopen((g_out + ".ready").c_str(), "w")) std::fclose(f);
      },
      [](GDBusConnection*, const gchar*, gpointer loop) { g_main_loop_quit(static_cast<GMainLoop*>(loop)); }, loop, nullptr);
  // Returns when the name is lost or can't be had, including when there is no session bus; the
  // exit code is 0 even then.
  g_main_loop_run(loop);
  return 0;
}
