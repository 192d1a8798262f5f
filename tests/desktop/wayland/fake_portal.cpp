// A desktop portal of the test's own on the session bus, for what the headless desktop's real
// portal cannot do: ScreenCast (the wlroots backend needs a GPU buffer device the machine lacks)
// and GlobalShortcuts (no backend here implements it).
//   fake_portal [screencast] [shortcuts] [screenshot]
// Screenshot writes grim's PNG of the desktop into the runtime folder. ScreenCast streams the compositor's output, read with grim, through PipeWire. GlobalShortcuts
// keeps what was bound; the test reads it and fires shortcuts through org.tessmark.test.Portal.
#include <gio/gio.h>
#include <gio/gunixfdlist.h>
#include <pipewire/pipewire.h>
#include <spa/param/video/format-utils.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

// Parsed in main, which registers the interfaces one by one with on_call and on_get behind them.
// GDBus checks incoming arguments and replies against these signatures, so a change here needs the
// matching change in the g_variant_new and g_variant_get formats of on_call.
const char* kXml = R"xml(<node>
<interface name="org.freedesktop.portal.ScreenCast">
  <method name="CreateSession"><arg type="a{sv}" direction="in"/><arg type="o" direction="out"/></method>
  <method name="SelectSources"><arg type="o" direction="in"/><arg type="a{sv}" direction="in"/><arg type="o" direction="out"/></method>
  <method name="Start"><arg type="o" direction="in"/><arg type="s" direction="in"/><arg type="a{sv}" direction="in"/><arg type="o" direction="out"/></method>
  <method name="OpenPipeWireRemote"><arg type="o" direction="in"/><arg type="a{sv}" direction="in"/><arg type="h" direction="out"/></method>
  <property name="AvailableSourceTypes" type="u" access="read"/>
  <property name="AvailableCursorModes" type="u" access="read"/>
  <property name="version" type="u" access="read"/>
</interface>
<interface name="org.freedesktop.portal.GlobalShortcuts">
  <method name="CreateSession"><arg type="a{sv}" direction="in"/><arg type="o" direction="out"/></method>
  <method name="BindShortcuts"><arg type="o" direction="in"/><arg type="a(sa{sv})" direction="in"/><arg type="s" direction="in"/><arg type="a{sv}" direction="in"/><arg type="o" direction="out"/></method>
  <method name="ListShortcuts"><arg type="o" direction="in"/><arg type="a{sv}" direction="in"/><arg type="o" direction="out"/></method>
  <signal name="Activated"><arg type="o"/><arg type="s"/><arg type="t"/><arg type="a{sv}"/></signal>
  <signal name="Deactivated"><arg type="o"/><arg type="s"/><arg type="t"/><arg type="a{sv}"/></signal>
  <signal name="ShortcutsChanged"><arg type="o"/><arg type="a(sa{sv})"/></signal>
  <property name="version" type="u" access="read"/>
</interface>
<interface name="org.freedesktop.portal.Screenshot">
  <method name="Screenshot"><arg type="s" direction="in"/><arg type="a{sv}" direction="in"/><arg type="o" direction="out"/></method>
  <property name="version" type="u" access="read"/>
</interface>
<interface name="org.tessmark.test.Portal">
  <method name="Bound"><arg type="s" direction="out"/></method>
  <method name="Activate"><arg type="s" direction="in"/></method>
</interface>
</node>)xml";

// Set in main before any object is registered, so the handlers use it without a check.
GDBusConnection* bus = nullptr;
bool offer_cast = false, offer_shortcuts = false, offer_screenshot = false;

// ---- frames: the output as grim reads it, pushed into a PipeWire stream ----
std::mutex frame_mutex;
// Packed RGB, three bytes a pixel and no padding between rows. frame_mutex guards the swap of a
// new frame against the copy in on_timeout, which run on different threads.
std::vector<std::uint8_t> frame_rgb;
std::uint32_t frame_w = 0, frame_h = 0;

