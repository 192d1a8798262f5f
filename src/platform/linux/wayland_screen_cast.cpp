// A stream of the desktop's frames on Wayland: org.freedesktop.portal.ScreenCast picks the
// output (the desktop may ask the user) and hands a PipeWire node; we read its buffers in
// PipeWire's own thread and keep the newest one per output.
#include <gio/gio.h>
#include <gio/gunixfdlist.h>
#include <pipewire/pipewire.h>
#include <spa/param/video/format-utils.h>

#include <condition_variable>
#include <cstring>
#include <mutex>

#include <unistd.h>

#include "platform/linux/portal_request.h"
#include "platform/linux/wayland.h"

namespace tessmark::platform {

namespace {

// Opens one screen sharing session and then serves pictures from it. open_screen_cast builds a
// PortalScreenCast, whose portal calls run in a fixed order (session, sources, start, remote),
// because the later ones need the session handle and connect needs the nodes and the descriptor.
// From then on two sides share each StreamState: PipeWire's callbacks write the format, the newest
// picture or a failure under one mutex and signal a condition variable, while frame waits on it
// and hands the picture out. The portal calls and the waits for a picture block the calling
// thread.
constexpr const char* kScreenCast = "org.freedesktop.portal.ScreenCast";
constexpr auto kChoice = std::chrono::milliseconds(120000);  // the desktop may ask which output to share
// The limit holds per wait: connect gives it to each stream in turn, and frame uses it when a
// stream has no picture yet.
constexpr auto kFirstFrame = std::chrono::seconds(5);
// Bit values of the portal: kHiddenCursor is tested against the AvailableCursorModes mask and then
// sent as the chosen mode.
constexpr std::uint32_t kMonitorSource = 1, kHiddenCursor = 1;

// Turns a portal answer into success or an error, and is run before answer->results is read. The
// step text completes the message: "start" with response 2 ends in "failed to start (answer 2)".
Result<void> granted(const Result<PortalResponse>& answer, const char* step) {
  if (!answer) return std::unexpected(answer.error());
  if (answer->response == 1) return fail(ErrorCode::kIo, "the screen sharing was cancelled or refused on the desktop");
  if (answer->response != 0)
    return fail(ErrorCode::kIo, std::string("the desktop's screen cast portal failed to ") + step + " (answer " +
                                    std::to_string(answer->response) + ")");
  return {};
}

// Copies one buffer in the negotiated layout into RGBA.
Image to_rgba(const std::uint8_t* data, std::uint32_t width, std::uint32_t height, std::int32_t stride,
              std::uint32_t format) {
  Image out;
  out.width = width;
  out.height = height;
  out.rgba.resize(std::size_t{width} * height * 4);
  // Only the first and third bytes trade places between the layouts: the BGRx pixel 10 20 30 0
  // becomes 30 20 10 255 in RGBA.
  const bool blue_first = format == SPA_VIDEO_FORMAT_BGRx || format == SPA_VIDEO_FORMAT_BGRA;
  const bool has_alpha = format == SPA_VIDEO_FORMAT_BGRA || format == SPA_VIDEO_FORMAT_RGBA;
  for (std::uint32_t y = 0; y < height; ++y) {
    // Input rows are stride bytes apart and may end in padding, while output rows are packed. With
    // width 2 and stride 12, row 1 starts at input byte 12 and output byte 8.
    const std::uint8_t* in = data + std::size_t(y) * std::size_t(stride);
    std::uint8_t* o = &out.rgba[std::size_t{y} * width * 4];
    for (std::uint32_t x = 0; x < width; ++x, in += 4, o += 4) {
      o[0] = blue_first ? in[2] : in[0];
      o[1] = in[1];
      o[2] = blue_first ? in[0] : in[2];
      o[3] = has_alpha ? in[3] : 255;
    }
  }
  return out;
}

// What the callbacks and the cast share about one stream. The callbacks hold a raw pointer to it,
// so it must keep its address and outlive the stream. format, newest and failure are used under
// *mutex; the other fields are set in connect before the stream is connected.
struct StreamState {
  std::int32_t x = 0, y = 0, width = 0, height = 0;  // the output in layout units, where told
  bool placed = false;
  pw_stream* stream = nullptr;
  spa_hook listener{};
  spa_video_info_raw format{};
  // Replaced whole for each frame and never changed in place, so a caller can go on reading its
  // picture while newer ones arrive.
  std::shared_ptr<const Image> newest;
  // Empty while the stream works. Nothing clears it, so a stream that failed once stays failed for
  // this cast.
  std::string failure;
  std::mutex* mutex = nullptr;
  std::condition_variable* changed = nullptr;
};

// Keeps the negotiated size and pixel layout for on_process, then answers with the kinds of buffer
// we take. A null param, another parameter or a format that is not raw video leaves the previous
// format in place.
void on_param_changed(void* data, std::uint32_t id, const spa_pod* param) {
  auto* s = static_cast<StreamState*>(data);
  if (!param || id != SPA_PARAM_Format) return;
  std::uint32_t media_type = 0, media_subtype = 0;
  if (spa_format_parse(param, &media_type, &media_subtype) < 0 || media_type != SPA_MEDIA_TYPE_video ||
      media_subtype != SPA_MEDIA_SUBTYPE_raw)
    return;
  spa_video_info_raw format{};
  if (spa_format_video_raw_parse(param, &format) < 0) return;
  {
    std::lock_guard lock(*s->mutex);
    s->format = format;
  }
  // Memory we can read directly; no GPU buffers.
  std::uint8_t buffer[256];
  spa_pod_builder b = SPA_POD_BUILDER_INIT(buffer, sizeof buffer);
  const spa_pod* params[1];
  // The choice is a mask with one bit per data type, so the producer may use plain memory or a
  // memory file descriptor. PW_STREAM_FLAG_MAP_BUFFERS in connect gets the latter mapped.
  params[0] = static_cast<const spa_pod*>(spa_pod_builder_add_object(
      &b, SPA_TYPE_OBJECT_ParamBuffers, SPA_PARAM_Buffers, SPA_PARAM_BUFFERS_dataType,
      SPA_POD_CHOICE_FLAGS_Int((1 << SPA_DATA_MemPtr) | (1 << SPA_DATA_MemFd))));
  pw_stream_update_params(s->stream, params, 1);
}

// Publishes the picture in the next buffer. An unusable buffer publishes nothing and the previous
// picture stays the newest, but it still reaches the queue call at the end; without that the
// stream would run out of buffers.
void on_process(void* data) {
  auto* s = static_cast<StreamState*>(data);
  pw_buffer* buffer = pw_stream_dequeue_buffer(s->stream);
  if (!buffer) return;
  const spa_data& d = buffer->buffer->datas[0];
  std::uint32_t width, height, format;
  {
    // Copying the format out lets the pixel copy below run without the mutex, so it does not hold
    // up frame.
    std::lock_guard lock(*s->mutex);
    width = s->format.size.width;
    height = s->format.size.height;
    format = s->format.format;
  }
  const std::int32_t stride = d.chunk->stride > 0 ? d.chunk->stride : std::int32_t(width * 4);
  // The last row needs its pixels but not its padding: 1920x1080 with stride 7936 needs 7936 *
  // 1079 + 7680 = 8570624 bytes. The sum is 64-bit so that large sizes do not wrap, and height 0
  // is kept away from height - 1, which would.
  const std::uint64_t needed = std::uint64_t(stride) * (height ? height - 1 : 0) + std::uint64_t(width) * 4;
  // Width and height are 0 until a format has arrived, which skips the buffer. The offset counts
  // towards the bound because the copy starts there.
  if (d.data && width && height && !(d.chunk->flags & SPA_CHUNK_FLAG_CORRUPTED) &&
      std::uint64_t(d.chunk->offset) + needed <= d.maxsize) {
    auto image = std::make_shared<const Image>(
        to_rgba(static_cast<const std::uint8_t*>(d.data) + d.chunk->offset, width, height, stride, format));
    std::lock_guard lock(*s->mutex);
    s->newest = std::move(image);
    s->changed->notify_all();
  }
  // The producer may overwrite the memory from here on, so the copy has to be finished by now.
  pw_stream_queue_buffer(s->stream, buffer);
}

// Records the end of the stream and wakes the waiters, which would otherwise sit out their whole
// limit. Other states are ordinary progress.
void on_state_changed(void* data, pw_stream_state, pw_stream_state state, const char* error) {
  auto* s = static_cast<StreamState*>(data);
  if (state != PW_STREAM_STATE_ERROR && state != PW_STREAM_STATE_UNCONNECTED) return;
  std::lock_guard lock(*s->mutex);
  s->failure = std::string("the desktop's screen stream stopped") + (error ? std::string(": ") + error : "");
  s->changed->notify_all();
}

pw_stream_events stream_events() {
  pw_stream_events events{};
  events.version = PW_VERSION_STREAM_EVENTS;
  events.state_changed = on_state_changed;
  events.param_changed = on_param_changed;
  events.process = on_process;
  return events;
}
// PipeWire keeps a pointer to this table for as long as a listener is attached, so it cannot be a
// local of connect.
const pw_stream_events kStreamEvents = stream_events();

class PortalScreenCast final : public ScreenCast {
 public:
  // Takes things down in order of dependence. With the loop thread stopped first, no callback runs
  // on it and the rest needs no loop lock; then streams go before their core, the core before its
  // context, the context before its loop. The pointers are checked because open may have stopped
  // at any step.
  ~PortalScreenCast() override {
    if (loop_) pw_thread_loop_stop(loop_);
    for (auto& s : streams_)
      if (s->stream) pw_stream_destroy(s->stream);
    if (core_) pw_core_disconnect(core_);
    if (context_) pw_context_destroy(context_);
    if (loop_) pw_thread_loop_destroy(loop_);
    // The reply to Close is not looked at, and the limit keeps a silent portal from holding the
    // destructor longer than 2 seconds.
    if (bus_ && !session_.empty()) {
      g_dbus_connection_call_sync(bus_, kPortalName, session_.c_str(), "org.freedesktop.portal.Session", "Close", nullptr,
                                  nullptr, G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, nullptr);
    }
    if (bus_) g_object_unref(bus_);
  }

