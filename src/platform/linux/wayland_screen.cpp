// The screen on Wayland: the outputs from the compositor, the pixels from the desktop portal.
// A client cannot read other clients' surfaces, so each grab is one screenshot of the whole
// layout through org.freedesktop.portal.Screenshot, cut to the display asked for.
#include <gio/gio.h>
#include <png.h>
#include <wayland-client.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <fstream>
#include <iterator>
#include <mutex>

#include <unistd.h>

#include "platform/linux/portal_request.h"
#include "platform/linux/wayland.h"

namespace tessmark::platform {

namespace {

using Clock = std::chrono::steady_clock;
constexpr auto kPortalAnswer = std::chrono::milliseconds(30000);  // an interactive call waits for the user
// 512 MiB, tested against the file's size before a buffer of that size is allocated.
constexpr std::uint64_t kMaxScreenshotBytes = 512ull << 20;

// The two vectors run in parallel: proxies[i] is the bound object whose events fill outputs[i].
// on_output_global() must therefore append to both.
struct OutputsProbe {
  std::vector<WaylandOutput> outputs;
  std::vector<wl_output*> proxies;
  bool listed = false;  // outputs announced later wait for the next call
};

void on_geometry(void* data, wl_output*, std::int32_t x, std::int32_t y, std::int32_t, std::int32_t, std::int32_t,
                 const char*, const char*, std::int32_t) {
  auto* o = static_cast<WaylandOutput*>(data);
  o->x = x;
  o->y = y;
}
void on_mode(void* data, wl_output*, std::uint32_t flags, std::int32_t w, std::int32_t h, std::int32_t) {
  // An output may list several modes; only the one in use gives the size. Without a current mode
  // the size stays 0 by 0, and displays() leaves the output out.
  if (!(flags & WL_OUTPUT_MODE_CURRENT)) return;
  auto* o = static_cast<WaylandOutput*>(data);
  o->width = w;
  o->height = h;
}
void on_done(void*, wl_output*) {}
void on_scale(void* data, wl_output*, std::int32_t factor) {
  // Kept at 1 or more because crop_layout_region() divides by it.
  static_cast<WaylandOutput*>(data)->scale = factor > 0 ? factor : 1;
}
void on_name(void* data, wl_output*, const char* name) {
  static_cast<WaylandOutput*>(data)->name = name ? name : "";
}
void on_description(void*, wl_output*, const char*) {}
const wl_output_listener kOutputListener{on_geometry, on_mode, on_done, on_scale, on_name, on_description};

void on_output_global(void* data, wl_registry* registry, std::uint32_t name, const char* interface, std::uint32_t version) {
  auto* probe = static_cast<OutputsProbe*>(data);
  if (probe->listed || std::strcmp(interface, wl_output_interface.name) != 0) return;
  WaylandOutput announced;
  announced.global = name;
  probe->outputs.push_back(std::move(announced));
  // Version 4 brought the name event, and the listener has handlers for events up to that version.
  // From an older compositor no name arrives, and wayland_outputs() makes one up.
  auto* output = static_cast<wl_output*>(wl_registry_bind(registry, name, &wl_output_interface, std::min(version, 4u)));
  probe->proxies.push_back(output);
}
void on_output_global_remove(void*, wl_registry*, std::uint32_t) {}
const wl_registry_listener kOutputRegistryListener{on_output_global, on_output_global_remove};

// PNG bytes to RGBA.
Result<Image> decode_png(const std::string& bytes) {
  png_image png{};
  png.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&png, bytes.data(), bytes.size()))
    return fail(ErrorCode::kIo, std::string("the screenshot is not a readable PNG: ") + png.message);
  // libpng converts whatever the file holds to 8-bit RGBA. The format must be set before
  // PNG_IMAGE_SIZE, which depends on it: 1920 by 1080 gives 1920 * 1080 * 4 = 8294400 bytes.
  png.format = PNG_FORMAT_RGBA;
  Image image;
  image.width = png.width;
  image.height = png.height;
  image.rgba.resize(PNG_IMAGE_SIZE(png));
  if (!png_image_finish_read(&png, nullptr, image.rgba.data(), 0, nullptr)) {
    png_image_free(&png);
    return fail(ErrorCode::kIo, std::string("the screenshot is not a readable PNG: ") + png.message);
  }
  return image;
}

