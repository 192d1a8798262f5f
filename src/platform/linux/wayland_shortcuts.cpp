// Global shortcuts on Wayland through org.freedesktop.portal.GlobalShortcuts, where the desktop
// offers it: our chords go to the desktop as preferred triggers, and its Activated signal is the
// key press. Grabs made together are bound in one call, since a desktop may show the user each
// binding request.
#include <gio/gio.h>

#include <cctype>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "platform/linux/portal_request.h"
#include "platform/linux/wayland.h"

namespace tessmark::platform {

namespace {

// Keeps a set of wanted chords and has one worker thread bring the desktop's bindings in line with
// it. grab and release only edit the set under the mutex and push back a deadline; once that
// passes, run copies the set and calls bind, which replaces the portal session and sorts the ids
// into bound_ and refused_. The same thread receives the portal's signals, and on_activated hands
// presses to the handler. A successful grab therefore means queued, not granted, and is_grabbed
// shows a later refusal.
constexpr const char* kShortcuts = "org.freedesktop.portal.GlobalShortcuts";
// Goes in front of our numeric id to make the portal's shortcut id: 7 is sent as "tessmark-7", and
// on_activated strips the prefix to get 7 back.
constexpr const char* kIdPrefix = "tessmark-";
constexpr auto kGatherGrabs = std::chrono::milliseconds(200);

class PortalHotkeys final : public Hotkeys {
 public:
  // bus_ is set before the thread starts and stays the same until the destructor, so both sides
  // read it without the mutex.
  PortalHotkeys() {
    bus_ = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    worker_ = std::thread([this] { run(); });
  }
  // The worker uses bus_ and this, so it is joined before anything is released, which includes
  // waiting for a bind in progress. The handler runs on the worker, so it must not destroy this
  // object: the thread would be joining itself.
  ~PortalHotkeys() override {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    changed_.notify_all();
    worker_.join();
    if (bus_) g_object_unref(bus_);
  }

  void set_handler(HotkeyHandler handler) override {
    std::lock_guard lock(mutex_);
    handler_ = std::move(handler);
  }

  // Queues the chord and returns without asking the desktop. The same id may be grabbed again with
  // a new chord, which replaces the old one; a chord held under another id is turned down. An
  // earlier refusal of the id is forgotten.
  Result<void> grab(std::uint32_t id, const KeyChord& chord) override {
    if (!bus_) return fail(ErrorCode::kUnsupported, "no session bus for the desktop's shortcuts portal");
    std::lock_guard lock(mutex_);
    for (const auto& [other, held] : wanted_)
      if (other != id && held == chord) return fail(ErrorCode::kInvalidInput, "another shortcut of ours holds these keys");
    wanted_[id] = chord;
    refused_.erase(id);
    schedule();
    return {};
  }

  Result<void> release(std::uint32_t id) override {
    std::lock_guard lock(mutex_);
    if (wanted_.erase(id)) schedule();
    // Presses stop reaching the handler at once, before the worker has bound the smaller set.
    bound_.erase(id);
    refused_.erase(id);
    return {};
  }

  // In force from the grab on, while the desktop is asked, until it refuses.
  bool is_grabbed(std::uint32_t id) const override {
    std::lock_guard lock(mutex_);
    return wanted_.contains(id) && !refused_.contains(id);
  }

  // The desktop decides which keys it grants: nothing to try beforehand.
  Result<void> probe(const KeyChord&) override { return {}; }

 private:
  // Called with mutex_ held. Each change moves the deadline: grabs at 0, 50 and 120 ms make it 320
  // ms, and all three go out in one bind.
  void schedule() {
    dirty_ = true;
    due_ = std::chrono::steady_clock::now() + kGatherGrabs;
    changed_.notify_all();
  }