  // Call once, before frame. On an error, what was built so far stays in the members for the
  // destructor to release.
  Result<void> open() {
    GError* error = nullptr;
    bus_ = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (!bus_) {
      const std::string why = error ? error->message : "unknown";
      if (error) g_error_free(error);
      return fail(ErrorCode::kUnsupported, "no session bus for the screen cast portal: " + why);
    }
    if (auto made = create_session(); !made) return made;
    if (auto chosen = select_sources(); !chosen) return chosen;
    auto nodes = start();
    if (!nodes) return std::unexpected(nodes.error());
    auto fd = open_remote();
    if (!fd) return std::unexpected(fd.error());
    return connect(*fd, *nodes);
  }

  // Finds the stream by the output's position and returns its newest picture. It waits only while
  // there is none, so later calls return at once, possibly with the same picture as before.
  Result<std::shared_ptr<const Image>> frame(const WaylandOutput& output) override {
    std::unique_lock lock(mutex_);
    StreamState* match = nullptr;
    for (auto& s : streams_)
      if (s->placed && s->x == output.x && s->y == output.y) match = s.get();
    // A desktop that does not say where its one stream sits shares the only output there is.
    if (!match && streams_.size() == 1 && !streams_[0]->placed) match = streams_[0].get();
    if (!match) return fail(ErrorCode::kNotFound, "the desktop shares another display than " + output.name);
    if (!match->failure.empty()) return fail(ErrorCode::kIo, match->failure);
    // wait_for releases the mutex while it sleeps, which lets on_process store a picture. A
    // failure ends the wait too, hence the second check after it.
    if (!changed_.wait_for(lock, kFirstFrame, [&] { return match->newest || !match->failure.empty(); }))
      return fail(ErrorCode::kIo, "the desktop's screen stream sent no picture");
    if (!match->failure.empty()) return fail(ErrorCode::kIo, match->failure);
    return match->newest;
  }

