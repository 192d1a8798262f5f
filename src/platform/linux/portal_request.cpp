// Requests to the desktop portal: the answer comes as a Response signal on a Request object
// whose path follows from our bus name and the token, so we subscribe before calling.
#include "platform/linux/portal_request.h"

#include <algorithm>
#include <atomic>
#include <map>
#include <mutex>

#include <unistd.h>

#include "platform/linux/wayland.h"

namespace tessmark::platform {

namespace {

// Makes one portal call and blocks the calling thread until the Response signal or a timeout
// arrives. portal_request derives the request path from the token, subscribes, calls, and then
// runs a private GMainContext in which on_response and on_timeout fire. Both callbacks run on that
// same thread while the context is iterated, so Waiting and the timeout flag need no lock.
// portal_offers stands apart and remembers its lookups under a mutex.
struct Waiting {
  bool done = false;
  PortalResponse answer;
};

void on_response(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant* parameters,
                 gpointer data) {
  auto* waiting = static_cast<Waiting*>(data);
  // A second answer would overwrite `results` and leak the first variant, and g_variant_get
  // requires a body that matches its format.
  if (waiting->done || !g_variant_is_of_type(parameters, G_VARIANT_TYPE("(ua{sv})"))) return;
  // The `@a{sv}` part hands over a new reference, which the PortalResponse destructor drops.
  g_variant_get(parameters, "(u@a{sv})", &waiting->answer.response, &waiting->answer.results);
  waiting->done = true;
}

gboolean on_timeout(gpointer data) {
  *static_cast<bool*>(data) = true;
  return G_SOURCE_REMOVE;
}

}  // namespace

GVariant* portal_options(const std::string& token, const std::function<void(GVariantBuilder&)>& more) {
  GVariantBuilder options;
  g_variant_builder_init(&options, G_VARIANT_TYPE_VARDICT);
  g_variant_builder_add(&options, "{sv}", "handle_token", g_variant_new_string(token.c_str()));
  if (more) more(options);
  return g_variant_builder_end(&options);
}

std::string portal_token() {
  static std::atomic<unsigned> counter{0};
  // With pid 4321 the first token is tessmark4321_1; the atomic increment gives concurrent callers
  // different numbers.
  return "tessmark" + std::to_string(getpid()) + "_" + std::to_string(++counter);
}

Result<PortalResponse> portal_request(GDBusConnection* bus, const char* interface, const char* method,
                                      const std::function<GVariant*(const std::string& token)>& make_parameters,
                                      std::chrono::milliseconds wait) {
  const std::string token = portal_token();
  std::string sender = g_dbus_connection_get_unique_name(bus) + 1;  // without the leading ':'
  std::replace(sender.begin(), sender.end(), '.', '_');
  // For the bus name :1.42 and the token tessmark4321_1 the path ends in
  // /request/1_42/tessmark4321_1.
  const std::string request_path = std::string(kPortalPath) + "/request/" + sender + "/" + token;

  GMainContext* context = g_main_context_new();
  // Signals go to the context that is the thread default at the time of subscribing, so the push
  // must come first.
  g_main_context_push_thread_default(context);
  Waiting waiting;
  // Subscribed before the call, so an answer that comes at once is not missed.
  const guint subscription =
      g_dbus_connection_signal_subscribe(bus, kPortalName, "org.freedesktop.portal.Request", "Response", request_path.c_str(),
                                         nullptr, G_DBUS_SIGNAL_FLAGS_NONE, on_response, &waiting, nullptr);
  GError* error = nullptr;
  // This blocks without iterating `context`, so an early Response stays queued for the loop below.
  // The 10000 ms limit covers only this reply; `wait` starts afterwards.
  GVariant* reply = g_dbus_connection_call_sync(bus, kPortalName, kPortalPath, interface, method, make_parameters(token),
                                                G_VARIANT_TYPE("(o)"), G_DBUS_CALL_FLAGS_NONE, 10000, nullptr, &error);
  Result<PortalResponse> out = fail(ErrorCode::kIo, "");
  if (!reply) {
    out = fail(ErrorCode::kUnsupported, std::string("the desktop portal offers no ") + interface + "." + method + " (" +
                                            (error ? error->message : "no answer") + ")");
  } else {
    g_variant_unref(reply);
    bool timed_out = false;
    GSource* timer = g_timeout_source_new(static_cast<guint>(wait.count()));
    g_source_set_callback(timer, on_timeout, &timed_out, nullptr);
    g_source_attach(timer, context);
    while (!waiting.done && !timed_out) g_main_context_iteration(context, TRUE);
    // Harmless when the timer has already fired and removed itself; the unref then drops our own
    // reference.
    g_source_destroy(timer);
    g_source_unref(timer);
    if (waiting.done) out = std::move(waiting.answer);
    else out = fail(ErrorCode::kIo, std::string("the desktop portal did not answer ") + method + " in time");
  }
  if (error) g_error_free(error);
  g_dbus_connection_signal_unsubscribe(bus, subscription);
  g_main_context_pop_thread_default(context);
  // Dispatch what the unsubscription left queued before the context goes.
  while (g_main_context_iteration(context, FALSE)) {
  }
  g_main_context_unref(context);
  return out;
}

bool portal_offers(const std::string& interface) {
  static std::mutex mutex;
  static std::map<std::string, bool> known;
  // Held during the lookup too, so callers arriving together wait for one result instead of each
  // asking the portal.
  std::lock_guard lock(mutex);
  if (auto it = known.find(interface); it != known.end()) return it->second;
  const auto all = portal_interfaces();
  const bool offered = std::find(all.begin(), all.end(), interface) != all.end();
  known[interface] = offered;
  return offered;
}

}  // namespace tessmark::platform
