// The X11 clipboard over XCB. One connection owns a window that watches the CLIPBOARD
// selection through XFixes (every change of owner grows our change counter, which stands in
// for a clipboard sequence number) and, after a write, owns the selection and answers other
// programs' requests (text, PNG, file lists), in INCR steps when the data is larger than one
// request. A second connection reads the current owner's targets, so a read never waits on
// the thread that answers our own content.
#include "platform/linux/clipboard_files.h"
#include "platform/linux/wayland.h"
#include "platform/clipboard.h"
#include "support/text.h"

#include <poll.h>
#include <xcb/xcb.h>
#include <xcb/xfixes.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

namespace tessmark::platform {

namespace {

using Clock = std::chrono::steady_clock;
// How long an owner may take to answer one request (or one INCR step).
constexpr auto kAnswerTimeout = std::chrono::milliseconds(2000);



class AtomCache {
 public:
  xcb_atom_t get(xcb_connection_t* c, const std::string& name) {
    auto it = atoms_.find(name);
    if (it != atoms_.end()) return it->second;
    auto cookie = xcb_intern_atom(c, 0, static_cast<std::uint16_t>(name.size()), name.c_str());
    xcb_intern_atom_reply_t* reply = xcb_intern_atom_reply(c, cookie, nullptr);
    xcb_atom_t a = reply ? reply->atom : xcb_atom_t{XCB_ATOM_NONE};
    std::free(reply);
    if (a != XCB_ATOM_NONE) atoms_[name] = a;
    return a;
  }
  std::string name(xcb_connection_t* c, xcb_atom_t atom) {
    for (const auto& [n, a] : atoms_)
      if (a == atom) return n;
    auto cookie = xcb_get_atom_name(c, atom);
    xcb_get_atom_name_reply_t* reply = xcb_get_atom_name_reply(c, cookie, nullptr);
    if (!reply) return {};
    std::string n(xcb_get_atom_name_name(reply), xcb_get_atom_name_name_length(reply));
    std::free(reply);
    atoms_[n] = atom;
    return n;
  }

 private:
  std::map<std::string, xcb_atom_t> atoms_;
};

xcb_screen_t* screen_of(xcb_connection_t* c, int number) {
  xcb_screen_iterator_t it = xcb_setup_roots_iterator(xcb_get_setup(c));
  for (int i = 0; i < number && it.rem; ++i) xcb_screen_next(&it);
  return it.data;
}

// The reading side: one connection, one window whose property receives the conversions.
class SelectionReader {
 public:
  ~SelectionReader() {
    if (conn_) xcb_disconnect(conn_);
  }

  Result<std::string> convert(const std::string& target, std::uint64_t max_bytes) {
    if (auto started = start(); !started) return std::unexpected(started.error());
    const xcb_atom_t target_atom = atoms_.get(conn_, target);
    if (target_atom == XCB_ATOM_NONE) return fail(ErrorCode::kIo, "clipboard: cannot name the target " + target);
    // A fresh property per request, so a late answer to an earlier request is never taken for this one.
    ++serial_;
    const xcb_atom_t property = atoms_.get(conn_, "_TESSMARK_CLIPBOARD_READ");
    xcb_delete_property(conn_, window_, property);
    xcb_convert_selection(conn_, window_, clipboard_, target_atom, property, XCB_CURRENT_TIME);
    xcb_flush(conn_);
    const auto deadline = Clock::now() + kAnswerTimeout;
    for (;;) {
      xcb_generic_event_t* event = wait_event(deadline);
      if (!event) return fail(ErrorCode::kIo, "clipboard: the owner did not answer the request for " + target);
      const std::uint8_t type = event->response_type & 0x7f;
      if (type == XCB_SELECTION_NOTIFY) {
        auto* notify = reinterpret_cast<xcb_selection_notify_event_t*>(event);
        const bool ours = notify->requestor == window_ && notify->target == target_atom;
        const bool refused = notify->property == XCB_ATOM_NONE;
        std::free(event);
        if (!ours) continue;
        if (refused) return fail(ErrorCode::kNotFound, "clipboard: the owner does not offer " + target);
        return fetch(property, max_bytes, target);
      }
      std::free(event);
    }
  }