// Owns a GLib pointer for the length of a scope.
template <class T, void (*Free)(T*)>
struct GOwned {
  // Public so that `&error.p` can be passed as an out parameter; null, the state when no error was
  // set, is skipped on destruction. Do not copy a GOwned, as both copies would free the pointer.
  T* p = nullptr;
  ~GOwned() {
    if (p) Free(p);
  }
};
void unref_variant(GVariant* v) { g_variant_unref(v); }
void free_error(GError* e) { g_error_free(e); }
// g_object_unref() takes an untyped pointer, so it cannot itself be the template argument for a
// GDBusConnection.
void unref_object(GDBusConnection* c) { g_object_unref(c); }

struct PortalAnswer {
  // 0 is success, 1 a cancellation by the user and 2 any other ending, so an answer that was never
  // filled in counts as failed.
  std::uint32_t response = 2;
  std::string uri;
};

// One Screenshot call, answered through its Request object's Response signal.
Result<PortalAnswer> call_screenshot(GDBusConnection* bus, bool interactive) {
  auto answer = portal_request(
      bus, "org.freedesktop.portal.Screenshot", "Screenshot",
      [&](const std::string& token) {
        return g_variant_new("(s@a{sv})", "", portal_options(token, [&](GVariantBuilder& o) {
                               g_variant_builder_add(&o, "{sv}", "interactive", g_variant_new_boolean(interactive));
                             }));
      },
      kPortalAnswer);
  if (!answer) return std::unexpected(answer.error());
  PortalAnswer out;
  out.response = answer->response;
  const gchar* uri = nullptr;
  // "&s" borrows the string from `results`, so it is copied before `answer` goes out of scope. A
  // missing uri leaves the field empty, which portal_screenshot() reports.
  if (answer->results && g_variant_lookup(answer->results, "uri", "&s", &uri) && uri) out.uri = uri;
  return out;
}

Result<std::string> read_screenshot_file(const std::string& uri) {
  GOwned<GError, free_error> error;
  gchar* path = g_filename_from_uri(uri.c_str(), nullptr, &error.p);
  if (!path) return fail(ErrorCode::kIo, "the screenshot portal answered an address that is no file: " + uri);
  std::string file(path);
  g_free(path);
  std::ifstream in(file, std::ios::binary);
  if (!in) return fail(ErrorCode::kIo, "cannot read the screenshot the portal wrote: " + file);
  std::string bytes;
  in.seekg(0, std::ios::end);
  const auto size = in.tellg();
  // tellg() gives -1 on failure, so the sign is tested before the cast, which would turn it into a
  // huge number.
  if (size < 0 || static_cast<std::uint64_t>(size) > kMaxScreenshotBytes)
    return fail(ErrorCode::kIo, "the screenshot the portal wrote is unreadable: " + file);
  bytes.resize(static_cast<std::size_t>(size));
  in.seekg(0);
  in.read(bytes.data(), size);
  // A file that became shorter since it was measured makes the read fall short, which sets the
  // fail state and is caught here.
  if (!in) return fail(ErrorCode::kIo, "cannot read the screenshot the portal wrote: " + file);
  return bytes;
}

std::string portal_failure(std::uint32_t response) {
  if (response == 1) return "the screenshot was cancelled or refused on the desktop";
  return "the desktop's screenshot portal failed to take the screenshot (answer " + std::to_string(response) + ")";
}

}  // namespace

