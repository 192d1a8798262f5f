// platform/local_sockets.h: stream sockets at a path, between processes of one user (a later
// launch and the running instance), and the private folder they live in.
#pragma once
#include <chrono>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "support/result.h"
#include "support/unique_fd.h"

namespace tessmark::platform {

// The folder for this user's sockets: `runtime_dir` when it is a real folder of this user
// that no one else may enter, else /tmp/<fallback>-<uid>, made 0700 when missing and held to
// the same checks (kIo "create <dir>: <reason>", "<dir> is not a private folder of this user").
Result<std::string> private_socket_folder(const std::string& runtime_dir, std::string_view fallback);

// A socket listening at `path`, which only this user may connect to. A socket of this user
// already there is removed first: the caller knows it to be a dead process's.
// kInvalidInput "socket path too long: <path>"; kIo "socket: …", "bind <path>: …", "listen: …".
Result<UniqueFd> listen_at_local_path(const std::string& path, int backlog);

// The next connection on `listener` (waiting for one); none when the accept failed.
std::optional<UniqueFd> accept_local(int listener);

// A connection to the socket at `path`: nullopt when nothing listens there, an error when no
// socket can be made at all (or the path does not fit a socket address).
std::expected<std::optional<UniqueFd>, std::error_code> connect_local(const std::string& path);

// True when the process at the other end runs as this user.
bool peer_is_this_user(int fd);
// Reads on `fd` wait at most `timeout` (then fail as if nothing came).
void set_receive_timeout(int fd, std::chrono::milliseconds timeout);
// One byte each way; false when it did not go (a peer that left raises no signal) or did not come.
bool send_byte(int fd, char byte);
std::optional<char> receive_byte(int fd);

}  // namespace tessmark::platform