 private:
  Result<void> start() {
    if (conn_ && !xcb_connection_has_error(conn_)) return {};
    if (conn_) {
      xcb_disconnect(conn_);
      conn_ = nullptr;
      atoms_ = AtomCache();
    }
    int number = 0;
    xcb_connection_t* c = xcb_connect(nullptr, &number);
    if (!c || xcb_connection_has_error(c)) {
      if (c) xcb_disconnect(c);
      return fail(ErrorCode::kUnsupported, "no X display for the clipboard");
    }
    conn_ = c;
    window_ = xcb_generate_id(c);
    const std::uint32_t events = XCB_EVENT_MASK_PROPERTY_CHANGE;
    xcb_create_window(c, XCB_COPY_FROM_PARENT, window_, screen_of(c, number)->root, 0, 0, 1, 1, 0,
                      XCB_WINDOW_CLASS_INPUT_ONLY, XCB_COPY_FROM_PARENT, XCB_CW_EVENT_MASK, &events);
    clipboard_ = atoms_.get(c, "CLIPBOARD");
    incr_ = atoms_.get(c, "INCR");
    xcb_flush(c);
    return {};
  }

  xcb_generic_event_t* wait_event(Clock::time_point deadline) {
    for (;;) {
      if (xcb_generic_event_t* event = xcb_poll_for_event(conn_)) return event;
      if (xcb_connection_has_error(conn_)) return nullptr;
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      if (left <= 0) return nullptr;
      pollfd p{xcb_get_file_descriptor(conn_), POLLIN, 0};
      ::poll(&p, 1, static_cast<int>(left));
    }
  }

  // Reads (and deletes) the property; follows an INCR transfer to its end.
  Result<std::string> fetch(xcb_atom_t property, std::uint64_t max_bytes, const std::string& target) {
    auto read_all = [&](std::string& out, xcb_atom_t& type) -> Result<void> {
      // Learn the size first, so nothing beyond the limit is ever fetched.
      auto probe = xcb_get_property_reply(
          conn_, xcb_get_property(conn_, 0, window_, property, XCB_GET_PROPERTY_TYPE_ANY, 0, 0), nullptr);
      if (!probe) return fail(ErrorCode::kIo, "clipboard: cannot read the answer for " + target);
      type = probe->type;
      const std::uint64_t size = probe->bytes_after;
      std::free(probe);
      if (type == incr_) return {};
      if (out.size() + size > max_bytes) return fail(ErrorCode::kInvalidInput, "clipboard: " + target + " is too large");
      auto reply = xcb_get_property_reply(
          conn_,
          xcb_get_property(conn_, 1, window_, property, XCB_GET_PROPERTY_TYPE_ANY, 0,
                           static_cast<std::uint32_t>((size + 3) / 4)),
          nullptr);
      if (!reply) return fail(ErrorCode::kIo, "clipboard: cannot read the answer for " + target);
      const int length = xcb_get_property_value_length(reply);
      out.append(static_cast<const char*>(xcb_get_property_value(reply)), static_cast<std::size_t>(std::max(length, 0)));
      std::free(reply);
      return {};
    };
    std::string out;
    xcb_atom_t type = XCB_ATOM_NONE;
    if (auto r = read_all(out, type); !r) return std::unexpected(r.error());
    if (type != incr_) return out;
    // INCR: deleting the property asks for the next chunk; an empty chunk ends the transfer.
    xcb_delete_property(conn_, window_, property);
    xcb_flush(conn_);
    for (;;) {
      const auto deadline = Clock::now() + kAnswerTimeout;
      bool got = false;
      while (!got) {
        xcb_generic_event_t* event = wait_event(deadline);
        if (!event) return fail(ErrorCode::kIo, "clipboard: the owner stopped sending " + target);
        const std::uint8_t kind = event->response_type & 0x7f;
        if (kind == XCB_PROPERTY_NOTIFY) {
          auto* notify = reinterpret_cast<xcb_property_notify_event_t*>(event);
          got = notify->window == window_ && notify->atom == property && notify->state == XCB_PROPERTY_NEW_VALUE;
        }
        std::free(event);
      }
      const std::size_t before = out.size();
      xcb_atom_t chunk_type = XCB_ATOM_NONE;
      if (auto r = read_all(out, chunk_type); !r) {
        xcb_delete_property(conn_, window_, property);
        xcb_flush(conn_);
        return std::unexpected(r.error());
      }
      xcb_flush(conn_);
      if (out.size() == before) return out;
    }
  }

