// Global hotkeys on X11 over XCB: a passive key grab on the root window for
// each lock combination (CapsLock, NumLock), XKB's detectable auto-repeat so a
// held key gives one press, and XInput2 raw key events for the PrintScreen
// worker's view of every key. XCB reports errors per request, so another
// client's grab (BadAccess) comes back to the caller instead of reaching
// GDK's process-wide Xlib error handler.
#include <poll.h>
#include <unistd.h>
#include <xcb/xcb.h>
#include <xcb/xinput.h>
// xkb.h names a member `explicit`, a C++ keyword.
#define explicit explicit_
#include <xcb/xkb.h>
#undef explicit

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <thread>

#include "platform/linux/wayland.h"
#include "platform/hotkeys.h"
#include "platform/linux/x11_keys.h"

namespace tessmark::platform {
namespace {

// Lets the program claim key combinations on X11 and hear their presses and releases. X11Hotkeys
// connects on the first grab or probe, then a detached thread reads the events, matches them to
// ids under the object's mutex and calls the handler with the mutex released.
// X11PrintScreenKeyboard has no thread: its owner waits on fd() and collects events with
// take_events(), after init() has loaded the key map. Both translate keys through a KeyMap, grab
// and ungrab through the same helpers, and redo their grabs when the keyboard mapping changes. The
// factory functions at the end choose between X11 and Wayland.
constexpr std::uint8_t kBadAccess = 10;

// The caller keeps ownership of `e` and frees it. A null `e` is allowed and simply leaves the code
// out of the text.
std::string x_error_text(const char* what, xcb_generic_error_t* e) {
  std::string text = std::string(what) + " failed";
  if (e) text += " (X error " + std::to_string(e->error_code) + ")";
  return text;
}

// Reads the keyboard and modifier mappings into `map`.
Result<void> read_key_map(xcb_connection_t* conn, x11::KeyMap& map) {
  const xcb_setup_t* setup = xcb_get_setup(conn);
  const std::uint8_t min = setup->min_keycode;
  const std::uint8_t max = setup->max_keycode;
  // Both requests go out before either reply is awaited, which saves a round trip. The count
  // includes both ends: keycodes 8 to 255 give 248, which still fits the 8-bit field.
  auto kb_cookie = xcb_get_keyboard_mapping(conn, min, static_cast<std::uint8_t>(max - min + 1));
  auto mod_cookie = xcb_get_modifier_mapping(conn);
  xcb_generic_error_t* error = nullptr;
  auto* kb = xcb_get_keyboard_mapping_reply(conn, kb_cookie, &error);
  if (!kb) {
    auto text = x_error_text("reading the keyboard mapping", error);
    std::free(error);
    // The second request is already on its way, so its reply has to be collected and freed here as
    // well.
    if (auto* m = xcb_get_modifier_mapping_reply(conn, mod_cookie, nullptr)) std::free(m);
    return fail(ErrorCode::kIo, text);
  }
  // `map` is overwritten from here on, yet the modifier reply can still fail. A caller with a
  // working map must therefore read into a fresh one and swap it in on success, as regrab_locked()
  // and remap_locked() do.
  map.min_keycode = min;
  map.keysyms_per_keycode = kb->keysyms_per_keycode;
  const xcb_keysym_t* syms = xcb_get_keyboard_mapping_keysyms(kb);
  // The symbols lie inside the reply, so they are copied out before it is freed. The list is flat:
  // each keycode has a row of keysyms_per_keycode entries, the first row belonging to min_keycode.
  map.keysyms.assign(syms, syms + xcb_get_keyboard_mapping_keysyms_length(kb));
  std::free(kb);
  auto* mods = xcb_get_modifier_mapping_reply(conn, mod_cookie, &error);
  if (!mods) {
    auto text = x_error_text("reading the modifier mapping", error);
    std::free(error);
    return fail(ErrorCode::kIo, text);
  }
  // Also a flat list, with one row of keycodes_per_modifier entries for each of the eight core
  // modifiers.
  const xcb_keycode_t* codes = xcb_get_modifier_mapping_keycodes(mods);
  std::vector<std::uint8_t> list(codes, codes + xcb_get_modifier_mapping_keycodes_length(mods));
  x11::fill_modifier_masks(map, list, mods->keycodes_per_modifier);
  std::free(mods);
  return {};
}

// Held keys report one press: the server then sends no release between repeats.
void ask_detectable_auto_repeat(xcb_connection_t* conn) {
  // XKB requests are valid only after this handshake. A missing or unsupported extension is no
  // error for the caller: the function returns quietly and auto-repeat keeps the server's default
  // form, a release and a press per repeat.
  auto* use = xcb_xkb_use_extension_reply(conn, xcb_xkb_use_extension(conn, 1, 0), nullptr);
  if (!use) return;
  const bool supported = use->supported;
  std::free(use);
  if (!supported) return;
  // The first flag argument selects the bit to change and the second gives its new value. The
  // reply is fetched only so that it can be freed.
  auto cookie = xcb_xkb_per_client_flags(conn, XCB_XKB_ID_USE_CORE_KBD, XCB_XKB_PER_CLIENT_FLAG_DETECTABLE_AUTO_REPEAT,
                                         XCB_XKB_PER_CLIENT_FLAG_DETECTABLE_AUTO_REPEAT, 0, 0, 0);
  std::free(xcb_xkb_per_client_flags_reply(conn, cookie, nullptr));
}

// On success the caller owns the connection and `root` is set; on failure the result is null and
// `failure` holds the text.
xcb_connection_t* connect_display(xcb_window_t& root, std::string& failure) {
  int screen_number = 0;
  xcb_connection_t* conn = xcb_connect(nullptr, &screen_number);
  // xcb_connect reports failure through a connection object in an error state, and that object
  // still has to be released with xcb_disconnect.
  if (!conn || xcb_connection_has_error(conn)) {
    if (conn) xcb_disconnect(conn);
    const char* display = std::getenv("DISPLAY");
    failure = std::string("cannot open the X display") + (display ? std::string(" ") + display : std::string(" (DISPLAY is not set)"));
    return nullptr;
  }
  xcb_screen_iterator_t it = xcb_setup_roots_iterator(xcb_get_setup(conn));
  // The display name picks the screen: ":0.1" gives screen_number 1, so the iterator advances
  // once. If the server has fewer screens, `rem` reaches 0 and the check below refuses the
  // display.
  for (int i = 0; i < screen_number && it.rem; ++i) xcb_screen_next(&it);
  if (!it.rem) {
    xcb_disconnect(conn);
    failure = "the X display has no screen " + std::to_string(screen_number);
    return nullptr;
  }
  root = it.data->root;
  return conn;
}

// One key grabbed with every lock combination; the keycodes and core state
// actually grabbed, so that the release names exactly those.
struct Grab {
  std::vector<std::uint8_t> keycodes;
  // Core modifier bits without the lock bits; those are combined in from `locks` for each request.
  std::uint16_t state = 0;
  std::vector<std::uint16_t> locks;
};

// Grabs `keycodes` at `state` with each lock combination; all or nothing.
Result<Grab> grab_keys(xcb_connection_t* conn, xcb_window_t root, const x11::KeyMap& map,
                       const std::vector<std::uint8_t>& keycodes, std::uint16_t state) {
  // The lock combinations are stored with the grab because map_ may be replaced before the
  // release, which must still name the old masks.
  Grab grab{keycodes, state, map.lock_combinations()};
  std::vector<std::pair<std::uint8_t, std::uint16_t>> done;
  std::optional<Error> failure;
  std::vector<std::pair<xcb_void_cookie_t, std::pair<std::uint8_t, std::uint16_t>>> cookies;
  for (auto keycode : keycodes) {
    for (auto lock : grab.locks) {
      // A passive grab fires only when the modifiers match exactly, so the lock bits have to be
      // part of the mask. Control (0x04) with CapsLock on (0x02) needs its own grab at 0x06.
      const auto mods = static_cast<std::uint16_t>(state | lock);
      // The requests are all sent before the first is checked, so two keycodes with four lock
      // masks do not cost eight separate waits. The asynchronous modes keep keyboard and pointer
      // events flowing while the grab is active.
      cookies.push_back({xcb_grab_key_checked(conn, 1, root, mods, keycode, XCB_GRAB_MODE_ASYNC, XCB_GRAB_MODE_ASYNC),
                         {keycode, mods}});
    }
  }
  for (auto& [cookie, what] : cookies) {
    // Checking goes on after a failure, because each answer tells whether that grab was obtained
    // and has to be undone. Only the first failure is reported.
    xcb_generic_error_t* e = xcb_request_check(conn, cookie);
    if (!e) {
      done.push_back(what);
      continue;
    }
    if (!failure) {
      // BadAccess means another client holds the combination, which the user can solve by choosing
      // a different one, so it gets its own error code.
      failure = e->error_code == kBadAccess
                    ? Error{ErrorCode::kInvalidInput, "the key combination is already registered by another X client"}
                    : Error{ErrorCode::kIo, x_error_text("GrabKey", e)};
    }
    std::free(e);
  }
  if (failure) {
    // Only the grabs that succeeded are undone. These requests are unchecked and nothing waits for
    // them, so the flush is what sends them.
    for (auto [keycode, mods] : done) xcb_ungrab_key(conn, keycode, root, mods);
    xcb_flush(conn);
    return std::unexpected(*failure);
  }
  return grab;
}

// All the cookies are checked and their errors freed even after one fails; the first error is
// returned. An error therefore does not mean that the whole grab is still in place.
Result<void> ungrab_keys(xcb_connection_t* conn, xcb_window_t root, const Grab& grab) {
  std::vector<xcb_void_cookie_t> cookies;
  for (auto keycode : grab.keycodes) {
    for (auto lock : grab.locks)
      cookies.push_back(xcb_ungrab_key_checked(conn, keycode, root, static_cast<std::uint16_t>(grab.state | lock)));
  }
  std::optional<Error> failure;
  for (auto cookie : cookies) {
    if (xcb_generic_error_t* e = xcb_request_check(conn, cookie)) {
      if (!failure) failure = Error{ErrorCode::kIo, x_error_text("UngrabKey", e)};
      std::free(e);
    }
  }
  if (failure) return std::unexpected(*failure);
  return {};
}

// The top bit marks events sent by another client with SendEvent. It is masked off so that the
// rest compares equal to the XCB event constants.
std::uint8_t response_type(const xcb_generic_event_t* e) { return e->response_type & 0x7f; }

// Valid only for an event whose type is already known to be XCB_MAPPING_NOTIFY. Changes of the
// pointer button mapping are left out, since they move no keycodes.
bool is_keyboard_mapping_change(const xcb_generic_event_t* e) {
  const auto* m = reinterpret_cast<const xcb_mapping_notify_event_t*>(e);
  return m->request == XCB_MAPPING_KEYBOARD || m->request == XCB_MAPPING_MODIFIER;
}

// ---------------------------------------------------------------------------
// The shortcuts facility: one connection, one event thread.

class X11Hotkeys final : public Hotkeys {
 public:
  // The event thread copies the handler under the same mutex and calls the copy later, so a call
  // already under way can still reach the previous handler after this returns.
  void set_handler(HotkeyHandler handler) override {
    std::lock_guard lock(mutex_);
    handler_ = std::move(handler);
  }