Result<std::vector<WaylandOutput>> wayland_outputs() {
  wl_display* display = wl_display_connect(nullptr);
  if (!display) return fail(ErrorCode::kUnsupported, "cannot reach the Wayland compositor (WAYLAND_DISPLAY)");
  OutputsProbe probe;
  wl_registry* registry = wl_display_get_registry(display);
  wl_registry_add_listener(registry, &kOutputRegistryListener, &probe);
  // The first round trip announces the outputs; the second brings their properties.
  bool ok = wl_display_roundtrip(display) >= 0;
  // From here on `outputs` must not grow: each listener holds a pointer to an element, and a
  // push_back could move them all.
  probe.listed = true;
  for (std::size_t i = 0; i < probe.proxies.size(); ++i) {
    wl_output_add_listener(probe.proxies[i], &kOutputListener, &probe.outputs[i]);
  }
  ok = ok && wl_display_roundtrip(display) >= 0;
  // Proxies have to go before the connection they belong to.
  for (auto* proxy : probe.proxies) wl_output_destroy(proxy);
  wl_registry_destroy(registry);
  wl_display_disconnect(display);
  if (!ok) return fail(ErrorCode::kIo, "the Wayland compositor closed the connection");
  // The name serves as the display id, by which grab() finds the output again, so it may not stay
  // empty. Global 42 becomes "wayland-output-42".
  for (auto& o : probe.outputs)
    if (o.name.empty()) o.name = "wayland-output-" + std::to_string(o.global);
  return std::move(probe.outputs);
}

// Asks the portal object to describe itself and picks the interface names out of the XML. Any
// failure gives an empty list. The call does not start a portal that is not running, and waits at
// most 5 seconds.
std::vector<std::string> portal_interfaces() {
  std::vector<std::string> out;
  GOwned<GError, free_error> error;
  GOwned<GDBusConnection, unref_object> bus{g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error.p)};
  if (!bus.p) return out;
  GOwned<GVariant, unref_variant> reply{g_dbus_connection_call_sync(
      bus.p, "org.freedesktop.portal.Desktop", "/org/freedesktop/portal/desktop", "org.freedesktop.DBus.Introspectable",
      "Introspect", nullptr, G_VARIANT_TYPE("(s)"), G_DBUS_CALL_FLAGS_NO_AUTO_START, 5000, nullptr, nullptr)};
  if (!reply.p) return out;
  const gchar* xml = nullptr;
  // The text is borrowed from the reply, which stays alive until the function returns.
  g_variant_get(reply.p, "(&s)", &xml);
  GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(xml, nullptr);
  if (!node) return out;
  // The array ends with a null entry. The prefix leaves out the standard D-Bus interfaces that the
  // object also lists.
  for (GDBusInterfaceInfo** i = node->interfaces; i && *i; ++i)
    if (g_str_has_prefix((*i)->name, "org.freedesktop.portal.")) out.emplace_back((*i)->name);
  g_dbus_node_info_unref(node);
  std::sort(out.begin(), out.end());
  return out;
}

Result<Image> portal_screenshot() {
  GOwned<GError, free_error> error;
  GOwned<GDBusConnection, unref_object> bus{g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error.p)};
  if (!bus.p)
    return fail(ErrorCode::kUnsupported, std::string("no session bus for the screenshot portal: ") +
                                             (error.p ? error.p->message : "unknown"));
  // Only answer 2 leads to the second, interactive call. A refusal (1) is not put to the user
  // again, and an error from the call itself is returned as it is.
  auto answer = call_screenshot(bus.p, false);
  // A desktop that does not allow a silent screenshot may still take one the user confirms.
  if (answer && answer->response == 2) answer = call_screenshot(bus.p, true);
  if (!answer) return std::unexpected(answer.error());
  if (answer->response != 0) return fail(ErrorCode::kIo, portal_failure(answer->response));
  if (answer->uri.empty()) return fail(ErrorCode::kIo, "the screenshot portal answered without a file");
  // Read at once: a portal may write every screenshot to the same file.
  auto bytes = read_screenshot_file(answer->uri);
  if (!bytes) return std::unexpected(bytes.error());
  return decode_png(*bytes);
}

