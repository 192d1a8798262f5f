// The clipboard on Wayland through the compositor's data-control protocol, which tells a
// client of every change and lets it read and set the selection without a focused window.
// Without that protocol (GNOME) the core data device on the toolkit's own connection stands in:
// the compositor tells it of the selection only while one of our windows has the focus.
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>
#include <wayland-client.h>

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

#include "platform/linux/clipboard_files.h"
#include "platform/linux/wayland.h"
#include "support/text.h"
#include "support/thread_name.h"
#include "wlr-data-control-unstable-v1-client-protocol.h"

namespace tessmark::platform {

namespace {

using Clock = std::chrono::steady_clock;
// Bounds two waits: write() waiting for the compositor's answer, and the whole of a read_target()
// transfer rather than each chunk of it.
constexpr auto kAnswerTimeout = std::chrono::milliseconds(2000);
constexpr const char* kNoDataControl = "the Wayland compositor lets no program watch the clipboard (no data-control)";
constexpr const char* kFocusOnlyWrite = "the Wayland desktop takes copies only from a focused window's own input";

// Read once, in start_core_locked(), so it must be set before the first call that starts the
// clipboard. A later value is not picked up, because start_locked() does its work a single time.
std::atomic<wl_display*> toolkit_display{nullptr};


// Writes all of `data` to a pipe the reader may close early. Runs on a thread of its own with
// SIGPIPE blocked, so a reader that leaves costs only this thread's pending signal.
void write_all(int fd, const std::string& data) {
  sigset_t pipe_signal;
  sigemptyset(&pipe_signal);
  sigaddset(&pipe_signal, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe_signal, nullptr);
  std::size_t done = 0;
  // A pipe takes only what fits, so a write may be short and the loop goes on from `done`. An
  // interrupted call is retried; a reader that has closed its end makes write() fail with EPIPE,
  // which ends the loop.
  while (done < data.size()) {
    const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
  ::close(fd);
}

// One offer of either protocol: data-control's, or the core data device's (focus only).
struct Offer {
  // One of the two proxies is set, by on_data_offer() or on_core_offer(); the other stays null.
  // receive() relies on this, as it takes `core` without a check when `proxy` is null.
  zwlr_data_control_offer_v1* proxy = nullptr;
  wl_data_offer* core = nullptr;
  std::vector<std::string> mime_types;
  void receive(const char* mime, int fd) const {
    if (proxy) zwlr_data_control_offer_v1_receive(proxy, mime, fd);
    else wl_data_offer_receive(core, mime, fd);
  }
  // Called explicitly by take_selection(), since Offer has no destructor of its own: dropping an
  // Offer does not release its proxy.
  void destroy() const {
    if (proxy) zwlr_data_control_offer_v1_destroy(proxy);
    else if (core) wl_data_offer_destroy(core);
  }
};

class WaylandClipboard final : public Clipboard {
 public:
  // The flag is set under the mutex before the byte goes into the wake pipe, so the thread, once
  // woken, finds stopping_ true and leaves. If the clipboard was never started, wake_[1] is still
  // -1 and there is no thread to join.
  ~WaylandClipboard() override {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    if (wake_[1] >= 0) (void)!::write(wake_[1], "x", 1);
    if (thread_.joinable()) thread_.join();
    // The connection stays open: other threads may still hold its proxies at exit.
  }

  Result<ClipboardContent> read(std::uint64_t max_image_bytes) override {
    // The same five names under which write() offers text.
    return read_offered_content(*this, {kTargetTextPlainUtf8, kTargetUtf8, "text/plain", "STRING", "TEXT"}, max_image_bytes);
  }

  // Builds a table of type to bytes, offers its keys through a new source, then waits for the
  // selection event that answers. The bytes stay in source_data_ and are handed out by on_send()
  // whenever a program pastes.
  Result<void> write(const ClipboardContent& content) override {
    std::unique_lock lock(mutex_);
    if (auto started = start_locked(); !started) return started;
    if (core_device_) return fail(ErrorCode::kUnsupported, kFocusOnlyWrite);
    std::map<std::string, std::string> data;
    if (content.text) {
      for (const char* name : {kTargetTextPlainUtf8, kTargetUtf8, "text/plain", "STRING", "TEXT"}) data[name] = *content.text;
    }
    if (content.png) data[kTargetPng] = *content.png;
    // Paths /a and /b give three forms: two URI lines each ending in CRLF, the word "copy"
    // followed by one URI per line with no trailing newline, and the plain text "/a\n/b".
    if (!content.file_paths.empty()) {
      std::string uris, gnome = "copy", joined;
      for (const auto& path : content.file_paths) {
        uris += file_uri(path) + "\r\n";
        gnome += "\n" + file_uri(path);
        joined += (joined.empty() ? "" : "\n") + path;
      }
      data[kTargetUriList] = uris;
      data[kTargetGnomeFiles] = gnome;
      // The joined paths serve as plain text only when the caller gave no text; otherwise they
      // would overwrite it under these two names.
      if (!content.text) data[kTargetTextPlainUtf8] = data[kTargetUtf8] = joined;
    }
    if (content.is_concealed) data[kTargetPasswordHint] = "secret";
    // Checked before a source is created, so empty content leaves the present clipboard as it was.
    if (data.empty()) return fail(ErrorCode::kInvalidInput, "nothing to put on the clipboard");
    auto* source = zwlr_data_control_manager_v1_create_data_source(manager_);
    zwlr_data_control_source_v1_add_listener(source, &kSourceListener, this);
    // The types must all be offered before set_selection; the protocol treats a later offer as an
    // error.
    for (const auto& [mime, bytes] : data) zwlr_data_control_source_v1_offer(source, mime.c_str());
    if (source_) zwlr_data_control_source_v1_destroy(source_);
    source_ = source;
    source_data_ = std::move(data);
    // Taken before the request goes out. Handlers run with the mutex held, and this thread gives
    // it up only inside wait_for(), so the answer cannot slip in between unnoticed.
    const std::uint64_t before = changes_;
    awaiting_own_ = true;
    zwlr_data_control_device_v1_set_selection(device_, source);
    // Sent from here because the event thread may be asleep in its wait and would not send the
    // queued requests until its next turn.
    wl_display_flush(display_);
    // The compositor answers with the new selection: counted once it is seen, so the
    // caller's change_count() is the number of this write.
    changed_.wait_for(lock, kAnswerTimeout, [&] { return changes_ > before || stopping_ || lost_; });
    // source_ differs when on_cancelled() cleared it during the wait or another write() replaced
    // it. This is tested before the counter, because a competing selection raises changes_ too.
    if (source_ != source) return fail(ErrorCode::kIo, "another program kept the clipboard");
    if (changes_ == before) return fail(ErrorCode::kIo, "the Wayland compositor did not take the clipboard");
    return {};
  }

  // The first call connects, which is why a const method needs the cast. 0 means the clipboard
  // could not be started; a started one counts from 1.
  std::uint64_t change_count() const override {
    std::unique_lock lock(mutex_);
    if (!const_cast<WaylandClipboard*>(this)->start_locked()) return 0;
    return changes_;
  }

  // No selection is an empty list, not an error. The list is copied under the lock, since the
  // event thread may replace current_ at any time.
  Result<std::vector<std::string>> targets() override {
    std::lock_guard lock(mutex_);
    if (auto started = start_locked(); !started) return std::unexpected(started.error());
    if (!current_) return std::vector<std::string>{};
    return current_->mime_types;
  }

  // Only the request is made under the mutex; the bytes are read without it. When this process
  // owns the selection, the event thread needs the mutex to run on_send(), so holding it here
  // would block the very answer being awaited.
  Result<std::string> read_target(const std::string& target, std::uint64_t max_bytes) override {
    int fds[2];
    {
      std::lock_guard lock(mutex_);
      if (auto started = start_locked(); !started) return std::unexpected(started.error());
      if (!current_ || std::find(current_->mime_types.begin(), current_->mime_types.end(), target) ==
                           current_->mime_types.end())
        return fail(ErrorCode::kNotFound, "the clipboard's owner does not offer " + target);
      // Close-on-exec matters for the write end: a child process that inherited it would keep the
      // pipe open and the reader would never see its end.
      if (pipe2(fds, O_CLOEXEC) != 0) return fail(ErrorCode::kIo, std::string("pipe: ") + std::strerror(errno));
      current_->receive(target.c_str(), fds[1]);
      // libwayland duplicates the descriptor when the request is queued, so our write end can be
      // closed next. It has to be, or the end of the data would never show.
      wl_display_flush(display_);
    }
    ::close(fds[1]);
    std::string out;
    char buffer[65536];
    // One deadline for the whole transfer: if the first chunk arrives after 1500 ms, the next poll
    // waits at most 500 ms.
    const auto deadline = Clock::now() + kAnswerTimeout;
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      pollfd p{fds[0], POLLIN, 0};
      // The test for `left` comes first because a negative timeout would make poll() wait without
      // limit.
      if (left <= 0 || ::poll(&p, 1, static_cast<int>(left)) <= 0) {
        ::close(fds[0]);
        return fail(ErrorCode::kIo, "the clipboard's owner did not answer for " + target);
      }
      const ssize_t n = ::read(fds[0], buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      // The owner closing its end is the only mark that the data is complete; the protocol sends
      // no length. poll() also returns for a hang-up, and read() then gives 0.
      if (n <= 0) break;
      // Tested before appending, so `out` never grows past the limit, while exactly max_bytes is
      // accepted. With a limit of 100000, two reads of 65536 bytes would make 131072, and the
      // second is refused.
      if (out.size() + static_cast<std::size_t>(n) > max_bytes) {
        ::close(fds[0]);
        return fail(ErrorCode::kInvalidInput, target + " on the clipboard is longer than " + std::to_string(max_bytes) + " bytes");
      }
      out.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fds[0]);
    return out;
  }

  bool owned_by_self() const override {
    std::lock_guard lock(mutex_);
    return source_ != nullptr && own_selection_;
  }

  // Wayland names no window behind the clipboard.
  std::uint64_t owner_window() const override { return 0; }

  // Ids count up from 1 and are not reused. The callback sits behind a shared_ptr so that serve()
  // can still call its copy after the entry has been erased.
  Result<std::uint64_t> watch(std::function<void()> on_change) override {
    std::lock_guard lock(mutex_);
    if (auto started = start_locked(); !started) return std::unexpected(started.error());
    const std::uint64_t id = ++next_watch_;
    watchers_[id] = std::make_shared<std::function<void()>>(std::move(on_change));
    return id;
  }

  // Does not wait for a running notification: if serve() has already collected the callback, it
  // may still be called after this returns.
  void unwatch(std::uint64_t id) override {
    std::lock_guard lock(mutex_);
    watchers_.erase(id);
  }

  // True only after a start has been tried and ended with kNoDataControl. It does not start the
  // clipboard itself, so it answers false before first use.
  bool desktop_keeps_clipboard() const override {
    std::lock_guard lock(mutex_);
    return started_ && unsupported_ == kNoDataControl;
  }

  bool sees_changes_only_with_focus() const override {
    std::lock_guard lock(mutex_);
    return core_device_ != nullptr;
  }

 private:
  // Connects on first use; a compositor without data-control is remembered as such.
  Result<void> start_locked() {
    // The first attempt settles the outcome for the life of the object: later calls get success or
    // the remembered reason, and there is no reconnecting.
    if (started_) return unsupported_.empty() ? Result<void>{} : fail(ErrorCode::kUnsupported, unsupported_);
    started_ = true;
    display_ = wl_display_connect(nullptr);
    // The assignment inside the call stores the reason in unsupported_ as it is returned; the
    // other failures below do the same.
    if (!display_) return fail(ErrorCode::kUnsupported, unsupported_ = "cannot reach the Wayland compositor");
    registry_ = wl_display_get_registry(display_);
    wl_registry_add_listener(registry_, &kRegistryListener, this);
    // Runs on_global() on this thread for what the compositor announces, so manager_ and seat_ are
    // filled when it returns. The event thread does not exist yet.
    if (wl_display_roundtrip(display_) < 0) return fail(ErrorCode::kUnsupported, unsupported_ = "the Wayland compositor closed the connection");
    if (!manager_ || !seat_) {
      if (auto focused = start_core_locked(); !focused) return focused;
    } else {
      device_ = zwlr_data_control_manager_v1_get_data_device(manager_, seat_);
      zwlr_data_control_device_v1_add_listener(device_, &kDeviceListener, this);
      // The device's first event is the selection as it is now.
      if (wl_display_roundtrip(display_) < 0) return fail(ErrorCode::kUnsupported, unsupported_ = "the Wayland compositor closed the connection");
    }
    // Keeps 0 free to mean "not started" in change_count(). If the round trip brought a selection
    // the count is already 1; if none came it is raised to 1 here.
    changes_ = std::max<std::uint64_t>(changes_, 1);
    if (pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0) return fail(ErrorCode::kIo, unsupported_ = "pipe for the clipboard thread");
    // Started last, when the connection, the device and the wake pipe are in place. The thread
    // first waits for mutex_, which the caller of start_locked() still holds.
    thread_ = std::thread([this] { serve(); });
    return {};
  }

  // Without data-control: the core data device on the toolkit's connection, on a queue of our
  // own, read beside the toolkit's thread.
  Result<void> start_core_locked() {
    wl_display* shared = toolkit_display.load();
    if (!shared) return fail(ErrorCode::kUnsupported, unsupported_ = kNoDataControl);
    // Our own connection has no windows and so never gets the focus, which the core protocol
    // requires before it tells a client of the selection. The toolkit's connection does have them.
    wl_display_disconnect(display_);
    display_ = shared;
    // With a separate queue, our handlers run only when this class dispatches it, not from the
    // toolkit's own event loop.
    queue_ = wl_display_create_queue(shared);
    // A proxy takes its queue from the object that creates it. Making the registry from a wrapper
    // puts it on our queue from birth; moving it afterwards would leave a moment in which the
    // toolkit's thread could dispatch its first events.
    auto* wrapper = static_cast<wl_display*>(wl_proxy_create_wrapper(shared));
    wl_proxy_set_queue(reinterpret_cast<wl_proxy*>(wrapper), queue_);
    // The old seat belonged to the connection just closed, and on_core_global() binds a seat only
    // while this is null.
    seat_ = nullptr;
    registry_ = wl_display_get_registry(wrapper);
    wl_proxy_wrapper_destroy(wrapper);
    wl_registry_add_listener(registry_, &kCoreRegistryListener, this);
    if (wl_display_roundtrip_queue(shared, queue_) < 0 || !core_manager_ || !seat_)
      return fail(ErrorCode::kUnsupported, unsupported_ = kNoDataControl);
    core_device_ = wl_data_device_manager_get_data_device(core_manager_, seat_);
    wl_data_device_add_listener(core_device_, &kCoreDeviceListener, this);
    if (wl_display_roundtrip_queue(shared, queue_) < 0)
      return fail(ErrorCode::kUnsupported, unsupported_ = "the Wayland compositor closed the connection");
    return {};
  }

  // Reads the compositor's events; handlers run here with the mutex held.
  void serve() {
    set_thread_name("tessmark-wl-clip");
    for (;;) {
      std::unique_lock lock(mutex_);
      if (stopping_) return;
      // Compared after the turn, so several changes in one turn give one notification: going from
      // 5 to 7 calls each watcher once.
      const std::uint64_t before = changes_;
      if (!wayland_serve_once(display_, queue_, wake_[0], lock)) lost_ = true;
      std::vector<std::shared_ptr<std::function<void()>>> notify;
      // The callbacks are copied out under the lock, because watch() and unwatch() may change the
      // map once it is released.
      if (changes_ != before)
        for (auto& [id, w] : watchers_) notify.push_back(w);
      // The thread ends for good here. Waking the waiters lets a write() return at once instead of
      // sitting out its timeout.
      if (lost_ || stopping_) {
        changed_.notify_all();
        return;
      }
      // Called without the lock: a watcher may ask for change_count().
      lock.unlock();
      // While a watcher runs, no events are dispatched. It must therefore not call write(), which
      // waits for an event that only this thread can deliver.
      for (auto& w : notify) (*w)();
    }
  }

  static void on_global(void* data, wl_registry* registry, std::uint32_t name, const char* interface, std::uint32_t version) {
    auto* self = static_cast<WaylandClipboard*>(data);
    // Tests stand in for a desktop without data-control (GNOME) by hiding it.
    static const bool hidden = std::getenv("TESSMARK_TEST_HIDE_DATA_CONTROL") != nullptr;
    // The first manager announced is kept. It is bound at version 1; the protocol's primary
    // selection event came with version 2.
    if (std::strcmp(interface, zwlr_data_control_manager_v1_interface.name) == 0 && !self->manager_ && !hidden) {
      self->manager_ = static_cast<zwlr_data_control_manager_v1*>(
          wl_registry_bind(registry, name, &zwlr_data_control_manager_v1_interface, std::min(version, 1u)));
    } else if (std::strcmp(interface, wl_seat_interface.name) == 0 && !self->seat_) {
      self->seat_ = static_cast<wl_seat*>(wl_registry_bind(registry, name, &wl_seat_interface, 1));
    }
  }
  static void on_global_remove(void*, wl_registry*, std::uint32_t) {}

  static void on_offer_mime(void* data, zwlr_data_control_offer_v1*, const char* mime) {
    static_cast<Offer*>(data)->mime_types.emplace_back(mime ? mime : "");
  }

  static void on_data_offer(void* data, zwlr_data_control_device_v1*, zwlr_data_control_offer_v1* proxy) {
    auto* self = static_cast<WaylandClipboard*>(data);
    auto offer = std::make_unique<Offer>();
    offer->proxy = proxy;
    // The listener is attached inside the handler because the offer's type names follow at once.
    // It keeps the Offer's address, which stays the same when pending_ grows, as the vector holds
    // pointers.
    zwlr_data_control_offer_v1_add_listener(proxy, &kOfferListener, offer.get());
    self->pending_.push_back(std::move(offer));
  }

  static void on_selection(void* data, zwlr_data_control_device_v1*, zwlr_data_control_offer_v1* proxy) {
    auto* self = static_cast<WaylandClipboard*>(data);
    self->take_selection(proxy, nullptr);
  }

  // The new selection (null: none) becomes the current offer.
  void take_selection(zwlr_data_control_offer_v1* proxy, wl_data_offer* core) {
    auto* self = this;
    if (self->current_) self->current_->destroy();
    self->current_.reset();
    for (auto it = self->pending_.begin(); it != self->pending_.end(); ++it) {
      // The side passed as null is not compared. With both null every entry is skipped, so no
      // pending offer is picked.
      if ((proxy && (*it)->proxy != proxy) || (core && (*it)->core != core) || (!proxy && !core)) continue;
      self->current_ = std::move(*it);
      self->pending_.erase(it);
      break;
    }
    // The selection after our own set_selection is ours until the source is cancelled.
    self->own_selection_ = self->source_ != nullptr && self->awaiting_own_;
    // Good for one selection only: the next one, with no write() of ours before it, finds the flag
    // down and is taken as another program's.
    self->awaiting_own_ = false;
    ++self->changes_;
    self->changed_.notify_all();
  }

  static void on_finished(void* data, zwlr_data_control_device_v1*) {
    auto* self = static_cast<WaylandClipboard*>(data);
    self->lost_ = true;
    self->changed_.notify_all();
  }

  static void on_primary(void*, zwlr_data_control_device_v1*, zwlr_data_control_offer_v1* proxy) {
    if (proxy) zwlr_data_control_offer_v1_destroy(proxy);
  }

  // The descriptor is ours to close, and write_all() does it. An unknown type or an older source
  // yields no bytes but still closes the pipe, so the reader gets an end rather than a wait. The
  // bytes are copied, so a later write() may replace source_data_ meanwhile.
  static void on_send(void* data, zwlr_data_control_source_v1* source, const char* mime, std::int32_t fd) {
    auto* self = static_cast<WaylandClipboard*>(data);
    std::string bytes;
    if (source == self->source_) {
      auto it = self->source_data_.find(mime ? mime : "");
      if (it != self->source_data_.end()) bytes = it->second;
    }
    // A reader that is slow to take a large image must not hold up the event thread.
    std::thread([fd, bytes = std::move(bytes)] { write_all(fd, bytes); }).detach();
  }

  static void on_cancelled(void* data, zwlr_data_control_source_v1* source) {
    auto* self = static_cast<WaylandClipboard*>(data);
    zwlr_data_control_source_v1_destroy(source);
    // A source that write() has already replaced may be cancelled late; then the state belongs to
    // the newer one and is left alone.
    if (source == self->source_) {
      self->source_ = nullptr;
      self->source_data_.clear();
      self->own_selection_ = false;
    }
  }

  static void on_core_global(void* data, wl_registry* registry, std::uint32_t name, const char* interface,
                             std::uint32_t version) {
    auto* self = static_cast<WaylandClipboard*>(data);
    if (std::strcmp(interface, wl_data_device_manager_interface.name) == 0 && !self->core_manager_) {
      // Capped at 3, the version that added the two action events for which kCoreOfferListener has
      // entries.
      self->core_manager_ = static_cast<wl_data_device_manager*>(
          wl_registry_bind(registry, name, &wl_data_device_manager_interface, std::min(version, 3u)));
    } else if (std::strcmp(interface, wl_seat_interface.name) == 0 && !self->seat_) {
      self->seat_ = static_cast<wl_seat*>(wl_registry_bind(registry, name, &wl_seat_interface, 1));
    }
  }
  static void on_core_mime(void* data, wl_data_offer*, const char* mime) {
    static_cast<Offer*>(data)->mime_types.emplace_back(mime ? mime : "");
  }
  static void on_core_actions(void*, wl_data_offer*, std::uint32_t) {}
  static void on_core_offer(void* data, wl_data_device*, wl_data_offer* proxy) {
    auto* self = static_cast<WaylandClipboard*>(data);
    auto offer = std::make_unique<Offer>();
    offer->core = proxy;
    wl_data_offer_add_listener(proxy, &kCoreOfferListener, offer.get());
    self->pending_.push_back(std::move(offer));
  }
  // Drag and drop is not handled, but the entries must exist: libwayland aborts when an event
  // arrives for a null handler.
  static void on_core_enter(void*, wl_data_device*, std::uint32_t, wl_surface*, wl_fixed_t, wl_fixed_t, wl_data_offer*) {}
  static void on_core_leave(void*, wl_data_device*) {}
  static void on_core_motion(void*, wl_data_device*, std::uint32_t, wl_fixed_t, wl_fixed_t) {}
  static void on_core_drop(void*, wl_data_device*) {}
  static void on_core_selection(void* data, wl_data_device*, wl_data_offer* proxy) {
    auto* self = static_cast<WaylandClipboard*>(data);
    // A selection with no offer comes when the focus leaves: the content is only unknown now.
    if (!proxy) return;
    self->take_selection(nullptr, proxy);
  }

  // The proxies keep pointers to these tables, hence static storage. The entries must follow the
  // order of the events in the protocol. on_core_actions fills two slots because both events carry
  // a single unsigned value.
  static constexpr wl_registry_listener kRegistryListener{on_global, on_global_remove};
  static constexpr wl_registry_listener kCoreRegistryListener{on_core_global, on_global_remove};
  static constexpr wl_data_offer_listener kCoreOfferListener{on_core_mime, on_core_actions, on_core_actions};
  static constexpr wl_data_device_listener kCoreDeviceListener{on_core_offer, on_core_enter, on_core_leave,
                                                               on_core_motion, on_core_drop, on_core_selection};
  static constexpr zwlr_data_control_offer_v1_listener kOfferListener{on_offer_mime};
  static constexpr zwlr_data_control_device_v1_listener kDeviceListener{on_data_offer, on_selection, on_finished, on_primary};
  static constexpr zwlr_data_control_source_v1_listener kSourceListener{on_send, on_cancelled};

  // Guards the connection state, offers, source and watchers below. Event handlers run with it
  // already held and must not lock it again.
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  bool started_ = false, stopping_ = false, lost_ = false;
  // Empty while the clipboard is usable; otherwise the reason that each later start_locked()
  // returns.
  std::string unsupported_;
  wl_display* display_ = nullptr;
  wl_registry* registry_ = nullptr;
  wl_seat* seat_ = nullptr;
  zwlr_data_control_manager_v1* manager_ = nullptr;
  zwlr_data_control_device_v1* device_ = nullptr;
  wl_event_queue* queue_ = nullptr;  // the toolkit connection's queue of ours; null on our own connection
  wl_data_device_manager* core_manager_ = nullptr;
  wl_data_device* core_device_ = nullptr;
  // Offers announced but not yet named by a selection event; take_selection() moves the chosen one
  // into current_.
  std::vector<std::unique_ptr<Offer>> pending_;
  std::unique_ptr<Offer> current_;
  zwlr_data_control_source_v1* source_ = nullptr;
  std::map<std::string, std::string> source_data_;
  bool awaiting_own_ = false, own_selection_ = false;
  std::uint64_t changes_ = 0, next_watch_ = 0;
  std::map<std::uint64_t, std::shared_ptr<std::function<void()>>> watchers_;
  // serve() waits on [0]; the destructor writes to [1].
  int wake_[2] = {-1, -1};
  std::thread thread_;
};

}  // namespace

// Has to run before the clipboard is first used, as the value is looked up during the single
// start.
void share_toolkit_display(void* display) { toolkit_display = static_cast<wl_display*>(display); }

std::shared_ptr<Clipboard> wayland_clipboard() {
  static const std::shared_ptr<Clipboard> clipboard = std::make_shared<WaylandClipboard>();
  return clipboard;
}

}  // namespace tessmark::platform