  // Connects if needed, turns the chord into keycodes and a modifier state, then replaces whatever
  // `id` held before. The old grab goes first, so if the new one is refused the id is left without
  // an entry.
  Result<void> grab(std::uint32_t id, const KeyChord& chord) override {
    std::lock_guard lock(mutex_);
    if (auto c = connect_locked(); !c) return c;
    auto resolved = resolve_locked(chord);
    if (!resolved) return std::unexpected(resolved.error());
    auto& [keycodes, state] = *resolved;
    // The server raises BadAccess only against other clients and accepts a repeated grab from the
    // same connection. A clash between two ids of this object therefore has to be found here.
    for (const auto& [other_id, entry] : entries_) {
      if (other_id == id || !entry.grab) continue;
      // One common keycode is enough for a clash: at equal state, keycodes {36, 104} and {104}
      // would both claim presses of 104.
      if (entry.grab->state == state && shares_keycode(entry.grab->keycodes, keycodes))
        return fail(ErrorCode::kInvalidInput, "the key combination is already registered by this program");
    }
    if (auto it = entries_.find(id); it != entries_.end() && it->second.grab) {
      if (auto r = ungrab_keys(conn_, root_, *it->second.grab); !r)
        std::fprintf(stderr, "global shortcuts: %s\n", r.error().detail.c_str());
      entries_.erase(it);
    }
    auto grabbed = grab_keys(conn_, root_, map_, keycodes, state);
    if (!grabbed) return std::unexpected(grabbed.error());
    // The chord is kept beside the grab because regrab_locked() resolves it again when the mapping
    // changes.
    entries_[id] = Entry{chord, std::move(*grabbed)};
    return {};
  }