Result<Image> crop_layout_region(const Image& layout, const std::vector<WaylandOutput>& outputs,
                                 const DisplayRegion& region) {
  const WaylandOutput* output = nullptr;
  for (const auto& o : outputs)
    if (o.name == region.display_id) output = &o;
  if (!output) return fail(ErrorCode::kNotFound, "display " + region.display_id + " is gone");
  // The region is in the output's own pixels, counted from its top-left corner. The sums are made
  // in 64 bits because in 32 bits x = 4294967295 plus a width of 1 would wrap to 0 and pass.
  if (region.width == 0 || region.height == 0 || std::uint64_t{region.x} + region.width > std::uint64_t(output->width) ||
      std::uint64_t{region.y} + region.height > std::uint64_t(output->height))
    return fail(ErrorCode::kInvalidInput, "the region leaves display " + region.display_id);
  // The layout in logical units: each output covers its mode divided by its scale.
  double min_x = 1e18, min_y = 1e18, max_x = -1e18;
  for (const auto& o : outputs) {
    min_x = std::min<double>(min_x, o.x);
    min_y = std::min<double>(min_y, o.y);
    // A 1920-pixel output at x 0 with scale 1, beside a 3840-pixel one at x 1920 with scale 2,
    // makes a layout 1920 + 1920 = 3840 units wide.
    max_x = std::max<double>(max_x, o.x + double(o.width) / o.scale);
  }
  // Also rules out a division by zero in the next line.
  if (layout.width == 0 || max_x <= min_x) return fail(ErrorCode::kIo, "the screenshot is empty");
  // One factor serves both axes. If the screenshot of that 3840-unit layout is 7680 pixels wide,
  // this is 2: the first output has left 0 and step 2, the second left 3840 and step 1.
  const double per_unit = layout.width / (max_x - min_x);
  // The output's rectangle in the screenshot, and its pixels per output pixel.
  const double left = (output->x - min_x) * per_unit, top = (output->y - min_y) * per_unit;
  const double step = per_unit / output->scale;
  Image out;
  out.width = region.width;
  out.height = region.height;
  out.rgba.resize(std::size_t{region.width} * region.height * 4);
  for (std::uint32_t row = 0; row < region.height; ++row) {
    // Takes the nearest source pixel by mapping pixel centres. With step 2 and top 0, row 0 gives
    // floor(0.5) = 0 and row 1 gives floor(2.5) = 2. The 1e-9 keeps a result that should be a
    // whole number from being rounded down to the one before.
    const auto sy = static_cast<std::int64_t>(std::floor(top + (region.y + row + 0.5) * step - 0.5 + 1e-9));
    if (sy < 0 || sy >= std::int64_t(layout.height)) return fail(ErrorCode::kIo, "the screenshot does not cover the display");
    for (std::uint32_t col = 0; col < region.width; ++col) {
      const auto sx = static_cast<std::int64_t>(std::floor(left + (region.x + col + 0.5) * step - 0.5 + 1e-9));
      if (sx < 0 || sx >= std::int64_t(layout.width)) return fail(ErrorCode::kIo, "the screenshot does not cover the display");
      std::memcpy(&out.rgba[(std::size_t{row} * region.width + col) * 4],
                  &layout.rgba[(std::size_t(sy) * layout.width + std::size_t(sx)) * 4], 4);
    }
  }
  return out;
}

namespace {

class WaylandScreen final : public Screen {
 public:
  Result<std::vector<Display>> displays() override {
    auto outputs = wayland_outputs();
    if (!outputs) return std::unexpected(outputs.error());
    std::vector<Display> out;
    for (const auto& o : *outputs) {
      // No current mode was announced, so there is nothing to capture.
      if (o.width <= 0 || o.height <= 0) continue;
      Display d;
      d.id = o.name;
      d.name = o.name;
      // The origin is in layout units, while width and height are in pixels; scale_factor relates
      // the two.
      d.origin_x = o.x;
      d.origin_y = o.y;
      d.width = static_cast<std::uint32_t>(o.width);
      d.height = static_cast<std::uint32_t>(o.height);
      d.scale_factor = o.scale;
      d.primary = out.empty();  // Wayland names no primary output: the first one stands in
      out.push_back(std::move(d));
    }
    return out;
  }

