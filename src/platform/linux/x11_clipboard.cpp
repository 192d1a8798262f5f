// The X11 clipboard over XCB: writing makes this process the owner of the CLIPBOARD
// selection and a thread of its own answers other programs' requests for the content
// (text, PNG, file lists), in INCR steps when the data is larger than one request.
// The content lives as long as the ownership; another owner taking it ends it.
#include "platform/clipboard.h"

#include <xcb/xcb.h>

#include <algorithm>
#include <cctype>
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

namespace tessmark::platform {

namespace {

// Percent-encodes a path for a file URI; unreserved characters and '/' stay as they are.
std::string file_uri(const std::string& path) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out = "file://";
  for (unsigned char c : path) {
    if (std::isalnum(c) || c == '/' || c == '-' || c == '_' || c == '.' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

class X11Clipboard final : public Clipboard {
 public:
  ~X11Clipboard() override { stop(); }

  Result<ClipboardContent> read(std::uint64_t) override {
    // Only what this process put on the clipboard: reading another owner's selection
    // takes a conversion round trip that this owner does not make.
    std::lock_guard lock(mutex_);
    if (!owned_) return fail(ErrorCode::kUnsupported, "reading another program's clipboard is not supported");
    return content_;
  }

  Result<void> write(const ClipboardContent& content) override {
    std::unique_lock lock(mutex_);
    if (auto started = start_locked(); !started) return started;
    std::map<xcb_atom_t, std::string> data;
    if (content.text) {
      for (const char* name : {"UTF8_STRING", "text/plain;charset=utf-8", "STRING", "TEXT", "text/plain"})
        data[atom(name)] = *content.text;
    }
    if (content.png) data[atom("image/png")] = *content.png;
    if (!content.file_paths.empty()) {
      std::string uris, gnome = "copy";
      for (const auto& path : content.file_paths) {
        uris += file_uri(path) + "\r\n";
        gnome += "\n" + file_uri(path);
      }
      data[atom("text/uri-list")] = uris;
      data[atom("x-special/gnome-copied-files")] = gnome;
      if (!content.text) data[atom("UTF8_STRING")] = [&] {
        std::string joined;
        for (const auto& p : content.file_paths) joined += (joined.empty() ? "" : "\n") + p;
        return joined;
      }();
    }
    if (data.empty()) return fail(ErrorCode::kInvalidInput, "nothing to put on the clipboard");
    data_ = std::move(data);
    content_ = content;
    transfers_.clear();
    xcb_set_selection_owner(conn_, window_, clipboard_, XCB_CURRENT_TIME);
    auto cookie = xcb_get_selection_owner(conn_, clipboard_);
    xcb_get_selection_owner_reply_t* reply = xcb_get_selection_owner_reply(conn_, cookie, nullptr);
    const bool ours = reply && reply->owner == window_;
    std::free(reply);
    if (!ours) {
      data_.clear();
      return fail(ErrorCode::kIo, "another program kept the clipboard");
    }
    owned_ = true;
    ++changes_;
    return {};
  }

  std::uint64_t change_count() const override {
    std::lock_guard lock(mutex_);
    return changes_;
  }

 private:
  struct Transfer {
    xcb_window_t requestor;
    xcb_atom_t property;
    xcb_atom_t type;
    std::string data;
    std::size_t offset = 0;
  };

  xcb_atom_t atom(const char* name) {
    auto it = atoms_.find(name);
    if (it != atoms_.end()) return it->second;
    auto cookie = xcb_intern_atom(conn_, 0, static_cast<std::uint16_t>(std::strlen(name)), name);
    xcb_intern_atom_reply_t* reply = xcb_intern_atom_reply(conn_, cookie, nullptr);
    xcb_atom_t a = reply ? reply->atom : xcb_atom_t{XCB_ATOM_NONE};
    std::free(reply);
    atoms_[name] = a;
    return a;
  }

  Result<void> start_locked() {
    if (conn_) return {};
    int screen_number = 0;
    xcb_connection_t* c = xcb_connect(nullptr, &screen_number);
    if (!c || xcb_connection_has_error(c)) {
      if (c) xcb_disconnect(c);
      return fail(ErrorCode::kUnsupported, "no X display for the clipboard");
    }
    const xcb_setup_t* setup = xcb_get_setup(c);
    xcb_screen_iterator_t it = xcb_setup_roots_iterator(setup);
    for (int i = 0; i < screen_number && it.rem; ++i) xcb_screen_next(&it);
    conn_ = c;
    window_ = xcb_generate_id(c);
    const std::uint32_t events = XCB_EVENT_MASK_PROPERTY_CHANGE;
    xcb_create_window(c, XCB_COPY_FROM_PARENT, window_, it.data->root, 0, 0, 1, 1, 0, XCB_WINDOW_CLASS_INPUT_ONLY,
                      XCB_COPY_FROM_PARENT, XCB_CW_EVENT_MASK, &events);
    clipboard_ = atom("CLIPBOARD");
    targets_ = atom("TARGETS");
    timestamp_ = atom("TIMESTAMP");
    incr_ = atom("INCR");
    wake_ = atom("_TESSMARK_CLIPBOARD_WAKE");
    // Requests above this size go in INCR steps.
    chunk_ = std::max<std::size_t>(4096, std::min<std::size_t>(xcb_get_maximum_request_length(c) * 4 - 256, 256 * 1024));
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
    if (thread_.joinable()) thread_.join();
    xcb_disconnect(conn_);
    conn_ = nullptr;
  }

  void serve() {
    for (;;) {
      xcb_generic_event_t* event = xcb_wait_for_event(conn_);
      if (!event) return;  // the connection broke
      std::lock_guard lock(mutex_);
      const std::uint8_t type = event->response_type & 0x7f;
      if (type == XCB_SELECTION_REQUEST) {
        answer(*reinterpret_cast<xcb_selection_request_event_t*>(event));
      } else if (type == XCB_SELECTION_CLEAR) {
        owned_ = false;
        data_.clear();
        transfers_.clear();
        ++changes_;
      } else if (type == XCB_PROPERTY_NOTIFY) {
        continue_transfer(*reinterpret_cast<xcb_property_notify_event_t*>(event));
      }
      const bool stop = stopping_;
      std::free(event);
      xcb_flush(conn_);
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
  xcb_connection_t* conn_ = nullptr;
  xcb_window_t window_ = 0;
  xcb_atom_t clipboard_ = 0, targets_ = 0, timestamp_ = 0, incr_ = 0, wake_ = 0;
  std::size_t chunk_ = 65536;
  std::map<std::string, xcb_atom_t> atoms_;
  std::map<xcb_atom_t, std::string> data_;
  std::vector<Transfer> transfers_;
  ClipboardContent content_;
  bool owned_ = false;
  bool stopping_ = false;
  std::uint64_t changes_ = 0;
  std::thread thread_;
};

}  // namespace

std::shared_ptr<Clipboard> system_clipboard() {
  static std::shared_ptr<Clipboard> clipboard = std::make_shared<X11Clipboard>();
  return clipboard;
}

}  // namespace tessmark::platform