  // An unknown id counts as released. If the server refuses the ungrab, the entry stays, so the
  // caller can try again.
  Result<void> release(std::uint32_t id) override {
    std::lock_guard lock(mutex_);
    auto it = entries_.find(id);
    if (it == entries_.end()) return {};
    if (it->second.grab && conn_) {
      if (auto r = ungrab_keys(conn_, root_, *it->second.grab); !r) return r;
    }
    // Forgets a key that is still held for this id, so its later release is not reported for a
    // shortcut that no longer exists.
    std::erase_if(pressed_, [&](const auto& p) { return p.second == id; });
    entries_.erase(it);
    return {};
  }

  bool is_grabbed(std::uint32_t id) const override {
    std::lock_guard lock(mutex_);
    auto it = entries_.find(id);
    return it != entries_.end() && it->second.grab.has_value() && conn_ && !xcb_connection_has_error(conn_);
  }

  Result<void> probe(const KeyChord& chord) override {
    std::lock_guard lock(mutex_);
    if (auto c = connect_locked(); !c) return c;
    auto resolved = resolve_locked(chord);
    if (!resolved) return std::unexpected(resolved.error());
    auto grabbed = grab_keys(conn_, root_, map_, resolved->first, resolved->second);
    if (!grabbed) return std::unexpected(grabbed.error());
    return ungrab_keys(conn_, root_, *grabbed);
  }