 private:
  Result<void> create_session() {
    const std::string session_token = portal_token();
    auto answer = portal_request(
        bus_, kScreenCast, "CreateSession",
        [&](const std::string& token) {
          return g_variant_new("(@a{sv})", portal_options(token, [&](GVariantBuilder& o) {
            g_variant_builder_add(&o, "{sv}", "session_handle_token", g_variant_new_string(session_token.c_str()));
          }));
        },
        std::chrono::milliseconds(10000));
    if (auto ok = granted(answer, "open a session"); !ok) return ok;
    GVariant* handle = g_variant_lookup_value(answer->results, "session_handle", nullptr);
    if (handle && (g_variant_is_of_type(handle, G_VARIANT_TYPE_STRING) || g_variant_is_of_type(handle, G_VARIANT_TYPE_OBJECT_PATH)))
      session_ = g_variant_get_string(handle, nullptr);
    if (handle) g_variant_unref(handle);
    // Later calls pass session_ as an "o" argument, which has to be a valid object path.
    if (session_.empty() || !g_variant_is_object_path(session_.c_str()))
      return fail(ErrorCode::kIo, "the screen cast portal opened no session");
    return {};
  }

  Result<void> select_sources() {
    // The cursor stays out of the frames where the desktop can leave it out.
    std::uint32_t cursor_modes = 0;
    // A failed call or a value of another type leaves cursor_modes at 0, and the cursor_mode
    // option is then left out of the request.
    if (GVariant* reply = g_dbus_connection_call_sync(
            bus_, kPortalName, kPortalPath, "org.freedesktop.DBus.Properties", "Get",
            g_variant_new("(ss)", kScreenCast, "AvailableCursorModes"), G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NONE, 5000,
            nullptr, nullptr)) {
      GVariant* value = nullptr;
      g_variant_get(reply, "(v)", &value);
      if (value && g_variant_is_of_type(value, G_VARIANT_TYPE_UINT32)) cursor_modes = g_variant_get_uint32(value);
      if (value) g_variant_unref(value);
      g_variant_unref(reply);
    }
    auto answer = portal_request(
        bus_, kScreenCast, "SelectSources",
        [&](const std::string& token) {
          return g_variant_new("(o@a{sv})", session_.c_str(), portal_options(token, [&](GVariantBuilder& o) {
            g_variant_builder_add(&o, "{sv}", "types", g_variant_new_uint32(kMonitorSource));
            g_variant_builder_add(&o, "{sv}", "multiple", g_variant_new_boolean(FALSE));
            if (cursor_modes & kHiddenCursor)
              g_variant_builder_add(&o, "{sv}", "cursor_mode", g_variant_new_uint32(kHiddenCursor));
          }));
        },
        std::chrono::milliseconds(10000));
    return granted(answer, "choose the display");
  }