// Runs grim to its end and replaces the shared frame with its picture. On any failure it returns
// false and leaves the previous frame as it was, so the stream goes on showing the last good one.
bool read_screen() {
  FILE* in = popen("grim -t ppm - 2>/dev/null", "r");
  if (!in) return false;
  std::string bytes;
  char buffer[65536];
  for (size_t n; (n = fread(buffer, 1, sizeof buffer, in)) > 0;) bytes.append(buffer, n);
  pclose(in);
  unsigned w = 0, h = 0, max = 0;
  int header = 0;
  // %n is not counted in sscanf's result, so a full header gives 3. For "P6", "1280 720" and "255"
  // on three lines, header becomes 15, just past "255", and the pixels start at 16. A maximum of
  // 255 means one byte per colour, which the size check and the copy rely on.
  if (std::sscanf(bytes.c_str(), "P6 %u %u %u%n", &w, &h, &max, &header) != 3 || max != 255) return false;
  ++header;  // the one blank after the header
  // A cut-off picture is refused here, before the copy below would read past its end. The size_t
  // casts keep the product from overflowing 32 bits.
  if (bytes.size() < size_t(header) + size_t(w) * h * 3) return false;
  // Taken only now, so the stream's timer never waits for grim, just for this copy.
  std::lock_guard lock(frame_mutex);
  frame_w = w;
  frame_h = h;
  frame_rgb.assign(bytes.begin() + header, bytes.begin() + header + size_t(w) * h * 3);
  return true;
}

// Created once by start_stream and kept for the life of the process. The stream and timer
// callbacks run on this loop's thread.
pw_thread_loop* pw_loop = nullptr;
pw_stream* stream = nullptr;
spa_source* timer = nullptr;
// Written on the PipeWire thread and polled by start_stream on the main thread, hence atomic.
// SPA_ID_INVALID means the stream has no node yet.
std::atomic<std::uint32_t> node_id{SPA_ID_INVALID};

// Copies the latest frame into a free stream buffer at each timer tick. With no free buffer the
// tick is skipped; a buffer once taken is queued back in every case, or the stream would run out
// of them.
void on_timeout(void*, std::uint64_t) {
  pw_buffer* b = pw_stream_dequeue_buffer(stream);
  if (!b) return;
  spa_data& d = b->buffer->datas[0];
  std::lock_guard lock(frame_mutex);
  const std::uint32_t stride = frame_w * 4;
  // A frame larger than the mapped buffer is not copied, so the writes below stay within it.
  if (d.data && d.maxsize >= stride * frame_h) {
    auto* out = static_cast<std::uint8_t*>(d.data);
    // Turns RGB into BGRx: a pixel of 10, 20, 30 is written as 30, 20, 10, 255.
    for (size_t i = 0; i < size_t(frame_w) * frame_h; ++i) {
      out[i * 4 + 0] = frame_rgb[i * 3 + 2];
      out[i * 4 + 1] = frame_rgb[i * 3 + 1];
      out[i * 4 + 2] = frame_rgb[i * 3 + 0];
      out[i * 4 + 3] = 255;
    }
    // The chunk tells the reader which part of the buffer is filled and how long a row is, for
    // example 5120 bytes at a width of 1280.
    d.chunk->offset = 0;
    d.chunk->stride = std::int32_t(stride);
    d.chunk->size = stride * frame_h;
  }
  pw_stream_queue_buffer(stream, b);
}

// The first state is the old one and is ignored. Reaching PAUSED publishes the node id that
// start_stream waits for; reaching STREAMING starts the timer.
void on_stream_state(void*, pw_stream_state, pw_stream_state state, const char*) {
  if (state == PW_STREAM_STATE_PAUSED) node_id = pw_stream_get_node_id(stream);
  timespec interval{0, 50'000'000};
  // The same 50 ms serves as first delay and as period, which gives the 20 frames a second
  // announced in the format. The final false makes the delay relative to now.
  if (state == PW_STREAM_STATE_STREAMING) pw_loop_update_timer(pw_thread_loop_get_loop(pw_loop), timer, &interval, &interval, false);
}