 private:
  struct Entry {
    KeyChord chord;
    std::optional<Grab> grab;  // none: lost with a mapping change, no longer in force
  };

  static bool shares_keycode(const std::vector<std::uint8_t>& a, const std::vector<std::uint8_t>& b) {
    for (auto x : a)
      for (auto y : b)
        if (x == y) return true;
    return false;
  }

  // Needs mutex_ held, because it reads map_. Several keycodes may carry the same keysym, and the
  // caller grabs them all. A chord fails here if its key name has no keysym, if no key produces
  // that keysym, or if a modifier has no key.
  Result<std::pair<std::vector<std::uint8_t>, std::uint16_t>> resolve_locked(const KeyChord& chord) const {
    auto keysym = x11::keysym_for_code(chord.key);
    if (!keysym) return fail(ErrorCode::kNotFound, "no X keysym for the key " + chord.key);
    auto keycodes = map_.keycodes_for(*keysym);
    if (keycodes.empty()) return fail(ErrorCode::kNotFound, "no key of this keyboard gives " + chord.key);
    auto state = map_.core_modifiers(chord.modifiers);
    if (!state) return fail(ErrorCode::kNotFound, "this keyboard has no key for a modifier of the combination");
    return std::pair{std::move(keycodes), *state};
  }

  Result<void> connect_locked() {
    if (conn_ && !xcb_connection_has_error(conn_)) return {};
    if (conn_) {
      // The server went away; the event thread owns the old connection until it notices.
      return fail(ErrorCode::kIo, "the connection to the X display was lost");
    }
    std::string failure;
    conn_ = connect_display(root_, failure);
    if (!conn_) return fail(ErrorCode::kUnsupported, failure);
    ask_detectable_auto_repeat(conn_);
    // The map must be complete before the event thread starts, since matching depends on it. On
    // failure conn_ goes back to null, so the next call begins again with a new connection.
    if (auto r = read_key_map(conn_, map_); !r) {
      xcb_disconnect(conn_);
      conn_ = nullptr;
      return r;
    }
    // The event thread lives as long as the process: this object is never destroyed.
    std::thread([this, conn = conn_] { event_loop(conn); }).detach();
    return {};
  }