  struct Node {
    std::uint32_t id = 0;
    bool placed = false;
    std::int32_t x = 0, y = 0, width = 0, height = 0;
  };

  Result<std::vector<Node>> start() {
    auto answer = portal_request(
        bus_, kScreenCast, "Start",
        [&](const std::string& token) { return g_variant_new("(os@a{sv})", session_.c_str(), "", portal_options(token)); },
        kChoice);
    if (auto ok = granted(answer, "start"); !ok) return std::unexpected(ok.error());
    std::vector<Node> nodes;
    if (GVariant* streams = g_variant_lookup_value(answer->results, "streams", G_VARIANT_TYPE("a(ua{sv})"))) {
      GVariantIter iter;
      g_variant_iter_init(&iter, streams);
      guint32 id = 0;
      GVariant* properties = nullptr;
      while (g_variant_iter_next(&iter, "(u@a{sv})", &id, &properties)) {
        Node n;
        n.id = id;
        // A missing key leaves the targets untouched, so the node keeps its zeros. placed tells
        // that case from an output that really sits at (0, 0).
        n.placed = g_variant_lookup(properties, "position", "(ii)", &n.x, &n.y);
        g_variant_lookup(properties, "size", "(ii)", &n.width, &n.height);
        nodes.push_back(n);
        // The iterator hands over a new reference to properties on each turn, so each turn has to
        // drop its own.
        g_variant_unref(properties);
      }
      g_variant_unref(streams);
    }
    if (nodes.empty()) return fail(ErrorCode::kIo, "the screen cast portal shared no display");
    return nodes;
  }

