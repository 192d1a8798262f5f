// Unix-socket reopen channel. The listener only tries to queue, never waits,
// and answers '1' (accepted or already pending) or '0' (receiver gone).
#include "startup/startup.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "platform/folders.h"
#include "support/hash.h"
#include "support/thread_name.h"

namespace tessmark::startup {
namespace {


Error os_error(const std::string& what) {
  return Error{ErrorCode::kIo, what + ": " + std::strerror(errno)};
}

// UTF-8 to UTF-16LE bytes; invalid sequences become U+FFFD.
std::string utf16le(const std::string& text) {
  std::string out;
  auto put = [&](std::uint16_t unit) {
    out.push_back(static_cast<char>(unit & 0xff));
    out.push_back(static_cast<char>(unit >> 8));
  };
  std::size_t i = 0;
  while (i < text.size()) {
    const unsigned char c = text[i];
    std::uint32_t cp = 0xfffd;
    std::size_t len = 1;
    if (c < 0x80) {
      cp = c;
    } else if ((c >> 5) == 6 && i + 1 < text.size()) {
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

bool peer_is_same_user(int fd) {
  ucred cred{};
  socklen_t len = sizeof cred;
  return ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0 && cred.uid == ::getuid();
}

// A folder we own, not a link, with no access for anyone else.
bool is_private_dir(const std::string& dir) {
  struct stat st{};
  return ::lstat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::getuid() &&
         (st.st_mode & 077) == 0;
}

}  // namespace

std::optional<LaunchAction> launch_action_of(char byte) {
  switch (byte) {
    case static_cast<char>(LaunchAction::kShow):
    case static_cast<char>(LaunchAction::kCapture):
    case static_cast<char>(LaunchAction::kScrollCapture):
    case static_cast<char>(LaunchAction::kQuit): return static_cast<LaunchAction>(byte);
    default: return std::nullopt;
  }
}

ReopenQueue::Push ReopenQueue::try_push(LaunchAction action) {
  std::lock_guard lock(mutex_);
  if (closed_) return Push::kClosed;
  if (std::find(pending_.begin(), pending_.end(), action) != pending_.end()) return Push::kFull;
  pending_.push_back(action);
  cv_.notify_all();
  return Push::kQueued;
}

bool ReopenQueue::wait(LaunchAction* action) {
  std::unique_lock lock(mutex_);
  cv_.wait(lock, [&] { return !pending_.empty() || closed_; });
  if (pending_.empty()) return false;
  if (action) *action = pending_.front();
  pending_.pop_front();
  return true;
}

void ReopenQueue::close() {
  std::lock_guard lock(mutex_);
  closed_ = true;
  cv_.notify_all();
}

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
  if (std::string runtime = platform::system_folders().runtime_dir(); !runtime.empty() && is_private_dir(runtime)) {
    return runtime;
  }
  const std::string dir = "/tmp/tessmark-runtime-" + std::to_string(::getuid());
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return std::unexpected(os_error("create " + dir));
  if (!is_private_dir(dir)) {
    return std::unexpected(Error{ErrorCode::kIo, dir + " is not a private folder of this user"});
  }
  return dir;
}

std::string reopen_socket_path(const std::string& dir, const std::string& channel_id) {
  // sun_path holds 108 bytes: name the socket by a prefix of the channel's digest.
  const std::string digest = channel_id.substr(channel_id.rfind('.') + 1);
  return dir + "/tessmark-reopen-" + digest.substr(0, 32) + ".sock";
}

Result<std::unique_ptr<ReopenEndpoint>> ReopenEndpoint::create(const std::string& lock_path,
                                                               std::shared_ptr<ReopenQueue> queue) {
  auto dir = reopen_socket_dir();
  if (!dir) return std::unexpected(dir.error());
  std::unique_ptr<ReopenEndpoint> ep(new ReopenEndpoint());
  ep->queue_ = std::move(queue);
  ep->socket_path_ = reopen_socket_path(*dir, reopen_channel_id(lock_path));
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (ep->socket_path_.size() >= sizeof addr.sun_path) {
    return std::unexpected(Error{ErrorCode::kInvalidInput, "socket path too long: " + ep->socket_path_});
  }
  std::memcpy(addr.sun_path, ep->socket_path_.c_str(), ep->socket_path_.size() + 1);
  ep->listen_fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (ep->listen_fd_ < 0) return std::unexpected(os_error("socket"));
  // We hold the run lock, so a socket left at this path is a dead instance's.
  struct stat st{};
  if (::lstat(ep->socket_path_.c_str(), &st) == 0 && S_ISSOCK(st.st_mode) && st.st_uid == ::getuid()) {
    ::unlink(ep->socket_path_.c_str());
  }
  const mode_t old_mask = ::umask(077);
  const int bound = ::bind(ep->listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  ::umask(old_mask);
  if (bound != 0) return std::unexpected(os_error("bind " + ep->socket_path_));
  if (::listen(ep->listen_fd_, 8) != 0) return std::unexpected(os_error("listen"));
  if (::pipe2(ep->wake_fd_, O_CLOEXEC) != 0) return std::unexpected(os_error("pipe"));
  ep->thread_ = std::thread([raw = ep.get()] { raw->serve(); });
  return ep;
}

ReopenEndpoint::~ReopenEndpoint() {
  if (thread_.joinable()) {
    char b = 0;
    (void)!::write(wake_fd_[1], &b, 1);  // a full pipe already holds a wake
    thread_.join();
  }
  if (listen_fd_ >= 0) {
    ::close(listen_fd_);
    ::unlink(socket_path_.c_str());
  }
  for (int fd : wake_fd_) {
    if (fd >= 0) ::close(fd);
  }
  if (queue_) queue_->close();
}

void ReopenEndpoint::serve() {
  set_thread_name("tm-reopen");
  for (;;) {
    pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {wake_fd_[0], POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[1].revents) return;
    if (!(fds[0].revents & POLLIN)) continue;
    const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    // One byte, read with a short deadline so a silent peer cannot stall the listener.
    timeval tv{1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    char request = 0;
    char answer = '0';
    if (peer_is_same_user(fd) && ::recv(fd, &request, 1, 0) == 1) {
      if (auto action = launch_action_of(request))
        answer = queue_->try_push(*action) == ReopenQueue::Push::kClosed ? '0' : '1';
    }
    (void)!::send(fd, &answer, 1, MSG_NOSIGNAL);  // a client that left needs no answer
    ::close(fd);
  }
}

bool send_reopen_request(const std::string& lock_path, std::chrono::milliseconds deadline, LaunchAction action) {
  auto dir = reopen_socket_dir();
  if (!dir) return false;
  const std::string path = reopen_socket_path(*dir, reopen_channel_id(lock_path));
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof addr.sun_path) return false;
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  const auto until = std::chrono::steady_clock::now() + deadline;
  for (;;) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
      // Found: one try only. The listener must be ours, and answers within 2 s.
      bool accepted = false;
      if (peer_is_same_user(fd)) {
        timeval tv{2, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        char answer = 0;
        const char request = static_cast<char>(action);
        accepted = ::send(fd, &request, 1, MSG_NOSIGNAL) == 1 && ::recv(fd, &answer, 1, 0) == 1 && answer == '1';
      }
      ::close(fd);
      return accepted;
    }
    ::close(fd);
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(75));
  }
}

}  // namespace tessmark::startup