  xcb_connection_t* conn_ = nullptr;
  xcb_window_t window_ = 0;
  xcb_atom_t clipboard_ = 0, incr_ = 0;
  std::uint64_t serial_ = 0;
  AtomCache atoms_;
};

class X11Clipboard final : public Clipboard {
 public:
  ~X11Clipboard() override { stop(); }

  Result<ClipboardContent> read(std::uint64_t max_image_bytes) override {
    return read_offered_content(*this, {kTargetUtf8, kTargetTextPlainUtf8}, max_image_bytes);
  }

  Result<void> write(const ClipboardContent& content) override {
    std::unique_lock lock(mutex_);
    if (auto started = start_locked(); !started) return started;
    std::map<xcb_atom_t, std::string> data;
    if (content.text) {
      for (const char* name : {kTargetUtf8, kTargetTextPlainUtf8, "STRING", "TEXT", "text/plain"})
        data[atom(name)] = *content.text;
    }
    if (content.png) data[atom(kTargetPng)] = *content.png;
    if (!content.file_paths.empty()) {
      std::string uris, gnome = "copy";
      for (const auto& path : content.file_paths) {
        uris += file_uri(path) + "\r\n";
        gnome += "\n" + file_uri(path);
      }
      data[atom(kTargetUriList)] = uris;
      data[atom(kTargetGnomeFiles)] = gnome;
      if (!content.text) data[atom(kTargetUtf8)] = [&] {
        std::string joined;
        for (const auto& p : content.file_paths) joined += (joined.empty() ? "" : "\n") + p;
        return joined;
      }();
    }
    if (content.is_concealed) data[atom(kTargetPasswordHint)] = "secret";
    if (data.empty()) return fail(ErrorCode::kInvalidInput, "nothing to put on the clipboard");
    data_ = std::move(data);
    transfers_.clear();
    // Served from the moment the server makes us the owner: whoever hears of the change first
    // (the screenshot wait, the listener) asks at once, before this thread takes note of it.
    owned_ = true;
    ++own_sets_requested_;
    const std::uint64_t seen_before = own_sets_seen_;
    xcb_set_selection_owner(conn_, window_, clipboard_, XCB_CURRENT_TIME);
    auto cookie = xcb_get_selection_owner(conn_, clipboard_);
    xcb_flush(conn_);
    lock.unlock();
    xcb_get_selection_owner_reply_t* reply = xcb_get_selection_owner_reply(conn_, cookie, nullptr);
    const bool ours = reply && reply->owner == window_;
    std::free(reply);
    lock.lock();
    if (!ours) {
      owned_ = false;
      data_.clear();
      return fail(ErrorCode::kIo, "another program kept the clipboard");
    }
    // The change counter grows when XFixes reports our ownership; wait for that, so the
    // caller's change_count() is the number of this write.
    changed_.wait_for(lock, kAnswerTimeout, [&] { return own_sets_seen_ > seen_before || stopping_; });
    return {};
  }

  std::uint64_t change_count() const override {
    std::unique_lock lock(mutex_);
    auto* self = const_cast<X11Clipboard*>(this);
    // Without a display the count stays put; reads and writes answer the failure themselves.
    (void)self->start_locked();
    // Owner changes the server made before this call may still be on their way to the
    // serving thread (slow on a busy machine): a marker sent to ourselves arrives behind them,
    // so once it is served they are counted. A count that lagged would call content read
    // afterwards "changed while read".
    if (conn_ && xfixes_ && !stopping_ && !xcb_connection_has_error(conn_) && std::this_thread::get_id() != thread_.get_id()) {
      const std::uint32_t mark = ++self->syncs_sent_;
      xcb_client_message_event_t sync{};
      sync.response_type = XCB_CLIENT_MESSAGE;
      sync.window = window_;
      sync.type = sync_;
      sync.format = 32;
      sync.data.data32[0] = mark;
      xcb_send_event(conn_, 0, window_, XCB_EVENT_MASK_NO_EVENT, reinterpret_cast<const char*>(&sync));
      xcb_flush(conn_);
      self->changed_.wait_for(lock, kAnswerTimeout, [&] {
        return static_cast<std::int32_t>(syncs_served_ - mark) >= 0 || stopping_ || xcb_connection_has_error(conn_);
      });
    }
    return changes_;
  }

