// Unix-domain stream sockets: SO_PEERCRED for the peer's user, SO_RCVTIMEO for the reads'
// deadline, a umask of 077 around bind so the socket file is the owner's alone.
#include "platform/local_sockets.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace tessmark::platform {
namespace {

Error os_error(const std::string& what) { return Error{ErrorCode::kIo, what + ": " + std::strerror(errno)}; }

// A folder we own, not a link, with no access for anyone else.
bool is_private_dir(const std::string& dir) {
  struct stat st {};
  // lstat does not follow links, so a link to a private folder fails the S_ISDIR test. Any group
  // or other bit refuses the folder: 0700 & 077 is 0, but 0750 & 077 is 050.
  return ::lstat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::getuid() && (st.st_mode & 077) == 0;
}

bool address_of(const std::string& path, sockaddr_un& addr) {
  addr = sockaddr_un{};
  addr.sun_family = AF_UNIX;
  // The path must fit with its closing zero. On Linux sun_path has 108 bytes, so 107 characters is
  // the longest path accepted.
  if (path.size() >= sizeof addr.sun_path) return false;
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  return true;
}

}  // namespace

Result<std::string> private_socket_folder(const std::string& runtime_dir, std::string_view fallback) {
  if (!runtime_dir.empty() && is_private_dir(runtime_dir)) return runtime_dir;
  const std::string dir = "/tmp/" + std::string(fallback) + "-" + std::to_string(::getuid());
  // EEXIST is let through because the folder may be left from an earlier run. Since /tmp is
  // shared, someone else could also have made it, so the check below decides.
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return std::unexpected(os_error("create " + dir));
  if (!is_private_dir(dir)) return std::unexpected(Error{ErrorCode::kIo, dir + " is not a private folder of this user"});
  return dir;
}

Result<UniqueFd> listen_at_local_path(const std::string& path, int backlog) {
  sockaddr_un addr{};
  if (!address_of(path, addr)) return std::unexpected(Error{ErrorCode::kInvalidInput, "socket path too long: " + path});
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return std::unexpected(os_error("socket"));
  struct stat st {};
  // A socket file left by an earlier run would make bind fail with EADDRINUSE. Only a socket of
  // this user is removed; anything else at the path stays and bind reports it.
  if (::lstat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode) && st.st_uid == ::getuid()) ::unlink(path.c_str());
  // The umask belongs to the whole process, so it is changed only around bind and put back before
  // the result is looked at.
  const mode_t old_mask = ::umask(077);
  const int bound = ::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  ::umask(old_mask);
  if (bound != 0) return std::unexpected(os_error("bind " + path));
  if (::listen(fd.get(), backlog) != 0) return std::unexpected(os_error("listen"));
  return fd;
}

// Every failure gives no connection, including an interrupted call.
std::optional<UniqueFd> accept_local(int listener) {
  const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
  if (fd < 0) return std::nullopt;
  return UniqueFd(fd);
}

// An error means no attempt could be made; an empty optional means the attempt failed, for example
// because nobody listens at the path.
std::expected<std::optional<UniqueFd>, std::error_code> connect_local(const std::string& path) {
  sockaddr_un addr{};
  if (!address_of(path, addr)) return std::unexpected(std::make_error_code(std::errc::filename_too_long));
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return std::unexpected(std::error_code(errno, std::generic_category()));
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return std::nullopt;
  return std::optional<UniqueFd>(std::move(fd));
}

// The kernel records the peer's user when the connection is made, so the peer cannot claim
// another. If the lookup fails, the answer is no.
bool peer_is_this_user(int fd) {
  ucred cred{};
  socklen_t len = sizeof cred;
  return ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0 && cred.uid == ::getuid();
}

void set_receive_timeout(int fd, std::chrono::milliseconds timeout) {
  const auto ms = timeout.count() < 0 ? 0 : timeout.count();
  // 1500 ms becomes 1 s and 500,000 us. Negative values become 0, which SO_RCVTIMEO takes as no
  // deadline.
  timeval tv{static_cast<time_t>(ms / 1000), static_cast<suseconds_t>((ms % 1000) * 1000)};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
}

// MSG_NOSIGNAL turns a closed peer into a false result; otherwise SIGPIPE could end the process.
bool send_byte(int fd, char byte) { return ::send(fd, &byte, 1, MSG_NOSIGNAL) == 1; }

// A passed deadline, a closed peer and an error all look the same to the caller: no byte.
std::optional<char> receive_byte(int fd) {
  char byte = 0;
  if (::recv(fd, &byte, 1, 0) != 1) return std::nullopt;
  return byte;
}

}  // namespace tessmark::platform