// Once a format is agreed, answers with the buffers wanted for it. A null param means the format
// was cleared, and other ids are of no concern here.
void on_stream_param(void*, std::uint32_t id, const spa_pod* param) {
  if (!param || id != SPA_PARAM_Format) return;
  std::uint8_t buffer[512];
  spa_pod_builder b = SPA_POD_BUILDER_INIT(buffer, sizeof buffer);
  // Four bytes a pixel, so 1280 by 720 needs 3686400 bytes in a buffer.
  const int size = int(frame_w * 4 * frame_h);
  const spa_pod* params[1];
  // Offers 4 buffers by default, between 2 and 8, each a single block. The data type is a bit
  // mask, hence the shift; memory file descriptors can be mapped, which on_timeout needs to write
  // through d.data.
  params[0] = static_cast<const spa_pod*>(spa_pod_builder_add_object(
      &b, SPA_TYPE_OBJECT_ParamBuffers, SPA_PARAM_Buffers, SPA_PARAM_BUFFERS_buffers, SPA_POD_CHOICE_RANGE_Int(4, 2, 8),
      SPA_PARAM_BUFFERS_blocks, SPA_POD_Int(1), SPA_PARAM_BUFFERS_size, SPA_POD_Int(size), SPA_PARAM_BUFFERS_stride,
      SPA_POD_Int(int(frame_w * 4)), SPA_PARAM_BUFFERS_dataType, SPA_POD_CHOICE_FLAGS_Int(1 << SPA_DATA_MemFd)));
  pw_stream_update_params(stream, params, 1);
}