  Result<std::vector<std::string>> targets() override {
    {
      std::lock_guard lock(mutex_);
      if (auto started = start_locked(); !started) return std::unexpected(started.error());
    }
    std::lock_guard read_lock(read_mutex_);
    auto raw = reader_.convert("TARGETS", 1 << 20);
    if (!raw) {
      // Nobody owns the clipboard, or the owner offers nothing.
      if (raw.error().code == ErrorCode::kNotFound) return std::vector<std::string>{};
      return std::unexpected(raw.error());
    }
    std::vector<std::string> names;
    const std::size_t count = raw->size() / 4;
    std::vector<xcb_atom_t> atoms(count);
    std::memcpy(atoms.data(), raw->data(), count * 4);
    std::lock_guard lock(mutex_);
    for (xcb_atom_t a : atoms) {
      std::string n = atoms_.name(conn_, a);
      if (!n.empty() && std::find(names.begin(), names.end(), n) == names.end()) names.push_back(std::move(n));
    }
    return names;
  }

  Result<std::string> read_target(const std::string& target, std::uint64_t max_bytes) override {
    {
      std::lock_guard lock(mutex_);
      if (auto started = start_locked(); !started) return std::unexpected(started.error());
    }
    std::lock_guard read_lock(read_mutex_);
    return reader_.convert(target, max_bytes);
  }

  bool owned_by_self() const override {
    std::lock_guard lock(mutex_);
    return conn_ && current_owner_ == window_;
  }

  std::uint64_t owner_window() const override {
    std::lock_guard lock(mutex_);
    return conn_ ? current_owner_ : 0;
  }

  Result<std::uint64_t> watch(std::function<void()> on_change) override {
    std::lock_guard lock(mutex_);
    if (auto started = start_locked(); !started) return std::unexpected(started.error());
    if (!xfixes_) return fail(ErrorCode::kUnsupported, "the X server has no XFixes extension");
    const std::uint64_t id = ++next_watch_;
    watchers_.emplace(id, std::move(on_change));
    return id;
  }

  void unwatch(std::uint64_t id) override {
    std::lock_guard lock(mutex_);
    watchers_.erase(id);
  }

 private:
  struct Transfer {
    xcb_window_t requestor;
    xcb_atom_t property;
    xcb_atom_t type;
    std::string data;
    std::size_t offset = 0;
  };

  xcb_atom_t atom(const char* name) { return atoms_.get(conn_, name); }

  Result<void> start_locked() {
    if (conn_) return {};
    if (failed_start_) return fail(ErrorCode::kUnsupported, "no X display for the clipboard");
    int screen_number = 0;
    xcb_connection_t* c = xcb_connect(nullptr, &screen_number);
    if (!c || xcb_connection_has_error(c)) {
      if (c) xcb_disconnect(c);
      failed_start_ = true;
      return fail(ErrorCode::kUnsupported, "no X display for the clipboard");
    }
    conn_ = c;
    window_ = xcb_generate_id(c);
    const std::uint32_t events = XCB_EVENT_MASK_PROPERTY_CHANGE;
    xcb_create_window(c, XCB_COPY_FROM_PARENT, window_, screen_of(c, screen_number)->root, 0, 0, 1, 1, 0,
                      XCB_WINDOW_CLASS_INPUT_ONLY, XCB_COPY_FROM_PARENT, XCB_CW_EVENT_MASK, &events);
    clipboard_ = atom("CLIPBOARD");
    targets_ = atom("TARGETS");
    timestamp_ = atom("TIMESTAMP");
    incr_ = atom("INCR");
    wake_ = atom("_TESSMARK_CLIPBOARD_WAKE");
    sync_ = atom("_TESSMARK_CLIPBOARD_SYNC");
    // Requests above this size go in INCR steps.
    chunk_ = std::max<std::size_t>(4096, std::min<std::size_t>(xcb_get_maximum_request_length(c) * 4 - 256, 256 * 1024));
    const xcb_query_extension_reply_t* ext = xcb_get_extension_data(c, &xcb_xfixes_id);
    if (ext && ext->present) {
      auto version = xcb_xfixes_query_version_reply(c, xcb_xfixes_query_version(c, 5, 0), nullptr);
      if (version) {
        xfixes_ = true;
        xfixes_event_ = ext->first_event + XCB_XFIXES_SELECTION_NOTIFY;
        std::free(version);
        xcb_xfixes_select_selection_input(c, window_, clipboard_,
                                          XCB_XFIXES_SELECTION_EVENT_MASK_SET_SELECTION_OWNER |
                                              XCB_XFIXES_SELECTION_EVENT_MASK_SELECTION_WINDOW_DESTROY |
                                              XCB_XFIXES_SELECTION_EVENT_MASK_SELECTION_CLIENT_CLOSE);
      }
    }
    // The owner at start counts as the first content seen.
    auto owner = xcb_get_selection_owner_reply(c, xcb_get_selection_owner(c, clipboard_), nullptr);
    if (owner) {
      current_owner_ = owner->owner;
      std::free(owner);
    }
    changes_ = 1;
    xcb_flush(c);
    thread_ = std::thread([this] { serve(); });
    return {};
  }