  // Runs on the detached thread with its own copy of the connection pointer, so it can wait
  // without holding mutex_.
  void event_loop(xcb_connection_t* conn) {
    const int fd = xcb_get_file_descriptor(conn);
    for (;;) {
      pollfd p{fd, POLLIN, 0};
      // A signal may interrupt the wait; that is no reason to stop. Other poll errors end the
      // loop.
      if (::poll(&p, 1, -1) < 0 && errno != EINTR) break;
      // xcb can read several events from the socket at once, and poll sees only the socket. The
      // queue is therefore emptied before waiting again.
      while (xcb_generic_event_t* e = xcb_poll_for_event(conn)) {
        handle_event(conn, e);
        std::free(e);
      }
      if (xcb_connection_has_error(conn)) break;
    }
    std::fprintf(stderr, "global shortcuts: the connection to the X display was lost\n");
  }

  // Decides under the lock what to report and calls the handler after the lock is gone. mutex_ is
  // not recursive, so a handler that calls grab() or release() would deadlock if it ran inside the
  // block.
  void handle_event(xcb_connection_t* conn, xcb_generic_event_t* e) {
    std::optional<std::pair<std::uint32_t, bool>> report;
    HotkeyHandler handler;
    {
      std::lock_guard lock(mutex_);
      const std::uint8_t type = response_type(e);
      if (type == XCB_MAPPING_NOTIFY) {
        if (is_keyboard_mapping_change(e)) regrab_locked(conn);
        return;
      }
      if (type != XCB_KEY_PRESS && type != XCB_KEY_RELEASE) return;
      const auto* key = reinterpret_cast<const xcb_key_press_event_t*>(e);
      if (type == XCB_KEY_RELEASE) {
        // A release is matched by keycode alone. If the user lets go of Control before the letter,
        // the release carries a different state from the press but still has to reach the same id.
        auto it = pressed_.find(key->detail);
        if (it == pressed_.end()) return;
        report = std::pair{it->second, false};
        pressed_.erase(it);
      } else {
        if (pressed_.contains(key->detail)) return;  // auto-repeat of a held key
        // Grab::state holds no lock bits while the event does, so they must be gone before the
        // comparison: 0x06, Control with CapsLock, has to compare as 0x04.
        const auto state = static_cast<std::uint16_t>(key->state & map_.relevant_mask());
        for (const auto& [id, entry] : entries_) {
          if (!entry.grab || entry.grab->state != state) continue;
          for (auto keycode : entry.grab->keycodes) {
            if (keycode == key->detail) report = std::pair{id, true};
          }
        }
        if (!report) return;
        // Remembers which id got the press. This both silences the repeats and tells the later
        // release whom to report to.
        pressed_[key->detail] = report->first;
      }
      // Copied under the lock, since set_handler() may replace it from another thread.
      handler = handler_;
    }
    if (handler) handler(report->first, report->second);
  }

  // Passive grabs name keycodes; after a mapping change the same keys may sit
  // on other keycodes, so every grab is made again or the shortcut dies silently.
  void regrab_locked(xcb_connection_t* conn) {
    // Read into a separate map, so a failed read leaves the current map and grabs untouched.
    x11::KeyMap fresh;
    if (auto r = read_key_map(conn, fresh); !r) {
      std::fprintf(stderr, "global shortcuts: %s\n", r.error().detail.c_str());
      return;
    }
    // All old grabs go before any new one is made. If two shortcuts with the same state swap
    // keycodes 24 and 38, handling them one at a time would let the second one's ungrab of 38
    // remove the grab the first had just made there.
    for (auto& [id, entry] : entries_) {
      // The new map decides which keycodes to grab; an old grab that will not go is only reported.
      if (entry.grab) {
        if (auto r = ungrab_keys(conn, root_, *entry.grab); !r)
          std::fprintf(stderr, "global shortcuts: %s\n", r.error().detail.c_str());
      }
      entry.grab.reset();
    }
    // Must come before the second loop, because resolve_locked() and grab_keys() work from map_.
    map_ = std::move(fresh);
    // The recorded keycodes belong to the old mapping, so they are dropped; a key held across the
    // change gets no release report.
    pressed_.clear();
    for (auto& [id, entry] : entries_) {
      auto resolved = resolve_locked(entry.chord);
      Result<Grab> grabbed = resolved ? grab_keys(conn, root_, map_, resolved->first, resolved->second)
                                      : Result<Grab>(std::unexpected(resolved.error()));
      if (grabbed) {
        // An entry that fails here keeps its chord with no grab: is_grabbed() answers false for
        // it, and the next mapping change tries it again.
        entry.grab = std::move(*grabbed);
      } else {
        std::fprintf(stderr, "global shortcuts: %s lost after a keyboard mapping change: %s\n", entry.chord.key.c_str(),
                     grabbed.error().detail.c_str());
      }
    }
  }