  // On success the caller owns the descriptor and must close it or pass it on.
  Result<int> open_remote() {
    GVariantBuilder options;
    g_variant_builder_init(&options, G_VARIANT_TYPE_VARDICT);
    GUnixFDList* fds = nullptr;
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_with_unix_fd_list_sync(
        bus_, kPortalName, kPortalPath, kScreenCast, "OpenPipeWireRemote",
        g_variant_new("(oa{sv})", session_.c_str(), &options), G_VARIANT_TYPE("(h)"), G_DBUS_CALL_FLAGS_NONE, 10000,
        nullptr, &fds, nullptr, &error);
    if (!reply) {
      const std::string why = error ? error->message : "no answer";
      if (error) g_error_free(error);
      return fail(ErrorCode::kIo, "the screen cast portal gave no stream connection: " + why);
    }
    // The reply holds an index into the descriptor list sent with the message, not a descriptor.
    gint32 index = -1;
    g_variant_get(reply, "(h)", &index);
    g_variant_unref(reply);
    // g_unix_fd_list_get returns a duplicate, which stays open after the list is released.
    const int fd = fds ? g_unix_fd_list_get(fds, index, nullptr) : -1;
    if (fds) g_object_unref(fds);
    if (fd < 0) return fail(ErrorCode::kIo, "the screen cast portal gave no stream connection");
    return fd;
  }