  void stop() {
    {
      std::lock_guard lock(mutex_);
      if (!conn_) return;
      stopping_ = true;
      xcb_client_message_event_t wake{};
      wake.response_type = XCB_CLIENT_MESSAGE;
      wake.window = window_;
      wake.type = wake_;
      wake.format = 32;
      xcb_send_event(conn_, 0, window_, XCB_EVENT_MASK_NO_EVENT, reinterpret_cast<const char*>(&wake));
      xcb_flush(conn_);
    }
    changed_.notify_all();
    if (thread_.joinable()) thread_.join();
    xcb_disconnect(conn_);
    conn_ = nullptr;
  }

  void serve() {
    for (;;) {
      xcb_generic_event_t* event = xcb_wait_for_event(conn_);
      if (!event) return;  // the connection broke
      std::vector<std::function<void()>> notify;
      bool stop = false;
      {
        std::lock_guard lock(mutex_);
        const std::uint8_t type = event->response_type & 0x7f;
        if (xfixes_ && type == xfixes_event_) {
          auto* change = reinterpret_cast<xcb_xfixes_selection_notify_event_t*>(event);
          if (change->selection == clipboard_) {
            ++changes_;
            current_owner_ = change->subtype == XCB_XFIXES_SELECTION_EVENT_SET_SELECTION_OWNER ? change->owner : 0;
            if (current_owner_ == window_) ++own_sets_seen_;
            for (const auto& [id, fn] : watchers_) notify.push_back(fn);
          }
        } else if (type == XCB_CLIENT_MESSAGE &&
                   reinterpret_cast<xcb_client_message_event_t*>(event)->type == sync_) {
          const std::uint32_t mark = reinterpret_cast<xcb_client_message_event_t*>(event)->data.data32[0];
          if (static_cast<std::int32_t>(mark - syncs_served_) > 0) syncs_served_ = mark;
        } else if (type == XCB_SELECTION_REQUEST) {
          answer(*reinterpret_cast<xcb_selection_request_event_t*>(event));
        } else if (type == XCB_SELECTION_CLEAR) {
          // A clear from before a write of ours still on its way is stale: that write makes us
          // the owner again (its owner change comes after the clear).
          if (!xfixes_ || own_sets_seen_ >= own_sets_requested_) {
            owned_ = false;
            data_.clear();
            transfers_.clear();
          }
        } else if (type == XCB_PROPERTY_NOTIFY) {
          continue_transfer(*reinterpret_cast<xcb_property_notify_event_t*>(event));
        }
        stop = stopping_;
        xcb_flush(conn_);
      }
      std::free(event);
      changed_.notify_all();
      for (const auto& fn : notify) fn();
      if (stop) return;
    }
  }