  // Guards the members below, which the callers' threads and the event thread share. Methods
  // ending in _locked expect it to be held.
  mutable std::mutex mutex_;
  xcb_connection_t* conn_ = nullptr;
  xcb_window_t root_ = 0;
  x11::KeyMap map_;
  std::map<std::uint32_t, Entry> entries_;
  std::map<std::uint8_t, std::uint32_t> pressed_;  // keycode held down -> id
  HotkeyHandler handler_;
};

// ---------------------------------------------------------------------------
// The PrintScreen worker's connection.

class X11PrintScreenKeyboard final : public PrintScreenKeyboard {
 public:
  // Takes ownership of `conn`, which the destructor closes. The server drops a client's grabs and
  // event selections when its connection closes, so nothing has to be released first.
  X11PrintScreenKeyboard(xcb_connection_t* conn, xcb_window_t root) : conn_(conn), root_(root) {}
  ~X11PrintScreenKeyboard() override { xcb_disconnect(conn_); }

  // Must succeed before the other methods are used, because map_ is empty until then.
  Result<void> init() {
    ask_detectable_auto_repeat(conn_);
    std::lock_guard lock(mutex_);
    return read_key_map(conn_, map_);
  }

  int fd() const override { return xcb_get_file_descriptor(conn_); }

  // Calling it again while the grab is held does nothing and succeeds.
  Result<void> grab() override {
    std::lock_guard lock(mutex_);
    if (grab_) return {};
    auto keycodes = map_.keycodes_for(x11::kKeysymPrint);
    if (keycodes.empty()) return fail(ErrorCode::kNotFound, "no key of this keyboard gives PrintScreen");
    // State 0 means PrintScreen alone, with the locks on or off. A press with Control or Alt held
    // does not match this grab.
    auto grabbed = grab_keys(conn_, root_, map_, keycodes, 0);
    if (!grabbed) return std::unexpected(grabbed.error());
    grab_ = std::move(*grabbed);
    return {};
  }

  // A refused ungrab leaves grab_ set, so the call can be repeated.
  Result<void> ungrab() override {
    std::lock_guard lock(mutex_);
    if (!grab_) return {};
    if (auto r = ungrab_keys(conn_, root_, *grab_); !r) return r;
    grab_.reset();
    // The release of a key held at this moment may no longer arrive. Left true, the flag would
    // swallow the first press after the next grab().
    grab_down_ = false;
    return {};
  }

  // The extension is checked once; a nonzero xi_opcode_ records that it passed, and later calls go
  // straight to the selection.
  Result<void> watch() override {
    if (!xi_opcode_) {
      // This reply belongs to xcb's own cache and must not be freed, unlike the version reply
      // below.
      const xcb_query_extension_reply_t* ext = xcb_get_extension_data(conn_, &xcb_input_id);
      if (!ext || !ext->present) return fail(ErrorCode::kUnsupported, "the X server has no XInput extension");
      auto* version = xcb_input_xi_query_version_reply(conn_, xcb_input_xi_query_version(conn_, 2, 2), nullptr);
      // From 2.1 on, raw events arrive even while another client holds a grab, which a view of all
      // keys depends on. So 2.0 is refused, while 2.1 and 2.2 pass.
      const bool ok = version && (version->major_version > 2 || (version->major_version == 2 && version->minor_version >= 1));
      std::free(version);
      if (!ok) return fail(ErrorCode::kUnsupported, "the X server's XInput is older than 2.1");
      xi_opcode_ = ext->major_opcode;
    }
    return select_raw(XCB_INPUT_XI_EVENT_MASK_RAW_KEY_PRESS | XCB_INPUT_XI_EVENT_MASK_RAW_KEY_RELEASE);
  }