  // Takes over fd, closing it on the early exits before PipeWire has it. Returns once the streams
  // have delivered a picture, or with the first failure.
  Result<void> connect(int fd, const std::vector<Node>& nodes) {
    static std::once_flag initialised;
    std::call_once(initialised, [] { pw_init(nullptr, nullptr); });
    loop_ = pw_thread_loop_new("tessmark-cast", nullptr);
    if (!loop_) {
      ::close(fd);
      return fail(ErrorCode::kIo, "cannot start the screen stream's thread");
    }
    context_ = pw_context_new(pw_thread_loop_get_loop(loop_), nullptr, 0);
    if (!context_ || pw_thread_loop_start(loop_) < 0) {
      ::close(fd);
      return fail(ErrorCode::kIo, "cannot start the screen stream's thread");
    }
    // The loop thread is already running; the lock keeps it from handling events while the core
    // and streams are being set up.
    pw_thread_loop_lock(loop_);
    core_ = pw_context_connect_fd(context_, fd, nullptr, 0);  // owns the descriptor from here
    std::string failure = core_ ? "" : "cannot connect to the desktop's screen stream";
    for (const auto& node : nodes) {
      if (!failure.empty()) break;
      auto s = std::make_unique<StreamState>();
      s->placed = node.placed;
      s->x = node.x;
      s->y = node.y;
      s->width = node.width;
      s->height = node.height;
      s->mutex = &mutex_;
      s->changed = &changed_;
      s->stream = pw_stream_new(core_, "tessmark-screen",
                                pw_properties_new(PW_KEY_MEDIA_TYPE, "Video", PW_KEY_MEDIA_CATEGORY, "Capture",
                                                  PW_KEY_MEDIA_ROLE, "Screen", nullptr));
      if (!s->stream) {
        failure = "cannot open the desktop's screen stream";
        break;
      }
      pw_stream_add_listener(s->stream, &s->listener, &kStreamEvents, s.get());
      std::uint8_t buffer[1024];
      spa_pod_builder b = SPA_POD_BUILDER_INIT(buffer, sizeof buffer);
      spa_rectangle size_default{1920, 1080}, size_min{1, 1}, size_max{16384, 16384};
      spa_fraction rate_default{30, 1}, rate_min{0, 1}, rate_max{240, 1};
      const spa_pod* params[1];
      // The first value of an enum choice is its default, so BGRx stands twice: one default and
      // four alternatives make five. Each format takes four bytes a pixel, which to_rgba and the
      // stride fallback rely on.
      params[0] = static_cast<const spa_pod*>(spa_pod_builder_add_object(
          &b, SPA_TYPE_OBJECT_Format, SPA_PARAM_EnumFormat, SPA_FORMAT_mediaType, SPA_POD_Id(SPA_MEDIA_TYPE_video),
          SPA_FORMAT_mediaSubtype, SPA_POD_Id(SPA_MEDIA_SUBTYPE_raw), SPA_FORMAT_VIDEO_format,
          SPA_POD_CHOICE_ENUM_Id(5, SPA_VIDEO_FORMAT_BGRx, SPA_VIDEO_FORMAT_BGRx, SPA_VIDEO_FORMAT_BGRA,
                                 SPA_VIDEO_FORMAT_RGBx, SPA_VIDEO_FORMAT_RGBA),
          SPA_FORMAT_VIDEO_size, SPA_POD_CHOICE_RANGE_Rectangle(&size_default, &size_min, &size_max),
          SPA_FORMAT_VIDEO_framerate, SPA_POD_CHOICE_RANGE_Fraction(&rate_default, &rate_min, &rate_max)));
      if (pw_stream_connect(s->stream, PW_DIRECTION_INPUT, node.id,
                            static_cast<pw_stream_flags>(PW_STREAM_FLAG_AUTOCONNECT | PW_STREAM_FLAG_MAP_BUFFERS), params,
                            1) < 0)
        failure = "cannot connect to the desktop's screen stream";
      // Kept even when connecting failed, so that the destructor destroys the stream.
      streams_.push_back(std::move(s));
    }
    // Must come before the wait below: the callbacks that bring the first picture run on the loop
    // thread, which this lock holds back.
    pw_thread_loop_unlock(loop_);
    if (!failure.empty()) return fail(ErrorCode::kIo, failure);
    // Ready once every stream has shown its first picture.
    std::unique_lock lock(mutex_);
    for (auto& s : streams_) {
      if (!changed_.wait_for(lock, kFirstFrame, [&] { return s->newest || !s->failure.empty(); }))
        return fail(ErrorCode::kIo, "the desktop's screen stream sent no picture");
      if (!s->failure.empty()) return fail(ErrorCode::kIo, s->failure);
    }
    return {};
  }

  GDBusConnection* bus_ = nullptr;
  std::string session_;
  pw_thread_loop* loop_ = nullptr;
  pw_context* context_ = nullptr;
  pw_core* core_ = nullptr;
  std::mutex mutex_;
  std::condition_variable changed_;
  // Held by pointer so that a growing vector does not move a StreamState whose address a listener
  // has.
  std::vector<std::unique_ptr<StreamState>> streams_;
};

}  // namespace

// On failure the half-opened cast is dropped here, and its destructor closes any session already
// made.
Result<std::shared_ptr<ScreenCast>> open_screen_cast() {
  auto cast = std::make_shared<PortalScreenCast>();
  if (auto opened = cast->open(); !opened) return std::unexpected(opened.error());
  return cast;
}

}  // namespace tessmark::platform