  void answer(const xcb_selection_request_event_t& request) {
    xcb_atom_t property = request.property == XCB_ATOM_NONE ? request.target : request.property;
    bool served = false;
    if (owned_ && request.selection == clipboard_) {
      if (request.target == targets_) {
        std::vector<xcb_atom_t> list = {targets_, timestamp_};
        for (const auto& [a, _] : data_) list.push_back(a);
        xcb_change_property(conn_, XCB_PROP_MODE_REPLACE, request.requestor, property, XCB_ATOM_ATOM, 32,
                            static_cast<std::uint32_t>(list.size()), list.data());
        served = true;
      } else if (request.target == timestamp_) {
        const std::uint32_t now = XCB_CURRENT_TIME;
        xcb_change_property(conn_, XCB_PROP_MODE_REPLACE, request.requestor, property, XCB_ATOM_INTEGER, 32, 1, &now);
        served = true;
      } else if (auto it = data_.find(request.target); it != data_.end()) {
        const std::string& bytes = it->second;
        if (bytes.size() <= chunk_) {
          xcb_change_property(conn_, XCB_PROP_MODE_REPLACE, request.requestor, property, request.target, 8,
                              static_cast<std::uint32_t>(bytes.size()), bytes.data());
        } else {
          // INCR: announce the size, then send a chunk each time the requestor deletes the property.
          const std::uint32_t events = XCB_EVENT_MASK_PROPERTY_CHANGE;
          xcb_change_window_attributes(conn_, request.requestor, XCB_CW_EVENT_MASK, &events);
          const std::uint32_t size = static_cast<std::uint32_t>(std::min<std::size_t>(bytes.size(), UINT32_MAX));
          xcb_change_property(conn_, XCB_PROP_MODE_REPLACE, request.requestor, property, incr_, 32, 1, &size);
          transfers_.push_back({request.requestor, property, request.target, bytes, 0});
        }
        served = true;
      }
    }
    xcb_selection_notify_event_t notify{};
    notify.response_type = XCB_SELECTION_NOTIFY;
    notify.time = request.time;
    notify.requestor = request.requestor;
    notify.selection = request.selection;
    notify.target = request.target;
    notify.property = served ? property : xcb_atom_t{XCB_ATOM_NONE};
    xcb_send_event(conn_, 0, request.requestor, XCB_EVENT_MASK_NO_EVENT, reinterpret_cast<const char*>(&notify));
  }

  void continue_transfer(const xcb_property_notify_event_t& event) {
    if (event.state != XCB_PROPERTY_DELETE) return;
    auto it = std::find_if(transfers_.begin(), transfers_.end(),
                           [&](const Transfer& t) { return t.requestor == event.window && t.property == event.atom; });
    if (it == transfers_.end()) return;
    const std::size_t n = std::min(chunk_, it->data.size() - it->offset);
    xcb_change_property(conn_, XCB_PROP_MODE_REPLACE, it->requestor, it->property, it->type, 8,
                        static_cast<std::uint32_t>(n), it->data.data() + it->offset);
    it->offset += n;
    // The zero-length chunk that ends the transfer has been written when n == 0.
    if (n == 0) transfers_.erase(it);
  }

  mutable std::mutex mutex_;
  std::condition_variable changed_;
  xcb_connection_t* conn_ = nullptr;
  bool failed_start_ = false;
  xcb_window_t window_ = 0;
  xcb_window_t current_owner_ = 0;
  xcb_atom_t clipboard_ = 0, targets_ = 0, timestamp_ = 0, incr_ = 0, wake_ = 0, sync_ = 0;
  bool xfixes_ = false;
  std::uint8_t xfixes_event_ = 0;
  std::size_t chunk_ = 65536;
  AtomCache atoms_;
  std::map<xcb_atom_t, std::string> data_;
  std::vector<Transfer> transfers_;
  bool owned_ = false;
  bool stopping_ = false;
  std::uint64_t changes_ = 0;
  std::uint64_t own_sets_seen_ = 0, own_sets_requested_ = 0;
  std::uint32_t syncs_sent_ = 0, syncs_served_ = 0;  // markers of change_count()
  std::map<std::uint64_t, std::function<void()>> watchers_;
  std::uint64_t next_watch_ = 0;
  std::thread thread_;
  std::mutex read_mutex_;  // one conversion at a time on the reading connection
  SelectionReader reader_;
};

}  // namespace

std::shared_ptr<Clipboard> system_clipboard() {
  if (wayland_session()) return wayland_clipboard();
  static std::shared_ptr<Clipboard> clipboard = std::make_shared<X11Clipboard>();
  return clipboard;
}

}  // namespace tessmark::platform