  // An empty mask ends the selection. xi_opcode_ keeps its value, so watch() can start again
  // without another version query.
  void stop_watching() override {
    if (!xi_opcode_) return;
    if (auto r = select_raw(0); !r) std::fprintf(stderr, "PrintScreen key: %s\n", r.error().detail.c_str());
  }

  // Takes what is available and never waits. A null event means either an empty queue or a broken
  // connection, so the connection is checked after the loop; if it is lost, the events gathered in
  // this call are dropped in favour of the error.
  Result<std::vector<PrintKeyEvent>> take_events() override {
    std::vector<PrintKeyEvent> out;
    while (xcb_generic_event_t* e = xcb_poll_for_event(conn_)) {
      handle_event(e, out);
      std::free(e);
    }
    if (xcb_connection_has_error(conn_)) return fail(ErrorCode::kIo, "the connection to the X display was lost");
    return out;
  }

  // Asks the server for the keys down right now, independent of the events seen so far. If there
  // is no reply, the default state is returned.
  KeyboardState key_state() override {
    KeyboardState state;
    auto* keys = xcb_query_keymap_reply(conn_, xcb_query_keymap(conn_), nullptr);
    if (!keys) return state;
    std::lock_guard lock(mutex_);
    // The counter is wider than 8 bits on purpose: a std::uint8_t would wrap from 255 to 0 and the
    // loop would not end.
    for (unsigned keycode = map_.min_keycode; keycode < 256; ++keycode) {
      // The reply is a bitmap with one bit per keycode: keycode 50 is bit 2 of byte 6.
      if (!(keys->keys[keycode / 8] & (1u << (keycode % 8)))) continue;
      const std::uint32_t sym = map_.base_keysym(static_cast<std::uint8_t>(keycode));
      if (sym == x11::kKeysymPrint) state.print_screen_down = true;
      state.modifiers |= x11::modifier_bit_for_keysym(sym);
    }
    std::free(keys);
    return state;
  }

 private:
  Result<void> select_raw(std::uint32_t mask_bits) {
    // The request expects the mask words directly after the header, so the two sit side by side in
    // one struct. The 1 is the mask length in 32-bit words. A new selection replaces this client's
    // earlier one on the root window.
    struct {
      xcb_input_event_mask_t head;
      std::uint32_t mask;
    } mask{{XCB_INPUT_DEVICE_ALL_MASTER, 1}, mask_bits};
    auto cookie = xcb_input_xi_select_events_checked(conn_, root_, 1, &mask.head);
    if (xcb_generic_error_t* e = xcb_request_check(conn_, cookie)) {
      auto text = x_error_text("XISelectEvents", e);
      std::free(e);
      return fail(ErrorCode::kIo, text);
    }
    return {};
  }

  // Sorts one event into `out`; the caller still frees it. Core key events come from the grab and
  // raw events from watch(), so with both active one PrintScreen press can appear once as each
  // kind.
  void handle_event(xcb_generic_event_t* e, std::vector<PrintKeyEvent>& out) {
    std::lock_guard lock(mutex_);
    const std::uint8_t type = response_type(e);
    if (type == XCB_MAPPING_NOTIFY) {
      if (is_keyboard_mapping_change(e)) remap_locked();
      return;
    }
    if (type == XCB_KEY_PRESS || type == XCB_KEY_RELEASE) {
      const auto* key = reinterpret_cast<const xcb_key_press_event_t*>(e);
      if (map_.base_keysym(key->detail) != x11::kKeysymPrint) return;
      if (type == XCB_KEY_RELEASE) {
        // A release is not reported; it only arms the next press.
        grab_down_ = false;
      } else if (!grab_down_) {
        grab_down_ = true;
        out.push_back({PrintKeyEvent::Kind::kGrabbedPress, true, true, 0, key->time});
      }
      return;
    }
    if (type == XCB_GE_GENERIC && xi_opcode_) {
      const auto* ge = reinterpret_cast<const xcb_ge_generic_event_t*>(e);
      // Extensions share this one event type, and the major opcode tells whose event it is. Until
      // watch() has succeeded xi_opcode_ is 0 and no such event is taken.
      if (ge->extension != xi_opcode_) return;
      if (ge->event_type != XCB_INPUT_RAW_KEY_PRESS && ge->event_type != XCB_INPUT_RAW_KEY_RELEASE) return;
      // Raw press and raw release have the same layout, so one cast serves both.
      const auto* raw = reinterpret_cast<const xcb_input_raw_key_press_event_t*>(e);
      const std::uint32_t sym = map_.base_keysym(static_cast<std::uint8_t>(raw->detail));
      out.push_back({PrintKeyEvent::Kind::kWatchedKey, ge->event_type == XCB_INPUT_RAW_KEY_PRESS,
                     sym == x11::kKeysymPrint, x11::modifier_bit_for_keysym(sym), raw->time});
    }
  }