  static void on_activated(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* signal,
                           GVariant* parameters, gpointer data) {
    auto* self = static_cast<PortalHotkeys*>(data);
    // The subscription covers the interface's signals in general, so those with other arguments
    // are dropped here.
    if (!g_variant_is_of_type(parameters, G_VARIANT_TYPE("(osta{sv})"))) return;
    const gchar* session = nullptr;
    const gchar* shortcut = nullptr;
    g_variant_get(parameters, "(&o&sta{sv})", &session, &shortcut, nullptr, nullptr);
    const std::string name = shortcut;
    if (!name.starts_with(kIdPrefix)) return;
    std::uint32_t id = 0;
    try {
      id = static_cast<std::uint32_t>(std::stoul(name.substr(std::strlen(kIdPrefix))));
    } catch (...) {
      return;
    }
    HotkeyHandler handler;
    {
      std::lock_guard lock(self->mutex_);
      // Drops signals of a session that bind has since replaced, and ids that were released or not
      // granted.
      if (self->session_ != session || !self->bound_.contains(id)) return;
      handler = self->handler_;
    }
    // Called on a copy and without the mutex, so the handler may itself call grab or release. The
    // flag is true for Activated and false for any other signal that got this far.
    if (handler) handler(id, std::strcmp(signal, "Activated") == 0);
  }

  // The worker: binds the wanted set once grabs have gathered, and delivers the desktop's
  // signals from its own main context.
  void run() {
    if (!bus_) return;
    GMainContext* context = g_main_context_new();
    // GLib delivers a subscription's signals to the context that is the thread's default when
    // subscribing, so the push has to come first.
    g_main_context_push_thread_default(context);
    const guint subscription = g_dbus_connection_signal_subscribe(
        bus_, kPortalName, kShortcuts, nullptr, kPortalPath, nullptr, G_DBUS_SIGNAL_FLAGS_NONE, on_activated, this, nullptr);
    for (;;) {
      while (g_main_context_iteration(context, FALSE)) {
      }
      std::map<std::uint32_t, KeyChord> wanted;
      {
        std::unique_lock lock(mutex_);
        // The timeout makes the loop return to the signals about every 50 ms even with no grabs.
        // An early wake-up does no harm, as the flags and the deadline are read again below.
        changed_.wait_for(lock, std::chrono::milliseconds(50));
        if (stopping_) break;
        if (!dirty_ || std::chrono::steady_clock::now() < due_) continue;
        // Cleared under the same lock as the copy, so a grab made while bind runs sets it again
        // and leads to another round.
        dirty_ = false;
        wanted = wanted_;
      }
      bind(wanted);
    }
    g_dbus_connection_signal_unsubscribe(bus_, subscription);
    while (g_main_context_iteration(context, FALSE)) {
    }
    g_main_context_pop_thread_default(context);
    g_main_context_unref(context);
  }