// Starts the capture thread and the PipeWire stream on the first call; later calls find the stream
// and return at once. It blocks the caller, and with it the D-Bus main loop, until the node id is
// known or the wait runs out.
bool start_stream() {
  if (stream) return true;
  // Read once in place before anything else, because the stream's format below needs the real
  // width and height.
  if (!read_screen()) return false;
  // Detached and endless: it refreshes the frame until the process ends, pausing 40 ms between
  // captures.
  std::thread([] {
    for (;;) {
      read_screen();
      std::this_thread::sleep_for(std::chrono::milliseconds(40));
    }
  }).detach();
  pw_init(nullptr, nullptr);
  pw_loop = pw_thread_loop_new("fake-portal", nullptr);
  pw_thread_loop_start(pw_loop);
  // The loop thread is already running, so its lock is held while the stream and timer are set up.
  // No callback can then see them half made.
  pw_thread_loop_lock(pw_loop);
  // Static because the stream keeps a pointer to this table after the function has returned.
  static pw_stream_events events{};
  events.version = PW_VERSION_STREAM_EVENTS;
  events.state_changed = on_stream_state;
  events.param_changed = on_stream_param;
  stream = pw_stream_new_simple(pw_thread_loop_get_loop(pw_loop), "fake-portal-screen",
                                pw_properties_new(PW_KEY_MEDIA_CLASS, "Video/Source", PW_KEY_MEDIA_TYPE, "Video",
                                                  PW_KEY_MEDIA_CATEGORY, "Source", nullptr),
                                &events, nullptr);
  // Created unarmed, and before the connect, so that on_stream_state finds it when streaming
  // begins.
  timer = pw_loop_add_timer(pw_thread_loop_get_loop(pw_loop), on_timeout, nullptr);
  std::uint8_t buffer[512];
  spa_pod_builder b = SPA_POD_BUILDER_INIT(buffer, sizeof buffer);
  spa_rectangle size{frame_w, frame_h};
  spa_fraction rate{20, 1};
  const spa_pod* params[1];
  // The only format offered, with a fixed size and rate. BGRx has to agree with the byte order
  // on_timeout writes.
  params[0] = static_cast<const spa_pod*>(spa_pod_builder_add_object(
      &b, SPA_TYPE_OBJECT_Format, SPA_PARAM_EnumFormat, SPA_FORMAT_mediaType, SPA_POD_Id(SPA_MEDIA_TYPE_video),
      SPA_FORMAT_mediaSubtype, SPA_POD_Id(SPA_MEDIA_SUBTYPE_raw), SPA_FORMAT_VIDEO_format, SPA_POD_Id(SPA_VIDEO_FORMAT_BGRx),
      SPA_FORMAT_VIDEO_size, SPA_POD_Rectangle(&size), SPA_FORMAT_VIDEO_framerate, SPA_POD_Fraction(&rate)));
  // DRIVER lets this stream set the pace, here from its own timer. MAP_BUFFERS has PipeWire map
  // the memory so that d.data can be written.
  pw_stream_connect(stream, PW_DIRECTION_OUTPUT, PW_ID_ANY,
                    static_cast<pw_stream_flags>(PW_STREAM_FLAG_DRIVER | PW_STREAM_FLAG_MAP_BUFFERS), params, 1);
  pw_thread_loop_unlock(pw_loop);
  // Waits up to 200 times 20 ms, about 4 seconds. The lock is released first, since the loop
  // thread needs it to run on_stream_state.
  for (int i = 0; i < 200 && node_id == SPA_ID_INVALID; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  return node_id != SPA_ID_INVALID;
}

// ---- requests and sessions ----
std::string sender_part(const char* sender) {
  // Makes a unique bus name fit for an object path: ":1.42" loses its colon and becomes "1_42".
  std::string s = sender + 1;
  std::replace(s.begin(), s.end(), '.', '_');
  return s;
}

// Returns the caller's own token or, when there is none, a random one. The "&s" pointer is
// borrowed from the options, so it is copied into the returned string.
std::string token_of(GVariant* options, const char* key) {
  const char* token = nullptr;
  if (!g_variant_lookup(options, key, "&s", &token)) return "t" + std::to_string(g_random_int());
  return token;
}

// Answers the call with the Request path, then sends the Response on it.
void respond(GDBusMethodInvocation* call, GVariant* options, std::uint32_t response, GVariant* results) {
  // A client can work out this path beforehand and subscribe to it: sender ":1.42" with token
  // "abc" gives a path ending in request/1_42/abc.
  const std::string path = std::string("/org/freedesktop/portal/desktop/request/") +
                           sender_part(g_dbus_method_invocation_get_sender(call)) + "/" + token_of(options, "handle_token");
  // Copied first, because returning the value gives up the invocation that owns the sender's name.
  const std::string to = g_dbus_method_invocation_get_sender(call);
  g_dbus_method_invocation_return_value(call, g_variant_new("(o)", path.c_str()));
  // Response 0 means success and 2 a failure. The results may be a fresh floating variant; the "@"
  // format takes it over, so callers do not release it.
  g_dbus_connection_emit_signal(bus, to.c_str(), path.c_str(), "org.freedesktop.portal.Request", "Response",
                                g_variant_new("(u@a{sv})", response, results), nullptr);
}

// The type is given explicitly because an array without children has nothing to infer it from.
GVariant* empty_results() { return g_variant_new_array(G_VARIANT_TYPE("{sv}"), nullptr, 0); }

// Without a token from the caller the path is random, so call this once for a session and keep the
// result.
std::string session_path(GDBusMethodInvocation* call, GVariant* options) {
  return std::string("/org/freedesktop/portal/desktop/session/") + sender_part(g_dbus_method_invocation_get_sender(call)) +
         "/" + token_of(options, "session_handle_token");
}

GVariant* session_results(const std::string& path) {
  GVariantBuilder b;
  g_variant_builder_init(&b, G_VARIANT_TYPE_VARDICT);
  g_variant_builder_add(&b, "{sv}", "session_handle", g_variant_new_string(path.c_str()));
  return g_variant_builder_end(&b);
}

// The shortcuts bound, as "id=trigger;..." and the session and client that bound them.
std::string bound_text, shortcut_session, shortcut_client;

// Runs on the main thread, from the main loop. Apart from the test interface it chooses by method
// name alone, so CreateSession serves both portals that have it. Every branch answers the
// invocation exactly once, either directly or through respond.
void on_call(GDBusConnection*, const gchar*, const gchar*, const gchar* interface, const gchar* method,
             GVariant* parameters, GDBusMethodInvocation* call, gpointer) {
  const std::string iface = interface, name = method;
  if (iface == "org.tessmark.test.Portal") {
    if (name == "Bound") {
      g_dbus_method_invocation_return_value(call, g_variant_new("(s)", bound_text.c_str()));
    } else {
      // Activate, the other method of the test interface. The id is passed on as given, without a
      // look at what was bound.
      const char* id = nullptr;
      g_variant_get(parameters, "(&s)", &id);
      // Microseconds to milliseconds: 5000000 becomes 5000.
      const auto now = std::uint64_t(g_get_monotonic_time() / 1000);
      // Press and release follow each other at once with the same time, addressed only to the
      // client that last created a shortcuts session.
      for (const char* signal : {"Activated", "Deactivated"})
        g_dbus_connection_emit_signal(bus, shortcut_client.c_str(), "/org/freedesktop/portal/desktop",
                                      "org.freedesktop.portal.GlobalShortcuts", signal,
                                      g_variant_new("(ost@a{sv})", shortcut_session.c_str(), id, now, empty_results()),
                                      nullptr);
      // Answered after both signals have been emitted, so the test knows they are on their way
      // when its call returns.
      g_dbus_method_invocation_return_value(call, nullptr);
    }
    return;
  }
  if (name == "CreateSession") {
    GVariant* options = g_variant_get_child_value(parameters, 0);
    const std::string session = session_path(call, options);
    // Only the shortcuts session is remembered, since Activate needs it for its signals. A newer
    // session replaces the older one.
    if (iface == "org.freedesktop.portal.GlobalShortcuts") {
      shortcut_session = session;
      shortcut_client = g_dbus_method_invocation_get_sender(call);
    }
    respond(call, options, 0, session_results(session));
    g_variant_unref(options);
  } else if (name == "SelectSources" || name == "ListShortcuts") {
    GVariant* options = g_variant_get_child_value(parameters, 1);
    respond(call, options, 0, empty_results());
    g_variant_unref(options);
  } else if (name == "BindShortcuts") {
    GVariant* shortcuts = g_variant_get_child_value(parameters, 1);
    GVariant* options = g_variant_get_child_value(parameters, 3);
    // Each bind replaces the earlier list rather than adding to it.
    bound_text.clear();
    GVariantIter iter;
    g_variant_iter_init(&iter, shortcuts);
    const char* id = nullptr;
    GVariant* properties = nullptr;
    // The id is borrowed, but the properties come with a reference of their own, released at the
    // end of each round.
    while (g_variant_iter_next(&iter, "(&s@a{sv})", &id, &properties)) {
      // The lookup leaves this untouched when there is no trigger, so such a shortcut is listed as
      // "id=;" and one with a trigger as "id=trigger;".
      const char* trigger = "";
      g_variant_lookup(properties, "preferred_trigger", "&s", &trigger);
      bound_text += std::string(id) + "=" + trigger + ";";
      g_variant_unref(properties);
    }
    GVariantBuilder results;
    g_variant_builder_init(&results, G_VARIANT_TYPE_VARDICT);
    // The client gets its own list back unchanged, as if every shortcut had been granted.
    g_variant_builder_add(&results, "{sv}", "shortcuts", shortcuts);
    respond(call, options, 0, g_variant_builder_end(&results));
    g_variant_unref(options);
  } else if (name == "Start") {
    GVariant* options = g_variant_get_child_value(parameters, 2);
    if (!start_stream()) {
      respond(call, options, 2, empty_results());
    } else {
      GVariantBuilder properties;
      g_variant_builder_init(&properties, G_VARIANT_TYPE_VARDICT);
      g_variant_builder_add(&properties, "{sv}", "position", g_variant_new("(ii)", 0, 0));
      g_variant_builder_add(&properties, "{sv}", "size", g_variant_new("(ii)", int(frame_w), int(frame_h)));
      g_variant_builder_add(&properties, "{sv}", "source_type", g_variant_new_uint32(1));
      GVariantBuilder streams;
      g_variant_builder_init(&streams, G_VARIANT_TYPE("a(ua{sv})"));
      // The node id names the stream that the client then opens over the connection from
      // OpenPipeWireRemote.
      g_variant_builder_add(&streams, "(u@a{sv})", node_id.load(), g_variant_builder_end(&properties));
      GVariantBuilder results;
      g_variant_builder_init(&results, G_VARIANT_TYPE_VARDICT);
      g_variant_builder_add(&results, "{sv}", "streams", g_variant_builder_end(&streams));
      respond(call, options, 0, g_variant_builder_end(&results));
    }
    g_variant_unref(options);
  } else if (name == "Screenshot") {
    GVariant* options = g_variant_get_child_value(parameters, 1);
    static int count = 0;
    // A new number for each request, shot1.png and then shot2.png, so an earlier picture is not
    // overwritten. XDG_RUNTIME_DIR has to be set.
    const std::string file = std::string(std::getenv("XDG_RUNTIME_DIR")) + "/shot" + std::to_string(++count) + ".png";
    // Waits for grim to finish, so the file is complete before its address is sent.
    if (std::system(("grim " + file).c_str()) != 0) {
      respond(call, options, 2, empty_results());
    } else {
      GVariantBuilder results;
      g_variant_builder_init(&results, G_VARIANT_TYPE_VARDICT);
      g_variant_builder_add(&results, "{sv}", "uri", g_variant_new_take_string(g_filename_to_uri(file.c_str(), nullptr, nullptr)));
      respond(call, options, 0, g_variant_builder_end(&results));
    }
    g_variant_unref(options);
  } else if (name == "OpenPipeWireRemote") {
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof address.sun_path, "%s/pipewire-0", std::getenv("XDG_RUNTIME_DIR"));
    if (fd < 0 || connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
      g_dbus_method_invocation_return_dbus_error(call, "org.freedesktop.portal.Error.Failed", "no PipeWire");
      return;
    }
    // The list takes over the descriptor, so it is not closed here.
    GUnixFDList* fds = g_unix_fd_list_new_from_array(&fd, 1);
    // The 0 is an index into the descriptor list, not a descriptor.
    g_dbus_method_invocation_return_value_with_unix_fd_list(call, g_variant_new("(h)", 0), fds);
    g_object_unref(fds);
  } else {
    g_dbus_method_invocation_return_dbus_error(call, "org.freedesktop.DBus.Error.UnknownMethod", method);
  }
}