  void remap_locked() {
    x11::KeyMap fresh;
    if (auto r = read_key_map(conn_, fresh); !r) {
      std::fprintf(stderr, "PrintScreen key: %s\n", r.error().detail.c_str());
      return;
    }
    // Noted before grab_ is reset, so that a keyboard without a grab does not gain one from a
    // mapping change.
    const bool was_grabbed = grab_.has_value();
    if (grab_) {
      if (auto r = ungrab_keys(conn_, root_, *grab_); !r)
        std::fprintf(stderr, "PrintScreen key: %s\n", r.error().detail.c_str());
      grab_.reset();
    }
    map_ = std::move(fresh);
    grab_down_ = false;
    if (was_grabbed) {
      auto grabbed = grab_keys(conn_, root_, map_, map_.keycodes_for(x11::kKeysymPrint), 0);
      // If the grab is refused, grab_ stays empty, so a later grab() makes a real attempt instead
      // of returning early.
      if (grabbed) grab_ = std::move(*grabbed);
      else std::fprintf(stderr, "PrintScreen key lost after a keyboard mapping change: %s\n", grabbed.error().detail.c_str());
    }
  }

  xcb_connection_t* conn_;
  xcb_window_t root_;
  std::mutex mutex_;  // the key map and the grab; xcb itself is thread-safe
  x11::KeyMap map_;
  std::optional<Grab> grab_;
  // True from a grabbed press until its release; presses in between are repeats and are not
  // reported.
  bool grab_down_ = false;
  std::uint8_t xi_opcode_ = 0;
};

}  // namespace

// The choice is made on the first call and holds for the life of the process. A null result from
// portal_hotkeys() leads to the other Wayland implementation.
std::shared_ptr<Hotkeys> system_hotkeys() {
  // Never destroyed: its event thread may still be reading when the process ends. On Wayland the
  // desktop's shortcuts portal grants keys where it is offered.
  static auto* instance = new std::shared_ptr<Hotkeys>([]() -> std::shared_ptr<Hotkeys> {
    if (!wayland_session()) return std::make_shared<X11Hotkeys>();
    if (auto granted = portal_hotkeys()) return granted;
    return wayland_hotkeys();
  }());
  return *instance;
}

// On X11 this is a second X11Hotkeys with its own connection, ids and handler. To the server the
// two are separate clients, so a combination held by one is refused to the other with BadAccess.
// On Wayland the portal is not consulted.
std::shared_ptr<Hotkeys> task_hotkeys() {
  static auto* instance = new std::shared_ptr<Hotkeys>(wayland_session() ? wayland_hotkeys() : std::make_shared<X11Hotkeys>());
  return *instance;
}

Result<std::shared_ptr<PrintScreenKeyboard>> open_print_screen_keyboard() {
  if (wayland_session())
    return fail(ErrorCode::kUnsupported, "the Wayland desktop binds the PrintScreen key itself");
  xcb_window_t root = 0;
  std::string failure;
  xcb_connection_t* conn = connect_display(root, failure);
  if (!conn) return fail(ErrorCode::kUnsupported, failure);
  // From here the keyboard object owns the connection, so when init() fails its destructor closes
  // it.
  auto keyboard = std::make_shared<X11PrintScreenKeyboard>(conn, root);
  if (auto r = keyboard->init(); !r) return std::unexpected(r.error());
  return std::static_pointer_cast<PrintScreenKeyboard>(keyboard);
}

}  // namespace tessmark::platform