  Result<Image> grab(const DisplayRegion& region) override {
    // Asked afresh for each grab, so the region is checked against the layout as it is now.
    auto outputs = wayland_outputs();
    if (!outputs) return std::unexpected(outputs.error());
    // While a stream is held, its newest frame serves the grab.
    if (auto cast = [&] {
          std::lock_guard lock(mutex_);
          return cast_.lock();
        }()) {
      for (const auto& o : *outputs) {
        if (o.name != region.display_id) continue;
        auto frame = cast->frame(o);
        if (!frame) return std::unexpected(frame.error());
        // The frame is the output alone: the output's own layout.
        WaylandOutput alone = o;
        // With the output alone at 0,0 the crop reduces to frame pixels per output pixel: a
        // 3840-pixel frame of a 3840-pixel mode at scale 2 has 2 pixels per unit and a step of 1.
        alone.x = alone.y = 0;
        return crop_layout_region(**frame, {alone}, region);
      }
      return fail(ErrorCode::kNotFound, "display " + region.display_id + " is gone");
    }
    // Displays frozen together grab at once: a screenshot finished after this call began
    // serves it too, so they share one portal call. A grab after the last one ends takes a new one.
    const auto asked = Clock::now();
    std::shared_ptr<const Image> shot;
    {
      // Held through the portal call on purpose, so that grabs made meanwhile queue up here and
      // find the finished shot.
      std::lock_guard lock(mutex_);
      if (!last_ || finished_ < asked) {
        auto image = portal_screenshot();
        if (!image) return std::unexpected(image.error());
        // Reached only on success; after a failure the next grab in the queue makes its own
        // attempt.
        last_ = std::make_shared<const Image>(std::move(*image));
        finished_ = Clock::now();
      }
      // The shared pointer lets the crop run without the mutex, even if another grab replaces
      // last_.
      shot = last_;
    }
    return crop_layout_region(*shot, *outputs, region);
  }

  Result<std::shared_ptr<void>> hold_frames(const std::string& display_id) override {
    // Held for the whole call, so two callers cannot both open a stream and ask the user twice.
    // mutex_ is taken only briefly inside it, so grabs go on while the user decides. Keep the
    // order: hold_mutex_ first, then mutex_.
    std::lock_guard hold(hold_mutex_);
    std::shared_ptr<ScreenCast> cast;
    {
      std::lock_guard lock(mutex_);
      cast = cast_.lock();
    }
    if (!cast) {
      auto opened = open_screen_cast();
      if (!opened) return std::unexpected(opened.error());
      cast = *opened;
    }
    // The desktop (or its user) may have shared another output than the one captured.
    auto outputs = wayland_outputs();
    if (!outputs) return std::unexpected(outputs.error());
    const auto it = std::find_if(outputs->begin(), outputs->end(), [&](const auto& o) { return o.name == display_id; });
    if (it == outputs->end()) return fail(ErrorCode::kNotFound, "display " + display_id + " is gone");
    // Proves that the stream shows this display before it is published. On failure cast_ is
    // unchanged and a stream opened just now is dropped.
    if (auto frame = cast->frame(*it); !frame) return std::unexpected(frame.error());
    std::lock_guard lock(mutex_);
    // Stored weakly: the returned handle is what keeps the stream open. Once the last holder
    // releases it, grabs go back to screenshots.
    cast_ = cast;
    return std::shared_ptr<void>(cast);
  }

  bool streams_frames() const override { return portal_offers("org.freedesktop.portal.ScreenCast"); }

 private:
  // mutex_ guards the three fields below; hold_mutex_ only puts hold_frames() calls in sequence.
  std::mutex mutex_, hold_mutex_;
  std::weak_ptr<ScreenCast> cast_;
  std::shared_ptr<const Image> last_;
  Clock::time_point finished_{};
};

}  // namespace

std::shared_ptr<Screen> wayland_screen() {
  static const std::shared_ptr<Screen> screen = std::make_shared<WaylandScreen>();
  return screen;
}

}  // namespace tessmark::platform
