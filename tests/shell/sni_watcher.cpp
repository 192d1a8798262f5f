// A minimal StatusNotifierWatcher for the tray test: owns the watcher's name on the
// session bus and writes "<sender> <item>" for every registered tray item to argv[1].
#include <gio/gio.h>

#include <cstdio>
#include <string>

namespace {

// Runs on a GLib main loop: main parses this XML, asks for the bus name and then leaves the work
// to callbacks. Method calls go to on_call and property reads to on_get, both declared by the
// interface below. The callbacks get no user data, so the output path, parsed interface and loop
// are globals that must be set before the loop starts.
const char* kIntrospection = R"(<node>
  <interface name="org.kde.StatusNotifierWatcher">
    <method name="RegisterStatusNotifierItem"><arg type="s" direction="in"/></method>
    <method name="RegisterStatusNotifierHost"><arg type="s" direction="in"/></method>
    <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
    <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
    <property name="ProtocolVersion" type="i" access="read"/>
    <signal name="StatusNotifierItemRegistered"><arg type="s"/></signal>
    <signal name="StatusNotifierHostRegistered"/>
  </interface>
</node>)";

std::string g_out;
std::string g_items;
GMainLoop* g_loop = nullptr;
GDBusNodeInfo* g_info = nullptr;

void on_call(GDBusConnection*, const gchar* sender, const gchar*, const gchar*, const gchar* method, GVariant* params,
             GDBusMethodInvocation* invocation, gpointer) {
  if (g_strcmp0(method, "RegisterStatusNotifierItem") == 0) {
    const gchar* item = nullptr;
    g_variant_get(params, "(&s)", &item);
    // Append mode keeps earlier registrations, and closing the file before the reply means a
    // caller that has its answer can already find its line.
    if (FILE* f = std::fopen(g_out.c_str(), "a")) {
      std::fprintf(f, "%s %s\n", sender, item);
      std::fclose(f);
    }
    g_items = std::string(sender) + (item && item[0] == '/' ? item : "");
  }
  // Every method gets this empty reply, host registration included; without it the caller would
  // wait until its timeout.
  g_dbus_method_invocation_return_value(invocation, nullptr);
}

GVariant* on_get(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* property, GError**, gpointer) {
  // Reports a host although none is tracked, so an item that checks this first still goes ahead.
  if (g_strcmp0(property, "IsStatusNotifierHostRegistered") == 0) return g_variant_new_boolean(TRUE);
  if (g_strcmp0(property, "ProtocolVersion") == 0) return g_variant_new_int32(0);
  const gchar* none[] = {nullptr};
  return g_variant_new_strv(none, -1);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  g_out = argv[1];
  g_info = g_dbus_node_info_new_for_xml(kIntrospection, nullptr);
  g_loop = g_main_loop_new(nullptr, FALSE);
  // The object is exported once the bus is connected, before the name is acquired, so clients that
  // see the name can call it. Failing to connect or to get the name ends the loop too, without a
  // ".ready" file.
  g_bus_own_name(
      G_BUS_TYPE_SESSION, "org.kde.StatusNotifierWatcher", G_BUS_NAME_OWNER_FLAGS_NONE,
      [](GDBusConnection* bus, const gchar*, gpointer) {
        static const GDBusInterfaceVTable vtable = {on_call, on_get, nullptr, {}};
        g_dbus_connection_register_object(bus, "/StatusNotifierWatcher", g_info->interfaces[0], &vtable, nullptr, nullptr,
                                          nullptr);
      },
      [](GDBusConnection*, const gchar*, gpointer) {
        // The name is ours: tell the test.
        if (FILE* f = std::fopen((g_out + ".ready").c_str(), "w")) std::fclose(f);
      },
      [](GDBusConnection*, const gchar*, gpointer) { g_main_loop_quit(g_loop); }, nullptr, nullptr);
  g_main_loop_run(g_loop);
  return 0;
}