  // A fresh session for each set: a desktop may accept one binding request per session.
  void bind(const std::map<std::uint32_t, KeyChord>& wanted) {
    std::string old_session;
    {
      std::lock_guard lock(mutex_);
      // With session_ emptied and bound_ cleared, no press is delivered until the new set has been
      // granted.
      old_session = std::exchange(session_, std::string());
      bound_.clear();
    }
    if (!old_session.empty())
      g_dbus_connection_call_sync(bus_, kPortalName, old_session.c_str(), "org.freedesktop.portal.Session", "Close",
                                  nullptr, nullptr, G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, nullptr);
    // After the last release, closing the old session is all there is to do.
    if (wanted.empty()) return;
    const std::string session_token = portal_token();
    auto created = portal_request(
        bus_, kShortcuts, "CreateSession",
        [&](const std::string& token) { return g_variant_new("(@a{sv})", portal_options(token, [&](GVariantBuilder& o) {
            g_variant_builder_add(&o, "{sv}", "session_handle_token", g_variant_new_string(session_token.c_str()));
          })); },
        std::chrono::milliseconds(10000));
    std::string session;
    if (created && created->response == 0 && created->results) {
      if (GVariant* handle = g_variant_lookup_value(created->results, "session_handle", nullptr)) {
        if (g_variant_is_of_type(handle, G_VARIANT_TYPE_STRING) || g_variant_is_of_type(handle, G_VARIANT_TYPE_OBJECT_PATH))
          session = g_variant_get_string(handle, nullptr);
        g_variant_unref(handle);
      }
    }
    if (session.empty() || !g_variant_is_object_path(session.c_str())) {
      refuse(wanted, "the desktop's shortcuts portal opened no session");
      return;
    }
    auto bound = portal_request(
        bus_, kShortcuts, "BindShortcuts",
        [&](const std::string& token) {
          GVariantBuilder list;
          g_variant_builder_init(&list, G_VARIANT_TYPE("a(sa{sv})"));
          for (const auto& [id, chord] : wanted) {
            GVariantBuilder properties;
            g_variant_builder_init(&properties, G_VARIANT_TYPE_VARDICT);
            const std::string description = "Tessmark action " + std::to_string(id);
            g_variant_builder_add(&properties, "{sv}", "description", g_variant_new_string(description.c_str()));
            g_variant_builder_add(&properties, "{sv}", "preferred_trigger",
                                  g_variant_new_string(portal_trigger(chord).c_str()));
            g_variant_builder_add(&list, "(s@a{sv})", (kIdPrefix + std::to_string(id)).c_str(),
                                  g_variant_builder_end(&properties));
          }
          return g_variant_new("(o@a(sa{sv})s@a{sv})", session.c_str(), g_variant_builder_end(&list), "",
                               portal_options(token));
        },
        std::chrono::milliseconds(120000));  // the desktop may ask the user
    // There is no retry from here: the ids stay refused until a later grab or release schedules
    // another round, which asks for the whole set again.
    if (!bound || bound->response != 0) {
      refuse(wanted, bound ? (bound->response == 1 ? "the shortcuts were refused on the desktop"
                                                    : "the desktop's shortcuts portal could not bind the shortcuts")
                           : bound.error().detail);
      return;
    }
    std::lock_guard lock(mutex_);
    session_ = session;
    // What the desktop granted: the ids it answered with (all we asked when it lists none).
    GVariant* list = bound->results ? g_variant_lookup_value(bound->results, "shortcuts", G_VARIANT_TYPE("a(sa{sv})")) : nullptr;
    for (const auto& [id, chord] : wanted) {
      // With wanted ids 1, 2 and 3 and an answer listing "tessmark-1" and "tessmark-3", 1 and 3
      // become bound and 2 refused.
      bool granted = !list;
      const std::string name = kIdPrefix + std::to_string(id);
      for (gsize i = 0; list && !granted && i < g_variant_n_children(list); ++i) {
        const gchar* answered = nullptr;
        g_variant_get_child(list, i, "(&s@a{sv})", &answered, nullptr);
        granted = name == answered;
      }
      if (granted) bound_.insert(id), refused_.erase(id);
      else refused_.insert(id);
    }
    if (list) g_variant_unref(list);
  }

  // Takes mutex_ itself, so bind calls it without holding the lock.
  void refuse(const std::map<std::uint32_t, KeyChord>& wanted, const std::string& why) {
    std::fprintf(stderr, "global shortcuts: %s\n", why.c_str());
    std::lock_guard lock(mutex_);
    for (const auto& [id, chord] : wanted) refused_.insert(id);
  }

  GDBusConnection* bus_ = nullptr;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  HotkeyHandler handler_;
  std::map<std::uint32_t, KeyChord> wanted_;
  std::set<std::uint32_t> bound_, refused_;  // granted by the desktop; refused by it
  std::string session_;
  // dirty_ says wanted_ has changed since the last bind; due_ is the earliest time to act on it.
  bool dirty_ = false, stopping_ = false;
  std::chrono::steady_clock::time_point due_{};
  std::thread worker_;
};

}  // namespace

// Writes the modifiers in a fixed order, then the key: Ctrl and Shift with "KeyA" give
// "CTRL+SHIFT+a", and "Digit4" gives "4". Other key names pass through unchanged, apart from
// PrintScreen.
std::string portal_trigger(const KeyChord& chord) {
  std::string out;
  if (chord.modifiers & kCtrl) out += "CTRL+";
  if (chord.modifiers & kAlt) out += "ALT+";
  if (chord.modifiers & kShift) out += "SHIFT+";
  if (chord.modifiers & kSuper) out += "LOGO+";
  const std::string& key = chord.key;
  if (key.size() == 4 && key.starts_with("Key")) out += static_cast<char>(std::tolower(static_cast<unsigned char>(key[3])));
  else if (key.size() == 6 && key.starts_with("Digit")) out += key[5];
  else if (key == "PrintScreen") out += "Print";
  else out += key;
  return out;
}

// Returns null when the desktop does not offer the portal, so the caller has to check before use.
std::shared_ptr<Hotkeys> portal_hotkeys() {
  if (!portal_offers(kShortcuts)) return nullptr;
  return std::make_shared<PortalHotkeys>();
}

}  // namespace tessmark::platform
