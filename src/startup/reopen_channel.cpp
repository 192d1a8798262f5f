// Unix-socket reopen channel. The listener only tries to queue, never waits,
// and answers '1' (accepted or already pending) or '0' (receiver gone).
#include "startup/startup.h"

#include <algorithm>
#include <filesystem>

#include "platform/folder_entries.h"
#include "platform/folders.h"
#include "platform/local_sockets.h"
#include "platform/sockets.h"
#include "support/hash.h"
#include "support/thread_name.h"

namespace tessmark::startup {
namespace {

// UTF-8 to UTF-16LE bytes; invalid sequences become U+FFFD.
std::string utf16le(const std::string& text) {
  std::string out;
  // Writes the low byte first whatever the machine's byte order, so U+20AC becomes the bytes ac 20
  // and the digest over them is the same everywhere.
  auto put = [&](std::uint16_t unit) {
    out.push_back(static_cast<char>(unit & 0xff));
    out.push_back(static_cast<char>(unit >> 8));
  };
  std::size_t i = 0;
  while (i < text.size()) {
    const unsigned char c = text[i];
    // These defaults stand when no branch matches: the byte becomes U+FFFD and decoding resumes at
    // the next one. A lead byte cut off by the end of the text falls here, because each branch
    // first checks that enough bytes remain.
    std::uint32_t cp = 0xfffd;
    std::size_t len = 1;
    if (c < 0x80) {
      cp = c;
    } else if ((c >> 5) == 6 && i + 1 < text.size()) {
      // For example, c3 a9 gives (3 << 6) | 0x29 = 0xe9.
      cp = ((c & 0x1f) << 6) | (text[i + 1] & 0x3f);
      len = 2;
    } else if ((c >> 4) == 14 && i + 2 < text.size()) {
      cp = ((c & 0x0f) << 12) | ((text[i + 1] & 0x3f) << 6) | (text[i + 2] & 0x3f);
      len = 3;
    } else if ((c >> 3) == 30 && i + 3 < text.size()) {
      cp = ((c & 0x07) << 18) | ((text[i + 1] & 0x3f) << 12) | ((text[i + 2] & 0x3f) << 6) | (text[i + 3] & 0x3f);
      len = 4;
    }
    i += len;
    // Code points above U+FFFF need a surrogate pair: U+1F600 leaves 0xf600, whose upper bits give
    // d83d and lower ten bits de00.
    if (cp >= 0x10000) {
      cp -= 0x10000;
      put(static_cast<std::uint16_t>(0xd800 + (cp >> 10)));
      put(static_cast<std::uint16_t>(0xdc00 + (cp & 0x3ff)));
    } else {
      put(static_cast<std::uint16_t>(cp));
    }
  }
  return out;
}

}  // namespace

// The byte comes from another process, so only the listed values become an action; a plain cast
// would let unknown ones through.
std::optional<LaunchAction> launch_action_of(char byte) {
  switch (byte) {
    case static_cast<char>(LaunchAction::kShow):
    case static_cast<char>(LaunchAction::kCapture):
    case static_cast<char>(LaunchAction::kScrollCapture):
    case static_cast<char>(LaunchAction::kQuit): return static_cast<LaunchAction>(byte);
    default: return std::nullopt;
  }
}

// Never blocks for room. An action already waiting is not added twice and gives kFull, while
// different actions wait side by side in order of arrival. Closed is tested first, so a repeat
// after close gives kClosed.
ReopenQueue::Push ReopenQueue::try_push(LaunchAction action) {
  std::lock_guard lock(mutex_);
  if (closed_) return Push::kClosed;
  if (std::find(pending_.begin(), pending_.end(), action) != pending_.end()) return Push::kFull;
  pending_.push_back(action);
  cv_.notify_all();
  return Push::kQueued;
}

// Blocks until there is an action or the queue is closed. Actions queued before the close are
// still handed out; false comes only when none is left. A null pointer takes the action without
// reporting which it was.
bool ReopenQueue::wait(LaunchAction* action) {
  std::unique_lock lock(mutex_);
  cv_.wait(lock, [&] { return !pending_.empty() || closed_; });
  if (pending_.empty()) return false;
  if (action) *action = pending_.front();
  pending_.pop_front();
  return true;
}

// Leaves queued actions in place and wakes every waiter, so none sleeps on after the last sender
// is gone.
void ReopenQueue::close() {
  std::lock_guard lock(mutex_);
  closed_ = true;
  cv_.notify_all();
}

// Both ends derive the ID from the lock path, so two spellings of one folder must give the same
// text. Only the parent is resolved, which works even if the lock file does not exist. A bare file
// name, or a parent that cannot be resolved, is used as given.
std::string reopen_channel_id(const std::string& lock_path) {
  const std::filesystem::path path(lock_path);
  std::string canonical = lock_path;
  if (path.has_parent_path() && path.has_filename()) {
    std::error_code ec;
    auto parent = std::filesystem::canonical(path.parent_path(), ec);
    if (!ec) canonical = (parent / path.filename()).string();
  }
  return "Tessmark.Reopen.1." + sha256_hex(utf16le(canonical));
}

Result<std::string> reopen_socket_dir() {
  return platform::private_socket_folder(platform::system_folders().runtime_dir(), "tessmark-runtime");
}

std::string reopen_socket_path(const std::string& dir, const std::string& channel_id) {
  // sun_path holds 108 bytes: name the socket by a prefix of the channel's digest.
  const std::string digest = channel_id.substr(channel_id.rfind('.') + 1);
  // The fixed parts and 32 of the 64 digits take 54 bytes, which leaves 53 for dir beside the
  // closing zero byte.
  return dir + "/tessmark-reopen-" + digest.substr(0, 32) + ".sock";
}

// Everything serve() uses is set before the thread starts. If listening or the wake signal fails,
// the half-built endpoint is destroyed on return, and that closes the caller's queue too.
Result<std::unique_ptr<ReopenEndpoint>> ReopenEndpoint::create(const std::string& lock_path,
                                                               std::shared_ptr<ReopenQueue> queue) {
  auto dir = reopen_socket_dir();
  if (!dir) return std::unexpected(dir.error());
  std::unique_ptr<ReopenEndpoint> ep(new ReopenEndpoint());
  ep->queue_ = std::move(queue);
  ep->socket_path_ = reopen_socket_path(*dir, reopen_channel_id(lock_path));
  // We hold the run lock, so a socket left at this path is a dead instance's.
  auto listening = platform::listen_at_local_path(ep->socket_path_, 8);
  if (!listening) return std::unexpected(listening.error());
  ep->listen_fd_ = std::move(*listening);
  auto wake = platform::WakeSignal::open();
  if (!wake) return std::unexpected(Error{ErrorCode::kIo, "pipe: " + wake.error().message()});
  ep->wake_.emplace(std::move(*wake));
  // The raw pointer stays valid because the destructor joins the thread before any member goes
  // away.
  ep->thread_ = std::thread([raw = ep.get()] { raw->serve(); });
  return ep;
}

// The thread is woken and joined first, since it still waits on the listener and the wake signal.
// The socket file is removed only if this endpoint was listening on it. The queue closes last,
// when no more pushes can come.
ReopenEndpoint::~ReopenEndpoint() {
  if (thread_.joinable()) {
    wake_->raise();
    thread_.join();
  }
  if (listen_fd_) {
    listen_fd_.reset();
    (void)platform::remove_file(socket_path_);
  }
  wake_.reset();
  if (queue_) queue_->close();
}

void ReopenEndpoint::serve() {
  set_thread_name("tm-reopen");
  for (;;) {
    platform::SocketWatch watches[2] = {{listen_fd_.get(), false}, {wake_->fd(), false}};
    if (platform::wait_readable(watches, std::chrono::hours(24))) return;
    // Checked before the listener, so a stop wins over a connection that arrives at the same
    // moment.
    if (watches[1].ready) return;
    if (!watches[0].ready) continue;
    auto fd = platform::accept_local(listen_fd_.get());
    if (!fd) continue;
    // One byte, read with a short deadline so a silent peer cannot stall the listener.
    platform::set_receive_timeout(fd->get(), std::chrono::seconds(1));
    // The answer stays '0' for a peer of another user, a byte that does not arrive in time and an
    // unknown action.
    char answer = '0';
    if (platform::peer_is_this_user(fd->get())) {
      if (auto request = platform::receive_byte(fd->get())) {
        if (auto action = launch_action_of(*request))
          answer = queue_->try_push(*action) == ReopenQueue::Push::kClosed ? '0' : '1';
      }
    }
    (void)platform::send_byte(fd->get(), answer);  // a client that left needs no answer
  }
}

// Only the search for a listener is bound by deadline; the wait for the answer comes on top. A
// zero deadline still makes one attempt.
bool send_reopen_request(const std::string& lock_path, std::chrono::milliseconds deadline, LaunchAction action) {
  auto dir = reopen_socket_dir();
  if (!dir) return false;
  const std::string path = reopen_socket_path(*dir, reopen_channel_id(lock_path));
  const auto until = std::chrono::steady_clock::now() + deadline;
  for (;;) {
    auto connected = platform::connect_local(path);
    if (!connected) return false;
    if (*connected) {
      // Found: one try only. The listener must be ours, and answers within 2 s.
      const int fd = (*connected)->get();
      if (!platform::peer_is_this_user(fd)) return false;
      // Longer than the one second the listener grants a silent peer, so one such peer ahead of us
      // does not by itself use up our wait.
      platform::set_receive_timeout(fd, std::chrono::seconds(2));
      if (!platform::send_byte(fd, static_cast<char>(action))) return false;
      const auto answer = platform::receive_byte(fd);
      return answer && *answer == '1';
    }
    // No listener yet, perhaps because the other instance is still starting, so the path is tried
    // again after a short pause.
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(75));
  }
}

}  // namespace tessmark::startup