GVariant* on_get(GDBusConnection*, const gchar*, const gchar*, const gchar* interface, const gchar* property, GError**,
                 gpointer) {
  // The interfaces share this getter, so the version depends on which one is asked: 4 for
  // ScreenCast, 1 for the others.
  if (std::strcmp(property, "version") == 0) return g_variant_new_uint32(std::strcmp(interface, "org.freedesktop.portal.ScreenCast") == 0 ? 4 : 1);
  if (std::strcmp(property, "AvailableSourceTypes") == 0) return g_variant_new_uint32(1);
  return g_variant_new_uint32(1 | 2);  // hidden or embedded cursor
}

}  // namespace

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    // Arguments may come in any order, and unknown ones are ignored.
    offer_cast |= std::strcmp(argv[i], "screencast") == 0;
    offer_shortcuts |= std::strcmp(argv[i], "shortcuts") == 0;
    offer_screenshot |= std::strcmp(argv[i], "screenshot") == 0;
  }
  bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  if (!bus) return 3;
  GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kXml, nullptr);
  static const GDBusInterfaceVTable vtable{on_call, on_get, nullptr, {}};
  // Walks the null-terminated list and leaves out what was not asked for. The test interface
  // matches none of the conditions, so it is always registered.
  for (GDBusInterfaceInfo** i = node->interfaces; *i; ++i) {
    const std::string name = (*i)->name;
    if ((name == "org.freedesktop.portal.ScreenCast" && !offer_cast) ||
        (name == "org.freedesktop.portal.GlobalShortcuts" && !offer_shortcuts) ||
        (name == "org.freedesktop.portal.Screenshot" && !offer_screenshot))
      continue;
    g_dbus_connection_register_object(bus, "/org/freedesktop/portal/desktop", *i, &vtable, nullptr, nullptr, nullptr);
  }
  // Owned once the objects are there, so a caller that sees the name finds them.
  GVariant* owned = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                                "RequestName", g_variant_new("(su)", "org.freedesktop.portal.Desktop", 4u),
                                                G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
  if (!owned) return 4;
  g_variant_unref(owned);
  // Dispatches on_call and on_get on this thread. Nothing here quits the loop, so the process runs
  // until it is ended from outside.
  g_main_loop_run(g_main_loop_new(nullptr, FALSE));
  return 0;
}
