// Socket options on Linux.
#include "platform/sockets.h"

#include <sys/socket.h>

#include <cerrno>

namespace tessmark::platform {

std::error_code allow_address_reuse(int socket_fd) {
  int yes = 1;
  if (::setsockopt(socket_fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes) != 0)
    return std::error_code(errno, std::generic_category());
  return {};
}

}  // namespace tessmark::platform
